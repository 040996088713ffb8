// Containers of the runtime: the keyed list KBList, the hash table
// KBHashTable, their shared entry record KBListEntry and the iterator
// KBIterator that stays usable while entries are removed under it.
//
// Both containers are runtime objects (object header, handle registry) with a
// recursive KBMutex each; KB_OBJ_NOLOCK (kb_obj_set_flags) makes the
// container operations skip it, while iterator calls always lock. The
// caller's callbacks run with the container's lock held.
//
// Results are kb_status codes: 0 success, 2 for a missing argument (EINVAL
// recorded), otherwise the status of the errno recorded as the thread's last
// error (12 EBUSY, 22 EEXIST, 49 ENOENT, 53 ENOMEM, 80 ETIME expired).
//
// Implemented in liblocal/sys/list.cpp (lists, entries, iterators) and sys/hash.cpp (hash tables).
#pragma once

#include <stdint.h>

#include "kbobject.h"
#include "kbstatus.h"

struct KBIterator;

typedef void (*kb_free_value_fn)(void *value);
typedef void *(*kb_copy_value_fn)(void *value);
// 0 when the stored key (entry_key, possibly NULL) equals key.
typedef int (*kb_compare_keys_fn)(const void *entry_key, const void *key);
typedef void (*kb_free_key_fn)(void *key);
// A container's iterator step: 0 and the value reached, or 49 with *value NULL.
typedef kb_status (*kb_iter_slot_fn)(KBIterator *iter, void **value);
// Bucket hash of a key; depends on the key alone, taken as unsigned 32-bit.
typedef int (*kb_hash_fn)(const void *key);
typedef void (*kb_foreach_fn)(void *value, void *user);

// One entry of a KBList or a KBHashTable.
struct KBListEntry {
  void *value;
  void *key;          // may be NULL
  int64_t expiry;     // absolute seconds since the epoch; INT64_MAX = never
  int32_t use_count;  // holds taken by find_hold, never below 0
  KBListEntry *next;
  KBListEntry *prev;  // unused in a hash table's buckets
};

// Node of a container's chain of live iterators.
struct kb_iter_node {
  KBIterator *iter;
  kb_iter_node *next;
};

// Kinds of container.
#define KB_CONTAINER_LIST 0
#define KB_CONTAINER_HASH 2

// Fields shared by KBList and KBHashTable, in this order; an iterator walks
// either through the slot functions.
struct kb_container {
  kb_obj_header header;
  int kind;                 // KB_CONTAINER_LIST or KB_CONTAINER_HASH
  uint32_t owns_values;     // 1: a removal frees the value instead of handing it out
  uint32_t count;           // number of entries
  kb_iter_node *iterators;  // live iterators, oldest first
  KBMutex *mutex;
  kb_free_value_fn free_value;                                  // may be NULL
  kb_copy_value_fn copy_value;                                  // may be NULL
  kb_compare_keys_fn compare_keys;                              // required by keyed operations
  kb_free_key_fn free_key;                                      // may be NULL
  kb_iter_slot_fn iter_first, iter_next, iter_prev, iter_last;  // prev/last NULL for a table
};

struct KBList : kb_container {
  KBListEntry *first, *last;
  // Entries removed on expiry while still held through find_hold; their value
  // and key are freed at the last release (or when the list is freed).
  KBListEntry *retired;
};

struct KBHashTable : kb_container {
  KBListEntry **buckets;  // head of each bucket's chain, newest first
  uint32_t bucket_count;  // fixed at creation, at least 1
  kb_hash_fn hash;
  KBListEntry *retired;   // as in KBList
  uint64_t bucket_magic;  // 2^64 / bucket_count rounded up: the bucket index without a division
  int key_kind;           // KB_HASH_KEYS_*: the table's own hash and compare, or the callbacks
  // The blocks the table's entries are cut from (kept until the table is
  // freed), the entries used in the newest block, and the entries given back.
  struct kb_entry_block *entry_blocks;
  uint32_t block_used;
  KBListEntry *free_entries;
};

// Key kinds a table hashes and compares without a call through its
// callbacks: a table created with these hash and compare functions uses them
// inline.
#define KB_HASH_KEYS_CALLBACKS 0
#define KB_HASH_KEYS_INT 1     // the key is an integer held in the pointer
#define KB_HASH_KEYS_STRING 2  // the key is a NUL-terminated text

// Integer keys: the key's low 32 bits; 0 when the two keys are the same number.
int kb_hash_key_int(const void *key);
int kb_compare_key_int(const void *entry_key, const void *key);
// Text keys (neither NULL): FNV-1a of the bytes; strcmp.
int kb_hash_key_string(const void *key);
int kb_compare_key_string(const void *entry_key, const void *key);

struct KBIterator {
  kb_obj_header header;
  kb_container *container;
  KBListEntry *current;  // NULL when standing on nothing
  int advanced;          // 1: a removal already moved the iterator to a neighbour
  int direction;         // 0 before any step, 1 forward, 2 backward
};

// ---- Entries --------------------------------------------------------------

// Zeroed entry that never expires, or NULL (allocation error recorded).
KBListEntry *kb_entry_new(void *value, void *key);
// Frees the entry alone, never its value or key.
void kb_entry_free(KBListEntry *entry);

// ---- KBList ---------------------------------------------------------------

KBList *kb_list_create(kb_free_value_fn free_value, kb_copy_value_fn copy_value, kb_compare_keys_fn compare_keys,
                       kb_free_key_fn free_key, uint32_t owns_values);
// 0 (destroyed, or one registry reference dropped); 2; 12 while iterators exist.
kb_status kb_list_free(KBList *list);
long kb_list_destroy_cb(void *object);

// Lock pair: takes the list's mutex unless KB_OBJ_NOLOCK is set; returns 1
// when it took it. kb_list_unlock releases only when took is 1.
int kb_list_lock(KBList *list);
void kb_list_unlock(KBList *list, int took);

// Appends at the tail. With a finite ttl and a key, an unexpired equal key
// gives 22 and an expired one is removed first; with ttl INT64_MAX or no key,
// equal keys are accepted.
kb_status kb_list_append_ttl(KBList *list, void *key, void *value, int64_t ttl);
kb_status kb_list_append(KBList *list, void *key, void *value);
kb_status kb_list_prepend(KBList *list, void *key, void *value);
kb_status kb_list_push(KBList *list, void *value);
// position is 1-based; 0 means 1, beyond the count means the tail.
kb_status kb_list_insert_at(KBList *list, void *key, void *value, uint32_t position);
kb_status kb_list_get_at(KBList *list, uint32_t position, void **value);
uint32_t kb_list_count(KBList *list);
// 1-based position of the first entry with an equal non-NULL key, or 0.
uint32_t kb_list_position(KBList *list, const void *key);

// Lookups of the first entry with an equal key; an expired one is removed
// and gives 80. find_copy hands out copy_value's copy (53 when NULL);
// find_hold raises the use count, release lowers it (not below 0).
kb_status kb_list_find(KBList *list, const void *key, void **value);
kb_status kb_list_find_copy(KBList *list, const void *key, void **copy);
kb_status kb_list_find_hold(KBList *list, const void *key, void **value);
kb_status kb_list_release(KBList *list, const void *key);

// Removals. An owning list with free_value frees the value (*value NULL);
// otherwise *value receives it. The key goes to free_key. The _checked forms
// refuse a busy entry (an iterator stands on it or its use count is above 0)
// with 12.
kb_status kb_list_remove(KBList *list, const void *key, void **value);
kb_status kb_list_remove_checked(KBList *list, const void *key, void **value);
kb_status kb_list_remove_at(KBList *list, uint32_t position, void **value);
kb_status kb_list_remove_at_checked(KBList *list, uint32_t position, void **value);
kb_status kb_list_pop(KBList *list, void **value);
// Swaps value and key of the entry with an equal key (12 while it is held);
// the old ones go to the outs when given, else to free_value / free_key. An
// absent key is appended.
kb_status kb_list_replace(KBList *list, void *key, void **old_key, void *value, void **old_value);
kb_status kb_list_clear(KBList *list);
kb_status kb_list_foreach(KBList *list, kb_foreach_fn fn, void *user);

// Iterator slots of a KBList.
kb_status kb_list_slot_first(KBIterator *iter, void **value);
kb_status kb_list_slot_next(KBIterator *iter, void **value);
kb_status kb_list_slot_prev(KBIterator *iter, void **value);
kb_status kb_list_slot_last(KBIterator *iter, void **value);

// ---- KBHashTable ----------------------------------------------------------

// NULL for a bucket count of 0 (EINVAL) or an allocation, mutex or registry
// failure (error recorded).
KBHashTable *kb_hash_create(kb_free_value_fn free_value, kb_copy_value_fn copy_value, kb_compare_keys_fn compare_keys,
                            kb_free_key_fn free_key, kb_hash_fn hash, uint32_t bucket_count, uint32_t owns_values);
// 0 (destroyed, or one registry reference dropped); 12 while iterators exist.
kb_status kb_hash_free(KBHashTable *table);
long kb_hash_destroy_cb(void *object);

// Makes the table's mutex a plain (non-recursive) one, for a table that is
// never re-entered: none of its callbacks and no kb_hash_foreach function
// calls into the table. Call before the table is shared. 0, or the pthread
// error.
int kb_hash_use_plain_lock(KBHashTable *table);

int kb_hash_lock(KBHashTable *table);
void kb_hash_unlock(KBHashTable *table, int took);

// Inserts at the head of the key's bucket. With a finite ttl an unexpired
// equal key gives 22 and an expired one is removed first (kept when check is
// 1 and it is busy).
kb_status kb_hash_insert_ttl(KBHashTable *table, void *key, void *value, int64_t ttl, int check);
kb_status kb_hash_insert(KBHashTable *table, void *key, void *value);
kb_status kb_hash_replace(KBHashTable *table, void *key, void **old_key, void *value, void **old_value);

// Times to live are seconds; INT64_MAX means never expires (inserts) or do
// not renew (lookups).
// Lookups as in KBList; a finite ttl renews a found entry's expiry to now +
// ttl, and check 1 keeps a busy expired entry in place (still 80).
kb_status kb_hash_find(KBHashTable *table, const void *key, void **value);
kb_status kb_hash_find_ttl(KBHashTable *table, const void *key, void **value, int64_t ttl, int check);
kb_status kb_hash_find_copy(KBHashTable *table, const void *key, void **copy);
kb_status kb_hash_find_copy_ttl(KBHashTable *table, const void *key, void **copy, int64_t ttl, int check);
kb_status kb_hash_find_hold(KBHashTable *table, const void *key, void **value);
kb_status kb_hash_find_hold_ttl(KBHashTable *table, const void *key, void **value, int64_t ttl, int check);
kb_status kb_hash_release(KBHashTable *table, const void *key);
kb_status kb_hash_release_ttl(KBHashTable *table, const void *key, int64_t ttl, int check);

// In an owning table the value is freed (free_value given) or handed out and
// the key freed; in a non-owning one the value is handed out and the key left
// to the caller.
kb_status kb_hash_remove(KBHashTable *table, const void *key, void **value);
kb_status kb_hash_remove_checked(KBHashTable *table, const void *key, void **value);
// Removes every expired entry; *removed (may be NULL) = number removed. The
// checked form leaves busy ones and then returns 12.
kb_status kb_hash_purge(KBHashTable *table, uint32_t *removed);
kb_status kb_hash_purge_checked(KBHashTable *table, uint32_t *removed);
uint32_t kb_hash_count(KBHashTable *table);
// Frees every value and key (whatever owns_values says); iterators are left
// standing on nothing.
kb_status kb_hash_clear(KBHashTable *table);
void kb_hash_foreach(KBHashTable *table, kb_foreach_fn fn, void *user);

// Iterator slots of a KBHashTable: bucket 0 to n - 1, newest first in each.
kb_status kb_hash_slot_first(KBIterator *iter, void **value);
kb_status kb_hash_slot_next(KBIterator *iter, void **value);

// ---- KBIterator -----------------------------------------------------------

// New iterator over a KBList or a KBHashTable, standing on nothing: place it
// with kb_iter_first or kb_iter_last. NULL on failure (error recorded).
KBIterator *kb_iter_create(kb_container *container);
// 0 (freed, or one registry reference dropped); 2 for NULL.
kb_status kb_iter_free(KBIterator *iter);
long kb_iter_destroy_cb(void *object);

// Moves: 0 and the value reached; 49 with *value NULL when there is none; 2
// for a NULL argument or a move the container has not (prev and last of a
// hash table).
kb_status kb_iter_first(KBIterator *iter, void **value);
kb_status kb_iter_next(KBIterator *iter, void **value);
kb_status kb_iter_prev(KBIterator *iter, void **value);
kb_status kb_iter_last(KBIterator *iter, void **value);
// As the moves; *key is NULL, or on 0 the key of the entry reached.
kb_status kb_iter_first_key(KBIterator *iter, void **key, void **value);
kb_status kb_iter_next_key(KBIterator *iter, void **key, void **value);
kb_status kb_iter_prev_key(KBIterator *iter, void **key, void **value);
// Value of the entry the iterator stands on, without moving; 49 when none.
kb_status kb_iter_current(KBIterator *iter, void **value);
