// The runner's end of the driver's protocol (see driver.cpp): one command
// out, its reply lines back, within a bounded time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wine_session.h"

// Sends command and reads the reply: one line, or for "controls" the count
// line and the lines it announces. False, with why in error, when no full
// reply came within wait_ms plus a margin for the driver's own wait, or the
// reply is an "error" line.
// hung, when given, is asked every few seconds of the wait: when it names a
// hang (a non-empty reason), the wait ends there with that reason.
bool driver_exchange(running_program& driver, const std::string& command, int wait_ms, std::vector<std::string>& lines,
                     std::string& error, std::string (*hung)(void* context) = nullptr, void* context = nullptr);

// The key=value words of a driver's line ("style=0x14ca0000" -> style: 0x14ca0000).
std::map<std::string, std::string> line_fields(const std::string& line);

// The screen area of the window a "window" reply describes (its at= and
// size= fields); false when the reply has none.
bool window_area(const std::string& window_reply, int& x, int& y, int& width, int& height);
