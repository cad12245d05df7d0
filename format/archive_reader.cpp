#include "archive_reader.h"

#include "name_rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool read_bounded_integer(const archive_source& source, uint32_t* value)
{
    return read_archive_integer(source, value) && *value <= ARCHIVE_LARGEST_INTEGER;
}

// A reason that names its subject, such as "the product name holds a zero
// byte". One at a time: the reader returns the first reason it finds.
char composed_reason[160];

const char* reason_about(const char* subject, const char* problem)
{
    snprintf(composed_reason, sizeof composed_reason, "%s %s", subject, problem);
    return composed_reason;
}

// Reads a counted string, terminated; why not, or nullptr. A zero byte
// inside would cut the string short of its stored length: "\Pro" + NUL
// would be taken for "\Pro".
const char* read_counted_string(const archive_source& source, char* buffer, size_t size)
{
    uint32_t length = 0;
    buffer[0] = '\0';
    if (!read_archive_integer(source, &length))
        return "is cut short";
    if (length >= size)
        return "is too long for its buffer";
    if (!read_archive_bytes(source, buffer, length)) {
        buffer[0] = '\0';
        return "is cut short";
    }
    buffer[length] = '\0';
    if (memchr(buffer, '\0', length)) {
        buffer[0] = '\0';
        return "holds a zero byte";
    }
    return nullptr;
}

// The records' names, kept while the records are walked, for the checks
// that compare them with each other and with the directories.
struct record_names {
    char* text = nullptr;  // names back to back, each terminated
    size_t text_used = 0;
    size_t text_capacity = 0;
    uint32_t* offsets = nullptr;  // where each name starts in text
    uint32_t count = 0;
    uint32_t capacity = 0;
};

bool grow(void** block, size_t* capacity, size_t needed, size_t unit)
{
    if (needed <= *capacity)
        return true;
    size_t grown = *capacity ? *capacity : 256;
    while (grown < needed)
        grown += grown / 2;
    void* moved = realloc(*block, grown * unit);
    if (!moved)
        return false;
    *block = moved;
    *capacity = grown;
    return true;
}

bool keep_name(record_names& names, const char* name)
{
    const size_t length = strlen(name) + 1;
    size_t capacity = names.capacity;
    if (!grow(reinterpret_cast<void**>(&names.text), &names.text_capacity, names.text_used + length, 1) ||
        !grow(reinterpret_cast<void**>(&names.offsets), &capacity, names.count + size_t{1}, sizeof(uint32_t)) ||
        names.text_used + length > UINT32_MAX)
        return false;
    names.capacity = static_cast<uint32_t>(capacity);
    memcpy(names.text + names.text_used, name, length);
    names.offsets[names.count++] = static_cast<uint32_t>(names.text_used);
    names.text_used += length;
    return true;
}

void release_names(record_names& names)
{
    free(names.text);
    free(names.offsets);
    names = record_names{};
}

// Each record's name on its own: one that Windows would not write as
// named is found now, before anything is deleted, not when it is written.
const char* check_record_name(const char* name)
{
    if (const char* problem = record_name_problem(name))
        return reason_about("a record's name", problem);
    return nullptr;
}

bool note_first_clash(record_clash clash, uint32_t, uint32_t, void* context)
{
    const char*& reason = *static_cast<const char**>(context);
    switch (clash) {
    case CLASH_SAME_FILE:
        return true;  // the later record wins, as it always has
    case CLASH_DIRECTORY_OF_RECORD:
        reason = "a record's name is a directory that another record's name needs";
        break;
    case CLASH_TARGET_DIRECTORY:
        reason = "a record's name is the target directory or one of its parents";
        break;
    case CLASH_RECREATE_DIRECTORY:
        reason = "a record's name is the recreate directory or one of its parents";
        break;
    }
    return false;
}

// The names against each other and against the directories the installer
// empties and fills: each file must be writable where a directory is not
// needed. One sort of the names, whatever their count.
const char* check_name_clashes(const record_names& names, const archive_header& header)
{
    const char** pointers = static_cast<const char**>(malloc(names.count * sizeof(const char*) + 1));
    uint32_t* order = static_cast<uint32_t*>(malloc(names.count * sizeof(uint32_t) + 1));
    const char* reason = nullptr;
    if (!pointers || !order) {
        reason = "there is not enough memory to check the records' names";
    } else {
        for (uint32_t index = 0; index < names.count; ++index)
            pointers[index] = names.text + names.offsets[index];
        find_record_clashes(pointers, names.count, header.target_directory,
                            header.recreate_flag == RECREATE_FLAG_PRESENT ? header.recreate_directory : nullptr, order,
                            note_first_clash, &reason);
    }
    free(pointers);
    free(order);
    return reason;
}

// Walks the records from the current position to the archive's end, reading
// their names and seeking over their data, and comes back. Every length must
// stay inside the archive, and the last record ends exactly at the trailer
// (a record begun is always finished or refused). Each name is checked, and
// kept in names.
void count_record_space(record_space& space, uint32_t data_length)
{
    for (int shift = 0; shift < CLUSTER_SIZE_COUNT; ++shift) {
        const uint64_t unit = uint64_t{1} << (SMALLEST_CLUSTER_SHIFT + shift);
        space.bytes[shift] += (data_length + unit - 1) / unit * unit;
    }
}

const char* check_records(const archive_source& source, int64_t archive_end, record_names& names, record_space& space)
{
    const int64_t first_record = archive_position(source);
    int64_t position = first_record;
    while (position < archive_end) {
        uint32_t name_length = 0;
        uint32_t data_length = 0;
        if (archive_end - position < ARCHIVE_INTEGER_SIZE || !read_bounded_integer(source, &name_length))
            return "a record's name length is damaged";
        if (name_length >= NAME_BUFFER_SIZE)
            return "a record's name is too long for its buffer";
        position += ARCHIVE_INTEGER_SIZE + static_cast<int64_t>(name_length);
        if (position > archive_end)
            return "a record's name runs past the end of the archive";
        char name[NAME_BUFFER_SIZE];
        if (!read_archive_bytes(source, name, name_length))
            return "the file cannot be read";
        name[name_length] = '\0';
        if (memchr(name, '\0', name_length))
            return "a record's name holds a zero byte";
        if (const char* reason = check_record_name(name))
            return reason;
        if (!keep_name(names, name))
            return "there is not enough memory to check the records' names";
        if (archive_end - position < ARCHIVE_INTEGER_SIZE || !read_bounded_integer(source, &data_length))
            return "a record's data length is damaged";
        position += ARCHIVE_INTEGER_SIZE + static_cast<int64_t>(data_length);
        if (position > archive_end || !seek_archive(source, position, FROM_START))
            return "a record's data runs past the end of the archive";
        count_record_space(space, data_length);
    }
    if (!seek_archive(source, first_record, FROM_START))
        return "the file cannot be read";
    return nullptr;
}

const char* check_records_and_names(const archive_source& source, int64_t archive_end, archive_header& header)
{
    record_names names;
    const char* reason = check_records(source, archive_end, names, header.space);
    if (!reason && !is_safe_install_directory(header.target_directory))
        reason = "the target directory is not a safe place to empty";
    if (!reason && header.recreate_flag == RECREATE_FLAG_PRESENT &&
        !is_safe_install_directory(header.recreate_directory))
        reason = "the recreate directory is not a safe place to empty";
    if (!reason)
        reason = check_name_clashes(names, header);
    release_names(names);
    return reason;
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
    return !read_counted_string(source, buffer, size);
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

    // Where the program image ends, before anything of the archive is taken in.
    if (const char* reason = find_seal(source, static_cast<uint32_t>(header->archive_start), &header->layout))
        return reason;

    uint32_t header_size = 0;
    if (!seek_archive(source, header->archive_start, FROM_START) || !read_archive_integer(source, &header_size) ||
        header_size != static_cast<uint32_t>(actual_size))
        return "the archive header's file size does not match the file";

    if (const char* problem = read_counted_string(source, header->product_name, sizeof header->product_name))
        return reason_about("the product name", problem);
    if (const char* problem = read_counted_string(source, header->target_directory, sizeof header->target_directory))
        return reason_about("the target directory", problem);
    if (!read_archive_integer(source, &header->recreate_flag))
        return "the archive header runs past the end of the archive";
    if (header->recreate_flag == RECREATE_FLAG_PRESENT) {
        if (const char* problem =
                read_counted_string(source, header->recreate_directory, sizeof header->recreate_directory))
            return reason_about("the recreate directory", problem);
    }
    if (archive_position(source) > archive_end)
        return "the archive header runs past the end of the archive";

    if (const char* reason = check_records_and_names(source, archive_end, *header))
        return reason;

    // Last, as it reads the whole file: the seal, when there is one.
    const int64_t first_record = archive_position(source);
    if (const char* reason = check_seal(source, header->layout))
        return reason;
    if (!seek_archive(source, first_record, FROM_START))
        return "the file cannot be read";
    return nullptr;
}

uint64_t record_space_on_disk(const record_space& space, uint32_t cluster_size)
{
    int shift = 0;
    while (shift + 1 < CLUSTER_SIZE_COUNT && (uint64_t{1} << (SMALLEST_CLUSTER_SHIFT + shift)) < cluster_size)
        ++shift;
    return space.bytes[shift];
}

bool archive_finished(const archive_source& source, const archive_header& header)
{
    return archive_position(source) - header.archive_start == header.archive_length;
}
