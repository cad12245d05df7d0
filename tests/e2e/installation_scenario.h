// Whole installations under Wine, as several scenario files run them: the
// installer started beside the driver, every box answered, the progress
// window read as the user sees it, and the disk compared with the archive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "installer_scenarios.h"
#include "line_format.h"
#include "test_support.h"

const char* const INSTALLER = "install.exe";
const char* const DRIVER = "tests/e2e/e2e-driver.exe";

const unsigned long ATTRIBUTE_READONLY = 0x1;
const unsigned long ATTRIBUTE_HIDDEN = 0x2;

const char* const RED = "0x00ff";
const char* const NAVY = "0x800000";

// The main window as the driver reads it: the platform adds the caption
// (WS_CAPTION) and WS_CLIPSIBLINGS to the window's own 0x100A0000, and the
// edge (WS_EX_WINDOWEDGE) to WS_EX_TOPMOST.
const char* const MAIN_WINDOW_STYLES = "style=0x14ca0000 exstyle=0x0108 size=844,170";

inline std::string drive_path(char drive, const std::string& path)
{
    return std::string(1, drive) + ":" + path;
}

// The controls of the progress window as the driver lists them. The bars
// are created with WS_EX_TOPMOST, which the platform keeps for top-level
// windows only; an unthemed progress bar gives itself WS_EX_STATICEDGE.
inline std::string bar_line(int y, int position, const std::string& colour)
{
    return "control \"msctls_progress32\" \"\" id=0 style=0x50000000 exstyle=0x20000 visible=1 rect=20," +
           std::to_string(y) + ",794,20 pos=" + std::to_string(position) + " range=0,100 color=" + colour;
}

inline std::string status_line(const std::string& text)
{
    return "control \"Static\" " + quoted(text) + " id=0 style=0x50000000 exstyle=0x0000 visible=1 rect=20,100,794,40";
}

inline std::vector<std::string> finished_controls(const archive_contents& contents)
{
    return {"controls 3", bar_line(20, 100, NAVY), bar_line(60, 100, NAVY), status_line(success_text(contents))};
}

// The text of a control line ("control "CLASS" "TEXT" ...").
inline std::string control_text(const std::string& line)
{
    std::vector<std::string> words;
    return split_line(line, words) && words.size() > 2 ? words[2] : "";
}

// The archive's files as a source tree for mkinstall, below directory.
inline void write_product_sources(const archive_contents& contents, const std::string& directory)
{
    for (const archive_record& file : contents.records) {
        std::string relative = file.name.substr(contents.target_directory.size() + 1);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        write_file(directory + "/" + relative, file.data);
    }
}

class InstallationScenario : public E2eScenario {
protected:
    // The build whose install.exe runs: empty for the build every scenario
    // runs, or another build directory.
    std::string installer_build;

    // An earlier installation in the target directory, with every shape the
    // removal pass meets, and files beside it that must stay.
    void fill_existing_installation(const archive_contents& contents, char drive)
    {
        const std::string target = host_path(scenario, drive_path(drive, contents.target_directory));
        std::filesystem::create_directories(target + "/bin/old/deeper");
        std::filesystem::create_directories(target + "/empty");
        std::ofstream(target + "/bin/old/deeper/old.dll") << "old library";
        std::ofstream(target + "/readme.txt") << "old readme";
        std::ofstream(target + "/read-only.txt") << "old and read-only";
        std::ofstream(target + "/hidden.txt") << "old and hidden";
        std::ofstream(host_path(scenario, drive_path(drive, contents.target_directory + "\\vieux \xe9t\xe9.txt")))
            << "old";
        std::ofstream(host_path(scenario, drive_path(drive, "\\unrelated.txt"))) << "unrelated";
        std::filesystem::create_directories(host_path(scenario, drive_path(drive, contents.target_directory + " 2")));
        std::ofstream(host_path(scenario, drive_path(drive, contents.target_directory + " 2\\kept.txt"))) << "kept";
    }

    // Read-only and hidden as Windows sees them; needs the driver.
    void mark_existing_files(const archive_contents& contents, char drive)
    {
        const struct {
            const char* name;
            unsigned long bits;
        } marks[] = {{"\\read-only.txt", ATTRIBUTE_READONLY}, {"\\hidden.txt", ATTRIBUTE_HIDDEN}};
        for (const auto& mark : marks) {
            const std::string path = drive_path(drive, contents.target_directory + mark.name);
            const std::vector<std::string> reply =
                driver_command("attributes " + quoted(path) + " " + std::to_string(mark.bits));
            ASSERT_EQ(reply.size(), 1u);
            const unsigned long attributes = strtoul(reply[0].c_str() + strlen("attributes "), nullptr, 16);
            ASSERT_EQ(attributes & mark.bits, mark.bits) << path << ": " << reply[0];
        }
    }

    // Starts the installer from drive's root with the driver beside it.
    void start_installer(const archive_contents& contents, char drive, running_program& installer)
    {
        ASSERT_NO_FATAL_FAILURE(start_installer_file(installer_bytes(contents, installer_build), drive, installer));
    }

    void start_installer_file(const std::string& bytes, char drive, running_program& installer,
                              const std::string& current_directory = "\\")
    {
        ASSERT_NO_FATAL_FAILURE(write_windows_file("C:\\e2e\\setup.exe", bytes));
        ASSERT_NO_FATAL_FAILURE(start_windows_program({"C:\\e2e\\setup.exe"}, drive, installer, current_directory));
        ASSERT_NO_FATAL_FAILURE(start_driver());
    }

    // What a vendor ships: the deliverable with the archive, sealed, then
    // signed by osslsigncode with a throw-away certificate.
    std::string signed_installer_bytes(const archive_contents& contents)
    {
        const temp_tree work = make_temp_tree();
        signing_identity identity;
        std::string signed_bytes;
        if (make_signing_identity(work.path, &identity)) {
            write_file(work.path + "/sealed.exe",
                       build_installer_bytes(read_file(built_program(INSTALLER)), contents, true));
            if (sign_file(identity, work.path + "/sealed.exe", work.path + "/signed.exe").exit_status == 0 &&
                verify_signature(identity, work.path + "/signed.exe").exit_status == 0)
                signed_bytes = read_file(work.path + "/signed.exe");
        }
        remove_tree(work.path);
        return signed_bytes;
    }

    void answer(const expected_box& box)
    {
        SCOPED_TRACE("box " + quoted(box.text) + " -> " + box.answer);
        ASSERT_NO_FATAL_FAILURE(answer_box(box.style, box.caption, box.text, box.answer));
    }

    // The main window: its class and title are the caption, its styles and
    // outer size the installer's, its client area holds the controls, and
    // its process is the build that was meant to run.
    std::string expect_main_window(const archive_contents& contents)
    {
        const std::vector<std::string> window = driver_command("window " + quoted(caption_for(contents)));
        if (window.size() != 1)
            return "";
        // The class is the caption, cut to the 255 bytes Windows allows.
        const std::string expected_head = "window " + quoted(caption_for(contents).substr(0, 255)) + " " +
                                          quoted(caption_for(contents)) + " " + MAIN_WINDOW_STYLES;
        EXPECT_EQ(window[0].substr(0, window[0].find(" client=")), expected_head);
        EXPECT_EQ(line_fields(window[0])["bits"], build_bits(installer_build))
            << "the installer that ran: " << window[0];
        int client_width = 0, client_height = 0;
        EXPECT_EQ(sscanf(line_fields(window[0])["client"].c_str(), "%d,%d", &client_width, &client_height), 2);
        // The frame takes a few pixels a side and the caption bar; the
        // controls reach x 814 and y 140, with 20 pixels' margin at the left.
        EXPECT_TRUE(client_width >= 834 && client_width < 844 && client_height >= 140 && client_height < 170)
            << window[0];
        return window[0];
    }

    // Waits until the status line shows text, then reads the controls. A
    // reading begun during a pass can see the bars from before its end, so
    // the one returned is taken after the text was seen.
    std::vector<std::string> wait_for_status(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e_wait_ms());
        for (;;) {
            const std::vector<std::string> controls = driver_command("controls window");
            if (controls.size() != 4)
                return controls;
            if (control_text(controls[3]) == text)
                return driver_command("controls window");
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the status line did not become " << quoted(text) << " within " << e2e_wait_ms()
                              << " ms; it shows " << quoted(control_text(controls[3]));
                return controls;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Yes to the current drive and to the confirmation; the window then
    // shows both bars navy at 100 and the success text. window: the
    // driver's description of it.
    void install_to_the_end(const archive_contents& contents, char drive, std::string& window)
    {
        ASSERT_NO_FATAL_FAILURE(answer(current_drive_prompt(contents, drive, "yes")));
        ASSERT_NO_FATAL_FAILURE(answer(confirmation_prompt(contents, drive, "yes")));
        window = expect_main_window(contents);
        ASSERT_FALSE(window.empty());
        EXPECT_EQ(wait_for_status(success_text(contents)), finished_controls(contents));
    }

    void close_window_and_expect_status_zero(running_program& installer)
    {
        ASSERT_EQ(driver_command("close"), std::vector<std::string>{"closed"});
        ASSERT_EQ(driver_command("gone " + std::to_string(e2e_wait_ms())), std::vector<std::string>{"gone"});
        ASSERT_NO_FATAL_FAILURE(expect_exit_status(installer, 0));
    }

    // The target directory holds exactly the archive's files and their
    // directories, byte for byte; nothing outside it changed.
    void expect_installed(const archive_contents& contents, char drive, const disk_snapshot& drive_before)
    {
        const std::string drive_root = scenario.drives.at(drive);
        const std::string target = host_path(scenario, drive_path(drive, contents.target_directory));
        disk_snapshot expected;
        for (const archive_record& file : contents.records) {
            std::filesystem::path path =
                std::filesystem::path(host_path(scenario, drive_path(drive, file.name))).lexically_relative(target);
            expected[path.string()] = {'f', 0, file.data};
            for (path = path.parent_path(); !path.empty(); path = path.parent_path())
                expected[path.string()] = {'d', 0, ""};
        }
        EXPECT_EQ(describe_differences(expected, without_modes(snapshot_directory(target))), "")
            << "the target directory is not the archive's";

        const std::string target_relative = std::filesystem::path(target).lexically_relative(drive_root).string();
        EXPECT_EQ(describe_differences(outside(drive_before, target_relative),
                                       outside(snapshot_directory(drive_root), target_relative)),
                  "")
            << "something outside the target directory changed";
    }

    static disk_snapshot without_modes(disk_snapshot snapshot)
    {
        for (auto& entry : snapshot)
            entry.second.mode = 0;
        return snapshot;
    }

    static disk_snapshot outside(const disk_snapshot& snapshot, const std::string& directory)
    {
        disk_snapshot kept;
        for (const auto& [path, entry] : snapshot)
            if (path != directory && path.compare(0, directory.size() + 1, directory + "/") != 0)
                kept[path] = entry;
        return kept;
    }
};
