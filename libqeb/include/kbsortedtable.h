// KBSortedTable: a container of the runtime's family (kind 3) that keeps its
// entries in an array whose indexes never change and an order array of the
// used entries' indexes in ascending key order. It shares the container
// header of KBList and KBHashTable, so KBIterator walks it (in entry-index
// order, not key order); its entries share the leading layout of
// KBListEntry (value, key, expiry, use count).
//
// Every operation runs under the table's recursive KBMutex; the callbacks run
// with it held. Results are kb_status codes: 0, 2 for a missing argument
// (EINVAL recorded), 12 busy (EBUSY), 49 absent (ENOENT), 53 out of memory.
// The array starts with 256 entries and doubles when none is free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kbcontainers.h"

#define KB_CONTAINER_SORTED 3

struct KBSortedEntry {
  void *value;  // non-NULL exactly when the entry is used
  void *key;
  int64_t expiry;     // unused, 0
  int32_t use_count;  // raised by the hold lookups, never below 0
  int64_t own_index;  // fixed index in the array
  int64_t next_free;  // next free index while free; -1 at the end and while used
  int64_t spare;
  // Caller's note on the entry (kb_sorted_insert_note): an owned text and a
  // number, freed with the entry.
  char *note;
  int64_t note_number;
};

static_assert(offsetof(KBSortedEntry, value) == offsetof(KBListEntry, value));
static_assert(offsetof(KBSortedEntry, key) == offsetof(KBListEntry, key));
static_assert(offsetof(KBSortedEntry, expiry) == offsetof(KBListEntry, expiry));
static_assert(offsetof(KBSortedEntry, use_count) == offsetof(KBListEntry, use_count));

struct KBSortedTable : kb_container {
  KBSortedEntry *entries;
  uint32_t capacity;  // 0 until the first growth, then 256, doubling
  int32_t free_head;  // first free entry, -1 when none is free
  int32_t *order;     // [0, count) used entries in key order; -1 beyond
};

// compare_keys is called as (key, entry key).
KBSortedTable *kb_sorted_create(kb_free_value_fn free_value, kb_copy_value_fn copy_value,
                                kb_compare_keys_fn compare_keys, kb_free_key_fn free_key, uint32_t owns_values);
kb_status kb_sorted_free(KBSortedTable *table);
long kb_sorted_destroy_cb(void *object);
kb_status kb_sorted_insert(KBSortedTable *table, void *key, void *value);
// As kb_sorted_insert, also keeping a copy of note and the number in the
// entry; kb_sorted_note_find reads them back by key (linear finder).
kb_status kb_sorted_insert_note(KBSortedTable *table, void *key, void *value, const char *note, int64_t number);
kb_status kb_sorted_note_find(KBSortedTable *table, const void *key, const char **note, int64_t *number);
uint32_t kb_sorted_count(KBSortedTable *table);
void kb_sorted_walk(KBSortedTable *table, void (*fn)(void *value, void *user), void *user);

int kb_sorted_find(KBSortedTable *table, const void *key);
int kb_sorted_find_bin(KBSortedTable *table, const void *key);
kb_status kb_sorted_get(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_get_bin(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_hold(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_hold_bin(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_release(KBSortedTable *table, const void *key);
kb_status kb_sorted_release_bin(KBSortedTable *table, const void *key);
kb_status kb_sorted_get_copy(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_get_copy_bin(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_get_at(KBSortedTable *table, int index, void **value);
kb_status kb_sorted_hold_at(KBSortedTable *table, int index, void **value);
kb_status kb_sorted_release_at(KBSortedTable *table, int index);

kb_status kb_sorted_remove(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_remove_bin(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_remove_guarded(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_remove_bin_guarded(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_remove_idle(KBSortedTable *table, const void *key, void **value);
kb_status kb_sorted_remove_at(KBSortedTable *table, int index, void **value);
kb_status kb_sorted_remove_at_guarded(KBSortedTable *table, int index, void **value);

// Iterator operations of the table (installed in its container header).
kb_status kb_sorted_slot_first(KBIterator *iter, void **value);
kb_status kb_sorted_slot_next(KBIterator *iter, void **value);
kb_status kb_sorted_slot_prev(KBIterator *iter, void **value);
kb_status kb_sorted_slot_last(KBIterator *iter, void **value);
