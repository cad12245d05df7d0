// The installer's command line, for the deployment tools that run it with
// no one at the screen. Split as the C runtime splits a Windows command line
// (Microsoft's "Parsing C command-line arguments"), then read as switches:
//
//   /quiet (/S)  /passive  /uninstall  /drive:X  /log:FILE  /retry:SECONDS  /norestart  /?
//
// Switches ignore case and carry their value after ':' or '=' in the same
// argument, so that a value is never taken for a switch. No call reaches the
// operating system here: the platform hands the line over.
#pragma once

#include <cstddef>

struct code_page;  // code_page.h

enum run_mode : unsigned char {
    RUN_INTERACTIVE,  // every question asked in a box
    RUN_PASSIVE,      // the progress window only, closing itself
    RUN_QUIET,        // no window, no box
};

enum : int {
    DEFAULT_RETRY_SECONDS = 30,  // outlasts a scanner's brief lock, not a running product
    LONGEST_RETRY_SECONDS = 3600,
};

enum : size_t {
    LOG_PATH_SIZE = 1024,   // as any path the installer keeps
    ARGUMENT_SIZE = 32768,  // a Windows command line's whole length
};

struct command_line_options {
    run_mode mode = RUN_INTERACTIVE;
    char drive = 0;  // upper case; 0: the current drive
    char log_path[LOG_PATH_SIZE] = "";
    int retry_seconds = DEFAULT_RETRY_SECONDS;
    bool no_restart = false;
    bool usage = false;  // /?: the usage notice, nothing else
    bool uninstall = false;  // /uninstall: the registered product removed, nothing installed
};

// The arguments after the program's name, one at a time. page gives the
// ANSI code page's double-byte characters, whose second byte may be a
// backslash (nullptr: single bytes only).
struct argument_cursor {
    const char* next;
    const code_page* page;
};
// Skips the program's name: up to the next quote when it begins with one,
// else up to the first blank; backslashes are plain characters there.
argument_cursor skip_program_name(const char* line, const code_page* page);
// The next argument into buffer; false when no argument is left. A
// backslash is literal unless a run of them stands before a quote: 2n
// then give n and the quote opens or closes a quoted part, 2n+1 give n and
// a literal quote; in a quoted part a doubled quote is one literal quote.
// *fits is false when the argument was cut to the buffer.
bool next_argument(argument_cursor* cursor, char* buffer, size_t size, bool* fits);

// Reads the switches of line into options. exact_line, when the platform
// has it, is the same command line converted from its Unicode form without
// best fit: an argument that differs between the two held a character that
// Windows replaced by a lookalike (a fullwidth quote became '"') and is
// refused. False for an invalid command line, with the argument at fault
// in fault and why in reason; options then still tell the mode (any mode
// switch given makes the run unattended) and the log asked for.
bool parse_command_line(const char* line, const char* exact_line, const code_page* page, command_line_options* options,
                        char* fault, size_t fault_size, const char** reason);
