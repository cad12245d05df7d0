#include "archive.h"

#include "name_rules.h"

#include <cstring>

namespace {

bool read_bounded_integer(const archive_source& source, uint32_t* value)
{
    return read_archive_integer(source, value) && *value <= ARCHIVE_LARGEST_INTEGER;
}

// Walks the records from the current position to the archive's end, seeking
// over their data, and comes back. Every length must stay inside the archive
// and the last record must end exactly at the trailer.
const char* check_records(const archive_source& source, int64_t archive_end)
{
    const int64_t first_record = archive_position(source);
    int64_t position = first_record;
    while (position < archive_end) {
        uint32_t name_length = 0;
        uint32_t data_length = 0;
        if (archive_end - position < ARCHIVE_INTEGER_SIZE || !read_bounded_integer(source, &name_length))
            return "a record's name length is damaged";
        if (name_length >= NAME_BUFFER_SIZE)
            return "a record's name is too long";
        position += ARCHIVE_INTEGER_SIZE + static_cast<int64_t>(name_length);
        if (archive_end - position < ARCHIVE_INTEGER_SIZE || !seek_archive(source, position, FROM_START) ||
            !read_bounded_integer(source, &data_length))
            return "a record's data length is damaged";
        position += ARCHIVE_INTEGER_SIZE + static_cast<int64_t>(data_length);
        if (position > archive_end || !seek_archive(source, position, FROM_START))
            return "a record runs past the end of the archive";
    }
    if (position != archive_end)
        return "the records do not end where the archive ends";
    if (!seek_archive(source, first_record, FROM_START))
        return "the file cannot be read";
    return nullptr;
}

}  // namespace

bool read_archive_integer(const archive_source& source, uint32_t* value)
{
    unsigned char bytes[ARCHIVE_INTEGER_SIZE];
    if (!read_archive_bytes(source, bytes, sizeof bytes))
        return false;
    *value = decode_archive_integer(bytes);
    return true;
}

bool read_archive_string(const archive_source& source, char* buffer, size_t size)
{
    uint32_t length = 0;
    buffer[0] = '\0';
    if (!read_archive_integer(source, &length) || length >= size)
        return false;
    if (!read_archive_bytes(source, buffer, length)) {
        buffer[0] = '\0';
        return false;
    }
    buffer[length] = '\0';
    return true;
}

bool read_archive_bytes(const archive_source& source, void* buffer, size_t size)
{
    return source.read(source.context, buffer, size) == size;
}

int64_t archive_position(const archive_source& source)
{
    return source.position(source.context);
}

bool seek_archive(const archive_source& source, int64_t offset, seek_origin origin)
{
    return source.seek(source.context, offset, origin);
}

const char* read_archive_header(const archive_source& source, archive_header* header)
{
    *header = archive_header{};
    if (!seek_archive(source, 0, FROM_END))
        return "the file cannot be read";
    const int64_t file_size = archive_position(source);
    if (file_size < ARCHIVE_TRAILER_SIZE || file_size > ARCHIVE_LARGEST_INTEGER)
        return "the file's size does not match its trailer";
    // A signed file ends in a certificate table; the archive ends before it.
    if (const char* reason = find_logical_end(source, static_cast<uint32_t>(file_size), &header->layout))
        return reason;
    const int64_t actual_size = header->layout.logical_end;

    uint32_t trailer_size = 0;
    if (actual_size < ARCHIVE_TRAILER_SIZE || !seek_archive(source, actual_size - 4, FROM_START) ||
        !read_archive_integer(source, &trailer_size) || trailer_size != static_cast<uint32_t>(actual_size))
        return "the file's size does not match its trailer";

    const int64_t archive_end = actual_size - ARCHIVE_TRAILER_SIZE;
    uint32_t archive_length = 0;
    if (!seek_archive(source, archive_end, FROM_START) || !read_bounded_integer(source, &archive_length) ||
        archive_length > archive_end)
        return "the trailer's archive length is damaged";
    header->archive_length = static_cast<int32_t>(archive_length);
    header->archive_start = static_cast<int32_t>(archive_end - archive_length);

    uint32_t header_size = 0;
    if (!seek_archive(source, header->archive_start, FROM_START) || !read_archive_integer(source, &header_size) ||
        header_size != static_cast<uint32_t>(actual_size))
        return "the archive header's file size does not match the file";

    if (!read_archive_string(source, header->product_name, sizeof header->product_name) ||
        !read_archive_string(source, header->target_directory, sizeof header->target_directory) ||
        !read_archive_integer(source, &header->recreate_flag))
        return "the archive header is damaged";
    if (header->recreate_flag == RECREATE_FLAG_PRESENT &&
        !read_archive_string(source, header->recreate_directory, sizeof header->recreate_directory))
        return "the archive header is damaged";
    if (archive_position(source) > archive_end)
        return "the archive header runs past the end of the archive";

    if (const char* reason = check_records(source, archive_end))
        return reason;

    if (!is_safe_install_directory(header->target_directory))
        return "the target directory is not a safe place to empty";
    if (header->recreate_flag == RECREATE_FLAG_PRESENT && !is_safe_install_directory(header->recreate_directory))
        return "the recreate directory is not a safe place to empty";

    // Last, as it reads the whole file: the seal, when there is one.
    const int64_t first_record = archive_position(source);
    if (const char* reason = check_seal(source, static_cast<uint32_t>(header->archive_start), &header->layout))
        return reason;
    if (!seek_archive(source, first_record, FROM_START))
        return "the file cannot be read";
    return nullptr;
}

bool archive_finished(const archive_source& source, const archive_header& header)
{
    return archive_position(source) - header.archive_start == header.archive_length;
}
