// What an NTSTATUS from opening an existing entry, or from marking it for
// deletion, means to the removal. Plain integers, so that the native tests
// can go through the table of statuses (tests/installer_open_status_test.cpp).
#pragma once

#include <cstdint>

enum open_outcome {
    OPEN_DONE,
    // Another program holds the entry so that it cannot go now: it may let
    // go, so the user is asked to retry.
    OPEN_HELD,
    // The system ran out of handles or memory for one more open entry: the
    // entries held so far are enough, the rest are checked one at a time.
    OPEN_OUT_OF_HANDLES,
    OPEN_FAILED,
};

inline open_outcome classify_open_status(uint32_t status)
{
    switch (status) {
    // An open passes FILE_COMPLETE_IF_OPLOCKED, so that no other program's
    // oplock or lease makes it wait for an acknowledgement that may never
    // come (a standard user may take a batch oplock on any file it may
    // read). Windows then gives the handle at once, with this success
    // status, while the oplock's owner is asked to let go: the entry is in
    // use, whatever NT_SUCCESS says.
    case 0x00000108:  // STATUS_OPLOCK_BREAK_IN_PROGRESS
    case 0xC0000043:  // STATUS_SHARING_VIOLATION: opened without sharing deletion, a current directory
    case 0xC0000056:  // STATUS_DELETE_PENDING: another program's deletion not yet done
    case 0xC0000121:  // STATUS_CANNOT_DELETE: a running program's image (or read-only)
        return OPEN_HELD;
    case 0xC000011F:  // STATUS_TOO_MANY_OPENED_FILES
    case 0xC000009A:  // STATUS_INSUFFICIENT_RESOURCES
    case 0xC0000017:  // STATUS_NO_MEMORY
        return OPEN_OUT_OF_HANDLES;
    default:
        return static_cast<int32_t>(status) >= 0 ? OPEN_DONE : OPEN_FAILED;
    }
}
