// Feeds arbitrary installer files to the archive reader: it must never read
// or write out of bounds, and whatever it accepts must satisfy its promises.
// The names' code page is Windows-1252, as on a Western Windows.
#include "archive_reader.h"
#include "archive_stdio.h"
#include "code_page.h"
#include "name_rules.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!stream)
        return 0;
    const archive_source source = stdio_archive_source(stream);
    archive_header header;
    if (!read_archive_header(source, &header)) {
        // Accepted: the directories are safe, the strings terminated, and
        // every record can be read back within the archive, under a name
        // Windows writes as named.
        if (!is_safe_install_directory(header.target_directory))
            abort();
        // Names in another code page are never judged by this one's rules.
        const uint32_t recorded = header.layout.seal.code_page;
        if (recorded != 0 && recorded != code_page_number(name_code_page()))
            abort();
        if (has_recreate_directory(header.recreate_flag) && !is_safe_install_directory(header.recreate_directory))
            abort();
        record_header record;
        while (read_record_header(source, header, &record)) {
            if (record_name_problem(record.name) || lies_within(header.target_directory, record.name))
                abort();
            if (!skip_record_data(source, record))
                abort();
            if (archive_position(source) > header.archive_start + header.archive_length)
                abort();
        }
        if (record.damage || !archive_finished(source, header))
            abort();
    }
    fclose(stream);
    return 0;
}
