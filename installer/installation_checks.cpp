#include "installation_checks.h"

#include "archive.h"
#include "archive_reader.h"
#include "format_text.h"
#include "held_entries.h"
#include "install_worker.h"
#include "name_rules.h"
#include "payload.h"
#include "payload_stream.h"
#include "platform.h"
#include "removal_list.h"
#include "state.h"
#include "texts.h"
#include "prompts.h"
#include "registration.h"

#include <cstring>

namespace {

// Whether a drive-relative path lies in a directory the run empties: the
// target, the recreate directory, the uninstaller's folder.
bool lies_where_emptied(const char* path)
{
    const archive_header& header = installer_state.header;
    return lies_within(path, header.target_directory) ||
           (has_recreate_directory(header.recreate_flag) && lies_within(path, header.recreate_directory)) ||
           (uninstaller_directory()[0] && lies_within(path, uninstaller_directory()));
}

// A running program cannot be deleted: emptying the directory that holds
// the installer would stop half-way, at its own file.
bool own_file_lies_outside()
{
    installer_state_record& state = installer_state;
    char path[NAME_BUFFER_SIZE];
    if (platform_own_file_location(path, sizeof path) != state.drive_letter)
        return true;
    // The kept uninstaller, uninstalling, takes its own file away last.
    if (!lies_where_emptied(path) || (state.run.options.uninstall && runs_as_kept_uninstaller()))
        return true;
    format_text(state.message_text, sizeof state.message_text, INSTALLER_INSIDE_FORMAT, state.drive_letter, path);
    return refuse_installation();
}

// The installer runs elevated, and any user may make a folder at a drive's
// root or a link in a folder made there: a directory to empty or to write
// that is, or lies below, a link would turn the removal and the writing to
// wherever the link leads. It is refused rather than followed, even where
// its owner meant it (a junction to keep the product on another disk).
// False with the notice in message_text.
bool no_link_on_the_way(const char* directory)
{
    installer_state_record& state = installer_state;
    char link[NAME_BUFFER_SIZE];
    char destination[LINK_DESTINATION_SIZE];
    if (platform_check_no_link(directory, link, sizeof link, destination, sizeof destination))
        return true;
    if (destination[0])
        format_text(state.message_text, sizeof state.message_text, LINK_IN_PATH_FORMAT, state.drive_letter, link,
                    destination);
    else
        format_text(state.message_text, sizeof state.message_text, LINK_IN_PATH_UNKNOWN_FORMAT, state.drive_letter,
                    link);
    return false;
}

// What the installer leaves is run by administrators: a directory another
// user may change (theirs, or one they were given rights on) would let
// them change the product, and is refused before anything is deleted.
// check: platform_check_owner for a directory to empty (the platform mends
// one that only inherits the drive root's entries), or
// platform_check_owner_to_write. False with the notice in message_text.
typedef bool (*owner_check)(const char* directory, char* folder, size_t folder_size, char* owner, size_t owner_size);
bool no_other_owner(const char* directory, owner_check check)
{
    installer_state_record& state = installer_state;
    char folder[NAME_BUFFER_SIZE];
    char owner[OWNER_TEXT_SIZE];
    if (check(directory, folder, sizeof folder, owner, sizeof owner))
        return true;
    format_text(state.message_text, sizeof state.message_text, FOLDER_OTHERS_MAY_CHANGE_FORMAT, state.drive_letter,
                folder, owner);
    return false;
}

bool is_safe_way(const char* directory)
{
    return (no_link_on_the_way(directory) && no_other_owner(directory, platform_check_owner)) || refuse_installation();
}

// A recreate directory inside the target is emptied with it, a link there
// removed as the link like any other entry, and made anew by the write
// pass: only its way from the target is the target's.
bool safe_way_to_either()
{
    const archive_header& header = installer_state.header;
    return is_safe_way(header.target_directory) &&
           (!has_recreate_directory(header.recreate_flag) ||
            lies_within(header.recreate_directory, header.target_directory) ||
            is_safe_way(header.recreate_directory)) &&
           (!uninstaller_directory()[0] || is_safe_way(uninstaller_directory()));
}

// A record outside the target and recreate directories lands where nothing
// was emptied for it: an entry already at its name, or a link or a file on
// its way, would stop the write pass after the removal. Each directory on
// its way is asked as itself, from the drive's root down, so a link is
// seen as the link.
bool way_is_clear(const char* name)
{
    installer_state_record& state = installer_state;
    char way[NAME_BUFFER_SIZE];
    path_walk walk = walk_path(name);
    path_component component{};
    while (next_path_component(&walk, &component)) {
        const size_t end = static_cast<size_t>(component.start + component.length - name);
        if (end >= sizeof way)
            return true;  // the reader refused such a name
        memcpy(way, name, end);
        way[end] = '\0';
        const uint32_t attributes = platform_file_attributes(way);
        if (attributes == INVALID_ATTRIBUTES)
            return true;  // made by the write pass, and all below it
        if (walk.next && component.length != 0 &&
            (!(attributes & ATTRIBUTE_DIRECTORY) || (attributes & ATTRIBUTE_REPARSE_POINT))) {
            format_text(state.message_text, sizeof state.message_text, NOT_A_DIRECTORY_FORMAT, state.drive_letter, way);
            return false;
        }
        if (!walk.next) {
            format_text(state.message_text, sizeof state.message_text, CANNOT_WRITE_FILE_FORMAT, state.drive_letter,
                        name);
            return false;
        }
    }
    return true;
}

// Nothing empties the folder a record outside lands in, and what lies in
// it stays: its way is judged as the target's, and the folder itself must
// be the installing side's alone already. Records in one directory are
// judged once; judged holds the last one.
bool way_is_safe_to_write(const char* name, char* judged, size_t judged_size)
{
    char directory[NAME_BUFFER_SIZE];
    if (!directory_of(name, directory, sizeof directory))
        return true;  // the reader refused such a name
    // "" is the drive's root, never the current directory.
    const char* way = directory[0] ? directory : "\\";
    if (strcmp(way, judged) == 0)
        return true;
    format_text(judged, judged_size, "%s", way);
    return no_link_on_the_way(way) && no_other_owner(way, platform_check_owner_to_write);
}

// The drive letter and drive-relative path of an absolute "X:\..." path; 0
// for one on no lettered drive.
char drive_of(const char* absolute, const char** relative)
{
    const char letter =
        absolute[0] >= 'a' && absolute[0] <= 'z' ? static_cast<char>(absolute[0] - 'a' + 'A') : absolute[0];
    if (letter < 'A' || letter > 'Z' || absolute[1] != ':' || !is_path_separator(absolute[2]))
        return 0;
    *relative = absolute + 2;
    return letter;
}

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

// The log must not lie where the installation empties: by its path, and by
// its identity against the removal list (through a link to a folder, say).
bool log_lies_outside()
{
    installer_state_record& state = installer_state;
    run_record& run = state.run;
    if (!run.log)
        return true;
    const char* relative = nullptr;
    const bool by_path = drive_of(run.log_path, &relative) == state.drive_letter && lies_where_emptied(relative);
    if (!by_path && !listed_for_removal(run.log_identity))
        return true;
    set_exit_code(EXIT_LOG_FAILURE);
    format_text(state.message_text, sizeof state.message_text, LOG_INSIDE_FORMAT, run.log_path);
    return refuse_installation();
}

// As any damage the reader finds: the file changed since it was checked.
bool refuse_as_corrupted()
{
    set_exit_code(EXIT_PACKAGE_INVALID);
    prompt_user(CORRUPTED_TEXT, "", PROMPT_ERROR_NOTICE);
    return abandon_installation();
}

bool records_outside_can_be_written()
{
    installer_state_record& state = installer_state;
    if (state.run.options.uninstall)
        return true;  // nothing is written
    const archive_header& header = state.header;
    const archive_source& stream = state.archive_stream;
    const int64_t first_record = archive_position(stream);
    record_header record;
    char judged[NAME_BUFFER_SIZE] = "";
    bool clear = true;
    while (clear && read_record_header(stream, header, &record) && skip_record_data(stream, record))
        clear = lies_within(record.name, header.target_directory) ||
                (has_recreate_directory(header.recreate_flag) && lies_within(record.name, header.recreate_directory)) ||
                (way_is_clear(record.name) && way_is_safe_to_write(record.name, judged, sizeof judged));
    if (!seek_archive(stream, first_record, FROM_START))
        return refuse_as_corrupted();
    return clear || refuse_installation();
}

// What deleting the listed files gives back, in whole allocation units.
uint64_t space_freed_by_removal(uint32_t cluster_size)
{
    const installer_state_record& state = installer_state;
    uint64_t freed = 0;
    uint32_t offset = 0;
    for (int32_t count = 0; count < state.entry_count; ++count) {
        const removal_entry entry = read_removal_entry(state.list_buffer, offset);
        if (entry.marker == ENTRY_FILE) {
            const int64_t size = platform_file_size(entry.exact_path);
            if (size > 0)
                freed += file_space_on_disk(static_cast<uint64_t>(size), cluster_size);
        }
        offset += entry.size;
    }
    return freed;
}

// The drive's free space, and what the removal frees when that is not
// enough, must hold every file. Asked of the target directory: no link or
// mount point lies on its way (checked before), so its volume is the
// drive's. When the drive cannot tell, the installation goes on as it
// always has.
bool drive_has_room()
{
    installer_state_record& state = installer_state;
    if (state.run.options.uninstall)
        return true;
    uint64_t free_bytes = 0;
    uint32_t cluster_size = 0;
    if (!platform_free_space(state.header.target_directory, &free_bytes, &cluster_size) || cluster_size == 0)
        return true;
    // The kept uninstaller is the installer's own file, whole.
    const int64_t own_size = registers_product() ? own_file_size() : 0;
    const uint64_t needed = record_space_on_disk(state.header.space, cluster_size) +
                            (own_size > 0 ? file_space_on_disk(static_cast<uint64_t>(own_size), cluster_size) : 0);
    if (free_bytes >= needed)
        return true;  // the common case asks nothing of the listed files
    const uint64_t available = free_bytes + space_freed_by_removal(cluster_size);
    if (available >= needed)
        return true;
    const uint64_t missing_kb = (needed - available + 1023) / 1024;
    format_text(state.message_text, sizeof state.message_text, NOT_ENOUGH_SPACE_FORMAT, state.drive_letter,
                missing_kb > INT32_MAX ? INT32_MAX : static_cast<int>(missing_kb));
    set_exit_code(EXIT_DISK_FULL);
    return refuse_installation();
}

// A compressed payload's decoding starts now, so that its memory is known
// to be there before the first deletion; it decodes ahead while the
// removal runs. The whole frame's check protects only what would be
// deleted: with nothing listed, damage the write pass finds ends the run
// as a full disk would.
bool payload_can_be_decoded()
{
    if (!is_compressed_payload(installer_state.header.payload) || installer_state.run.options.uninstall)
        return true;
    switch (start_payload_stream(installer_state.entry_count != 0)) {
    case PAYLOAD_STREAM_STARTED:
        return true;
    case PAYLOAD_STREAM_NO_MEMORY:
        format_text(installer_state.message_text, sizeof installer_state.message_text, "%s",
                    NO_MEMORY_TO_DECOMPRESS_TEXT);
        break;
    case PAYLOAD_STREAM_DAMAGED:
        return refuse_as_corrupted();
    }
    return refuse_installation();
}

}  // namespace

bool prepare_installation()
{
    return own_file_lies_outside() && safe_way_to_either() && records_outside_can_be_written() &&
           prepare_removal_list() && log_lies_outside() && drive_has_room() && payload_can_be_decoded() &&
           no_entry_held();
}
