// Feeds arbitrary installer files to the archive reader: it must never read
// or write out of bounds, and whatever it accepts must satisfy its promises.
#include "archive_reader.h"
#include "archive_stdio.h"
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
        if (header.recreate_flag == RECREATE_FLAG_PRESENT && !is_safe_install_directory(header.recreate_directory))
            abort();
        char name[NAME_BUFFER_SIZE];
        while (!archive_finished(source, header)) {
            uint32_t length = 0;
            if (!read_archive_string(source, name, sizeof name) || !read_archive_integer(source, &length))
                abort();
            if (record_name_problem(name) || lies_within(header.target_directory, name))
                abort();
            if (!seek_archive(source, archive_position(source) + length, FROM_START))
                abort();
            if (archive_position(source) > header.archive_start + header.archive_length)
                abort();
        }
    }
    fclose(stream);
    return 0;
}
