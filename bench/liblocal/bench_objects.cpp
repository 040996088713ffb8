// KBMutex, the handle registry and the per-thread block, each beside the
// baseline a caller would otherwise use.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kbobject.h"
#include "kbtsd.h"
#include "ratio.h"

namespace {

// ---- KBMutex vs std::recursive_mutex -------------------------------------------

KBMutex *shared_mutex() {
  // The function-local static is created by the first caller under C++'s thread-safe
  // initialisation, so the threads of the 8-thread runs and the paired side all contend for the
  // same mutex.
  static KBMutex *m = kb_mutex_create();
  return m;
}

void BM_KBMutex_LockUnlock(benchmark::State &state) {
  KBMutex *m = shared_mutex();
  for (auto _ : state) {
    kb_mutex_lock(m);
    // The barrier sits inside the critical section so that the compiler cannot move or merge
    // memory accesses across the lock and unlock pair.
    benchmark::ClobberMemory();
    kb_mutex_unlock(m);
  }
}
BENCHMARK(BM_KBMutex_LockUnlock);
// Wall time is the measure with 8 threads, because a thread blocked on the mutex uses little CPU
// time and the waiting would otherwise go uncounted.
BENCHMARK(BM_KBMutex_LockUnlock)->Threads(8)->UseRealTime();

// At namespace scope so that the threads of the benchmark below and std_mutex_one all lock the
// same object.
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
  // Holds what the latest kb_handle_register call returned, so it has to be stored again after
  // each re-registration. The flags are set once, at the first registration, and the churn loops
  // leave them alone.
  int32_t handle;
};

// With `live` objects registered, free one object (rotating through the live
// set, so the freed slot moves around the table) and register it again.
void BM_Registry_Churn(benchmark::State &state) {
  const size_t live = static_cast<size_t>(state.range(0));
  // Sized up front and never grown: the addresses of the elements are what gets registered, and a
  // reallocation would change them.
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
    // 7919 is prime and shares no factor with 10, 1000 or 100000, so the walk visits each object
    // once before it repeats. With 10 live objects the step is 9 and the indexes run 0, 9, 8, 7
    // and so on. A live count of 0 would divide by zero here.
    i = (i + 7919) % live;
  }
  // The registry was given addresses inside objs, so the objects are unregistered before the
  // vector releases its storage.
  for (auto &o : objs) kb_handle_unregister(&o);
}
BENCHMARK(BM_Registry_Churn)->Arg(10)->Arg(1000)->Arg(100000);

// What the baseline keeps for each object: a count and a destroy function, with the object's
// address as the key.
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
      // Erase and insert each take the lock in their own scope, so an iteration pays for two lock
      // rounds, matching the two separate registry calls it is compared with.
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
// The work happens in the started thread, which the calling thread's CPU time would miss, hence
// real time.
BENCHMARK(BM_Thread_Bare)->UseRealTime();

void BM_Thread_FirstTsd(benchmark::State &state) {
  // A new thread for each iteration makes the call a first use every time. In a long-lived thread
  // only the first iteration would be one.
  for (auto _ : state) std::thread([] { benchmark::DoNotOptimize(liblocal_tsd_get()); }).join();
}
BENCHMARK(BM_Thread_FirstTsd)->UseRealTime();

void BM_Thread_FirstTsdAndArgbuf(benchmark::State &state) {
  for (auto _ : state) std::thread([] { benchmark::DoNotOptimize(liblocal_argbuf_next(nullptr)); }).join();
}
BENCHMARK(BM_Thread_FirstTsdAndArgbuf)->UseRealTime();

// ---- Paired sides ----------------------------------------------------------------

void kb_mutex_one() {
  KBMutex *m = shared_mutex();
  kb_mutex_lock(m);
  benchmark::ClobberMemory();
  kb_mutex_unlock(m);
}

void std_mutex_one() {
  g_std_mutex.lock();
  benchmark::ClobberMemory();
  g_std_mutex.unlock();
}

// The registry and the locked map, each with `live` objects, churned one
// object at a time.
struct Churn {
  size_t live;
  // Each side has its own objects and its own cursor (i or j), so running one side does not shift
  // the other's walk through its set.
  std::vector<bench_obj> objs, map_objs;
  std::mutex lock;
  std::unordered_map<void *, map_slot> table;
  size_t i = 0, j = 0;

  explicit Churn(size_t n) : live(n), objs(n), map_objs(n) {
    for (auto &o : objs) {
      o.handle = kb_handle_register(&o, nullptr);
      o.flags = KB_OBJ_REGISTERED;
    }
    for (auto &o : map_objs) table.emplace(&o, map_slot{1, nullptr});
  }
  void registry_one() {
    bench_obj &o = objs[i];
    kb_handle_unregister(&o);
    o.handle = kb_handle_register(&o, nullptr);
    i = (i + 7919) % live;
  }
  void map_one() {
    void *key = &map_objs[j];
    {
      std::lock_guard<std::mutex> g(lock);
      table.erase(key);
    }
    {
      std::lock_guard<std::mutex> g(lock);
      table.emplace(key, map_slot{1, nullptr});
    }
    j = (j + 7919) % live;
  }
};

// The objects are registered at the first batch, not at start-up.
int churn_pair(size_t live) {
  // The outer shared_ptr gives both sides the same slot, and the inner unique_ptr stays empty
  // until one of them runs.
  auto c = std::make_shared<std::unique_ptr<Churn>>();
  // Whichever side runs first builds the whole Churn, registry and map alike, and the other finds
  // it ready. Later calls cost one null test.
  auto made = [c, live]() -> Churn & {
    if (!*c) *c = std::make_unique<Churn>(live);
    return **c;
  };
  return benchratio::pair({"registry churn / locked map, " + std::to_string(live) + " live", "",
                           benchratio::each([made] { made().registry_one(); }),
                           benchratio::each([made] { made().map_one(); })});
}

void thread_bare() {
  std::thread([] { benchmark::ClobberMemory(); }).join();
}
void thread_first_tsd() {
  std::thread([] { benchmark::DoNotOptimize(liblocal_tsd_get()); }).join();
}
void thread_first_argbuf() {
  std::thread([] { benchmark::DoNotOptimize(liblocal_argbuf_next(nullptr)); }).join();
}

// Initialising the array calls benchratio::pair for each comparison during static initialisation,
// which is why the set-up of the churn pairs has to be deferred.
const int kPairs[] = {
    benchratio::pair(
        {"KBMutex / std::recursive_mutex", "", benchratio::each(kb_mutex_one), benchratio::each(std_mutex_one)}),
    benchratio::pair({"KBMutex / std::recursive_mutex, 8 threads", "", benchratio::threaded(8, kb_mutex_one),
                      benchratio::threaded(8, std_mutex_one)}),
    churn_pair(10),
    churn_pair(1000),
    churn_pair(100000),
    benchratio::pair({"thread with first per-thread block / bare thread", "", benchratio::each(thread_first_tsd),
                      benchratio::each(thread_bare)}),
    benchratio::pair({"thread with first argument buffer / bare thread", "", benchratio::each(thread_first_argbuf),
                      benchratio::each(thread_bare)}),
};

}  // namespace
