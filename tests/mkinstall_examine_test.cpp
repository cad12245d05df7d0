// mkinstall --verify, --list and --extract on installers that are damaged or
// hostile: the installer's own verdict, and nothing written outside DIR or
// half-way.
#include "archive_cases.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <unistd.h>

namespace {

// Each test lays down an installer in a temporary directory, runs the mkinstall program on it, and
// judges the exit status, the text on its output streams and, for extraction, what the directory
// holds afterwards. Installers start from one sound set of contents, to which a test appends
// records or in which it flips a bit. Refusal tests of --extract take a snapshot once the
// installer is written and just before the command, so any stray or changed file shows as a
// difference. The tests that loop over prepared places rebuild the directory for each case, and
// must read its path afresh after doing so.
cli_result mkinstall(const std::vector<std::string>& arguments)
{
    return run_program(MKINSTALL_PATH, arguments);
}

// Returned by value, so a test can append records without touching another test's. It holds two
// records, which makes the first one appended record 3 in mkinstall's messages.
archive_contents sample_contents()
{
    return sound_archive_contents();
}

class examine_test : public ::testing::Test {
protected:
    temp_tree work;
    void SetUp() override { work = make_temp_tree(); }
    void TearDown() override { remove_tree(work.path); }

    // The file name is fixed, so a second call in the same test replaces the first installer. The
    // returned path goes into the expected messages.
    std::string installer_with_bytes(const std::string& bytes)
    {
        const std::string path = work.path + "/setup.exe";
        write_file(path, bytes);
        return path;
    }
};

// The offset of the first byte after the stub. strlen stops at a zero byte, so this holds only
// while the stub's text contains none.
const size_t STUB_SIZE = strlen(TEST_STUB);

// Every installer the reader refuses (archive_cases.h), refused by --verify
// with the reader's reason.
TEST_F(examine_test, verify_gives_the_installers_verdict_on_every_refused_file)
{
    const cli_result accepted =
        mkinstall({"--verify", installer_with_bytes(build_installer_bytes(TEST_STUB, sample_contents()))});
    EXPECT_EQ(accepted.exit_status, 0) << accepted.err;
    // The 7 bytes are those of plot.exe, \"MZ plot\"; the other file is empty. With no seal
    // present, the verdict can rest on structure alone, and the output has to say so.
    EXPECT_EQ(accepted.out, work.path +
                                "/setup.exe: the installer accepts it: 2 files, 7 bytes\n"
                                "seal: none: only the structure is checked\npayload: stored\nsignature: none\n");
    // The opposite check to the loop below: odd records the reader allows must not be refused.
    // Only the exit status is asserted, so warnings on standard error do not fail it.
    archive_contents allowed = sound_archive_contents();
    allowed.records.insert(allowed.records.end(), ALLOWED_RECORDS.begin(), ALLOWED_RECORDS.end());
    const cli_result odd = mkinstall({"--verify", installer_with_bytes(build_installer_bytes(TEST_STUB, allowed))});
    EXPECT_EQ(odd.exit_status, 0) << odd.err;

    for (const refused_archive& test : REFUSED_ARCHIVES) {
        SCOPED_TRACE(test.what);
        const std::string installer = installer_with_bytes(refused_archive_bytes(test));
        const cli_result verified = mkinstall({"--verify", installer});
        EXPECT_EQ(verified.exit_status, 1);
        EXPECT_EQ(verified.out, "");
        const std::string expected =
            "mkinstall: " + installer +
            ": the installer refuses this file (\"Sorry but this file is corrupted\"): " + test.reason;
        // Only the beginning is compared, so further text may follow the reader's reason. An
        // output shorter than expected compares unequal and fails without an exception.
        EXPECT_EQ(verified.err.compare(0, expected.size(), expected), 0) << verified.err;
    }
}

TEST_F(examine_test, list_and_extract_refuse_a_damaged_file_and_write_nothing)
{
    std::string bytes = build_installer_bytes(TEST_STUB, sample_contents());
    // The exclusive or changes the byte whatever its value was, so the damage is certain. It hits
    // the fourth byte after the stub and leaves the stub itself whole.
    bytes[STUB_SIZE + 3] ^= 0x01;
    const std::string installer = installer_with_bytes(bytes);
    const auto before = snapshot_tree(work.path);

    const cli_result listed = mkinstall({"--list", installer});
    EXPECT_EQ(listed.exit_status, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_NE(listed.err.find("the installer refuses this file"), std::string::npos) << listed.err;

    const cli_result extracted = mkinstall({"--extract", installer, work.path + "/unpacked"});
    EXPECT_EQ(extracted.exit_status, 1);
    EXPECT_NE(extracted.err.find("the installer refuses this file"), std::string::npos) << extracted.err;
    EXPECT_EQ(snapshot_tree(work.path), before);
}

// Device names and paths past Windows' limit are not among these: the
// installer refuses them itself (REFUSED_ARCHIVES, the verdict test above).
TEST_F(examine_test, verify_warns_about_what_the_installer_accepts_but_mkinstall_would_refuse)
{
    archive_contents contents = sample_contents();
    contents.records.push_back({"\\Windows\\system.ini", "x"});
    contents.records.push_back({"\\Plotter\\BIN\\PLOT.EXE", "again"});
    contents.records.push_back({"\\Plotter/docs/read.me", ""});
    const cli_result verified = mkinstall({"--verify", write_test_installer(work.path, contents)});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    // The whole of standard error is compared, which fixes the order of the warnings and shows
    // that each added record earns just one. The status stays 0 because a warning does not change
    // the installer's verdict. Of two names that collide, the later record is the one reported.
    EXPECT_EQ(
        verified.err,
        "mkinstall: warning: record 3: \\Windows\\system.ini lies outside the target directory \\Plotter\n"
        "mkinstall: warning: record 4: \\Plotter\\BIN\\PLOT.EXE lands on the same file as \\Plotter\\bin\\plot.exe "
        "(Windows ignores case in names)\n"
        "mkinstall: warning: record 5: \\Plotter/docs/read.me holds '/': Windows takes it for a separator "
        "(use backslashes)\n");
}

// Names that would leave DIR are refused before anything is written: by the
// installer's own rules, or by --extract's confinement.
TEST_F(examine_test, extract_refuses_names_that_would_leave_the_directory_before_writing_anything)
{
    struct name_case {
        const char* name;
        const char* why;
    };
    // Had the first name been followed from DIR, it would enter Plotter, climb back to DIR with
    // the first \"..\" and reach the work directory with the second, where the snapshot would show
    // escaped.txt. The last name leaves nothing; it is refused because byte 0x81 cannot be turned
    // into a character for the file's name.
    const name_case cases[] = {
        {"\\Plotter\\..\\..\\escaped.txt", "the installer refuses this file"},
        {"..\\escaped.txt", "the installer refuses this file"},
        {"\\Plotter/../../escaped.txt", "the installer refuses this file"},
        {"C:\\escaped.txt", "the installer refuses this file"},
        {"\\", "the installer refuses this file"},
        {"\\Plotter\\\x81.txt", "holds a byte that is no character in its code page"},
    };
    for (const name_case& test : cases) {
        SCOPED_TRACE(test.name);
        archive_contents contents = sample_contents();
        // The bad record comes after the two sound ones, so a program that checked names only
        // while writing would already have left those files behind, and the snapshot would differ.
        contents.records.push_back({test.name, "escaped"});
        const std::string installer = write_test_installer(work.path, contents);
        const auto before = snapshot_tree(work.path);
        const cli_result extracted = mkinstall({"--extract", installer, work.path + "/unpacked"});
        EXPECT_EQ(extracted.exit_status, 1);
        EXPECT_NE(extracted.err.find(test.why), std::string::npos) << extracted.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

// Keys ending in a slash are directories, paired with an empty string; empty.txt has no slash and
// is a real file of no bytes.
const std::map<std::string, std::string> SAMPLE_FILES = {
    {"Plotter/", ""}, {"Plotter/bin/", ""}, {"Plotter/bin/plot.exe", "MZ plot"}, {"Plotter/empty.txt", ""}};

// DIR as users name it. Each case prepares the work directory; the files
// must land in the directory filled, relative to it.
struct extract_place_case {
    const char* what;
    // The lambdas capture nothing, so they convert to a plain function pointer. They return void
    // because the ASSERT macros need that; a failed one leaves only the lambda, and the test
    // carries on.
    void (*prepare)(const std::string& work);
    const char* run_in;  // the current directory, "" for the test's own
    const char* dir;     // "@" stands for the work directory
    const char* filled;
};
const extract_place_case EXTRACT_PLACES[] = {
    {"a new directory", [](const std::string&) {}, "", "@/unpacked", "unpacked"},
    {"an empty directory", [](const std::string& w) { make_directories(w + "/unpacked"); }, "", "@/unpacked",
     "unpacked"},
    {"with a trailing slash", [](const std::string& w) { make_directories(w + "/unpacked"); }, "", "@/unpacked/",
     "unpacked"},
    {"the current directory", [](const std::string& w) { make_directories(w + "/unpacked"); }, "unpacked", ".",
     "unpacked"},
    {"a link to an empty directory",
     [](const std::string& w) {
         make_directories(w + "/real");
         // The target is relative to the link's own directory, so it finds \"real\" wherever the
         // work directory lies.
         ASSERT_EQ(symlink("real", (w + "/unpacked").c_str()), 0);
     },
     "", "@/unpacked", "real"},
};

TEST_F(examine_test, extract_fills_a_new_or_empty_directory_however_it_is_named)
{
    for (const extract_place_case& test : EXTRACT_PLACES) {
        SCOPED_TRACE(test.what);
        // A new work directory for each case keeps one case's files from making the next one's DIR
        // non-empty. TearDown removes the last.
        remove_tree(work.path);
        SetUp();
        const std::string installer = write_test_installer(work.path, sample_contents());
        test.prepare(work.path);
        const auto outside = snapshot_tree(work.path);

        char own_directory[4096];
        ASSERT_NE(getcwd(own_directory, sizeof own_directory), nullptr);
        // The current directory belongs to the whole process and is inherited by the program run,
        // which is how \".\" comes to mean the prepared directory. It is restored straight after
        // the run, before the checks and before the next case removes the tree.
        ASSERT_EQ(chdir(*test.run_in ? (work.path + "/" + test.run_in).c_str() : own_directory), 0);
        const std::string dir = test.dir[0] == '@' ? work.path + (test.dir + 1) : test.dir;
        const cli_result extracted = mkinstall({"--extract", installer, dir});
        ASSERT_EQ(chdir(own_directory), 0);

        EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
        // DIR is echoed as it was given, so the trailing slash and the bare \".\" appear in the
        // output unchanged.
        EXPECT_EQ(extracted.out, dir + ": 2 files\n");
        EXPECT_EQ(files_of_tree(work.path + "/" + test.filled), SAMPLE_FILES);
        // Nothing else changed: a link stays a link, and no staging is left.
        auto after = snapshot_tree(work.path);
        // Snapshot keys carry no trailing slash, so it is cut off first: in \"Plotter/bin/\" the
        // last other character is at index 10, and the first 11 characters give \"Plotter/bin\".
        // Erasing an absent key does nothing, which is why the files were checked separately
        // above.
        for (const auto& file : SAMPLE_FILES)
            after.erase(std::string(test.filled) + "/" + file.first.substr(0, file.first.find_last_not_of('/') + 1));
        // A directory that existed beforehand must still be in both snapshots; only one the
        // extraction created is taken out.
        if (!outside.count(test.filled))
            after.erase(test.filled);
        EXPECT_EQ(after, outside);
    }
}

// Anything but a new or empty directory is refused, and left as it was.
TEST_F(examine_test, extract_refuses_a_place_that_is_not_a_new_or_empty_directory)
{
    struct refused_place_case {
        const char* what;
        void (*prepare)(const std::string& work);
        const char* dir;  // below the work directory
        const char* message;
    };
    const refused_place_case cases[] = {
        {"a directory with a file", [](const std::string& w) { write_file(w + "/unpacked/existing.txt", "mine"); },
         "unpacked", "exists and is not an empty directory"},
        {"a directory with a hidden file", [](const std::string& w) { write_file(w + "/unpacked/.mine", "mine"); },
         "unpacked", "exists and is not an empty directory"},
        {"a file", [](const std::string& w) { write_file(w + "/unpacked", "mine"); }, "unpacked",
         "exists and is not an empty directory"},
        {"a link to a directory with a file",
         [](const std::string& w) {
             // The link is judged by what its target holds, so a non-empty directory is refused
             // through a link as well.
             write_file(w + "/real/existing.txt", "mine");
             ASSERT_EQ(symlink("real", (w + "/unpacked").c_str()), 0);
         },
         "unpacked", "exists and is not an empty directory"},
        {"a link to nothing", [](const std::string& w) { ASSERT_EQ(symlink("nowhere", (w + "/unpacked").c_str()), 0); },
         "unpacked", "is a symbolic link to nothing"},
        {"below a file", [](const std::string& w) { write_file(w + "/file", "mine"); }, "file/unpacked",
         "cannot be used"},
    };
    for (const refused_place_case& test : cases) {
        SCOPED_TRACE(test.what);
        remove_tree(work.path);
        SetUp();
        const std::string installer = write_test_installer(work.path, sample_contents());
        test.prepare(work.path);
        const std::string dir = work.path + "/" + test.dir;
        const auto before = snapshot_tree(work.path);
        const cli_result refused = mkinstall({"--extract", installer, dir});
        EXPECT_EQ(refused.exit_status, 1);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the error begins with this text.
        EXPECT_EQ(refused.err.rfind("mkinstall: " + dir + ": " + test.message, 0), 0u) << refused.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

// A name Windows holds but Linux does not (128 accented letters are 256
// bytes in UTF-8, one past Linux's longest name) fails only while writing:
// what was written so far goes, and DIR is as it was: gone when it was new.
TEST_F(examine_test, an_extraction_that_fails_half_way_leaves_nothing)
{
    archive_contents contents = sample_contents();
    // Being last, this record fails after the two sound files have had their turn, so there is
    // something to clean up.
    contents.records.push_back({"\\Plotter\\" + std::string(128, '\xE9'), "x"});
    const std::string installer = write_test_installer(work.path, contents);
    // The order matters: both rounds share one work directory, and the second creates the
    // directory that the first needs to be absent.
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "an empty directory" : "a new directory");
        if (exists)
            make_directories(work.path + "/unpacked");
        const auto before = snapshot_tree(work.path);
        const cli_result extracted = mkinstall({"--extract", installer, work.path + "/unpacked"});
        EXPECT_EQ(extracted.exit_status, 1);
        EXPECT_NE(extracted.err.find("cannot write Plotter/\xC3\xA9"), std::string::npos) << extracted.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

TEST_F(examine_test, a_missing_installer_is_an_error)
{
    for (const char* command : {"--list", "--verify"}) {
        const cli_result result = mkinstall({command, work.path + "/none.exe"});
        EXPECT_EQ(result.exit_status, 1);
        // The exact text shows that a file which cannot be opened is reported as such, and not as
        // one the installer refuses.
        EXPECT_EQ(result.err, "mkinstall: " + work.path + "/none.exe: cannot open: No such file or directory\n");
    }
}

}  // namespace
