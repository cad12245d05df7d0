// The line format spoken between the end-to-end runner (Linux) and the test
// programs it starts under Wine. Texts travel as C-escaped, double-quoted
// strings so that bytes of the ANSI code page above 0x7F ("Caf\xe9") survive
// any console or pipe conversion and compare byte for byte.
#pragma once

#include <string>
#include <vector>

// "\n", "\"", "\\" and "\xHH" for every byte outside printable ASCII; no quotes.
std::string escape_text(const std::string& bytes);

// Every byte but ASCII letters, digits and spaces as "\xHH": a text that
// passes through a Windows command line unchanged; unescape_text reverses it.
std::string escape_for_command_line(const std::string& bytes);

// Inverse of escape_text (also accepts \t and \r); false on a malformed escape.
bool unescape_text(const std::string& escaped, std::string& bytes);

// Splits a line into words at spaces; a word beginning with a double quote
// runs to the matching unescaped quote and is unescaped. False when a quoted
// word is not closed or holds a malformed escape.
bool split_line(const std::string& line, std::vector<std::string>& words);

// escape_text() between double quotes: one word for split_line().
std::string quoted(const std::string& bytes);
