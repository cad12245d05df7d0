/*
 * Decompresses a single zstd frame in pieces of the size the caller asks for. check_payload_frame
 * judges the header alone, without decompressing. open_payload_decoder moves the source to the
 * frame's start once, so nothing else may move it between reads. read_payload then draws input
 * through decode_into and, for a filtered payload, lets x86_filter work in the caller's buffer,
 * keeping unfinished bytes for the next call. The decoder counts the compressed bytes unread and
 * the content bytes due, and both must be used up when the frame ends.
 */
#include "payload.h"

#include "format_memory.h"
#include "x86_filter.h"

#include <cstring>
#include <zstd.h>
#include <zstd_errors.h>

const char PAYLOAD_NO_MEMORY[] = "there is not enough memory to decompress the files";

namespace {

// A frame's header is at most 18 bytes.
const size_t FRAME_HEADER_LARGEST = 18;
const unsigned char ZSTD_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The window descriptor's byte: exponent in the high five bits, mantissa in
// the low three; a frame without it (single segment) needs a window of its
// content size.
const unsigned char SINGLE_SEGMENT_FLAG = 0x20;

// The window a frame needs, from its header (RFC 8878, 3.1.1.1).
uint64_t frame_window_size(const unsigned char* header, uint64_t content_size)
{
    const unsigned char descriptor = header[4];
    if (descriptor & SINGLE_SEGMENT_FLAG)
        return content_size;
    const unsigned char window = header[5];
    // A window byte of 0x5A has exponent 11 and mantissa 2: the base is 2 MiB, and two eighths of
    // it make 2.5 MiB.
    const uint64_t base = uint64_t{1} << (10 + (window >> 3));
    return base + base / 8 * (window & 7);
}

}  // namespace

const char* check_payload_frame(const archive_source& source, int64_t start, int64_t end, uint64_t content_size)
{
    // Zeroed, so that frame_window_size reads set bytes at 4 and 5 even when the frame is shorter
    // than that.
    unsigned char header[FRAME_HEADER_LARGEST] = {};
    const size_t available =
        end - start < static_cast<int64_t>(sizeof header) ? static_cast<size_t>(end - start) : sizeof header;
    // The range is tested before the read, as an end before start would have made available a huge
    // number.
    if (end <= start || !read_archive_at(source, start, header, available))
        return "the compressed data is cut short";
    if (available < sizeof ZSTD_MAGIC || memcmp(header, ZSTD_MAGIC, sizeof ZSTD_MAGIC) != 0)
        return "the compressed data is not a zstd frame";
    const unsigned long long recorded = ZSTD_getFrameContentSize(header, available);
    if (recorded == ZSTD_CONTENTSIZE_ERROR)
        return "the compressed data's frame header is damaged";
    // A frame that records no size gives ZSTD_CONTENTSIZE_UNKNOWN, a value near the top of 64
    // bits, and so fails this comparison too.
    if (recorded != content_size)
        return "the compressed data's size is not the records' lengths added up";
    // The same limit is set on the stream in open_payload_decoder; testing it here refuses the
    // file before any window is allocated.
    if (frame_window_size(header, content_size) > (uint64_t{1} << PAYLOAD_WINDOW_LOG_MAX))
        return "the compressed data needs more memory than the installer takes";
    return nullptr;
}

struct payload_decoder {
    archive_source source;
    ZSTD_DStream* stream;
    int64_t unread;  // compressed bytes not yet read from the source
    ZSTD_inBuffer input;
    unsigned char* input_buffer;
    size_t input_capacity;
    bool filtered;
    x86_filter_state filter;
    // Room for four bytes, so the filter may never leave more than that unfinished.
    unsigned char held[4];  // decoded, but not yet restored by the filter
    size_t held_count;
    uint64_t content_left;  // decoded bytes still to come
    bool frame_ended;
};

payload_decoder* open_payload_decoder(const archive_source& source, uint32_t payload, int64_t start, int64_t end,
                                      uint64_t content_size)
{
    payload_decoder* decoder = static_cast<payload_decoder*>(format_allocate(sizeof(payload_decoder)));
    if (!decoder)
        return nullptr;
    // The pointers must be null before the first failure, as close_payload_decoder frees whatever
    // it finds in them.
    memset(static_cast<void*>(decoder), 0, sizeof *decoder);
    decoder->source = source;
    decoder->unread = end - start;
    decoder->filtered = payload == PAYLOAD_ZSTD_X86;
    decoder->filter = x86_filter_state{};
    decoder->content_left = content_size;
    decoder->input_capacity = ZSTD_DStreamInSize();
    decoder->input_buffer = static_cast<unsigned char*>(format_allocate(decoder->input_capacity));
    decoder->stream = ZSTD_createDStream();
    // The stream is tested before a parameter is set on it. A failed seek gives nullptr just as
    // missing memory does.
    if (!decoder->input_buffer || !decoder->stream ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder->stream, ZSTD_d_windowLogMax, PAYLOAD_WINDOW_LOG_MAX)) ||
        !seek_archive(source, start, FROM_START)) {
        close_payload_decoder(decoder);
        return nullptr;
    }
    // Size and position both 0 count as used up, which makes decode_into read from the source on
    // its first pass.
    decoder->input = ZSTD_inBuffer{decoder->input_buffer, 0, 0};
    return decoder;
}

void close_payload_decoder(payload_decoder* decoder)
{
    if (!decoder)
        return;
    ZSTD_freeDStream(decoder->stream);
    format_release(decoder->input_buffer);
    format_release(decoder);
}

namespace {

// Decodes into output until it is full or the frame has ended; false with
// *damage when the compressed data cannot be what mkinstall wrote.
bool decode_into(payload_decoder& decoder, ZSTD_outBuffer& output, const char** damage)
{
    while (output.pos < output.size && !decoder.frame_ended) {
        // Reads only once zstd has taken all the input, since the buffer is overwritten from its
        // start, and never more than unread, so that bytes after the payload stay untouched.
        if (decoder.input.pos == decoder.input.size && decoder.unread > 0) {
            const size_t wanted = decoder.unread < static_cast<int64_t>(decoder.input_capacity)
                                      ? static_cast<size_t>(decoder.unread)
                                      : decoder.input_capacity;
            if (!read_archive_bytes(decoder.source, decoder.input_buffer, wanted)) {
                *damage = "the compressed data cannot be read";
                return false;
            }
            decoder.unread -= static_cast<int64_t>(wanted);
            decoder.input = ZSTD_inBuffer{decoder.input_buffer, wanted, 0};
        }
        const size_t before = output.pos;
        const size_t result = ZSTD_decompressStream(decoder.stream, &output, &decoder.input);
        if (ZSTD_isError(result)) {
            *damage = ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? PAYLOAD_NO_MEMORY
                                                                                : "the compressed data is damaged";
            return false;
        }
        // Tested before the subtraction below, which would wrap, the count being unsigned.
        if (output.pos - before > decoder.content_left) {
            *damage = "the compressed data holds more than the records";
            return false;
        }
        decoder.content_left -= output.pos - before;
        // Zero means the frame is decoded and flushed completely. Otherwise, a call that gave no
        // output with no input left anywhere can never get further, and the loop would not end.
        if (result == 0) {
            decoder.frame_ended = true;
        } else if (output.pos == before && decoder.input.pos == decoder.input.size && decoder.unread == 0) {
            *damage = "the compressed data is cut short";
            return false;
        }
    }
    // The end can also show in a later call than the last content byte, when the output was full
    // before zstd reported it; the totals are compared whenever it is known.
    if (decoder.frame_ended &&
        (decoder.content_left != 0 || decoder.unread != 0 || decoder.input.pos != decoder.input.size)) {
        *damage = decoder.content_left != 0 ? "the compressed data holds less than the records"
                                            : "other bytes follow the compressed data";
        return false;
    }
    return true;
}

}  // namespace

size_t read_payload(payload_decoder* decoder, void* buffer, size_t size, const char** damage)
{
    *damage = nullptr;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // Bytes held from the last call go first, so size must be larger than held_count; with no room
    // beyond them decode_into would decode nothing.
    memcpy(out, decoder->held, decoder->held_count);
    ZSTD_outBuffer output{out, size, decoder->held_count};
    decoder->held_count = 0;
    // Returns 0 as an empty read does; *damage tells the two apart.
    if (!decode_into(*decoder, output, damage))
        return 0;
    if (!decoder->filtered)
        return output.pos;
    // With 1000 bytes in the buffer and 997 ready, 3 are held, and the next call decodes from
    // position 3. frame_ended tells the filter whether more bytes can follow.
    const size_t ready = x86_filter(&decoder->filter, out, output.pos, true, decoder->frame_ended);
    decoder->held_count = output.pos - ready;
    memcpy(decoder->held, out + ready, decoder->held_count);
    return ready;
}
