// The ANSI code pages names can be written in: which bytes make one
// character, and which characters Windows takes for the same name character.
// The tables are generated (code_page_tables.cpp, by scripts/gen-code-pages).
#pragma once

#include <cstddef>
#include <cstdint>

// A double-byte character whose case folds to another code: lead * 256 +
// trail, or a single byte.
struct code_page_fold {
    uint16_t code;
    uint16_t folded;
};

// One code page's tables. Use the functions below rather than the fields.
struct code_page {
    uint32_t number;
    const unsigned char* folded_bytes;  // 256 entries: the byte each single byte folds to
    const unsigned char* lead_bytes;    // bitmaps of 256 bits; nullptr in single-byte code pages
    const unsigned char* trail_bytes;
    const uint16_t* defined_pairs;  // runs of double-byte codes that are characters: first, last
    uint16_t defined_run_count;
    const unsigned char* no_character_bytes;  // bitmap of 256 bits; nullptr when every byte is one
    const code_page_fold* folds;              // sorted by code
    uint16_t fold_count;
    uint16_t superscripts[3];  // the codes of 1, 2 and 3 raised; 0 where the code page has none
};

// The code page Windows numbers so (874, 932, 936, 949, 950, 1250-1258), or
// nullptr when there are no tables for it.
const code_page* find_code_page(uint32_t number);
uint32_t code_page_number(const code_page* page);

// Whether the code page has characters of two bytes.
bool is_double_byte(const code_page* page);

// How many bytes the character text starts with takes: 1, or 2 for a lead
// byte and a trail byte. 0 for a lead byte that ends the text or stands
// before a byte that cannot follow it: Windows would take the next byte
// with it (a separator or the terminating zero, say), so such a name must be
// refused.
size_t character_length(const code_page* page, const char* text);

// Whether the character of length bytes at text (as character_length gives
// it) is one the code page defines: 0x81 in Windows-1252 is none, nor 0x85
// 0x40 in 932, and no name can hold them (Windows and iconv refuse to
// convert them).
bool is_defined_character(const code_page* page, const char* text, size_t length);

// A key for the character of length bytes (as character_length gives it) at
// text: equal for two characters exactly when Windows takes them for the
// same name character, that is when their Unicode upper cases are the same
// (a character and its upper case taken as pairs of one to one, as Windows
// does: dotless i is not an I, nor final sigma a capital sigma).
uint32_t folded_character(const code_page* page, const char* text, size_t length);

// Whether the character of length bytes at text is the superscript one, two
// or three, which make COM and LPT device names as the digits do; *digit is
// then 1, 2 or 3.
bool is_superscript_digit(const code_page* page, const char* text, size_t length, int* digit);
