// Runtime objects: the common object header, the process-wide handle
// registry, the recursive mutex object KBMutex and the once-control KBOnce.
//
// Implemented in liblocal/sys/objects.cpp.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

// Bits of the object header's flags word.
#define KB_OBJ_REGISTERED 0x1u  // the object holds a registry slot
#define KB_OBJ_COMPLETE 0x2u    // set with KB_OBJ_REGISTERED by list and hash-table constructors
#define KB_OBJ_NOLOCK 0x4u      // containers skip their mutex (set only by kb_obj_set_flags)

// First two fields of every runtime object, in this order.
struct kb_obj_header {
  uint32_t flags;
  int32_t handle;  // index of the object's registry slot
};

// Destroy callback kept in a registry slot; called with the object when its
// last reference is released.
typedef long (*kb_destroy_fn)(void *object);

// Handle registry. `object` always points at a runtime object, that is at its
// kb_obj_header.
int kb_handle_register(void *object, kb_destroy_fn destroy);  // slot index, or -1
int kb_handle_unregister(void *object);                       // references left; 0 = caller destroys; -1 stale
int kb_handle_ref(void *object);                              // 0; 31 not registered; 49 stale
int kb_handle_release(void *object);                          // 0; destroy callback's result at the last reference
void kb_handle_registry_allow_free(void);
int kb_handle_registry_free(void);
uint32_t kb_obj_set_flags(uint32_t *flags, uint32_t bits);

// Recursive mutex object.
struct KBMutex {
  uint32_t flags;
  int32_t handle;
  pthread_mutex_t mutex;
  uint32_t pid;  // process that last initialised the mutex (read with std::atomic_ref)
};

KBMutex *kb_mutex_create(void);
int kb_mutex_free(KBMutex *mutex);
int kb_mutex_lock(KBMutex *mutex);
int kb_mutex_trylock(KBMutex *mutex);
int kb_mutex_unlock(KBMutex *mutex);
long kb_mutex_destroy_callback(void *object);
int kb_mutex_reinit(KBMutex *mutex, uint32_t pid);  // 0 or the pthread error number

// The calling process's id without a system call: cached on first use and
// renewed in each child by a fork handler.
uint32_t kb_cached_pid(void);

// The cache behind kb_cached_pid (0 before its first use); read by
// kb_mutex_lock_inline.
extern std::atomic<uint32_t> kb_pid_cache;

// kb_mutex_lock for hot paths: a mutex made in this process is locked without
// a call into the runtime; anything else (a mutex inherited across fork, an
// error) goes through kb_mutex_lock, which re-makes or records.
inline int kb_mutex_lock_inline(KBMutex *m) {
  if (__builtin_expect(std::atomic_ref<uint32_t>(m->pid).load(std::memory_order_relaxed) ==
                           kb_pid_cache.load(std::memory_order_relaxed),
                       1) &&
      __builtin_expect(pthread_mutex_lock(&m->mutex) == 0, 1))
    return 0;
  return kb_mutex_lock(m);
}

// Holds a KBMutex for the lifetime of a scope; a NULL mutex is ignored.
class KBMutexGuard {
 public:
  explicit KBMutexGuard(KBMutex *m) : m_(m) {
    if (m_ && kb_mutex_lock(m_) != 0) m_ = nullptr;
  }
  ~KBMutexGuard() {
    if (m_) kb_mutex_unlock(m_);
  }
  KBMutexGuard(const KBMutexGuard &) = delete;
  KBMutexGuard &operator=(const KBMutexGuard &) = delete;
  bool locked() const { return m_ != nullptr; }

 private:
  KBMutex *m_;
};

// Once-control: 8 bytes of static storage, all zero = not yet run.
struct KBOnce {
  uint32_t flags;
  pthread_once_t once;
};
#define KB_ONCE_INIT \
  { 0, PTHREAD_ONCE_INIT }

int kb_once(KBOnce *once, void (*init)(void));  // 0; 2 for a NULL argument
void kb_once_reset(KBOnce *once);               // re-arms the control (exit-time clean-up)

// Ends the process when a module's process-wide lock or list cannot be made:
// writes `format` (one %s conversion receiving the last error's text) with
// message id 0, code 15000 + errno of the last error on standard error, then
// raises SIGTERM and, when SIGTERM is caught or ignored, aborts. A NULL format
// skips the message.
[[noreturn]] void kb_module_fatal(const char *format);
