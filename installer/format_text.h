// Every text the installer shows is formatted into a fixed buffer.
#pragma once

#include <cstddef>

// printf-style formatting into a fixed buffer. Never writes past it; returns
// false when the text did not fit (the buffer then holds a cut-off copy).
bool format_text(char* buffer, size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
