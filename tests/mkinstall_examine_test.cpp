// mkinstall --verify, --list and --extract on installers that are damaged or
// hostile: the installer's own verdict, and nothing written outside DIR or
// half-way.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

cli_result mkinstall(const std::vector<std::string>& arguments)
{
    return run_program(MKINSTALL_PATH, arguments);
}

archive_contents sample_contents()
{
    archive_contents contents;
    contents.product_name = "Plotter";
    contents.target_directory = "\\Plotter";
    contents.records = {{"\\Plotter\\plot.exe", "MZ plot"}, {"\\Plotter\\docs\\readme.txt", "read me"}};
    return contents;
}

class examine_test : public ::testing::Test {
protected:
    temp_tree work;
    void SetUp() override { work = make_temp_tree(); }
    void TearDown() override { remove_tree(work.path); }

    std::string installer_with_bytes(const std::string& bytes)
    {
        const std::string path = work.path + "/setup.exe";
        write_file(path, bytes);
        return path;
    }
};

struct damage_case {
    const char* what;
    void (*damage)(std::string& bytes);
    const char* reason;  // as load_archive gives it
};

const size_t STUB_SIZE = strlen(TEST_STUB);

const damage_case DAMAGE_CASES[] = {
    {"truncated by one byte", [](std::string& b) { b.pop_back(); }, "the file's size does not match its trailer"},
    {"truncated to half", [](std::string& b) { b.resize(b.size() / 2); }, "the file's size does not match its trailer"},
    {"a byte appended", [](std::string& b) { b += '\0'; }, "the file's size does not match its trailer"},
    {"trailer's file size changed", [](std::string& b) { b[b.size() - 1] ^= 0x10; },
     "the file's size does not match its trailer"},
    {"trailer's archive length changed", [](std::string& b) { b[b.size() - 5] ^= 0x01; },
     "the archive header's file size does not match the file"},
    {"trailer's archive length past the file's start",
     [](std::string& b) { store_archive_integer(b, b.size() - 8, 0x7FFFFFF0); },
     "the trailer's archive length is damaged"},
    {"header's size copy changed", [](std::string& b) { b[STUB_SIZE + 3] ^= 0x01; },
     "the archive header's file size does not match the file"},
    {"a record's data length one more", [](std::string& b) { store_archive_integer(b, b.find("read me") - 4, 8); },
     "a record runs past the end of the archive"},
    {"a record's data length one less", [](std::string& b) { store_archive_integer(b, b.find("read me") - 4, 6); },
     "a record's name length is damaged"},
    {"a record's data length of 2^31",
     [](std::string& b) { store_archive_integer(b, b.find("MZ plot") - 4, 0x80000000u); },
     "a record's data length is damaged"},
    {"a record's name length past the archive",
     [](std::string& b) { store_archive_integer(b, b.find("\\Plotter\\docs") - 4, 4000); },
     "a record's name is too long"},
};

TEST_F(examine_test, verify_gives_the_installers_verdict_on_every_damaged_file)
{
    const std::string sound = build_installer_bytes(TEST_STUB, sample_contents());
    const cli_result accepted = mkinstall({"--verify", installer_with_bytes(sound)});
    EXPECT_EQ(accepted.exit_status, 0) << accepted.err;
    EXPECT_EQ(accepted.out, work.path +
                                "/setup.exe: the installer accepts it: 2 files, 14 bytes\n"
                                "seal: none: only the structure is checked\nsignature: none\n");

    for (const damage_case& test : DAMAGE_CASES) {
        SCOPED_TRACE(test.what);
        std::string bytes = sound;
        test.damage(bytes);
        const std::string installer = installer_with_bytes(bytes);

        const cli_result verified = mkinstall({"--verify", installer});
        EXPECT_EQ(verified.exit_status, 1);
        EXPECT_EQ(verified.out, "");
        EXPECT_EQ(verified.err, "mkinstall: " + installer +
                                    ": the installer refuses this file (\"Sorry but this file is corrupted\"): " +
                                    test.reason + "\n");
        // install-cli, the installer's logic itself, agrees.
        make_directories(work.path + "/drives/C");
        EXPECT_EQ(run_install_cli({"--drives", work.path + "/drives", "--answers", "ok", installer}).exit_status, 3);
    }
}

TEST_F(examine_test, list_and_extract_refuse_a_damaged_file_and_write_nothing)
{
    std::string bytes = build_installer_bytes(TEST_STUB, sample_contents());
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

TEST_F(examine_test, verify_warns_about_what_the_installer_accepts_but_mkinstall_would_refuse)
{
    archive_contents contents = sample_contents();
    contents.records.push_back({"\\Windows\\system.ini", "x"});
    contents.records.push_back({"\\Plotter\\PLOT.EXE", "again"});
    contents.records.push_back({"\\Plotter\\a?b", ""});
    const cli_result verified = mkinstall({"--verify", write_test_installer(work.path, contents)});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_EQ(verified.err,
              "mkinstall: warning: record 3: \\Windows\\system.ini lies outside the target directory \\Plotter\n"
              "mkinstall: warning: record 4: \\Plotter\\PLOT.EXE lands on the same file as \\Plotter\\plot.exe "
              "(Windows ignores case in names)\n"
              "mkinstall: warning: record 5: \\Plotter\\a?b holds a character that Windows forbids in names "
              "(< > \" | ? * or a control character)\n");
}

TEST_F(examine_test, extract_refuses_names_that_would_leave_the_directory_before_writing_anything)
{
    struct name_case {
        const char* name;
        const char* why;
    };
    const name_case cases[] = {
        {"\\Plotter\\..\\..\\escaped.txt", "climbs out with \"..\""},
        {"..\\escaped.txt", "climbs out with \"..\""},
        {"\\Plotter/../../escaped.txt", "climbs out with \"..\""},
        {"C:\\escaped.txt", "names a drive or a stream (':')"},
        {"\\Plotter\\\x81.txt", "holds a byte that is no character in Windows-1252"},
        {"\\", "names no file"},
    };
    for (const name_case& test : cases) {
        SCOPED_TRACE(test.name);
        archive_contents contents = sample_contents();
        contents.records.push_back({test.name, "escaped"});
        const std::string installer = write_test_installer(work.path, contents);
        const auto before = snapshot_tree(work.path);
        const cli_result extracted = mkinstall({"--extract", installer, work.path + "/unpacked"});
        EXPECT_EQ(extracted.exit_status, 1);
        EXPECT_NE(extracted.err.find(std::string(test.why) + "; nothing extracted"), std::string::npos)
            << extracted.err;
        EXPECT_EQ(snapshot_tree(work.path), before);
    }
}

TEST_F(examine_test, extract_fills_only_a_new_or_empty_directory)
{
    const std::string installer = write_test_installer(work.path, sample_contents());
    const std::string target = work.path + "/unpacked";
    write_file(target + "/existing.txt", "mine");
    const auto before = snapshot_tree(work.path);
    const cli_result refused = mkinstall({"--extract", installer, target});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find("exists and is not an empty directory"), std::string::npos) << refused.err;
    EXPECT_EQ(snapshot_tree(work.path), before);

    remove_tree(target);
    make_directories(target);
    const cli_result extracted = mkinstall({"--extract", installer, target});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_EQ(read_file(target + "/Plotter/plot.exe"), "MZ plot");
    EXPECT_EQ(read_file(target + "/Plotter/docs/readme.txt"), "read me");
}

// A file of the same name as a directory another record needs fails only
// while writing: what was written so far goes.
TEST_F(examine_test, an_extraction_that_fails_half_way_leaves_nothing)
{
    archive_contents contents = sample_contents();
    contents.records.push_back({"\\Plotter\\plot.exe\\inside.txt", "x"});
    const std::string installer = write_test_installer(work.path, contents);
    const auto before = snapshot_tree(work.path);
    const cli_result extracted = mkinstall({"--extract", installer, work.path + "/unpacked"});
    EXPECT_EQ(extracted.exit_status, 1);
    EXPECT_NE(extracted.err.find("cannot write Plotter/plot.exe/inside.txt"), std::string::npos) << extracted.err;
    EXPECT_EQ(snapshot_tree(work.path), before);
}

TEST_F(examine_test, a_missing_installer_is_an_error)
{
    for (const char* command : {"--list", "--verify"}) {
        const cli_result result = mkinstall({command, work.path + "/none.exe"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "mkinstall: " + work.path + "/none.exe: cannot open: No such file or directory\n");
    }
}

}  // namespace
