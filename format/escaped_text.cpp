#include "escaped_text.h"

#include <cstdio>

namespace {

// The length of the UTF-8 character at text[at] and its code point; 0 for a
// byte that begins none (a stray trail byte, an overlong or cut-short form,
// a surrogate, past U+10FFFF).
size_t utf8_character(const std::string& text, size_t at, uint32_t* code)
{
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const size_t length = lead < 0x80                   ? 1
                          : lead >= 0xC2 && lead < 0xE0 ? 2
                          : lead >= 0xE0 && lead < 0xF0 ? 3
                          : lead >= 0xF0 && lead < 0xF5 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    static const uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < LEAST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return length;
}

// Escapes what acts on the display, and each byte that is no UTF-8 when
// asked to.
std::string escaped(const std::string& utf8, bool keep_line_breaks, bool escape_non_utf8)
{
    std::string out;
    for (size_t at = 0; at < utf8.size();) {
        uint32_t code = 0;
        const size_t length = utf8_character(utf8, at, &code);
        if ((length == 0 && !escape_non_utf8) ||
            (length != 0 && (!acts_on_display(code) || (keep_line_breaks && code == '\n')))) {
            const size_t kept = length ? length : 1;
            out.append(utf8, at, kept);
            at += kept;
            continue;
        }
        for (const size_t end = at + (length ? length : 1); at < end; ++at)
            out += hex_escaped(static_cast<unsigned char>(utf8[at]));
    }
    return out;
}

}  // namespace

// Characters a terminal acts on rather than shows: the controls, C1
// included (CSI and OSC among them), and the bidi controls, which reorder
// what follows them on the line.
bool acts_on_display(uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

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

std::string escaped_utf8(const std::string& utf8, bool keep_line_breaks)
{
    return escaped(utf8, keep_line_breaks, true);
}

std::string escaped_controls(const std::string& utf8)
{
    return escaped(utf8, false, false);
}
