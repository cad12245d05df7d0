/*
 * Compiles the portable copy of the hash functions and chooses at run time between it and a wider
 * copy the build may carry.
 */
#include "seal_hash.h"

#define SEAL_HASH_NAME PORTABLE_SEAL_HASH
#include "seal_hash_functions.inc"

const size_t SEAL_HASH_STATE_SIZE = sizeof(XXH3_state_t);
static_assert(alignof(XXH3_state_t) <= SEAL_HASH_STATE_ALIGNMENT, "the hash's state needs more alignment");

const seal_hash_functions& seal_hash()
{
#if defined(SEAL_HASH_SSE2)
    // Static, so the processor is asked only on the first call.
    static const bool has_sse2 = __builtin_cpu_supports("sse2");
    if (has_sse2)
        return SSE2_SEAL_HASH;
#endif
#if defined(SEAL_HASH_AVX2)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2)
        return AVX2_SEAL_HASH;
#endif
    return PORTABLE_SEAL_HASH;
}
