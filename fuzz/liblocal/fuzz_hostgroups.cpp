// Fuzzes the grouped host-name tables: a byte string of at most 129 bytes
// (32 steps) drives additions, aliases, removals and room-making on a
// table with the smallest maximum (1024 slots) and blocks of 8 entries (so
// blocks split and join), with the local-group and busy rules in play. The
// first byte may hold the table at 48 or 128 slots instead, so that short
// inputs reach eviction. At the end the storage must keep its rules, the
// table be sorted and counted right and every member be in its head's
// chain; the sanitizers catch any use of a freed entry on the way.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "kbhostgroups.h"
#include "kbhostnames.h"
#include "kbtime.h"

namespace {

constexpr size_t kMaxInput = 129;

void check(dns_cache_table &t) {
  int32_t deleted = 0;
  if (t.count < 0 || t.count > t.capacity || !dns_cache_storage_sound(&t)) abort();
  const dns_cache_entry *prev = nullptr;
  for (int32_t i = 0; i < t.count; i++) {
    const dns_cache_entry *e = dns_cache_at(&t, i);
    if (!e || !e->head) abort();
    if (prev && strcasecmp(prev->name, e->name) >= 0) abort();
    prev = e;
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
  if (deleted != t.deleted || dns_cache_at(&t, t.count)) abort();
}

// Appends the decimal digits of n at p; the end.
char *digits(char *p, unsigned n) {
  char tmp[12];
  int k = 0;
  do tmp[k++] = static_cast<char>('0' + n % 10);
  while (n /= 10);
  while (k) *p++ = tmp[--k];
  return p;
}

// prefix followed by n in four digits.
void four_digits(const char *prefix, unsigned n, char *buf) {
  size_t k = strlen(prefix);
  memcpy(buf, prefix, k);
  for (unsigned d = 1000; d > 0; d /= 10) buf[k++] = static_cast<char>('0' + n / d % 10);
  buf[k] = '\0';
}

void name_of(unsigned v, char *buf) {
  // 3000 names in two letter cases, and address texts.
  const unsigned n = v % 3000;
  if (v & 0x4000) {
    memcpy(buf, "10.0.", 5);
    char *p = digits(buf + 5, n / 256);
    *p++ = '.';
    *digits(p, n % 256) = '\0';
  } else {
    four_digits((v & 0x8000) ? "HOST" : "host", n, buf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return -1;  // kept out of the corpus
  if (size == 0) return 0;
  // An odd first byte holds the table at 48 or 128 slots, so that a few
  // steps fill it and make it evict: at 48 it can never have 100 free slots
  // (every group that may go goes), at 128 the passes stop at that goal.
  const bool small = data[0] & 1;
  const int32_t slots = data[0] & 2 ? 128 : 48;
  kb_hostcache_internal::set_max_sizes(0, small ? slots : 1024);
  kb_hostgroups_internal::set_block_limit(8);
  dns_cache_table t{};
  const int64_t now = kb_time_cached();
  if (small) {
    dns_cache_make_room(&t);
    t.capacity = slots;
  }
  for (size_t i = 1; i + 4 <= size; i += 4) {
    const uint8_t op = data[i];
    const unsigned a = static_cast<unsigned>(data[i + 1]) << 8 | data[i + 2];
    const unsigned b = static_cast<unsigned>(data[i + 2]) << 8 | data[i + 3];
    char na[32], nb[32];
    name_of(a, na);
    name_of(b * 7 + op, nb);
    const int64_t expiry = (op & 0x10) ? now - 5 : (op & 0x20) ? KB_TIME_FOREVER : now + 100;
    const int32_t status = (op & 0x40) ? STATUS_UNKNOWN_HOST : STATUS_OK;
    switch (op % 6) {
      case 0: {
        char more[7][32];
        const char *aliases[8] = {};
        const unsigned k = data[i + 3] & 7;
        for (unsigned j = 0; j < k; j++) {
          name_of(b * 7 + op + 131 * (j + 1), more[j]);
          aliases[j] = more[j];
        }
        aliases[k] = nullptr;
        dns_cache_add_host(&t, (op & 0x80) ? nb : nullptr, na, k ? aliases : nullptr, status, expiry);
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
  }
  check(t);
  dns_cache_table_clear(&t);
  return 0;
}
