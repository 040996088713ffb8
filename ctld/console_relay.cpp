// The console relay of a foreground run.

#include "console_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kbthread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from a relay pipe at once; also the longest line kept whole
// (a longer one is passed on in pieces of this size).
constexpr size_t kReadSize = 64 * 1024;
constexpr int kPollMs = 200;

// Lines waiting for the console, oldest first, in one buffer made at start.
class LineQueue {
 public:
  bool init(size_t capacity) {
    buf_ = static_cast<char *>(std::malloc(capacity));
    cap_ = capacity;
    return buf_ != nullptr;
  }
  ~LineQueue() { std::free(buf_); }

  // Appends a whole line; false (nothing appended) when it does not fit.
  bool push(const char *line, size_t n) {
    if (cap_ - (tail_ - head_) < n) return false;
    if (cap_ - tail_ < n) {
      std::memmove(buf_, buf_ + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    std::memcpy(buf_ + tail_, line, n);
    tail_ += n;
    return true;
  }
  const char *front() const { return buf_ + head_; }
  size_t size() const { return tail_ - head_; }
  void pop(size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }

 private:
  char *buf_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// One console and the standard descriptors that write to it.
struct Channel {
  int std_fds[2] = {-1, -1};
  int nstd = 0;
  int relay_read = -1;  // the relay pipe's read end (non-blocking)
  int console = -1;     // the console, written without blocking
  bool is_socket = false;
  bool gone = false;  // the console's reader went away: lines are let go
  int saved = -1;     // the console as the descriptor had it, for the restore
  LineQueue queue;
  char pending[kReadSize];  // the start of a line not yet ended
  size_t pending_len = 0;
  uint64_t unreported = 0;  // lines dropped since the last notice
};

struct Relay {
  Channel channels[2];
  int count = 0;
  KBThread *thread = nullptr;
  std::atomic<int> stop{0};
  std::atomic<int64_t> stop_deadline_ms{0};
  std::atomic<uint64_t> dropped{0};
  bool leftover = false;  // set by the thread: the final flush gave up
};

Relay *relay = nullptr;
uint64_t dropped_after_stop = 0;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A descriptor of the console that never blocks, without changing the mode
// of the description others share: a new description of the same pipe,
// FIFO or terminal, or for a socket the descriptor itself (written with
// MSG_DONTWAIT). -1 when neither can be had.
int nonblocking_console(int fd, const struct stat &st, bool *is_socket) {
  *is_socket = S_ISSOCK(st.st_mode);
  if (*is_socket) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int nb = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (nb < 0) return -1;
  struct stat again;
  if (fstat(nb, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    close(nb);
    return -1;
  }
  return nb;
}

// Counts a dropped line; the notice of the drops goes out once the queue
// takes lines again.
void drop_line(Channel &c) {
  ++c.unreported;
  relay->dropped.fetch_add(1, std::memory_order_relaxed);
}

// The notice of lines dropped since the last one, once the queue has room
// for it; false while it has none.
bool queue_notice(Channel &c) {
  if (c.unreported == 0) return true;
  char notice[96];
  const int len = snprintf(notice, sizeof notice, "pemoctld: %llu console lines dropped\n",
                           static_cast<unsigned long long>(c.unreported));
  if (len <= 0 || !c.queue.push(notice, static_cast<size_t>(len))) return false;
  c.unreported = 0;
  return true;
}

void queue_line(Channel &c, const char *line, size_t n) {
  if (c.gone) return;
  if (!queue_notice(c) || !c.queue.push(line, n)) drop_line(c);
}

// Cuts what was read into lines for the queue; the start of a line that has
// not ended waits in pending (a line longer than that goes on in pieces).
void take_bytes(Channel &c, const char *p, size_t n) {
  while (n > 0) {
    const void *nl = std::memchr(p, '\n', n);
    const size_t part = nl ? static_cast<size_t>(static_cast<const char *>(nl) - p) + 1 : n;
    const size_t room = sizeof c.pending - c.pending_len;
    const size_t take = std::min(part, room);
    std::memcpy(c.pending + c.pending_len, p, take);
    c.pending_len += take;
    p += take;
    n -= take;
    if ((nl && take == part) || c.pending_len == sizeof c.pending) {
      queue_line(c, c.pending, c.pending_len);
      c.pending_len = 0;
    }
  }
}

// Reads the relay pipe until it is empty; true when bytes came.
bool read_relay(Channel &c, char *buf) {
  bool got = false;
  for (;;) {
    const ssize_t r = read(c.relay_read, buf, kReadSize);
    if (r > 0) {
      take_bytes(c, buf, static_cast<size_t>(r));
      got = true;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return got;
  }
}

// Writes from the queue until the console takes no more; true when it took
// something.
bool write_console(Channel &c) {
  bool wrote = false;
  while (c.queue.size() > 0) {
    const size_t n = std::min(c.queue.size(), kReadSize);
    const ssize_t w = c.is_socket ? send(c.console, c.queue.front(), n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : write(c.console, c.queue.front(), n);
    if (w > 0) {
      c.queue.pop(static_cast<size_t>(w));
      wrote = true;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A console that is gone takes nothing more: what waits is let go.
    c.queue.pop(c.queue.size());
    c.gone = true;
    break;
  }
  return wrote;
}

bool all_written() {
  for (int i = 0; i < relay->count; ++i) {
    const Channel &c = relay->channels[i];
    if (!c.gone && (c.queue.size() > 0 || c.pending_len > 0 || c.unreported > 0)) return false;
  }
  return true;
}

int64_t relay_thread(void *) {
  // Signals are the main thread's: they end its sleeps.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  char *buf = static_cast<char *>(std::malloc(kReadSize));
  if (!buf) return 1;
  int64_t last_progress = now_ms();
  for (;;) {
    pollfd fds[4];
    nfds_t n = 0;
    for (int i = 0; i < relay->count; ++i) {
      Channel &c = relay->channels[i];
      fds[n++] = {c.relay_read, POLLIN, 0};
      // A console is watched only while lines wait for it.
      fds[n++] = {c.queue.size() > 0 && !c.gone ? c.console : -1, POLLOUT, 0};
    }
    poll(fds, n, kPollMs);
    const bool stopping = relay->stop.load(std::memory_order_acquire) != 0;
    bool progress = false;
    for (int i = 0; i < relay->count; ++i) {
      Channel &c = relay->channels[i];
      read_relay(c, buf);
      // At the stop the last line counts as ended.
      if (stopping && c.pending_len > 0) {
        queue_line(c, c.pending, c.pending_len);
        c.pending_len = 0;
      }
      if (write_console(c)) progress = true;
      if (!c.gone) queue_notice(c);
    }
    const int64_t now = now_ms();
    if (progress) last_progress = now;
    if (!stopping) continue;
    if (all_written()) break;
    if (now >= relay->stop_deadline_ms.load(std::memory_order_relaxed) ||
        now - last_progress >= CTLD_CONSOLE_STALL_S * 1000) {
      relay->leftover = true;
      break;
    }
  }
  std::free(buf);
  return 0;
}

// Points the channel's standard descriptors at a new relay pipe.
bool open_channel(Channel &c, int fd, const struct stat &st) {
  c.console = nonblocking_console(fd, st, &c.is_socket);
  if (c.console < 0) return false;
  c.saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int p[2];
  if (c.saved < 0 || !c.queue.init(CTLD_CONSOLE_QUEUE_SIZE) || pipe2(p, O_CLOEXEC) != 0) return false;
  c.relay_read = p[0];
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  // A larger pipe takes a burst without a round through the thread.
  fcntl(p[1], F_SETPIPE_SZ, 1024 * 1024);
  bool ok = true;
  for (int i = 0; i < c.nstd; ++i) ok = ok && dup2(p[1], c.std_fds[i]) >= 0;
  close(p[1]);
  return ok;
}

void close_channel(Channel &c) {
  for (int fd : {c.relay_read, c.console, c.saved})
    if (fd >= 0) close(fd);
  c.relay_read = c.console = c.saved = -1;
}

// Puts the standard descriptors back on their console, or on /dev/null.
void restore_channel(Channel &c, bool to_console) {
  const int null_fd = to_console ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int target = to_console ? c.saved : null_fd;
  for (int i = 0; i < c.nstd && target >= 0; ++i) dup2(target, c.std_fds[i]);
  if (null_fd >= 0) close(null_fd);
}

}  // namespace

int ctld_console_relay_start(void) {
  if (relay) return 1;
  struct stat st[2];
  bool want[2];
  for (int i = 0; i < 2; ++i) want[i] = fstat(i + 1, &st[i]) == 0 && !S_ISREG(st[i].st_mode);
  if (!want[0] && !want[1]) return 0;
  auto *r = new Relay;
  relay = r;
  // Standard output and error on one console share one channel, so that
  // their lines keep their order.
  const bool shared = want[0] && want[1] && st[0].st_dev == st[1].st_dev && st[0].st_ino == st[1].st_ino;
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    if (!want[i] || (shared && i == 1)) continue;
    Channel &c = r->channels[r->count];
    c.std_fds[c.nstd++] = i + 1;
    if (shared) c.std_fds[c.nstd++] = 2;
    ok = open_channel(c, i + 1, st[i]);
    ++r->count;
  }
  if (ok) {
    r->thread = kb_thread_create(relay_thread, nullptr);
    ok = r->thread && kb_thread_start(r->thread) == 0;
  }
  if (!ok) {
    for (int i = 0; i < r->count; ++i) {
      if (r->channels[i].saved >= 0) restore_channel(r->channels[i], true);
      close_channel(r->channels[i]);
    }
    if (r->thread) kb_thread_free(r->thread);
    relay = nullptr;
    delete r;
    return 0;
  }
  return 1;
}

void ctld_console_relay_stop(int seconds) {
  if (!relay) return;
  relay->stop_deadline_ms.store(now_ms() + static_cast<int64_t>(seconds) * 1000, std::memory_order_relaxed);
  relay->stop.store(1, std::memory_order_release);
  kb_thread_join(relay->thread, nullptr);
  kb_thread_free(relay->thread);
  for (int i = 0; i < relay->count; ++i) {
    restore_channel(relay->channels[i], !relay->leftover);
    close_channel(relay->channels[i]);
  }
  // The counter stays readable; the rest goes.
  Relay *done = relay;
  relay = nullptr;
  dropped_after_stop = done->dropped.load();
  delete done;
}

int ctld_console_fd(int std_fd) {
  if (!relay) return std_fd;
  for (int i = 0; i < relay->count; ++i) {
    const Channel &c = relay->channels[i];
    for (int k = 0; k < c.nstd; ++k)
      if (c.std_fds[k] == std_fd) return c.saved;
  }
  return std_fd;
}

uint64_t ctld_console_dropped(void) {
  return relay ? relay->dropped.load(std::memory_order_relaxed) : dropped_after_stop;
}
