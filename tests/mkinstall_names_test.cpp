// Names for Windows: the Windows-1252 conversions and the rules for the
// drive-relative paths that mkinstall writes.
#include "escaped_text.h"
#include "name_rules.h"
#include "windows_names.h"

#include <gtest/gtest.h>

namespace {

// Table-driven checks of the text and path helpers, called directly with no files or programs
// involved. The conversion tests take single bytes and short strings from Windows-1252 to UTF-8
// and back, and pin the reasons given for refusals. The path test compares the start of each
// complaint, so where a path breaks several rules it also fixes which one is reported. The last
// two tests set the strict escaper against the one that lets invalid UTF-8 through. The tests
// share no state, so their order does not matter.
TEST(windows_names, every_windows_1252_character_converts_to_utf8_and_back)
{
    // The counter is an int because an unsigned char could never exceed 0xFF and the loop would
    // not end.
    for (int byte = 0x20; byte <= 0xFF; ++byte) {
        const std::string ansi(1, static_cast<char>(byte));
        std::string utf8, back, why;
        // These five bytes have no character in Windows-1252, so their conversion must report
        // false and the way back is skipped.
        const bool defined = byte != 0x81 && byte != 0x8D && byte != 0x8F && byte != 0x90 && byte != 0x9D;
        EXPECT_EQ(ansi_to_utf8(ansi, &utf8), defined) << byte;
        if (!defined)
            continue;
        ASSERT_TRUE(utf8_to_ansi(utf8, &back, &why)) << byte << " " << why;
        EXPECT_EQ(back, ansi);
    }
    std::string utf8;
    // A failed conversion still fills the output: the undefined byte becomes the four characters
    // \x81, and its neighbours a and z stay.
    EXPECT_FALSE(ansi_to_utf8("a\x81z", &utf8));
    EXPECT_EQ(utf8, "a\\x81z");
}

TEST(windows_names, utf8_without_a_windows_1252_form_is_refused_with_the_reason)
{
    std::string ansi, why;
    // Two bytes shrink to one (C3 A9 to E9) and three to one (E2 82 AC, the euro sign, to 80).
    EXPECT_TRUE(utf8_to_ansi("Caf\xC3\xA9 \xE2\x82\xAC", &ansi, &why));
    EXPECT_EQ(ansi, "Caf\xE9 \x80");
    EXPECT_FALSE(utf8_to_ansi("Plot \xE2\x9C\x93 here", &ansi, &why));
    EXPECT_EQ(why, "holds \"\xE2\x9C\x93\", which has no form in the Windows ANSI code page (Windows-1252)");
    // E9 alone is é in Windows-1252, but in UTF-8 it opens a three-byte sequence, so text already
    // in the ANSI code page is refused, not passed through.
    EXPECT_FALSE(utf8_to_ansi("Caf\xE9", &ansi, &why));
    EXPECT_EQ(why, "is not valid UTF-8");
    EXPECT_FALSE(utf8_to_ansi("cut \xC3", &ansi, &why));
    EXPECT_EQ(why, "is not valid UTF-8");
}

TEST(windows_names, drive_relative_paths_keep_every_rule)
{
    // Paths here are Windows-1252 bytes, not UTF-8: é is the single byte E9.
    struct path_case {
        std::string path;
        const char* problem;  // the start of the message, "" when the path is fine
    };
    // "\Plotter\" is 9 characters, so LONGEST_PATH - 9 more reach the limit exactly and - 8 pass
    // it by one. The path of 1024 bytes breaks the component and the 260 rule too, yet the byte
    // limit is reported. Likewise "aux " is reported for its trailing space, not as a device.
    const path_case cases[] = {
        {"\\Plotter", ""},
        {"\\Program Files\\Plotter\\bin\\plot.exe", ""},
        {"\\Plotter\\.hidden", ""},
        {"\\Plotter\\icon.txt", ""},
        {"\\Plotter\\COM10", ""},
        {"\\Plotter\\Caf\xE9.txt", ""},
        {"\\Plotter\\" + std::string(LONGEST_PATH - 9, 'n'), ""},
        {"\\Plotter\\" + std::string(LONGEST_PATH - 8, 'n'), "is longer than the 260 characters Windows allows a path"},
        {"\\" + std::string(256, 'n'), "has a component longer than the 255 characters"},
        {"\\" + std::string(1023, 'n'), "is too long: 1024 bytes"},
        {"", "must begin with a backslash"},
        {"Plotter", "must begin with a backslash"},
        {"C:\\Plotter", "must begin with a backslash"},
        {"\\", "is the drive root"},
        {"\\Plotter\\", "has an empty component"},
        {"\\\\server\\share", "starts with two separators"},
        {"\\Plotter\\\\bin", "has an empty component"},
        {"\\Plotter\\.\\bin", "has a component of dots and spaces only"},
        {"\\Plotter\\..", "has a component of dots and spaces only"},
        {"\\Plotter/bin", "holds '/'"},
        {"\\Plotter\\a:b", "carries a drive letter or a colon"},
        {"\\Plotter\\a<b", "holds a character that Windows forbids"},
        {"\\Plotter\\a|b", "holds a character that Windows forbids"},
        {"\\Plotter\\a\"b", "holds a character that Windows forbids"},
        {"\\Plotter\\a*", "holds a character that Windows forbids"},
        {"\\Plotter\\tab\there", "holds a character that Windows forbids"},
        {"\\Plotter\\trailing.", "has a component ending in a dot or a space"},
        {"\\Plotter\\trailing ", "has a component ending in a dot or a space"},
        {"\\Plotter\\CON", "has a name that Windows keeps for a device"},
        {"\\Plotter\\nul.txt", "has a name that Windows keeps for a device"},
        {"\\Plotter\\Lpt1.tar.gz", "has a name that Windows keeps for a device"},
        {"\\Plotter\\aux \\x", "has a component ending in a dot or a space"},
        {"\\com9\\x", "has a name that Windows keeps for a device"},
        {"\\Plotter\\CONIN$", "has a name that Windows keeps for a device"},
        {"\\Plotter\\conout$.log", "has a name that Windows keeps for a device"},
        {"\\Plotter\\COM0", "has a name that Windows keeps for a device"},
        {"\\Plotter\\lpt0.txt", "has a name that Windows keeps for a device"},
        {"\\Plotter\\COM\xB9", "has a name that Windows keeps for a device"},  // superscript one
        {"\\Plotter\\lpt\xB3 .txt\\x", "has a name that Windows keeps for a device"},
    };
    for (const path_case& test : cases) {
        const std::string problem = drive_relative_path_problem(test.path, 1024);
        EXPECT_EQ(problem.compare(0, strlen(test.problem), test.problem), 0)
            << '"' << test.path << "\" gave \"" << problem << '"';
        // An empty prefix matches whatever message comes back, so this line is what makes a fine
        // path fail the test if it draws a complaint.
        EXPECT_EQ(problem.empty(), *test.problem == '\0') << test.path;
    }
}

}  // namespace

// What a terminal would act on is shown as bytes; every other character,
// however far from ASCII, stays itself.
TEST(escaped_utf8, controls_bidi_controls_and_bytes_that_are_no_utf_8_are_shown_as_bytes)
{
    // The zero-width joiner (E2 80 8D) stays although its neighbours 8E and 8F, the direction
    // marks, are escaped. In invalid input each bad byte is escaped singly, and the t after the
    // stray E9 survives.
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xE8\xA1\xA8\xE7\xA4\xBA \xD0\xAF", "plain \xE8\xA1\xA8\xE7\xA4\xBA \xD0\xAF"},
        {"\x1B]0;t\x07\r\b\x7F", "\\x1B]0;t\\x07\\x0D\\x08\\x7F"},
        {"\xC2\x9B\xC2\x85\xC2\xA0", "\\xC2\\x9B\\xC2\\x85\xC2\xA0"},  // CSI and NEL; no-break space stays
        {"\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8D",
         "\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xE2\\x80\\xAA\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\xE2\\x81\\xA9\xE2\x80\x8D"},
        {"\xE9t\xC0\xAF\xED\xA0\x80\xE2\x80",
         "\\xE9t\\xC0\\xAF\\xED\\xA0\\x80\\xE2\\x80"},  // stray, overlong, surrogate, cut
        {"a\nb", "a\\x0Ab"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(escaped_utf8(test.first), test.second) << test.second;
    // With true as second argument line feeds are kept, but a carriage return is still escaped.
    EXPECT_EQ(escaped_utf8("a\nb\r", true), "a\nb\\x0D");
}

// The installer's boxes and log: the same escapes for what acts on the
// line, but a byte that is no UTF-8 stays, for the code page to show.
TEST(escaped_controls, only_controls_and_bidi_controls_are_shown_as_bytes)
{
    // The literal is split before "exe.txt" because e is a hex digit and would otherwise be read
    // as part of \xAE. In the first row both CR and LF are escaped, so the text after them cannot
    // pass for a line of its own.
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nend: installed, exit code 0", "a\\x0D\\x0Aend: installed, exit code 0"},
        {"\xE2\x80\xAE"
         "exe.txt",
         "\\xE2\\x80\\xAE"
         "exe.txt"},
        {"\xC2\x9B\xC2\xA0", "\\xC2\\x9B\xC2\xA0"},
        {"\xE9t\xC0\xAF", "\xE9t\xC0\xAF"},  // no UTF-8: left to the code page
    };
    for (const auto& test : cases)
        EXPECT_EQ(escaped_controls(test.first), test.second) << test.second;
}
