// KBMutex, the handle registry and the per-thread block, each beside the
// baseline a caller would otherwise use.

#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kbobject.h"
#include "kbtsd.h"

namespace {

// ---- KBMutex vs std::recursive_mutex -------------------------------------------

KBMutex *shared_mutex() {
  static KBMutex *m = kb_mutex_create();
  return m;
}

void BM_KBMutex_LockUnlock(benchmark::State &state) {
  KBMutex *m = shared_mutex();
  for (auto _ : state) {
    kb_mutex_lock(m);
    benchmark::ClobberMemory();
    kb_mutex_unlock(m);
  }
}
BENCHMARK(BM_KBMutex_LockUnlock);
BENCHMARK(BM_KBMutex_LockUnlock)->Threads(8)->UseRealTime();

std::recursive_mutex g_std_mutex;

void BM_StdRecursiveMutex_LockUnlock(benchmark::State &state) {
  for (auto _ : state) {
    g_std_mutex.lock();
    benchmark::ClobberMemory();
    g_std_mutex.unlock();
  }
}
BENCHMARK(BM_StdRecursiveMutex_LockUnlock);
BENCHMARK(BM_StdRecursiveMutex_LockUnlock)->Threads(8)->UseRealTime();

// ---- Registry churn vs a locked std::unordered_map ------------------------------

struct bench_obj {
  uint32_t flags;
  int32_t handle;
};

// With `live` objects registered, free one object (rotating through the live
// set, so the freed slot moves around the table) and register it again.
void BM_Registry_Churn(benchmark::State &state) {
  const size_t live = static_cast<size_t>(state.range(0));
  std::vector<bench_obj> objs(live);
  for (auto &o : objs) {
    o.handle = kb_handle_register(&o, nullptr);
    o.flags = KB_OBJ_REGISTERED;
  }
  size_t i = 0;
  for (auto _ : state) {
    bench_obj &o = objs[i];
    kb_handle_unregister(&o);
    o.handle = kb_handle_register(&o, nullptr);
    i = (i + 7919) % live;
  }
  for (auto &o : objs) kb_handle_unregister(&o);
}
BENCHMARK(BM_Registry_Churn)->Arg(10)->Arg(1000)->Arg(100000);

struct map_slot {
  int32_t refs;
  kb_destroy_fn destroy;
};

void BM_UnorderedMap_Churn(benchmark::State &state) {
  const size_t live = static_cast<size_t>(state.range(0));
  std::vector<bench_obj> objs(live);
  std::mutex lock;
  std::unordered_map<void *, map_slot> table;
  for (auto &o : objs) table.emplace(&o, map_slot{1, nullptr});
  size_t i = 0;
  for (auto _ : state) {
    void *key = &objs[i];
    {
      std::lock_guard<std::mutex> g(lock);
      table.erase(key);
    }
    {
      std::lock_guard<std::mutex> g(lock);
      table.emplace(key, map_slot{1, nullptr});
    }
    i = (i + 7919) % live;
  }
}
BENCHMARK(BM_UnorderedMap_Churn)->Arg(10)->Arg(1000)->Arg(100000);

// ---- First use of the per-thread block vs a bare thread start -------------------

void BM_Thread_Bare(benchmark::State &state) {
  for (auto _ : state) std::thread([] { benchmark::ClobberMemory(); }).join();
}
BENCHMARK(BM_Thread_Bare)->UseRealTime();

void BM_Thread_FirstTsd(benchmark::State &state) {
  for (auto _ : state) std::thread([] { benchmark::DoNotOptimize(liblocal_tsd_get()); }).join();
}
BENCHMARK(BM_Thread_FirstTsd)->UseRealTime();

void BM_Thread_FirstTsdAndArgbuf(benchmark::State &state) {
  for (auto _ : state)
    std::thread([] { benchmark::DoNotOptimize(liblocal_argbuf_next(nullptr)); }).join();
}
BENCHMARK(BM_Thread_FirstTsdAndArgbuf)->UseRealTime();

}  // namespace
