/*
 * Grows a buffer by half its size at a time, so that adding units one by one costs few
 * reallocations; the caller's pointer and capacity change only after success.
 */
#include "format_memory.h"

#include <cstdint>

bool grow_buffer(void** block, size_t* capacity, size_t needed, size_t unit, size_t limit)
{
    if (needed <= *capacity)
        return true;
    // Counted in 64 bits: on a 32-bit system the growth could wrap.
    uint64_t grown = *capacity ? *capacity : 256;
    // From 256 units with 600 needed: 384, 576, 864.
    while (grown < needed)
        grown += grown / 2;
    if (grown > limit || grown > SIZE_MAX / unit)
        return false;
    void* moved = format_reallocate(*block, static_cast<size_t>(grown) * unit);
    if (!moved)
        return false;
    *block = moved;
    *capacity = static_cast<size_t>(grown);
    return true;
}
