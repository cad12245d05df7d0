// What the Win32 removal makes of NtCreateFile's and the disposition's
// statuses, as Windows gives them: most cannot be brought about under Wine
// (an oplock breaking, a handle limit reached).
#include "../installer/win32/code_page_flags.h"
#include "../installer/win32/open_status.h"

#include <gtest/gtest.h>

TEST(open_status, an_oplock_breaking_counts_as_held_though_it_is_a_success)
{
    struct status_case {
        uint32_t status;
        open_outcome outcome;
    };
    // clang-format off
    const status_case cases[] = {
        {0x00000000, OPEN_DONE},            // STATUS_SUCCESS
        {0x00000108, OPEN_HELD},            // STATUS_OPLOCK_BREAK_IN_PROGRESS: a success to NT_SUCCESS
        {0x00000103, OPEN_DONE},            // STATUS_PENDING never comes for a synchronous open; not held
        {0xC0000043, OPEN_HELD},            // STATUS_SHARING_VIOLATION
        {0xC0000056, OPEN_HELD},            // STATUS_DELETE_PENDING
        {0xC0000121, OPEN_HELD},            // STATUS_CANNOT_DELETE: an image section
        {0xC000011F, OPEN_OUT_OF_HANDLES},  // STATUS_TOO_MANY_OPENED_FILES
        {0xC000009A, OPEN_OUT_OF_HANDLES},  // STATUS_INSUFFICIENT_RESOURCES
        {0xC0000017, OPEN_OUT_OF_HANDLES},  // STATUS_NO_MEMORY
        {0xC0000022, OPEN_FAILED},          // STATUS_ACCESS_DENIED
        {0xC0000034, OPEN_FAILED},          // STATUS_OBJECT_NAME_NOT_FOUND
        {0x80000005, OPEN_FAILED},          // STATUS_BUFFER_OVERFLOW, a warning: no handle
    };
    // clang-format on
    for (const status_case& test : cases)
        EXPECT_EQ(classify_open_status(test.status), test.outcome) << std::hex << test.status;
}

// Under a UTF-8 ANSI code page the exact command line is converted without
// the best-fit flags, which Windows refuses there: before, every argument
// of an unattended run was refused (1639).
TEST(code_page_flags, the_code_pages_that_refuse_the_best_fit_flags)
{
    for (uint32_t page : {874u, 932u, 936u, 949u, 950u, 1250u, 1252u, 1258u, 437u, 50219u, 50230u, 57001u, 57012u})
        EXPECT_TRUE(takes_no_best_fit(page)) << page;
    for (uint32_t page : {65001u, 65000u, 54936u, 42u, 50220u, 50229u, 57002u, 57011u})
        EXPECT_FALSE(takes_no_best_fit(page)) << page;
}
