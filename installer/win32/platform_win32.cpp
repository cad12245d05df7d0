// The platform operations on Win32: the ANSI calls for what the user sees,
// the wide calls and handles on exact extended-length paths for the files.
#include "platform.h"

#include "archive_format.h"
#include "code_page_flags.h"
#include "folder_security.h"
#include "name_rules.h"
#include "escaped_text.h"
#include "file_id_rule.h"
#include "instance_lock_rule.h"
#include "mend_rule.h"
#include "open_status.h"
#include "progress_window.h"

#include "format_text.h"

#include <cstdlib>
#include <cstring>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#include <commctrl.h>
#include <restartmanager.h>

namespace {

// Room for any path the installer makes: its buffers hold 1023 bytes, below
// a current directory of any ordinary length.
const size_t LONGEST_WIDE_PATH = 4096;

// Calls of ntdll, which every process has loaded, among them a handle's
// file index alone and opening a name relative to a directory's handle.
// Wine answers the handle calls that return a volume's serial slowly (about
// a millisecond each), so the volume is read once per listing, and each
// entry's index through its own call.
typedef NTSTATUS(NTAPI* query_information_function)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
typedef NTSTATUS(NTAPI* set_information_function)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
typedef NTSTATUS(NTAPI* create_file_function)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* query_security_function)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, PULONG);
typedef NTSTATUS(NTAPI* set_security_function)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
typedef NTSTATUS(NTAPI* query_volume_function)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
typedef NTSTATUS(NTAPI* same_files_function)(PVOID, PVOID);
typedef BOOLEAN(NTAPI* dos_path_to_nt_path_function)(PCWSTR, PUNICODE_STRING, PWSTR*, PVOID);
typedef VOID(NTAPI* free_unicode_string_function)(PUNICODE_STRING);
typedef ULONG(NTAPI* status_to_error_function)(NTSTATUS);
typedef NTSTATUS(NTAPI* create_key_function)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PUNICODE_STRING, ULONG,
                                             PULONG);
typedef NTSTATUS(NTAPI* open_key_function)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS(NTAPI* set_value_function)(HANDLE, PUNICODE_STRING, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* query_value_function)(HANDLE, PUNICODE_STRING, ULONG, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* enumerate_value_function)(HANDLE, ULONG, ULONG, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* delete_value_function)(HANDLE, PUNICODE_STRING);
typedef NTSTATUS(NTAPI* delete_key_function)(HANDLE);
typedef BOOLEAN(NTAPI* equal_names_function)(PCUNICODE_STRING, PCUNICODE_STRING, BOOLEAN);
struct native_calls {
    query_information_function query_information;
    // A rename relative to a directory's handle: Wine's
    // SetFileInformationByHandle takes the new name for a path relative to
    // the current directory, as Windows' does not.
    set_information_function set_information;
    create_file_function create_file;
    // A folder's descriptor, read and mended through its handle: ntdll's,
    // so that the program needs no other library for them.
    query_security_function query_security;
    set_security_function set_security;
    query_volume_function query_volume;  // free space, through a held handle
    same_files_function same_files;      // whether the installer's file is its image
    // A Win32 path as NtCreateFile takes it, for the opens by path.
    dos_path_to_nt_path_function dos_path_to_nt_path;
    free_unicode_string_function free_unicode_string;
    status_to_error_function status_to_error;  // what GetLastError then tells
    // The registry entry, without advapi32.
    create_key_function create_key;
    open_key_function open_key;
    set_value_function set_value;
    query_value_function query_value;
    enumerate_value_function enumerate_value;
    delete_value_function delete_value;
    delete_key_function delete_key;
    equal_names_function equal_names;  // value names, whatever their case
};

// Through a function type of no arguments, which converts to any.
template <typename function>
void look_up(HMODULE module, const char* name, function& slot)
{
    typedef void (*any_function)();
    slot = reinterpret_cast<function>(reinterpret_cast<any_function>(GetProcAddress(module, name)));
}

const native_calls& native()
{
    static native_calls calls = {};
    if (!calls.query_information) {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        look_up(ntdll, "NtQueryInformationFile", calls.query_information);
        look_up(ntdll, "NtSetInformationFile", calls.set_information);
        look_up(ntdll, "NtCreateFile", calls.create_file);
        look_up(ntdll, "NtQuerySecurityObject", calls.query_security);
        look_up(ntdll, "NtSetSecurityObject", calls.set_security);
        look_up(ntdll, "NtQueryVolumeInformationFile", calls.query_volume);
        look_up(ntdll, "NtAreMappedFilesTheSame", calls.same_files);
        look_up(ntdll, "RtlDosPathNameToNtPathName_U", calls.dos_path_to_nt_path);
        look_up(ntdll, "RtlFreeUnicodeString", calls.free_unicode_string);
        look_up(ntdll, "RtlNtStatusToDosError", calls.status_to_error);
        look_up(ntdll, "NtCreateKey", calls.create_key);
        look_up(ntdll, "NtOpenKey", calls.open_key);
        look_up(ntdll, "NtSetValueKey", calls.set_value);
        look_up(ntdll, "NtQueryValueKey", calls.query_value);
        look_up(ntdll, "NtEnumerateValueKey", calls.enumerate_value);
        look_up(ntdll, "NtDeleteValueKey", calls.delete_value);
        look_up(ntdll, "NtDeleteKey", calls.delete_key);
        look_up(ntdll, "RtlEqualUnicodeString", calls.equal_names);
    }
    return calls;
}

NTSTATUS open_by_path(const wchar_t* path, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                      HANDLE* handle);

}  // namespace

int platform_prompt(const char* text, const char* caption, unsigned style)
{
    // What the pass showed last is on the screen with the box.
    paint_progress();
    return MessageBoxA(nullptr, text, caption, style);
}

namespace {

// Whether the file is the one the process runs: a view of it and the
// process's image are views of the same file.
bool is_running_image(HANDLE file)
{
    const same_files_function same_files = native().same_files;
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping)
        return false;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 1);
    const bool same = view && same_files && same_files(GetModuleHandleW(nullptr), view) >= 0;
    if (view)
        UnmapViewOfFile(view);
    CloseHandle(mapping);
    return same;
}

// The uninstaller's own file, opened with DELETE access, so that
// platform_remove_own_file renames it through this very handle.
HANDLE removable_own_file = INVALID_HANDLE_VALUE;

}  // namespace

own_file* platform_open_own_file(bool removable)
{
    // The wide path: the ANSI one of a folder named in characters the code
    // page lacks would be a lookalike, which could name another file.
    wchar_t path[LONGEST_WIDE_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, LONGEST_WIDE_PATH);
    // A cut-off path could name another file: refuse it.
    if (length == 0 || length >= LONGEST_WIDE_PATH)
        return nullptr;
    // Others may read it, no one may change it while the installer runs:
    // what was checked is what is written. No server named in the path may
    // act as the administrator.
    HANDLE file = INVALID_HANDLE_VALUE;
    if (open_by_path(path, GENERIC_READ | SYNCHRONIZE | (removable ? DELETE : 0), FILE_SHARE_READ, FILE_OPEN,
                     FILE_NON_DIRECTORY_FILE, &file) < 0)
        return nullptr;
    // The path may have been given to another file since the process
    // started (a junction above it re-pointed): the file opened must be the
    // image the process runs.
    if (!is_running_image(file)) {
        CloseHandle(file);
        return nullptr;
    }
    if (removable)
        removable_own_file = file;
    return reinterpret_cast<own_file*>(file);
}

own_file* platform_reopen_own_file(own_file* file)
{
    // The same file, through the handle: another file object, with a
    // position of its own.
    // Sharing the first handle's DELETE access, which no open that shares
    // no deletion may meet; others still cannot delete it: the first
    // handle shares reading alone.
    const DWORD share =
        reinterpret_cast<HANDLE>(file) == removable_own_file ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ;
    const HANDLE second = ReOpenFile(reinterpret_cast<HANDLE>(file), GENERIC_READ, share, 0);
    return second == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<own_file*>(second);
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

// The file operations take extended-length paths ("\\?\D:\..."): Windows
// applies no limit of 260 characters to them and resolves no device name or
// trailing dot in them, so each reaches exactly the entry it names, however
// deep. The logic's ANSI paths convert to them exactly (the code page to
// Unicode is one to one); a listed name goes the other way only as an exact
// path, its UTF-16 written as UTF-8 unit for unit.
struct wide_path {
    wchar_t text[LONGEST_WIDE_PATH];
};

// Writes name's UTF-16 units as UTF-8, an unpaired surrogate as the three
// bytes of its own value, so that every name Windows keeps comes back the
// same. False when it does not fit.
bool wide_to_exact(const wchar_t* name, size_t length, char* out, size_t size)
{
    size_t used = 0;
    for (size_t at = 0; at < length; ++at) {
        uint32_t c = name[at];
        if (c >= 0xD800 && c < 0xDC00 && at + 1 < length && name[at + 1] >= 0xDC00 && name[at + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++at] - 0xDC00);
        char bytes[4];
        size_t count;
        if (c < 0x80) {
            bytes[0] = static_cast<char>(c);
            count = 1;
        } else if (c < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | c >> 6);
            bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
            count = 2;
        } else if (c < 0x10000) {
            bytes[0] = static_cast<char>(0xE0 | c >> 12);
            bytes[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
            count = 3;
        } else {
            bytes[0] = static_cast<char>(0xF0 | c >> 18);
            bytes[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
            count = 4;
        }
        if (used + count >= size)
            return false;
        memcpy(out + used, bytes, count);
        used += count;
    }
    out[used] = '\0';
    return true;
}

// The other way: an exact name's bytes back to UTF-16. False for bytes no
// listed name gives.
bool exact_to_wide(const char* bytes, size_t length, wchar_t* out, size_t size, size_t* used)
{
    const unsigned char* c = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* end = c + length;
    while (c < end) {
        uint32_t value;
        int count;
        if (*c < 0x80) {
            value = *c;
            count = 1;
        } else if ((*c & 0xE0) == 0xC0) {
            value = *c & 0x1F;
            count = 2;
        } else if ((*c & 0xF0) == 0xE0) {
            value = *c & 0x0F;
            count = 3;
        } else if ((*c & 0xF8) == 0xF0) {
            value = *c & 0x07;
            count = 4;
        } else {
            return false;
        }
        if (end - c < count)
            return false;
        for (int i = 1; i < count; ++i) {
            if ((c[i] & 0xC0) != 0x80)
                return false;
            value = value << 6 | (c[i] & 0x3F);
        }
        c += count;
        const size_t units = value >= 0x10000 ? 2 : 1;
        if (*used + units >= size)
            return false;
        if (units == 2) {
            out[(*used)++] = static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10));
            out[(*used)++] = static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
        } else {
            out[(*used)++] = static_cast<wchar_t>(value);
        }
    }
    return true;
}

bool append_wide(wide_path& out, size_t& used, const char* bytes, size_t length)
{
    if (length == 0)
        return true;
    const int count = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length),
                                          out.text + used, static_cast<int>(LONGEST_WIDE_PATH - 1 - used));
    used += static_cast<size_t>(count);
    return count > 0;
}

// The start of an extended-length path: "\\?\" and the drive of a rooted
// path, or the whole current directory for a relative one.
bool begin_wide_path(bool rooted, wide_path& out, size_t& used)
{
    wchar_t current[LONGEST_WIDE_PATH];
    const DWORD current_length = GetCurrentDirectoryW(LONGEST_WIDE_PATH, current);
    if (current_length < 2 || current_length >= LONGEST_WIDE_PATH || current[1] != L':')
        return false;
    used = 0;
    const wchar_t prefix[] = L"\\\\?\\";
    for (const wchar_t* c = prefix; *c; ++c)
        out.text[used++] = *c;
    const size_t base = rooted ? 2 : current_length;
    if (used + base + 1 >= LONGEST_WIDE_PATH)
        return false;
    for (size_t i = 0; i < base; ++i)
        out.text[used++] = current[i];
    if (out.text[used - 1] == L'\\')
        --used;  // the current directory at the drive's root
    out.text[used] = L'\0';
    return true;
}

// "\\?\D:" becomes "\\?\D:\", the drive's root.
void end_wide_path(wide_path& out, size_t used)
{
    if (used == 6)
        out.text[used++] = L'\\';
    out.text[used] = L'\0';
}

// The extended-length form of a drive-relative ANSI path (on the current
// drive) or a relative one (below the current directory), empty and "."
// components left out.
bool to_wide_path(const char* path, wide_path& out)
{
    size_t used = 0;
    if (!begin_wide_path(is_path_separator(path[0]), out, used))
        return false;
    path_walk walk = walk_path(path);
    path_component component{};
    while (next_named_component(&walk, &component)) {
        if (used + 2 >= LONGEST_WIDE_PATH)
            return false;
        out.text[used++] = L'\\';
        if (!append_wide(out, used, component.start, component.length))
            return false;
    }
    end_wide_path(out, used);
    return true;
}

// The same of an exact path, split at its backslashes alone: UTF-8 never
// holds one inside a character, where a code page's second byte may.
bool exact_to_wide_path(const char* exact, wide_path& out)
{
    size_t used = 0;
    if (!begin_wide_path(exact[0] == '\\', out, used))
        return false;
    for (const char* start = exact;;) {
        const char* end = strchr(start, '\\');
        const size_t length = end ? static_cast<size_t>(end - start) : strlen(start);
        if (length == 2 && start[0] == '.' && start[1] == '.')
            return false;
        if (length != 0 && !(length == 1 && start[0] == '.')) {
            if (used + 2 >= LONGEST_WIDE_PATH)
                return false;
            out.text[used++] = L'\\';
            if (!exact_to_wide(start, length, out.text, LONGEST_WIDE_PATH, &used))
                return false;
        }
        if (!end)
            break;
        start = end + 1;
    }
    end_wide_path(out, used);
    return true;
}

// name as it is shown: in the ANSI code page, each character the code page
// lacks as '?' (never a "best fit" lookalike, which may name another file),
// which no usable name holds.
// A name with each control and bidi control written as the "\xHH" of its
// UTF-8 bytes, as the tools show them (format/escaped_text): a name from
// the disk can then neither break a line of the log nor reorder a box's
// text. Both are in the Basic Multilingual Plane, so a unit is a character
// here. False when it does not fit in size units.
bool escaped_for_display(const wchar_t* name, int length, wchar_t* out, size_t size, int* out_length)
{
    static const wchar_t HEX[] = L"0123456789ABCDEF";
    size_t used = 0;
    for (int at = 0; at < length; ++at) {
        const uint32_t unit = static_cast<uint16_t>(name[at]);
        if (!acts_on_display(unit)) {
            if (used == size)
                return false;
            out[used++] = name[at];
            continue;
        }
        unsigned char bytes[3];
        size_t count = 0;
        if (unit < 0x80) {
            bytes[count++] = static_cast<unsigned char>(unit);
        } else if (unit < 0x800) {
            bytes[count++] = static_cast<unsigned char>(0xC0 | unit >> 6);
            bytes[count++] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        } else {
            bytes[count++] = static_cast<unsigned char>(0xE0 | unit >> 12);
            bytes[count++] = static_cast<unsigned char>(0x80 | (unit >> 6 & 0x3F));
            bytes[count++] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        }
        for (size_t index = 0; index < count; ++index) {
            if (size - used < 4)
                return false;
            out[used++] = L'\\';
            out[used++] = L'x';
            out[used++] = HEX[bytes[index] >> 4];
            out[used++] = HEX[bytes[index] & 0xF];
        }
    }
    *out_length = static_cast<int>(used);
    return true;
}

bool shown_ansi_name(const wchar_t* name, int length, char* out, size_t size)
{
    if (length < 0)
        length = lstrlenW(name);  // terminated, as WideCharToMultiByte's -1
    const bool exact = takes_no_best_fit(GetACP());
    wchar_t escaped[LONGEST_WIDE_PATH];
    int escaped_length = 0;
    if (!escaped_for_display(name, length, escaped, sizeof escaped / sizeof *escaped, &escaped_length))
        return false;
    const int written = WideCharToMultiByte(CP_ACP, exact ? WC_NO_BEST_FIT_CHARS : 0, escaped, escaped_length, out,
                                            static_cast<int>(size) - 1, exact ? "?" : nullptr, nullptr);
    if (written <= 0 && escaped_length != 0)
        return false;
    out[written] = '\0';
    return true;
}

const FILE_INFORMATION_CLASS FILE_INTERNAL_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(6);

// An index that names one file alone (file_id_rule.h): a handle or a
// listed entry with another is never taken for anything.
bool is_unique_index(uint64_t index)
{
    unsigned char bytes[sizeof index];
    memcpy(bytes, &index, sizeof bytes);
    return is_unique_file_id(bytes, sizeof bytes);
}

// The file index of what the handle reaches: one call, which a deletion
// adds to what DeleteFileW itself does.
bool file_index(HANDLE handle, uint64_t* index)
{
    const native_calls& calls = native();
    IO_STATUS_BLOCK status;
    LARGE_INTEGER internal;
    if (!calls.query_information ||
        calls.query_information(handle, &status, &internal, sizeof internal, FILE_INTERNAL_INFORMATION_CLASS) < 0)
        return false;
    *index = static_cast<uint64_t>(internal.QuadPart);
    return is_unique_index(*index);
}

// The file index and the attributes of what the handle reaches.
bool index_and_attributes(HANDLE handle, uint64_t* index, DWORD* attributes)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!file_index(handle, index) || !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return false;
    *attributes = tag.FileAttributes;
    return true;
}

// An open of an existing entry never waits for another program's oplock
// or lease to be let go (open_status.h): Windows completes it at once.
ULONG never_wait_for_oplock(ULONG disposition)
{
    return disposition == FILE_CREATE ? 0 : FILE_COMPLETE_IF_OPLOCKED;
}

// An oplock breaking means another program has the entry open: the handle
// goes, and the open counts as a sharing violation, as with any program
// that holds the entry.
NTSTATUS finish_open(NTSTATUS status, HANDLE* handle)
{
    if (static_cast<uint32_t>(status) != 0x00000108)  // STATUS_OPLOCK_BREAK_IN_PROGRESS
        return status;
    CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
    return static_cast<NTSTATUS>(0xC0000043);  // STATUS_SHARING_VIOLATION
}

// Opens an entry by a Win32 path (absolute, or extended-length), never
// waiting for an oplock, and letting no server named in the path act as
// the administrator: it may only identify it. The status NtCreateFile gave.
NTSTATUS open_by_path(const wchar_t* path, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                      HANDLE* handle)
{
    const native_calls& calls = native();
    UNICODE_STRING object_name;
    if (!calls.create_file || !calls.dos_path_to_nt_path || !calls.free_unicode_string ||
        !calls.dos_path_to_nt_path(path, &object_name, nullptr, nullptr))
        return static_cast<NTSTATUS>(0xC0000033);  // an invalid name
    SECURITY_QUALITY_OF_SERVICE quality = {sizeof quality, SecurityIdentification, SECURITY_STATIC_TRACKING, FALSE};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    attributes.SecurityQualityOfService = &quality;
    IO_STATUS_BLOCK status;
    const NTSTATUS opened = calls.create_file(
        handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
        options | never_wait_for_oplock(disposition) | (access & SYNCHRONIZE ? FILE_SYNCHRONOUS_IO_NONALERT : 0),
        nullptr, 0);
    calls.free_unicode_string(&object_name);
    return finish_open(opened, handle);
}

// Opens the entry itself, a file or a directory, as CreateFileW with
// backup semantics would, but a link as the link, never what it leads to;
// INVALID_HANDLE_VALUE, with the error set, when it cannot be.
HANDLE open_entry(const wchar_t* path, DWORD access, DWORD share)
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS status = open_by_path(path, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, share, FILE_OPEN,
                                         FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT, &handle);
    if (status >= 0)
        return handle;
    const native_calls& calls = native();
    SetLastError(calls.status_to_error ? calls.status_to_error(status) : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
}

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A held directory lets others read and write in it, but not rename or
// delete it: its name cannot be given to a link while it is held.
const DWORD SHARE_HOLD = FILE_SHARE_READ | FILE_SHARE_WRITE;
const DWORD DIRECTORY_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// The way to a directory to empty is held with its descriptor readable.
const DWORD HELD_WAY_ACCESS = DIRECTORY_ACCESS | READ_CONTROL;

// Whether a handle opened as itself is a real directory, with its file
// index. A link shows on the handle on Windows; Wine reaches a host link's
// target through it, and shows the link only in the attributes of its
// name, asked when path is given. Where the directory's index is then
// checked against the one listed (or every entry's is, as the removal
// does), a link's target has another and needs no such look.
bool is_real_directory(HANDLE handle, const wchar_t* path, uint64_t* index)
{
    DWORD attributes = 0;
    if (!index_and_attributes(handle, index, &attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    if (!path)
        return true;
    const DWORD named = GetFileAttributesW(path);
    return named != INVALID_FILE_ATTRIBUTES && !(named & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The serial of the volume a handle lies on: one slow call under Wine, made
// once per listing.
bool volume_of(HANDLE handle, uint32_t* volume)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return false;
    *volume = information.dwVolumeSerialNumber;
    return true;
}

// A listing in progress: the directory's handle, whose identity was
// checked, read a buffer of entries at a time.
const DWORD LISTING_BUFFER_SIZE = 16384;  // about a hundred entries a call; one buffer per level of a walk
struct win32_search {
    HANDLE handle;
    wide_path directory;
    uint32_t volume;
    DWORD offset;  // of the next entry in the buffer; past the end: read more
    DWORD filled;
    bool failed;  // the listing ended on an error, not at its end
    alignas(8) unsigned char buffer[LISTING_BUFFER_SIZE];
};

// Whether Windows deletes this link as the link: a handle opened on it
// without following it must show the link itself, as Windows does. Wine
// reaches a host link's target through such a handle, and would delete
// that.
bool link_is_removable(const win32_search& search, const FILE_ID_BOTH_DIR_INFO& found)
{
    wide_path path = search.directory;
    size_t used = static_cast<size_t>(lstrlenW(path.text));
    const size_t length = found.FileNameLength / sizeof(wchar_t);
    if (used + length + 2 >= LONGEST_WIDE_PATH)
        return false;
    if (path.text[used - 1] != L'\\')
        path.text[used++] = L'\\';
    memcpy(path.text + used, found.FileName, found.FileNameLength);
    path.text[used + length] = L'\0';
    const HANDLE handle = open_entry(path.text, FILE_READ_ATTRIBUTES, SHARE_ALL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    uint64_t index = 0;
    DWORD attributes = 0;
    const bool link = index_and_attributes(handle, &index, &attributes) &&
                      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                      index == static_cast<uint64_t>(found.FileId.QuadPart);
    CloseHandle(handle);
    return link;
}

void copy_entry(const win32_search& search, const FILE_ID_BOTH_DIR_INFO& found, directory_entry* entry)
{
    const int length = static_cast<int>(found.FileNameLength / sizeof(wchar_t));
    entry->attributes = found.FileAttributes;
    entry->identity = {search.volume, static_cast<uint64_t>(found.FileId.QuadPart)};
    entry->access = ENTRY_REACHABLE;
    if (!shown_ansi_name(found.FileName, length, entry->name, sizeof entry->name))
        lstrcpyA(entry->name, "?");
    if (!wide_to_exact(found.FileName, static_cast<size_t>(length), entry->exact_name, sizeof entry->exact_name))
        entry->access = ENTRY_NAME_UNUSABLE;
    else if (!is_unique_index(entry->identity.index))
        entry->access = ENTRY_NO_IDENTITY;
    else if ((found.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !link_is_removable(search, found))
        entry->access = ENTRY_LINK_UNREMOVABLE;
}

bool next_entry(win32_search& search, directory_entry* entry, FILE_INFO_BY_HANDLE_CLASS first_class)
{
    if (search.offset >= search.filled) {
        if (!GetFileInformationByHandleEx(search.handle, first_class, search.buffer, LISTING_BUFFER_SIZE)) {
            search.failed = GetLastError() != ERROR_NO_MORE_FILES;
            return false;
        }
        search.offset = 0;
        search.filled = LISTING_BUFFER_SIZE;
    }
    const FILE_ID_BOTH_DIR_INFO& found = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(search.buffer + search.offset);
    search.offset = found.NextEntryOffset ? search.offset + found.NextEntryOffset : search.filled;
    copy_entry(search, found, entry);
    return true;
}

// Directories held until the process ends: the way to each directory to
// empty or to write outside them, so that none of it can become a link
// once checked, each with where its path ends. Who may change them is read
// through these handles.
struct held_directory {
    HANDLE handle;
    size_t end;
};
held_directory* held_for_good = nullptr;
size_t held_for_good_count = 0;
size_t held_for_good_capacity = 0;
// Which of them hold the way to which directory (the target, the recreate
// directory, each directory a record outside them is written into, the
// uninstaller's folder).
struct held_way {
    char directory[NAME_BUFFER_SIZE];
    wide_path path;  // its extended-length form
    size_t first;
    size_t count;
    bool incomplete;  // a component could not be kept: the way is refused
    bool mended;      // its directory to empty got the protected DACL (platform_directory_mended)
    entry_identity mended_identity;
};
held_way* held_ways = nullptr;
size_t held_way_count = 0;
size_t held_way_capacity = 0;

// The way held to a directory, by the logic's name for it; each is held once.
held_way* held_way_of(const char* directory)
{
    for (size_t at = 0; at < held_way_count; ++at)
        if (strcmp(held_ways[at].directory, directory) == 0)
            return &held_ways[at];
    return nullptr;
}

// Room for one more element in a growing array; false when there is no memory.
template <typename element>
bool room_for_one_more(element*& array, size_t count, size_t& capacity)
{
    if (count < capacity)
        return true;
    const size_t grown_capacity = capacity ? capacity * 2 : 4;
    void* grown = realloc(array, grown_capacity * sizeof(element));
    if (!grown)
        return false;
    array = static_cast<element*>(grown);
    capacity = grown_capacity;
    return true;
}

// The file indexes of the files the write pass created (in directories it
// holds, on one volume): a later record of the same name replaces its own
// earlier file, and nothing else. An open-addressed set, kept at most half
// full: each record that meets an existing name asks, and duplicate names
// must cost no more than distinct ones. A slot holds index + 1, 0 is empty.
uint64_t* created = nullptr;
size_t created_count = 0;
size_t created_capacity = 0;  // a power of two

uint64_t* created_slot(uint64_t* slots, size_t capacity, uint64_t index)
{
    size_t at = static_cast<size_t>((index * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
    while (slots[at] != 0 && slots[at] != index + 1)
        at = (at + 1) & (capacity - 1);
    return &slots[at];
}

void note_created(HANDLE file)
{
    uint64_t index = 0;
    if (!file_index(file, &index))
        return;
    if (2 * (created_count + 1) > created_capacity) {
        const size_t capacity = created_capacity ? created_capacity * 2 : 256;
        uint64_t* grown = static_cast<uint64_t*>(calloc(capacity, sizeof *grown));
        if (!grown)
            return;  // a later record of its name is refused, nothing worse
        for (size_t at = 0; at < created_capacity; ++at)
            if (created[at] != 0)
                *created_slot(grown, capacity, created[at] - 1) = created[at];
        free(created);
        created = grown;
        created_capacity = capacity;
    }
    uint64_t* slot = created_slot(created, created_capacity, index);
    created_count += *slot == 0;
    *slot = index + 1;
}

bool was_created(uint64_t index)
{
    return created_count != 0 && *created_slot(created, created_capacity, index) == index + 1;
}

// The directories the write pass fills: those it empties, and those it
// made. Kept for the process, apart from the files.
uint64_t* filled = nullptr;
size_t filled_count = 0;
size_t filled_capacity = 0;

bool note_filled(uint64_t index)
{
    if (filled_count == filled_capacity) {
        const size_t capacity = filled_capacity ? filled_capacity * 2 : 64;
        void* grown = realloc(filled, capacity * sizeof *filled);
        if (!grown)
            return false;
        filled = static_cast<uint64_t*>(grown);
        filled_capacity = capacity;
    }
    filled[filled_count++] = index;
    return true;
}

bool is_filled(uint64_t index)
{
    for (size_t at = 0; at < filled_count; ++at)
        if (filled[at] == index)
            return true;
    return false;
}

bool is_held_for_good(uint64_t index)
{
    uint64_t held = 0;
    for (size_t at = 0; at < held_for_good_count; ++at)
        if (held_for_good[at].handle != INVALID_HANDLE_VALUE && file_index(held_for_good[at].handle, &held) &&
            held == index)
            return true;
    return false;
}

// Whether an existing directory in one the pass fills may be written into:
// one it fills itself, or one on the way to a directory to empty inside
// (the target in the recreate directory), which the emptying kept.
bool may_write_into(uint64_t index)
{
    return is_filled(index) || is_held_for_good(index);
}

// Whether the directory whose extended-length path ends at end in path is
// a directory to fill or one on its way, as platform_check_no_link held
// them. Such a directory that exists must be the one held then: one that
// was missing at the check, or another put in its place, was judged by no
// one, and may be another user's.
bool lies_on_a_checked_way(const wide_path& path, size_t end)
{
    for (size_t at = 0; at < held_way_count; ++at) {
        const wide_path& way = held_ways[at].path;
        const size_t length = static_cast<size_t>(lstrlenW(way.text));
        if (end <= length && (way.text[end] == L'\\' || way.text[end] == L'\0') &&
            CompareStringOrdinal(way.text, static_cast<int>(end), path.text, static_cast<int>(end), TRUE) == CSTR_EQUAL)
            return true;
    }
    return false;
}

const NTSTATUS NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
const ULONG OPEN_AS_ITSELF = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;

// Opens or creates (disposition FILE_OPEN, FILE_CREATE) the entry named
// length UTF-16 units at name in the directory of the handle, as itself:
// never a link's target. A created entry gets the descriptor security,
// when given, in the creation itself. The status NtCreateFile gave.
NTSTATUS open_relative(HANDLE directory, const wchar_t* name, size_t length, ACCESS_MASK access, ULONG share,
                       ULONG disposition, ULONG options, HANDLE* handle, void* security = nullptr)
{
    const native_calls& calls = native();
    if (!calls.create_file || length == 0 || length > 0x7FFF)
        return static_cast<NTSTATUS>(0xC0000033);  // an invalid name
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<wchar_t*>(name);
    object_name.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    // Names are found whatever their case, as Windows' own calls find them.
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, directory, security);
    IO_STATUS_BLOCK status;
    // Synchronous I/O where the handle may wait for it (SYNCHRONIZE); the
    // removal's handles do no I/O and ask for neither.
    return finish_open(calls.create_file(handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                         disposition,
                                         options | OPEN_AS_ITSELF | never_wait_for_oplock(disposition) |
                                             (access & SYNCHRONIZE ? FILE_SYNCHRONOUS_IO_NONALERT : 0),
                                         nullptr, 0),
                       handle);
}

// The directories the passes work in, held from a drive's root down: each
// opened by its name relative to the one above, as itself, checked to be a
// real directory, and held without sharing deletion, so that none of them
// can be renamed, deleted or replaced while held. Relative opens resolve no
// path again: a link swapped in above an entry is never gone through. The
// removal pass deletes in its deepest directory, the write pass creates
// there; a directory's own entry comes after its contents, and entering
// its parent first lets go of it.
struct held_chain {
    size_t depth = 0;  // handles held; the first is the drive's root
    HANDLE handles[NAME_BUFFER_SIZE];
    size_t ends[NAME_BUFFER_SIZE];        // where each one's path ends in path
    wide_path path;                       // of the deepest one
    char entered[NAME_BUFFER_SIZE] = "";  // the write pass's directory, as the logic named it
    bool has_entered = false;
};
held_chain chain;

void release_chain_below(size_t depth)
{
    while (chain.depth > depth)
        CloseHandle(chain.handles[--chain.depth]);
    chain.has_entered = false;
}

// Opens the component of path that ends at end relative to the chain's
// deepest directory, making it when make is set, and holds it.
directory_result hold_component(const wide_path& path, size_t start, size_t end, bool make)
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    const wchar_t* name = path.text + start;
    const HANDLE parent = chain.handles[chain.depth - 1];
    NTSTATUS status = NAME_COLLISION;
    // Made only where nothing has the name, a dangling link included: a
    // create that may open would reach a link's target. One made through
    // this very handle is a real directory, and needs no check. It is the
    // administrators' from its creation, whatever the folder above lets
    // others do: no moment without its protected DACL, and the files made
    // in it inherit that.
    if (make) {
        alignas(8) unsigned char security[PROTECTED_DESCRIPTOR_SIZE];
        build_protected_folder_descriptor(security);
        status = open_relative(parent, name, end - start, DIRECTORY_ACCESS, SHARE_HOLD, FILE_CREATE,
                               FILE_DIRECTORY_FILE, &handle, security);
    }
    const bool made = make && status >= 0;
    if (status == NAME_COLLISION)
        status = open_relative(parent, name, end - start, DIRECTORY_ACCESS, SHARE_HOLD, FILE_OPEN, FILE_DIRECTORY_FILE,
                               &handle);
    wide_path prefix = path;
    prefix.text[end] = L'\0';
    if (status < 0) {
        // Something stands there that is no directory, or that another
        // holds against deletion: not a directory to go through.
        const DWORD named = GetFileAttributesW(prefix.text);
        return named == INVALID_FILE_ATTRIBUTES ? DIRECTORY_NOT_MADE : DIRECTORY_NOT_REAL;
    }
    uint64_t index = 0;
    if ((!made && !is_real_directory(handle, prefix.text, &index)) || chain.depth >= NAME_BUFFER_SIZE) {
        CloseHandle(handle);
        return DIRECTORY_NOT_REAL;
    }
    // The pass writes only into directories it made, below one it fills,
    // and on the way to one it fills only into those judged before.
    uint64_t parent_index = 0;
    if (made ? !(file_index(handle, &index) && note_filled(index))
             : make &&
                   ((file_index(parent, &parent_index) && is_filled(parent_index)) ||
                    lies_on_a_checked_way(path, end)) &&
                   !may_write_into(index)) {
        CloseHandle(handle);
        return made ? DIRECTORY_NOT_MADE : DIRECTORY_UNEXPECTED;
    }
    chain.handles[chain.depth] = handle;
    chain.ends[chain.depth] = end;
    ++chain.depth;
    return DIRECTORY_READY;
}

// Holds the chain down to the directory of an extended-length path
// ("\\?\D:\..."), keeping as much of the chain as is its way too. On
// failure *failed_end is where the path of the failing component ends.
directory_result hold_chain(const wide_path& path, bool make, size_t* failed_end)
{
    const size_t ROOT_LENGTH = 7;  // "\\?\D:\"
    const size_t length = static_cast<size_t>(lstrlenW(path.text));
    *failed_end = length;
    if (length < ROOT_LENGTH - 1)
        return DIRECTORY_NOT_MADE;
    if (chain.depth == 0 || memcmp(chain.path.text, path.text, (ROOT_LENGTH - 1) * sizeof(wchar_t)) != 0) {
        release_chain_below(0);
        wide_path root = path;
        root.text[ROOT_LENGTH - 1] = L'\\';
        root.text[ROOT_LENGTH] = L'\0';
        const HANDLE handle = open_entry(root.text, DIRECTORY_ACCESS, SHARE_ALL);
        if (handle == INVALID_HANDLE_VALUE)
            return DIRECTORY_NOT_MADE;
        chain.handles[0] = handle;
        chain.ends[0] = ROOT_LENGTH - 1;
        chain.depth = 1;
    }
    size_t depth = 1;
    for (size_t start = ROOT_LENGTH; start < length;) {
        size_t end = start;
        while (end < length && path.text[end] != L'\\')
            ++end;
        if (depth < chain.depth && chain.ends[depth] == end &&
            memcmp(chain.path.text, path.text, end * sizeof(wchar_t)) == 0) {
            ++depth;
        } else {
            release_chain_below(depth);
            const directory_result result = hold_component(path, start, end, make);
            if (result != DIRECTORY_READY) {
                *failed_end = end;
                chain.path = path;
                chain.path.text[chain.ends[chain.depth - 1]] = L'\0';
                return result;
            }
            ++depth;
        }
        start = end + 1;
    }
    release_chain_below(depth);
    chain.path = path;
    return DIRECTORY_READY;
}

// Where the last component of an extended-length path begins.
size_t last_component_start(const wide_path& path)
{
    size_t start = static_cast<size_t>(lstrlenW(path.text));
    while (start > 0 && path.text[start - 1] != L'\\')
        --start;
    return start;
}

// Holds the chain down to the directory of an entry's extended-length path,
// so that the entry is opened by its name in it, which begins at name_start
// (last_component_start).
directory_result hold_directory_of(const wide_path& path, size_t name_start)
{
    wide_path directory = path;
    directory.text[name_start > 7 ? name_start - 1 : name_start] = L'\0';
    size_t failed_end = 0;
    return hold_chain(directory, false, &failed_end);
}

}  // namespace

directory_search* platform_find_first(const char* exact_directory, const entry_identity* expected,
                                      directory_entry* entry)
{
    win32_search* search = static_cast<win32_search*>(malloc(sizeof(win32_search)));
    if (!search)
        return nullptr;
    search->handle = INVALID_HANDLE_VALUE;
    search->offset = search->filled = 0;
    search->failed = false;
    // The directory itself, opened in its parent, which the chain holds:
    // never a link in its place, and the very one the parent listed. Every
    // entry lies on the directory's volume: no link or mount point is
    // walked into.
    uint64_t index = 0;
    bool opened = exact_to_wide_path(exact_directory, search->directory);
    const size_t name_start = opened ? last_component_start(search->directory) : 0;
    const size_t length = opened ? static_cast<size_t>(lstrlenW(search->directory.text)) : 0;
    if (opened && name_start >= length) {
        search->handle = open_entry(search->directory.text, DIRECTORY_ACCESS, SHARE_ALL);  // the drive's root
    } else if (opened) {
        if (hold_directory_of(search->directory, name_start) != DIRECTORY_READY ||
            open_relative(chain.handles[chain.depth - 1], search->directory.text + name_start, length - name_start,
                          DIRECTORY_ACCESS, SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE, &search->handle) < 0)
            search->handle = INVALID_HANDLE_VALUE;
    }
    opened = search->handle != INVALID_HANDLE_VALUE &&
             is_real_directory(search->handle, expected ? nullptr : search->directory.text, &index);
    if (opened && expected) {
        opened = index == expected->index;
        search->volume = static_cast<uint32_t>(expected->volume);
    } else if (opened) {
        // A directory to empty is the one judged, held since: never one
        // made or put in its place after the check.
        opened = is_filled(index) && volume_of(search->handle, &search->volume);
    }
    if (!opened || !next_entry(*search, entry, FileIdBothDirectoryRestartInfo)) {
        if (search->handle != INVALID_HANDLE_VALUE)
            CloseHandle(search->handle);
        free(search);
        return nullptr;
    }
    return reinterpret_cast<directory_search*>(search);
}

bool platform_find_next(directory_search* search, directory_entry* entry)
{
    return next_entry(*reinterpret_cast<win32_search*>(search), entry, FileIdBothDirectoryInfo);
}

bool platform_find_failed(directory_search* search)
{
    return reinterpret_cast<win32_search*>(search)->failed;
}

void platform_find_close(directory_search* search)
{
    CloseHandle(reinterpret_cast<win32_search*>(search)->handle);
    free(search);
}

bool platform_exact_path(const char* path, char* exact, size_t size)
{
    // Windows finds each component whatever its case: the path as given.
    wchar_t name[LONGEST_WIDE_PATH];
    const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, name, LONGEST_WIDE_PATH);
    if (length <= 0)
        return false;
    for (int at = 0; at < length; ++at)
        if (name[at] == L'/')
            name[at] = L'\\';
    return wide_to_exact(name, static_cast<size_t>(length - 1), exact, size);
}

uint32_t platform_file_attributes(const char* path)
{
    wide_path wide;
    if (!to_wide_path(path, wide))
        return INVALID_ATTRIBUTES;
    return GetFileAttributesW(wide.text);
}

namespace {

// Where a junction or a symbolic link leads: its substitute name, what
// Windows follows, without "\??\", read through a handle opened as the
// link. Never its print name, free text that whoever made the link chose
// (a planted junction could name any destination there). "" when it does
// not tell (Wine gives no reparse data for a host link).
void link_destination(HANDLE link, char* destination, size_t size)
{
    destination[0] = '\0';
    alignas(8) unsigned char data[16 * 1024];  // the largest reparse data there is
    DWORD returned = 0;
    if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &returned, nullptr) ||
        returned < 16)
        return;
    uint32_t tag = 0;
    uint16_t names[2] = {0, 0};  // the substitute name's offset and length
    memcpy(&tag, data, sizeof tag);
    memcpy(names, data + 8, sizeof names);
    const size_t path_buffer = tag == IO_REPARSE_TAG_MOUNT_POINT ? 16 : tag == IO_REPARSE_TAG_SYMLINK ? 20 : 0;
    const size_t offset = names[0];
    const size_t length = names[1];
    if (!path_buffer || path_buffer + offset + length > returned || length == 0)
        return;
    wchar_t name[sizeof data / sizeof(wchar_t)];
    memcpy(name, data + path_buffer + offset, length);
    const wchar_t* shown = name;
    int count = static_cast<int>(length / sizeof(wchar_t));
    if (count >= 4 && name[0] == L'\\' && name[1] == L'?' && name[2] == L'?' && name[3] == L'\\') {
        shown += 4;
        count -= 4;
    }
    if (!shown_ansi_name(shown, count, destination, size))
        destination[0] = '\0';
}

}  // namespace

bool platform_check_no_link(const char* directory, char* link, size_t link_size, char* destination,
                            size_t destination_size)
{
    link[0] = destination[0] = '\0';
    wide_path path;
    if (!to_wide_path(directory, path))
        return true;  // nothing to follow: the listing refuses what it cannot reach
    // Each component from the drive's root down, as a path of its own.
    const size_t ROOT_LENGTH = 6;  // "\\?\D:"
    const size_t length = static_cast<size_t>(lstrlenW(path.text));
    // Many records outside the directories to empty share a directory: its
    // way is held once.
    if (held_way_of(directory))
        return true;
    held_way* way =
        room_for_one_more(held_ways, held_way_count, held_way_capacity) ? &held_ways[held_way_count] : nullptr;
    if (way && !format_text(way->directory, sizeof way->directory, "%s", directory))
        way = nullptr;
    if (way) {
        way->path = path;
        way->first = held_for_good_count;
        way->count = 0;
        way->incomplete = way->mended = false;
        ++held_way_count;
    }
    for (size_t used = ROOT_LENGTH + 1; used <= length; ++used) {
        if (used < length && path.text[used] != L'\\')
            continue;
        wide_path wide = path;
        wide.text[used] = L'\0';
        // Its descriptor is read through the handle, and the directory to
        // empty mended through it when it needs to be (platform_check_owner).
        HANDLE handle = open_entry(wide.text, HELD_WAY_ACCESS | (used == length ? WRITE_DAC : 0), SHARE_HOLD);
        if (handle == INVALID_HANDLE_VALUE && used == length && GetLastError() == ERROR_ACCESS_DENIED)
            handle = open_entry(wide.text, HELD_WAY_ACCESS, SHARE_HOLD);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
                return true;  // made later, by the write pass, which checks it then
            // Held by someone who shares no deletion, or no rights: still
            // looked at for a link here, and refused by platform_check_owner.
        }
        uint64_t index = 0;
        DWORD attributes = 0;
        const DWORD named = GetFileAttributesW(wide.text);
        const bool is_link = (named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT)) ||
                             (handle != INVALID_HANDLE_VALUE && index_and_attributes(handle, &index, &attributes) &&
                              (attributes & FILE_ATTRIBUTE_REPARSE_POINT));
        if (!is_link) {
            // One that could not be held is kept as such, to be refused.
            if (way && room_for_one_more(held_for_good, held_for_good_count, held_for_good_capacity)) {
                held_for_good[held_for_good_count++] = {handle, used};
                ++way->count;
            } else {
                if (way)
                    way->incomplete = true;
                if (handle != INVALID_HANDLE_VALUE)
                    CloseHandle(handle);
            }
            continue;
        }
        if (!shown_ansi_name(wide.text + ROOT_LENGTH, static_cast<int>(used - ROOT_LENGTH), link, link_size))
            link[0] = '\0';
        // Where it leads, from the link's own data: nothing is opened
        // through it, not even to show it (a link to a server would be
        // sent the administrator's credentials).
        if (handle != INVALID_HANDLE_VALUE) {
            link_destination(handle, destination, destination_size);
            CloseHandle(handle);
        }
        return false;
    }
    return true;
}

namespace {

// Judges the folder a handle holds by its descriptor, read through it.
// A volume that keeps no security (FAT, exFAT; no FILE_PERSISTENT_ACLS)
// lets every user change every file on it, and takes no protected DACL:
// the product could never be protected there, and would run as the next
// administrator's code whatever anyone put in it. Refused, and said so.
folder_verdict judge_held_folder(HANDLE handle, folder_role role, char* owner, size_t owner_size)
{
    const native_calls& calls = native();
    DWORD volume_flags = 0;
    if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr, 0) &&
        !(volume_flags & FILE_PERSISTENT_ACLS)) {
        format_text(owner, owner_size, "none: this volume keeps no security (FAT, exFAT), any user may change it");
        return FOLDER_REFUSED;
    }
    if (!calls.query_security)
        return FOLDER_REFUSED;
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    alignas(8) unsigned char buffer[4096];
    unsigned char* descriptor = buffer;
    ULONG needed = 0;
    NTSTATUS status = calls.query_security(handle, wanted, descriptor, sizeof buffer, &needed);
    if (status == static_cast<NTSTATUS>(0xC0000023) && needed > sizeof buffer) {  // too small
        descriptor = static_cast<unsigned char*>(malloc(needed));
        status = descriptor ? calls.query_security(handle, wanted, descriptor, needed, &needed) : status;
    }
    folder_verdict verdict = FOLDER_REFUSED;
    if (status >= 0)
        verdict = judge_folder_security(descriptor, needed ? needed : sizeof buffer, role, owner, owner_size);
    if (descriptor != buffer)
        free(descriptor);
    return verdict;
}

// The volume's root, judged as a folder on the way: whoever may delete or
// rename its entries (FILE_DELETE_CHILD), or give themselves that right
// (WRITE_DAC, WRITE_OWNER, or owning it), could move the finished product
// aside and put their own in its place. Windows lets no one delete or
// rename a root, so it needs no holding: its DACL changes only through the
// rights judged here. Opened as itself (a volume mounted in a folder is
// reached through that folder, judged on the way).
bool is_safe_drive_root(const wide_path& path, char* owner, size_t owner_size)
{
    wide_path root = path;
    const size_t ROOT_WITH_SEPARATOR = 7;  // "\\?\D:\"
    root.text[ROOT_WITH_SEPARATOR] = L'\0';
    const HANDLE handle = open_entry(root.text, READ_CONTROL, SHARE_ALL);
    if (handle == INVALID_HANDLE_VALUE) {
        format_text(owner, owner_size, "not known: administrators may not read its security");
        return false;
    }
    const folder_verdict verdict = judge_held_folder(handle, FOLDER_DRIVE_ROOT, owner, owner_size);
    CloseHandle(handle);
    if (verdict != FOLDER_SAFE && !owner[0])
        format_text(owner, owner_size, "unknown");
    return verdict == FOLDER_SAFE;
}

}  // namespace

namespace {

// Judges the way held for a directory to fill, from the drive's root down.
// emptied: the installation empties it, so that a folder an administrator
// made that only inherits the root's entries is mended (mend_rule.h).
bool check_held_way(const char* directory, bool emptied, char* folder, size_t folder_size, char* owner,
                    size_t owner_size)
{
    folder[0] = owner[0] = '\0';
    held_way* way = held_way_of(directory);
    wide_path path;
    if (!to_wide_path(directory, path))
        return true;               // there is nothing to follow: the listing refuses what it cannot reach
    const size_t ROOT_LENGTH = 6;  // "\\?\D:"
    if (!is_safe_drive_root(path, owner, owner_size)) {
        format_text(folder, folder_size, "\\");
        return false;
    }
    const size_t length = static_cast<size_t>(lstrlenW(path.text));
    // A way that could not be held whole was judged by no one.
    const size_t count = way && !way->incomplete ? way->count : 0;
    if (!way || way->incomplete)
        format_text(owner, owner_size, "not known: too many folders to hold");
    for (size_t at = way ? way->first : 0; at < (way ? way->first : 0) + count; ++at) {
        const size_t end = held_for_good[at].end;
        const folder_role role = end == length ? FOLDER_TO_FILL : FOLDER_ON_THE_WAY;
        // One that could not be held (another program has it open sharing
        // no deletion, or administrators may not open it) could be renamed
        // or replaced once judged.
        const HANDLE handle = held_for_good[at].handle;
        if (handle == INVALID_HANDLE_VALUE)
            format_text(owner, owner_size,
                        "not known: another program holds it open, or administrators may not open it");
        folder_verdict verdict =
            handle == INVALID_HANDLE_VALUE ? FOLDER_REFUSED : judge_held_folder(handle, role, owner, owner_size);
        // An administrator's folder that only inherits the root's entries
        // (as an earlier installation made it) gets the protected DACL
        // through the handle held on it, and is read again. Its contents
        // are all deleted before anything is written, and then the folder
        // itself, which is made anew.
        const directory_to_fill_step step = role == FOLDER_TO_FILL   ? step_for_directory_to_fill(verdict, emptied)
                                            : verdict == FOLDER_SAFE ? FILL_AS_IT_IS
                                                                     : REFUSE_TO_FILL;
        uint64_t index = 0;
        uint32_t volume = 0;
        if (step == MEND_AND_REMAKE) {
            alignas(8) unsigned char security[PROTECTED_DESCRIPTOR_SIZE];
            build_protected_folder_descriptor(security);
            verdict = native().set_security && native().set_security(handle, DACL_SECURITY_INFORMATION, security) >= 0
                          ? judge_held_folder(handle, role, owner, owner_size)
                          : FOLDER_REFUSED;
            way->mended = verdict == FOLDER_SAFE && file_index(handle, &index) && volume_of(handle, &volume);
            way->mended_identity = {volume, index};
            if (!way->mended)
                verdict = FOLDER_REFUSED;
        }
        if (verdict == FOLDER_SAFE && role == FOLDER_TO_FILL && !(file_index(handle, &index) && note_filled(index)))
            verdict = FOLDER_REFUSED;
        if (step != REFUSE_TO_FILL && verdict == FOLDER_SAFE)
            continue;
        if (!owner[0])
            format_text(owner, owner_size, "unknown");
        if (!shown_ansi_name(path.text + ROOT_LENGTH, static_cast<int>(end - ROOT_LENGTH), folder, folder_size))
            folder[0] = '\0';
        return false;
    }
    if (way && !way->incomplete)
        return true;
    if (!shown_ansi_name(path.text + ROOT_LENGTH, static_cast<int>(length - ROOT_LENGTH), folder, folder_size))
        folder[0] = '\0';
    return false;
}

}  // namespace

bool platform_check_owner(const char* directory, char* folder, size_t folder_size, char* owner, size_t owner_size)
{
    return check_held_way(directory, true, folder, folder_size, owner, owner_size);
}

bool platform_check_owner_to_write(const char* directory, char* folder, size_t folder_size, char* owner,
                                   size_t owner_size)
{
    return check_held_way(directory, false, folder, folder_size, owner, owner_size);
}

bool platform_directory_mended(const char* directory, entry_identity* identity)
{
    const held_way* way = held_way_of(directory);
    if (!way || !way->mended)
        return false;
    *identity = way->mended_identity;
    return true;
}

namespace {

// Windows 10's names, which the headers give only to programs that need
// that version: FileDispositionInfoEx and its flags.
const FILE_INFO_BY_HANDLE_CLASS DISPOSITION_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Windows 10 1809's disposition on NTFS: the name goes when the handle
// closes, even while another handle that shares deletion stays open, and
// the read-only attribute does not stand in the way.
bool mark_with_posix_semantics(HANDLE handle)
{
    const DWORD disposition_ex = 0x1 | 0x2 | 0x10;  // delete, POSIX semantics, ignore read-only
    return SetFileInformationByHandle(handle, DISPOSITION_EX_CLASS, const_cast<DWORD*>(&disposition_ex),
                                      sizeof disposition_ex);
}

// Older Windows, and file systems without POSIX semantics (FAT, exFAT),
// take the classic disposition: the name stays, delete pending, until the
// last handle on the file closes, a virus scanner's that shares deletion
// included. Meanwhile the name can be neither opened nor made again, and
// its directory cannot be removed.
bool set_classic_disposition(HANDLE handle, bool deleted)
{
    FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(deleted ? TRUE : FALSE)};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

void unmark_and_close(HANDLE handle)
{
    const DWORD keep = 0;
    if (!SetFileInformationByHandle(handle, DISPOSITION_EX_CLASS, const_cast<DWORD*>(&keep), sizeof keep))
        set_classic_disposition(handle, false);
    CloseHandle(handle);
}

// Where a file deleted with the classic disposition goes first, so that a
// name left pending by another program's handle lies outside the product:
// a folder at the drive's root (the volume of the target, no mount point
// lying on its way), made for this run with the protected descriptor, so
// that no other user can reach what lies in it, and hidden. Removed when
// the removal ends, if nothing is pending in it then; else it stays, to be
// emptied by Windows as the other handles close.
struct aside_folder_state {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool tried = false;
    uint32_t moved = 0;  // files moved into it, each named by its number
};
aside_folder_state aside_folder;

// Eight hexadecimal digits of value after prefix, into name; its length.
size_t hex_name(wchar_t* name, const wchar_t* prefix, uint32_t value)
{
    size_t length = 0;
    while (prefix[length]) {
        name[length] = prefix[length];
        ++length;
    }
    for (int shift = 28; shift >= 0; shift -= 4)
        name[length++] = L"0123456789ABCDEF"[value >> shift & 0xF];
    name[length] = L'\0';
    return length;
}

const wchar_t REMOVAL_FOLDER_PREFIX[] = L"~installer removal ";

// Makes this run's removal folder at the root of the handle; name gets its
// name (48 units). Both the removal's files and the uninstaller's own go
// into one made so.
HANDLE make_removal_folder(HANDLE root, wchar_t* name)
{
    const size_t length = hex_name(name, REMOVAL_FOLDER_PREFIX, GetCurrentProcessId());
    alignas(8) unsigned char security[PROTECTED_DESCRIPTOR_SIZE];
    build_protected_folder_descriptor(security);
    HANDLE folder = INVALID_HANDLE_VALUE;
    if (open_relative(root, name, length, DIRECTORY_ACCESS | DELETE, SHARE_HOLD, FILE_CREATE, FILE_DIRECTORY_FILE,
                      &folder, security) < 0)
        return INVALID_HANDLE_VALUE;
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY;
    SetFileInformationByHandle(folder, FileBasicInfo, &basic, sizeof basic);
    return folder;
}

HANDLE folder_for_aside()
{
    aside_folder_state& aside = aside_folder;
    if (aside.tried || chain.depth == 0)
        return aside.handle;
    aside.tried = true;
    wchar_t name[48];
    aside.handle = make_removal_folder(chain.handles[0], name);
    return aside.handle;
}

// Renames the file of the handle to name (length units) in the folder of
// directory; false when it cannot be.
bool rename_into(HANDLE handle, HANDLE directory, const wchar_t* name, size_t length)
{
    // FILE_RENAME_INFORMATION has FILE_RENAME_INFO's layout.
    union {
        FILE_RENAME_INFO info;
        unsigned char bytes[sizeof(FILE_RENAME_INFO) + 2 * EXACT_NAME_SIZE];
    } rename = {};
    const set_information_function set_information = native().set_information;
    if (length >= EXACT_NAME_SIZE || !set_information)
        return false;
    rename.info.ReplaceIfExists = FALSE;
    rename.info.RootDirectory = directory;
    rename.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    memcpy(rename.info.FileName, name, length * sizeof(wchar_t));
    IO_STATUS_BLOCK status;
    const FILE_INFORMATION_CLASS RENAME_CLASS = static_cast<FILE_INFORMATION_CLASS>(10);  // FileRenameInformation
    return set_information(handle, &status, &rename, sizeof rename, RENAME_CLASS) >= 0;
}

void remove_aside_folder()
{
    aside_folder_state& aside = aside_folder;
    if (aside.handle != INVALID_HANDLE_VALUE) {
        // Fails while a name is still pending in it. It then stays held for
        // the rest of the run, as no second one of its name can be made:
        // the uninstaller's own file goes into it too.
        if (!mark_with_posix_semantics(aside.handle) && !set_classic_disposition(aside.handle, true))
            return;
        CloseHandle(aside.handle);
    }
    aside = aside_folder_state{};
}

// Deletes what the handle holds. Windows 10 1809 and later delete a
// read-only file as it is, and take its name away at once (POSIX
// semantics). Elsewhere a file is moved aside first (folder_for_aside),
// and the read-only attribute is cleared, as the user would, but only on a
// file of one name: the attribute belongs to the file, and a hard link's
// other name may lie outside the target. Both are undone when the deletion
// fails all the same. A directory is moved aside only when set_aside says
// so (a mended directory to fill, whose name is made again at once).
bool delete_by_handle(HANDLE handle, HANDLE parent, const wchar_t* name, size_t name_length, uint64_t index,
                      bool directory, bool set_aside)
{
    if (mark_with_posix_semantics(handle))
        return true;
    // Where the file is now, for the second handle that clears its attribute.
    HANDLE folder = parent;
    const wchar_t* at = name;
    size_t at_length = name_length;
    wchar_t aside_name[16];
    const HANDLE aside = set_aside ? folder_for_aside() : INVALID_HANDLE_VALUE;
    if (aside != INVALID_HANDLE_VALUE) {
        const size_t length = hex_name(aside_name, L"", aside_folder.moved);
        if (rename_into(handle, aside, aside_name, length)) {
            ++aside_folder.moved;
            folder = aside;
            at = aside_name;
            at_length = length;
        }
    }
    bool deleted = set_classic_disposition(handle, true);
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!deleted && !directory && GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) &&
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
        standard.NumberOfLinks == 1) {
        // The attribute is written through a handle of its own, checked to
        // be the same file.
        HANDLE writable = INVALID_HANDLE_VALUE;
        uint64_t writable_index = 0;
        if (open_relative(folder, at, at_length, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL, FILE_OPEN, 0,
                          &writable) >= 0) {
            const DWORD attributes = basic.FileAttributes;
            basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            if (!basic.FileAttributes)
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            if (file_index(writable, &writable_index) && writable_index == index &&
                SetFileInformationByHandle(writable, FileBasicInfo, &basic, sizeof basic)) {
                deleted = set_classic_disposition(handle, true);
                if (!deleted) {
                    basic.FileAttributes = attributes;
                    SetFileInformationByHandle(writable, FileBasicInfo, &basic, sizeof basic);
                }
            }
            CloseHandle(writable);
        }
    }
    // Not deleted: back where it was listed, for the user's Retry.
    if (!deleted && folder != parent)
        rename_into(handle, parent, name, name_length);
    return deleted;
}

// A listed entry, opened for its deletion: by its name in its directory,
// which the chain holds, as itself (a link as the link), and checked on the
// handle the deletion goes through: whatever became of the path since the
// listing, only the listed entry can go.
struct listed_entry {
    HANDLE handle;
    HANDLE parent;
    const wchar_t* name;
    size_t name_length;
    uint64_t index;
    NTSTATUS status;  // of the open
};

removal_result open_listed_entry(const wide_path& wide, const entry_identity& identity, listed_entry* entry)
{
    entry->handle = INVALID_HANDLE_VALUE;
    entry->status = 0;
    const size_t name_start = last_component_start(wide);
    switch (hold_directory_of(wide, name_start)) {
    case DIRECTORY_READY:
        break;
    case DIRECTORY_NOT_REAL:
        return REMOVAL_ENTRY_CHANGED;  // a link, or no directory, where one was listed
    case DIRECTORY_NOT_MADE:
    case DIRECTORY_UNEXPECTED:  // never without making
        return REMOVAL_FAILED;
    }
    // Opened for deletion alone: no right that only the entry's own DACL
    // could give, and no synchronous-I/O flag to serialise it. Another
    // program that holds it without sharing deletion (its current
    // directory, say) makes the open fail.
    entry->parent = chain.handles[chain.depth - 1];
    entry->name = wide.text + name_start;
    entry->name_length = static_cast<size_t>(lstrlenW(wide.text)) - name_start;
    entry->status = open_relative(entry->parent, entry->name, entry->name_length, DELETE | FILE_READ_ATTRIBUTES,
                                  SHARE_ALL, FILE_OPEN, 0, &entry->handle);
    if (entry->status < 0)
        return REMOVAL_FAILED;
    // The file index alone tells the listed entry: the same object keeps
    // its kind, and opened as itself it is deleted as itself, a link that
    // it became included.
    removal_result result = REMOVAL_DONE;
    if (!file_index(entry->handle, &entry->index))
        result = REMOVAL_FAILED;
    else if (entry->index != identity.index)
        result = REMOVAL_ENTRY_CHANGED;
    if (result != REMOVAL_DONE) {
        CloseHandle(entry->handle);
        entry->handle = INVALID_HANDLE_VALUE;
    }
    return result;
}

// The removal list's files held from the check before the first deletion
// to their deletion, each marked for deletion on its handle, so that its
// removal is the handle's closing: one open per file, and nothing another
// program opens between the check and the deletion can stop it (an open
// that shares no deletion now fails). Indexed by the entry's number; a
// directory is not held, the chain holding its contents' way.
struct held_entry_table {
    HANDLE* handles = nullptr;  // HELD_ENTRY_LIMIT of them, when any was held
    // Which are held unmarked: with the classic disposition a file is
    // moved aside before it is marked, which its removal does.
    unsigned char unmarked[HELD_ENTRY_LIMIT / 8] = {};
    uint32_t limit = HELD_ENTRY_LIMIT;
    uint32_t count = 0;
};

bool held_unmarked(const held_entry_table& table, uint32_t number)
{
    return table.unmarked[number / 8] >> (number % 8) & 1;
}

void note_unmarked(held_entry_table& table, uint32_t number, bool unmarked)
{
    const unsigned char bit = static_cast<unsigned char>(1u << (number % 8));
    table.unmarked[number / 8] =
        static_cast<unsigned char>(unmarked ? table.unmarked[number / 8] | bit : table.unmarked[number / 8] & ~bit);
}
held_entry_table held_entries;

// Lets go of the last entry held, so that its handle serves another open;
// no more are held after it.
bool hold_fewer_entries()
{
    held_entry_table& table = held_entries;
    for (uint32_t number = table.limit; number-- > 0;) {
        if (table.handles && table.handles[number]) {
            unmark_and_close(table.handles[number]);
            table.handles[number] = nullptr;
            note_unmarked(table, number, false);
            --table.count;
            table.limit = number;
            return true;
        }
    }
    return false;
}

// The directory to fill that platform_check_owner mended, when the entry
// at this extended-length path is it: its place among the held ones.
held_directory* held_mended_directory(const wide_path& wide, const entry_identity& identity)
{
    for (size_t at = 0; at < held_way_count; ++at) {
        const held_way& way = held_ways[at];
        if (way.mended && way.count != 0 && way.mended_identity.index == identity.index &&
            CompareStringOrdinal(way.path.text, -1, wide.text, -1, TRUE) == CSTR_EQUAL)
            return &held_for_good[way.first + way.count - 1];
    }
    return nullptr;
}

// Holds the mended directory again, by its name in the parent the chain
// holds, while it still is the one judged; false otherwise.
bool hold_mended_again(held_directory& held, const wide_path& wide, const entry_identity& identity)
{
    const size_t name_start = last_component_start(wide);
    HANDLE handle = INVALID_HANDLE_VALUE;
    uint64_t index = 0;
    if (hold_directory_of(wide, name_start) != DIRECTORY_READY ||
        open_relative(chain.handles[chain.depth - 1], wide.text + name_start,
                      static_cast<size_t>(lstrlenW(wide.text)) - name_start, HELD_WAY_ACCESS, SHARE_HOLD, FILE_OPEN,
                      FILE_DIRECTORY_FILE, &handle) < 0)
        return false;
    if (!file_index(handle, &index) || index != identity.index) {
        CloseHandle(handle);
        return false;
    }
    held.handle = handle;
    return true;
}

// The installer's own hold shares no deletion, so the mended directory's
// check and removal let go of it first. No one else can rename it
// meanwhile: the folder above it was judged, its new DACL gives no one
// else DELETE, and a handle opened with DELETE before the mend would have
// kept the installer from holding it at all.
void let_go_of(held_directory& held)
{
    if (held.handle != INVALID_HANDLE_VALUE)
        CloseHandle(held.handle);
    held.handle = INVALID_HANDLE_VALUE;
}

// Whether the mended directory could be deleted now, opened as its removal
// opens it: another program holding it without sharing deletion (its
// current directory, say) fails the open. Held again either way.
removal_result check_mended_directory(held_directory& held, const wide_path& wide, const entry_identity& identity)
{
    let_go_of(held);
    listed_entry entry;
    const removal_result found = open_listed_entry(wide, identity, &entry);
    if (found == REMOVAL_DONE)
        CloseHandle(entry.handle);
    if (found != REMOVAL_ENTRY_CHANGED && !hold_mended_again(held, wide, identity))
        return REMOVAL_ENTRY_CHANGED;
    return found;
}

// Removes the emptied mended directory and makes it anew at once, in the
// parent the chain holds, with the protected descriptor, and holds the new
// one. Between the two another user who may add folders to the parent
// could make the name first: the new directory is then not made, and the
// write pass refuses theirs (DIRECTORY_UNEXPECTED).
removal_result remove_and_remake(held_directory& held, const wide_path& wide, const entry_identity& identity)
{
    let_go_of(held);
    listed_entry entry;
    const removal_result found = open_listed_entry(wide, identity, &entry);
    if (found != REMOVAL_DONE) {
        if (found == REMOVAL_FAILED)
            hold_mended_again(held, wide, identity);
        return found;
    }
    // With the classic disposition a name stays, pending, while a handle
    // opened before the mend stays open: the directory goes aside first.
    const bool deleted =
        delete_by_handle(entry.handle, entry.parent, entry.name, entry.name_length, entry.index, true, true);
    CloseHandle(entry.handle);
    if (!deleted) {
        hold_mended_again(held, wide, identity);
        return REMOVAL_FAILED;
    }
    alignas(8) unsigned char security[PROTECTED_DESCRIPTOR_SIZE];
    build_protected_folder_descriptor(security);
    HANDLE made = INVALID_HANDLE_VALUE;
    uint64_t index = 0;
    if (open_relative(entry.parent, entry.name, entry.name_length, HELD_WAY_ACCESS, SHARE_HOLD, FILE_CREATE,
                      FILE_DIRECTORY_FILE, &made, security) >= 0) {
        if (file_index(made, &index) && note_filled(index))
            held.handle = made;
        else
            CloseHandle(made);
    }
    return REMOVAL_DONE;
}

}  // namespace

removal_result platform_hold_entry(uint32_t number, const char* exact_path, const entry_identity* identity,
                                   bool directory)
{
    held_entry_table& table = held_entries;
    wide_path wide;
    if (!exact_to_wide_path(exact_path, wide))
        return REMOVAL_FAILED;
    if (held_directory* mended = directory ? held_mended_directory(wide, *identity) : nullptr)
        return check_mended_directory(*mended, wide, *identity);
    listed_entry entry;
    removal_result found = open_listed_entry(wide, *identity, &entry);
    if (found == REMOVAL_FAILED && classify_open_status(static_cast<uint32_t>(entry.status)) == OPEN_OUT_OF_HANDLES &&
        hold_fewer_entries())
        found = open_listed_entry(wide, *identity, &entry);
    if (found != REMOVAL_DONE)
        return found;
    if (directory) {
        CloseHandle(entry.handle);
        return REMOVAL_DONE;
    }
    // A running program's image cannot be marked (Windows and Wine alike).
    // With the classic disposition (older Windows, FAT, and Wine, which
    // implements no FileDispositionInfoEx) the file is marked and unmarked
    // only, and held so: its removal moves it aside, then marks it, through
    // this handle. Before Windows 10 1809 a read-only file cannot be marked
    // either; it is deletable, its removal clears the attribute first.
    bool marked = mark_with_posix_semantics(entry.handle);
    if (!marked) {
        bool deletable = set_classic_disposition(entry.handle, true);
        if (deletable) {
            set_classic_disposition(entry.handle, false);
        } else {
            FILE_BASIC_INFO basic;
            deletable = GetFileInformationByHandleEx(entry.handle, FileBasicInfo, &basic, sizeof basic) &&
                        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY);
        }
        if (!deletable) {
            CloseHandle(entry.handle);
            return REMOVAL_FAILED;
        }
    }
    if (number < table.limit && !table.handles)
        table.handles = static_cast<HANDLE*>(calloc(HELD_ENTRY_LIMIT, sizeof(HANDLE)));
    if (number >= table.limit || !table.handles || table.handles[number]) {
        unmark_and_close(entry.handle);
        return REMOVAL_DONE;
    }
    table.handles[number] = entry.handle;
    note_unmarked(table, number, !marked);
    ++table.count;
    return REMOVAL_DONE;
}

void platform_release_held_entries()
{
    remove_aside_folder();
    held_entry_table& table = held_entries;
    for (uint32_t number = 0; table.count > 0 && number < HELD_ENTRY_LIMIT; ++number) {
        if (table.handles[number]) {
            unmark_and_close(table.handles[number]);
            table.handles[number] = nullptr;
            note_unmarked(table, number, false);
            --table.count;
        }
    }
    table.limit = HELD_ENTRY_LIMIT;
}

bool platform_entry_holder(const char* exact_path, char* holder, size_t holder_size)
{
    // Restart Manager, loaded only from the system's own folder when a held
    // entry is to be told of, so that the program imports nothing more.
    typedef DWORD(WINAPI * start_session_function)(DWORD*, DWORD, WCHAR*);
    typedef DWORD(WINAPI * register_resources_function)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT,
                                                        LPCWSTR*);
    typedef DWORD(WINAPI * get_list_function)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
    typedef DWORD(WINAPI * end_session_function)(DWORD);
    static HMODULE library = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library)
        return false;
    typedef void (*any_function)();
    const auto start_session = reinterpret_cast<start_session_function>(
        reinterpret_cast<any_function>(GetProcAddress(library, "RmStartSession")));
    const auto register_resources = reinterpret_cast<register_resources_function>(
        reinterpret_cast<any_function>(GetProcAddress(library, "RmRegisterResources")));
    const auto get_list =
        reinterpret_cast<get_list_function>(reinterpret_cast<any_function>(GetProcAddress(library, "RmGetList")));
    const auto end_session =
        reinterpret_cast<end_session_function>(reinterpret_cast<any_function>(GetProcAddress(library, "RmEndSession")));
    wide_path wide;
    const size_t PREFIX_LENGTH = 4;  // "\\?\": Restart Manager takes the plain form
    if (!start_session || !register_resources || !get_list || !end_session || !exact_to_wide_path(exact_path, wide))
        return false;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    if (start_session(&session, 0, key) != ERROR_SUCCESS)
        return false;
    static RM_PROCESS_INFO programs[4];  // large for a frame
    UINT needed = 0;
    UINT count = sizeof programs / sizeof *programs;
    DWORD reasons = 0;
    LPCWSTR files[] = {wide.text + PREFIX_LENGTH};
    const bool told = register_resources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS &&
                      get_list(session, &needed, &count, programs, &reasons) == ERROR_SUCCESS && count > 0;
    end_session(session);
    char name[CCH_RM_MAX_APP_NAME + 1];
    if (!told || !shown_ansi_name(programs[0].strAppName, lstrlenW(programs[0].strAppName), name, sizeof name))
        return false;
    return format_text(holder, holder_size, "%s (process %lu)%s", name,
                       static_cast<unsigned long>(programs[0].Process.dwProcessId), count > 1 ? " and others" : "");
}

removal_result platform_remove_entry(uint32_t number, const char* exact_path, const entry_identity* identity,
                                     bool directory)
{
    held_entry_table& table = held_entries;
    wide_path wide;
    if (number < HELD_ENTRY_LIMIT && table.handles && table.handles[number]) {
        const HANDLE held = table.handles[number];
        const bool unmarked = held_unmarked(table, number);
        table.handles[number] = nullptr;
        note_unmarked(table, number, false);
        --table.count;
        // Marked since the check: closing the handle deletes it.
        if (!unmarked) {
            CloseHandle(held);
            return REMOVAL_DONE;
        }
        // Held unmarked: moved aside and marked through the same handle,
        // from its directory, which the chain holds. What fails is opened
        // anew by a Retry.
        bool deleted = false;
        if (exact_to_wide_path(exact_path, wide)) {
            const size_t name_start = last_component_start(wide);
            deleted =
                hold_directory_of(wide, name_start) == DIRECTORY_READY &&
                delete_by_handle(held, chain.handles[chain.depth - 1], wide.text + name_start,
                                 static_cast<size_t>(lstrlenW(wide.text)) - name_start, identity->index, false, true);
        }
        CloseHandle(held);
        return deleted ? REMOVAL_DONE : REMOVAL_FAILED;
    }
    if (!exact_to_wide_path(exact_path, wide))
        return REMOVAL_FAILED;
    if (held_directory* mended = directory ? held_mended_directory(wide, *identity) : nullptr)
        return remove_and_remake(*mended, wide, *identity);
    listed_entry entry;
    const removal_result found = open_listed_entry(wide, *identity, &entry);
    if (found != REMOVAL_DONE)
        return found;
    const removal_result result =
        delete_by_handle(entry.handle, entry.parent, entry.name, entry.name_length, entry.index, directory, !directory)
            ? REMOVAL_DONE
            : REMOVAL_FAILED;
    CloseHandle(entry.handle);
    return result;
}

directory_result platform_enter_directory(const char* directory, char* failed, size_t failed_size)
{
    failed[0] = '\0';
    if (chain.has_entered && strcmp(chain.entered, directory) == 0)
        return DIRECTORY_READY;
    // "" is the drive's root: a record named "\\name" lies there, not in
    // the current directory.
    wide_path wide;
    if (!to_wide_path(directory[0] ? directory : "\\", wide))
        return DIRECTORY_NOT_MADE;
    size_t failed_end = 0;
    const directory_result result = hold_chain(wide, true, &failed_end);
    if (result != DIRECTORY_READY) {
        // Named as the user knows it: the drive-relative path, in ANSI.
        const size_t ROOT_LENGTH = 6;  // "\\?\D:"
        if (failed_end <= ROOT_LENGTH ||
            !shown_ansi_name(wide.text + ROOT_LENGTH, static_cast<int>(failed_end - ROOT_LENGTH), failed, failed_size))
            failed[0] = '\0';
        return result;
    }
    chain.has_entered = format_text(chain.entered, sizeof chain.entered, "%s", directory);
    return DIRECTORY_READY;
}

void platform_leave_directories()
{
    release_chain_below(0);
    free(created);
    created = nullptr;
    created_count = created_capacity = 0;
}

output_file* platform_create_file(const char* path)
{
    wide_path wide;
    if (!to_wide_path(path, wide) || chain.depth == 0)
        return nullptr;
    // Only a new name, in the directory entered: an existing one, a
    // dangling link included, is never opened, but for a file this pass
    // made itself (a later record of its name).
    const size_t name_start = last_component_start(wide);
    const size_t name_length = static_cast<size_t>(lstrlenW(wide.text)) - name_start;
    const HANDLE directory = chain.handles[chain.depth - 1];
    const ACCESS_MASK access = GENERIC_WRITE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    HANDLE file = INVALID_HANDLE_VALUE;
    NTSTATUS status = open_relative(directory, wide.text + name_start, name_length, access, 0, FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE, &file);
    if (status >= 0) {
        note_created(file);
    } else if (status == NAME_COLLISION && created_count != 0) {
        status = open_relative(directory, wide.text + name_start, name_length, access, 0, FILE_OPEN,
                               FILE_NON_DIRECTORY_FILE, &file);
        uint64_t index = 0;
        DWORD attributes = 0;
        // Only while it has one name: another user may have given it a
        // second one, in a folder of theirs, to read what is written.
        FILE_STANDARD_INFO standard;
        if (status >= 0 &&
            !(index_and_attributes(file, &index, &attributes) &&
              !(attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) && was_created(index) &&
              GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
              standard.NumberOfLinks == 1 && SetEndOfFile(file))) {
            CloseHandle(file);
            status = -1;
        }
    }
    return status >= 0 ? reinterpret_cast<output_file*>(file) : nullptr;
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

namespace {

// The free bytes and the allocation unit of the volume a handle lies on,
// asked through the handle.
bool volume_space(HANDLE handle, uint64_t* free_bytes, uint32_t* cluster_size)
{
    const query_volume_function query_volume = native().query_volume;
    struct {
        LARGE_INTEGER total_units;
        LARGE_INTEGER caller_available_units;  // what this user may fill, quotas counted
        LARGE_INTEGER actual_available_units;
        ULONG sectors_per_unit;
        ULONG bytes_per_sector;
    } size = {};
    const ULONG FILE_FS_FULL_SIZE_INFORMATION = 7;
    IO_STATUS_BLOCK status;
    if (!query_volume || query_volume(handle, &status, &size, sizeof size, FILE_FS_FULL_SIZE_INFORMATION) < 0)
        return false;
    *cluster_size = size.sectors_per_unit * size.bytes_per_sector;
    *free_bytes = static_cast<uint64_t>(size.caller_available_units.QuadPart) * *cluster_size;
    return true;
}

}  // namespace

bool platform_free_space(const char* directory, uint64_t* free_bytes, uint32_t* cluster_size)
{
    // Through the deepest directory held on the way to it (its volume is
    // the drive's: no link or mount point lies on the way), never by a path
    // that could have been changed since.
    if (const held_way* way = held_way_of(directory)) {
        size_t held = way->first + way->count;
        while (held > way->first && held_for_good[held - 1].handle == INVALID_HANDLE_VALUE)
            --held;
        if (held > way->first && volume_space(held_for_good[held - 1].handle, free_bytes, cluster_size))
            return true;
    }
    // Nothing of the way was held (none of it existed at the check): the
    // directory if it exists now, else the drive's root.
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

int64_t platform_file_size(const char* exact_path)
{
    // Opened by its name in its directory, which the chain holds, as
    // itself: no path resolved again, no link followed.
    wide_path wide;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (!exact_to_wide_path(exact_path, wide))
        return -1;
    const size_t name_start = last_component_start(wide);
    if (hold_directory_of(wide, name_start) != DIRECTORY_READY ||
        open_relative(chain.handles[chain.depth - 1], wide.text + name_start,
                      static_cast<size_t>(lstrlenW(wide.text)) - name_start, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                      0, &handle) < 0)
        return -1;
    FILE_STANDARD_INFO standard;
    const bool known = GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard);
    CloseHandle(handle);
    return known ? standard.EndOfFile.QuadPart : -1;
}

namespace {

// The installer's own path on a lettered drive ("X:\..."), in own, its
// short names written out; nullptr when it has none.
const wchar_t* own_drive_path(wchar_t* own)
{
    wchar_t started[LONGEST_WIDE_PATH];
    DWORD length = GetModuleFileNameW(nullptr, started, LONGEST_WIDE_PATH);
    if (length == 0 || length >= LONGEST_WIDE_PATH)
        return nullptr;
    length = GetLongPathNameW(started, own, LONGEST_WIDE_PATH);
    if (length == 0 || length >= LONGEST_WIDE_PATH)
        lstrcpyW(own, started);
    const wchar_t* at = own;
    if (at[0] == L'\\' && at[1] == L'\\' && at[2] == L'?' && at[3] == L'\\')
        at += 4;
    if (!((at[0] >= L'A' && at[0] <= L'Z') || (at[0] >= L'a' && at[0] <= L'z')) || at[1] != L':' || at[2] != L'\\')
        return nullptr;
    return at;
}

}  // namespace

char platform_own_file_location(char* path, size_t size)
{
    // Short names written out, so that they compare with the target's.
    wchar_t own[LONGEST_WIDE_PATH];
    const wchar_t* at = own_drive_path(own);
    if (!at)
        return 0;
    // What the code page lacks becomes '?', which no directory's name holds.
    if (!shown_ansi_name(at + 2, -1, path, size))
        return 0;
    return static_cast<char>(at[0] >= L'a' ? at[0] - L'a' + 'A' : at[0]);
}

namespace {

struct thread_start {
    void (*run)(void* argument);
    void* argument;
};

DWORD WINAPI run_thread(void* context)
{
    const thread_start start = *static_cast<thread_start*>(context);
    free(context);
    start.run(start.argument);
    return 0;
}

}  // namespace

platform_thread* platform_start_thread(void (*run)(void* argument), void* argument)
{
    thread_start* start = static_cast<thread_start*>(malloc(sizeof(thread_start)));
    if (!start)
        return nullptr;
    *start = thread_start{run, argument};
    const HANDLE thread = CreateThread(nullptr, 0, run_thread, start, 0, nullptr);
    if (!thread)
        free(start);
    return reinterpret_cast<platform_thread*>(thread);
}

void platform_join_thread(platform_thread* thread)
{
    WaitForSingleObject(reinterpret_cast<HANDLE>(thread), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(thread));
}

platform_semaphore* platform_create_semaphore(unsigned initial)
{
    return reinterpret_cast<platform_semaphore*>(
        CreateSemaphoreW(nullptr, static_cast<LONG>(initial), 0x7FFFFFFF, nullptr));
}

void platform_wait_semaphore(platform_semaphore* semaphore)
{
    WaitForSingleObject(reinterpret_cast<HANDLE>(semaphore), INFINITE);
}

void platform_post_semaphore(platform_semaphore* semaphore)
{
    ReleaseSemaphore(reinterpret_cast<HANDLE>(semaphore), 1, nullptr);
}

void platform_destroy_semaphore(platform_semaphore* semaphore)
{
    CloseHandle(reinterpret_cast<HANDLE>(semaphore));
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
    if (!progress_window.main_window)
        return;  // a quiet run has no window
    set_progress_bar(bar == REMOVAL_BAR ? progress_window.removal_bar : progress_window.copy_bar, colour, position);
}

void platform_show_status(const char* text)
{
    if (!progress_window.main_window)
        return;
    set_progress_status(text);
}

// Unattended runs: the log, the clock, the waits and the instance lock.

struct log_file {
    HANDLE handle;
};

namespace {

// The folders on the log's way, held while it is opened.
struct held_log_way {
    HANDLE folders[128];
    size_t count = 0;
};

// The log's folders are reached as the target's are: FILE_OPEN_REPARSE_POINT
// protects only a path's last component, and a junction or a symbolic link
// in a folder above it (any user may make C:\Logs first, and a link in it)
// would turn the log into an elevated append to any file. So the path must
// lie on a lettered local drive (a UNC or network path would send the
// administrator's credentials to its server), and each folder from the
// root down is opened as itself, must be no link, and is held without
// sharing deletion until the log is open, so that none can be renamed or
// replaced meanwhile. Each is judged as a folder on the target's way: one
// that another user owns, or may delete or rename entries in, or change
// the DACL or owner of, is theirs to turn, and refused. Adding files
// refuses nothing (C:\Windows\Temp lets every user add them).
bool hold_log_way(const wchar_t* full, held_log_way& way)
{
    const bool lettered = ((full[0] >= L'A' && full[0] <= L'Z') || (full[0] >= L'a' && full[0] <= L'z')) &&
                          full[1] == L':' && full[2] == L'\\';
    const wchar_t root[] = {full[0], L':', L'\\', L'\0'};
    if (!lettered || GetDriveTypeW(root) == DRIVE_REMOTE)
        return false;
    wide_path prefix;
    lstrcpynW(prefix.text, full, LONGEST_WIDE_PATH);
    for (size_t at = 3; prefix.text[at]; ++at) {
        if (prefix.text[at] != L'\\')
            continue;
        prefix.text[at] = L'\0';
        const HANDLE folder = way.count < sizeof way.folders / sizeof *way.folders
                                  ? open_entry(prefix.text, HELD_WAY_ACCESS, SHARE_HOLD)
                                  : INVALID_HANDLE_VALUE;
        if (folder == INVALID_HANDLE_VALUE)
            return false;
        way.folders[way.count++] = folder;
        char owner[OWNER_TEXT_SIZE];
        if (judge_held_folder(folder, FOLDER_ON_THE_WAY, owner, sizeof owner) != FOLDER_SAFE)
            return false;
        uint64_t index = 0;
        DWORD attributes = 0;
        const DWORD named = GetFileAttributesW(prefix.text);
        if (named == INVALID_FILE_ATTRIBUTES || (named & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !index_and_attributes(folder, &index, &attributes) ||
            (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_DIRECTORY)
            return false;
        prefix.text[at] = L'\\';
    }
    return true;
}

}  // namespace

log_file* platform_open_log(const char* path, char* absolute, size_t absolute_size, entry_identity* identity)
{
    // Made absolute in the wide form: the ANSI current directory of a
    // folder named in characters the code page lacks would be a lookalike.
    wchar_t wide[LONGEST_WIDE_PATH];
    wchar_t full[LONGEST_WIDE_PATH];
    if (!MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, LONGEST_WIDE_PATH))
        return nullptr;
    const DWORD length = GetFullPathNameW(wide, LONGEST_WIDE_PATH, full, nullptr);
    if (length == 0 || length >= LONGEST_WIDE_PATH ||
        !WideCharToMultiByte(CP_ACP, 0, full, -1, absolute, static_cast<int>(absolute_size), nullptr, nullptr))
        return nullptr;
    // Appending only; opened as itself when it is a link, which is then
    // refused; its folders held meanwhile, none of them a link.
    held_log_way way;
    HANDLE handle = INVALID_HANDLE_VALUE;
    const bool opened = hold_log_way(full, way) &&
                        open_by_path(full, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ,
                                     FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &handle) >= 0;
    for (size_t at = 0; at < way.count; ++at)
        CloseHandle(way.folders[at]);
    if (!opened)
        return nullptr;
    BY_HANDLE_FILE_INFORMATION information;
    log_file* log = nullptr;
    if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &information) &&
        !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        information.nNumberOfLinks == 1)
        log = static_cast<log_file*>(malloc(sizeof(log_file)));
    if (!log) {
        CloseHandle(handle);
        return nullptr;
    }
    log->handle = handle;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return log;
}

bool platform_write_log(log_file* log, const char* text)
{
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (units <= 1)
        return units == 1;
    wchar_t* wide = static_cast<wchar_t*>(malloc(static_cast<size_t>(units) * sizeof(wchar_t)));
    const int bytes = wide && MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units)
                          ? WideCharToMultiByte(CP_UTF8, 0, wide, units - 1, nullptr, 0, nullptr, nullptr)
                          : 0;
    char* utf8 = bytes > 0 ? static_cast<char*>(malloc(static_cast<size_t>(bytes))) : nullptr;
    DWORD written = 0;
    const bool done = utf8 && WideCharToMultiByte(CP_UTF8, 0, wide, units - 1, utf8, bytes, nullptr, nullptr) &&
                      WriteFile(log->handle, utf8, static_cast<DWORD>(bytes), &written, nullptr) &&
                      written == static_cast<DWORD>(bytes);
    free(utf8);
    free(wide);
    return done;
}

void platform_close_log(log_file* log)
{
    CloseHandle(log->handle);
    free(log);
}

void platform_local_time(char* buffer, size_t size)
{
    SYSTEMTIME local;
    GetLocalTime(&local);
    TIME_ZONE_INFORMATION zone;
    long bias = 0;
    switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD:
        bias = zone.Bias + zone.StandardBias;
        break;
    case TIME_ZONE_ID_DAYLIGHT:
        bias = zone.Bias + zone.DaylightBias;
        break;
    case TIME_ZONE_ID_UNKNOWN:
        bias = zone.Bias;
        break;
    default:
        break;
    }
    const long offset = -bias;  // minutes east of UTC
    const long magnitude = offset < 0 ? -offset : offset;
    format_text(buffer, size, "%04u-%02u-%02uT%02u:%02u:%02u%c%02ld:%02ld", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

uint64_t platform_milliseconds()
{
    return GetTickCount64();
}

void platform_wait(unsigned milliseconds)
{
    // As a box waits: the thread's messages are dispatched meanwhile, so
    // the passive window paints, and a timer tick returns at once.
    paint_progress();
    const ULONGLONG end = GetTickCount64() + milliseconds;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(message.wParam));  // for the loop that waits for it
                return;
            }
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
}

namespace {

// Well-known SIDs, laid out by hand: the security calls that would make
// them live in advapi32, which the installer does not import.
struct two_part_sid {
    BYTE revision;
    BYTE sub_authority_count;
    BYTE authority[6];
    DWORD sub_authority[2];
};
const two_part_sid ADMINISTRATORS_SID = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};  // S-1-5-32-544
const two_part_sid SYSTEM_SID = {1, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};            // S-1-5-18
const DWORD ADMINISTRATORS_SID_SIZE = 16;
const DWORD SYSTEM_SID_SIZE = 12;

// A DACL granting everything to Administrators and SYSTEM, and no one else.
struct lock_acl {
    ACL header;
    ACE_HEADER administrators_header;
    ACCESS_MASK administrators_mask;
    BYTE administrators_sid[ADMINISTRATORS_SID_SIZE];
    ACE_HEADER system_header;
    ACCESS_MASK system_mask;
    BYTE system_sid[SYSTEM_SID_SIZE];
};
static_assert(sizeof(lock_acl) == 8 + 24 + 20, "an ACL header and two allowed ACEs, packed");

struct instance_lock_security {
    lock_acl acl;
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};

void make_lock_security(instance_lock_security& security, ACCESS_MASK rights)
{
    lock_acl& acl = security.acl;
    memset(&acl, 0, sizeof acl);
    acl.header.AclRevision = ACL_REVISION;
    acl.header.AclSize = sizeof acl;
    acl.header.AceCount = 2;
    acl.administrators_header = {ACCESS_ALLOWED_ACE_TYPE, 0, sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + 16};
    acl.administrators_mask = rights;
    memcpy(acl.administrators_sid, &ADMINISTRATORS_SID, ADMINISTRATORS_SID_SIZE);
    acl.system_header = {ACCESS_ALLOWED_ACE_TYPE, 0, sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + 12};
    acl.system_mask = rights;
    memcpy(acl.system_sid, &SYSTEM_SID, SYSTEM_SID_SIZE);
    memset(&security.descriptor, 0, sizeof security.descriptor);
    security.descriptor.Revision = SECURITY_DESCRIPTOR_REVISION;
    security.descriptor.Control = SE_DACL_PRESENT;
    security.descriptor.Dacl = &acl.header;
    security.attributes = {sizeof(SECURITY_ATTRIBUTES), &security.descriptor, FALSE};
}

const char NAMESPACE_NAME[] = "ProductInstaller";
const wchar_t WIDE_NAMESPACE_NAME[] = L"ProductInstaller";
const DWORD NAMESPACE_ALL_ACCESS = 0xF000F;  // DIRECTORY_ALL_ACCESS

// A private namespace that only a process with Administrators in its token
// can make: a standard user can make no object in it first. Where it
// stands (instance_lock_rule.h): in it, busy, or Global\.
lock_place administrators_namespace()
{
    static HANDLE opened = nullptr;
    static lock_place place = LOCK_IN_GLOBAL;
    static bool tried = false;
    if (tried)
        return place;
    tried = true;
    // The wide calls: the names are ASCII, and Wine has no ANSI boundary
    // descriptor (its stub would end the process).
    HANDLE boundary = CreateBoundaryDescriptorW(WIDE_NAMESPACE_NAME, 0);
    if (!boundary)
        return place;
    PSID administrators = const_cast<two_part_sid*>(&ADMINISTRATORS_SID);
    if (!AddSIDToBoundaryDescriptor(&boundary, administrators))
        return place;
    static instance_lock_security security;
    make_lock_security(security, NAMESPACE_ALL_ACCESS);
    opened = CreatePrivateNamespaceW(&security.attributes, boundary, WIDE_NAMESPACE_NAME);
    const DWORD create_error = opened ? 0 : GetLastError() ? GetLastError() : ERROR_INVALID_FUNCTION;
    DWORD open_error = 0;
    if (create_error == ERROR_ALREADY_EXISTS) {
        opened = OpenPrivateNamespaceW(boundary, WIDE_NAMESPACE_NAME);
        open_error = opened ? 0 : GetLastError();
        if (!opened && open_error == 0)
            open_error = ERROR_ACCESS_DENIED;
    }
    place = place_of_lock(create_error, open_error);
    // The boundary and the namespace stay open until the process ends: the
    // namespace lives while a run holds it.
    return place;
}

}  // namespace

instance_lock platform_lock_instance(const char* name)
{
    static instance_lock_security security;
    make_lock_security(security, MUTEX_ALL_ACCESS);
    char full_name[MAX_PATH];
    const lock_place place = administrators_namespace();
    if (place == LOCK_PLACE_BUSY)
        return INSTANCE_BUSY;
    if (!format_text(full_name, sizeof full_name, "%s\\%s", place == LOCK_IN_NAMESPACE ? NAMESPACE_NAME : "Global",
                     name))
        return INSTANCE_NO_LOCK;
    // Held until the process ends: the handle is never closed.
    const HANDLE mutex = CreateMutexA(&security.attributes, FALSE, full_name);
    const DWORD error = GetLastError();
    const instance_lock outcome = outcome_of_lock(mutex != nullptr, error);
    if (mutex && outcome != INSTANCE_LOCKED)
        CloseHandle(mutex);
    return outcome;
}

namespace {

// Where the entries lie, in the 32-bit view. The 32-bit build names the
// path every program names: on 64-bit Windows, WOW64 redirects a 32-bit
// process's ntdll registry calls by the key's path into WOW6432Node, as it
// does advapi32's; 32-bit Windows has that one view. The 64-bit build names
// WOW6432Node itself, so that both builds keep one entry.
const wchar_t* uninstall_path()
{
    return sizeof(void*) == 8
               ? L"\\Registry\\Machine\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
               : L"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
}

// A key's name and the installer's value names: up to 255 units, the
// registry's limit for a key's name.
const size_t REGISTRY_NAME_SIZE = 256;
const ULONG VALUE_BASIC_INFORMATION = 0;    // KeyValueBasicInformation
const ULONG VALUE_PARTIAL_INFORMATION = 2;  // KeyValuePartialInformation
const ULONG REGISTRY_LINK = 6;              // REG_LINK
const NTSTATUS NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
const NTSTATUS BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
const NTSTATUS NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
const NTSTATUS PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
const NTSTATUS NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);

struct value_basic_information {
    ULONG title_index;
    ULONG type;
    ULONG name_length;  // bytes
    wchar_t name[1];
};
struct value_partial_information {
    ULONG title_index;
    ULONG type;
    ULONG data_length;
    unsigned char data[1];
};

UNICODE_STRING counted(const wchar_t* text, size_t length)
{
    UNICODE_STRING counted_text;
    counted_text.Buffer = const_cast<wchar_t*>(text);
    counted_text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    counted_text.MaximumLength = counted_text.Length;
    return counted_text;
}

// The registry's texts come and go in the ANSI code page, the one the
// archive's names are in, converted exactly: bytes that make no character,
// or a character the code page lacks, refuse the text rather than become a
// lookalike. length gets the units before the terminating one.
bool ansi_to_wide(const char* text, wchar_t* out, size_t size, size_t* length)
{
    const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, out, static_cast<int>(size));
    if (units <= 0)
        return false;
    *length = static_cast<size_t>(units) - 1;
    return true;
}

bool wide_to_ansi(const wchar_t* units, size_t length, char* out, size_t size)
{
    if (size == 0)
        return false;
    // Where Windows takes no best-fit flag (a UTF-8 ANSI code page), every
    // character has its bytes, and only an unpaired surrogate is refused.
    const bool exact = takes_no_best_fit(GetACP());
    BOOL defaulted = FALSE;
    const int written = length ? WideCharToMultiByte(CP_ACP, exact ? WC_NO_BEST_FIT_CHARS : WC_ERR_INVALID_CHARS, units,
                                                     static_cast<int>(length), out, static_cast<int>(size) - 1, nullptr,
                                                     exact ? &defaulted : nullptr)
                               : 0;
    if ((written <= 0 && length != 0) || defaulted)
        return false;
    out[written] = '\0';
    return true;
}

// The entry's name as one key below Uninstall: a '\' would name one further down.
bool entry_key_name(const char* key, wchar_t* name, size_t* length)
{
    if (!ansi_to_wide(key, name, REGISTRY_NAME_SIZE, length) || *length == 0)
        return false;
    for (size_t at = 0; at < *length; ++at)
        if (name[at] == L'\\')
            return false;
    return true;
}

// Opens the entry as itself: a registry link there is opened as the link,
// never followed. Users may only read Uninstall, so that only the system
// or an administrator could have made one; what the installer reads,
// changes and deletes is still the key of that name, nothing it leads to.
NTSTATUS open_entry_key(const char* key, ACCESS_MASK access, HANDLE* handle)
{
    const native_calls& calls = native();
    wchar_t name[REGISTRY_NAME_SIZE];
    size_t name_length = 0;
    if (!calls.open_key || !entry_key_name(key, name, &name_length))
        return NAME_INVALID;
    wchar_t path[160 + REGISTRY_NAME_SIZE];
    const size_t parent_length = static_cast<size_t>(lstrlenW(uninstall_path()));
    memcpy(path, uninstall_path(), parent_length * sizeof(wchar_t));
    path[parent_length] = L'\\';
    memcpy(path + parent_length + 1, name, name_length * sizeof(wchar_t));
    UNICODE_STRING object_name = counted(path, parent_length + 1 + name_length);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE | OBJ_OPENLINK, nullptr, nullptr);
    return calls.open_key(handle, access, &attributes);
}

// Whether the key opened as itself is a link: its target is its
// SymbolicLinkValue, of type REG_LINK.
bool is_link_key(HANDLE key)
{
    static const wchar_t LINK_VALUE[] = L"SymbolicLinkValue";
    UNICODE_STRING name = counted(LINK_VALUE, sizeof LINK_VALUE / sizeof *LINK_VALUE - 1);
    alignas(8) unsigned char buffer[sizeof(value_partial_information) + 8];
    ULONG needed = 0;
    const NTSTATUS status = native().query_value(key, &name, VALUE_PARTIAL_INFORMATION, buffer, sizeof buffer, &needed);
    return (status >= 0 || status == BUFFER_OVERFLOW) &&
           reinterpret_cast<const value_partial_information*>(buffer)->type == REGISTRY_LINK;
}

// Deletes every value of the key not named among values; false when one
// stays.
bool delete_other_values(HANDLE key, const registry_value* values, size_t count)
{
    const native_calls& calls = native();
    // Room for the longest name a value can have (16383 units).
    alignas(8) static unsigned char buffer[sizeof(value_basic_information) + 2 * 16384];
    for (ULONG index = 0;;) {
        ULONG needed = 0;
        const NTSTATUS status =
            calls.enumerate_value(key, index, VALUE_BASIC_INFORMATION, buffer, sizeof buffer, &needed);
        if (status == NO_MORE_ENTRIES)
            return true;
        if (status < 0)
            return false;
        const value_basic_information* found = reinterpret_cast<const value_basic_information*>(buffer);
        UNICODE_STRING found_name = counted(found->name, found->name_length / sizeof(wchar_t));
        bool listed = false;
        for (size_t at = 0; at < count && !listed; ++at) {
            wchar_t name[REGISTRY_NAME_SIZE];
            size_t length = 0;
            if (ansi_to_wide(values[at].name, name, REGISTRY_NAME_SIZE, &length)) {
                UNICODE_STRING listed_name = counted(name, length);
                listed = calls.equal_names(&found_name, &listed_name, TRUE);
            }
        }
        // A deleted value's place goes to the next one.
        if (listed)
            ++index;
        else if (calls.delete_value(key, &found_name) < 0)
            return false;
    }
}

bool write_value(HANDLE key, const registry_value& value)
{
    wchar_t name[REGISTRY_NAME_SIZE];
    size_t name_length = 0;
    if (!ansi_to_wide(value.name, name, REGISTRY_NAME_SIZE, &name_length))
        return false;
    UNICODE_STRING value_name = counted(name, name_length);
    if (value.type == REGISTRY_NUMBER) {
        DWORD number = value.number;
        return native().set_value(key, &value_name, 0, REG_DWORD, &number, sizeof number) >= 0;
    }
    wchar_t text[LONGEST_WIDE_PATH];
    size_t text_length = 0;
    if (value.type != REGISTRY_TEXT || !ansi_to_wide(value.text, text, LONGEST_WIDE_PATH, &text_length))
        return false;
    // REG_SZ as the system's readers expect it: terminated, the terminator counted.
    return native().set_value(key, &value_name, 0, REG_SZ, text,
                              static_cast<ULONG>((text_length + 1) * sizeof(wchar_t))) >= 0;
}

// Whether every name and text converts: nothing is written otherwise.
bool values_convert(const registry_value* values, size_t count)
{
    static wchar_t converted[LONGEST_WIDE_PATH];
    size_t length = 0;
    for (size_t at = 0; at < count; ++at) {
        const registry_value& value = values[at];
        if (!ansi_to_wide(value.name, converted, REGISTRY_NAME_SIZE, &length) ||
            (value.type == REGISTRY_TEXT && !ansi_to_wide(value.text, converted, LONGEST_WIDE_PATH, &length)) ||
            (value.type != REGISTRY_TEXT && value.type != REGISTRY_NUMBER))
            return false;
    }
    return true;
}

}  // namespace

bool platform_write_registration(const char* key, const registry_value* values, size_t count)
{
    const native_calls& calls = native();
    wchar_t name[REGISTRY_NAME_SIZE];
    size_t name_length = 0;
    if (!calls.create_key || !calls.set_value || !calls.query_value || !calls.enumerate_value || !calls.delete_value ||
        !calls.equal_names || !calls.set_security || !entry_key_name(key, name, &name_length) ||
        !values_convert(values, count))
        return false;
    // Uninstall is on every Windows; where it is not (a new Wine prefix's
    // 32-bit view), it is made as the system makes a key, with what
    // CurrentVersion gives its subkeys.
    const wchar_t* parent_path = uninstall_path();
    UNICODE_STRING parent_name = counted(parent_path, static_cast<size_t>(lstrlenW(parent_path)));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &parent_name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE parent = nullptr;
    ULONG disposition = 0;
    if (calls.create_key(&parent, KEY_CREATE_SUB_KEY, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition) <
        0)
        return false;
    // Made with the protected descriptor, so that no moment lets a
    // standard user change it.
    alignas(8) unsigned char security[PROTECTED_DESCRIPTOR_SIZE];
    build_protected_key_descriptor(security);
    UNICODE_STRING entry_name = counted(name, name_length);
    InitializeObjectAttributes(&attributes, &entry_name, OBJ_CASE_INSENSITIVE | OBJ_OPENLINK, parent, security);
    HANDLE entry = nullptr;
    const NTSTATUS created =
        calls.create_key(&entry, KEY_QUERY_VALUE | KEY_SET_VALUE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, &attributes,
                         0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    CloseHandle(parent);
    if (created < 0)
        return false;
    // An existing key gets the descriptor again: an earlier one may have
    // been changed since. A link is not made into an entry: it is no key
    // the installer made.
    bool whole =
        disposition != static_cast<ULONG>(REG_OPENED_EXISTING_KEY) ||
        (!is_link_key(entry) &&
         calls.set_security(entry, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            security) >= 0);
    for (size_t at = 0; whole && at < count; ++at)
        whole = write_value(entry, values[at]);
    whole = whole && delete_other_values(entry, values, count);
    CloseHandle(entry);
    return whole;
}

bool platform_read_registration(const char* key, const char* name, char* text, size_t size)
{
    const native_calls& calls = native();
    HANDLE entry = nullptr;
    if (!calls.query_value || open_entry_key(key, KEY_QUERY_VALUE, &entry) < 0)
        return false;
    bool read = false;
    wchar_t value_name[REGISTRY_NAME_SIZE];
    size_t name_length = 0;
    if (ansi_to_wide(name, value_name, REGISTRY_NAME_SIZE, &name_length)) {
        alignas(8) static unsigned char buffer[sizeof(value_partial_information) + 2 * LONGEST_WIDE_PATH];
        UNICODE_STRING counted_name = counted(value_name, name_length);
        ULONG needed = 0;
        const value_partial_information* value = reinterpret_cast<const value_partial_information*>(buffer);
        if (calls.query_value(entry, &counted_name, VALUE_PARTIAL_INFORMATION, buffer, sizeof buffer, &needed) >= 0 &&
            value->type == REG_SZ) {
            // Read as the system's readers read it: up to its first terminator.
            const wchar_t* units = reinterpret_cast<const wchar_t*>(value->data);
            size_t length = value->data_length / sizeof(wchar_t);
            for (size_t at = 0; at < length; ++at)
                if (units[at] == L'\0')
                    length = at;
            read = wide_to_ansi(units, length, text, size);
        }
    }
    CloseHandle(entry);
    return read;
}

bool platform_remove_registration(const char* key)
{
    const native_calls& calls = native();
    HANDLE entry = nullptr;
    const NTSTATUS opened = calls.delete_key && calls.enumerate_value && calls.delete_value
                                ? open_entry_key(key, DELETE | KEY_QUERY_VALUE | KEY_SET_VALUE, &entry)
                                : NAME_INVALID;
    if (opened == NAME_NOT_FOUND || opened == PATH_NOT_FOUND)
        return true;
    if (opened < 0)
        return false;
    // A key with subkeys cannot be deleted. They are someone else's, and
    // stay; the entry's values go, so that it lists no product.
    const bool gone = calls.delete_key(entry) >= 0;
    if (!gone)
        delete_other_values(entry, nullptr, 0);
    CloseHandle(entry);
    return gone;
}

namespace {

// Appends text to path (at length units), terminated; false when it does not fit.
bool append_text(wchar_t* path, size_t& length, const wchar_t* text, size_t text_length)
{
    if (length + text_length >= LONGEST_WIDE_PATH)
        return false;
    memcpy(path + length, text, text_length * sizeof(wchar_t));
    length += text_length;
    path[length] = L'\0';
    return true;
}

}  // namespace

bool platform_remove_own_file(char* where, size_t size)
{
    if (size)
        where[0] = '\0';
    const HANDLE file = removable_own_file;
    wchar_t own[LONGEST_WIDE_PATH];
    const wchar_t* at = own_drive_path(own);
    if (file == INVALID_HANDLE_VALUE || !at)
        return false;
    const wchar_t* leaf = at + lstrlenW(at);
    while (leaf[-1] != L'\\')
        --leaf;
    const size_t leaf_length = static_cast<size_t>(lstrlenW(leaf));

    wchar_t path[LONGEST_WIDE_PATH] = L"\\\\?\\";
    size_t path_length = 4;
    append_text(path, path_length, at, 3);  // "X:\"
    // Renamed, not deleted: Windows deletes no mapped image, whatever the
    // disposition. The removal's folder of this run, when it is still held
    // on this volume, takes it, as no second folder of that name can be
    // made; else one is made at the root, with its descriptor.
    wchar_t folder_name[48];
    HANDLE folder = INVALID_HANDLE_VALUE;
    bool made = false;
    uint32_t file_volume = 0, aside_volume = 0;
    if (aside_folder.handle != INVALID_HANDLE_VALUE && volume_of(aside_folder.handle, &aside_volume) &&
        volume_of(file, &file_volume) && aside_volume == file_volume) {
        folder = aside_folder.handle;
        hex_name(folder_name, REMOVAL_FOLDER_PREFIX, GetCurrentProcessId());
    } else {
        const HANDLE root = open_entry(path, DIRECTORY_ACCESS, SHARE_ALL);
        if (root == INVALID_HANDLE_VALUE)
            return false;
        folder = make_removal_folder(root, folder_name);
        CloseHandle(root);
        made = folder != INVALID_HANDLE_VALUE;
    }
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    // No replace: the file goes only where nothing has its name.
    const bool moved = rename_into(file, folder, leaf, leaf_length);
    if (made) {
        if (!moved && !mark_with_posix_semantics(folder))
            set_classic_disposition(folder, true);
        CloseHandle(folder);
    }
    if (!moved)
        return false;
    append_text(path, path_length, folder_name, static_cast<size_t>(lstrlenW(folder_name)));
    wchar_t moved_path[LONGEST_WIDE_PATH];
    lstrcpyW(moved_path, path);
    size_t moved_length = path_length;
    if (append_text(moved_path, moved_length, L"\\", 1) && append_text(moved_path, moved_length, leaf, leaf_length)) {
        // The file, then its folder, deleted as Windows next starts, before
        // any program could hold them (the session manager's pending
        // operations, done in their order).
        MoveFileExW(moved_path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        shown_ansi_name(moved_path + 4, -1, where, size);
    }
    return true;
}

bool platform_remove_emptied_directory(const char* directory)
{
    wide_path path;
    if (!to_wide_path(directory, path))
        return false;
    const size_t length = static_cast<size_t>(lstrlenW(path.text));
    const held_way* way = held_way_of(directory);
    held_directory* held = way && way->count ? &held_for_good[way->first + way->count - 1] : nullptr;
    // Missing when the way was judged: nothing of the run's is there, and
    // whatever another user made there since is not taken away.
    if (!held || held->end != length || held->handle == INVALID_HANDLE_VALUE)
        return GetFileAttributesW(path.text) == INVALID_FILE_ATTRIBUTES;
    // The hold shares no deletion: let go, then opened again as the
    // removal opens an entry, checked to be the directory held, and
    // deleted through that handle.
    entry_identity identity = {};
    if (!file_index(held->handle, &identity.index))
        return false;
    let_go_of(*held);
    listed_entry entry;
    if (open_listed_entry(path, identity, &entry) != REMOVAL_DONE)
        return false;
    const bool deleted =
        delete_by_handle(entry.handle, entry.parent, entry.name, entry.name_length, entry.index, true, true);
    CloseHandle(entry.handle);
    return deleted;
}
