// Unattended installations under Wine: the installer started by the driver
// with a command line, as a deployment tool starts it, its exit code read
// whole with GetExitCodeProcess (Wine's host status keeps the low byte:
// 1603 would read 67), and every window of its process counted while it ran.
#include <chrono>
#include <thread>

#include "installation_scenario.h"

namespace {

namespace fs = std::filesystem;

const char* const SETUP = "C:\\e2e\\setup.exe";
const char* const LOG = "C:\\e2e\\setup.log";
const char* const SAMPLE = "tests/e2e/e2e-sample.exe";

enum drive_outcome {
    DRIVE_INSTALLED,  // D: holds the archive as installed
    DRIVE_UNCHANGED,  // nothing changed but the log made as the command line was read
};

struct unattended_case {
    const char* name;
    archive_contents contents;
    std::string arguments;  // after the program's name
    int code;
    // The windows the process showed: -1 any number but none would do.
    int windows;
    drive_outcome drive;
    // Before the start (the driver is up); may change the installer's bytes.
    std::function<void(class Unattended&, std::string& bytes)> prepare;
    // While the installer runs, before its exit code is read.
    std::function<void(class Unattended&)> during;
    std::vector<std::string> log_lines;  // found in the log (UTF-8), when given
};

std::ostream& operator<<(std::ostream& out, const unattended_case& test)
{
    return out << test.name;
}

class Unattended : public InstallationScenario, public testing::WithParamInterface<unattended_case> {
public:
    std::vector<std::string> command(const std::string& line) { return driver_command(line); }

    const std::string locked = "\\Product\\bin\\locked.dll";

    // D:\Logs, a host link to D:\Elsewhere, standing for a junction a
    // user made in a folder on the log's way.
    void link_the_log_folder()
    {
        fs::create_directories(host_path(scenario, "D:\\Elsewhere"));
        fs::create_directory_symlink(host_path(scenario, "D:\\Elsewhere"), host_path(scenario, "D:\\Logs"));
    }

    // D:\Open, a folder every user may change.
    void open_the_log_folder()
    {
        fs::create_directories(host_path(scenario, "D:\\Open"));
        fs::permissions(host_path(scenario, "D:\\Open"), fs::perms::all);
    }

    // A one-file product packed by mkinstall for another code page, its
    // name in Japanese (an ASCII name would install under any code page).
    std::string packed_for_code_page(unsigned code_page)
    {
        const temp_tree work = make_temp_tree();
        write_file(work.path + "/source/\xE8\xA1\xA8\xE7\xA4\xBA.txt", "readme");
        const cli_result packed = run_program(
            E2E_MKINSTALL, {"-o", work.path + "/setup.exe", "--name", "Example", "--target", "\\Product", "--stub",
                            built_program(INSTALLER), "--codepage", std::to_string(code_page), work.path + "/source"});
        EXPECT_EQ(packed.exit_status, 0) << packed.err;
        const std::string bytes = read_file(work.path + "/setup.exe");
        remove_tree(work.path);
        return bytes;
    }

    void hold_locked()
    {
        std::ofstream(host_path(scenario, drive_path('D', locked))) << "in use";
        ASSERT_EQ(driver_command("hold " + quoted(drive_path('D', locked))), std::vector<std::string>{"held"});
    }

    // A program of the product, run from its file until the scenario ends.
    void run_from_product()
    {
        const std::string tool = drive_path('D', "\\Product\\bin\\tool.exe");
        std::error_code code;
        fs::copy_file(built_program(SAMPLE), host_path(scenario, tool), fs::copy_options::overwrite_existing, code);
        ASSERT_FALSE(code) << code.message();
        const std::string started = "C:\\e2e\\tool-started";
        ASSERT_NO_FATAL_FAILURE(
            start_windows_program({tool, "run", escape_for_command_line(started), "600000"}, 'D', tool_program));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e_wait_ms());
        while (!fs::exists(host_path(scenario, started)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(fs::exists(host_path(scenario, started))) << "the product's program did not start";
    }

    running_program tool_program;
};

std::vector<unattended_case> unattended_cases()
{
    const archive_contents example = example_product();
    archive_contents cafe;  // a name above 0x7F in the ANSI code page
    cafe.product_name = "Caf\xe9";
    cafe.target_directory = "\\Caf\xe9";
    cafe.records = {record("\\Caf\xe9\\menu \xe0 la carte.txt", "cr\xe8me")};
    const std::string log = std::string(" /log:") + LOG;
    return {
        // From C:, over an earlier installation on D:: no box, no window,
        // the drive as the archive, and the name in the log as UTF-8.
        {"QuietOverAnEarlierInstallation",
         cafe,
         "/quiet /drive:D" + log,
         0,
         0,
         DRIVE_INSTALLED,
         nullptr,
         nullptr,
         {"product: Caf\xC3\xA9, into \\Caf\xC3\xA9", "answer: Yes (unattended)", "end: installed, exit code 0"}},
        {"PassiveShowsItsWindowAndEndsItself",
         example,
         "/passive /drive:D",
         0,
         -1,
         DRIVE_INSTALLED,
         nullptr,
         nullptr,
         {}},
        {"DamagedInstaller",
         example,
         "/S /drive:D" + log,
         1620,
         0,
         DRIVE_UNCHANGED,
         [](Unattended&, std::string& bytes) { bytes.back() = static_cast<char>(bytes.back() + 1); },
         nullptr,
         {"box: Sorry but this file is corrupted", "end: nothing has been changed, exit code 1620"}},
        // A file held open without sharing deletion: found before the first
        // deletion, retried for 2 s, then the run ends 1618 with nothing
        // deleted, naming it.
        {"HeldFileRetriedThenGivenUp",
         example,
         "/quiet /drive:D /retry:2" + log,
         1618,
         0,
         DRIVE_UNCHANGED,
         [](Unattended& test, std::string&) { test.hold_locked(); },
         nullptr,
         {"in use: D:\\Product\\bin\\locked.dll", "box: CANNOT REMOVE FILE  D:\\Product\\bin\\locked.dll",
          "answer: Cancel (unattended)", "end: nothing has been changed, exit code 1618"}},
        // A program of the earlier installation still running: Wine, as
        // Windows, deletes no mapped image.
        {"RunningProgramInTheProduct",
         example,
         "/quiet /drive:D /retry:1" + log,
         1618,
         0,
         DRIVE_UNCHANGED,
         [](Unattended& test, std::string&) { test.run_from_product(); },
         nullptr,
         {"in use: D:\\Product\\bin\\tool.exe", "end: nothing has been changed, exit code 1618"}},
        {"HeldFileReleasedInTime",
         example,
         "/quiet /drive:D /retry:30" + log,
         0,
         0,
         DRIVE_INSTALLED,
         [](Unattended& test, std::string&) { test.hold_locked(); },
         [](Unattended& test) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             ASSERT_EQ(test.command("release"), std::vector<std::string>{"released"});
         },
         {"answer: Retry (unattended)", "end: installed, exit code 0"}},
        {"UnknownSwitchInteractive",
         example,
         "/quiett",
         1639,
         0,  // its box was answered before the count began
         DRIVE_UNCHANGED,
         nullptr,
         [](Unattended& test) {
             const std::vector<std::string> box = test.command("box " + std::to_string(e2e_wait_ms()));
             ASSERT_EQ(box.size(), 1u);
             EXPECT_EQ(box[0].substr(0, box[0].find("\\n")),
                       "box " + style_text(ERROR_NOTICE) + " \"\" \"INVALID COMMAND LINE  /quiett");
             ASSERT_EQ(test.command("press ok " + std::to_string(e2e_wait_ms())),
                       std::vector<std::string>{"pressed ok"});
         },
         {}},
        {"UnknownSwitchQuiet",
         example,
         "/quiet /bogus" + log,
         1639,
         0,
         DRIVE_UNCHANGED,
         nullptr,
         nullptr,
         {"box: INVALID COMMAND LINE  /bogus"}},
        {"LogInTheTarget",
         example,
         "/quiet /drive:D /log:D:\\Product\\setup.log",
         1622,
         0,
         DRIVE_UNCHANGED,
         nullptr,
         nullptr,
         {}},
        // A link in a folder on the log's way: 1622 before anything else,
        // nothing written through it (D:\Elsewhere stays empty).
        {"LogFolderIsALink",
         example,
         "/quiet /drive:D /log:D:\\Logs\\setup.log",
         1622,
         0,
         DRIVE_UNCHANGED,
         [](Unattended& test, std::string&) { test.link_the_log_folder(); },
         nullptr,
         {}},
        // A folder on the log's way that every user may change (Wine's
        // stand-in for Everyone full control is mode 0777): 1622, nothing
        // written in it.
        {"LogFolderOthersMayChange",
         example,
         "/quiet /drive:D /log:D:\\Open\\setup.log",
         1622,
         0,
         DRIVE_UNCHANGED,
         [](Unattended& test, std::string&) { test.open_the_log_folder(); },
         nullptr,
         {}},
        // Made with mkinstall --codepage 932 and started where Windows uses
        // 1252: ERROR_INSTALL_LANGUAGE_UNSUPPORTED, before any question.
        {"ForAnotherCodePage",
         example,
         "/quiet /drive:D" + log,
         1623,
         0,
         DRIVE_UNCHANGED,
         [](Unattended& test, std::string& bytes) { bytes = test.packed_for_code_page(932); },
         nullptr,
         {"box: Sorry but this installer was made for Windows code page 932, and this Windows uses code page 1252",
          "exit code 1623"}},
        {"AbsentDrive",
         example,
         "/quiet /drive:Q" + log,
         15,
         0,
         DRIVE_UNCHANGED,
         nullptr,
         nullptr,
         {"drive Q: is absent", "end: nothing has been changed, exit code 15"}},
    };
}

TEST_P(Unattended, ExitCodeWindowsDriveAndLog)
{
    const unattended_case& test = GetParam();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER, SAMPLE}));
    fill_existing_installation(test.contents, 'D');
    ASSERT_NO_FATAL_FAILURE(start_driver());
    std::string bytes = installer_bytes(test.contents, installer_build);
    if (test.prepare) {
        ASSERT_NO_FATAL_FAILURE(test.prepare(*this, bytes));
    }
    ASSERT_NO_FATAL_FAILURE(write_windows_file(SETUP, bytes));
    const std::map<char, disk_snapshot> before = snapshot_drives();

    ASSERT_EQ(
        driver_command("start " + quoted(std::string(SETUP) + " " + test.arguments) + " " + quoted("C:\\")).size(), 1u);
    if (test.during) {
        ASSERT_NO_FATAL_FAILURE(test.during(*this));
    }
    // A run that waited on anyone (a box, a retry without end) would not
    // exit within the wait, which bounds every scenario's step.
    const std::vector<std::string> exited = driver_command("exit " + std::to_string(e2e_wait_ms()));
    ASSERT_EQ(exited.size(), 1u);
    const std::map<std::string, std::string> fields = line_fields(exited[0]);
    EXPECT_EQ(exited[0].substr(0, exited[0].find(" windows=")), "exited " + std::to_string(test.code));
    if (test.windows >= 0)
        EXPECT_EQ(fields.at("windows"), std::to_string(test.windows)) << exited[0];
    else
        EXPECT_NE(fields.at("windows"), "0") << exited[0];

    if (test.drive == DRIVE_INSTALLED) {
        expect_installed(test.contents, 'D', before.at('D'));
    } else {
        std::map<char, disk_snapshot> after = snapshot_drives();
        // The log made as the command line was read is the one new file.
        after.at('D').erase("Product/setup.log");
        EXPECT_EQ(describe_differences(before.at('D'), after.at('D')), "");
    }
    if (!test.log_lines.empty()) {
        const std::string log = read_file(host_path(scenario, LOG));
        for (const std::string& line : test.log_lines)
            EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Installer, Unattended, testing::ValuesIn(unattended_cases()),
                         [](const testing::TestParamInfo<unattended_case>& info) { return info.param.name; });

// A passive run waiting for a held file, before its first deletion and
// its window, holds the lock of its target: a quiet second run ends 1618,
// an interactive one shows its notice and ends 0; released, the first one
// installs.
TEST_F(Unattended, SecondRunWhileOneIsHeld)
{
    const archive_contents contents = example_product();
    ASSERT_NO_FATAL_FAILURE(create_prefix("D", {INSTALLER, DRIVER}));
    fill_existing_installation(contents, 'D');
    ASSERT_NO_FATAL_FAILURE(start_driver());
    ASSERT_NO_FATAL_FAILURE(hold_locked());
    ASSERT_NO_FATAL_FAILURE(write_windows_file(SETUP, installer_bytes(contents, installer_build)));
    const std::map<char, disk_snapshot> before = snapshot_drives();
    running_program first;
    const std::string first_log = "C:\\e2e\\first.log";
    ASSERT_NO_FATAL_FAILURE(
        start_windows_program({SETUP, "/passive", "/drive:D", "/retry:60", "/log:" + first_log}, 'C', first));
    // Waiting: its log tells the held file once the lock is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e_wait_ms());
    while (read_file(host_path(scenario, first_log)).find("in use: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_NE(read_file(host_path(scenario, first_log)).find("in use: D:\\Product\\bin\\locked.dll"),
              std::string::npos);

    const std::string second = quoted(std::string(SETUP) + " /quiet /log:" + LOG) + " " + quoted("C:\\");
    ASSERT_EQ(driver_command("start " + second).size(), 1u);
    EXPECT_EQ(driver_command("exit " + std::to_string(e2e_wait_ms())),
              std::vector<std::string>{"exited 1618 windows=0"});
    const std::string log = read_file(host_path(scenario, LOG));
    EXPECT_NE(log.find("box: ANOTHER INSTALLATION OF Example IS RUNNING"), std::string::npos) << log;

    ASSERT_EQ(driver_command("start " + quoted(SETUP) + " " + quoted("C:\\")).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(answer({ERROR_NOTICE, caption_for(contents),
                                    "ANOTHER INSTALLATION OF Example IS RUNNING\nWait for it to end, then start this "
                                    "one again. Nothing has been changed.\n",
                                    "ok"}));
    EXPECT_EQ(driver_command("exit " + std::to_string(e2e_wait_ms())), std::vector<std::string>{"exited 0 windows=0"});

    ASSERT_EQ(driver_command("release"), std::vector<std::string>{"released"});
    ASSERT_NO_FATAL_FAILURE(expect_exit_status(first, 0));
    expect_installed(contents, 'D', before.at('D'));
}

}  // namespace
