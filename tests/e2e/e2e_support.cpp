#include "e2e_support.h"

#include <fnmatch.h>
#include <locale.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "code_page.h"
#include "driver_client.h"
#include "line_format.h"
#include "missing_build.h"
#include "name_rules.h"

namespace fs = std::filesystem;

namespace {

// The scenarios the 32-bit deliverable must pass however its code runs.
// Emulated, each takes a minute or two, so these are the ones that prove what
// only the shipped program can show: the stored and the compressed path (the
// decoding thread, the 128 MiB window in a 2 GiB address space), a locked
// file's Retry while that thread waits, the resource section, a link refused
// and a swap while a Retry box waits (the NtCreateFile chain), a double-byte
// code page, damaged files refused, an unattended run installing and one
// giving up on a held file (exit codes through GetExitCodeProcess, the log),
// and the security descriptors and opens the server's trace shows.
// Where 32-bit code runs natively every scenario runs it.
const char* const DELIVERABLE_SCENARIOS[] = {
    "Installer/WholeInstallation.ReplacesTheEarlierOneAndEndsWhenClosed/Example",
    "Installer/WholeInstallation.ReplacesTheEarlierOneAndEndsWhenClosed/Compressed",
    "Installer/LockedFile.RetryAfterTheHolderLetsGoContinues/Compressed",
    "Installer/LockedFile.CancelEndsTheInstallerWithNothingChanged/Compressed",
    "Installer/InstallerWithResources.WindowsReadsTheIconAndVersionAndItInstalls/Signed",
    "BeforeTheFirstDeletion/PlantedLink.EndsWithTheNoticeAndNothingReachedThroughIt/TargetIsALink",
    "Installer/LinkWhileRetryWaits.StopsWithNothingReachedThroughTheChange/ListedDirectorySwappedForALink",
    "Installer/EveryCodePage.ReplacesAnEarlierInstallationWithEveryNameExact/Japanese932",
    "Installer/DialogueScenario.EndsWithStatusZeroAndChangesNothing/CorruptedByteAppended",
    "Installer/DialogueScenario.EndsWithStatusZeroAndChangesNothing/CorruptedCompressedFrameNearItsEnd",
    "Installer/Unattended.ExitCodeWindowsDriveAndLog/QuietOverAnEarlierInstallation",
    "Installer/Unattended.ExitCodeWindowsDriveAndLog/HeldFileRetriedThenGivenUp",
    "Installer/Unattended.ExitCodeWindowsDriveAndLog/RunningProgramInTheProduct",
    "Installer/Unattended.ExitCodeWindowsDriveAndLog/LogFolderIsALink",
    "Installer/Unattended.ExitCodeWindowsDriveAndLog/LogFolderOthersMayChange",
    "Installer/Registration.*",
    "SecurityScenario.*",
};

wine_environment run_environment;
bool environment_ready = false;
// The current scenario's factor for every wait (e2e_wait_ms).
int scenario_wait_factor = 1;
// The scenarios that failed in an emulator hang (emulator_hang): run once
// more, and only they, before the run counts as failed.
std::set<std::string> emulator_hangs;
std::string environment_error = "the Wine environment was not set up";
// Why every scenario is skipped: a cross build the run needs is missing.
std::string builds_missing;

// The cross-built programs a run starts, from both builds: the 32-bit probe
// and the scenarios' fallback need them even where the other build runs.
std::string missing_build()
{
    const char* const programs[] = {"install.exe", "tests/e2e/e2e-driver.exe", "tests/e2e/e2e-sample.exe",
                                    "tests/e2e/planted/comctl32.dll"};
    const struct {
        const char* directory;
        const char* preset;
    } builds[] = {{E2E_WIN32_DIR, "win32"}, {E2E_WIN64_DIR, "win64"}};
    for (const auto& build : builds)
        for (const char* program : programs)
            if (!fs::exists(std::string(build.directory) + "/" + program))
                return missing_build_reason(std::string(build.directory) + "/" + program, build.preset);
    return "";
}

// Whether the run holds a scenario of the deliverable's own, or the check
// that they ran it.
bool runs_a_deliverable_scenario()
{
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    for (int suite = 0; suite < tests.total_test_suite_count(); ++suite) {
        const testing::TestSuite& test_suite = *tests.GetTestSuite(suite);
        for (int test = 0; test < test_suite.total_test_count(); ++test) {
            const testing::TestInfo& info = *test_suite.GetTestInfo(test);
            const std::string name = std::string(info.test_suite_name()) + "." + info.name();
            if (info.should_run() && (runs_the_deliverable(name) || name.compare(0, 9, "E2eBuild.") == 0))
                return true;
        }
    }
    return false;
}

// One template check and one virtual display for the whole run.
struct wine_run_environment : testing::Environment {
    void SetUp() override
    {
        builds_missing = missing_build();
        if (!builds_missing.empty()) {
            printf("e2e: every scenario is skipped\n%s\n", builds_missing.c_str());
            fflush(stdout);
            return;
        }
        environment_ready = start_wine_environment(
            E2E_WIN32_DIR, E2E_WIN64_DIR, E2E_WORK_DIR,
            runs_a_deliverable_scenario() ? wine_use::tests : wine_use::tests_of_the_64_bit_build_when_emulated,
            run_environment, environment_error);
        if (!environment_ready) {
            printf("e2e: no scenario can run: %s\n", environment_error.c_str());
            fflush(stdout);
            return;
        }
        // One line that says how 32-bit code runs and which build each scenario runs.
        const wine_environment& run = run_environment;
        if (!run.deliverable_not_run.empty())
            printf("e2e: way none: the 32-bit deliverable %s/install.exe was NOT run: %s; every scenario runs %s\n",
                   run.win32_dir.c_str(), run.deliverable_not_run.c_str(),
                   build_description(run, run.build_dir).c_str());
        else if (run.build_dir == run.deliverable_dir)
            printf("e2e: way %s: every scenario runs %s\n", i386_way_name(run.way),
                   build_description(run, run.deliverable_dir).c_str());
        else
            printf("e2e: way %s: the deliverable's scenarios run %s; the others run %s\n", i386_way_name(run.way),
                   build_description(run, run.deliverable_dir).c_str(), build_description(run, run.build_dir).c_str());
        fflush(stdout);
    }
    void TearDown() override { stop_wine_environment(run_environment); }
};

testing::Environment* const registered_environment = testing::AddGlobalTestEnvironment(new wine_run_environment);

// E2E_TRACE=1 prints every exchange with the driver and how long it took.
bool trace_enabled()
{
    const char* trace = getenv("E2E_TRACE");
    return trace && *trace && std::string(trace) != "0";
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

}  // namespace

const wine_environment& e2e_environment()
{
    return run_environment;
}

bool runs_the_deliverable(const std::string& test_name)
{
    for (const char* pattern : DELIVERABLE_SCENARIOS)
        if (fnmatch(pattern, test_name.c_str(), 0) == 0)
            return true;
    return false;
}

std::string e2e_part_filter(const std::string& part)
{
    std::string patterns;
    for (const char* pattern : DELIVERABLE_SCENARIOS)
        patterns += (patterns.empty() ? "" : ":") + std::string(pattern);
    if (part == "deliverable")
        return patterns;
    if (part == "others")
        return "-" + patterns;
    return "";
}

int e2e_wait_ms()
{
    return 20000 * scenario_wait_factor;
}

std::string style_text(unsigned style)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04x", style);
    return text;
}

void E2eScenario::SetUp()
{
    if (!builds_missing.empty())
        GTEST_SKIP() << builds_missing;
    ASSERT_TRUE(environment_ready) << "end-to-end environment: " << environment_error;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    scenario_build = runs_the_deliverable(std::string(test->test_suite_name()) + "." + test->name())
                         ? run_environment.deliverable_dir
                         : run_environment.build_dir;
    scenario_wait_factor = scenario.wait_factor = wait_factor(run_environment, scenario_build);
}

void E2eScenario::TearDown()
{
    if (driver_started && !driver.exited) {
        std::string reply;
        if (write_line(driver, "quit"))
            read_line(driver, 5000, reply);
        wait_for_exit(driver, 5000);
    }
    // E2E_KEEP=1 keeps a failed scenario's prefix and drives for a look.
    const char* keep = getenv("E2E_KEEP");
    const bool keep_files = HasFailure() && keep && *keep && std::string(keep) != "0";
    if (keep_files && !scenario.root.empty())
        printf("kept the scenario's files in %s\n", scenario.root.c_str());
    remove_scenario_prefix(run_environment, scenario, keep_files);
    set_name_code_page(find_code_page(1252));
    scenario_wait_factor = 1;
}

std::string E2eScenario::build_bits(const std::string& build_dir) const
{
    return (build_dir.empty() ? scenario_build : build_dir) == run_environment.win32_dir ? "32" : "64";
}

std::string E2eScenario::built_program(const std::string& relative_path) const
{
    return scenario_build + "/" + relative_path;
}

void E2eScenario::create_prefix(const std::string& letters, const std::vector<std::string>& needed_programs)
{
    for (const std::string& program : needed_programs)
        ASSERT_TRUE(fs::exists(built_program(program)))
            << built_program(program)
            << " is missing: build the win32 and win64 presets first (scripts/e2e-run builds what it needs)";
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string error;
    ASSERT_TRUE(create_scenario_prefix(run_environment, std::string(test->test_suite_name()) + "-" + test->name(),
                                       letters, scenario, error))
        << error;
}

std::string E2eScenario::install_test_program(const std::string& relative_path)
{
    const std::string name = fs::path(relative_path).filename().string();
    std::error_code code;
    fs::copy_file(built_program(relative_path), scenario.prefix + "/drive_c/e2e/" + name,
                  fs::copy_options::overwrite_existing, code);
    EXPECT_FALSE(code) << "copying " << relative_path << ": " << code.message();
    return "C:\\e2e\\" + name;
}

std::string E2eScenario::installer_bytes(const archive_contents& contents, const std::string& build_dir) const
{
    const std::string stub = (build_dir.empty() ? scenario_build : build_dir) + "/install.exe";
    return build_installer_bytes(read_file(stub), contents);
}

void E2eScenario::write_windows_file(const std::string& windows_path, const std::string& bytes)
{
    const std::string path = host_path(scenario, windows_path);
    ASSERT_FALSE(path.empty()) << windows_path << " is on no drive of the scenario";
    std::error_code code;
    fs::create_directories(fs::path(path).parent_path(), code);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

void E2eScenario::start_windows_program(const std::vector<std::string>& command_line, char current_drive,
                                        running_program& program, const std::string& current_directory)
{
    const std::string directory = host_path(scenario, std::string(1, current_drive) + ":" + current_directory);
    ASSERT_FALSE(directory.empty()) << "drive " << current_drive << ": is not mapped";
    std::string error;
    ASSERT_TRUE(start_program(run_environment, scenario, command_line, directory, false, program, error)) << error;
}

void E2eScenario::use_locale(const std::string& locale, unsigned locale_code_page)
{
    // Without the locale Wine would quietly fall back to another code page.
    const locale_t host_locale = newlocale(LC_ALL_MASK, locale.c_str(), static_cast<locale_t>(0));
    ASSERT_TRUE(host_locale) << "the locale " << locale << " is missing here (scripts/deps makes it, as root)";
    freelocale(host_locale);
    const code_page* page = find_code_page(locale_code_page);
    ASSERT_TRUE(page) << "no tables for the code page " << locale_code_page;
    scenario.locale = locale;
    ansi_code_page = locale_code_page;
    set_name_code_page(page);
}

void E2eScenario::start_driver()
{
    const std::string driver_path = install_test_program("tests/e2e/e2e-driver.exe");
    std::string error;
    ASSERT_TRUE(
        start_program(run_environment, scenario, {driver_path}, scenario.prefix + "/drive_c", true, driver, error))
        << error;
    driver_started = true;
    const std::vector<std::string> reply = driver_command("acp");
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_EQ(reply[0], "acp " + std::to_string(ansi_code_page))
        << "Wine gave the driver, and so the installer beside it, another ANSI code page than "
        << (scenario.locale.empty() ? "C.UTF-8's" : scenario.locale + "'s") << "; the texts are compared in "
        << ansi_code_page;
}

std::vector<std::string> E2eScenario::driver_command(const std::string& command, int wait_ms)
{
    std::vector<std::string> lines;
    std::string error;
    if (!emulator_hung.empty()) {
        ADD_FAILURE() << "\"" << command << "\" not sent: " << emulator_hung;
        return {};
    }
    const auto started = std::chrono::steady_clock::now();
    // Emulated, the wait looks for the emulator's hang every few seconds.
    const auto hung = [](void* context) { return emulator_hang(*static_cast<scenario_prefix*>(context)); };
    const bool answered = scenario.wait_factor > 1
                              ? driver_exchange(driver, command, wait_ms, lines, error, hung, &scenario)
                              : driver_exchange(driver, command, wait_ms, lines, error);
    if (trace_enabled())
        printf("[e2e %5lld ms] %s -> %s\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                       .count()),
               command.c_str(), lines.empty() ? "(no answer)" : lines[0].c_str());
    if (!answered) {
        ADD_FAILURE() << error << failure_context();
        return {};
    }
    return lines;
}

void E2eScenario::answer_box(unsigned style, const std::string& caption, const std::string& text,
                             const std::string& answer)
{
    const std::vector<std::string> box = driver_command("box " + std::to_string(e2e_wait_ms()));
    ASSERT_EQ(box.size(), 1u) << "expected the box " << quoted(text);
    ASSERT_EQ(box[0], "box " + style_text(style) + " " + quoted(caption) + " " + quoted(text));
    ASSERT_EQ(driver_command("press " + answer + " " + std::to_string(e2e_wait_ms())),
              std::vector<std::string>{"pressed " + answer});
}

void E2eScenario::expect_exit_status(running_program& program, int status)
{
    ASSERT_TRUE(emulator_hung.empty()) << "not waited for: " << emulator_hung;
    ASSERT_TRUE(wait_for_exit(program, e2e_wait_ms()))
        << "the program did not end within " << e2e_wait_ms() << " ms" << failure_context();
    EXPECT_EQ(program.exit_status, status) << failure_context();
}

std::map<char, disk_snapshot> E2eScenario::snapshot_drives() const
{
    std::map<char, disk_snapshot> snapshots;
    for (const auto& [letter, directory] : scenario.drives)
        snapshots[letter] = snapshot_directory(directory);
    return snapshots;
}

void E2eScenario::expect_drives_unchanged(const std::map<char, disk_snapshot>& before) const
{
    const std::map<char, disk_snapshot> after = snapshot_drives();
    for (const auto& [letter, snapshot] : before)
        EXPECT_EQ(describe_differences(snapshot, after.at(letter)), "") << "drive " << letter << ": changed";
}

std::string E2eScenario::save_window_screenshot(const std::string& window_reply, const std::string& file_name)
{
    int x = 0, y = 0, width = 0, height = 0;
    if (!window_area(window_reply, x, y, width, height)) {
        ADD_FAILURE() << "no window area in " << window_reply;
        return "";
    }
    const std::string path = run_environment.work_dir + "/" + file_name;
    std::string error;
    EXPECT_TRUE(save_screenshot(run_environment, x, y, width, height, path, error)) << error;
    return path;
}

std::string E2eScenario::failure_context() const
{
    std::string context = "\n--- Wine log (" + scenario.log_path + ") ---\n" + log_tail(scenario) + "\n" +
                          describe_prefix_processes(scenario);
    if (scenario.wait_factor > 1 && emulator_hung.empty())
        emulator_hung = emulator_hang(scenario);
    if (!emulator_hung.empty()) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        emulator_hangs.insert(std::string(test->test_suite_name()) + "." + test->name());
        context += "EMULATOR HANG, not the program's: " + emulator_hung + "\n";
    }
    return context;
}

// When every failure was an emulator hang, those scenarios run again, in a
// run of their own (exec), up to EMULATOR_HANG_RUNS runs in all: the last
// decides. Any other failure stands. Seen here: about one emulated
// compressed installation in four hangs under load.
const int EMULATOR_HANG_RUNS = 4;
int run_emulator_hangs_again(const char* program)
{
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    const char* again = getenv("E2E_RUN_AGAIN");
    const int runs_so_far = again ? atoi(again) : 1;
    std::string filter;
    for (int suite = 0; suite < tests.total_test_suite_count(); ++suite) {
        const testing::TestSuite& test_suite = *tests.GetTestSuite(suite);
        for (int test = 0; test < test_suite.total_test_count(); ++test) {
            const testing::TestInfo& info = *test_suite.GetTestInfo(test);
            const std::string name = std::string(info.test_suite_name()) + "." + info.name();
            if (!info.result()->Failed())
                continue;
            if (!emulator_hangs.count(name) || runs_so_far >= EMULATOR_HANG_RUNS)
                return 1;
            filter += (filter.empty() ? "" : ":") + name;
        }
    }
    if (filter.empty())
        return 1;
    printf("e2e: the emulator hung in %s, not the program; running %s again (run %d of at most %d)\n", filter.c_str(),
           filter.find(':') == std::string::npos ? "it" : "them", runs_so_far + 1, EMULATOR_HANG_RUNS);
    fflush(stdout);
    setenv("E2E_RUN_AGAIN", std::to_string(runs_so_far + 1).c_str(), 1);
    // The new run starts inside this one's namespace, where i386 programs
    // run through the registration made here and would pass for native.
    setenv("E2E_WAY", "emulated", 1);
    const std::string filter_argument = "--gtest_filter=" + filter;
    execl(program, program, filter_argument.c_str(), static_cast<char*>(nullptr));
    perror("e2e_tests: exec");
    return 1;
}

// --e2e-part=deliverable runs only the scenarios the deliverable must pass
// however its code runs, --e2e-part=others every other one (in place of any
// --gtest_filter), so that ctest lists the two apart.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string part = argument.compare(0, 11, "--e2e-part=") == 0 ? argument.substr(11) : "";
        const std::string filter = e2e_part_filter(part);
        if (filter.empty()) {
            fprintf(stderr, "e2e_tests: unknown argument %s (--e2e-part= takes deliverable or others)\n",
                    argument.c_str());
            return 2;
        }
        GTEST_FLAG_SET(filter, filter);
    }
    const int status = RUN_ALL_TESTS();
    return status == 0 ? 0 : run_emulator_hangs_again(argv[0]);
}
