// The installation proper, driven by the progress window's timer: the first
// tick that finds work deletes every entry of the removal list, the next
// writes every record of the archive, later ticks do nothing. Progress goes
// to the two bars and the status line; every error is a prompt, and every
// error that is not retried ends the installation (abort_flag).
#pragma once

#include <cstddef>

// One timer tick. Returns at once while another tick is inside a prompt,
// and after the installation has finished or aborted (busy_flag).
void install_tick();

// Creates every ancestor directory of a file path, from the top. Returns 0
// whatever happened: errors are ignored, because creating the file itself
// then fails and that error names it. A path too long for the installer's
// buffer creates nothing.
int make_parent_directories(const char* path);

// The directory of path: what comes before its last component ("" for a
// name at the drive's root, "." for a name relative to the current one).
// The components are the code page's: a second byte of a double-byte
// character may be a backslash. False when it does not fit: never a
// shorter path cut from it.
bool directory_of(const char* path, char* directory, size_t size);
