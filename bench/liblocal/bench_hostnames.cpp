// Level-II caches: a warm kb_same_host beside a warm level-I kb_getaddrinfo
// and the system's getaddrinfo on the hosts file; filling the client table
// to its maximum of 1,048,576 entries (cost per insertion, the worst pause,
// memory per entry) and random insertions there, beside std::unordered_map
// and std::map. The paired ratios: a random fill of 10^5 names and random
// insertions into the full table of 2^20 against a case-blind std::map given
// the same names in the same order, insertion at 10^6 entries against 10^4
// beside the same ratio of std::map (O(log n)), and the longest eviction
// pause against its budget of 5 ms.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kbhostcache.h"
#include "kbhostgroups.h"
#include "kbhostnames.h"
#include "kbsocket.h"
#include "kbtime.h"
#include "ratio.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHostGroups = 40000;  // 120,000 entries: below the host-name maximum
constexpr int kClients = CLIENT_CACHE_DEFAULT_MAX;

std::string host_name(int i) {
  char n[40];
  snprintf(n, sizeof n, "host%06d.example.lan", i);
  return n;
}

std::string client_name(int i) {
  char n[40];
  snprintf(n, sizeof n, "client%07d.example.lan", i);
  return n;
}

// Fills the host-name table once with groups of a name, a short alias and
// an address, as lookups would.
void fill_host_table() {
  static std::once_flag once;
  std::call_once(once, [] {
    char local[256];
    kb_getlocalhost(local, sizeof local);
    dns_ii_remove("warm-up");  // sets the module up
    dns_cache_table *t = kb_hostcache_internal::dns_table();
    const int64_t expiry = kb_time_cached() + 3600;
    for (int i = 0; i < kHostGroups; i++) {
      const std::string name = host_name(i);
      const std::string alias = name.substr(0, 10);
      char address[32];
      snprintf(address, sizeof address, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
      const char *aliases[] = {alias.c_str(), address, nullptr};
      dns_cache_add_host(t, nullptr, name.c_str(), aliases, STATUS_OK, expiry);
    }
  });
}

void BM_kb_same_host_warm_table(benchmark::State &state) {
  fill_host_table();
  int i = 0;
  for (auto _ : state) {
    const std::string a = host_name(i).substr(0, 10), b = host_name(i);
    benchmark::DoNotOptimize(kb_same_host(a.c_str(), b.c_str()));
    i = (i + 7919) % kHostGroups;
  }
}
BENCHMARK(BM_kb_same_host_warm_table)->Threads(1)->Threads(4)->UseRealTime();

// The two names of the local host: the local group's path.
void BM_kb_same_host_warm_local(benchmark::State &state) {
  fill_host_table();
  char local[256];
  kb_getlocalhost(local, sizeof local);
  for (auto _ : state) benchmark::DoNotOptimize(kb_same_host("localhost", local));
}
BENCHMARK(BM_kb_same_host_warm_local)->Threads(1)->Threads(4)->UseRealTime();

void BM_kb_getaddrinfo_warm(benchmark::State &state) {
  const addrinfo hints = kb_canonical_hints();
  for (auto _ : state) {
    addrinfo *list = nullptr;
    benchmark::DoNotOptimize(kb_getaddrinfo("localhost", nullptr, &hints, &list));
    kb_freeaddrinfo(list);
  }
}
BENCHMARK(BM_kb_getaddrinfo_warm)->Threads(1)->Threads(4)->UseRealTime();

void BM_system_getaddrinfo_hosts_file_pair(benchmark::State &state) {
  const addrinfo hints = kb_canonical_hints();
  char local[256];
  kb_getlocalhost(local, sizeof local);
  for (auto _ : state) {
    // What a caller would do without the caches: resolve both names.
    for (const char *n : {"localhost", static_cast<const char *>(local)}) {
      addrinfo *list = nullptr;
      if (getaddrinfo(n, nullptr, &hints, &list) == 0) freeaddrinfo(list);
      benchmark::DoNotOptimize(list);
    }
  }
}
BENCHMARK(BM_system_getaddrinfo_hosts_file_pair)->Threads(1)->Threads(4)->UseRealTime();

// Inserts the names, timing each; reports the mean below and at the
// maximum, the worst pause and the heap bytes per entry (taken just before
// the table first has to evict).
void fill_clients(benchmark::State &state, const std::vector<int> &order) {
  client_cache_clear();
  dns_cache_table *t = kb_hostcache_internal::client_table();
  const size_t heap_before = mallinfo2().uordblks;
  double worst = 0, below = 0, at_max = 0;
  size_t heap_full = 0, n_below = 0, n_at_max = 0;
  for (size_t k = 0; k < order.size(); k++) {
    const bool full = t->capacity >= kClients && t->count >= kClients - 3;
    if (full && heap_full == 0) heap_full = mallinfo2().uordblks;
    const std::string name = client_name(order[k]);
    const auto start = Clock::now();
    client_cache_add(name.c_str(), nullptr);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    (full ? at_max : below) += us;
    (full ? n_at_max : n_below)++;
    worst = std::max(worst, us);
  }
  state.counters["entries"] = t->count;
  state.counters["us_per_insert"] = n_below ? below / static_cast<double>(n_below) : 0;
  if (n_at_max) state.counters["us_per_insert_at_max"] = at_max / static_cast<double>(n_at_max);
  state.counters["worst_pause_us"] = worst;
  if (heap_full)
    state.counters["bytes_per_entry"] =
        static_cast<double>(heap_full - heap_before) / static_cast<double>(kClients - 3);
}

// Names in sorted order land at the end of the last block. 20,000 more than
// the maximum make the table evict.
void BM_client_cache_fill_sorted_to_max(benchmark::State &state) {
  std::vector<int> order(kClients + 20000);
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
  for (auto _ : state) fill_clients(state, order);
  client_cache_clear();
}
BENCHMARK(BM_client_cache_fill_sorted_to_max)->Iterations(1)->Unit(benchmark::kMillisecond);

// Names in random order: every insertion lands inside a block.
void BM_client_cache_fill_random(benchmark::State &state) {
  std::vector<int> order(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  for (auto _ : state) fill_clients(state, order);
  client_cache_clear();
}
BENCHMARK(BM_client_cache_fill_random)
    ->Arg(16384)
    ->Arg(65536)
    ->Arg(131072)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The table at its maximum: each insertion of a random new name.
void BM_client_cache_insert_at_max(benchmark::State &state) {
  std::vector<int> order(kClients - 3);
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(2 * i);  // even numbers
  fill_clients(state, order);
  std::mt19937 rng(2);
  for (auto _ : state) {
    const std::string name = client_name(static_cast<int>(2 * (rng() % order.size()) + 1));
    client_cache_add(name.c_str(), nullptr);
  }
  client_cache_clear();
}
BENCHMARK(BM_client_cache_insert_at_max)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The same 1,048,573 entries with room to spare (maximum 2^21): insertion
// alone, without eviction.
void BM_client_cache_insert_with_room_1m(benchmark::State &state) {
  kb_hostcache_internal::set_max_sizes(0, 2 * kClients);
  std::vector<int> order(kClients - 3);
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(2 * i);
  fill_clients(state, order);
  std::mt19937 rng(2);
  for (auto _ : state) {
    const std::string name = client_name(static_cast<int>(2 * (rng() % order.size()) + 1));
    client_cache_add(name.c_str(), nullptr);
  }
  client_cache_clear();
  kb_hostcache_internal::set_max_sizes(0, 0);
}
BENCHMARK(BM_client_cache_insert_with_room_1m)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_unordered_map_insert_at_1m(benchmark::State &state) {
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < 2 * (kClients - 3); i += 2) map.emplace(client_name(i), i);
  std::mt19937 rng(2);
  for (auto _ : state) map.emplace(client_name(static_cast<int>(2 * (rng() % (kClients - 3)) + 1)), 1);
}
BENCHMARK(BM_unordered_map_insert_at_1m)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_std_map_insert_at_1m(benchmark::State &state) {
  std::map<std::string, int> map;
  for (int i = 0; i < 2 * (kClients - 3); i += 2) map.emplace(client_name(i), i);
  std::mt19937 rng(2);
  for (auto _ : state) map.emplace(client_name(static_cast<int>(2 * (rng() % (kClients - 3)) + 1)), 1);
}
BENCHMARK(BM_std_map_insert_at_1m)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ---- Paired ratios ---------------------------------------------------------

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct CaseBlind {
  bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using CaseBlindMap = std::map<std::string, int, CaseBlind>;

// 10^5 client names in one random order, the same for both sides.
const std::vector<std::string> &fill_names() {
  static const std::vector<std::string> names = [] {
    std::vector<int> order(100000);
    for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    std::vector<std::string> out;
    for (int i : order) out.push_back(client_name(i));
    return out;
  }();
  return names;
}

double fill_client_table(std::uint64_t n) {
  double total = 0;
  for (std::uint64_t k = 0; k < n; k++) {
    client_cache_clear();
    const auto start = Clock::now();
    for (const std::string &name : fill_names()) client_cache_add(name.c_str(), nullptr);
    total += seconds_since(start);
  }
  client_cache_clear();
  return total;
}

double fill_std_map(std::uint64_t n) {
  double total = 0;
  for (std::uint64_t k = 0; k < n; k++) {
    CaseBlindMap map;
    const auto start = Clock::now();
    for (const std::string &name : fill_names()) map.emplace(name.c_str(), 1);
    total += seconds_since(start);
  }
  return total;
}

// The client table at its maximum (even-numbered names), kept between
// batches; insertions of random odd-numbered names make it evict.
void full_client_table() {
  dns_cache_table *t = kb_hostcache_internal::client_table();
  if (t->capacity >= kClients && t->count >= kClients - 200) return;
  client_cache_clear();
  for (int i = 0; i < kClients - 3; i++) client_cache_add(client_name(2 * i).c_str(), nullptr);
}

std::string random_odd_client(std::mt19937 &rng) {
  return client_name(static_cast<int>(2 * (rng() % (kClients - 3)) + 1));
}

double insert_full_client_table(std::uint64_t n) {
  full_client_table();
  static std::mt19937 rng(5);
  std::vector<std::string> names;
  for (std::uint64_t k = 0; k < n; k++) names.push_back(random_odd_client(rng));
  const auto start = Clock::now();
  for (const std::string &name : names) client_cache_add(name.c_str(), nullptr);
  return seconds_since(start);
}

double insert_std_map_1m(std::uint64_t n) {
  static CaseBlindMap map = [] {
    CaseBlindMap m;
    for (int i = 0; i < kClients - 3; i++) m.emplace(client_name(2 * i), 1);
    return m;
  }();
  static std::mt19937 rng(5);
  std::vector<std::string> names;
  for (std::uint64_t k = 0; k < n; k++) names.push_back(random_odd_client(rng));
  const auto start = Clock::now();
  for (const std::string &name : names) map.emplace(name.c_str(), 1);
  return seconds_since(start);
}

// Insertions of new names, in random order, into a table of `size` names
// (even numbers) of the bench's own: the odd numbers below 2 * size in one
// random order, taken in turn. The small table is made again for each
// batch; the large one grows by its batches (at most a few per cent), its
// maximum raised meanwhile so that it does not evict.
template <typename Table>
struct GrowingTable {
  explicit GrowingTable(int size) : size_(size) {
    for (int i = 0; i < size; i++) odd_.push_back(2 * i + 1);
    std::shuffle(odd_.begin(), odd_.end(), std::mt19937(size));
  }
  double run(std::uint64_t n, bool again) {
    if (again || next_ == 0 || next_ + n > odd_.size()) {
      table_.reset(size_);
      next_ = 0;
    }
    std::vector<std::string> names;
    for (std::uint64_t k = 0; k < n; k++) names.push_back(client_name(odd_[next_++]));
    const auto start = Clock::now();
    for (const std::string &name : names) table_.insert(name.c_str());
    return seconds_since(start);
  }
  int size_;
  std::vector<int> odd_;
  size_t next_ = 0;
  Table table_;
};

struct LevelTwoTable {
  ~LevelTwoTable() { dns_cache_table_clear(&t); }
  void reset(int size) {
    dns_cache_table_clear(&t);
    for (int i = 0; i < size; i++) insert(client_name(2 * i).c_str());
  }
  void insert(const char *name) { dns_cache_add_host(&t, nullptr, name, nullptr, STATUS_OK, KB_TIME_FOREVER); }
  dns_cache_table t{};
};

struct MapTable {
  void reset(int size) {
    map.clear();
    for (int i = 0; i < size; i++) insert(client_name(2 * i).c_str());
  }
  void insert(const char *name) { map.emplace(name, 1); }
  CaseBlindMap map;
};

template <typename Table>
double insert_growing(int size, std::uint64_t n) {
  static GrowingTable<Table> small(10000), large(1000000);
  kb_hostcache_internal::set_max_sizes(0, 2 * kClients);
  const double t = size == 10000 ? small.run(n, true) : large.run(n, false);
  kb_hostcache_internal::set_max_sizes(0, 0);
  return t;
}

// Each item fills the full client table up to the insertion that makes
// room (untimed) and times that one; the side reports the longest of its
// batch for every item.
double longest_eviction(std::uint64_t n) {
  full_client_table();
  dns_cache_table *t = kb_hostcache_internal::client_table();
  static std::mt19937 rng(7);
  double longest = 0;
  for (std::uint64_t k = 0; k < n; k++) {
    while (t->capacity - t->count > 3) client_cache_add(random_odd_client(rng).c_str(), nullptr);
    const std::string name = random_odd_client(rng);
    const auto start = Clock::now();
    client_cache_add(name.c_str(), nullptr);
    longest = std::max(longest, seconds_since(start));
  }
  return longest * static_cast<double>(n);
}

// The same on a table of the bench's own at the same maximum, filled with
// groups of a name, an alias and an address that have all expired: the
// expired-first pass makes room, and the deleted members lie all over the
// table.
double longest_expired_eviction(std::uint64_t n) {
  static dns_cache_table t{};
  static std::mt19937 rng(13);
  static int next = 0;
  auto add_group = [&](int64_t expiry) {
    const int i = next++;
    const std::string name = client_name(i);
    char alias[32], address[32];
    snprintf(alias, sizeof alias, "alias%07u", static_cast<unsigned>(rng() % 10000000));
    snprintf(address, sizeof address, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    const char *aliases[] = {alias, address, nullptr};
    dns_cache_add_host(&t, nullptr, name.c_str(), aliases, STATUS_OK, expiry);
  };
  const int64_t expired = kb_time_cached() - 1;
  while (t.capacity < kClients || t.count < kClients - 200) add_group(expired);
  double longest = 0;
  for (std::uint64_t k = 0; k < n; k++) {
    while (t.capacity - t.count > 5) add_group(expired);
    const auto start = Clock::now();
    while (t.capacity - t.count <= 5) add_group(expired);
    longest = std::max(longest, seconds_since(start));
  }
  return longest * static_cast<double>(n);
}

double same_host_warm(std::uint64_t n) {
  fill_host_table();
  int i = 0;
  const auto start = Clock::now();
  for (std::uint64_t k = 0; k < n; k++) {
    const std::string a = host_name(i).substr(0, 10), b = host_name(i);
    benchmark::DoNotOptimize(kb_same_host(a.c_str(), b.c_str()));
    i = (i + 7919) % kHostGroups;
  }
  return seconds_since(start);
}

double system_lookup_pair(std::uint64_t n) {
  const addrinfo hints = kb_canonical_hints();
  char local[256];
  kb_getlocalhost(local, sizeof local);
  const auto start = Clock::now();
  for (std::uint64_t k = 0; k < n; k++)
    for (const char *name : {"localhost", static_cast<const char *>(local)}) {
      addrinfo *list = nullptr;
      if (getaddrinfo(name, nullptr, &hints, &list) == 0) freeaddrinfo(list);
      benchmark::DoNotOptimize(list);
    }
  return seconds_since(start);
}

const int kPairs[] = {
    benchratio::pair({"kb_same_host warm / two system getaddrinfo", "< 1", same_host_warm, system_lookup_pair}),
    benchratio::pair({"level-II random fill of 10^5 / std::map", "<= 2", fill_client_table, fill_std_map}),
    benchratio::pair(
        {"level-II random insert, full 2^20 / std::map", "<= 3", insert_full_client_table, insert_std_map_1m}),
    // O(log n): about std::map's own growth (the next pair); a shift of the
    // entries above the place would grow with n itself.
    benchratio::pair({"level-II insert at 10^6 / at 10^4", "<= 1.5 x std::map's",
                      [](std::uint64_t n) { return insert_growing<LevelTwoTable>(1000000, n); },
                      [](std::uint64_t n) { return insert_growing<LevelTwoTable>(10000, n); }, false, 0.002}),
    benchratio::pair({"std::map insert at 10^6 / at 10^4", "(reference)",
                      [](std::uint64_t n) { return insert_growing<MapTable>(1000000, n); },
                      [](std::uint64_t n) { return insert_growing<MapTable>(10000, n); }, false, 0.002}),
    benchratio::pair({"level-II longest eviction pause / 5 ms", "<= 1", longest_eviction,
                      [](std::uint64_t n) { return 0.005 * static_cast<double>(n); }}),
    benchratio::pair({"level-II expired-group eviction pause / 5 ms", "<= 1", longest_expired_eviction,
                      [](std::uint64_t n) { return 0.005 * static_cast<double>(n); }}),
};

}  // namespace
