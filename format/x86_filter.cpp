/*
 * Converts x86 call and jump targets between relative and absolute, in place, over a payload given
 * in pieces. The state's position carries the payload offset between calls, so pieces must come in
 * order, each direction with its own state.
 */
#include "x86_filter.h"

size_t x86_filter(x86_filter_state* state, unsigned char* data, size_t size, bool restore, bool last)
{
    const uint64_t base = state->position;
    size_t at = 0;
    while (at < size) {
        // E8 and E9 differ in their lowest bit only.
        if ((data[at] & 0xFE) != 0xE8) {
            ++at;
            continue;
        }
        if (size - at < 5) {
            if (!last)
                break;  // decided once the bytes after it are there
            // Too few bytes are left for a target, so both directions leave them unchanged.
            at = size;
            break;
        }
        unsigned char* field = data + at + 1;
        if (field[3] == 0x00 || field[3] == 0xFF) {
            const uint32_t value = static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
                                   static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
            const uint32_t offset = static_cast<uint32_t>(base + at + 5);
            // At position 100 the offset is 105: filtering turns 16 into 121, and restoring gives
            // 121 - 105 = 16. Wrapping at 32 bits is harmless, since only the low 25 bits are
            // kept.
            uint32_t result = restore ? value - offset : value + offset;
            result &= 0x01FFFFFF;
            if (result & 0x01000000)
                result |= 0xFF000000;
            field[0] = static_cast<unsigned char>(result);
            field[1] = static_cast<unsigned char>(result >> 8);
            field[2] = static_cast<unsigned char>(result >> 16);
            field[3] = static_cast<unsigned char>(result >> 24);
        }
        at += 5;
    }
    state->position = base + at;
    return at;
}
