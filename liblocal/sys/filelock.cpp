// File locks: an fcntl record lock on byte 0 keeps other processes out, a
// per-descriptor recursive mutex keeps the other threads of this process out
// (fcntl locks belong to the process and would not stop them).
#include "kbfilelock.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "kbobject.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbthread.h"

namespace {

// One descriptor's slot. holds counts the threads that hold or wait for the
// slot; depth counts the holder's nested kb_lock calls, so that only the
// outermost lock and unlock touch the fcntl lock.
struct fd_lock_slot {
  int fd;           // -1 while free (guarded by the registry mutex)
  int64_t holds;    // guarded by the registry mutex
  KBMutex *mutex;
  fd_lock_slot *next;
  // Written only by the holder of `mutex`; read by a thread that checks
  // whether it is the holder.
  std::atomic<int> depth;
  std::atomic<unsigned long> owner;
  std::atomic<int> owner_pid;
};

KBOnce registry_once = KB_ONCE_INIT;
// The process id, kept current across fork so that the lock path makes no
// getpid call.
std::atomic<int> current_pid{0};
pthread_once_t atfork_once = PTHREAD_ONCE_INIT;
KBMutex *registry_mutex = nullptr;
fd_lock_slot *registry_head = nullptr;

void fd_lock_registry_cleanup() {
  fd_lock_slot *slot = registry_head;
  while (slot) {
    fd_lock_slot *next = slot->next;
    kb_mutex_free(slot->mutex);
    delete slot;
    slot = next;
  }
  registry_head = nullptr;
  kb_mutex_free(registry_mutex);
  registry_mutex = nullptr;
  kb_once_reset(&registry_once);
}

void note_pid() { current_pid.store(static_cast<int>(getpid()), std::memory_order_relaxed); }

void fd_lock_registry_init() {
  pthread_once(&atfork_once, [] { pthread_atfork(nullptr, nullptr, note_pid); });
  note_pid();
  while ((registry_mutex = kb_mutex_create()) == nullptr) kb_sleep_ms(100);
  kb_atexit(fd_lock_registry_cleanup);
}

// Finds or makes the descriptor's slot, counts the caller in and waits for
// the slot's mutex.
fd_lock_slot *fd_lock_acquire(int fd) {
  kb_once(&registry_once, fd_lock_registry_init);
  fd_lock_slot *slot = nullptr;
  {
    KBMutexGuard guard(registry_mutex);
    fd_lock_slot *free_slot = nullptr;
    fd_lock_slot *last = nullptr;
    for (fd_lock_slot *s = registry_head; s; s = s->next) {
      if (s->fd == fd) {
        slot = s;
        break;
      }
      if (s->fd == -1 && !free_slot) free_slot = s;
      last = s;
    }
    if (!slot && free_slot) {
      slot = free_slot;
      slot->fd = fd;
      slot->holds = 0;
    }
    if (!slot) {
      KBMutex *m = kb_mutex_create();
      if (!m) {
        kb_set_error(ENOMEM, KB_ERR_ERRNO);
        return nullptr;
      }
      slot = new fd_lock_slot{fd, 0, m, nullptr, {0}, {0}, {0}};
      if (last)
        last->next = slot;
      else
        registry_head = slot;
    }
    slot->holds++;
  }
  if (kb_mutex_lock(slot->mutex) != 0) {
    KBMutexGuard guard(registry_mutex);
    if (--slot->holds <= 0) {
      slot->holds = 0;
      slot->fd = -1;
    }
    return nullptr;
  }
  return slot;
}

// Counts the caller out of the slot and releases its mutex.
void fd_lock_release(fd_lock_slot *slot) {
  KBMutexGuard guard(registry_mutex);
  if (--slot->holds <= 0) {
    slot->holds = 0;
    slot->fd = -1;
  }
  kb_mutex_unlock(slot->mutex);
}

// The slot the calling thread holds for fd, or NULL.
fd_lock_slot *fd_lock_find_held(int fd) {
  if (!registry_mutex) return nullptr;
  fd_lock_slot *found = nullptr;
  {
    KBMutexGuard guard(registry_mutex);
    for (fd_lock_slot *s = registry_head; s; s = s->next) {
      if (s->fd == fd) {
        found = s;
        break;
      }
    }
  }
  if (!found || found->depth.load(std::memory_order_relaxed) == 0 ||
      found->owner.load(std::memory_order_relaxed) != static_cast<unsigned long>(pthread_self()))
    return nullptr;
  return found;
}

int fcntl_byte0(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_SETLK, &fl);
}

}  // namespace

int kb_lock(int fd, int mode) {
  if (fd < 0) {
    kb_set_error(EBADF, KB_ERR_ERRNO);
    return -1;
  }
  if (mode != 0 && mode != 1) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return -1;
  }
  fd_lock_slot *slot = fd_lock_acquire(fd);
  if (!slot) return -1;

  int depth = slot->depth.load(std::memory_order_relaxed);
  const int pid = current_pid.load(std::memory_order_relaxed);
  if (depth > 0 && slot->owner_pid.load(std::memory_order_relaxed) != pid) depth = 0;  // left over from before a fork
  if (depth > 0) {
    // Nested lock by the holder: the fcntl lock is already held.
    slot->depth.store(depth + 1, std::memory_order_relaxed);
    return 0;
  }

  const short type = mode == 0 ? F_WRLCK : F_RDLCK;
  for (int attempt = 1;; ++attempt) {
    if (fcntl_byte0(fd, type) == 0 || errno == EINVAL || errno == ENOSYS) break;
    const int err = errno;
    const bool contention = err == EAGAIN || err == EACCES || err == EDEADLK;
    if (!contention || attempt == 6) {
      // Any other error means the lock cannot be had at all: give up at once.
      kb_set_error(err, KB_ERR_ERRNO);
      fd_lock_release(slot);
      return -1;
    }
    kb_sleep_ms(1000);
  }
  slot->owner.store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
  slot->owner_pid.store(pid, std::memory_order_relaxed);
  slot->depth.store(1, std::memory_order_relaxed);
  return 0;
}

int kb_unlock(int fd) {
  if (fd < 0) {
    kb_set_error(EBADF, KB_ERR_ERRNO);
    return -1;
  }
  fd_lock_slot *slot = fd_lock_find_held(fd);
  if (!slot) return 0;  // not locked by this thread: nothing to release

  const int depth = slot->depth.load(std::memory_order_relaxed);
  if (depth == 1) {
    while (fcntl_byte0(fd, F_UNLCK) != 0 && errno != EINVAL && errno != ENOSYS && errno != EBADF)
      kb_sleep_ms(1000);
    slot->owner.store(0, std::memory_order_relaxed);
  }
  slot->depth.store(depth - 1, std::memory_order_relaxed);
  fd_lock_release(slot);
  return 0;
}
