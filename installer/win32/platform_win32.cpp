// The platform operations on Win32: the ANSI calls for what the user sees,
// the wide calls on exact extended-length paths for the files.
#include "platform.h"

#include "archive_format.h"
#include "name_rules.h"
#include "progress_window.h"

#include <cstdlib>
#include <cstring>
#include <windows.h>
#include <commctrl.h>

namespace {

// Room for any path the installer makes: its buffers hold 1023 bytes, below
// a current directory of any ordinary length.
const size_t LONGEST_WIDE_PATH = 4096;

}  // namespace

int platform_prompt(const char* text, const char* caption, unsigned style)
{
    // What the pass showed last is on the screen with the box.
    paint_progress();
    return MessageBoxA(nullptr, text, caption, style);
}

own_file* platform_open_own_file()
{
    // The wide path: the ANSI one of a folder named in characters the code
    // page lacks would be a lookalike, which could name another file.
    wchar_t path[LONGEST_WIDE_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, LONGEST_WIDE_PATH);
    // A cut-off path could name another file: refuse it.
    if (length == 0 || length >= LONGEST_WIDE_PATH)
        return nullptr;
    // Others may go on reading and writing it, as with the C runtime's
    // streams; a change after the check shows as a short read.
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<own_file*>(file);
}

size_t platform_read(own_file* file, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const size_t left = size - done;
        DWORD count = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(file), static_cast<char*>(buffer) + done,
                      static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000), &count, nullptr) ||
            count == 0)
            break;
        done += count;
    }
    return done;
}

bool platform_seek(own_file* file, int64_t offset, bool from_end)
{
    LONG high = static_cast<LONG>(offset >> 32);
    const DWORD low = SetFilePointer(reinterpret_cast<HANDLE>(file), static_cast<LONG>(offset & 0xFFFFFFFF), &high,
                                     from_end ? FILE_END : FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

int64_t platform_position(own_file* file)
{
    LONG high = 0;
    const DWORD low = SetFilePointer(reinterpret_cast<HANDLE>(file), 0, &high, FILE_CURRENT);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return -1;
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<DWORD>(high)) << 32 | low);
}

void platform_close_own_file(own_file* file)
{
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

uint32_t platform_ansi_code_page()
{
    return GetACP();
}

char platform_current_drive()
{
    // Wide: the ANSI call fails for a current directory past MAX_PATH.
    wchar_t directory[LONGEST_WIDE_PATH];
    const DWORD length = GetCurrentDirectoryW(LONGEST_WIDE_PATH, directory);
    if (length < 2 || length >= LONGEST_WIDE_PATH || directory[1] != L':')
        return 0;
    const wchar_t letter = directory[0];
    if (letter >= L'a' && letter <= L'z')
        return static_cast<char>(letter - L'a' + 'A');
    return letter >= L'A' && letter <= L'Z' ? static_cast<char>(letter) : 0;
}

uint32_t platform_logical_drives()
{
    return GetLogicalDrives();
}

void platform_set_current_drive(char letter)
{
    const char drive[3] = {letter, ':', '\0'};
    SetCurrentDirectoryA(drive);
}

namespace {

// The file operations take the exact wide form of the logic's ANSI paths,
// as extended-length paths ("\\?\D:\..."): Windows applies no limit of
// 260 characters to them and resolves no device name or trailing dot in
// them, so each reaches exactly the entry it names, however deep. Converting
// from the ANSI code page to Unicode is exact; the other way is not, so a
// listed name that has no exact ANSI form is never handed out as one.
struct wide_path {
    wchar_t text[LONGEST_WIDE_PATH];
};

bool append_wide(wide_path& out, size_t& used, const char* bytes, size_t length)
{
    if (length == 0)
        return true;
    const int count = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length),
                                          out.text + used, static_cast<int>(LONGEST_WIDE_PATH - 1 - used));
    used += static_cast<size_t>(count);
    return count > 0;
}

// The extended-length form of a drive-relative path (on the current drive)
// or a relative one (below the current directory), empty and "." components
// left out. pattern, when given, is appended as a last component.
bool to_wide_path(const char* path, wide_path& out, const wchar_t* pattern = nullptr)
{
    wchar_t current[LONGEST_WIDE_PATH];
    const DWORD current_length = GetCurrentDirectoryW(LONGEST_WIDE_PATH, current);
    if (current_length < 2 || current_length >= LONGEST_WIDE_PATH || current[1] != L':')
        return false;
    size_t used = 0;
    const wchar_t prefix[] = L"\\\\?\\";
    for (const wchar_t* c = prefix; *c; ++c)
        out.text[used++] = *c;
    // Rooted: the drive alone; relative: the whole current directory.
    const size_t base = is_path_separator(path[0]) ? 2 : current_length;
    if (used + base + 1 >= LONGEST_WIDE_PATH)
        return false;
    for (size_t i = 0; i < base; ++i)
        out.text[used++] = current[i];
    if (out.text[used - 1] == L'\\')
        --used;  // the current directory at the drive's root
    path_walk walk = walk_path(path);
    path_component component{};
    while (next_named_component(&walk, &component)) {
        if (used + 2 >= LONGEST_WIDE_PATH)
            return false;
        out.text[used++] = L'\\';
        if (!append_wide(out, used, component.start, component.length))
            return false;
    }
    if (used == 6)
        out.text[used++] = L'\\';  // the drive's root: "\\?\D:\"
    if (pattern) {
        if (out.text[used - 1] != L'\\')
            out.text[used++] = L'\\';
        for (; *pattern && used + 1 < LONGEST_WIDE_PATH; ++pattern)
            out.text[used++] = *pattern;
    }
    out.text[used] = L'\0';
    return true;
}

// name in the ANSI code page, character for character: false when some
// character has no exact form there (a "best fit" would be a lookalike,
// such as '.' for a fullwidth full stop or '\' for a fullwidth reverse
// solidus). The bytes must give back the very same name.
bool exact_ansi_name(const wchar_t* name, char* out, size_t size)
{
    if (!name[0])
        return false;
    const bool utf8 = GetACP() == CP_UTF8;  // no best fit there, and the flags must be 0
    BOOL defaulted = FALSE;
    if (!WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, name, -1, out, static_cast<int>(size), nullptr,
                             utf8 ? nullptr : &defaulted) ||
        defaulted)
        return false;
    wchar_t back[MAX_PATH + 1];
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, out, -1, back, MAX_PATH + 1) &&
           lstrcmpW(back, name) == 0 && could_be_windows_name(out);
}

// name as it is shown: in the ANSI code page, each character the code page
// lacks as '?' (never a lookalike), which no usable name holds.
bool shown_ansi_name(const wchar_t* name, char* out, size_t size)
{
    const bool utf8 = GetACP() == CP_UTF8;  // no best fit there, and the flags must be 0
    return WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, name, -1, out, static_cast<int>(size),
                               utf8 ? nullptr : "?", nullptr) != 0;
}

// A listing in progress, with its directory's "\\?\D:\...\*" pattern, in
// which the short name of an entry replaces the '*' to ask for it again.
struct win32_search {
    HANDLE handle;
    wide_path pattern;
};

// Whether the entry's short name reaches it and nothing else. Windows keeps
// a short name apart from every other name in its directory; Wine makes one
// from a hash of the long name and keeps nothing apart, so another entry
// may answer to the same name (by its long name, in any case, or by a short
// name of the same hash), and a deletion by it would reach that one.
bool short_name_is_own(const win32_search& search, const WIN32_FIND_DATAW& found)
{
    wide_path path = search.pattern;
    const size_t directory_length = static_cast<size_t>(lstrlenW(path.text)) - 1;
    const size_t short_length = static_cast<size_t>(lstrlenW(found.cAlternateFileName));
    if (directory_length + short_length >= LONGEST_WIDE_PATH)
        return false;
    lstrcpyW(path.text + directory_length, found.cAlternateFileName);
    WIN32_FIND_DATAW named;
    const HANDLE handle = FindFirstFileW(path.text, &named);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool own = lstrcmpW(named.cFileName, found.cFileName) == 0 && !FindNextFileW(handle, &named);
    FindClose(handle);
    return own;
}

void copy_entry(const win32_search& search, const WIN32_FIND_DATAW& found, directory_entry* entry)
{
    entry->attributes = found.dwFileAttributes;
    entry->exact = true;
    if (exact_ansi_name(found.cFileName, entry->name, sizeof entry->name))
        return;
    // The short name reaches the same entry, when it is exact and its own.
    if (exact_ansi_name(found.cAlternateFileName, entry->name, sizeof entry->name) && short_name_is_own(search, found))
        return;
    // Shown with '?' for what the code page lacks; never used as a name.
    entry->exact = false;
    if (!shown_ansi_name(found.cFileName, entry->name, sizeof entry->name))
        lstrcpyA(entry->name, "?");
}

}  // namespace

directory_search* platform_find_first(const char* directory, directory_entry* entry)
{
    win32_search* search = static_cast<win32_search*>(malloc(sizeof(win32_search)));
    if (!search)
        return nullptr;
    WIN32_FIND_DATAW found;
    if (!to_wide_path(directory, search->pattern, L"*") ||
        (search->handle = FindFirstFileW(search->pattern.text, &found)) == INVALID_HANDLE_VALUE) {
        free(search);
        return nullptr;
    }
    copy_entry(*search, found, entry);
    return reinterpret_cast<directory_search*>(search);
}

bool platform_find_next(directory_search* search, directory_entry* entry)
{
    const win32_search& listing = *reinterpret_cast<win32_search*>(search);
    WIN32_FIND_DATAW found;
    if (!FindNextFileW(listing.handle, &found))
        return false;
    copy_entry(listing, found, entry);
    return true;
}

void platform_find_close(directory_search* search)
{
    FindClose(reinterpret_cast<win32_search*>(search)->handle);
    free(search);
}

uint32_t platform_file_attributes(const char* path)
{
    wide_path wide;
    if (!to_wide_path(path, wide))
        return INVALID_ATTRIBUTES;
    return GetFileAttributesW(wide.text);
}

bool platform_set_file_attributes(const char* path, uint32_t attributes)
{
    wide_path wide;
    return to_wide_path(path, wide) && SetFileAttributesW(wide.text, attributes) != 0;
}

bool platform_delete_file(const char* path)
{
    wide_path wide;
    return to_wide_path(path, wide) && DeleteFileW(wide.text) != 0;
}

bool platform_remove_directory(const char* path)
{
    wide_path wide;
    return to_wide_path(path, wide) && RemoveDirectoryW(wide.text) != 0;
}

bool platform_create_directory(const char* path)
{
    wide_path wide;
    return to_wide_path(path, wide) && CreateDirectoryW(wide.text, nullptr) != 0;
}

output_file* platform_create_file(const char* path)
{
    wide_path wide;
    if (!to_wide_path(path, wide))
        return nullptr;
    const HANDLE file =
        CreateFileW(wide.text, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<output_file*>(file);
}

size_t platform_write_file(output_file* file, const void* data, size_t size)
{
    size_t written = 0;
    while (written < size) {
        const size_t left = size - written;
        DWORD count = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), static_cast<const char*>(data) + written,
                       static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000), &count, nullptr) ||
            count == 0)
            break;
        written += count;
    }
    return written;
}

bool platform_close_file(output_file* file)
{
    return CloseHandle(reinterpret_cast<HANDLE>(file)) != 0;
}

bool platform_free_space(const char* directory, uint64_t* free_bytes, uint32_t* cluster_size)
{
    // The directory when it exists (it may be a junction to another disk),
    // else the drive's root.
    wide_path wide;
    if (!to_wide_path(directory, wide) || GetFileAttributesW(wide.text) == INVALID_FILE_ATTRIBUTES)
        if (!to_wide_path("\\", wide))
            return false;
    size_t length = static_cast<size_t>(lstrlenW(wide.text));
    if (wide.text[length - 1] != L'\\' && length + 1 < LONGEST_WIDE_PATH) {
        wide.text[length++] = L'\\';
        wide.text[length] = L'\0';
    }
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(wide.text, &available, nullptr, nullptr))
        return false;
    // The allocation unit of the volume that holds the directory, or else of
    // the drive's root.
    wchar_t volume[LONGEST_WIDE_PATH];
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
    if (!GetVolumePathNameW(wide.text, volume, LONGEST_WIDE_PATH) ||
        !GetDiskFreeSpaceW(volume, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters)) {
        const wchar_t root[] = {static_cast<wchar_t>(platform_current_drive()), L':', L'\\', L'\0'};
        if (!GetDiskFreeSpaceW(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters))
            return false;
    }
    *free_bytes = available.QuadPart;
    *cluster_size = sectors_per_cluster * bytes_per_sector;
    return true;
}

int64_t platform_file_size(const char* path)
{
    wide_path wide;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!to_wide_path(path, wide) || !GetFileAttributesExW(wide.text, GetFileExInfoStandard, &data))
        return -1;
    return static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
}

char platform_own_file_location(char* path, size_t size)
{
    wchar_t started[LONGEST_WIDE_PATH];
    wchar_t own[LONGEST_WIDE_PATH];
    DWORD length = GetModuleFileNameW(nullptr, started, LONGEST_WIDE_PATH);
    if (length == 0 || length >= LONGEST_WIDE_PATH)
        return 0;
    // Short names written out, so that they compare with the target's.
    length = GetLongPathNameW(started, own, LONGEST_WIDE_PATH);
    if (length == 0 || length >= LONGEST_WIDE_PATH)
        lstrcpyW(own, started);
    const wchar_t* at = own;
    if (at[0] == L'\\' && at[1] == L'\\' && at[2] == L'?' && at[3] == L'\\')
        at += 4;
    if (!((at[0] >= L'A' && at[0] <= L'Z') || (at[0] >= L'a' && at[0] <= L'z')) || at[1] != L':' || at[2] != L'\\')
        return 0;
    // What the code page lacks becomes '?', which no directory's name holds.
    if (!shown_ansi_name(at + 2, path, size))
        return 0;
    return static_cast<char>(at[0] >= L'a' ? at[0] - L'a' + 'A' : at[0]);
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

void platform_show_bar(progress_bar bar, uint32_t colour, int position)
{
    set_progress_bar(bar == REMOVAL_BAR ? progress_window.removal_bar : progress_window.copy_bar, colour, position);
}

void platform_show_status(const char* text)
{
    set_progress_status(text);
}
