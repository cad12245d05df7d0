// One timed run of an installer under Wine, for bench/wine-peer.sh:
//
//   e2e-bench ours|nsis|nsis-silent INSTALLER DRIVE_DIR
//   e2e-bench build
//
// The second prints the build the runs use: "win32" when Wine runs 32-bit
// programs here, else "win64 REASON"; the installers must be made to match.
// A fresh prefix from the end-to-end tests' template (z: removed) on a
// virtual display, with D: mapped to DRIVE_DIR, the bench's own directory;
// the installer is linked (or copied) into C:\e2e and started from D:\.
//   ours: the driver answers Yes to the drive question and the confirmation.
//         pass = from the confirmation's Yes to the success text seen on the
//         status line; whole = start to success text, the time the boxes
//         waited for their answers left out.
//   nsis: an installer of bench/wine-peer.sh, showing only its progress page
//         and closing itself (nsis-silent: started with /S, no window); its
//         section writes how many milliseconds it took to
//         C:\e2e\section-ms.txt. pass = that; whole = start to exit.
// Prints "pass S whole S peak KIB cpu S server-cpu S display-cpu S
// first-box S": the installer process's largest resident set (VmHWM) and
// its CPU time, the CPU time of the prefix's wineserver and of Xvfb, and
// for ours the time from the start until the first box was seen (0 for
// NSIS), which the seal check of a large file would lengthen. Wine starts a 32-bit
// program as a process of its own (our child is start.exe, which waits for
// it), so the installer's figures are read from /proc every few
// milliseconds while it runs. Exit status 0 when the run succeeded.
// E2E_BENCH_TRACE=FILE: the prefix's server writes its request trace to
// FILE (see tests/e2e/README.md, the bench runner).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_client.h"
#include "line_format.h"
#include "wine_session.h"

namespace fs = std::filesystem;

namespace {

const int WAIT_MS = 20000;
const int PASS_WAIT_MS = 900000;  // a slow pass of a large payload
const char* const SUCCESS_END = " has been successfully installed. You can now close this window.";

struct bench_run {
    wine_environment environment;
    scenario_prefix scenario;
    running_program installer;
    running_program driver;
    std::atomic<bool> sampling{true};
    std::atomic<long> peak_kib{0};
    std::atomic<double> cpu_s{0};  // the setup process's user and system time
};

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool fail(const std::string& why)
{
    fprintf(stderr, "e2e-bench: %s\n", why.c_str());
    return false;
}

bool ask(bench_run& run, const std::string& command, std::vector<std::string>& lines, int wait_ms = WAIT_MS)
{
    std::string error;
    return driver_exchange(run.driver, command, wait_ms, lines, error) || fail(error + "\n" + log_tail(run.scenario));
}

// Keeps the last VmHWM and CPU time seen of the setup process until
// sampling ends.
void sample_setup_process(bench_run& run, std::string prefix)
{
    pid_t pid = 0;
    while (run.sampling) {
        if (!pid)
            pid = find_prefix_process(prefix, "setup.exe");
        if (pid) {
            const double cpu = cpu_seconds(pid);
            if (cpu > run.cpu_s)
                run.cpu_s = cpu;
            std::stringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
            std::string line;
            while (std::getline(status, line))
                if (line.compare(0, 6, "VmHWM:") == 0 && atol(line.c_str() + 6) > run.peak_kib)
                    run.peak_kib = atol(line.c_str() + 6);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pid ? 5 : 20));
    }
}

bool status_shows_success(const std::vector<std::string>& controls)
{
    std::vector<std::string> words;
    return controls.size() == 4 && split_line(controls[3], words) && words.size() > 2 &&
           words[2].size() > strlen(SUCCESS_END) &&
           words[2].compare(words[2].size() - strlen(SUCCESS_END), std::string::npos, SUCCESS_END) == 0;
}

bool run_ours(bench_run& run, const std::string& setup, double& pass_s, double& whole_s, double& first_box_s)
{
    std::string error;
    const double started = now_s();
    if (!start_program(run.environment, run.scenario, {setup}, run.scenario.drives.at('D'), false, run.installer,
                       error))
        return fail(error);
    double waiting = 0;  // boxes up, waiting for the driver
    std::vector<std::string> reply;
    for (int question = 0; question < 2; ++question) {
        if (!ask(run, "box " + std::to_string(WAIT_MS), reply))
            return false;
        const double shown = now_s();
        if (question == 0)
            first_box_s = shown - started;
        if (!ask(run, "press yes " + std::to_string(WAIT_MS), reply))
            return false;
        waiting += now_s() - shown;
    }
    const double confirmed = now_s();
    if (!ask(run, "window \"Bench installation\" " + std::to_string(WAIT_MS), reply))
        return false;
    // A reading waits while a pass runs, so the first one after the last
    // pass sees the success text.
    for (;;) {
        if (!ask(run, "controls window", reply, PASS_WAIT_MS))
            return false;
        if (status_shows_success(reply))
            break;
        if (now_s() - confirmed > PASS_WAIT_MS / 1000.0)
            return fail("no success text: " + reply.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double finished = now_s();
    pass_s = finished - confirmed;
    whole_s = finished - started - waiting;
    if (!ask(run, "close " + std::to_string(WAIT_MS), reply) || !wait_for_exit(run.installer, WAIT_MS))
        return fail("the installer did not end after its window was closed");
    return run.installer.exit_status == 0 ||
           fail("the installer ended with status " + std::to_string(run.installer.exit_status));
}

bool run_nsis(bench_run& run, const std::string& setup, bool silent, double& pass_s, double& whole_s)
{
    std::string error;
    const std::string section_file = run.scenario.prefix + "/drive_c/e2e/section-ms.txt";
    const double started = now_s();
    std::vector<std::string> command_line = {setup};
    if (silent)
        command_line.push_back("/S");
    if (!start_program(run.environment, run.scenario, command_line, run.scenario.drives.at('D'), false, run.installer,
                       error))
        return fail(error);
    if (!wait_for_exit(run.installer, PASS_WAIT_MS))
        return fail("the NSIS installer did not end");
    whole_s = now_s() - started;
    if (run.installer.exit_status != 0)
        return fail("the NSIS installer ended with status " + std::to_string(run.installer.exit_status));
    std::ifstream section(section_file);
    long milliseconds = -1;
    if (!(section >> milliseconds) || milliseconds < 0)
        return fail("the NSIS installer wrote no " + section_file);
    pass_s = milliseconds / 1000.0;
    return true;
}

// The installer in C:\e2e: a hard link where the file system allows, so
// that both sides read it from the same page cache the bench warmed.
bool place_installer(const std::string& installer, const std::string& target)
{
    std::error_code code;
    fs::create_hard_link(installer, target, code);
    if (code) {
        code.clear();
        fs::copy_file(installer, target, fs::copy_options::overwrite_existing, code);
    }
    return !code || fail("cannot place " + installer + " in the prefix: " + code.message());
}

bool run_once(bench_run& run, const std::string& side, const std::string& installer, const std::string& drive_dir)
{
    const bool ours = side == "ours";
    std::string error;
    if (!create_scenario_prefix(run.environment, ours ? "bench-ours" : "bench-nsis", "", run.scenario, error))
        return fail(error);
    // The prefix's server traces every request to this file (wineserver
    // -d1), for counting what a run asks of it: counts, unlike times, do
    // not change with the machine's load.
    if (const char* trace = getenv("E2E_BENCH_TRACE"))
        run.scenario.server_trace_path = trace;
    // D: is the bench's directory, which it fills and checks itself.
    std::error_code code;
    fs::create_directory_symlink(fs::absolute(drive_dir), run.scenario.prefix + "/dosdevices/d:", code);
    if (code)
        return fail("cannot map d: " + code.message());
    run.scenario.drives['D'] = fs::absolute(drive_dir).string();
    const std::string windows_dir = run.scenario.prefix + "/drive_c/e2e";
    if (!place_installer(installer, windows_dir + "/setup.exe"))
        return false;
    if (ours) {
        if (!place_installer(run.environment.build_dir + "/tests/e2e/e2e-driver.exe", windows_dir + "/e2e-driver.exe"))
            return false;
        if (!start_program(run.environment, run.scenario, {"C:\\e2e\\e2e-driver.exe"}, run.scenario.prefix + "/drive_c",
                           true, run.driver, error))
            return fail(error);
    }
    double pass_s = 0, whole_s = 0, first_box_s = 0;
    std::thread sampler(sample_setup_process, std::ref(run), run.scenario.prefix);
    const bool done = ours ? run_ours(run, "C:\\e2e\\setup.exe", pass_s, whole_s, first_box_s)
                           : run_nsis(run, "C:\\e2e\\setup.exe", side == "nsis-silent", pass_s, whole_s);
    run.sampling = false;
    sampler.join();
    if (done && run.peak_kib == 0)
        return fail("the installer's process was not found");
    // The CPU the Wine server and the display spent for this run.
    const pid_t server = find_prefix_process(run.scenario.prefix, "wineserver64");
    const double server_cpu = server ? cpu_seconds(server) : 0;
    const double display_cpu = cpu_seconds(run.environment.xvfb_pid);
    if (done)
        printf("pass %.3f whole %.3f peak %ld cpu %.2f server-cpu %.2f display-cpu %.2f first-box %.3f\n", pass_s,
               whole_s, run.peak_kib.load(), run.cpu_s.load(), server_cpu, display_cpu, first_box_s);
    return done;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string side = argc >= 2 ? argv[1] : "";
    if (!((side == "build" && argc == 2) ||
          ((side == "ours" || side == "nsis" || side == "nsis-silent") && argc == 4))) {
        fprintf(stderr, "usage: e2e-bench ours|nsis|nsis-silent INSTALLER DRIVE_DIR\n       e2e-bench build\n");
        return 2;
    }
    bench_run run;
    std::string error;
    // Emulated code says nothing about speed: the bench never times it.
    if (!start_wine_environment(E2E_WIN32_DIR, E2E_WIN64_DIR, E2E_WORK_DIR, wine_use::bench, run.environment, error)) {
        fail(error);
        return 1;
    }
    if (side == "build") {
        if (run.environment.deliverable_not_run.empty())
            printf("win32\n");
        else
            printf("win64 %s\n", run.environment.deliverable_not_run.c_str());
        stop_wine_environment(run.environment);
        return 0;
    }
    // The driver comes from the build the installers were made with.
    const bool done = run_once(run, side, argv[2], argv[3]);
    if (run.driver.pid > 0 && !run.driver.exited) {
        std::vector<std::string> reply;
        std::string ignored;
        driver_exchange(run.driver, "quit", 0, reply, ignored);
    }
    remove_scenario_prefix(run.environment, run.scenario, false);
    stop_wine_environment(run.environment);
    return done ? 0 : 1;
}
