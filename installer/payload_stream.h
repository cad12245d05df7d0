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

// Begins decoding installer_state's compressed payload whole, its data
// dropped, on a second thread through a second handle on the installer's own
// file: started as soon as the archive is checked, it runs while the
// questions wait and while the removal list is built. Nothing for a stored
// payload.
void begin_payload_check();

// Ends the check begun above, waited for to its end when whole_frame, so
// that damage anywhere in the frame shows before anything is deleted, or
// stopped where it is (nothing will be deleted: the write pass finds the
// damage). Then starts decoding for the writing and waits for the first
// buffer: the decoder's window is then allocated, so that a lack of memory
// shows before anything is deleted too. One decoder at a time: the check's
// is freed first.
payload_stream_start start_payload_stream(bool whole_frame);

// The next of the records' data, in order: up to wanted bytes, at least one
// while the data lasts, valid until the next call. nullptr when the data
// ended early or the frame is damaged: the file changed after the check.
const unsigned char* take_payload_bytes(size_t wanted, size_t* taken);

// After the last record's data: whether the frame ended there, as checked.
bool payload_stream_ended_well();

// Stops the check's or the writing's decoding thread, wherever it is, and
// releases everything.
void stop_payload_stream();
