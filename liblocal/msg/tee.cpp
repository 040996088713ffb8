// Standard-output redirect and tee.
//
// The tee puts the write end of a pipe on descriptors 1 and 2; its thread
// copies what arrives into the tee file and to the earlier standard output.
// Setup and termination run under the tee mutex; the thread never takes it.
#include "kbtee.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kbfilelock.h"
#include "kbfiles.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstatus.h"
#include "kbthread.h"

namespace {

constexpr kb_status TEE_BUSY = 12;      // kb_thread_tryjoin: still running
constexpr kb_status TEE_NOTHREAD = 78;  // kb_thread_tryjoin: not started or already joined
constexpr kb_status TEE_EINTR = 30;
constexpr uint32_t SETUP_WAIT_MS = 60000;
constexpr uint32_t DRAIN_WAIT_MS = 10000;
constexpr uint32_t POLL_MS = 10;
constexpr size_t PIECE_SIZE = 4096;

KBOnce tee_once = KB_ONCE_INIT;
KBMutex *tee_mutex = nullptr;

// Guarded by the tee mutex; atomic because the thread reads the saved
// standard error once at its start.
std::atomic<int> pipe_write{-1};
std::atomic<int> saved_stdout{-1};
std::atomic<int> saved_stderr{-1};
KBThread *tee_thread = nullptr;
pid_t tee_pid = 0;  // process that started tee_thread

std::atomic<int> tee_running{0};
std::atomic<int> tee_discard{0};

void tee_module_cleanup() {
  if (tee_mutex != nullptr) kb_mutex_free(tee_mutex);
  tee_mutex = nullptr;
  kb_once_reset(&tee_once);
}

void tee_module_init() {
  tee_mutex = kb_mutex_create();
  if (tee_mutex == nullptr) kb_module_fatal("Failed to create tee mutex: %s.\n");
  kb_atexit(tee_module_cleanup);
}

const char *status_text(kb_status st) { return kb_strerror(kb_status_to_errno(st)); }

// The thread's last error as text (for the once-control, which reports no
// status of its own).
const char *lasterr_text(char *buf, size_t size) { return kb_errstr(buf, size); }

// Moves a descriptor that landed on 0, 1 or 2 above them (close-on-exec), so
// that the standard descriptors are never mistaken for the tee's own.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

int dup_above_std(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Flushes the process's standard streams so that text written before a
// descriptor change reaches the place it was written for.
void flush_std_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
}

// Opens the file of a redirect or tee named by path: through the safe
// opener, or a character device (a terminal, /dev/null); never a symbolic
// link, FIFO or file with other links. The descriptor or -1.
int open_output(const char *path, int *created) {
  int fd = kb_open_safe(path, O_WRONLY | O_APPEND, 0644, created);
  if (fd >= 0 || errno != EINVAL) return fd;
  fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  const int fl = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Restores the descriptors, closes the pipe and frees the record after a
// failed setup.
void undo_setup(tee_params *params) {
  restore_standard_file_descriptors();
  close_pipe_write();
  tee_params_free(params);
}

// In a forked child the parent's tee thread does not exist: the child puts
// its descriptors back and forgets the thread, neither joining nor cancelling
// it.
void drop_foreign_tee() {
  if (tee_thread == nullptr || tee_pid == getpid()) return;
  restore_standard_file_descriptors();
  close_pipe_write();
  tee_thread = nullptr;
  tee_running.store(0, std::memory_order_relaxed);
}

// The exit list's entry.
void terminate_at_exit() { terminate_stdfds_tee(); }

// A tee file descriptor that setup was given is owned by the setup: closed
// on every way that does not hand it to the thread.
int setup_locked(const char *path, int file_fd, int created, kb_thread_start_fn body) {
  drop_foreign_tee();
  if (tee_thread != nullptr) {
    DPRINTF(2, "setup_stdfds_tee_ovr: the tee is already running\n");
    if (file_fd >= 0) kb_closefd(file_fd);
    return -1;
  }
  auto *params = static_cast<tee_params *>(std::calloc(1, sizeof(tee_params)));
  if (params == nullptr) {
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to allocate the thread parameters\n");
    if (file_fd >= 0) kb_closefd(file_fd);
    return -1;
  }
  params->read_fd = -1;
  params->stdout_dup = -1;
  params->file_fd = file_fd;
  params->file_created = created;
  if (init_thread_params(path, params) != 0) {
    undo_setup(params);
    return -1;
  }

  // Notices of failed steps are written after the descriptors are back, so
  // that none goes into a pipe that nobody reads.
  flush_std_streams();
  if (dup2(pipe_write.load(std::memory_order_relaxed), STDERR_FILENO) < 0) {
    const int err = errno;
    undo_setup(params);
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to clone stderr descriptor, error: '%s'\n", kb_strerror(err));
    return -1;
  }
  if (dup2(pipe_write.load(std::memory_order_relaxed), STDOUT_FILENO) < 0) {
    const int err = errno;
    undo_setup(params);
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to clone stdout descriptor error: '%s'\n", kb_strerror(err));
    return -1;
  }
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  KBThread *thread = body != nullptr ? kb_thread_create(body, params) : nullptr;
  if (thread == nullptr) {
    undo_setup(params);
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to create pipe output thread\n");
    return -1;
  }
  const kb_status start = kb_thread_start(thread);
  if (start != 0) {
    kb_thread_free(thread);
    undo_setup(params);
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to start pipe output thread, error: '%s'\n", status_text(start));
    return -1;
  }
  // From here on the thread owns the record.
  tee_thread = thread;
  tee_pid = getpid();

  kb_status st = TEE_BUSY;
  uint32_t waited = 0;
  int64_t exit_value = 0;
  while (tee_running.load(std::memory_order_relaxed) == 0) {
    st = kb_thread_tryjoin(thread, &exit_value);
    if (st != TEE_BUSY || waited >= SETUP_WAIT_MS) break;
    kb_sleep_ms(POLL_MS);
    waited += POLL_MS;
  }
  if (tee_running.load(std::memory_order_relaxed) != 0) return 0;

  restore_standard_file_descriptors();
  close_pipe_write();
  if (st != 0 && st != TEE_NOTHREAD) {
    if (st == TEE_BUSY && waited >= SETUP_WAIT_MS)
      DPRINTF(2, "setup_stdfds_tee_ovr: pipe output thread will be terminated due to thread timeout\n");
    else
      DPRINTF(2, "setup_stdfds_tee_ovr: pipe output thread will be terminated due to thread failure at startup\n");
    // The cancelled thread stays known until terminate_stdfds_tee frees it.
    const kb_status cst = kb_thread_cancel(thread);
    if (cst != 0) DPRINTF(2, "setup_stdfds_tee_ovr: failed to cancel pipe thread, error: '%s'\n", status_text(cst));
  } else {
    DPRINTF(2, "setup_stdfds_tee_ovr: pipe output thread has exited prematurely\n");
    // The thread has ended and been joined: nothing is left to wait for.
    if (kb_thread_free(thread) == 0) tee_thread = nullptr;
  }
  return -1;
}

// ---- The tee thread ----------------------------------------------------------

// Cancellation clean-up of the record. A cancelled copy to the earlier
// standard output may leave bytes in its stream; they are dropped so that
// closing it cannot block on a reader that has gone.
void params_cancel_cleanup(void *arg) {
  auto *params = static_cast<tee_params *>(arg);
  if (params->stdout_copy != nullptr) __fpurge(params->stdout_copy);
  tee_params_free(params);
}

// The thread's own notices go to a stream over a copy of the saved standard
// error, never into the pipe that the thread drains.
void notices_close(void *arg) {
  auto *fp = static_cast<FILE *>(arg);
  if (dfhandle_thread_level() == fp) dfforget_thread_level();
  __fpurge(fp);
  std::fclose(fp);
}

FILE *notices_open() {
  const int fd = dup_above_std(saved_stderr.load(std::memory_order_relaxed));
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    ::close(fd);
    return nullptr;
  }
  std::setvbuf(fp, nullptr, _IONBF, 0);
  return fp;
}

// Cancellation is allowed only while the thread waits: in the pipe read, the
// stagger and the copy to the earlier standard output (which may block on a
// reader that stopped). Elsewhere the thread may hold the file lock or locks
// inside the runtime that a cancelled holder would never release.
class CancelWindow {
 public:
  CancelWindow() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_); }
  ~CancelWindow() { pthread_setcancelstate(old_, nullptr); }
  CancelWindow(const CancelWindow &) = delete;
  CancelWindow &operator=(const CancelWindow &) = delete;

 private:
  int old_ = PTHREAD_CANCEL_DISABLE;
};

void write_piece(tee_params *params, const char *buf, size_t len, uint64_t count) {
  const int fd = fileno(params->tee_file);
  const bool locked = kb_lock(fd, 0) == 0;
  bool ok = std::fwrite(buf, 1, len, params->tee_file) == len;
  // Flushed while the lock is held, so that the piece lands whole.
  if (ok && (count < 100 || count % 100 == 0)) ok = std::fflush(params->tee_file) == 0;
  const int file_err = errno;
  if (locked) kb_unlock(fd);
  if (!ok) DPRINTF(2, "tee_output_thread: Failed to write to file, error: '%s'\n", kb_strerror(file_err));

  int out_err = 0;
  {
    CancelWindow window;
    ok = std::fwrite(buf, 1, len, params->stdout_copy) == len;
    if (ok) ok = std::fflush(params->stdout_copy) == 0;
    out_err = errno;
  }
  if (!ok) DPRINTF(2, "tee_output_thread: Failed to write to stdout stream, error: '%s'\n", kb_strerror(out_err));
}

// Opens both streams and copies the pipe until the end of input; 0 at the end
// of input, else 2.
int64_t tee_copy(tee_params *params) {
  // The file handed over at setup, else opened here; either way through the
  // safe opener, and a new file is UTF-8 without conversion.
  if (params->file_fd < 0) params->file_fd = open_output(params->path, &params->file_created);
  if (params->file_fd >= 0) {
    params->tee_file = kb_fdopen(params->file_fd, "a");
    if (params->tee_file != nullptr) {
      params->file_fd = -1;
      if (params->file_created) kb_stream_noconv(params->tee_file);
    }
  }
  if (params->tee_file == nullptr) {
    const int err = errno;
    DPRINTF(2, "tee_output_thread: Failed to open the tee file '%s', error: '%s'\n",
            params->path != nullptr ? params->path : "", kb_strerror(err));
    return 2;
  }
  params->stdout_copy = kb_fdopen(params->stdout_dup, "w");
  if (params->stdout_copy == nullptr) {
    const int err = errno;
    DPRINTF(2, "tee_output_thread: Failed to open the tee stdout stream, error: '%s'\n", kb_strerror(err));
    return 2;
  }
  // One lock attempt makes the file-lock module set itself up now, before
  // setup puts terminate_stdfds_tee on the exit list: the exit list runs the
  // newest entry first, so the tee is stopped before that module is torn down.
  const int fd = fileno(params->tee_file);
  if (kb_trylock(fd, 0) == 0) kb_tryunlock(fd);
  tee_mark_running();

  char buf[PIECE_SIZE];
  uint64_t count = 0;
  for (;;) {
    ssize_t n;
    {
      CancelWindow window;
      n = ::read(params->read_fd, buf, sizeof buf);
    }
    if (n == 0) {
      DPRINTF(3, "tee_output_thread: hit EOF, exiting the thread\n");
      return 0;
    }
    if (n < 0) {
      const int err = errno;
      DPRINTF(2, "tee_output_thread: Failed to read from pipe, error: '%s'\n", kb_strerror(err));
      if (err == EBADF) return 2;
      kb_status st;
      {
        CancelWindow window;
        st = tee_stagger();
      }
      if (st != 0) {
        char text[KB_LASTERR_TEXT_SIZE];
        DPRINTF(2, "tee_output_thread: Failed to stagger the thread, error: '%s'\n", kb_errstr(text, sizeof text));
        if (st == TEE_EINTR) return 2;
      }
      continue;
    }
    if (tee_discard.load(std::memory_order_relaxed) != 0) continue;
    write_piece(params, buf, static_cast<size_t>(n), count++);
  }
}

}  // namespace

// ---- Redirect ------------------------------------------------------------------

int redirect_stdio(const char *path) {
  if (fileno(stderr) < 0) return fileno(stderr);
  const int fd = open_output(path, nullptr);
  if (fd < 0) return fd;
  return redirect_stdio_fd(fd);
}

int redirect_stdio_fd(int fd) {
  const int err_fd = fileno(stderr);
  if (err_fd < 0) {
    if (fd >= 0) kb_closefd(fd);
    return err_fd;
  }
  if (fd < 0) return fd;
  flush_std_streams();
  // dup2 replaces each descriptor in one step, so no other thread's open can
  // take the number in between.
  if (fd != err_fd) {
    const int rc = dup2(fd, err_fd);
    const int err = errno;
    kb_closefd(fd);
    if (rc < 0) {
      errno = err;
      return -1;
    }
  }
  const int out_fd = fileno(stdout);
  if (out_fd < 0) return out_fd;
  if (out_fd != err_fd && dup2(err_fd, out_fd) < 0) return -1;
  const int in_fd = fileno(stdin);
  if (in_fd < 0) return in_fd;
  if (in_fd != err_fd && dup2(err_fd, in_fd) < 0) return -1;
  // The C library ignores a switch to line buffering without a buffer once a
  // stream has been used; giving it buffers makes the switch take effect.
  static char stderr_buf[BUFSIZ];
  static char stdout_buf[BUFSIZ];
  std::setvbuf(stderr, stderr_buf, _IOLBF, sizeof stderr_buf);
  return std::setvbuf(stdout, stdout_buf, _IOLBF, sizeof stdout_buf);
}

// ---- Setup and termination -------------------------------------------------------

int init_thread_params(const char *path, tee_params *params) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    DPRINTF(2, "init_thread_params: failed to create pipe, error: '%s'\n", kb_strerror(errno));
    return -1;
  }
  params->read_fd = lift_fd(fds[0]);
  pipe_write.store(lift_fd(fds[1]), std::memory_order_relaxed);
  if (params->read_fd < 0 || pipe_write.load(std::memory_order_relaxed) < 0) {
    DPRINTF(2, "init_thread_params: failed to create pipe, error: '%s'\n", kb_strerror(errno));
    return -1;
  }
  saved_stdout.store(dup_above_std(STDOUT_FILENO), std::memory_order_relaxed);
  if (saved_stdout.load(std::memory_order_relaxed) < 0) {
    DPRINTF(2, "init_thread_params: failed to obtain stdout reference, error: '%s'\n", kb_strerror(errno));
    return -1;
  }
  params->stdout_dup = dup_above_std(saved_stdout.load(std::memory_order_relaxed));
  if (params->stdout_dup < 0) {
    DPRINTF(2, "init_thread_params: failed to duplicate stdout reference, error: '%s'\n", kb_strerror(errno));
    return -1;
  }
  saved_stderr.store(dup_above_std(STDERR_FILENO), std::memory_order_relaxed);
  if (saved_stderr.load(std::memory_order_relaxed) < 0) {
    DPRINTF(2, "init_thread_params: failed to obtain stderr reference, error: '%s'\n", kb_strerror(errno));
    return -1;
  }
  if (path != nullptr) {
    params->path = strdup(path);
    if (params->path == nullptr) {
      DPRINTF(2, "init_thread_params: failed to create clone the output file name\n");
      return -1;
    }
  }
  return 0;
}

namespace {

int setup_tee(const char *path, int file_fd, int created, kb_thread_start_fn body) {
  if (kb_once(&tee_once, tee_module_init) != 0) {
    if (file_fd >= 0) kb_closefd(file_fd);
    char text[KB_LASTERR_TEXT_SIZE];
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to initialize mutex: '%s'\n", lasterr_text(text, sizeof text));
    return -1;
  }
  const int lrc = kb_mutex_lock(tee_mutex);
  if (lrc != 0) {
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to lock mutex: '%s'\n", status_text(lrc));
    if (file_fd >= 0) kb_closefd(file_fd);
    return -1;
  }
  int result = setup_locked(path, file_fd, created, body);
  // One registration is enough: the newest is moved to the head of the list.
  kb_atexit_remove(terminate_at_exit);
  const int arc = kb_atexit(terminate_at_exit);
  if (arc != 0)
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to setup cleanup routine execution at the exit, error: '%s'\n",
            status_text(arc));
  const int urc = kb_mutex_unlock(tee_mutex);
  if (urc != 0) {
    DPRINTF(2, "setup_stdfds_tee_ovr: failed to unlock mutex: '%s'\n", status_text(urc));
    result = -1;
  }
  return result;
}

}  // namespace

int setup_stdfds_tee_ovr(const char *path, kb_thread_start_fn body) { return setup_tee(path, -1, 0, body); }

int setup_stdfds_tee(const char *path) { return setup_tee(path, -1, 0, tee_output_thread); }

int setup_stdfds_tee_fd(const char *path, int fd, int created) {
  return setup_tee(path, fd, created, tee_output_thread);
}

int64_t tee_output_thread(void *arg) {
  auto *params = static_cast<tee_params *>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  FILE *notices = notices_open();
  if (notices == nullptr) {
    tee_params_free(params);
    return 2;
  }
  dfopen_use_existing_thread_filehndl(notices);
  int64_t result = 2;
  pthread_cleanup_push(notices_close, notices);
  pthread_cleanup_push(params_cancel_cleanup, params);
  result = tee_copy(params);
  pthread_cleanup_pop(0);
  tee_params_free(params);
  pthread_cleanup_pop(1);
  return result;
}

int terminate_stdfds_tee(void) {
  if (kb_once(&tee_once, tee_module_init) != 0) {
    char text[KB_LASTERR_TEXT_SIZE];
    DPRINTF(2, "terminate_stdfds_tee: failed to initialize mutex: '%s'\n", lasterr_text(text, sizeof text));
    return -1;
  }
  const int lrc = kb_mutex_lock(tee_mutex);
  if (lrc != 0) {
    DPRINTF(2, "terminate_stdfds_tee: failed to lock mutex: '%s'\n", status_text(lrc));
    return -1;
  }
  int result = 0;
  drop_foreign_tee();
  if (tee_thread != nullptr) {
    flush_std_streams();
    restore_standard_file_descriptors();
    bool cancelled = false;
    int64_t exit_value = 0;
    kb_status st = kb_thread_tryjoin(tee_thread, &exit_value);
    if (st == TEE_BUSY) {
      // Without a writer left the thread reads the end of input and ends.
      close_pipe_write();
      uint32_t waited = 0;
      while (st == TEE_BUSY && waited < DRAIN_WAIT_MS) {
        kb_sleep_ms(POLL_MS);
        waited += POLL_MS;
        st = kb_thread_tryjoin(tee_thread, &exit_value);
      }
      if (st != 0 && st != TEE_NOTHREAD) {
        if (st == TEE_BUSY)
          DPRINTF(2, "terminate_stdfds_tee: pipe output thread will be terminated due to timeout at shutdown\n");
        else
          DPRINTF(2, "terminate_stdfds_tee: pipe output thread will be terminated due to failure at shutdown\n");
        const kb_status cst = kb_thread_cancel(tee_thread);
        if (cst != 0) DPRINTF(2, "terminate_stdfds_tee: failed to cancel pipe thread, error: '%s'\n", status_text(cst));
        cancelled = true;
      }
    }
    if (kb_thread_free(tee_thread) == 0) {
      tee_thread = nullptr;
      tee_running.store(0, std::memory_order_relaxed);
      if (cancelled) result = -1;
    } else {
      result = -1;
    }
  }
  close_pipe_write();
  for (std::atomic<int> *saved : {&saved_stdout, &saved_stderr}) {
    const int fd = saved->exchange(-1, std::memory_order_relaxed);
    if (fd >= 0) kb_closefd(fd);
  }
  const int urc = kb_mutex_unlock(tee_mutex);
  if (urc != 0) {
    DPRINTF(2, "terminate_stdfds_tee: failed to unlock mutex: '%s'\n", status_text(urc));
    result = -1;
  }
  return result;
}

// ---- Helpers -----------------------------------------------------------------------

void restore_standard_file_descriptors(void) {
  if (tee_dup2(saved_stdout.load(std::memory_order_relaxed), STDOUT_FILENO, 1) == 0)
    saved_stdout.store(-1, std::memory_order_relaxed);
  else
    DPRINTF(2,
            "restore_standard_file_descriptors: failed to clone the stdout descriptor to the original value on "
            "termination, error: '%s'\n",
            kb_strerror(errno));
  if (tee_dup2(saved_stderr.load(std::memory_order_relaxed), STDERR_FILENO, 1) == 0)
    saved_stderr.store(-1, std::memory_order_relaxed);
  else
    DPRINTF(2,
            "restore_standard_file_descriptors: failed to clone the stderr descriptor to the original value on "
            "termination, error: '%s'\n",
            kb_strerror(errno));
}

void close_pipe_write(void) {
  const int fd = pipe_write.load(std::memory_order_relaxed);
  if (fd < 0) return;
  if (kb_closefd(fd) == 0)
    pipe_write.store(-1, std::memory_order_relaxed);
  else
    DPRINTF(2, "close_pipe_write: failed to close the pipe writing descriptor, error: '%s'\n", kb_strerror(errno));
}

int tee_dup2(int source, int target, int close_source) {
  if (source < 0 || target < 0) return 0;
  if (dup2(source, target) < 0) return -1;
  if (close_source != 0 && source != target) return kb_closefd(source);
  return 0;
}

void tee_params_free(tee_params *params) {
  if (params == nullptr) return;
  if (params->read_fd >= 0) kb_closefd(params->read_fd);
  if (params->file_fd >= 0) kb_closefd(params->file_fd);
  std::free(params->path);
  if (params->tee_file != nullptr) kb_fclose(params->tee_file);
  if (params->stdout_copy != nullptr)
    kb_fclose(params->stdout_copy);
  else if (params->stdout_dup >= 0)
    kb_closefd(params->stdout_dup);
  std::free(params);
}

kb_status tee_stagger(void) {
  kb_thread_testcancel();
  return kb_sleep_ms(1000);
}

void tee_discard_on(void) { tee_discard.store(1, std::memory_order_relaxed); }

void tee_discard_off(void) { tee_discard.store(0, std::memory_order_relaxed); }

void tee_mark_running(void) { tee_running.store(1, std::memory_order_relaxed); }
