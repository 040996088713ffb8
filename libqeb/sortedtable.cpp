// KBSortedTable: entry array with stable indexes plus an order array of the
// used entries' indexes in key order; KBIterator walks it by index.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kbsortedtable.h"
#include "kbtsd.h"

namespace {

// Entries of a new table; grow doubles from here, so the sizes run 256, 512, 1024.
constexpr uint32_t FIRST_CAPACITY = 256;

kb_status fail(int err) { return kb_set_error(err, KB_ERR_ERRNO); }

// Points every live iterator at the entry of the same index in `entries`.
void move_iterators(KBSortedTable *t, KBSortedEntry *old_entries, KBSortedEntry *entries) {
  for (kb_iter_node *n = t->iterators; n; n = n->next) {
    KBIterator *it = n->iter;
    if (!it->current) continue;
    const auto index = reinterpret_cast<KBSortedEntry *>(it->current) - old_entries;
    it->current = reinterpret_cast<KBListEntry *>(&entries[index]);
  }
}

// Must run only when no free entry is left: the added entries alone form the new free list, and a
// remaining one would be lost. From 256 to 512, entry 256 leads to 257 and so on up to 511, which
// ends with -1, and free_head becomes 256. If memory runs out the table is unchanged.
kb_status grow(KBSortedTable *t) {
  const uint32_t old_cap = t->capacity;
  const uint32_t cap = old_cap ? old_cap * 2 : FIRST_CAPACITY;
  auto *entries = static_cast<KBSortedEntry *>(calloc(cap, sizeof(KBSortedEntry)));
  auto *order = static_cast<int32_t *>(malloc(cap * sizeof(int32_t)));
  if (!entries || !order) {
    free(entries);
    free(order);
    return fail(ENOMEM);
  }
  if (old_cap) {
    memcpy(entries, t->entries, old_cap * sizeof(KBSortedEntry));
    memcpy(order, t->order, old_cap * sizeof(int32_t));
  }
  for (uint32_t i = old_cap; i < cap; i++) {
    entries[i].own_index = i;
    entries[i].next_free = i + 1 < cap ? static_cast<int64_t>(i) + 1 : -1;
    order[i] = -1;
  }
  t->free_head = static_cast<int32_t>(old_cap);
  // Must come before the old array is freed, since an iterator's index is worked out from its
  // address within that array.
  move_iterators(t, t->entries, entries);
  free(t->entries);
  free(t->order);
  t->entries = entries;
  t->order = order;
  t->capacity = cap;
  return 0;
}

const void *key_at(const KBSortedTable *t, uint32_t pos) { return t->entries[t->order[pos]].key; }

// Binary key search: the order position of the first equal entry or -1; the
// insertion position in *insert.
int search(const KBSortedTable *t, const void *key, int *insert) {
  int lo = 0, hi = static_cast<int>(t->count) - 1;
  int found = -1;
  int last_probe = -1;
  int last_cmp = 0;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    // The caller's key is the first argument, so a positive result means it sorts behind the
    // stored key. A comparison function with the opposite sign would break the order of the whole
    // table.
    const int c = t->compare_keys(key, key_at(t, mid));
    last_probe = mid;
    last_cmp = c;
    if (c == 0) {
      found = mid;
      break;
    }
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (insert) {
    int pos;
    if (found >= 0) {
      // The place is right behind the match that was probed, which need not be the last equal one.
      // For key 20 in 20, 20, 20 the probe hits position 1 and the insertion position is 2.
      pos = found + 1;
    } else if (t->count == 0 || (last_probe == 0 && last_cmp < 0)) {
      pos = 0;
    } else {
      // After a miss this comes to the first position with a larger key. For 25 in 10, 20, 30 the
      // probes are 1 and 2; the last goes left, so hi is 1 and the result is 2.
      pos = (last_cmp < 0 ? hi : last_probe);
      if (pos < 0) pos = 0;
      pos += 1;
    }
    *insert = pos;
  }
  // Steps back to the first of a run of equal keys, so that binary and linear lookups pick the
  // same entry. The insertion position is already stored and does not follow.
  if (found >= 0) {
    while (found > 0 && t->compare_keys(key, key_at(t, found - 1)) == 0) found--;
  }
  return found;
}

// The order position of an entry index, or -1.
int position_of(const KBSortedTable *t, int index) {
  for (uint32_t p = 0; p < t->count; p++)
    if (t->order[p] == index) return static_cast<int>(p);
  return -1;
}

// binary halves the order array, linear walks it from the smallest key, and linear_idle does the
// same but passes over entries with a use count.
enum class Finder { linear, binary, linear_idle };

int find_index(const KBSortedTable *t, const void *key, Finder how) {
  if (how == Finder::binary) {
    const int pos = search(t, key, nullptr);
    return pos < 0 ? -1 : t->order[pos];
  }
  for (uint32_t p = 0; p < t->count; p++) {
    const KBSortedEntry &e = t->entries[t->order[p]];
    const int c = t->compare_keys(key, e.key);
    // Keys ascend along the order array, so smaller ones are passed and the first larger one ends
    // the search.
    if (c > 0) continue;
    if (c < 0) return -1;
    // Another entry with the same key may still be idle, so the walk goes on. If all equal entries
    // are held the result is -1, which remove_by_key reports as ENOENT, not EBUSY.
    if (how == Finder::linear_idle && e.use_count > 0) continue;
    return t->order[p];
  }
  return -1;
}

// An entry is busy while its use count is above zero or a live iterator stands on it.
bool entry_busy(const KBSortedTable *t, const KBSortedEntry *e) {
  if (e->use_count > 0) return true;
  for (kb_iter_node *n = t->iterators; n; n = n->next)
    if (n->iter->current == reinterpret_cast<const KBListEntry *>(e)) return true;
  return false;
}

// The used entry nearest to `from` (exclusive) in one direction, or NULL.
KBSortedEntry *nearest(KBSortedTable *t, int64_t from, int step) {
  // from may lie just outside the array: -1 with step 1 starts at index 0, and capacity with step
  // -1 starts at the last entry. The neighbour is the nearest by index, not by key.
  for (int64_t i = from + step; i >= 0 && i < static_cast<int64_t>(t->capacity); i += step)
    if (t->entries[i].value) return &t->entries[i];
  return nullptr;
}

// Moves iterators off an entry being removed, first in their own direction, then the other way, so
// current becomes null only when no used entry remains. advanced tells slot_step that the move has
// already been made.
void fix_iterators(KBSortedTable *t, KBSortedEntry *e) {
  for (kb_iter_node *n = t->iterators; n; n = n->next) {
    KBIterator *it = n->iter;
    if (it->current != reinterpret_cast<KBListEntry *>(e)) continue;
    const int first = it->direction == 1 ? 1 : -1;
    KBSortedEntry *to = nearest(t, e->own_index, first);
    if (!to) to = nearest(t, e->own_index, -first);
    it->current = reinterpret_cast<KBListEntry *>(to);
    it->advanced = 1;
  }
}

// The caller holds the mutex and passes an index within capacity. A guarded removal of a busy
// entry fails with EBUSY before anything changes; an unguarded one goes ahead even if the entry is
// held. The freed entry becomes the head of the free list, so the next insert reuses its index.
kb_status remove_entry(KBSortedTable *t, int index, void **value, bool guarded) {
  KBSortedEntry *e = &t->entries[index];
  if (guarded && entry_busy(t, e)) {
    if (value) *value = nullptr;
    return fail(EBUSY);
  }
  e->next_free = t->free_head;
  t->free_head = index;
  const int pos = position_of(t, index);
  if (pos >= 0) {
    // Closes the gap in the order array only; entries stay put and keep their indexes. Removing
    // position 0 from 4, 7, 2 leaves 7, 2, -1.
    memmove(&t->order[pos], &t->order[pos + 1], (t->count - pos - 1) * sizeof(int32_t));
    t->order[t->count - 1] = -1;
  }
  // The entry still counts as used for the fix-up's neighbour search only if
  // its value is cleared first.
  void *v = e->value;
  e->value = nullptr;
  fix_iterators(t, e);
  // A table that owns its values frees this one and hands back null; otherwise the value goes to
  // the caller through *value, if one was given.
  if (t->owns_values && t->free_value) {
    if (value) *value = nullptr;
    if (v) t->free_value(v);
  } else if (value) {
    *value = v;
  }
  if (e->key && t->free_key) t->free_key(e->key);
  free(e->note);
  e->note = nullptr;
  e->note_number = 0;
  e->key = nullptr;
  e->use_count = 0;
  t->count--;
  return 0;
}

kb_status remove_by_key(KBSortedTable *t, const void *key, void **value, Finder how, bool guarded) {
  if (!t || !t->compare_keys || !key) return kb_null_arg();
  KBMutexGuard lock(t->mutex);
  const int index = find_index(t, key, how);
  if (index < 0) {
    if (value) *value = nullptr;
    return fail(ENOENT);
  }
  return remove_entry(t, index, value, guarded);
}

kb_status remove_by_index(KBSortedTable *t, int index, void **value, bool guarded) {
  if (!t) return kb_null_arg();
  KBMutexGuard lock(t->mutex);
  // The free-list entries have neither value nor key, so an index whose entry was already removed
  // gives ENOENT, unless an insert has reused it.
  if (t->count == 0 || index < 0 || static_cast<uint32_t>(index) >= t->capacity ||
      (!t->entries[index].value && !t->entries[index].key))
    return fail(ENOENT);
  return remove_entry(t, index, value, guarded);
}

enum class Use { get, hold, release, copy };

kb_status use_entry(KBSortedTable *t, KBSortedEntry *e, Use use, void **value) {
  switch (use) {
    case Use::hold:
      e->use_count++;
      break;
    case Use::release:
      // An extra release leaves the count at zero, so it cannot wrap or go negative.
      if (e->use_count > 0) e->use_count--;
      return 0;
    case Use::copy: {
      // The copy is separate from the stored value and the use count is not raised. A table
      // without copy_value gives ENOMEM, the same as a failed copy.
      void *copy = t->copy_value ? t->copy_value(e->value) : nullptr;
      *value = copy;
      return copy ? 0 : fail(ENOMEM);
    }
    case Use::get:
      break;
  }
  *value = e->value;
  return 0;
}

kb_status lookup_key(KBSortedTable *t, const void *key, void **value, Finder how, Use use) {
  // Only a release may come without a place for the value; the other uses write through it.
  if (!t || !t->compare_keys || !key || (use != Use::release && !value)) return kb_null_arg();
  KBMutexGuard lock(t->mutex);
  const int index = find_index(t, key, how);
  if (index < 0) {
    if (value) *value = nullptr;
    return fail(ENOENT);
  }
  return use_entry(t, &t->entries[index], use, value);
}

kb_status lookup_index(KBSortedTable *t, int index, void **value, Use use) {
  if (!t) return kb_null_arg();
  KBMutexGuard lock(t->mutex);
  if (index < 0 || static_cast<uint32_t>(index) >= t->capacity) return fail(ENOENT);
  KBSortedEntry *e = &t->entries[index];
  if (!e->value) {
    if (value) *value = nullptr;
    return fail(ENOENT);
  }
  if (use != Use::release && !value) return kb_null_arg();
  return use_entry(t, e, use, value);
}

// Takes the entry at the head of the free list, growing first if there is none. Equal keys are
// accepted and stand side by side in the order array. Key and value pointers are stored as given,
// while the note is duplicated. A null value is refused because a null value marks an entry as
// unused.
kb_status insert(KBSortedTable *t, void *key, void *value, const char *note, int64_t number) {
  if (!t || !value) return kb_null_arg();
  KBMutexGuard lock(t->mutex);
  if (t->free_head < 0) {
    const kb_status rc = grow(t);
    if (rc != 0) return rc;
  }
  const int index = t->free_head;
  KBSortedEntry *e = &t->entries[index];
  int pos = static_cast<int>(t->count);
  // Without a comparison function pos keeps its start value, so entries stay in order of
  // insertion.
  if (t->compare_keys) search(t, key, &pos);
  e->value = value;
  e->key = key;
  e->use_count = 0;
  e->note = note ? strdup(note) : nullptr;
  e->note_number = number;
  // Opens a gap at pos. A free entry was just secured, so count is below capacity and the order
  // array has room for one more.
  memmove(&t->order[pos + 1], &t->order[pos], (t->count - pos) * sizeof(int32_t));
  t->order[pos] = index;
  t->free_head = static_cast<int32_t>(e->next_free);
  e->next_free = -1;
  t->count++;
  return 0;
}

// Iteration follows entry indexes, so an iterator may return values in another order than that of
// the keys. No lock is taken in the slot functions.
kb_status slot_end(KBIterator *it, void **value, bool first) {
  auto *t = static_cast<KBSortedTable *>(it->container);
  it->advanced = 0;
  KBSortedEntry *e = first ? nearest(t, -1, 1) : nearest(t, t->capacity, -1);
  it->current = reinterpret_cast<KBListEntry *>(e);
  *value = e ? e->value : nullptr;
  return e ? 0 : fail(ENOENT);
}

kb_status slot_step(KBIterator *it, void **value, int direction) {
  auto *t = static_cast<KBSortedTable *>(it->container);
  it->direction = direction;
  auto *cur = reinterpret_cast<KBSortedEntry *>(it->current);
  // fix_iterators has already put current on a neighbour of the removed entry; it is returned as
  // it stands, since a further step would skip it.
  if (it->advanced) {
    it->advanced = 0;
    *value = cur ? cur->value : nullptr;
    return cur ? 0 : fail(ENOENT);
  }
  if (!cur) {
    *value = nullptr;
    return fail(ENOENT);
  }
  // At the end the iterator keeps its current entry, so a step the other way continues from there.
  KBSortedEntry *e = nearest(t, cur->own_index, direction == 1 ? 1 : -1);
  if (!e) {
    *value = nullptr;
    return fail(ENOENT);
  }
  it->current = reinterpret_cast<KBListEntry *>(e);
  *value = e->value;
  return 0;
}

// Values go to free_value without a look at owns_values, unlike in remove_entry. The table
// structure and its mutex are left to the caller.
void destroy(KBSortedTable *t) {
  for (uint32_t i = 0; i < t->capacity; i++) {
    KBSortedEntry &e = t->entries[i];
    if (!e.value) continue;
    if (t->free_value) t->free_value(e.value);
    if (e.key && t->free_key) t->free_key(e.key);
    free(e.note);
  }
  free(t->entries);
  free(t->order);
}

}  // namespace

KBSortedTable *kb_sorted_create(kb_free_value_fn free_value, kb_copy_value_fn copy_value,
                                kb_compare_keys_fn compare_keys, kb_free_key_fn free_key, uint32_t owns_values) {
  auto *t = static_cast<KBSortedTable *>(calloc(1, sizeof(KBSortedTable)));
  if (!t) {
    fail(ENOMEM);
    return nullptr;
  }
  // The steps that can fail come first, and each failure undoes those before it. The table is
  // still zeroed here, so destroy runs without callbacks and has no used entries to visit.
  if (grow(t) != 0) {
    free(t);
    return nullptr;
  }
  t->mutex = kb_mutex_create();
  if (!t->mutex) {
    destroy(t);
    free(t);
    return nullptr;
  }
  const int handle = kb_handle_register(t, kb_sorted_destroy_cb);
  if (handle < 0) {
    kb_mutex_free(t->mutex);
    destroy(t);
    free(t);
    return nullptr;
  }
  t->header.handle = handle;
  t->kind = KB_CONTAINER_SORTED;
  t->owns_values = owns_values;
  t->free_value = free_value;
  t->copy_value = copy_value;
  t->compare_keys = compare_keys;
  t->free_key = free_key;
  t->iter_first = kb_sorted_slot_first;
  t->iter_next = kb_sorted_slot_next;
  t->iter_prev = kb_sorted_slot_prev;
  t->iter_last = kb_sorted_slot_last;
  t->iterators = nullptr;
  t->count = 0;
  t->header.flags = KB_OBJ_REGISTERED | KB_OBJ_COMPLETE;
  return t;
}

kb_status kb_sorted_free(KBSortedTable *table) {
  if (!table) return kb_null_arg();
  // The mutex outlives the table: it is kept in a local because the table's memory is gone before
  // the unlock. A table that still has iterators is refused with EBUSY, checked under the lock.
  KBMutex *mutex = table->mutex;
  kb_mutex_lock(mutex);
  if (table->iterators) {
    kb_mutex_unlock(mutex);
    return fail(EBUSY);
  }
  if (kb_handle_unregister(table) != 0) {
    kb_mutex_unlock(mutex);
    return 0;
  }
  destroy(table);
  free(table);
  kb_mutex_unlock(mutex);
  kb_mutex_free(mutex);
  return 0;
}

long kb_sorted_destroy_cb(void *object) { return kb_sorted_free(static_cast<KBSortedTable *>(object)); }

kb_status kb_sorted_insert(KBSortedTable *table, void *key, void *value) {
  return insert(table, key, value, nullptr, 0);
}

kb_status kb_sorted_insert_note(KBSortedTable *table, void *key, void *value, const char *note, int64_t number) {
  return insert(table, key, value, note, number);
}

kb_status kb_sorted_note_find(KBSortedTable *table, const void *key, const char **note, int64_t *number) {
  if (!table || !table->compare_keys || !key) return kb_null_arg();
  KBMutexGuard lock(table->mutex);
  const int index = find_index(table, key, Finder::linear);
  if (index < 0) return fail(ENOENT);
  // This is the entry's own string, not a copy; removing the entry or freeing the table frees it.
  if (note) *note = table->entries[index].note;
  if (number) *number = table->entries[index].note_number;
  return 0;
}

uint32_t kb_sorted_count(KBSortedTable *table) {
  if (!table) {
    kb_null_arg();
    return 0;
  }
  KBMutexGuard lock(table->mutex);
  return table->count;
}

void kb_sorted_walk(KBSortedTable *table, void (*fn)(void *value, void *user), void *user) {
  if (!table || !fn) return;
  // fn runs with the mutex held and sees the values in index order, not key order.
  KBMutexGuard lock(table->mutex);
  for (uint32_t i = 0; i < table->capacity; i++)
    if (table->entries[i].value) fn(table->entries[i].value, user);
}

int kb_sorted_find(KBSortedTable *table, const void *key) {
  if (!table || !table->compare_keys || !key) return -1;
  KBMutexGuard lock(table->mutex);
  const int index = find_index(table, key, Finder::linear);
  // A miss sets ENOENT as well as returning -1, while the null-argument exit above returns -1
  // without setting an error.
  if (index < 0) fail(ENOENT);
  return index;
}

int kb_sorted_find_bin(KBSortedTable *table, const void *key) {
  if (!table || !table->compare_keys || !key) return -1;
  KBMutexGuard lock(table->mutex);
  const int index = find_index(table, key, Finder::binary);
  if (index < 0) fail(ENOENT);
  return index;
}

// The keyed functions from here on differ only in finder and use. With a hold, the value stays
// protected from the guarded removals until a matching release; the unguarded ones ignore it.
kb_status kb_sorted_get(KBSortedTable *t, const void *key, void **value) {
  return lookup_key(t, key, value, Finder::linear, Use::get);
}
kb_status kb_sorted_get_bin(KBSortedTable *t, const void *key, void **value) {
  return lookup_key(t, key, value, Finder::binary, Use::get);
}
kb_status kb_sorted_hold(KBSortedTable *t, const void *key, void **value) {
  return lookup_key(t, key, value, Finder::linear, Use::hold);
}
kb_status kb_sorted_hold_bin(KBSortedTable *t, const void *key, void **value) {
  return lookup_key(t, key, value, Finder::binary, Use::hold);
}
kb_status kb_sorted_release(KBSortedTable *t, const void *key) {
  return lookup_key(t, key, nullptr, Finder::linear, Use::release);
}
kb_status kb_sorted_release_bin(KBSortedTable *t, const void *key) {
  return lookup_key(t, key, nullptr, Finder::binary, Use::release);
}
kb_status kb_sorted_get_copy(KBSortedTable *t, const void *key, void **value) {
  return lookup_key(t, key, value, Finder::linear, Use::copy);
}
kb_status kb_sorted_get_copy_bin(KBSortedTable *t, const void *key, void **value) {
  return lookup_key(t, key, value, Finder::binary, Use::copy);
}
kb_status kb_sorted_get_at(KBSortedTable *t, int index, void **value) {
  return lookup_index(t, index, value, Use::get);
}
kb_status kb_sorted_hold_at(KBSortedTable *t, int index, void **value) {
  return lookup_index(t, index, value, Use::hold);
}
kb_status kb_sorted_release_at(KBSortedTable *t, int index) { return lookup_index(t, index, nullptr, Use::release); }

kb_status kb_sorted_remove(KBSortedTable *t, const void *key, void **value) {
  return remove_by_key(t, key, value, Finder::linear, false);
}
kb_status kb_sorted_remove_bin(KBSortedTable *t, const void *key, void **value) {
  return remove_by_key(t, key, value, Finder::binary, false);
}
kb_status kb_sorted_remove_guarded(KBSortedTable *t, const void *key, void **value) {
  return remove_by_key(t, key, value, Finder::linear, true);
}
kb_status kb_sorted_remove_bin_guarded(KBSortedTable *t, const void *key, void **value) {
  return remove_by_key(t, key, value, Finder::binary, true);
}
// Removes the first entry with this key that nobody holds. The guard still matters, because an
// iterator may stand on an entry whose use count is zero.
kb_status kb_sorted_remove_idle(KBSortedTable *t, const void *key, void **value) {
  return remove_by_key(t, key, value, Finder::linear_idle, true);
}
kb_status kb_sorted_remove_at(KBSortedTable *t, int index, void **value) {
  return remove_by_index(t, index, value, false);
}
kb_status kb_sorted_remove_at_guarded(KBSortedTable *t, int index, void **value) {
  return remove_by_index(t, index, value, true);
}

kb_status kb_sorted_slot_first(KBIterator *iter, void **value) { return slot_end(iter, value, true); }
kb_status kb_sorted_slot_last(KBIterator *iter, void **value) { return slot_end(iter, value, false); }
// Direction 1 is forward; slot_step and fix_iterators treat other values, such as the 2 of the
// previous step, as backward.
kb_status kb_sorted_slot_next(KBIterator *iter, void **value) { return slot_step(iter, value, 1); }
kb_status kb_sorted_slot_prev(KBIterator *iter, void **value) { return slot_step(iter, value, 2); }
