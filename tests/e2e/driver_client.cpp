/*
 * Sends one command line to the driver process and gathers the reply, whose first line decides
 * whether it failed, is complete or announces more lines. The long wait for that first line can be
 * cut into slices so that a caller's check may end it early. The parsing helpers then work on
 * reply lines already read.
 */
#include "driver_client.h"

#include <cstdio>
#include <cstdlib>

#include "line_format.h"

namespace {

const int HANG_LOOK_MS = 5000;

// read_line, asking hung between slices of the wait.
bool read_reply_line(running_program& driver, int wait_ms, std::string& line, std::string (*hung)(void*), void* context,
                     std::string& hang)
{
    for (int waited = 0; hung && waited + HANG_LOOK_MS < wait_ms; waited += HANG_LOOK_MS) {
        if (read_line(driver, HANG_LOOK_MS, line))
            return true;
        // The check runs only while nothing unread is buffered. A non-empty hang tells the caller
        // that the check, not the timeout, ended the wait.
        if (driver.unread.empty() && !(hang = hung(context)).empty())
            return false;
    }
    return read_line(driver, wait_ms, line);
}

}  // namespace

bool driver_exchange(running_program& driver, const std::string& command, int wait_ms, std::vector<std::string>& lines,
                     std::string& error, std::string (*hung)(void* context), void* context)
{
    const int reply_ms = wait_ms + 10000;  // the driver's own wait comes first
    lines.assign(1, "");
    std::string hang;
    if (!write_line(driver, command) || !read_reply_line(driver, reply_ms, lines[0], hung, context, hang)) {
        error = hang.empty()
                    ? "the driver gave no answer to \"" + command + "\" within " + std::to_string(reply_ms) + " ms"
                    : "the driver gave no answer to \"" + command + "\": " + hang;
        lines.clear();
        return false;
    }
    // The error line stays in lines, so a caller can still print it.
    if (lines[0].compare(0, 5, "error") == 0) {
        error = "driver: " + command + " -> " + lines[0];
        return false;
    }
    // "controls 3" gives count 3 and four lines in all; each further line gets the full reply_ms.
    if (lines[0].compare(0, 9, "controls ") == 0) {
        const int count = atoi(lines[0].c_str() + 9);
        lines.resize(1 + static_cast<size_t>(count));
        for (int i = 1; i <= count; ++i)
            if (!read_line(driver, reply_ms, lines[static_cast<size_t>(i)])) {
                error = "the driver's list of controls ended early";
                return false;
            }
    }
    return true;
}

std::map<std::string, std::string> line_fields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::vector<std::string> words;
    split_line(line, words);
    // Splits at the first '=', so "a=b=c" gives a: "b=c"; a repeated key keeps its last value.
    for (const std::string& word : words) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos)
            fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

bool window_area(const std::string& window_reply, int& x, int& y, int& width, int& height)
{
    std::map<std::string, std::string> fields = line_fields(window_reply);
    // A missing field reads as an empty string, which sscanf cannot match. x and y may be set even
    // when the result is false.
    return sscanf(fields["at"].c_str(), "%d,%d", &x, &y) == 2 &&
           sscanf(fields["size"].c_str(), "%d,%d", &width, &height) == 2 && width > 0 && height > 0;
}
