// Debug output: the level printers, the debug line with its time stamp and
// level tag, the error/notice/diagnostic/debug/strict printers and the
// process and thread debug files.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "errarea.h"
#include "kbcodeset.h"
#include "kbenv.h"
#include "kbfiles.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "msgrender.h"

std::atomic<int> Debug{0};
std::atomic<uint32_t> Trace{0};

namespace {

constexpr size_t kTagSize = 261;
constexpr size_t kStampSize = 620;
constexpr size_t kPrefixSize = 955;
constexpr int kDebugCode = 50000;

std::atomic<int> g_stamp{1};

// Program name used in the level tag, taken once and kept.
char g_progname[256];
std::atomic<int> g_progname_state{0};  // 0 empty, 1 being filled, 2 ready

// Process debug stream; shared by all threads without a lock.
std::atomic<FILE *> g_proc_stream{nullptr};
std::atomic<int> g_proc_adopted{0};

// The program name, or "(pid %d)" while none is known.
const char *progname_into(char *buf, size_t size) {
  kb_get_progname(buf, size);
  return buf;
}

const char *cached_progname(char *scratch, size_t size) {
  if (g_progname_state.load(std::memory_order_acquire) == 2) return g_progname;
  int expected = 0;
  if (g_progname_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    progname_into(g_progname, 255);
    g_progname_state.store(2, std::memory_order_release);
    return g_progname;
  }
  // Another thread (or this one, re-entered) is filling the cache.
  return progname_into(scratch, size < 255 ? size : 255);
}

// Frees an allocated text when the scope ends.
struct FreeText {
  char *p = nullptr;
  ~FreeText() { std::free(p); }
};

// The caller's text formatted on its own: on the stack when it fits, on the
// heap otherwise. get() is NULL when formatting fails.
class FormattedText {
 public:
  FormattedText(const char *format, va_list ap) {
    if (format != nullptr) {
      const int n = render_internal::vformat_native_scratch(local_, sizeof local_, &text_, format, ap);
      len_ = n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  ~FormattedText() {
    if (text_ != local_) std::free(text_);
  }
  FormattedText(const FormattedText &) = delete;
  FormattedText &operator=(const FormattedText &) = delete;
  const char *get() const { return text_; }
  std::string_view view() const { return {text_, len_}; }

 private:
  char local_[4096];
  char *text_ = nullptr;
  size_t len_ = 0;
};

// Appends at most size - 1 - len bytes of s to buf (which holds len bytes).
size_t append(char *buf, size_t size, size_t len, std::string_view s) {
  const size_t n = len + 1 >= size ? 0 : std::min(s.size(), size - 1 - len);
  std::memcpy(buf + len, s.data(), n);
  buf[len + n] = '\0';
  return len + n;
}

// The level tag "%s-D%hhu " of a program name, bounded by size.
void level_tag(char *buf, size_t size, const char *name, int level) {
  char digits[8];
  char *end = digits + sizeof digits;
  char *p = end;
  unsigned v = static_cast<unsigned char>(level);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  buf[0] = '\0';
  size_t len = append(buf, size, 0, name);
  len = append(buf, size, len, "-D");
  len = append(buf, size, len, std::string_view(p, static_cast<size_t>(end - p)));
  append(buf, size, len, " ");
}

liblocal_tsd *thread_block() { return liblocal_tsd_get(); }

FILE *thread_stream() { return thread_block()->debug_stream; }

void write_text(FILE *fp, const char *text) { kbprint_internal::write_converted(fp, text, std::strlen(text)); }

// Joins texts into one buffer: a stack buffer for ordinary lines, the heap
// for long ones, so that each debug line is a single write.
class LineBuffer {
 public:
  LineBuffer(std::initializer_list<std::string_view> parts) {
    size_t need = 1;
    for (std::string_view p : parts) need += p.size();
    data_ = need <= sizeof local_ ? local_ : static_cast<char *>(std::malloc(need));
    if (data_ == nullptr) return;
    for (std::string_view p : parts) {
      std::memcpy(data_ + len_, p.data(), p.size());
      len_ += p.size();
    }
    data_[len_] = '\0';
  }
  ~LineBuffer() {
    if (data_ != local_) std::free(data_);
  }
  LineBuffer(const LineBuffer &) = delete;
  LineBuffer &operator=(const LineBuffer &) = delete;
  void write(FILE *fp) const {
    if (data_ != nullptr) kbprint_internal::write_converted(fp, data_, len_);
  }

 private:
  char local_[4096];
  char *data_ = nullptr;
  size_t len_ = 0;
};

// Opens a debug file for appending through the safe opener: no symbolic
// link, FIFO or file with other links. NULL on failure.
FILE *open_debug_file(const char *path) {
  const int fd = kb_open_safe(path, O_WRONLY | O_APPEND, 0666, nullptr);
  if (fd < 0) return nullptr;
  FILE *fp = ::fdopen(fd, "a");
  if (fp == nullptr) {
    ::close(fd);
    return nullptr;
  }
  std::setvbuf(fp, nullptr, _IONBF, 0);
  return fp;
}

template <int N>
void dprintf_level(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  dprintf_core(N, format, ap);
  va_end(ap);
}

}  // namespace

dprintf_fn const dprintf_levels[14] = {
    dprintf_level<0>,  dprintf_level<1>,  dprintf_level<2>,  dprintf_level<3>,  dprintf_level<4>,
    dprintf_level<5>,  dprintf_level<6>,  dprintf_level<7>,  dprintf_level<8>,  dprintf_level<9>,
    dprintf_level<10>, dprintf_level<11>, dprintf_level<12>, dprintf_level<12>,
};

dprintf_fn dprintf_printer(int level) noexcept {
  if (level < 0) level = 0;
  return dprintf_levels[level > 12 ? 12 : level];
}

void dprintf_plain(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  dprintf_core(-1, format, ap);
  va_end(ap);
}

void dprintf_at(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  dprintf_core(level, format, ap);
  va_end(ap);
}

void dprintf_core(int level, const char *format, va_list ap) {
  char tag[kTagSize];
  tag[0] = '\0';
  if (level >= 0) {
    char scratch[256];
    level_tag(tag, sizeof tag, cached_progname(scratch, sizeof scratch), level);
  }

  const FormattedText text(format, ap);
  if (text.get() == nullptr) return;

  const bool stamped = g_stamp.load(std::memory_order_relaxed) != 0;
  char stampbuf[kStampSize];
  const char *stamp = "";
  if (stamped) {
    stamp = dprintf_stamp(stampbuf, sizeof stampbuf);
    if (stamp == nullptr) stamp = "<NULL>";
  }

  FILE *const pf = g_proc_stream.load(std::memory_order_relaxed);
  FILE *const tf = thread_stream();
  if (pf == nullptr && tf == nullptr) {
    if (stamped)
      msg_print(0, kDebugCode, MSG_STDERR, "%s %s%s", ARG_TEXT, stamp, ARG_TEXT, tag, ARG_TEXT, text.get());
    else
      msg_print(0, kDebugCode, MSG_STDERR, "%s%s", ARG_TEXT, tag, ARG_TEXT, text.get());
    return;
  }
  // Debug-file line: prefix, then "%s %s%s" (stamp, tag, text) or "%s%s".
  char prefix[kPrefixSize];
  dprintf_line_prefix(prefix, sizeof prefix);
  const LineBuffer line{prefix, stamp, stamped ? " " : "", tag, text.view()};
  if (pf != nullptr) line.write(pf);
  if (tf != nullptr) line.write(tf);
}

int dprintf_set_stamp(int on) { return g_stamp.exchange(on, std::memory_order_relaxed); }

int dprintf_get_stamp(void) { return g_stamp.load(std::memory_order_relaxed); }

void dprintf_line_prefix(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  buf[0] = '\0';
  if (msg_get_structured_console() != 0) {
    time_t now = std::time(nullptr);
    if (now == 2147483647) now = 2147483646;
    char date[601];
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr || kb_strftime(date, sizeof date, "%m/%d/%y %H:%M:%S", &tm) == 0)
      kb_strlcpy(date, "no-time", sizeof date);
    kb_snprintf(buf, size, "%s ", date);
  }
  char name[255];
  kb_strlcat(buf, progname_into(name, sizeof name), size);
  kb_strlcat(buf, ": ", size);
}

void dprintf_write_prefix(FILE *fp) {
  if (fp == nullptr) return;
  char prefix[kPrefixSize];
  dprintf_line_prefix(prefix, sizeof prefix);
  write_text(fp, prefix);
}

char *dprintf_stamp(char *buf, size_t size) {
  if (buf == nullptr || size <= 600) return nullptr;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The seconds part changes once a second; keep the last one per thread.
  thread_local time_t last_sec = -1;
  thread_local char last_text[601];
  if (tv.tv_sec != last_sec) {
    struct tm tm;
    const time_t sec = tv.tv_sec;
    if (localtime_r(&sec, &tm) == nullptr || kb_strftime(last_text, sizeof last_text, "%m/%d/%y %H:%M:%S", &tm) == 0) {
      kb_strlcpy(last_text, "no-time", sizeof last_text);
      last_sec = -1;
    } else {
      last_sec = tv.tv_sec;
    }
  }
  // "%s.%.6lu" of the cached seconds and the microseconds.
  char digits[24];
  char *const end = digits + sizeof digits;
  char *p = end;
  unsigned long usec = static_cast<unsigned long>(tv.tv_usec);
  do {
    *--p = static_cast<char>('0' + usec % 10);
    usec /= 10;
  } while (usec != 0);
  while (end - p < 6) *--p = '0';
  size_t len = append(buf, size, 0, last_text);
  len = append(buf, size, len, ".");
  append(buf, size, len, std::string_view(p, static_cast<size_t>(end - p)));
  return buf;
}

// ---- Other printers ---------------------------------------------------------

namespace {

// prefix + the caller's formatted text in one new allocation, or NULL.
char *prefixed_text(const char *format, va_list ap) {
  const FormattedText text(format, ap);
  if (text.get() == nullptr) return nullptr;
  char prefix[kPrefixSize];
  dprintf_line_prefix(prefix, sizeof prefix);
  const size_t plen = std::strlen(prefix);
  const size_t tlen = text.view().size();
  char *joined = static_cast<char *>(std::malloc(plen + tlen + 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, prefix, plen);
  std::memcpy(joined + plen, text.get(), tlen);
  joined[plen + tlen] = '\0';
  return joined;
}

bool is_notice_or_warning(std::string_view text) {
  for (std::string_view word : {"notice,", "notice:", "warning,", "warning:"})
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void kb_verror_printf(const char *format, va_list ap) {
  FreeText text{prefixed_text(format, ap)};
  if (text.p == nullptr) return;
  if (!is_notice_or_warning(text.p)) err_chain_add(text.p);
  msg_print(0, SEV_ERROR, MSG_STDERR, "%s", ARG_TEXT, text.p);
}

void kb_error_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  kb_verror_printf(format, ap);
  va_end(ap);
}

void kb_vnotice_printf(const char *format, va_list ap) {
  FreeText text{prefixed_text(format, ap)};
  if (text.p == nullptr) return;
  kb_fprintf(stdout, "%s", text.p);
}

void kb_notice_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  kb_vnotice_printf(format, ap);
  va_end(ap);
}

namespace {

// With no debug stream open, a line goes to standard error through the
// message printer, after the line prefix.
void debug_to_stderr(bool diagnostic, const char *text) {
  dprintf_write_prefix(stderr);
  if (diagnostic) msg_print(0, kDebugCode, MSG_STDERR, "Diagnostic: ");
  msg_print(0, kDebugCode, MSG_STDERR, "%s", ARG_TEXT, text);
}

// The process's and the thread's debug streams in *pf and *tf; false, with
// the text written to standard error instead, when neither is open.
bool debug_streams(bool diagnostic, const char *text, FILE **pf, FILE **tf) {
  *pf = g_proc_stream.load(std::memory_order_relaxed);
  *tf = thread_stream();
  if (*pf != nullptr || *tf != nullptr) return true;
  debug_to_stderr(diagnostic, text);
  return false;
}

}  // namespace

void kb_diag_vprintf(int level, const char *format, va_list ap) {
  if (Debug.load(std::memory_order_relaxed) < level) return;
  const FormattedText text(format, ap);
  FILE *pf, *tf;
  if (text.get() == nullptr || !debug_streams(level == 0, text.get(), &pf, &tf)) return;
  char prefix[kPrefixSize];
  dprintf_line_prefix(prefix, sizeof prefix);
  const LineBuffer line{prefix, level == 0 ? "Diagnostic: " : "", text.view()};
  if (pf != nullptr) line.write(pf);
  if (tf != nullptr) line.write(tf);
}

void kb_debug_vprintf(int level, const char *format, va_list ap) {
  if (Debug.load(std::memory_order_relaxed) < level) return;
  const FormattedText text(format, ap);
  FILE *pf, *tf;
  if (text.get() == nullptr || !debug_streams(false, text.get(), &pf, &tf)) return;
  for (FILE *fp : {pf, tf}) {
    if (fp == nullptr) continue;
    dprintf_write_prefix(fp);
    std::fputs(text.get(), fp);  // debug text is written unconverted
  }
}

void kb_debug_printf(int level, const char *format, ...) {
  if (Debug.load(std::memory_order_relaxed) < level) return;
  va_list ap;
  va_start(ap, format);
  kb_debug_vprintf(level, format, ap);
  va_end(ap);
}

void kb_strict_printf(int level, const char *format, ...) {
  if (Debug.load(std::memory_order_relaxed) < level) return;
  const char *value = kb_getenv("QDX_STRICT_LEVEL");
  const int strict = value ? std::atoi(value) : -1;
  if (level > 0 && strict != -1 && strict != level) return;
  va_list ap;
  va_start(ap, format);
  kb_vfprintf(stderr, format, ap);
  va_end(ap);
}

// ---- Debug files --------------------------------------------------------------

void dfopen(const char *path) {
  FILE *const old = g_proc_stream.load(std::memory_order_relaxed);
  if (old != nullptr) DPRINTF(1, "dfopen: Warning. An Outfile already exists. Simply ignore it.\n");
  if (path == nullptr || *path == '\0') {
    DPRINTF(2, "dfopen: filename is null ... \n");
    return;
  }
  // The stream being replaced is closed unless it is the caller's.
  if (old != nullptr) dfclose();
  FILE *fp = open_debug_file(path);
  g_proc_adopted.store(0, std::memory_order_relaxed);
  g_proc_stream.store(fp, std::memory_order_relaxed);
  if (fp != nullptr)
    DPRINTF(2, "dfopen: Opened file %s for dprintf writing.\n", path);
  else
    DPRINTF(2, "dfopen: Unable to open file %s for writing.\n", path);
}

void dfopen_thread_level(const char *path) {
  if (g_proc_stream.load(std::memory_order_relaxed) != nullptr)
    DPRINTF(1,
            "dfopen_thread_level: DPRINTF process-level handle already exists. Continue to create a thread-level "
            "handle.\n");
  if (path == nullptr || *path == '\0') {
    DPRINTF(2, "dfopen_thread_level: filename is null ... \n");
    return;
  }
  liblocal_tsd *tsd = thread_block();
  if (tsd->debug_stream != nullptr && tsd->debug_adopted == 0) {
    DPRINTF(1, "dfopen_thread_level: Close the existing handle.\n");
    dfclose_thread_level();
  }
  FILE *fp = open_debug_file(path);
  tsd->debug_stream = fp;
  tsd->debug_adopted = 0;
  if (fp != nullptr)
    DPRINTF(2, "dfopen_thread_level: Opened file %s for dprintf writing.\n", path);
  else
    DPRINTF(2, "dfopen_thread_level: Unable to open file %s for writing.\n", path);
}

void dfopen_use_existing_filehndl(FILE *fp) {
  if (fp == nullptr) {
    DPRINTF(2, "dfopen_use_existing_filehndl: fhp is null ... \n");
    return;
  }
  dfclose();
  g_proc_adopted.store(1, std::memory_order_relaxed);
  g_proc_stream.store(fp, std::memory_order_relaxed);
}

void dfopen_use_existing_thread_filehndl(FILE *fp) {
  if (fp == nullptr) {
    DPRINTF(2, "dfopen_use_existing_thread_filehndl: fhp is null. \n");
    return;
  }
  dfclose_thread_level();
  liblocal_tsd *tsd = thread_block();
  tsd->debug_stream = fp;
  tsd->debug_adopted = 1;
}

void dfclose(void) {
  // Forget the stream first so that the notice below cannot reach it.
  FILE *fp = g_proc_stream.exchange(nullptr, std::memory_order_relaxed);
  const int adopted = g_proc_adopted.exchange(0, std::memory_order_relaxed);
  if (fp != nullptr && adopted == 0 && kb_fclose(fp) != 0) DPRINTF(2, "dfclose: file stream close failed.\n");
}

void dfclose_thread_level(void) {
  liblocal_tsd *tsd = thread_block();
  FILE *fp = tsd->debug_stream;
  const int adopted = tsd->debug_adopted;
  tsd->debug_stream = nullptr;
  tsd->debug_adopted = 0;
  if (fp != nullptr && adopted == 0 && kb_fclose(fp) != 0)
    DPRINTF(2, "dfclose_thread_level: file stream close failed.\n");
}

FILE *dfhandle(void) { return g_proc_stream.load(std::memory_order_relaxed); }

FILE *dfhandle_thread_level(void) { return thread_stream(); }

liblocal_tsd *dfforget_thread_level(void) {
  liblocal_tsd *tsd = thread_block();
  tsd->debug_stream = nullptr;
  tsd->debug_adopted = 0;
  return tsd;
}
