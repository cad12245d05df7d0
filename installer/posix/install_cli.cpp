// install-cli: runs the installer's own logic on Linux, over directories that
// stand for drives, printing every prompt and progress update as one line.
//
//   install-cli --drives DIR [--current LETTER] [--codepage N] [--answers LIST]
//               [--command-line ARGUMENTS] INSTALLER
//
// After the confirmation it runs the whole installation: a loop stands in
// for the progress window's timer and calls install_tick, and every bar and
// status update prints as `bar removal|copy red|navy POS` and `status "TEXT"`.
//
// --command-line gives the installer's own command line (/quiet, /passive,
// /drive:X, /log:FILE, ...), read by the installer's parser; the last line
// then tells the exit code the installer would end with, which a host
// status cannot hold (1603).
//
// Exit status: 0 when the success text was shown, 1 when the user cancelled
// or the installation aborted, 2 for a usage error (an invalid command line
// included), 3 for a refused file.
#include "ansi_names.h"
#include "code_page.h"
#include "escaped_text.h"
#include "install_worker.h"
#include "platform_posix.h"
#include "state.h"
#include "prompts.h"
#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int EXIT_FINISHED = 0;
const int EXIT_CANCELLED = 1;
const int EXIT_USAGE = 2;
const int EXIT_REFUSED = 3;

const char USAGE[] =
    "Usage: install-cli --drives DIR [--current LETTER] [--codepage N] [--answers LIST] [--command-line ARGUMENTS] "
    "INSTALLER\n"
    "  or:  install-cli --help | --version\n"
    "\n"
    "Runs INSTALLER's dialogue and installation with DIR/C, DIR/D, ... standing\n"
    "for drives C:, D:, ... (a drive entry that is not a directory is present\n"
    "but not ready). --current names the current drive (default: the first).\n"
    "--codepage gives the ANSI code page of the Windows it stands for: 874, 932,\n"
    "936, 949, 950 or 1250 to 1258 (default 1252). Names on the drives are\n"
    "UTF-8, as Linux keeps them; the installer's names are in that code page.\n"
    "Answers (yes, no, cancel, retry, ok) come from the comma-separated LIST,\n"
    "or one a line from standard input; when they run out a box counts as\n"
    "closed (cancel).\n"
    "--command-line gives the installer's own command line, as one argument:\n"
    "/quiet (or /S) answers every box itself and shows no progress, /passive\n"
    "answers them and shows the progress; /drive:X, /log:FILE (X:\\... on a\n"
    "drive, or a host path beginning with /), /retry:SECONDS, /norestart, /?,\n"
    "and /uninstall, which removes a product that an installer made with\n"
    "mkinstall --register installed (its uninstaller is DIR/X/TARGET.uninstall/\n"
    "uninstall.exe). The registry stands in as the file DIR/registry, a line\n"
    "per value: KEY, NAME, REG_SZ or REG_DWORD, VALUE, separated by tabs.\n"
    "No prompt line is printed then when unattended, and the last line is\n"
    "\"exit code N\", the code the installer ends with (1603 included).\n"
    "\n"
    "Exit status: 0 the success text was shown, 1 cancelled or aborted, 2 usage\n"
    "error (an invalid --command-line included), 3 installer file refused.\n";

struct answer_source {
    bool from_list = false;
    std::vector<std::string> list;
    size_t next = 0;
    bool installing = false;  // the timer runs: prompts are the worker's
};

struct answer_name {
    const char* name;
    int answer;
};

const answer_name ANSWER_NAMES[] = {
    {"ok", ANSWER_OK}, {"cancel", ANSWER_CANCEL}, {"retry", ANSWER_RETRY}, {"yes", ANSWER_YES}, {"no", ANSWER_NO},
};

int answer_from_name(const std::string& name)
{
    for (const answer_name& known : ANSWER_NAMES)
        if (name == known.name)
            return known.answer;
    return 0;
}

const char* name_of_answer(int answer)
{
    for (const answer_name& known : ANSWER_NAMES)
        if (answer == known.answer)
            return known.name;
    return "?";
}

// The buttons each box style offers.
bool style_offers(unsigned style, int answer)
{
    switch (style) {
    case PROMPT_DRIVE_QUESTION:
        return answer == ANSWER_YES || answer == ANSWER_NO || answer == ANSWER_CANCEL;
    case PROMPT_CONFIRMATION:
        return answer == ANSWER_YES || answer == ANSWER_NO;
    case PROMPT_REMOVAL_ERROR:
        return answer == ANSWER_RETRY || answer == ANSWER_CANCEL;
    case PROMPT_ERROR_NOTICE:
    case PROMPT_INFORMATION:
        return answer == ANSWER_OK;
    default:
        return false;
    }
}

bool next_answer_word(answer_source& source, unsigned style, std::string* word)
{
    if (source.from_list) {
        if (source.next >= source.list.size())
            return false;
        *word = source.list[source.next++];
        return true;
    }
    if (isatty(STDIN_FILENO))
        fprintf(stderr, "answer (%s): ",
                style == PROMPT_DRIVE_QUESTION  ? "yes/no/cancel"
                : style == PROMPT_CONFIRMATION  ? "yes/no"
                : style == PROMPT_REMOVAL_ERROR ? "retry/cancel"
                                                : "ok");
    char line[256];
    if (!fgets(line, sizeof line, stdin))
        return false;
    line[strcspn(line, "\r\n")] = '\0';
    *word = line;
    return true;
}

// A box's text as a person at a terminal reads it: in UTF-8, its lines
// kept, and nothing from the file or a drive that the terminal would act on.
std::string terminal_text(const char* text)
{
    std::string utf8;
    ansi_to_utf8(text, &utf8);
    return escaped_utf8(utf8, true);
}

int answer_prompt(const char* text, const char* caption, unsigned style, void* context)
{
    answer_source& source = *static_cast<answer_source*>(context);
    // A modal box on Windows goes on dispatching the timer's messages: the
    // tick it delivers must return at once, changing nothing.
    if (source.installing)
        install_tick();
    if (!source.from_list && isatty(STDIN_FILENO))
        fprintf(stderr, "[%s]\n%s\n", terminal_text(caption).c_str(), terminal_text(text).c_str());
    std::string word;
    int answer = ANSWER_CANCEL;
    if (next_answer_word(source, style, &word)) {
        answer = answer_from_name(word);
        if (!style_offers(style, answer)) {
            fprintf(stderr, "install-cli: the answer \"%s\" is not offered by this box (style 0x%04x)\n", word.c_str(),
                    style);
            exit(EXIT_USAGE);
        }
    }
    printf("prompt 0x%04x \"%s\" \"%s\" -> %s\n", style, escaped_text(caption).c_str(), escaped_text(text).c_str(),
           name_of_answer(answer));
    fflush(stdout);
    return answer;
}

void show_bar(progress_bar bar, uint32_t colour, int position, void*)
{
    if (installer_state.run.options.mode == RUN_QUIET)
        return;  // no window
    // Progress lines are flushed with the next prompt or at exit: a line
    // per entry must not cost a system call per entry.
    printf("bar %s %s %d\n", bar == REMOVAL_BAR ? "removal" : "copy",
           colour == BAR_NAVY  ? "navy"
           : colour == BAR_RED ? "red"
                               : "?",
           position);
}

void show_status(const char* text, void*)
{
    if (installer_state.run.options.mode == RUN_QUIET)
        return;
    printf("status \"%s\"\n", escaped_text(text).c_str());
}

int usage_error(const char* message)
{
    fprintf(stderr, "install-cli: %s\n\n%s", message, USAGE);
    return EXIT_USAGE;
}

bool split_answers(const std::string& list, std::vector<std::string>* answers)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!answer_from_name(word))
            return false;
        answers->push_back(word);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

char first_present_drive(const char* drives_directory)
{
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string path = std::string(drives_directory) + "/" + letter;
        struct stat status;
        if (lstat(path.c_str(), &status) == 0)
            return letter;
    }
    return 0;
}

// No memory for the host's own bookkeeping (the logic's buffers report
// their own failures): a message and the status of an aborted run, not an
// abort.
void out_of_memory()
{
    static const char message[] = "install-cli: out of memory\n";
    if (write(STDERR_FILENO, message, sizeof message - 1) < 0) {
        // nothing more to say it with
    }
    fflush(stdout);
    _exit(EXIT_CANCELLED);
}

// The progress window's timer, as a loop.
void run_timer_loop(void* context)
{
    static_cast<answer_source*>(context)->installing = true;
    const installer_state_record& state = installer_state;
    while (!state.finished_flag && !state.abort_flag)
        install_tick();
}

}  // namespace

int main(int argc, char** argv)
{
    std::set_new_handler(out_of_memory);
    const char* drives_directory = nullptr;
    const char* current = nullptr;
    const char* installer = nullptr;
    const char* command_line = nullptr;
    unsigned long code_page_number = 1252;
    answer_source answers;

    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            fputs(USAGE, stdout);
            return EXIT_FINISHED;
        }
        if (argument == "--version") {
            printf("install-cli %s\n", TOOLKIT_VERSION);
            return EXIT_FINISHED;
        }
        if ((argument == "--drives" || argument == "--current" || argument == "--codepage" || argument == "--answers" ||
             argument == "--command-line") &&
            i + 1 >= argc)
            return usage_error(("missing value after " + argument).c_str());
        if (argument == "--drives")
            drives_directory = argv[++i];
        else if (argument == "--current")
            current = argv[++i];
        else if (argument == "--command-line")
            command_line = argv[++i];
        else if (argument == "--codepage") {
            char* end = nullptr;
            code_page_number = strtoul(argv[++i], &end, 10);
            if (*end || !find_code_page(static_cast<uint32_t>(code_page_number)))
                return usage_error("--codepage takes 874, 932, 936, 949, 950 or 1250 to 1258");
        } else if (argument == "--answers") {
            answers.from_list = true;
            if (!split_answers(argv[++i], &answers.list))
                return usage_error("--answers takes yes, no, cancel, retry or ok, separated by commas");
        } else if (argument.size() > 1 && argument[0] == '-')
            return usage_error(("unknown option " + argument).c_str());
        else if (installer)
            return usage_error("only one INSTALLER may be given");
        else
            installer = argv[i];
    }
    if (!drives_directory || !installer)
        return usage_error("--drives and INSTALLER are required");

    struct stat status;
    if (stat(drives_directory, &status) != 0 || !S_ISDIR(status.st_mode))
        return usage_error("the --drives directory does not exist");
    char current_drive = 0;
    if (current) {
        if (strlen(current) != 1 || current[0] < 'A' || current[0] > 'Z')
            return usage_error("--current takes one upper-case drive letter");
        current_drive = current[0];
        const std::string drive = std::string(drives_directory) + "/" + current_drive;
        if (stat(drive.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return usage_error("the current drive must be a directory in the --drives directory");
    } else {
        current_drive = first_present_drive(drives_directory);
        if (!current_drive)
            return usage_error("the --drives directory holds no drive");
    }
    if (access(installer, R_OK) != 0)
        return usage_error("the INSTALLER file cannot be read");

    posix_platform_callbacks callbacks;
    callbacks.prompt = answer_prompt;
    callbacks.bar = show_bar;
    callbacks.status = show_status;
    callbacks.context = &answers;
    posix_platform_configure(drives_directory, current_drive, installer, callbacks);
    posix_platform_set_code_page(static_cast<uint32_t>(code_page_number));

    // The program's name first, as Windows passes a command line.
    const std::string line = std::string("install-cli ") + (command_line ? command_line : "");
    const int code = run_installer_from_command_line(line.c_str(), nullptr, run_timer_loop, &answers);
    if (command_line)
        printf("exit code %d\n", code);
    const run_record& run = installer_state.run;
    if (run.exit_code == EXIT_INSTALLED)
        return EXIT_FINISHED;
    if (run.exit_code == EXIT_INVALID_COMMAND_LINE)
        return EXIT_USAGE;
    return run.file_refused ? EXIT_REFUSED : EXIT_CANCELLED;
}
