// Threads (KBThread), thread keys, the locked counter, per-thread signal
// helpers and millisecond sleeps.
#include "kbthread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kbobject.h"
#include "kbprint.h"
#include "kbstatus.h"
#include "msgrec.h"

struct KBThread {
  kb_obj_header header;
  pthread_t thread;  // valid once `started` is set
  uint64_t id;
  pthread_attr_t attr;
  pthread_mutex_t *mutex;  // guards every field below `mutex`
  kb_thread_start_fn start;
  void *arg;
  uint32_t state;
  uint32_t cancel_disabled;
  int64_t result;
  bool started;  // `thread` names a system thread
  bool adopted;  // made by kb_thread_self for a thread the runtime did not start
};

struct KBThreadKey {
  kb_obj_header header;
  pthread_key_t key;
};

struct kb_counter {
  kb_obj_header header;
  int32_t value;
  pthread_mutex_t mutex;
};

namespace {

kb_status record(int err) { return kb_set_error(err, KB_ERR_ERRNO); }

// Holds a plain pthread mutex for a scope.
class PlainLock {
 public:
  explicit PlainLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~PlainLock() { pthread_mutex_unlock(m_); }
  PlainLock(const PlainLock &) = delete;
  PlainLock &operator=(const PlainLock &) = delete;

 private:
  pthread_mutex_t *m_;
};

uint64_t pid_high() { return static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32; }

// Frees a thread object that nobody else can reach any more: every registry
// reference, the attributes, the object and its mutex.
void thread_destroy(KBThread *t) {
  while (kb_handle_unregister(t) > 0) {
  }
  pthread_attr_destroy(&t->attr);
  pthread_mutex_t *m = t->mutex;
  std::free(t);
  pthread_mutex_destroy(m);
  std::free(m);
}

// ---- Thread-id counter ----

KBOnce id_once = KB_ONCE_INIT;
kb_counter *id_counter = nullptr;

void kb_thread_id_init() {
  id_counter = kb_counter_create(0);
  if (id_counter == nullptr) kb_module_fatal(nullptr);
}

// ---- Adopted threads ----
//
// A thread the runtime did not start gets its object on its first
// kb_thread_self. A private key frees that object when the thread ends.
// Objects freed by a thread's key destructors may still be named by its slot
// (whose own destructor may not have run yet); tls_freed_self lets
// kb_thread_self tell such a stale entry from a live one.
pthread_once_t adopted_once = PTHREAD_ONCE_INIT;
pthread_key_t adopted_key;
bool adopted_key_ok = false;
thread_local KBThread *tls_freed_self = nullptr;

void adopted_release(void *p) {
  auto *t = static_cast<KBThread *>(p);
  tls_freed_self = t;
  thread_destroy(t);
}

void adopted_key_init() { adopted_key_ok = pthread_key_create(&adopted_key, adopted_release) == 0; }

KBThread *thread_alloc() {
  auto *t = static_cast<KBThread *>(std::calloc(1, sizeof(KBThread)));
  if (t == nullptr) return nullptr;
  t->mutex = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
  if (t->mutex == nullptr) {
    std::free(t);
    return nullptr;
  }
  const int rc = pthread_mutex_init(t->mutex, nullptr);
  if (rc != 0) {
    record(rc);
    std::free(t->mutex);
    std::free(t);
    return nullptr;
  }
  return t;
}

void thread_alloc_undo(KBThread *t, bool attr) {
  if (attr) pthread_attr_destroy(&t->attr);
  pthread_mutex_destroy(t->mutex);
  std::free(t->mutex);
  std::free(t);
}

// Enters a thread object with an initialised attribute in the registry;
// on failure undoes the allocation and returns false.
bool thread_register(KBThread *t) {
  const int handle = kb_handle_register(t, kb_thread_destroy_cb);
  if (handle < 0) {
    thread_alloc_undo(t, true);
    return false;
  }
  t->header.handle = handle;
  return true;
}

// A cancelled KBThread ends without returning to kb_thread_main. While its
// routine runs, its object sits under this key; the key's destructor (run at
// the thread's end) lets a thread whose free was requested free its own
// object, as it would after a normal return. A key rather than a cleanup
// handler keeps the cancellation unwind free of landing pads here.
pthread_once_t running_once = PTHREAD_ONCE_INIT;
pthread_key_t running_key;
bool running_key_ok = false;

void thread_cancelled(void *p) {
  auto *t = static_cast<KBThread *>(p);
  pthread_mutex_lock(t->mutex);
  if (t->state == KB_THREAD_FREE_REQUESTED) {
    pthread_detach(pthread_self());
    pthread_mutex_unlock(t->mutex);
    tls_freed_self = t;
    thread_destroy(t);
    return;
  }
  pthread_mutex_unlock(t->mutex);
}

void running_key_init() { running_key_ok = pthread_key_create(&running_key, thread_cancelled) == 0; }

void *kb_thread_main(void *p) {
  auto *t = static_cast<KBThread *>(p);
  pthread_mutex_lock(t->mutex);
  if (t->state != KB_THREAD_FREE_REQUESTED) t->state = KB_THREAD_RUNNING;
  pthread_mutex_unlock(t->mutex);
  kb_thread_slot_get()->current = t;

  pthread_once(&running_once, running_key_init);
  if (running_key_ok) pthread_setspecific(running_key, t);
  const int64_t result = t->start(t->arg);
  if (running_key_ok) pthread_setspecific(running_key, nullptr);

  pthread_mutex_lock(t->mutex);
  if (t->state == KB_THREAD_FREE_REQUESTED) {
    pthread_detach(pthread_self());
    pthread_mutex_unlock(t->mutex);
    // Key destructors still to run must not find the freed object.
    kb_thread_slot_get()->current = nullptr;
    thread_destroy(t);
    return nullptr;
  }
  t->result = result;
  t->state = KB_THREAD_FINISHED;
  pthread_mutex_unlock(t->mutex);
  return &t->result;
}

bool is_self(KBThread *t) {
  KBThread *self = kb_thread_self();
  return self != nullptr && (self == t || kb_thread_equal(t, self));
}

// Joins a thread that has been started (both joins call it after their state
// tests). `wait` false uses a non-blocking join.
kb_status thread_join_now(KBThread *t, int64_t *exit_value, bool wait) {
  pthread_t tid;
  {
    PlainLock lock(t->mutex);
    tid = t->thread;
  }
  if (pthread_equal(tid, pthread_self())) return record(EDEADLK);
  void *ret = nullptr;
  const int rc = wait ? pthread_join(tid, &ret) : pthread_tryjoin_np(tid, &ret);
  if (rc != 0) {
    if (exit_value != nullptr) *exit_value = 2;
    return record(rc);
  }
  PlainLock lock(t->mutex);
  if (exit_value != nullptr) *exit_value = ret == PTHREAD_CANCELED ? 1 : t->result;
  t->state = KB_THREAD_JOINED;
  return KB_OK;
}

void print_stack_error(int msgid, const char *format, int err, bool with_size) {
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%u", static_cast<unsigned>(KB_THREAD_MIN_STACK));
  if (with_size)
    msg_print(msgid, sys_code(SEV_WARNING, err), MSG_STDERR, format, ARG_UINT, size_text, ARG_ERRTEXT,
              kb_strerror(err));
  else
    msg_print(msgid, sys_code(SEV_WARNING, err), MSG_STDERR, format, ARG_ERRTEXT, kb_strerror(err));
}

}  // namespace

// Test seam: the counter that numbers created threads.
kb_counter *kb_thread_id_counter() {
  kb_once(&id_once, kb_thread_id_init);
  return id_counter;
}

// ---- Threads ----------------------------------------------------------------

KBThread *kb_thread_create(kb_thread_start_fn start, void *arg) {
  kb_once(&id_once, kb_thread_id_init);
  if (start == nullptr) {
    record(EINVAL);
    return nullptr;
  }
  KBThread *t = thread_alloc();
  if (t == nullptr) return nullptr;
  int rc = pthread_attr_init(&t->attr);
  if (rc != 0) {
    record(rc);
    thread_alloc_undo(t, false);
    return nullptr;
  }

  // Stack: at least 2 MiB whenever the default is smaller. Trouble here is
  // reported but does not stop the creation.
  bool stack_trouble = false;
  size_t size = 0;
  rc = pthread_attr_getstacksize(&t->attr, &size);
  if (rc != 0) {
    print_stack_error(181493, "Unable to get thread stack size: %s\n", rc, false);
    stack_trouble = true;
  } else {
    DPRINTF(9, "Stack size is %u.\n", static_cast<unsigned>(size));
    if (size >= 1 && size < KB_THREAD_MIN_STACK) {
      rc = pthread_attr_setstacksize(&t->attr, KB_THREAD_MIN_STACK);
      if (rc != 0) {
        print_stack_error(181492, "Unable to set stack size to %u: %s\n", rc, true);
        stack_trouble = true;
      } else {
        size = KB_THREAD_MIN_STACK;
      }
    }
  }

  rc = pthread_attr_setinheritsched(&t->attr, PTHREAD_INHERIT_SCHED);
  if (rc == 0 && getuid() == 0) rc = pthread_attr_setscope(&t->attr, PTHREAD_SCOPE_SYSTEM);
  if (rc != 0) {
    record(rc);
    thread_alloc_undo(t, true);
    return nullptr;
  }

  if (!thread_register(t)) return nullptr;

  int32_t seq;
  do {
    seq = kb_counter_increment(id_counter);
  } while (seq == 0);
  t->id = pid_high() | static_cast<uint32_t>(seq);

  if (stack_trouble)
    DPRINTF(3, "Thread %lu had stack resizing errors.\n", static_cast<unsigned long>(t->id));
  else
    DPRINTF(3, "Thread %lu will have a stack size of %u.\n", static_cast<unsigned long>(t->id),
            static_cast<unsigned>(size));

  t->start = start;
  t->arg = arg;
  t->state = KB_THREAD_NEW;
  t->result = 0;
  t->header.flags |= KB_OBJ_REGISTERED;
  return t;
}

kb_status kb_thread_start(KBThread *t) {
  if (t == nullptr) return kb_null_arg();
  if (is_self(t)) return record(EDEADLK);
  // The object's mutex is held until pthread_create has returned and the
  // system thread is stored: the new thread, a concurrent free and joiners
  // wait for it, so neither a failed create nor an early free can lose the
  // object.
  pthread_mutex_lock(t->mutex);
  if (t->state != KB_THREAD_NEW && t->state != KB_THREAD_JOINED) {
    pthread_mutex_unlock(t->mutex);
    return record(EBUSY);
  }
  t->state = KB_THREAD_START_REQUESTED;
  t->result = 0;
  pthread_t tid;
  const int rc = pthread_create(&tid, &t->attr, kb_thread_main, t);
  if (rc != 0) {
    t->state = KB_THREAD_NEW;
    pthread_mutex_unlock(t->mutex);
    return record(rc);
  }
  t->thread = tid;
  t->started = true;
  pthread_mutex_unlock(t->mutex);
  sched_yield();
  return KB_OK;
}

kb_status kb_thread_join(KBThread *t, int64_t *exit_value) {
  if (t == nullptr) return kb_null_arg();
  {
    PlainLock lock(t->mutex);
    const uint32_t s = t->state;
    if (s != KB_THREAD_START_REQUESTED && s != KB_THREAD_RUNNING && s != KB_THREAD_CANCEL_REQUESTED &&
        s != KB_THREAD_FINISHED)
      return record(ESRCH);
  }
  return thread_join_now(t, exit_value, true);
}

kb_status kb_thread_tryjoin(KBThread *t, int64_t *exit_value) {
  if (t == nullptr) return kb_null_arg();
  uint32_t s;
  {
    PlainLock lock(t->mutex);
    s = t->state;
  }
  if (s == KB_THREAD_START_REQUESTED || s == KB_THREAD_RUNNING) return record(EBUSY);
  if (s != KB_THREAD_CANCEL_REQUESTED && s != KB_THREAD_FINISHED) return record(ESRCH);
  // A finished thread is at most a moment away from its end, so it is
  // waited for; one that was asked to cancel may run on for long.
  return thread_join_now(t, exit_value, s == KB_THREAD_FINISHED);
}

kb_status kb_thread_cancel(KBThread *t) {
  if (t == nullptr) return kb_null_arg();
  PlainLock lock(t->mutex);
  if (t->state != KB_THREAD_RUNNING) return record(ESRCH);
  const int rc = pthread_cancel(t->thread);
  if (rc != 0) return record(rc);
  if (t->cancel_disabled == 0) t->state = KB_THREAD_CANCEL_REQUESTED;
  return KB_OK;
}

kb_status kb_thread_free(KBThread *t) {
  if (t == nullptr) return kb_null_arg();
  if (is_self(t)) return record(EDEADLK);
  pthread_mutex_lock(t->mutex);
  const uint32_t s = t->state;
  if (s == KB_THREAD_START_REQUESTED || s == KB_THREAD_RUNNING) {
    // The thread frees its own object when its routine returns.
    t->state = KB_THREAD_FREE_REQUESTED;
    pthread_mutex_unlock(t->mutex);
    return KB_OK;
  }
  if (kb_handle_unregister(t) != 0) {
    pthread_mutex_unlock(t->mutex);
    return KB_OK;
  }
  pthread_mutex_unlock(t->mutex);
  if (s == KB_THREAD_CANCEL_REQUESTED || s == KB_THREAD_FINISHED) thread_join_now(t, nullptr, true);
  pthread_attr_destroy(&t->attr);
  pthread_mutex_destroy(t->mutex);
  std::free(t->mutex);
  std::free(t);
  return KB_OK;
}

long kb_thread_destroy_cb(void *object) { return kb_thread_free(static_cast<KBThread *>(object)); }

KBThread *kb_thread_self() {
  kb_thread_slot *slot = kb_thread_slot_get();
  KBThread *cur = slot->current;
  if (cur != nullptr && cur != tls_freed_self) return cur;
  tls_freed_self = nullptr;

  KBThread *t = thread_alloc();
  if (t == nullptr) return nullptr;
  t->thread = pthread_self();
  t->started = true;
  t->adopted = true;
  t->state = KB_THREAD_RUNNING;
  t->id = pid_high();
  const int rc = pthread_attr_init(&t->attr);
  if (rc != 0) {
    record(rc);
    thread_alloc_undo(t, false);
    return nullptr;
  }
  if (!thread_register(t)) return nullptr;
  t->header.flags |= KB_OBJ_REGISTERED;
  pthread_once(&adopted_once, adopted_key_init);
  if (adopted_key_ok) pthread_setspecific(adopted_key, t);
  slot->current = t;
  return t;
}

uint64_t kb_thread_id(const KBThread *t) {
  if (t == nullptr) {
    record(EINVAL);
    return 0;
  }
  return t->id;
}

int kb_thread_equal(const KBThread *a, const KBThread *b) {
  if (a == nullptr || b == nullptr) {
    record(EINVAL);
    return 0;
  }
  if (a == b) return 1;
  bool sa, sb;
  pthread_t ta, tb;
  {
    PlainLock lock(a->mutex);
    sa = a->started;
    ta = a->thread;
  }
  {
    PlainLock lock(b->mutex);
    sb = b->started;
    tb = b->thread;
  }
  return sa && sb && pthread_equal(ta, tb) ? 1 : 0;
}

uint32_t kb_thread_state(KBThread *t) {
  if (t == nullptr) return KB_THREAD_NEW;
  PlainLock lock(t->mutex);
  return t->state;
}

namespace {

kb_status set_cancel(int state, uint32_t disabled) {
  int old;
  const int rc = pthread_setcancelstate(state, &old);
  if (rc != 0) return record(rc);
  if (KBThread *self = kb_thread_self()) {
    PlainLock lock(self->mutex);
    self->cancel_disabled = disabled;
  }
  return KB_OK;
}

}  // namespace

kb_status kb_thread_cancel_disable() { return set_cancel(PTHREAD_CANCEL_DISABLE, 1); }
kb_status kb_thread_cancel_enable() { return set_cancel(PTHREAD_CANCEL_ENABLE, 0); }

void kb_thread_testcancel() { pthread_testcancel(); }

kb_status kb_thread_yield() {
  if (sched_yield() != 0) return record(errno);
  return KB_OK;
}

kb_status kb_thread_kill(KBThread *t, int sig) {
  if (t == nullptr) return kb_null_arg();
  PlainLock lock(t->mutex);
  // A thread never started or already joined has no system thread to signal.
  if (!t->started || t->state == KB_THREAD_JOINED) return record(ESRCH);
  const int rc = pthread_kill(t->thread, sig);
  if (rc != 0) return record(rc);
  return KB_OK;
}

kb_status kb_thread_get_stacksize(const KBThread *t, size_t *size) {
  if (t == nullptr || size == nullptr) return KB_EINVAL;
  PlainLock lock(t->mutex);
  if (pthread_attr_getstacksize(&t->attr, size) != 0) {
    *size = 0;
    return KB_EINVAL;
  }
  return KB_OK;
}

kb_status kb_thread_set_stacksize(KBThread *t, size_t size) {
  if (t == nullptr || size <= KB_THREAD_MIN_STACK) return KB_EINVAL;
  PlainLock lock(t->mutex);
  if (pthread_attr_setstacksize(&t->attr, size) != 0) return KB_EINVAL;
  return KB_OK;
}

// Sleeps are where threads are most often cancelled. A cancellation unwinds
// this frame without its sanitizer epilogue, so the frame is kept free of
// redzones that would otherwise stay behind on the thread's stack.
__attribute__((no_sanitize_address)) kb_status kb_sleep_ms(uint32_t ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (nanosleep(&ts, nullptr) != 0) return record(errno);
  return KB_OK;
}

// ---- Signals ------------------------------------------------------------------

namespace {

kb_status change_mask(int how, int sig) {
  sigset_t set;
  sigemptyset(&set);
  if (sigaddset(&set, sig) != 0) return record(errno);
  const int rc = pthread_sigmask(how, &set, nullptr);
  if (rc != 0) return record(rc);
  return KB_OK;
}

}  // namespace

kb_status kb_signal_block(int sig) { return change_mask(SIG_BLOCK, sig); }
kb_status kb_signal_unblock(int sig) { return change_mask(SIG_UNBLOCK, sig); }

int kb_signal_is_blocked(int sig) {
  sigset_t set;
  sigemptyset(&set);
  if (pthread_sigmask(SIG_BLOCK, nullptr, &set) != 0) return 0;
  return sigismember(&set, sig) == 1 ? 1 : 0;
}

int kb_signal_is_pending(int sig) {
  sigset_t set;
  sigemptyset(&set);
  if (sigpending(&set) != 0) return 0;
  return sigismember(&set, sig) == 1 ? 1 : 0;
}

kb_status kb_signal_set_handler(int sig, kb_signal_handler handler) {
  if (handler == nullptr) return kb_null_arg();
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) return record(errno);
  return KB_OK;
}

// ---- Thread keys ----------------------------------------------------------------

namespace {

// Allocates a zeroed T, runs init on it (0 or an errno value) and registers
// it with destroy_cb; on failure undoes what was done and returns NULL.
template <typename T, typename Init, typename Undo>
T *new_registered(Init init, Undo undo, long (*destroy_cb)(void *)) {
  auto *obj = static_cast<T *>(std::calloc(1, sizeof(T)));
  if (obj == nullptr) {
    record(ENOMEM);
    return nullptr;
  }
  const int rc = init(obj);
  if (rc != 0) {
    record(rc);
    std::free(obj);
    return nullptr;
  }
  const int handle = kb_handle_register(obj, destroy_cb);
  if (handle < 0) {
    undo(obj);
    std::free(obj);
    return nullptr;
  }
  obj->header.handle = handle;
  obj->header.flags |= KB_OBJ_REGISTERED;
  return obj;
}

}  // namespace

KBThreadKey *kb_key_create(void (*destructor)(void *)) {
  return new_registered<KBThreadKey>([destructor](KBThreadKey *k) { return pthread_key_create(&k->key, destructor); },
                                     [](KBThreadKey *k) { pthread_key_delete(k->key); }, kb_key_destroy_cb);
}

void *kb_key_get(KBThreadKey *key) {
  if (key == nullptr) return nullptr;
  return pthread_getspecific(key->key);
}

kb_status kb_key_set(KBThreadKey *key, const void *value) {
  if (key == nullptr) return kb_null_arg();
  const int rc = pthread_setspecific(key->key, value);
  return rc == 0 ? KB_OK : kb_errno_to_status(rc);
}

kb_status kb_key_free(KBThreadKey *key) {
  if (key == nullptr) return kb_null_arg();
  if (kb_handle_unregister(key) != 0) return KB_OK;  // references remain, or stale
  const int rc = pthread_key_delete(key->key);
  if (rc != 0) {
    // The object stays usable; give it its registry slot back.
    const int handle = kb_handle_register(key, kb_key_destroy_cb);
    if (handle >= 0) key->header.handle = handle;
    return kb_errno_to_status(rc);
  }
  std::free(key);
  return KB_OK;
}

long kb_key_destroy_cb(void *object) { return kb_key_free(static_cast<KBThreadKey *>(object)); }

// ---- Locked counter -------------------------------------------------------------

kb_counter *kb_counter_create(int32_t value) {
  kb_counter *c =
      new_registered<kb_counter>([](kb_counter *obj) { return pthread_mutex_init(&obj->mutex, nullptr); },
                                 [](kb_counter *obj) { pthread_mutex_destroy(&obj->mutex); }, kb_counter_destroy_cb);
  if (c != nullptr) c->value = value;
  return c;
}

namespace {

// 32-bit wrapping addition without signed overflow.
int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

int32_t kb_counter_increment(kb_counter *c) {
  if (c == nullptr) return kb_null_arg();
  PlainLock lock(&c->mutex);
  c->value = wrap_add(c->value, 1);
  return c->value;
}

int32_t kb_counter_decrement(kb_counter *c) {
  if (c == nullptr) return kb_null_arg();
  PlainLock lock(&c->mutex);
  c->value = wrap_add(c->value, -1);
  return c->value;
}

int32_t kb_counter_set(kb_counter *c, int32_t value) {
  if (c == nullptr) return kb_null_arg();
  PlainLock lock(&c->mutex);
  const int32_t old = c->value;
  c->value = value;
  return old;
}

int32_t kb_counter_add(kb_counter *c, int32_t delta) {
  if (c == nullptr) return kb_null_arg();
  PlainLock lock(&c->mutex);
  const int32_t old = c->value;
  c->value = wrap_add(c->value, delta);
  return old;
}

int kb_counter_compare_set(kb_counter *c, int32_t value, int32_t expected) {
  if (c == nullptr) {
    record(EINVAL);
    return 0;
  }
  PlainLock lock(&c->mutex);
  if (c->value != expected) return 0;
  c->value = value;
  return 1;
}

kb_status kb_counter_free(kb_counter *c) {
  if (c == nullptr) return kb_null_arg();
  const int left = kb_handle_unregister(c);
  if (left < 0) return KB_ENOENT;
  if (left > 0) return KB_OK;
  pthread_mutex_destroy(&c->mutex);
  std::free(c);
  return KB_OK;
}

long kb_counter_destroy_cb(void *object) { return kb_counter_free(static_cast<kb_counter *>(object)); }
