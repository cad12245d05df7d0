// The platform operations on Win32, with the ANSI calls.
#include "platform.h"

#include "progress_window.h"
#include "state.h"

#include <cstdlib>
#include <cstring>
#include <windows.h>
#include <commctrl.h>

int platform_prompt(const char* text, const char* caption, unsigned style)
{
    // What the pass showed last is on the screen with the box.
    paint_progress();
    // The PROMPT_ styles and ANSWER_ values are Win32's own numbers, so both pass through
    // untranslated.
    return MessageBoxA(nullptr, text, caption, style);
}

own_file* platform_open_own_file()
{
    char path[NAME_BUFFER_SIZE];
    // The call returns 0 on failure and the full buffer size when the path was cut off, so only a
    // length below the size is a whole path.
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A cut-off path could name another file: refuse it.
    if (length == 0 || length >= sizeof path)
        return nullptr;
    // Others may go on reading and writing it, as with the C runtime's
    // streams; a change after the check shows as a short read.
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed open gives INVALID_HANDLE_VALUE, which is not null, so it is mapped to nullptr
    // here. Otherwise the opaque pointer is the handle itself, with nothing allocated behind it.
    return file == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<own_file*>(file);
}

size_t platform_read(own_file* file, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // ReadFile counts in 32 bits, so a request is capped at 1 GiB. Uncapped, a 4 GiB remainder
        // in a 64-bit build would be cast to 0 and end the loop as if the file had.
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
    // The signed offset is split into two halves: -22 from the end becomes high -1 and low
    // 0xFFFFFFEA, which together still mean -22.
    LONG high = static_cast<LONG>(offset >> 32);
    const DWORD low = SetFilePointer(reinterpret_cast<HANDLE>(file), static_cast<LONG>(offset & 0xFFFFFFFF), &high,
                                     from_end ? FILE_END : FILE_BEGIN);
    // 0xFFFFFFFF is also a valid low half, as at position 0x1FFFFFFFF, so only the last error
    // tells a failure from such a position.
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

int64_t platform_position(own_file* file)
{
    LONG high = 0;
    const DWORD low = SetFilePointer(reinterpret_cast<HANDLE>(file), 0, &high, FILE_CURRENT);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return -1;
    // The high half goes through DWORD first so that it is not sign-extended. High 1 and low 0x10
    // give 0x100000010.
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<DWORD>(high)) << 32 | low);
}

void platform_close_own_file(own_file* file)
{
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

char platform_current_drive()
{
    char directory[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
    // A network path has a backslash as its second character, so it counts as no lettered drive. A
    // length at or over the buffer's size means the text was not stored.
    if (length < 2 || length >= sizeof directory || directory[1] != ':')
        return 0;
    const char letter = directory[0];
    if (letter >= 'a' && letter <= 'z')
        return static_cast<char>(letter - 'a' + 'A');
    return letter >= 'A' && letter <= 'Z' ? letter : 0;
}

uint32_t platform_logical_drives()
{
    return GetLogicalDrives();
}

void platform_set_current_drive(char letter)
{
    // Without a backslash this names the drive's own current directory, not necessarily its root.
    // Paths that begin with a backslash resolve from the root either way.
    const char drive[3] = {letter, ':', '\0'};
    SetCurrentDirectoryA(drive);
}

static void copy_entry(const WIN32_FIND_DATAA& found, directory_entry* entry)
{
    // A name with characters the ANSI code page lacks comes back with '?'
    // in their place and could never be deleted; its short name can.
    const bool unrepresentable = strchr(found.cFileName, '?') && found.cAlternateFileName[0];
    lstrcpynA(entry->name, unrepresentable ? found.cAlternateFileName : found.cFileName, sizeof entry->name);
    entry->attributes = found.dwFileAttributes;
}

directory_search* platform_find_first(const char* directory, directory_entry* entry)
{
    // The sizeof counts the suffix and its terminator, 5 bytes. "\Dir" becomes "\Dir\*.*", and an
    // empty directory gives "\*.*", the root; the pattern also matches names without a dot.
    char pattern[NAME_BUFFER_SIZE + sizeof "\\*.*"];
    if (!format_text(pattern, sizeof pattern, "%s\\*.*", directory))
        return nullptr;
    WIN32_FIND_DATAA found;
    const HANDLE handle = FindFirstFileA(pattern, &found);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    // The search handle comes with its first entry already read, so the caller must use that one
    // before asking for the next.
    copy_entry(found, entry);
    return reinterpret_cast<directory_search*>(handle);
}

bool platform_find_next(directory_search* search, directory_entry* entry)
{
    WIN32_FIND_DATAA found;
    if (!FindNextFileA(reinterpret_cast<HANDLE>(search), &found))
        return false;
    copy_entry(found, entry);
    return true;
}

void platform_find_close(directory_search* search)
{
    FindClose(reinterpret_cast<HANDLE>(search));
}

uint32_t platform_file_attributes(const char* path)
{
    return GetFileAttributesA(path);
}

bool platform_set_file_attributes(const char* path, uint32_t attributes)
{
    // This replaces the whole attribute set, so bits to be kept must be passed again.
    return SetFileAttributesA(path, attributes) != 0;
}

bool platform_delete_file(const char* path)
{
    // Windows refuses to delete a read-only file, so that attribute has to be cleared first.
    return DeleteFileA(path) != 0;
}

bool platform_remove_directory(const char* path)
{
    return RemoveDirectoryA(path) != 0;
}

bool platform_create_directory(const char* path)
{
    return CreateDirectoryA(path, nullptr) != 0;
}

output_file* platform_create_file(const char* path)
{
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<output_file*>(file);
}

size_t platform_write_file(output_file* file, const void* data, size_t size)
{
    size_t written = 0;
    while (written < size) {
        // The same 1 GiB cap as in platform_read. A failed or zero-byte write ends the loop, and
        // the caller learns of it from a total below size.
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

void* platform_allocate(size_t size)
{
    return malloc(size);
}

void* platform_reallocate(void* block, size_t size)
{
    // On failure the old block stays allocated and still belongs to the caller, who must not
    // overwrite the only pointer to it with the nullptr.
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
