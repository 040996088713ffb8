// String and byte hashes.
#include "kbstrhash.h"

#include <cctype>
#include <cstdint>

// Starts at 5381 and, for each byte, multiplies by 33 and adds it, wrapping modulo 2^64. "a" gives
// 5381 * 33 + 97 = 177670. Null hashes like the empty text, and kb_hash_bytes gives the same value
// for the same bytes.
uint64_t kb_hash_string(const char *text) {
  uint64_t h = 5381;
  if (!text) return h;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) h = h * 33 + *p;
  return h;
}

uint64_t kb_hash_bytes(const void *bytes, int count) {
  uint64_t h = 5381;
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  for (int i = 0; p && i < count; i++) h = h * 33 + p[i];
  return h;
}

namespace {

struct FoldTable {
  unsigned char t[256];
  FoldTable() {
    t[0] = 0;
    // tolower follows the locale in force at first use; later locale changes don't reach the
    // table.
    for (int i = 1; i < 256; i++) t[i] = static_cast<unsigned char>(tolower(i));
  }
};

// Built once, on first use, under the compiler's thread-safe static guard.
const FoldTable &fold_table() {
  static const FoldTable table;
  return table;
}

}  // namespace

unsigned int kb_hash_nocase(const char *text, int seed) {
  if (!text || !*text) return static_cast<unsigned int>(seed);
  const unsigned char *fold = fold_table().t;
  uint32_t h = static_cast<uint32_t>(seed);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) h = h * 231u + fold[*p];
  // Non-empty text never hashes to 0.
  return h == 0 ? 1u : h;
}
