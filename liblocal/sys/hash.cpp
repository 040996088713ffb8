// KBHashTable: the keyed table with a fixed bucket array, newest-first
// bucket chains, lookups that may renew an entry's time to live, and sweeps
// of expired entries.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <pthread.h>

#include "kbcontainers.h"

namespace {

kb_status fail(int err) { return kb_set_error(err, KB_ERR_ERRNO); }

// The table's mutex for a scope (none for a KB_OBJ_NOLOCK table), taken and
// released without a call into the runtime on the usual path.
class HashLock {
 public:
  explicit HashLock(KBHashTable *table) : mutex_(table->header.flags & KB_OBJ_NOLOCK ? nullptr : table->mutex) {
    if (mutex_ && kb_mutex_lock_inline(mutex_) != 0) mutex_ = nullptr;
  }
  ~HashLock() {
    if (mutex_) pthread_mutex_unlock(&mutex_->mutex);
  }
  HashLock(const HashLock &) = delete;
  HashLock &operator=(const HashLock &) = delete;

 private:
  KBMutex *mutex_;
};

}  // namespace

// Entries are cut from blocks the table keeps until it is freed: 48 bytes
// apart, without an allocator's header between them, so that the entries of
// a large table take fewer cache lines and pages. Entries given back wait on
// the table's list for the next insertion. Both run under the table's lock.
constexpr uint32_t kEntriesPerBlock = 64;

struct kb_entry_block {
  kb_entry_block *next;
  KBListEntry entries[kEntriesPerBlock];
};

namespace {

KBListEntry *entry_new(KBHashTable *t, void *value, void *key) {
  KBListEntry *e = t->free_entries;
  if (e) {
    t->free_entries = e->next;
  } else {
    if (!t->entry_blocks || t->block_used == kEntriesPerBlock) {
      auto *b = static_cast<kb_entry_block *>(malloc(sizeof(kb_entry_block)));
      if (!b) {
        fail(ENOMEM);
        return nullptr;
      }
      b->next = t->entry_blocks;
      t->entry_blocks = b;
      t->block_used = 0;
    }
    e = &t->entry_blocks->entries[t->block_used++];
  }
  *e = KBListEntry{};
  e->value = value;
  e->key = key;
  e->expiry = INT64_MAX;
  return e;
}

void entry_free(KBHashTable *t, KBListEntry *e) {
  e->prev = nullptr;
  e->next = t->free_entries;
  t->free_entries = e;
}

void free_entry_blocks(KBHashTable *t) {
  for (kb_entry_block *b = t->entry_blocks, *next; b; b = next) {
    next = b->next;
    free(b);
  }
  t->entry_blocks = nullptr;
  t->free_entries = nullptr;
  t->block_used = 0;
}

int64_t expiry_from(int64_t now, int64_t ttl) { return INT64_MAX - now < ttl ? INT64_MAX : now + ttl; }

uint64_t bucket_magic_for(uint32_t bucket_count) { return UINT64_MAX / bucket_count + 1; }

// hash mod bucket_count by multiplication with the table's magic (exact for
// every 32-bit hash and bucket count: Lemire, Kaser and Kurz, "Faster
// remainder by direct computation").
inline uint32_t string_hash(const void *key) {
  uint32_t h = 2166136261u;
  for (const unsigned char *p = static_cast<const unsigned char *>(key); *p; ++p) h = (h ^ *p) * 16777619u;
  return h;
}

inline uint32_t hash_of(const KBHashTable *t, const void *key) {
  switch (t->key_kind) {
    case KB_HASH_KEYS_INT:
      return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    case KB_HASH_KEYS_STRING:
      return string_hash(key);
    default:
      return static_cast<uint32_t>(t->hash(key));
  }
}

// True when the stored key equals key.
inline bool keys_equal(const KBHashTable *t, const void *entry_key, const void *key) {
  switch (t->key_kind) {
    case KB_HASH_KEYS_INT:
      return entry_key == key;
    case KB_HASH_KEYS_STRING:
      return strcmp(static_cast<const char *>(entry_key), static_cast<const char *>(key)) == 0;
    default:
      return t->compare_keys(entry_key, key) == 0;
  }
}

int key_kind_of(kb_compare_keys_fn compare, kb_hash_fn hash) {
  if (compare == kb_compare_key_int && hash == kb_hash_key_int) return KB_HASH_KEYS_INT;
  if (compare == kb_compare_key_string && hash == kb_hash_key_string) return KB_HASH_KEYS_STRING;
  return KB_HASH_KEYS_CALLBACKS;
}

inline uint32_t bucket_of(const KBHashTable *t, const void *key) {
  const uint64_t low = t->bucket_magic * hash_of(t, key);
  return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * t->bucket_count) >> 64);
}

// First entry of bucket b with an equal key; *prev receives the one before it.
[[gnu::always_inline]] inline KBListEntry *find_in_bucket(KBHashTable *t, uint32_t b, const void *key,
                                                          KBListEntry **prev) {
  KBListEntry *before = nullptr;
  for (KBListEntry *e = t->buckets[b]; e; before = e, e = e->next) {
    if (keys_equal(t, e->key, key)) {
      *prev = before;
      return e;
    }
  }
  return nullptr;
}

// Head of the first non-empty bucket after b, or NULL.
KBListEntry *first_after(KBHashTable *t, uint32_t b) {
  for (uint32_t i = b + 1; i < t->bucket_count; i++)
    if (t->buckets[i]) return t->buckets[i];
  return nullptr;
}

bool is_busy(KBHashTable *t, KBListEntry *e) {
  if (e->use_count > 0) return true;
  for (kb_iter_node *n = t->iterators; n; n = n->next)
    if (n->iter->current == e) return true;
  return false;
}

// Iterators standing on e move to the entry the next step would reach.
void iter_fixup(KBHashTable *t, KBListEntry *e, uint32_t b) {
  for (kb_iter_node *n = t->iterators; n; n = n->next) {
    KBIterator *it = n->iter;
    if (it->current != e) continue;
    it->current = e->next ? e->next : first_after(t, b);
    it->advanced = 1;
  }
}

void free_contents(KBHashTable *t, KBListEntry *e) {
  if (t->free_value) t->free_value(e->value);
  if (e->key && t->free_key) t->free_key(e->key);
}

KBListEntry *find_retired(KBHashTable *t, const void *key) {
  for (KBListEntry *e = t->retired; e; e = e->next)
    if (keys_equal(t, e->key, key)) return e;
  return nullptr;
}

void release_retired(KBHashTable *t, KBListEntry *e) {
  if (--e->use_count > 0) return;
  if (e->prev)
    e->prev->next = e->next;
  else
    t->retired = e->next;
  if (e->next) e->next->prev = e->prev;
  free_contents(t, e);
  entry_free(t, e);
}

// Removes e (in bucket b, after prev) under the lock. Returns 12 without
// recording it when check is set and e is busy. With `retire`, a held entry
// whose value the table would free is kept aside until its last release.
kb_status unlink_entry(KBHashTable *t, uint32_t b, KBListEntry *prev, KBListEntry *e, void **value, bool check,
                       bool retire) {
  if (check && is_busy(t, e)) {
    if (value) *value = nullptr;
    return 12;
  }
  iter_fixup(t, e, b);
  if (prev)
    prev->next = e->next;
  else
    t->buckets[b] = e->next;
  t->count--;
  if (t->owns_values == 1) {
    if (t->free_value && retire && e->use_count > 0) {
      e->prev = nullptr;
      e->next = t->retired;
      if (e->next) e->next->prev = e;
      t->retired = e;
      if (value) *value = nullptr;
      return 0;
    }
    if (t->free_value) {
      if (value) *value = nullptr;
      t->free_value(e->value);
    } else if (value) {
      *value = e->value;
    }
    if (e->key && t->free_key) t->free_key(e->key);
  } else if (value) {
    *value = e->value;  // the key stays the caller's
  }
  entry_free(t, e);
  return 0;
}

// The worker of the find and release calls, made anew inside each of them so
// that the constant arguments fold away.
[[gnu::always_inline]] inline kb_status lookup(KBHashTable *t, const void *key, void **value, int delta, bool copy,
                                               int64_t ttl, int check) {
  if (!t || !value) return kb_null_arg();
  if (!t->compare_keys || (copy && !t->copy_value)) {
    *value = nullptr;
    return kb_null_arg();
  }
  const uint32_t b = bucket_of(t, key);  // the hash is the key's alone: no lock needed
  // The value out is written once, after the lock is released (NULL unless
  // an entry was found), so that no store waits on the lock's way in.
  void *found = nullptr;
  struct HandOut {
    void **to;
    void *&what;
    ~HandOut() { *to = what; }
  } hand_out{value, found};
  HashLock lock(t);
  KBListEntry *prev = nullptr;
  KBListEntry *e = find_in_bucket(t, b, key, &prev);
  // A release whose entry expired while held finds it among the retired ones,
  // unless a live equal entry is held too.
  if (delta < 0 && t->retired && (!e || e->use_count <= 0)) {
    if (KBListEntry *r = find_retired(t, key)) {
      release_retired(t, r);
      return 0;
    }
  }
  if (!e) return fail(ENOENT);
  int64_t now = 0;
  if (e->expiry != INT64_MAX || ttl != INT64_MAX) now = time(nullptr);
  if (e->expiry != INT64_MAX && e->expiry < now) {
    // A release still drops its hold, so that a busy entry can go later.
    if (delta < 0 && e->use_count > 0) e->use_count--;
    unlink_entry(t, b, prev, e, nullptr, check == 1, true);
    return fail(ETIME);
  }
  kb_status rc = 0;
  if (copy) {
    found = t->copy_value(e->value);
    if (!found) rc = fail(ENOMEM);
  } else {
    found = e->value;
    if (delta != 0) {  // a plain find leaves the entry's cache line clean
      const int64_t uses = int64_t{e->use_count} + delta;
      e->use_count = uses < 0 ? 0 : uses > INT32_MAX ? INT32_MAX : static_cast<int32_t>(uses);
    }
  }
  if (ttl != INT64_MAX) e->expiry = expiry_from(now, ttl);
  return rc;
}

kb_status remove_key(KBHashTable *t, const void *key, void **value, bool check) {
  if (value) *value = nullptr;
  if (!t || !t->compare_keys) return kb_null_arg();
  HashLock lock(t);
  const uint32_t b = bucket_of(t, key);
  KBListEntry *prev = nullptr;
  KBListEntry *e = find_in_bucket(t, b, key, &prev);
  if (!e) return fail(ENOENT);
  if (unlink_entry(t, b, prev, e, value, check, false) != 0) return fail(EBUSY);
  return 0;
}

kb_status expire(KBHashTable *t, uint32_t *removed, bool check) {
  if (removed) *removed = 0;
  if (!t) return kb_null_arg();
  const int64_t now = time(nullptr);
  HashLock lock(t);
  uint32_t n = 0;
  kb_status rc = 0;
  for (uint32_t b = 0; b < t->bucket_count; b++) {
    KBListEntry *prev = nullptr;
    for (KBListEntry *e = t->buckets[b], *next; e; e = next) {
      next = e->next;
      if (e->expiry < now && unlink_entry(t, b, prev, e, nullptr, check, true) == 0) {
        n++;
        continue;
      }
      if (e->expiry < now && rc == 0) rc = fail(EBUSY);
      prev = e;
    }
  }
  if (removed) *removed = n;
  return rc;
}

// Frees every entry and leaves the iterators standing on nothing (lock held).
void clear_entries(KBHashTable *t) {
  for (uint32_t b = 0; b < t->bucket_count; b++) {
    KBListEntry *e = t->buckets[b];
    t->buckets[b] = nullptr;
    while (e) {
      KBListEntry *next = e->next;
      free_contents(t, e);
      entry_free(t, e);
      t->count--;
      e = next;
    }
  }
  for (kb_iter_node *n = t->iterators; n; n = n->next) {
    n->iter->current = nullptr;
    n->iter->advanced = 0;
  }
}

}  // namespace

KBHashTable *kb_hash_create(kb_free_value_fn free_value, kb_copy_value_fn copy_value, kb_compare_keys_fn compare_keys,
                            kb_free_key_fn free_key, kb_hash_fn hash, uint32_t bucket_count, uint32_t owns_values) {
  if (bucket_count == 0 || !hash) {
    kb_null_arg();
    return nullptr;
  }
  auto *t = static_cast<KBHashTable *>(calloc(1, sizeof(KBHashTable)));
  if (t) t->buckets = static_cast<KBListEntry **>(calloc(bucket_count, sizeof(KBListEntry *)));
  if (!t || !t->buckets) {
    if (t) free(t);
    fail(ENOMEM);
    return nullptr;
  }
  t->mutex = kb_mutex_create();
  if (!t->mutex) {
    free(t->buckets);
    free(t);
    return nullptr;
  }
  const int handle = kb_handle_register(t, kb_hash_destroy_cb);
  if (handle < 0) {
    kb_mutex_free(t->mutex);
    free(t->buckets);
    free(t);
    return nullptr;
  }
  t->header.handle = handle;
  t->header.flags = KB_OBJ_REGISTERED | KB_OBJ_COMPLETE;
  t->kind = KB_CONTAINER_HASH;
  t->owns_values = owns_values;
  t->free_value = free_value;
  t->copy_value = copy_value;
  t->compare_keys = compare_keys;
  t->free_key = free_key;
  t->iter_first = kb_hash_slot_first;
  t->iter_next = kb_hash_slot_next;
  t->bucket_count = bucket_count;
  t->bucket_magic = bucket_magic_for(bucket_count);
  t->hash = hash;
  t->key_kind = key_kind_of(compare_keys, hash);
  return t;
}

int kb_hash_key_int(const void *key) { return static_cast<int>(reinterpret_cast<uintptr_t>(key)); }

int kb_compare_key_int(const void *entry_key, const void *key) { return entry_key != key; }

int kb_hash_key_string(const void *key) { return static_cast<int>(string_hash(key)); }

int kb_compare_key_string(const void *entry_key, const void *key) {
  return strcmp(static_cast<const char *>(entry_key), static_cast<const char *>(key));
}

int kb_hash_use_plain_lock(KBHashTable *table) {
  if (!table || !table->mutex) return EINVAL;
  pthread_mutex_t *m = &table->mutex->mutex;
  const int rc = pthread_mutex_destroy(m);
  return rc != 0 ? rc : pthread_mutex_init(m, nullptr);
}

kb_status kb_hash_free(KBHashTable *table) {
  if (!table) return kb_null_arg();
  const int took = kb_hash_lock(table);
  if (table->iterators) {
    kb_hash_unlock(table, took);
    return fail(EBUSY);
  }
  if (kb_handle_unregister(table) != 0) {
    kb_hash_unlock(table, took);
    return 0;
  }
  clear_entries(table);
  for (KBListEntry *e = table->retired, *next; e; e = next) {
    next = e->next;
    free_contents(table, e);
    entry_free(table, e);
  }
  free_entry_blocks(table);
  kb_hash_unlock(table, took);
  kb_mutex_free(table->mutex);
  free(table->buckets);
  free(table);
  return 0;
}

long kb_hash_destroy_cb(void *object) { return kb_hash_free(static_cast<KBHashTable *>(object)); }

int kb_hash_lock(KBHashTable *table) {
  if (table->header.flags & KB_OBJ_NOLOCK) return 0;
  return kb_mutex_lock(table->mutex) == 0 ? 1 : 0;
}

void kb_hash_unlock(KBHashTable *table, int took) {
  if (took == 1 && !(table->header.flags & KB_OBJ_NOLOCK)) kb_mutex_unlock(table->mutex);
}

kb_status kb_hash_insert_ttl(KBHashTable *table, void *key, void *value, int64_t ttl, int check) {
  if (!table) return kb_null_arg();
  const int64_t now = time(nullptr);
  HashLock lock(table);
  const uint32_t b = bucket_of(table, key);
  if (ttl != INT64_MAX) {
    if (!table->compare_keys) return kb_null_arg();
    KBListEntry *prev = nullptr;
    if (KBListEntry *e = find_in_bucket(table, b, key, &prev)) {
      if (e->expiry >= now) return fail(EEXIST);
      unlink_entry(table, b, prev, e, nullptr, check == 1, true);  // a busy one stays
    }
  }
  KBListEntry *e = entry_new(table, value, key);
  if (!e) return kb_get_error();
  e->expiry = expiry_from(now, ttl);
  e->next = table->buckets[b];
  table->buckets[b] = e;
  table->count++;
  return 0;
}

kb_status kb_hash_insert(KBHashTable *table, void *key, void *value) {
  return kb_hash_insert_ttl(table, key, value, INT64_MAX, 0);
}

kb_status kb_hash_replace(KBHashTable *table, void *key, void **old_key, void *value, void **old_value) {
  if (old_key) *old_key = nullptr;
  if (old_value) *old_value = nullptr;
  if (!table || !table->compare_keys) return kb_null_arg();
  HashLock lock(table);
  const uint32_t b = bucket_of(table, key);
  KBListEntry *prev = nullptr;
  if (KBListEntry *e = find_in_bucket(table, b, key, &prev)) {
    // What the entry keeps (the same pointer given again) is never freed.
    if (old_value)
      *old_value = e->value;
    else if (table->free_value && e->value != value)
      table->free_value(e->value);
    if (old_key)
      *old_key = e->key;
    else if (table->free_key && e->key && e->key != key)
      table->free_key(e->key);
    e->value = value;
    e->key = key;
    return 0;
  }
  KBListEntry *e = entry_new(table, value, key);
  if (!e) return kb_get_error();
  e->next = table->buckets[b];
  table->buckets[b] = e;
  table->count++;
  return 0;
}

namespace {

// A plain find in a table of integer keys whose entries never expire: the
// lookup's work without its general cases. An entry with an expiry, which
// may have to go, is left to the general lookup. 1 when the find was done.
[[gnu::always_inline]] inline bool find_int_key(KBHashTable *t, const void *key, void **value, kb_status *rc) {
  const uint32_t b = bucket_of(t, key);
  KBListEntry *e;
  void *found = nullptr;
  {
    HashLock lock(t);
    for (e = t->buckets[b]; e && e->key != key;) e = e->next;
    if (e) {
      if (e->expiry != INT64_MAX) return false;
      found = e->value;
    }
  }
  *value = found;
  *rc = e ? 0 : fail(ENOENT);
  return true;
}

}  // namespace

kb_status kb_hash_find(KBHashTable *table, const void *key, void **value) {
  if (table && value && table->key_kind == KB_HASH_KEYS_INT) {
    kb_status rc = 0;
    if (find_int_key(table, key, value, &rc)) return rc;
  }
  return lookup(table, key, value, 0, false, INT64_MAX, 0);
}
kb_status kb_hash_find_ttl(KBHashTable *table, const void *key, void **value, int64_t ttl, int check) {
  return lookup(table, key, value, 0, false, ttl, check);
}
kb_status kb_hash_find_copy(KBHashTable *table, const void *key, void **copy) {
  return lookup(table, key, copy, 0, true, INT64_MAX, 0);
}
kb_status kb_hash_find_copy_ttl(KBHashTable *table, const void *key, void **copy, int64_t ttl, int check) {
  return lookup(table, key, copy, 0, true, ttl, check);
}
kb_status kb_hash_find_hold(KBHashTable *table, const void *key, void **value) {
  return lookup(table, key, value, 1, false, INT64_MAX, 0);
}
kb_status kb_hash_find_hold_ttl(KBHashTable *table, const void *key, void **value, int64_t ttl, int check) {
  return lookup(table, key, value, 1, false, ttl, check);
}
kb_status kb_hash_release(KBHashTable *table, const void *key) {
  void *unused;
  return lookup(table, key, &unused, -1, false, INT64_MAX, 0);
}
kb_status kb_hash_release_ttl(KBHashTable *table, const void *key, int64_t ttl, int check) {
  void *unused;
  return lookup(table, key, &unused, -1, false, ttl, check);
}

kb_status kb_hash_remove(KBHashTable *table, const void *key, void **value) {
  return remove_key(table, key, value, false);
}
kb_status kb_hash_remove_checked(KBHashTable *table, const void *key, void **value) {
  return remove_key(table, key, value, true);
}

kb_status kb_hash_purge(KBHashTable *table, uint32_t *removed) { return expire(table, removed, false); }
kb_status kb_hash_purge_checked(KBHashTable *table, uint32_t *removed) { return expire(table, removed, true); }

uint32_t kb_hash_count(KBHashTable *table) {
  if (!table) {
    kb_null_arg();
    return 0;
  }
  HashLock lock(table);
  return table->count;
}

kb_status kb_hash_clear(KBHashTable *table) {
  if (!table) return kb_null_arg();
  HashLock lock(table);
  clear_entries(table);
  return 0;
}

void kb_hash_foreach(KBHashTable *table, kb_foreach_fn fn, void *user) {
  if (!table || !fn) {
    kb_null_arg();
    return;
  }
  HashLock lock(table);
  for (uint32_t b = 0; b < table->bucket_count; b++) {
    for (KBListEntry *e = table->buckets[b], *next; e; e = next) {
      next = e->next;  // fn may remove the entry it is given
      fn(e->value, user);
    }
  }
}

kb_status kb_hash_slot_first(KBIterator *iter, void **value) {
  if (!iter || !value) return kb_null_arg();
  auto *t = static_cast<KBHashTable *>(iter->container);
  iter->advanced = 0;
  iter->current = nullptr;
  if (t->count > 0) {
    for (uint32_t b = 0; b < t->bucket_count; b++) {
      if (t->buckets[b]) {
        iter->current = t->buckets[b];
        *value = iter->current->value;
        return 0;
      }
    }
  }
  *value = nullptr;
  return fail(ENOENT);
}

kb_status kb_hash_slot_next(KBIterator *iter, void **value) {
  if (!iter || !value) return kb_null_arg();
  auto *t = static_cast<KBHashTable *>(iter->container);
  if (iter->advanced) {
    iter->advanced = 0;
  } else if (iter->current) {
    KBListEntry *e = iter->current;
    iter->current = e->next ? e->next : first_after(t, bucket_of(t, e->key));
  }
  if (!iter->current) {
    *value = nullptr;
    return fail(ENOENT);
  }
  *value = iter->current->value;
  return 0;
}
