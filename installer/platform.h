// The few operations the installer's logic needs of the platform. The Win32
// build implements them with the Win32 calls (platform_win32.cpp); the POSIX
// build stands a directory for each drive (platform_posix.cpp). Nothing else
// in the logic touches the operating system.
//
// Paths given to the file operations are drive-relative ("\Dir\File"): they
// resolve against the current drive, which the dialogue chose. The installer
// runs elevated on drives that other users may write: no operation below
// follows a link that lies below a drive's root, and none acts on an entry
// other than the one it was meant for.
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
    PROMPT_INFORMATION = 0x1040,     // system-modal, information icon, OK: the usage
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
// when its path is unknown, too long for the installer's buffer, the file
// cannot be opened, or it is not the program running (Windows: the same
// file as the process's image; others may read it, no one may change it
// while it is open). It stays open until the process ends, and is opened
// once: a second reader (the payload's decoding thread), with a position
// of its own, is reached through it, never through the path again.
// removable: opened so that platform_remove_own_file can take it away (an
// uninstaller's own file; Windows: with DELETE access).
struct own_file;  // opaque
own_file* platform_open_own_file(bool removable);
own_file* platform_reopen_own_file(own_file* file);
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

// Exact paths: drive-relative, backslash-separated, each component the
// entry's name on the disk in UTF-8 (Windows' UTF-16 names converted one to
// one, unpaired surrogates included; the host's own bytes on POSIX). They
// name an entry whatever the code page holds and whether or not the volume
// keeps short names; the ANSI forms of the logic's paths are only shown.
enum : size_t {
    EXACT_NAME_SIZE = 768,       // 255 UTF-16 units, 3 bytes each at most
    EXACT_PATH_SIZE = 3 * 1024,  // an ANSI path of 1023 bytes, 3 bytes a character at most
};

// Which entry of which volume: the listing records it, and the removal
// acts on an entry only while it still is the one listed. Read from the
// entry itself, never through a link (Windows: the volume's serial and the
// file index; POSIX: the device and the inode).
struct entry_identity {
    uint64_t volume;
    uint64_t index;
};

// Whether the platform can act on a listed entry as itself.
enum entry_access : unsigned char {
    ENTRY_REACHABLE,
    ENTRY_NAME_UNUSABLE,     // a name no Windows name could be (POSIX: a backslash in it, say)
    ENTRY_LINK_UNREMOVABLE,  // a link the platform would delete through, not as the link
    ENTRY_NO_IDENTITY,       // the volume gives it no id of its own (0 or all ones)
};

// Enumeration of everything in a directory, "." and ".." included. An
// entry's directory and reparse-point bits are always right; its other bits
// may be missing where the platform would need a call per entry to learn
// them (POSIX: read-only).
struct directory_entry {
    char name[512];  // as shown: in the ANSI code page, '?' for what it lacks
    char exact_name[EXACT_NAME_SIZE];
    uint32_t attributes;
    entry_identity identity;
    entry_access access;
};
struct directory_search;  // opaque
// Lists the directory at an exact path, reaching it without following any
// link below the drive's root. expected: the identity the directory was
// listed with in its parent, or nullptr for a directory to empty, which
// is listed only while it is the one platform_check_owner judged (not one
// missing then, nor one put in its place since); a directory that is no
// longer that entry is not listed. nullptr when it cannot be listed.
directory_search* platform_find_first(const char* exact_directory, const entry_identity* expected,
                                      directory_entry* entry);
bool platform_find_next(directory_search* search, directory_entry* entry);
// Whether the listing ended on an error rather than at the directory's end:
// what it did not read is not known to be absent.
bool platform_find_failed(directory_search* search);
void platform_find_close(directory_search* search);

// The exact path of a drive-relative ANSI path (the archive's), each
// existing component found as Windows finds it, whatever its case. False
// when it does not fit.
bool platform_exact_path(const char* path, char* exact, size_t size);

// Checks the way to a directory to empty or to write: true when no
// component of it below the drive's root is a link (a symbolic link, a
// junction, a mount point). Where the platform can, it then holds every
// existing component until the process ends, so that none can be renamed or
// replaced; platform_check_owner refuses one it could not hold. Otherwise false, with the first link's path in link
// (ANSI, '?' for what the code page lacks) and where it leads in destination ("D:\..." or the system's own form; ""
// when that cannot be known).
bool platform_check_no_link(const char* directory, char* link, size_t link_size, char* destination,
                            size_t destination_size);

// Checks who may change a directory to empty and write (drive-relative)
// and the folders on its way, which platform_check_no_link holds: true
// when the directory is the installing side's alone (its owner the
// installing account or the system's administrators, and no one else given
// the right to change it), or could be made so through the handle held on
// it (Windows: a folder an administrator made, which inherits the drive
// root's entries, gets the protected DACL). Nothing is taken over. A
// missing directory is made later by the write pass, the installing side's
// from its creation. A directory checked so is one the write pass fills:
// it writes into no directory there that it did not make. Otherwise false,
// with the folder's path in folder (ANSI) and its owner in owner.
enum : size_t { OWNER_TEXT_SIZE = 192 };
bool platform_check_owner(const char* directory, char* folder, size_t folder_size, char* owner, size_t owner_size);

uint32_t platform_file_attributes(const char* path);  // INVALID_ATTRIBUTES on failure

enum removal_result {
    REMOVAL_DONE,
    REMOVAL_FAILED,         // in use, not empty, no rights: worth a retry
    REMOVAL_ENTRY_CHANGED,  // not the entry that was listed: never retried
};
// Before the first deletion, each entry of the removal list (number: its
// place in the list, from 0) is opened as its removal would open it and
// checked to be deletable now: REMOVAL_FAILED when another program holds
// it so that it cannot go (Windows: opened without sharing deletion, a
// running program's image, a current directory, an oplock breaking),
// REMOVAL_ENTRY_CHANGED when it is no longer the one listed. Where the
// platform can, a file found deletable is held, marked for deletion,
// through the handle its removal then closes: no one can take it between
// the check and the deletion, and it is opened once. At most
// HELD_ENTRY_LIMIT entries are held; the rest are checked and let go.
enum : uint32_t { HELD_ENTRY_LIMIT = 8192 };
removal_result platform_hold_entry(uint32_t number, const char* exact_path, const entry_identity* identity,
                                   bool directory);
// Lets go of every entry still held, unmarked: nothing is deleted by it.
void platform_release_held_entries();
// The name of a program that holds the entry, where the system can tell
// (Windows: Restart Manager, loaded when first asked); false otherwise.
bool platform_entry_holder(const char* exact_path, char* holder, size_t holder_size);

// Deletes the entry at an exact path when it still is the one listed:
// opened without following a link, its identity checked on the handle the
// deletion goes through, a link deleted as the link. A read-only file is
// made writable first, through the same handle; a directory must be empty.
// An entry platform_hold_entry holds (by its number) goes through that handle.
removal_result platform_remove_entry(uint32_t number, const char* exact_path, const entry_identity* identity,
                                     bool directory);

// The write pass's directories. Entering a directory (drive-relative, ANSI;
// "" for the drive's root) makes each missing component and checks each
// existing one to be a real directory, neither a link nor a file, and holds
// them until another directory is entered or the pass leaves: a held
// directory cannot be renamed, replaced or deleted where the platform can
// prevent it. On failure, failed holds the component's path (ANSI).
enum directory_result {
    DIRECTORY_READY,
    DIRECTORY_NOT_MADE,  // could not be made or opened
    DIRECTORY_NOT_REAL,  // a link, a file or another entry stands in its place
    // An existing directory in one the pass fills (a directory to empty, one
    // it made) that the pass did not make, or a directory to fill or on its
    // way that is not the one platform_check_owner judged (missing then, or
    // replaced): another user put it there since, with whatever rights they
    // chose.
    DIRECTORY_UNEXPECTED,
};
directory_result platform_enter_directory(const char* directory, char* failed, size_t failed_size);
void platform_leave_directories();

// The free bytes that the current user may fill on the drive holding the
// directory (drive-relative; it or, when it does not exist, the drive's
// root), and the size of the drive's allocation unit. False when the drive
// cannot tell.
bool platform_free_space(const char* directory, uint64_t* free_bytes, uint32_t* cluster_size);

// A file's size in bytes, by its exact path; -1 when it cannot be told.
int64_t platform_file_size(const char* exact_path);

// Where the installer's own file lies: the letter of its drive, with its
// drive-relative path in path; 0 when it lies on no lettered drive or its
// path does not fit.
char platform_own_file_location(char* path, size_t size);

// Binary output files, created new in the directory entered last (path is
// drive-relative; its directory is that one): a name that exists already,
// a dangling link included, is never opened. A write returns how many bytes
// reached the file; closing reports whether all did.
struct output_file;  // opaque
output_file* platform_create_file(const char* path);
size_t platform_write_file(output_file* file, const void* data, size_t size);
bool platform_close_file(output_file* file);

// A second thread, which decodes a compressed payload while the write pass
// writes, and the counting semaphores the two hand their buffers over with.
struct platform_thread;  // opaque
// nullptr when no thread can be started.
platform_thread* platform_start_thread(void (*run)(void* argument), void* argument);
// Waits for the thread to return, and releases it.
void platform_join_thread(platform_thread* thread);
struct platform_semaphore;                                        // opaque
platform_semaphore* platform_create_semaphore(unsigned initial);  // nullptr when there is none
void platform_wait_semaphore(platform_semaphore* semaphore);
void platform_post_semaphore(platform_semaphore* semaphore);
void platform_destroy_semaphore(platform_semaphore* semaphore);

// Memory for the removal list and the copy chunks; nullptr when there is none.
void* platform_allocate(size_t size);
void* platform_reallocate(void* block, size_t size);
void platform_release(void* block);

// Progress display: a bar's colour and position (0 to 100), and the status line.
void platform_show_bar(progress_bar bar, uint32_t colour, int position);
void platform_show_status(const char* text);

// Unattended runs (prompts.h, run.h).

// The run's log: made absolute against the current directory now (the
// dialogue changes the current drive), then created, or opened for
// appending when it is a regular file with one link; never reached through
// a link at its end (Win32: opened as a reparse point and checked; POSIX:
// O_NOFOLLOW). absolute gets the absolute path (ANSI; "X:\..." on a
// lettered drive), identity the file's. nullptr when it cannot be.
struct log_file;  // opaque
log_file* platform_open_log(const char* path, char* absolute, size_t absolute_size, entry_identity* identity);
// Appends text, ANSI, written as UTF-8; false when not all of it was.
bool platform_write_log(log_file* log, const char* text);
void platform_close_log(log_file* log);

// The local time, ISO 8601 with its offset from UTC ("2026-12-17T23:30:05+01:00").
void platform_local_time(char* buffer, size_t size);
// Milliseconds from some fixed moment, never going back.
uint64_t platform_milliseconds();
// Waits, the window still answered meanwhile (Win32: a message loop, as
// a box runs one; a timer tick then returns at once, busy_flag being set).
void platform_wait(unsigned milliseconds);

// Removes a directory the run emptied (drive-relative; one that
// platform_check_owner judged and the run holds), as itself, through what
// holds it: the uninstallation's last step. True when it is gone, or was
// missing.
bool platform_remove_emptied_directory(const char* directory);

// The product's entry among the installed programs (mkinstall --register).
// Windows: the key KEY under HKEY_LOCAL_MACHINE's
// Software\Microsoft\Windows\CurrentVersion\Uninstall in the 32-bit view (WOW6432Node on 64-bit Windows), reached
// through ntdll, made with a descriptor that lets SYSTEM and Administrators
// alone change it. install-cli: the stand-in file "registry" in the drives
// directory. Key, names and texts are ANSI, in the system's code page (the
// one the archive's names are in), converted exactly.
enum registry_value_type : uint32_t {
    REGISTRY_TEXT = 1,    // REG_SZ
    REGISTRY_NUMBER = 4,  // REG_DWORD
};
struct registry_value {
    const char* name;
    registry_value_type type;
    const char* text;  // REGISTRY_TEXT
    uint32_t number;   // REGISTRY_NUMBER
};
// Makes the entry hold exactly these values: made when missing, an existing
// one given the protected descriptor again and left with no other value.
// False when it could not be written whole.
bool platform_write_registration(const char* key, const registry_value* values, size_t count);
// One text value of the entry; false when the entry or the value is
// missing, is no text, or does not fit.
bool platform_read_registration(const char* key, const char* name, char* text, size_t size);
// Removes the entry; true when it is gone, or was never there.
bool platform_remove_registration(const char* key);

// The running installer's own file, removed by the uninstaller that it is.
// Windows deletes no running program's file: it is renamed, through the
// handle it was opened with (platform_open_own_file(true)), into a folder
// made for it at its drive's root (hidden, with the protected descriptor),
// and both are given to the system to delete at the next restart; where
// gets its new path ("X:\...", ANSI). POSIX deletes it at once (where: "").
// False when it is still where it was.
bool platform_remove_own_file(char* where, size_t size);

// A lock shared by every run on the machine, whichever user runs it, held
// until the process ends; no standard user can take it first. name: letters,
// digits and dots.
enum instance_lock {
    INSTANCE_LOCKED,   // this run holds it
    INSTANCE_BUSY,     // another run holds it
    INSTANCE_NO_LOCK,  // the system gave none
};
instance_lock platform_lock_instance(const char* name);

}  // extern "C"
