// The installer file's format (docs/FORMAT.md), in one place for everything
// that reads or writes it: the installer's reader, the archive writer,
// mkinstall and the fuzzer. Integers are 32-bit big-endian and stay below
// 2^31; strings are a count followed by that many bytes; the file ends with
// the archive length and the file size.
#pragma once

#include <cstdint>

// Every integer is read as a signed 32-bit value: lengths, sizes and the
// whole file stay at or below this.
constexpr uint32_t ARCHIVE_LARGEST_INTEGER = 0x7FFFFFFF;
constexpr uint32_t ARCHIVE_INTEGER_SIZE = 4;
constexpr uint32_t ARCHIVE_TRAILER_SIZE = 8;  // archive length, then file size
// Only exactly this value brings the recreate directory; any other means none.
constexpr uint32_t RECREATE_FLAG_PRESENT = 1;

inline bool has_recreate_directory(uint32_t recreate_flag)
{
    return recreate_flag == RECREATE_FLAG_PRESENT;
}

// The layout's sizes, in bytes. A counted string: its count, then its bytes.
constexpr uint64_t counted_string_size(uint64_t length)
{
    return ARCHIVE_INTEGER_SIZE + length;
}

// A file record: its name, then its data, each a counted string.
constexpr uint64_t record_size(uint64_t name_length, uint64_t data_length)
{
    return counted_string_size(name_length) + counted_string_size(data_length);
}

// The archive's header up to the first record: the file size copy, the
// product name, the target directory, the recreate flag and, when the flag
// brings it, the recreate directory.
constexpr uint64_t archive_header_size(uint64_t product_name_length, uint64_t target_length, bool recreate,
                                       uint64_t recreate_length)
{
    return ARCHIVE_INTEGER_SIZE + counted_string_size(product_name_length) + counted_string_size(target_length) +
           ARCHIVE_INTEGER_SIZE + (recreate ? counted_string_size(recreate_length) : 0);
}

// The installer's buffers, terminating zero included: every string must fit.
enum {
    NAME_BUFFER_SIZE = 1024,      // product name, target directory, record names, paths
    RECREATE_BUFFER_SIZE = 1025,  // recreate directory
};

inline uint32_t decode_archive_integer(const unsigned char bytes[ARCHIVE_INTEGER_SIZE])
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

inline void encode_archive_integer(uint32_t value, unsigned char bytes[ARCHIVE_INTEGER_SIZE])
{
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

// Drive-relative paths as the archive stores them: Windows takes a slash for
// a backslash as well.
inline bool is_path_separator(char c)
{
    return c == '\\' || c == '/';
}
