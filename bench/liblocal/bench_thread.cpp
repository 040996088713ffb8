// Recursive mutex and read-write lock against the standard library's.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>

#include "kbthread.h"

namespace {

void BM_RecMutexLockUnlock(benchmark::State &state) {
  kb_recmutex_t *m = nullptr;
  kb_recmutex_create(&m);
  for (auto _ : state) {
    kb_recmutex_lock(m);
    kb_recmutex_unlock(m);
  }
  kb_recmutex_destroy(m);
}
BENCHMARK(BM_RecMutexLockUnlock);

void BM_RecMutexNested(benchmark::State &state) {
  kb_recmutex_t *m = nullptr;
  kb_recmutex_create(&m);
  kb_recmutex_lock(m);
  for (auto _ : state) {
    kb_recmutex_lock(m);
    kb_recmutex_unlock(m);
  }
  kb_recmutex_unlock(m);
  kb_recmutex_destroy(m);
}
BENCHMARK(BM_RecMutexNested);

void BM_StdRecursiveMutexLockUnlock(benchmark::State &state) {
  std::recursive_mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdRecursiveMutexLockUnlock);

void BM_StdRecursiveMutexNested(benchmark::State &state) {
  std::recursive_mutex m;
  m.lock();
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
  m.unlock();
}
BENCHMARK(BM_StdRecursiveMutexNested);

KBRWLock *shared_rwlock() {
  static KBRWLock *l = kb_rwlock_create();
  return l;
}

void BM_RWLockRead(benchmark::State &state) {
  KBRWLock *l = shared_rwlock();
  for (auto _ : state) {
    kb_rwlock_rdlock(l);
    kb_rwlock_unlock(l);
  }
}
BENCHMARK(BM_RWLockRead)->Threads(1)->Threads(8);

void BM_StdSharedMutexRead(benchmark::State &state) {
  static std::shared_mutex m;
  for (auto _ : state) {
    m.lock_shared();
    m.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexRead)->Threads(1)->Threads(8);

}  // namespace
