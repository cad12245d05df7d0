/*
 * Puts exact reads on top of a source's three callbacks, which hold the current position between
 * calls. A read that brings fewer bytes than asked counts as a failure, and integers and counted
 * strings are built on that rule.
 */
#include "byte_source.h"

#include "archive_format.h"

#include <cstring>

int64_t archive_position(const archive_source& source)
{
    return source.position(source.context);
}

bool seek_archive(const archive_source& source, int64_t offset, seek_origin origin)
{
    return source.seek(source.context, offset, origin);
}

bool read_archive_bytes(const archive_source& source, void* buffer, size_t size)
{
    return source.read(source.context, buffer, size) == size;
}

bool read_archive_at(const archive_source& source, int64_t offset, void* buffer, size_t size)
{
    return seek_archive(source, offset, FROM_START) && read_archive_bytes(source, buffer, size);
}

bool read_archive_integer(const archive_source& source, uint32_t* value)
{
    unsigned char bytes[ARCHIVE_INTEGER_SIZE];
    if (!read_archive_bytes(source, bytes, sizeof bytes))
        return false;
    *value = decode_archive_integer(bytes);
    return true;
}

// A zero byte inside would cut the string short of its stored length:
// "\Pro" + NUL would be taken for "\Pro".
const char* read_counted_string(const archive_source& source, char* buffer, size_t size)
{
    uint32_t length = 0;
    // Emptied before the first read, so that every failure leaves an empty string; size must be at
    // least 1.
    buffer[0] = '\0';
    if (!read_archive_integer(source, &length))
        return "is cut short";
    // Equality is refused too, as the terminating zero needs a byte: a buffer of 1024 takes at
    // most 1023.
    if (length >= size)
        return "is too long for its buffer";
    if (!read_archive_bytes(source, buffer, length)) {
        buffer[0] = '\0';
        return "is cut short";
    }
    buffer[length] = '\0';
    // Searches only the length bytes read, so the terminator just added is not found.
    if (memchr(buffer, '\0', length)) {
        buffer[0] = '\0';
        return "holds a zero byte";
    }
    return nullptr;
}

bool read_archive_string(const archive_source& source, char* buffer, size_t size)
{
    return !read_counted_string(source, buffer, size);
}
