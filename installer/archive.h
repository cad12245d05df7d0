// Reading the archive appended to the installer's own file: the trailer, the
// header and the file records. Integers are 32-bit big-endian and must stay
// below 2^31; strings are a count followed by that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// False when the stream ends before four bytes.
bool read_archive_integer(FILE* stream, uint32_t* value);

// Reads a counted string and adds the terminating zero. False, with the
// buffer left empty, when the count does not fit the buffer together with the
// terminator or the stream ends early.
bool read_archive_string(FILE* stream, char* buffer, size_t size);

long archive_position(FILE* stream);
bool seek_archive(FILE* stream, long offset, int origin);  // SEEK_SET or SEEK_END

// Locates and checks the archive on installer_state.archive_stream and reads
// its header into installer_state, leaving the stream on the first record.
// Beyond the two size checks, every record is walked (its data seeked over)
// and the directories are checked, so that a damaged or hostile file is
// refused before anything can be deleted. Returns nullptr when the archive
// is sound, otherwise why it is not.
const char* load_archive();

// Whether a directory may be emptied: not empty, not a drive root, no drive
// letter or other colon, no UNC or device prefix, no ".." component.
bool is_safe_install_directory(const char* path);

// Whether the stream, at a record's start, is at the archive's end.
bool archive_finished();
