// KBList and KBHashTable beside the locked standard containers a caller would
// otherwise use (std::list and std::unordered_map under a std::mutex).
//
// Keys are integers carried in the key pointer; values are not owned.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kbcontainers.h"
#include "ratio.h"

namespace {

// Times appends, finds, removals, inserts and expiry sweeps on the runtime's list and hash table,
// and the same work on the standard containers, in two forms. The BM_ functions are registered
// with the benchmark library, while the functions ending in _pair hand both sides of one
// comparison to benchratio::pair as callables that take an item count and return seconds. Lookups
// in both forms take their keys from shuffled_keys, and every entry points at g_value. Clearing a
// container or putting expired entries back happens outside the timed part. The pairs' containers
// are built while kPairs is initialised and are kept by the lambdas through shared_ptr.
void *as_key(uintptr_t n) { return reinterpret_cast<void *>(n); }
// Inverse of as_key. The pointer is not followed here, so key 5 is simply the number 5 and needs
// no storage behind it.
uintptr_t key_of(const void *k) { return reinterpret_cast<uintptr_t>(k); }

// Gives 0 for equal keys and 1 for different ones. It tells a match from a mismatch but gives no
// order, so it cannot serve for sorting.
int compare_int(const void *entry_key, const void *key) { return key_of(entry_key) != key_of(key); }

// The identity, as std::hash does for integers.
int hash_int(const void *key) { return static_cast<int>(key_of(key)); }

// Keys 1..n in a shuffled order, so lookups do not follow insertion order.
std::vector<uintptr_t> shuffled_keys(size_t n) {
  std::vector<uintptr_t> keys(n);
  // Keys start at 1 because as_key(0) would be a null pointer. The fill loops below also run from
  // 1 to n, so each key drawn from here has an entry in a container filled with the same n.
  for (size_t i = 0; i < n; i++) keys[i] = i + 1;
  // The generator is seeded with a constant, so equal n gives the same order on every call. Both
  // sides of a pair therefore look keys up in the same sequence.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

// The key at i, moving i on and back to 0 at the end: no division in the
// measured loop, for the runtime's tables and the baselines alike.
inline uintptr_t next_key(const std::vector<uintptr_t> &keys, size_t &i) {
  // The vector must not be empty and i must be below its size on entry; the wrap below keeps i in
  // range for the next call. With three keys, i = 2 returns keys[2], then becomes 3 and is set
  // back to 0.
  const uintptr_t k = keys[i];
  if (++i == keys.size()) i = 0;
  return k;
}

// Static storage shared by all entries, so no container may free a value it holds.
int g_value;  // every entry points at it

// ---- KBList ----------------------------------------------------------------------

KBList *filled_list(size_t n) {
  // Only the comparison callback is supplied. The entries hold a number as key and a pointer to a
  // static as value, so there is nothing to release for either.
  KBList *l = kb_list_create(nullptr, nullptr, compare_int, nullptr, 0);
  for (size_t i = 1; i <= n; i++) kb_list_append(l, as_key(i), &g_value);
  return l;
}

// One iteration is a whole fill of n entries, not a single append.
void BM_KBList_Append(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBList *l = kb_list_create(nullptr, nullptr, compare_int, nullptr, 0);
  for (auto _ : state) {
    for (size_t i = 1; i <= n; i++) kb_list_append(l, as_key(i), &g_value);
    // The clear is left out of the time, yet it must happen in each iteration: without it the list
    // would grow by n entries per pass.
    state.PauseTiming();
    kb_list_clear(l);
    state.ResumeTiming();
  }
  // Counts single appends, so that runs with different n can be compared per item: 10 iterations
  // at n = 1000 report 10000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  kb_list_free(l);
}
BENCHMARK(BM_KBList_Append)->Arg(1000)->Arg(100000);

void BM_KBList_Find(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBList *l = filled_list(n);
  const std::vector<uintptr_t> keys = shuffled_keys(n);
  // Lives outside the loop so that each iteration goes on to the next key. After n iterations the
  // same shuffled order starts again.
  size_t i = 0;
  for (auto _ : state) {
    void *v;
    benchmark::DoNotOptimize(kb_list_find(l, as_key(next_key(keys, i)), &v));
  }
  kb_list_free(l);
}
BENCHMARK(BM_KBList_Find)->Arg(1000)->Arg(100000);

// One keyed removal and the append that puts the entry back.
void BM_KBList_RemoveAppend(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBList *l = filled_list(n);
  const std::vector<uintptr_t> keys = shuffled_keys(n);
  size_t i = 0;
  for (auto _ : state) {
    // The key is kept in a variable because the removal and the append must name the same one.
    // That keeps the list at n entries with each key present once, so the next removal finds its
    // key.
    const uintptr_t k = next_key(keys, i);
    kb_list_remove(l, as_key(k), nullptr);
    kb_list_append(l, as_key(k), &g_value);
  }
  kb_list_free(l);
}
BENCHMARK(BM_KBList_RemoveAppend)->Arg(1000)->Arg(100000);

// Baseline list. Each method holds the mutex for its whole operation, as a caller sharing a plain
// std::list would have to. The benchmarks clear items directly, without the mutex, between timed
// fills.
struct StdList {
  std::mutex m;
  std::list<std::pair<uintptr_t, void *>> items;
  void append(uintptr_t k, void *v) {
    std::lock_guard<std::mutex> g(m);
    items.emplace_back(k, v);
  }
  // Walks from the front, so the cost grows with the position of the key. An absent key gives
  // null, which cannot be confused with a stored value here because the entries point at g_value.
  void *find(uintptr_t k) {
    std::lock_guard<std::mutex> g(m);
    auto it = std::find_if(items.begin(), items.end(), [k](const auto &p) { return p.first == k; });
    return it == items.end() ? nullptr : it->second;
  }
  // Erases the first match only and does nothing when the key is absent. Search and erase share
  // one lock, so the iterator stays valid between them.
  void remove(uintptr_t k) {
    std::lock_guard<std::mutex> g(m);
    auto it = std::find_if(items.begin(), items.end(), [k](const auto &p) { return p.first == k; });
    if (it != items.end()) items.erase(it);
  }
};

void BM_StdList_Append(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StdList l;
  for (auto _ : state) {
    for (size_t i = 1; i <= n; i++) l.append(i, &g_value);
    state.PauseTiming();
    // Untimed, as in the KBList benchmark, so that each pass fills an empty list.
    l.items.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StdList_Append)->Arg(1000)->Arg(100000);

void BM_StdList_Find(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StdList l;
  for (size_t i = 1; i <= n; i++) l.append(i, &g_value);
  const std::vector<uintptr_t> keys = shuffled_keys(n);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(l.find(next_key(keys, i)));
}
BENCHMARK(BM_StdList_Find)->Arg(1000)->Arg(100000);

void BM_StdList_RemoveAppend(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StdList l;
  // Filled through append, in the same order 1..n as filled_list, so both lists start with the
  // same layout of keys.
  for (size_t i = 1; i <= n; i++) l.append(i, &g_value);
  const std::vector<uintptr_t> keys = shuffled_keys(n);
  size_t i = 0;
  for (auto _ : state) {
    const uintptr_t k = next_key(keys, i);
    l.remove(k);
    l.append(k, &g_value);
  }
}
BENCHMARK(BM_StdList_RemoveAppend)->Arg(1000)->Arg(100000);

// ---- KBHashTable -----------------------------------------------------------------

// Arguments: entries, buckets (491 is the resolver caches' size; n gives a
// load of 1).
void hash_args(benchmark::internal::Benchmark *b) {
  // Gives six runs, with the entries in range(0) and the buckets in range(1). At 491 buckets the
  // average load is about 2 for 1000 entries, 20 for 10000 and 204 for 100000, which shows the
  // cost of long chains beside the load of 1.
  for (int64_t n : {1000, 10000, 100000}) {
    b->Args({n, n});
    b->Args({n, 491});
  }
}

// The runtime's integer keys on a plain lock: the table the finds below are
// measured on.
KBHashTable *new_table(uint32_t buckets) {
  KBHashTable *t = kb_hash_create(nullptr, nullptr, kb_compare_key_int, nullptr, kb_hash_key_int, buckets, 0);
  // Done straight after creation, while the table is empty and no other thread can know of it. The
  // callbacks given above do not call back into the table, which is what makes the plain lock
  // usable.
  kb_hash_use_plain_lock(t);
  return t;
}

// A table with caller-supplied callbacks on the recursive lock, as a table
// whose callbacks may call into it keeps.
KBHashTable *new_callback_table(uint32_t buckets) {
  return kb_hash_create(nullptr, nullptr, compare_int, nullptr, hash_int, buckets, 0);
}

void BM_KBHash_Find(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBHashTable *t = new_table(static_cast<uint32_t>(state.range(1)));
  // Inserted without a time to live, in contrast to the fill in BM_KBHash_FindTtl.
  for (size_t i = 1; i <= n; i++) kb_hash_insert(t, as_key(i), &g_value);
  const std::vector<uintptr_t> keys = shuffled_keys(n);
  size_t i = 0;
  for (auto _ : state) {
    void *v;
    benchmark::DoNotOptimize(kb_hash_find(t, as_key(next_key(keys, i)), &v));
  }
  kb_hash_free(t);
}
BENCHMARK(BM_KBHash_Find)->Apply(hash_args);

// The resolver's pattern: a lookup that renews the entry's time to live.
void BM_KBHash_FindTtl(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBHashTable *t = new_table(static_cast<uint32_t>(state.range(1)));
  // An hour is far longer than a run should take, and each hit renews it, so the lookups meet live
  // entries.
  for (size_t i = 1; i <= n; i++) kb_hash_insert_ttl(t, as_key(i), &g_value, 3600, 0);
  const std::vector<uintptr_t> keys = shuffled_keys(n);
  size_t i = 0;
  for (auto _ : state) {
    void *v;
    benchmark::DoNotOptimize(kb_hash_find_ttl(t, as_key(next_key(keys, i)), &v, 3600, 1));
  }
  kb_hash_free(t);
}
BENCHMARK(BM_KBHash_FindTtl)->Apply(hash_args);

void BM_KBHash_Insert(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBHashTable *t = new_table(static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    for (size_t i = 1; i <= n; i++) kb_hash_insert_ttl(t, as_key(i), &g_value, 3600, 0);
    state.PauseTiming();
    // The next pass has to insert new entries, not meet those of the last one, so the table is
    // emptied with the clock stopped.
    kb_hash_clear(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  kb_hash_free(t);
}
BENCHMARK(BM_KBHash_Insert)->Apply(hash_args);

// A sweep of a table whose odd keys have expired.
void BM_KBHash_Purge(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBHashTable *t = new_table(static_cast<uint32_t>(state.range(1)));
  // The even keys go in once and have no expiry, so they survive each sweep. With n = 1000, 500
  // entries stay and 500 are removed per iteration.
  for (size_t i = 2; i <= n; i += 2) kb_hash_insert(t, as_key(i), &g_value);
  for (auto _ : state) {
    state.PauseTiming();
    // A time to live of -1 puts the expiry in the past at once, so no waiting is needed. The purge
    // removes these entries, hence the refill before every sweep, with the timer paused.
    for (size_t i = 1; i <= n; i += 2) kb_hash_insert_ttl(t, as_key(i), &g_value, -1, 0);
    state.ResumeTiming();
    uint32_t removed;
    kb_hash_purge(t, &removed);
  }
  // Counts all n entries the sweep has to look at, not just the half that it removes.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  kb_hash_free(t);
}
BENCHMARK(BM_KBHash_Purge)->Apply(hash_args);

// Baseline table. Unlike StdList it has no methods: callers lock m themselves around each timed
// operation. Fills that are not timed go without the lock, as no other thread uses the table then.
struct StdTable {
  struct item {
    void *value;
    // Absolute time in seconds as given by time(), not a duration. INT64_MAX stands for an entry
    // that does not expire.
    int64_t expiry;
  };
  std::mutex m;
  std::unordered_map<uintptr_t, item> map;
};

void std_args(benchmark::internal::Benchmark *b) {
  for (int64_t n : {1000, 10000, 100000}) b->Arg(n);
}

void BM_StdUnorderedMap_Find(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StdTable t;
  for (size_t i = 1; i <= n; i++) t.map.emplace(i, StdTable::item{&g_value, INT64_MAX});
  const std::vector<uintptr_t> keys = shuffled_keys(n);
  size_t i = 0;
  for (auto _ : state) {
    // Taken anew in each iteration, so the figure includes one lock and unlock per lookup, as it
    // does in the other locked baselines.
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.map.find(next_key(keys, i));
    benchmark::DoNotOptimize(it == t.map.end() ? nullptr : it->second.value);
  }
}
BENCHMARK(BM_StdUnorderedMap_Find)->Apply(std_args);

void BM_StdUnorderedMap_FindTtl(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StdTable t;
  for (size_t i = 1; i <= n; i++) t.map.emplace(i, StdTable::item{&g_value, time(nullptr) + 3600});
  const std::vector<uintptr_t> keys = shuffled_keys(n);
  size_t i = 0;
  for (auto _ : state) {
    // The clock is read once per lookup and before the lock is taken, which keeps the locked part
    // short. The same value serves for the check and for the renewal.
    const int64_t now = time(nullptr);
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.map.find(next_key(keys, i));
    // An entry whose expiry equals the current second still counts as live. The sweeps agree with
    // this, as they erase only entries with expiry < now.
    if (it != t.map.end() && it->second.expiry >= now) {
      it->second.expiry = now + 3600;
      benchmark::DoNotOptimize(it->second.value);
    }
  }
}
BENCHMARK(BM_StdUnorderedMap_FindTtl)->Apply(std_args);

void BM_StdUnorderedMap_Insert(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StdTable t;
  for (auto _ : state) {
    // Read once per pass, so the clock costs almost nothing per insertion here. The baseline in
    // insert_pair reads it for every insertion instead, so the two figures are not the same
    // measure.
    const int64_t now = time(nullptr);
    for (size_t i = 1; i <= n; i++) {
      std::lock_guard<std::mutex> g(t.m);
      t.map.emplace(i, StdTable::item{&g_value, now + 3600});
    }
    state.PauseTiming();
    // emplace leaves an existing key untouched, so without this clear the later passes would
    // insert nothing.
    t.map.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StdUnorderedMap_Insert)->Apply(std_args);

void BM_StdUnorderedMap_Purge(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StdTable t;
  for (size_t i = 2; i <= n; i += 2) t.map.emplace(i, StdTable::item{&g_value, INT64_MAX});
  for (auto _ : state) {
    state.PauseTiming();
    // One second back is enough: the sweep reads the clock later, so its now is at least past + 1
    // and the strict comparison holds.
    const int64_t past = time(nullptr) - 1;
    for (size_t i = 1; i <= n; i += 2) t.map.emplace(i, StdTable::item{&g_value, past});
    state.ResumeTiming();
    const int64_t now = time(nullptr);
    std::lock_guard<std::mutex> g(t.m);
    // The number of erased entries goes to DoNotOptimize so that the compiler cannot treat the
    // result as unused. Only odd keys match, since the even ones carry INT64_MAX.
    benchmark::DoNotOptimize(std::erase_if(t.map, [now](const auto &kv) { return kv.second.expiry < now; }));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StdUnorderedMap_Purge)->Apply(std_args);

// ---- Paired sides ----------------------------------------------------------------

double seconds_now() {
  // The steady clock does not jump when the system time is set, so the difference of two readings
  // is a true duration.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A side that runs `one(i)` for items 0..n-1 on a shuffled key order.
template <typename Fn>
benchratio::Batch keyed(size_t n, Fn one) {
  // Held by shared_ptr because the returned callable may be copied; the copies then share one
  // vector of keys. n must be above zero, as next_key cannot draw from an empty vector.
  auto keys = std::make_shared<std::vector<uintptr_t>>(shuffled_keys(n));
  return [keys, one](std::uint64_t count) {
    // Starts at 0 in every batch, so each batch begins with the same key and batches of equal
    // count do the same lookups. A count above n wraps round to the first key.
    size_t i = 0;
    const double t0 = seconds_now();
    for (std::uint64_t c = 0; c < count; ++c) one(next_key(*keys, i));
    return seconds_now() - t0;
  };
}

// Finds in a filled table of n entries and in the locked map of the same.
struct FindPair {
  KBHashTable *table;
  StdTable map;
  FindPair(size_t n, bool callbacks, int64_t ttl) {
    // As many buckets as entries, for a load of 1. With callbacks the table gets compare_int,
    // hash_int and the recursive lock, otherwise the runtime's integer keys and the plain lock.
    table = callbacks ? new_callback_table(static_cast<uint32_t>(n)) : new_table(static_cast<uint32_t>(n));
    // INT64_MAX is passed on as it is, because adding the current time to it would overflow a
    // signed integer. Any other ttl becomes an absolute expiry, as StdTable needs.
    const int64_t expiry = ttl == INT64_MAX ? INT64_MAX : time(nullptr) + ttl;
    // One fill after the other, so that neither's entries lie between the other's.
    for (size_t i = 1; i <= n; i++) kb_hash_insert_ttl(table, as_key(i), &g_value, ttl, 0);
    // Needs no lock, since the object is still being constructed.
    for (size_t i = 1; i <= n; i++) map.map.emplace(i, StdTable::item{&g_value, expiry});
  }
};

int find_pair(const char *name, const char *goal, size_t n, bool callbacks) {
  // Built in place by make_shared, as the mutex inside StdTable makes the struct impossible to
  // copy. Both lambdas below hold the pointer, so table and map live as long as either side does.
  auto f = std::make_shared<FindPair>(n, callbacks, INT64_MAX);
  return benchratio::pair({name, goal,
                           keyed(n,
                                 [f](uintptr_t k) {
                                   void *v;
                                   benchmark::DoNotOptimize(kb_hash_find(f->table, as_key(k), &v));
                                 }),
                           keyed(n, [f](uintptr_t k) {
                             // Key choice happens in keyed before this call, so the lock covers
                             // the lookup alone.
                             std::lock_guard<std::mutex> g(f->map.m);
                             auto it = f->map.map.find(k);
                             benchmark::DoNotOptimize(it == f->map.map.end() ? nullptr : it->second.value);
                           })});
}

int find_ttl_pair(const char *name, size_t n) {
  // The hour counts from this fill, which takes place while kPairs is initialised, not from the
  // first batch. Each hit then moves the expiry of its entry on.
  auto f = std::make_shared<FindPair>(n, false, 3600);
  return benchratio::pair({name, "",
                           keyed(n,
                                 [f](uintptr_t k) {
                                   void *v;
                                   benchmark::DoNotOptimize(kb_hash_find_ttl(f->table, as_key(k), &v, 3600, 1));
                                 }),
                           keyed(n, [f](uintptr_t k) {
                             const int64_t now = time(nullptr);
                             std::lock_guard<std::mutex> g(f->map.m);
                             auto it = f->map.map.find(k);
                             // Same rule as in BM_StdUnorderedMap_FindTtl: check and renewal
                             // happen under one lock, so no other thread could change the entry
                             // between them.
                             if (it != f->map.map.end() && it->second.expiry >= now) {
                               it->second.expiry = now + 3600;
                               benchmark::DoNotOptimize(it->second.value);
                             }
                           })});
}

// Fills of `n` keys, timed, each followed by an untimed clear; the items are
// the insertions.
int insert_pair(const char *name, size_t n) {
  // With n = 0 both containers start empty, which is what a fill needs. The table made for zero
  // entries is freed and replaced by one with n buckets, so that a full pass ends at a load of 1.
  auto f = std::make_shared<FindPair>(0, false, INT64_MAX);
  kb_hash_free(f->table);
  f->table = new_table(static_cast<uint32_t>(n));
  // Turns an insertion and a clear into a timed side, so that both containers go through the same
  // loop and the same arithmetic.
  auto fill = [n](auto insert, auto clear) {
    return [n, insert, clear](std::uint64_t count) {
      double t = 0;
      // Runs whole fills only, so it may do more insertions than asked for. For count = 2500 and n
      // = 1000 it makes three fills, 3000 insertions.
      for (std::uint64_t done = 0; done < count; done += n) {
        const double t0 = seconds_now();
        for (size_t i = 1; i <= n; i++) insert(i);
        t += seconds_now() - t0;
        clear();
      }
      // Scales the time back to the count asked for. The integer division rounds the fills up:
      // (2500 + 999) / 1000 is 3, times 1000 is 3000, so the result is t * 2500 / 3000. The count
      // must be at least 1, or the divisor is 0.
      return t * static_cast<double>(count) / static_cast<double>((count + n - 1) / n * n);
    };
  };
  return benchratio::pair({name, "",
                           fill([f](size_t i) { kb_hash_insert_ttl(f->table, as_key(i), &g_value, 3600, 0); },
                                [f] { kb_hash_clear(f->table); }),
                           fill(
                               [f](size_t i) {
                                 // Read for every insertion, as a caller that adds one entry with
                                 // a time to live would do.
                                 const int64_t now = time(nullptr);
                                 std::lock_guard<std::mutex> g(f->map.m);
                                 f->map.map.emplace(i, StdTable::item{&g_value, now + 3600});
                               },
                               [f] { f->map.map.clear(); })});
}

// Sweeps of a table of n entries whose odd keys have expired (put back
// untimed before each sweep); the items are the entries swept.
int purge_pair(const char *name, size_t n) {
  auto f = std::make_shared<FindPair>(0, false, INT64_MAX);
  kb_hash_free(f->table);
  f->table = new_table(static_cast<uint32_t>(n));
  // The even keys are put into both containers once and never expire, so all sweeps work on the
  // same surviving half.
  for (size_t i = 2; i <= n; i += 2) {
    kb_hash_insert(f->table, as_key(i), &g_value);
    f->map.map.emplace(i, StdTable::item{&g_value, INT64_MAX});
  }
  auto sweeps = [n](auto refill, auto sweep) {
    return [n, refill, sweep](std::uint64_t count) {
      double t = 0;
      // Rounded up to whole sweeps: count = 1500 with n = 1000 gives 2 rounds, which cover 2000
      // entries.
      const std::uint64_t rounds = (count + n - 1) / n;
      for (std::uint64_t r = 0; r < rounds; ++r) {
        // Has to come before the clock is read. The previous sweep removed the odd keys, and
        // without them the next one would find nothing to erase.
        refill();
        const double t0 = seconds_now();
        sweep();
        t += seconds_now() - t0;
      }
      // Reduces the time to the share asked for; in the example above that is 1500 / 2000, or
      // three quarters of the measured time.
      return t * static_cast<double>(count) / static_cast<double>(rounds * n);
    };
  };
  return benchratio::pair({name, "",
                           sweeps(
                               [f, n] {
                                 for (size_t i = 1; i <= n; i += 2)
                                   kb_hash_insert_ttl(f->table, as_key(i), &g_value, -1, 0);
                               },
                               [f] {
                                 uint32_t removed;
                                 kb_hash_purge(f->table, &removed);
                               }),
                           sweeps(
                               [f, n] {
                                 // Already past when the sweep takes its own reading of the clock,
                                 // so every odd key satisfies expiry < now.
                                 const int64_t past = time(nullptr) - 1;
                                 for (size_t i = 1; i <= n; i += 2)
                                   f->map.map.emplace(i, StdTable::item{&g_value, past});
                               },
                               [f] {
                                 const int64_t now = time(nullptr);
                                 // Held for the whole sweep, so the side pays for one lock per
                                 // round and not one per entry.
                                 std::lock_guard<std::mutex> g(f->map.m);
                                 benchmark::DoNotOptimize(std::erase_if(
                                     f->map.map, [now](const auto &kv) { return kv.second.expiry < now; }));
                               })});
}

// The list and the locked std::list, filled with keys 1..n.
struct ListPair {
  KBList *list;
  StdList std_list;
  // Both lists receive keys 1..n in the same order, so a given key lies equally deep in each. With
  // n = 0 both are empty.
  explicit ListPair(size_t n) : list(filled_list(n)) {
    for (size_t i = 1; i <= n; i++) std_list.append(i, &g_value);
  }
};

int list_find_pair(const char *name, size_t n) {
  // The finds change neither list, so each batch meets the same order of entries.
  auto l = std::make_shared<ListPair>(n);
  return benchratio::pair({name, "",
                           keyed(n,
                                 [l](uintptr_t k) {
                                   void *v;
                                   benchmark::DoNotOptimize(kb_list_find(l->list, as_key(k), &v));
                                 }),
                           keyed(n, [l](uintptr_t k) { benchmark::DoNotOptimize(l->std_list.find(k)); })});
}

int list_remove_append_pair(const char *name, size_t n) {
  auto l = std::make_shared<ListPair>(n);
  return benchratio::pair({name, "",
                           keyed(n,
                                 [l](uintptr_t k) {
                                   // The removal must come first: appending first would leave two
                                   // entries with the same key for a moment and remove the older
                                   // one. Both sides do the same steps, so their lists keep
                                   // matching lengths.
                                   kb_list_remove(l->list, as_key(k), nullptr);
                                   kb_list_append(l->list, as_key(k), &g_value);
                                 }),
                           keyed(n, [l](uintptr_t k) {
                             // Takes the mutex twice, once in each call, and does not hold it
                             // across the pair of operations.
                             l->std_list.remove(k);
                             l->std_list.append(k, &g_value);
                           })});
}

int list_append_pair(const char *name, size_t n) {
  // Starts empty; the n of this function is the size of one fill, not of the lists built here.
  auto l = std::make_shared<ListPair>(0);
  auto fill = [n](auto append, auto clear) {
    return [n, append, clear](std::uint64_t count) {
      double t = 0;
      for (std::uint64_t done = 0; done < count; done += n) {
        const double t0 = seconds_now();
        for (size_t i = 1; i <= n; i++) append(i);
        t += seconds_now() - t0;
        clear();
      }
      // Same scaling as in insert_pair: the last fill is completed even when count is no multiple
      // of n, and the time is reduced in proportion.
      return t * static_cast<double>(count) / static_cast<double>((count + n - 1) / n * n);
    };
  };
  return benchratio::pair(
      {name, "", fill([l](size_t i) { kb_list_append(l->list, as_key(i), &g_value); }, [l] { kb_list_clear(l->list); }),
       fill([l](size_t i) { l->std_list.append(i, &g_value); }, [l] { l->std_list.items.clear(); })});
}

// The initialisers are there for their calls, which build the containers and pass both sides to
// benchratio::pair during static initialisation, in the order listed. The sizes in the names are
// plain text, so a changed n needs its name changed too.
const int kPairs[] = {
    find_pair("KBHashTable find / locked map, 10^3", "<= 1.3", 1000, false),
    find_pair("KBHashTable find / locked map, 10^4", "<= 1.3", 10000, false),
    find_pair("KBHashTable find / locked map, 10^5", "<= 1.3", 100000, false),
    find_pair("KBHashTable find, callbacks / locked map, 10^3", "", 1000, true),
    find_ttl_pair("KBHashTable find_ttl / locked map, 10^3", 1000),
    insert_pair("KBHashTable insert / locked map, 10^3", 1000),
    purge_pair("KBHashTable purge / erase_if, 10^3", 1000),
    list_find_pair("KBList find / locked std::list, 10^3", 1000),
    list_remove_append_pair("KBList remove+append / std::list, 10^3", 1000),
    list_append_pair("KBList append / locked std::list, 10^3", 1000),
};

}  // namespace
