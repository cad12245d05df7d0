// Configuration of the POSIX platform, which runs the installer's logic on
// Linux for install-cli and the tests. A drives directory holds one entry per
// drive, named by its upper-case letter: a directory is a ready drive, any
// other entry a drive that is present but not ready.
#pragma once

#include "platform.h"

#include <cstdint>

struct posix_platform_callbacks {
    int (*prompt)(const char* text, const char* caption, unsigned style, void* context) = nullptr;
    void (*bar)(progress_bar bar, uint32_t colour, int position, void* context) = nullptr;
    void (*status)(const char* text, void* context) = nullptr;
    void* context = nullptr;
};

// Sets up the platform for one run. current_drive 0 means no lettered drive.
void posix_platform_configure(const char* drives_directory, char current_drive, const char* own_path,
                              const posix_platform_callbacks& callbacks);

// The ANSI code page of the Windows the platform stands for (1252 until set;
// configuring the platform sets it back).
void posix_platform_set_code_page(uint32_t number);

// The host path of a drive-relative path on the current drive. False when it
// does not fit, or would leave the drive's directory ("..").
bool posix_host_path(const char* path, char* buffer, size_t size);

// Operations that tests can make fail, as a locked file, a full disk or an
// exhausted heap would on Windows.
enum posix_operation {
    OPERATION_LIST_DIRECTORY,
    OPERATION_DELETE_FILE,
    OPERATION_REMOVE_DIRECTORY,
    OPERATION_CREATE_DIRECTORY,
    OPERATION_SET_ATTRIBUTES,
    OPERATION_CREATE_FILE,
    OPERATION_WRITE_FILE,  // a short write: half of the bytes reach the file
    OPERATION_ALLOCATE,    // allocations and reallocations; they have no path
};
const int FAIL_ALWAYS = 1 << 30;

// Makes the operation on path (drive-relative, exactly as the logic passes
// it; for a write, the path the file was created with; "" for any path) fail
// `times` times once `successes` calls on it have succeeded. Configuring the
// platform clears every fault.
void posix_platform_inject_fault(posix_operation operation, const char* path, int times, int successes = 0);

// Makes the drives report this much free space and this allocation unit;
// free_bytes -1 gives back the host's own figures. Configuring the
// platform clears it.
void posix_platform_set_free_space(int64_t free_bytes, uint32_t cluster_size);

// Output files created and not yet closed.
int posix_open_output_files();
