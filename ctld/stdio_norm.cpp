// The service output thread.

#include "stdio_norm.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "daemon.h"
#include "errarea.h"
#include "kbprint.h"
#include "kbsocket.h"
#include "kbstatus.h"
#include "kbthread.h"
#include "msgrec.h"
#include "rawlog.h"

namespace {

// Reading attempts for one line and the pause between them: a line that
// has not ended after about 90 ms is logged as far as it came.
constexpr int kReadAttempts = 10;
constexpr uint32_t kAttemptPauseMs = 10;
// Pause after a failed poll, so that a lasting failure does not spin.
constexpr uint32_t kPollRetryMs = 100;
// ctld_stop_stdio waits this many times this long for the thread to end.
constexpr int kJoinTries = 20;
constexpr uint32_t kJoinPauseMs = 100;
// Time the thread gives itself, once it has seen the stop flag, to empty the
// pipes: with the poll timeout before it and a partial line's wait after it,
// within the time ctld_stop_stdio waits.
constexpr std::chrono::milliseconds kFinalDrain{1300};

// ctld_read_line's errno for end of file.
constexpr int kEndOfFile = -1;

constexpr int kLineMsgCode = 50000;

const char *rec_text(const msgrec *rec) { return rec && rec->text ? rec->text : ""; }

// The error object of a failed read: end of file has no errno of its own.
msgrec *read_error(int err) {
  if (err == kEndOfFile) return msg_area_error_text(5, 5000, "End of file");
  return msg_area_error(1, err);
}

void report_thread_error(msgrec *err) {
  msg_print(133686, 12000, MSG_STDERR, "Unable to normalize logs in daemon.raw: %s", ARG_MSGREC, err);
}

int slot_flag(unsigned slot) { return (slot & 1U) ? MSG_STDOUT : MSG_STDERR; }

// One attempt of ctld_read_line: a non-blocking read to top the stream
// buffer up, then up to min(buffered, size - 1) bytes, through the first
// newline, into out. Bytes taken, or 0 with *err set.
size_t take_from_stream(ctld_stream *s, char *out, size_t size, int *err) {
  *err = 0;
  if (s->len < sizeof s->buf) {
    const ssize_t r = ::read(s->fd, s->buf + s->len, sizeof s->buf - s->len);
    if (r > 0) {
      s->len += static_cast<size_t>(r);
    } else if (r == 0) {
      // End of file is reported once everything buffered has been taken, so
      // that each buffered line still becomes a message of its own.
      if (s->len == 0) {
        *err = kEndOfFile;
        return 0;
      }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      *err = errno;
      return 0;
    }
  }
  if (s->len == 0) {
    *err = EAGAIN;
    return 0;
  }
  const size_t limit = std::min(s->len, size - 1);
  const void *nl = std::memchr(s->buf, '\n', limit);
  const size_t n = nl ? static_cast<size_t>(static_cast<const char *>(nl) - s->buf) + 1 : limit;
  std::memcpy(out, s->buf, n);
  out[n] = '\0';
  s->len -= n;
  std::memmove(s->buf, s->buf + n, s->len);
  return n;
}

// Bytes read from a pipe at once (small, so that a flooding pipe's chunk
// holds up a quiet pipe's line in the same poll pass only briefly), and the
// room for the raw lines of one batch (flushed early
// when the room left could not hold one more line).
constexpr size_t kChunkSize = 8 * 1024;
constexpr size_t kBatchSize = 256 * 1024;
constexpr size_t kLineRoom = RAWLINE_HEADER_SIZE + 24 + RAWLINE_BODY_SIZE;
// A partial line waits this long for its rest before it is logged as it
// stands: the reading attempts of ctld_read_line, 10 ms apart.
constexpr std::chrono::milliseconds kPartialWait{(kReadAttempts - 1) * kAttemptPauseMs};

using Clock = std::chrono::steady_clock;

// The raw lines of one pipe's pieces, written to the console stream under
// one lock in one write when msg_print would write nothing but that raw
// line for each; otherwise every piece goes through msg_print.
class LineBatch {
 public:
  explicit LineBatch(char *room) : buf_(room) {}

  void begin(int flag, const char *name) {
    flag_ = flag;
    name_ = name;
    stream_ = msg_raw_console_stream(flag);
    len_ = 0;
    header_len_ = 0;
  }

  // One piece of a line (its newline, when it has one, included).
  void add(const char *piece, size_t n) {
    char *line = buf_ + kBatchSize;  // a piece is a C string for msg_print
    if (stream_ && header_len_ == 0) start_header();
    if (!stream_) {
      memcpy(line, piece, n);
      line[n] = '\0';
      msg_print(0, kLineMsgCode, flag_, "%s: %s", ARG_TEXT, name_, ARG_TEXT, line);
      return;
    }
    if (kBatchSize - len_ < kLineRoom) flush();
    memcpy(line, piece, n);
    line[n] = '\0';
    msgarg args[2] = {{ARG_TEXT, const_cast<char *>(name_)}, {ARG_TEXT, line}};
    memcpy(buf_ + len_, header_, header_len_);
    const size_t rest = msg_raw_rest("%s: %s", 2, args, buf_ + len_ + header_len_,
                                     kBatchSize - len_ - header_len_);
    len_ += header_len_ + rest;
  }

  void flush() {
    if (stream_ && len_ > 0) msg_write_lines(stream_, buf_, len_);
    len_ = 0;
  }

 private:
  // The header all lines of the batch share (one thread, one message id and
  // code, one time); a header that could not be built sends the batch's
  // lines through msg_print.
  void start_header() {
    header_len_ = msg_raw_header(0, kLineMsgCode, static_cast<int64_t>(time(nullptr)), header_, sizeof header_);
    if (header_len_ == 0) stream_ = nullptr;
  }

  char *buf_;  // kBatchSize bytes of lines, then CTLD_LINE_SIZE for one piece
  size_t len_ = 0;
  char header_[RAWLINE_HEADER_SIZE];
  size_t header_len_ = 0;
  FILE *stream_ = nullptr;
  int flag_ = 0;
  const char *name_ = "";
};

// Length of the next piece at the front of n buffered bytes: through the
// first newline within CTLD_LINE_SIZE - 1 bytes, or that many bytes; 0 when
// the bytes are a partial line that may still grow.
size_t piece_length(const char *p, size_t n) {
  const size_t limit = std::min(n, CTLD_LINE_SIZE - 1);
  if (const void *nl = std::memchr(p, '\n', limit))
    return static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
  return limit == CTLD_LINE_SIZE - 1 ? limit : 0;
}

// Per-run state of the thread. Each pipe is read in chunks of up to 8 KB:
// every complete line (or 1023-byte piece) of a chunk is logged at once, the
// lines of one chunk in one batch; a partial line at the end stays in the
// pipe's stream buffer and waits up to 90 ms for its rest, without holding
// up the other pipes.
struct NormThread {
  ctld_stdio_info *info;
  pollfd *fds = nullptr;
  ctld_stream *streams = nullptr;
  Clock::time_point *partial_since = nullptr;  // per slot; when its partial line began
  char *chunk = nullptr;                       // kChunkSize bytes
  char *batch_room = nullptr;                  // kBatchSize + CTLD_LINE_SIZE bytes
  nfds_t nslots = 0;
  bool failed = false;

  const char *name_of(unsigned slot) const { return info->entries[slot / 2].name; }

  // Logs every piece at the front of p (n bytes); with `all` also a partial
  // rest. Returns the bytes left (a partial line).
  size_t log_pieces(unsigned slot, const char *p, size_t n, bool all) {
    LineBatch batch(batch_room);
    batch.begin(slot_flag(slot), name_of(slot));
    size_t at = 0;
    while (at < n) {
      size_t len = piece_length(p + at, n - at);
      if (len == 0) {
        if (!all) break;
        len = n - at;
      }
      batch.add(p + at, len);
      at += len;
    }
    batch.flush();
    return n - at;
  }

  // Keeps a partial line in the slot's stream buffer.
  void keep_partial(unsigned slot, const char *p, size_t n) {
    ctld_stream &s = streams[slot];
    if (n > 0 && s.len == 0) partial_since[slot] = Clock::now();
    if (p != s.buf) std::memmove(s.buf, p, n);
    s.len = n;
  }

  // Logs what a stream still buffers as it stands.
  void log_buffered(unsigned slot) {
    ctld_stream &s = streams[slot];
    if (s.len > 0) log_pieces(slot, s.buf, s.len, true);
    s.len = 0;
  }

  // Reports an error of one pipe and stops watching it; what it left
  // buffered is logged first. The other pipes keep being drained, so no
  // service ever blocks on a full pipe because of a neighbour's fault.
  void slot_failed(unsigned slot, msgrec *err) {
    failed = true;
    log_buffered(slot);
    report_thread_error(err);
    streams[slot].fd = -1;
    fds[slot].fd = -1;  // poll skips negative descriptors
  }

  // One read of up to a chunk from the slot's pipe, behind the partial line
  // it buffers; every whole line read is logged. 1 when bytes came, 0 when
  // the pipe was empty, -1 when it ended or failed (reported).
  int read_chunk(unsigned slot) {
    ctld_stream &s = streams[slot];
    std::memcpy(chunk, s.buf, s.len);
    const size_t had = s.len;
    ssize_t r;
    do {
      r = ::read(s.fd, chunk + had, kChunkSize - had);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (r <= 0) {
      // End of file or a read error: each buffered line is logged on its
      // own first, then the end is reported.
      const int err = r == 0 ? kEndOfFile : errno;
      slot_failed(slot, read_error(err));
      return -1;
    }
    const size_t n = had + static_cast<size_t>(r);
    const size_t left = log_pieces(slot, chunk, n, false);
    // A partial line that only grew keeps the time it began.
    if (left < n) s.len = 0;
    keep_partial(slot, chunk + n - left, left);
    return 1;
  }

  // Logs the partial lines whose wait is over, after one last look for
  // their rest; the time until the next partial's wait ends (or `idle`).
  std::chrono::milliseconds flush_partials(std::chrono::milliseconds idle) {
    const Clock::time_point now = Clock::now();
    std::chrono::milliseconds next = idle;
    for (unsigned k = 0; k < nslots; ++k) {
      if (streams[k].len == 0 || streams[k].fd < 0) continue;
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - partial_since[k]);
      if (waited >= kPartialWait) {
        if (read_chunk(k) < 0 || streams[k].len == 0) continue;
        waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - partial_since[k]);
        if (waited >= kPartialWait) {
          log_buffered(k);
          continue;
        }
      }
      next = std::min(next, kPartialWait - waited);
    }
    return next;
  }

  // At stop the services' write ends are still open (the daemon holds
  // them), so no end of file comes: every pipe is read until it is empty,
  // a chunk per pipe per round, until the time runs out; partial lines get
  // their wait too.
  void drain_at_stop() {
    const auto deadline = Clock::now() + kFinalDrain;
    while (Clock::now() < deadline) {
      bool more = false;
      for (unsigned k = 0; k < nslots; ++k)
        if (streams[k].fd >= 0 && read_chunk(k) > 0) more = true;
      if (more) continue;
      bool partials = false;
      for (unsigned k = 0; k < nslots; ++k) partials = partials || (streams[k].fd >= 0 && streams[k].len > 0);
      if (!partials) return;
      flush_partials(std::chrono::milliseconds(0));
      kb_sleep_ms(kAttemptPauseMs);
    }
    for (unsigned k = 0; k < nslots; ++k)
      if (streams[k].fd >= 0) log_buffered(k);
  }

  void run() {
    bool poll_reported = false;
    std::chrono::milliseconds timeout{CTLD_STDIO_POLL_MS};
    while (!info->stop.load(std::memory_order_relaxed)) {
      int n = kb_poll(fds, nslots, static_cast<int>(timeout.count()));
      if (n > 0) {
        // One chunk per ready pipe per pass: a busy service cannot starve
        // the others.
        for (unsigned k = 0; k < nslots && n > 0; ++k) {
          const short re = fds[k].revents;
          if (re == 0) continue;
          --n;
          if (re & POLLIN) {
            read_chunk(k);
          } else if (re & (POLLERR | POLLHUP | POLLNVAL)) {
            DPRINTF(3, "stdio_norm_thread error: fds[%u].revents=%d\n", k, static_cast<int>(re));
            slot_failed(k, msg_area_error_text(5, 5000, "IO error"));
          }
        }
      } else if (n < 0 && errno != EINTR) {
        const int err = errno;
        msgrec *rec = msg_area_error(1, err);
        DPRINTF(1, "poll error: %s\n", rec_text(rec));
        failed = true;
        if (!poll_reported) report_thread_error(rec);
        poll_reported = true;
        kb_sleep_ms(kPollRetryMs);
      }
      timeout = flush_partials(std::chrono::milliseconds(CTLD_STDIO_POLL_MS));
      if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
    }
  }
};

}  // namespace

int ctld_read_line(ctld_stream *stream, char *buf, size_t size) {
  if (stream == nullptr || buf == nullptr || size < 2) {
    errno = EINVAL;
    return -1;
  }
  buf[0] = '\0';
  char *out = buf;
  size_t room = size;
  bool taken = false;
  int err = EAGAIN;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) kb_sleep_ms(kAttemptPauseMs);
    const size_t n = take_from_stream(stream, out, room, &err);
    if (err == 0) {
      taken = true;
      if (out[n - 1] == '\n' || n + 1 == room) return 0;
      out += n;
      room -= n;
      continue;
    }
    if (err != EAGAIN || attempt == 0) break;
  }
  if (taken) return 0;
  errno = err;
  return -1;
}

int ctld_log_line(ctld_stream *stream, int flag, const char *name) {
  char line[CTLD_LINE_SIZE];
  if (ctld_read_line(stream, line, sizeof line) != 0) return -1;
  msg_print(0, kLineMsgCode, flag, "%s: %s", ARG_TEXT, name, ARG_TEXT, line);
  return 0;
}

msgrec *ctld_drain_stream(ctld_stream *stream, ctld_stdio_info *info, unsigned slot, unsigned count,
                          int *pending) {
  msgrec *err = nullptr;
  const char *name = info->entries[slot / 2].name;
  for (unsigned i = 0; i < count && !info->stop.load(std::memory_order_relaxed); ++i) {
    if (ctld_log_line(stream, slot_flag(slot), name) == 0) continue;
    if (errno != EAGAIN) err = read_error(errno);
    break;
  }
  if (stream->len > 0) *pending = 1;
  if (err) DPRINTF(1, "Unable to log message: %s\n", rec_text(err));
  return err;
}

int64_t stdio_norm_thread(void *arg) {
  auto *info = static_cast<ctld_stdio_info *>(arg);
  DPRINTF(3, "Started stdio_norm_thread: nentries=%u\n", info->count);
  NormThread t{info};
  t.nslots = 2 * static_cast<nfds_t>(info->count);
  // The arrays are made once; nothing is allocated per line.
  t.fds = static_cast<pollfd *>(std::calloc(t.nslots ? t.nslots : 1, sizeof(pollfd)));
  if (t.fds == nullptr) {
    msgrec *err = msg_area_error(1, errno);
    DPRINTF(3, "Unable to initialize poll fds: %s\n", rec_text(err));
    report_thread_error(err);
    t.failed = true;
  } else {
    for (unsigned i = 0; i < info->count; ++i) {
      t.fds[2 * i].fd = info->entries[i].stderr_fd;
      t.fds[2 * i + 1].fd = info->entries[i].stdout_fd;
      t.fds[2 * i].events = t.fds[2 * i + 1].events = POLLIN;
    }
    t.streams = static_cast<ctld_stream *>(std::calloc(t.nslots ? t.nslots : 1, sizeof(ctld_stream)));
    if (t.streams == nullptr && t.nslots != 0) {
      msgrec *err = msg_area_error(1, errno);
      DPRINTF(3, "Unable to initialize log stream array: %s\n", rec_text(err));
      report_thread_error(err);
      t.failed = true;
    } else {
      for (nfds_t k = 0; k < t.nslots; ++k) t.streams[k].fd = t.fds[k].fd;
      // The reading and writing buffers, made once like the arrays.
      t.partial_since = new (std::nothrow) Clock::time_point[t.nslots ? t.nslots : 1];
      t.chunk = static_cast<char *>(std::malloc(kChunkSize));
      t.batch_room = static_cast<char *>(std::malloc(kBatchSize + CTLD_LINE_SIZE));
      if (!t.partial_since || !t.chunk || !t.batch_room) {
        msgrec *err = msg_area_error(1, ENOMEM);
        DPRINTF(3, "Unable to initialize log stream array: %s\n", rec_text(err));
        report_thread_error(err);
        t.failed = true;
      } else {
        t.run();
        t.drain_at_stop();
      }
    }
  }
  delete[] t.partial_since;
  std::free(t.chunk);
  std::free(t.batch_room);
  std::free(t.streams);
  std::free(t.fds);
  DPRINTF(3, "Finished stdio_norm_thread\n");
  return t.failed ? 1 : 0;
}

int ctld_start_stdio_entries(KBThread **thread, ctld_stdio_info *info, const ctld_stdio_entry *entries,
                             unsigned count) {
  *thread = nullptr;
  info->stop.store(0, std::memory_order_relaxed);
  info->count = 0;
  info->entries = nullptr;
  msgrec *err = nullptr;
  if (count > 0) {
    info->entries = static_cast<ctld_stdio_entry *>(std::calloc(count, sizeof(ctld_stdio_entry)));
    if (info->entries == nullptr) err = msg_area_error(1, errno);
  }
  if (err == nullptr) {
    for (unsigned i = 0; i < count; ++i) {
      info->entries[i] = entries[i];
      // The reads must never block: the thread retries a partial line.
      if (entries[i].stdout_fd >= 0) fd_set_nonblocking(entries[i].stdout_fd);
      if (entries[i].stderr_fd >= 0) fd_set_nonblocking(entries[i].stderr_fd);
    }
    info->count = count;
    KBThread *t = kb_thread_create(stdio_norm_thread, info);
    if (t == nullptr || kb_thread_start(t) != 0) {
      char text[512];
      kb_errstr(text, sizeof text);
      err = msg_area_error_text(5, 5000, text);
      if (t) kb_thread_free(t);
    } else {
      *thread = t;
    }
  }
  if (err) {
    msg_print(133686, 52000, MSG_STDERR, "Unable to normalize logs in daemon.raw: %s", ARG_MSGREC, err);
    std::free(info->entries);
    info->entries = nullptr;
    info->count = 0;
    return -1;
  }
  return 0;
}

int ctld_start_stdio(KBThread **thread, ctld_stdio_info *info) {
  ctld_stdio_entry entries[CTLD_TABLE_SIZE];
  unsigned count = 0;
  for (ctld_daemon *d = ctld_daemons; d->name != nullptr && count < CTLD_TABLE_SIZE; ++d) {
    if (!ctld_has_pipes(d)) continue;
    entries[count++] = ctld_stdio_entry{d->name, d->pipes.out_read, d->pipes.err_read};
  }
  return ctld_start_stdio_entries(thread, info, entries, count);
}

void ctld_stop_stdio(KBThread *thread, ctld_stdio_info *info) {
  info->stop.store(1, std::memory_order_relaxed);
  bool joined = thread == nullptr;
  for (int i = 0; i < kJoinTries && thread != nullptr; ++i) {
    kb_sleep_ms(kJoinPauseMs);
    const kb_status st = kb_thread_tryjoin(thread, nullptr);
    if (st == KB_EBUSY) continue;
    joined = st == KB_OK;
    break;
  }
  if (thread) kb_thread_free(thread);
  // A thread that is still running reads the entries: they stay until the
  // process ends.
  if (!joined) return;
  std::free(info->entries);
  info->entries = nullptr;
  info->count = 0;
}
