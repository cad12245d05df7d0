#include "install_worker.h"

#include "archive_reader.h"
#include "format_text.h"
#include "name_rules.h"
#include "payload.h"
#include "payload_stream.h"
#include "platform.h"
#include "removal_list.h"
#include "state.h"
#include "texts.h"
#include "prompts.h"
#include "archive.h"
#include "registration.h"

#include <cstring>

namespace {

const uint32_t CHUNK_SIZE = 10000000;
// A chunk is copied through a buffer this large, which stays in the
// processor's cache: a whole chunk in memory would pass every byte through
// it twice. The buffer is allocated when the first chunk needs it and kept
// for the pass: under Wine an allocation this size is fresh memory each
// time, and allocating it per record cost more than copying small files.
const uint32_t COPY_PIECE_SIZE = 262144;

int ask(unsigned style)
{
    return prompt_user(installer_state.message_text, installer_state.window_caption, style);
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
    prompt_user(CORRUPTED_TEXT, "", PROMPT_ERROR_NOTICE);
    installer_state.abort_flag = 1;
    return false;
}

// Deletes one entry, asking Retry or Cancel for as long as that fails.
// False, after telling the user, when the user did not retry or the entry
// is no longer the one listed: something replaced it (a link, say) after
// the listing, and nothing more is deleted.
bool remove_entry(uint32_t number, const removal_entry& entry)
{
    installer_state_record& state = installer_state;
    if (entry.marker != ENTRY_FILE && entry.marker != ENTRY_DIRECTORY)
        return true;
    // A read-only file goes without a prompt: the platform makes it
    // writable through the handle it deletes it by.
    for (;;) {
        const removal_result result =
            platform_remove_entry(number, entry.exact_path, &entry.identity, entry.marker == ENTRY_DIRECTORY);
        if (result == REMOVAL_DONE)
            return true;
        if (result == REMOVAL_ENTRY_CHANGED) {
            format_text(state.message_text, sizeof state.message_text, ENTRY_CHANGED_FORMAT, state.drive_letter,
                        entry.path);
            return fail_with_notice();
        }
        format_text(state.message_text, sizeof state.message_text,
                    entry.marker == ENTRY_FILE ? CANNOT_REMOVE_FILE_FORMAT : CANNOT_REMOVE_DIRECTORY_FORMAT,
                    state.drive_letter, entry.path);
        if (ask(PROMPT_REMOVAL_ERROR) != ANSWER_RETRY)
            return false;
    }
}

// Enters the directory the pass writes into next (platform.h): made where
// missing, each component a real directory, held while its files are
// written. False, after telling the user, when it cannot be; name is the
// file the user is told of when the directory could not be made.
bool enter_directory(const char* directory, const char* name)
{
    installer_state_record& state = installer_state;
    char failed[NAME_BUFFER_SIZE];
    switch (platform_enter_directory(directory, failed, sizeof failed)) {
    case DIRECTORY_READY:
        return true;
    case DIRECTORY_NOT_REAL:
        format_text(state.message_text, sizeof state.message_text, NOT_A_DIRECTORY_FORMAT, state.drive_letter, failed);
        break;
    case DIRECTORY_UNEXPECTED:
        format_text(state.message_text, sizeof state.message_text, UNEXPECTED_ENTRY_FORMAT, state.drive_letter, failed);
        break;
    case DIRECTORY_NOT_MADE:
        format_text(state.message_text, sizeof state.message_text,
                    name ? CANNOT_WRITE_FILE_FORMAT : CANNOT_CREATE_DIRECTORY_FORMAT, state.drive_letter,
                    name ? name : directory);
        break;
    }
    return fail_with_notice();
}

// A mended directory to empty goes last, once emptied (removal_list.cpp),
// and is made anew at once: its name lies free for as short a time as can
// be, and one that another user made meanwhile is refused.
bool remade_at_once(const removal_entry& entry)
{
    entry_identity mended;
    return entry.marker != ENTRY_DIRECTORY || !platform_directory_mended(entry.path, &mended) ||
           mended.volume != entry.identity.volume || mended.index != entry.identity.index ||
           enter_directory(entry.path, nullptr);
}

void run_removal_pass()
{
    installer_state_record& state = installer_state;
    while (state.processed_count != state.entry_count) {
        state.percent = static_cast<int32_t>(static_cast<int64_t>(state.processed_count) * 100 / state.entry_count);
        const removal_entry entry = read_removal_entry(state.list_buffer, state.list_offset);
        platform_show_bar(REMOVAL_BAR, BAR_RED, state.percent);
        format_text(state.message_text, sizeof state.message_text, REMOVING_STATUS_FORMAT, state.percent,
                    state.drive_letter, entry.path);
        platform_show_status(state.message_text);
        if (!remove_entry(static_cast<uint32_t>(state.processed_count), entry) || !remade_at_once(entry)) {
            state.abort_flag = 1;
            release_removal_list();
            if (is_compressed_payload(state.header.payload))
                stop_payload_stream();
            return;  // busy_flag stays raised
        }
        state.processed_count += 1;
        state.list_offset += entry.size;
        if (state.processed_count == state.entry_count)
            release_removal_list();
    }
    state.busy_flag = 0;
}

// A directory that was emptied holds nothing when the writing begins but
// the way to the target, when it lies inside: an entry another user put
// there meanwhile would end up in the installed product, and is refused.
bool still_empty(const char* directory, const char* kept_directory)
{
    installer_state_record& state = installer_state;
    char exact[EXACT_PATH_SIZE];
    static directory_entry entry;  // large for a frame of its own
    if (!platform_exact_path(directory, exact, sizeof exact))
        return true;  // listed by no one: the entering refuses what is not a directory
    directory_search* search = platform_find_first(exact, nullptr, &entry);
    if (!search) {
        // Missing: the entering makes it. Anything else that cannot be
        // listed is no emptied directory to write into (a link, say, put in
        // its place).
        const uint32_t attributes = platform_file_attributes(directory);
        if (attributes == INVALID_ATTRIBUTES)
            return true;
        format_text(state.message_text, sizeof state.message_text,
                    (attributes & ATTRIBUTE_DIRECTORY) && !(attributes & ATTRIBUTE_REPARSE_POINT)
                        ? CANNOT_LIST_DIRECTORY_FORMAT
                        : NOT_A_DIRECTORY_FORMAT,
                    state.drive_letter, directory);
        return fail_with_notice();
    }
    bool empty = true;
    do {
        if (strcmp(entry.name, ".") == 0 || strcmp(entry.name, "..") == 0)
            continue;
        char path[NAME_BUFFER_SIZE + sizeof entry.name];
        format_text(path, sizeof path, "%s\\%s", directory, entry.name);
        if (kept_directory && (entry.attributes & ATTRIBUTE_DIRECTORY) &&
            !(entry.attributes & ATTRIBUTE_REPARSE_POINT) && lies_within(kept_directory, path))
            continue;
        format_text(state.message_text, sizeof state.message_text, UNEXPECTED_ENTRY_FORMAT, state.drive_letter, path);
        empty = false;
    } while (empty && platform_find_next(search, &entry));
    // Not read to its end: not known to be empty.
    if (empty && platform_find_failed(search)) {
        format_text(state.message_text, sizeof state.message_text, CANNOT_LIST_DIRECTORY_FORMAT, state.drive_letter,
                    directory);
        empty = false;
    }
    platform_find_close(search);
    return empty || fail_with_notice();
}

bool emptied_directories_still_empty()
{
    const archive_header& header = installer_state.header;
    if (!still_empty(header.target_directory, nullptr))
        return false;
    if (uninstaller_directory()[0] && !still_empty(uninstaller_directory(), nullptr))
        return false;
    return !has_recreate_directory(header.recreate_flag) ||
           lies_within(header.recreate_directory, header.target_directory) ||
           still_empty(header.recreate_directory, header.target_directory);
}

// The recreate directory exists when the extraction has finished, whether
// or not a record lies in it.
bool make_recreate_directory()
{
    const archive_header& header = installer_state.header;
    return !has_recreate_directory(header.recreate_flag) || enter_directory(header.recreate_directory, nullptr);
}

// Bytes of the installer's file from the reader's position to its end; -1
// when they cannot be told.
int64_t archive_bytes_left()
{
    const int64_t position = archive_position(installer_state.archive_stream);
    const int64_t end = own_file_size();
    return position >= 0 && end >= 0 ? end - position : -1;
}

// A chunk of the record's data did not all reach the file.
bool fail_to_write_chunk(uint32_t chunk, const char* name)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, CANNOT_WRITE_BYTES_FORMAT, static_cast<int>(chunk),
                state.drive_letter, name);
    return fail_with_notice();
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
        const int64_t left = archive_bytes_left();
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
    if (copied != chunk)
        return fail_to_write_chunk(chunk, name);
    return true;
}

// A compressed payload's chunk, written as it is decoded (on the second
// thread, ahead of the writing). A decoder that fails had a file changed
// since the check: nothing after the failure is written.
bool write_decoded_chunk(output_file* file, uint32_t chunk, const char* name)
{
    installer_state_record& state = installer_state;
    for (uint32_t copied = 0; copied < chunk;) {
        size_t size = 0;
        const unsigned char* bytes = take_payload_bytes(chunk - copied, &size);
        if (!bytes)
            return fail_as_corrupted();
        if (platform_write_file(file, bytes, size) != size)
            return fail_to_write_chunk(chunk, name);
        copied += static_cast<uint32_t>(size);
        state.payload_written += size;
    }
    return true;
}

// Copies the record's data into the file. The chunk of 10,000,000 bytes is
// the unit of the checks and of the error that names a size.
bool write_record_data(output_file* file, uint32_t length, const char* name, void*& piece)
{
    const bool compressed = is_compressed_payload(installer_state.header.payload);
    while (length != 0) {
        const uint32_t chunk = length < CHUNK_SIZE ? length : CHUNK_SIZE;
        if (!(compressed ? write_decoded_chunk(file, chunk, name) : write_chunk(file, chunk, name, piece)))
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

// The installer itself, kept in its folder beside the target as the
// uninstaller that the entry names: the same bytes, so a signed installer
// leaves an uninstaller signed by the same signer.
// Copied in the pass's pieces, through a reader of its own: the archive's
// stays where it is.
bool keep_uninstaller(void*& piece)
{
    if (!registers_product())
        return true;
    const char* name = uninstaller_path();
    if (!enter_directory(uninstaller_directory(), name))
        return false;
    output_file* file = platform_create_file(name);
    if (!file)
        return fail_to_write(name);
    if (!piece)
        piece = platform_allocate(COPY_PIECE_SIZE);
    own_file* reader = piece && archive_own_file() ? platform_reopen_own_file(archive_own_file()) : nullptr;
    bool copied = reader && platform_seek(reader, 0, false);
    while (copied) {
        const size_t size = platform_read(reader, piece, COPY_PIECE_SIZE);
        if (size == 0)
            break;
        copied = platform_write_file(file, piece, size) == size;
    }
    // A read cut short by an error ends as the file's end does.
    copied = copied && platform_position(reader) == own_file_size();
    if (reader)
        platform_close_own_file(reader);
    if (!platform_close_file(file) || !copied)
        return fail_to_write(name);
    return true;
}

bool write_record(const record_header& record, void*& piece)
{
    const char* name = record.name;
    char directory[NAME_BUFFER_SIZE];
    if (!directory_of(name, directory, sizeof directory) || !enter_directory(directory, name))
        return false;
    output_file* file = platform_create_file(name);
    if (!file)
        return fail_to_write(name);
    const bool written = write_record_data(file, record.data_length, name, piece);
    // Closed on every path; a close that fails has lost data.
    const bool closed = platform_close_file(file);
    if (written && !closed)
        return fail_to_write(name);
    if (written)
        installer_state.run.written += 1;
    return written;
}

void write_records(void*& piece)
{
    installer_state_record& state = installer_state;
    const archive_header& header = state.header;
    if (!emptied_directories_still_empty() || !make_recreate_directory())
        return;
    const bool compressed = is_compressed_payload(header.payload);
    for (;;) {
        if (compressed) {
            // By the data written: the index is read in no time.
            state.finished_flag = archive_finished(state.archive_stream, header);
            state.percent =
                header.payload_size ? static_cast<int32_t>(state.payload_written * 100 / header.payload_size) : 100;
            if (state.finished_flag && !payload_stream_ended_well()) {
                fail_as_corrupted();
                return;
            }
        } else {
            const int64_t consumed =
                archive_position(state.archive_stream) - static_cast<int64_t>(header.archive_start);
            state.finished_flag = consumed == header.archive_length;
            state.percent = header.archive_length ? static_cast<int32_t>(consumed * 100 / header.archive_length) : 100;
        }
        // Registered only once everything is written: a run that stops
        // before leaves no entry for a product that is not whole.
        if (state.finished_flag && !(keep_uninstaller(piece) && register_installation())) {
            state.finished_flag = 0;
            return;
        }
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
        if (!write_record(record, piece))
            return;
    }
}

void run_extraction_pass()
{
    release_removal_list();  // an empty list was never consumed
    void* piece = nullptr;
    installer_state.payload_written = 0;
    write_records(piece);
    platform_release(piece);
    if (is_compressed_payload(installer_state.header.payload))
        stop_payload_stream();
    platform_leave_directories();
}

// An emptied directory taken away itself, last of an uninstallation.
bool remove_emptied_directory(const char* directory)
{
    installer_state_record& state = installer_state;
    if (platform_remove_emptied_directory(directory))
        return true;
    format_text(state.message_text, sizeof state.message_text, CANNOT_REMOVE_DIRECTORY_FORMAT, state.drive_letter,
                directory);
    return fail_with_notice();
}

// Uninstalling, the pass after the removal: the running uninstaller's own
// file, then the emptied directories, innermost first, then the entry; the
// entry goes last, so that an uninstallation stopped on the way can be run
// again.
bool take_product_away()
{
    installer_state_record& state = installer_state;
    const archive_header& header = state.header;
    if (runs_as_kept_uninstaller()) {
        char where[NAME_BUFFER_SIZE + 2];
        if (!platform_remove_own_file(where, sizeof where)) {
            format_text(state.message_text, sizeof state.message_text, CANNOT_REMOVE_FILE_FORMAT, state.drive_letter,
                        uninstaller_path());
            return fail_with_notice();
        }
        if (where[0])
            log_line("removed at the next restart: %s", where);
    }
    platform_leave_directories();
    if (uninstaller_directory()[0] && !remove_emptied_directory(uninstaller_directory()))
        return false;
    const bool recreate_apart = has_recreate_directory(header.recreate_flag) &&
                                !lies_within(header.recreate_directory, header.target_directory);
    // A recreate directory that holds the target goes after it.
    const bool recreate_holds_target =
        recreate_apart && lies_within(header.target_directory, header.recreate_directory);
    if (recreate_apart && !recreate_holds_target && !remove_emptied_directory(header.recreate_directory))
        return false;
    if (!remove_emptied_directory(header.target_directory))
        return false;
    if (recreate_holds_target && !remove_emptied_directory(header.recreate_directory))
        return false;
    return unregister_installation();
}

void run_uninstall_pass()
{
    installer_state_record& state = installer_state;
    release_removal_list();
    if (!take_product_away())
        return;  // busy_flag stays raised
    state.finished_flag = 1;
    platform_show_bar(REMOVAL_BAR, BAR_NAVY, 100);
    platform_show_bar(COPY_BAR, BAR_NAVY, 100);
    format_text(state.message_text, sizeof state.message_text, UNINSTALL_SUCCESS_FORMAT, state.header.product_name);
    platform_show_status(state.message_text);
}

}  // namespace

bool directory_of(const char* path, char* directory, size_t size)
{
    path_walk walk = walk_path(path);
    path_component component{};
    const char* last = nullptr;
    while (next_path_component(&walk, &component))
        last = component.start;
    if (!last || last == path)
        return format_text(directory, size, "%s", last && !is_path_separator(path[0]) ? "." : "");
    const size_t end = static_cast<size_t>(last - path) - 1;  // the separator before it
    return end < size && format_text(directory, size, "%.*s", static_cast<int>(end), path);
}

void install_tick()
{
    installer_state_record& state = installer_state;
    if (state.busy_flag)
        return;
    state.busy_flag = 1;
    if (state.processed_count != state.entry_count)
        run_removal_pass();
    else if (state.run.options.uninstall)
        run_uninstall_pass();
    else
        run_extraction_pass();
}

int make_parent_directories(const char* path)
{
    char directory[NAME_BUFFER_SIZE];
    char failed[NAME_BUFFER_SIZE];
    if (directory_of(path, directory, sizeof directory))
        platform_enter_directory(directory, failed, sizeof failed);
    platform_leave_directories();
    return 0;
}
