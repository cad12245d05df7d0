// Windows as a hostile or unlucky user has it, under Wine: names the ANSI
// code page cannot write, device names, paths past MAX_PATH, the installer
// started from inside its target, a drive too full. Each scenario has an
// earlier installation in the target and entries beside it that a lookalike
// name could reach; either the installation completes with nothing outside
// the target touched, or the installer refuses before deleting anything.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <utility>

#include "installation_scenario.h"

namespace {

namespace fs = std::filesystem;

// Host names are UTF-8, as Wine stores Windows names. The fullwidth full
// stop (U+FF0E) and reverse solidus (U+FF3C) best-fit to "." and "\".
const std::string FULLWIDTH_PARENT = "\xef\xbc\x8e\xef\xbc\x8e\xef\xbc\xbc";
const std::string OMEGA = "\xce\xa9";                          // U+03A9, best fit "O"
const std::string JAPANESE_NAME = "\xe8\xa1\xa8\xe7\xa4\xba";  // U+8868 U+793A, nothing in Windows-1252

// Wine 8's short name of FULLWIDTH_PARENT + "Other", made from a hash of the
// name: unlike Windows, Wine does not keep it apart from the other names in
// its directory, so a test can give it to another entry.
const char* const WINE_SHORT_NAME_OF_OTHER = "___O~M3Y";

std::string cannot_reach_text(const std::string& path)
{
    return "CANNOT REMOVE  D:" + path +
           "\nIts name or its length cannot be used by this installer. Nothing has been changed.\n";
}

class WindowsNames : public InstallationScenario {
protected:
    const archive_contents contents = example_product();

    // The earlier installation, the given entries below the target (host
    // paths, UTF-8; a trailing '/' makes a directory), and what a lookalike
    // of any of them would name outside it.
    void fill_drive(const std::vector<std::string>& old_entries)
    {
        fill_existing_installation(contents, 'D');
        const std::string root = scenario.drives.at('D');
        const std::string target = host_path(scenario, drive_path('D', contents.target_directory));
        fs::create_directories(root + "/Other");
        std::ofstream(root + "/Other/keep.txt") << "beside the target";
        std::ofstream(root + "/keep.txt") << "at the root";
        std::ofstream(root + "/Omega.txt") << "at the root";
        for (const std::string& entry : old_entries) {
            const std::string path = target + "/" + entry;
            fs::create_directories(fs::path(path).parent_path());
            if (entry.back() == '/')
                fs::create_directories(path);
            else
                std::ofstream(path) << "old " << entry;
        }
    }

    // Yes and Yes, then the notice: the installer ends with status 0.
    void expect_refusal(running_program& installer, const std::string& notice)
    {
        ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(contents, 'D', "yes")));
        ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(contents, 'D', "yes")));
        ASSERT_NO_FATAL_FAILURE(answer({ERROR_NOTICE, caption_for(contents), notice, "ok"}));
        ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    }

    // The whole installation, window and disk.
    void expect_whole_installation(running_program& installer, const std::map<char, disk_snapshot>& before)
    {
        std::string window;
        ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
        ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
        expect_installed(contents, 'D', before.at('D'));
    }
};

struct name_case {
    const char* name;
    std::vector<std::string> old_entries;  // below the target, UTF-8
    // Empty: the entries are removed exactly and the installation completes.
    // Otherwise the path the refusal names, in the ANSI code page.
    std::string refused_path;
};

std::ostream& operator<<(std::ostream& out, const name_case& names)
{
    return out << names.name;
}

class NamesWithoutAnsiForm : public WindowsNames, public testing::WithParamInterface<name_case> {};

// The installer removes each of these by its exact UTF-16 name, as on a
// Windows volume without short names (those formatted by Windows 8 and
// later, ReFS, exFAT): Wine makes a short name for each, which the
// installer no longer uses. What their best fit would name (..\Other,
// ..\keep.txt, Omega.txt) must stay, or fail the removal pass.
TEST_P(NamesWithoutAnsiForm, AreRemovedExactlyOrRefusedBeforeAnyDeletion)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    fill_drive(GetParam().old_entries);
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    if (GetParam().refused_path.empty()) {
        ASSERT_NO_FATAL_FAILURE(expect_whole_installation(installer, before));
    } else {
        ASSERT_NO_FATAL_FAILURE(expect_refusal(installer, cannot_reach_text(GetParam().refused_path)));
        expect_drives_unchanged(before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Installer, NamesWithoutAnsiForm,
    testing::Values(
        name_case{"FullwidthFolderLikeParentOther", {FULLWIDTH_PARENT + "Other/inner.txt"}, ""},
        name_case{"FullwidthFileLikeParentKeep", {FULLWIDTH_PARENT + "keep.txt"}, ""},
        // Omega.txt is listed too: a lookalike deletion of it
        // would make its own deletion fail.
        name_case{"OmegaBesideItsLookalike", {OMEGA + "mega.txt", "Omega.txt"}, ""},
        name_case{"JapaneseAtCodePage1252", {JAPANESE_NAME + ".txt", JAPANESE_NAME + "/" + JAPANESE_NAME + ".txt"}, ""},
        // The folder's short name is another directory's long name: a
        // deletion by it would reach that one. Both go, each by its own name.
        name_case{"ShortNameTakenByAnotherEntry",
                  {FULLWIDTH_PARENT + "Other/inner.txt", std::string(WINE_SHORT_NAME_OF_OTHER) + "/kept.txt"},
                  ""}),
    [](const testing::TestParamInfo<name_case>& info) { return info.param.name; });

// An old entry past MAX_PATH (the path with "D:" 277 and 302 characters):
// removed through the extended-length form, and the installation completes.
TEST_F(WindowsNames, DeepOldEntryIsRemoved)
{
    const std::string first = std::string(100, 'd') + "/" + std::string(100, 'e');
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    fill_drive({first + "/" + std::string(60, 'f') + ".txt", first + "/" + std::string(80, 'g') + "/old.txt"});
    ASSERT_EQ(drive_path('D', contents.target_directory + "\\" + first + "\\" + std::string(60, 'f') + ".txt").size(),
              277u);
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    ASSERT_NO_FATAL_FAILURE(expect_whole_installation(installer, before));
}

// A running program cannot be deleted: started from inside the target, the
// installer says so before it deletes anything.
TEST_F(WindowsNames, InstallerInsideTheTargetIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    fill_drive({});
    const std::string own_path = contents.target_directory + "\\bin\\setup.exe";
    ASSERT_NO_FATAL_FAILURE(write_windows_file(drive_path('D', own_path), installer_bytes(contents)));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_windows_program({drive_path('D', own_path)}, 'D', installer));
    ASSERT_NO_FATAL_FAILURE(start_driver());
    ASSERT_NO_FATAL_FAILURE(expect_refusal(installer, "CANNOT REMOVE THE RUNNING INSTALLER  D:" + own_path +
                                                          "\nStart it from outside the directories it empties. "
                                                          "Nothing has been changed.\n"));
    expect_drives_unchanged(before);
}

// Records Windows would not write as named: the corrupted box before any
// question, nothing changed. Every installer runs in one prefix; the full
// list of device names is the name rules' own table.
TEST_F(WindowsNames, RecordsNamedAsDevicesOrTooLongAreRefused)
{
    // "\Product\" and 200 + 1 + 62 characters: 274 with "D:".
    const std::string too_long = "\\Product\\" + std::string(200, 'a') + "\\" + std::string(62, 'b');
    ASSERT_EQ(drive_path('D', too_long).size(), 274u);
    const std::vector<std::string> refused = {"aux.h", "nul",   "nul.txt",    "com1.log", "Nul .txt", "con.txt",
                                              "lpt1",  "prn.c", "con\\x.txt", "CONIN$",   "CONOUT$",  "COM\xb9.txt"};
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    fill_drive({});
    ASSERT_NO_FATAL_FAILURE(start_driver());
    const std::map<char, disk_snapshot> before = snapshot_drives();
    std::vector<std::string> records;
    for (const std::string& name : refused)
        records.push_back(contents.target_directory + "\\" + name);
    records.push_back(too_long);
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + quoted(std::as_const(records[i])));
        archive_contents hostile = contents;
        hostile.records.push_back(record(records[i], "hostile"));
        const std::string setup = "C:\\e2e\\setup-" + std::to_string(i) + ".exe";
        ASSERT_NO_FATAL_FAILURE(write_windows_file(setup, installer_bytes(hostile)));
        running_program installer;
        ASSERT_NO_FATAL_FAILURE(start_windows_program({setup}, 'D', installer));
        ASSERT_NO_FATAL_FAILURE(answer(corrupted_box()));
        ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
        expect_drives_unchanged(before);
    }
}

// Drive D: on a file system of 1 MiB of the test's own (tmpfs, 4 KiB
// pages): what it has free and what the removal frees are all there is.
class FullDrive : public WindowsNames {
protected:
    static const uint64_t CLUSTER = 4096;
    std::string mount_point;

    void TearDown() override
    {
        if (!mount_point.empty() && umount2(mount_point.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "cannot unmount " << mount_point << ": " << strerror(errno);
        WindowsNames::TearDown();
    }

    // The prefix with D: on the small file system, and the earlier
    // installation with one more file of old_size bytes in it.
    void prepare(size_t old_size)
    {
        ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
        const std::string drive = scenario.drives.at('D');
        if (mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
            GTEST_SKIP() << "NOT RUN: a full drive needs a small file system of the test's own, and mounting a "
                            "tmpfs on "
                         << drive << " is not allowed here (" << strerror(errno) << "; run as root)";
        mount_point = drive;
        fill_drive({});
        std::ofstream(host_path(scenario, drive_path('D', contents.target_directory + "\\old.bin")))
            << std::string(old_size, 'o');
    }

    // More than the drive has free and the 300,000-byte old file frees.
    archive_contents too_large_product() const
    {
        archive_contents large = contents;
        large.records.push_back(record("\\Product\\large.bin", std::string(1500000, 'n')));
        return large;
    }

    static uint64_t on_disk(uint64_t bytes) { return (bytes + CLUSTER - 1) / CLUSTER * CLUSTER; }

    // What the drive has free, as Wine reports it, and what deleting the
    // target's files would free.
    uint64_t available_with_removal() const
    {
        struct statvfs drive;
        EXPECT_EQ(statvfs(mount_point.c_str(), &drive), 0);
        uint64_t available = static_cast<uint64_t>(drive.f_bavail) * drive.f_frsize;
        for (const auto& entry :
             fs::recursive_directory_iterator(host_path(scenario, drive_path('D', contents.target_directory))))
            if (entry.is_regular_file())
                available += on_disk(entry.file_size());
        return available;
    }
};

TEST_F(FullDrive, PayloadLargerThanFreeAndFreedIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(prepare(300000));
    if (IsSkipped())
        return;
    const archive_contents large = too_large_product();
    uint64_t needed = 0;
    for (const archive_record& file : large.records)
        needed += on_disk(file.data.size());
    const uint64_t available = available_with_removal();
    ASSERT_GT(needed, available);
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(large, 'D', installer));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(large, 'D', "yes")));
    ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(large, 'D', "yes")));
    ASSERT_NO_FATAL_FAILURE(
        answer({ERROR_NOTICE, caption_for(large),
                "CANNOT INSTALL ON DRIVE  D:\n" + std::to_string((needed - available + 1023) / 1024) +
                    " KB more free space is needed. Nothing has been changed.\n",
                "ok"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    expect_drives_unchanged(before);
}

// Unattended, the same refusal ends the run with Windows' own
// ERROR_DISK_FULL (112), nothing changed.
TEST_F(FullDrive, QuietRunRefusedForSpaceEndsWithDiskFull)
{
    ASSERT_NO_FATAL_FAILURE(prepare(300000));
    if (IsSkipped())
        return;
    const archive_contents large = too_large_product();
    ASSERT_NO_FATAL_FAILURE(write_windows_file("C:\\e2e\\setup.exe", installer_bytes(large, installer_build)));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_windows_program({"C:\\e2e\\setup.exe", "/quiet", "/drive:D"}, 'C', installer));
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 112));
    expect_drives_unchanged(before);
}

TEST_F(FullDrive, PayloadThatFitsOnlyOnceTheOldOneIsRemovedInstalls)
{
    ASSERT_NO_FATAL_FAILURE(prepare(600000));
    if (IsSkipped())
        return;
    archive_contents larger = contents;
    larger.records.push_back(record("\\Product\\larger.bin", std::string(700000, 'n')));
    struct statvfs drive;
    ASSERT_EQ(statvfs(mount_point.c_str(), &drive), 0);
    ASSERT_LT(static_cast<uint64_t>(drive.f_bavail) * drive.f_frsize, on_disk(700000)) << "free alone must be short";
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(larger, 'D', installer));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    std::string window;
    ASSERT_NO_FATAL_FAILURE(install_to_the_end(larger, 'D', window));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));
    expect_installed(larger, 'D', before.at('D'));
}

}  // namespace
