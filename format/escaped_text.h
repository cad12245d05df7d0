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

// Whether a character acts on the line that shows it rather than showing
// itself: a control (C0, DEL, C1) or a bidi control, as above.
bool acts_on_display(uint32_t code);

// The same escapes for the controls and bidi controls alone, every other
// byte kept as it is (a byte that is no UTF-8 included): how the installer
// shows a name in a box or its log, so that no name can break a line of
// the log (forging an "end:" line) or reorder what follows it.
std::string escaped_controls(const std::string& utf8);
