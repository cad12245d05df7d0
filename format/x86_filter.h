// The branch filter of compressed payloads that hold x86 code: a call or
// jump (E8, E9) stores its target relative to where it stands, so calls to
// one function differ everywhere; stored as absolute positions they repeat,
// and compress. Positions count from the payload's first byte.
//
// From position p = 0: a byte E8 or E9 with at least four bytes after it
// takes those four as a little-endian value v. When the last of them is 00
// or FF (a target within 16 MiB), v becomes v + (p + 5) when filtering, or
// v - (p + 5) when restoring, kept to 25 bits and sign-extended from bit 24,
// so that the last byte stays 00 or FF. Either way p moves past all five
// bytes; any other byte moves it by one. The filtered bytes therefore make
// the same choices as the original ones, and restoring undoes filtering.
#pragma once

#include <cstddef>
#include <cstdint>

struct x86_filter_state {
    uint64_t position = 0;  // of data[0] in the payload
};

// Filters (restore false) or restores data in place, from the state's
// position. Returns how many bytes are final: all of them when last is
// true (the payload ends with data), otherwise all but at most the last
// four, which are given again, first, with what follows.
size_t x86_filter(x86_filter_state* state, unsigned char* data, size_t size, bool restore, bool last);
