// Faults for the tests, as a locked file, a full disk or an exhausted heap
// would cause them on Windows. A layer of the tests' own around the POSIX
// platform: the linker sends the logic's calls of the operations below to
// platform_faults.cpp (GNU ld's --wrap, set up by tests/CMakeLists.txt),
// which fails them when told to and otherwise hands them on. The shipped
// platform and install-cli carry none of it.
#pragma once

#include "platform_posix.h"

#include <cstdint>

// The operations that can be made to fail.
enum posix_operation {
    OPERATION_LIST_DIRECTORY,
    OPERATION_LIST_CUT_SHORT,    // a listing that ends on an error after its first entry
    OPERATION_HOLD_ENTRY,        // the check before the first deletion: another program holds the entry
    OPERATION_DELETE_FILE,       // the removal of a file entry
    OPERATION_REMOVE_DIRECTORY,  // the removal of a directory entry
    OPERATION_CREATE_DIRECTORY,  // entering a directory that needs this one made
    OPERATION_CREATE_FILE,
    OPERATION_WRITE_FILE,  // a short write: half of the bytes reach the file
    OPERATION_ALLOCATE,    // allocations and reallocations; they have no path
};
const int FAIL_ALWAYS = 1 << 30;

// Makes the operation on path (drive-relative, exactly as the logic passes
// it, the exact path for a listing or a removal; for a write, the path the
// file was created with; "" for any path) fail
// `times` times once `successes` calls on it have succeeded. Configuring the
// platform clears every fault.
void posix_platform_inject_fault(posix_operation operation, const char* path, int times, int successes = 0);

// Makes the drives report this much free space and this allocation unit;
// free_bytes -1 gives back the host's own figures. Configuring the
// platform clears it.
void posix_platform_set_free_space(int64_t free_bytes, uint32_t cluster_size);

// The program platform_entry_holder names for every held entry; "" for
// none known (the POSIX platform's own answer). Configuring clears it.
void posix_platform_set_holder(const char* program);

// Makes platform_directory_mended answer yes for the directory (as the
// logic names it), with the identity it had when first asked, as the Win32
// platform answers for an administrator's folder it gave the protected
// DACL; install-cli mends nothing. Configuring the platform clears it.
void posix_platform_mend(const char* directory);

// Output files created and not yet closed.
int posix_open_output_files();

// Threads started and not yet joined, whatever the platform's configuration.
int posix_running_threads();

// Called, when set, as a removal or a directory's entering begins, before
// the platform acts: the tests swap an entry there, as another user could.
void posix_platform_before_removal(void (*action)(const char* exact_path, void* context), void* context);
// The same as a listing begins, before the platform opens the directory.
void posix_platform_before_listing(void (*action)(const char* exact_path, void* context), void* context);
