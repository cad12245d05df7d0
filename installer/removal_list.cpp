#include "removal_list.h"

#include "format_memory.h"
#include "format_text.h"
#include "name_rules.h"
#include "platform.h"
#include "state.h"
#include "texts.h"
#include "prompts.h"
#include "registration.h"

#include <cstring>

namespace {

// The Win32 enumeration appends "\\*" to the directory, and every path the
// removal pass is given must fit the installer's name buffer.
const size_t LONGEST_LISTED_DIRECTORY = NAME_BUFFER_SIZE - sizeof "\\*";

// One walk of a directory to empty. The paths grow by a component as the
// walk goes down and shrink back as it comes up: one buffer each for the
// whole walk, and one entry, read before the walk goes deeper, keep the
// recursion's frames small however deep the tree.
struct listing {
    // While the recreate directory is walked: the target directory, whose
    // contents are listed already and which is emptied but stays.
    const char* kept_directory;
    // While an uninstaller empties its own folder: its own file, which it
    // takes away as itself at the end.
    const char* own_file;
    // An entry that could not be listed for removal exactly as it is, or a
    // directory that could not be listed at all: the notice is in
    // message_text, and the list is abandoned.
    bool unreachable;
    char path[NAME_BUFFER_SIZE + sizeof(directory_entry::name)];  // as shown
    char exact_path[EXACT_PATH_SIZE];
    directory_entry entry;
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

void append_entry(unsigned char marker, const char* path, const char* exact_path, const entry_identity& identity)
{
    installer_state_record& state = installer_state;
    if (!state.list_buffer)
        return;  // memory ran out earlier: the list is abandoned
    const size_t length = strlen(path);
    const size_t exact_length = strlen(exact_path);
    if (!make_room(length + exact_length + 3 + sizeof identity)) {
        release_removal_list();
        return;
    }
    ++state.entry_count;
    unsigned char* entry = state.list_buffer + state.list_offset;
    entry[0] = marker;
    memcpy(entry + 1, path, length + 1);
    memcpy(entry + length + 2, exact_path, exact_length + 1);
    memcpy(entry + length + exact_length + 3, &identity, sizeof identity);
    state.list_offset += static_cast<uint32_t>(length + exact_length + 3 + sizeof identity);
}

// format: one of the texts that take the drive letter and a path.
void refuse_path(listing& walk, const char* format, const char* path)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, format, state.drive_letter, path);
    walk.unreachable = true;
    release_removal_list();
}

bool report_list_failure(const char* directory)
{
    installer_state_record& state = installer_state;
    format_text(state.message_text, sizeof state.message_text, CANNOT_LIST_DIRECTORY_FORMAT, state.drive_letter,
                directory);
    return refuse_installation();
}

// Appends "\name" to a path of the walk; false when it does not fit.
bool append_component(char* path, size_t size, size_t length, const char* name)
{
    return format_text(path + length, size - length, "\\%s", name);
}

// The entry the walk met, which the removal cannot act on as it is: a name
// no name could reach exactly, a link the platform would delete through, a
// path too long for the buffers. Nothing is deleted when one is found,
// rather than half of the directory before a failure. The entry is named
// whole.
void refuse_entry(listing& walk, size_t length, const char* format)
{
    char path[sizeof walk.path];
    walk.path[length] = '\0';
    format_text(path, sizeof path, "%s\\%s", walk.path, walk.entry.name);
    refuse_path(walk, format, path);
}

void list_below(listing& walk, const entry_identity* identity, int depth);

// Lists one entry of the directory whose paths the walk holds, of lengths
// length and exact_length.
void list_entry(listing& walk, size_t length, size_t exact_length, int depth)
{
    directory_entry& entry = walk.entry;
    if (entry.access == ENTRY_NAME_UNUSABLE)
        return refuse_entry(walk, length, CANNOT_REACH_FORMAT);
    if (entry.access == ENTRY_LINK_UNREMOVABLE)
        return refuse_entry(walk, length, CANNOT_REMOVE_LINK_FORMAT);
    if (entry.access == ENTRY_NO_IDENTITY)
        return refuse_entry(walk, length, NO_IDENTITY_FORMAT);
    if (!append_component(walk.path, NAME_BUFFER_SIZE, length, entry.name) ||
        !append_component(walk.exact_path, sizeof walk.exact_path, exact_length, entry.exact_name))
        return refuse_entry(walk, length, CANNOT_REACH_FORMAT);
    const entry_identity identity = entry.identity;
    if (!(entry.attributes & ATTRIBUTE_DIRECTORY)) {
        if (!(walk.own_file && lies_within(walk.path, walk.own_file) && lies_within(walk.own_file, walk.path)))
            append_entry(ENTRY_FILE, walk.path, walk.exact_path, identity);
    }
    // The kept directory itself, by both paths within each other: a name
    // shown with an escape ("Data\x0A") holds a backslash, and must never
    // pass for the kept "Data" and a component below it.
    else if (walk.kept_directory && lies_within(walk.path, walk.kept_directory) &&
             lies_within(walk.kept_directory, walk.path))
        return;
    // A link is listed as the link and never walked into.
    else if (entry.attributes & ATTRIBUTE_REPARSE_POINT)
        append_entry(ENTRY_DIRECTORY, walk.path, walk.exact_path, identity);
    else
        list_below(walk, &identity, depth + 1);
}

// Appends the entries for everything below the directory whose paths the
// walk holds; depth is 0 for a directory to empty, whose identity is not
// known (nullptr), and whose way from the drive's root was checked.
void list_below(listing& walk, const entry_identity* identity, int depth)
{
    const size_t length = strlen(walk.path);
    const size_t exact_length = strlen(walk.exact_path);
    if (length > LONGEST_LISTED_DIRECTORY) {
        refuse_path(walk, CANNOT_REACH_FORMAT, walk.path);
        return;
    }
    directory_search* search = platform_find_first(walk.exact_path, identity, &walk.entry);
    // A directory the walk met, or one to empty that exists, which cannot
    // be listed: its removal would fail half-way, after the rest was
    // deleted. One to empty that is a file could never be filled.
    if (!search) {
        const uint32_t attributes = depth > 0 ? ATTRIBUTE_DIRECTORY : platform_file_attributes(walk.path);
        if (attributes != INVALID_ATTRIBUTES)
            refuse_path(
                walk, attributes & ATTRIBUTE_DIRECTORY ? CANNOT_LIST_DIRECTORY_FORMAT : CANNOT_CREATE_DIRECTORY_FORMAT,
                walk.path);
        return;
    }
    do {
        if (strcmp(walk.entry.name, ".") != 0 && strcmp(walk.entry.name, "..") != 0)
            list_entry(walk, length, exact_length, depth);
        walk.path[length] = '\0';
        walk.exact_path[exact_length] = '\0';
    } while (!walk.unreachable && installer_state.list_buffer && platform_find_next(search, &walk.entry));
    // A listing cut short by an error would leave entries behind, and the
    // directory's removal would fail after the rest was deleted.
    const bool failed = !walk.unreachable && installer_state.list_buffer && platform_find_failed(search);
    platform_find_close(search);
    if (failed) {
        refuse_path(walk, CANNOT_LIST_DIRECTORY_FORMAT, walk.path);
        return;
    }
    // A directory on the way to the kept one never becomes empty.
    if (depth != 0 && !(walk.kept_directory && lies_within(walk.kept_directory, walk.path)))
        append_entry(ENTRY_DIRECTORY, walk.path, walk.exact_path, *identity);
}

// Walks one of the two directories to empty; false, after telling the user,
// when memory ran out or an entry cannot be reached.
bool list_directory(const char* directory, const char* kept_directory, const char* own_file = nullptr)
{
    static listing walk;  // too large for a frame of its own on every platform's stack
    walk.kept_directory = kept_directory;
    walk.own_file = own_file;
    walk.unreachable = false;
    if (!format_text(walk.path, sizeof walk.path, "%s", directory) ||
        !platform_exact_path(directory, walk.exact_path, sizeof walk.exact_path)) {
        format_text(installer_state.message_text, sizeof installer_state.message_text, CANNOT_REACH_FORMAT,
                    installer_state.drive_letter, directory);
        return refuse_installation();
    }
    list_below(walk, nullptr, 0);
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
    // The uninstaller's folder beside the target: emptied so that a new
    // copy is kept, or (uninstalling) all but the running copy.
    if (listed && uninstaller_directory()[0])
        listed =
            list_directory(uninstaller_directory(), nullptr,
                           state.run.options.uninstall && runs_as_kept_uninstaller() ? uninstaller_path() : nullptr);
    state.list_offset = 0;
    return listed;
}

removal_entry read_removal_entry(const unsigned char* list, uint32_t offset)
{
    removal_entry entry;
    entry.marker = list[offset];
    entry.path = reinterpret_cast<const char*>(list + offset + 1);
    const size_t length = strlen(entry.path);
    entry.exact_path = entry.path + length + 1;
    const size_t exact_length = strlen(entry.exact_path);
    memcpy(&entry.identity, entry.exact_path + exact_length + 1, sizeof entry.identity);
    entry.size = static_cast<uint32_t>(length + exact_length + 3 + sizeof entry.identity);
    return entry;
}

void release_removal_list()
{
    // What the list held for its deletion goes with it, unmarked: after an
    // abort, nothing more is deleted as the process ends.
    platform_release_held_entries();
    platform_release(installer_state.list_buffer);
    installer_state.list_buffer = nullptr;
}

bool refuse_installation()
{
    prompt_user(installer_state.message_text, installer_state.window_caption, PROMPT_ERROR_NOTICE);
    return abandon_installation();
}

bool abandon_installation()
{
    installer_state_record& state = installer_state;
    release_removal_list();
    state.entry_count = 0;
    state.abort_flag = 1;
    return false;
}
