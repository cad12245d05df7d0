// The records' data of a compressed installer (seal version 3): one zstd
// frame after the index of names and lengths, holding every record's data
// back to back in the index's order, through the x86 branch filter first
// when the seal says so (x86_filter.h). The frame records its content size,
// which must be the records' lengths added up, and needs a window of at
// most 2^PAYLOAD_WINDOW_LOG_MAX bytes: what the installer holds in memory.
#pragma once

#include "byte_source.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    PAYLOAD_STORED = 0,    // each record's data follows its name (seals of versions 1 and 2, and no seal)
    PAYLOAD_ZSTD = 1,      // one zstd frame
    PAYLOAD_ZSTD_X86 = 2,  // one zstd frame of the data after the x86 branch filter
};
enum : unsigned { PAYLOAD_WINDOW_LOG_MAX = 27 };

inline bool is_compressed_payload(uint32_t payload)
{
    return payload == PAYLOAD_ZSTD || payload == PAYLOAD_ZSTD_X86;
}

// The frame at [start, end) of the source: a zstd frame whose header
// records content_size bytes and a window the installer can hold. Returns
// why not, or nullptr. The frame's blocks are read as they are decoded.
const char* check_payload_frame(const archive_source& source, int64_t start, int64_t end, uint64_t content_size);

// Decodes the frame at [start, end) of the source, which the decoder reads
// from start on, on its own: nothing else may move the source meanwhile.
struct payload_decoder;
// nullptr when there is not enough memory.
payload_decoder* open_payload_decoder(const archive_source& source, uint32_t payload, int64_t start, int64_t end,
                                      uint64_t content_size);
// The data's next bytes, in order, in buffer (at least PAYLOAD_READ_LEAST
// bytes large): as many as size, or four fewer when the filter waits for
// what follows them, and 0 once all of it has been read. When the frame is
// damaged, cut short, followed by other bytes, or holds another size than
// its header says, returns 0 with *damage saying so; *damage stays nullptr
// otherwise.
enum : size_t { PAYLOAD_READ_LEAST = 16 };
size_t read_payload(payload_decoder* decoder, void* buffer, size_t size, const char** damage);
// What *damage is when the decoder's window could not be allocated: no
// damage, and not the file's fault.
extern const char PAYLOAD_NO_MEMORY[];
void close_payload_decoder(payload_decoder* decoder);
