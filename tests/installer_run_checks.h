// What holds once an installation run through the logic has ended: for the
// tests that run it in this process, with the fault layer linked in.
#pragma once

#include "install_worker.h"
#include "platform_faults.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// Nothing more happens: later ticks show nothing and change no file.
inline void expect_later_ticks_do_nothing(const std::vector<std::string>& lines, const std::string& drive)
{
    const std::vector<std::string> before = lines;
    const std::map<std::string, std::string> disk = files_of_tree(drive);
    install_tick();
    install_tick();
    EXPECT_EQ(lines, before);
    EXPECT_EQ(files_of_tree(drive), disk);
    EXPECT_EQ(installer_state.busy_flag, 1);
}

// Ended by an error: the list released, no output file left open.
inline void expect_aborted(const std::vector<std::string>& lines, const std::string& drive)
{
    EXPECT_EQ(installer_state.abort_flag, 1);
    EXPECT_EQ(installer_state.finished_flag, 0);
    EXPECT_EQ(installer_state.list_buffer, nullptr);
    EXPECT_EQ(posix_open_output_files(), 0);
    expect_later_ticks_do_nothing(lines, drive);
}
