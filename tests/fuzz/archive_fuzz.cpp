// Feeds arbitrary installer files to the archive reader: it must never read
// or write out of bounds, and whatever it accepts must satisfy its promises.
#include "archive.h"
#include "state.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!stream)
        return 0;
    installer_state = installer_state_record{};
    installer_state.archive_stream = stream;
    if (!load_archive()) {
        // Accepted: the directories are safe, the strings terminated, and
        // every record can be read back within the archive.
        if (!is_safe_install_directory(installer_state.target_directory))
            abort();
        char name[NAME_BUFFER_SIZE];
        while (!archive_finished()) {
            uint32_t length = 0;
            if (!read_archive_string(stream, name, sizeof name) || !read_archive_integer(stream, &length))
                abort();
            if (fseek(stream, static_cast<long>(length), SEEK_CUR) != 0)
                abort();
            if (archive_position(stream) > installer_state.archive_start + installer_state.archive_length)
                abort();
        }
    }
    fclose(stream);
    return 0;
}
