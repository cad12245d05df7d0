// What the end-to-end scenarios pack into installers, and what the installer
// shows for it: its boxes (style, caption, text) and its status lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive_writer.h"

const unsigned DRIVE_QUESTION = 0x1023;
const unsigned CONFIRMATION = 0x1024;
const unsigned REMOVAL_ERROR = 0x1015;
const unsigned ERROR_NOTICE = 0x1010;

struct expected_box {
    unsigned style;
    std::string caption;
    std::string text;
    std::string answer;  // what the scenario presses
};

std::string caption_for(const archive_contents& contents);

expected_box current_drive_prompt(const archive_contents& contents, char drive, const std::string& answer);
expected_box other_drive_prompt(const archive_contents& contents, char drive, const std::string& answer);
expected_box confirmation_prompt(const archive_contents& contents, char drive, const std::string& answer);
expected_box corrupted_box();
expected_box removal_error(const archive_contents& contents, char drive, const std::string& path,
                           const std::string& answer);

std::string success_text(const archive_contents& contents);

archive_record record(const std::string& name, const std::string& data);

// A plain product: "Example" in \Product, two files, the last "new readme".
archive_contents example_product();
// Names above 0x7F in the ANSI code page: "Caf\xe9" in \Caf\xe9, with a
// recreate directory below it.
archive_contents ansi_product();

// The same records with their data in one zstd frame after the x86 branch
// filter, in the long window mkinstall --compress uses.
archive_contents compressed(archive_contents contents);

// Bytes that compress poorly, with a call or jump (E8, E9) every few bytes
// whose target the branch filter rewrites, or not: a call then straddles
// every boundary where the decoding hands the data over.
std::string varied_bytes(size_t size, uint32_t seed);

// Where the zstd frame of an installer file begins, its magic number looked
// for from stub_size on: std::string::npos when there is none.
size_t zstd_frame_start(const std::string& installer, size_t stub_size);
