// A level-I cache hit of kb_getaddrinfo (hash lookup and private list copy)
// against the system's getaddrinfo answering the same name from the hosts
// file, on 1, 4 and 16 threads.

#include <benchmark/benchmark.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kbhostcache.h"
#include "ratio.h"

namespace {

constexpr const char kHost[] = "localhost";

void BM_kb_getaddrinfo_cache_hit(benchmark::State &state) {
  const addrinfo hints = kb_canonical_hints();
  if (state.thread_index() == 0) {
    addrinfo *warm = nullptr;
    if (kb_getaddrinfo(kHost, nullptr, &hints, &warm) != 0) state.SkipWithError("lookup failed");
    kb_freeaddrinfo(warm);
  }
  for (auto _ : state) {
    addrinfo *list = nullptr;
    const int rc = kb_getaddrinfo(kHost, nullptr, &hints, &list);
    benchmark::DoNotOptimize(rc);
    kb_freeaddrinfo(list);
  }
  state.SetItemsProcessed(state.iterations());  // summed over the threads: the total rate
}
BENCHMARK(BM_kb_getaddrinfo_cache_hit)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_system_getaddrinfo_hosts_file(benchmark::State &state) {
  const addrinfo hints = kb_canonical_hints();
  for (auto _ : state) {
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(kHost, nullptr, &hints, &list);
    benchmark::DoNotOptimize(rc);
    if (rc == 0) freeaddrinfo(list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_system_getaddrinfo_hosts_file)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void cache_hit() {
  static const addrinfo hints = kb_canonical_hints();
  addrinfo *list = nullptr;
  benchmark::DoNotOptimize(kb_getaddrinfo(kHost, nullptr, &hints, &list));
  kb_freeaddrinfo(list);
}

void system_lookup() {
  static const addrinfo hints = kb_canonical_hints();
  addrinfo *list = nullptr;
  if (getaddrinfo(kHost, nullptr, &hints, &list) == 0) freeaddrinfo(list);
  benchmark::DoNotOptimize(list);
}

const int kPairs[] = {
    // Throughput: items a second on 16 threads over those on one.
    benchratio::pair({"level-I hits, 16 threads / 1 thread", ">= 1 (was 0.34)", benchratio::threaded(16, cache_hit),
                      benchratio::each(cache_hit), true}),
    benchratio::pair(
        {"level-I hit / system getaddrinfo", "< 1", benchratio::each(cache_hit), benchratio::each(system_lookup)}),
};

}  // namespace
