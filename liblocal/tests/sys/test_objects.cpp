#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "kbobject.h"
#include "kbstatus.h"
#include "testsupport.h"

namespace {

// A minimal runtime object for registry tests.
struct dummy_obj {
  uint32_t flags;
  int32_t handle;
};

// Registers a dummy object and fills its header as a constructor would.
int register_dummy(dummy_obj *o, kb_destroy_fn destroy = nullptr) {
  const int h = kb_handle_register(o, destroy);
  if (h >= 0) {
    o->handle = h;
    o->flags |= KB_OBJ_REGISTERED;
  }
  return h;
}

// Children report a failed check by its line number as their exit status.
using testsupport::run_in_child;
#define CHILD_CHECK(cond)                   \
  do {                                      \
    if (!(cond)) return __LINE__ % 200 + 1; \
  } while (0)

}  // namespace

// Growth and slot reuse need an empty registry: the child frees the one it
// inherited and starts from nothing.
TEST(HandleRegistryTest, GrowsBy32AndReusesLowestFreeSlot) {
  EXPECT_EQ(0, run_in_child([] {
              kb_handle_registry_allow_free();
              kb_handle_registry_free();
              static dummy_obj objs[100];
              for (int i = 0; i < 32; i++) CHILD_CHECK(register_dummy(&objs[i]) == i);
              // The 33rd registration grows the table and takes the first new slot;
              // the earlier handles stay valid.
              CHILD_CHECK(register_dummy(&objs[32]) == 32);
              for (int i = 0; i <= 32; i++) CHILD_CHECK(kb_handle_ref(&objs[i]) == 0);
              for (int i = 33; i < 64; i++) CHILD_CHECK(register_dummy(&objs[i]) == i);
              CHILD_CHECK(register_dummy(&objs[64]) == 64);  // 64 slots were full: grown to 96

              // Freed slots are reused lowest first, across words of the table; once
              // none is free the table's end is used again.
              CHILD_CHECK(kb_handle_unregister(&objs[50]) == 0);
              CHILD_CHECK(kb_handle_unregister(&objs[3]) == 1);  // referenced twice above
              CHILD_CHECK(kb_handle_unregister(&objs[3]) == 0);
              CHILD_CHECK(kb_handle_unregister(&objs[63]) == 0);
              dummy_obj a{}, b{}, c{}, d{};
              CHILD_CHECK(register_dummy(&a) == 3);
              CHILD_CHECK(register_dummy(&b) == 50);
              CHILD_CHECK(register_dummy(&c) == 63);
              CHILD_CHECK(register_dummy(&d) == 65);
              return 0;
            }));
}

TEST(HandleRegistryTest, ReferenceCountsAndStaleHandles) {
  dummy_obj o{};
  ASSERT_GE(register_dummy(&o), 0);
  ASSERT_EQ(0, kb_handle_ref(&o));
  EXPECT_EQ(1, kb_handle_unregister(&o));  // two references: one left, slot kept
  EXPECT_EQ(0, kb_handle_ref(&o));
  EXPECT_EQ(1, kb_handle_unregister(&o));
  EXPECT_EQ(0, kb_handle_unregister(&o));  // slot emptied
  EXPECT_EQ(-1, kb_handle_unregister(&o));
  EXPECT_EQ(KB_ENOENT, kb_get_error());
  EXPECT_EQ(KB_ENOENT, kb_handle_ref(&o));
  EXPECT_EQ(KB_ENOENT, kb_handle_release(&o));

  // A handle outside the table, and one naming another object's slot, touch nothing.
  dummy_obj owner{};
  ASSERT_GE(register_dummy(&owner), 0);
  dummy_obj far{KB_OBJ_REGISTERED, 1 << 30};
  dummy_obj negative{KB_OBJ_REGISTERED, -1};
  dummy_obj foreign{KB_OBJ_REGISTERED, owner.handle};
  for (dummy_obj *bad : {&far, &negative, &foreign}) {
    EXPECT_EQ(-1, kb_handle_unregister(bad));
    EXPECT_EQ(KB_ENOENT, kb_handle_ref(bad));
    EXPECT_EQ(KB_ENOENT, kb_handle_release(bad));
  }
  EXPECT_EQ(0, kb_handle_unregister(&owner));  // still holds exactly its one reference

  // Objects that are not registered, or no object at all.
  dummy_obj unflagged{0, 0};
  EXPECT_EQ(KB_EINVAL, kb_handle_ref(&unflagged));
  EXPECT_EQ(KB_EINVAL, kb_handle_release(&unflagged));
  EXPECT_EQ(KB_EINVAL, kb_handle_ref(nullptr));
  EXPECT_EQ(KB_EINVAL, kb_handle_release(nullptr));
  EXPECT_EQ(-1, kb_handle_unregister(nullptr));
}

// A stale handle as the first error of a fresh process: recording the error
// builds the thread's slot, which registers objects of its own, so it must
// happen outside the registry lock.
namespace {
void stale_handle_calls_then_exit() {
  dummy_obj stale{KB_OBJ_REGISTERED, 1 << 30};
  const bool ok = kb_handle_unregister(&stale) == -1 && kb_handle_ref(&stale) == KB_ENOENT &&
                  kb_handle_release(&stale) == KB_ENOENT && kb_get_error() == KB_ENOENT;
  _exit(ok ? 0 : 1);
}
}  // namespace

TEST(HandleRegistryTest, FirstErrorOfAProcessIsRecordedOutsideTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stale_handle_calls_then_exit(), ::testing::ExitedWithCode(0), "");
}

namespace {
std::atomic<int> g_destroyed{0};
long destroy_dummy(void *object) {
  g_destroyed++;
  return kb_handle_unregister(object) == 0 ? 77 : -1;
}
}  // namespace

TEST(HandleRegistryTest, LastReleaseCallsDestroyOutsideTheLock) {
  g_destroyed = 0;
  dummy_obj o{};
  ASSERT_GE(register_dummy(&o, destroy_dummy), 0);
  ASSERT_EQ(0, kb_handle_ref(&o));
  EXPECT_EQ(0, kb_handle_release(&o));
  EXPECT_EQ(0, g_destroyed.load());
  // The callback re-enters the registry (unregister): it must not deadlock.
  EXPECT_EQ(77, kb_handle_release(&o));
  EXPECT_EQ(1, g_destroyed.load());
  EXPECT_EQ(-1, kb_handle_unregister(&o));
}

TEST(HandleRegistryTest, SetFlagsOrsBits) {
  uint32_t flags = KB_OBJ_REGISTERED;
  EXPECT_EQ(KB_OBJ_REGISTERED | KB_OBJ_NOLOCK, kb_obj_set_flags(&flags, KB_OBJ_NOLOCK));
  EXPECT_EQ(KB_OBJ_REGISTERED | KB_OBJ_NOLOCK, flags);
}

TEST(KBMutexTest, NullArgumentsReturn2WithEinval) {
  const std::vector<std::function<int()>> calls = {
      [] { return kb_mutex_free(nullptr); },
      [] { return kb_mutex_lock(nullptr); },
      [] { return kb_mutex_trylock(nullptr); },
      [] { return kb_mutex_unlock(nullptr); },
      [] { return kb_once(nullptr, [] {}); },
      [] {
        static KBOnce once = KB_ONCE_INIT;
        return kb_once(&once, nullptr);
      },
  };
  for (size_t i = 0; i < calls.size(); i++) {
    kb_set_error(0, KB_ERR_ERRNO);
    EXPECT_EQ(2, calls[i]()) << "call " << i;
    EXPECT_EQ(KB_EINVAL, kb_get_error()) << "call " << i;
  }
  kb_once_reset(nullptr);  // ignored
}

TEST(KBMutexTest, RecursiveLockHeldUntilLastUnlock) {
  KBMutex *m = kb_mutex_create();
  ASSERT_NE(nullptr, m);
  EXPECT_TRUE(m->flags & KB_OBJ_REGISTERED);
  EXPECT_EQ(static_cast<uint32_t>(getpid()), m->pid);
  auto other_trylock = [m] {
    int rc = -1;
    std::thread t([&] {
      rc = kb_mutex_trylock(m);
      if (rc == 0) kb_mutex_unlock(m);
    });
    t.join();
    return rc;
  };
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, kb_mutex_lock(m));
  EXPECT_EQ(KB_EBUSY, other_trylock());
  EXPECT_EQ(0, kb_mutex_unlock(m));
  EXPECT_EQ(0, kb_mutex_unlock(m));
  EXPECT_EQ(KB_EBUSY, other_trylock());
  EXPECT_EQ(0, kb_mutex_unlock(m));
  EXPECT_EQ(0, other_trylock());
  EXPECT_EQ(0, kb_mutex_free(m));
}

// Another thread may not unlock what this one holds.
TEST(KBMutexTest, ForeignUnlockIsRefused) {
  KBMutex *m = kb_mutex_create();
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, kb_mutex_lock(m));
  int foreign_unlock = -1;
  std::thread([&] { foreign_unlock = kb_mutex_unlock(m); }).join();
  EXPECT_EQ(KB_EPERM, foreign_unlock);
  EXPECT_EQ(0, kb_mutex_unlock(m));
  EXPECT_EQ(0, kb_mutex_free(m));
}

TEST(KBMutexTest, ExcludesConcurrentThreads) {
  KBMutex *m = kb_mutex_create();
  ASSERT_NE(nullptr, m);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        KBMutexGuard guard(m);
        counter++;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(8 * 20000, counter);
  EXPECT_EQ(0, kb_mutex_free(m));
}

TEST(KBMutexTest, FreeDropsOneRegistryReference) {
  KBMutex *m = kb_mutex_create();
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, kb_handle_ref(m));
  EXPECT_EQ(0, kb_mutex_free(m));  // a reference remains: the mutex stays usable
  EXPECT_EQ(0, kb_mutex_lock(m));
  EXPECT_EQ(0, kb_mutex_unlock(m));
  EXPECT_EQ(0, kb_handle_release(m));  // last reference: destroyed through the callback
}

// The parent forks while another of its threads holds the mutex; in the
// child that holder does not exist, and the first lock re-initialises it.
TEST(KBMutexTest, ChildReinitialisesMutexHeldAcrossFork) {
  KBMutex *m = kb_mutex_create();
  ASSERT_NE(nullptr, m);
  std::atomic<int> state{0};
  std::thread holder([&] {
    kb_mutex_lock(m);
    state = 1;
    while (state.load() != 2) std::this_thread::yield();
    kb_mutex_unlock(m);
  });
  while (state.load() != 1) std::this_thread::yield();
  ASSERT_EQ(KB_EBUSY, kb_mutex_trylock(m));

  const int rc = run_in_child([m] {
    CHILD_CHECK(m->pid != static_cast<uint32_t>(getpid()));
    CHILD_CHECK(kb_mutex_trylock(m) == 0);
    CHILD_CHECK(m->pid == static_cast<uint32_t>(getpid()));
    CHILD_CHECK(kb_mutex_lock(m) == 0);  // recursive after re-initialisation too
    CHILD_CHECK(kb_mutex_unlock(m) == 0);
    CHILD_CHECK(kb_mutex_unlock(m) == 0);
    // A grandchild re-initialises again.
    const pid_t pid = fork();
    if (pid == 0) _exit(kb_mutex_trylock(m) == 0 && m->pid == static_cast<uint32_t>(getpid()) ? 0 : 1);
    int status = 0;
    CHILD_CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return 0;
  });
  EXPECT_EQ(0, rc);

  state = 2;
  holder.join();
  EXPECT_EQ(0, kb_mutex_trylock(m));  // the parent's own copy was left alone
  EXPECT_EQ(0, kb_mutex_unlock(m));
  EXPECT_EQ(0, kb_mutex_free(m));
}

// Forks while another thread keeps taking and dropping references, each
// under the registry's lock: every child finds the registry usable (its lock
// free, its tables whole). The other thread allocates nothing, so no
// allocator lock of its can be inherited held.
TEST(HandleRegistryTest, ForkWhileAnotherThreadUsesTheRegistry) {
  KBMutex *held = kb_mutex_create();
  ASSERT_NE(nullptr, held);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      kb_handle_ref(held);
      kb_handle_release(held);
    }
  });
  for (int i = 0; i < 50; ++i) {
    const int rc = run_in_child([] {
      KBMutex *mine[40];
      for (KBMutex *&m : mine) CHILD_CHECK((m = kb_mutex_create()) != nullptr);
      for (KBMutex *m : mine) CHILD_CHECK(kb_mutex_free(m) == 0);
      return 0;
    });
    EXPECT_EQ(0, rc) << "fork " << i;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(0, kb_mutex_free(held));
}

namespace {
std::atomic<int> g_once_runs{0};
void count_once() { g_once_runs++; }
}  // namespace

TEST(KBOnceTest, RunsOnceAcrossThreadsAndAgainAfterReset) {
  static KBOnce once = KB_ONCE_INIT;
  kb_once_reset(&once);
  g_once_runs = 0;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      if (kb_once(&once, count_once) != 0) failures++;
      if (g_once_runs.load() != 1) failures++;  // callers return only after init ran
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(1, g_once_runs.load());
  EXPECT_EQ(0, kb_once(&once, count_once));
  EXPECT_EQ(1, g_once_runs.load());
  kb_once_reset(&once);
  EXPECT_EQ(0, kb_once(&once, count_once));
  EXPECT_EQ(2, g_once_runs.load());
}

// A module that cannot make its lock ends the process with SIGTERM after
// its message, and aborts where SIGTERM is ignored or caught.
TEST(ModuleFatalTest, EndsWithSigtermOrAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kb_set_error(ENOMEM, KB_ERR_ERRNO);
        kb_module_fatal("Failed to create test mutex: %s.\n");
      },
      testing::KilledBySignal(SIGTERM), "Failed to create test mutex: Cannot allocate memory\\.");
  EXPECT_EXIT(
      {
        signal(SIGTERM, SIG_IGN);
        kb_module_fatal(nullptr);
      },
      testing::KilledBySignal(SIGABRT), "");
}
