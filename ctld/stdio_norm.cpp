// The service output thread.

#include "stdio_norm.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "console_relay.h"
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
// ctld_stop_stdio waits this many times this long for the thread to end:
// the thread's stop bound, with the poll timeout before it and a partial
// line's wait after it.
constexpr uint32_t kJoinPauseMs = 100;
constexpr int kJoinTries = (CTLD_STOP_BOUND_S + 2) * 1000 / static_cast<int>(kJoinPauseMs);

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
  msg_print(133686, sys_code(SEV_WARNING, 0), MSG_STDERR, "Unable to normalize logs in daemon.raw: %s", ARG_MSGREC,
            err);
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

// Room for the raw lines pending on one console stream (written early when
// the room left could not hold one more line), and the amount after which a
// flooding pipe's lines are written at the end of a poll pass. Writes of this
// size cost the kernel far less per byte than one write per slice.
constexpr size_t kBatchSize = 256 * 1024;
constexpr size_t kWriteAt = 128 * 1024;
// A partial line waits this long for its rest before it is logged as it
// stands: the reading attempts of ctld_read_line, 10 ms apart.
constexpr std::chrono::milliseconds kPartialWait{(kReadAttempts - 1) * kAttemptPauseMs};
constexpr size_t kNoLimit = static_cast<size_t>(-1);

using Clock = std::chrono::steady_clock;

// The part of a service's raw lines that is the same for every line: after
// the header, " <format length> %s: %s 2 0 <name length> <name> 0 ", which
// the line's own length, a blank, the line and "\n" follow. It is learnt once
// from the message writer's own builder, with two probe lines checked byte
// for byte; when they do not match, each line is built by that builder.
class ServiceForm {
 public:
  void learn(const char *name, char *scratch) {
    name_ = name;
    ok_ = false;
    const size_t n = rest_of(name, "", scratch);
    if (n < 3 || n - 3 > sizeof prefix_ || std::memcmp(scratch + n - 3, "0 \n", 3) != 0) return;
    len_ = n - 3;
    std::memcpy(prefix_, scratch, len_);
    ok_ = true;
    ok_ = probe("x\n", scratch) && probe("a b\tc", scratch);
  }

  const char *name() const { return name_; }

  // The bytes that follow the header for a piece of n bytes, into out (room
  // for max_rest bytes). As ARG_TEXT is written: up to a NUL, without its
  // newline (a piece holds at most one, at its end).
  size_t put(const char *piece, size_t n, char *out) const {
    if (!ok_) return slow_put(piece, strnlen(piece, n), out);
    std::memcpy(out, prefix_, len_);
    return len_ + put_tail(piece, strnlen(piece, n), out + len_);
  }

  // The constant part, when it could be learnt.
  bool fast() const { return ok_; }
  const char *prefix() const { return prefix_; }
  size_t prefix_length() const { return len_; }

  // What follows the constant part for a piece whose first v bytes hold no
  // NUL (v: the piece's length, or the offset of its first NUL).
  static size_t put_tail(const char *piece, size_t v, char *out) {
    if (v > 0 && piece[v - 1] == '\n') --v;
    char *w = std::to_chars(out, out + 8, v).ptr;
    *w++ = ' ';
    std::memcpy(w, piece, v);
    w += v;
    *w++ = '\n';
    return static_cast<size_t>(w - out);
  }

  static constexpr size_t kPrefixSize = 512;

  // Most bytes put writes for one piece.
  static constexpr size_t kMaxRest = 24 + RAWLINE_BODY_SIZE;

 private:
  static size_t rest_of(const char *name, const char *line, char *out) {
    msgarg args[2] = {{ARG_TEXT, const_cast<char *>(name)}, {ARG_TEXT, const_cast<char *>(line)}};
    return msg_raw_rest("%s: %s", 2, args, out, kMaxRest);
  }

  // scratch: room for two rests.
  bool probe(const char *line, char *scratch) const {
    const size_t n = rest_of(name_, line, scratch);
    char *fast = scratch + kMaxRest;
    const size_t m = put(line, std::strlen(line), fast);
    return n == m && std::memcmp(scratch, fast, n) == 0;
  }

  size_t slow_put(const char *piece, size_t n, char *out) const {
    char line[CTLD_LINE_SIZE];
    std::memcpy(line, piece, n);
    line[n] = '\0';
    return rest_of(name_, line, out);
  }

  const char *name_ = "";
  char prefix_[kPrefixSize];
  size_t len_ = 0;
  bool ok_ = false;
};

// The raw lines built for one console stream and not yet written, in the
// order they were logged. A flooding pipe's slices gather here over several
// poll passes, so that the file gets a few large writes in place of one per
// slice; every write still holds whole lines only.
struct PendingLines {
  char *buf = nullptr;  // kBatchSize bytes
  size_t len = 0;
  FILE *stream = nullptr;  // where the lines go
  bool urgent = false;     // holds a quiet pipe's line: written at the end of the pass

  void flush() {
    if (stream && len > 0) msg_write_lines(stream, buf, len);
    len = 0;
    urgent = false;
  }
};

// The raw lines of one pipe's pieces, added to the pending lines of their
// console stream when msg_print would write nothing but that raw line for
// each; otherwise every piece goes through msg_print (after the lines
// pending before it).
class LineBatch {
 public:
  explicit LineBatch(PendingLines *out) : out_(out) {}

  void begin(int flag, const ServiceForm *form) {
    flag_ = flag;
    form_ = form;
    stream_ = msg_raw_console_stream(flag);
    if (out_->stream != stream_) {
      out_->flush();
      out_->stream = stream_;
    }
    head_len_ = 0;
  }

  // One piece of a line (its newline, when it has one, included); v is its
  // length up to its first NUL.
  void add(const char *piece, size_t n, size_t v) {
    if (stream_ && head_len_ == 0) start_header();
    if (!stream_) {
      char line[CTLD_LINE_SIZE];
      memcpy(line, piece, n);
      line[n] = '\0';
      msg_print(0, kLineMsgCode, flag_, "%s: %s", ARG_TEXT, form_->name(), ARG_TEXT, line);
      return;
    }
    if (kBatchSize - out_->len < head_len_ + ServiceForm::kMaxRest) out_->flush();
    char *w = out_->buf + out_->len;
    memcpy(w, head_, head_len_);
    w += head_len_;
    w += form_->fast() ? ServiceForm::put_tail(piece, v, w) : form_->put(piece, n, w);
    out_->len = static_cast<size_t>(w - out_->buf);
  }

 private:
  // The header all lines of the batch share (one thread, one message id and
  // code, one time), followed by the service's constant part when it is
  // known; a header that could not be built sends the batch's lines through
  // msg_print, once what is pending has been written.
  void start_header() {
    head_len_ = msg_raw_header(0, kLineMsgCode, static_cast<int64_t>(time(nullptr)), head_, RAWLINE_HEADER_SIZE);
    if (head_len_ == 0) {
      out_->flush();
      stream_ = nullptr;
      return;
    }
    if (form_->fast()) {
      memcpy(head_ + head_len_, form_->prefix(), form_->prefix_length());
      head_len_ += form_->prefix_length();
    }
  }

  PendingLines *out_;
  char head_[RAWLINE_HEADER_SIZE + ServiceForm::kPrefixSize];
  size_t head_len_ = 0;
  FILE *stream_ = nullptr;
  int flag_ = 0;
  const ServiceForm *form_ = nullptr;
};

// Per-run state of the thread. Each pipe is read up to 64 KB at a time;
// its whole lines (or 1023-byte pieces) are logged at most 16 KB per poll
// pass, so that a flooding pipe holds up a quiet pipe's line only briefly. A
// quiet pipe's lines are written in the pass that logs them; a flood's go
// out once about 128 KB of them have gathered. A partial line at the end
// waits up to 90 ms for its rest, without holding up the other pipes.
struct NormThread {
  ctld_stdio_info *info;
  pollfd *fds = nullptr;
  ctld_pipe_input *inputs = nullptr;
  ServiceForm *forms = nullptr;                // per entry
  Clock::time_point *partial_since = nullptr;  // per slot; when its partial line began
  bool *waiting = nullptr;                     // per slot; a partial line waits for its rest
  char *batch_room = nullptr;                  // 2 * kBatchSize bytes
  PendingLines pending[2] = {};                // [0] standard error, [1] standard output
  nfds_t nslots = 0;
  bool failed = false;

  bool allocate() {
    const size_t slots = nslots ? nslots : 1;
    const size_t entries = info->count ? info->count : 1;
    inputs = new (std::nothrow) ctld_pipe_input[slots];
    forms = new (std::nothrow) ServiceForm[entries];
    partial_since = new (std::nothrow) Clock::time_point[slots];
    waiting = new (std::nothrow) bool[slots]();
    batch_room = static_cast<char *>(std::malloc(2 * kBatchSize));
    if (!inputs || !forms || !partial_since || !waiting || !batch_room) return false;
    for (unsigned i = 0; i < info->count; ++i) forms[i].learn(info->entries[i].name, batch_room);
    pending[0].buf = batch_room;
    pending[1].buf = batch_room + kBatchSize;
    return true;
  }

  void release() {
    delete[] inputs;
    delete[] forms;
    delete[] partial_since;
    delete[] waiting;
    std::free(batch_room);
  }

  // Writes the lines pending on both streams.
  void flush_all() {
    for (PendingLines &p : pending) p.flush();
  }

  // Logs the whole pieces at the front of the slot's input, up to `limit`
  // bytes of them (at least one); with `all` also a partial rest. The raw
  // lines join those pending on the slot's stream; the caller writes them.
  void log_pieces(unsigned slot, size_t limit, bool all) {
    LineBatch batch(&pending[slot & 1U]);
    batch.begin(slot_flag(slot), &forms[slot / 2]);
    ctld_pipe_input &in = inputs[slot];
    // The NULs of what this call can take are found in one pass, not line by
    // line: the pieces start within `limit` bytes and are shorter than a line.
    const char *start = in.front();
    const char *end =
        start +
        (limit >= in.buffered() - std::min(in.buffered(), CTLD_LINE_SIZE) ? in.buffered() : limit + CTLD_LINE_SIZE);
    const char *nul = static_cast<const char *>(std::memchr(start, '\0', static_cast<size_t>(end - start)));
    const char *piece;
    size_t len, done = 0;
    while (done < limit && in.next_piece(&piece, &len, all)) {
      if (nul && nul < piece)
        nul = static_cast<const char *>(std::memchr(piece, '\0', static_cast<size_t>(end - piece)));
      const size_t v = nul && nul < piece + len ? static_cast<size_t>(nul - piece) : len;
      batch.add(piece, len, v);
      done += len;
    }
    note_partial(slot);
  }

  // Starts the wait of a partial line that is all the slot holds now; a
  // partial line that only grew keeps the time it began.
  void note_partial(unsigned slot) {
    const ctld_pipe_input &in = inputs[slot];
    const bool only_partial = !in.empty() && !in.has_piece();
    if (only_partial && !waiting[slot]) partial_since[slot] = Clock::now();
    waiting[slot] = only_partial;
  }

  // Reports an error of one pipe and stops watching it; what it left
  // buffered is logged first. The other pipes keep being drained, so no
  // service ever blocks on a full pipe because of a neighbour's fault.
  void slot_failed(unsigned slot, msgrec *err) {
    failed = true;
    log_pieces(slot, kNoLimit, true);
    flush_all();
    report_thread_error(err);
    fds[slot].fd = -1;  // poll skips negative descriptors
    waiting[slot] = false;
  }

  // Reads the slot's pipe until it is empty or the input is full. 1 when
  // bytes came, 0 when none did, -1 when the pipe ended or failed (reported).
  int read_pipe(unsigned slot) {
    ctld_pipe_input &in = inputs[slot];
    bool got = false;
    for (;;) {
      size_t size = 0;
      char *room = in.room(&size);
      if (size == 0) break;
      ssize_t r;
      do {
        r = ::read(fds[slot].fd, room, size);
      } while (r < 0 && errno == EINTR);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r <= 0) {
        // End of file or a read error: each buffered line is logged on its
        // own first, then the end is reported.
        slot_failed(slot, read_error(r == 0 ? kEndOfFile : errno));
        return -1;
      }
      in.appended(static_cast<size_t>(r));
      got = true;
      if (static_cast<size_t>(r) < size) break;  // the pipe is empty
    }
    note_partial(slot);
    return got ? 1 : 0;
  }

  // Logs one slice of every slot that holds whole pieces; true when some
  // slot still holds more. The slots whose lines fit in one slice go first
  // and are written at once, so that a quiet service's line waits behind no
  // flood but the slice already under way. A flood's slices stay pending
  // until kWriteAt bytes of raw lines have gathered or their stream's
  // backlog ends: a flood on the other stream holds up none of them.
  bool log_slices() {
    bool more[2] = {false, false};  // per stream, as pending
    for (unsigned k = 0; k < nslots; ++k) {
      if (fds[k].fd < 0 || inputs[k].buffered() > CTLD_SLICE_SIZE || !inputs[k].has_piece()) continue;
      log_pieces(k, CTLD_SLICE_SIZE, false);
      pending[k & 1U].urgent = true;
      more[k & 1U] = more[k & 1U] || inputs[k].has_piece();
    }
    for (PendingLines &p : pending)
      if (p.urgent) p.flush();
    for (unsigned k = 0; k < nslots; ++k) {
      if (fds[k].fd < 0 || inputs[k].buffered() <= CTLD_SLICE_SIZE || !inputs[k].has_piece()) continue;
      log_pieces(k, CTLD_SLICE_SIZE, false);
      more[k & 1U] = more[k & 1U] || inputs[k].has_piece();
    }
    for (unsigned s = 0; s < 2; ++s)
      if (!more[s] || pending[s].len >= kWriteAt) pending[s].flush();
    return more[0] || more[1];
  }

  // Logs the partial lines whose wait is over, after one last look for
  // their rest; the time until the next partial's wait ends (or `idle`).
  std::chrono::milliseconds flush_partials(std::chrono::milliseconds idle) {
    std::chrono::milliseconds next = idle;
    for (unsigned k = 0; k < nslots; ++k) {
      if (!waiting[k] || fds[k].fd < 0) continue;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - partial_since[k]);
      if (waited < kPartialWait) {
        next = std::min(next, kPartialWait - waited);
        continue;
      }
      if (read_pipe(k) < 0) continue;
      // What came now is logged; a line still unended is logged as it stands.
      log_pieces(k, kNoLimit, false);
      if (waiting[k]) log_pieces(k, kNoLimit, true);
      pending[k & 1U].flush();
    }
    return next;
  }

  // At stop the services' write ends are still open (the daemon holds
  // them), so no end of file comes: every pipe is read until it is empty,
  // until the daemon's stop bound runs out; partial lines get their wait too.
  void drain_at_stop() {
    const auto deadline = Clock::now() + std::chrono::seconds(CTLD_STOP_BOUND_S);
    while (Clock::now() < deadline) {
      bool more = false;
      for (unsigned k = 0; k < nslots; ++k) {
        if (fds[k].fd < 0) continue;
        if (read_pipe(k) > 0) more = true;
        if (fds[k].fd >= 0 && inputs[k].has_piece()) log_pieces(k, kNoLimit, false);
      }
      flush_all();
      if (more) continue;
      bool partials = false;
      for (unsigned k = 0; k < nslots; ++k) partials = partials || (fds[k].fd >= 0 && waiting[k]);
      if (!partials) return;
      flush_partials(std::chrono::milliseconds(0));
      kb_sleep_ms(kAttemptPauseMs);
    }
    for (unsigned k = 0; k < nslots; ++k)
      if (fds[k].fd >= 0) log_pieces(k, kNoLimit, true);
    flush_all();
  }

  void run() {
    bool poll_reported = false;
    std::chrono::milliseconds timeout{CTLD_STDIO_POLL_MS};
    while (!info->stop.load(std::memory_order_relaxed)) {
      int n = kb_poll(fds, nslots, static_cast<int>(timeout.count()));
      if (n > 0) {
        for (unsigned k = 0; k < nslots && n > 0; ++k) {
          const short re = fds[k].revents;
          if (re == 0) continue;
          --n;
          if (re & POLLIN) {
            // A slot with a backlog is read again once that is logged.
            if (!inputs[k].has_piece()) read_pipe(k);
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
        flush_all();
        if (!poll_reported) report_thread_error(rec);
        poll_reported = true;
        kb_sleep_ms(kPollRetryMs);
      }
      // One slice per pipe per pass: a busy service cannot starve the
      // others, and a backlog makes the next poll only a look.
      const bool backlog = log_slices();
      timeout = flush_partials(std::chrono::milliseconds(CTLD_STDIO_POLL_MS));
      if (backlog)
        timeout = std::chrono::milliseconds(0);
      else if (timeout.count() < 1)
        timeout = std::chrono::milliseconds(1);
    }
    flush_all();
  }
};

}  // namespace

size_t ctld_piece_length(const char *p, size_t n) {
  const size_t limit = std::min(n, CTLD_LINE_SIZE - 1);
  if (const void *nl = std::memchr(p, '\n', limit)) return static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
  return limit == CTLD_LINE_SIZE - 1 ? limit : 0;
}

char *ctld_pipe_input::room(size_t *size) {
  if (begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // A partial line is shorter than a piece, so a full read always fits.
  *size = std::min(CTLD_READ_SIZE, kCapacity - end_);
  return buf_ + end_;
}

bool ctld_pipe_input::next_piece(const char **piece, size_t *len, bool all) {
  if (begin_ == end_) return false;
  size_t n = ctld_piece_length(buf_ + begin_, end_ - begin_);
  if (n == 0) {
    if (!all) return false;
    n = end_ - begin_;
  }
  *piece = buf_ + begin_;
  *len = n;
  begin_ += n;
  return true;
}

bool ctld_pipe_input::has_piece() const {
  return begin_ != end_ && ctld_piece_length(buf_ + begin_, end_ - begin_) != 0;
}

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

msgrec *ctld_drain_stream(ctld_stream *stream, ctld_stdio_info *info, unsigned slot, unsigned count, int *pending) {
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
  // The arrays and buffers are made once; nothing is allocated per line.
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
    if (!t.allocate()) {
      msgrec *err = msg_area_error(1, ENOMEM);
      DPRINTF(3, "Unable to initialize log stream array: %s\n", rec_text(err));
      report_thread_error(err);
      t.failed = true;
    } else {
      t.run();
      t.drain_at_stop();
    }
  }
  t.release();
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
    msg_print(133686, msg_code(AREA_QDX, SEV_WARNING, 0), MSG_STDERR, "Unable to normalize logs in daemon.raw: %s",
              ARG_MSGREC, err);
    std::free(info->entries);
    info->entries = nullptr;
    info->count = 0;
    return -1;
  }
  return 0;
}

int ctld_start_stdio(KBThread **thread, ctld_stdio_info *info) {
  // A console that stops taking lines must hold up neither this thread nor
  // the main thread's supervision.
  ctld_console_relay_start();
  ctld_stdio_entry entries[CTLD_TABLE_SIZE];
  unsigned count = 0;
  for (ctld_daemon *d = ctld_daemons; d->name != nullptr && count < CTLD_TABLE_SIZE; ++d) {
    if (!ctld_has_pipes(d)) continue;
    entries[count++] = ctld_stdio_entry{d->name, d->pipes.out_read, d->pipes.err_read};
  }
  return ctld_start_stdio_entries(thread, info, entries, count);
}

void ctld_stop_stdio(KBThread *thread, ctld_stdio_info *info) {
  const auto began = Clock::now();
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
  // The console gets what is left of the same bound.
  const auto spent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  ctld_console_relay_stop(static_cast<int>(std::max<long>(1, CTLD_STOP_BOUND_S - spent)));
  // A thread that is still running reads the entries: they stay until the
  // process ends.
  if (!joined) return;
  std::free(info->entries);
  info->entries = nullptr;
  info->count = 0;
}
