// The removal list: every file and directory that emptying the target (and
// the recreate) directory deletes, collected before anything is deleted.
// One byte buffer in installer_state of entries laid out back to back as a
// marker byte, the drive-relative path as shown and a terminating zero, then
// what the deletion acts on: the entry's exact path (platform.h) with its
// terminating zero and the identity it was listed with. In post-order, so
// that deleting in list order always empties a directory before it goes.
#pragma once

#include "platform.h"

#include <cstdint>

enum : unsigned char {
    ENTRY_FILE = 1,
    ENTRY_DIRECTORY = 2,
};

// One entry of the list, read in place.
struct removal_entry {
    unsigned char marker;
    const char* path;        // drive-relative, as shown
    const char* exact_path;  // drive-relative, as the platform takes it
    entry_identity identity;
    uint32_t size;  // bytes the entry takes in the list
};
removal_entry read_removal_entry(const unsigned char* list, uint32_t offset);

// Allocates the list and fills it: the target directory's contents, then
// the recreate directory's, each entry once. Leaves the list offset at 0
// for the removal pass. When memory runs out, or an entry cannot be reached
// exactly as it is (a name the platform cannot give exactly, a path too
// long for the installer's buffers), tells the user, sets abort_flag and
// returns false; nothing has been deleted then.
bool prepare_removal_list();

// Shows message_text as an error notice and ends the installation before
// anything is deleted (abandon_installation). Returns false.
bool refuse_installation();

// Ends the installation before anything is deleted, its notice shown: the
// list released, abort_flag set. Returns false.
bool abandon_installation();

// Releases the list buffer, when there is one.
void release_removal_list();
