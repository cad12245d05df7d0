// Bytes as a person or a test reads them, the same everywhere a name or a
// text is shown on Linux: install-cli's transcript, mkinstall's messages and
// the end-to-end tests' line format.
#pragma once

#include <string>

// "\xHH", upper-case hex: a byte shown as itself.
std::string hex_escaped(unsigned char byte);

// C escapes: "\n", "\"", "\\", and "\xHH" for every other byte outside
// printable ASCII; no quotes around it.
std::string escaped_text(const std::string& bytes);
