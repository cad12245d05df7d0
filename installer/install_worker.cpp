#include "install_worker.h"

#include "archive_reader.h"
#include "format_text.h"
#include "name_rules.h"
#include "platform.h"
#include "removal_list.h"
#include "state.h"
#include "texts.h"

#include <cstring>

namespace {

const uint32_t CHUNK_SIZE = 10000000;
// A chunk is copied through a buffer this large, which stays in the
// processor's cache: a whole chunk in memory would pass every byte through
// it twice. The buffer is allocated when the first chunk needs it and kept
// for the pass: under Wine an allocation this size is fresh memory each
// time, and allocating it per record cost more than copying small files.
const uint32_t COPY_PIECE_SIZE = 262144;

bool is_directory(const char* path)
{
    const uint32_t attributes = platform_file_attributes(path);
    return attributes != INVALID_ATTRIBUTES && (attributes & ATTRIBUTE_DIRECTORY);
}

int ask(unsigned style)
{
    return platform_prompt(installer_state.message_text, installer_state.window_caption, style);
}

// The error notice in message_text; any answer ends the installation.
bool fail_with_notice()
{
    ask(PROMPT_ERROR_NOTICE);
    installer_state.abort_flag = 1;
    return false;
}

// The installer's own file came up short although it was whole at start:
// nothing more of it is trusted.
bool fail_as_corrupted()
{
    platform_prompt(CORRUPTED_TEXT, "", PROMPT_ERROR_NOTICE);
    installer_state.abort_flag = 1;
    return false;
}

// True when the file was read-only and no longer is.
bool clear_read_only(const char* name)
{
    const uint32_t attributes = platform_file_attributes(name);
    // A link's own attribute is left alone: setting it could reach the target.
    if (attributes == INVALID_ATTRIBUTES || !(attributes & ATTRIBUTE_READONLY) ||
        (attributes & ATTRIBUTE_REPARSE_POINT))
        return false;
    const uint32_t cleared = attributes & ~static_cast<uint32_t>(ATTRIBUTE_READONLY);
    return platform_set_file_attributes(name, cleared ? cleared : ATTRIBUTE_NORMAL);
}

bool delete_entry(unsigned char marker, const char* name)
{
    return marker == ENTRY_FILE ? platform_delete_file(name) : platform_remove_directory(name);
}

// Deletes one entry, asking Retry or Cancel for as long as that fails.
// False when the user did not retry.
bool remove_entry(unsigned char marker, const char* path)
{
    installer_state_record& state = installer_state;
    if (marker != ENTRY_FILE && marker != ENTRY_DIRECTORY)
        return true;

    // A path too long for the buffer is never cut into another, shorter
    // one: it cannot be removed, and the prompt names it whole.
    char name[NAME_BUFFER_SIZE];
    const bool fits = format_text(name, sizeof name, "%s", path);
    // A file's read-only attribute is cleared only when its deletion fails,
    // not before every deletion: a read-only file still goes without a
    // prompt, and the others cost one call less each. Retry deletes again
    // without clearing the attribute again.
    bool removed = fits && delete_entry(marker, name);
    if (!removed && fits && marker == ENTRY_FILE && clear_read_only(name))
        removed = platform_delete_file(name);
    while (!removed) {
        if (marker == ENTRY_FILE)
            format_text(state.message_text, sizeof state.message_text, CANNOT_REMOVE_FILE_FORMAT, state.drive_letter,
                        path);
        else
            format_text(state.message_text, sizeof state.message_text, CANNOT_REMOVE_DIRECTORY_FORMAT,
                        state.drive_letter, path);
        if (ask(PROMPT_REMOVAL_ERROR) != ANSWER_RETRY)
            return false;
        removed = fits && delete_entry(marker, name);
    }
    return true;
}

void run_removal_pass()
{
    installer_state_record& state = installer_state;
    while (state.processed_count != state.entry_count) {
        state.percent = static_cast<int32_t>(static_cast<int64_t>(state.processed_count) * 100 / state.entry_count);
        const unsigned char marker = state.list_buffer[state.list_offset];
        const char* path = reinterpret_cast<const char*>(state.list_buffer + state.list_offset + 1);
        platform_show_bar(REMOVAL_BAR, BAR_RED, state.percent);
        format_text(state.message_text, sizeof state.message_text, REMOVING_STATUS_FORMAT, state.percent,
                    state.drive_letter, path);
        platform_show_status(state.message_text);
        if (!remove_entry(marker, path)) {
            state.abort_flag = 1;
            release_removal_list();
            return;  // busy_flag stays raised
        }
        state.processed_count += 1;
        state.list_offset += static_cast<uint32_t>(strlen(path) + 2);
        if (state.processed_count == state.entry_count)
            release_removal_list();
    }
    state.busy_flag = 0;
}

// Creates the ancestors of path that are not known to exist yet. known holds
// the deepest directory this pass has made or found, so that records in the
// same directory ask the file system once, not once per record; only records
// are written in between, and they never remove a directory.
void make_parents(const char* path, char* known, size_t known_size)
{
    char buffer[NAME_BUFFER_SIZE];
    if (!format_text(buffer, sizeof buffer, "%s", path))
        return;  // never a cut-off path
    for (size_t length = 0; buffer[length]; ++length) {
        if (!is_path_separator(buffer[length]) || length == 0)
            continue;
        if (known && strncmp(known, buffer, length) == 0 && (!known[length] || is_path_separator(known[length])))
            continue;
        const char separator = buffer[length];
        buffer[length] = '\0';
        const bool made = platform_create_directory(buffer);
        if (known && (made || is_directory(buffer)))
            format_text(known, known_size, "%s", buffer);
        buffer[length] = separator;
    }
}

// The recreate directory exists when the extraction has finished, whether
// or not a record lies in it.
bool make_recreate_directory(char* known, size_t known_size)
{
    installer_state_record& state = installer_state;
    const archive_header& header = state.header;
    if (!has_recreate_directory(header.recreate_flag))
        return true;
    make_parents(header.recreate_directory, known, known_size);
    if (platform_create_directory(header.recreate_directory) || is_directory(header.recreate_directory))
        return true;
    format_text(state.message_text, sizeof state.message_text, CANNOT_CREATE_DIRECTORY_FORMAT, state.drive_letter,
                header.recreate_directory);
    return fail_with_notice();
}

// Bytes of the installer's file from the reader's position to its end; -1
// when they cannot be told.
int64_t archive_bytes_left(const archive_source& source)
{
    const int64_t position = archive_position(source);
    if (position < 0 || !seek_archive(source, 0, FROM_END))
        return -1;
    const int64_t end = archive_position(source);
    return seek_archive(source, position, FROM_START) && end >= 0 ? end - position : -1;
}

// Copies one chunk into the file in pieces through piece, the pass's copy
// buffer, allocated here for the first chunk. Nothing of the chunk is
// written unless all of it is there to read: a chunk larger than a piece is
// checked against the file's end first.
bool write_chunk(output_file* file, uint32_t chunk, const char* name, void*& piece)
{
    installer_state_record& state = installer_state;
    if (!piece)
        piece = platform_allocate(COPY_PIECE_SIZE);
    bool read = piece != nullptr;
    uint32_t copied = 0;
    if (read && chunk > COPY_PIECE_SIZE) {
        const int64_t left = archive_bytes_left(state.archive_stream);
        read = left < 0 || left >= chunk;  // unknown: the reads will tell
    }
    while (read && copied < chunk) {
        const uint32_t size = chunk - copied < COPY_PIECE_SIZE ? chunk - copied : COPY_PIECE_SIZE;
        read = read_archive_bytes(state.archive_stream, piece, size);
        if (read && platform_write_file(file, piece, size) != size)
            break;
        if (read)
            copied += size;
    }
    if (piece && !read)
        return fail_as_corrupted();
    if (copied != chunk) {
        format_text(state.message_text, sizeof state.message_text, CANNOT_WRITE_BYTES_FORMAT, static_cast<int>(chunk),
                    state.drive_letter, name);
        return fail_with_notice();
    }
    return true;
}

// Copies the record's data into the file. The chunk of 10,000,000 bytes is
// the unit of the checks and of the error that names a size.
bool write_record_data(output_file* file, uint32_t length, const char* name, void*& piece)
{
    while (length != 0) {
        const uint32_t chunk = length < CHUNK_SIZE ? length : CHUNK_SIZE;
        if (!write_chunk(file, chunk, name, piece))
            return false;
        length -= chunk;
    }
    return true;
}

bool fail_to_write(const char* name)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, CANNOT_WRITE_FILE_FORMAT, state.drive_letter, name);
    return fail_with_notice();
}

bool write_record(const record_header& record, char* known, size_t known_size, void*& piece)
{
    const char* name = record.name;
    make_parents(name, known, known_size);
    output_file* file = platform_create_file(name);
    if (!file)
        return fail_to_write(name);
    const bool written = write_record_data(file, record.data_length, name, piece);
    // Closed on every path; a close that fails has lost data.
    const bool closed = platform_close_file(file);
    if (written && !closed)
        return fail_to_write(name);
    return written;
}

void write_records(void*& piece)
{
    installer_state_record& state = installer_state;
    const archive_header& header = state.header;
    char known[NAME_BUFFER_SIZE] = "";
    if (!make_recreate_directory(known, sizeof known))
        return;
    for (;;) {
        const int64_t consumed = archive_position(state.archive_stream) - static_cast<int64_t>(header.archive_start);
        state.finished_flag = consumed == header.archive_length;
        state.percent = header.archive_length ? static_cast<int32_t>(consumed * 100 / header.archive_length) : 100;
        platform_show_bar(REMOVAL_BAR, BAR_NAVY, 100);
        platform_show_bar(COPY_BAR, state.finished_flag ? BAR_NAVY : BAR_RED, state.percent);
        if (state.finished_flag) {
            format_text(state.message_text, sizeof state.message_text, SUCCESS_STATUS_FORMAT, header.product_name);
            platform_show_status(state.message_text);
            return;  // busy_flag stays raised: later ticks do nothing
        }
        // The record is read and its name checked again as it is written:
        // the file may have changed since the check before the first question.
        record_header record;
        if (!read_record_header(state.archive_stream, header, &record) || record_name_problem(record.name)) {
            fail_as_corrupted();
            return;
        }
        format_text(state.message_text, sizeof state.message_text, WRITING_STATUS_FORMAT, state.percent,
                    state.drive_letter, record.name);
        platform_show_status(state.message_text);
        if (!write_record(record, known, sizeof known, piece))
            return;
    }
}

void run_extraction_pass()
{
    release_removal_list();  // an empty list was never consumed
    void* piece = nullptr;
    write_records(piece);
    platform_release(piece);
}

}  // namespace

void install_tick()
{
    installer_state_record& state = installer_state;
    if (state.busy_flag)
        return;
    state.busy_flag = 1;
    if (state.processed_count != state.entry_count)
        run_removal_pass();
    else
        run_extraction_pass();
}

int make_parent_directories(const char* path)
{
    make_parents(path, nullptr, 0);
    return 0;
}
