// The few operations the installer's logic needs of the platform. The Win32
// build implements them with the ANSI calls (platform_win32.cpp); the POSIX
// build stands a directory for each drive (platform_posix.cpp). Nothing else
// in the logic touches the operating system.
//
// Paths given to the file operations are drive-relative ("\Dir\File"): they
// resolve against the current drive, which the dialogue chose.
#pragma once

#include <cstddef>
#include <cstdint>

// C linkage: plain symbol names, which the tests' fault layer wraps at link
// time (tests/platform_faults.cpp).
extern "C" {

// Message box styles, as MessageBoxA receives them.
enum : unsigned {
    PROMPT_DRIVE_QUESTION = 0x1023,  // system-modal, question icon, Yes/No/Cancel
    PROMPT_CONFIRMATION = 0x1024,    // system-modal, question icon, Yes/No
    PROMPT_REMOVAL_ERROR = 0x1015,   // system-modal, error icon, Retry/Cancel
    PROMPT_ERROR_NOTICE = 0x1010,    // system-modal, error icon, OK
};

// Message box answers, as MessageBoxA returns them.
enum {
    ANSWER_OK = 1,
    ANSWER_CANCEL = 2,
    ANSWER_RETRY = 4,
    ANSWER_YES = 6,
    ANSWER_NO = 7,
};

// File attributes, with the platform's bit values.
enum : uint32_t {
    ATTRIBUTE_READONLY = 0x1,
    ATTRIBUTE_HIDDEN = 0x2,
    ATTRIBUTE_SYSTEM = 0x4,
    ATTRIBUTE_DIRECTORY = 0x10,
    ATTRIBUTE_ARCHIVE = 0x20,
    ATTRIBUTE_NORMAL = 0x80,
    ATTRIBUTE_REPARSE_POINT = 0x400,  // symbolic link, junction or the like
    INVALID_ATTRIBUTES = 0xFFFFFFFF,
};

// The two progress bars and their colours (COLORREF values).
enum progress_bar { REMOVAL_BAR, COPY_BAR };
enum : uint32_t {
    BAR_RED = 0x000000FF,
    BAR_NAVY = 0x00800000,
};

// Shows a system-modal message box without an owner; returns the answer.
int platform_prompt(const char* text, const char* caption, unsigned style);

// The running installer's own file, opened for reading the archive; nullptr
// when its path is unknown, too long for the installer's buffer, or the file
// cannot be opened. It stays open until the process ends.
struct own_file;  // opaque
own_file* platform_open_own_file();
// Bytes read, fewer than asked only at the end of the file or on an error.
size_t platform_read(own_file* file, void* buffer, size_t size);
// Moves to offset from the start of the file, or from its end.
bool platform_seek(own_file* file, int64_t offset, bool from_end);
int64_t platform_position(own_file* file);  // -1 on an error
void platform_close_own_file(own_file* file);

// The system's ANSI code page (Windows' GetACP): the one the installer's
// names and texts are read and shown in.
uint32_t platform_ansi_code_page();

// Upper-case letter of the current directory's drive; 0 when the current
// directory cannot be read or is not on a lettered drive.
char platform_current_drive();

// Bit mask of the drives present, bit 0 for A.
uint32_t platform_logical_drives();

// Makes the drive current (its success is read back with platform_current_drive).
void platform_set_current_drive(char letter);

// Enumeration of everything in a directory, "." and ".." included; nullptr
// when it cannot be listed. The logic decides how long a directory may be.
// An entry's directory and reparse-point bits are always right; its other
// bits may be missing where the platform would need a call per entry to
// learn them (POSIX: read-only), so ask platform_file_attributes for those.
//
// A name is exact when the file operations given it reach this entry and no
// other: on Windows, a name the ANSI code page holds character for
// character (never a "best fit" lookalike, which may name another file, even
// outside the directory), or else the entry's short name when that is
// exact. An entry without an exact name is still listed, exact false, its
// name shown with '?' for what cannot be written: the logic must not act on
// it.
struct directory_entry {
    char name[512];  // 255 characters of a double-byte code page
    uint32_t attributes;
    bool exact;
};
struct directory_search;  // opaque
directory_search* platform_find_first(const char* directory, directory_entry* entry);
bool platform_find_next(directory_search* search, directory_entry* entry);
void platform_find_close(directory_search* search);

uint32_t platform_file_attributes(const char* path);  // INVALID_ATTRIBUTES on failure
bool platform_set_file_attributes(const char* path, uint32_t attributes);
// Fails for a read-only file. A link is deleted as the link.
bool platform_delete_file(const char* path);
// Removes an empty directory, or a link to a directory as the link, never
// its target. Fails for a read-only directory.
bool platform_remove_directory(const char* path);
bool platform_create_directory(const char* path);

// The free bytes that the current user may fill on the drive holding the
// directory (drive-relative; it or, when it does not exist, the drive's
// root), and the size of the drive's allocation unit. False when the drive
// cannot tell.
bool platform_free_space(const char* directory, uint64_t* free_bytes, uint32_t* cluster_size);

// A file's size in bytes; -1 when it cannot be told.
int64_t platform_file_size(const char* path);

// Where the installer's own file lies: the letter of its drive, with its
// drive-relative path in path; 0 when it lies on no lettered drive or its
// path does not fit.
char platform_own_file_location(char* path, size_t size);

// Binary output files: created, or truncated when they exist. A write
// returns how many bytes reached the file; closing reports whether all did.
struct output_file;  // opaque
output_file* platform_create_file(const char* path);
size_t platform_write_file(output_file* file, const void* data, size_t size);
bool platform_close_file(output_file* file);

// Memory for the removal list and the copy chunks; nullptr when there is none.
void* platform_allocate(size_t size);
void* platform_reallocate(void* block, size_t size);
void platform_release(void* block);

// Progress display: a bar's colour and position (0 to 100), and the status line.
void platform_show_bar(progress_bar bar, uint32_t colour, int position);
void platform_show_status(const char* text);

}  // extern "C"
