// Which file ids name one file alone: ids of 0 and all ones, which a
// volume returns where it has no unique id of that size, are refused.
#include "../installer/win32/file_id_rule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(file_id, zero_and_all_ones_are_no_ids_in_either_size)
{
    using bytes = std::vector<unsigned char>;
    struct id_case {
        const char* what;
        bytes id;
        bool unique;
    };
    bytes ntfs_index = {0x2A, 0x9C, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00};  // MFT record and sequence number
    bytes refs_id(16, 0);
    refs_id[8] = 0x01;  // only the upper half in use
    const id_case cases[] = {
        {"an NTFS index", ntfs_index, true},
        {"a 128-bit id with its lower half zero", refs_id, true},
        {"a 64-bit index of 0", bytes(8, 0), false},
        {"a 64-bit index of all ones", bytes(8, 0xFF), false},
        {"a 128-bit id of 0", bytes(16, 0), false},
        {"a 128-bit id of all ones", bytes(16, 0xFF), false},
        {"all ones but one byte", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, true},
        {"no bytes at all", {}, false},
    };
    for (const id_case& test : cases)
        EXPECT_EQ(is_unique_file_id(test.id.data(), test.id.size()), test.unique) << test.what;
}
