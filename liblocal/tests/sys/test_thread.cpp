/*
 * Exercises the thread runtime through its C interface: thread objects, signals, per-thread keys,
 * counters, locks, condition variables and the exit clean-up registry. Worker routines meet the
 * tests at semaphore gates or atomic flags, so a state is checked while the worker is known to be
 * at a given point. Routines, destructors and handlers that receive too little context reach their
 * test through namespace-level variables, which the tests set up before use. Tests of the exit
 * registry run in a child process, because running the clean-ups changes state for the rest of the
 * process's life.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbobject.h"
#include "kbstatus.h"
#include "kbthread.h"
#include "testsupport.h"

namespace {

// A one-shot gate a thread routine waits on.
struct Gate {
  // Starts at zero, so a wait blocks until an open, and an open that comes first is remembered.
  // Each open lets exactly one wait through, so a gate used for a second run needs a second open.
  sem_t sem;
  Gate() { sem_init(&sem, 0, 0); }
  ~Gate() { sem_destroy(&sem); }
  void open() { sem_post(&sem); }
  void wait() {
    // A signal handler can interrupt sem_wait with EINTR before the gate was opened, so only that
    // error is retried.
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
  }
};

// Routine argument: reports that it runs, waits for its gate, returns `ret`.
struct Work {
  // Posted by the routine. Once a test has waited for it, the thread is known to be executing its
  // routine.
  Gate started;
  // Posted by the test. The routine stays inside its wait until then, which keeps the thread
  // running for as long as the test needs.
  Gate go;
  // Read only after `go` opens. The Work must outlive the routine, which still reads this field at
  // its very end.
  int64_t ret = 0;
};

int64_t gated(void *p) {
  auto *w = static_cast<Work *>(p);
  w->started.open();
  w->go.wait();
  return w->ret;
}

// A null argument gives the result 0, which tests that pass nullptr rely on after a join.
int64_t returns_arg(void *p) { return reinterpret_cast<intptr_t>(p); }

using testsupport::run_in_child;

// The header is the first member, so the address of a Dummy is also the address of its header, as
// the registry code needs for a registered object.
struct Dummy {
  kb_obj_header header;
};

}  // namespace

// ---- Threads ----------------------------------------------------------------

TEST(ThreadTest, IdsCarryPidAndDistinctSequence) {
  KBThread *a = kb_thread_create(returns_arg, nullptr);
  KBThread *b = kb_thread_create(returns_arg, nullptr);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  const uint64_t ia = kb_thread_id(a), ib = kb_thread_id(b);
  // The process id fills the upper 32 bits and the sequence number the lower 32, so pid 1234 with
  // sequence 5 gives 1234 * 2^32 + 5.
  EXPECT_EQ(static_cast<uint64_t>(getpid()), ia >> 32);
  EXPECT_EQ(static_cast<uint64_t>(getpid()), ib >> 32);
  EXPECT_NE(0u, ia & 0xffffffffu);
  EXPECT_NE(ia, ib);
  EXPECT_EQ(0, kb_thread_equal(a, b));  // neither started: no system thread
  EXPECT_EQ(1, kb_thread_equal(a, a));
  EXPECT_EQ(KB_THREAD_NEW, kb_thread_state(a));
  EXPECT_EQ(0, kb_thread_free(a));
  EXPECT_EQ(0, kb_thread_free(b));

  // A sequence that wraps to 0 skips it.
  kb_counter *seq = kb_thread_id_counter();
  // With the counter at -1 the next step lands on 0, which is not a valid sequence, so the thread
  // below must get 1. The old value is put back afterwards so that later threads do not repeat
  // numbers already given out.
  const int32_t saved = kb_counter_set(seq, -1);
  KBThread *c = kb_thread_create(returns_arg, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1u, kb_thread_id(c) & 0xffffffffu);
  kb_counter_set(seq, saved);
  kb_thread_free(c);

  EXPECT_EQ(0u, kb_thread_id(nullptr));
  EXPECT_EQ(nullptr, kb_thread_create(nullptr, nullptr));
}

TEST(ThreadTest, LifecycleStartTryjoinJoinRestart) {
  Work w;
  w.ret = 42;
  KBThread *t = kb_thread_create(gated, &w);
  ASSERT_NE(nullptr, t);
  int64_t out = -1;
  EXPECT_EQ(KB_ESRCH, kb_thread_tryjoin(t, &out));  // never started
  EXPECT_EQ(KB_ESRCH, kb_thread_join(t, &out));
  // Signal 0 delivers nothing and only asks whether there is a thread to signal, so it can probe
  // both here and while the thread runs.
  EXPECT_EQ(KB_ESRCH, kb_thread_kill(t, 0));

  ASSERT_EQ(0, kb_thread_start(t));
  w.started.wait();
  EXPECT_EQ(KB_THREAD_RUNNING, kb_thread_state(t));
  EXPECT_EQ(KB_EBUSY, kb_thread_start(t));  // started twice without a join
  EXPECT_EQ(KB_EBUSY, kb_thread_tryjoin(t, &out));
  EXPECT_EQ(0, kb_thread_kill(t, 0));
  // Must come before the polling loop below: the routine cannot return, and the state cannot
  // become finished, while the gate is shut.
  w.go.open();

  // Once the routine has returned, tryjoin reaps it.
  while (kb_thread_state(t) != KB_THREAD_FINISHED) kb_thread_yield();
  EXPECT_EQ(0, kb_thread_tryjoin(t, &out));
  EXPECT_EQ(42, out);
  EXPECT_EQ(KB_THREAD_JOINED, kb_thread_state(t));
  // The result was already collected by tryjoin, so a second join finds no system thread, just as
  // before the first start.
  EXPECT_EQ(KB_ESRCH, kb_thread_join(t, &out));

  // A joined thread starts again.
  w.ret = 7;
  // The new `ret` is stored before the start, so the second run sees 7. The first run used up the
  // only post of `go`, so it has to be opened again.
  ASSERT_EQ(0, kb_thread_start(t));
  w.go.open();
  EXPECT_EQ(0, kb_thread_join(t, &out));
  EXPECT_EQ(7, out);
  EXPECT_EQ(0, kb_thread_free(t));

  EXPECT_EQ(KB_EOTHER, kb_thread_start(nullptr));
  EXPECT_EQ(KB_EOTHER, kb_thread_join(nullptr, nullptr));
  EXPECT_EQ(KB_EOTHER, kb_thread_free(nullptr));
}

namespace {

// Packs one bit per check into the exit value, so the joining test sees which one failed: 15 means
// all passed, 13 would mean the join on itself was not refused. The state is read last, which also
// shows that the refused free left the object usable.
int64_t self_calls(void *) {
  KBThread *self = kb_thread_self();
  int64_t bits = 0;
  if (kb_thread_start(self) == KB_EDEADLK) bits |= 1;
  if (kb_thread_join(self, nullptr) == KB_EDEADLK) bits |= 2;
  if (kb_thread_free(self) == KB_EDEADLK) bits |= 4;
  if (kb_thread_state(self) == KB_THREAD_RUNNING) bits |= 8;
  return bits;
}

// The loop has no exit of its own, so a thread running this ends only through cancellation, and
// the return after the loop is never reached.
int64_t cancellable(void *p) {
  static_cast<Work *>(p)->started.open();
  for (;;) {
    kb_thread_testcancel();
    kb_sleep_ms(1);
  }
  return 0;
}

int64_t cancel_off(void *p) {
  auto *w = static_cast<Work *>(p);
  // Must precede started.open(): the test cancels as soon as that gate opens, and the semaphore
  // wait that follows is a cancellation point where a request would otherwise take effect.
  kb_thread_cancel_disable();
  w->started.open();
  w->go.wait();
  return 9;
}

}  // namespace

TEST(ThreadTest, ThreadActingOnItselfIsRefused) {
  KBThread *t = kb_thread_create(self_calls, nullptr);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, kb_thread_start(t));
  int64_t out = 0;
  EXPECT_EQ(0, kb_thread_join(t, &out));
  EXPECT_EQ(15, out);
  kb_thread_free(t);
}

TEST(ThreadTest, CancelGivesExitValueOne) {
  Work w;
  KBThread *t = kb_thread_create(cancellable, &w);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(KB_ESRCH, kb_thread_cancel(t));  // not running
  ASSERT_EQ(0, kb_thread_start(t));
  w.started.wait();
  EXPECT_EQ(0, kb_thread_cancel(t));
  EXPECT_EQ(KB_THREAD_CANCEL_REQUESTED, kb_thread_state(t));
  int64_t out = 0;
  EXPECT_EQ(0, kb_thread_join(t, &out));
  // `out` was 0 before the join, so the 1 can only come from the join of the cancelled thread.
  EXPECT_EQ(1, out);
  EXPECT_EQ(KB_THREAD_JOINED, kb_thread_state(t));
  kb_thread_free(t);

  // A thread that turned cancellation off stays running and returns normally.
  Work w2;
  KBThread *u = kb_thread_create(cancel_off, &w2);
  ASSERT_NE(nullptr, u);
  ASSERT_EQ(0, kb_thread_start(u));
  w2.started.wait();
  EXPECT_EQ(0, kb_thread_cancel(u));
  // The request is accepted with 0 but leaves no mark on the state, unlike for the cancellable
  // thread above.
  EXPECT_EQ(KB_THREAD_RUNNING, kb_thread_state(u));
  w2.go.open();
  EXPECT_EQ(0, kb_thread_join(u, &out));
  EXPECT_EQ(9, out);
  kb_thread_free(u);
}

namespace {

// A plain flag instead of a Gate, because waiting on a semaphore is a cancellation point and the
// spinner must not offer one.
std::atomic<bool> spin_go{false};

// Runs without a cancellation point until released.
int64_t spinner(void *p) {
  static_cast<Work *>(p)->started.open();
  while (!spin_go.load()) sched_yield();
  return 5;
}

}  // namespace

// A cancel request that the thread never acts on: tryjoin does not wait for
// it, and the thread that then returns normally gives its own result.
TEST(ThreadTest, TryjoinDoesNotWaitForPendingCancel) {
  // Reset here because the flag is left true at the end, and a repeated run in the same process
  // would otherwise let the spinner finish at once.
  spin_go = false;
  Work w;
  KBThread *t = kb_thread_create(spinner, &w);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, kb_thread_start(t));
  w.started.wait();
  EXPECT_EQ(0, kb_thread_cancel(t));
  EXPECT_EQ(KB_THREAD_CANCEL_REQUESTED, kb_thread_state(t));
  int64_t out = 0;
  EXPECT_EQ(KB_EBUSY, kb_thread_tryjoin(t, &out));
  spin_go = true;
  EXPECT_EQ(0, kb_thread_join(t, &out));
  EXPECT_EQ(5, out);
  kb_thread_free(t);
}

namespace {

// Carries the news that a thread is ending from the key's destructor to the test. The destructor
// receives only the key's value, so it finds this struct through the global pointer below.
struct EndSignal {
  sem_t ended;
  KBThreadKey *key;
};
EndSignal *end_signal = nullptr;

void on_thread_end(void *) { sem_post(&end_signal->ended); }

// Stores `p` under the key only because it is not null: a null value would not trigger the
// destructor, and the test would wait for ever.
int64_t gated_then_mark(void *p) {
  kb_key_set(end_signal->key, p);  // the key's destructor runs after the object is gone
  return gated(p);
}

// Threads of this process, as the kernel counts them.
int task_count() {
  int n = 0;
  // The kernel lists one numeric entry per thread here; the test on the first character drops "."
  // and "..". If the directory cannot be opened the count is 0.
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

}  // namespace

TEST(ThreadTest, FreeWhileRunningLetsTheThreadFreeItself) {
  EndSignal sig;
  sem_init(&sig.ended, 0, 0);
  sig.key = kb_key_create(on_thread_end);
  ASSERT_NE(nullptr, sig.key);
  end_signal = &sig;

  const int tasks_before = task_count();
  Work w;
  KBThread *t = kb_thread_create(gated_then_mark, &w);
  ASSERT_NE(nullptr, t);
  // Read before the free, because afterwards the object belongs to the running thread and may
  // vanish at any moment. From then on `t` must not be used.
  const int handle = reinterpret_cast<kb_obj_header *>(t)->handle;
  ASSERT_EQ(0, kb_thread_start(t));
  w.started.wait();
  EXPECT_EQ(0, kb_thread_free(t));  // returns at once
  w.go.open();
  // Also keeps `w` alive long enough: the routine still reads it after `go` opens, and the key
  // destructor posts only once the routine has returned.
  while (sem_wait(&sig.ended) != 0) {
  }

  // The thread empties its registry slot: registering fills the lowest free
  // slots and reaches that one. Its own clean-up may run after the key
  // destructor that signalled the end, so allow it a moment.
  int got = -1;
  // Tries up to 500 times with 10 ms between attempts, about five seconds. If the slot is still
  // taken, the registrations jump past it and the attempt ends with a larger number. For example,
  // with handle 3 and slot 2 free, the dummies get 2 and then 3 once the thread is gone, but 2 and
  // then 4 or higher before that.
  for (int attempt = 0; attempt < 500 && got != handle; attempt++) {
    if (attempt > 0) usleep(10000);
    // handle + 1 objects are enough even if every slot from 0 up to the wanted one is free.
    std::vector<Dummy> dummies(handle + 1);
    size_t used = 0;
    for (; used < dummies.size(); used++) {
      got = kb_handle_register(&dummies[used], nullptr);
      dummies[used].header.handle = got;
      dummies[used].header.flags = KB_OBJ_REGISTERED;
      if (got >= handle) {
        // Counts the dummy just registered before leaving the loop, so that the clean-up below
        // covers it too.
        used++;
        break;
      }
    }
    // The dummies die at the end of this attempt, so each must leave the registry first. It also
    // gives the next attempt the same free slots to fill again.
    for (size_t i = 0; i < used; i++) kb_handle_unregister(&dummies[i]);
  }
  EXPECT_EQ(handle, got);
  // Nobody joins a freed thread: wait until it has gone, so that its last
  // per-thread clean-up is done before the test ends.
  for (int i = 0; i < 500 && task_count() > tasks_before; i++) usleep(10000);
  EXPECT_EQ(tasks_before, task_count());

  // Freed only after the thread has gone, since the key's destructor runs on that thread and uses
  // both the semaphore and `end_signal`.
  kb_key_free(sig.key);
  sem_destroy(&sig.ended);
  end_signal = nullptr;
}

TEST(ThreadTest, StackSizeFloorAndLimits) {
  KBThread *t = kb_thread_create(returns_arg, nullptr);
  ASSERT_NE(nullptr, t);
  size_t size = 0;
  ASSERT_EQ(0, kb_thread_get_stacksize(t, &size));
  EXPECT_GE(size, KB_THREAD_MIN_STACK);
  // The minimum is an exclusive bound: the value itself is refused and one byte more is accepted.
  EXPECT_EQ(KB_EINVAL, kb_thread_set_stacksize(t, KB_THREAD_MIN_STACK));
  EXPECT_EQ(0, kb_thread_set_stacksize(t, KB_THREAD_MIN_STACK + 1));
  ASSERT_EQ(0, kb_thread_get_stacksize(t, &size));
  EXPECT_EQ(KB_THREAD_MIN_STACK + 1, size);
  EXPECT_EQ(KB_EINVAL, kb_thread_set_stacksize(nullptr, 4 * KB_THREAD_MIN_STACK));
  // A marker value, to show that a failed query leaves the output untouched.
  size = 123;
  EXPECT_EQ(KB_EINVAL, kb_thread_get_stacksize(nullptr, &size));
  EXPECT_EQ(123u, size);

  // The thread really runs on the larger stack.
  ASSERT_EQ(0, kb_thread_start(t));
  int64_t out = -1;
  EXPECT_EQ(0, kb_thread_join(t, &out));
  EXPECT_EQ(0, out);
  kb_thread_free(t);
}

// Adopted threads share one id but are still different threads.
TEST(ThreadTest, AdoptedThreadsShareIdButDiffer) {
  KBThread *main_self = kb_thread_self();
  ASSERT_NE(nullptr, main_self);
  EXPECT_EQ(main_self, kb_thread_self());
  // A thread that the runtime did not start has sequence 0, so its id is just the process id in
  // the upper half. This is why new threads must skip 0 when the sequence wraps.
  EXPECT_EQ(static_cast<uint64_t>(getpid()) << 32, kb_thread_id(main_self));
  KBThread *other = nullptr;
  std::thread([&] { other = kb_thread_self(); }).join();
  ASSERT_NE(nullptr, other);
  // `other` was freed with its thread; only its id was compared there.
  std::thread([&] {
    KBThread *me = kb_thread_self();
    EXPECT_EQ(kb_thread_id(main_self), kb_thread_id(me));
    // Equal ids do not mean the same thread here, so code that needs identity must use
    // kb_thread_equal and not compare ids.
    EXPECT_EQ(0, kb_thread_equal(main_self, me));
    EXPECT_EQ(1, kb_thread_equal(me, kb_thread_self()));
  }).join();
}

// ---- Sleeping and signals ------------------------------------------------------

namespace {
std::atomic<int> usr1_count{0};
// Runs in signal context, where little is allowed beyond a lock-free atomic update. The count is
// all the test needs, so relaxed ordering is enough.
void on_usr1(int, siginfo_t *, void *) { usr1_count.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

TEST(SignalTest, BlockPendingUnblockAndInterruptedSleep) {
  struct sigaction old {};
  // The handler is process-wide, so the previous one is saved here and restored in the last line
  // of the test.
  sigaction(SIGUSR1, nullptr, &old);
  ASSERT_EQ(0, kb_signal_set_handler(SIGUSR1, on_usr1));
  EXPECT_EQ(KB_EOTHER, kb_signal_set_handler(SIGUSR1, nullptr));

  // The mask belongs to the calling thread only.
  std::thread([] {
    usr1_count = 0;
    EXPECT_EQ(0, kb_signal_is_blocked(SIGUSR1));
    EXPECT_EQ(0, kb_signal_block(SIGUSR1));
    EXPECT_EQ(1, kb_signal_is_blocked(SIGUSR1));
    // Aimed at the calling thread itself, so the blocked signal stays pending for this thread and
    // cannot be taken by another one.
    pthread_kill(pthread_self(), SIGUSR1);
    EXPECT_EQ(1, kb_signal_is_pending(SIGUSR1));
    EXPECT_EQ(0, usr1_count.load());
    // POSIX delivers a pending signal before the unblocking call returns, so the count can be
    // checked on the next line without waiting.
    EXPECT_EQ(0, kb_signal_unblock(SIGUSR1));  // delivered now
    EXPECT_EQ(1, usr1_count.load());
    EXPECT_EQ(0, kb_signal_is_pending(SIGUSR1));
    EXPECT_EQ(0, kb_signal_is_blocked(SIGUSR1));
  }).join();
  EXPECT_EQ(0, kb_signal_is_blocked(SIGUSR1));
  EXPECT_NE(0, kb_signal_block(-5));

  // A signal cuts a sleep short: 30 (EINTR).
  std::atomic<kb_status> slept{-1};
  std::atomic<bool> sleeping{false};
  std::thread sleeper([&] {
    sleeping = true;
    // Ten minutes, far longer than the test should take, so a quick return can only come from a
    // signal. Until then `slept` stays at -1.
    slept = kb_sleep_ms(600000);
  });
  while (!sleeping) std::this_thread::yield();
  // `sleeping` is set just before the sleep begins, so a signal may arrive too early and interrupt
  // nothing. Sending it again every 5 ms makes sure one falls inside the sleep.
  while (slept.load() == -1) {
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    kb_sleep_ms(5);
  }
  sleeper.join();
  EXPECT_EQ(KB_EINTR, slept.load());
  EXPECT_EQ(0, kb_sleep_ms(0));
  EXPECT_EQ(0, kb_sleep_ms(2));
  sigaction(SIGUSR1, &old, nullptr);
}

// ---- Thread keys -----------------------------------------------------------------

namespace {
std::atomic<intptr_t> destructed_sum{0};
std::atomic<int> destructed_calls{0};
void key_dtor(void *v) {
  destructed_sum += reinterpret_cast<intptr_t>(v);
  destructed_calls++;
}
}  // namespace

TEST(ThreadKeyTest, PerThreadValuesAndDestructors) {
  destructed_sum = 0;
  destructed_calls = 0;
  KBThreadKey *key = kb_key_create(key_dtor);
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(nullptr, kb_key_get(key));
  // The main thread's value differs from the workers' values and must still be there at the end,
  // although four other threads set the same key.
  ASSERT_EQ(0, kb_key_set(key, reinterpret_cast<void *>(1000)));

  std::vector<std::thread> threads;
  for (intptr_t i = 1; i <= 4; i++) {
    threads.emplace_back([key, i] {
      EXPECT_EQ(nullptr, kb_key_get(key));
      EXPECT_EQ(0, kb_key_set(key, reinterpret_cast<void *>(i)));
      EXPECT_EQ(reinterpret_cast<void *>(i), kb_key_get(key));
    });
  }
  threads.emplace_back([key] { kb_key_set(key, nullptr); });  // NULL: no destructor call
  // Key destructors run on the ending thread before its join completes, so the totals below are
  // final. A stray call for the main thread's 1000 would show up in both the number of calls and
  // the sum.
  for (auto &t : threads) t.join();
  EXPECT_EQ(4, destructed_calls.load());
  EXPECT_EQ(1 + 2 + 3 + 4, destructed_sum.load());
  EXPECT_EQ(reinterpret_cast<void *>(1000), kb_key_get(key));

  // A registry reference keeps the key alive through one free.
  ASSERT_EQ(0, kb_handle_ref(key));
  // Creation and kb_handle_ref each hold one reference, so this free drops the first and the key
  // still works. The second free below ends it.
  EXPECT_EQ(0, kb_key_free(key));
  EXPECT_EQ(reinterpret_cast<void *>(1000), kb_key_get(key));
  kb_key_set(key, nullptr);
  EXPECT_EQ(0, kb_key_free(key));

  EXPECT_EQ(KB_EOTHER, kb_key_free(nullptr));
  EXPECT_EQ(KB_EOTHER, kb_key_set(nullptr, nullptr));
}

// ---- Counter ------------------------------------------------------------------------

TEST(CounterTest, OperationsAndWrap) {
  kb_counter *c = kb_counter_create(3);
  ASSERT_NE(nullptr, c);
  // The arguments are the new value and then the expected one: the counter holds 3, so expecting 4
  // fails and changes nothing, while expecting 3 below stores 5.
  EXPECT_EQ(0, kb_counter_compare_set(c, 5, 4));
  EXPECT_EQ(3, kb_counter_add(c, 0));
  EXPECT_EQ(1, kb_counter_compare_set(c, 5, 3));
  // Set and add return the old value, increment and decrement the new one. Adding 2 to INT32_MAX
  // therefore returns INT32_MAX and leaves INT32_MIN + 1. Adding 0 is used as a plain read.
  EXPECT_EQ(5, kb_counter_set(c, INT32_MAX));
  EXPECT_EQ(INT32_MIN, kb_counter_increment(c));
  EXPECT_EQ(INT32_MAX, kb_counter_decrement(c));
  EXPECT_EQ(INT32_MAX, kb_counter_add(c, 2));
  EXPECT_EQ(INT32_MIN + 1, kb_counter_add(c, 0));

  ASSERT_EQ(0, kb_handle_ref(c));
  EXPECT_EQ(0, kb_counter_free(c));  // a reference remains
  EXPECT_EQ(INT32_MIN + 1, kb_counter_add(c, 0));
  EXPECT_EQ(0, kb_counter_free(c));
  EXPECT_EQ(KB_EOTHER, kb_counter_free(nullptr));
  // A null counter gives the same 0 as a failed comparison, so the result alone does not tell the
  // two apart.
  EXPECT_EQ(0, kb_counter_compare_set(nullptr, 1, 2));
}

TEST(CounterTest, ConcurrentUpdatesAreAtomic) {
  kb_counter *c = kb_counter_create(0);
  ASSERT_NE(nullptr, c);
  constexpr int kThreads = 8, kRounds = 20000;
  std::atomic<int> cas_wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; r++) {
        // Even threads add 1 per round and odd ones add 3 and take 1 away, a net 2. Each pair adds
        // 3 per round, so four pairs over 20000 rounds reach 240000.
        if (i % 2 == 0) {
          kb_counter_increment(c);
        } else {
          kb_counter_add(c, 3);
          kb_counter_decrement(c);
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(kThreads / 2 * kRounds * 3, kb_counter_add(c, 0));

  // Exactly one compare-and-set wins per expected value.
  kb_counter_set(c, 0);
  threads.clear();
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      // When a thread tries `v`, the counter is already at `v` or beyond, because its previous
      // attempt either won or found that another thread had. No step is skipped, so of 8000
      // attempts exactly 1000 win and the counter ends at 1000.
      for (int v = 0; v < 1000; v++) cas_wins += kb_counter_compare_set(c, v + 1, v);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(1000, kb_counter_add(c, 0));
  EXPECT_EQ(1000, cas_wins.load());
  kb_counter_free(c);
}

// ---- Recursive mutex and condition variables -------------------------------------------

TEST(RecMutexTest, DepthAndForeignUnlock) {
  kb_recmutex_t *m = nullptr;
  // The recursive mutex and condition functions return 1 for success and 0 for failure, the
  // reverse of the kb_status calls, where 0 is success.
  ASSERT_EQ(1, kb_recmutex_create(&m));
  EXPECT_EQ(0, kb_recmutex_create(nullptr));
  EXPECT_EQ(0, kb_recmutex_unlock(m));  // free: nobody may unlock
  // Probes from a fresh thread, because the owner's own trylock would succeed at any depth. A lock
  // it does get is released at once, so the probe leaves the mutex as it was.
  auto other_trylock = [m] {
    int got = 0;
    std::thread([&] {
      got = kb_recmutex_trylock(m);
      if (got) kb_recmutex_unlock(m);
    }).join();
    return got;
  };

  for (int i = 0; i < 3; i++) ASSERT_EQ(1, kb_recmutex_lock(m));
  EXPECT_EQ(1, kb_recmutex_trylock(m));  // the owner again: depth 4
  EXPECT_EQ(4, kb_recmutex_depth(m));
  EXPECT_EQ(0, other_trylock());
  int foreign = -1;
  std::thread([&] { foreign = kb_recmutex_unlock(m); }).join();
  EXPECT_EQ(0, foreign);
  EXPECT_EQ(4, kb_recmutex_depth(m));
  // Takes the depth from 4 down to 1. The mutex must stay closed to others after each of these
  // unlocks and opens only with the fourth.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(1, kb_recmutex_unlock(m));
    EXPECT_EQ(0, other_trylock()) << "after unlock " << i + 1;
  }
  ASSERT_EQ(1, kb_recmutex_unlock(m));
  EXPECT_EQ(0, kb_recmutex_depth(m));
  EXPECT_EQ(1, other_trylock());
  EXPECT_EQ(1, kb_recmutex_destroy(m));
  EXPECT_EQ(0, kb_recmutex_destroy(nullptr));
  EXPECT_EQ(0, kb_recmutex_lock(nullptr));
}

// Threads the runtime did not start all carry the same id; ownership must
// still tell them apart.
TEST(RecMutexTest, AdoptedThreadsAreDistinctOwners) {
  kb_recmutex_t *m = nullptr;
  ASSERT_EQ(1, kb_recmutex_create(&m));
  Gate locked, done;
  std::thread holder([&] {
    ASSERT_EQ(1, kb_recmutex_lock(m));
    locked.open();
    done.wait();
    kb_recmutex_unlock(m);
  });
  locked.wait();
  std::thread([&] {
    EXPECT_EQ(static_cast<uint64_t>(getpid()) << 32, kb_thread_id(kb_thread_self()));
    EXPECT_EQ(0, kb_recmutex_trylock(m));
    EXPECT_EQ(0, kb_recmutex_unlock(m));
    // Depth is reported for the calling thread: it is 0 here although the holder has the mutex
    // locked once.
    EXPECT_EQ(0, kb_recmutex_depth(m));
  }).join();
  // Must precede the join, since the holder keeps the mutex and waits on this gate until it opens.
  done.open();
  holder.join();
  kb_recmutex_destroy(m);
}

TEST(RecMutexTest, MutualExclusionUnderContention) {
  kb_recmutex_t *m = nullptr;
  ASSERT_EQ(1, kb_recmutex_create(&m));
  long shared = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      for (int r = 0; r < 5000; r++) {
        kb_recmutex_lock(m);
        // The second level makes the inner unlock leave the mutex held. If it released the mutex
        // early, updates of the plain `shared` could be lost and the total would fall short of
        // 30000.
        kb_recmutex_lock(m);
        shared++;
        kb_recmutex_unlock(m);
        kb_recmutex_unlock(m);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(6 * 5000, shared);
  kb_recmutex_destroy(m);
}

TEST(CondTest, TimedWaitTimesOutAndKeepsDepth) {
  kb_recmutex_t *m = nullptr;
  kb_cond_t *c = nullptr;
  ASSERT_EQ(1, kb_recmutex_create(&m));
  ASSERT_EQ(1, kb_cond_create(&c));
  EXPECT_EQ(0, kb_cond_create(nullptr));

  const kb_timeout zero{0, 0};
  EXPECT_EQ(0, kb_cond_timedwait(c, m, &zero));  // not held: refused
  kb_recmutex_lock(m);
  kb_recmutex_lock(m);
  // One timeout that has already run out and one of 20 ms. Both must return 0 and take the mutex
  // back at its former depth of 2.
  const kb_timeout cases[] = {{0, 0}, {0, 20000}};
  for (const kb_timeout &t : cases) {
    EXPECT_EQ(0, kb_cond_timedwait(c, m, &t)) << t.microseconds;
    EXPECT_EQ(2, kb_recmutex_depth(m));
  }
  int other = -1;
  // The depth alone is the owner's view; a failed trylock from another thread shows that the mutex
  // was really taken again after the waits.
  std::thread([&] { other = kb_recmutex_trylock(m); }).join();
  EXPECT_EQ(0, other);
  kb_recmutex_unlock(m);
  kb_recmutex_unlock(m);
  EXPECT_EQ(1, kb_cond_destroy(c));
  EXPECT_EQ(1, kb_recmutex_destroy(m));
}

TEST(CondTest, WaitReleasesEveryDepthAndIsWoken) {
  kb_recmutex_t *m = nullptr;
  kb_cond_t *c = nullptr;
  ASSERT_EQ(1, kb_recmutex_create(&m));
  ASSERT_EQ(1, kb_cond_create(&c));
  for (const bool timed : {false, true}) {
    bool ready = false;
    int woken = 0, depth_after = 0;
    Gate waiting;
    std::thread waiter([&] {
      kb_recmutex_lock(m);
      kb_recmutex_lock(m);
      kb_recmutex_lock(m);
      // Opened while the mutex is held, so the main thread cannot get the mutex before the waiter
      // is inside its wait. That way the signal cannot come too early and be lost.
      waiting.open();
      // An hour, so that a return from the timed wait in this test means a wake-up and not a
      // timeout.
      const kb_timeout long_wait{3600, 0};
      while (!ready) woken = timed ? kb_cond_timedwait(c, m, &long_wait) : kb_cond_wait(c, m);
      depth_after = kb_recmutex_depth(m);
      for (int i = 0; i < 3; i++) kb_recmutex_unlock(m);
    });
    waiting.wait();
    // Taking the mutex proves the waiter released all three levels.
    ASSERT_EQ(1, kb_recmutex_lock(m));
    // `ready` is an ordinary bool guarded by the mutex. The waiter loops on it, so a wake-up
    // without a signal sends it back to waiting.
    ready = true;
    EXPECT_EQ(1, kb_cond_signal(c));
    kb_recmutex_unlock(m);
    waiter.join();
    EXPECT_EQ(1, woken) << "timed " << timed;
    EXPECT_EQ(3, depth_after);
  }
  kb_cond_destroy(c);
  kb_recmutex_destroy(m);
}

// ---- Read-write lock ------------------------------------------------------------------

TEST(RWLockTest, ReadersShareWritersExclude) {
  KBRWLock *l = kb_rwlock_create();
  ASSERT_NE(nullptr, l);
  // Runs the call on a separate thread, so the lock is tried by someone who does not hold it. A
  // lock that is obtained must be released inside `f`, because the thread ends right after.
  auto from_other = [](const std::function<kb_status()> &f) {
    kb_status s = -1;
    std::thread([&] { s = f(); }).join();
    return s;
  };

  ASSERT_EQ(0, kb_rwlock_rdlock(l));
  EXPECT_EQ(0, from_other([l] {
              const kb_status s = kb_rwlock_tryrdlock(l);
              if (s == 0) kb_rwlock_unlock(l);
              return s;
            }));
  EXPECT_EQ(KB_EBUSY, from_other([l] { return kb_rwlock_trywrlock(l); }));
  EXPECT_EQ(0, kb_rwlock_unlock(l));

  ASSERT_EQ(0, kb_rwlock_wrlock(l));
  EXPECT_EQ(KB_EBUSY, from_other([l] { return kb_rwlock_tryrdlock(l); }));
  EXPECT_EQ(KB_EBUSY, from_other([l] { return kb_rwlock_trywrlock(l); }));
  EXPECT_EQ(0, kb_rwlock_unlock(l));

  // Writers keep a two-field invariant that readers never see broken.
  long a = 0, b = 0;
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < 3000; r++) {
        // Threads 0 and 1 write and threads 2 and 3 read, so `a` ends at 2 * 3000 = 6000. Both
        // fields are plain longs that only the lock protects.
        if (i < 2) {
          kb_rwlock_wrlock(l);
          a++;
          b++;
          kb_rwlock_unlock(l);
        } else {
          kb_rwlock_rdlock(l);
          if (a != b) broken++;
          kb_rwlock_unlock(l);
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, broken.load());
  EXPECT_EQ(6000, a);

  EXPECT_EQ(KB_EOTHER, kb_rwlock_rdlock(nullptr));
  EXPECT_EQ(0, kb_rwlock_destroy(l));
  EXPECT_EQ(KB_EOTHER, kb_rwlock_destroy(nullptr));
}

// ---- varp registry and the process flag ------------------------------------------------------

namespace {
int varp_fd = -1;
void varp_note(void *data) {
  // Writes the entry's tag followed by the exiting flag as a digit, so 'C' during exit becomes
  // "C1". The output thus records both the order and the flag.
  char buf[2] = {*static_cast<const char *>(data), static_cast<char>('0' + varp_exiting())};
  (void)!write(varp_fd, buf, 2);
}
}  // namespace

TEST(VarpTest, CleanupsRunNewestFirstAtExit) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    varp_fd = fds[1];
    static const char a = 'A', b = 'B', c = 'C';
    varp_register(const_cast<char *>(&a), varp_note);
    varp_register(nullptr, nullptr);  // an entry without a function is skipped
    varp_register(const_cast<char *>(&b), varp_note);
    varp_register(const_cast<char *>(&c), varp_note);
    // _exit skips the exit handlers, so a flag that is set too early shows up as status 3 with
    // nothing written to the pipe.
    if (varp_exiting() != 0) _exit(3);
    exit(0);  // the exit list runs the registry
  }
  // The parent has to drop its own copy of the write end, or the read loop below would never see
  // end of file.
  close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("C1B1A1", got);
}

TEST(VarpTest, ExitingStaysSetAndRegistryRestarts) {
  // The exiting flag stays set once the clean-ups have run, so this happens in a child to keep it
  // from reaching other tests. Each failing stage has its own exit code.
  EXPECT_EQ(0, run_in_child([] {
              // Static, so that the lambda needs no capture and can be passed as a plain function
              // pointer.
              static int runs = 0;
              auto count = [](void *) { runs++; };
              varp_register(nullptr, count);
              if (varp_exiting() != 0) return 1;
              varp_cleanup();
              if (varp_exiting() != 1 || runs != 1) return 2;
              varp_register(nullptr, count);  // a new registry
              varp_cleanup();
              if (varp_exiting() != 1 || runs != 2) return 3;
              if (kb_process_flag_get() != 0 || kb_process_flag_set() != 1 || kb_process_flag_get() != 1) return 4;
              return 0;
            }));
}

// A module's exit clean-up takes its own lock while another thread, holding
// that lock, registers a clean-up: the exit must not hold the registry's lock
// around the clean-ups, or the two wait for each other for ever.
namespace {
std::mutex varp_module_lock;
// Goes from 0 to 2 when the holder has the module lock, then to 1 when the clean-up is running.
// The order matters: the clean-up must find the lock taken, and the holder must register only
// while clean-ups are under way.
std::atomic<int> varp_step{0};
void varp_module_cleanup(void *) {
  varp_step = 1;  // the other thread may register now
  std::lock_guard<std::mutex> guard(varp_module_lock);
}
}  // namespace

TEST(VarpTest, CleanupMayWaitForAThreadThatRegisters) {
  EXPECT_EQ(0, run_in_child([] {
              alarm(20);  // a deadlock ends the child with SIGALRM
              static int late_runs = 0;
              varp_register(nullptr, varp_module_cleanup);
              std::thread holder([] {
                std::lock_guard<std::mutex> guard(varp_module_lock);
                varp_step = 2;
                while (varp_step.load() != 1) std::this_thread::yield();
                varp_register(nullptr, [](void *) { late_runs++; });
              });
              while (varp_step.load() != 2) std::this_thread::yield();
              // Started only after step 2, so the clean-up blocks on the module lock. The holder
              // then registers its late entry and lets go of the lock, which allows the clean-up
              // to finish.
              varp_cleanup();
              holder.join();
              return late_runs == 1 ? 0 : 1;  // registered during the clean-ups: run too
            }));
}

TEST(TimeCacheLockTest, MadeOnceAndUsable) {
  KBMutex *m = time_cache_mutex();
  ASSERT_NE(nullptr, m);
  // Repeated calls return the same mutex, which is shared, so the test unlocks it but does not
  // free it.
  EXPECT_EQ(m, time_cache_mutex());
  EXPECT_EQ(0, kb_mutex_lock(m));
  EXPECT_EQ(0, kb_mutex_unlock(m));
}
