/*
 * Runs the installer from its command line and answers, shows and logs what it has to say to the
 * user. Control enters at run_installer_from_command_line, which parses the options, opens the
 * log, hands over to run_installer and turns the recorded exit code into the status returned.
 * Meanwhile startup and the checks call back into prompt_user, set_exit_code, the directory lock
 * and the log check. All share installer_state.run, so the options must be parsed before the first
 * prompt: they decide whether a box appears at all.
 */
#include "unattended.h"

#include "archive.h"
#include "archive_reader.h"
#include "code_page.h"
#include "format_text.h"
#include "name_rules.h"
#include "removal_list.h"
#include "startup.h"
#include "state.h"
#include "texts.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char* mode_name(run_mode mode)
{
    return mode == RUN_QUIET ? "quiet" : mode == RUN_PASSIVE ? "passive" : "interactive";
}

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
    // Static, so the function must not be entered again before it returns; log_line, which calls
    // it, is bound by the same rule.
    static char line[MESSAGE_TEXT_SIZE + 64];
    size_t used = 0;
    for (const char* c = text; *c; ++c) {
        // Room for the longest step, three characters. A last ordinary character leaves used at
        // sizeof line - 3 at most, so the closing CR, LF and zero still fit; a line feed that adds
        // three is followed by another character and so by this check.
        if (used + 3 >= sizeof line) {
            line[used] = '\0';
            platform_write_log(log, line);
            used = 0;
        }
        // "a\nb\n" becomes a, CR LF tab, b, and then the one CR LF written after the loop.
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
        // With /drive:D and C: current, the question for C: gets No and choose_drive goes on to
        // offer the others until D: gets Yes. chosen_drive_present has found D: present
        // beforehand, so that cycle ends.
        return !run.options.drive || offered == run.options.drive ? ANSWER_YES : ANSWER_NO;
    case PROMPT_CONFIRMATION:
        return ANSWER_YES;
    case PROMPT_REMOVAL_ERROR: {
        const uint64_t allowed = static_cast<uint64_t>(run.options.retry_seconds) * 1000;
        // The allowance is one total added up over the calls, not one per file. With /retry:0 the
        // first error is cancelled at once; with 30, errors are retried until 30000 ms have been
        // spent, and a wait begun just below that still runs in full.
        if (run.retried_ms >= allowed)
            return ANSWER_CANCEL;
        const uint64_t start = platform_milliseconds();
        platform_wait(RETRY_PERIOD_MS);
        // Adds the time measured, which can exceed the period asked for.
        run.retried_ms += platform_milliseconds() - start;
        log_line("waited %u ms; retried for %u s of %d s", static_cast<unsigned>(RETRY_PERIOD_MS),
                 static_cast<unsigned>(run.retried_ms / 1000), run.options.retry_seconds);
        return ANSWER_RETRY;
    }
    default:
        return ANSWER_OK;
    }
}

// 64-bit FNV-1a over the directory's named components, each character by
// its folded form: the same key for every spelling Windows takes for it.
uint64_t folded_directory_key(const char* directory)
{
    uint64_t key = 14695981039346656037ull;
    // Mixes in four bytes for each value, lowest first, so a character takes the same width
    // whatever its code.
    const auto mix = [&key](uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            key ^= (value >> shift) & 0xFF;
            key *= 1099511628211ull;
        }
    };
    path_walk walk = walk_path(directory);
    path_component component{};
    while (next_named_component(&walk, &component)) {
        // The separator goes in before each component, so \A\BC and \AB\C are not hashed as the
        // same characters.
        mix('\\');
        for (size_t offset = 0; offset < component.length;) {
            const name_character character = read_name_character(component.start + offset, component.length - offset);
            mix(character.folded);
            // Steps at least one byte, or a character of length 0 would loop forever.
            offset += character.length ? character.length : 1;
        }
    }
    return key;
}

// The name holds no drive letter, since the lock is taken before the drive is chosen: two runs for
// the same directory on different drives also exclude each other. A lock that cannot be made does
// not stop the installation; only a busy one returns false.
bool lock_directory(const char* directory)
{
    char name[64];
    format_text(name, sizeof name, "ProductInstaller.%016llx",
                static_cast<unsigned long long>(folded_directory_key(directory)));
    switch (platform_lock_instance(name)) {
    case INSTANCE_LOCKED:
        return true;
    case INSTANCE_NO_LOCK:
        log_line("no lock could be made for %s; going on without it", directory);
        return true;
    case INSTANCE_BUSY:
        break;
    }
    return false;
}

// The drive letter and drive-relative path of an absolute "X:\..." path; 0
// for one on no lettered drive.
char drive_of(const char* absolute, const char** relative)
{
    const char letter =
        absolute[0] >= 'a' && absolute[0] <= 'z' ? static_cast<char>(absolute[0] - 'a' + 'A') : absolute[0];
    // "c:\log.txt" gives C and "\log.txt"; "\\server\share" gives 0 and leaves relative untouched.
    // The tests run left to right, so a short string is not read past its zero.
    if (letter < 'A' || letter > 'Z' || absolute[1] != ':' || !is_path_separator(absolute[2]))
        return 0;
    *relative = absolute + 2;
    return letter;
}

// Compares volume and file index instead of paths, so a file is found under another of its names,
// such as a hard link. The list must still be in memory.
bool listed_for_removal(const entry_identity& identity)
{
    const installer_state_record& state = installer_state;
    uint32_t offset = 0;
    for (int32_t count = 0; count < state.entry_count; ++count) {
        const removal_entry entry = read_removal_entry(state.list_buffer, offset);
        if (entry.marker == ENTRY_FILE && entry.identity.volume == identity.volume &&
            entry.identity.index == identity.index)
            return true;
        offset += entry.size;
    }
    return false;
}

// The notice of a command line, shown before anything else: its caption is
// the empty one of the notices before the archive is read.
int command_line_notice(const char* reason, const char* fault)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, INVALID_COMMAND_LINE_FORMAT, fault, reason);
    return prompt_user(state.message_text, "", PROMPT_ERROR_NOTICE);
}

// True also when no log was asked for. On failure the exit code it sets keeps the caller from
// installing.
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
    // With 12 entries listed and 5 processed, this logs 5 removed and 7 left; a run that got
    // nowhere near the removal has no such line.
    if (state.entry_count || state.processed_count || state.run.written || state.finished_flag)
        log_line("removed %d, left %d, written %d", static_cast<int>(state.processed_count),
                 static_cast<int>(state.entry_count - state.processed_count), static_cast<int>(state.run.written));
    const char* outcome = code == EXIT_INSTALLED                       ? "installed"
                          : state.processed_count || state.run.written ? "stopped after the first change on the drive"
                                                                       : "nothing has been changed";
    if (status == code)
        log_line("end: %s, exit code %d", outcome, code);
    else
        log_line("end: %s (%d), exit code %d", outcome, code, status);
}

}  // namespace

bool is_unattended()
{
    return installer_state.run.options.mode != RUN_INTERACTIVE;
}

int prompt_user(const char* text, const char* caption, unsigned style, char offered)
{
    log_line("box: %s", text);
    // The box is logged before it is shown, so the log already holds the question while the user
    // is deciding.
    const int answer = is_unattended() ? unattended_answer(style, offered) : platform_prompt(text, caption, style);
    log_line("answer: %s%s", answer_name(answer), is_unattended() ? " (unattended)" : "");
    return answer;
}

// The first code set wins. Set the specific code where the failure is found: the general one at
// the end of the run then changes nothing.
void set_exit_code(int code)
{
    if (installer_state.run.exit_code == EXIT_CODE_UNSET)
        installer_state.run.exit_code = code;
}

void log_line(const char* format, ...)
{
    if (!installer_state.run.log)
        return;
    // A separate buffer, because the arguments often point into message_text; vsnprintf cuts a
    // longer line.
    static char text[MESSAGE_TEXT_SIZE + LOG_PATH_SIZE + 64];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    write_log_entry(text);
}

// Needs the header loaded and the caption formatted. Without a recreate directory only the target
// is locked.
bool hold_installation_lock()
{
    installer_state_record& state = installer_state;
    const archive_header& header = state.header;
    if (lock_directory(header.target_directory) &&
        (!has_recreate_directory(header.recreate_flag) || lock_directory(header.recreate_directory)))
        return true;
    set_exit_code(EXIT_ANOTHER_RUNNING);
    format_text(state.message_text, sizeof state.message_text, ANOTHER_INSTALLATION_FORMAT, header.product_name);
    prompt_user(state.message_text, state.window_caption, PROMPT_ERROR_NOTICE);
    return false;
}

bool log_lies_outside()
{
    installer_state_record& state = installer_state;
    run_record& run = state.run;
    if (!run.log)
        return true;
    const char* relative = nullptr;
    const archive_header& header = state.header;
    // relative stays null when drive_of returns 0, but that never equals a chosen drive's letter,
    // so lies_within is not reached then.
    const bool by_path =
        drive_of(run.log_path, &relative) == state.drive_letter &&
        (lies_within(relative, header.target_directory) ||
         (has_recreate_directory(header.recreate_flag) && lies_within(relative, header.recreate_directory)));
    // The path test misses a log reached by another name, which the list's identities catch. Call
    // this once the list is filled and before the first deletion.
    if (!by_path && !listed_for_removal(run.log_identity))
        return true;
    set_exit_code(EXIT_LOG_FAILURE);
    format_text(state.message_text, sizeof state.message_text, LOG_INSIDE_FORMAT, run.log_path);
    return refuse_installation();
}

int run_installer_from_command_line(const char* line, const char* exact_line, void (*run_installation)(void* context),
                                    void* context)
{
    installer_state_record& state = installer_state;
    run_record& run = state.run;
    const code_page* page = find_code_page(platform_ansi_code_page());
    // Only the name functions get the 1252 fallback; the parser below receives page as found, null
    // when there are no tables.
    set_name_code_page(page ? page : find_code_page(1252));
    char fault[PATH_LENGTH + 1];
    const char* reason = nullptr;
    const bool valid = parse_command_line(line, exact_line, page, &run.options, fault, sizeof fault, &reason);
    // Opened even when the command line is invalid, so that the refusal is logged too.
    if (open_log())
        log_line("start: installer %s, %s, command line: %s", INSTALLER_VERSION, mode_name(run.options.mode), line);
    if (!valid) {
        set_exit_code(EXIT_INVALID_COMMAND_LINE);
        command_line_notice(reason, fault);
    } else if (run.options.usage && run.exit_code == EXIT_CODE_UNSET) {
        prompt_user(USAGE_TEXT, "", PROMPT_INFORMATION);
        set_exit_code(EXIT_INSTALLED);
    } else if (run.exit_code == EXIT_CODE_UNSET) {
        run.file_refused = run_installer(run_installation, context) == STARTUP_REFUSED;
        // finished_flag decides, because STARTUP_CONFIRMED only means that run_installation
        // returned.
        set_exit_code(state.finished_flag ? EXIT_INSTALLED : EXIT_INSTALL_FAILURE);
    }
    const int code = run.exit_code;
    // An interactive run returns 0 for other failures, already shown in a box: if another
    // installation is running it returns 0, where a quiet run returns EXIT_ANOTHER_RUNNING.
    const int status = is_unattended() || code == EXIT_INVALID_COMMAND_LINE || code == EXIT_LOG_FAILURE ? code : 0;
    log_outcome(code, status);
    if (run.log)
        platform_close_log(run.log);
    // Makes a later log_line do nothing instead of using the closed log.
    run.log = nullptr;
    return status;
}
