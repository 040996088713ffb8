// Grouped host-name tables: a sorted array of entries linked into groups of a
// head and its aliases, with growth, purging and eviction of whole groups.

#include "kbhostgroups.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbprint.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtime.h"

namespace {

// Marks an entry chosen by a purge before any is freed, so that the choice
// of a member never reads a head freed earlier in the same pass.
constexpr int32_t kPurgeMark = -1;

int name_cmp(const char *a, const char *b) { return strcasecmp(a, b); }

// First position whose name sorts at or after name.
int32_t lower_bound(const dns_cache_table *t, const char *name) {
  int32_t lo = 0, hi = t->count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (name_cmp(t->entries[mid]->name, name) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Where a new name goes: next to the probe of the failed search, or found
// again by bisection when the probe does not fit (the table changed since).
int32_t insert_position(const dns_cache_table *t, const char *name, int32_t probe) {
  if (t->count == 0) return 0;
  if (probe >= 0 && probe < t->count) {
    int32_t pos = probe;
    if (name_cmp(name, t->entries[probe]->name) > 0) pos++;
    const bool after_prev = pos == 0 || name_cmp(t->entries[pos - 1]->name, name) < 0;
    const bool before_next = pos == t->count || name_cmp(name, t->entries[pos]->name) < 0;
    if (after_prev && before_next) return pos;
  }
  return lower_bound(t, name);
}

// Makes room with the group of `head` marked busy, so that neither purging
// nor eviction touches the group being filled; its status is put back.
int make_room_protected(dns_cache_table *t, dns_cache_entry *head) {
  const int32_t saved = head->status;
  head->status = STATUS_BUSY;
  const int rc = dns_cache_make_room(t);
  head->status = saved;
  return rc;
}

int grow(dns_cache_table *t) {
  const int32_t capacity = t->capacity + DNS_CACHE_GROW;
  auto *grown = static_cast<dns_cache_entry **>(
      realloc(t->entries, static_cast<size_t>(capacity) * sizeof(dns_cache_entry *)));
  if (!grown) {
    kb_set_error(ENOMEM, KB_ERR_ERRNO);
    return -1;
  }
  memset(grown + t->capacity, 0, static_cast<size_t>(DNS_CACHE_GROW) * sizeof(dns_cache_entry *));
  t->entries = grown;
  t->capacity = capacity;
  return 0;
}

// Deletes groups, from the start of the array, until deleting them would
// leave 100 slots free; with expired_only, only groups with an expired member.
void evict_pass(dns_cache_table *t, bool expired_only, int32_t free_slots) {
  const time_t now = kb_time_cached();
  for (int32_t i = 0; i < t->count && t->deleted < DNS_CACHE_FREE_GOAL - free_slots; i++) {
    dns_cache_entry *e = t->entries[i];
    if (e->status == STATUS_DELETED || e->head == t->local_group || e->head->status == STATUS_BUSY)
      continue;
    if (expired_only && e->expiry > now) continue;
    dns_cache_delete_group(t, e);
  }
}

void report_insert_failure(const char *text) {
  DPRINTF(1, "Failed to insert DNS cache entry: %s\n", text);
}

void report_last_error() {
  if (!dprintf_on(1)) return;
  char text[KB_LASTERR_TEXT_SIZE];
  report_insert_failure(kb_errstr(text, sizeof text));
}

}  // namespace

dns_cache_entry *dns_cache_search(dns_cache_table *table, const char *name, int32_t *probe) {
  if (probe) *probe = 0;
  if (!table || !name || table->count == 0) return nullptr;
  int32_t lo = 0, hi = table->count - 1, mid = 0;
  while (lo <= hi) {
    mid = lo + (hi - lo) / 2;
    const int c = name_cmp(name, table->entries[mid]->name);
    if (c == 0) {
      if (probe) *probe = mid;
      return table->entries[mid];
    }
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  if (probe) *probe = mid;
  return nullptr;
}

dns_cache_entry *dns_cache_find_head(dns_cache_table *table, const char *name) {
  dns_cache_entry *e = dns_cache_search(table, name, nullptr);
  return e ? e->head : nullptr;
}

dns_cache_entry *dns_cache_entry_new(const char *name, dns_cache_entry *head, int32_t status,
                                     int64_t expiry) {
  if (!name) return nullptr;
  auto *e = static_cast<dns_cache_entry *>(calloc(1, sizeof(dns_cache_entry)));
  if (!e) return nullptr;
  e->name = strdup(name);
  if (!e->name) {
    free(e);
    return nullptr;
  }
  e->head = head ? head : e;
  e->status = status;
  e->expiry = expiry;
  return e;
}

int dns_cache_insert(dns_cache_table *table, dns_cache_entry *entry, int32_t probe) {
  if (!table || !entry || !entry->name) return -1;
  if (!table->entries) {
    dns_cache_make_room(table);
    if (!table->entries) return -1;
  }
  dns_cache_entry *head = entry->head;
  if (table->count >= table->capacity) {
    // Full: room is made before the entry is stored, never past the array.
    make_room_protected(table, head);
    if (table->count >= table->capacity) {
      kb_set_error(ENOSPC, KB_ERR_ERRNO);
      return -1;
    }
    probe = -1;
  }
  const int32_t pos = insert_position(table, entry->name, probe);
  memmove(table->entries + pos + 1, table->entries + pos,
          static_cast<size_t>(table->count - pos) * sizeof(dns_cache_entry *));
  table->entries[pos] = entry;
  table->count++;
  if (table->capacity - table->count <= 2) make_room_protected(table, head);
  return 0;
}

int dns_cache_make_room(dns_cache_table *table) {
  if (!table) return -1;
  dns_cache_evict(table, 0);
  if (table->entries && table->capacity - table->count >= DNS_CACHE_FREE_GOAL) return 0;
  table->max_size = dns_cache_max_size(table);
  if (table->entries && table->capacity >= table->max_size) {
    dns_cache_evict(table, 1);
    return 0;
  }
  return grow(table);
}

int32_t dns_cache_purge(dns_cache_table *table, int32_t status) {
  if (!table || table->count == 0) return 0;
  if (status == STATUS_DELETED && table->deleted == 0) return 0;
  for (int32_t i = 0; i < table->count; i++) {
    dns_cache_entry *e = table->entries[i];
    if (e->status == status && e->head->status != STATUS_BUSY) e->status = kPurgeMark;
  }
  int32_t kept = 0, freed = 0;
  for (int32_t i = 0; i < table->count; i++) {
    dns_cache_entry *e = table->entries[i];
    if (e->status != kPurgeMark) {
      table->entries[kept++] = e;
      continue;
    }
    if (e == table->local_group) table->local_group = nullptr;
    free(e->name);
    free(e);
    freed++;
  }
  memset(table->entries + kept, 0, static_cast<size_t>(freed) * sizeof(dns_cache_entry *));
  table->count = kept;
  if (status == STATUS_DELETED) table->deleted -= freed;
  return freed;
}

int32_t dns_cache_evict(dns_cache_table *table, int evict) {
  if (!table || table->count == 0) return 0;
  if (!evict && table->deleted == 0) return 0;
  int32_t freed = dns_cache_purge(table, STATUS_DELETED);
  int32_t free_slots = table->capacity - table->count;
  if (!evict || free_slots >= DNS_CACHE_FREE_GOAL) return freed;
  evict_pass(table, true, free_slots);
  freed += dns_cache_purge(table, STATUS_DELETED);
  free_slots = table->capacity - table->count;
  if (free_slots >= DNS_CACHE_FREE_GOAL) return freed;
  evict_pass(table, false, free_slots);
  freed += dns_cache_purge(table, STATUS_DELETED);
  return freed;
}

void dns_cache_delete_group(dns_cache_table *table, dns_cache_entry *entry) {
  if (!table || !entry) return;
  dns_cache_entry *m = entry->head;
  while (m) {
    dns_cache_entry *next = m->next;
    m->next = nullptr;
    if (m->status != STATUS_DELETED) {
      m->status = STATUS_DELETED;
      table->deleted++;
    }
    m->head = m;
    m = next;
  }
}

void dns_cache_entry_set(dns_cache_table *table, dns_cache_entry *entry, dns_cache_entry *head,
                         dns_cache_entry *next, int32_t status, int64_t expiry) {
  if (!table || !entry) return;
  if (entry->status == STATUS_DELETED && status != STATUS_DELETED) table->deleted--;
  if (entry->status != STATUS_DELETED && status == STATUS_DELETED) table->deleted++;
  entry->head = head;
  entry->next = next;
  entry->status = status;
  entry->expiry = expiry;
}

dns_cache_entry *dns_cache_group_find(dns_cache_entry *entry, const char *name) {
  if (!entry) return nullptr;
  for (dns_cache_entry *m = entry->head; m; m = m->next)
    if (kb_strcasecmp(m->name, name) == 0) return m;
  return nullptr;
}

dns_cache_entry *dns_cache_alias_entry(dns_cache_table *table, dns_cache_entry *head,
                                       const char *name) {
  if (!table || !head || !name) return nullptr;
  int32_t probe = 0;
  dns_cache_entry *e = dns_cache_search(table, name, &probe);
  if (e) {
    if (e->head != head) dns_cache_delete_group(table, e);
    dns_cache_entry_set(table, e, head, nullptr, head->status, head->expiry);
    return e;
  }
  e = dns_cache_entry_new(name, head, STATUS_OK, head->expiry);
  if (!e) kb_set_error(ENOMEM, KB_ERR_ERRNO);
  if (!e || dns_cache_insert(table, e, probe) != 0) {
    if (e) {
      free(e->name);
      free(e);
    }
    report_insert_failure(kb_strerror(errno));
    return nullptr;
  }
  return e;
}

int dns_cache_add_aliases(dns_cache_table *table, dns_cache_entry *head, const char *extra,
                          const char *const *names) {
  if (!table || !head) return -1;
  dns_cache_entry *tail = head;
  while (tail->next) tail = tail->next;
  auto take = [&](const char *name) {
    if (!name || dns_cache_group_find(head, name)) return true;
    dns_cache_entry *m = dns_cache_alias_entry(table, head, name);
    if (!m) return false;
    tail->next = m;
    tail = m;
    return true;
  };
  bool ok = take(extra);
  for (const char *const *n = names; ok && n && *n; n++) ok = take(*n);
  if (ok) return 0;
  kb_set_error(ENOMEM, KB_ERR_ERRNO);
  return -1;
}

dns_cache_entry *dns_cache_add_host(dns_cache_table *table, const char *address,
                                    const char *host, const char *const *aliases, int32_t status,
                                    int64_t expiry) {
  DPRINTF(9, "Adding cache entry for ip_address: \"%s\"\tHost: \"%s\"\n",
          address ? address : "NULL", host ? host : "NULL");
  if (!table || !host) return nullptr;
  // The texts may belong to entries of this table that the additions below
  // delete and purge: work on copies.
  const std::string host_copy(host);
  const std::string address_copy(address ? address : "");
  const char *addr = address ? address_copy.c_str() : nullptr;
  const char *name = host_copy.c_str();

  dns_cache_entry *e = addr ? dns_cache_search(table, addr, nullptr) : nullptr;
  if (!e || e->status != STATUS_OK) e = dns_cache_search(table, name, nullptr);

  dns_cache_entry *group = nullptr;
  if (e && e->status != STATUS_OK) {
    dns_cache_delete_group(table, e);
    dns_cache_entry_set(table, e, e, nullptr, status, expiry);
    const char *list[] = {addr, nullptr};
    if (dns_cache_add_aliases(table, e, name, list) != 0) {
      report_last_error();
      return nullptr;
    }
    group = e;
  } else if (e) {
    group = e->head;
    group->expiry = expiry;
    if (dns_cache_add_aliases(table, group, addr, nullptr) != 0) {
      report_last_error();
      return nullptr;
    }
  } else {
    int32_t probe = 0;
    dns_cache_search(table, name, &probe);
    group = dns_cache_entry_new(name, nullptr, status, expiry);
    if (!group) kb_set_error(ENOMEM, KB_ERR_ERRNO);
    if (!group || dns_cache_insert(table, group, probe) != 0) {
      if (group) {
        free(group->name);
        free(group);
      }
      report_last_error();
      return nullptr;
    }
  }

  if (aliases && dns_cache_add_aliases(table, group, nullptr, aliases) != 0) {
    report_last_error();
    dns_cache_delete_group(table, group);
    return nullptr;
  }
  return group;
}

void dns_cache_remove_name(dns_cache_table *table, const char *name) {
  dns_cache_entry *e = dns_cache_search(table, name, nullptr);
  if (e) dns_cache_delete_group(table, e);
}

void dns_cache_table_clear(dns_cache_table *table) {
  if (!table) return;
  for (int32_t i = 0; i < table->count; i++) {
    free(table->entries[i]->name);
    free(table->entries[i]);
  }
  free(table->entries);
  memset(table, 0, sizeof *table);
}
