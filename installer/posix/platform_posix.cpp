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
#include "archive_format.h"
#include "format_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

struct posix_platform {
    char drives_directory[4096] = "";
    std::string own_path;  // any length the host takes
    char current_drive = 0;
    uint32_t code_page = 1252;  // the ANSI code page of the system it stands for
    posix_platform_callbacks callbacks;
    folded_directory folded;
};

posix_platform platform;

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

const char* last_component(const char* path)
{
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (is_path_separator(*c) && c[1])
            name = c + 1;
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

// A host name shown where it has no Windows name: each byte outside ASCII
// as '?', which no usable name holds.
std::string shown_host_name(const char* host_name)
{
    std::string shown = host_name;
    for (char& c : shown)
        c = static_cast<unsigned char>(c) >= 0x80 ? '?' : c;
    return shown;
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
};

struct output_file {
    int descriptor;
};

void posix_platform_configure(const char* drives_directory, char current_drive, const char* own_path,
                              const posix_platform_callbacks& callbacks)
{
    platform = posix_platform{};
    format_text(platform.drives_directory, sizeof platform.drives_directory, "%s", drives_directory);
    platform.own_path = own_path ? own_path : "";
    platform.current_drive = current_drive;
    platform.callbacks = callbacks;
}

// posix_host_path, and whether the lookup found the path as named, with its
// lstat in *status.
static bool host_path_with_status(const char* path, char* buffer, size_t size, struct stat* status, bool* found)
{
    *found = false;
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
    *found = resolve_case(parts, status);
    return true;
}

bool posix_host_path(const char* path, char* buffer, size_t size)
{
    struct stat status;
    bool found;
    return host_path_with_status(path, buffer, size, &status, &found);
}

int platform_prompt(const char* text, const char* caption, unsigned style)
{
    if (!platform.callbacks.prompt)
        return ANSWER_CANCEL;
    return platform.callbacks.prompt(text, caption, style, platform.callbacks.context);
}

struct own_file {
    int descriptor;
};

own_file* platform_open_own_file()
{
    if (platform.own_path.empty())
        return nullptr;
    own_file* file = static_cast<own_file*>(malloc(sizeof(own_file)));
    if (!file)
        return nullptr;
    file->descriptor = open(platform.own_path.c_str(), O_RDONLY | O_CLOEXEC);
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

size_t platform_read(own_file* file, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = read(file->descriptor, static_cast<char*>(buffer) + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        done += static_cast<size_t>(count);
    }
    return done;
}

bool platform_seek(own_file* file, int64_t offset, bool from_end)
{
    return lseek(file->descriptor, static_cast<off_t>(offset), from_end ? SEEK_END : SEEK_SET) >= 0;
}

int64_t platform_position(own_file* file)
{
    return lseek(file->descriptor, 0, SEEK_CUR);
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

static bool read_entry(directory_search* search, directory_entry* entry)
{
    while (const dirent* found = readdir(search->directory)) {
        // Listed by its Windows name. One without (a character the code page
        // lacks, one Windows forbids) is listed as not exact, shown with '?'
        // for each byte outside ASCII, and never split into a path nor
        // deleted through.
        std::string name;
        entry->exact =
            windows_name_of(found->d_name, &name) && format_text(entry->name, sizeof entry->name, "%s", name.c_str());
        if (!entry->exact)
            format_text(entry->name, sizeof entry->name, "%s", shown_host_name(found->d_name).c_str());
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
    return false;
}

directory_search* platform_find_first(const char* directory, directory_entry* entry)
{
    char host_directory[4096];
    directory_search* search = static_cast<directory_search*>(calloc(1, sizeof(directory_search)));
    if (!search)
        return nullptr;
    if (!posix_host_path(directory, host_directory, sizeof host_directory) ||
        !(search->directory = opendir(host_directory))) {
        free(search);
        return nullptr;
    }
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

void platform_find_close(directory_search* search)
{
    closedir(search->directory);
    free(search);
}

uint32_t platform_file_attributes(const char* path)
{
    char host_path[4096];
    if (!posix_host_path(path, host_path, sizeof host_path))
        return INVALID_ATTRIBUTES;
    return attributes_at(AT_FDCWD, host_path, last_component(path));
}

bool platform_set_file_attributes(const char* path, uint32_t attributes)
{
    char host_path[4096];
    struct stat status;
    if (!posix_host_path(path, host_path, sizeof host_path) || lstat(host_path, &status) != 0 ||
        S_ISLNK(status.st_mode))
        return false;
    mode_t mode = status.st_mode & 07777;
    mode = (attributes & ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    return chmod(host_path, mode) == 0;
}

// The host path of an existing entry and its lstat, for deleting it; false
// when it cannot be found.
static bool existing_entry(const char* path, char* host_path, size_t size, struct stat* status)
{
    bool found;
    return host_path_with_status(path, host_path, size, status, &found) && (found || lstat(host_path, status) == 0);
}

bool platform_delete_file(const char* path)
{
    char host_path[4096];
    struct stat status;
    if (!existing_entry(path, host_path, sizeof host_path, &status) || S_ISDIR(status.st_mode) || is_read_only(status))
        return false;
    if (unlink(host_path) != 0)
        return false;
    note_own_change(host_path, false);
    return true;
}

bool platform_remove_directory(const char* path)
{
    char host_path[4096];
    struct stat status;
    if (!existing_entry(path, host_path, sizeof host_path, &status) || is_read_only(status))
        return false;
    // A link to a directory goes as a link, never through to its target.
    const bool removed = S_ISLNK(status.st_mode) ? unlink(host_path) == 0 : rmdir(host_path) == 0;
    if (removed)
        note_own_change(host_path, false);
    return removed;
}

bool platform_create_directory(const char* path)
{
    char host_path[4096];
    if (!posix_host_path(path, host_path, sizeof host_path) || mkdir(host_path, 0777) != 0)
        return false;
    note_own_change(host_path, true);
    return true;
}

output_file* platform_create_file(const char* path)
{
    char host_path[4096];
    if (!posix_host_path(path, host_path, sizeof host_path))
        return nullptr;
    output_file* file = static_cast<output_file*>(malloc(sizeof(output_file)));
    if (!file)
        return nullptr;
    // A new file needs no look at what was there; an existing one is
    // truncated only when it is not read-only.
    file->descriptor = open(host_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file->descriptor >= 0)
        note_own_change(host_path, true);
    if (file->descriptor < 0 && errno == EEXIST) {
        struct stat status;
        if (stat(host_path, &status) == 0 && !is_read_only(status))
            file->descriptor = open(host_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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

int64_t platform_file_size(const char* path)
{
    char host_path[4096];
    struct stat status;
    if (!existing_entry(path, host_path, sizeof host_path, &status))
        return -1;
    return status.st_size;
}

char platform_own_file_location(char* path, size_t size)
{
    char* own = realpath(platform.own_path.c_str(), nullptr);
    if (!own)
        return 0;
    char letter = 0;
    for (char drive = 'A'; drive <= 'Z' && !letter; ++drive) {
        char drive_path[4200];
        if (!format_text(drive_path, sizeof drive_path, "%s/%c", platform.drives_directory, drive))
            continue;
        char* root = realpath(drive_path, nullptr);
        const size_t length = root ? strlen(root) : 0;
        if (root && strncmp(own, root, length) == 0 && own[length] == '/') {
            // In the code page, each byte without a character there as '?',
            // which no directory's name holds.
            std::string host = own + length;
            for (char& c : host)
                c = c == '/' ? '\\' : c;
            std::string name;
            std::string why;
            if (!utf8_to_ansi(host, &name, &why))
                name = shown_host_name(host.c_str());
            if (format_text(path, size, "%s", name.c_str()))
                letter = drive;
        }
        free(root);
    }
    free(own);
    return letter;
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
