// Reading the archive appended to an installer file: the trailer, the header
// and the file records (archive_format.h). The reader works on any source of
// bytes and a header record of its own, so that mkinstall and the fuzzer use
// it as the installer does; load_archive (installer/archive.h) reads the
// installer's own into its state record.
#pragma once

#include "archive_format.h"
#include "byte_source.h"
#include "file_integrity.h"

#include <cstddef>
#include <cstdint>

// The space the records' files take on a disk, counted for every allocation
// unit from 512 bytes to 64 MiB: each file rounded up to whole units.
enum { SMALLEST_CLUSTER_SHIFT = 9, CLUSTER_SIZE_COUNT = 18 };
struct record_space {
    uint64_t bytes[CLUSTER_SIZE_COUNT] = {};
};

// The bytes that the records take on a disk with this allocation unit (one
// that is not a power of two counts as the next one).
uint64_t record_space_on_disk(const record_space& space, uint32_t cluster_size);

// The bytes a file of this size takes on a disk: whole allocation units.
uint64_t file_space_on_disk(uint64_t size, uint64_t cluster_size);

// The header, and where the archive lies in the file.
struct archive_header {
    int32_t archive_start = 0;
    int32_t archive_length = 0;
    char product_name[NAME_BUFFER_SIZE] = "";
    char target_directory[NAME_BUFFER_SIZE] = "";
    uint32_t recreate_flag = 0;
    char recreate_directory[RECREATE_BUFFER_SIZE] = "";
    installer_file_layout layout;  // logical end, signature, seal
    uint32_t payload = 0;          // how the records' data is stored: the seal's (payload.h)
    int64_t records_end = 0;       // where the record walk ends: the archive's end, or a compressed one's index's
    uint64_t payload_size = 0;     // the records' data, all of it, found by the record walk
    record_space space;            // of all the records, found by the record walk
    char reason[160] = "";         // holds read_archive_header's reason when it names its subject
};

// Locates and checks the archive and reads its header, leaving the source on
// the first record. The archive ends at the file's logical end (before a
// signature's certificate table). Beyond the two size checks, every record
// is walked (its data seeked over), the directories are checked and a seal,
// when there is one, is checked against the whole file, so that a damaged or
// hostile file is refused before anything can be deleted. Returns nullptr
// when the archive is sound, otherwise why it is not: OTHER_CODE_PAGE_REASON
// (file_integrity.h) for a sound file whose recorded code page is not
// name_code_page()'s, which layout.seal.code_page then holds.
const char* read_archive_header(const archive_source& source, archive_header* header);

// Whether the source, at a record's start, is at the records' end: the
// archive's end, or in a compressed archive the index's.
bool archive_finished(const archive_source& source, const archive_header& header);

// One file record's header, as the record walk reads it.
struct record_header {
    char name[NAME_BUFFER_SIZE] = "";
    uint32_t data_length = 0;
    int64_t data_start = 0;        // where the data begins in the file; in a compressed archive, the next record
    uint32_t stored_length = 0;    // the bytes of the data there: data_length, or 0 when compressed
    const char* damage = nullptr;  // why the record cannot be read, or nullptr
};

// The one walk of the records. From the source at a record's start, reads
// its name and data length, leaving the source on its data (on the next
// record in a compressed archive's index), and returns true. Returns false
// at the records' end (damage nullptr) or when the record is damaged
// (damage says how): a length past the archive (the index) or of 2^31 or
// more, a name too long for its buffer or holding a zero byte, a short
// read. The name's Windows rules are the caller's (record_name_problem).
bool read_record_header(const archive_source& source, const archive_header& header, record_header* record);

// Leaves the source after the record's data; false when it cannot.
bool skip_record_data(const archive_source& source, const record_header& record);
