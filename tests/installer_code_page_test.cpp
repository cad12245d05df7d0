// The ANSI code pages: which bytes make one character, which characters
// Windows takes for the same name character, and that the checked-in tables
// are what their generator makes.
#include "code_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const uint32_t SUPPORTED_CODE_PAGES[] = {874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

const code_page* page_of(uint32_t number)
{
    const code_page* page = find_code_page(number);
    EXPECT_NE(page, nullptr) << number;
    return page;
}

TEST(code_page, finds_every_supported_code_page_and_no_other)
{
    for (uint32_t number : SUPPORTED_CODE_PAGES) {
        const code_page* page = find_code_page(number);
        ASSERT_NE(page, nullptr) << number;
        EXPECT_EQ(code_page_number(page), number);
        EXPECT_EQ(is_double_byte(page), number >= 932 && number <= 950) << number;
    }
    for (uint32_t number : {0u, 437u, 850u, 1200u, 1259u, 20932u, 54936u, 65001u})
        EXPECT_EQ(find_code_page(number), nullptr) << number;
}

TEST(code_page, takes_a_trail_byte_with_its_lead_byte_whatever_it_is_alone)
{
    struct length_case {
        uint32_t page;
        const char* text;
        size_t length;
    };
    const length_case cases[] = {
        {932, "\x95\x5C", 2},  // the kanji for a table; the trail byte alone is '\'
        {932, "\x83\x7C", 2},  // katakana po; '|' alone
        {932, "\x83\x41", 2},  // katakana a; 'A' alone
        {932, "\xE0\x40", 2},  {932, "\xFC\xFC", 2}, {932, "\xB1", 1},      // halfwidth katakana a: one byte
        {932, "\xA0", 1},      {932, "\xFD\x5C", 1},                        // past the lead bytes
        {932, "\x81", 0},                                                   // cut short by the terminating zero
        {932, "\x81\x20", 0},                                               // a space cannot follow a lead byte
        {932, "\x81\x7F", 0},  {932, "\x81\xFD", 0}, {936, "\x81\x5C", 2},  // jo, Japanese form
        {936, "\xB0\x5C", 2},  {936, "\xFE\xFE", 2}, {936, "\x80", 1},      // the euro sign
        {936, "\x81\x3F", 0},  {949, "\xB0\xA1", 2},                        // hangul ga
        {949, "\x81\x41", 2},  {949, "\x81\x5C", 0},  // no code of 949 has a trail byte between the letters
        {949, "\x81\x7C", 0},  {949, "\x81\x60", 0}, {950, "\xB3\x5C", 2},  // xu, to allow
        {950, "\xA5\x5C", 2},                                               // gong, merit
        {950, "\xA1\x7C", 2},  {950, "\xA1\x80", 0}, {950, "\xA1\xA0", 0}, {950, "\x80", 1},
        {1252, "\x81\x5C", 1},  // no lead bytes in single-byte code pages
        {1251, "\xFF", 1},     {874, "\xA1\x5C", 1}, {932, "\\", 1},       {950, "a", 1},
    };
    for (const length_case& test : cases)
        EXPECT_EQ(character_length(page_of(test.page), test.text), test.length)
            << test.page << ": " << ::testing::PrintToString(std::string(test.text));
}

TEST(code_page, folds_characters_as_windows_compares_names)
{
    struct fold_case {
        uint32_t page;
        const char* a;
        const char* b;
        bool same;
    };
    const fold_case cases[] = {
        {1252, "A", "a", true},
        {1252, "\xC9", "\xE9", true},   // E acute
        {1252, "\x9F", "\xFF", true},   // Y diaeresis
        {1252, "\x8A", "\x9A", true},   // S caron
        {1252, "\xD7", "\xF7", false},  // multiplication and division signs
        {1252, "\xDF", "S", false},     // sharp s has no upper case of one letter
        {1252, "\xB5", "\xCC", false},  // micro sign, I grave
        {1250, "\x8A", "\x9A", true},   // S caron, at the same bytes as in 1252
        {1250, "\xA3", "\xB3", true},   // L stroke
        {1250, "\xC8", "\xE8", true},   // C caron
        {1250, "\xC9", "\xE8", false},
        {1251, "\xDF", "\xFF", true},   // ya
        {1251, "\x8F", "\x9F", true},   // dzhe
        {1251, "\xFF", "\x9F", false},  // ya and dzhe: what Y diaeresis is in 1252
        {1251, "\xC0", "A", false},     // Cyrillic and Latin A
        {1253, "\xF3", "\xD3", true},   // sigma
        {1253, "\xF2", "\xD3", false},  // final sigma: capital sigma's partner is sigma
        {1253, "\xF2", "\xF3", false},
        {1253, "\xDC", "\xA2", true},   // alpha with tonos
        {1253, "\xB5", "\xEC", false},  // the micro sign: capital mu's partner is mu
        {1253, "\xB5", "\xCC", false},
        {1253, "\xCC", "\xEC", true},
        {1253, "\xC1", "A", false},  // Greek and Latin A
        {1254, "I", "i", true},
        {1254, "\xFD", "I", false},  // dotless i: I's partner is i
        {1254, "\xFD", "i", false},
        {1254, "\xDD", "i", false},  // I with dot above is its own upper case
        {1254, "\xDD", "I", false},
        {1254, "\xDD", "\xFD", false},
        {1254, "\xF0", "\xD0", true},         // g breve
        {932, "\x82\x60", "\x82\x81", true},  // fullwidth A
        {932, "\x82\x60", "A", false},
        {932, "\x83\x41", "\x83\x61", false},  // katakana a and di: trail bytes 'A' and 'a'
        {932, "\x95\x5C", "\x95\x7C", false},
        {932, "\x83\x9F", "\x83\xBF", true},  // alpha
        {932, "\x84\x40", "\x84\x70", true},  // Cyrillic A
        {932, "\x87\x54", "\xEE\xEF", true},  // Roman numeral one, small at the NEC-selected code
        {932, "\x87\x54", "\xFA\x4A", true},  // two codes of one character
        {932, "\xED\x40", "\xFA\x5C", true},
        {932, "\xB1", "\x83\x41", false},  // halfwidth and fullwidth katakana a
        {932, "a", "A", true},
        {936, "\xA3\xC1", "\xA3\xE1", true},  // fullwidth A
        {936, "\xA2\xF1", "\xA2\xA1", true},  // Roman numeral one
        {936, "\x81\x5C", "\x81\x7C", false},
        {949, "\xA3\xC1", "\xA3\xE1", true},  // fullwidth A
        {949, "\xA9\xA5", "I", false},        // dotless i
        {949, "\xA9\xA5", "i", false},
        {949, "\xA3\xC9", "\xA3\xE9", true},  // fullwidth I and i
        {949, "\xA8\xA6", "\xA9\xA6", true},  // ligature IJ
        {949, "\xB0\xA1", "\xB0\xA2", false},
        {950, "\xA2\xCF", "\xA2\xE9", true},  // fullwidth A
        {950, "\xA4\x51", "\xA2\xCC", true},  // two codes of ten
        {950, "\xB3\x5C", "\xB3\x7C", false},
        {950, "\xC7\xCC", "\xC7\xB1", false},  // Windows keeps these for the user's own characters
    };
    for (const fold_case& test : cases) {
        const code_page* page = page_of(test.page);
        const size_t a_length = character_length(page, test.a);
        const size_t b_length = character_length(page, test.b);
        ASSERT_EQ(a_length, strlen(test.a)) << test.page << ": " << ::testing::PrintToString(std::string(test.a));
        ASSERT_EQ(b_length, strlen(test.b)) << test.page << ": " << ::testing::PrintToString(std::string(test.b));
        EXPECT_EQ(folded_character(page, test.a, a_length) == folded_character(page, test.b, b_length), test.same)
            << test.page << ": " << ::testing::PrintToString(std::string(test.a)) << " and "
            << ::testing::PrintToString(std::string(test.b));
    }
}

TEST(code_page, finds_the_superscripts_that_make_device_names)
{
    struct superscript_case {
        uint32_t page;
        const char* raised[3];  // one, two and three raised, or nullptr where the code page has none
        const char* others;     // characters that are none of them, each of one byte
    };
    const superscript_case cases[] = {
        {1252, {"\xB9", "\xB2", "\xB3"}, "123\xBC\xBD\xBE"},
        {1254, {"\xB9", "\xB2", "\xB3"}, "123\xBC\xBD\xBE"},
        {1257, {"\xB9", "\xB2", "\xB3"}, "123\xBC\xBD\xBE"},
        {1253, {nullptr, "\xB2", "\xB3"}, "\xB9"},            // capital eta with tonos
        {1251, {nullptr, nullptr, nullptr}, "\xB9\xB2\xB3"},  // numero sign, Ukrainian I and i
        {949, {"\xA9\xF6", "\xA9\xF7", "\xA9\xF8"}, "123"},
        {932, {nullptr, nullptr, nullptr}, "\xB9\xB2\xB3"},  // halfwidth katakana
        {936, {nullptr, nullptr, nullptr}, "123"},
        {874, {nullptr, nullptr, nullptr}, "\xB9\xB2\xB3"},
    };
    for (const superscript_case& test : cases) {
        const code_page* page = page_of(test.page);
        for (int digit = 1; digit <= 3; ++digit) {
            const char* raised = test.raised[digit - 1];
            if (!raised)
                continue;
            int found = 0;
            EXPECT_TRUE(is_superscript_digit(page, raised, strlen(raised), &found)) << test.page << ": " << digit;
            EXPECT_EQ(found, digit) << test.page;
        }
        int found = 0;
        for (const char* other = test.others; *other; ++other)
            EXPECT_FALSE(is_superscript_digit(page, other, 1, &found))
                << test.page << ": " << ::testing::PrintToString(std::string(other, 1));
    }
}

std::string contents_of(FILE* file)
{
    std::string text;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, got);
    return text;
}

TEST(code_page, tables_are_what_the_generator_makes)
{
    if (system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is missing: scripts/gen-code-pages was not run (scripts/deps installs it)";
    const std::string source = SOURCE_DIRECTORY;
    FILE* generator = popen(("python3 '" + source + "/scripts/gen-code-pages' --output -").c_str(), "r");
    ASSERT_NE(generator, nullptr);
    const std::string generated = contents_of(generator);
    ASSERT_EQ(pclose(generator), 0) << "scripts/gen-code-pages failed";
    std::ifstream checked_in(source + "/format/code_page_tables.cpp", std::ios::binary);
    std::ostringstream text;
    text << checked_in.rdbuf();
    // Not EXPECT_EQ: the difference of two 30 KB texts says less than this.
    EXPECT_TRUE(generated == text.str()) << "format/code_page_tables.cpp is not what scripts/gen-code-pages makes "
                                            "now: run it and check the change in";
}

}  // namespace
