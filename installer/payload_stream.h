// A compressed payload's data for the write pass, decoded on a second thread
// a few buffers ahead of the writing: decoding and writing each take about
// as long, and together they take no longer than the slower of the two.
#pragma once

#include <cstddef>

enum payload_stream_start {
    PAYLOAD_STREAM_STARTED,
    PAYLOAD_STREAM_NO_MEMORY,  // for the decoder's window: nothing was decoded
    PAYLOAD_STREAM_DAMAGED,    // the frame cannot be decoded whole
};

// Decodes installer_state's compressed payload whole once, through a second
// handle on the installer's own file, so that damage anywhere in it shows
// before anything is deleted; then starts decoding it for the writing and
// waits for the first buffer: the decoder's window is then allocated, so
// that a lack of memory shows before anything is deleted too.
payload_stream_start start_payload_stream();

// The next of the records' data, in order: up to wanted bytes, at least one
// while the data lasts, valid until the next call. nullptr when the data
// ended early or the frame is damaged: the file changed after the check.
const unsigned char* take_payload_bytes(size_t wanted, size_t* taken);

// After the last record's data: whether the frame ended there, as checked.
bool payload_stream_ended_well();

// Stops the decoding thread, wherever it is, and releases everything.
void stop_payload_stream();
