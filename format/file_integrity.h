// Where the installer's own file really ends and whether it is whole: the
// certificate table a signature appends, and the seal mkinstall writes.
// Both are optional; a file with neither is read exactly by its size.
#pragma once

#include "byte_source.h"
#include "pe_signing.h"
#include "seal.h"

#include <cstdint>

struct installer_file_layout {
    uint32_t file_size = 0;
    uint32_t logical_end = 0;  // the file size, or where the certificate table starts
    bool signed_file = false;  // a certificate table ends the file
    pe_signing_fields pe;      // found only when they lie in the program image
    bool sealed = false;
    seal_record seal;
};

// The logical end, from the PE headers' certificate-table entry. Returns
// why the file is refused, or nullptr.
const char* find_logical_end(const archive_source& file, uint32_t file_size, installer_file_layout* layout);

// Once the archive's start is known: the seal before it, when there is one,
// and the PE fields, which must lie in the program image (when a signature
// depends on them) or do not count. Returns why the file is refused, or
// nullptr.
const char* find_seal(const archive_source& file, uint32_t archive_start, installer_file_layout* layout);

// The seal found by find_seal, checked against the whole file; nullptr when
// it holds or there is none. This reads every byte of a sealed file.
const char* check_seal(const archive_source& file, const installer_file_layout& layout);

// What the reader returns for a sealed file whose names are in another code
// page than the system's: not damage, so the installer tells it apart.
extern const char OTHER_CODE_PAGE_REASON[];

// The code page recorded with the seal against the system's, before any
// name is read (names in another code page would look damaged). nullptr
// when none is recorded or they agree. Otherwise the seal is checked first,
// so that a damaged number is not taken for the writer's: why the file is
// refused, OTHER_CODE_PAGE_REASON when the seal holds.
const char* check_code_page(const archive_source& file, const installer_file_layout& layout, uint32_t system_code_page);
