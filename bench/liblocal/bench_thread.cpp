// Recursive mutex and read-write lock against the standard library's.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>

#include "kbthread.h"
#include "ratio.h"

namespace {

// Times lock and unlock pairs on kb_recmutex_t and KBRWLock beside std::recursive_mutex and
// std::shared_mutex, in two ways. The BM_ functions run as ordinary Google Benchmark cases, while
// the plain functions further down are handed to benchratio::pair as two sides of one comparison.
// Both ways read-lock the one KBRWLock from shared_rwlock(), but the recursive mutexes of the BM_
// functions are local to them. The nested variants take the lock once before the repeated part and
// release it after.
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
  // With this hold in place the loop only moves the depth from 1 to 2 and back, so the mutex stays
  // owned until the unlock after the loop.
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
  // Initialised once even if eight threads arrive together, as C++ guarantees for a local static.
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
  // Static, because Google Benchmark runs this function in each thread: a plain local would give
  // each its own mutex.
  static std::shared_mutex m;
  for (auto _ : state) {
    m.lock_shared();
    m.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexRead)->Threads(1)->Threads(8);

// ---- Paired sides ----------------------------------------------------------------

kb_recmutex_t *shared_recmutex() {
  // The lambda turns creation through an out parameter into a value that can initialise the
  // static.
  static kb_recmutex_t *m = [] {
    kb_recmutex_t *made = nullptr;
    kb_recmutex_create(&made);
    return made;
  }();
  return m;
}

std::recursive_mutex g_std_recursive;

void recmutex_one() {
  kb_recmutex_lock(shared_recmutex());
  kb_recmutex_unlock(shared_recmutex());
}

void std_recursive_one() {
  g_std_recursive.lock();
  g_std_recursive.unlock();
}

// The nested sides hold their lock once already, taken at the batch's start.
double recmutex_nested(std::uint64_t n) {
  kb_recmutex_lock(shared_recmutex());
  // The batch has to run on this thread: another thread would block on the held lock, and the
  // unlock below comes only after the batch returns.
  const double t = benchratio::each(recmutex_one)(n);
  kb_recmutex_unlock(shared_recmutex());
  return t;
}

double std_recursive_nested(std::uint64_t n) {
  g_std_recursive.lock();
  const double t = benchratio::each(std_recursive_one)(n);
  g_std_recursive.unlock();
  return t;
}

std::shared_mutex g_shared;

void rwlock_read_one() {
  kb_rwlock_rdlock(shared_rwlock());
  kb_rwlock_unlock(shared_rwlock());
}

void shared_mutex_read_one() {
  g_shared.lock_shared();
  g_shared.unlock_shared();
}

// The array exists for its initialisers, which call benchratio::pair during static initialisation.
const int kPairs[] = {
    benchratio::pair({"kb_recmutex / std::recursive_mutex", "", benchratio::each(recmutex_one),
                      benchratio::each(std_recursive_one)}),
    benchratio::pair({"kb_recmutex nested / std::recursive_mutex", "", recmutex_nested, std_recursive_nested}),
    benchratio::pair({"KBRWLock read / std::shared_mutex", "", benchratio::each(rwlock_read_one),
                      benchratio::each(shared_mutex_read_one)}),
    benchratio::pair({"KBRWLock read / std::shared_mutex, 8 threads", "", benchratio::threaded(8, rwlock_read_one),
                      benchratio::threaded(8, shared_mutex_read_one)}),
};

}  // namespace
