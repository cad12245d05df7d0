// What the installer asks Windows for so that the product stays the
// administrator's. Wine 8 keeps no security descriptor (one passed at
// creation reads back as one made up from the Unix mode), so these
// scenarios read what the installer asks for in the request trace of the
// prefix's wineserver, which traces from the scenario's first program on.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "installation_scenario.h"

namespace {

class SecurityScenario : public InstallationScenario {
protected:
    std::string trace_path;

    // The prefix's server, tracing every request to trace_path: started
    // with the first program, it serves every program of the prefix until
    // the prefix is stopped.
    void start_traced_server()
    {
        trace_path = scenario.root + "/server-trace.log";
        scenario.server_trace_path = trace_path;
    }

    // Over an earlier installation on D:, with folder's mode 0777
    // (Wine shows Everyone writing and deleting there): the notice names
    // it, its owner the SID Wine gives the Unix owner, status 0, and the
    // drive unchanged.
    void expect_refused_as_others_may_change(const std::string& folder)
    {
        ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
        const archive_contents contents = example_product();
        fill_existing_installation(contents, 'D');
        const std::string directory =
            folder == "\\" ? scenario.drives['D'] : host_path(scenario, drive_path('D', folder));
        struct stat status;
        ASSERT_EQ(stat(directory.c_str(), &status), 0);
        ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
        running_program installer;
        ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
        const std::map<char, disk_snapshot> before = snapshot_drives();
        ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(contents, 'D', "yes")));
        ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(contents, 'D', "yes")));
        ASSERT_NO_FATAL_FAILURE(answer({0x1010, caption_for(contents),
                                        "CANNOT INSTALL IN A FOLDER OTHERS MAY CHANGE  D:" + folder +
                                            "\nIts owner is S-1-5-21-0-0-0-1000. Another user could change what is "
                                            "installed in it. Nothing has been changed.\n",
                                        "ok"}));
        ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
        EXPECT_EQ(describe_differences(before.at('D'), snapshot_drives().at('D')), "");
        chmod(directory.c_str(), status.st_mode & 07777);
    }

    std::vector<std::string> trace_lines(const std::string& containing)
    {
        std::ifstream trace(trace_path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(trace, line);)
            if (line.find(containing) != std::string::npos)
                lines.push_back(line);
        return lines;
    }
};

// A protected descriptor as the server prints it: owner Administrators,
// SYSTEM and Administrators full, Users read; control 0x1000 is
// SE_DACL_PROTECTED, 0x4 SE_DACL_PRESENT.
std::string protected_sd(const std::string& flags, const std::string& full, const std::string& read)
{
    const auto allowed = [&flags](const std::string& mask, const std::string& sid) {
        return "{type=ACCESS_ALLOWED,flags=" + flags + ",mask=" + mask + ",sid=" + sid + "}";
    };
    return "sd={control=00001004,owner=S-1-5-32-544,group=S-1-5-18,sacl={},dacl={" + allowed(full, "S-1-5-18") + "," +
           allowed(full, "S-1-5-32-544") + "," + allowed(read, "S-1-5-32-545") + "}}";
}

// O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)
const std::string PROTECTED_SD = protected_sd("3", "1f01ff", "1200a9");

// Stands for Windows creating the target and every directory of the
// product with the protected DACL in NtCreateFile itself: on Windows the
// root's inheritable entries (Authenticated Users Modify on C:\) are then
// never merged, and there is no moment when another user could open the
// new folder. Wine can show only that the request carries the descriptor.
TEST_F(SecurityScenario, EveryDirectoryItMakesIsCreatedWithTheProtectedDacl)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    ASSERT_NO_FATAL_FAILURE(start_traced_server());
    archive_contents contents = example_product();
    contents.records.push_back(record(contents.target_directory + "\\bin\\deeper\\plot.dat", "plot"));
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    std::string window;
    ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));

    // The target (\Product), bin and deeper: each made once, relative to
    // the directory above (rootdir), with the descriptor in the request.
    const std::string target_name = contents.target_directory.substr(contents.target_directory.rfind('\\') + 1);
    for (const std::string& name : {target_name, std::string("bin"), std::string("deeper")}) {
        SCOPED_TRACE(name);
        std::vector<std::string> creations;
        for (const std::string& line : trace_lines("name=L\"" + name + "\""))
            if (line.find(" create_file(") != std::string::npos && line.find("create=2") != std::string::npos)
                creations.push_back(line);
        ASSERT_EQ(creations.size(), 1u) << "the creations of " << name << " in the server's trace";
        EXPECT_NE(creations[0].find(PROTECTED_SD), std::string::npos) << creations[0];
    }
    // Files inherit the directory's DACL: none carries a descriptor of its own.
    size_t file_creations = 0;
    for (const std::string& line : trace_lines("name=L\"plot.dat\"")) {
        if (line.find(" create_file(") != std::string::npos && line.find("create=2") != std::string::npos) {
            ++file_creations;
            EXPECT_NE(line.find("sd={}"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(file_creations, 1u);
}

// Stands for Windows' running image opened once, before the first
// question, shared for reading alone and checked to be the image
// (NtAreMappedFilesTheSame): the compressed payload's decoder reads through
// that handle (ReOpenFile), so a junction above the installer re-pointed
// while the drive box waits cannot give it another file to decode.
TEST_F(SecurityScenario, ItsOwnFileIsOpenedByItsPathOnceSharedForReadingAlone)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    ASSERT_NO_FATAL_FAILURE(start_traced_server());
    const archive_contents contents = compressed(example_product());
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    std::string window;
    ASSERT_NO_FATAL_FAILURE(install_to_the_end(contents, 'D', window));
    ASSERT_NO_FATAL_FAILURE(close_window_and_expect_status_zero(installer));

    // Opens by the path: the process's start (the system's, which passes
    // no attributes: the starting thread's under WoW64, the new process's
    // loader), then the installer's own (CreateFileW's attributes 0x80),
    // sharing=1 (FILE_SHARE_READ), and nothing after it: no second open,
    // by the decoder's thread or any other.
    std::vector<std::string> opens;
    for (const std::string& line : trace_lines("name=L\"\\\\??\\\\C:\\\\e2e\\\\setup.exe\""))
        if (line.find(" create_file(") != std::string::npos)
            opens.push_back(line);
    size_t own = 0;
    while (own < opens.size() && opens[own].find("attrs=00000080,") == std::string::npos)
        ++own;
    ASSERT_LT(own, opens.size()) << "the installer never opened its own file by its path";
    EXPECT_NE(opens[own].find("sharing=00000001,"), std::string::npos) << opens[own];
    EXPECT_EQ(own, opens.size() - 1) << "opened again after its first open: " << opens.back();
}

// The entry's: key rights (KEY_ALL_ACCESS, KEY_READ), inherited by subkeys.
const std::string PROTECTED_KEY_SD = protected_sd("2", "f003f", "20019");

// Stands for Windows making the product's entry with a DACL that lets no
// standard user change it, in NtCreateKey itself, and setting it again on
// an entry that exists (a value planted there since is deleted). Wine
// enforces none of it: the trace shows what the installer asks for.
TEST_F(SecurityScenario, TheEntryIsMadeAndMendedWithTheProtectedKeyDescriptor)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    ASSERT_NO_FATAL_FAILURE(start_traced_server());
    archive_contents contents = example_product();
    contents.registration.requested = true;
    contents.registration.version[0] = 1;
    ASSERT_NO_FATAL_FAILURE(write_windows_file("C:\\e2e\\setup.exe", installer_bytes(contents)));
    const std::vector<std::vector<std::string>> runs = {
        {"C:\\e2e\\setup.exe", "/quiet", "/drive:D"},
        {"reg", "add", "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Example (D:)", "/v",
         "Planted", "/d", "by someone", "/f"},
        {"C:\\e2e\\setup.exe", "/quiet", "/drive:D"},
    };
    for (const std::vector<std::string>& command : runs) {
        running_program program;
        ASSERT_NO_FATAL_FAILURE(start_windows_program(command, 'C', program));
        ASSERT_NO_FATAL_FAILURE(expect_exit_status(program, 0));
    }

    const std::vector<std::string> creations = trace_lines(" create_key(");
    std::vector<std::string> entry_creations;
    for (const std::string& line : creations)
        if (line.find("name=L\"Example (D:)\"") != std::string::npos)
            entry_creations.push_back(line);
    ASSERT_EQ(entry_creations.size(), 2u) << "the entry's creations in the server's trace";
    for (const std::string& line : entry_creations)
        EXPECT_NE(line.find(PROTECTED_KEY_SD), std::string::npos) << line;
    // The second run found it: its descriptor set again, the planted value gone.
    std::vector<std::string> mended;
    for (const std::string& line : trace_lines(" set_security_object("))
        if (line.find(PROTECTED_KEY_SD) != std::string::npos)
            mended.push_back(line);
    EXPECT_EQ(mended.size(), 1u);
    size_t deleted = 0;
    for (const std::string& line : trace_lines("name=L\"Planted\""))
        deleted += line.find(" delete_key_value(") != std::string::npos;
    EXPECT_EQ(deleted, 1u);
}

// Stands for Windows refusing a target that another user may change (here
// "icacls D:\\Product /grant Everyone:(OI)(CI)F" by the user who made
// it): Wine makes a folder's DACL up from its Unix mode, and a mode of
// 0777 gives Everyone the right to write and delete there. The installer
// refuses before the first deletion, naming the folder and its owner (the
// SID Wine gives the Unix owner), and the drive is unchanged.
TEST_F(SecurityScenario, ATargetEveryoneMayChangeIsRefusedBeforeAnythingIsDeleted)
{
    expect_refused_as_others_may_change(example_product().target_directory);
}

// Stands for a volume whose root lets other users delete or rename its
// entries (here mode 0777 on the drive's directory, which Wine shows as
// Everyone writing and deleting there): the finished product could be
// renamed aside and replaced. The root is judged as a folder on the way,
// named "D:\", before anything is deleted, and the drive is unchanged.
TEST_F(SecurityScenario, ADriveRootOthersMayChangeIsRefusedBeforeAnythingIsDeleted)
{
    expect_refused_as_others_may_change("\\");
}

// Stands for Windows, where any user may make a folder at a drive's root:
// another user makes D:\Product, missing when the installer judged it,
// while the box about a file held in the recreate directory waits. The
// installer lists only the folder it judged and held (by its file index),
// so it writes nothing into that user's folder, and refuses it.
TEST_F(SecurityScenario, ATargetMadeByAnotherAfterItsJudgementIsNotWrittenInto)
{
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    archive_contents contents = example_product();
    contents.recreate_flag = 1;
    contents.recreate_directory = "\\Data";
    std::filesystem::create_directories(host_path(scenario, "D:\\Data"));
    std::ofstream(host_path(scenario, "D:\\Data\\held.txt")) << "in use";
    running_program installer;
    ASSERT_NO_FATAL_FAILURE(start_installer(contents, 'D', installer));
    ASSERT_EQ(driver_command("hold " + quoted("D:\\Data\\held.txt")), std::vector<std::string>{"held"});
    const disk_snapshot before = snapshot_drives().at('D');
    ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(contents, 'D', "yes")));
    ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(contents, 'D', "yes")));
    const expected_box prompt = removal_error(contents, 'D', "\\Data\\held.txt", "retry");
    ASSERT_EQ(driver_command("box " + std::to_string(e2e_wait_ms())),
              std::vector<std::string>{"box " + style_text(prompt.style) + " " + quoted(prompt.caption) + " " +
                                       quoted(prompt.text)});

    ASSERT_EQ(driver_command("mkdir " + quoted("D:" + contents.target_directory)), std::vector<std::string>{"made"});
    ASSERT_EQ(driver_command("release"), std::vector<std::string>{"released"});
    ASSERT_EQ(driver_command("press retry " + std::to_string(e2e_wait_ms())),
              std::vector<std::string>{"pressed retry"});
    ASSERT_NO_FATAL_FAILURE(answer(
        {ERROR_NOTICE, caption_for(contents), "CANNOT LIST DIRECTORY  D:" + contents.target_directory + "\n", "ok"}));
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    // The other user's folder, empty, with the mode Wine gave it.
    const disk_snapshot after = snapshot_drives().at('D');
    const std::string made = contents.target_directory.substr(1);
    disk_snapshot expected = before;
    expected.erase("Data/held.txt");
    expected[made] = {'d', after.count(made) ? after.at(made).mode : 0, ""};
    EXPECT_EQ(describe_differences(expected, after), "");
}

}  // namespace
