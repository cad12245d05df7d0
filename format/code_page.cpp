#include "code_page.h"

extern const code_page CODE_PAGES[];
extern const size_t CODE_PAGE_COUNT;

namespace {

bool has_bit(const unsigned char* bits, unsigned char byte)
{
    return (bits[byte >> 3] >> (byte & 7)) & 1;
}

uint32_t code_of(const char* text, size_t length)
{
    const auto byte = [text](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); };
    return length == 2 ? byte(0) << 8 | byte(1) : byte(0);
}

}  // namespace

const code_page* find_code_page(uint32_t number)
{
    for (size_t i = 0; i < CODE_PAGE_COUNT; ++i)
        if (CODE_PAGES[i].number == number)
            return &CODE_PAGES[i];
    return nullptr;
}

uint32_t code_page_number(const code_page* page)
{
    return page->number;
}

bool is_double_byte(const code_page* page)
{
    return page->lead_bytes != nullptr;
}

size_t character_length(const code_page* page, const char* text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    if (!page->lead_bytes || !has_bit(page->lead_bytes, lead))
        return 1;
    // The terminating zero is no trail byte in any code page.
    return has_bit(page->trail_bytes, static_cast<unsigned char>(text[1])) ? 2 : 0;
}

bool is_defined_character(const code_page* page, const char* text, size_t length)
{
    if (length == 1)
        return !page->no_character_bytes || !has_bit(page->no_character_bytes, static_cast<unsigned char>(text[0]));
    // The run that may hold the code: the last that begins at or before it.
    const uint32_t code = code_of(text, length);
    size_t low = 0;
    size_t high = page->defined_run_count;
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (page->defined_pairs[2 * middle] <= code)
            low = middle + 1;
        else
            high = middle;
    }
    return low > 0 && code <= page->defined_pairs[2 * (low - 1) + 1];
}

uint32_t folded_character(const code_page* page, const char* text, size_t length)
{
    const uint32_t code = code_of(text, length);
    if (length == 1)
        return page->folded_bytes[code];
    // Few double-byte characters have case: a binary search of them.
    size_t low = 0;
    size_t high = page->fold_count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (page->folds[middle].code < code)
            low = middle + 1;
        else
            high = middle;
    }
    return low < page->fold_count && page->folds[low].code == code ? page->folds[low].folded : code;
}

bool is_superscript_digit(const code_page* page, const char* text, size_t length, int* digit)
{
    // The superscripts have no case; the key is the code, or for a code
    // page with two codes of one superscript, the one the table keeps.
    const uint32_t key = folded_character(page, text, length);
    for (int i = 0; i < 3; ++i) {
        if (page->superscripts[i] != 0 && page->superscripts[i] == key) {
            *digit = i + 1;
            return true;
        }
    }
    return false;
}
