// What the installer makes sure of after the confirmation and before the
// first deletion, through the POSIX platform: its own file outside the
// directories it empties, and room on the drive. Every refusal leaves the
// disk as it was; the write pass's second look at each name is here too.
#include "installation_checks.h"
#include "install_worker.h"
#include "platform.h"
#include "platform_faults.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using text_lines = std::vector<std::string>;

const std::string CAPTION = "Plotter installation";

class checks_test : public installer_run_test {
protected:
    void SetUp() override
    {
        installer_run_test::SetUp();
        write_file(drive + "/Plotter/old.txt", std::string(10000, 'o'));
        write_file(drive + "/Plotter/sub/old.bin", std::string(3000, 'o'));
        write_file(drive + "/Other/keep.txt", "unrelated");
    }

    // A run up to the checks, with the drive reporting this free space; the
    // checks' outcome, and the disk compared when they refused.
    bool check_with_free_space(int64_t free_bytes, uint32_t cluster_size)
    {
        const auto before = snapshot_tree(drives);
        answers = {ANSWER_OK};
        confirm();
        posix_platform_set_free_space(free_bytes, cluster_size);
        const bool passed = prepare_installation();
        if (!passed) {
            EXPECT_EQ(installer_state.abort_flag, 1);
            EXPECT_EQ(snapshot_tree(drives), before);
        }
        return passed;
    }
};

TEST_F(checks_test, the_files_must_fit_in_the_free_space_with_what_the_removal_frees)
{
    // Three records of 1, 4096 and 4097 bytes take 1 + 1 + 2 clusters of
    // 4096 bytes; the old files, 10000 and 3000 bytes, free 3 + 1. With
    // clusters of 64 KiB: 3 taken, 2 freed.
    contents.records = {
        {"\\Plotter\\a", "a"}, {"\\Plotter\\b", std::string(4096, 'b')}, {"\\Plotter\\c", std::string(4097, 'c')}};
    struct space_case {
        const char* what;
        int64_t free_bytes;
        uint32_t cluster_size;
        const char* missing;  // the notice's kilobytes, or nullptr when it installs
    };
    const space_case cases[] = {
        {"free space alone is enough", 4 * 4096, 4096, nullptr},
        {"with what the removal frees", 0, 4096, nullptr},
        {"every file takes whole clusters", 0, 65536, "64"},
        {"short by one byte", 65535, 65536, "1"},
    };
    for (const space_case& test : cases) {
        SCOPED_TRACE(test.what);
        lines.clear();
        const bool passed = check_with_free_space(test.free_bytes, test.cluster_size);
        EXPECT_EQ(passed, test.missing == nullptr);
        if (test.missing)
            EXPECT_EQ(lines, (text_lines{prompt_line(PROMPT_ERROR_NOTICE, CAPTION,
                                                     "CANNOT INSTALL ON DRIVE  C:\n" + std::string(test.missing) +
                                                         " KB more free space is needed. Nothing has been changed.\n",
                                                     "ok")}));
        else
            EXPECT_TRUE(lines.empty()) << lines[0];
        finish_run();
    }
}

TEST_F(checks_test, a_full_drive_refuses_before_anything_is_deleted_and_a_roomy_one_installs)
{
    contents.records = {{"\\Plotter\\big.bin", std::string(100000, 'b')}};
    EXPECT_FALSE(check_with_free_space(50000, 4096));
    finish_run();

    lines.clear();
    ASSERT_TRUE(check_with_free_space(200000, 4096));
    tick_until_done();
    EXPECT_TRUE(prompts_among(lines).empty());
    EXPECT_EQ(read_file(drive + "/Plotter/big.bin"), std::string(100000, 'b'));
}

TEST_F(checks_test, the_installer_inside_a_directory_it_empties_refuses_before_anything_is_deleted)
{
    struct inside_case {
        const char* what;
        const char* host_directory;  // below drive C, where the installer lies
        const char* shown;
    };
    const inside_case cases[] = {
        {"in the target", "Plotter", "\\Plotter\\setup.exe"},
        {"deeper, named in another case", "PLOTTER/sub", "\\PLOTTER\\sub\\setup.exe"},
        {"in the recreate directory", "Cache/v1", "\\Cache\\v1\\setup.exe"},
    };
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Cache";
    for (const inside_case& test : cases) {
        SCOPED_TRACE(test.what);
        lines.clear();
        const std::string directory = drive + "/" + test.host_directory;
        make_directories(directory);
        installer = write_test_installer(directory, contents, "setup.exe");
        EXPECT_FALSE(check_with_free_space(-1, 0));
        EXPECT_EQ(lines, (text_lines{prompt_line(
                             PROMPT_ERROR_NOTICE, CAPTION,
                             "CANNOT REMOVE THE RUNNING INSTALLER  C:" + std::string(test.shown) +
                                 "\nStart it from outside the directories it empties. Nothing has been changed.\n",
                             "ok")}));
        finish_run();
        remove_tree(directory + "/setup.exe");
    }
}

// A record outside the directories it empties lands where nothing was
// emptied for it: one that would meet an entry at its name, or a link or a
// file on its way, would stop the write pass after the removal.
TEST_F(checks_test, a_record_outside_that_cannot_be_written_refuses_before_anything_is_deleted)
{
    ASSERT_EQ(symlink((drive + "/Other").c_str(), (drive + "/Link").c_str()), 0);
    struct outside_case {
        const char* record;
        const char* notice;  // nullptr: it installs
    };
    const outside_case cases[] = {
        {"\\Other\\keep.txt", "CANNOT WRITE IN FILE  C:\\Other\\keep.txt\n"},
        {"\\Other\\keep.txt\\x",
         "CANNOT WRITE THROUGH  C:\\Other\\keep.txt\nIt is a link or a file, not a directory. The installation has "
         "been stopped.\n"},
        {"\\Link\\new.txt",
         "CANNOT WRITE THROUGH  C:\\Link\nIt is a link or a file, not a directory. The installation has been "
         "stopped.\n"},
        {"\\OTHER\\new\\x.txt", nullptr},
    };
    for (const outside_case& test : cases) {
        SCOPED_TRACE(test.record);
        lines.clear();
        contents.records = {{"\\Plotter\\a", "a"}, {test.record, "x"}};
        installer = write_test_installer(work.path, contents);
        EXPECT_EQ(check_with_free_space(-1, 0), test.notice == nullptr);
        if (test.notice)
            EXPECT_EQ(lines, (text_lines{prompt_line(PROMPT_ERROR_NOTICE, CAPTION, test.notice, "ok")}));
        else
            EXPECT_TRUE(lines.empty()) << lines[0];
        finish_run();
    }
}

// Nothing empties the folder a record outside lands in: it must be the
// installing side's alone, and the folders above it must keep others from
// renaming it away, as for the target. Each refusal names the folder before
// anything is deleted; an accepted way is the one the write pass writes.
TEST_F(checks_test, a_record_outside_lands_only_in_folders_others_may_not_change)
{
    struct way_case {
        const char* record;
        const char* host_directory;  // below drive C, given mode
        mode_t mode;
        const char* refused;  // the folder named, or nullptr: it installs
    };
    const way_case cases[] = {
        {"\\Shared\\x.txt", "Shared", 0777, "\\Shared"},
        {"\\Shared\\x.txt", "Shared", 0775, "\\Shared"},
        {"\\Shared\\x.txt", "Shared", 01777, "\\Shared"},  // others' own entries are still theirs to change
        {"\\Shared\\new\\x.txt", "Shared", 0777, "\\Shared"},
        {"\\Shared\\new\\x.txt", "Shared", 01777, nullptr},  // on the way: others cannot rename new away
        {"\\Shared\\x.txt", "Shared", 0755, nullptr},
        {"\\x.txt", "", 01777, "\\"},  // the drive's root is the folder it lands in
        {"\\x.txt", "", 0755, nullptr},
    };
    for (const way_case& test : cases) {
        SCOPED_TRACE(std::string(test.record) + " in mode " + std::to_string(test.mode));
        lines.clear();
        remove_tree(drive + "/Shared");
        remove_tree(drive + "/x.txt");
        make_directories(drive + "/Shared");
        write_file(drive + "/Plotter/old.txt", "old");
        const std::string directory = drive + "/" + test.host_directory;
        ASSERT_EQ(chmod(directory.c_str(), test.mode), 0);
        contents.records = {{"\\Plotter\\a", "a"}, {test.record, "x"}};
        installer = write_test_installer(work.path, contents);
        EXPECT_EQ(check_with_free_space(-1, 0), test.refused == nullptr);
        if (test.refused) {
            EXPECT_EQ(
                lines,
                (text_lines{prompt_line(PROMPT_ERROR_NOTICE, CAPTION,
                                        "CANNOT INSTALL IN A FOLDER OTHERS MAY CHANGE  C:" + std::string(test.refused) +
                                            "\nIts owner is " + getpwuid(geteuid())->pw_name +
                                            ". Another user could change what is installed in it. "
                                            "Nothing has been changed.\n",
                                        "ok")}));
        } else {
            tick_until_done();
            EXPECT_TRUE(prompts_among(lines).empty()) << lines[0];
            std::string host_record = test.record;
            std::replace(host_record.begin(), host_record.end(), '\\', '/');
            EXPECT_EQ(read_file(drive + host_record), "x");
        }
        finish_run();
        ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    }
}

// A directory to empty that another user owns, or that others may write,
// would let them change the installed product, and a folder above it that
// they may rename entries in would let them move it away: refused before
// anything is deleted, naming the folder and its owner.
TEST_F(checks_test, a_directory_to_empty_that_others_may_change_refuses_before_anything_is_deleted)
{
    struct owner_case {
        const char* what;
        const char* host_directory;  // below drive C
        mode_t mode;
        uid_t owner;  // 0: the test's own user
        const char* shown;
        const char* named_owner;  // nullptr: the test's own user
        const char* target;       // nullptr: \Plotter
    };
    const owner_case cases[] = {
        {"writable by its group", "Plotter", 0775, 0, "\\Plotter", nullptr, nullptr},
        {"writable by others", "Plotter", 0757, 0, "\\Plotter", nullptr, nullptr},
        {"the recreate directory writable by others", "Cache", 0777, 0, "\\Cache", nullptr, nullptr},
        {"owned by another user", "Plotter", 0755, 4321, "\\Plotter", "uid 4321", nullptr},
        {"a folder above it writable by others", "Apps", 0777, 0, "\\Apps", nullptr, "\\Apps\\Plotter"},
        {"a folder above it owned by another user", "Apps", 0755, 4321, "\\Apps", "uid 4321", "\\Apps\\Plotter"},
        {"the drive's root writable by others", "", 0777, 0, "\\", nullptr, nullptr},
        {"the drive's root owned by another user", "", 0755, 4321, "\\", "uid 4321", nullptr},
    };
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Cache";
    make_directories(drive + "/Cache");
    make_directories(drive + "/Apps/Plotter");
    const struct passwd* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    for (const owner_case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string directory = drive + "/" + test.host_directory;
        if (test.owner != 0 && geteuid() != 0) {
            std::cout << "skipped \"" << test.what << "\": only root can give a directory to another user\n";
            continue;
        }
        lines.clear();
        contents.target_directory = test.target ? test.target : "\\Plotter";
        ASSERT_EQ(chmod(directory.c_str(), test.mode), 0);
        if (test.owner) {
            ASSERT_EQ(chown(directory.c_str(), test.owner, static_cast<gid_t>(-1)), 0);
        }
        EXPECT_FALSE(check_with_free_space(-1, 0));
        EXPECT_EQ(lines, (text_lines{
                             prompt_line(PROMPT_ERROR_NOTICE, CAPTION,
                                         "CANNOT INSTALL IN A FOLDER OTHERS MAY CHANGE  C:" + std::string(test.shown) +
                                             "\nIts owner is " + (test.named_owner ? test.named_owner : self->pw_name) +
                                             ". Another user could change what is installed in it. "
                                             "Nothing has been changed.\n",
                                         "ok")}));
        finish_run();
        ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
        if (test.owner) {
            ASSERT_EQ(chown(directory.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
        }
    }
    // Others may make entries of their own in a folder above it that has
    // the sticky bit (as in /tmp), but not rename it away.
    ASSERT_EQ(chmod((drive + "/Apps").c_str(), 01777), 0);
    for (const char* target : {"\\Plotter", "\\Apps\\Plotter"}) {
        SCOPED_TRACE(target);
        lines.clear();
        contents.target_directory = target;
        EXPECT_TRUE(check_with_free_space(-1, 0));
        EXPECT_TRUE(lines.empty()) << lines[0];
        finish_run();
    }
}

// The name is read again as the file is written: one that a change of the
// file made unwritable since the first check gets the corrupted box.
TEST_F(checks_test, a_record_name_changed_after_the_check_gets_the_corrupted_box)
{
    // The first record's data is longer than the reader's buffer, so that
    // the second name is read from the file again.
    const std::string big(200000, 'b');
    contents.records = {{"\\Plotter\\big.bin", big}, {"\\Plotter\\ab", "second"}};
    answers = {ANSWER_OK};
    ASSERT_TRUE(confirm_and_list());
    std::string bytes = read_file(installer);
    bytes.replace(bytes.rfind("\\Plotter\\ab"), 11, "\\Plotter\\a|");
    write_file(installer, bytes);
    tick_until_done();
    EXPECT_EQ(prompts_among(lines),
              (text_lines{prompt_line(PROMPT_ERROR_NOTICE, "", "Sorry but this file is corrupted", "ok")}));
    EXPECT_EQ(files_of_tree(drive + "/Plotter"), (std::map<std::string, std::string>{{"big.bin", big}}));
    EXPECT_EQ(installer_state.abort_flag, 1);
}

}  // namespace
