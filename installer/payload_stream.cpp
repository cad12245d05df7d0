#include "payload_stream.h"

#include "archive.h"
#include "archive_reader.h"
#include "payload.h"
#include "platform.h"
#include "state.h"

namespace {

// Four buffers of 1 MiB: the decoder runs up to three ahead of the writing,
// each large enough that handing one over costs nothing next to filling it.
enum : size_t { SLOT_COUNT = 4, SLOT_SIZE = 1 << 20 };

struct payload_slot {
    unsigned char* data = nullptr;
    size_t size = 0;
    bool last = false;              // the data ends with this one, or fails
    const char* problem = nullptr;  // why it failed
};

struct payload_stream {
    own_file* file = nullptr;
    archive_source source;
    payload_decoder* decoder = nullptr;
    payload_slot slots[SLOT_COUNT];
    platform_semaphore* free_slots = nullptr;
    platform_semaphore* filled_slots = nullptr;
    platform_thread* thread = nullptr;
    volatile bool stopping = false;  // read by the thread after a wait, which orders it
    size_t produced = 0;             // slots the thread has filled: its own
    size_t consumed = 0;             // slots the writing has taken: the writing's own
    payload_slot* current = nullptr;
    size_t current_offset = 0;
};

payload_stream stream;

size_t read_file(void* context, void* buffer, size_t size)
{
    return platform_read(static_cast<own_file*>(context), buffer, size);
}

bool seek_file(void* context, int64_t offset, seek_origin origin)
{
    return platform_seek(static_cast<own_file*>(context), offset, origin == FROM_END);
}

int64_t file_position(void* context)
{
    return platform_position(static_cast<own_file*>(context));
}

// Fills one slot, whole unless the data ends or fails there.
void fill_slot(payload_slot& slot)
{
    slot.size = 0;
    slot.problem = nullptr;
    for (;;) {
        const size_t got = read_payload(stream.decoder, slot.data + slot.size, SLOT_SIZE - slot.size, &slot.problem);
        slot.size += got;
        if (got == 0) {
            slot.last = true;
            return;
        }
        if (SLOT_SIZE - slot.size < PAYLOAD_READ_LEAST)
            return;
    }
}

void decode_ahead(void*)
{
    for (;;) {
        platform_wait_semaphore(stream.free_slots);
        if (stream.stopping)
            return;
        payload_slot& slot = stream.slots[stream.produced % SLOT_COUNT];
        fill_slot(slot);
        ++stream.produced;
        platform_post_semaphore(stream.filled_slots);
        if (slot.last)
            return;
    }
}

bool allocate_stream()
{
    for (payload_slot& slot : stream.slots)
        if (!(slot.data = static_cast<unsigned char*>(platform_allocate(SLOT_SIZE))))
            return false;
    stream.free_slots = platform_create_semaphore(SLOT_COUNT);
    stream.filled_slots = platform_create_semaphore(0);
    return stream.free_slots && stream.filled_slots;
}

// The slot the writing takes from next, waited for.
payload_slot& next_filled_slot()
{
    platform_wait_semaphore(stream.filled_slots);
    payload_slot& slot = stream.slots[stream.consumed % SLOT_COUNT];
    ++stream.consumed;
    return slot;
}

void hand_back(payload_slot& slot)
{
    if (!slot.last)
        platform_post_semaphore(stream.free_slots);
}

// The whole frame decoded once and the data dropped: damage anywhere in it
// (a block past the first buffers, a bad content checksum, trailing bytes)
// shows before anything is deleted, as mkinstall --verify finds it. It
// costs one more decoding of the data, which the writing then repeats.
payload_stream_start decode_whole_frame(const archive_header& header)
{
    payload_decoder* decoder =
        open_payload_decoder(stream.source, header.payload, header.records_end,
                             static_cast<int64_t>(header.archive_start) + header.archive_length, header.payload_size);
    void* buffer = platform_allocate(SLOT_SIZE);
    const char* damage = nullptr;
    if (decoder && buffer)
        while (read_payload(decoder, buffer, SLOT_SIZE, &damage) != 0) {
        }
    const bool no_memory = !decoder || !buffer || damage == PAYLOAD_NO_MEMORY;
    platform_release(buffer);
    close_payload_decoder(decoder);
    return no_memory ? PAYLOAD_STREAM_NO_MEMORY : damage ? PAYLOAD_STREAM_DAMAGED : PAYLOAD_STREAM_STARTED;
}

}  // namespace

payload_stream_start start_payload_stream()
{
    const archive_header& header = installer_state.header;
    stream = payload_stream();
    stream.file = archive_own_file() ? platform_reopen_own_file(archive_own_file()) : nullptr;
    if (!stream.file)
        return PAYLOAD_STREAM_DAMAGED;  // it was read a moment ago
    stream.source = archive_source{read_file, seek_file, file_position, stream.file};
    const payload_stream_start whole = decode_whole_frame(header);
    if (whole != PAYLOAD_STREAM_STARTED) {
        stop_payload_stream();
        return whole;
    }
    stream.decoder =
        open_payload_decoder(stream.source, header.payload, header.records_end,
                             static_cast<int64_t>(header.archive_start) + header.archive_length, header.payload_size);
    if (!stream.decoder || !allocate_stream()) {
        stop_payload_stream();
        return PAYLOAD_STREAM_NO_MEMORY;
    }
    stream.thread = platform_start_thread(decode_ahead, nullptr);
    if (!stream.thread) {
        stop_payload_stream();
        return PAYLOAD_STREAM_NO_MEMORY;
    }
    payload_slot& first = next_filled_slot();
    stream.current = &first;
    stream.current_offset = 0;
    if (first.problem) {
        const bool no_memory = first.problem == PAYLOAD_NO_MEMORY;
        stop_payload_stream();
        return no_memory ? PAYLOAD_STREAM_NO_MEMORY : PAYLOAD_STREAM_DAMAGED;
    }
    return PAYLOAD_STREAM_STARTED;
}

const unsigned char* take_payload_bytes(size_t wanted, size_t* taken)
{
    *taken = 0;
    while (stream.current && stream.current_offset == stream.current->size) {
        if (stream.current->last)
            return nullptr;
        hand_back(*stream.current);
        stream.current = &next_filled_slot();
        stream.current_offset = 0;
    }
    if (!stream.current)
        return nullptr;
    // The bytes decoded before a failure are sound; the failure ends the slot.
    const size_t available = stream.current->size - stream.current_offset;
    *taken = wanted < available ? wanted : available;
    const unsigned char* bytes = stream.current->data + stream.current_offset;
    stream.current_offset += *taken;
    return bytes;
}

bool payload_stream_ended_well()
{
    size_t taken = 0;
    take_payload_bytes(1, &taken);
    return taken == 0 && stream.current && stream.current->last && !stream.current->problem;
}

void stop_payload_stream()
{
    if (stream.thread) {
        stream.stopping = true;
        // Wakes the thread wherever it waits; a slot it is filling ends first.
        for (size_t count = 0; count < SLOT_COUNT; ++count)
            platform_post_semaphore(stream.free_slots);
        platform_join_thread(stream.thread);
    }
    close_payload_decoder(stream.decoder);
    if (stream.free_slots)
        platform_destroy_semaphore(stream.free_slots);
    if (stream.filled_slots)
        platform_destroy_semaphore(stream.filled_slots);
    for (payload_slot& slot : stream.slots)
        platform_release(slot.data);
    if (stream.file)
        platform_close_own_file(stream.file);
    stream = payload_stream();
}
