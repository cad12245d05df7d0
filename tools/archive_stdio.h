// A byte source (byte_source.h) over a C stream: a host file
// for mkinstall, memory through fmemopen for the tests and the fuzzer.
#pragma once

#include "byte_source.h"

#include <cstdio>
#include <sys/types.h>

inline archive_source stdio_archive_source(FILE* stream)
{
    archive_source source;
    source.read = [](void* context, void* buffer, size_t size) {
        return fread(buffer, 1, size, static_cast<FILE*>(context));
    };
    source.seek = [](void* context, int64_t offset, seek_origin origin) {
        return fseeko(static_cast<FILE*>(context), static_cast<off_t>(offset),
                      origin == FROM_END ? SEEK_END : SEEK_SET) == 0;
    };
    source.position = [](void* context) { return static_cast<int64_t>(ftello(static_cast<FILE*>(context))); };
    source.context = stream;
    return source;
}
