/*
 * Serves the installer's own file to the archive reader through a table of callbacks, with one
 * read buffer between them and the platform. open_archive_stream resets the shared state and
 * installs the callbacks; load_archive and own_file_size then work on that stream until
 * close_archive_stream clears it. A seek from the start merely records where the next read begins,
 * and the platform's file is moved once a read finds nothing buffered there.
 */
#include "archive.h"

#include "archive_reader.h"
#include "platform.h"
#include "state.h"

#include <cstring>

namespace {

// Small reads (integers, names) and short seeks over small records are
// served from here; a read as large as the buffer goes straight to the
// platform.
const size_t READ_BUFFER_SIZE = 65536;

// The two positions part as soon as the buffer is filled: reading 4 bytes at the start of a long
// file leaves position at 4 and file_position at 65536. The buffered range runs from buffer_start
// up to, but not including, buffer_start + buffer_fill.
struct buffered_own_file {
    own_file* file = nullptr;
    int64_t file_position = 0;  // where the platform's next read starts
    int64_t position = 0;       // where the reader's next read starts
    int64_t buffer_start = 0;   // file offset of buffer[0]
    size_t buffer_fill = 0;
    unsigned char buffer[READ_BUFFER_SIZE];
};

buffered_own_file own;

bool move_file_to(buffered_own_file& file, int64_t position)
{
    if (file.file_position == position)
        return true;
    if (!platform_seek(file.file, position, false))
        return false;
    file.file_position = position;
    return true;
}

// A result below size means that the file ended or that a seek failed; the bytes counted are in
// place either way.
size_t read_own(void* context, void* destination, size_t size)
{
    buffered_own_file& file = *static_cast<buffered_own_file*>(context);
    unsigned char* out = static_cast<unsigned char*>(destination);
    size_t done = 0;
    while (done < size) {
        const int64_t buffer_end = file.buffer_start + static_cast<int64_t>(file.buffer_fill);
        if (file.position >= file.buffer_start && file.position < buffer_end) {
            const size_t offset = static_cast<size_t>(file.position - file.buffer_start);
            const size_t available = file.buffer_fill - offset;
            const size_t count = size - done < available ? size - done : available;
            memcpy(out + done, file.buffer + offset, count);
            done += count;
            file.position += static_cast<int64_t>(count);
            continue;
        }
        if (!move_file_to(file, file.position))
            break;
        // The buffer keeps its contents and range here, so a later seek back into that range is
        // still served from memory.
        if (size - done >= READ_BUFFER_SIZE) {
            const size_t count = platform_read(file.file, out + done, size - done);
            file.file_position += static_cast<int64_t>(count);
            file.position += static_cast<int64_t>(count);
            done += count;
            break;  // all of it, or the file ended
        }
        file.buffer_start = file.position;
        file.buffer_fill = platform_read(file.file, file.buffer, READ_BUFFER_SIZE);
        file.file_position += static_cast<int64_t>(file.buffer_fill);
        if (file.buffer_fill == 0)
            break;
    }
    return done;
}

bool seek_own(void* context, int64_t offset, seek_origin origin)
{
    buffered_own_file& file = *static_cast<buffered_own_file*>(context);
    if (origin == FROM_START) {
        if (offset < 0)
            return false;
        file.position = offset;  // the platform follows at the next read
        return true;
    }
    if (!platform_seek(file.file, offset, true))
        return false;
    const int64_t position = platform_position(file.file);
    if (position < 0)
        return false;
    file.file_position = file.position = position;
    return true;
}

int64_t position_own(void* context)
{
    return static_cast<buffered_own_file*>(context)->position;
}

}  // namespace

// Measured by seeking to the end and back. A failed return also gives -1, since the next read
// would start at the wrong place.
int64_t own_file_size()
{
    const archive_source& stream = installer_state.archive_stream;
    const int64_t position = archive_position(stream);
    if (position < 0 || !seek_archive(stream, 0, FROM_END))
        return -1;
    const int64_t end = archive_position(stream);
    return seek_archive(stream, position, FROM_START) ? end : -1;
}

bool open_archive_stream()
{
    own_file* file = platform_open_own_file(installer_state.run.options.uninstall);
    if (!file)
        return false;
    own.file = file;
    own.file_position = own.position = own.buffer_start = 0;
    // An empty range keeps bytes buffered from an earlier file from being served as this one's.
    own.buffer_fill = 0;
    archive_source& stream = installer_state.archive_stream;
    stream.read = read_own;
    stream.seek = seek_own;
    stream.position = position_own;
    stream.context = &own;
    return true;
}

own_file* archive_own_file()
{
    return own.file;
}

void close_archive_stream()
{
    if (own.file)
        platform_close_own_file(own.file);
    own.file = nullptr;
    installer_state.archive_stream = archive_source{};
}

const char* load_archive()
{
    return read_archive_header(installer_state.archive_stream, &installer_state.header);
}
