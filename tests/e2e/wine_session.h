// The Linux side of the end-to-end harness: a cached template Wine prefix,
// one virtual display for the run, a fresh prefix per scenario with its own
// drive letters, and the Windows programs started in it.
//
// Safety: every prefix is the harness's own; z: (the whole host file system)
// is removed and only temporary directories are mapped; processes are stopped
// with `wineserver -k` on that prefix, or by the ids of our own children.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "i386_way.h"

// What a run uses Wine for, which decides the builds it may run.
enum class wine_use {
    // The deliverable's own scenarios on the 32-bit build however its code
    // runs, the others on it too when it runs natively, else on the 64-bit one.
    tests,
    // The same, for a run of none of the deliverable's scenarios: where its
    // code is emulated the 32-bit build is not even started (each emulated
    // start costs a minute or more).
    tests_of_the_64_bit_build_when_emulated,
    demo,   // everything on the 32-bit build however its code runs
    bench,  // the 32-bit build only where it runs natively: emulated code is never timed
};

// Run-wide: the programs, the template prefix and the virtual display.
struct wine_environment {
    std::string win32_dir;  // the cross builds holding install.exe and the test programs
    std::string win64_dir;
    // How Wine's 32-bit side runs here; native or emulated, win32_dir's
    // programs ran as 32-bit code in the run's first probe.
    i386_way way = i386_way::none;
    std::string why_not_native;  // when the way is not native: why
    // The build the deliverable's own scenarios run: win32_dir, or win64_dir
    // when this machine cannot run 32-bit code (or E2E_BUILD=win64 asks for it).
    std::string deliverable_dir;
    // The build every other program comes from: deliverable_dir where 32-bit
    // code runs natively (or E2E_BUILD=win32 asks for it), else win64_dir.
    std::string build_dir;
    std::string deliverable_not_run;  // why deliverable_dir is not win32_dir; empty when it is
    std::string work_dir;             // build/e2e: template prefix and scenario directories
    std::string wine64;
    std::string wineserver;
    std::string template_prefix;
    std::string display;  // ":N"
    pid_t xvfb_pid = -1;
};

// Chooses how 32-bit code runs (entering the emulation's namespace when it
// must: call it while the process has one thread), finds the programs, makes
// the template prefix if it is missing, was made by another Wine or lacks the
// 32-bit half that the way needs, starts Xvfb, or uses display (":0") when
// one is given, and chooses the builds: a 32-bit test program of win32_dir is
// started once, and when Wine cannot run it every program comes from
// win64_dir instead. On failure says why in error.
bool start_wine_environment(const std::string& win32_dir, const std::string& win64_dir, const std::string& work_dir,
                            wine_use use, wine_environment& environment, std::string& error,
                            const std::string& display = "");

// How many times longer than natively a program of build_dir takes here:
// every wait on it is multiplied by this.
int wait_factor(const wine_environment& environment, const std::string& build_dir);

// Starts program_path, a build of e2e-sample, as "e2e-sample bits" (it exits
// with its pointer width) in a prefix of its own. reason: empty when it ran
// as 32-bit code, otherwise why not. False, with error, only when the
// harness itself failed.
bool probe_32_bit_code(const wine_environment& environment, const std::string& program_path, std::string& reason,
                       std::string& error);

// "the 32-bit deliverable (build/win32), natively through WoW64", emulated, or
// the 64-bit build: how the programs of build_dir run, for the output of a run.
std::string build_description(const wine_environment& environment, const std::string& build_dir);
void stop_wine_environment(wine_environment& environment);

// A Windows program started in a scenario's prefix.
struct running_program {
    pid_t pid = -1;
    int input_fd = -1;   // its standard input, when piped
    int output_fd = -1;  // its standard output, when piped
    std::string unread;  // output read but not yet returned as a line
    bool exited = false;
    int exit_status = -1;  // valid once exited
};

// One scenario: a prefix copied from the template, drive letters mapped to
// directories of its own, and the programs started in it.
struct scenario_prefix {
    std::string root;                    // everything of the scenario lives below; removed at the end
    std::string prefix;                  // WINEPREFIX
    std::string log_path;                // standard error of every program
    std::map<char, std::string> drives;  // letter -> host directory
    std::string dll_load_order;          // e.g. "comctl32=n,b": added to WINEDLLOVERRIDES of programs started
    // LANG and LC_ALL of every Wine process of the prefix, e.g. "ja_JP.UTF-8":
    // Wine takes each process's ANSI code page from it. Empty: C.UTF-8 (1252).
    std::string locale;
    // Given to every program as E2E_WAIT_FACTOR: the driver's own fixed waits
    // follow the way the scenario's programs run.
    int wait_factor = 1;
    // The prefix's server, started by the first program and kept until the
    // scenario ends (wineserver -p), so that programs started together do
    // not race each other to start it.
    bool server_started = false;
    // When set before the first program starts: the server writes every
    // request it serves (-d1, as WINEDEBUG=+server would) to this file.
    std::string server_trace_path;
    std::vector<pid_t> children;  // every program started in it
    std::vector<int> pipe_fds;    // our ends of their pipes
};

// letters: the drives to map besides the prefix's own c:, e.g. "DEF".
bool create_scenario_prefix(const wine_environment& environment, const std::string& name, const std::string& letters,
                            scenario_prefix& scenario, std::string& error);

// Host path of "C:\..." (the prefix's drive_c) or of a mapped drive's path.
std::string host_path(const scenario_prefix& scenario, const std::string& windows_path);

// Stops every process of the prefix, reaps our children and removes the
// scenario's directories (unless keep_files).
void remove_scenario_prefix(const wine_environment& environment, scenario_prefix& scenario, bool keep_files);

// Starts `wine64 PROGRAM ARGS...` in the prefix with the host directory
// working_directory as current directory (so its drive is the current drive).
// piped: standard input and output are pipes to us; otherwise /dev/null and
// the scenario's log. Standard error always goes to the log.
bool start_program(const wine_environment& environment, scenario_prefix& scenario,
                   const std::vector<std::string>& command_line, const std::string& working_directory, bool piped,
                   running_program& program, std::string& error);

// Bounded waits; false when the time ran out (or the pipe closed).
bool wait_for_exit(running_program& program, int timeout_ms);
bool read_line(running_program& program, int timeout_ms, std::string& line);
bool write_line(running_program& program, const std::string& line);

// Saves a PNG of the virtual display's area at x,y of width by height
// (ImageMagick's import). On failure says why in error.
bool save_screenshot(const wine_environment& environment, int x, int y, int width, int height,
                     const std::string& png_path, std::string& error);

// The last lines of the scenario's log, for failure messages.
std::string log_tail(const scenario_prefix& scenario);

// A file of /proc, read with plain calls: its process may end meanwhile.
std::string read_proc_file(const std::string& path);
// The Linux processes of this prefix (WINEPREFIX in their environment), and
// the one of them named comm (as /proc shows it; 0 when none).
std::vector<pid_t> prefix_processes(const std::string& prefix);
pid_t find_prefix_process(const std::string& prefix, const std::string& comm);
// User and system time of a process or thread so far, in seconds (its stat
// file); -1 when it is gone.
double cpu_seconds(pid_t pid, pid_t thread = 0);

// What every thread of the prefix's processes is doing, for a wait that ran
// out: each thread's state, kernel wait channel and system call, and whether
// it used the processor over a second of watching. A hang of the program
// shows its threads blocked in Wine's server calls or waits; a thread that
// spins while the others wait is the emulator's (or a loop's) doing.
std::string describe_prefix_processes(const scenario_prefix& scenario);

// Empty, or why a wait that ran out is the emulator's doing, not the
// program's: two threads of one emulated process blocked reading the same
// pipe. Each Wine thread waits for the server on a pipe of its own, found
// through its thread data; two threads on one pipe have had their thread
// data swapped, which only the emulation of their segment registers can do
// (each takes the other's wake-ups, and both wait forever).
std::string emulator_hang(const scenario_prefix& scenario);

// One file or directory below a drive, as compared before and after a run.
struct disk_entry {
    char type;  // 'f' file, 'd' directory, 'l' symbolic link
    unsigned mode;
    std::string contents;  // file bytes or link target
    bool operator==(const disk_entry& other) const
    {
        return type == other.type && mode == other.mode && contents == other.contents;
    }
};
using disk_snapshot = std::map<std::string, disk_entry>;  // relative path -> entry

disk_snapshot snapshot_directory(const std::string& directory);
// Lines naming each difference, empty when the snapshots are equal.
std::string describe_differences(const disk_snapshot& before, const disk_snapshot& after);
