// The logging call, the log record and the writer.
//
// msg_print writes a console-only message at once (the fast path, no record)
// or builds a msgrec in the thread's ring and hands it to msg_write, which
// writes the console line, the raw line, the render-log line and the
// extra-log line as the message's flags and the output switches ask. Every
// line the writer writes holds the fcntl lock on byte 0 of its stream.
#include "msgrec.h"

#include <netdb.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "errarea.h"
#include "kbhostcache.h"
#include "kbenv.h"
#include "kbfilelock.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrender.h"
#include "rawlog.h"

std::atomic<int32_t> MsgID{0};

namespace {

// Process-wide state of the message module: written once by
// msg_module_init under its once-control, then only read.
struct msg_module_state {
  char *program;
  std::atomic<int32_t> pid;  // refreshed by msg_refresh_pid after a fork
  char host[256];
};

msg_module_state module;
KBOnce module_once = KB_ONCE_INIT;
// Set once msg_module_init has run, cleared by msg_module_cleanup: the
// logging call then skips the once-control.
std::atomic<bool> module_ready{false};

std::atomic<uint32_t> module_subid{0};
std::atomic<uint32_t> output_switches{0};
std::atomic<msg_output_hook_fn> output_hook{nullptr};
std::atomic<uint32_t> structured_console{0};
std::atomic<msg_text_hook_fn> text_hook{nullptr};
std::atomic<msg_event_hook_fn> event_hook{nullptr};
std::atomic<int> seq_counter{0};

constexpr int CONSOLE_FLAGS = MSG_STDOUT | MSG_STDERR;

// Thread, pid, sub-id and host of a record being stamped.
void msgrec_stamp_ids(msgrec *rec) {
  rec->thread = static_cast<uint32_t>((uintptr_t)pthread_self());
  rec->pid = static_cast<uint32_t>(module.pid);
  rec->subid = module_subid.load(std::memory_order_relaxed);
  memcpy(rec->host, module.host, sizeof rec->host);
}

const char *program_or_empty(const char *p) { return p ? p : ""; }

// Takes the host's canonical name straight from the resolver: the runtime's
// own resolver layer logs through this module and must not be used here.
void module_host_init(char *host, size_t size) {
  kb_strlcpy(host, "unknown", size);
  char name[256];
  if (gethostname(name, sizeof name) != 0) return;
  name[sizeof name - 1] = '\0';
  kb_strlcpy(host, name, size);

  // The system's resolver itself: the cached one logs through this module.
  const struct addrinfo hints = kb_canonical_hints();
  struct addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname && *res->ai_canonname) {
      kb_strlcpy(host, res->ai_canonname, size);
      kb_strlower(host);
    }
  }
  if (res) freeaddrinfo(res);
}

// Writes under the fcntl write lock on byte 0 of the stream's descriptor,
// flushing inside the lock so the whole line reaches the file while it is
// held. When the lock cannot be had the line is written without it.
__attribute__((format(printf, 2, 0))) int vfprintf_locked(FILE *stream, const char *format, va_list ap) {
  const int fd = fileno(stream);
  const bool held = fd >= 0 && kb_lock(fd, 0) == 0;
  const int n = kb_vfprintf(stream, format, ap);
  fflush(stream);
  if (held) kb_unlock(fd);
  return n;
}

// Decimal digits of a number, for joining into a line.
class Digits {
 public:
  explicit Digits(long v) {
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    char *p = buf_ + sizeof buf_;
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) *--p = '-';
    begin_ = p;
  }
  std::string_view view() const { return {begin_, static_cast<size_t>(buf_ + sizeof buf_ - begin_)}; }

 private:
  char buf_[24];
  const char *begin_;
};

// A line joined from its pieces, on the stack unless it is long, so that the
// writer hands each line to its stream in one call without formatting it.
class JoinedLine {
 public:
  JoinedLine(std::initializer_list<std::string_view> parts) : parts_(parts) {
    size_t need = 0;
    for (std::string_view p : parts) need += p.size();
    data_ = need <= sizeof local_ ? local_ : static_cast<char *>(malloc(need));
    if (!data_) return;
    for (std::string_view p : parts) {
      memcpy(data_ + len_, p.data(), p.size());
      len_ += p.size();
    }
  }
  ~JoinedLine() {
    if (data_ != local_) free(data_);
  }
  JoinedLine(const JoinedLine &) = delete;
  JoinedLine &operator=(const JoinedLine &) = delete;

  // The same bytes kb_fprintf would write for the pieces as "%s" arguments.
  void write(FILE *stream) const {
    if (data_) {
      kbprint_internal::write_converted(stream, data_, len_);
      return;
    }
    // Without memory for the joined line the pieces go out one by one.
    for (std::string_view p : parts_) kbprint_internal::write_converted(stream, p.data(), p.size());
  }

 private:
  std::initializer_list<std::string_view> parts_;
  char local_[4096];
  char *data_ = nullptr;
  size_t len_ = 0;
};

// Writes a line, under the fcntl write lock on byte 0 of the stream's
// descriptor when `locked`, as vfprintf_locked does.
void write_line(FILE *stream, bool locked, std::initializer_list<std::string_view> parts) {
  const JoinedLine line(parts);
  if (!locked) {
    line.write(stream);
    return;
  }
  const int fd = fileno(stream);
  const bool held = fd >= 0 && kb_lock(fd, 0) == 0;
  line.write(stream);
  fflush(stream);
  if (held) kb_unlock(fd);
}

// Console forms for a message with an id: "%d:%s: %s" or the text alone.
// `nl` is the writer's console-only path, which ends the line itself.
void write_console_text(int flags, int msgid, const char *program, const char *text, bool locked, bool nl) {
  const std::string_view end = nl ? "\n" : "";
  const bool with_id = msgid != 0;
  const bool force = MsgID.load(std::memory_order_relaxed) != 0;
  const Digits id(msgid);
  if (flags & MSG_STDOUT) {
    if (with_id && force)
      write_line(stdout, locked, {id.view(), ":", program, ": ", text, end});
    else
      write_line(stdout, locked, {text, with_id ? end : ""});
  }
  if (flags & MSG_STDERR) {
    if (with_id && (force || !(flags & MSG_NOID)))
      write_line(stderr, locked, {id.view(), ":", program, ": ", text, end});
    else
      write_line(stderr, locked, {text, with_id ? end : ""});
  }
}

// ---- The raw line without a record --------------------------------------------

// Raised after every change of what the constant header fields show (pid,
// sub-id, the module's state), so that each thread rebuilds its copy.
std::atomic<uint64_t> header_generation{1};

void header_changed() { header_generation.fetch_add(1, std::memory_order_release); }

// Fields 6 to 10 of a raw line's header (thread, pid, sub-id, host and
// program), which stay the same for every line a thread writes until the
// pid or the sub-id changes.
struct header_cache {
  uint64_t generation = 0;
  size_t len = 0;
  char text[RAWLINE_HEADER_SIZE];
};

thread_local header_cache t_header;

const header_cache &constant_header_fields() {
  header_cache &c = t_header;
  const uint64_t generation = header_generation.load(std::memory_order_acquire);
  if (c.generation == generation) return c;
  msgrec rec{};
  msgrec_stamp_ids(&rec);
  rec.program = module.program;
  c.len = rawline_header_fields(&rec, 6, 10, c.text, sizeof c.text);
  c.generation = generation;
  return c;
}

// What a raw line shows of a format, kept per thread for the formats it
// writes most: the argument count and the part of the line that follows the
// header up to the arguments, " <format length> <escaped format> <argc>".
// An entry is found by the format's address and taken only when its copy of
// the text is equal, so that a format at a reused address is never mistaken
// for the one before. The copy and the line's part share one allocation of
// the size they need.
constexpr size_t kCachedFormatMax = 512;
constexpr int kCachedFormats = 16;

struct cached_format {
  const char *address = nullptr;
  char *data = nullptr;  // the text's copy with its NUL, then the lead
  size_t text_len = 0;
  size_t lead_len = 0;
  size_t escaped_at = 0;   // where the escaped format starts in the lead
  size_t escaped_len = 0;  // its length: the line's format length
  int argc = 0;

  const char *text() const { return data; }
  const char *lead() const { return data + text_len + 1; }
  const char *escaped() const { return lead() + escaped_at; }
};

struct format_cache {
  cached_format entries[kCachedFormats];

  format_cache() = default;
  format_cache(const format_cache &) = delete;
  format_cache &operator=(const format_cache &) = delete;
  ~format_cache() {
    for (cached_format &e : entries) free(e.data);
  }
};

thread_local format_cache *t_formats = nullptr;
thread_local bool t_formats_freed = false;

// Frees the thread's format cache when the thread ends.
struct format_cache_owner {
  ~format_cache_owner() {
    delete t_formats;
    t_formats = nullptr;
    t_formats_freed = true;
  }
};
thread_local format_cache_owner t_formats_owner;

size_t format_slot(const char *format) {
  const auto a = reinterpret_cast<uintptr_t>(format);
  return static_cast<size_t>((a >> 3) ^ (a >> 11)) % kCachedFormats;
}

// Fills an entry for a format of len (below kCachedFormatMax) bytes; false,
// with the entry left empty, when memory runs out.
bool fill_format_entry(cached_format &e, const char *format, size_t len) {
  e.address = nullptr;
  // The escaped format (at most twice the text) never reaches its buffer's
  // end, so it is never cut.
  char escaped[2 * kCachedFormatMax];
  const size_t escaped_len = rawline_escaped_format(format, escaped, sizeof escaped);
  const int argc = std::max(format_arg_count(format), 0);
  const Digits flen(static_cast<long>(escaped_len));
  const Digits count(argc);
  const size_t escaped_at = 1 + flen.view().size() + 1;
  const size_t lead_len = escaped_at + escaped_len + 1 + count.view().size();
  char *data = static_cast<char *>(realloc(e.data, len + 1 + lead_len));
  if (!data) return false;  // the old allocation stays with the entry
  e.data = data;
  memcpy(data, format, len + 1);
  char *w = data + len + 1;
  *w++ = ' ';
  w = std::copy(flen.view().begin(), flen.view().end(), w);
  *w++ = ' ';
  w = std::copy(escaped, escaped + escaped_len, w);
  *w++ = ' ';
  std::copy(count.view().begin(), count.view().end(), w);
  e.text_len = len;
  e.lead_len = lead_len;
  e.escaped_at = escaped_at;
  e.escaped_len = escaped_len;
  e.argc = argc;
  e.address = format;
  return true;
}

// The thread's entry for format, filled when it holds another one; NULL for
// a format too long to keep (or a thread whose cache has gone, or no memory).
const cached_format *format_info(const char *format) {
  if (!t_formats) {
    if (t_formats_freed) return nullptr;
    (void)&t_formats_owner;  // made with the cache, so that it frees it
    t_formats = new format_cache;
  }
  cached_format &e = t_formats->entries[format_slot(format)];
  if (e.address == format && strcmp(e.text(), format) == 0) return &e;
  const size_t len = strlen(format);
  if (len >= kCachedFormatMax || !fill_format_entry(e, format, len)) return nullptr;
  return &e;
}

// The header msg_raw_header writes, for a caller that has run msg_init.
size_t raw_header(int msgid, int code, int64_t when, char *buf, size_t size);

// " <format length> <body>" as msg_raw_rest writes it, with the format's
// cached entry when it has one.
size_t raw_rest(const cached_format *cached, const char *format, int argc, msgarg *args, char *buf, size_t size);

// The header of the last raw line this thread built without a record: the
// next line with the same id, code and second (and the same constant
// fields) takes it as it is.
struct line_header_cache {
  uint64_t generation = 0;
  int msgid = 0;
  int code = 0;
  int64_t when = 0;
  size_t len = 0;
  char text[RAWLINE_HEADER_SIZE];
};

thread_local line_header_cache t_line_header;

// Rebuilds the thread's header for a line with this id, code and time.
void rebuild_line_header(line_header_cache &c, uint64_t generation, int msgid, int code, int64_t when);

// The thread's header for a line with this id, code and time, rebuilt when
// any of them or the constant fields changed; its len is 0 when the header
// would be cut.
const line_header_cache &line_header(int msgid, int code, int64_t when) {
  line_header_cache &c = t_line_header;
  const uint64_t generation = header_generation.load(std::memory_order_acquire);
  if (c.generation != generation || c.msgid != msgid || c.code != code || c.when != when)
    rebuild_line_header(c, generation, msgid, code, when);
  return c;
}

// Writes a finished line to a log stream as write_converted and fflush do.
// A stream that converts nothing and holds no buffered output gets the line
// in one write(2) of its own, without the stream's lock and buffer walk.
// `converts` is the stream's conversion test, made before the file lock is
// taken so that the lock is held no longer than the write needs.
void write_whole(FILE *stream, int fd, const char *line, size_t len, bool converts) {
  if (fd < 0 || converts || __fpending(stream) != 0) {
    kbprint_internal::write_converted(stream, line, len);
    fflush(stream);
    return;
  }
  while (len > 0) {
    const ssize_t n = write(fd, line, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed log write is not retried
    line += n;
    len -= static_cast<size_t>(n);
  }
}

// Most arguments a message may have to take the path without a record.
constexpr int kDirectArgs = 16;

// A message that goes to the raw log and nowhere else: no console, hook,
// render log or extra log wants it, so nothing needs its rendered text.
bool raw_log_only(int flags, const log_context *ctx) {
  if (!ctx->raw_log || ctx->render_log || (flags & CONSOLE_FLAGS) || !(flags & (MSG_RAWLOG | MSG_LOGONLY)) ||
      (flags & (MSG_EVENT | MSG_EVENT2)))
    return false;
  if (output_hook.load(std::memory_order_relaxed)) return false;
  return !((output_switches.load(std::memory_order_relaxed) & MSG_OUT_EXTRA) && ctx->extra_log);
}

// Writes a finished line to a log stream's descriptor fd under the fcntl
// lock on its byte 0; `converts` is the stream's conversion test.
void write_locked(FILE *stream, int fd, const char *line, size_t len, bool converts) {
  const bool held = fd >= 0 && kb_lock(fd, 0) == 0;
  write_whole(stream, fd, line, len, converts);
  if (held) kb_unlock(fd);
}

// The raw log's conversion test on the path without a record. That path is
// taken only while no render log is open, and write_converted then decides
// by the descriptor alone.
bool raw_log_converts(int fd) { return fd >= 0 && kb_fd_is_converted(fd) != 0; }

// The raw line of a message with a cached format, built in one pass into
// one buffer on the stack: the header and the format's part copied from the
// thread's caches, each argument formatted straight behind them. False, with
// nothing written, when the message needs the record path.
bool write_raw_cached(FILE *raw, const cached_format &f, int msgid, int code, va_list ap) {
  if (f.argc > kDirectArgs) return false;
  const line_header_cache &header = line_header(msgid, code, static_cast<int64_t>(::time(nullptr)));
  const size_t len = header.len;
  if (len == 0) return false;
  char line[RAWLINE_HEADER_SIZE + 24 + RAWLINE_BODY_SIZE];
  memcpy(line, header.text, len);
  memcpy(line + len, f.lead(), f.lead_len);
  // The body starts at the escaped format, as rawline_body_escaped's does.
  char *body = line + len + f.escaped_at;
  const size_t body_len = rawline_args_va(body, RAWLINE_BODY_SIZE, f.lead_len - f.escaped_at, f.argc, ap);
  if (body_len == 0) return false;
  const int fd = fileno(raw);
  write_locked(raw, fd, line, static_cast<size_t>(body - line) + body_len, raw_log_converts(fd));
  return true;
}

// The raw line of a message whose format is too long to cache, from an
// argument array; false as for write_raw_cached.
bool write_raw_uncached(FILE *raw, int msgid, int code, const char *format, va_list ap) {
  const int argc = std::max(format_arg_count(format), 0);
  if (argc > kDirectArgs) return false;
  msgarg args[kDirectArgs];
  va_list pairs;
  va_copy(pairs, ap);
  bool plain = true;
  for (int i = 0; i < argc && plain; ++i) {
    const int desc = va_arg(pairs, int);
    const void *value = va_arg(pairs, const void *);
    plain = value != nullptr && desc != ARG_MSGREC;
    args[i] = msgarg{static_cast<uint32_t>(desc), static_cast<char *>(const_cast<void *>(value))};
  }
  va_end(pairs);
  if (!plain) return false;

  char line[RAWLINE_HEADER_SIZE + 24 + RAWLINE_BODY_SIZE];
  size_t len = raw_header(msgid, code, static_cast<int64_t>(::time(nullptr)), line, RAWLINE_HEADER_SIZE);
  if (len == 0) return false;
  len += raw_rest(nullptr, format, argc, args, line + len, sizeof line - len);
  const int fd = fileno(raw);
  write_locked(raw, fd, line, len, raw_log_converts(fd));
  return true;
}

// Writes the raw line of the message straight from its arguments: no record,
// no copy of the format, program or values, no rendering; the bytes are
// those msg_write writes for the record. False, with nothing written, when
// the message needs the record path (a NULL value, a record as an argument,
// more than kDirectArgs arguments, a header that would be cut).
bool write_raw_direct(FILE *raw, int msgid, int code, const char *format, va_list ap) {
  const cached_format *cached = format_info(format);
  return cached ? write_raw_cached(raw, *cached, msgid, code, ap) : write_raw_uncached(raw, msgid, code, format, ap);
}

}  // namespace

// ---- Module state -----------------------------------------------------------

void msg_module_init(void) {
  module_subid.store(0, std::memory_order_relaxed);
  output_switches.store(0, std::memory_order_relaxed);
  output_hook.store(nullptr, std::memory_order_relaxed);

  char name[255];
  name[0] = '\0';
  kb_get_progname(name, sizeof name);
  module.program = xstrdup(name);
  module.pid = static_cast<int32_t>(getpid());
  module_host_init(module.host, sizeof module.host);

  if (kb_getenv("QDX_FORCE_MSG_ID")) MsgID.store(1, std::memory_order_relaxed);
  header_changed();
  kb_atexit(msg_module_cleanup);
  module_ready.store(true, std::memory_order_release);
}

void msg_refresh_pid(void) {
  if (module.pid.load(std::memory_order_relaxed) != 0) {
    module.pid.store(static_cast<int32_t>(getpid()), std::memory_order_relaxed);
    header_changed();
  }
}

void msg_module_cleanup(void) {
  module_ready.store(false, std::memory_order_relaxed);
  free(module.program);
  module.program = nullptr;
  module.pid = 0;
  memset(module.host, 0, sizeof module.host);
  module_subid.store(0, std::memory_order_relaxed);
  output_switches.store(0, std::memory_order_relaxed);
  output_hook.store(nullptr, std::memory_order_relaxed);
  header_changed();
  kb_once_reset(&module_once);
}

void msg_init(void) { kb_once(&module_once, msg_module_init); }

const char *msg_module_program(void) { return module.program; }

const char *msg_module_host(void) { return module.host; }

void msg_set_output_flags(uint32_t flags) { output_switches.store(flags, std::memory_order_relaxed); }

uint32_t msg_get_output_flags(void) { return output_switches.load(std::memory_order_relaxed); }

void msg_set_structured_console(uint32_t on) { structured_console.store(on, std::memory_order_relaxed); }

uint32_t msg_get_structured_console(void) { return structured_console.load(std::memory_order_relaxed); }

void msg_set_subid(uint32_t subid) {
  msg_init();
  module_subid.store(subid, std::memory_order_relaxed);
  header_changed();
}

void msg_set_output_hook(msg_output_hook_fn hook) { output_hook.store(hook, std::memory_order_relaxed); }

msg_text_hook_fn msg_set_text_hook(msg_text_hook_fn hook) {
  text_hook.store(hook, std::memory_order_relaxed);
  return hook;
}

void msg_call_text_hook(const char *text) {
  if (msg_text_hook_fn hook = text_hook.load(std::memory_order_relaxed)) hook(text);
}

void msg_set_event_hook(msg_event_hook_fn hook) { event_hook.store(hook, std::memory_order_relaxed); }

void kb_call_message_hook(int flags, msgrec *rec) {
  if (msg_event_hook_fn hook = event_hook.load(std::memory_order_relaxed)) hook(flags, rec);
}

int msg_next_seq(void) {
  int cur = seq_counter.load(std::memory_order_relaxed);
  int next;
  do {
    next = cur >= 63999 || cur < 0 ? 1 : cur + 1;
  } while (!seq_counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}

// ---- Records ----------------------------------------------------------------

msgrec *msgrec_alloc(void) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  const int size = tsd->ring_size > 0 ? tsd->ring_size : LIBLOCAL_MSGREC_RING_SIZE;
  int pos = tsd->ring_pos + 1;
  if (pos >= size || pos < 0) pos = 0;
  tsd->ring_pos = pos;
  msgrec *&slot = tsd->ring[pos];
  if (!slot)
    slot = static_cast<msgrec *>(xcalloc(1, sizeof(msgrec)));
  else
    msgrec_clear(slot);
  memset(slot, 0, sizeof *slot);
  return slot;
}

void msgrec_stamp(msgrec *rec) {
  msg_init();
  if (!rec) return;
  rec->time = static_cast<int64_t>(::time(nullptr));
  msgrec_stamp_ids(rec);
  free(rec->program);
  rec->program = xstrdup(program_or_empty(module.program));
}

void msgrec_clear(msgrec *rec) {
  if (!rec) return;
  free(rec->text);
  rec->text = nullptr;
  free(rec->program);
  rec->program = nullptr;
  structext_clear(&rec->message);
}

void msgrec_set_subid(msgrec *rec, uint32_t subid) {
  if (rec) rec->subid = subid;
}

msgrec *msgrec_build(int msgid, int code, const char *format, va_list ap) {
  msgrec *rec = msgrec_alloc();
  msgrec_stamp(rec);
  rec->message.msgid = msgid;
  rec->code = error_code_compose(code / 10000, (code / 1000) % 10, code % 1000);
  rec->message.form = xstrdup(format);
  const int argc = format_arg_count(format);
  rec->message.argc = argc > 0 ? argc : 0;
  if (argc > 0) msgargs_from_va(&rec->message, ap);
  rec->text = xstrdup(program_or_empty(structext_render(nullptr, &rec->message)));
  return rec;
}

msgrec *msg_report(int msgid, int code, const char *format, ...) {
  if (!format) return nullptr;
  va_list ap;
  va_start(ap, format);
  msgrec *rec = msgrec_build(msgid, code, format, ap);
  va_end(ap);
  return rec;
}

char *msg_text(int msgid, const char *locale, const char *format, ...) {
  if (!format) return nullptr;
  va_list ap;
  va_start(ap, format);
  char *text = msg_vrender(msgid, locale, format, ap);
  va_end(ap);
  return text;
}

msgrec *msgrec_from_structext(int code, const structext *st) {
  msgrec *rec = msgrec_alloc();
  msgrec_stamp(rec);
  rec->code = code;
  structext_copy(st, &rec->message);
  rec->text = xstrdup(program_or_empty(structext_render(nullptr, &rec->message)));
  return rec;
}

msgrec *msgrec_from_strtxt(int code, const char *strtxt) {
  if (!strtxt) return nullptr;
  structext *st = strtxt_parse(strtxt);
  if (!st) return nullptr;
  msgrec *rec = msgrec_from_structext(code, st);
  structext_clear(st);
  free(st);
  return rec;
}

msgrec *msgrec_from_idtext(int code, const char *idtext) {
  if (!idtext) return nullptr;
  const char *colon = strchr(idtext, ':');
  if (!colon) return nullptr;
  structext *st = structext_from_plain(colon + 1);
  if (!st) return nullptr;
  st->msgid = atoi(idtext);
  msgrec *rec = msgrec_from_structext(code, st);
  structext_clear(st);
  free(st);
  return rec;
}

msgrec *msgrec_from_error_pair(const error_pair *pair) {
  if (!pair) return nullptr;
  return msg_report(0, pair->code, "%s", ARG_TEXT, pair->text);
}

msgrec_textrec *msgrec_texts(const msgrec *rec, const char *locale) {
  if (!rec) return nullptr;
  auto *t = static_cast<msgrec_textrec *>(xcalloc(1, sizeof(msgrec_textrec)));
  snprintf(t->code, sizeof t->code, "%d", rec->code);
  snprintf(t->thread, sizeof t->thread, "%d", static_cast<int>(rec->thread));
  snprintf(t->pid, sizeof t->pid, "%d", static_cast<int>(rec->pid));
  snprintf(t->subid, sizeof t->subid, "%d", static_cast<int>(rec->subid));
  t->host = xstrdup(rec->host);
  t->program = xstrdup(program_or_empty(rec->program));
  t->msgid = static_cast<char *>(xmalloc(16));
  snprintf(t->msgid, 16, "%d", rec->message.msgid);
  const char *text = structext_render(locale, &rec->message);
  t->text = text ? text : program_or_empty(rec->text);
  return t;
}

void msgrec_texts_free(msgrec_textrec *texts) {
  if (!texts) return;
  free(texts->host);
  free(texts->program);
  free(texts->msgid);
  free(texts);
}

// ---- The logging call and the writer ----------------------------------------

int msg_print(int msgid, int code, int flags, const char *format, ...) {
  log_context *ctx = log_context_get();
  if (!module_ready.load(std::memory_order_acquire)) msg_init();
  if (!format) return 0;

  va_list ap;
  va_start(ap, format);
  if (text_hook.load(std::memory_order_relaxed)) {
    va_list copy;
    va_copy(copy, ap);
    msg_call_text_hook(msg_vrender(msgid, nullptr, format, copy));
    va_end(copy);
  }

  if (flags & MSG_LOG_OR_CONSOLE) {
    if (ctx->raw_log)
      flags = (flags & ~(CONSOLE_FLAGS | MSG_LOG_OR_CONSOLE)) | MSG_RAWLOG;
    else
      flags &= ~MSG_LOG_OR_CONSOLE;
  }

  constexpr int RECORD_FLAGS = MSG_RAWLOG | MSG_RENDER | MSG_EVENT | MSG_EVENT2 | MSG_LOGONLY;
  if (!structured_console.load(std::memory_order_relaxed) && !(flags & RECORD_FLAGS)) {
    if (flags & CONSOLE_FLAGS) {
      const char *text = msg_vrender(msgid, nullptr, format, ap);
      write_console_text(flags, msgid, program_or_empty(module.program), text ? text : "", false, false);
    }
    va_end(ap);
    return 0;
  }

  // A bare severity (0 to 5, or negative) becomes a code of that severity.
  if (code <= 5) {
    const long long scaled = static_cast<long long>(code) * 1000;
    if (scaled >= INT_MIN) code = static_cast<int>(scaled);
  }
  if (raw_log_only(flags, ctx) && write_raw_direct(ctx->raw_log, msgid, code, format, ap)) {
    va_end(ap);
    return 0;
  }
  msgrec *rec = msgrec_build(msgid, code, format, ap);
  va_end(ap);
  msg_write(flags, rec);
  msgrec_clear(rec);
  return 0;
}

int msg_fprintf_locked(FILE *stream, const char *format, ...) {
  if (!stream || !format) return -1;
  va_list ap;
  va_start(ap, format);
  const int n = vfprintf_locked(stream, format, ap);
  va_end(ap);
  return n;
}

void msg_write_extra(msgrec *rec) {
  FILE *extra = log_context_get()->extra_log;
  if (!extra || !rec) return;
  char line[RAWLINE_BODY_SIZE];
  const size_t n = extra_log_line(rec, (msg_get_output_flags() & MSG_OUT_IDS) != 0, line, sizeof line);
  write_line(extra, true, {std::string_view(line, n)});
}

void msg_write(int flags, msgrec *rec) {
  log_context *ctx = log_context_get();
  FILE *raw = ctx->raw_log;
  msg_init();
  if (!rec || !rec->message.form) return;

  const uint32_t out = output_switches.load(std::memory_order_relaxed);
  bool render_pending = ctx->render_log != nullptr;

  if ((out & MSG_OUT_EXTRA) && ctx->extra_log) {
    msg_write_extra(rec);
    if (flags == MSG_LOGONLY) return;
  }
  if ((out & MSG_OUT_TEE) && (flags & MSG_RAWLOG) && (flags & CONSOLE_FLAGS)) flags &= ~MSG_RAWLOG;
  if (flags & (MSG_EVENT | MSG_EVENT2)) kb_call_message_hook(flags, rec);

  const bool structured = structured_console.load(std::memory_order_relaxed) != 0;
  const int msgid = rec->message.msgid;
  const char *program = program_or_empty(rec->program);

  if (!structured && !(flags & (MSG_RAWLOG | MSG_RENDER | MSG_LOGONLY))) {
    const char *text = structext_render(nullptr, &rec->message);
    write_console_text(flags, msgid, program, text ? text : "", true, true);
    return;
  }

  if (msg_output_hook_fn hook = output_hook.load(std::memory_order_relaxed)) {
    hook(flags, rec);
    return;
  }

  const bool to_raw = (flags & (MSG_RAWLOG | MSG_LOGONLY)) && raw;
  const bool raw_console = structured && !(out & MSG_OUT_RENDERED) && (flags & CONSOLE_FLAGS);
  char header[RAWLINE_HEADER_SIZE];
  char body[RAWLINE_BODY_SIZE];
  int format_len = 0;
  size_t header_len = 0;
  size_t body_len = 0;
  if (to_raw || raw_console) {
    header_len = rawline_header(rec, header, sizeof header);
    format_len = rawline_body(rec, body, sizeof body);
    body_len = strlen(body);
  }
  // A raw line: header, " %d " of the format length, body.
  const Digits flen(format_len);
  const std::string_view header_text(header, header_len);
  const std::string_view body_text(body, body_len);
  if (raw_console) {
    if (flags & MSG_STDOUT) write_line(stdout, true, {header_text, " ", flen.view(), " ", body_text});
    if (flags & MSG_STDERR) write_line(stderr, true, {header_text, " ", flen.view(), " ", body_text});
  }
  if (!structured) {
    if ((out & MSG_OUT_RENDERED) && !(flags & (MSG_RAWLOG | MSG_LOGONLY))) render_pending = false;
    const char *text = program_or_empty(rec->text);
    if (flags & MSG_STDOUT) write_line(stdout, true, {text});
    if (flags & MSG_STDERR) {
      if ((flags & MSG_NOID) || msgid == 0)
        write_line(stderr, true, {text});
      else
        write_line(stderr, true, {Digits(msgid).view(), ":", program, ":", text});
    }
  }
  if (to_raw) write_line(raw, true, {header_text, " ", flen.view(), " ", body_text});

  if (render_pending && ctx->render_log) {
    char line[RAWLINE_BODY_SIZE];
    const size_t n = render_log_line(rec, (out & MSG_OUT_IDS) != 0, line, sizeof line);
    write_line(ctx->render_log, true, {std::string_view(line, n)});
  }
}

// ---- Raw lines for writers of many lines ------------------------------------

size_t msg_raw_header(int msgid, int code, int64_t when, char *buf, size_t size) {
  msg_init();
  return raw_header(msgid, code, when, buf, size);
}

namespace {

void rebuild_line_header(line_header_cache &c, uint64_t generation, int msgid, int code, int64_t when) {
  msgrec rec;  // only what header fields 1 to 5, 11 and 12 show
  rec.message.msgid = msgid;
  rec.code = error_code_compose(code / 10000, (code / 1000) % 10, code % 1000);
  rec.time = when;
  const header_cache &constant = constant_header_fields();
  size_t len = rawline_header_fields(&rec, 1, 5, c.text, sizeof c.text);
  if (len + constant.len < sizeof c.text) {
    memcpy(c.text + len, constant.text, constant.len);
    len += constant.len;
    len += rawline_header_fields(&rec, 11, 12, c.text + len, sizeof c.text - len);
  } else {
    len = sizeof c.text;
  }
  // A header that filled the buffer may have been cut.
  c.len = len + 1 < sizeof c.text ? len : 0;
  c.generation = generation;
  c.msgid = msgid;
  c.code = code;
  c.when = when;
}

size_t raw_header(int msgid, int code, int64_t when, char *buf, size_t size) {
  if (!buf || size < RAWLINE_HEADER_SIZE) return 0;
  const line_header_cache &c = line_header(msgid, code, when);
  memcpy(buf, c.text, c.len);
  return c.len;
}

}  // namespace

size_t msg_raw_rest(const char *format, int argc, msgarg *args, char *buf, size_t size) {
  if (!format) return 0;
  return raw_rest(format_info(format), format, argc, args, buf, size);
}

namespace {

size_t raw_rest(const cached_format *cached, const char *format, int argc, msgarg *args, char *buf, size_t size) {
  if (!buf || size < 24 + RAWLINE_BODY_SIZE) return 0;
  msgarg *ptrs[kDirectArgs];
  if (argc > kDirectArgs) return 0;
  for (int i = 0; i < argc; ++i) ptrs[i] = &args[i];
  if (cached) {
    // The format length is the escaped text's, known before the body.
    const Digits flen(static_cast<long>(cached->escaped_len));
    size_t len = 0;
    buf[len++] = ' ';
    memcpy(buf + len, flen.view().data(), flen.view().size());
    len += flen.view().size();
    buf[len++] = ' ';
    const size_t body = rawline_body_escaped(cached->escaped(), cached->escaped_len, argc, argc > 0 ? ptrs : nullptr,
                                             buf + len, RAWLINE_BODY_SIZE);
    if (body) return len + body;
  }
  const structext st{0, const_cast<char *>(format), argc, argc > 0 ? ptrs : nullptr};
  // The format length (the format with each newline as backslash and n, a
  // final such pair left out) is worked out first for a short format, so
  // that the body goes straight behind it; the builder's own count checks it.
  const size_t flen_raw = strlen(format);
  if (flen_raw < 4096) {
    size_t escaped = flen_raw;
    for (const char *p = format; (p = strchr(p, '\n')); ++p) ++escaped;
    const bool pair_at_end =
        flen_raw > 0 &&
        (format[flen_raw - 1] == '\n' || (flen_raw > 1 && format[flen_raw - 2] == '\\' && format[flen_raw - 1] == 'n'));
    const size_t flen_guess = escaped > 2 && pair_at_end ? escaped - 2 : escaped;
    const Digits guess(static_cast<long>(flen_guess));
    size_t len = 0;
    buf[len++] = ' ';
    memcpy(buf + len, guess.view().data(), guess.view().size());
    len += guess.view().size();
    buf[len++] = ' ';
    const int format_len = rawline_body_of(&st, buf + len, RAWLINE_BODY_SIZE);
    if (static_cast<size_t>(format_len) == flen_guess) return len + strlen(buf + len);
  }
  // Otherwise the body goes behind room for the format length, which is
  // known only once the body is built, and then moves up to it.
  char *body = buf + 24;
  const int format_len = rawline_body_of(&st, body, RAWLINE_BODY_SIZE);
  const size_t body_len = strlen(body);
  const Digits flen(format_len);
  size_t len = 0;
  buf[len++] = ' ';
  memcpy(buf + len, flen.view().data(), flen.view().size());
  len += flen.view().size();
  buf[len++] = ' ';
  memmove(buf + len, body, body_len);
  return len + body_len;
}

}  // namespace

FILE *msg_raw_console_stream(int flags) {
  msg_init();
  if (flags != MSG_STDOUT && flags != MSG_STDERR) return nullptr;
  if (!structured_console.load(std::memory_order_relaxed)) return nullptr;
  const uint32_t out = output_switches.load(std::memory_order_relaxed);
  if (out & MSG_OUT_RENDERED) return nullptr;
  const log_context *ctx = log_context_get();
  if (ctx->render_log || ((out & MSG_OUT_EXTRA) && ctx->extra_log)) return nullptr;
  if (output_hook.load(std::memory_order_relaxed) || text_hook.load(std::memory_order_relaxed)) return nullptr;
  FILE *stream = flags == MSG_STDOUT ? stdout : stderr;
  return kbprint_internal::stream_converts(stream) ? nullptr : stream;
}

void msg_write_lines(FILE *stream, const char *lines, size_t len) {
  if (!stream || !lines || len == 0) return;
  // The conversion test is made before the lock is taken, so that the lock
  // is held no longer than the write needs.
  write_locked(stream, fileno(stream), lines, len, kbprint_internal::stream_converts(stream));
}
