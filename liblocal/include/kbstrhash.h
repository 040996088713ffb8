// String and byte hashes: djb2 and a case-blind multiplicative hash.
#pragma once

#include <stdint.h>

// ---------------------------------------------------------------------------
// String and byte hashes.
// ---------------------------------------------------------------------------

// djb2: h = 5381, h = h * 33 + byte.
uint64_t kb_hash_string(const char *text);
uint64_t kb_hash_bytes(const void *bytes, int count);
// h = seed, h = h * 231 + tolower(byte) (32-bit); 0 becomes 1; NULL or empty
// text gives the seed.
unsigned int kb_hash_nocase(const char *text, int seed);
