#include "payload_stream.h"

#include "archive.h"
#include "archive_reader.h"
#include "payload.h"
#include "platform.h"
#include "state.h"

#include <atomic>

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
// costs one more decoding of the data, on its own thread from the archive's
// check on, so that it runs while the questions wait and the removal list
// is built. It shares the stream's file: the writing's decoder starts after
// it has ended.
struct payload_check {
    payload_decoder* decoder = nullptr;
    void* buffer = nullptr;
    platform_thread* thread = nullptr;
    const char* damage = nullptr;  // the thread's own until it is joined
    bool opened = false;
    bool unreadable = false;
    bool no_memory = false;
};

payload_check check;
std::atomic<bool> check_stopping{false};  // polled between buffers

void decode_whole_frame(void*)
{
    const char* damage = nullptr;
    while (!check_stopping.load(std::memory_order_relaxed) &&
           read_payload(check.decoder, check.buffer, SLOT_SIZE, &damage) != 0) {
    }
    check.damage = damage;
}

payload_decoder* open_decoder()
{
    const archive_header& header = installer_state.header;
    return open_payload_decoder(stream.source, header.payload, header.records_end,
                                static_cast<int64_t>(header.archive_start) + header.archive_length,
                                header.payload_size);
}

bool open_stream_file()
{
    if (!stream.file)
        stream.file = archive_own_file() ? platform_reopen_own_file(archive_own_file()) : nullptr;
    stream.source = archive_source{read_file, seek_file, file_position, stream.file};
    return stream.file != nullptr;
}

void open_check()
{
    check.opened = true;
    check.unreadable = !open_stream_file();
    if (check.unreadable)
        return;
    check.decoder = open_decoder();
    check.buffer = platform_allocate(SLOT_SIZE);
    check.no_memory = !check.decoder || !check.buffer;
}

// Ends the check, waited for to its end or stopped where it is, and frees
// its decoder: one window at a time. Without a thread of its own it decodes
// here, when waited for.
payload_stream_start end_payload_check(bool wait)
{
    if (check.thread) {
        check_stopping.store(!wait, std::memory_order_relaxed);
        platform_join_thread(check.thread);
    } else if (wait) {
        if (!check.opened)
            open_check();
        if (!check.unreadable && !check.no_memory)
            decode_whole_frame(nullptr);
    }
    const bool no_memory = check.no_memory || check.damage == PAYLOAD_NO_MEMORY;
    const bool damaged = check.unreadable || check.damage != nullptr;
    platform_release(check.buffer);
    close_payload_decoder(check.decoder);
    check = payload_check();
    return no_memory ? PAYLOAD_STREAM_NO_MEMORY : damaged ? PAYLOAD_STREAM_DAMAGED : PAYLOAD_STREAM_STARTED;
}

}  // namespace

void begin_payload_check()
{
    stop_payload_stream();
    if (!is_compressed_payload(installer_state.header.payload))
        return;
    open_check();
    check_stopping.store(false, std::memory_order_relaxed);
    if (!check.unreadable && !check.no_memory)
        check.thread = platform_start_thread(decode_whole_frame, nullptr);
}

payload_stream_start start_payload_stream(bool whole_frame)
{
    const payload_stream_start checked = end_payload_check(whole_frame);
    if (!open_stream_file()) {
        stop_payload_stream();
        return PAYLOAD_STREAM_DAMAGED;  // it was read a moment ago
    }
    if (whole_frame && checked != PAYLOAD_STREAM_STARTED) {
        stop_payload_stream();
        return checked;
    }
    stream.decoder = open_decoder();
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
    end_payload_check(false);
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
