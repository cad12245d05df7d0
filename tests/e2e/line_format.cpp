/*
 * Turns arbitrary bytes into words of a line and back. quoted() wraps the text from escape_text()
 * so that split_line() finds it as a single word and decodes it with unescape_text(); unquoted
 * words are kept undecoded. Both parsers clear their output first and return false at the first
 * malformed piece, leaving in it what was read before.
 */
#include "line_format.h"

#include "escaped_text.h"

#include <cstdio>

std::string escape_text(const std::string& bytes)
{
    return escaped_text(bytes);
}

std::string escape_for_command_line(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')
            out += static_cast<char>(c);
        else
            out += hex_escaped(c);
    }
    return out;
}

static int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// bytes must be another string than escaped, as it is cleared before anything is read.
bool unescape_text(const std::string& escaped, std::string& bytes)
{
    bytes.clear();
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            bytes += escaped[i];
            continue;
        }
        if (++i == escaped.size())
            return false;
        switch (escaped[i]) {
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 't':
            bytes += '\t';
            break;
        case '"':
            bytes += '"';
            break;
        case '\\':
            bytes += '\\';
            break;
        case 'x': {
            if (i + 2 >= escaped.size())
                return false;
            const int high = hex_digit_value(escaped[i + 1]);
            const int low = hex_digit_value(escaped[i + 2]);
            if (high < 0 || low < 0)
                return false;
            // Exactly two digits are taken, so a letter may follow: \xe9e gives 14 * 16 + 9 = 233,
            // then a plain e.
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

bool split_line(const std::string& line, std::vector<std::string>& words)
{
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\r' || line[i] == '\n') {
            ++i;
            continue;
        }
        if (line[i] != '"') {
            const size_t end = line.find(' ', i);
            std::string word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            // The search stops only at a space, so a line ending is still attached to the last
            // word.
            while (!word.empty() && (word.back() == '\r' || word.back() == '\n'))
                word.pop_back();
            words.push_back(word);
            i = end == std::string::npos ? line.size() : end;
            continue;
        }
        size_t close = i + 1;
        // A backslash takes the next byte with it, so \" does not close the word. A backslash as
        // the last byte carries close past the size, hence the >= below.
        while (close < line.size() && line[close] != '"')
            close += line[close] == '\\' ? 2 : 1;
        if (close >= line.size())
            return false;
        std::string word;
        if (!unescape_text(line.substr(i + 1, close - i - 1), word))
            return false;
        words.push_back(word);
        // No space is needed after the closing quote: "a"b gives two words. An empty pair of
        // quotes gives an empty word.
        i = close + 1;
    }
    return true;
}

std::string quoted(const std::string& bytes)
{
    return "\"" + escape_text(bytes) + "\"";
}
