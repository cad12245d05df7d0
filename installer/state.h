// The installer's one process-wide state record. Every module reads and
// writes its fields directly; only the GUI thread ever touches it.
#pragma once

#include "archive_reader.h"
#include "platform.h"
#include "texts.h"
#include "prompts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The texts' buffers, sized from texts.h so that no text shown to the user
// is cut. A format's sizeof, terminator included, covers each conversion's
// own letters: "%c" and "%02d" (0 to 100) take no more room than they stand
// for; "%s" takes its string, "%d" an int's 11 characters at most.
enum : size_t {
    // The longest string of the archive's: the recreate directory's buffer is the larger.
    PATH_LENGTH = RECREATE_BUFFER_SIZE - 1,
    // An entry the removal cannot reach is named whole: its directory and
    // its name as listed (removal_list.cpp).
    UNREACHABLE_PATH_LENGTH = NAME_BUFFER_SIZE + sizeof(directory_entry::name) - 1,
    INT_LENGTH = 11,  // "-2147483648"
    RECREATE_LINE_SIZE = sizeof RECREATE_LINE_FORMAT + PATH_LENGTH,
    // Product name, target directory twice and the recreate line.
    CONFIRMATION_SIZE = sizeof CONFIRMATION_FORMAT + 3 * PATH_LENGTH + RECREATE_LINE_SIZE - 1,
    // Every other text carries one name or path at most, and an int at most.
    ONE_PATH_TEXT_SIZE =
        std::max({sizeof CURRENT_DRIVE_QUESTION_FORMAT, sizeof DRIVE_QUESTION_FORMAT,
                  sizeof CANNOT_LIST_DIRECTORY_FORMAT, sizeof CANNOT_REMOVE_FILE_FORMAT,
                  sizeof CANNOT_REMOVE_DIRECTORY_FORMAT, sizeof CANNOT_CREATE_DIRECTORY_FORMAT,
                  sizeof CANNOT_WRITE_FILE_FORMAT, sizeof CANNOT_WRITE_BYTES_FORMAT, sizeof INSTALLER_INSIDE_FORMAT,
                  sizeof NOT_ENOUGH_SPACE_FORMAT, sizeof REMOVING_STATUS_FORMAT, sizeof WRITING_STATUS_FORMAT,
                  sizeof SUCCESS_STATUS_FORMAT, sizeof LINK_IN_PATH_UNKNOWN_FORMAT, sizeof ENTRY_CHANGED_FORMAT,
                  sizeof NOT_A_DIRECTORY_FORMAT, sizeof LOG_NOT_OPENED_FORMAT, sizeof LOG_INSIDE_FORMAT,
                  sizeof ANOTHER_INSTALLATION_FORMAT}) +
        PATH_LENGTH + INT_LENGTH,
    // An entry named by its directory and its listed name.
    UNREACHABLE_TEXT_SIZE =
        std::max({sizeof CANNOT_REACH_FORMAT, sizeof CANNOT_REMOVE_LINK_FORMAT, sizeof UNEXPECTED_ENTRY_FORMAT}) +
        UNREACHABLE_PATH_LENGTH,
    // A link on the way to a directory, and where it leads: a destination
    // longer than a path is not shown.
    LINK_DESTINATION_SIZE = PATH_LENGTH + 1,
    LINK_TEXT_SIZE = sizeof LINK_IN_PATH_FORMAT + PATH_LENGTH + LINK_DESTINATION_SIZE - 1,
    // The argument at fault is shown up to a path's length, with its reason.
    COMMAND_LINE_TEXT_SIZE = sizeof INVALID_COMMAND_LINE_FORMAT + PATH_LENGTH + LONGEST_REASON_LENGTH,
    // A folder others may change, and its owner.
    FOLDER_TEXT_SIZE = sizeof FOLDER_OTHERS_MAY_CHANGE_FORMAT + PATH_LENGTH + OWNER_TEXT_SIZE - 1,
    MESSAGE_TEXT_SIZE = std::max({CONFIRMATION_SIZE, ONE_PATH_TEXT_SIZE, UNREACHABLE_TEXT_SIZE, LINK_TEXT_SIZE,
                                  COMMAND_LINE_TEXT_SIZE, FOLDER_TEXT_SIZE}),
};

enum { INITIAL_LIST_CAPACITY = 10000 };

struct installer_state_record {
    // Archive
    archive_source archive_stream;  // the installer's own file (archive.h)
    archive_header header;          // as the reader found it: names, where the archive lies, what it takes
    char window_caption[sizeof CAPTION_FORMAT + NAME_BUFFER_SIZE - 1] = "";

    // Dialogue
    char drive_letter = 0;
    char message_text[MESSAGE_TEXT_SIZE] = "";
    char recreate_line[RECREATE_LINE_SIZE] = "";

    // Removal list
    unsigned char* list_buffer = nullptr;
    uint32_t list_capacity = INITIAL_LIST_CAPACITY;
    uint32_t list_offset = 0;
    int32_t entry_count = 0;
    int32_t processed_count = 0;

    // Progress
    int abort_flag = 0;
    int busy_flag = 0;
    int finished_flag = 0;
    int32_t percent = 0;
    uint64_t payload_written = 0;  // a compressed payload's data written so far

    // The command line, the log and the exit code (prompts.h)
    run_record run;
};

extern installer_state_record installer_state;
