// Runs an installer under Wine the way scripts/demo shows it: in a prefix of
// its own (the end-to-end tests' template, z: removed), with drive D: made
// from a host directory and the installer started from D:\.
//
//   e2e-demo INSTALLER INSTALLER_WIN64 PRODUCT DRIVE_DIR SCREENSHOT [DISPLAY]
//
// INSTALLER is made with the 32-bit deliverable and runs through WoW64;
// where Wine cannot run 32-bit code INSTALLER_WIN64, the same product with
// the 64-bit build, runs instead, and a line says so.
// Without DISPLAY it runs on a virtual display and the test driver answers
// Yes to both questions; with DISPLAY (":0") the installer's boxes appear
// there for a person to answer, and the driver only watches. Either way the
// finished progress window is saved as the PNG SCREENSHOT, the window is
// closed (by the driver, or by the person), and D: is copied back into
// DRIVE_DIR. Exit status: 0 when the installer reached its success text and
// ended with status 0, 1 otherwise, 2 usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver_client.h"
#include "line_format.h"
#include "wine_session.h"

namespace fs = std::filesystem;

namespace {

// Every wait, multiplied by the factor of the way the installer's code runs.
int WAIT_MS = 20000;
const int PERSON_WAIT_MS = 3600 * 1000;  // a person answering at their own pace
const char* const SUCCESS_END = " has been successfully installed. You can now close this window.";

struct demo_run {
    wine_environment environment;
    scenario_prefix scenario;
    running_program installer;
    running_program driver;
    bool person_answers = false;
    std::string caption;
};

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool fail(const std::string& why)
{
    fprintf(stderr, "e2e-demo: %s\n", why.c_str());
    return false;
}

bool ask(demo_run& run, const std::string& command, std::vector<std::string>& lines, int wait_ms = WAIT_MS)
{
    std::string error;
    return driver_exchange(run.driver, command, wait_ms, lines, error) || fail(error + "\n" + log_tail(run.scenario));
}

// A "control" line as words: the status line's text, or a bar's position
// and colour.
std::string describe_control(const std::string& line)
{
    std::vector<std::string> words;
    if (!split_line(line, words) || words.size() < 3)
        return line;
    if (words[1] != "msctls_progress32")
        return "status line: " + ::quoted(words[2]);
    std::map<std::string, std::string> fields = line_fields(line);
    const std::string& colour = fields["color"];
    return "bar at " + fields["pos"] + ", " + (colour == "0x800000" ? "navy" : colour == "0x00ff" ? "red" : colour);
}

// The driver answers Yes to the drive question and to the confirmation.
bool answer_yes_twice(demo_run& run)
{
    for (int question = 0; question < 2; ++question) {
        std::vector<std::string> box, pressed;
        if (!ask(run, "box " + std::to_string(WAIT_MS), box))
            return false;
        printf("  %s\n  -> Yes\n", box[0].c_str());
        if (!ask(run, "press yes " + std::to_string(WAIT_MS), pressed))
            return false;
    }
    return true;
}

// Waits for the progress window; a person may take their time over the boxes.
bool find_window(demo_run& run, std::string& window)
{
    const long long deadline = now_ms() + (run.person_answers ? PERSON_WAIT_MS : WAIT_MS);
    std::string error;
    for (;;) {
        std::vector<std::string> lines;
        if (driver_exchange(run.driver, "window " + ::quoted(run.caption) + " 500", 500, lines, error)) {
            window = lines[0];
            return true;
        }
        if (wait_for_exit(run.installer, 0))
            return fail("the installer ended before its progress window appeared (status " +
                        std::to_string(run.installer.exit_status) + ")");
        if (now_ms() >= deadline)
            return fail(error);
    }
}

// Reads the controls until the status line shows the success text. A
// reading begun during a pass can see the bars from before its end, so the
// one kept is taken after the text was seen.
bool wait_for_success(demo_run& run, std::vector<std::string>& controls)
{
    const long long deadline = now_ms() + WAIT_MS;
    for (;;) {
        if (!ask(run, "controls window", controls))
            return false;
        std::vector<std::string> words;
        if (controls.size() == 4 && split_line(controls[3], words) && words.size() > 2 &&
            words[2].size() > strlen(SUCCESS_END) &&
            words[2].compare(words[2].size() - strlen(SUCCESS_END), std::string::npos, SUCCESS_END) == 0)
            return ask(run, "controls window", controls);
        if (now_ms() >= deadline)
            return fail("no success text within " + std::to_string(WAIT_MS) + " ms: " + controls.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool save_window_picture(demo_run& run, const std::string& window, const std::string& png_path)
{
    int x = 0, y = 0, width = 0, height = 0;
    std::string error;
    if (!window_area(window, x, y, width, height))
        return fail("no window area in " + window);
    return save_screenshot(run.environment, x < 0 ? 0 : x, y < 0 ? 0 : y, width, height, png_path, error) ||
           fail(error);
}

bool run_installer(demo_run& run, const std::string& installer, const std::string& screenshot)
{
    std::error_code code;
    const std::string windows_dir = run.scenario.prefix + "/drive_c/e2e";
    const std::string setup_name = fs::path(installer).filename().string();
    fs::copy_file(installer, windows_dir + "/" + setup_name, fs::copy_options::overwrite_existing, code);
    fs::copy_file(run.environment.build_dir + "/tests/e2e/e2e-driver.exe", windows_dir + "/e2e-driver.exe",
                  fs::copy_options::overwrite_existing, code);
    if (code)
        return fail("cannot copy the programs into the prefix: " + code.message());

    std::string error;
    if (!start_program(run.environment, run.scenario, {"C:\\e2e\\" + setup_name}, run.scenario.drives.at('D'), false,
                       run.installer, error) ||
        !start_program(run.environment, run.scenario, {"C:\\e2e\\e2e-driver.exe"}, run.scenario.prefix + "/drive_c",
                       true, run.driver, error))
        return fail(error);
    printf("  C:\\e2e\\%s started from D:\\\n", setup_name.c_str());

    if (run.person_answers)
        printf("  answer its questions on %s\n", run.environment.display.c_str());
    else if (!answer_yes_twice(run))
        return false;

    std::string window;
    std::vector<std::string> controls;
    if (!find_window(run, window) || !wait_for_success(run, controls))
        return false;
    printf("  %s\n", window.c_str());
    printf("  the installer's process runs %s-bit code\n", line_fields(window)["bits"].c_str());
    for (size_t i = 1; i < controls.size(); ++i)
        printf("    %s\n", describe_control(controls[i]).c_str());
    if (!save_window_picture(run, window, screenshot))
        return false;

    std::vector<std::string> reply;
    if (run.person_answers) {
        printf("  close the window to end the installer\n");
    } else {
        if (!ask(run, "close", reply))
            return false;
        printf("  window closed\n");
    }
    if (!wait_for_exit(run.installer, run.person_answers ? PERSON_WAIT_MS : WAIT_MS))
        return fail("the installer did not end");
    printf("  the installer ended with status %d\n", run.installer.exit_status);
    return run.installer.exit_status == 0;
}

bool copy_tree(const std::string& from, const std::string& to)
{
    std::error_code code;
    fs::remove_all(to, code);
    fs::create_directories(to, code);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, code);
    return !code || fail("cannot copy " + from + " to " + to + ": " + code.message());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: e2e-demo INSTALLER INSTALLER_WIN64 PRODUCT DRIVE_DIR SCREENSHOT [DISPLAY]\n");
        return 2;
    }
    const std::string drive_dir = argv[4], screenshot = argv[5];
    demo_run run;
    run.caption = std::string(argv[3]) + " installation";
    run.person_answers = argc == 7;

    std::string error;
    if (!start_wine_environment(E2E_WIN32_DIR, E2E_WIN64_DIR, E2E_WORK_DIR, wine_use::demo, run.environment, error,
                                run.person_answers ? argv[6] : "")) {
        fail(error);
        return 1;
    }
    const wine_environment& environment = run.environment;
    const bool deliverable_runs = environment.deliverable_not_run.empty();
    const std::string installer = deliverable_runs ? argv[1] : argv[2];
    if (deliverable_runs)
        printf("  %s: %s\n", installer.c_str(), build_description(environment, environment.build_dir).c_str());
    else
        printf("  the 32-bit deliverable was NOT run: %s\n  %s instead: %s\n", environment.deliverable_not_run.c_str(),
               installer.c_str(), build_description(environment, environment.build_dir).c_str());
    run.scenario.wait_factor = wait_factor(environment, environment.build_dir);
    WAIT_MS *= run.scenario.wait_factor;
    printf("  Wine prefix from %s, display %s%s\n", run.environment.template_prefix.c_str(),
           run.environment.display.c_str(), run.person_answers ? "" : " (virtual)");
    bool done = create_scenario_prefix(run.environment, "demo", "D", run.scenario, error) || fail(error);
    done = done && copy_tree(drive_dir, run.scenario.drives.at('D')) && run_installer(run, installer, screenshot);
    if (run.driver.pid > 0 && !run.driver.exited) {
        std::vector<std::string> reply;
        std::string ignored;
        driver_exchange(run.driver, "quit", 0, reply, ignored);
    }
    done = done && copy_tree(run.scenario.drives.at('D'), drive_dir);
    remove_scenario_prefix(run.environment, run.scenario, false);
    stop_wine_environment(run.environment);
    return done ? 0 : 1;
}
