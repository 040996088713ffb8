// KBList and KBHashTable beside the locked standard containers a caller would
// otherwise use (std::list and std::unordered_map under a std::mutex).
//
// Keys are integers carried in the key pointer; values are not owned.

#include <benchmark/benchmark.h>

#include <algorithm>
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

void *as_key(uintptr_t n) { return reinterpret_cast<void *>(n); }
uintptr_t key_of(const void *k) { return reinterpret_cast<uintptr_t>(k); }

int compare_int(const void *entry_key, const void *key) { return key_of(entry_key) != key_of(key); }

// The identity, as std::hash does for integers.
int hash_int(const void *key) { return static_cast<int>(key_of(key)); }

// Keys 1..n in a shuffled order, so lookups do not follow insertion order.
std::vector<uintptr_t> shuffled_keys(size_t n) {
  std::vector<uintptr_t> keys(n);
  for (size_t i = 0; i < n; i++) keys[i] = i + 1;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

// The key at i, moving i on and back to 0 at the end: no division in the
// measured loop, for the runtime's tables and the baselines alike.
inline uintptr_t next_key(const std::vector<uintptr_t> &keys, size_t &i) {
  const uintptr_t k = keys[i];
  if (++i == keys.size()) i = 0;
  return k;
}

int g_value;  // every entry points at it

// ---- KBList ----------------------------------------------------------------------

KBList *filled_list(size_t n) {
  KBList *l = kb_list_create(nullptr, nullptr, compare_int, nullptr, 0);
  for (size_t i = 1; i <= n; i++) kb_list_append(l, as_key(i), &g_value);
  return l;
}

void BM_KBList_Append(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBList *l = kb_list_create(nullptr, nullptr, compare_int, nullptr, 0);
  for (auto _ : state) {
    for (size_t i = 1; i <= n; i++) kb_list_append(l, as_key(i), &g_value);
    state.PauseTiming();
    kb_list_clear(l);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  kb_list_free(l);
}
BENCHMARK(BM_KBList_Append)->Arg(1000)->Arg(100000);

void BM_KBList_Find(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBList *l = filled_list(n);
  const std::vector<uintptr_t> keys = shuffled_keys(n);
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
    const uintptr_t k = next_key(keys, i);
    kb_list_remove(l, as_key(k), nullptr);
    kb_list_append(l, as_key(k), &g_value);
  }
  kb_list_free(l);
}
BENCHMARK(BM_KBList_RemoveAppend)->Arg(1000)->Arg(100000);

struct StdList {
  std::mutex m;
  std::list<std::pair<uintptr_t, void *>> items;
  void append(uintptr_t k, void *v) {
    std::lock_guard<std::mutex> g(m);
    items.emplace_back(k, v);
  }
  void *find(uintptr_t k) {
    std::lock_guard<std::mutex> g(m);
    auto it = std::find_if(items.begin(), items.end(), [k](const auto &p) { return p.first == k; });
    return it == items.end() ? nullptr : it->second;
  }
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
  for (int64_t n : {1000, 10000, 100000}) {
    b->Args({n, n});
    b->Args({n, 491});
  }
}

KBHashTable *new_table(uint32_t buckets) {
  return kb_hash_create(nullptr, nullptr, compare_int, nullptr, hash_int, buckets, 0);
}

void BM_KBHash_Find(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  KBHashTable *t = new_table(static_cast<uint32_t>(state.range(1)));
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
  for (size_t i = 2; i <= n; i += 2) kb_hash_insert(t, as_key(i), &g_value);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 1; i <= n; i += 2) kb_hash_insert_ttl(t, as_key(i), &g_value, -1, 0);
    state.ResumeTiming();
    uint32_t removed;
    kb_hash_purge(t, &removed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  kb_hash_free(t);
}
BENCHMARK(BM_KBHash_Purge)->Apply(hash_args);

struct StdTable {
  struct item {
    void *value;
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
    const int64_t now = time(nullptr);
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.map.find(next_key(keys, i));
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
    const int64_t now = time(nullptr);
    for (size_t i = 1; i <= n; i++) {
      std::lock_guard<std::mutex> g(t.m);
      t.map.emplace(i, StdTable::item{&g_value, now + 3600});
    }
    state.PauseTiming();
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
    const int64_t past = time(nullptr) - 1;
    for (size_t i = 1; i <= n; i += 2) t.map.emplace(i, StdTable::item{&g_value, past});
    state.ResumeTiming();
    const int64_t now = time(nullptr);
    std::lock_guard<std::mutex> g(t.m);
    benchmark::DoNotOptimize(
        std::erase_if(t.map, [now](const auto &kv) { return kv.second.expiry < now; }));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StdUnorderedMap_Purge)->Apply(std_args);

const int kRatios[] = {
    benchratio::add({"KBHashTable find / locked map, 10^3", "BM_KBHash_Find/1000/1000",
                     "BM_StdUnorderedMap_Find/1000", "", "goal <= 1.5 (was 2.4)"}),
    benchratio::add({"KBHashTable find / locked map, 10^4", "BM_KBHash_Find/10000/10000",
                     "BM_StdUnorderedMap_Find/10000", "", "goal <= 1.5"}),
    benchratio::add({"KBHashTable find / locked map, 10^5", "BM_KBHash_Find/100000/100000",
                     "BM_StdUnorderedMap_Find/100000", "", "goal <= 1.5"}),
};

}  // namespace
