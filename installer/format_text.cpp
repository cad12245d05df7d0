#include "format_text.h"

#include <cstdarg>
#include <cstdio>

bool format_text(char* buffer, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    if (size > 0)
        buffer[size - 1] = '\0';  // some C runtimes leave a cut-off text unterminated
    return length >= 0 && static_cast<size_t>(length) < size;
}
