/*
 * Reads, writes and checksums the seal block that ends where the archive starts. Reading and
 * writing both work backwards from the 24-byte core at the block's end, since the padding and the
 * publisher in front vary in length. The version is not stored in a seal_record: seal_version
 * derives it from the recorded fields, so the length and the encoded bytes follow one choice. The
 * checksum runs as a stream: begin_seal_digest, then add_to_seal_digest with consecutive bytes
 * from offset 0, then finish_seal_digest, which checksum_file drives over a whole file.
 * seal_exclusions supplies the ranges which that stream steps over.
 */
#include "seal.h"

#include "archive_format.h"
#include "byte_source.h"
#include "format_memory.h"
#include "payload.h"

#include <cstring>

#include "seal_hash.h"

const unsigned char SEAL_MAGIC[8] = {0x89, 'S', 'E', 'A', 'L', '\r', '\n', 0x1A};

// One allocation holds this struct and the hash state, so a single release frees both. position is
// the file offset of the next byte to be fed, and it advances over excluded bytes too, because the
// exclusions are file offsets.
struct seal_digest {
    void* state;  // in the same block, after the digest
    checksum_exclusions exclusions;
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
        // Widened to 64 bits so that offset plus size cannot wrap.
        const uint64_t range_start = exclusions.offset[index];
        const uint64_t range_end = range_start + exclusions.size[index];
        // Ranges wholly behind the position are passed over; of the rest the lowest start wins,
        // which is why the ranges need no order. A range already begun still counts, and its start
        // then lies before position.
        if (range_end <= position || (found && range_start >= *start))
            continue;
        *start = range_start;
        *end = range_end;
        found = true;
    }
    return found;
}

// The fields between the padding and the core in each version, without the
// publisher's bytes; 0 for an unknown version, whose core alone is known.
uint32_t seal_fields_size(uint32_t version)
{
    // A new version needs its case here, since read_seal takes a size of 0 for any version but the
    // first as unknown.
    switch (version) {
    case SEAL_VERSION:
        return 0;
    case SEAL_VERSION_WITH_CODE_PAGE:
        return SEAL_CODE_PAGE_SIZE;
    case SEAL_VERSION_WITH_PAYLOAD:
        return SEAL_CODE_PAGE_SIZE + SEAL_PAYLOAD_SIZE;
    case SEAL_VERSION_WITH_REGISTRATION:
        return SEAL_CODE_PAGE_SIZE + SEAL_PAYLOAD_SIZE + SEAL_REGISTRATION_SIZE;
    }
    return 0;
}

// The richest field decides: a requested registration gives version 4 even with a stored payload,
// and a compressed payload gives version 3 even without a code page, which is then written as 0.
uint32_t seal_version(uint32_t code_page, uint32_t payload, const product_registration& registration)
{
    if (registration.requested)
        return SEAL_VERSION_WITH_REGISTRATION;
    if (payload != PAYLOAD_STORED)
        return SEAL_VERSION_WITH_PAYLOAD;
    return code_page ? SEAL_VERSION_WITH_CODE_PAGE : SEAL_VERSION;
}

// The version 4 fields that end at fields_end, where the payload begins:
// false when they are out of their bounds.
bool decode_registration(const unsigned char* fields_end, uint32_t publisher_size, product_registration* registration)
{
    // Counted back from the payload field, the 16 bytes are the count at -16, the flags at -12 and
    // the two version integers at -8 and -4.
    const uint32_t flags = decode_archive_integer(fields_end - 12);
    if (flags & ~static_cast<uint32_t>(SEAL_FLAG_ICON))
        return false;
    // The caller has already bounded publisher_size below PUBLISHER_SIZE and within the block, so
    // this pointer stays in its buffer and the terminator below has room.
    const unsigned char* publisher = fields_end - SEAL_REGISTRATION_SIZE - publisher_size;
    // A zero inside would make strlen report fewer bytes than the recorded count.
    if (memchr(publisher, 0, publisher_size))
        return false;
    memcpy(registration->publisher, publisher, publisher_size);
    registration->publisher[publisher_size] = '\0';
    for (int half = 0; half < 2; ++half) {
        const uint32_t numbers = decode_archive_integer(fields_end - 8 + 4 * half);
        registration->version[2 * half] = static_cast<uint16_t>(numbers >> 16);
        registration->version[2 * half + 1] = static_cast<uint16_t>(numbers);
    }
    registration->icon = (flags & SEAL_FLAG_ICON) != 0;
    registration->requested = true;
    return true;
}

}  // namespace

// Every length is checked before it is used in a subtraction or a read. start and length are set
// only on success, so after SEAL_MALFORMED the record may be partly filled and must not be used.
seal_state read_seal(const archive_source& file, uint32_t archive_start, seal_record* seal)
{
    *seal = seal_record{};
    unsigned char core[SEAL_CORE_SIZE];
    // The size test comes first, as the unsigned subtraction would wrap for an archive starting
    // below offset 24.
    if (archive_start < SEAL_CORE_SIZE || !read_archive_at(file, archive_start - SEAL_CORE_SIZE, core, sizeof core))
        return SEAL_ABSENT;
    // A magic with a byte or three damaged is a damaged seal, not the end of
    // a program image: otherwise one changed byte would unseal the file.
    int matching = 0;
    for (size_t index = 0; index < sizeof SEAL_MAGIC; ++index)
        matching += core[index] == SEAL_MAGIC[index];
    // Four matching bytes or fewer mean no seal, five to seven a damaged one, and only all eight
    // let the fields be read.
    if (matching < static_cast<int>(SEAL_MAGIC_RECOGNISED))
        return SEAL_ABSENT;
    if (matching < static_cast<int>(sizeof SEAL_MAGIC))
        return SEAL_MALFORMED;
    const uint32_t version = decode_archive_integer(core + 8);
    const uint32_t length = decode_archive_integer(core + 12);
    const bool registers = version == SEAL_VERSION_WITH_REGISTRATION;
    // Version 1 also has a field size of 0, so it is named apart from the unknown versions.
    if (version != SEAL_VERSION && seal_fields_size(version) == 0)
        return SEAL_MALFORMED;
    uint32_t least = SEAL_CORE_SIZE + seal_fields_size(version);
    // Version 2 allows 28 to 35 bytes, version 4 allows 48 to 310. The latter is SEAL_LONGEST,
    // which is what keeps the read into before_core within its bounds.
    const uint32_t longest = least + 7 + (registers ? static_cast<uint32_t>(PUBLISHER_SIZE - 1) : 0);
    if (length < least || length > longest || length > archive_start)
        return SEAL_MALFORMED;
    // Padding, the publisher and the fields before the core.
    unsigned char before_core[SEAL_LONGEST - SEAL_CORE_SIZE] = {};
    const uint32_t before_size = length - SEAL_CORE_SIZE;
    if (!read_archive_at(file, archive_start - length, before_core, before_size))
        return SEAL_MALFORMED;
    const unsigned char* core_start = before_core + before_size;
    const unsigned char* payload_end = core_start - SEAL_CODE_PAGE_SIZE;
    uint32_t publisher_size = 0;
    if (registers) {
        publisher_size = decode_archive_integer(payload_end - SEAL_PAYLOAD_SIZE - SEAL_REGISTRATION_SIZE);
        // Keeps the padding subtraction below from wrapping, and the publisher inside the block.
        if (publisher_size >= PUBLISHER_SIZE || publisher_size > length - least)
            return SEAL_MALFORMED;
        least += publisher_size;
    }
    const uint32_t padding_size = length - least;
    // Needed again for version 4, whose upper limit assumed the longest publisher: with 10
    // publisher bytes least is 58, so a length of 64 leaves 6 bytes of padding and passes, while
    // 70 leaves 12 and is refused.
    if (padding_size > 7)
        return SEAL_MALFORMED;
    for (uint32_t index = 0; index < padding_size; ++index)
        if (before_core[index] != 0)
            return SEAL_MALFORMED;
    if (version != SEAL_VERSION)
        seal->code_page = decode_archive_integer(core_start - SEAL_CODE_PAGE_SIZE);
    if (version == SEAL_VERSION_WITH_CODE_PAGE && seal->code_page == 0)
        return SEAL_MALFORMED;
    if (version == SEAL_VERSION_WITH_PAYLOAD || registers) {
        seal->payload = decode_archive_integer(payload_end - SEAL_PAYLOAD_SIZE);
        if (!is_compressed_payload(seal->payload) && !(registers && seal->payload == PAYLOAD_STORED))
            return SEAL_MALFORMED;
    }
    if (registers && !decode_registration(payload_end - SEAL_PAYLOAD_SIZE, publisher_size, &seal->registration))
        return SEAL_MALFORMED;
    seal->start = archive_start - length;
    seal->length = length;
    // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined.
    seal->checksum = static_cast<uint64_t>(decode_archive_integer(core + SEAL_CHECKSUM_IN_CORE)) << 32 |
                     decode_archive_integer(core + SEAL_CHECKSUM_IN_CORE + 4);
    return SEAL_FOUND;
}

uint32_t seal_checksum_offset(const seal_record& seal)
{
    // A 32-byte block at 1000 has its core at 1008 and its checksum at 1024, the last eight bytes
    // before the archive at 1032.
    return seal.start + seal.length - SEAL_CORE_SIZE + SEAL_CHECKSUM_IN_CORE;
}

uint32_t seal_least_length(uint32_t code_page, uint32_t payload, const product_registration& registration)
{
    const uint32_t version = seal_version(code_page, payload, registration);
    const uint32_t publisher = registration.requested ? static_cast<uint32_t>(strlen(registration.publisher)) : 0;
    return SEAL_CORE_SIZE + seal_fields_size(version) + publisher;
}

// seal.length must be at least seal_least_length for the same fields, and block must hold that
// many bytes; whatever exceeds the least length becomes padding. seal.start is not used.
void encode_seal(const seal_record& seal, unsigned char* block)
{
    // Clears the padding, which read_seal requires to be zero.
    memset(block, 0, seal.length);
    unsigned char* core = block + seal.length - SEAL_CORE_SIZE;
    const product_registration& registration = seal.registration;
    const uint32_t version = seal_version(seal.code_page, seal.payload, registration);
    if (version != SEAL_VERSION)
        encode_archive_integer(seal.code_page, core - SEAL_CODE_PAGE_SIZE);
    unsigned char* payload_end = core - SEAL_CODE_PAGE_SIZE;
    if (version == SEAL_VERSION_WITH_PAYLOAD || version == SEAL_VERSION_WITH_REGISTRATION)
        encode_archive_integer(seal.payload, payload_end - SEAL_PAYLOAD_SIZE);
    if (version == SEAL_VERSION_WITH_REGISTRATION) {
        unsigned char* fields = payload_end - SEAL_PAYLOAD_SIZE - SEAL_REGISTRATION_SIZE;
        const uint32_t publisher_size = static_cast<uint32_t>(strlen(registration.publisher));
        memcpy(fields - publisher_size, registration.publisher, publisher_size);
        encode_archive_integer(publisher_size, fields);
        encode_archive_integer(registration.icon ? static_cast<uint32_t>(SEAL_FLAG_ICON) : 0u, fields + 4);
        encode_archive_integer(static_cast<uint32_t>(registration.version[0]) << 16 | registration.version[1],
                               fields + 8);
        encode_archive_integer(static_cast<uint32_t>(registration.version[2]) << 16 | registration.version[3],
                               fields + 12);
    }
    memcpy(core, SEAL_MAGIC, sizeof SEAL_MAGIC);
    encode_archive_integer(version, core + 8);
    encode_archive_integer(seal.length, core + 12);
    encode_archive_integer(static_cast<uint32_t>(seal.checksum >> 32), core + SEAL_CHECKSUM_IN_CORE);
    encode_archive_integer(static_cast<uint32_t>(seal.checksum), core + SEAL_CHECKSUM_IN_CORE + 4);
}

checksum_exclusions seal_exclusions(uint32_t checksum_offset, const pe_signing_fields& pe)
{
    checksum_exclusions exclusions;
    exclusions.offset[0] = checksum_offset;
    exclusions.size[0] = SEAL_CHECKSUM_SIZE;
    exclusions.count = 1;
    // Without PE fields the other two slots stay unset; count keeps next_exclusion from reading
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
    // The extra alignment minus one bytes leave room to move the state up to an aligned address.
    seal_digest* digest = static_cast<seal_digest*>(
        format_allocate(sizeof(seal_digest) + SEAL_HASH_STATE_ALIGNMENT - 1 + SEAL_HASH_STATE_SIZE));
    if (!digest)
        return nullptr;
    const uintptr_t after = reinterpret_cast<uintptr_t>(digest + 1);
    // Rounds up to the next multiple, which works for a power of two: with an alignment of 64,
    // 0x1028 becomes 0x1040.
    digest->state = reinterpret_cast<void*>((after + SEAL_HASH_STATE_ALIGNMENT - 1) &
                                            ~static_cast<uintptr_t>(SEAL_HASH_STATE_ALIGNMENT - 1));
    seal_hash().begin(digest->state);
    digest->exclusions = exclusions;
    digest->position = 0;
    return digest;
}

// Chunks may be cut anywhere, even inside an excluded range: with 100 to 108 excluded and a chunk
// ending at 104, the first call skips four bytes and the next call the other four.
void add_to_seal_digest(seal_digest* digest, const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const uint64_t end = digest->position + size;
    while (digest->position < end) {
        uint64_t excluded_start = end, excluded_end = end;
        // A range starting beyond this chunk is left for a later call, and the rest of the chunk
        // is hashed.
        if (!next_exclusion(digest->exclusions, digest->position, &excluded_start, &excluded_end) ||
            excluded_start > end)
            excluded_start = excluded_end = end;
        if (excluded_start > digest->position) {
            const size_t taken = static_cast<size_t>(excluded_start - digest->position);
            seal_hash().add(digest->state, bytes, taken);
            bytes += taken;
            digest->position += taken;
        }
        // Clipped to the chunk, so that bytes never moves past the caller's data.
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
    if (!digest) {
        // buffer may be nullptr here, which format_release accepts.
        format_release(buffer);
        return false;
    }
    bool complete = true;
    for (uint32_t position = 0; position < end;) {
        const uint32_t left = end - position;
        const size_t chunk = left < CHECKSUM_CHUNK ? left : CHECKSUM_CHUNK;
        if (!read_archive_at(file, position, buffer, chunk)) {
            // The digest is still finished below, because that is what releases it; the value
            // stored then covers only part of the file and the false result says to ignore it.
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
