// Installer files the installer must refuse, each with the reason its reader
// gives, and record names it must keep accepting. One table for every layer
// that reads an installer: the reader itself, install-cli (the corrupted box,
// nothing changed) and mkinstall --verify.
#pragma once

#include "archive_writer.h"

#include <string>
#include <vector>

// The installer every case starts from: "Plotter" into \Plotter, the
// records \Plotter\bin\plot.exe ("MZ plot") and \Plotter\empty.txt ("").
archive_contents sound_archive_contents();

struct refused_archive {
    const char* what;
    void (*change_contents)(archive_contents& contents);  // or nullptr
    void (*change_bytes)(std::string& bytes);             // after building; or nullptr
    const char* reason;                                   // as read_archive_header gives it
};
extern const std::vector<refused_archive> REFUSED_ARCHIVES;

// The installer file of a case, with TEST_STUB in front.
std::string refused_archive_bytes(const refused_archive& test);

// Records that stay allowed however odd they look: outside the target,
// relative, duplicated (the later wins), dotted, long components, device
// names. Each is added to the sound installer's records.
extern const std::vector<archive_record> ALLOWED_RECORDS;

// A zstd frame made by hand: a header of four bytes of content size and,
// when window is not 0, that window descriptor (otherwise a single segment,
// whose window is the content), then the data as one raw block.
std::string raw_zstd_frame(const std::string& data, uint64_t content_size, unsigned char window = 0);

// Compressed installers whose frame was made by hand, sealed as mkinstall
// would seal them: the reader refuses some before any prompt, the decoder
// the rest on its first block, before anything is deleted; a few are sound.
// Each starts from the sound installer's contents with a PAYLOAD_ZSTD
// payload (no filter: the frame holds the data as it is).
struct compressed_frame_case {
    const char* what;
    std::string (*frame)(const std::string& data);  // from the records' data joined
    const char* reason;                             // the reader's; nullptr when it accepts the file
    const char* damage;                             // then the decoder's; nullptr when it gives the data
};
extern const std::vector<compressed_frame_case> COMPRESSED_FRAMES;

// The records' data back to back, as a compressed payload holds it.
std::string joined_record_data(const archive_contents& contents);

// The same frame with the data in raw blocks of 128 KiB, the largest a
// block holds, the last one marked last.
std::string raw_zstd_blocks(const std::string& data, uint64_t content_size);

// The contents of every case, and the installer file of one (from other
// contents when given).
archive_contents compressed_frame_contents();
std::string compressed_frame_bytes(const compressed_frame_case& test);
std::string compressed_frame_bytes(const compressed_frame_case& test, const archive_contents& contents);
