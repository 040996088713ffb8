// File locks: an fcntl record lock on byte 0 keeps other processes out, a
// per-descriptor recursive mutex keeps the other threads of this process out
// (fcntl locks belong to the process and would not stop them).
#include "kbfilelock.h"

#include <fcntl.h>
#include <mntent.h>
#include <pthread.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "kbcodeset.h"
#include "kbfiles.h"
#include "kbobject.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbthread.h"
#include "msgrec.h"

namespace {

// One descriptor's slot. holds counts the threads that hold or wait for the
// slot; depth counts the holder's nested kb_lock calls, so that only the
// outermost lock and unlock touch the fcntl lock.
struct fd_lock_slot {
  int fd;         // -1 while free (guarded by the registry mutex)
  int64_t holds;  // guarded by the registry mutex
  KBMutex *mutex;
  fd_lock_slot *next;
  // Written only by the holder of `mutex`; read by a thread that checks
  // whether it is the holder.
  std::atomic<int> depth;
  std::atomic<unsigned long> owner;
  std::atomic<uint32_t> owner_pid;  // process of the holder (kb_cached_pid)
  bool direct;                      // one of the direct slots: never handed to another descriptor
};

// Descriptors below kDirectFds have a slot of their own, made on first use
// and reached by the descriptor's number without the registry mutex; the
// others share the registry's list, where a slot nobody holds is handed to
// the next descriptor that needs one.
constexpr int kDirectFds = 1024;
std::atomic<fd_lock_slot *> direct_slots[kDirectFds];

KBOnce registry_once = KB_ONCE_INIT;
KBMutex *registry_mutex = nullptr;
fd_lock_slot *registry_head = nullptr;

void free_slot(fd_lock_slot *slot) {
  kb_mutex_free(slot->mutex);
  delete slot;
}

void fd_lock_registry_cleanup() {
  for (std::atomic<fd_lock_slot *> &cell : direct_slots)
    if (fd_lock_slot *slot = cell.exchange(nullptr, std::memory_order_acq_rel)) free_slot(slot);
  fd_lock_slot *slot = registry_head;
  while (slot) {
    fd_lock_slot *next = slot->next;
    free_slot(slot);
    slot = next;
  }
  registry_head = nullptr;
  kb_mutex_free(registry_mutex);
  registry_mutex = nullptr;
  kb_once_reset(&registry_once);
}

void fd_lock_registry_init() {
  while ((registry_mutex = kb_mutex_create()) == nullptr) kb_sleep_ms(100);
  kb_atexit(fd_lock_registry_cleanup);
}

fd_lock_slot *new_slot(int fd, bool direct) {
  KBMutex *m = kb_mutex_create();
  if (!m) {
    kb_set_error(ENOMEM, KB_ERR_ERRNO);
    return nullptr;
  }
  return new fd_lock_slot{fd, 0, m, nullptr, {0}, {0}, {0}, direct};
}

// Makes the direct slot of fd; two threads that make one at once keep the
// first.
__attribute__((noinline)) fd_lock_slot *make_direct_slot(std::atomic<fd_lock_slot *> &cell, int fd) {
  fd_lock_slot *slot = nullptr;
  kb_once(&registry_once, fd_lock_registry_init);  // the cleanup frees the direct slots too
  fd_lock_slot *made = new_slot(fd, true);
  if (!made) return nullptr;
  if (cell.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) return made;
  free_slot(made);
  return slot;
}

// The direct slot of fd (below kDirectFds), made when it has none yet.
inline fd_lock_slot *direct_slot(int fd) {
  std::atomic<fd_lock_slot *> &cell = direct_slots[fd];
  fd_lock_slot *slot = cell.load(std::memory_order_acquire);
  return slot ? slot : make_direct_slot(cell, fd);
}

// Finds or makes a slot of the registry's list for fd and counts the caller
// in.
fd_lock_slot *shared_slot(int fd) {
  kb_once(&registry_once, fd_lock_registry_init);
  KBMutexGuard guard(registry_mutex);
  fd_lock_slot *slot = nullptr;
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
    slot = new_slot(fd, false);
    if (!slot) return nullptr;
    if (last)
      last->next = slot;
    else
      registry_head = slot;
  }
  slot->holds++;
  return slot;
}

// Counts the caller out of a slot of the registry's list.
void shared_slot_leave(fd_lock_slot *slot) {
  KBMutexGuard guard(registry_mutex);
  if (--slot->holds <= 0) {
    slot->holds = 0;
    slot->fd = -1;
  }
}

// Finds or makes the descriptor's slot, counts the caller in and waits for
// the slot's mutex. Inlined: it is the lock's hot path.
[[gnu::always_inline]] inline fd_lock_slot *fd_lock_acquire(int fd) {
  fd_lock_slot *slot = fd < kDirectFds ? direct_slot(fd) : shared_slot(fd);
  if (!slot) return nullptr;
  if (kb_mutex_lock_inline(slot->mutex) != 0) {
    if (!slot->direct) shared_slot_leave(slot);
    return nullptr;
  }
  return slot;
}

// Releases the slot's mutex and counts the caller out of the slot.
inline void fd_lock_release(fd_lock_slot *slot) {
  pthread_mutex_unlock(&slot->mutex->mutex);  // held: no error to record
  if (!slot->direct) shared_slot_leave(slot);
}

// The slot the calling thread holds for fd, or NULL.
inline fd_lock_slot *fd_lock_find_held(int fd) {
  fd_lock_slot *found = nullptr;
  if (fd < kDirectFds) {
    found = direct_slots[fd].load(std::memory_order_acquire);
  } else {
    if (!registry_mutex) return nullptr;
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

namespace {

// kb_cached_pid without a call once the cache is filled.
inline uint32_t cached_pid() {
  const uint32_t pid = kb_pid_cache.load(std::memory_order_relaxed);
  return pid != 0 ? pid : kb_cached_pid();
}

bool lock_args_ok(int fd, int mode) {
  if (fd < 0) {
    kb_set_error(EBADF, KB_ERR_ERRNO);
    return false;
  }
  if (mode != 0 && mode != 1) {
    kb_set_error(EINVAL, KB_ERR_ERRNO);
    return false;
  }
  return true;
}

// Takes a nested lock when the calling thread already holds the slot's fcntl
// lock (the slot mutex is then held once more); true when it did.
inline bool lock_nested(fd_lock_slot *slot) {
  const int depth = slot->depth.load(std::memory_order_relaxed);
  if (depth == 0) return false;
  // A depth left over from before a fork belongs to the parent.
  if (slot->owner_pid.load(std::memory_order_relaxed) != cached_pid()) return false;
  slot->depth.store(depth + 1, std::memory_order_relaxed);
  return true;
}

inline void mark_locked(fd_lock_slot *slot) {
  slot->owner.store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
  slot->owner_pid.store(cached_pid(), std::memory_order_relaxed);
  slot->depth.store(1, std::memory_order_relaxed);
}

}  // namespace

namespace {

// Waits up to `budget_ms` for another process to release byte 0, trying the
// lock again in short steps, so that a lock freed within the wait is taken
// within microseconds instead of at the wait's end. The steps grow from 10 us
// to 100 us, and to 1 ms once the wait has lasted 20 ms (a long hold then
// costs few attempts). True when the lock was taken; otherwise errno holds
// the last attempt's error.
bool wait_for_byte0(int fd, short type, uint32_t budget_ms) {
  const auto ns_now = [] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
  };
  const int64_t start = ns_now();
  const int64_t deadline = start + int64_t{budget_ms} * 1000000;
  long step_ns = 10000;
  for (;;) {
    const int64_t now = ns_now();
    if (now >= deadline) return false;
    timespec ts = {0, static_cast<long>(std::min<int64_t>(step_ns, deadline - now))};
    nanosleep(&ts, nullptr);
    step_ns = std::min(step_ns * 2, now - start < 20000000 ? 100000L : 1000000L);
    if (fcntl_byte0(fd, type) == 0 || errno == EINVAL || errno == ENOSYS) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EDEADLK) return false;
  }
}

// After a refused first attempt (its error in errno): true when the
// descriptor takes no locks (the lock then counts as held) or the lock was
// had within at most five waits of 1000 ms, each ended early when the other
// process lets go.
__attribute__((noinline)) bool lock_after_refusal(int fd, short type) {
  if (errno == EINVAL || errno == ENOSYS) return true;
  bool locked = false;
  for (int wait = 0; !locked && wait < 5; ++wait) {
    const int err = errno;
    if (err != EAGAIN && err != EACCES && err != EDEADLK) break;
    locked = wait_for_byte0(fd, type, 1000);
  }
  return locked;
}

}  // namespace

int kb_lock(int fd, int mode) {
  if (!lock_args_ok(fd, mode)) return -1;
  fd_lock_slot *slot = fd_lock_acquire(fd);
  if (!slot) return -1;
  if (lock_nested(slot)) return 0;

  const short type = mode == 0 ? F_WRLCK : F_RDLCK;
  if (fcntl_byte0(fd, type) != 0 && !lock_after_refusal(fd, type)) {
    // Any other error means the lock cannot be had at all: give up at once.
    kb_set_error(errno, KB_ERR_ERRNO);
    fd_lock_release(slot);
    return -1;
  }
  mark_locked(slot);
  return 0;
}

int kb_trylock(int fd, int mode) {
  if (!lock_args_ok(fd, mode)) return -1;
  fd_lock_slot *slot = fd_lock_acquire(fd);
  if (!slot) return -1;
  if (lock_nested(slot)) return 0;
  if (fcntl_byte0(fd, mode == 0 ? F_WRLCK : F_RDLCK) != 0) {
    kb_set_error(errno, KB_ERR_ERRNO);
    fd_lock_release(slot);
    return -1;
  }
  mark_locked(slot);
  return 0;
}

namespace {

// Releases one level of the calling thread's lock on fd; the outermost level
// also drops the fcntl lock. With `wait` a failing fcntl unlock is retried
// every second (only a descriptor that no longer takes locks ends the wait);
// without it the failure is recorded and the lock stays held. Inlined into
// each of its two callers.
[[gnu::always_inline]] inline int unlock_held(int fd, bool wait) {
  if (fd < 0) {
    kb_set_error(EBADF, KB_ERR_ERRNO);
    return -1;
  }
  fd_lock_slot *slot = fd_lock_find_held(fd);
  if (!slot) return 0;  // not locked by this thread: nothing to release

  const int depth = slot->depth.load(std::memory_order_relaxed);
  if (depth == 1) {
    if (wait) {
      while (fcntl_byte0(fd, F_UNLCK) != 0 && errno != EINVAL && errno != ENOSYS && errno != EBADF) kb_sleep_ms(1000);
    } else if (fcntl_byte0(fd, F_UNLCK) != 0) {
      kb_set_error(errno, KB_ERR_ERRNO);
      return -1;
    }
    slot->owner.store(0, std::memory_order_relaxed);
  }
  slot->depth.store(depth - 1, std::memory_order_relaxed);
  fd_lock_release(slot);
  return 0;
}

}  // namespace

int kb_unlock(int fd) { return unlock_held(fd, true); }

int kb_tryunlock(int fd) { return unlock_held(fd, false); }

// ---- Descriptor I/O ----------------------------------------------------------------

int kb_fsync(int fd) {
  const int r = fsync(fd);
  if (r != 0) kb_set_error(errno, KB_ERR_ERRNO);
  return r;
}

off_t kb_lseek(int fd, off_t offset, int whence) {
  const off_t r = lseek(fd, offset, whence);
  if (r < 0) kb_set_error(errno, KB_ERR_ERRNO);
  return r;
}

int kb_ftruncate(int fd, off_t length) {
  const off_t offset = kb_lseek(fd, 0, SEEK_CUR);
  const int r = ftruncate(fd, length);
  if (r != 0) {
    kb_set_error(errno, KB_ERR_ERRNO);
    return r;
  }
  if (offset >= 0 && length < offset) kb_lseek(fd, length, SEEK_SET);
  return r;
}

int kb_truncate(const char *path, off_t length) {
  const int fd = kb_open(path, O_RDWR | O_CLOEXEC, 0, 0);
  if (fd < 0) {
    kb_set_error(errno, KB_ERR_ERRNO);
    return -1;
  }
  const int r = kb_ftruncate(fd, length);
  const int err = errno;
  close(fd);
  errno = err;
  return r;
}

ssize_t kb_writev(int fd, const struct iovec *iov, int count) {
  const ssize_t r = writev(fd, iov, count);
  if (r < 0) kb_set_error(errno, KB_ERR_ERRNO);
  return r;
}

ssize_t kb_read_full(int fd, void *buf, size_t size) {
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      kb_set_error(errno, KB_ERR_ERRNO);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t kb_readv_full(int fd, const struct iovec *iov, int count) {
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    const ssize_t n = kb_read_full(fd, iov[i].iov_base, iov[i].iov_len);
    if (n < 0) return total > 0 ? total : n;
    total += n;
    if (static_cast<size_t>(n) < iov[i].iov_len) break;
  }
  return total;
}

// ---- The mount table ------------------------------------------------------------

namespace {

// The calling thread's mount record, its entry buffer and its conversion
// buffer, made on its first kb_getmntent.
struct mntent_state {
  kb_mntent record;
  struct mntent entry;
  char entry_buf[KB_CODESET_TMP_SIZE];
  char dir_buf[KB_CODESET_TMP_SIZE];
};

thread_local std::unique_ptr<mntent_state> t_mntent;

}  // namespace

FILE *kb_setmntent(const char *path, const char *mode) { return setmntent(path, mode); }

int kb_endmntent(FILE *stream) { return endmntent(stream); }

struct kb_mntent *kb_getmntent(FILE *stream) {
  if (!stream) return nullptr;
  if (!t_mntent) t_mntent = std::make_unique<mntent_state>();
  mntent_state &s = *t_mntent;
  struct mntent *e = getmntent_r(stream, &s.entry, s.entry_buf, sizeof s.entry_buf);
  if (!e) return nullptr;
  s.record.mnt_fsname = e->mnt_fsname;
  s.record.mnt_type = e->mnt_type;
  s.record.mnt_opts = e->mnt_opts;
  s.record.mnt_passno = e->mnt_passno;
  if (kb_to_mbts(s.dir_buf, e->mnt_dir, sizeof s.dir_buf, nullptr) == 0) {
    s.record.mnt_dir = s.dir_buf;
  } else {
    msg_print(84026, msg_code(AREA_QDX, SEV_CRITICAL, 0), MSG_STDERR, "Could not convert mount point to MBTS: %s\n",
              ARG_PATH, e->mnt_dir);
    s.record.mnt_dir = e->mnt_dir;
  }
  return &s.record;
}
