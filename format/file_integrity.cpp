/*
 * Works out where the program image, the seal, the archive and the certificate table lie in a
 * file, and refuses one where they do not fit together. One layout is filled in two steps:
 * find_logical_end resets it and sets the end, then find_seal adds the seal once the archive's
 * start is known. check_seal and check_code_page only read that layout, so both steps must come
 * first.
 */
#include "file_integrity.h"

const char OTHER_CODE_PAGE_REASON[] = "its names are in another code page than this system's";

const char* find_logical_end(const archive_source& file, uint32_t file_size, installer_file_layout* layout)
{
    *layout = installer_file_layout{};
    layout->file_size = file_size;
    read_pe_signing_fields(file, file_size, &layout->pe);
    const certificate_table_state table = locate_logical_end(file, layout->pe, file_size, &layout->logical_end);
    if (table == CERTIFICATE_TABLE_BAD)
        return "the certificate table entry does not point at a table that ends the file";
    layout->signed_file = table == CERTIFICATE_TABLE_AT_END;
    return nullptr;
}

const char* find_seal(const archive_source& file, uint32_t archive_start, installer_file_layout* layout)
{
    const seal_state state = read_seal(file, archive_start, &layout->seal);
    if (state == SEAL_MALFORMED)
        return "the seal is damaged";
    layout->sealed = state == SEAL_FOUND;
    const uint32_t image_end = layout->sealed ? layout->seal.start : archive_start;
    if (layout->pe.found && pe_signing_fields_end(layout->pe) > image_end) {
        // What looked like PE headers lies in the seal or the archive.
        if (layout->signed_file)
            return "the certificate table entry lies in the archive";
        // Cleared, so that check_seal later passes no offsets read out of archive data to
        // seal_exclusions.
        layout->pe = pe_signing_fields{};
    }
    return nullptr;
}

const char* check_seal(const archive_source& file, const installer_file_layout& layout)
{
    if (!layout.sealed)
        return nullptr;
    uint64_t checksum = 0;
    // The sum stops at the logical end, which leaves out a certificate table, and skips the seal's
    // own checksum field, which cannot cover itself.
    if (!checksum_file(file, layout.logical_end, seal_exclusions(seal_checksum_offset(layout.seal), layout.pe),
                       &checksum))
        return "the file cannot be read";
    if (checksum != layout.seal.checksum)
        return "the seal's checksum does not match the file";
    return nullptr;
}

const char* check_code_page(const archive_source& file, const installer_file_layout& layout, uint32_t system_code_page)
{
    if (!layout.sealed || layout.seal.code_page == 0 || layout.seal.code_page == system_code_page)
        return nullptr;
    if (const char* reason = check_seal(file, layout))
        return reason;
    return OTHER_CODE_PAGE_REASON;
}
