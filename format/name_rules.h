// Names as Windows treats them, for the installer and mkinstall alike: the
// characters of the ANSI code page the names are written in (one byte, or
// two in the double-byte code pages of East Asia, where a second byte may
// look like '\\' or '|' or a letter and is none of them), how Windows
// compares them (by the upper case of each character's Unicode form), one
// walk over a path's components, and the rules a record name must keep so
// that it is written as named (listed in docs/FORMAT.md, "What this
// installer checks"). Paths are drive-relative or relative, '\\' or '/'
// separated.
#pragma once

#include <cstddef>
#include <cstdint>

struct code_page;  // code_page.h

// The code page of the system the names are for: the installer's ANSI code
// page, or the one mkinstall writes for. Windows-1252 until set; set once,
// before the first name is read.
void set_name_code_page(const code_page* page);
const code_page* name_code_page();

// One character at text, of at most left bytes: its length (0 for a lead
// byte without its trail byte, which no name may hold) and a key that is
// the same for two characters exactly when Windows takes them for the same
// name character.
struct name_character {
    size_t length;
    uint32_t folded;
};
name_character read_name_character(const char* text, size_t left);

// How many characters the name holds: what Windows' limits count.
size_t name_characters(const char* name);

// Whether the two runs of bytes are the same name to Windows.
bool same_folded_name(const char* a, size_t a_length, const char* b, size_t b_length);

// One component of a path: what lies between two separators. Doubled or
// trailing separators give empty components and "." stays a component, so
// that the rules below can refuse them; resolving a path skips both
// (next_named_component).
struct path_component {
    const char* start;
    size_t length;
};
struct path_walk {
    const char* next;  // nullptr once the last component was given
};
// A walk over path's components; the leading separator of a rooted path is
// the root, not an empty component.
path_walk walk_path(const char* path);
bool next_path_component(path_walk* walk, path_component* component);
// The next component that names something: empty and "." components,
// which Windows resolves to nothing, are passed over.
bool next_named_component(path_walk* walk, path_component* component);

// Whether path names directory or lies below it, as Windows compares names:
// without regard to case, "." components and doubled separators.
bool lies_within(const char* path, const char* directory);

// Whether a directory may be emptied: beginning with a backslash, not a
// drive root, no drive
// letter or other colon, no UNC or device prefix, no component ending in a
// dot or a space (Windows drops those, so "\Plotter." is "\Plotter"; this
// also refuses ".."), no character Windows forbids in names, no device
// name, and no longer than LONGEST_PATH.
bool is_safe_install_directory(const char* path);

// Windows' longest name of one file or directory.
const size_t LONGEST_NAME_COMPONENT = 255;

// Windows' longest path for the ANSI file calls (MAX_PATH, 260 characters):
// the drive ("D:"), the path and its terminating zero.
const size_t LONGEST_PATH = 260 - sizeof "D:";

// Whether a name found in a directory can be used as one component of a
// path: no character that Windows forbids in names or takes for a
// separator or a stream (a listing under another system could hold one).
bool could_be_windows_name(const char* name);

// Whether Windows takes the component for a device rather than a file:
// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (with the superscripts one to three
// too), CONIN$ and CONOUT$, in any case, whatever follows a dot, and with
// spaces before the dot ("nul .txt"). Trailing dots and spaces are refused
// on their own.
bool is_device_name(const char* component, size_t length);

// Why a record cannot be written as named, or nullptr: it is empty, longer
// than LONGEST_PATH, carries a drive letter or colon, starts with two
// separators (UNC or device), or has a component that is empty, ends in a
// dot or a space (which covers ".", ".." and dots and spaces only), is
// longer than 255 bytes, holds a character Windows forbids in names
// (control characters, < > " | ? *) or is a device name.
// The text follows the name: "\x\..\y has ...".
const char* record_name_problem(const char* name);

// What a record's name is to the others and to the directories the
// installer empties, compared as Windows compares: its file would stand
// where a directory is needed, or it names the same file as another.
enum record_clash {
    CLASH_SAME_FILE,            // duplicates: the later record wins
    CLASH_DIRECTORY_OF_RECORD,  // other needs the name as a directory
    CLASH_TARGET_DIRECTORY,     // the name is the target directory or one of its parents
    CLASH_RECREATE_DIRECTORY,   // the same for the recreate directory
};
// Called for each clash; index is the record at fault, other the record it
// clashes with (the first of equal names; for the directories, index
// again). Returning false ends the search.
typedef bool (*record_clash_report)(record_clash clash, uint32_t index, uint32_t other, void* context);

// Finds every clash among names that passed record_name_problem, with
// recreate_directory nullptr when there is none. order is scratch room for
// count indices. Sorts once: n log n name comparisons, whatever the count.
void find_record_clashes(const char* const* names, uint32_t count, const char* target_directory,
                         const char* recreate_directory, uint32_t* order, record_clash_report report, void* context);
