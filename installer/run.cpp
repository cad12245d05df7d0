#include "run.h"

#include "code_page.h"
#include "command_line.h"
#include "format_text.h"
#include "name_rules.h"
#include "prompts.h"
#include "startup.h"
#include "state.h"
#include "texts.h"

namespace {

const char* mode_name(const command_line_options& options)
{
    const run_mode mode = options.mode;
    if (options.uninstall)
        return mode == RUN_QUIET ? "uninstall, quiet" : mode == RUN_PASSIVE ? "uninstall, passive" : "uninstall";
    return mode == RUN_QUIET ? "quiet" : mode == RUN_PASSIVE ? "passive" : "interactive";
}

// The notice of a command line, shown before anything else: its caption is
// the empty one of the notices before the archive is read.
int command_line_notice(const char* reason, const char* fault)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, INVALID_COMMAND_LINE_FORMAT, fault, reason);
    return prompt_user(state.message_text, "", PROMPT_ERROR_NOTICE);
}

bool open_log()
{
    installer_state_record& state = installer_state;
    run_record& run = state.run;
    if (!run.options.log_path[0])
        return true;
    run.log = platform_open_log(run.options.log_path, run.log_path, sizeof run.log_path, &run.log_identity);
    if (run.log)
        return true;
    format_text(state.message_text, sizeof state.message_text, LOG_NOT_OPENED_FORMAT, run.options.log_path);
    set_exit_code(EXIT_LOG_FAILURE);
    prompt_user(state.message_text, "", PROMPT_ERROR_NOTICE);
    return false;
}

// The last lines: what was done, and the code it ends with.
void log_outcome(int code, int status)
{
    const installer_state_record& state = installer_state;
    if (state.entry_count || state.processed_count || state.run.written || state.finished_flag)
        log_line("removed %d, left %d, written %d", static_cast<int>(state.processed_count),
                 static_cast<int>(state.entry_count - state.processed_count), static_cast<int>(state.run.written));
    const char* done = state.run.options.uninstall ? "uninstalled" : "installed";
    const char* outcome = code == EXIT_INSTALLED                       ? done
                          : state.processed_count || state.run.written ? "stopped after the first change on the drive"
                                                                       : "nothing has been changed";
    if (status == code)
        log_line("end: %s, exit code %d", outcome, code);
    else
        log_line("end: %s (%d), exit code %d", outcome, code, status);
}

}  // namespace

int run_installer_from_command_line(const char* line, const char* exact_line, void (*run_installation)(void* context),
                                    void* context)
{
    installer_state_record& state = installer_state;
    run_record& run = state.run;
    const code_page* page = find_code_page(platform_ansi_code_page());
    set_name_code_page(page ? page : find_code_page(1252));
    char fault[PATH_LENGTH + 1];
    const char* reason = nullptr;
    const bool valid = parse_command_line(line, exact_line, page, &run.options, fault, sizeof fault, &reason);
    if (open_log())
        log_line("start: installer %s, %s, command line: %s", INSTALLER_VERSION, mode_name(run.options), line);
    if (!valid) {
        set_exit_code(EXIT_INVALID_COMMAND_LINE);
        command_line_notice(reason, fault);
    } else if (run.options.usage && run.exit_code == EXIT_CODE_UNSET) {
        prompt_user(USAGE_TEXT, "", PROMPT_INFORMATION);
        set_exit_code(EXIT_INSTALLED);
    } else if (run.exit_code == EXIT_CODE_UNSET) {
        run.file_refused = run_installer(run_installation, context) == STARTUP_REFUSED;
        set_exit_code(state.finished_flag ? EXIT_INSTALLED : EXIT_INSTALL_FAILURE);
    }
    const int code = run.exit_code;
    const int status = is_unattended() || code == EXIT_INVALID_COMMAND_LINE || code == EXIT_LOG_FAILURE ? code : 0;
    log_outcome(code, status);
    if (run.log)
        platform_close_log(run.log);
    run.log = nullptr;
    return status;
}
