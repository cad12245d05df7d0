// The naming rules shared by the installer and mkinstall: case folding,
// directories that may be emptied, record names and their clashes.
#include "name_rules.h"
#include "archive_format.h"
#include "code_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Sets the code page names are read in for one case, and Windows-1252 back.
struct code_page_scope {
    // The page is state the name functions share, not an argument to them, so it has to be set
    // before they are called. The destructor puts back 1252 and not the page in force before, so a
    // scope opened inside another would leave the outer one reading names in 1252.
    explicit code_page_scope(uint32_t number) { set_name_code_page(find_code_page(number)); }
    ~code_page_scope() { set_name_code_page(find_code_page(1252)); }
};

// Both names are raw bytes, and the page decides how they divide into characters. The pair 83 41
// and 83 61 shows it: under 1252 each is two characters, and the second ones, A and a, fold
// together; under 932 each is a single katakana and the two differ.
TEST(same_folded_name, folds_case_by_character_in_each_code_page)
{
    // The names are written with hex escapes so that the bytes do not depend on the encoding of
    // this source. No row holds a zero byte, which lets the loop measure them with strlen.
    struct fold_case {
        uint32_t code_page;
        const char* a;
        const char* b;
        bool same;
    };
    // One row a case, laid out by hand.
    // clang-format off
    const fold_case cases[] = {
        {1252, "\\Plotter\\README.TXT", "\\plotter\\readme.txt", true},
        {1252, "Caf\xC9", "caf\xE9", true},                 // E acute
        {1252, "\x8A\x9F", "\x9A\xFF", true},              // S caron, Y diaeresis
        {1252, "\xD7", "\xF7", false},                     // multiplication and division signs
        {1250, "\x8A\xA3", "\x9A\xB3", true},              // S caron, L stroke
        {1251, "\xDF", "\xFF", true},                      // Cyrillic ya
        {1251, "\x9F", "\xFF", false},                     // dzhe and ya: the same bytes fold in 1252
        {1252, "\x9F", "\xFF", true},                      // Y diaeresis
        {1253, "\xD3", "\xF3", true},                      // Greek sigma
        {1253, "\xF2", "\xF3", false},                     // final sigma is not sigma's case partner
        {1254, "I", "\xFD", false},                         // nor dotless i I's
        {1254, "i", "\xDD", false},                         // dotted capital I is not an i
        {1254, "i", "I", true},
        {932, "\x82\x60", "\x82\x81", true},              // fullwidth A and a
        {936, "\xA3\xC1", "\xA3\xE1", true},
        {949, "\xA3\xC1", "\xA3\xE1", true},
        {950, "\xA2\xCF", "\xA2\xE9", true},
        {932, "\x83\x41", "\x83\x61", false},             // katakana a and di: trail bytes A and a
        {932, "\x95\x5C", "\x95\x5C", true},
        {932, "\x95\x5C", "\x95/", false},                 // the second byte of a character is no separator
        {1252, "\x83\x41", "\x83\x61", true},             // two characters each in Windows-1252
    };
    // clang-format on
    for (const fold_case& test : cases) {
        // Declared inside the loop, so each row gets its own page and 1252 is back before the next
        // row starts.
        const code_page_scope scope(test.code_page);
        EXPECT_EQ(same_folded_name(test.a, strlen(test.a), test.b, strlen(test.b)), test.same)
            << test.code_page << ": " << test.a << " and " << test.b;
    }
}

// The bytes 5C and 7C are a separator and a forbidden bar only when they stand alone. The scan
// must step over whole characters, or a name such as 95 5C in page 932 would be split in its
// middle. The row of 255 bytes 89 pairs up 127 times and leaves one lead byte without its trail.
TEST(record_names, trail_bytes_are_part_of_their_character_in_double_byte_code_pages)
{
    // The name is a std::string because one row is put together at run time.
    struct code_page_name_case {
        uint32_t code_page;
        std::string name;
        const char* problem;  // the start of the reason, "" when the name is fine
    };
    // clang-format off
    const code_page_name_case cases[] = {
        {932, "\\\x83\x5C\x83\x74\x83\x67\\\x95\x5C\x8E\xA6.txt", ""},  // software, display: second bytes 5C
        {932, "\\\x83\x66\x81\x5B\x83\x5E\x95\x5C\\a.txt", ""},        // a folder name ending in 0x5C
        {932, "\\\x83\x7C\x81\x5B\x83\x67.txt", ""},                      // second byte 7C, no '|'
        {1252, "\\\x83\x7C.txt", "holds a character that Windows forbids"},
        {950, "\\\xB3\x5C\xA5\x5C", ""},                                   // second bytes 5C
        {936, "\\\x81\x5C", ""},
        {932, "\\a\x83", "holds a byte that begins a character of two bytes"},
        {932, "\\\x83\\\\x", ""},                                      // 5C as a second byte: one component
        {1252, "\\\x83\\\\x", "has an empty component"},                 // and two separators here
        {932, "\\\x95\x5C.", "has a component ending in a dot"},
        {1252, "\\COM\xB9", "has a name that Windows keeps for a device"},
        {1251, "\\COM\xB9", ""},                                               // numero sign
        {949, "\\COM\xA9\xF6", "has a name that Windows keeps for a device"}, // superscript one, two bytes
        {932, "\\" + std::string(255, '\x89') , "holds a byte that begins"},
        // Pairs of a lead and a trail byte that the code page leaves
        // undefined: neither Windows nor iconv converts them.
        {932, "\\\x85\x40.txt", "holds a pair of bytes that is no character"},
        {936, "\\\xA2\xA0.txt", "holds a pair of bytes that is no character"},
        {949, "\\\xC9\xA1.txt", "holds a pair of bytes that is no character"},
        {950, "\\\x81\x40.txt", "holds a pair of bytes that is no character"},
        {932, "\\\xF0\x40.txt", ""},                                   // the user's own, private use
        {950, "\\\xC6\xA1.txt", ""},
    };
    // clang-format on
    for (const code_page_name_case& test : cases) {
        const code_page_scope scope(test.code_page);
        const char* problem = record_name_problem(test.name.c_str());
        // A name without a problem gives a null pointer, which std::string must not be built from,
        // so it becomes the empty reason.
        const std::string reason = problem ? problem : "";
        // Only the start is compared, so a row need not quote the whole reason. An empty expected
        // text matches any reason here, which is why the next check is needed as well.
        EXPECT_EQ(reason.compare(0, strlen(test.problem), test.problem), 0)
            << test.code_page << " \"" << test.name << "\" gave \"" << reason << '"';
        // Ties the two kinds of row together: a fine name must give no reason at all, and a bad
        // one must give some reason.
        EXPECT_EQ(reason.empty(), *test.problem == '\0') << test.code_page << " " << test.name;
    }
    // Windows' limits count characters: 255 characters of two bytes each fit.
    const code_page_scope scope(932);
    // One separator and 255 characters of two bytes make 511 bytes but only 256 characters. A
    // limit counted in bytes would refuse this name. One more character makes a component of 256,
    // one over the limit, while the whole path, at 257, is still short of 260.
    std::string longest = "\\";
    for (int i = 0; i < 255; ++i)
        longest += "\x88\x9F";
    EXPECT_EQ(record_name_problem(longest.c_str()), nullptr);
    EXPECT_NE(record_name_problem((longest + "\x88\x9F").c_str()), nullptr);
}

// A directory contains itself and whatever continues it after a separator, so \Plotter2 is not
// within \Plotter although the text begins alike. Slashes of both kinds, doubled separators,
// single dots and a trailing separator make no difference. The rows with accented letters count on
// Windows-1252 being the page in force.
TEST(lies_within, compares_names_as_windows_does)
{
    struct within_case {
        const char* path;
        const char* directory;
        bool within;
    };
    const within_case cases[] = {
        {"\\Plotter", "\\Plotter", true},
        {"\\Plotter\\cache", "\\Plotter", true},
        {"\\PLOTTER\\Cache", "\\plotter", true},
        {"/Plotter//./cache/", "\\Plotter\\", true},
        {"\\Plotter2", "\\Plotter", false},
        {"\\Plot", "\\Plotter", false},
        {"\\Plotter", "\\Plotter\\cache", false},
        {"Plotter\\cache", "\\Plotter", false},  // relative to the current directory
        {"\\Other\\Plotter", "\\Plotter", false},
        {"\\CAF\xC9\\cache", "\\Caf\xE9", true},  // E acute in both cases
        {"\\\x8A\x8C\x8E\x9F", "\\\x9A\x9C\x9E\xFF", true},
        {"\\\xD7", "\\\xF7", false},  // multiplication and division signs are no letters
        {"\\\xB5", "\\\xCC", false},  // micro sign and I grave
    };
    for (const within_case& test : cases)
        EXPECT_EQ(lies_within(test.path, test.directory), test.within) << test.path << " in " << test.directory;
}

// The rules differ from those for record names in two ways: a trailing separator and a single dot
// between other components are accepted here and refused there. The first separator must be a
// backslash, and any component of two dots is refused, even where the path would not climb above
// the root.
TEST(install_directory_check, accepts_ordinary_directories_and_refuses_roots_and_escapes)
{
    struct directory_case {
        std::string path;
        bool safe;
    };
    const directory_case cases[] = {
        {"\\Plotter", true},
        {"\\Program Files\\Plotter", true},
        {"Plotter", false},  // relative: below wherever the installer was started
        {"/Plotter", false},
        {"\\Plotter\\", true},
        {"\\.hidden", true},
        {"\\Plotter\\.\\bin", true},
        {"", false},
        {"\\", false},
        {"/", false},
        {"\\\\", false},
        {"\\.", false},
        {"\\.\\", false},
        {".", false},
        {"\\..", false},
        {"\\Plotter\\..", false},
        {"\\Plotter/../..", false},
        {"\\...", false},
        {"\\Plotter\\. .", false},
        {"\\Plotter.", false},
        {"\\Plotter \\bin", false},
        {"C:\\Plotter", false},
        {"C:Plotter", false},
        {"\\Plotter:stream", false},
        {"\\\\server\\share", false},
        {"\\\\?\\C:\\Plotter", false},
        {"\\Plotter\\NUL", false},
        {"\\Plotter?", false},
        {"\\Plotter\\" + std::string(LONGEST_PATH - 9, 'p'), true},
        {"\\Plotter\\" + std::string(LONGEST_PATH - 8, 'p'), false},
        {"//server/share", false},
    };
    for (const directory_case& test : cases)
        EXPECT_EQ(is_safe_install_directory(test.path.c_str()), test.safe) << '"' << test.path << '"';
}

// Where several rules apply, a row also fixes which reason is given: \\server\share\x is reported
// for its two leading separators, not for the empty component between them.
TEST(record_names, names_windows_could_write_pass_and_every_other_is_refused_with_its_reason)
{
    struct name_case {
        std::string name;
        const char* problem;  // the start of the reason, "" when the name is fine
    };
    // A component at its full length. Alone it passes; with one more n it breaks the component
    // rule; two of them in one path break only the path rule, since each is still within its own
    // limit.
    const std::string longest(LONGEST_NAME_COMPONENT, 'n');
    const name_case cases[] = {
        {"\\Plotter\\bin\\plot.exe", ""},
        {"\\Windows\\outside.txt", ""},  // the format allows records anywhere
        {"Plotter\\relative.txt", ""},
        {"/Plotter/either/separator", ""},
        {"\\Plotter\\ leading space", ""},
        {"\\Plotter\\.hidden", ""},
        {"\\Plotter\\..x", ""},
        {"\\Plotter\\a.b.c", ""},
        {"\\Plotter\\Caf\xE9 \xA4\x7F", ""},
        {"\\" + longest, ""},
        {"\\Plotter\\" + std::string(LONGEST_PATH - 9, 'p'), ""},
        {"\\Plotter\\" + std::string(LONGEST_PATH - 8, 'p'), "is longer than the 260 characters Windows allows a path"},
        {"\\Plotter\\" + longest + "\\" + longest, "is longer than the 260 characters Windows allows a path"},
        {"", "is empty"},
        {"C:\\Plotter\\x", "carries a drive letter or a colon"},
        {"\\Plotter\\a:b", "carries a drive letter or a colon"},
        {"\\\\server\\share\\x", "starts with two separators"},
        {"//server/share/x", "starts with two separators"},
        {"\\/x", "starts with two separators"},
        {"\\", "has an empty component"},
        {"\\Plotter\\\\x", "has an empty component"},
        {"\\Plotter/\\x", "has an empty component"},
        {"\\Plotter\\", "has an empty component"},
        {"\\Plotter\\.\\x", "has a component of dots and spaces only"},
        {"\\Plotter\\..\\Windows\\x", "has a component of dots and spaces only"},
        {"..\\x", "has a component of dots and spaces only"},
        {"\\Plotter\\...", "has a component of dots and spaces only"},
        {"\\Plotter\\. .", "has a component of dots and spaces only"},
        {"\\Plotter\\   \\x", "has a component of dots and spaces only"},
        {"\\Plotter\\x.", "has a component ending in a dot or a space"},
        {"\\Plotter\\x \\y", "has a component ending in a dot or a space"},
        {"\\" + longest + "n", "has a component longer than the 255 characters"},
        {"\\Plotter\\a\tb", "holds a character that Windows forbids"},
        {"\\Plotter\\\x01", "holds a character that Windows forbids"},
        {"\\Plotter\\\x1F", "holds a character that Windows forbids"},
        {"\\Plotter\\a<b", "holds a character that Windows forbids"},
        {"\\Plotter\\a>b", "holds a character that Windows forbids"},
        {"\\Plotter\\a\"b", "holds a character that Windows forbids"},
        {"\\Plotter\\a|b", "holds a character that Windows forbids"},
        {"\\Plotter\\a?b", "holds a character that Windows forbids"},
        {"\\Plotter\\a*", "holds a character that Windows forbids"},
        {"\\Plotter\\con\\x.txt", "has a name that Windows keeps for a device"},
    };
    for (const name_case& test : cases) {
        // No page is set here, so the bytes above 7F are read in the page left in force. The row
        // with E9, A4 and 7F passes: of the control characters, the rows refuse those below 20
        // only.
        const char* problem = record_name_problem(test.name.c_str());
        const std::string reason = problem ? problem : "";
        EXPECT_EQ(reason.compare(0, strlen(test.problem), test.problem), 0)
            << '"' << test.name << "\" gave \"" << reason << '"';
        EXPECT_EQ(reason.empty(), *test.problem == '\0') << test.name;
    }
}

// What counts is the part before the first dot, with the spaces at its end dropped: nul.txt, "Nul
// .txt" and con.txt.bak are all devices. COM and LPT need exactly one digit after them, and the
// superscripts B9, B2 and B3 count as digits.
TEST(record_names, device_names_are_refused_in_any_case_with_any_extension_and_spaces_before_the_dot)
{
    const char* const devices[] = {
        "CON",      "con",     "Prn",     "aux",         "NUL",     "nul.txt",     "Nul .txt", "aux.h",
        "com1.log", "COM0",    "com9",    "LPT0",        "lpt1",    "lpt9.x.y",    "prn.c",    "CONIN$",
        "conout$",  "com\xB9", "COM\xB2", "lpt\xB3.txt", "nul  .a", "con.txt.bak",
    };
    for (const char* device : devices) {
        const std::string component = device;
        // Each device name goes through three functions: the bare component, a record whose last
        // component it is, and an install directory that has it in the middle. The rule has to
        // hold in each place.
        EXPECT_TRUE(is_device_name(component.c_str(), component.size())) << component;
        const std::string name = "\\Plotter\\" + component;
        const char* problem = record_name_problem(name.c_str());
        // The pointer is tested first because strstr may not be given a null one.
        EXPECT_TRUE(problem && strstr(problem, "device")) << name;
        EXPECT_FALSE(is_safe_install_directory(("\\Apps\\" + component + "\\Plotter").c_str())) << component;
    }
    // Near misses. com10 has a digit too many, conin lacks its dollar sign, .nul has nothing
    // before its dot, and in "lpt1 x" the space is followed by a letter and not by a dot, so it is
    // not dropped.
    const char* const files[] = {
        "console", "conin",   "conout",  "com",  "com10", "lpt",  "xnul",   "nul_",
        "aux1",    "com\xB4", "com\xBD", ".nul", "comx",  "con$", "lpt1 x",
    };
    for (const char* file : files) {
        const std::string component = file;
        EXPECT_FALSE(is_device_name(component.c_str(), component.size())) << component;
        // Expecting no problem at all, and not just no device, shows that these names pass the
        // other rules too.
        EXPECT_EQ(record_name_problem(("\\Plotter\\" + component).c_str()), nullptr) << component;
    }
}

// One call of the report, kept so that a test can compare a whole list with what it expects. Both
// numbers are positions in the list of names as given, not in sorted order.
struct found_clash {
    record_clash clash;
    uint32_t index;
    uint32_t other;
    bool operator==(const found_clash& o) const { return clash == o.clash && index == o.index && other == o.other; }
};

// Lets GoogleTest print the lists when they differ, in place of their raw bytes. The kind of clash
// comes out as its number.
std::ostream& operator<<(std::ostream& out, const found_clash& c)
{
    return out << '{' << c.clash << ", " << c.index << ", " << c.other << '}';
}

struct clash_list {
    std::vector<found_clash> found;
    // The default is a count no list reaches, so the search runs to its end unless a test asks
    // otherwise.
    size_t stop_after = SIZE_MAX;
};

// The report handed to find_record_clashes, where returning false ends the search. The clash is
// stored before the count is checked, so with stop_after at 1 the first clash is kept and the
// answer is already false.
bool record(record_clash clash, uint32_t index, uint32_t other, void* context)
{
    // The context must be the clash_list that clashes_of passes; the cast cannot check it.
    clash_list& list = *static_cast<clash_list*>(context);
    list.found.push_back({clash, index, other});
    return list.found.size() < list.stop_after;
}

// Turns the callback interface into a returned list, in the order the clashes were reported. The
// tests compare that order too.
std::vector<found_clash> clashes_of(const std::vector<std::string>& names, const char* target,
                                    const char* recreate = nullptr, size_t stop_after = SIZE_MAX)
{
    // The pointers refer into the strings of names, which must stay alive and unchanged until the
    // search returns.
    std::vector<const char*> pointers;
    for (const std::string& name : names)
        pointers.push_back(name.c_str());
    // Room for one index a name, which the search requires from its caller. The tests do not look
    // at it afterwards.
    std::vector<uint32_t> order(names.size());
    clash_list list;
    list.stop_after = stop_after;
    find_record_clashes(pointers.data(), static_cast<uint32_t>(names.size()), target, recreate, order.data(), record,
                        &list);
    return list.found;
}

// The first number is the file and the second the record that needs a directory of that name,
// whichever comes first in the list: in the second case \P\x is record 2 and \P\X\y is record 0,
// which gives {2, 0}.
TEST(record_names, a_file_where_a_directory_is_needed_is_found_as_windows_compares_names)
{
    using clashes = std::vector<found_clash>;
    EXPECT_EQ(clashes_of({"\\P\\x", "\\P\\x\\y"}, "\\P"), (clashes{{CLASH_DIRECTORY_OF_RECORD, 0, 1}}));
    EXPECT_EQ(clashes_of({"\\P\\X\\y", "\\P\\a", "\\P\\x"}, "\\P"), (clashes{{CLASH_DIRECTORY_OF_RECORD, 2, 0}}));
    EXPECT_EQ(clashes_of({"\\P\\x", "/p/X/y/z"}, "\\P"), (clashes{{CLASH_DIRECTORY_OF_RECORD, 0, 1}}));
    EXPECT_EQ(clashes_of({"\\P\\caf\xE9\\y", "\\P\\CAF\xC9"}, "\\P"), (clashes{{CLASH_DIRECTORY_OF_RECORD, 1, 0}}));
    // Names that only begin alike, or one rooted and one relative.
    EXPECT_EQ(clashes_of({"\\P\\x", "\\P\\x.txt", "\\P\\x!\\y", "\\P\\x y\\z", "P\\x\\y"}, "\\P"), clashes{});
}

// The expected lists also fix the order of the reports: clashes with the target and recreate
// directories and duplicates come ahead of files that stand where a directory is needed.
TEST(record_names, duplicates_are_reported_against_the_first_and_the_directories_the_installer_empties_are_kept_free)
{
    using clashes = std::vector<found_clash>;
    // Record 3 is reported against record 0 and not against record 2, its nearest duplicate.
    EXPECT_EQ(clashes_of({"\\P\\a", "\\P\\b", "\\P\\A", "\\P\\a"}, "\\P"),
              (clashes{{CLASH_SAME_FILE, 2, 0}, {CLASH_SAME_FILE, 3, 0}}));
    // \P\X repeats \P\x and would stand in the way of \P\x\y just as well, but only the first of
    // the two, record 1, is reported for the directory.
    EXPECT_EQ(clashes_of({"\\P\\x\\y", "\\P\\x", "\\P\\X"}, "\\P"),
              (clashes{{CLASH_SAME_FILE, 2, 1}, {CLASH_DIRECTORY_OF_RECORD, 1, 0}}));
    // Record 3 is the recreate directory itself once \Q\.\R is read as \Q\R, and record 4 is a
    // file where its parent must be; record 5 lies inside it and is fine. Clashes with these
    // directories carry the record's own index twice. Record 3 blocks records 2 and 5 but is
    // reported once, against 2.
    EXPECT_EQ(clashes_of({"\\P\\ok", "\\p", "\\Q\\R\\ok", "\\q\\r", "\\Q", "\\Q\\R\\S"}, "\\P", "\\Q\\.\\R"),
              (clashes{{CLASH_TARGET_DIRECTORY, 1, 1},
                       {CLASH_RECREATE_DIRECTORY, 3, 3},
                       {CLASH_RECREATE_DIRECTORY, 4, 4},
                       {CLASH_DIRECTORY_OF_RECORD, 1, 0},
                       {CLASH_DIRECTORY_OF_RECORD, 4, 3},
                       {CLASH_DIRECTORY_OF_RECORD, 3, 2}}));
    // No record needs \A\B as a directory, but the target itself does.
    EXPECT_EQ(clashes_of({"\\A\\B"}, "\\a\\b\\c"), (clashes{{CLASH_TARGET_DIRECTORY, 0, 0}}));
    // The search stops when the report says so.
    EXPECT_EQ(clashes_of({"\\P\\a", "\\P\\a", "\\P\\a"}, "\\P", nullptr, 1), (clashes{{CLASH_SAME_FILE, 1, 0}}));
}

// Comparing each pair of the 20,001 names would take some 200 million comparisons. The one clash
// pairs the last two names given, and differs in case, so it is found only if the sort folds
// names. Neighbours such as file1999 and file19999 must not be taken for a file and its directory.
TEST(record_names, twenty_thousand_names_in_one_directory_are_checked_in_one_sort)
{
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i)
        names.push_back("\\Plotter\\data\\file" + std::to_string(i));
    names.push_back("\\Plotter\\data\\FILE19999\\inside");
    EXPECT_EQ(clashes_of(names, "\\Plotter"), (std::vector<found_clash>{{CLASH_DIRECTORY_OF_RECORD, 19999, 20000}}));
}

}  // namespace
