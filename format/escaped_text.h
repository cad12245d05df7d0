// Bytes as a person or a test reads them, the same everywhere a name or a
// text is shown on Linux: install-cli's transcript, mkinstall's messages and
// the end-to-end tests' line format.
#pragma once

#include <cstdint>
#include <string>

// "\xHH", upper-case hex: a byte shown as itself.
std::string hex_escaped(unsigned char byte);

// C escapes: "\n", "\"", "\\", and "\xHH" for every other byte outside
// printable ASCII; no quotes around it.
std::string escaped_text(const std::string& bytes);

// UTF-8 text as a terminal should show it: each character as itself, but
// "\xHH" for each byte of a control character (C0, DEL and C1), a bidi
// control (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) or a byte that
// is no UTF-8. Whatever a file or a drive brings is printed through it;
// line breaks stay when a message is made of lines.
std::string escaped_utf8(const std::string& utf8, bool keep_line_breaks = false);
