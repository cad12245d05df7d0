// Where the installer file's bytes come from, and the exact reads that the
// reader and the integrity checks (signature, seal) share: the installer's
// own file through the platform, a host file in mkinstall, memory in the
// tests and the fuzzer. Nothing here knows the archive's layout beyond its
// integers and counted strings (archive_format.h).
#pragma once

#include <cstddef>
#include <cstdint>

enum seek_origin { FROM_START, FROM_END };

struct archive_source {
    // Bytes read; fewer than asked at the end of the file or on an error.
    size_t (*read)(void* context, void* buffer, size_t size) = nullptr;
    bool (*seek)(void* context, int64_t offset, seek_origin origin) = nullptr;
    int64_t (*position)(void* context) = nullptr;  // -1 when unknown
    void* context = nullptr;
};

int64_t archive_position(const archive_source& source);
bool seek_archive(const archive_source& source, int64_t offset, seek_origin origin);

// Reads exactly size bytes; false when fewer came.
bool read_archive_bytes(const archive_source& source, void* buffer, size_t size);

// Reads exactly size bytes at offset from the start.
bool read_archive_at(const archive_source& source, int64_t offset, void* buffer, size_t size);

// False when the source ends before four bytes.
bool read_archive_integer(const archive_source& source, uint32_t* value);

// Reads a counted string and adds the terminating zero. Returns nullptr, or
// why not ("is cut short", "is too long for its buffer", "holds a zero
// byte"), the buffer then left empty.
const char* read_counted_string(const archive_source& source, char* buffer, size_t size);

// read_counted_string, told as success or failure.
bool read_archive_string(const archive_source& source, char* buffer, size_t size);
