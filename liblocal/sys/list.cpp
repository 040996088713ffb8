// KBList, the runtime's locked keyed list, its entries, and KBIterator, the
// iterator over a KBList or a KBHashTable that survives removals.

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "kbcontainers.h"

namespace {

kb_status fail(int err) { return kb_set_error(err, KB_ERR_ERRNO); }

// Holds a list's lock pair for a scope.
class ListLock {
 public:
  // took_ remembers whether the lock was really acquired, so the destructor releases just what
  // this object took.
  explicit ListLock(KBList *list) : list_(list), took_(kb_list_lock(list)) {}
  ~ListLock() { kb_list_unlock(list_, took_); }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;

 private:
  KBList *list_;
  int took_;
};

// Adds without overflowing: now 1000 and ttl 60 give 1060, while a ttl of INT64_MAX at a positive
// time stays INT64_MAX, the mark for an entry that does not expire.
int64_t expiry_from(int64_t now, int64_t ttl) { return INT64_MAX - now < ttl ? INT64_MAX : now + ttl; }

// Linear search that returns the first match from the head, expired or not. The caller holds the
// lock and has checked that compare_keys is set.
KBListEntry *find_key(KBList *list, const void *key) {
  for (KBListEntry *e = list->first; e; e = e->next)
    if (list->compare_keys(e->key, key) == 0) return e;
  return nullptr;
}

// Positions start at 1. The caller must have checked that position lies within 1..count, since the
// walk does not test for the end.
KBListEntry *entry_at(KBList *list, uint32_t position) {
  KBListEntry *e = list->first;
  for (uint32_t i = 1; i < position; i++) e = e->next;
  return e;
}

// An entry is busy while a kb_list_find_hold is outstanding or an iterator stands on it; the
// checked removals refuse such entries.
bool is_busy(KBList *list, KBListEntry *e) {
  if (e->use_count > 0) return true;
  for (kb_iter_node *n = list->iterators; n; n = n->next)
    if (n->iter->current == e) return true;
  return false;
}

// Moves every iterator standing on e to a neighbour: forward walkers to the
// next entry, the others to the previous one, each falling back to the other
// side; the advanced mark makes the following step hand out that neighbour.
void iter_fixup(KBList *list, KBListEntry *e) {
  for (kb_iter_node *n = list->iterators; n; n = n->next) {
    KBIterator *it = n->iter;
    if (it->current != e) continue;
    // In A, B, C with a forward iterator on B, removing B puts it on C with advanced set, so the
    // next step returns C instead of skipping it. An iterator that has not stepped yet has
    // direction 0 and takes the other branch.
    if (it->direction == 1)
      it->current = e->next ? e->next : e->prev;
    else
      it->current = e->prev ? e->prev : e->next;
    it->advanced = 1;
  }
}

// Frees the value whatever owns_values says, so it is only for entries that are certain to go:
// retired ones and those of a list being destroyed. The entry itself is left to the caller.
void free_entry_contents(KBList *list, KBListEntry *e) {
  if (list->free_value) list->free_value(e->value);
  if (e->key && list->free_key) list->free_key(e->key);
}

// Retired entries reuse the prev and next links but have no tail pointer and are not part of
// count.
void retired_unlink(KBList *list, KBListEntry *e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    list->retired = e->next;
  if (e->next) e->next->prev = e->prev;
}

KBListEntry *find_retired(KBList *list, const void *key) {
  for (KBListEntry *e = list->retired; e; e = e->next)
    if (list->compare_keys(e->key, key) == 0) return e;
  return nullptr;
}

// Drops one hold of a retired entry; the last frees its value and key.
void release_retired(KBList *list, KBListEntry *e) {
  // Entries are retired only with use_count above 0, so the count reaches 0 exactly at the last
  // release.
  if (--e->use_count > 0) return;
  retired_unlink(list, e);
  free_entry_contents(list, e);
  kb_entry_free(e);
}

// Takes e out of the list (caller holds the lock): iterators move off it,
// the value is freed by an owning list or handed to *value, the key is freed.
// With `retire`, a held entry whose value the list would free is kept aside
// until its last release instead.
void unlink_entry(KBList *list, KBListEntry *e, void **value, bool retire) {
  // Has to come before the unlinking, because it picks the neighbours from e's own links.
  iter_fixup(list, e);
  if (e->prev)
    e->prev->next = e->next;
  else
    list->first = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    list->last = e->prev;
  list->count--;
  // Values are freed here only if owns_values is exactly 1 and a free function exists.
  const bool frees = list->owns_values == 1 && list->free_value;
  // The holders still use the value, so the entry moves to the head of the retired chain. It keeps
  // its key, by which find_retired matches the later release.
  if (retire && frees && e->use_count > 0) {
    e->prev = nullptr;
    e->next = list->retired;
    if (e->next) e->next->prev = e;
    list->retired = e;
    if (value) *value = nullptr;
    return;
  }
  // A list that does not free its values hands the pointer to the caller; with a null `value`
  // argument it is simply dropped, and freeing it remains the caller's business.
  if (frees) {
    list->free_value(e->value);
    if (value) *value = nullptr;
  } else if (value) {
    *value = e->value;
  }
  // The key is freed whenever free_key is set; owns_values governs values only.
  if (e->key && list->free_key) list->free_key(e->key);
  kb_entry_free(e);
}

void link_tail(KBList *list, KBListEntry *e) {
  e->prev = list->last;
  e->next = nullptr;
  if (list->last)
    list->last->next = e;
  else
    list->first = e;
  list->last = e;
  list->count++;
}

// Needs an existing entry `at`. list->last cannot change, because `at` still follows the new
// entry.
void link_before(KBList *list, KBListEntry *at, KBListEntry *e) {
  e->next = at;
  e->prev = at->prev;
  if (at->prev)
    at->prev->next = e;
  else
    list->first = e;
  at->prev = e;
  list->count++;
}

// The worker of the find calls: delta is the use-count change, copy selects
// kb_list_find_copy.
kb_status lookup(KBList *list, const void *key, void **value, int delta, bool copy) {
  if (!list || !key || !value) return kb_null_arg();
  *value = nullptr;
  // Missing callbacks are reported as an argument error before the lock is taken.
  if (!list->compare_keys || (copy && !list->copy_value)) return kb_null_arg();
  ListLock lock(list);
  KBListEntry *e = find_key(list, key);
  // A release whose entry has expired while held finds it among the retired
  // ones, unless a live equal entry is held too.
  if (delta < 0 && list->retired && (!e || e->use_count <= 0)) {
    if (KBListEntry *r = find_retired(list, key)) {
      release_retired(list, r);
      return 0;
    }
  }
  if (!e) return fail(ENOENT);
  // An entry is still good in the second of its expiry: with expiry 1060 it is found at 1060 and
  // gone at 1061. Expired entries are removed only when a lookup or a timed append meets them.
  if (e->expiry != INT64_MAX && e->expiry < time(nullptr)) {
    // A release still drops its hold, so that the last one frees the value.
    if (delta < 0 && e->use_count > 0) e->use_count--;
    // With retire set, an entry still held in an owning list moves to the retired chain; otherwise
    // it is disposed of at once. The call reports ETIME either way, even for a release.
    unlink_entry(list, e, nullptr, true);
    return fail(ETIME);
  }
  // The copy is made under the lock and takes no hold, so it does not depend on the entry
  // afterwards. A null copy is reported as ENOMEM.
  if (copy) {
    *value = list->copy_value(e->value);
    return *value ? 0 : fail(ENOMEM);
  }
  *value = e->value;
  // Computed in 64 bits so that a step up from INT32_MAX cannot overflow; the result is clamped to
  // 0..INT32_MAX, and an extra release leaves 0.
  const int64_t uses = int64_t{e->use_count} + delta;
  e->use_count = uses < 0 ? 0 : uses > INT32_MAX ? INT32_MAX : static_cast<int32_t>(uses);
  return 0;
}

// Clears *value first, so every failure leaves it null. Only with `check` do holds and iterators
// prevent the removal; without it a held entry goes at once, since retire is false.
kb_status remove_key(KBList *list, const void *key, void **value, bool check) {
  if (value) *value = nullptr;
  if (!list || !key || !list->compare_keys) return kb_null_arg();
  ListLock lock(list);
  KBListEntry *e = find_key(list, key);
  if (!e) return fail(ENOENT);
  if (check && is_busy(list, e)) return fail(EBUSY);
  unlink_entry(list, e, value, false);
  return 0;
}

kb_status remove_at(KBList *list, uint32_t position, void **value, bool check) {
  if (value) *value = nullptr;
  if (!list) return kb_null_arg();
  ListLock lock(list);
  if (position == 0 || position > list->count) return fail(ENOENT);
  KBListEntry *e = entry_at(list, position);
  if (check && is_busy(list, e)) return fail(EBUSY);
  unlink_entry(list, e, value, false);
  return 0;
}

// Runs under the mutex taken by iter_move. The direction is recorded even when the step fails,
// because iter_fixup uses it if the current entry is removed later.
kb_status list_step(KBIterator *it, void **value, bool forward) {
  if (!it || !value) return kb_null_arg();
  it->direction = forward ? 1 : 2;
  // iter_fixup has already moved the iterator to the neighbour, so this step returns that entry
  // without moving and clears the mark.
  if (it->advanced) {
    it->advanced = 0;
    if (it->current) {
      *value = it->current->value;
      return 0;
    }
  } else if (it->current) {
    // At the end of the list current stays where it is: another step the same way gives ENOENT
    // again, while a step back works from there.
    KBListEntry *to = forward ? it->current->next : it->current->prev;
    if (to) {
      it->current = to;
      *value = to->value;
      return 0;
    }
  }
  *value = nullptr;
  return fail(ENOENT);
}

kb_status list_end(KBIterator *it, void **value, bool first) {
  if (!it || !value) return kb_null_arg();
  // A fresh start cancels a pending mark, or the next step would return the end entry a second
  // time.
  it->advanced = 0;
  auto *list = static_cast<KBList *>(it->container);
  KBListEntry *e = first ? list->first : list->last;
  if (!e) {
    *value = nullptr;
    return fail(ENOENT);
  }
  it->current = e;
  *value = e->value;
  return 0;
}

// Runs one of the container's iterator slots under its mutex (whatever the
// no-locking flag); with key given, also hands out the reached entry's key.
kb_status iter_move(KBIterator *it, kb_iter_slot_fn kb_container::*slot, void **key, void **value) {
  if (key) *key = nullptr;
  if (!it || !value) return kb_null_arg();
  kb_container *c = it->container;
  // The member pointer picks the slot, so the same code serves every container that fills in
  // kb_container's function fields.
  kb_iter_slot_fn fn = c->*slot;
  if (!fn) {  // a hash table has no backward moves
    *value = nullptr;
    return kb_null_arg();
  }
  KBMutexGuard lock(c->mutex);
  const kb_status rc = fn(it, value);
  // Read under the same lock as the value, so key and value belong to the same entry.
  if (rc == 0 && key && it->current) *key = it->current->key;
  return rc;
}

}  // namespace

// ---- Entries ----------------------------------------------------------------

KBListEntry *kb_entry_new(void *value, void *key) {
  auto *e = static_cast<KBListEntry *>(calloc(1, sizeof(KBListEntry)));
  if (!e) {
    fail(ENOMEM);
    return nullptr;
  }
  e->value = value;
  e->key = key;
  e->expiry = INT64_MAX;
  return e;
}

void kb_entry_free(KBListEntry *entry) { free(entry); }

// ---- KBList -----------------------------------------------------------------

KBList *kb_list_create(kb_free_value_fn free_value, kb_copy_value_fn copy_value, kb_compare_keys_fn compare_keys,
                       kb_free_key_fn free_key, uint32_t owns_values) {
  auto *list = static_cast<KBList *>(calloc(1, sizeof(KBList)));
  if (!list) {
    fail(ENOMEM);
    return nullptr;
  }
  list->mutex = kb_mutex_create();
  // No error is set here because kb_mutex_create has already recorded one; the same goes for
  // kb_handle_register below.
  if (!list->mutex) {
    free(list);
    return nullptr;
  }
  const int handle = kb_handle_register(list, kb_list_destroy_cb);
  if (handle < 0) {
    kb_mutex_free(list->mutex);
    free(list);
    return nullptr;
  }
  list->header.handle = handle;
  // kb_handle_ref and kb_handle_release refuse an object whose flags lack KB_OBJ_REGISTERED.
  list->header.flags = KB_OBJ_REGISTERED | KB_OBJ_COMPLETE;
  list->kind = KB_CONTAINER_LIST;
  list->owns_values = owns_values;
  list->free_value = free_value;
  list->copy_value = copy_value;
  list->compare_keys = compare_keys;
  list->free_key = free_key;
  // Iterators reach the list only through these slots, which do no locking of their own.
  list->iter_first = kb_list_slot_first;
  list->iter_next = kb_list_slot_next;
  list->iter_prev = kb_list_slot_prev;
  list->iter_last = kb_list_slot_last;
  return list;
}

kb_status kb_list_free(KBList *list) {
  if (!list) return kb_null_arg();
  const int took = kb_list_lock(list);
  // Tested before unregistering, so a refused call does not use up a reference. It also ensures
  // that the list outlives its iterators.
  if (list->iterators) {
    kb_list_unlock(list, took);
    return fail(EBUSY);
  }
  // Non-zero while other references remain: with two, this call drops one and leaves the list
  // alive. Only the last goes on to destroy it.
  if (kb_handle_unregister(list) != 0) {
    kb_list_unlock(list, took);
    return 0;
  }
  // The list is going: every value goes to free_value, owning or not, and
  // entries still held after expiry go with it.
  for (KBListEntry *e = list->first, *next; e; e = next) {
    next = e->next;
    free_entry_contents(list, e);
    kb_entry_free(e);
  }
  for (KBListEntry *e = list->retired, *next; e; e = next) {
    next = e->next;
    free_entry_contents(list, e);
    kb_entry_free(e);
  }
  // Locked by hand rather than with ListLock, whose destructor would run after the list is freed.
  kb_list_unlock(list, took);
  kb_mutex_free(list->mutex);
  free(list);
  return 0;
}

long kb_list_destroy_cb(void *object) { return kb_list_free(static_cast<KBList *>(object)); }

// Returns 1 only if the mutex was really taken, and 0 for a list flagged KB_OBJ_NOLOCK or a failed
// lock. The result must be passed to kb_list_unlock.
int kb_list_lock(KBList *list) {
  if (list->header.flags & KB_OBJ_NOLOCK) return 0;
  return kb_mutex_lock(list->mutex) == 0 ? 1 : 0;
}

void kb_list_unlock(KBList *list, int took) {
  if (took == 1 && !(list->header.flags & KB_OBJ_NOLOCK)) kb_mutex_unlock(list->mutex);
}

kb_status kb_list_append_ttl(KBList *list, void *key, void *value, int64_t ttl) {
  if (!list || !value) return kb_null_arg();
  const int64_t now = time(nullptr);
  ListLock lock(list);
  // Only a timed entry with a key is checked for duplicates; a plain append may add a key that is
  // already there.
  if (ttl != INT64_MAX && key) {
    if (!list->compare_keys) return kb_null_arg();
    if (KBListEntry *e = find_key(list, key)) {
      // The counterpart of the test in lookup: an entry expiring right now is still live and
      // blocks the append, as does one without expiry. An expired one is replaced.
      if (e->expiry >= now) return fail(EEXIST);
      unlink_entry(list, e, nullptr, true);
    }
  }
  KBListEntry *e = kb_entry_new(value, key);
  // Nothing was linked or freed, so key and value still belong to the caller.
  if (!e) return kb_get_error();
  e->expiry = expiry_from(now, ttl);
  link_tail(list, e);
  return 0;
}

kb_status kb_list_append(KBList *list, void *key, void *value) {
  return kb_list_append_ttl(list, key, value, INT64_MAX);
}

kb_status kb_list_prepend(KBList *list, void *key, void *value) {
  if (!list || !value) return kb_null_arg();
  ListLock lock(list);
  KBListEntry *e = kb_entry_new(value, key);
  if (!e) return kb_get_error();
  // link_before needs an entry to stand before, so an empty list goes through link_tail.
  if (list->first)
    link_before(list, list->first, e);
  else
    link_tail(list, e);
  return 0;
}

kb_status kb_list_push(KBList *list, void *value) { return kb_list_prepend(list, nullptr, value); }

kb_status kb_list_insert_at(KBList *list, void *key, void *value, uint32_t position) {
  if (!list || !value) return kb_null_arg();
  ListLock lock(list);
  KBListEntry *e = kb_entry_new(value, key);
  if (!e) return kb_get_error();
  // Out-of-range positions are not errors. With three entries, 0 and 1 insert at the front, 2
  // makes the new entry second, and 4 or more appends.
  if (position == 0) position = 1;
  if (position > list->count)
    link_tail(list, e);
  else
    link_before(list, entry_at(list, position), e);
  return 0;
}

kb_status kb_list_get_at(KBList *list, uint32_t position, void **value) {
  if (!list || !value) return kb_null_arg();
  ListLock lock(list);
  if (position == 0 || position > list->count) return fail(ENOENT);
  *value = entry_at(list, position)->value;
  return 0;
}

// Expired entries count until something removes them; retired ones do not. A 0 can also mean a
// null list, which records an error.
uint32_t kb_list_count(KBList *list) {
  if (!list) {
    kb_null_arg();
    return 0;
  }
  ListLock lock(list);
  return list->count;
}

uint32_t kb_list_position(KBList *list, const void *key) {
  if (!list || !key || !list->compare_keys) {
    kb_null_arg();
    return 0;
  }
  ListLock lock(list);
  uint32_t pos = 1;
  // Entries without a key still advance the position but are not compared. Expiry is not looked at
  // either.
  for (KBListEntry *e = list->first; e; e = e->next, pos++)
    if (e->key && list->compare_keys(e->key, key) == 0) return pos;
  fail(ENOENT);
  return 0;
}

// Takes no hold, so the value is the caller's to use only while the entry stays in the list;
// kb_list_find_hold is the call that keeps it.
kb_status kb_list_find(KBList *list, const void *key, void **value) { return lookup(list, key, value, 0, false); }

kb_status kb_list_find_copy(KBList *list, const void *key, void **copy) { return lookup(list, key, copy, 0, true); }

// Each successful call needs a kb_list_release with an equal key; until then the checked removals
// and kb_list_replace return EBUSY.
kb_status kb_list_find_hold(KBList *list, const void *key, void **value) { return lookup(list, key, value, 1, false); }

kb_status kb_list_release(KBList *list, const void *key) {
  // lookup insists on a place for the value, though a release has no use for it.
  void *unused;
  return lookup(list, key, &unused, -1, false);
}

kb_status kb_list_remove(KBList *list, const void *key, void **value) { return remove_key(list, key, value, false); }

kb_status kb_list_remove_checked(KBList *list, const void *key, void **value) {
  return remove_key(list, key, value, true);
}

kb_status kb_list_remove_at(KBList *list, uint32_t position, void **value) {
  return remove_at(list, position, value, false);
}

kb_status kb_list_remove_at_checked(KBList *list, uint32_t position, void **value) {
  return remove_at(list, position, value, true);
}

// Takes the head entry, so together with kb_list_push the list works as a stack. ENOENT when
// empty.
kb_status kb_list_pop(KBList *list, void **value) { return remove_at(list, 1, value, false); }

kb_status kb_list_replace(KBList *list, void *key, void **old_key, void *value, void **old_value) {
  if (old_key) *old_key = nullptr;
  if (old_value) *old_value = nullptr;
  if (!list || !key || !value || !list->compare_keys) return kb_null_arg();
  {
    ListLock lock(list);
    if (KBListEntry *e = find_key(list, key)) {
      // Holders still have the old value's pointer, so it may not be swapped out under them.
      if (e->use_count > 0) return fail(EBUSY);
      // What the entry keeps (the same pointer given again) is never freed.
      if (old_value)
        *old_value = e->value;
      else if (list->free_value && e->value != value)
        list->free_value(e->value);
      if (old_key)
        *old_key = e->key;
      else if (list->free_key && e->key && e->key != key)
        list->free_key(e->key);
      // The entry is changed in place: it keeps its position, its expiry and the iterators
      // standing on it.
      e->value = value;
      e->key = key;
      return 0;
    }
  }
  return kb_list_append(list, key, value);
}

// Removes held entries too, without retiring them. Iterators stay attached but end with no current
// entry, so they need a first or last call before stepping again.
kb_status kb_list_clear(KBList *list) {
  if (!list) return kb_null_arg();
  ListLock lock(list);
  while (list->first) unlink_entry(list, list->first, nullptr, false);
  return 0;
}

kb_status kb_list_foreach(KBList *list, kb_foreach_fn fn, void *user) {
  if (!list || !fn) return kb_null_arg();
  // Held over all the calls. The mutex is recursive, so fn may call back into this list from the
  // same thread, but it must not remove the entry after its own, whose pointer is already saved.
  ListLock lock(list);
  for (KBListEntry *e = list->first, *next; e; e = next) {
    next = e->next;  // fn may remove the entry it is given
    fn(e->value, user);
  }
  return 0;
}

kb_status kb_list_slot_first(KBIterator *iter, void **value) { return list_end(iter, value, true); }
kb_status kb_list_slot_last(KBIterator *iter, void **value) { return list_end(iter, value, false); }
kb_status kb_list_slot_next(KBIterator *iter, void **value) { return list_step(iter, value, true); }
kb_status kb_list_slot_prev(KBIterator *iter, void **value) { return list_step(iter, value, false); }

// ---- KBIterator -------------------------------------------------------------

KBIterator *kb_iter_create(kb_container *container) {
  if (!container) {
    kb_null_arg();
    return nullptr;
  }
  auto *it = static_cast<KBIterator *>(calloc(1, sizeof(KBIterator)));
  auto *node = static_cast<kb_iter_node *>(calloc(1, sizeof(kb_iter_node)));
  if (!it || !node) {
    free(it);
    free(node);
    fail(ENOMEM);
    return nullptr;
  }
  // Taken before the node is linked, because removals walk the same chain in iter_fixup.
  KBMutexGuard lock(container->mutex);
  const int handle = kb_handle_register(it, kb_iter_destroy_cb);
  if (handle < 0) {
    free(it);
    free(node);
    return nullptr;
  }
  it->header.handle = handle;
  it->header.flags = KB_OBJ_REGISTERED;
  it->container = container;
  node->iter = it;
  // Walking a pointer to the link itself makes an empty chain no special case.
  kb_iter_node **tail = &container->iterators;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  return it;
}

kb_status kb_iter_free(KBIterator *iter) {
  if (!iter) return kb_null_arg();
  // Non-zero while other references to the iterator remain, in which case it stays attached and
  // usable.
  if (kb_handle_unregister(iter) != 0) return 0;
  kb_container *c = iter->container;
  {
    KBMutexGuard lock(c->mutex);
    // The node is unlinked under the container's mutex before the iterator is freed; otherwise a
    // later removal would have iter_fixup write to freed memory.
    for (kb_iter_node **p = &c->iterators; *p; p = &(*p)->next) {
      if ((*p)->iter == iter) {
        kb_iter_node *node = *p;
        *p = node->next;
        free(node);
        break;
      }
    }
  }
  free(iter);
  return 0;
}

long kb_iter_destroy_cb(void *object) { return kb_iter_free(static_cast<KBIterator *>(object)); }

kb_status kb_iter_first(KBIterator *iter, void **value) {
  return iter_move(iter, &kb_container::iter_first, nullptr, value);
}
kb_status kb_iter_next(KBIterator *iter, void **value) {
  return iter_move(iter, &kb_container::iter_next, nullptr, value);
}
kb_status kb_iter_prev(KBIterator *iter, void **value) {
  return iter_move(iter, &kb_container::iter_prev, nullptr, value);
}
kb_status kb_iter_last(KBIterator *iter, void **value) {
  return iter_move(iter, &kb_container::iter_last, nullptr, value);
}

kb_status kb_iter_first_key(KBIterator *iter, void **key, void **value) {
  // iter_move takes a null key to mean that none is wanted, so the key variants reject it
  // themselves.
  if (!key) return kb_null_arg();
  return iter_move(iter, &kb_container::iter_first, key, value);
}
kb_status kb_iter_next_key(KBIterator *iter, void **key, void **value) {
  if (!key) return kb_null_arg();
  return iter_move(iter, &kb_container::iter_next, key, value);
}
kb_status kb_iter_prev_key(KBIterator *iter, void **key, void **value) {
  if (!key) return kb_null_arg();
  return iter_move(iter, &kb_container::iter_prev, key, value);
}

// Reads without stepping. After the current entry was removed this is already the neighbour, which
// the next step will return once more.
kb_status kb_iter_current(KBIterator *iter, void **value) {
  if (!iter || !value) return kb_null_arg();
  KBMutexGuard lock(iter->container->mutex);
  // True before the first placement and after the last entry of the list has been removed.
  if (!iter->current) {
    *value = nullptr;
    return fail(ENOENT);
  }
  *value = iter->current->value;
  return 0;
}
