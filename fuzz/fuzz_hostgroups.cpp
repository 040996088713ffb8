// Fuzzes the grouped host-name tables: a byte string drives additions,
// aliases, removals and room-making on a table with the smallest maximum
// (1024 slots, so eviction runs), with the local-group and busy rules in
// play. After every step the table must be sorted, counted right and every
// member must be in its head's chain; the sanitizers catch any use of a
// freed entry.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kbhostgroups.h"
#include "kbhostnames.h"
#include "kbtime.h"

namespace {

void check(const dns_cache_table &t) {
  int32_t deleted = 0;
  if (t.count < 0 || t.count > t.capacity) abort();
  for (int32_t i = 0; i < t.count; i++) {
    const dns_cache_entry *e = t.entries[i];
    if (!e || !e->head) abort();
    if (i > 0 && strcasecmp(t.entries[i - 1]->name, e->name) >= 0) abort();
    if (e->status == STATUS_DELETED) deleted++;
    if (e->status == STATUS_BUSY) abort();  // busy only while making room
    bool found = false;
    int steps = 0;
    for (const dns_cache_entry *m = e->head; m; m = m->next) {
      if (m->head != e->head || ++steps > t.count) abort();
      found = found || m == e;
    }
    if (!found) abort();
  }
  if (deleted != t.deleted) abort();
  for (int32_t i = t.count; i < t.capacity; i++)
    if (t.entries[i]) abort();
}

void name_of(unsigned v, char *buf, size_t size) {
  // 3000 names in four letter cases, and address texts.
  const unsigned n = v % 3000;
  if (v & 0x4000)
    snprintf(buf, size, "10.0.%u.%u", n / 256, n % 256);
  else
    snprintf(buf, size, (v & 0x8000) ? "HOST%04u" : "host%04u", n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kb_hostcache_internal::set_max_sizes(0, 1024);
  dns_cache_table t{};
  const int64_t now = kb_time_cached();
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint8_t op = data[i];
    const unsigned a = static_cast<unsigned>(data[i + 1]) << 8 | data[i + 2];
    const unsigned b = static_cast<unsigned>(data[i + 2]) << 8 | data[i + 3];
    char na[32], nb[32];
    name_of(a, na, sizeof na);
    name_of(b * 7 + op, nb, sizeof nb);
    const int64_t expiry = (op & 0x10) ? now - 5 : (op & 0x20) ? KB_TIME_FOREVER : now + 100;
    const int32_t status = (op & 0x40) ? STATUS_UNKNOWN_HOST : STATUS_OK;
    switch (op % 6) {
      case 0: {
        const char *aliases[] = {nb, nullptr};
        dns_cache_add_host(&t, (op & 0x80) ? nb : nullptr, na, (op & 0x08) ? aliases : nullptr,
                           status, expiry);
        break;
      }
      case 1:
        if (dns_cache_entry *h = dns_cache_find_head(&t, na))
          if (h->status != STATUS_DELETED) dns_cache_add_aliases(&t, h, nb, nullptr);
        break;
      case 2:
        dns_cache_remove_name(&t, na);
        break;
      case 3:
        if (dns_cache_entry *h = dns_cache_find_head(&t, na))
          if (h->status != STATUS_DELETED) t.local_group = h;
        break;
      case 4:
        dns_cache_make_room(&t);
        break;
      default:
        dns_cache_purge(&t, STATUS_DELETED);
        break;
    }
    if (t.local_group && t.local_group->status == STATUS_DELETED && (op & 1)) t.local_group = nullptr;
    check(t);
  }
  dns_cache_table_clear(&t);
  return 0;
}
