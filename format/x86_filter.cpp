#include "x86_filter.h"

#include <cstring>

size_t x86_filter(x86_filter_state* state, unsigned char* data, size_t size, bool restore, bool last)
{
    const uint64_t base = state->position;
    size_t at = 0;
    while (at < size) {
        const unsigned char* found = static_cast<const unsigned char*>(memchr(data + at, 0xE8, size - at));
        // E8 and E9 differ in their lowest bit: find the first of either.
        size_t next = found ? static_cast<size_t>(found - data) : size;
        for (size_t scan = at; scan < next; ++scan)
            if (data[scan] == 0xE9) {
                next = scan;
                break;
            }
        if (next == size) {
            at = size;
            break;
        }
        if (size - next < 5) {
            at = last ? size : next;
            break;
        }
        unsigned char* field = data + next + 1;
        if (field[3] == 0x00 || field[3] == 0xFF) {
            const uint32_t value = static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
                                   static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
            const uint32_t offset = static_cast<uint32_t>(base + next + 5);
            uint32_t result = restore ? value - offset : value + offset;
            result &= 0x01FFFFFF;
            if (result & 0x01000000)
                result |= 0xFF000000;
            field[0] = static_cast<unsigned char>(result);
            field[1] = static_cast<unsigned char>(result >> 8);
            field[2] = static_cast<unsigned char>(result >> 16);
            field[3] = static_cast<unsigned char>(result >> 24);
        }
        at = next + 5;
    }
    state->position = base + at;
    return at;
}
