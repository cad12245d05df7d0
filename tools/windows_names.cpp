#include "windows_names.h"

#include "escaped_text.h"
#include "name_rules.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iconv.h>

namespace {

// Converts all of text; on failure *stopped_at is the offset of the first
// byte that could not be converted.
bool convert(iconv_t descriptor, const std::string& text, std::string* out, size_t* stopped_at)
{
    out->clear();
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        *stopped_at = 0;
        return false;
    }
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    std::string input = text;
    char* in = &input[0];
    size_t in_left = input.size();
    char chunk[256];
    while (in_left > 0) {
        char* result = chunk;
        size_t out_left = sizeof chunk;
        const size_t converted = iconv(descriptor, &in, &in_left, &result, &out_left);
        out->append(chunk, sizeof chunk - out_left);
        if (converted == static_cast<size_t>(-1) && errno != E2BIG) {
            *stopped_at = static_cast<size_t>(in - &input[0]);
            return false;
        }
    }
    return true;
}

size_t utf8_sequence_length(unsigned char lead)
{
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace

bool utf8_to_ansi(const std::string& utf8, std::string* ansi, std::string* why)
{
    // One descriptor per direction for the whole run: opening one costs far
    // more than converting a short name.
    static const iconv_t to_ansi = iconv_open("WINDOWS-1252", "UTF-8");
    static const iconv_t check_utf8 = iconv_open("UTF-32LE", "UTF-8");
    // Most names are plain ASCII, which both encodings share.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        *ansi = utf8;
        return true;
    }
    size_t stopped_at = 0;
    if (convert(to_ansi, utf8, ansi, &stopped_at))
        return true;
    std::string ignored;
    size_t invalid_at = 0;
    if (!convert(check_utf8, utf8, &ignored, &invalid_at))
        *why = "is not valid UTF-8";
    else
        *why = "holds \"" + utf8.substr(stopped_at, utf8_sequence_length(utf8[stopped_at])) +
               "\", which has no form in the Windows ANSI code page (Windows-1252)";
    return false;
}

bool ansi_to_utf8(const std::string& ansi, std::string* utf8)
{
    static const iconv_t to_utf8 = iconv_open("UTF-8", "WINDOWS-1252");
    size_t stopped_at = 0;
    if (convert(to_utf8, ansi, utf8, &stopped_at))
        return true;
    // Convert byte by byte so that each byte without a character shows as \xHH.
    utf8->clear();
    for (const char c : ansi) {
        std::string one;
        if (convert(to_utf8, std::string(1, c), &one, &stopped_at)) {
            *utf8 += one;
        } else {
            *utf8 += hex_escaped(static_cast<unsigned char>(c));
        }
    }
    return false;
}

std::string drive_relative_path_problem(const std::string& path, size_t buffer_size)
{
    if (path.size() + 1 > buffer_size)
        return "is too long: " + std::to_string(path.size()) +
               " bytes in Windows-1252, and the installer's buffer holds " + std::to_string(buffer_size - 1) +
               " with the terminating zero";
    if (path.empty() || path[0] != '\\')
        return "must begin with a backslash (a drive-relative path such as \\Product\\file.txt)";
    if (path == "\\")
        return "is the drive root";
    // Stricter than the installer: one separator.
    if (path.find('/') != std::string::npos)
        return "holds '/': Windows takes it for a separator (use backslashes)";
    if (const char* problem = record_name_problem(path.c_str()))
        return problem;
    return "";
}
