#include "removal_list.h"

#include "format_memory.h"
#include "format_text.h"
#include "name_rules.h"
#include "platform.h"
#include "state.h"
#include "texts.h"

#include <cstring>

namespace {

// The Win32 enumeration appends "\*" to the directory, and every path the
// removal pass is given must fit the installer's name buffer.
const size_t LONGEST_LISTED_DIRECTORY = NAME_BUFFER_SIZE - sizeof "\\*";

// One walk of a directory to empty.
struct listing {
    // While the recreate directory is walked: the target directory, whose
    // contents are listed already and which is emptied but stays.
    const char* kept_directory;
    // An entry that could not be listed for removal exactly as it is, or a
    // directory that could not be listed at all: the notice is in
    // message_text, and the list is abandoned.
    bool unreachable;
};

// Grows the buffer until the entry fits. False when the capacity would
// pass 32 bits or the memory is not there.
bool make_room(size_t need)
{
    installer_state_record& state = installer_state;
    size_t capacity = state.list_capacity;
    if (!grow_buffer(reinterpret_cast<void**>(&state.list_buffer), &capacity, state.list_offset + need, 1, UINT32_MAX))
        return false;
    state.list_capacity = static_cast<uint32_t>(capacity);
    return true;
}

void append_entry(unsigned char marker, const char* path)
{
    installer_state_record& state = installer_state;
    if (!state.list_buffer)
        return;  // memory ran out earlier: the list is abandoned
    const size_t length = strlen(path);
    if (!make_room(length + 2)) {
        release_removal_list();
        return;
    }
    ++state.entry_count;
    unsigned char* entry = state.list_buffer + state.list_offset;
    entry[0] = marker;
    memcpy(entry + 1, path, length + 1);
    state.list_offset += static_cast<uint32_t>(length + 2);
}

// format: one of the texts that take the drive letter and a path.
void refuse_path(listing& walk, const char* format, const char* path)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, format, state.drive_letter, path);
    walk.unreachable = true;
    release_removal_list();
}

// An entry that the removal could not reach as it is: a name that is not
// exactly its own (deleting by it could reach another file) or a path too
// long for the buffers. Nothing is deleted when one is found, rather than
// half of the directory before a failure.
void refuse_entry(listing& walk, const char* directory, const char* name)
{
    char path[NAME_BUFFER_SIZE + sizeof(directory_entry::name)];
    format_text(path, sizeof path, "%s\\%s", directory, name);
    refuse_path(walk, CANNOT_REACH_FORMAT, path);
}

bool report_list_failure(const char* directory)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, CANNOT_LIST_DIRECTORY_FORMAT, state.drive_letter,
                directory);
    return refuse_installation();
}

// Appends the entries for everything below directory; depth is 0 for a
// directory to empty. A link is listed as the link and never walked into.
void list_below(listing& walk, const char* directory, int depth)
{
    if (strlen(directory) > LONGEST_LISTED_DIRECTORY) {
        refuse_path(walk, CANNOT_REACH_FORMAT, directory);
        return;
    }
    directory_entry entry;
    directory_search* search = platform_find_first(directory, &entry);
    // A directory the walk met, or one to empty that exists, which cannot
    // be listed: its removal would fail half-way, after the rest was
    // deleted. One to empty that is a file could never be filled.
    if (!search) {
        const uint32_t attributes = depth > 0 ? ATTRIBUTE_DIRECTORY : platform_file_attributes(directory);
        if (attributes != INVALID_ATTRIBUTES)
            refuse_path(
                walk, attributes & ATTRIBUTE_DIRECTORY ? CANNOT_LIST_DIRECTORY_FORMAT : CANNOT_CREATE_DIRECTORY_FORMAT,
                directory);
        return;
    }
    do {
        if (strcmp(entry.name, ".") == 0 || strcmp(entry.name, "..") == 0)
            continue;
        char path[NAME_BUFFER_SIZE + sizeof entry.name];
        if (!entry.exact || !could_be_windows_name(entry.name) ||
            !format_text(path, NAME_BUFFER_SIZE, "%s\\%s", directory, entry.name)) {
            refuse_entry(walk, directory, entry.name);
            break;
        }
        if (!(entry.attributes & ATTRIBUTE_DIRECTORY))
            append_entry(ENTRY_FILE, path);
        else if (walk.kept_directory && lies_within(path, walk.kept_directory))
            continue;
        else if (entry.attributes & ATTRIBUTE_REPARSE_POINT)
            append_entry(ENTRY_DIRECTORY, path);
        else
            list_below(walk, path, depth + 1);
    } while (!walk.unreachable && installer_state.list_buffer && platform_find_next(search, &entry));
    platform_find_close(search);
    // A directory on the way to the kept one never becomes empty.
    if (depth != 0 && !(walk.kept_directory && lies_within(walk.kept_directory, directory)))
        append_entry(ENTRY_DIRECTORY, directory);
}

// Walks one of the two directories to empty; false, after telling the user,
// when memory ran out or an entry cannot be reached.
bool list_directory(const char* directory, const char* kept_directory)
{
    listing walk{kept_directory, false};
    list_below(walk, directory, 0);
    if (walk.unreachable)
        return refuse_installation();
    return installer_state.list_buffer || report_list_failure(directory);
}

}  // namespace

bool prepare_removal_list()
{
    installer_state_record& state = installer_state;
    state.list_capacity = INITIAL_LIST_CAPACITY;
    state.list_offset = 0;
    state.entry_count = 0;
    state.processed_count = 0;
    state.list_buffer = static_cast<unsigned char*>(platform_allocate(state.list_capacity));
    if (!state.list_buffer)
        return report_list_failure(state.header.target_directory);
    state.list_buffer[0] = 0;

    const archive_header& header = state.header;
    bool listed = list_directory(header.target_directory, nullptr);
    // A recreate directory inside the target is emptied with it; one that
    // holds the target is walked around the target's subtree.
    if (listed && has_recreate_directory(header.recreate_flag) &&
        !lies_within(header.recreate_directory, header.target_directory))
        listed = list_directory(header.recreate_directory, header.target_directory);
    state.list_offset = 0;
    return listed;
}

void release_removal_list()
{
    platform_release(installer_state.list_buffer);
    installer_state.list_buffer = nullptr;
}

bool refuse_installation()
{
    installer_state_record& state = installer_state;
    platform_prompt(state.message_text, state.window_caption, PROMPT_ERROR_NOTICE);
    release_removal_list();
    state.entry_count = 0;
    state.abort_flag = 1;
    return false;
}
