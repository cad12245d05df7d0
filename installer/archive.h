// The installer's own archive: its file, opened through the platform and
// read through one read buffer as installer_state.archive_stream, and
// load_archive, which checks it and fills installer_state from its header.
#pragma once

#include <cstdint>

// Opens the installer's own file as installer_state.archive_stream; false
// when it cannot be opened. The installer keeps it open until it ends.
bool open_archive_stream();

// The open file under the stream (nullptr when none is open): the payload's
// decoder reads it through a reader of its own (platform_reopen_own_file).
struct own_file;
own_file* archive_own_file();

// The whole own file's size, signature included; -1 when it cannot be told.
int64_t own_file_size();

// Closes the stream, when one is open (for tests that start another run).
void close_archive_stream();

// Locates and checks the archive on installer_state.archive_stream
// (read_archive_header) and reads its header into installer_state.header, leaving
// the stream on the first record. Returns nullptr when the archive is sound,
// otherwise why it is not.
const char* load_archive();
