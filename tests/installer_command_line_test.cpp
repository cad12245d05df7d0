// The installer's command line: split as the C runtime splits a Windows
// command line, then read as switches, every refusal with its argument.
#include "code_page.h"
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> arguments_of(const char* line, const code_page* page = nullptr)
{
    std::vector<std::string> arguments;
    argument_cursor cursor = skip_program_name(line, page);
    char argument[ARGUMENT_SIZE];
    bool fits = true;
    while (next_argument(&cursor, argument, sizeof argument, &fits))
        arguments.push_back(argument);
    return arguments;
}

struct split_case {
    const char* line;
    std::vector<std::string> arguments;
};

TEST(command_line, splits_as_the_c_runtime_does)
{
    const split_case cases[] = {
        // Nothing but blanks after the program's name is no argument.
        {"setup.exe", {}},
        {"setup.exe  \t ", {}},
        {"\"C:\\Program Files\\setup.exe\"", {}},
        // Microsoft's table.
        {"p \"abc\" d e", {"abc", "d", "e"}},
        {"p a\\\\b d\"e f\"g h", {"a\\\\b", "de fg", "h"}},
        {"p a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
        {"p a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
        {"p a\"b\"\" c d", {"ab\" c d"}},
        // Backslashes before no quote stay as they are: paths pass whole.
        {"p /log:\"C:\\Logs\\my setup\\\\\" /quiet", {"/log:C:\\Logs\\my setup\\", "/quiet"}},
        {"p /log:C:\\Logs\\", {"/log:C:\\Logs\\"}},
        {"p \"\"", {""}},
        {"p\t/quiet\t\t/S", {"/quiet", "/S"}},
        // The program's name: up to the next quote, backslashes plain, so a
        // quoted name holding " /quiet" is no switch...
        {"\"C:\\dir /quiet\\setup.exe\" /passive", {"/passive"}},
        {"\"C:\\a\\\" /quiet", {"/quiet"}},
        // ...and an unquoted one ends at the first blank.
        {"C:\\dir\\setup.exe\"x y\" /quiet", {"y /quiet"}},
    };
    for (const split_case& test : cases)
        EXPECT_EQ(arguments_of(test.line), test.arguments) << test.line;
}

TEST(command_line, a_double_byte_character_ending_in_a_backslash_escapes_no_quote)
{
    // 表 in code page 932 is 0x95 0x5C: its second byte is no backslash.
    const code_page* page = find_code_page(932);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(arguments_of("p /log:\"\x95\x5C\" /quiet", page), (std::vector<std::string>{"/log:\x95\x5C", "/quiet"}));
    // Read as single bytes, the quote would be escaped.
    EXPECT_EQ(arguments_of("p /log:\"\x95\x5C\" /quiet"), (std::vector<std::string>{"/log:\x95\" /quiet"}));
}

struct switches_case {
    const char* line;
    run_mode mode;
    char drive;
    const char* log;
    int retry;
    bool no_restart;
    bool usage;
    bool uninstall = false;
};

TEST(command_line, reads_switches_whatever_their_case_with_values_after_a_colon_or_an_equals_sign)
{
    const switches_case cases[] = {
        {"setup.exe", RUN_INTERACTIVE, 0, "", DEFAULT_RETRY_SECONDS, false, false},
        {"setup.exe /quiet", RUN_QUIET, 0, "", DEFAULT_RETRY_SECONDS, false, false},
        {"setup.exe /S", RUN_QUIET, 0, "", DEFAULT_RETRY_SECONDS, false, false},
        {"setup.exe /s /NORESTART", RUN_QUIET, 0, "", DEFAULT_RETRY_SECONDS, true, false},
        {"setup.exe /Passive /drive=D: /retry:0", RUN_PASSIVE, 'D', "", 0, false, false},
        {"setup.exe /QUIET /DRIVE:e /Retry=3600", RUN_QUIET, 'E', "", 3600, false, false},
        {"setup.exe /log:\"C:\\My Logs\\setup.log\"", RUN_INTERACTIVE, 0, "C:\\My Logs\\setup.log",
         DEFAULT_RETRY_SECONDS, false, false},
        // A value is the rest of its argument: "=" and ":" in it stay.
        {"setup.exe /quiet /log=a:b=c", RUN_QUIET, 0, "a:b=c", DEFAULT_RETRY_SECONDS, false, false},
        {"setup.exe /?", RUN_INTERACTIVE, 0, "", DEFAULT_RETRY_SECONDS, false, true},
        // Uninstalling asks no drive: /drive: and /retry: stand alone there.
        {"uninstall.exe /uninstall /drive:D", RUN_INTERACTIVE, 'D', "", DEFAULT_RETRY_SECONDS, false, false, true},
        {"uninstall.exe /Uninstall /quiet /drive:D /retry:5", RUN_QUIET, 'D', "", 5, false, false, true},
    };
    for (const switches_case& test : cases) {
        command_line_options options;
        char fault[256];
        const char* reason = nullptr;
        ASSERT_TRUE(parse_command_line(test.line, nullptr, nullptr, &options, fault, sizeof fault, &reason))
            << test.line << ": " << fault << ": " << reason;
        EXPECT_EQ(options.mode, test.mode) << test.line;
        EXPECT_EQ(options.drive, test.drive) << test.line;
        EXPECT_STREQ(options.log_path, test.log) << test.line;
        EXPECT_EQ(options.retry_seconds, test.retry) << test.line;
        EXPECT_EQ(options.no_restart, test.no_restart) << test.line;
        EXPECT_EQ(options.usage, test.usage) << test.line;
        EXPECT_EQ(options.uninstall, test.uninstall) << test.line;
    }
}

struct refusal_case {
    const char* line;
    const char* exact_line;  // nullptr: the platform gave none
    const char* fault;
    const char* reason;
    run_mode mode;  // what the refused line still asked for: no box when unattended
};

TEST(command_line, refuses_every_invalid_line_naming_the_argument_at_fault)
{
    const refusal_case cases[] = {
        {"p /quiett", nullptr, "/quiett", "unknown switch", RUN_INTERACTIVE},
        {"p /quiet /bogus", nullptr, "/bogus", "unknown switch", RUN_QUIET},
        {"p -quiet", nullptr, "-quiet", "only switches beginning with / are taken", RUN_INTERACTIVE},
        {"p /quiet D:", nullptr, "D:", "only switches beginning with / are taken", RUN_QUIET},
        {"p /quiet \"\"", nullptr, "", "only switches beginning with / are taken", RUN_QUIET},
        {"p /quiet /drive:DE", nullptr, "/drive:DE", "a drive is one letter, as X or X:", RUN_QUIET},
        {"p /quiet /drive:1", nullptr, "/drive:1", "a drive is one letter, as X or X:", RUN_QUIET},
        {"p /quiet /drive:", nullptr, "/drive:", "a drive is one letter, as X or X:", RUN_QUIET},
        {"p /quiet /drive", nullptr, "/drive", "it needs a value after : or =", RUN_QUIET},
        {"p /quiet /retry:-1", nullptr, "/retry:-1", "it takes 0 to 3600 seconds", RUN_QUIET},
        {"p /quiet /retry:3601", nullptr, "/retry:3601", "it takes 0 to 3600 seconds", RUN_QUIET},
        {"p /quiet /retry:99999999999", nullptr, "/retry:99999999999", "it takes 0 to 3600 seconds", RUN_QUIET},
        {"p /quiet /retry:", nullptr, "/retry:", "it takes 0 to 3600 seconds", RUN_QUIET},
        {"p /quiet /log:", nullptr, "/log:", "it needs a file name", RUN_QUIET},
        {"p /quiet:yes", nullptr, "/quiet:yes", "it takes no value", RUN_QUIET},
        {"p /quiet /quiet", nullptr, "/quiet", "given twice", RUN_QUIET},
        {"p /quiet /S", nullptr, "/S", "given twice", RUN_QUIET},
        {"p /uninstall /quiet /uninstall", nullptr, "/uninstall", "given twice", RUN_QUIET},
        {"p /uninstall:yes", nullptr, "/uninstall:yes", "it takes no value", RUN_INTERACTIVE},
        {"p /passive /log:a /LOG=b", nullptr, "/LOG=b", "given twice", RUN_PASSIVE},
        {"p /passive /quiet", nullptr, "/passive /quiet", "/quiet and /passive exclude each other", RUN_QUIET},
        {"p /drive:D", nullptr, "/drive:D", "/drive: and /retry: need /quiet or /passive", RUN_INTERACTIVE},
        {"p /retry:5 /log:x", nullptr, "/retry:5 /log:x", "/drive: and /retry: need /quiet or /passive",
         RUN_INTERACTIVE},
        // A fullwidth quote (U+FF02) that Windows gave the ANSI line as '"':
        // its exact form is '?', and the split differs.
        {"p /quiet /log:\"a b\"", "p /quiet /log:?a b?", "/log:a b",
         "it holds a character that Windows replaced by a lookalike", RUN_QUIET},
        // A fullwidth solidus (U+FF0F) made a switch of a plain word.
        {"p /quiet /norestart", "p /quiet ?norestart", "/norestart",
         "it holds a character that Windows replaced by a lookalike", RUN_QUIET},
    };
    for (const refusal_case& test : cases) {
        command_line_options options;
        char fault[256];
        const char* reason = nullptr;
        EXPECT_FALSE(parse_command_line(test.line, test.exact_line, nullptr, &options, fault, sizeof fault, &reason))
            << test.line;
        EXPECT_STREQ(fault, test.fault) << test.line;
        EXPECT_STREQ(reason, test.reason) << test.line;
        EXPECT_EQ(options.mode, test.mode) << test.line;
    }
}

TEST(command_line, the_exact_form_may_differ_in_the_program_name_only)
{
    // A folder named in characters the code page lacks: the best-fit ANSI
    // name of the program is no argument.
    command_line_options options;
    char fault[256];
    const char* reason = nullptr;
    EXPECT_TRUE(parse_command_line("\"C:\\Omega\\setup.exe\" /quiet /log:C:\\x.log",
                                   "\"C:\\?\\setup.exe\" /quiet /log:C:\\x.log", nullptr, &options, fault, sizeof fault,
                                   &reason))
        << reason;
    EXPECT_EQ(options.mode, RUN_QUIET);
}

}  // namespace
