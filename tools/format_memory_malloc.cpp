// The format's memory (format_memory.h) for mkinstall and the fuzzer, which
// have no platform layer: the C library's.
#include "format_memory.h"

#include <cstdlib>

void* format_allocate(size_t size)
{
    return malloc(size);
}

void* format_reallocate(void* block, size_t size)
{
    return realloc(block, size);
}

void format_release(void* block)
{
    free(block);
}
