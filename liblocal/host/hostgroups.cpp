// Grouped host-name tables: sorted blocks of entries under an index, linked
// into groups of a head and its aliases, with growth, purging and eviction
// of whole groups.

#include "kbhostgroups.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "kbprint.h"
#include "kbstatus.h"
#include "kbstring.h"
#include "kbtime.h"

namespace {

constexpr int32_t kBlockMax = 1024;  // entries a block holds; a full one splits
// Where blocks split (tests and fuzzing make it small to exercise splits and
// joins on small tables). A block left with fewer than a quarter of it after
// a purge joins its successor when both fit in three quarters.
std::atomic<int32_t> block_limit{kBlockMax};

int32_t limit() { return block_limit.load(std::memory_order_relaxed); }
int32_t block_low() { return std::max(1, limit() / 4); }
int32_t block_joined() { return std::max(2, limit() * 3 / 4); }

// Marks an entry chosen by a purge before any is freed, so that the choice
// of a member never reads a head freed earlier in the same pass.
constexpr int32_t kPurgeMark = -1;

int name_cmp(const char *a, const char *b) { return strcasecmp(a, b); }

}  // namespace

// A sorted run of entries; its slots follow it in the same allocation.
struct dns_cache_block {
  int32_t count;
  int32_t room;  // slots allocated
  dns_cache_entry **slot;
};

struct dns_cache_blocks {
  dns_cache_block **blocks;  // in name order, none empty
  // Per block, side by side so that purging and eviction scan them without
  // touching the blocks: the first name, the entries with STATUS_DELETED,
  // and a lower bound of the entries' expiry.
  const char **firsts;
  int32_t *dead;
  int64_t *bound;
  int32_t n;     // blocks in use
  int32_t room;  // blocks the arrays hold
  // Position cursor: block at_block starts at position at_base.
  int32_t at_block;
  int32_t at_base;
  // Where the last failed search would have put its name.
  int32_t hint_block;
  int32_t hint_slot;
  // Stored entries that became STATUS_DELETED since the last purge (some
  // perhaps twice, or revived since), so that a purge finds them without
  // walking whole blocks; while `lost` is set the list is incomplete and a
  // purge walks the blocks that count deleted entries.
  dns_cache_entry **gone;
  int32_t ngone;
  int32_t gone_room;
  bool lost;
};

namespace {

// A place in the blocks: block b, slot i.
struct Place {
  int32_t b = 0;
  int32_t i = 0;
  bool found = false;
};

dns_cache_blocks *blocks_new() { return static_cast<dns_cache_blocks *>(calloc(1, sizeof(dns_cache_blocks))); }

void reset_cursor(dns_cache_blocks *x) {
  x->at_block = 0;
  x->at_base = 0;
}

// The block whose range takes name: the last whose first name sorts at or
// before it (the first block for a name before all).
int32_t block_of(const dns_cache_blocks *x, const char *name) {
  int32_t lo = 0, hi = x->n;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (name_cmp(x->firsts[mid], name) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo > 0 ? lo - 1 : 0;
}

// First slot of the block whose name sorts at or after name.
int32_t slot_of(const dns_cache_block *blk, const char *name, bool *found) {
  int32_t lo = 0, hi = blk->count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (name_cmp(blk->slot[mid]->name, name) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = lo < blk->count && name_cmp(blk->slot[lo]->name, name) == 0;
  return lo;
}

Place locate(dns_cache_blocks *x, const char *name) {
  Place p;
  if (!x || x->n == 0) return p;
  p.b = block_of(x, name);
  p.i = slot_of(x->blocks[p.b], name, &p.found);
  if (!p.found) {
    x->hint_block = p.b;
    x->hint_slot = p.i;
  }
  return p;
}

// The hint of the last failed search, when name belongs exactly there.
bool hint_fits(const dns_cache_blocks *x, const char *name, Place *p) {
  const int32_t b = x->hint_block, i = x->hint_slot;
  if (b < 0 || b >= x->n) return false;
  const dns_cache_block *blk = x->blocks[b];
  if (i < 0 || i > blk->count) return false;
  if (i > 0 && name_cmp(blk->slot[i - 1]->name, name) >= 0) return false;
  if (i == 0 && b > 0) {
    const dns_cache_block *prev = x->blocks[b - 1];
    if (name_cmp(prev->slot[prev->count - 1]->name, name) >= 0) return false;
  }
  if (i < blk->count && name_cmp(name, blk->slot[i]->name) >= 0) return false;
  if (i == blk->count && b + 1 < x->n && name_cmp(name, x->firsts[b + 1]) >= 0) return false;
  p->b = b;
  p->i = i;
  p->found = false;
  return true;
}

// The place of a stored entry (found by its name, confirmed by identity).
bool place_of(dns_cache_table *t, const dns_cache_entry *e, Place *p) {
  if (!t->entries || !e->name) return false;
  *p = locate(t->entries, e->name);
  return p->found && t->entries->blocks[p->b]->slot[p->i] == e;
}

int32_t position_of(const dns_cache_blocks *x, Place p) {
  int32_t pos = p.i;
  for (int32_t b = 0; b < p.b; b++) pos += x->blocks[b]->count;
  return pos;
}

// For a name missing from a table of count entries whose place is position
// `place`: the position a bisection over 0 .. count-1 looks at last (every
// entry from `place` on sorts after the name), so that the probe reported
// is the one a search of one sorted array reports.
int32_t last_probe(int32_t count, int32_t place) {
  int32_t lo = 0, hi = count - 1, mid = 0;
  while (lo <= hi) {
    mid = lo + (hi - lo) / 2;
    if (mid >= place)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return mid;
}

// Room for one more block in the index; false when memory runs out.
bool index_reserve(dns_cache_blocks *x) {
  if (x->n < x->room) return true;
  const int32_t room = x->room ? 2 * x->room : 16;
  auto *blocks = static_cast<dns_cache_block **>(realloc(x->blocks, static_cast<size_t>(room) * sizeof *x->blocks));
  if (!blocks) return false;
  x->blocks = blocks;
  auto *firsts = static_cast<const char **>(realloc(x->firsts, static_cast<size_t>(room) * sizeof *x->firsts));
  if (!firsts) return false;
  x->firsts = firsts;
  auto *dead = static_cast<int32_t *>(realloc(x->dead, static_cast<size_t>(room) * sizeof *x->dead));
  if (!dead) return false;
  x->dead = dead;
  auto *bound = static_cast<int64_t *>(realloc(x->bound, static_cast<size_t>(room) * sizeof *x->bound));
  if (!bound) return false;
  x->bound = bound;
  x->room = room;
  return true;
}

dns_cache_block *block_new() {
  const int32_t room = limit();
  auto *blk = static_cast<dns_cache_block *>(
      malloc(sizeof(dns_cache_block) + static_cast<size_t>(room) * sizeof(dns_cache_entry *)));
  if (!blk) return nullptr;
  blk->slot = reinterpret_cast<dns_cache_entry **>(blk + 1);
  blk->room = room;
  blk->count = 0;
  return blk;
}

template <typename T>
void shift_up(T *a, int32_t b, int32_t n) {
  memmove(a + b + 1, a + b, static_cast<size_t>(n - b) * sizeof *a);
}

template <typename T>
void shift_down(T *a, int32_t b, int32_t n) {
  memmove(a + b, a + b + 1, static_cast<size_t>(n - b - 1) * sizeof *a);
}

// Puts an empty block at index b (room reserved).
void index_insert(dns_cache_blocks *x, int32_t b, dns_cache_block *blk) {
  shift_up(x->blocks, b, x->n);
  shift_up(x->firsts, b, x->n);
  shift_up(x->dead, b, x->n);
  shift_up(x->bound, b, x->n);
  x->blocks[b] = blk;
  x->firsts[b] = nullptr;
  x->dead[b] = 0;
  x->bound[b] = INT64_MAX;
  x->n++;
}

void index_remove(dns_cache_blocks *x, int32_t b) {
  free(x->blocks[b]);
  shift_down(x->blocks, b, x->n);
  shift_down(x->firsts, b, x->n);
  shift_down(x->dead, b, x->n);
  shift_down(x->bound, b, x->n);
  x->n--;
}

// Recounts block b's deleted entries and its expiry bound from its slots.
void block_summarise(dns_cache_blocks *x, int32_t b) {
  const dns_cache_block *blk = x->blocks[b];
  x->dead[b] = 0;
  x->bound[b] = INT64_MAX;
  for (int32_t i = 0; i < blk->count; i++) {
    x->dead[b] += blk->slot[i]->status == STATUS_DELETED;
    x->bound[b] = std::min(x->bound[b], blk->slot[i]->expiry);
  }
}

// Splits the full block b in halves; false when memory runs out.
bool block_split(dns_cache_blocks *x, int32_t b) {
  if (!index_reserve(x)) return false;
  dns_cache_block *upper = block_new();
  if (!upper) return false;
  dns_cache_block *lower = x->blocks[b];
  const int32_t half = lower->count / 2;
  upper->count = lower->count - half;
  memcpy(upper->slot, lower->slot + half, static_cast<size_t>(upper->count) * sizeof *upper->slot);
  lower->count = half;
  index_insert(x, b + 1, upper);
  x->firsts[b + 1] = upper->slot[0]->name;
  // The bound holds for both halves; the entries are read only when some
  // are deleted.
  x->bound[b + 1] = x->bound[b];
  if (x->dead[b] > 0) {
    block_summarise(x, b);
    block_summarise(x, b + 1);
  }
  return true;
}

// Stores e at place p (not found there); false when memory runs out.
bool store_at(dns_cache_blocks *x, Place p, dns_cache_entry *e) {
  if (x->n == 0) {
    if (!index_reserve(x)) return false;
    dns_cache_block *blk = block_new();
    if (!blk) return false;
    index_insert(x, 0, blk);
    p = Place{};
  }
  const bool at_end = p.b == x->n - 1 && p.i == x->blocks[p.b]->count;
  if (x->blocks[p.b]->count >= std::min(limit(), x->blocks[p.b]->room) && at_end) {
    // An ascending run starts a new block instead of leaving two half full.
    if (!index_reserve(x)) return false;
    dns_cache_block *blk = block_new();
    if (!blk) return false;
    index_insert(x, x->n, blk);
    p.b++;
    p.i = 0;
  } else if (x->blocks[p.b]->count >= std::min(limit(), x->blocks[p.b]->room)) {
    if (!block_split(x, p.b)) return false;
    const int32_t half = x->blocks[p.b]->count;
    if (p.i > half) {
      p.b++;
      p.i -= half;
    }
  }
  dns_cache_block *blk = x->blocks[p.b];
  memmove(blk->slot + p.i + 1, blk->slot + p.i, static_cast<size_t>(blk->count - p.i) * sizeof *blk->slot);
  blk->slot[p.i] = e;
  blk->count++;
  x->dead[p.b] += e->status == STATUS_DELETED;
  x->bound[p.b] = std::min(x->bound[p.b], e->expiry);
  if (p.i == 0) x->firsts[p.b] = e->name;
  reset_cursor(x);
  // The next name of an ascending run goes just after this one.
  x->hint_block = p.b;
  x->hint_slot = p.i + 1;
  return true;
}

// After a purge of block b: drops it when empty, else renews its first name
// and joins it with its successor when it is small and both fit in three
// quarters of a block. Blocks after b may go; those before keep their index.
void tidy_at(dns_cache_blocks *x, int32_t b) {
  dns_cache_block *blk = x->blocks[b];
  if (blk->count == 0) {
    index_remove(x, b);
    return;
  }
  x->firsts[b] = blk->slot[0]->name;
  if (b + 1 < x->n && blk->count < block_low() &&
      blk->count + x->blocks[b + 1]->count <= std::min(block_joined(), blk->room)) {
    const dns_cache_block *next = x->blocks[b + 1];
    memcpy(blk->slot + blk->count, next->slot, static_cast<size_t>(next->count) * sizeof *blk->slot);
    blk->count += next->count;
    x->dead[b] += x->dead[b + 1];
    x->bound[b] = std::min(x->bound[b], x->bound[b + 1]);
    index_remove(x, b + 1);
  }
}

// Keeps of the list of deleted entries only those still deleted, each once.
void compact_gone(dns_cache_blocks *x) {
  int32_t kept = 0;
  for (int32_t k = 0; k < x->ngone; k++)
    if (x->gone[k]->status == STATUS_DELETED) x->gone[kept++] = x->gone[k];
  std::sort(x->gone, x->gone + kept, std::less<dns_cache_entry *>());
  x->ngone = static_cast<int32_t>(std::unique(x->gone, x->gone + kept) - x->gone);
}

// A stored entry became STATUS_DELETED. Entries revived and deleted again
// are listed again; a full list holding more than twice the deleted count is
// first compacted, so that it stays the size of what there is to purge.
void note_gone(dns_cache_table *t, dns_cache_entry *e) {
  dns_cache_blocks *x = t->entries;
  if (x->lost) return;
  if (x->ngone == x->gone_room && x->ngone > 2 * std::max(t->deleted, 32)) compact_gone(x);
  if (x->ngone == x->gone_room) {
    const int32_t room = x->gone_room ? 2 * x->gone_room : 64;
    auto *gone = static_cast<dns_cache_entry **>(realloc(x->gone, static_cast<size_t>(room) * sizeof *x->gone));
    if (!gone) {
      x->lost = true;
      x->ngone = 0;
      return;
    }
    x->gone = gone;
    x->gone_room = room;
  }
  x->gone[x->ngone++] = e;
}

void block_count_deleted(dns_cache_table *t, dns_cache_entry *e, int32_t delta) {
  Place p;
  if (!place_of(t, e, &p)) return;
  t->entries->dead[p.b] += delta;
  if (delta > 0) note_gone(t, e);
}

// Sets an entry's expiry, keeping its block's bound below it.
void set_expiry(dns_cache_table *t, dns_cache_entry *e, int64_t expiry) {
  if (expiry < e->expiry) {
    Place p;
    if (place_of(t, e, &p)) t->entries->bound[p.b] = std::min(t->entries->bound[p.b], expiry);
  }
  e->expiry = expiry;
}

// Makes room with the group of `head` marked busy, so that neither purging
// nor eviction touches the group being filled; its status is put back. A
// deleted head, left out of the list of deleted entries while it was busy,
// is listed again.
int make_room_protected(dns_cache_table *t, dns_cache_entry *head) {
  const int32_t saved = head->status;
  head->status = STATUS_BUSY;
  const int rc = dns_cache_make_room(t);
  head->status = saved;
  Place p;
  if (saved == STATUS_DELETED && place_of(t, head, &p)) note_gone(t, head);
  return rc;
}

// Capacity counts slots; the blocks take memory as entries come.
int grow(dns_cache_table *t) {
  if (!t->entries) {
    t->entries = blocks_new();
    if (!t->entries) {
      kb_set_error(ENOMEM, KB_ERR_ERRNO);
      return -1;
    }
    t->entries->hint_block = -1;
  }
  t->capacity += DNS_CACHE_GROW;
  return 0;
}

bool evictable(const dns_cache_table *t, const dns_cache_entry *e) {
  return e->status != STATUS_DELETED && e->head != t->local_group && e->head->status != STATUS_BUSY;
}

// Deletes groups, from the start of the table, until deleting them would
// leave 100 slots free; with expired_only, only groups with an expired
// member. Blocks whose expiry bound lies ahead hold nothing expired and are
// skipped; a block walked whole gets its bound renewed.
void evict_pass(dns_cache_table *t, bool expired_only, int32_t free_slots) {
  const time_t now = kb_time_cached();
  const int32_t goal = DNS_CACHE_FREE_GOAL - free_slots;
  dns_cache_blocks *x = t->entries;
  for (int32_t b = 0; b < x->n && t->deleted < goal; b++) {
    if (expired_only && x->bound[b] > now) continue;
    const dns_cache_block *blk = x->blocks[b];
    int64_t bound = INT64_MAX;
    int32_t i = 0;
    for (; i < blk->count && t->deleted < goal; i++) {
      dns_cache_entry *e = blk->slot[i];
      bound = std::min(bound, e->expiry);
      if (!evictable(t, e) || (expired_only && e->expiry > now)) continue;
      dns_cache_delete_group(t, e);
    }
    if (i == blk->count) x->bound[b] = bound;
  }
}

// A copy of a text, on the stack when it is short.
class TextCopy {
 public:
  explicit TextCopy(const char *text) {
    if (!text) return;
    const size_t n = strlen(text);
    if (n < sizeof short_) {
      memcpy(short_, text, n + 1);
      text_ = short_;
    } else {
      long_.assign(text, n);
      text_ = long_.c_str();
    }
  }
  TextCopy(const TextCopy &) = delete;
  TextCopy &operator=(const TextCopy &) = delete;
  const char *get() const { return text_; }

 private:
  char short_[160];
  std::string long_;
  const char *text_ = nullptr;
};

void free_entry(dns_cache_entry *e) {
  free(e->name);
  free(e);
}

// Frees the marked entries of a block, the others keeping their order; the
// number freed.
int32_t block_sweep(dns_cache_table *t, int32_t b, bool deleted_ones) {
  dns_cache_blocks *x = t->entries;
  dns_cache_block *blk = x->blocks[b];
  int32_t kept = 0, freed = 0;
  for (int32_t i = 0; i < blk->count; i++) {
    dns_cache_entry *e = blk->slot[i];
    if (e->status != kPurgeMark) {
      blk->slot[kept++] = e;
      continue;
    }
    if (e == t->local_group) t->local_group = nullptr;
    free_entry(e);
    freed++;
  }
  blk->count = kept;
  if (deleted_ones) x->dead[b] -= freed;
  return freed;
}

void report_insert_failure(const char *text) { DPRINTF(1, "Failed to insert DNS cache entry: %s\n", text); }

void report_last_error() {
  if (!dprintf_on(1)) return;
  char text[KB_LASTERR_TEXT_SIZE];
  report_insert_failure(kb_errstr(text, sizeof text));
}

// Inserts a new entry for name at the place its failed search found.
dns_cache_entry *insert_new(dns_cache_table *t, const char *name, dns_cache_entry *head, int32_t status,
                            int64_t expiry) {
  dns_cache_entry *e = dns_cache_entry_new(name, head, status, expiry);
  if (!e) kb_set_error(ENOMEM, KB_ERR_ERRNO);
  if (!e || dns_cache_insert(t, e, -1) != 0) {
    if (e) free_entry(e);
    return nullptr;
  }
  return e;
}

}  // namespace

dns_cache_entry *dns_cache_search(dns_cache_table *table, const char *name, int32_t *probe) {
  if (probe) *probe = 0;
  if (!table || !name || table->count == 0 || !table->entries) return nullptr;
  dns_cache_blocks *x = table->entries;
  const Place p = locate(x, name);
  if (probe) {
    const int32_t pos = position_of(x, p);
    *probe = p.found ? pos : last_probe(table->count, pos);
  }
  return p.found ? x->blocks[p.b]->slot[p.i] : nullptr;
}

dns_cache_entry *dns_cache_at(dns_cache_table *table, int32_t pos) {
  if (!table || !table->entries || pos < 0 || pos >= table->count) return nullptr;
  dns_cache_blocks *x = table->entries;
  if (pos < x->at_base) reset_cursor(x);
  while (x->at_block < x->n && pos >= x->at_base + x->blocks[x->at_block]->count) {
    x->at_base += x->blocks[x->at_block]->count;
    x->at_block++;
  }
  if (x->at_block >= x->n) return nullptr;
  return x->blocks[x->at_block]->slot[pos - x->at_base];
}

dns_cache_entry *dns_cache_find_head(dns_cache_table *table, const char *name) {
  dns_cache_entry *e = dns_cache_search(table, name, nullptr);
  return e ? e->head : nullptr;
}

dns_cache_entry *dns_cache_entry_new(const char *name, dns_cache_entry *head, int32_t status, int64_t expiry) {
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
  (void)probe;  // the place is found again by name, in O(log n)
  if (!table || !entry || !entry->name) return -1;
  if (!table->entries) {
    dns_cache_make_room(table);
    if (!table->entries) return -1;
  }
  dns_cache_entry *head = entry->head;
  if (table->count >= table->capacity) {
    // Full: room is made before the entry is stored, never past the capacity.
    make_room_protected(table, head);
    if (table->count >= table->capacity) {
      kb_set_error(ENOSPC, KB_ERR_ERRNO);
      return -1;
    }
  }
  dns_cache_blocks *x = table->entries;
  Place p;
  if (!hint_fits(x, entry->name, &p)) p = locate(x, entry->name);
  if (!store_at(x, p, entry)) {
    kb_set_error(ENOMEM, KB_ERR_ERRNO);
    return -1;
  }
  table->count++;
  if (entry->status == STATUS_DELETED) {
    table->deleted++;
    note_gone(table, entry);
  }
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

namespace {

// Purges by walking the blocks: those that count deleted entries, or every
// block for another status. Afterwards the list of deleted entries is built
// again from what is left.
int32_t purge_blocks(dns_cache_table *table, int32_t status) {
  dns_cache_blocks *x = table->entries;
  const bool deleted_ones = status == STATUS_DELETED;
  auto wanted = [&](int32_t b) { return !deleted_ones || x->dead[b] > 0; };
  for (int32_t b = 0; b < x->n; b++) {
    if (!wanted(b)) continue;
    const dns_cache_block *blk = x->blocks[b];
    for (int32_t i = 0; i < blk->count; i++) {
      dns_cache_entry *e = blk->slot[i];
      if (e->status == status && e->head->status != STATUS_BUSY) e->status = kPurgeMark;
    }
  }
  // From the end, so that dropping and joining blocks leaves the indexes
  // still to be swept in place.
  int32_t freed = 0;
  for (int32_t b = x->n - 1; b >= 0; b--) {
    if (!wanted(b)) continue;
    const int32_t here = block_sweep(table, b, deleted_ones);
    if (here) tidy_at(x, b);
    freed += here;
  }
  x->ngone = 0;
  x->lost = false;
  for (int32_t b = 0; b < x->n; b++)
    for (int32_t i = 0; x->dead[b] > 0 && i < x->blocks[b]->count; i++)
      if (x->blocks[b]->slot[i]->status == STATUS_DELETED) note_gone(table, x->blocks[b]->slot[i]);
  return freed;
}

// Purges the deleted entries of the list, each found by its name: the cost
// follows the number purged, not the blocks they are in. Deleted entries
// of a busy group stay listed.
int32_t purge_listed(dns_cache_table *table) {
  dns_cache_blocks *x = table->entries;
  auto *doomed =
      static_cast<dns_cache_entry **>(malloc(static_cast<size_t>(std::max(x->ngone, 1)) * sizeof(dns_cache_entry *)));
  if (!doomed) return purge_blocks(table, STATUS_DELETED);
  // Every entry is chosen (and marked) before any is freed: a second
  // listing of one entry then sees the mark, never freed memory.
  int32_t nd = 0, kept = 0, freed = 0;
  for (int32_t k = 0; k < x->ngone; k++) {
    dns_cache_entry *e = x->gone[k];
    if (e->status != STATUS_DELETED) continue;
    if (e->head->status == STATUS_BUSY) continue;
    e->status = kPurgeMark;
    doomed[nd++] = e;
  }
  for (int32_t k = 0; k < x->ngone; k++)
    if (x->gone[k]->status == STATUS_DELETED) x->gone[kept++] = x->gone[k];
  x->ngone = kept;
  for (int32_t k = 0; k < nd; k++) {
    dns_cache_entry *e = doomed[k];
    const Place p = locate(x, e->name);
    dns_cache_block *blk = x->blocks[p.b];
    if (!p.found || blk->slot[p.i] != e) {  // listed but not stored: left alone
      e->status = STATUS_DELETED;
      x->lost = true;
      continue;
    }
    memmove(blk->slot + p.i, blk->slot + p.i + 1, static_cast<size_t>(blk->count - p.i - 1) * sizeof *blk->slot);
    blk->count--;
    x->dead[p.b]--;
    if (e == table->local_group) table->local_group = nullptr;
    free_entry(e);
    freed++;
    tidy_at(x, p.b);
  }
  free(doomed);
  return freed;
}

}  // namespace

int32_t dns_cache_purge(dns_cache_table *table, int32_t status) {
  if (!table || table->count == 0 || !table->entries) return 0;
  if (status == STATUS_DELETED && table->deleted == 0) return 0;
  dns_cache_blocks *x = table->entries;
  const bool deleted_ones = status == STATUS_DELETED;
  const int32_t freed = deleted_ones && !x->lost ? purge_listed(table) : purge_blocks(table, status);
  if (freed) {
    reset_cursor(x);
    x->hint_block = -1;
  }
  table->count -= freed;
  if (deleted_ones) table->deleted -= freed;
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
      block_count_deleted(table, m, 1);
    }
    m->head = m;
    m = next;
  }
}

void dns_cache_entry_set(dns_cache_table *table, dns_cache_entry *entry, dns_cache_entry *head, dns_cache_entry *next,
                         int32_t status, int64_t expiry) {
  if (!table || !entry) return;
  const bool was_deleted = entry->status == STATUS_DELETED, deleted = status == STATUS_DELETED;
  if (was_deleted != deleted) {
    table->deleted += deleted ? 1 : -1;
    block_count_deleted(table, entry, deleted ? 1 : -1);
  }
  entry->head = head;
  entry->next = next;
  entry->status = status;
  set_expiry(table, entry, expiry);
}

dns_cache_entry *dns_cache_group_find(dns_cache_entry *entry, const char *name) {
  if (!entry) return nullptr;
  for (dns_cache_entry *m = entry->head; m; m = m->next)
    if (kb_strcasecmp(m->name, name) == 0) return m;
  return nullptr;
}

dns_cache_entry *dns_cache_alias_entry(dns_cache_table *table, dns_cache_entry *head, const char *name) {
  if (!table || !head || !name) return nullptr;
  dns_cache_entry *e = dns_cache_search(table, name, nullptr);
  if (e) {
    if (e->head != head) dns_cache_delete_group(table, e);
    dns_cache_entry_set(table, e, head, nullptr, head->status, head->expiry);
    return e;
  }
  e = insert_new(table, name, head, STATUS_OK, head->expiry);
  if (!e) report_insert_failure(kb_strerror(errno));
  return e;
}

int dns_cache_add_aliases(dns_cache_table *table, dns_cache_entry *head, const char *extra, const char *const *names) {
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

dns_cache_entry *dns_cache_add_host(dns_cache_table *table, const char *address, const char *host,
                                    const char *const *aliases, int32_t status, int64_t expiry) {
  DPRINTF(9, "Adding cache entry for ip_address: \"%s\"\tHost: \"%s\"\n", address ? address : "NULL",
          host ? host : "NULL");
  if (!table || !host) return nullptr;
  // The texts may belong to entries of this table that the additions below
  // delete and purge: work on copies.
  const TextCopy host_copy(host), address_copy(address);
  const char *addr = address_copy.get();
  const char *name = host_copy.get();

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
    set_expiry(table, group, expiry);
    if (dns_cache_add_aliases(table, group, addr, nullptr) != 0) {
      report_last_error();
      return nullptr;
    }
  } else {
    // The failed search by name left its place as the insertion hint.
    group = insert_new(table, name, nullptr, status, expiry);
    if (!group) {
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

int dns_cache_storage_sound(dns_cache_table *table) {
  if (!table) return 0;
  const dns_cache_blocks *x = table->entries;
  if (!x) return table->count == 0 && table->deleted == 0 ? 1 : 0;
  if (table->count > table->capacity || x->n > x->room) return 0;
  int32_t count = 0, deleted = 0;
  const char *last = nullptr;
  for (int32_t b = 0; b < x->n; b++) {
    const dns_cache_block *blk = x->blocks[b];
    if (blk->count <= 0 || blk->count > blk->room || x->firsts[b] != blk->slot[0]->name) return 0;
    int32_t here = 0;
    for (int32_t i = 0; i < blk->count; i++) {
      const dns_cache_entry *e = blk->slot[i];
      if (last && name_cmp(last, e->name) >= 0) return 0;
      if (e->expiry < x->bound[b]) return 0;
      here += e->status == STATUS_DELETED;
      last = e->name;
    }
    if (here != x->dead[b]) return 0;
    count += blk->count;
    deleted += here;
  }
  return count == table->count && deleted == table->deleted ? 1 : 0;
}

void dns_cache_table_clear(dns_cache_table *table) {
  if (!table) return;
  if (dns_cache_blocks *x = table->entries) {
    for (int32_t b = 0; b < x->n; b++) {
      dns_cache_block *blk = x->blocks[b];
      for (int32_t i = 0; i < blk->count; i++) free_entry(blk->slot[i]);
      free(blk);
    }
    free(x->blocks);
    free(x->firsts);
    free(x->dead);
    free(x->bound);
    free(x->gone);
    free(x);
  }
  memset(table, 0, sizeof *table);
}

void kb_hostgroups_internal::set_block_limit(int32_t entries) {
  block_limit.store(entries >= 2 && entries <= kBlockMax ? entries : kBlockMax, std::memory_order_relaxed);
}

int32_t kb_hostgroups_internal::deleted_listed(const dns_cache_table *table) {
  return table && table->entries ? table->entries->ngone : 0;
}
