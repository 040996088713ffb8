// Recursive mutexes with owner and depth, condition variables that wait on
// them, read-write locks, the process flag, the varp exit registry and the
// cached-time lock.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "kbobject.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbthread.h"
#include "kbtsd.h"
#include "msgrec.h"

struct kb_recmutex_t {
  pthread_mutex_t mutex;
  uint64_t owner;          // KBThread id of the holder; kFree when free
  pthread_t owner_thread;  // the holder's system thread (tells adopted threads apart)
  int depth;               // how many times the owner holds it
};

struct kb_cond_t {
  pthread_cond_t cond;
};

struct KBRWLock {
  kb_obj_header header;
  pthread_rwlock_t lock;
};

namespace {

constexpr uint64_t kFree = ~uint64_t{0};

kb_status record(int err) { return kb_set_error(err, KB_ERR_ERRNO); }

// ---- The guard of every recursive mutex's owner and depth ----
//
// Cancellation is off while the guard is held, so a cancelled thread never
// leaves it locked.
pthread_once_t guard_once = PTHREAD_ONCE_INIT;
pthread_mutex_t guard;

void guard_init() {
  while (pthread_mutex_init(&guard, nullptr) != 0) {
  }
}

bool guard_lock(int *old_cancel) {
  if (pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, old_cancel) != 0) return false;
  if (pthread_mutex_lock(&guard) != 0) {
    int ignored;
    pthread_setcancelstate(*old_cancel, &ignored);
    return false;
  }
  return true;
}

bool guard_unlock(int old_cancel) {
  const bool ok = pthread_mutex_unlock(&guard) == 0;
  int ignored;
  return pthread_setcancelstate(old_cancel, &ignored) == 0 && ok;
}

bool owned_by(const kb_recmutex_t *m, pthread_t me) { return m->depth != 0 && pthread_equal(m->owner_thread, me); }

uint64_t caller_id() {
  KBThread *self = kb_thread_self();
  return self != nullptr ? kb_thread_id(self) : 0;
}

// Takes the pthread mutex (waiting or not) unless the caller already holds
// the recursive mutex, then records the caller as owner.
int recmutex_acquire(kb_recmutex_t *m, bool wait) {
  if (m == nullptr) return 0;
  kb_recmutex_guard_init();
  const pthread_t me = pthread_self();
  int old;
  if (!guard_lock(&old)) return 0;
  if (owned_by(m, me)) {
    const bool room = m->depth < std::numeric_limits<int>::max();
    if (room) ++m->depth;
    return guard_unlock(old) && room ? 1 : 0;
  }
  if (!guard_unlock(old)) return 0;

  if ((wait ? pthread_mutex_lock(&m->mutex) : pthread_mutex_trylock(&m->mutex)) != 0) return 0;
  const uint64_t id = caller_id();
  if (!guard_lock(&old)) {
    pthread_mutex_unlock(&m->mutex);
    return 0;
  }
  m->owner = id;
  m->owner_thread = me;
  m->depth = 1;
  return guard_unlock(old) ? 1 : 0;
}

}  // namespace

// ---- Recursive mutex ----------------------------------------------------------

void kb_recmutex_guard_init() { pthread_once(&guard_once, guard_init); }

int kb_recmutex_create(kb_recmutex_t **out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  auto *m = static_cast<kb_recmutex_t *>(std::calloc(1, sizeof(kb_recmutex_t)));
  if (m == nullptr) return 0;
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    std::free(m);
    return 0;
  }
  m->owner = kFree;
  m->depth = 0;
  *out = m;
  return 1;
}

int kb_recmutex_destroy(kb_recmutex_t *m) {
  if (m == nullptr) return 0;
  if (pthread_mutex_destroy(&m->mutex) != 0) return 0;
  std::free(m);
  return 1;
}

int kb_recmutex_lock(kb_recmutex_t *m) { return recmutex_acquire(m, true); }
int kb_recmutex_trylock(kb_recmutex_t *m) { return recmutex_acquire(m, false); }

int kb_recmutex_unlock(kb_recmutex_t *m) {
  if (m == nullptr) return 0;
  kb_recmutex_guard_init();
  int old;
  if (!guard_lock(&old)) return 0;
  // Only the owner may unlock; anyone else changes nothing.
  if (!owned_by(m, pthread_self())) {
    guard_unlock(old);
    return 0;
  }
  const bool release = --m->depth == 0;
  if (release) m->owner = kFree;
  if (!guard_unlock(old)) return 0;
  if (release && pthread_mutex_unlock(&m->mutex) != 0) return 0;
  return 1;
}

int kb_recmutex_depth(kb_recmutex_t *m) {
  if (m == nullptr) return 0;
  kb_recmutex_guard_init();
  int old;
  if (!guard_lock(&old)) return 0;
  const int depth = owned_by(m, pthread_self()) ? m->depth : 0;
  guard_unlock(old);
  return depth;
}

// ---- Condition variables ---------------------------------------------------------

int kb_cond_create(kb_cond_t **out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  auto *c = static_cast<kb_cond_t *>(std::calloc(1, sizeof(kb_cond_t)));
  if (c == nullptr) return 0;
  if (pthread_cond_init(&c->cond, nullptr) != 0) {
    std::free(c);
    return 0;
  }
  *out = c;
  return 1;
}

int kb_cond_destroy(kb_cond_t *c) {
  if (c == nullptr) return 0;
  if (pthread_cond_destroy(&c->cond) != 0) return 0;
  std::free(c);
  return 1;
}

int kb_cond_signal(kb_cond_t *c) {
  if (c == nullptr) return 0;
  return pthread_cond_signal(&c->cond) == 0 ? 1 : 0;
}

int kb_cond_wait(kb_cond_t *c, kb_recmutex_t *m) { return kb_cond_timedwait(c, m, nullptr); }

int kb_cond_timedwait(kb_cond_t *c, kb_recmutex_t *m, const kb_timeout *timeout) {
  if (c == nullptr || m == nullptr) return 0;
  kb_recmutex_guard_init();

  // Absolute deadline on the condition's clock, to the nanosecond.
  timespec deadline{};
  if (timeout != nullptr) {
    clock_gettime(CLOCK_REALTIME, &deadline);
    const uint64_t usec = timeout->microseconds;
    uint64_t add_sec = timeout->seconds + usec / 1000000;
    long nsec = deadline.tv_nsec + static_cast<long>(usec % 1000000) * 1000L;
    if (nsec >= 1000000000L) {
      nsec -= 1000000000L;
      ++add_sec;
    }
    constexpr time_t kMax = std::numeric_limits<time_t>::max();
    if (add_sec < timeout->seconds || add_sec > static_cast<uint64_t>(kMax - deadline.tv_sec)) {
      deadline.tv_sec = kMax;
      nsec = 999999999L;
    } else {
      deadline.tv_sec += static_cast<time_t>(add_sec);
    }
    deadline.tv_nsec = nsec;
  }

  // The caller must hold the mutex; the wait releases it whatever the depth.
  const pthread_t me = pthread_self();
  int old;
  if (!guard_lock(&old)) return 0;
  if (!owned_by(m, me)) {
    guard_unlock(old);
    return 0;
  }
  const uint64_t saved_owner = m->owner;
  const int saved_depth = m->depth;
  m->owner = kFree;
  m->depth = 0;
  guard_unlock(old);

  const int rc = timeout != nullptr ? pthread_cond_timedwait(&c->cond, &m->mutex, &deadline)
                                    : pthread_cond_wait(&c->cond, &m->mutex);

  // The pthread mutex is held again: restore owner and depth.
  const bool guarded = guard_lock(&old);
  m->owner = saved_owner;
  m->owner_thread = me;
  m->depth = saved_depth;
  if (guarded) guard_unlock(old);
  return rc == 0 && guarded ? 1 : 0;
}

// ---- Read-write lock ---------------------------------------------------------------

KBRWLock *kb_rwlock_create() {
  auto *l = static_cast<KBRWLock *>(std::calloc(1, sizeof(KBRWLock)));
  if (l == nullptr) {
    record(ENOMEM);
    return nullptr;
  }
  const int rc = pthread_rwlock_init(&l->lock, nullptr);
  if (rc != 0) {
    record(rc);
    std::free(l);
    return nullptr;
  }
  const int handle = kb_handle_register(l, kb_rwlock_destroy_cb);
  if (handle < 0) {
    pthread_rwlock_destroy(&l->lock);
    std::free(l);
    return nullptr;
  }
  l->header.handle = handle;
  l->header.flags |= KB_OBJ_REGISTERED;
  return l;
}

namespace {

inline kb_status rw_result(int rc) { return rc == 0 ? KB_OK : record(rc); }

}  // namespace

kb_status kb_rwlock_rdlock(KBRWLock *l) {
  return l == nullptr ? kb_null_arg() : rw_result(pthread_rwlock_rdlock(&l->lock));
}
kb_status kb_rwlock_tryrdlock(KBRWLock *l) {
  return l == nullptr ? kb_null_arg() : rw_result(pthread_rwlock_tryrdlock(&l->lock));
}
kb_status kb_rwlock_wrlock(KBRWLock *l) {
  return l == nullptr ? kb_null_arg() : rw_result(pthread_rwlock_wrlock(&l->lock));
}
kb_status kb_rwlock_trywrlock(KBRWLock *l) {
  return l == nullptr ? kb_null_arg() : rw_result(pthread_rwlock_trywrlock(&l->lock));
}
kb_status kb_rwlock_unlock(KBRWLock *l) {
  return l == nullptr ? kb_null_arg() : rw_result(pthread_rwlock_unlock(&l->lock));
}

kb_status kb_rwlock_destroy(KBRWLock *l) {
  if (l == nullptr) return kb_null_arg();
  if (kb_handle_unregister(l) != 0) return KB_OK;  // references remain, or stale
  pthread_rwlock_destroy(&l->lock);
  std::free(l);
  return KB_OK;
}

long kb_rwlock_destroy_cb(void *object) { return kb_rwlock_destroy(static_cast<KBRWLock *>(object)); }

// ---- Process flag ---------------------------------------------------------------------

namespace {
std::atomic<int> process_flag{0};
}  // namespace

int kb_process_flag_set() {
  process_flag.store(1, std::memory_order_relaxed);
  return 1;
}

int kb_process_flag_get() { return process_flag.load(std::memory_order_relaxed); }

// ---- varp: exit clean-ups with an argument ----------------------------------------------

namespace {

struct varp_node {
  void *data;
  void (*cleanup)(void *);
  varp_node *next;
};

KBOnce varp_once = KB_ONCE_INIT;
std::atomic<KBMutex *> varp_lock{nullptr};
varp_node *varp_head = nullptr;  // newest first
std::atomic<int> varp_exit_flag{0};

void varp_init() {
  KBMutex *m = kb_mutex_create();
  if (m == nullptr) {
    char text[1024];
    kb_errstr(text, sizeof text);
    msg_print(0, sys_code(SEV_CRITICAL, kb_status_to_errno(kb_get_error())), MSG_STDERR,
              "Unable to create varp lock: %s.\n", ARG_ERRTEXT, text);
  }
  varp_lock.store(m, std::memory_order_relaxed);
  kb_atexit(varp_cleanup);
}

}  // namespace

void varp_register(void *data, void (*cleanup)(void *)) {
  kb_once(&varp_once, varp_init);
  auto *node = static_cast<varp_node *>(xmalloc(sizeof(varp_node)));
  node->data = data;
  node->cleanup = cleanup;
  KBMutexGuard lock(varp_lock.load(std::memory_order_relaxed));
  node->next = varp_head;
  varp_head = node;
}

// The clean-ups run after the registry's lock is released: a clean-up takes
// its own module's locks (the host tables' among them), and code holding such
// a lock may register here, so holding both in the opposite order would be a
// lock-order inversion. Entries registered while the clean-ups run are run too.
void varp_cleanup() {
  KBMutex *m = varp_lock.load(std::memory_order_relaxed);
  for (;;) {
    varp_node *list = nullptr;
    {
      KBMutexGuard lock(m);
      varp_exit_flag.store(1, std::memory_order_relaxed);
      list = varp_head;
      varp_head = nullptr;
    }
    if (list == nullptr) break;
    while (varp_node *node = list) {
      list = node->next;
      if (node->cleanup != nullptr) node->cleanup(node->data);
      std::free(node);
    }
  }
  varp_lock.store(nullptr, std::memory_order_relaxed);
  if (m != nullptr) kb_mutex_free(m);
  kb_once_reset(&varp_once);
}

int varp_exiting() {
  KBMutexGuard lock(varp_lock.load(std::memory_order_relaxed));
  return varp_exit_flag.load(std::memory_order_relaxed);
}

// ---- Cached-time lock -------------------------------------------------------------------

namespace {
KBOnce time_cache_once = KB_ONCE_INIT;
KBMutex *time_cache_lock = nullptr;
}  // namespace

void time_cache_init() {
  time_cache_lock = kb_mutex_create();
  if (time_cache_lock == nullptr) kb_module_fatal(nullptr);
  kb_atexit(time_cache_cleanup);
}

void time_cache_cleanup() {
  if (time_cache_lock != nullptr) kb_mutex_free(time_cache_lock);
  time_cache_lock = nullptr;
  kb_once_reset(&time_cache_once);
}

KBMutex *time_cache_mutex() {
  kb_once(&time_cache_once, time_cache_init);
  return time_cache_lock;
}
