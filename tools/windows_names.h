// Names as the installer sees them: 8-bit text in the Windows ANSI code page
// (Windows-1252), drive-relative paths with backslash separators. Linux names
// are UTF-8; the conversions go through the C library's iconv.
#pragma once

#include <cstddef>
#include <string>

// UTF-8 to Windows-1252. False, with *why, when the text is not valid UTF-8
// or holds a character that Windows-1252 lacks.
bool utf8_to_ansi(const std::string& utf8, std::string* ansi, std::string* why);

// Windows-1252 to UTF-8. False when a byte has no character (0x81, 0x8D,
// 0x8F, 0x90, 0x9D); *utf8 then shows each such byte as \xHH.
bool ansi_to_utf8(const std::string& ansi, std::string* utf8);

// What is wrong with a drive-relative path that mkinstall would write, or
// "" when nothing is: it must fit a buffer of buffer_size bytes with its
// terminating zero, begin with one backslash, keep the installer's rules for
// record names (record_name_problem: no device name, no longer than
// Windows' path limit, ...) and, stricter than the installer, use no '/'.
std::string drive_relative_path_problem(const std::string& path, size_t buffer_size);
