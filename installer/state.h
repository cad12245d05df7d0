// The installer's one process-wide state record. Every module reads and
// writes its fields directly; only the GUI thread ever touches it.
#pragma once

#include "archive_reader.h"

#include <cstddef>
#include <cstdint>

enum {
    // Large enough for every prompt and status line built from the longest
    // names the archive allows, so that no text shown to the user is cut.
    MESSAGE_TEXT_SIZE = 8192,
    RECREATE_LINE_SIZE = RECREATE_BUFFER_SIZE + 32,
    INITIAL_LIST_CAPACITY = 10000,
};

struct installer_state_record {
    // Archive
    archive_source archive_stream;  // the installer's own file (archive.h)
    int32_t archive_start = 0;
    int32_t archive_length = 0;
    char product_name[NAME_BUFFER_SIZE] = "";
    char target_directory[NAME_BUFFER_SIZE] = "";
    uint32_t recreate_flag = 0;
    char recreate_directory[RECREATE_BUFFER_SIZE] = "";
    char window_caption[NAME_BUFFER_SIZE + sizeof " installation"] = "";
    record_space space;  // what the records take on a disk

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
};

extern installer_state_record installer_state;
