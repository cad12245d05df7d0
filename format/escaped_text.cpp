#include "escaped_text.h"

#include <cstdio>

std::string hex_escaped(unsigned char byte)
{
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02X", byte);
    return hex;
}

std::string escaped_text(const std::string& bytes)
{
    std::string out;
    for (const unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += hex_escaped(c);
        }
    }
    return out;
}
