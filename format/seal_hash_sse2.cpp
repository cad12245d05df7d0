// Compiled with -msse2, in the 32-bit Windows build only.
#include "seal_hash.h"

#define SEAL_HASH_NAME SSE2_SEAL_HASH
#include "seal_hash_functions.inc"
