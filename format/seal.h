// The seal: a block mkinstall puts between the program image and the
// archive, holding an XXH3-64 checksum of the whole file up to its logical
// end. The checksum leaves out its own eight bytes and the two PE fields that
// signing rewrites, so that a file sealed and then signed stays sealed.
//
// The block ends where the archive begins:
//   padding   0 to 7 zero bytes, so that the logical end is a multiple of 8
//             (signing pads the file to that before its table otherwise)
//   publisher version 4 only: the publisher's bytes (no zero byte), then
//             their count (32-bit big-endian, at most PUBLISHER_SIZE - 1),
//             then the flags (32-bit big-endian: SEAL_FLAG_ICON; no other
//             bit set), then the product version as two 32-bit big-endian
//             integers (X << 16 | Y, Z << 16 | W)
//   payload   32-bit big-endian, versions 3 and 4: how the records' data is
//             stored (payload.h); in version 4 stored or compressed, in
//             version 3 compressed
//   code page 32-bit big-endian, versions 2, 3 and 4: the Windows code page
//             the names and texts are written in; in versions 3 and 4, 0
//             when none is recorded
//   magic     8 bytes, SEAL_MAGIC
//   version   32-bit big-endian, 1, or 2 when a code page is recorded, or 3
//             for a compressed payload, or 4 for an installer that registers
//             the product (mkinstall --register)
//   length    32-bit big-endian, the whole block, padding included
//   checksum  64-bit big-endian XXH3-64 (seed 0) of the covered bytes
// The fields of later versions stand before the magic so that the magic,
// and everything found from it, keeps its place before the archive in every
// version; the publisher's count stands at a fixed place from the core, so
// that the padding is found from it. A compressed payload is always sealed:
// its data is checked whole before anything is deleted, as a stored one is.
#pragma once

#include "byte_source.h"
#include "pe_signing.h"

#include <cstddef>
#include <cstdint>

enum : size_t { PUBLISHER_SIZE = 256 };  // the publisher's bytes and a terminator

enum : uint32_t {
    SEAL_CORE_SIZE = 24,
    SEAL_VERSION = 1,
    SEAL_VERSION_WITH_CODE_PAGE = 2,
    SEAL_VERSION_WITH_PAYLOAD = 3,
    SEAL_VERSION_WITH_REGISTRATION = 4,
    SEAL_CODE_PAGE_SIZE = 4,
    SEAL_PAYLOAD_SIZE = 4,
    SEAL_REGISTRATION_SIZE = 16,  // the publisher's count, the flags and the product version
    SEAL_FLAG_ICON = 1,           // the program carries the vendor's icon
    SEAL_LONGEST =
        SEAL_CORE_SIZE + SEAL_CODE_PAGE_SIZE + SEAL_PAYLOAD_SIZE + SEAL_REGISTRATION_SIZE + (PUBLISHER_SIZE - 1) + 7,
    SEAL_CHECKSUM_IN_CORE = 16,
    SEAL_CHECKSUM_SIZE = 8,
    SEAL_MAGIC_RECOGNISED = 5,  // of the magic's 8 bytes in place: a seal, whole or damaged
};
extern const unsigned char SEAL_MAGIC[8];

// What an installer that registers the product (mkinstall --register)
// writes as its entry among the installed programs, beside the archive's
// product name and target directory.
struct product_registration {
    bool requested = false;
    uint16_t version[4] = {};             // X.Y.Z.W, as --product-version gave it
    char publisher[PUBLISHER_SIZE] = "";  // in the names' code page; may be empty
    bool icon = false;                    // the program carries the vendor's icon (mkinstall --icon)
};

struct seal_record {
    uint32_t start = 0;   // where the block begins: the end of the program image
    uint32_t length = 0;  // the whole block
    uint64_t checksum = 0;
    uint32_t code_page = 0;  // the names' code page (versions 2 to 4); 0 when none is recorded
    uint32_t payload = 0;    // how the records' data is stored (payload.h): PAYLOAD_STORED but in versions 3 and 4
    product_registration registration;  // version 4 only
};

enum seal_state { SEAL_ABSENT, SEAL_FOUND, SEAL_MALFORMED };

// Looks for the seal at the one place it may be: the block that ends at
// archive_start, by its magic. With fewer than SEAL_MAGIC_RECOGNISED of the
// magic's bytes in place there is no seal; with some but not all of them, or
// a wrong version, length or padding, a version 2 code page of 0, a payload
// its version cannot have, or a version 4 publisher or flags out of their
// bounds, the seal is malformed.
seal_state read_seal(const archive_source& file, uint32_t archive_start, seal_record* seal);

// Offset of the checksum field of a seal block.
uint32_t seal_checksum_offset(const seal_record& seal);

// The seal block's smallest length for what it records: version 4 when the
// registration is requested, else version 1 for a stored payload without a
// code page (0), version 2 with one, version 3 for a compressed payload.
uint32_t seal_least_length(uint32_t code_page, uint32_t payload,
                           const product_registration& registration = product_registration());

// The seal block's bytes (seal.length of them, padding included) for
// seal.checksum, of the version that seal_least_length chooses for
// seal.code_page, seal.payload and seal.registration.
void encode_seal(const seal_record& seal, unsigned char* block);

// The byte ranges the checksum leaves out, in any order.
struct checksum_exclusions {
    uint32_t offset[3];
    uint32_t size[3];
    int count = 0;
};
// The checksum field, and the PE fields when pe->found.
checksum_exclusions seal_exclusions(uint32_t checksum_offset, const pe_signing_fields& pe);

// The checksum, fed the file's bytes in order from offset 0; the excluded
// ranges are skipped. nullptr when there is no memory for it.
struct seal_digest;
seal_digest* begin_seal_digest(const checksum_exclusions& exclusions);
void add_to_seal_digest(seal_digest* digest, const void* data, size_t size);
uint64_t finish_seal_digest(seal_digest* digest);  // and releases it

// The checksum of the file's first `end` bytes, read in large chunks. False
// when a read comes up short or there is no memory.
bool checksum_file(const archive_source& file, uint32_t end, const checksum_exclusions& exclusions, uint64_t* checksum);
