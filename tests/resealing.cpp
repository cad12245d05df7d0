/*
 * Recomputes the checksum in an installer's seal after its bytes were changed. The bytes are read
 * through an in-memory stream to find the seal and sum the file, and are patched only once that
 * has succeeded.
 */
#include "resealing.h"

#include "archive_format.h"
#include "archive_stdio.h"
#include "file_integrity.h"
#include "seal.h"

#include <cstdio>

namespace {

// Where the seal's checksum field lies and what it must hold, found as the
// reader finds the seal.
bool fresh_checksum(const archive_source& source, uint32_t file_size, uint32_t* field, uint64_t* checksum)
{
    installer_file_layout layout;
    uint32_t archive_length = 0;
    // The order matters: the end must leave room for a trailer before it is subtracted, and the
    // length read there must fit in front of it, or archive_start would wrap around below zero.
    if (find_logical_end(source, file_size, &layout) || layout.logical_end < ARCHIVE_TRAILER_SIZE ||
        !seek_archive(source, layout.logical_end - ARCHIVE_TRAILER_SIZE, FROM_START) ||
        !read_archive_integer(source, &archive_length) || archive_length > layout.logical_end - ARCHIVE_TRAILER_SIZE)
        return false;
    const uint32_t archive_start = layout.logical_end - ARCHIVE_TRAILER_SIZE - archive_length;
    if (find_seal(source, archive_start, &layout) || !layout.sealed)
        return false;
    *field = seal_checksum_offset(layout.seal);
    return checksum_file(source, layout.logical_end, seal_exclusions(*field, layout.pe), checksum);
}

}  // namespace

bool reseal_installer(std::string& bytes)
{
    if (bytes.empty() || bytes.size() > ARCHIVE_LARGEST_INTEGER)
        return false;
    FILE* stream = fmemopen(&bytes[0], bytes.size(), "rb");
    if (!stream)
        return false;
    uint32_t field = 0;
    uint64_t checksum = 0;
    const bool found =
        fresh_checksum(stdio_archive_source(stream), static_cast<uint32_t>(bytes.size()), &field, &checksum);
    fclose(stream);
    if (!found)
        return false;
    // The high half goes first: 0x1122334455667788 is stored as the integers 0x11223344 and
    // 0x55667788.
    unsigned char* at = reinterpret_cast<unsigned char*>(&bytes[field]);
    encode_archive_integer(static_cast<uint32_t>(checksum >> 32), at);
    encode_archive_integer(static_cast<uint32_t>(checksum), at + ARCHIVE_INTEGER_SIZE);
    return true;
}
