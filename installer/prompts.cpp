#include "prompts.h"

#include "format_text.h"
#include "state.h"

#include <cstdarg>
#include <cstdio>

namespace {

const char* answer_name(int answer)
{
    switch (answer) {
    case ANSWER_OK:
        return "OK";
    case ANSWER_CANCEL:
        return "Cancel";
    case ANSWER_RETRY:
        return "Retry";
    case ANSWER_YES:
        return "Yes";
    case ANSWER_NO:
        return "No";
    default:
        return "none (the box could not be shown)";
    }
}

// A line of the log: the local time, the text with its further lines
// tab-indented, CRLF. A write that fails stops nothing.
void write_log_entry(const char* text)
{
    log_file* log = installer_state.run.log;
    if (!log)
        return;
    char time[64];
    platform_local_time(time, sizeof time);
    platform_write_log(log, time);
    platform_write_log(log, " ");
    static char line[MESSAGE_TEXT_SIZE + 64];
    size_t used = 0;
    for (const char* c = text; *c; ++c) {
        if (used + 3 >= sizeof line) {
            line[used] = '\0';
            platform_write_log(log, line);
            used = 0;
        }
        if (*c == '\n') {
            if (!c[1])
                break;  // the texts' last line feed ends the entry
            line[used++] = '\r';
            line[used++] = '\n';
            line[used++] = '\t';
        } else {
            line[used++] = *c;
        }
    }
    line[used++] = '\r';
    line[used++] = '\n';
    line[used] = '\0';
    platform_write_log(log, line);
}

// The answer an unattended run gives: never a question left open.
int unattended_answer(unsigned style, char offered)
{
    run_record& run = installer_state.run;
    switch (style) {
    case PROMPT_DRIVE_QUESTION:
        return !run.options.drive || offered == run.options.drive ? ANSWER_YES : ANSWER_NO;
    case PROMPT_CONFIRMATION:
        return ANSWER_YES;
    case PROMPT_REMOVAL_ERROR: {
        const uint64_t allowed = static_cast<uint64_t>(run.options.retry_seconds) * 1000;
        if (run.retried_ms >= allowed)
            return ANSWER_CANCEL;
        const uint64_t start = platform_milliseconds();
        platform_wait(RETRY_PERIOD_MS);
        run.retried_ms += platform_milliseconds() - start;
        log_line("waited %u ms; retried for %u s of %d s", static_cast<unsigned>(RETRY_PERIOD_MS),
                 static_cast<unsigned>(run.retried_ms / 1000), run.options.retry_seconds);
        return ANSWER_RETRY;
    }
    default:
        return ANSWER_OK;
    }
}

}  // namespace

bool is_unattended()
{
    return installer_state.run.options.mode != RUN_INTERACTIVE;
}

int prompt_user(const char* text, const char* caption, unsigned style, char offered)
{
    log_line("box: %s", text);
    const int answer = is_unattended() ? unattended_answer(style, offered) : platform_prompt(text, caption, style);
    log_line("answer: %s%s", answer_name(answer), is_unattended() ? " (unattended)" : "");
    return answer;
}

void set_exit_code(int code)
{
    if (installer_state.run.exit_code == EXIT_CODE_UNSET)
        installer_state.run.exit_code = code;
}

void log_line(const char* format, ...)
{
    if (!installer_state.run.log)
        return;
    static char text[MESSAGE_TEXT_SIZE + LOG_PATH_SIZE + 64];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    write_log_entry(text);
}
