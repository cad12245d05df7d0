// The platform operations on POSIX: each drive is a directory, named by its
// letter, inside one drives directory. Windows behaviour the logic relies on
// is kept: names are found without regard to case, a host name that no
// Windows name could be (one holding a backslash, say) is listed as not
// exact and never found by a path, names are kept in UTF-8 on the host and
// are the code page's in the logic (install-cli --codepage), a
// read-only file or directory (owner write bit clear) can be neither deleted
// nor overwritten, a name beginning with a dot is hidden, and a symbolic link
// reports itself as a reparse point, never as its target.
#include "platform_posix.h"

#include "name_rules.h"
#include "ansi_names.h"
#include "escaped_text.h"
#include "archive_format.h"
#include "format_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <semaphore.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// The names of the host directory last searched without regard to case,
// folded, with what the directory looked like then. The installer writes a
// directory's records one after another: one read of it serves them all.
// The platform's own changes to it are entered as they are made; a change
// from outside shows in the directory's status and brings a new read.
struct folded_directory {
    std::string host_directory;
    struct stat seen = {};
    bool changed_by_us = false;                          // since seen was taken
    std::unordered_map<std::string, std::string> names;  // folded name to host name
};

// A chain of directories held open from a drive's directory down, each
// opened relative to the one above without following a link: the passes
// work relative to its deepest one, as rm -rf does, so that a link swapped
// into the way is never followed and no path is resolved twice.
struct directory_chain {
    char drive = 0;
    std::vector<std::string> names;  // host names below the drive
    std::vector<int> descriptors;    // the drive's directory, then one per name
    std::string host_path;           // of the deepest one
    std::string entered;             // the write pass's directory, as the logic named it
};

struct judged_directory {
    std::string folded_host_path;
    bool existed;
    dev_t device;
    ino_t inode;
};

struct posix_platform {
    char drives_directory[4096] = "";
    std::string own_path;  // any length the host takes
    char current_drive = 0;
    uint32_t code_page = 1252;  // the ANSI code page of the system it stands for
    posix_platform_callbacks callbacks;
    folded_directory folded;
    directory_chain chain;
    directory_chain check_chain;  // the held-entry check's
    // Files the write pass created: a later record of the same name replaces
    // its own earlier file, and nothing else. A set: each record asks.
    std::set<std::pair<dev_t, ino_t>> created;
    // The directories the write pass fills (those it empties, those it
    // made).
    std::vector<std::pair<dev_t, ino_t>> filled;
    // The directories to fill and those on their way, as platform_check_owner
    // judged them, by folded host path: the identity of each that existed
    // then. One missing then is the write pass's to make. The pass may also
    // write into those that existed where it fills: the way to a directory
    // to empty inside another, which the emptying kept.
    std::vector<judged_directory> judged;
    // Instance locks this run holds, by name, with their descriptors.
    std::vector<std::pair<std::string, int>> locks;
};

bool is_among(const std::vector<std::pair<dev_t, ino_t>>& list, const struct stat& status)
{
    for (const auto& entry : list)
        if (entry.first == status.st_dev && entry.second == status.st_ino)
            return true;
    return false;
}

posix_platform platform;

void close_chain(directory_chain& chain);

bool drive_is_ready(char letter)
{
    char path[4200];
    struct stat status;
    return format_text(path, sizeof path, "%s/%c", platform.drives_directory, letter) && stat(path, &status) == 0 &&
           S_ISDIR(status.st_mode);
}

// What an entry's name adds to its attributes: a dot makes it hidden.
uint32_t with_name_attributes(uint32_t attributes, const char* name)
{
    if (name[0] == '.')
        attributes |= ATTRIBUTE_HIDDEN;
    return attributes ? attributes : ATTRIBUTE_NORMAL;
}

// Attributes of name, looked up relative to directory_fd (AT_FDCWD for a
// whole host path); hidden is decided by the entry's own name.
uint32_t attributes_at(int directory_fd, const char* lookup, const char* name)
{
    struct stat status;
    if (fstatat(directory_fd, lookup, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return INVALID_ATTRIBUTES;
    uint32_t attributes = 0;
    if (S_ISLNK(status.st_mode)) {
        attributes |= ATTRIBUTE_REPARSE_POINT;
        struct stat target;
        if (fstatat(directory_fd, lookup, &target, 0) == 0 && S_ISDIR(target.st_mode))
            attributes |= ATTRIBUTE_DIRECTORY;
    } else {
        if (S_ISDIR(status.st_mode))
            attributes |= ATTRIBUTE_DIRECTORY;
        if (!(status.st_mode & S_IWUSR))
            attributes |= ATTRIBUTE_READONLY;
    }
    return with_name_attributes(attributes, name);
}

bool is_read_only(const struct stat& status)
{
    return !S_ISLNK(status.st_mode) && !(status.st_mode & S_IWUSR);
}

// By the code page's characters: a second byte may look like a separator.
const char* last_component(const char* path)
{
    const char* name = path;
    path_walk walk = walk_path(path);
    path_component component{};
    while (next_path_component(&walk, &component))
        if (component.length)
            name = component.start;
    return name;
}

// A host name that some Windows name could be: none of the characters
// Windows forbids or takes for a separator, and no longer than Windows
// allows a name.
bool is_windows_name(const char* name)
{
    return could_be_windows_name(name) && strlen(name) <= LONGEST_NAME_COMPONENT;
}

// The Windows name of a host name: the UTF-8 host name in the code page,
// character for character; false when it has none, or no Windows name could
// be it.
bool windows_name_of(const char* host_name, std::string* name)
{
    std::string why;
    return utf8_to_ansi(host_name, name, &why) && is_windows_name(name->c_str());
}

// A host name shown where it has no Windows name: each control and bidi
// control escaped as the tools show it, so that no name breaks a line of
// the log or reorders a box; then each byte outside ASCII as '?', which no
// usable name holds.
std::string shown_host_name(const char* host_name)
{
    std::string shown = escaped_controls(host_name);
    for (char& c : shown)
        c = static_cast<unsigned char>(c) >= 0x80 ? '?' : c;
    return shown;
}

// A host name or path in the code page, escaped the same way; as
// shown_host_name where the code page has no form for it.
std::string shown_in_code_page(const std::string& host)
{
    std::string shown, why;
    return utf8_to_ansi(escaped_controls(host), &shown, &why) ? shown : shown_host_name(host.c_str());
}

// The key a name is looked up by: the same for two names exactly when
// Windows takes them for one.
std::string folded(const char* name, size_t length)
{
    std::string key;
    for (size_t at = 0; at < length;) {
        const name_character c = read_name_character(name + at, length - at);
        // A byte that is no character keeps a key of its own.
        const uint32_t folded = c.length ? c.folded : 0xFFFFFF00u | static_cast<unsigned char>(name[at]);
        key.append(reinterpret_cast<const char*>(&folded), sizeof folded);
        at += c.length ? c.length : 1;
    }
    return key;
}

// Whether a directory to fill or on its way, found at host_path, may be
// used: true unless it was judged, and was missing then or was another.
bool is_the_judged_one(const std::string& host_path, const struct stat& status)
{
    const std::string key = folded(host_path.data(), host_path.size());
    for (const judged_directory& each : platform.judged)
        if (each.folded_host_path == key)
            return each.existed && each.device == status.st_dev && each.inode == status.st_ino;
    return true;
}

bool was_judged(const struct stat& status)
{
    for (const judged_directory& each : platform.judged)
        if (each.existed && each.device == status.st_dev && each.inode == status.st_ino)
            return true;
    return false;
}

bool looks_the_same(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_nlink == b.st_nlink &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the directory's names as last read still hold.
bool names_still_known(const folded_directory& cache, const struct stat& status)
{
    return cache.changed_by_us || looks_the_same(cache.seen, status);
}

// The host name in directory that a Windows name of length bytes at name
// would find, or nullptr.
const std::string* find_without_case(const std::string& directory, const struct stat& status, const char* name,
                                     size_t length)
{
    folded_directory& cache = platform.folded;
    if (cache.host_directory != directory || !names_still_known(cache, status)) {
        cache.host_directory = directory;
        cache.names.clear();
        DIR* listing = opendir(directory.c_str());
        if (!listing) {
            cache.host_directory.clear();
            return nullptr;
        }
        std::string name;
        while (const dirent* entry = readdir(listing))
            if (windows_name_of(entry->d_name, &name))
                cache.names.emplace(folded(name.data(), name.size()), entry->d_name);
        closedir(listing);
    }
    cache.seen = status;
    cache.changed_by_us = false;
    const auto found = cache.names.find(folded(name, length));
    return found == cache.names.end() ? nullptr : &found->second;
}

// After a change the platform made itself in the directory last searched.
void note_own_change(const char* host_path, bool added)
{
    folded_directory& cache = platform.folded;
    const char* slash = strrchr(host_path, '/');
    if (!slash || cache.host_directory.compare(0, std::string::npos, host_path, slash - host_path) != 0)
        return;
    std::string name;
    if (windows_name_of(slash + 1, &name)) {
        const std::string key = folded(name.data(), name.size());
        if (added)
            cache.names.emplace(key, slash + 1);
        else
            cache.names.erase(key);
    }
    cache.changed_by_us = true;
}

// The host path being resolved: the drive's directory, then each
// component's host name, starting at starts[i]; names[i] is the component's
// Windows name.
struct host_path_parts {
    char* text;
    size_t size;
    std::vector<size_t> starts;
    std::vector<std::string> names;
};

size_t component_end(const host_path_parts& path, size_t index)
{
    return index + 1 < path.starts.size() ? path.starts[index + 1] - 1 : strlen(path.text);
}

// Puts the host name found for component index in place of the one
// converted from its Windows name; a case-folded name may differ in length.
bool replace_component(host_path_parts& path, size_t index, const std::string& host_name)
{
    const size_t start = path.starts[index];
    const size_t old_length = component_end(path, index) - start;
    const size_t total = strlen(path.text);
    if (total - old_length + host_name.size() >= path.size)
        return false;
    memmove(path.text + start + host_name.size(), path.text + start + old_length, total - start - old_length + 1);
    memcpy(path.text + start, host_name.data(), host_name.size());
    for (size_t later = index + 1; later < path.starts.size(); ++later)
        path.starts[later] = path.starts[later] - old_length + host_name.size();
    return true;
}

// Whether the directory holding component index exists, with its status.
bool directory_of(host_path_parts& path, size_t index, struct stat* status)
{
    char* separator = path.text + path.starts[index] - 1;
    *separator = '\0';
    const bool found = stat(path.text, status) == 0;
    *separator = '/';
    return found;
}

// path names each component as given; where one does not exist so, a host
// name that Windows would take for it (without regard to case) takes its
// place, as Windows would find it. True when the path was found as named on
// the way, with its lstat in *status: the caller about to act on it need
// not ask again.
bool resolve_case(host_path_parts& path, struct stat* status)
{
    if (path.starts.empty())
        return false;
    struct stat directory_status;
    const size_t last = path.starts.size() - 1;
    // A name in the directory last searched: its names are known.
    const folded_directory& cache = platform.folded;
    if (cache.host_directory.size() == path.starts[last] - 1 &&
        cache.host_directory.compare(0, std::string::npos, path.text, path.starts[last] - 1) == 0) {
        if (directory_of(path, last, &directory_status) && names_still_known(cache, directory_status)) {
            const std::string directory = cache.host_directory;
            const std::string& name = path.names[last];
            if (const std::string* host_name = find_without_case(directory, directory_status, name.data(), name.size()))
                replace_component(path, last, *host_name);
            return false;
        }
    }
    if (lstat(path.text, status) == 0)
        return true;
    // The deepest directory that exists as named: usually the parent.
    size_t index = last;
    while (!directory_of(path, index, &directory_status)) {
        if (index == 0)
            return false;  // not even the drive
        --index;
    }
    // The component at index does not exist as named; those below it are
    // looked up as named first.
    for (bool missing = true; index < path.starts.size(); ++index, missing = false) {
        if (!S_ISDIR(directory_status.st_mode))
            return false;
        const size_t end = component_end(path, index);
        const char after = path.text[end];
        path.text[end] = '\0';
        bool exists = !missing && lstat(path.text, status) == 0;
        path.text[end] = after;
        if (!exists) {
            path.text[path.starts[index] - 1] = '\0';
            const std::string directory = path.text;
            path.text[path.starts[index] - 1] = '/';
            const std::string& name = path.names[index];
            const std::string* host_name = find_without_case(directory, directory_status, name.data(), name.size());
            exists = host_name && replace_component(path, index, *host_name);
        }
        if (!exists || index == last)
            return false;
        const size_t deeper_end = component_end(path, index);
        const char deeper_after = path.text[deeper_end];
        path.text[deeper_end] = '\0';
        const bool deeper = stat(path.text, &directory_status) == 0;
        path.text[deeper_end] = deeper_after;
        if (!deeper)
            return false;
    }
    return false;
}

}  // namespace

struct directory_search {
    DIR* directory;
    dev_t device;
    bool failed;
};

struct output_file {
    int descriptor;
};

void posix_platform_configure(const char* drives_directory, char current_drive, const char* own_path,
                              const posix_platform_callbacks& callbacks)
{
    close_chain(platform.chain);
    close_chain(platform.check_chain);
    for (const auto& lock : platform.locks)
        close(lock.second);
    platform = posix_platform{};
    format_text(platform.drives_directory, sizeof platform.drives_directory, "%s", drives_directory);
    platform.own_path = own_path ? own_path : "";
    platform.current_drive = current_drive;
    platform.callbacks = callbacks;
}

bool posix_host_path(const char* path, char* buffer, size_t size)
{
    if (!format_text(buffer, size, "%s/%c", platform.drives_directory, platform.current_drive))
        return false;
    size_t used = strlen(buffer);
    host_path_parts parts{buffer, size, {}, {}};
    path_walk walk = walk_path(path);
    path_component component{};
    std::string host_name;
    while (next_named_component(&walk, &component)) {
        if (component.length == 2 && component.start[0] == '.' && component.start[1] == '.')
            return false;
        // Linux keeps names in UTF-8.
        parts.names.emplace_back(component.start, component.length);
        if (!ansi_to_utf8(parts.names.back(), &host_name) || used + 1 + host_name.size() >= size)
            return false;
        buffer[used++] = '/';
        parts.starts.push_back(used);
        memcpy(buffer + used, host_name.data(), host_name.size());
        used += host_name.size();
        buffer[used] = '\0';
    }
    struct stat status;
    resolve_case(parts, &status);
    return true;
}

int platform_prompt(const char* text, const char* caption, unsigned style)
{
    if (!platform.callbacks.prompt)
        return ANSWER_CANCEL;
    return platform.callbacks.prompt(text, caption, style, platform.callbacks.context);
}

struct own_file {
    int descriptor;
    int64_t position;  // read with pread: a second reader shares the descriptor's file
};

own_file* platform_open_own_file(bool /*removable*/)
{
    if (platform.own_path.empty())
        return nullptr;
    own_file* file = static_cast<own_file*>(malloc(sizeof(own_file)));
    if (!file)
        return nullptr;
    file->descriptor = open(platform.own_path.c_str(), O_RDONLY | O_CLOEXEC);
    file->position = 0;
    // Windows opens no directory as a file; here one would open, then read
    // as nothing and be taken for a damaged installer.
    struct stat status;
    if (file->descriptor >= 0 && (fstat(file->descriptor, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(file->descriptor);
        file->descriptor = -1;
    }
    if (file->descriptor < 0) {
        free(file);
        return nullptr;
    }
    return file;
}

own_file* platform_reopen_own_file(own_file* file)
{
    // The same open file, and an offset of its own: dup shares the file's
    // offset, so both readers read at offsets they keep (platform_read).
    own_file* second = static_cast<own_file*>(malloc(sizeof(own_file)));
    if (!second)
        return nullptr;
    second->descriptor = fcntl(file->descriptor, F_DUPFD_CLOEXEC, 0);
    second->position = 0;
    if (second->descriptor < 0) {
        free(second);
        return nullptr;
    }
    return second;
}

size_t platform_read(own_file* file, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = pread(file->descriptor, static_cast<char*>(buffer) + done, size - done,
                                    static_cast<off_t>(file->position + static_cast<int64_t>(done)));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += static_cast<size_t>(count);
    }
    file->position += static_cast<int64_t>(done);
    return done;
}

bool platform_seek(own_file* file, int64_t offset, bool from_end)
{
    struct stat status;
    if (from_end && fstat(file->descriptor, &status) != 0)
        return false;
    const int64_t position = from_end ? static_cast<int64_t>(status.st_size) + offset : offset;
    if (position < 0)
        return false;
    file->position = position;
    return true;
}

int64_t platform_position(own_file* file)
{
    return file->position;
}

void platform_close_own_file(own_file* file)
{
    close(file->descriptor);
    free(file);
}

uint32_t platform_ansi_code_page()
{
    return platform.code_page;
}

void posix_platform_set_code_page(uint32_t number)
{
    platform.code_page = number;
}

char platform_current_drive()
{
    return platform.current_drive;
}

uint32_t platform_logical_drives()
{
    uint32_t drives = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char path[4200];
        struct stat status;
        if (format_text(path, sizeof path, "%s/%c", platform.drives_directory, letter) && lstat(path, &status) == 0)
            drives |= 1u << (letter - 'A');
    }
    return drives;
}

void platform_set_current_drive(char letter)
{
    if (letter >= 'A' && letter <= 'Z' && drive_is_ready(letter))
        platform.current_drive = letter;
}

namespace {

void close_chain(directory_chain& chain)
{
    for (const int descriptor : chain.descriptors)
        close(descriptor);
    chain = directory_chain{};
}

// Holds the chain down to the directory of the given host names; false,
// with errno, when one cannot be opened (ELOOP or ENOTDIR for a link).
bool hold_chain(directory_chain& chain, const std::vector<std::string>& names, size_t count)
{
    if (chain.drive != platform.current_drive || chain.descriptors.empty()) {
        close_chain(chain);
        char drive[4200];
        if (!format_text(drive, sizeof drive, "%s/%c", platform.drives_directory, platform.current_drive))
            return false;
        const int descriptor = open(drive, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            return false;
        chain.drive = platform.current_drive;
        chain.descriptors.push_back(descriptor);
        chain.host_path = drive;
    }
    size_t common = 0;
    while (common < count && common < chain.names.size() && chain.names[common] == names[common])
        ++common;
    while (chain.names.size() > common) {
        close(chain.descriptors.back());
        chain.descriptors.pop_back();
        chain.host_path.resize(chain.host_path.size() - chain.names.back().size() - 1);
        chain.names.pop_back();
        chain.entered.clear();
    }
    for (size_t index = common; index < count; ++index) {
        const int descriptor =
            openat(chain.descriptors.back(), names[index].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            return false;
        chain.descriptors.push_back(descriptor);
        chain.names.push_back(names[index]);
        chain.host_path += "/" + names[index];
    }
    return true;
}

// The host names of an exact path's components; false for one that would
// leave the drive ("..").
bool exact_components(const char* exact_path, std::vector<std::string>* names)
{
    // The strings already there are reused: the removal asks this of every
    // entry, and allocating each name anew costs more than its system calls.
    size_t count = 0;
    const char* start = exact_path;
    for (const char* c = exact_path;; ++c) {
        if (*c != '\\' && *c != '\0')
            continue;
        const size_t length = static_cast<size_t>(c - start);
        if (length == 2 && start[0] == '.' && start[1] == '.')
            return false;
        if (length != 0 && !(length == 1 && start[0] == '.')) {
            if (count == names->size())
                names->emplace_back();
            (*names)[count++].assign(start, length);
        }
        if (*c == '\0')
            break;
        start = c + 1;
    }
    names->resize(count);
    return true;
}

// A host name some Windows name could be: UTF-8, none of the characters
// Windows forbids or takes for a separator (each an ASCII byte, which UTF-8
// never uses inside another character), no longer than Windows allows.
bool could_be_windows_host_name(const char* host_name)
{
    size_t units = 0;  // UTF-16 units, as Windows counts a name's length
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(host_name); *c;) {
        if (*c < 0x80) {
            if (*c < 0x20 || strchr("<>:\"/\\|?*", *c))
                return false;
            ++c;
            ++units;
            continue;
        }
        // Well-formed UTF-8 only: a lead byte and its continuation bytes.
        const int length = *c >= 0xF0 && *c <= 0xF4 ? 4 : *c >= 0xE0 ? 3 : *c >= 0xC2 && *c < 0xE0 ? 2 : 0;
        if (length == 0)
            return false;
        for (int i = 1; i < length; ++i)
            if ((c[i] & 0xC0) != 0x80)
                return false;
        c += length;
        units += length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    }
    return units <= LONGEST_NAME_COMPONENT;
}

bool same_identity(const struct stat& status, const entry_identity& identity)
{
    return static_cast<uint64_t>(status.st_dev) == identity.volume &&
           static_cast<uint64_t>(status.st_ino) == identity.index;
}

}  // namespace

static bool read_entry(directory_search* search, directory_entry* entry)
{
    for (;;) {
        errno = 0;
        const dirent* found = readdir(search->directory);
        if (!found) {
            search->failed = errno != 0;
            return false;
        }
        // Shown by its name in the code page, '?' for each byte outside
        // ASCII where it has none; acted on by its host name, exactly.
        std::string name;
        if (!windows_name_of(found->d_name, &name) ||
            !format_text(entry->name, sizeof entry->name, "%s", shown_in_code_page(found->d_name).c_str()))
            format_text(entry->name, sizeof entry->name, "%s", shown_host_name(found->d_name).c_str());
        const bool usable = could_be_windows_host_name(found->d_name) &&
                            format_text(entry->exact_name, sizeof entry->exact_name, "%s", found->d_name);
        entry->access = usable || strcmp(found->d_name, ".") == 0 || strcmp(found->d_name, "..") == 0
                            ? ENTRY_REACHABLE
                            : ENTRY_NAME_UNUSABLE;
        if (!usable)
            format_text(entry->exact_name, sizeof entry->exact_name, "%s", found->d_name);
        entry->identity = {static_cast<uint64_t>(search->device), static_cast<uint64_t>(found->d_ino)};
        // The directory itself says what kind each entry is, on most file
        // systems: a status call per entry would double a removal's calls.
        if (found->d_type == DT_REG || found->d_type == DT_DIR) {
            uint32_t kind = 0;
            if (found->d_type == DT_DIR)
                kind = ATTRIBUTE_DIRECTORY;
            entry->attributes = with_name_attributes(kind, found->d_name);
            return true;
        }
        entry->attributes = attributes_at(dirfd(search->directory), found->d_name, found->d_name);
        if (entry->attributes != INVALID_ATTRIBUTES)
            return true;
    }
}

directory_search* platform_find_first(const char* exact_directory, const entry_identity* expected,
                                      directory_entry* entry)
{
    std::vector<std::string> names;
    if (!exact_components(exact_directory, &names))
        return nullptr;
    // The directory is opened below its parent, which the chain holds: a
    // link in its place is not opened, another entry is not listed.
    directory_chain& chain = platform.chain;
    if (!hold_chain(chain, names, names.empty() ? 0 : names.size() - 1))
        return nullptr;
    const int descriptor = names.empty() ? dup(chain.descriptors.back())
                                         : openat(chain.descriptors.back(), names.back().c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (descriptor < 0)
        return nullptr;
    // A directory to empty is the one judged, or the one the removal made
    // anew in its place: never one another made or put there since.
    if (fstat(descriptor, &status) != 0 || (expected && !same_identity(status, *expected)) ||
        (!expected && !names.empty() && !is_among(platform.filled, status) &&
         !is_the_judged_one(chain.host_path + "/" + names.back(), status))) {
        close(descriptor);
        return nullptr;
    }
    directory_search* search = static_cast<directory_search*>(calloc(1, sizeof(directory_search)));
    if (!search || !(search->directory = fdopendir(descriptor))) {
        close(descriptor);
        free(search);
        return nullptr;
    }
    search->device = status.st_dev;
    if (!read_entry(search, entry)) {
        platform_find_close(search);
        return nullptr;
    }
    return search;
}

bool platform_find_next(directory_search* search, directory_entry* entry)
{
    return read_entry(search, entry);
}

bool platform_find_failed(directory_search* search)
{
    return search->failed;
}

void platform_find_close(directory_search* search)
{
    closedir(search->directory);
    free(search);
}

bool platform_exact_path(const char* path, char* exact, size_t size)
{
    char host_path[4096];
    char drive[4200];
    if (!posix_host_path(path, host_path, sizeof host_path) ||
        !format_text(drive, sizeof drive, "%s/%c", platform.drives_directory, platform.current_drive))
        return false;
    std::string below = host_path + strlen(drive);
    for (char& c : below)
        c = c == '/' ? '\\' : c;
    return format_text(exact, size, "%s", below.c_str());
}

uint32_t platform_file_attributes(const char* path)
{
    char host_path[4096];
    if (!posix_host_path(path, host_path, sizeof host_path))
        return INVALID_ATTRIBUTES;
    return attributes_at(AT_FDCWD, host_path, last_component(path));
}

// Where a link leads, as the user would name it: on a drive, "D:\..." in
// the code page; elsewhere the host's own path.
// The drive a resolved host path lies on, and its path there as the user
// sees it: backslashes, in the code page, each byte without a character
// there as '?', which no usable name holds. 0 when it lies on none.
static char drive_path_of(const std::string& resolved, std::string* shown)
{
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char drive_path[4200];
        if (!format_text(drive_path, sizeof drive_path, "%s/%c", platform.drives_directory, letter))
            continue;
        char* root = realpath(drive_path, nullptr);
        if (!root)
            continue;
        const std::string drive_root = root;
        free(root);
        if (resolved.compare(0, drive_root.size(), drive_root) != 0 ||
            (resolved.size() > drive_root.size() && resolved[drive_root.size()] != '/'))
            continue;
        std::string below = resolved.substr(drive_root.size());
        for (char& c : below)
            c = c == '/' ? '\\' : c;
        *shown = shown_in_code_page(below);
        return letter;
    }
    return 0;
}

// Where a link leads, as the user would name it: on a drive, "D:\..." in
// the code page; elsewhere the host's own path.
static std::string link_destination(const std::string& host_link)
{
    char* resolved = realpath(host_link.c_str(), nullptr);
    if (!resolved) {
        char target[4096];
        const ssize_t length = readlink(host_link.c_str(), target, sizeof target - 1);
        return length > 0 ? escaped_controls(std::string(target, static_cast<size_t>(length))) : "";
    }
    const std::string destination = resolved;
    free(resolved);
    std::string shown;
    const char letter = drive_path_of(destination, &shown);
    return letter ? std::string(1, letter) + ":" + (shown.empty() ? "\\" : shown) : escaped_controls(destination);
}

bool platform_check_no_link(const char* directory, char* link, size_t link_size, char* destination,
                            size_t destination_size)
{
    char host_path[4096];
    char drive[4200];
    link[0] = destination[0] = '\0';
    if (!posix_host_path(directory, host_path, sizeof host_path) ||
        !format_text(drive, sizeof drive, "%s/%c", platform.drives_directory, platform.current_drive))
        return true;  // nothing there to follow: the listing and the writing refuse what they cannot reach
    // Each existing component from the drive's root down, as the case
    // resolution found it; the logic's path names the shown prefix.
    const size_t drive_length = strlen(drive);
    path_walk walk = walk_path(directory);
    path_component component{};
    std::string shown;
    for (size_t at = drive_length; host_path[at] == '/';) {
        const char* next = strchr(host_path + at + 1, '/');
        const size_t end = next ? static_cast<size_t>(next - host_path) : strlen(host_path);
        if (next_named_component(&walk, &component))
            shown += "\\" + std::string(component.start, component.length);
        const std::string prefix(host_path, end);
        struct stat status;
        if (lstat(prefix.c_str(), &status) != 0)
            return true;
        if (S_ISLNK(status.st_mode)) {
            format_text(link, link_size, "%s", shown.c_str());
            const std::string leads_to = link_destination(prefix);
            if (!format_text(destination, destination_size, "%s", leads_to.c_str()))
                destination[0] = '\0';
            return false;
        }
        at = end;
    }
    return true;
}

namespace {

// Whether a directory is the installing side's alone. Root stands for the
// system, and the effective user for the installing account: unlike a
// Windows administrator's SID, which its unelevated processes share, a
// uid here has no less trusted twin, and refusing it would refuse every
// run that is not root's. Others may write nothing in the directory to
// fill; in a folder on the way (the drive's directory included: it stands
// for the volume's root), nothing but entries of their own (the sticky
// bit), so that they cannot rename the way away.
bool is_installing_sides(const struct stat& status, bool is_directory_to_fill)
{
    const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return (status.st_uid == geteuid() || status.st_uid == 0) &&
           !(others_write && (is_directory_to_fill || !(status.st_mode & S_ISVTX)));
}

// The folder and its owner, as a refusal names them.
void name_refused_folder(const struct stat& status, const char* shown, char* folder, size_t folder_size, char* owner,
                         size_t owner_size)
{
    format_text(folder, folder_size, "%s", shown);
    const struct passwd* account = getpwuid(status.st_uid);
    if (!account || !format_text(owner, owner_size, "%s", account->pw_name))
        format_text(owner, owner_size, "uid %lu", static_cast<unsigned long>(status.st_uid));
}

}  // namespace

bool platform_check_owner(const char* directory, char* folder, size_t folder_size, char* owner, size_t owner_size)
{
    folder[0] = owner[0] = '\0';
    // No component is a link (platform_check_no_link): its status is its own.
    char host_path[4096];
    if (!posix_host_path(directory, host_path, sizeof host_path))
        return true;                                                    // the listing refuses what it cannot reach
    const size_t drive_length = strlen(platform.drives_directory) + 2;  // "/C"
    // The drive's root is the directory to fill when a record lies there.
    struct stat root;
    const std::string root_path(host_path, drive_length);
    if (stat(root_path.c_str(), &root) == 0 && !is_installing_sides(root, host_path[drive_length] == '\0')) {
        name_refused_folder(root, "\\", folder, folder_size, owner, owner_size);
        return false;
    }
    // Each component below the drive's root, as the case resolution found
    // it; the logic's path names the shown prefix. A missing one is made by
    // the write pass, the installing side's from its making.
    path_walk walk = walk_path(directory);
    path_component component{};
    std::string shown;
    for (size_t end = drive_length; host_path[end] == '/';) {
        const char* next = strchr(host_path + end + 1, '/');
        end = next ? static_cast<size_t>(next - host_path) : strlen(host_path);
        if (next_named_component(&walk, &component))
            shown += "\\" + std::string(component.start, component.length);
        const std::string prefix(host_path, end);
        struct stat status;
        const bool existed = lstat(prefix.c_str(), &status) == 0;
        platform.judged.push_back(
            {folded(prefix.data(), prefix.size()), existed, existed ? status.st_dev : 0, existed ? status.st_ino : 0});
        if (!existed)
            continue;
        const bool is_directory_to_fill = host_path[end] == '\0';
        if (is_installing_sides(status, is_directory_to_fill)) {
            if (is_directory_to_fill)
                platform.filled.emplace_back(status.st_dev, status.st_ino);
            continue;
        }
        name_refused_folder(status, shown.c_str(), folder, folder_size, owner, owner_size);
        return false;
    }
    return true;
}

// The same rules for a directory written into and not emptied: no
// directory is mended here.
bool platform_check_owner_to_write(const char* directory, char* folder, size_t folder_size, char* owner,
                                   size_t owner_size)
{
    return platform_check_owner(directory, folder, folder_size, owner, owner_size);
}

// Modes have no inheritance to mend: a directory others may write is refused.
bool platform_directory_mended(const char*, entry_identity*)
{
    return false;
}

// A read-only file is made writable for its deletion, through a descriptor
// whose identity is checked, never through a link.
static bool clear_read_only(int directory, const char* name, const entry_identity& identity)
{
    const int descriptor = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat status;
    const bool cleared = fstat(descriptor, &status) == 0 && same_identity(status, identity) &&
                         fchmod(descriptor, status.st_mode | S_IWUSR) == 0;
    close(descriptor);
    return cleared;
}

// The listed entry at an exact path, found in its directory, which the
// chain then holds, as its removal finds it: REMOVAL_DONE with its status
// and name when it still is the one listed.
static removal_result find_listed_entry(directory_chain& chain, const char* exact_path, const entry_identity& identity,
                                        bool directory, struct stat* status, const char** name)
{
    static std::vector<std::string> names;  // kept from one entry to the next
    if (!exact_components(exact_path, &names) || names.empty())
        return REMOVAL_FAILED;
    // A parent that is now a link (or a file) is not gone through.
    if (!hold_chain(chain, names, names.size() - 1))
        return errno == ELOOP || errno == ENOTDIR ? REMOVAL_ENTRY_CHANGED : REMOVAL_FAILED;
    *name = names.back().c_str();
    if (fstatat(chain.descriptors.back(), *name, status, AT_SYMLINK_NOFOLLOW) != 0)
        return REMOVAL_FAILED;
    if (!same_identity(*status, identity))
        return REMOVAL_ENTRY_CHANGED;
    if (!S_ISLNK(status->st_mode) && S_ISDIR(status->st_mode) != directory)
        return REMOVAL_ENTRY_CHANGED;
    return REMOVAL_DONE;
}

// POSIX has no share modes, no image sections and no oplocks: nothing but
// what the removal itself would refuse holds an entry, and nothing is kept
// open for it. Windows deletes no read-only directory. The check walks a
// chain of its own: a directory it held, renamed away meanwhile (which
// POSIX does not prevent), is not where the removal begins.
removal_result platform_hold_entry(uint32_t, const char* exact_path, const entry_identity* identity, bool directory)
{
    struct stat status;
    const char* name = nullptr;
    const removal_result found =
        find_listed_entry(platform.check_chain, exact_path, *identity, directory, &status, &name);
    if (found != REMOVAL_DONE)
        return found;
    return directory && is_read_only(status) ? REMOVAL_FAILED : REMOVAL_DONE;
}

void platform_release_held_entries()
{
    close_chain(platform.check_chain);
}

bool platform_entry_holder(const char*, char*, size_t)
{
    return false;
}

removal_result platform_remove_entry(uint32_t, const char* exact_path, const entry_identity* identity, bool directory)
{
    struct stat status;
    const char* name = nullptr;
    const removal_result found = find_listed_entry(platform.chain, exact_path, *identity, directory, &status, &name);
    if (found != REMOVAL_DONE)
        return found;
    const int parent = platform.chain.descriptors.back();
    const bool link = S_ISLNK(status.st_mode);
    // Windows deletes neither a read-only directory nor, until its
    // attribute is cleared, a read-only file.
    if (is_read_only(status) && (directory || !clear_read_only(parent, name, *identity)))
        return REMOVAL_FAILED;
    if (unlinkat(parent, name, directory && !link ? AT_REMOVEDIR : 0) != 0)
        return REMOVAL_FAILED;
    // A removed directory to fill (one made anew) is forgotten: the host
    // may give its inode to the next directory made, by anyone.
    if (directory && !link) {
        for (auto& each : platform.filled)
            if (each.first == status.st_dev && each.second == status.st_ino)
                each = {0, 0};
        for (judged_directory& each : platform.judged)
            if (each.existed && each.device == status.st_dev && each.inode == status.st_ino)
                each.existed = false;
    }
    return REMOVAL_DONE;
}

// The host name that a component in the code page has in the chain's
// deepest directory: an existing one found as Windows would, whatever its
// case, or else the name converted.
static bool host_name_in_chain(const std::string& name, std::string* host_name)
{
    if (!ansi_to_utf8(name, host_name))
        return false;
    // The directory's names, read once and kept up to date with the
    // platform's own changes, answer for every name in it.
    directory_chain& chain = platform.chain;
    struct stat status;
    if (fstat(chain.descriptors.back(), &status) != 0)
        return true;
    if (const std::string* found = find_without_case(chain.host_path, status, name.data(), name.size()))
        *host_name = *found;
    return true;
}

directory_result platform_enter_directory(const char* directory, char* failed, size_t failed_size)
{
    directory_chain& chain = platform.chain;
    if (!chain.entered.empty() && chain.entered == directory && chain.drive == platform.current_drive)
        return DIRECTORY_READY;
    failed[0] = '\0';
    std::vector<std::string> names;
    if (!hold_chain(chain, names, 0))
        return DIRECTORY_NOT_MADE;
    path_walk walk = walk_path(directory);
    path_component component{};
    std::string shown;
    while (next_named_component(&walk, &component)) {
        const std::string name(component.start, component.length);
        shown += "\\" + name;
        format_text(failed, failed_size, "%s", shown.c_str());
        std::string host_name;
        if (name == ".." || !host_name_in_chain(name, &host_name))
            return DIRECTORY_NOT_MADE;
        const int parent = chain.descriptors.back();
        bool made = false;
        // 0755 whatever the umask: the product is its installer's, and read by all.
        if (mkdirat(parent, host_name.c_str(), 0700) == 0) {
            note_own_change((chain.host_path + "/" + host_name).c_str(), true);
            made = true;
        } else if (errno != EEXIST) {
            return DIRECTORY_NOT_MADE;
        }
        struct stat parent_status;
        if (fstat(parent, &parent_status) != 0)
            return DIRECTORY_NOT_MADE;
        names.push_back(host_name);
        if (!hold_chain(chain, names, names.size()))
            return errno == ELOOP || errno == ENOTDIR ? DIRECTORY_NOT_REAL : DIRECTORY_NOT_MADE;
        struct stat status;
        if (fstat(chain.descriptors.back(), &status) != 0 || (made && fchmod(chain.descriptors.back(), 0755) != 0))
            return DIRECTORY_NOT_MADE;
        // The pass writes only into directories it made, below one it fills,
        // and on the way to one it fills only into those judged before.
        if (made)
            platform.filled.emplace_back(status.st_dev, status.st_ino);
        else if (!is_among(platform.filled, status) &&
                 ((is_among(platform.filled, parent_status) && !was_judged(status)) ||
                  !is_the_judged_one(chain.host_path, status)))
            return DIRECTORY_UNEXPECTED;
    }
    chain.entered = directory;
    return DIRECTORY_READY;
}

void platform_leave_directories()
{
    close_chain(platform.chain);
    platform.created.clear();
}

output_file* platform_create_file(const char* path)
{
    directory_chain& chain = platform.chain;
    if (chain.descriptors.empty())
        return nullptr;
    std::string host_name;
    if (!host_name_in_chain(last_component(path), &host_name))
        return nullptr;
    output_file* file = static_cast<output_file*>(malloc(sizeof(output_file)));
    if (!file)
        return nullptr;
    // Only a new name: an existing one, a link included, is never opened,
    // but for a file this pass made itself (a later record of its name).
    const int parent = chain.descriptors.back();
    file->descriptor = openat(parent, host_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat status;
    // 0644 whatever the umask, as the directories' 0755.
    if (file->descriptor >= 0 && fchmod(file->descriptor, 0644) != 0) {
        close(file->descriptor);
        file->descriptor = -1;
    } else if (file->descriptor >= 0) {
        note_own_change((chain.host_path + "/" + host_name).c_str(), true);
        if (fstat(file->descriptor, &status) == 0)
            platform.created.emplace(status.st_dev, status.st_ino);
    } else if (errno == EEXIST) {
        file->descriptor = openat(parent, host_name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // Only while it has one name: a second one could lie anywhere.
        const bool own = file->descriptor >= 0 && fstat(file->descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                         status.st_nlink == 1 && platform.created.count({status.st_dev, status.st_ino}) != 0;
        if (file->descriptor >= 0 && (!own || ftruncate(file->descriptor, 0) != 0)) {
            close(file->descriptor);
            file->descriptor = -1;
        }
    }
    if (file->descriptor < 0) {
        free(file);
        return nullptr;
    }
    return file;
}

size_t platform_write_file(output_file* file, const void* data, size_t size)
{
    // In pieces: on Linux one write() of megabytes into the page cache is
    // slower, and far less steady, than the same bytes in 64 KiB pieces.
    const size_t piece = 65536;
    size_t written = 0;
    while (written < size) {
        const size_t left = size - written;
        const ssize_t count =
            write(file->descriptor, static_cast<const char*>(data) + written, left < piece ? left : piece);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<size_t>(count);
    }
    return written;
}

bool platform_close_file(output_file* file)
{
    const bool closed = close(file->descriptor) == 0;
    free(file);
    return closed;
}

struct platform_thread {
    pthread_t thread;
    void (*run)(void* argument);
    void* argument;
};

namespace {

void* run_thread(void* context)
{
    platform_thread* thread = static_cast<platform_thread*>(context);
    thread->run(thread->argument);
    return nullptr;
}

}  // namespace

platform_thread* platform_start_thread(void (*run)(void* argument), void* argument)
{
    platform_thread* thread = static_cast<platform_thread*>(malloc(sizeof(platform_thread)));
    if (!thread)
        return nullptr;
    thread->run = run;
    thread->argument = argument;
    if (pthread_create(&thread->thread, nullptr, run_thread, thread) != 0) {
        free(thread);
        return nullptr;
    }
    return thread;
}

void platform_join_thread(platform_thread* thread)
{
    pthread_join(thread->thread, nullptr);
    free(thread);
}

struct platform_semaphore {
    sem_t semaphore;
};

platform_semaphore* platform_create_semaphore(unsigned initial)
{
    platform_semaphore* semaphore = static_cast<platform_semaphore*>(malloc(sizeof(platform_semaphore)));
    if (semaphore && sem_init(&semaphore->semaphore, 0, initial) != 0) {
        free(semaphore);
        semaphore = nullptr;
    }
    return semaphore;
}

void platform_wait_semaphore(platform_semaphore* semaphore)
{
    while (sem_wait(&semaphore->semaphore) != 0 && errno == EINTR) {
    }
}

void platform_post_semaphore(platform_semaphore* semaphore)
{
    sem_post(&semaphore->semaphore);
}

void platform_destroy_semaphore(platform_semaphore* semaphore)
{
    sem_destroy(&semaphore->semaphore);
    free(semaphore);
}

void* platform_allocate(size_t size)
{
    return malloc(size);
}

void* platform_reallocate(void* block, size_t size)
{
    return realloc(block, size);
}

void platform_release(void* block)
{
    free(block);
}

bool platform_free_space(const char* directory, uint64_t* free_bytes, uint32_t* cluster_size)
{
    char host_path[4096];
    struct statvfs status;
    if (!posix_host_path(directory, host_path, sizeof host_path) || statvfs(host_path, &status) != 0) {
        if (!format_text(host_path, sizeof host_path, "%s/%c", platform.drives_directory, platform.current_drive) ||
            statvfs(host_path, &status) != 0)
            return false;
    }
    const uint64_t unit = status.f_frsize ? status.f_frsize : status.f_bsize;
    *free_bytes = static_cast<uint64_t>(status.f_bavail) * unit;
    *cluster_size = static_cast<uint32_t>(unit);
    return true;
}

int64_t platform_file_size(const char* exact_path)
{
    std::vector<std::string> names;
    struct stat status;
    if (!exact_components(exact_path, &names) || names.empty() ||
        !hold_chain(platform.chain, names, names.size() - 1) ||
        fstatat(platform.chain.descriptors.back(), names.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return status.st_size;
}

char platform_own_file_location(char* path, size_t size)
{
    char* own = realpath(platform.own_path.c_str(), nullptr);
    if (!own)
        return 0;
    std::string shown;
    const char letter = drive_path_of(own, &shown);
    free(own);
    return letter && !shown.empty() && format_text(path, size, "%s", shown.c_str()) ? letter : 0;
}

void platform_show_bar(progress_bar bar, uint32_t colour, int position)
{
    if (platform.callbacks.bar)
        platform.callbacks.bar(bar, colour, position, platform.callbacks.context);
}

void platform_show_status(const char* text)
{
    if (platform.callbacks.status)
        platform.callbacks.status(text, platform.callbacks.context);
}

struct log_file {
    int descriptor;
};

// The host path of a log path as the installer was given it: "X:\..." on
// drive X, "\..." on the current drive, a name relative to the current
// drive's root (its current directory), or a host path beginning with '/'.
// absolute gets the first three as "X:\...", the last as it is.
static bool log_host_path(const char* path, std::string* host, char* absolute, size_t absolute_size)
{
    if (path[0] == '/') {
        *host = path;
        return format_text(absolute, absolute_size, "%s", path);
    }
    char drive = platform.current_drive;
    const char* rest = path;
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') {
        drive = static_cast<char>(path[0] & ~0x20);
        rest = path + 2;
    }
    if (!drive || !format_text(absolute, absolute_size, "%c:%s%s", drive, is_path_separator(rest[0]) ? "" : "\\", rest))
        return false;
    // Each existing component found whatever its case, as on the current drive.
    const char current = platform.current_drive;
    platform.current_drive = drive;
    char host_path[4096];
    const bool found = posix_host_path(absolute + 2, host_path, sizeof host_path);
    platform.current_drive = current;
    *host = host_path;
    return found;
}

// The log's folder reached as the target is: each component below start
// (the drive's directory, which stands for the volume, or / for a host
// path) opened as itself, never through a link, relative to the one
// above. A link planted in a folder on the way would otherwise turn the
// log into an append to any file. -1 when a component is a link, missing
// or no directory; *name is then the log's own name.
static int open_log_folder(const std::string& start, const std::string& host, std::string* name)
{
    int folder = open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = start.size();
    while (folder >= 0) {
        while (at < host.size() && host[at] == '/')
            ++at;
        const size_t end = host.find('/', at);
        if (end == std::string::npos) {
            *name = host.substr(at);
            return folder;
        }
        int next = openat(folder, host.substr(at, end - at).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        // A folder on the way that others may write without the sticky
        // bit, or that another user owns, is judged as the target's way.
        struct stat status;
        if (next >= 0 && (fstat(next, &status) != 0 || !is_installing_sides(status, false))) {
            close(next);
            next = -1;
        }
        folder = next;
        at = end;
    }
    return -1;
}

log_file* platform_open_log(const char* path, char* absolute, size_t absolute_size, entry_identity* identity)
{
    std::string host;
    if (!log_host_path(path, &host, absolute, absolute_size))
        return nullptr;
    const std::string start =
        path[0] == '/' ? "/" : std::string(platform.drives_directory) + "/" + std::string(1, absolute[0]);
    std::string name;
    const int folder = host.compare(0, start.size(), start) == 0 ? open_log_folder(start, host, &name) : -1;
    if (folder < 0)
        return nullptr;
    const int descriptor =
        name.empty()
            ? -1
            : openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    close(folder);
    struct stat status;
    if (descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1) {
        log_file* log = static_cast<log_file*>(malloc(sizeof(log_file)));
        if (log) {
            log->descriptor = descriptor;
            identity->volume = static_cast<uint64_t>(status.st_dev);
            identity->index = static_cast<uint64_t>(status.st_ino);
            return log;
        }
    }
    if (descriptor >= 0)
        close(descriptor);
    return nullptr;
}

bool platform_write_log(log_file* log, const char* text)
{
    std::string utf8;
    ansi_to_utf8(text, &utf8);  // a byte without a character shows as \xHH
    size_t done = 0;
    while (done < utf8.size()) {
        const ssize_t count = write(log->descriptor, utf8.data() + done, utf8.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

void platform_close_log(log_file* log)
{
    close(log->descriptor);
    free(log);
}

void platform_local_time(char* buffer, size_t size)
{
    const time_t now = time(nullptr);
    struct tm local;
    char offset[8] = "+0000";
    if (!localtime_r(&now, &local) || !strftime(buffer, size, "%Y-%m-%dT%H:%M:%S", &local) ||
        !strftime(offset, sizeof offset, "%z", &local)) {
        format_text(buffer, size, "?");
        return;
    }
    const size_t length = strlen(buffer);
    format_text(buffer + length, size - length, "%.3s:%s", offset, offset + 3);
}

uint64_t platform_milliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void platform_wait(unsigned milliseconds)
{
    struct timespec wait = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// A lock file in the temporary directory, not on the drives: they stand
// for the disks, which the guard must leave as they were. Its name carries
// the user (another user's file is never opened) and the drives
// directory's identity (each tree of drives is a machine of its own). The
// file stays: deleting a lock file races with the next run's opening it.
instance_lock platform_lock_instance(const char* name)
{
    for (const auto& held : platform.locks)
        if (held.first == name)
            return INSTANCE_LOCKED;
    struct stat drives;
    if (stat(platform.drives_directory, &drives) != 0)
        return INSTANCE_NO_LOCK;
    const char* temporary = getenv("TMPDIR");
    char path[4200];
    if (!format_text(path, sizeof path, "%s/install-cli-%u-%llx-%llx-%s.lock",
                     temporary && temporary[0] == '/' ? temporary : "/tmp", static_cast<unsigned>(geteuid()),
                     static_cast<unsigned long long>(drives.st_dev), static_cast<unsigned long long>(drives.st_ino),
                     name))
        return INSTANCE_NO_LOCK;
    // A name someone else made first (a link, a directory, another user's
    // file) exists and cannot be this run's lock: busy, as on Windows, never
    // a run without a lock.
    const int descriptor = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return errno == EACCES || errno == EPERM || errno == ELOOP || errno == EISDIR ? INSTANCE_BUSY
                                                                                      : INSTANCE_NO_LOCK;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(descriptor);
        return INSTANCE_BUSY;
    }
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(descriptor);
        return busy ? INSTANCE_BUSY : INSTANCE_NO_LOCK;
    }
    platform.locks.emplace_back(name, descriptor);
    return INSTANCE_LOCKED;
}

bool platform_remove_emptied_directory(const char* directory)
{
    char host_path[4096];
    if (!posix_host_path(directory, host_path, sizeof host_path))
        return false;
    struct stat status;
    if (lstat(host_path, &status) != 0)
        return errno == ENOENT;
    // Only the directory judged before the first deletion, as itself.
    if (!S_ISDIR(status.st_mode) || !is_the_judged_one(host_path, status))
        return false;
    return rmdir(host_path) == 0 || errno == ENOENT;
}

// The stand-in registry: the file "registry" in the drives directory, one
// line per value, "KEY<TAB>NAME<TAB>TYPE<TAB>VALUE", TYPE REG_SZ or
// REG_DWORD (decimal), texts in UTF-8. Rewritten whole through a temporary
// file and a rename, so that a reader never sees half of it.
namespace {

struct registry_line {
    std::string key, name, type, value;
};

std::string registry_path()
{
    return std::string(platform.drives_directory) + "/registry";
}

bool read_registry(std::vector<registry_line>* lines)
{
    lines->clear();
    const int descriptor = open(registry_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return errno == ENOENT;
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(descriptor);
    if (got < 0)
        return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        registry_line parsed;
        std::string* fields[] = {&parsed.key, &parsed.name, &parsed.type, &parsed.value};
        size_t from = 0;
        for (int field = 0; field < 4; ++field) {
            const size_t tab = field < 3 ? line.find('\t', from) : line.size();
            if (tab == std::string::npos)
                return false;
            *fields[field] = line.substr(from, tab - from);
            from = tab + 1;
        }
        lines->push_back(parsed);
    }
    return true;
}

bool write_registry(const std::vector<registry_line>& lines)
{
    std::string text;
    for (const registry_line& line : lines)
        text += line.key + '\t' + line.name + '\t' + line.type + '\t' + line.value + '\n';
    const std::string path = registry_path();
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return false;
    const bool written = write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(descriptor) == 0;
    if (written && closed && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

// UTF-8 as the file keeps it; false for a text the file cannot hold.
bool registry_text(const char* ansi, std::string* utf8)
{
    return ansi_to_utf8(ansi, utf8) && utf8->find_first_of("\t\n") == std::string::npos;
}

// Every line but the key's.
std::vector<registry_line> other_keys(const std::vector<registry_line>& lines, const std::string& key)
{
    std::vector<registry_line> kept;
    for (const registry_line& line : lines)
        if (line.key != key)
            kept.push_back(line);
    return kept;
}

}  // namespace

bool platform_write_registration(const char* key, const registry_value* values, size_t count)
{
    std::vector<registry_line> lines;
    std::string utf8_key;
    if (!read_registry(&lines) || !registry_text(key, &utf8_key) || utf8_key.empty())
        return false;
    std::vector<registry_line> kept = other_keys(lines, utf8_key);
    for (size_t index = 0; index < count; ++index) {
        registry_line line{utf8_key, values[index].name, "REG_DWORD", std::to_string(values[index].number)};
        if (values[index].type == REGISTRY_TEXT) {
            line.type = "REG_SZ";
            if (!registry_text(values[index].text, &line.value))
                return false;
        }
        kept.push_back(line);
    }
    return write_registry(kept);
}

bool platform_read_registration(const char* key, const char* name, char* text, size_t size)
{
    std::vector<registry_line> lines;
    std::string utf8_key;
    if (!read_registry(&lines) || !registry_text(key, &utf8_key))
        return false;
    for (const registry_line& line : lines) {
        if (line.key != utf8_key || line.name != name || line.type != "REG_SZ")
            continue;
        std::string ansi, why;
        return utf8_to_ansi(line.value, &ansi, &why) && format_text(text, size, "%s", ansi.c_str());
    }
    return false;
}

bool platform_remove_registration(const char* key)
{
    std::vector<registry_line> lines;
    std::string utf8_key;
    if (!read_registry(&lines) || !registry_text(key, &utf8_key))
        return false;
    const std::vector<registry_line> kept = other_keys(lines, utf8_key);
    return kept.size() == lines.size() || write_registry(kept);
}

// A running program's file goes at once here, unlike on Windows.
bool platform_remove_own_file(char* where, size_t size)
{
    if (size)
        where[0] = '\0';
    return unlink(platform.own_path.c_str()) == 0 || errno == ENOENT;
}
