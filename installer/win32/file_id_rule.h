// Whether a file id, as a volume returns it (FileInternalInformation's
// 64-bit index, FileIdInfo's 128-bit id), names one file alone. Bytes in,
// so that the native tests can go through the ids no volume here returns
// (tests/installer_file_id_test.cpp).
#pragma once

#include <cstddef>

// MS-FSCC lets a file system return 0, or all ones, where it has no unique
// id of that size for the file: ReFS and a Dev Drive for the 64-bit index
// of a file whose id needs 128 bits. Two entries would then share one id,
// and the checks that an entry is still the one listed, that a directory is
// the one judged or a file the one this run made, could take one for the
// other: such an id is refused, never compared.
inline bool is_unique_file_id(const unsigned char* id, size_t size)
{
    bool all_zero = true, all_ones = true;
    for (size_t at = 0; at < size; ++at) {
        all_zero = all_zero && id[at] == 0;
        all_ones = all_ones && id[at] == 0xFF;
    }
    return size != 0 && !all_zero && !all_ones;
}
