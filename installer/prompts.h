// Below everything that asks: every box of the logic shown or answered in
// one place, as the run was told, the run's log and the cause of its end
// (the exit codes a deployment tool understands). It calls nothing of the
// logic above it; the run itself (run.h) sets it up and reads it back.
#pragma once

#include "command_line.h"
#include "platform.h"

#include <cstdint>

// Exit codes: Windows Installer's where one fits, else Windows' own.
enum : int {
    EXIT_INSTALLED = 0,
    EXIT_INVALID_DRIVE = 15,  // ERROR_INVALID_DRIVE
    EXIT_DISK_FULL = 112,     // ERROR_DISK_FULL: no Windows Installer code says it
    EXIT_INSTALL_FAILURE = 1603,
    EXIT_UNKNOWN_PRODUCT = 1605,  // ERROR_UNKNOWN_PRODUCT: /uninstall where the product is not registered
    EXIT_ANOTHER_RUNNING = 1618,
    // ERROR_INSTALL_ALREADY_RUNNING too: deployment tools retry it later by
    // default, which is what a product still in use needs.
    EXIT_PRODUCT_IN_USE = 1618,
    EXIT_PACKAGE_UNREADABLE = 1619,
    EXIT_PACKAGE_INVALID = 1620,
    EXIT_LOG_FAILURE = 1622,
    EXIT_LANGUAGE_UNSUPPORTED = 1623,
    EXIT_INVALID_COMMAND_LINE = 1639,
    EXIT_CODE_UNSET = -1,
};

enum : size_t { LONGEST_REASON_LENGTH = 80 };  // command_line.cpp's reasons
enum : unsigned { RETRY_PERIOD_MS = 500 };

struct run_record {
    command_line_options options;
    int exit_code = EXIT_CODE_UNSET;  // the first cause set stands
    log_file* log = nullptr;
    char log_path[LOG_PATH_SIZE] = "";  // absolute
    entry_identity log_identity = {};
    uint64_t retried_ms = 0;    // locked entries retried so far, against /retry:
    int32_t written = 0;        // files written
    bool file_refused = false;  // the installer's own file, before the first question
};

bool is_unattended();

// Every box of the logic: shown and its answer returned when interactive;
// answered as the run was told when unattended: a drive question Yes for the
// chosen drive (offered: the drive it names) and No for any other, the
// confirmation Yes, a locked entry Retry every 500 ms while /retry: lasts and
// then Cancel, a notice OK. Logged either way.
int prompt_user(const char* text, const char* caption, unsigned style, char offered = 0);

// The cause of the run's end; the first one set stands.
void set_exit_code(int code);

// A line in the log, after the local time: one line per decision.
void log_line(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
