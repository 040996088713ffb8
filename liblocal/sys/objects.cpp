// Runtime objects: handle registry, KBMutex, KBOnce and the fatal end of a
// module that cannot make its process-wide state.

#include "kbobject.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "kbstatus.h"
#include "msgrec.h"

// The current process id, kept up to date in children by a fork handler so
// that the fork check of a mutex lock costs one load.
std::atomic<uint32_t> kb_pid_cache{0};

namespace {

// ---- Handle registry --------------------------------------------------------

struct registry_slot {
  void *object;  // NULL = free
  int32_t refs;
  kb_destroy_fn destroy;
};

constexpr int kGrowth = 32;

// The slot table plus two bitmaps that make the lowest-free-slot search cheap:
// `used` has one bit per slot (set = occupied), `full` one bit per word of
// `used` (set = all 64 slots of that word occupied). Bits past `count` are
// clear, so a search that finds no free slot below `count` lands on `count`.
struct handle_registry {
  registry_slot *slots = nullptr;
  int32_t count = 0;
  uint64_t *used = nullptr;
  uint64_t *full = nullptr;
  size_t used_words = 0;
  size_t full_words = 0;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_once_t once = PTHREAD_ONCE_INIT;
  int allow_free = 0;
};

handle_registry g_reg;

// A child forked while another thread is inside the registry would find
// the lock held for ever: fork takes the lock first, so the registry is
// consistent at the fork, and both processes release it afterwards. (The
// lock is a normal mutex, which the child's only thread may unlock.)
void registry_before_fork() { pthread_mutex_lock(&g_reg.lock); }
void registry_after_fork_parent() { pthread_mutex_unlock(&g_reg.lock); }
void registry_after_fork_child() { pthread_mutex_unlock(&g_reg.lock); }
pthread_once_t g_reg_fork_once = PTHREAD_ONCE_INIT;
void registry_fork_handlers() {
  pthread_atfork(registry_before_fork, registry_after_fork_parent, registry_after_fork_child);
}

// The lock itself is initialised statically (and again by
// kb_handle_registry_free): initialising it here would race with a fork
// handler or an unregister on another thread, which do not pass the
// once-control.
void kb_handle_registry_init() { pthread_once(&g_reg_fork_once, registry_fork_handlers); }

struct registry_lock {
  registry_lock() { pthread_mutex_lock(&g_reg.lock); }
  ~registry_lock() { pthread_mutex_unlock(&g_reg.lock); }
  registry_lock(const registry_lock &) = delete;
  registry_lock &operator=(const registry_lock &) = delete;
};

// Lowest index whose slot is free; `count` (or more) when every slot is taken.
size_t lowest_free() {
  for (size_t f = 0; f < g_reg.full_words; f++) {
    if (g_reg.full[f] == ~uint64_t{0}) continue;
    const size_t w = f * 64 + static_cast<size_t>(__builtin_ctzll(~g_reg.full[f]));
    if (w >= g_reg.used_words) break;
    return w * 64 + static_cast<size_t>(__builtin_ctzll(~g_reg.used[w]));
  }
  return g_reg.used_words * 64;
}

void mark_used(size_t i) {
  const size_t w = i / 64;
  g_reg.used[w] |= uint64_t{1} << (i % 64);
  if (g_reg.used[w] == ~uint64_t{0}) g_reg.full[w / 64] |= uint64_t{1} << (w % 64);
}

void mark_free(size_t i) {
  const size_t w = i / 64;
  g_reg.used[w] &= ~(uint64_t{1} << (i % 64));
  g_reg.full[w / 64] &= ~(uint64_t{1} << (w % 64));
}

// Makes the bitmaps cover `slots` slots; false (nothing lost) when memory runs out.
bool grow_bitmaps(size_t slots) {
  const size_t uw = (slots + 63) / 64;
  const size_t fw = (uw + 63) / 64;
  if (uw > g_reg.used_words) {
    auto *u = static_cast<uint64_t *>(realloc(g_reg.used, uw * sizeof(uint64_t)));
    if (!u) return false;
    memset(u + g_reg.used_words, 0, (uw - g_reg.used_words) * sizeof(uint64_t));
    g_reg.used = u;
    g_reg.used_words = uw;
  }
  if (fw > g_reg.full_words) {
    auto *f = static_cast<uint64_t *>(realloc(g_reg.full, fw * sizeof(uint64_t)));
    if (!f) return false;
    memset(f + g_reg.full_words, 0, (fw - g_reg.full_words) * sizeof(uint64_t));
    g_reg.full = f;
    g_reg.full_words = fw;
  }
  return true;
}

// Slot of a registered object, or NULL for a stale or foreign handle.
registry_slot *slot_of(void *object) {
  const int32_t h = static_cast<kb_obj_header *>(object)->handle;
  if (h < 0 || h >= g_reg.count) return nullptr;
  registry_slot *s = &g_reg.slots[h];
  return s->object == object ? s : nullptr;
}

// ---- KBMutex process-id cache -----------------------------------------------

std::atomic<uint32_t> &g_pid = kb_pid_cache;
pthread_once_t g_pid_once = PTHREAD_ONCE_INIT;
// Serialises re-initialisation of inherited mutexes. Held across fork (taken
// before, released after in both processes), so no child inherits it locked.
pthread_mutex_t g_reinit_lock = PTHREAD_MUTEX_INITIALIZER;

void pid_before_fork() { pthread_mutex_lock(&g_reinit_lock); }
void pid_after_fork_parent() { pthread_mutex_unlock(&g_reinit_lock); }
void pid_after_fork_child() {
  g_pid.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed);
  pthread_mutex_unlock(&g_reinit_lock);
}

void pid_cache_init() {
  g_pid.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed);
  pthread_atfork(pid_before_fork, pid_after_fork_parent, pid_after_fork_child);
}

inline uint32_t current_pid() {
  const uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (__builtin_expect(pid != 0, 1)) return pid;
  pthread_once(&g_pid_once, pid_cache_init);
  return g_pid.load(std::memory_order_relaxed);
}

inline std::atomic_ref<uint32_t> pid_of(KBMutex *m) { return std::atomic_ref<uint32_t>(m->pid); }

int init_recursive(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

// Re-initialises a mutex inherited across fork, once per process.
int check_fork(KBMutex *m) {
  const uint32_t pid = current_pid();
  if (__builtin_expect(pid_of(m).load(std::memory_order_relaxed) == pid, 1)) return 0;
  pthread_mutex_lock(&g_reinit_lock);
  int rc = 0;
  if (pid_of(m).load(std::memory_order_relaxed) != pid) rc = kb_mutex_reinit(m, pid);
  pthread_mutex_unlock(&g_reinit_lock);
  return rc;
}

}  // namespace

uint32_t kb_cached_pid(void) { return current_pid(); }

// The registry lock is never held while an error is recorded: the first
// error of a thread builds its slot, which may register objects itself.
namespace {

// Takes a slot for `object`; the slot index, or -1 with the errno in `err`.
int register_locked(void *object, kb_destroy_fn destroy, int &err) {
  registry_lock guard;
  if (!g_reg.slots) {
    auto *slots = static_cast<registry_slot *>(calloc(kGrowth, sizeof(registry_slot)));
    if (!slots || !grow_bitmaps(kGrowth)) {
      err = errno;
      free(slots);
      return -1;
    }
    g_reg.slots = slots;
    g_reg.count = kGrowth;
  }
  size_t i = lowest_free();
  if (i >= static_cast<size_t>(g_reg.count)) {
    if (g_reg.count > INT32_MAX - kGrowth) {
      err = ENOMEM;
      return -1;
    }
    const size_t n = static_cast<size_t>(g_reg.count) + kGrowth;
    if (!grow_bitmaps(n)) {
      err = errno;
      return -1;
    }
    auto *slots = static_cast<registry_slot *>(realloc(g_reg.slots, n * sizeof(registry_slot)));
    if (!slots) {
      err = errno;
      return -1;
    }
    memset(slots + g_reg.count, 0, kGrowth * sizeof(registry_slot));
    g_reg.slots = slots;
    i = static_cast<size_t>(g_reg.count);
    g_reg.count = static_cast<int32_t>(n);
  }
  g_reg.slots[i] = {object, 1, destroy};
  mark_used(i);
  return static_cast<int>(i);
}

}  // namespace

int kb_handle_register(void *object, kb_destroy_fn destroy) {
  pthread_once(&g_reg.once, kb_handle_registry_init);
  int err = 0;
  const int index = register_locked(object, destroy, err);
  if (index < 0) kb_set_error(err, KB_ERR_ERRNO);
  return index;
}

int kb_handle_unregister(void *object) {
  if (!object) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  {
    registry_lock guard;
    registry_slot *s = slot_of(object);
    if (s) {
      if (s->refs > 1) return --s->refs;
      s->object = nullptr;
      mark_free(static_cast<size_t>(s - g_reg.slots));
      return 0;
    }
  }
  kb_set_error(ENOENT, KB_ERR_ERRNO);
  return -1;
}

int kb_handle_ref(void *object) {
  pthread_once(&g_reg.once, kb_handle_registry_init);
  if (!object || !(static_cast<kb_obj_header *>(object)->flags & KB_OBJ_REGISTERED))
    return kb_set_error(EINVAL, KB_ERR_ERRNO);
  {
    registry_lock guard;
    if (registry_slot *s = slot_of(object)) {
      s->refs++;
      return 0;
    }
  }
  return kb_set_error(ENOENT, KB_ERR_ERRNO);
}

int kb_handle_release(void *object) {
  pthread_once(&g_reg.once, kb_handle_registry_init);
  if (!object || !(static_cast<kb_obj_header *>(object)->flags & KB_OBJ_REGISTERED))
    return kb_set_error(EINVAL, KB_ERR_ERRNO);
  kb_destroy_fn destroy = nullptr;
  bool stale = false;
  {
    registry_lock guard;
    registry_slot *s = slot_of(object);
    if (!s) {
      stale = true;
    } else {
      if (--s->refs > 0) return 0;
      destroy = s->destroy;
    }
  }
  if (stale) return kb_set_error(ENOENT, KB_ERR_ERRNO);
  return destroy ? static_cast<int>(destroy(object)) : 0;
}

void kb_handle_registry_allow_free(void) { g_reg.allow_free = 1; }

int kb_handle_registry_free(void) {
  if (!g_reg.allow_free) return 0;
  pthread_mutex_destroy(&g_reg.lock);
  free(g_reg.slots);
  free(g_reg.used);
  free(g_reg.full);
  g_reg.slots = nullptr;
  g_reg.used = g_reg.full = nullptr;
  g_reg.count = 0;
  g_reg.used_words = g_reg.full_words = 0;
  // Usable again without the once-control (unregister does not run it).
  g_reg.lock = PTHREAD_MUTEX_INITIALIZER;
  g_reg.once = PTHREAD_ONCE_INIT;
  return 0;
}

uint32_t kb_obj_set_flags(uint32_t *flags, uint32_t bits) { return *flags |= bits; }

// ---- KBMutex ----------------------------------------------------------------

KBMutex *kb_mutex_create(void) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    kb_set_error(rc, KB_ERR_ERRNO);
    return nullptr;
  }
  auto *m = static_cast<KBMutex *>(calloc(1, sizeof(KBMutex)));
  if (!m) {
    kb_set_error(errno, KB_ERR_ERRNO);
    pthread_mutexattr_destroy(&attr);
    return nullptr;
  }
  rc = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    kb_set_error(rc, KB_ERR_ERRNO);
    free(m);
    return nullptr;
  }
  const int h = kb_handle_register(m, kb_mutex_destroy_callback);
  if (h < 0) {
    pthread_mutex_destroy(&m->mutex);
    free(m);
    return nullptr;
  }
  m->handle = h;
  m->flags |= KB_OBJ_REGISTERED;
  pid_of(m).store(current_pid(), std::memory_order_relaxed);
  return m;
}

int kb_mutex_free(KBMutex *mutex) {
  if (!mutex) return kb_null_arg();
  if (kb_handle_unregister(mutex) == 0) {
    pthread_mutex_destroy(&mutex->mutex);
    free(mutex);
  }
  return 0;
}

long kb_mutex_destroy_callback(void *object) { return kb_mutex_free(static_cast<KBMutex *>(object)); }

int kb_mutex_reinit(KBMutex *mutex, uint32_t pid) {
  pid_of(mutex).store(pid, std::memory_order_relaxed);
  // The inherited mutex may be held by a thread that does not exist here, so
  // it is initialised in place, never destroyed.
  return init_recursive(&mutex->mutex);
}

namespace {

// Lock or trylock after the fork check (a mutex inherited from the parent is
// made afresh first).
inline int take_mutex(KBMutex *mutex, int (*take)(pthread_mutex_t *)) {
  if (!mutex) return kb_null_arg();
  int rc = check_fork(mutex);
  if (rc == 0) rc = take(&mutex->mutex);
  return rc == 0 ? 0 : kb_set_error(rc, KB_ERR_ERRNO);
}

}  // namespace

int kb_mutex_lock(KBMutex *mutex) { return take_mutex(mutex, pthread_mutex_lock); }

int kb_mutex_trylock(KBMutex *mutex) { return take_mutex(mutex, pthread_mutex_trylock); }

int kb_mutex_unlock(KBMutex *mutex) {
  if (!mutex) return kb_null_arg();
  const int rc = pthread_mutex_unlock(&mutex->mutex);
  return rc == 0 ? 0 : kb_set_error(rc, KB_ERR_ERRNO);
}

// ---- KBOnce -----------------------------------------------------------------

static_assert(sizeof(KBOnce) == 8, "KBOnce is two 32-bit words");

int kb_once(KBOnce *once, void (*init)(void)) {
  if (!once || !init) return kb_null_arg();
  const int rc = pthread_once(&once->once, init);
  return rc == 0 ? 0 : kb_set_error(rc, KB_ERR_ERRNO);
}

void kb_once_reset(KBOnce *once) {
  if (once) memset(static_cast<void *>(once), 0, sizeof(KBOnce));
}

// ---- Module pattern ---------------------------------------------------------

void kb_module_fatal(const char *format) {
  if (format) {
    char text[1024];
    kb_errstr(text, sizeof text);
    const int err = kb_status_to_errno(kb_get_error());
    msg_print(0, sys_code(SEV_CRITICAL, err), MSG_STDERR, format, ARG_ERRTEXT, text);
  }
  raise(SIGTERM);
  // SIGTERM is caught or ignored (the control daemon catches it): the process
  // cannot go on without the module's state, so end it here.
  abort();
}
