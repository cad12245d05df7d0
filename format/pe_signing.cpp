/*
 * Walks a PE image's headers with bounded little-endian reads to find the CheckSum field and the
 * certificate-table entry, then uses that entry to decide where the file's own content ends.
 * read_pe_signing_fields fills the struct that the other two public functions take, so it has to
 * run first. Its header reads go through read_field, so a short file or an offset past the limit
 * ends the walk with found still false.
 */
#include "pe_signing.h"

#include "byte_source.h"

namespace {

const uint32_t DOS_HEADER_NEW_OFFSET = 0x3C;  // e_lfanew
const uint32_t COFF_HEADER_SIZE = 20;
const uint32_t COFF_OPTIONAL_SIZE_OFFSET = 16;  // SizeOfOptionalHeader, within the COFF header
const uint16_t PE32_MAGIC = 0x10B;
const uint16_t PE32_PLUS_MAGIC = 0x20B;
const uint32_t OPTIONAL_CHECKSUM_OFFSET = 64;
const uint32_t CERTIFICATE_DIRECTORY = 4;
const uint32_t DIRECTORY_ENTRY_SIZE = 8;

uint32_t little_endian(const unsigned char* bytes, int count)
{
    uint32_t value = 0;
    // From the last byte down, so that the first ends up lowest: 4D 5A gives 0x5A, then 0x5A4D.
    for (int index = count - 1; index >= 0; --index)
        value = value << 8 | bytes[index];
    return value;
}

// Reads a little-endian field of count bytes wholly below limit.
bool read_field(const archive_source& file, uint64_t offset, int count, uint64_t limit, uint32_t* value)
{
    unsigned char bytes[4];
    // The sum is made in 64 bits: an offset near 2^32 taken from the file cannot wrap round and
    // pass as one below the limit. count may be at most 4, the size of bytes.
    if (offset + static_cast<uint64_t>(count) > limit ||
        !read_archive_at(file, static_cast<int64_t>(offset), bytes, static_cast<size_t>(count)))
        return false;
    *value = little_endian(bytes, count);
    return true;
}

}  // namespace

void read_pe_signing_fields(const archive_source& file, uint32_t limit, pe_signing_fields* fields)
{
    *fields = pe_signing_fields{};
    uint32_t value = 0;
    if (!read_field(file, 0, 2, limit, &value) || value != 0x5A4D)  // "MZ"
        return;
    uint32_t pe_offset = 0;
    if (!read_field(file, DOS_HEADER_NEW_OFFSET, 4, limit, &pe_offset))
        return;
    if (!read_field(file, pe_offset, 4, limit, &value) || value != 0x00004550)  // "PE\0\0"
        return;
    const uint64_t coff = static_cast<uint64_t>(pe_offset) + 4;
    const uint64_t optional = coff + COFF_HEADER_SIZE;
    uint32_t optional_size = 0, magic = 0;
    if (!read_field(file, coff + COFF_OPTIONAL_SIZE_OFFSET, 2, limit, &optional_size) ||
        !read_field(file, optional, 2, limit, &magic))
        return;
    uint32_t directory_count_offset = 0;
    if (magic == PE32_MAGIC)
        directory_count_offset = 92;
    else if (magic == PE32_PLUS_MAGIC)
        directory_count_offset = 108;
    else
        return;
    uint32_t directory_count = 0;
    if (!read_field(file, optional + directory_count_offset, 4, limit, &directory_count) ||
        directory_count <= CERTIFICATE_DIRECTORY)
        return;
    // The entry comes after the count and four 8-byte entries: at 92 + 4 + 32 = 128 in PE32, at
    // 144 in PE32+. The optional header must then be at least 136 or 152 bytes long.
    const uint32_t entry_in_optional = directory_count_offset + 4 + CERTIFICATE_DIRECTORY * DIRECTORY_ENTRY_SIZE;
    if (entry_in_optional + DIRECTORY_ENTRY_SIZE > optional_size)
        return;
    const uint64_t entry = optional + entry_in_optional;
    uint32_t certificate_offset = 0, certificate_size = 0;
    if (!read_field(file, entry, 4, limit, &certificate_offset) ||
        !read_field(file, entry + 4, 4, limit, &certificate_size))
        return;
    // Set only once the whole entry has been read below the 32-bit limit, so the casts below lose
    // nothing.
    fields->found = true;
    fields->checksum_offset = static_cast<uint32_t>(optional + OPTIONAL_CHECKSUM_OFFSET);
    fields->certificate_entry_offset = static_cast<uint32_t>(entry);
    fields->certificate_offset = certificate_offset;
    fields->certificate_size = certificate_size;
}

uint32_t pe_signing_fields_end(const pe_signing_fields& fields)
{
    return fields.certificate_entry_offset + PE_CERTIFICATE_ENTRY_SIZE;
}

certificate_table_state locate_logical_end(const archive_source& file, const pe_signing_fields& fields,
                                           uint32_t file_size, uint32_t* logical_end)
{
    *logical_end = file_size;
    if (!fields.found || (fields.certificate_offset == 0 && fields.certificate_size == 0))
        return NO_CERTIFICATE_TABLE;
    const uint64_t start = fields.certificate_offset;
    const uint64_t size = fields.certificate_size;
    // An entry with just one of its two numbers zero also ends here. The table may not overlap the
    // headers, and on a bad one *logical_end stays at file_size.
    if (size < 8 || start + size != file_size || start < pe_signing_fields_end(fields))
        return CERTIFICATE_TABLE_BAD;
    // Each WIN_CERTIFICATE begins with its length, header included.
    uint64_t position = 0;
    while (position < size) {
        uint32_t length = 0;
        // A length of at least 8 makes position advance on each turn, so the loop ends.
        if (!read_field(file, start + position, 4, file_size, &length) || length < 8 || length > size - position)
            return CERTIFICATE_TABLE_BAD;
        position +=
            (static_cast<uint64_t>(length) + CERTIFICATE_ALIGNMENT - 1) / CERTIFICATE_ALIGNMENT * CERTIFICATE_ALIGNMENT;
    }
    *logical_end = static_cast<uint32_t>(start);
    return CERTIFICATE_TABLE_AT_END;
}
