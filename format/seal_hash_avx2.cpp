// Compiled with -mavx2, in the x86-64 builds only.
#include "seal_hash.h"

#define SEAL_HASH_NAME AVX2_SEAL_HASH
#include "seal_hash_functions.inc"
