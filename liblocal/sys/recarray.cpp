// Growable record arrays: 5000 slots at first, then growth by 40 %.
#include "kbrecarray.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kbtsd.h"

namespace {

// Next capacity: 5000 at first, then capacity * 1.4 (computed exactly in
// integers so that 5000 gives 7000, not 6999).
int next_capacity(int capacity, size_t rec_size) {
  if (capacity <= 0) return KB_ARRAY_FIRST_SLOTS;
  // 64-bit arithmetic keeps the product from overflowing; capacities run 5000, 7000, 9800, 13720.
  int64_t next = static_cast<int64_t>(capacity) * 14 / 10;
  // The most records whose total byte size still fits PTRDIFF_MAX.
  const int64_t limit = static_cast<int64_t>(PTRDIFF_MAX / rec_size);
  if (next > INT32_MAX) next = INT32_MAX;
  if (next > limit) next = limit;
  if (next <= capacity) abort();  // cannot grow any further
  return static_cast<int>(next);
}

template <typename Rec, typename Arr>
void grow(Arr *a) {
  int cap = next_capacity(a->capacity, sizeof(Rec));
  Rec *items = static_cast<Rec *>(xmalloc(sizeof(Rec) * static_cast<size_t>(cap)));
  if (a->items && a->count > 0) memcpy(items, a->items, sizeof(Rec) * static_cast<size_t>(a->count));
  // The records have moved, so pointers into the old items are invalid after a grow.
  free(a->items);
  a->items = items;
  a->capacity = cap;
}

// Copies *rec into the next slot. rec must not point into the array itself, because growing frees
// the old block before the copy.
template <typename Rec, typename Arr>
void add(Arr *a, const Rec *rec) {
  if (a->count >= a->capacity) grow<Rec>(a);
  memcpy(&a->items[a->count], rec, sizeof(Rec));
  a->count++;
}

}  // namespace

kb_array20 *kb_array20_new(void) {
  // Zeroed memory means capacity 0 and null items, from which grow makes the first allocation.
  auto *a = static_cast<kb_array20 *>(xcalloc(1, sizeof(kb_array20)));
  kb_array20_grow(a);
  return a;
}

kb_array40 *kb_array40_new(void) {
  auto *a = static_cast<kb_array40 *>(xcalloc(1, sizeof(kb_array40)));
  kb_array40_grow(a);
  return a;
}

void kb_array20_grow(kb_array20 *a) { grow<kb_rec20>(a); }
void kb_array40_grow(kb_array40 *a) { grow<kb_rec40>(a); }
void kb_array20_add(kb_array20 *a, const kb_rec20 *rec) { add(a, rec); }
void kb_array40_add(kb_array40 *a, const kb_rec40 *rec) { add(a, rec); }

// w1 holds the address of a heap block as an integer; it is freed with the record. rec must be its
// own allocation, not an array slot.
void kb_textrec_free(kb_rec20 *rec) {
  if (!rec) return;
  free(reinterpret_cast<char *>(static_cast<uintptr_t>(rec->w1)));
  free(rec);
}

void kb_textrec_free2(kb_rec40 *rec) {
  if (!rec) return;
  free(reinterpret_cast<char *>(static_cast<uintptr_t>(rec->w1)));
  free(rec);
}
