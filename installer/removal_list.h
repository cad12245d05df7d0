// The removal list: every file and directory that emptying the target (and
// the recreate) directory deletes, collected before anything is deleted.
// One byte buffer in installer_state of entries laid out back to back as a
// marker byte, the drive-relative path and a terminating zero, in post-order,
// so that deleting in list order always empties a directory before it goes.
#pragma once

enum : unsigned char {
    ENTRY_FILE = 1,
    ENTRY_DIRECTORY = 2,
};

// Allocates the list and fills it: the target directory's contents, then
// the recreate directory's, each entry once. Leaves the list offset at 0
// for the removal pass. When memory runs out, tells the user, sets
// abort_flag and returns false; nothing has been deleted then.
bool prepare_removal_list();

// Appends the entries for everything below directory; depth is 0 for the
// top call. A link is listed as the link and never walked into. A path too
// long for the installer's buffers is listed whole, never cut short, so that
// its removal fails visibly.
void build_removal_list(const char* directory, int depth);

// Releases the list buffer, when there is one.
void release_removal_list();
