// XXH3-64, streamed, behind a table of functions: the builds carry a second
// copy compiled for a wider instruction set and take it when the processor
// has it, without demanding it of every machine. The 32-bit Windows build
// adds SSE2 (its portable code is several times slower), the x86-64 builds
// AVX2 (about twice the speed of their baseline SSE2).
#pragma once

#include <cstddef>
#include <cstdint>

// The state lives in memory the caller gives (format_memory.h, so that the
// installer's allocations all go through its platform): SEAL_HASH_STATE_SIZE
// bytes at an address that is a multiple of SEAL_HASH_STATE_ALIGNMENT.
enum : size_t { SEAL_HASH_STATE_ALIGNMENT = 64 };
extern const size_t SEAL_HASH_STATE_SIZE;

struct seal_hash_functions {
    void (*begin)(void* state);
    void (*add)(void* state, const void* data, size_t size);
    uint64_t (*finish)(void* state);
};

// The copy that suits this processor.
const seal_hash_functions& seal_hash();

extern const seal_hash_functions PORTABLE_SEAL_HASH;
#if defined(SEAL_HASH_SSE2)
extern const seal_hash_functions SSE2_SEAL_HASH;
#endif
#if defined(SEAL_HASH_AVX2)
extern const seal_hash_functions AVX2_SEAL_HASH;
#endif
