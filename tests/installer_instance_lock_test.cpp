// How the Win32 single-instance lock reads what Windows answers: the
// squatted name, the object of another type and the split namespace cannot
// be brought about under Wine, so the rule goes through them as error codes.
#include "../installer/win32/instance_lock_rule.h"

#include <gtest/gtest.h>

namespace {

const uint32_t ERROR_FILE_NOT_FOUND_CODE = 2, ERROR_NOT_SUPPORTED_CODE = 50, ERROR_NO_MEMORY_CODE = 8;

TEST(instance_lock, a_namespace_that_exists_and_cannot_be_opened_is_busy_never_global)
{
    struct place_case {
        const char* what;
        uint32_t create_error;
        uint32_t open_error;
        lock_place place;
    };
    const place_case cases[] = {
        {"the first run makes it", 0, 0, LOCK_IN_NAMESPACE},
        {"a second run opens it", LOCK_ERROR_ALREADY_EXISTS, 0, LOCK_IN_NAMESPACE},
        // Split: its creator ended, a run that opened it still holds it.
        {"split: it exists, and Windows opens it no more", LOCK_ERROR_ALREADY_EXISTS, ERROR_FILE_NOT_FOUND_CODE,
         LOCK_PLACE_BUSY},
        {"it exists, and this run may not open it", LOCK_ERROR_ALREADY_EXISTS, LOCK_ERROR_ACCESS_DENIED,
         LOCK_PLACE_BUSY},
        {"the system has no private namespaces", ERROR_NOT_SUPPORTED_CODE, 0, LOCK_IN_GLOBAL},
        {"the token lacks Administrators", LOCK_ERROR_ACCESS_DENIED, 0, LOCK_IN_GLOBAL},
    };
    for (const place_case& test : cases)
        EXPECT_EQ(place_of_lock(test.create_error, test.open_error), test.place) << test.what;
}

TEST(instance_lock, a_name_made_first_by_anyone_else_is_busy_never_no_lock)
{
    struct outcome_case {
        const char* what;
        bool made;
        uint32_t error;
        instance_lock outcome;
    };
    const outcome_case cases[] = {
        {"made by this run", true, 0, INSTANCE_LOCKED},
        {"opened: another run made it", true, LOCK_ERROR_ALREADY_EXISTS, INSTANCE_BUSY},
        {"squatted with a DACL that shuts Administrators out", false, LOCK_ERROR_ACCESS_DENIED, INSTANCE_BUSY},
        {"squatted as an event: another type's object", false, LOCK_ERROR_INVALID_HANDLE, INSTANCE_BUSY},
        {"the system could make none", false, ERROR_NO_MEMORY_CODE, INSTANCE_NO_LOCK},
        {"no such namespace to make it in", false, ERROR_FILE_NOT_FOUND_CODE, INSTANCE_NO_LOCK},
    };
    for (const outcome_case& test : cases)
        EXPECT_EQ(outcome_of_lock(test.made, test.error), test.outcome) << test.what;
}

}  // namespace
