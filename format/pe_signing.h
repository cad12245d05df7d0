// What Authenticode signing changes in a Windows program: it appends a
// certificate table at the end of the file and rewrites two fields of the
// PE optional header, the CheckSum and data directory 4 (the certificate
// table's file offset and size). The installer finds its archive before that
// table, and its seal leaves the two fields out.
#pragma once

#include <cstddef>
#include <cstdint>

struct archive_source;  // byte_source.h

enum : uint32_t {
    PE_CHECKSUM_SIZE = 4,
    PE_CERTIFICATE_ENTRY_SIZE = 8,  // little-endian file offset, then size
    CERTIFICATE_ALIGNMENT = 8,      // signing pads the file to this before the table
};

struct pe_signing_fields {
    bool found = false;  // PE headers with a certificate-table entry, wholly before the limit
    uint32_t checksum_offset = 0;
    uint32_t certificate_entry_offset = 0;
    uint32_t certificate_offset = 0;  // as the entry says
    uint32_t certificate_size = 0;
};

// Looks for the PE headers from the file's start (the DOS header's e_lfanew,
// "PE\0\0", the optional header of a PE32 or PE32+ program with at least
// five data directories). Only bytes below limit count: anything that would
// lie at or past it leaves fields->found false.
void read_pe_signing_fields(const archive_source& file, uint32_t limit, pe_signing_fields* fields);

// Where the fields end: the first byte after the certificate entry.
uint32_t pe_signing_fields_end(const pe_signing_fields& fields);

enum certificate_table_state {
    NO_CERTIFICATE_TABLE,      // no PE headers, or an empty entry
    CERTIFICATE_TABLE_AT_END,  // a sound table that ends exactly at the file's end
    CERTIFICATE_TABLE_BAD,     // an entry pointing elsewhere, or a damaged table
};

// The file's logical end: its size, or the start of a certificate table that
// ends exactly at the end of the file. The table's entries (each a 32-bit
// length of at least 8, padded to 8 bytes) must fill it.
certificate_table_state locate_logical_end(const archive_source& file, const pe_signing_fields& fields,
                                           uint32_t file_size, uint32_t* logical_end);
