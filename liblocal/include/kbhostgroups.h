// Grouped host-name tables: the container behind the level-II host-name and
// client caches (kbhostnames.h).
//
// A table keeps its entries sorted by name without regard to case
// (strcasecmp) in blocks of at most 1024 under an index of the blocks' first
// names: a search is a bisection of the index and then of one block, an
// insertion moves at most one block's tail, a full block splits in halves.
// Positions (dns_cache_at, the probe of dns_cache_search) count entries in
// that order from 0. Entries are linked into groups: a head (normally the
// canonical name) pointing to itself and its aliases (other names, numeric
// address texts) chained through next from the head, so any member leads to
// its head in one search. Names are unique in a table.
//
// Capacity counts slots: it grows by 1024 up to the table's maximum
// (dns_cache_max_size). Once there, room is made by purging deleted entries
// and deleting whole groups, expired ones first, aiming at 100 free slots,
// never the local host's group and never a group whose head is STATUS_BUSY
// (the group being filled). An insertion that finds no free slot even then
// is refused and stores nothing; an entry once stored stays stored.
//
// Each block counts its deleted entries and keeps a lower bound of its
// entries' expiry, so that purging visits only blocks with deleted entries
// and the expired-first pass skips blocks with nothing expired: making room
// costs what it frees, not the size of the table. Status and expiry of a
// stored entry are therefore changed only through these operations
// (STATUS_BUSY on a head excepted).
//
// Expiry is compared with kb_time_cached(); KB_TIME_FOREVER never expires.
// Nothing here locks: the caller holds the lock that guards the table, also
// for searches (they move the table's position cursor).
#pragma once

#include <cstdint>

#include "kbui.h"

enum dns_cache_status : int32_t {
  STATUS_OK = 0,
  STATUS_BUSY = 1,          // a group head protected while its table makes room
  STATUS_DELETED = 2,       // dead, purged at the next chance
  STATUS_UNKNOWN_HOST = 3,  // a name that did not resolve: a negative answer
};

struct dns_cache_entry {
  char *name;             // private copy; the sort key
  kbui_t id;              // a client's identifier (null until set)
  dns_cache_entry *head;  // the group's head; a head points to itself
  dns_cache_entry *next;  // next member in the chain that starts at the head
  int32_t status;         // dns_cache_status
  int64_t expiry;         // valid while expiry >= now
};

// The sorted blocks and their index (hostgroups.cpp).
struct dns_cache_blocks;

struct dns_cache_table {
  dns_cache_blocks *entries;     // the sorted entries; NULL until the first insertion
  dns_cache_entry *local_group;  // head of the local host's group (host-name table)
  int32_t count;                 // entries in use
  int32_t deleted;               // entries with STATUS_DELETED
  int32_t capacity;              // slots allocated
  int32_t max_size;              // maximum capacity, copied in when making room
  int32_t mode;                  // client table only: the client mode
};

inline constexpr int32_t DNS_CACHE_GROW = 1024;      // slots added at a time
inline constexpr int32_t DNS_CACHE_FREE_GOAL = 100;  // free slots eviction aims at

// Entry with that name, or NULL (also for a NULL name or an empty table);
// *probe (when given) receives its position, or for a name not found the
// last position a bisection of positions 0 .. count-1 looks at (an entry
// next to the name's place; 0 when the table is empty).
dns_cache_entry *dns_cache_search(dns_cache_table *table, const char *name, int32_t *probe);
// Head of the named entry, or NULL; no status or expiry test.
dns_cache_entry *dns_cache_find_head(dns_cache_table *table, const char *name);
// A zeroed entry holding a copy of name, its head `head` or itself; NULL for
// a NULL name or when memory runs out.
dns_cache_entry *dns_cache_entry_new(const char *name, dns_cache_entry *head, int32_t status, int64_t expiry);
// The entry at a position in sorted order, or NULL outside 0 .. count-1;
// walking the positions in order costs O(1) a step.
dns_cache_entry *dns_cache_at(dns_cache_table *table, int32_t pos);
// Stores the entry at its sorted place (probe: from the failed search for its
// name; the place is found again by name). 0 when stored; -1 (nothing
// stored, the entry still the caller's) when the table's storage cannot be
// made or no slot is free after making room.
int dns_cache_insert(dns_cache_table *table, dns_cache_entry *entry, int32_t probe);
// Purges deleted entries; then grows by 1024 slots when below the maximum, or
// evicts. 0, or -1 when the table's first storage cannot be made.
int dns_cache_make_room(dns_cache_table *table);
// Frees every entry with that status whose head is not STATUS_BUSY; the
// number freed.
int32_t dns_cache_purge(dns_cache_table *table, int32_t status);
// With evict 0 only purges deleted entries; with 1 also deletes expired and
// then any other groups until 100 slots are free. The number freed.
int32_t dns_cache_evict(dns_cache_table *table, int evict);
// Every member of the entry's group becomes STATUS_DELETED and its own head.
void dns_cache_delete_group(dns_cache_table *table, dns_cache_entry *entry);
// Sets head, next, status and expiry, keeping the deleted count.
void dns_cache_entry_set(dns_cache_table *table, dns_cache_entry *entry, dns_cache_entry *head, dns_cache_entry *next,
                         int32_t status, int64_t expiry);
// Member of the entry's group named name (kb_strcasecmp), or NULL.
dns_cache_entry *dns_cache_group_find(dns_cache_entry *entry, const char *name);
// Makes name a member of head's group (taken from another group, which is
// deleted, or inserted anew) and returns it, not yet chained; NULL on failure.
dns_cache_entry *dns_cache_alias_entry(dns_cache_table *table, dns_cache_entry *head, const char *name);
// Appends extra (may be NULL) and each name of the NULL-terminated list (may
// be NULL) that is not yet a member to head's group. 0, or -1 with ENOMEM.
int dns_cache_add_aliases(dns_cache_table *table, dns_cache_entry *head, const char *extra, const char *const *names);
// Finds or makes the group of a host (by its address text, else by its name)
// and adds the aliases; the group's head, or NULL.
dns_cache_entry *dns_cache_add_host(dns_cache_table *table, const char *address, const char *host,
                                    const char *const *aliases, int32_t status, int64_t expiry);
// Deletes the group of the named entry; its entries go at the next purge.
void dns_cache_remove_name(dns_cache_table *table, const char *name);
// 1 when the storage keeps its own rules: blocks non-empty and sorted within
// and across, the index's first names, the counts, each block's deleted
// count and expiry bound. The rules of groups are the caller's to check.
int dns_cache_storage_sound(dns_cache_table *table);
// Frees every entry and the storage; every field becomes 0.
void dns_cache_table_clear(dns_cache_table *table);

// The table's maximum capacity (kbhostnames.h): the host-name maximum for the
// host-name table, the client maximum for every other table.
int32_t dns_cache_max_size(const dns_cache_table *table);

// ---- Test seam -------------------------------------------------------------------
namespace kb_hostgroups_internal {
// Blocks split at this many entries (2 to 1024; anything else: 1024), so
// that small tables exercise splits and joins. Set it while no table holds
// more entries in a block.
void set_block_limit(int32_t entries);
// Entries the table's record of deleted entries holds (some perhaps twice).
int32_t deleted_listed(const dns_cache_table *table);
}  // namespace kb_hostgroups_internal
