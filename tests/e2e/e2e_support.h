// What every end-to-end scenario shares: the run-wide Wine environment (set
// up once, before the first test), and a fixture that gives each test its own
// prefix, starts Windows programs in it, talks to the driver and cleans up.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_writer.h"
#include "driver_client.h"
#include "wine_session.h"

// The run-wide environment: how 32-bit code runs, which builds run
// (deliverable_dir, build_dir) and why the 32-bit one does not, when it does not.
const wine_environment& e2e_environment();

// Whether the test (its full name, "SUITE.NAME") is one of the scenarios the
// 32-bit deliverable must pass wherever its code runs, emulated included.
bool runs_the_deliverable(const std::string& test_name);
// The gtest filter of those scenarios (part "deliverable") or of the others
// ("others"); empty for another part.
std::string e2e_part_filter(const std::string& part);

// Bounded wait for anything a scenario waits on, multiplied by the factor of
// the way the scenario's programs run (emulated 32-bit code is much slower).
int e2e_wait_ms();

// The text of the MessageBoxA style value as the driver reports it.
std::string style_text(unsigned style);

class E2eScenario : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh prefix with these drive letters mapped besides c:; fails the
    // test when a cross-built program it needs is missing.
    void create_prefix(const std::string& letters, const std::vector<std::string>& needed_programs);

    // The "bits" the driver reports of a window of a program of build_dir
    // (default: the build that runs): 32 for the 32-bit build, through WoW64.
    std::string build_bits(const std::string& build_dir = "") const;

    // The build this scenario's programs come from: the deliverable's, or the
    // run's for the others.
    std::string scenario_build;

    // Host path of a program of the build that runs, e.g. "install.exe".
    std::string built_program(const std::string& relative_path) const;

    // Copies a program of the build that runs into C:\e2e and returns its Windows path.
    std::string install_test_program(const std::string& relative_path);

    // An installer file: install.exe of the build that runs (or of build_dir)
    // with this archive appended.
    std::string installer_bytes(const archive_contents& contents, const std::string& build_dir = "") const;
    // Writes bytes to a file of the prefix, e.g. "C:\e2e\setup.exe".
    void write_windows_file(const std::string& windows_path, const std::string& bytes);

    // Starts a Windows program with its working directory on drive current_drive.
    // In current_directory (drive-relative) of current_drive.
    void start_windows_program(const std::vector<std::string>& command_line, char current_drive,
                               running_program& program, const std::string& current_directory = "\\");

    // Every Wine process started from now on runs in this locale, e.g.
    // "ja_JP.UTF-8", in which Wine must give the ANSI code page code_page;
    // names convert to and from the host's UTF-8 in that code page until the
    // test ends. Fails when the host lacks the locale (scripts/deps makes it).
    void use_locale(const std::string& locale, unsigned code_page);

    // Starts the driver and checks the code page the texts are compared in:
    // the one the installer, started in the same locale, got too.
    void start_driver();
    // One command; the reply line (more lines for "controls"). Failing on
    // an "error" reply or no reply in time, with the Wine log attached.
    std::vector<std::string> driver_command(const std::string& command, int wait_ms = e2e_wait_ms());

    // Waits for the next message box, checks it byte for byte and answers it.
    void answer_box(unsigned style, const std::string& caption, const std::string& text, const std::string& answer);

    void expect_exit_status(running_program& program, int status);

    // Every mapped drive, compared before and after a run.
    std::map<char, disk_snapshot> snapshot_drives() const;
    void expect_drives_unchanged(const std::map<char, disk_snapshot>& before) const;

    // Saves a PNG of the window a "window" reply describes (its size= and
    // at= fields) as build/e2e/FILE_NAME; returns its path.
    std::string save_window_screenshot(const std::string& window_reply, const std::string& file_name);

    std::string failure_context() const;

    scenario_prefix scenario;
    unsigned ansi_code_page = 1252;  // what Wine must give the programs of the scenario
    running_program driver;
    bool driver_started = false;
    // Why the emulator hung this scenario (emulator_hang), once seen: every
    // later wait of the scenario fails at once instead of running out.
    mutable std::string emulator_hung;
};
