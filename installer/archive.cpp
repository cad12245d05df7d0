#include "archive.h"

#include "state.h"

#include <cstring>

namespace {

const uint32_t LARGEST_INTEGER = 0x7FFFFFFF;

bool read_bounded_integer(FILE* stream, uint32_t* value)
{
    return read_archive_integer(stream, value) && *value <= LARGEST_INTEGER;
}

// Walks the records from the current position to the archive's end, seeking
// over their data, and comes back. Every length must stay inside the archive
// and the last record must end exactly at the trailer.
const char* check_records(int64_t archive_end)
{
    FILE* stream = installer_state.archive_stream;
    const long first_record = archive_position(stream);
    int64_t position = first_record;
    while (position < archive_end) {
        uint32_t name_length = 0;
        uint32_t data_length = 0;
        if (archive_end - position < 4 || !read_bounded_integer(stream, &name_length))
            return "a record's name length is damaged";
        if (name_length >= NAME_BUFFER_SIZE)
            return "a record's name is too long";
        position += 4 + static_cast<int64_t>(name_length);
        if (archive_end - position < 4 || !seek_archive(stream, static_cast<long>(position), SEEK_SET) ||
            !read_bounded_integer(stream, &data_length))
            return "a record's data length is damaged";
        position += 4 + static_cast<int64_t>(data_length);
        if (position > archive_end || !seek_archive(stream, static_cast<long>(position), SEEK_SET))
            return "a record runs past the end of the archive";
    }
    if (position != archive_end)
        return "the records do not end where the archive ends";
    if (!seek_archive(stream, first_record, SEEK_SET))
        return "the file cannot be read";
    return nullptr;
}

}  // namespace

bool read_archive_integer(FILE* stream, uint32_t* value)
{
    unsigned char bytes[4];
    if (fread(bytes, 1, 4, stream) != 4)
        return false;
    *value = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
             static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    return true;
}

bool read_archive_string(FILE* stream, char* buffer, size_t size)
{
    uint32_t length = 0;
    buffer[0] = '\0';
    if (!read_archive_integer(stream, &length) || length >= size)
        return false;
    if (fread(buffer, 1, length, stream) != length) {
        buffer[0] = '\0';
        return false;
    }
    buffer[length] = '\0';
    return true;
}

long archive_position(FILE* stream)
{
    return ftell(stream);
}

bool seek_archive(FILE* stream, long offset, int origin)
{
    return fseek(stream, offset, origin) == 0;
}

const char* load_archive()
{
    installer_state_record& state = installer_state;
    FILE* stream = state.archive_stream;

    if (!seek_archive(stream, 0, SEEK_END))
        return "the file cannot be read";
    const long actual_size = archive_position(stream);
    if (actual_size < 8 || actual_size > static_cast<long>(LARGEST_INTEGER))
        return "the file's size does not match its trailer";

    uint32_t trailer_size = 0;
    if (!seek_archive(stream, -4, SEEK_END) || !read_archive_integer(stream, &trailer_size) ||
        trailer_size != static_cast<uint32_t>(actual_size))
        return "the file's size does not match its trailer";

    uint32_t archive_length = 0;
    if (!seek_archive(stream, -8, SEEK_END) || !read_bounded_integer(stream, &archive_length) ||
        archive_length > static_cast<uint32_t>(actual_size - 8))
        return "the trailer's archive length is damaged";
    state.archive_length = static_cast<int32_t>(archive_length);
    state.archive_start = static_cast<int32_t>(actual_size - 8 - archive_length);
    const int64_t archive_end = static_cast<int64_t>(actual_size) - 8;

    uint32_t header_size = 0;
    if (!seek_archive(stream, state.archive_start, SEEK_SET) ||
        !read_archive_integer(stream, &header_size) || header_size != static_cast<uint32_t>(actual_size))
        return "the archive header's file size does not match the file";

    if (!read_archive_string(stream, state.product_name, sizeof state.product_name) ||
        !read_archive_string(stream, state.target_directory, sizeof state.target_directory) ||
        !read_archive_integer(stream, &state.recreate_flag))
        return "the archive header is damaged";
    if (state.recreate_flag == 1 &&
        !read_archive_string(stream, state.recreate_directory, sizeof state.recreate_directory))
        return "the archive header is damaged";
    if (archive_position(stream) > archive_end)
        return "the archive header runs past the end of the archive";

    if (const char* reason = check_records(archive_end))
        return reason;

    if (!is_safe_install_directory(state.target_directory))
        return "the target directory is not a safe place to empty";
    if (state.recreate_flag == 1 && !is_safe_install_directory(state.recreate_directory))
        return "the recreate directory is not a safe place to empty";
    return nullptr;
}

bool is_safe_install_directory(const char* path)
{
    if (strchr(path, ':'))
        return false;
    if (is_path_separator(path[0]) && is_path_separator(path[1]))
        return false;

    int named_components = 0;
    const char* component = path;
    for (;;) {
        const char* end = component;
        while (*end && !is_path_separator(*end))
            ++end;
        const size_t length = static_cast<size_t>(end - component);
        const bool current = length == 1 && component[0] == '.';
        if (length > 0 && !current) {
            // Windows drops trailing dots and spaces: "\Plotter." is
            // "\Plotter", which the prompt would not name.
            // This also refuses "..", "..." and the like.
            if (end[-1] == '.' || end[-1] == ' ')
                return false;
            ++named_components;
        }
        if (!*end)
            break;
        component = end + 1;
    }
    return named_components > 0;
}

bool archive_finished()
{
    const int64_t consumed =
        static_cast<int64_t>(archive_position(installer_state.archive_stream)) - installer_state.archive_start;
    return consumed == installer_state.archive_length;
}
