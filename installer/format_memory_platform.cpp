// The format's memory (format_memory.h) is the installer's: through the
// platform, like every other allocation of the installer.
#include "format_memory.h"
#include "platform.h"

void* format_allocate(size_t size)
{
    return platform_allocate(size);
}

void* format_reallocate(void* block, size_t size)
{
    return platform_reallocate(block, size);
}

void format_release(void* block)
{
    platform_release(block);
}
