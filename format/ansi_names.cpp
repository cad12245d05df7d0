/*
 * Converts names between UTF-8 and the names' code page through iconv. Plain ASCII text is copied
 * as it is; other text goes through convert with a descriptor from descriptors(), which keeps one
 * pair in static state and reopens it when the code page number changes. When that fails,
 * utf8_to_ansi works out a reason, while ansi_to_utf8 goes over the text again one character at a
 * time.
 */
#include "ansi_names.h"

#include "code_page.h"
#include "escaped_text.h"
#include "name_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
    // Resets the conversion state: the descriptors are reused, and an earlier text may have failed
    // partway.
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    std::string input = text;
    // iconv advances this pointer, so its distance from the start of the copy gives the offset of
    // a failure.
    char* in = &input[0];
    size_t in_left = input.size();
    char chunk[256];
    while (in_left > 0) {
        char* result = chunk;
        size_t out_left = sizeof chunk;
        const size_t converted = iconv(descriptor, &in, &in_left, &result, &out_left);
        out->append(chunk, sizeof chunk - out_left);
        // E2BIG only means that chunk is full: 600 bytes of output take at least three rounds.
        // After any other error, out keeps the part converted so far.
        if (converted == static_cast<size_t>(-1) && errno != E2BIG) {
            *stopped_at = static_cast<size_t>(in - &input[0]);
            return false;
        }
    }
    return true;
}

// The descriptors for the names' code page, opened once for each code page:
// opening one costs far more than converting a short name.
struct conversion_descriptors {
    uint32_t code_page = 0;
    iconv_t to_ansi = reinterpret_cast<iconv_t>(-1);
    iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1);
};

conversion_descriptors& descriptors()
{
    static conversion_descriptors open;
    const uint32_t number = code_page_number(name_code_page());
    if (open.code_page != number) {
        if (open.to_ansi != reinterpret_cast<iconv_t>(-1))
            iconv_close(open.to_ansi);
        if (open.to_utf8 != reinterpret_cast<iconv_t>(-1))
            iconv_close(open.to_utf8);
        const std::string charset = "CP" + std::to_string(number);
        open.to_ansi = iconv_open(charset.c_str(), "UTF-8");
        open.to_utf8 = iconv_open("UTF-8", charset.c_str());
        // Recorded even when iconv_open failed, so the same number is not tried again on each
        // call; convert refuses the failed descriptor.
        open.code_page = number;
    }
    return open;
}

size_t utf8_sequence_length(unsigned char lead)
{
    // The euro sign's lead byte 0xE2 gives 3, so that the reason quotes the whole character.
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace

bool utf8_to_ansi(const std::string& utf8, std::string* ansi, std::string* why)
{
    static const iconv_t check_utf8 = iconv_open("UTF-32LE", "UTF-8");
    const iconv_t to_ansi = descriptors().to_ansi;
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
    // UTF-32 can hold every Unicode character, so a failure here comes from malformed UTF-8, not
    // from a gap in the code page.
    if (!convert(check_utf8, utf8, &ignored, &invalid_at))
        *why = "is not valid UTF-8";
    else
        *why = "holds \"" + utf8.substr(stopped_at, utf8_sequence_length(utf8[stopped_at])) +
               "\", which has no form in the Windows ANSI code page (" + code_page_name() + ")";
    return false;
}

bool ansi_to_utf8(const std::string& ansi, std::string* utf8)
{
    // Most names are plain ASCII, which both encodings share.
    if (std::all_of(ansi.begin(), ansi.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        *utf8 = ansi;
        return true;
    }
    const iconv_t to_utf8 = descriptors().to_utf8;
    size_t stopped_at = 0;
    if (convert(to_utf8, ansi, utf8, &stopped_at))
        return true;
    // Character by character, so that each byte without a character shows
    // as \xHH.
    utf8->clear();
    for (size_t at = 0; at < ansi.size();) {
        const name_character c = read_name_character(ansi.data() + at, ansi.size() - at);
        // A length of 0 still advances by one byte, or the loop would not end.
        const size_t length = c.length ? c.length : 1;
        std::string one;
        if (c.length && convert(to_utf8, ansi.substr(at, length), &one, &stopped_at))
            *utf8 += one;
        else
            *utf8 += hex_escaped(static_cast<unsigned char>(ansi[at]));
        at += length;
    }
    return false;
}

std::string code_page_name()
{
    const uint32_t number = code_page_number(name_code_page());
    return number == 1252 ? "Windows-1252" : "code page " + std::to_string(number);
}
