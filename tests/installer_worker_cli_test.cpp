// Whole installations through install-cli: the transcript of a run byte for
// byte, an installation over an existing one with every kind of entry, and
// an aborted run, with what is on disk afterwards.
#include "ansi_names.h"
#include "archive_cases.h"
#include "code_page.h"
#include "escaped_text.h"
#include "name_rules.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tree = std::map<std::string, std::string>;

class install_cli_test : public ::testing::Test {
protected:
    temp_tree work;
    std::string drives;
    std::string drive;  // drives/C
    archive_contents contents;

    void SetUp() override
    {
        work = make_temp_tree();
        drives = work.path + "/drives";
        drive = drives + "/C";
        make_directories(drive);
        contents.product_name = "Plotter";
        contents.target_directory = "\\Plotter";
    }
    void TearDown() override { remove_tree(work.path); }

    cli_result install(const std::string& answers)
    {
        const std::string installer = write_test_installer(work.path, contents);
        return run_install_cli({"--drives", drives, "--current", "C", "--answers", answers, installer});
    }
};

TEST_F(install_cli_test, a_whole_run_prints_every_prompt_bar_and_text_byte_for_byte)
{
    write_file(drive + "/Plotter/old/x.txt", "old");
    // 31 bytes of archive come before the first record, 67 before the
    // second, 100 in all.
    contents.records = {{"\\Plotter\\bin\\plot.exe", "MZ plot"}, {"\\Plotter\\read me.txt", "hello"}};
    const cli_result result = install("yes,yes");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(
        result.out,
        "prompt 0x1023 \"Plotter installation\" \"Install Plotter in current drive C: ?\\n\" -> yes\n"
        "prompt 0x1024 \"Plotter installation\" \"Be sure that Plotter is not running. This procedure will "
        ":\\n\\n* Remove contains of  \\\"C:\\\\Plotter\\\"\\n* Install software in     \\\"C:\\\\Plotter\\\"\\n\\n"
        "Do you want to continue ?\" -> yes\n"
        "bar removal red 0\n"
        "status \"00 %  Removing C:\\\\Plotter\\\\old\\\\x.txt ...\"\n"
        "bar removal red 50\n"
        "status \"50 %  Removing C:\\\\Plotter\\\\old ...\"\n"
        "bar removal navy 100\n"
        "bar copy red 31\n"
        "status \"31 %  Writing  C:\\\\Plotter\\\\bin\\\\plot.exe ...\"\n"
        "bar removal navy 100\n"
        "bar copy red 67\n"
        "status \"67 %  Writing  C:\\\\Plotter\\\\read me.txt ...\"\n"
        "bar removal navy 100\n"
        "bar copy navy 100\n"
        "status \"Plotter has been successfully installed. You can now close this window.\"\n");
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""},
                                          {"Plotter/bin/", ""},
                                          {"Plotter/bin/plot.exe", "MZ plot"},
                                          {"Plotter/read me.txt", "hello"}}));
}

TEST_F(install_cli_test, installing_over_an_existing_installation_leaves_exactly_the_archive_and_the_outside_untouched)
{
    // An existing installation with every kind of entry, and links from it
    // to content outside the drive.
    const std::string old = drive + "/Plotter";
    write_file(old + "/bin/plot.exe", "MZ old");
    write_file(old + "/bin/lib/deep/figlib.dll", "old");
    write_file(old + "/read-only.txt", "old");
    chmod((old + "/read-only.txt").c_str(), 0444);
    write_file(old + "/.hidden", "old");
    write_file(old + "/..two-dots", "old");
    make_directories(old + "/empty");
    const std::string outside = work.path + "/outside";
    write_file(outside + "/data/keep.txt", "outside");
    write_file(outside + "/data/read-only.txt", "outside");
    chmod((outside + "/data/read-only.txt").c_str(), 0444);
    ASSERT_EQ(symlink((outside + "/data").c_str(), (old + "/bin/data-link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/data/read-only.txt").c_str(), (old + "/file-link").c_str()), 0);
    // The recreate directory is emptied and made to exist, though no record lies in it.
    write_file(drive + "/Plotter Data/cache/old.bin", "old");
    write_file(drive + "/Other/keep.txt", "other");
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Plotter Data";
    contents.records = {{"\\Plotter\\bin\\plot.exe", "MZ new"},
                        {"\\Plotter\\bin\\lib\\figlib.dll", "new"},
                        {"\\Plotter\\empty.txt", ""}};
    const tree outside_before = snapshot_tree(outside);

    const cli_result result = install("yes,yes");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(prompt_lines(result.out).size(), 2u);  // the dialogue only
    EXPECT_EQ(files_of_tree(drive), (tree{{"Other/", ""},
                                          {"Other/keep.txt", "other"},
                                          {"Plotter Data/", ""},
                                          {"Plotter/", ""},
                                          {"Plotter/bin/", ""},
                                          {"Plotter/bin/lib/", ""},
                                          {"Plotter/bin/lib/figlib.dll", "new"},
                                          {"Plotter/bin/plot.exe", "MZ new"},
                                          {"Plotter/empty.txt", ""}}));
    EXPECT_EQ(snapshot_tree(outside), outside_before);
}

// A target not made yet inside the recreate directory: the folder on its
// way, which the emptying keeps, is written into, not taken for one another
// user put there.
TEST_F(install_cli_test, a_missing_target_inside_the_recreate_directory_is_made_through_the_kept_way)
{
    write_file(drive + "/Data/Apps/old.bin", "old");
    write_file(drive + "/Data/old.bin", "old");
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Data";
    contents.target_directory = "\\Data\\Apps\\Plotter";
    contents.records = {{"\\Data\\Apps\\Plotter\\plot.exe", "MZ"}};
    const cli_result result = install("yes,yes");
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(
        files_of_tree(drive),
        (tree{{"Data/", ""}, {"Data/Apps/", ""}, {"Data/Apps/Plotter/", ""}, {"Data/Apps/Plotter/plot.exe", "MZ"}}));
}

// An entry that cannot go is found before the first deletion: the run
// that gives up on it deletes nothing.
TEST_F(install_cli_test, an_aborted_run_exits_one_and_deletes_nothing)
{
    write_file(drive + "/Plotter/locked/gone.txt", "old");
    chmod((drive + "/Plotter/locked").c_str(), 0555);  // a read-only directory cannot be removed
    contents.records = {{"\\Plotter\\plot.exe", "MZ"}};
    const std::string error =
        "prompt 0x1015 \"Plotter installation\" \"CANNOT REMOVE DIRECTORY  C:\\\\Plotter\\\\locked\\n\"";
    struct abort_case {
        const char* answers;
        std::vector<std::string> prompts;
    };
    const abort_case cases[] = {
        {"yes,yes,retry,cancel", {error + " -> retry", error + " -> cancel"}},
        {"yes,yes", {error + " -> cancel"}},  // the answers run out: the box is closed
    };
    const tree expected = snapshot_tree(drive);
    for (const abort_case& test : cases) {
        SCOPED_TRACE(test.answers);
        const cli_result result = install(test.answers);
        EXPECT_EQ(result.exit_status, 1) << result.err;
        std::vector<std::string> prompts = prompt_lines(result.out);
        prompts.erase(prompts.begin(), prompts.begin() + 2);
        EXPECT_EQ(prompts, test.prompts);
        EXPECT_EQ(lines_of(result.out).back(), test.prompts.back());
        EXPECT_EQ(snapshot_tree(drive), expected);
    }
}

// A drive's root that others may write, without the sticky bit, lets them
// rename the finished product aside and put theirs in its place: refused
// before anything is deleted, the drive unchanged. With the sticky bit
// they may only add entries of their own, as users may at C:\.
TEST_F(install_cli_test, a_drives_root_others_may_write_is_refused_unless_sticky)
{
    write_file(drive + "/Plotter/old.txt", "old");
    contents.records = {{"\\Plotter\\plot.exe", "MZ"}};
    ASSERT_EQ(chmod(drive.c_str(), 0777), 0);
    const tree before = snapshot_tree(drive);
    const cli_result refused = install("yes,yes,ok");
    EXPECT_EQ(
        prompt_lines(refused.out).back(),
        "prompt 0x1010 \"Plotter installation\" \"CANNOT INSTALL IN A FOLDER OTHERS MAY CHANGE  C:\\\\\\nIts owner "
        "is " +
            std::string(getpwuid(geteuid())->pw_name) +
            ". Another user could change what is installed in it. Nothing has been changed.\\n\" -> ok");
    EXPECT_EQ(snapshot_tree(drive), before);
    ASSERT_EQ(chmod(drive.c_str(), 01777), 0);
    const cli_result installed = install("yes,yes");
    EXPECT_EQ(installed.exit_status, 0) << installed.err;
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/plot.exe", "MZ"}}));
    ASSERT_EQ(chmod(drive.c_str(), 0755), 0);
}

// Windows finds a name whatever its case, in ASCII and in the code page's
// letters alike: the directory emptied and the files written are the ones
// already there, never a second directory beside them.
TEST_F(install_cli_test, names_find_existing_entries_whatever_their_case)
{
    struct case_case {
        const char* what;
        const char* target;
        std::vector<archive_record> records;
        tree after;
    };
    const case_case cases[] = {
        {"records in another case than the target",
         "\\Plotter",
         {{"\\PLOTTER\\Bin\\x", "new"}, {"\\plotter\\bin\\Y", "y"}},
         // bin went with the old installation: the new directory takes the case named first.
         {{"D\xC3\xA9j\xC3\xA0/", ""},
          {"D\xC3\xA9j\xC3\xA0/keep", "keep"},
          {"Plotter/", ""},
          {"Plotter/Bin/", ""},
          {"Plotter/Bin/Y", "y"},
          {"Plotter/Bin/x", "new"}}},
        {"a target in another case",
         "\\pLOTTER",
         {{"\\Plotter\\a", "a"}},
         {{"D\xC3\xA9j\xC3\xA0/", ""}, {"D\xC3\xA9j\xC3\xA0/keep", "keep"}, {"Plotter/", ""}, {"Plotter/a", "a"}}},
        {"letters of the code page",
         "\\D\xC9J\xC0",
         {{"\\d\xe9J\xC0\\keep", "new"}},
         {{"D\xC3\xA9j\xC3\xA0/", ""},
          {"D\xC3\xA9j\xC3\xA0/keep", "new"},
          {"Plotter/", ""},
          {"Plotter/bin/", ""},
          {"Plotter/bin/x", "old"},
          {"Plotter/bin/y", "old"}}},
    };
    for (const case_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(drive);
        write_file(drive + "/Plotter/bin/x", "old");
        write_file(drive + "/Plotter/bin/y", "old");
        write_file(drive + "/D\xC3\xA9j\xC3\xA0/keep", "keep");  // UTF-8 on the host
        contents.target_directory = test.target;
        contents.records = test.records;
        const cli_result result = install("yes,yes");
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(files_of_tree(drive), test.after);
    }
}

// In the code page install-cli stands for: the archive's names are that
// code page's bytes, the drives' names UTF-8, and an existing name is found
// whatever its case, by character, as Windows pairs the cases.
TEST_F(install_cli_test, names_in_each_code_page_install_as_utf_8_and_find_existing_entries)
{
    struct code_page_case {
        uint32_t code_page;
        std::string target;    // UTF-8, converted to the code page for the archive
        std::string record;    // likewise
        std::string existing;  // on the host, UTF-8
        tree after;
    };
    const code_page_case cases[] = {
        // 表 ends in the byte of '\\', ポ in the byte of '|'.
        {932,
         "\\\u30bd\u30d5\u30c8",
         "\\\u30bd\u30d5\u30c8\\\u8868\u793a\\\u30dd\u30fc\u30c8.txt",
         "\u30bd\u30d5\u30c8/\u53e4\u3044.txt",
         {{"\u30bd\u30d5\u30c8/", ""},
          {"\u30bd\u30d5\u30c8/\u8868\u793a/", ""},
          {"\u30bd\u30d5\u30c8/\u8868\u793a/\u30dd\u30fc\u30c8.txt", "new"}}},
        {950,
         "\\\u8a31\u529f",
         "\\\u8a31\u529f\\\u4e58.txt",
         "\u8a31\u529f/old",
         {{"\u8a31\u529f/", ""}, {"\u8a31\u529f/\u4e58.txt", "new"}}},
        // The last component too: a second byte of '\\' or '|' splits nothing
        // (949 has no such second byte).
        {932,
         "\\\u30bd\u30d5\u30c8",
         "\\\u30bd\u30d5\u30c8\\\u30dd\u8868x.txt",
         "\u30bd\u30d5\u30c8/x.txt",
         {{"\u30bd\u30d5\u30c8/", ""}, {"\u30bd\u30d5\u30c8/\u30dd\u8868x.txt", "new"}}},
        {936,
         "\\Plotter",
         "\\Plotter\\\u4e85\u4e57x.txt",
         "Plotter/x.txt",
         {{"Plotter/", ""}, {"Plotter/\u4e85\u4e57x.txt", "new"}}},
        {950,
         "\\Plotter",
         "\\Plotter\\\u5f0b\u529fx.txt",
         "Plotter/x.txt",
         {{"Plotter/", ""}, {"Plotter/\u5f0b\u529fx.txt", "new"}}},
        // The existing directory in capitals is the one emptied and filled.
        {1251, "\\\u044f", "\\\u044f\\\u0444.txt", "\u042f/old", {{"\u042f/", ""}, {"\u042f/\u0444.txt", "new"}}},
        // Dotless i is not an I to Windows, whose I pairs with i: "DIR" is
        // made beside "d\u0131r", which stays as it was.
        {1254,
         "\\DIR",
         "\\DIR\\x",
         "d\u0131r/old",
         {{"DIR/", ""}, {"DIR/x", "new"}, {"d\u0131r/", ""}, {"d\u0131r/old", "old"}}},
    };
    for (const code_page_case& test : cases) {
        SCOPED_TRACE(test.code_page);
        remove_tree(drive);
        write_file(drive + "/" + test.existing, "old");
        set_name_code_page(find_code_page(test.code_page));
        std::string why;
        ASSERT_TRUE(utf8_to_ansi(test.target, &contents.target_directory, &why)) << why;
        contents.records.assign(1, archive_record{});
        ASSERT_TRUE(utf8_to_ansi(test.record, &contents.records[0].name, &why)) << why;
        set_name_code_page(find_code_page(1252));
        contents.records[0].data = "new";
        const std::string installer = write_test_installer(work.path, contents);
        const cli_result result = run_install_cli({"--drives", drives, "--current", "C", "--codepage",
                                                   std::to_string(test.code_page), "--answers", "yes,yes", installer});
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(files_of_tree(drive), test.after);
    }
}

// A host name without a form in the code page is still a Windows name: it is
// removed by its host name, shown with '?' for each byte the code page
// lacks. Two such names that show alike stay two entries, and the lookalike
// beside the target that a best fit would name stays.
TEST_F(install_cli_test, host_names_without_a_form_in_the_code_page_are_removed_exactly)
{
    struct formless_case {
        uint32_t code_page;
        std::vector<std::string> old_files;  // below \Plotter, UTF-8
        std::vector<std::string> shown;      // each removal's path as the status line shows it
    };
    const std::string nihon = "\u65e5\u672c";
    const formless_case cases[] = {
        {1252,
         {"\u03a9mega.txt", "\u03a8mega.txt", nihon + "/readme.txt", nihon + "/\u8868\u793a.txt"},
         {"\\Plotter\\??mega.txt", "\\Plotter\\??mega.txt", "\\Plotter\\??????\\readme.txt",
          "\\Plotter\\??????\\??????.txt", "\\Plotter\\??????"}},
        {932,
         {"Caf\u00e9.txt", "\ud55c\uad6d/readme.txt"},
         {"\\Plotter\\Caf??.txt", "\\Plotter\\??????\\readme.txt", "\\Plotter\\??????"}},
    };
    contents.records = {{"\\Plotter\\new.txt", "new"}};
    const std::string installer = write_test_installer(work.path, contents);
    for (const formless_case& test : cases) {
        SCOPED_TRACE(test.code_page);
        remove_tree(drive);
        write_file(drive + "/Omega.txt", "lookalike");
        write_file(drive + "/Cafe.txt", "lookalike");
        for (const std::string& file : test.old_files)
            write_file(drive + "/Plotter/" + file, "old");

        const cli_result result = run_install_cli({"--drives", drives, "--current", "C", "--codepage",
                                                   std::to_string(test.code_page), "--answers", "yes,yes", installer});
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(prompt_lines(result.out).size(), 2u) << result.out;
        for (const std::string& shown : test.shown) {
            const std::string status = "  Removing C:" + escaped_text(shown) + " ...\"";
            size_t found = 0;
            for (const std::string& line : lines_of(result.out))
                found += line.size() > status.size() &&
                         line.compare(line.size() - status.size(), status.size(), status) == 0;
            EXPECT_EQ(found, static_cast<size_t>(std::count(test.shown.begin(), test.shown.end(), shown))) << shown;
        }
        EXPECT_EQ(
            files_of_tree(drive),
            (tree{
                {"Cafe.txt", "lookalike"}, {"Omega.txt", "lookalike"}, {"Plotter/", ""}, {"Plotter/new.txt", "new"}}));
    }
}

// A Linux name that no Windows name could be, such as "x0\\" beside a link
// "x0", is never split at its backslash nor deleted by a name that would
// reach another file: the installation is refused before anything is
// deleted, naming the entry.
TEST_F(install_cli_test, a_host_name_no_windows_name_could_be_refuses_the_installation_before_anything_is_deleted)
{
    const std::string outside = work.path + "/outside";
    write_file(outside + "/keep.txt", "outside");
    write_file(drive + "/Plotter/keep.txt", "old");
    write_file(drive + "/Plotter/sub/x0\\/inside.txt", "strange");
    ASSERT_EQ(symlink(outside.c_str(), (drive + "/Plotter/sub/x0").c_str()), 0);
    contents.records = {{"\\Plotter\\new.txt", "new"}};
    const tree drive_before = snapshot_tree(drive);
    const tree outside_before = snapshot_tree(outside);

    const cli_result result = install("yes,yes,ok");
    EXPECT_EQ(result.exit_status, 1) << result.err;
    std::vector<std::string> prompts = prompt_lines(result.out);
    ASSERT_EQ(prompts.size(), 3u) << result.out;
    EXPECT_EQ(prompts[2],
              "prompt 0x1010 \"Plotter installation\" \"CANNOT REMOVE  C:\\\\Plotter\\\\sub\\\\x0\\\\\\n"
              "Its name or its length cannot be used by this installer. Nothing has been changed.\\n\" -> ok");
    EXPECT_EQ(snapshot_tree(drive), drive_before);
    EXPECT_EQ(snapshot_tree(outside), outside_before);
}

// A name that holds a line break or a bidi control is shown escaped, as
// the tools show it: in the box, and in the log, where a line break could
// otherwise forge an entry such as the successful end; in the status line,
// where a bidi control would reorder what follows it.
TEST_F(install_cli_test, a_name_with_a_line_break_or_a_bidi_control_is_shown_escaped)
{
    write_file(drive + "/Plotter/a\nend: installed, exit code 0", "old");
    contents.records = {{"\\Plotter\\new.txt", "new"}};
    const tree before = snapshot_tree(drive);
    const std::string installer = write_test_installer(work.path, contents);
    const std::string log = work.path + "/install.log";
    const cli_result refused =
        run_install_cli({"--drives", drives, "--current", "C", "--command-line", "/quiet /log:" + log, installer});
    EXPECT_EQ(refused.out, "exit code 1603\n");
    EXPECT_EQ(snapshot_tree(drive), before);
    const std::string written = read_file(log);
    EXPECT_NE(written.find(R"(box: CANNOT REMOVE  C:\Plotter\a\x0Aend: installed, exit code 0)"), std::string::npos)
        << written;
    EXPECT_EQ(written.find("\nend: installed"), std::string::npos) << written;
    EXPECT_EQ(written.find("\n\tend: installed"), std::string::npos) << written;

    // A Windows name may hold a bidi control: removed, and shown escaped
    // (the transcript escapes the backslash the name's escape begins with).
    remove_tree(drive + "/Plotter");
    write_file(drive +
                   "/Plotter/\xE2\x80\xAE"
                   "txt.exe",
               "old");
    const cli_result installed = install("yes,yes");
    EXPECT_EQ(installed.exit_status, 0) << installed.err;
    EXPECT_NE(installed.out.find(R"(Removing C:\\Plotter\\\\xE2\\x80\\xAEtxt.exe ...)"), std::string::npos)
        << installed.out;
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/new.txt", "new"}}));

    // Shown escaped, "App\xE2..." holds a backslash: beside the target
    // App in the recreate directory that holds it, it never passes for App
    // and something below it, which the recreate directory's emptying
    // would leave.
    contents.target_directory = "\\Plotter\\App";
    contents.records = {{"\\Plotter\\App\\new.txt", "new"}};
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Plotter";
    write_file(drive + "/Plotter/App\xE2\x80\xAE/old.txt", "old");
    const cli_result beside = install("yes,yes");
    EXPECT_EQ(beside.exit_status, 0) << beside.err << beside.out;
    EXPECT_EQ(files_of_tree(drive), (tree{{"Plotter/", ""}, {"Plotter/App/", ""}, {"Plotter/App/new.txt", "new"}}));
}

// Names that look odd but that Windows writes as named stay accepted, and
// are written: outside the target, relative to the drive's root here,
// either separator, dotted, a name of 255 bytes, a path at Windows' limit,
// names that only begin like a device's; of duplicates the later wins.
TEST_F(install_cli_test, every_allowed_record_name_is_installed)
{
    contents = sound_archive_contents();
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Plotter Data";
    contents.records.insert(contents.records.end(), ALLOWED_RECORDS.begin(), ALLOWED_RECORDS.end());
    const cli_result result = install("yes,yes");
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(files_of_tree(drive), (tree{{"Outside/", ""},
                                          {"Outside/x.ini", "outside"},
                                          {"Plotter Data/", ""},
                                          {"Plotter/", ""},
                                          {"Plotter/ leading space", "space"},
                                          {"Plotter/..x", "dots"},
                                          {"Plotter/.hidden", "hidden"},
                                          {"Plotter/Caf\xC3\xA9 \xC2\xA4\x7F", "ansi"},
                                          {"Plotter/bin/", ""},
                                          {"Plotter/bin/plot.exe", "MZ last"},
                                          {"Plotter/com10", "not a device either"},
                                          {"Plotter/console.txt", "not a device"},
                                          {"Plotter/empty.txt", ""},
                                          {"Plotter/forward/", ""},
                                          {"Plotter/forward/slashes.txt", "slashes"},
                                          {"Plotter/" + std::string(LONGEST_PATH - 9, 'p'), "longest path"},
                                          {"Plotter/relative.txt", "relative"},
                                          {std::string(255, 'n'), "longest component"}}));
}

}  // namespace
