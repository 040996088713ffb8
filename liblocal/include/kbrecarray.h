// Growable arrays of fixed-size records (20 and 40 bytes).
#pragma once

#include <stdint.h>

// ---------------------------------------------------------------------------
// Growable record arrays: 5000 slots at first, then growth by 40 %.
// ---------------------------------------------------------------------------

#pragma pack(push, 4)
// 20-byte record: two 64-bit words and one 32-bit word.
typedef struct kb_rec20 {
  uint64_t w0;
  uint64_t w1;  // an owned text (char *) for kb_textrec_free
  uint32_t w2;
} kb_rec20;
#pragma pack(pop)

// 40-byte record: five 64-bit words.
typedef struct kb_rec40 {
  uint64_t w0;
  uint64_t w1;  // an owned text (char *) for kb_textrec_free2
  uint64_t w2;
  uint64_t w3;
  uint64_t w4;
} kb_rec40;

static_assert(sizeof(kb_rec20) == 20, "20-byte record");
static_assert(sizeof(kb_rec40) == 40, "40-byte record");

enum { KB_ARRAY_FIRST_SLOTS = 5000 };

typedef struct kb_array20 {
  int capacity;
  int count;
  kb_rec20 *items;
} kb_array20;

typedef struct kb_array40 {
  int capacity;
  int count;
  kb_rec40 *items;
} kb_array40;

// New array (xcalloc) that already has 5000 slots. Free with free(items) and
// free(array).
kb_array20 *kb_array20_new(void);
kb_array40 *kb_array40_new(void);
void kb_array20_add(kb_array20 *a, const kb_rec20 *rec);
void kb_array40_add(kb_array40 *a, const kb_rec40 *rec);
void kb_array20_grow(kb_array20 *a);
void kb_array40_grow(kb_array40 *a);
// Free a heap record whose second word is an owned text: the text, then the
// record. NULL is ignored.
void kb_textrec_free(kb_rec20 *rec);
void kb_textrec_free2(kb_rec40 *rec);
