// Reading the archive appended to an installer file: the trailer, the header
// and the file records (archive_format.h). The reader works on any source of
// bytes and a header record of its own, so that mkinstall and the fuzzer use
// it as the installer does; load_archive (installer/archive.h) fills the
// installer's state record from it.
#pragma once

#include "archive_format.h"
#include "file_integrity.h"

#include <cstddef>
#include <cstdint>

enum seek_origin { FROM_START, FROM_END };

// Where the bytes come from: the installer's own file through the platform,
// a host file in mkinstall, memory in the fuzzer.
struct archive_source {
    // Bytes read; fewer than asked at the end of the file or on an error.
    size_t (*read)(void* context, void* buffer, size_t size) = nullptr;
    bool (*seek)(void* context, int64_t offset, seek_origin origin) = nullptr;
    int64_t (*position)(void* context) = nullptr;  // -1 when unknown
    void* context = nullptr;
};

// The space the records' files take on a disk, counted for every allocation
// unit from 512 bytes to 64 MiB: each file rounded up to whole units.
enum { SMALLEST_CLUSTER_SHIFT = 9, CLUSTER_SIZE_COUNT = 18 };
struct record_space {
    uint64_t bytes[CLUSTER_SIZE_COUNT] = {};
};

// The bytes that the records take on a disk with this allocation unit (one
// that is not a power of two counts as the next one).
uint64_t record_space_on_disk(const record_space& space, uint32_t cluster_size);

// The header, and where the archive lies in the file.
struct archive_header {
    int32_t archive_start = 0;
    int32_t archive_length = 0;
    char product_name[NAME_BUFFER_SIZE] = "";
    char target_directory[NAME_BUFFER_SIZE] = "";
    uint32_t recreate_flag = 0;
    char recreate_directory[RECREATE_BUFFER_SIZE] = "";
    installer_file_layout layout;  // logical end, signature, seal
    record_space space;            // of all the records, found by the record walk
};

// False when the source ends before four bytes.
bool read_archive_integer(const archive_source& source, uint32_t* value);

// Reads a counted string and adds the terminating zero. False, with the
// buffer left empty, when the count does not fit the buffer together with the
// terminator or the source ends early.
bool read_archive_string(const archive_source& source, char* buffer, size_t size);

// Reads exactly size bytes; false when fewer came.
bool read_archive_bytes(const archive_source& source, void* buffer, size_t size);

int64_t archive_position(const archive_source& source);
bool seek_archive(const archive_source& source, int64_t offset, seek_origin origin);

// Locates and checks the archive and reads its header, leaving the source on
// the first record. The archive ends at the file's logical end (before a
// signature's certificate table). Beyond the two size checks, every record
// is walked (its data seeked over), the directories are checked and a seal,
// when there is one, is checked against the whole file, so that a damaged or
// hostile file is refused before anything can be deleted. Returns nullptr
// when the archive is sound, otherwise why it is not.
const char* read_archive_header(const archive_source& source, archive_header* header);

// Whether the source, at a record's start, is at the archive's end.
bool archive_finished(const archive_source& source, const archive_header& header);
