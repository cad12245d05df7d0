// How the single-instance lock is read from what Windows answered: plain
// error codes in, so that the native tests can go through the cases no
// machine here can bring about (tests/installer_instance_lock_test.cpp).
// The rule: whatever exists and cannot be opened is another run's, never
// "no lock"; a lock is given up only where the system has none to give.
#pragma once

#include "../platform.h"

#include <cstdint>

enum : uint32_t {
    LOCK_ERROR_ACCESS_DENIED = 5,
    LOCK_ERROR_INVALID_HANDLE = 6,  // the name is another type's object
    LOCK_ERROR_ALREADY_EXISTS = 183,
};

enum lock_place {
    LOCK_IN_NAMESPACE,  // the private namespace bound to Administrators
    LOCK_IN_GLOBAL,     // Global\, with a DACL for Administrators and SYSTEM
    LOCK_PLACE_BUSY,    // another run holds the namespace
};

// Where the mutex goes, from CreatePrivateNamespace's error (0: created)
// and, when it exists already, OpenPrivateNamespace's (0: opened). Only a
// token holding Administrators can make the namespace, so one that exists
// is a run's. Windows keeps it while any handle to it is open, but opens it
// for no one once its creator has exited: run A made it, B opened it, A
// ended; C then finds it and cannot open it. That is B running, never a
// reason to go to Global\ beside it. Global\ serves only where the system
// gives no namespace at all.
inline lock_place place_of_lock(uint32_t create_error, uint32_t open_error)
{
    if (create_error == 0)
        return LOCK_IN_NAMESPACE;
    if (create_error == LOCK_ERROR_ALREADY_EXISTS)
        return open_error == 0 ? LOCK_IN_NAMESPACE : LOCK_PLACE_BUSY;
    return LOCK_IN_GLOBAL;
}

// What CreateMutex's answer means: made (a handle) and its error. Any user
// may make the Global\ name first: with a DACL that shuts Administrators
// out (access denied), or as an event or a section (invalid handle), it
// exists and cannot be this run's, so it is busy, and the run ends as when
// another installation holds it; nothing goes on unlocked.
inline instance_lock outcome_of_lock(bool made, uint32_t error)
{
    if (made)
        return error == LOCK_ERROR_ALREADY_EXISTS ? INSTANCE_BUSY : INSTANCE_LOCKED;
    switch (error) {
    case LOCK_ERROR_ALREADY_EXISTS:
    case LOCK_ERROR_ACCESS_DENIED:
    case LOCK_ERROR_INVALID_HANDLE:
        return INSTANCE_BUSY;
    default:
        return INSTANCE_NO_LOCK;
    }
}
