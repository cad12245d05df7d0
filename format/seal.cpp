/*
 * Finds, decodes and encodes the seal block before the archive, and computes the checksum that it
 * stores. read_seal works backwards from the archive's start and hands out the stored checksum
 * without comparing it with the file. checksum_file shows the order the digest needs:
 * begin_seal_digest, add_to_seal_digest for successive chunks, then finish_seal_digest, which
 * frees it. The digest keeps its own file position, by which it steps over the ranges that
 * seal_exclusions lists.
 */
#include "seal.h"

#include "archive_format.h"
#include "byte_source.h"
#include "format_memory.h"
#include "payload.h"

#include <cstring>

#include "seal_hash.h"

const unsigned char SEAL_MAGIC[8] = {0x89, 'S', 'E', 'A', 'L', '\r', '\n', 0x1A};

struct seal_digest {
    void* state;  // in the same block, after the digest
    checksum_exclusions exclusions;
    // File offset of the next byte to be added. Skipped bytes count too, as the exclusions are
    // file offsets.
    uint64_t position;
};

namespace {

// Above the installer's own-file read buffer (64 KiB), so that every read
// goes straight to the file rather than through that buffer; small enough
// to stay in the processor's cache between the read and the hash (1 MiB
// chunks were three times slower).
const size_t CHECKSUM_CHUNK = 96 << 10;

// The first excluded range that ends after position, or none.
bool next_exclusion(const checksum_exclusions& exclusions, uint64_t position, uint64_t* start, uint64_t* end)
{
    bool found = false;
    for (int index = 0; index < exclusions.count; ++index) {
        const uint64_t range_start = exclusions.offset[index];
        const uint64_t range_end = range_start + exclusions.size[index];
        // The ranges come in any order, so the lowest start wins among those not yet passed. A
        // range that position already stands inside is returned too, with a start before position.
        if (range_end <= position || (found && range_start >= *start))
            continue;
        *start = range_start;
        *end = range_end;
        found = true;
    }
    return found;
}

}  // namespace

seal_state read_seal(const archive_source& file, uint32_t archive_start, seal_record* seal)
{
    *seal = seal_record{};
    unsigned char core[SEAL_CORE_SIZE];
    // The size is tested first because the unsigned subtraction would wrap for an archive that
    // starts within the first 24 bytes.
    if (archive_start < SEAL_CORE_SIZE || !read_archive_at(file, archive_start - SEAL_CORE_SIZE, core, sizeof core))
        return SEAL_ABSENT;
    // A magic with a byte or three damaged is a damaged seal, not the end of
    // a program image: otherwise one changed byte would unseal the file.
    int matching = 0;
    for (size_t index = 0; index < sizeof SEAL_MAGIC; ++index)
        matching += core[index] == SEAL_MAGIC[index];
    if (matching < static_cast<int>(SEAL_MAGIC_RECOGNISED))
        return SEAL_ABSENT;
    if (matching < static_cast<int>(sizeof SEAL_MAGIC))
        return SEAL_MALFORMED;
    const uint32_t version = decode_archive_integer(core + 8);
    const uint32_t length = decode_archive_integer(core + 12);
    // The block's length without padding: 24, 28 or 32 bytes for versions 1, 2 and 3.
    uint32_t least = SEAL_CORE_SIZE;
    if (version == SEAL_VERSION_WITH_CODE_PAGE)
        least += SEAL_CODE_PAGE_SIZE;
    else if (version == SEAL_VERSION_WITH_PAYLOAD)
        least += SEAL_CODE_PAGE_SIZE + SEAL_PAYLOAD_SIZE;
    else if (version != SEAL_VERSION)
        return SEAL_MALFORMED;
    // Version 2, for example, allows 28 to 35 bytes. The upper bound also keeps before_size within
    // before_core (at most 39 - 24 = 15 bytes), and the last test keeps archive_start - length
    // from wrapping.
    if (length < least || length > least + 7 || length > archive_start)
        return SEAL_MALFORMED;
    // Padding, then the code page when there is one, before the core.
    unsigned char before_core[SEAL_LONGEST - SEAL_CORE_SIZE] = {};
    const uint32_t before_size = length - SEAL_CORE_SIZE;
    const uint32_t padding_size = length - least;
    if (!read_archive_at(file, archive_start - length, before_core, before_size))
        return SEAL_MALFORMED;
    for (uint32_t index = 0; index < padding_size; ++index)
        if (before_core[index] != 0)
            return SEAL_MALFORMED;
    if (version == SEAL_VERSION_WITH_CODE_PAGE) {
        seal->code_page = decode_archive_integer(before_core + padding_size);
        if (seal->code_page == 0)
            return SEAL_MALFORMED;
    } else if (version == SEAL_VERSION_WITH_PAYLOAD) {
        // The payload stands before the code page, in the order encode_seal writes them.
        // PAYLOAD_STORED is refused here, since a stored payload is never written as version 3.
        seal->payload = decode_archive_integer(before_core + padding_size);
        seal->code_page = decode_archive_integer(before_core + padding_size + SEAL_PAYLOAD_SIZE);
        if (!is_compressed_payload(seal->payload))
            return SEAL_MALFORMED;
    }
    // Set only after every check: a malformed seal may leave code_page or payload filled in, so
    // the record counts only with SEAL_FOUND.
    seal->start = archive_start - length;
    seal->length = length;
    seal->checksum = static_cast<uint64_t>(decode_archive_integer(core + SEAL_CHECKSUM_IN_CORE)) << 32 |
                     decode_archive_integer(core + SEAL_CHECKSUM_IN_CORE + 4);
    return SEAL_FOUND;
}

uint32_t seal_checksum_offset(const seal_record& seal)
{
    // Counted back from the block's end, because padding and optional fields stand before the
    // core: start 1000 and length 32 give 1000 + 32 - 24 + 16 = 1024.
    return seal.start + seal.length - SEAL_CORE_SIZE + SEAL_CHECKSUM_IN_CORE;
}

uint32_t seal_least_length(uint32_t code_page, uint32_t payload)
{
    // The payload decides first: version 3 has room for a code page even when that is 0.
    if (payload != PAYLOAD_STORED)
        return SEAL_CORE_SIZE + SEAL_CODE_PAGE_SIZE + SEAL_PAYLOAD_SIZE;
    return code_page ? SEAL_CORE_SIZE + SEAL_CODE_PAGE_SIZE : SEAL_CORE_SIZE;
}

void encode_seal(uint32_t length, uint32_t code_page, uint32_t payload, uint64_t checksum, unsigned char* block)
{
    // Zeroing the block makes the padding. length must be at least seal_least_length for the same
    // code page and payload, or the fields would land before block, and at most 7 more, or
    // read_seal would refuse the result.
    memset(block, 0, length);
    unsigned char* core = block + length - SEAL_CORE_SIZE;
    uint32_t version = SEAL_VERSION;
    if (payload != PAYLOAD_STORED) {
        version = SEAL_VERSION_WITH_PAYLOAD;
        encode_archive_integer(payload, core - SEAL_CODE_PAGE_SIZE - SEAL_PAYLOAD_SIZE);
        encode_archive_integer(code_page, core - SEAL_CODE_PAGE_SIZE);
    } else if (code_page) {
        version = SEAL_VERSION_WITH_CODE_PAGE;
        encode_archive_integer(code_page, core - SEAL_CODE_PAGE_SIZE);
    }
    memcpy(core, SEAL_MAGIC, sizeof SEAL_MAGIC);
    encode_archive_integer(version, core + 8);
    encode_archive_integer(length, core + 12);
    encode_archive_integer(static_cast<uint32_t>(checksum >> 32), core + SEAL_CHECKSUM_IN_CORE);
    encode_archive_integer(static_cast<uint32_t>(checksum), core + SEAL_CHECKSUM_IN_CORE + 4);
}

checksum_exclusions seal_exclusions(uint32_t checksum_offset, const pe_signing_fields& pe)
{
    checksum_exclusions exclusions;
    exclusions.offset[0] = checksum_offset;
    exclusions.size[0] = SEAL_CHECKSUM_SIZE;
    exclusions.count = 1;
    // Without PE fields entries 1 and 2 stay unset, and count keeps next_exclusion from reading
    // them.
    if (pe.found) {
        exclusions.offset[1] = pe.checksum_offset;
        exclusions.size[1] = PE_CHECKSUM_SIZE;
        exclusions.offset[2] = pe.certificate_entry_offset;
        exclusions.size[2] = PE_CERTIFICATE_ENTRY_SIZE;
        exclusions.count = 3;
    }
    return exclusions;
}

seal_digest* begin_seal_digest(const checksum_exclusions& exclusions)
{
    seal_digest* digest = static_cast<seal_digest*>(
        format_allocate(sizeof(seal_digest) + SEAL_HASH_STATE_ALIGNMENT - 1 + SEAL_HASH_STATE_SIZE));
    if (!digest)
        return nullptr;
    // The spare 63 bytes let the state move up to a multiple of 64 wherever the block lies: 0x1008
    // becomes 0x1040.
    const uintptr_t after = reinterpret_cast<uintptr_t>(digest + 1);
    digest->state = reinterpret_cast<void*>((after + SEAL_HASH_STATE_ALIGNMENT - 1) &
                                            ~static_cast<uintptr_t>(SEAL_HASH_STATE_ALIGNMENT - 1));
    seal_hash().begin(digest->state);
    digest->exclusions = exclusions;
    digest->position = 0;
    return digest;
}

void add_to_seal_digest(seal_digest* digest, const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const uint64_t end = digest->position + size;
    while (digest->position < end) {
        uint64_t excluded_start = end, excluded_end = end;
        // Each turn hashes up to the next exclusion and then skips it. With 100 bytes from
        // position 0 and 60 to 68 excluded, it hashes 60, skips 8 and hashes 32. An exclusion that
        // crosses the chunk's end is skipped as far as end; the next call finds it again and skips
        // the rest, so chunk borders do not change the checksum.
        if (!next_exclusion(digest->exclusions, digest->position, &excluded_start, &excluded_end) ||
            excluded_start > end)
            excluded_start = excluded_end = end;
        if (excluded_start > digest->position) {
            const size_t taken = static_cast<size_t>(excluded_start - digest->position);
            seal_hash().add(digest->state, bytes, taken);
            bytes += taken;
            digest->position += taken;
        }
        const uint64_t skip_to = excluded_end < end ? excluded_end : end;
        if (skip_to > digest->position) {
            bytes += skip_to - digest->position;
            digest->position = skip_to;
        }
    }
}

uint64_t finish_seal_digest(seal_digest* digest)
{
    const uint64_t checksum = seal_hash().finish(digest->state);
    format_release(digest);
    return checksum;
}

bool checksum_file(const archive_source& file, uint32_t end, const checksum_exclusions& exclusions, uint64_t* checksum)
{
    unsigned char* buffer = static_cast<unsigned char*>(format_allocate(CHECKSUM_CHUNK));
    seal_digest* digest = buffer ? begin_seal_digest(exclusions) : nullptr;
    // A null digest stands for either allocation failing; *checksum is then left unwritten.
    if (!digest) {
        format_release(buffer);
        return false;
    }
    bool complete = true;
    for (uint32_t position = 0; position < end;) {
        const uint32_t left = end - position;
        const size_t chunk = left < CHECKSUM_CHUNK ? left : CHECKSUM_CHUNK;
        if (!read_archive_at(file, position, buffer, chunk)) {
            // The digest is still finished after this, as that is what frees it. *checksum then
            // covers only the chunks before the failed one and means nothing.
            complete = false;
            break;
        }
        add_to_seal_digest(digest, buffer, chunk);
        position += static_cast<uint32_t>(chunk);
    }
    *checksum = finish_seal_digest(digest);
    format_release(buffer);
    return complete;
}
