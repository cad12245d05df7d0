// Names between the ANSI code page they are written in (name_code_page())
// and UTF-8, as Linux keeps them: for mkinstall, install-cli and the tests,
// through the C library's iconv. Linux only.
#pragma once

#include <string>

// UTF-8 to the code page, character for character (never a lookalike).
// False, with *why, when the text is not valid UTF-8 or holds a character
// that the code page lacks.
bool utf8_to_ansi(const std::string& utf8, std::string* ansi, std::string* why);

// The code page to UTF-8. False when a byte has no character (0x81 in
// Windows-1252, a lead byte without its trail byte); *utf8 then shows each
// such byte as \xHH.
bool ansi_to_utf8(const std::string& ansi, std::string* utf8);

// The code page as a person names it: "Windows-1252", "code page 932".
std::string code_page_name();
