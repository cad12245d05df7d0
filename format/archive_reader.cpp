#include "archive_reader.h"

#include "code_page.h"
#include "format_memory.h"
#include "name_rules.h"
#include "payload.h"

#include <cstdio>
#include <cstring>

namespace {

bool read_bounded_integer(const archive_source& source, uint32_t* value)
{
    return read_archive_integer(source, value) && *value <= ARCHIVE_LARGEST_INTEGER;
}

// A reason that names its subject, such as "the product name holds a zero
// byte", composed in the header's reason buffer: the reader returns the
// first reason it finds.
const char* reason_about(archive_header& header, const char* subject, const char* problem)
{
    snprintf(header.reason, sizeof header.reason, "%s %s", subject, problem);
    return header.reason;
}

// The records' names, kept while the records are walked, for the checks
// that compare them with each other and with the directories.
struct record_names {
    char* text = nullptr;  // names back to back, each terminated
    size_t text_used = 0;
    size_t text_capacity = 0;
    uint32_t* offsets = nullptr;  // where each name starts in text
    size_t count = 0;
    size_t capacity = 0;
};

bool keep_name(record_names& names, const char* name)
{
    const size_t length = strlen(name) + 1;
    if (!grow_buffer(reinterpret_cast<void**>(&names.text), &names.text_capacity, names.text_used + length, 1,
                     UINT32_MAX) ||
        !grow_buffer(reinterpret_cast<void**>(&names.offsets), &names.capacity, names.count + 1, sizeof(uint32_t),
                     UINT32_MAX))
        return false;
    memcpy(names.text + names.text_used, name, length);
    names.offsets[names.count++] = static_cast<uint32_t>(names.text_used);
    names.text_used += length;
    return true;
}

void release_names(record_names& names)
{
    format_release(names.text);
    format_release(names.offsets);
    names = record_names{};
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
    const uint32_t count = static_cast<uint32_t>(names.count);
    const char** pointers = static_cast<const char**>(format_allocate(count * sizeof(const char*) + 1));
    uint32_t* order = static_cast<uint32_t*>(format_allocate(count * sizeof(uint32_t) + 1));
    const char* reason = nullptr;
    if (!pointers || !order) {
        reason = "there is not enough memory to check the records' names";
    } else {
        for (uint32_t index = 0; index < count; ++index)
            pointers[index] = names.text + names.offsets[index];
        find_record_clashes(pointers, count, header.target_directory,
                            has_recreate_directory(header.recreate_flag) ? header.recreate_directory : nullptr, order,
                            note_first_clash, &reason);
    }
    format_release(pointers);
    format_release(order);
    return reason;
}

void count_record_space(record_space& space, uint32_t data_length)
{
    for (int shift = 0; shift < CLUSTER_SIZE_COUNT; ++shift) {
        const uint64_t unit = uint64_t{1} << (SMALLEST_CLUSTER_SHIFT + shift);
        space.bytes[shift] += file_space_on_disk(data_length, unit);
    }
}

// Walks the records from the current position to the archive's end, seeking
// over their data, and comes back. Each name must be one Windows writes as
// named (found now, before anything is deleted, not when it is written), and
// is kept in names.
const char* check_records(const archive_source& source, archive_header& header, record_names& names)
{
    const int64_t first_record = archive_position(source);
    record_header record;
    while (read_record_header(source, header, &record)) {
        if (const char* problem = record_name_problem(record.name))
            return reason_about(header, "a record's name", problem);
        if (!keep_name(names, record.name))
            return "there is not enough memory to check the records' names";
        if (!skip_record_data(source, record))
            return "a record's data runs past the end of the archive";
        count_record_space(header.space, record.data_length);
        header.payload_size += record.data_length;
    }
    if (record.damage)
        return record.damage;
    if (is_compressed_payload(header.payload)) {
        const int64_t archive_end = static_cast<int64_t>(header.archive_start) + header.archive_length;
        if (const char* problem = check_payload_frame(source, header.records_end, archive_end, header.payload_size))
            return problem;
    }
    if (!seek_archive(source, first_record, FROM_START))
        return "the file cannot be read";
    return nullptr;
}

const char* check_records_and_names(const archive_source& source, archive_header& header)
{
    record_names names;
    const char* reason = check_records(source, header, names);
    if (!reason && !is_safe_install_directory(header.target_directory))
        reason = "the target directory is not a safe place to empty";
    if (!reason && has_recreate_directory(header.recreate_flag) &&
        !is_safe_install_directory(header.recreate_directory))
        reason = "the recreate directory is not a safe place to empty";
    if (!reason)
        reason = check_name_clashes(names, header);
    release_names(names);
    return reason;
}

// The header's strings, each named in the reason when it is refused.
const char* read_header_string(const archive_source& source, archive_header& header, const char* subject, char* buffer,
                               size_t size)
{
    if (const char* problem = read_counted_string(source, buffer, size))
        return reason_about(header, subject, problem);
    return nullptr;
}

}  // namespace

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
    if (const char* reason = check_code_page(source, header->layout, code_page_number(name_code_page())))
        return reason;

    uint32_t header_size = 0;
    if (!seek_archive(source, header->archive_start, FROM_START) || !read_archive_integer(source, &header_size) ||
        header_size != static_cast<uint32_t>(actual_size))
        return "the archive header's file size does not match the file";

    if (const char* reason =
            read_header_string(source, *header, "the product name", header->product_name, sizeof header->product_name))
        return reason;
    if (const char* reason = read_header_string(source, *header, "the target directory", header->target_directory,
                                                sizeof header->target_directory))
        return reason;
    if (!read_archive_integer(source, &header->recreate_flag))
        return "the archive header runs past the end of the archive";
    if (has_recreate_directory(header->recreate_flag)) {
        if (const char* reason = read_header_string(source, *header, "the recreate directory",
                                                    header->recreate_directory, sizeof header->recreate_directory))
            return reason;
    }
    if (archive_position(source) > archive_end)
        return "the archive header runs past the end of the archive";
    // A compressed archive's index of names and lengths ends where its
    // frame begins.
    header->payload = header->layout.sealed ? header->layout.seal.payload : PAYLOAD_STORED;
    header->records_end = archive_end;
    if (is_compressed_payload(header->payload)) {
        uint32_t index_length = 0;
        if (!read_bounded_integer(source, &index_length) ||
            archive_position(source) + static_cast<int64_t>(index_length) > archive_end)
            return "the index of the records runs past the end of the archive";
        header->records_end = archive_position(source) + index_length;
    }

    if (const char* reason = check_records_and_names(source, *header))
        return reason;

    // Last, as it reads the whole file: the seal, when there is one.
    const int64_t first_record = archive_position(source);
    if (const char* reason = check_seal(source, header->layout))
        return reason;
    if (!seek_archive(source, first_record, FROM_START))
        return "the file cannot be read";
    return nullptr;
}

uint64_t file_space_on_disk(uint64_t size, uint64_t cluster_size)
{
    return (size + cluster_size - 1) / cluster_size * cluster_size;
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
    return archive_position(source) == header.records_end;
}

// Every length must stay inside the archive, and the last record ends
// exactly at the trailer (at the index's end in a compressed archive): a
// record begun is always finished or refused.
bool read_record_header(const archive_source& source, const archive_header& header, record_header* record)
{
    *record = record_header{};
    const int64_t archive_end = header.records_end;
    int64_t position = archive_position(source);
    if (position >= archive_end)
        return false;
    uint32_t name_length = 0;
    if (archive_end - position < ARCHIVE_INTEGER_SIZE || !read_bounded_integer(source, &name_length)) {
        record->damage = "a record's name length is damaged";
        return false;
    }
    if (name_length >= NAME_BUFFER_SIZE) {
        record->damage = "a record's name is too long for its buffer";
        return false;
    }
    position += static_cast<int64_t>(counted_string_size(name_length));
    if (position > archive_end) {
        record->damage = "a record's name runs past the end of the archive";
        return false;
    }
    if (!read_archive_bytes(source, record->name, name_length)) {
        record->name[0] = '\0';
        record->damage = "the file cannot be read";
        return false;
    }
    record->name[name_length] = '\0';
    if (memchr(record->name, '\0', name_length)) {
        record->damage = "a record's name holds a zero byte";
        return false;
    }
    if (archive_end - position < ARCHIVE_INTEGER_SIZE || !read_bounded_integer(source, &record->data_length)) {
        record->damage = "a record's data length is damaged";
        return false;
    }
    record->data_start = position + ARCHIVE_INTEGER_SIZE;
    record->stored_length = is_compressed_payload(header.payload) ? 0 : record->data_length;
    if (record->data_start + record->stored_length > archive_end) {
        record->damage = "a record's data runs past the end of the archive";
        return false;
    }
    return true;
}

bool skip_record_data(const archive_source& source, const record_header& record)
{
    return seek_archive(source, record.data_start + record.stored_length, FROM_START);
}
