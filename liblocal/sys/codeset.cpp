// Code sets: UTF-8 <-> local code set through iconv, the MBTS form, the UTF-8
// codec, wide conversions, ASCII-only classes, truncation and time texts.
#include "kbcodeset.h"

#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kbcatalog.h"
#include "kbdirs.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbstring.h"
#include "kbthread.h"

namespace {

// ---- Converters and their locks ----------------------------------------------

const iconv_t kNoCd = reinterpret_cast<iconv_t>(-1);

// Cleared by the first opener that finds the local code set to be UTF-8.
std::atomic<bool> g_convert{true};

// Written only inside the once-routines; pthread_once orders those writes
// before every later read.
iconv_t g_to_local_cd = kNoCd;
iconv_t g_from_local_cd = kNoCd;
KBOnce g_to_local_once = KB_ONCE_INIT;
KBOnce g_from_local_once = KB_ONCE_INIT;

KBMutex *g_to_local_mutex = nullptr;
KBMutex *g_from_local_mutex = nullptr;
KBOnce g_to_local_mutex_once = KB_ONCE_INIT;
KBOnce g_from_local_mutex_once = KB_ONCE_INIT;

void write_stderr(const char *text, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(2, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// The locale's code set as iconv should open it.
const char *local_codeset() {
  const char *cs = nl_langinfo(CODESET);
  if (cs == nullptr || *cs == '\0' || std::strcmp(cs, "646") == 0 || std::strcmp(cs, "ANSI_X3.4-1968") == 0)
    return "ISO8859-1";
  return cs;
}

bool codeset_is_utf8(const char *cs) { return strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0; }

// Opens one direction; `to_local` selects UTF-8 -> local.
iconv_t open_converter(bool to_local) {
  const char *cs = local_codeset();
  if (codeset_is_utf8(cs)) {
    g_convert.store(false, std::memory_order_relaxed);
    return kNoCd;
  }
  iconv_t cd = to_local ? iconv_open(cs, "UTF-8") : iconv_open("UTF-8", cs);
  if (cd == kNoCd) {
    static const char to_msg[] =
        "Function 'iconv_open' failed for UTF-8 to ANSI conversion. The function may be unable to determine the "
        "current locale. Verify appropriate values in environment variables LC_MESSAGES, LC_ALL and LANG.\n";
    static const char from_msg[] =
        "Function 'iconv_open' failed for ANSI to UTF-8 conversion. The function may be unable to determine the "
        "current locale. Verify appropriate values in environment variables LC_MESSAGES, LC_ALL and LANG.\n";
    if (to_local)
      write_stderr(to_msg, sizeof to_msg - 1);
    else
      write_stderr(from_msg, sizeof from_msg - 1);
    std::exit(1);
  }
  return cd;
}

// Set when the local code set keeps every ASCII byte as it is, so that ASCII
// between multi-byte characters may go to iconv with them (fewer calls, the
// same bytes as copying).
bool g_ascii_identity = false;

bool converter_keeps_ascii(iconv_t cd) {
  char ascii[128];
  for (int i = 1; i < 128; ++i) ascii[i - 1] = static_cast<char>(i);
  char out[512];
  char *in = ascii;
  size_t inleft = 127;
  char *o = out;
  size_t outleft = sizeof out;
  const size_t r = iconv(cd, &in, &inleft, &o, &outleft);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return r != static_cast<size_t>(-1) && o - out == 127 && std::memcmp(out, ascii, 127) == 0;
}

void to_local_open() {
  // Before the catalog set-up has chosen the locale, the environment's is
  // taken before its code set is read.
  if (!catalog_initialised()) setlocale(LC_ALL, "");
  g_to_local_cd = open_converter(true);
  if (g_to_local_cd != kNoCd) g_ascii_identity = converter_keeps_ascii(g_to_local_cd);
}

void from_local_open() { g_from_local_cd = open_converter(false); }

[[noreturn]] void lock_creation_failed(const char *text, size_t len) {
  write_stderr(text, len);
  raise(SIGTERM);
  abort();  // SIGTERM caught or ignored
}

void to_local_mutex_init() {
  g_to_local_mutex = kb_mutex_create();
  if (g_to_local_mutex == nullptr) {
    static const char msg[] =
        "Operation could not be completed. Lock creation failed for ANSI conversion. Try again.\n";
    lock_creation_failed(msg, sizeof msg - 1);
  }
}

void from_local_mutex_init() {
  g_from_local_mutex = kb_mutex_create();
  if (g_from_local_mutex == nullptr) {
    static const char msg[] =
        "Operation could not be completed. Lock creation failed for UTF-8 conversion. Try again.\n";
    lock_creation_failed(msg, sizeof msg - 1);
  }
}

// Takes a direction's mutex on first need (a lock that fails is retried
// after a yield) and keeps it to the end of the scope, so that a text is converted with one lock however many calls
// into iconv it needs. The converter starts each text in its initial state.
class LazyConvLock {
 public:
  LazyConvLock(KBMutex *m, iconv_t cd) : m_(m), cd_(cd) {}
  ~LazyConvLock() {
    if (held_) kb_mutex_unlock(m_);
  }
  LazyConvLock(const LazyConvLock &) = delete;
  LazyConvLock &operator=(const LazyConvLock &) = delete;
  void hold() {
    if (held_) return;
    while (kb_mutex_lock(m_) != 0) kb_thread_yield();
    held_ = true;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  KBMutex *m_;
  iconv_t cd_;
  bool held_ = false;
};

// Readies the direction: converter and mutex. NULL descriptor when no
// conversion is needed.
iconv_t ready_to_local() {
  iconv_t cd = iconv_to_local();
  kb_once(&g_to_local_mutex_once, to_local_mutex_init);
  return cd;
}

iconv_t ready_from_local() {
  iconv_t cd = iconv_from_local();
  kb_once(&g_from_local_mutex_once, from_local_mutex_init);
  return cd;
}

// ---- UTF-8 codec table ----------------------------------------------------------

struct Utf8Row {
  unsigned lead_mask;
  unsigned lead_value;
  int shift;
  uint32_t max;
  uint32_t min;
};

// One row per sequence length, ended by a row of zeros.
constexpr Utf8Row kUtf8Table[] = {
    {0x80, 0x00, 0, 0x7F, 0x0},
    {0xE0, 0xC0, 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

constexpr bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Sequence length announced by a lead byte (0 for a byte that cannot lead).
constexpr size_t lead_length(unsigned char c) {
  return c < 0x80 ? 1 : c < 0xC0 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : c < 0xFC ? 5 : c < 0xFE ? 6 : 0;
}

// Decoder core: the first character of p, reading at most count bytes and
// never past a NUL (a NUL is no continuation byte). Returns the length, 0 for
// an invalid sequence.
size_t decode(const unsigned char *p, size_t count, uint32_t *cp) {
  const unsigned char b0 = p[0];
  for (size_t row = 0; kUtf8Table[row].lead_mask != 0; ++row) {
    const Utf8Row &r = kUtf8Table[row];
    if ((b0 & r.lead_mask) != r.lead_value) continue;
    const size_t n = row + 1;
    if (n > count) return 0;
    uint32_t v = b0 & ~r.lead_mask & 0xFFu;
    for (size_t i = 1; i < n; ++i) {
      if (!is_cont(p[i])) return 0;
      v = (v << 6) | (p[i] & 0x3Fu);
    }
    if (v < r.min) return 0;  // overlong
    *cp = v;
    return n;
  }
  return 0;
}

// Where a copy of at most n bytes of text (n < strlen) must end so that no
// UTF-8 character is split: before a lead byte whose sequence runs past n.
size_t whole_char_cut(const unsigned char *text, size_t n) {
  if (!is_cont(text[n])) return n;
  size_t j = n;
  while (j > 0 && n - j < 6 && is_cont(text[j])) --j;
  return text[j] >= 0xC0 && j + lead_length(text[j]) > n ? j : n;
}

// Bounded copy without splitting a character; 0, or 3 when cut.
kb_status copy_whole(char *dst, const char *src, size_t size, size_t *out_len) {
  const size_t len = std::strlen(src);
  size_t n = len;
  if (len >= size) n = whole_char_cut(reinterpret_cast<const unsigned char *>(src), size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  if (out_len) *out_len = n;
  return n < len ? KB_E2BIG : KB_OK;
}

bool missing_input(char *dst, const char *src, size_t size) {
  if (src != nullptr && *src != '\0' && dst != nullptr && size != 0) return false;
  if (dst != nullptr && size != 0) *dst = '\0';
  return true;
}

}  // namespace

// ---- Converters -------------------------------------------------------------------

iconv_t iconv_to_local() {
  kb_once(&g_to_local_once, to_local_open);
  return g_to_local_cd == kNoCd ? nullptr : g_to_local_cd;
}

iconv_t iconv_from_local() {
  kb_once(&g_from_local_once, from_local_open);
  return g_from_local_cd == kNoCd ? nullptr : g_from_local_cd;
}

int kb_conversion_needed() { return g_convert.load(std::memory_order_relaxed) ? 1 : 0; }

// ---- Conversions ---------------------------------------------------------------------

kb_status kb_local_to_utf8(char *dst, const char *src, size_t size, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (missing_input(dst, src, size)) return KB_EINVAL;
  iconv_t cd = ready_from_local();
  if (cd == nullptr || !g_convert.load(std::memory_order_relaxed)) return copy_whole(dst, src, size, out_len);

  char *in = const_cast<char *>(src);
  size_t inleft = std::strlen(src);
  char *out = dst;
  size_t room = size - 1;  // the terminator always has its byte
  kb_status st = KB_OK;
  LazyConvLock lock(g_from_local_mutex, cd);
  lock.hold();
  while (inleft > 0 && room > 0) {
    const size_t r = iconv(cd, &in, &inleft, &out, &room);
    if (r != static_cast<size_t>(-1)) continue;
    const int err = errno;
    st = kb_errno_to_status(err);
    // E2BIG: iconv stopped after the last whole character that fitted.
    if (err == E2BIG) break;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (room > 0) {
      *out++ = '?';
      --room;
    }
    ++in;
    --inleft;
  }
  *out = '\0';
  if (out_len) *out_len = static_cast<size_t>(out - dst);
  return inleft > 0 ? KB_E2BIG : st;
}

kb_status kb_utf8_to_local(char *dst, const char *src, size_t size, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (missing_input(dst, src, size)) return KB_EINVAL;
  return codeset_internal::utf8_to_local_n(dst, src, std::strlen(src), size, out_len);
}

namespace {

// One conversion of UTF-8 text to the local code set: the input still to go
// (never read past `end`), the output so far (`last` bytes of text fit) and
// the status to report.
class ToLocal {
 public:
  ToLocal(const char *src, size_t len, char *dst, size_t size, iconv_t cd, bool convert, LazyConvLock &lock)
      : p_(reinterpret_cast<const unsigned char *>(src)),
        end_(p_ + len),
        dst_(dst),
        last_(size - 1),
        cd_(cd),
        convert_(convert),
        lock_(lock) {}

  // Converts as much as fits; the text is terminated.
  kb_status run(size_t *out_len) {
    while (p_ < end_ && o_ < last_ && step()) {
    }
    dst_[o_] = '\0';
    if (out_len) *out_len = o_;
    if (!stopped_ && p_ < end_) return KB_E2BIG;
    return st_;
  }

 private:
  // The byte at q, or 0 at the end of the text.
  unsigned char at(const unsigned char *q) const { return q < end_ ? *q : 0; }
  bool is_mbts_escape(const unsigned char *q) const { return q[0] == 0xEF && (at(q + 1) == 0xA2 || at(q + 1) == 0xA3); }

  // Converts what starts at p_; false when the conversion ends here.
  bool step() {
    if (*p_ < 0x80) {
      copy_ascii_run();
      return true;
    }
    if (is_mbts_escape(p_) && at(p_ + 2) != 0) return take_mbts_escape();
    uint32_t cp;
    const size_t used = decode(p_, static_cast<size_t>(end_ - p_), &cp);
    if (used == 0) {
      dst_[o_++] = static_cast<char>(*p_++);  // a byte that begins no character
      return true;
    }
    if (!convert_) return copy_character(used);
    return convert_run(valid_run(used));
  }

  // A run of ASCII bytes is copied as it stands.
  void copy_ascii_run() {
    size_t n = 1;
    while (p_ + n < end_ && p_[n] < 0x80 && o_ + n < last_) ++n;
    std::memcpy(dst_ + o_, p_, n);
    o_ += n;
    p_ += n;
  }

  // An MBTS escape stands for one local byte.
  bool take_mbts_escape() {
    if (!is_cont(p_[2])) {
      // Not an escape and no character: the conversion ends here.
      st_ = KB_EILSEQ;
      stopped_ = true;
      return false;
    }
    dst_[o_++] = static_cast<char>(p_[1] == 0xA2 ? p_[2] : (p_[2] | 0x40));
    p_ += 3;
    return true;
  }

  // Without a converter a character is copied whole, or not at all.
  bool copy_character(size_t used) {
    if (used > last_ - o_) return false;
    std::memcpy(dst_ + o_, p_, used);
    o_ += used;
    p_ += used;
    return true;
  }

  // Length of the run of valid characters from p_ up to the next MBTS
  // escape, bad byte or (unless the code set keeps ASCII) ASCII byte: it goes
  // to iconv in one call, with the same result as one character at a time.
  size_t valid_run(size_t first) const {
    size_t run = first;
    uint32_t cp;
    for (;;) {
      const unsigned char *q = p_ + run;
      if (q >= end_ || *q == 0) break;
      if (*q < 0x80) {
        if (!g_ascii_identity) break;
        ++run;
        continue;
      }
      if (is_mbts_escape(q)) break;
      const size_t n = decode(q, static_cast<size_t>(end_ - q), &cp);
      if (n == 0) break;
      run += n;
    }
    return run;
  }

  // Converts run bytes from p_; a character without a local form becomes
  // "?". False when the output filled up first.
  bool convert_run(size_t run) {
    uint32_t cp;
    while (run > 0 && o_ < last_) {
      char *in = const_cast<char *>(reinterpret_cast<const char *>(p_));
      size_t inleft = run;
      char *out = dst_ + o_;
      size_t room = last_ - o_;
      lock_.hold();
      const size_t r = iconv(cd_, &in, &inleft, &out, &room);
      const int err = r == static_cast<size_t>(-1) ? errno : 0;
      o_ = static_cast<size_t>(out - dst_);
      p_ = reinterpret_cast<const unsigned char *>(in);
      run = inleft;
      if (r != static_cast<size_t>(-1) || err == E2BIG) break;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      st_ = kb_errno_to_status(err);
      if (o_ < last_) dst_[o_++] = '?';
      const size_t skip = decode(p_, run, &cp);
      const size_t n = skip == 0 ? 1 : skip;
      p_ += n;
      run -= n;
    }
    return run == 0;
  }

  const unsigned char *p_;
  const unsigned char *const end_;
  char *const dst_;
  const size_t last_;
  size_t o_ = 0;
  kb_status st_ = KB_OK;
  bool stopped_ = false;
  iconv_t cd_;
  const bool convert_;
  LazyConvLock &lock_;
};

}  // namespace

kb_status codeset_internal::utf8_to_local_n(char *dst, const char *src, size_t len, size_t size, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (dst == nullptr || size == 0) return KB_EINVAL;
  if (src == nullptr || len == 0) {
    *dst = '\0';
    return KB_EINVAL;
  }
  iconv_t cd = ready_to_local();
  const bool convert = cd != nullptr && g_convert.load(std::memory_order_relaxed);
  LazyConvLock lock(g_to_local_mutex, cd);
  return ToLocal(src, len, dst, size, cd, convert, lock).run(out_len);
}

kb_status kb_text_to_utf8(char *dst, const char *src, size_t size, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (missing_input(dst, src, size)) return KB_EINVAL;
  const bool ascii = kb_is_ascii(src) != 0;
  const bool mbts = kb_is_mbts_text(src) != 0;
  if (ascii || (!mbts && kb_is_utf8(src))) return copy_whole(dst, src, size, out_len);
  if (mbts) {
    char local[KB_CODESET_TMP_SIZE];
    if (kb_mbts_to_local(local, src, sizeof local, nullptr) == 0) return kb_local_to_utf8(dst, local, size, out_len);
    // The local form is never longer than the MBTS form: a short text that
    // does not decode is no MBTS text after all.
    if (std::strlen(src) >= sizeof local) {
      *dst = '\0';
      return KB_ENOBUFS;
    }
  }
  return kb_local_to_utf8(dst, src, size, out_len);
}

int kb_to_mbts(char *dst, const char *src, size_t size, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (dst == nullptr || src == nullptr || size == 0) return 1;
  size_t o = 0;
  int rc = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; ++p) {
    const unsigned char b = *p;
    if (b < 0x80) {
      if (size - o < 2) {
        rc = 1;
        break;
      }
      dst[o++] = static_cast<char>(b);
    } else {
      if (size - o < 4) {
        rc = 1;
        break;
      }
      dst[o++] = static_cast<char>(0xEF);
      dst[o++] = static_cast<char>(b < 0xC0 ? 0xA2 : 0xA3);
      dst[o++] = static_cast<char>(b < 0xC0 ? b : ((b & 0x3F) | 0x80));
    }
  }
  dst[o] = '\0';  // a failed conversion still leaves a terminated text
  if (rc == 0 && out_len) *out_len = o;
  return rc;
}

int kb_mbts_to_local(char *dst, const char *src, size_t size, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (dst == nullptr || src == nullptr || size == 0) return 1;
  size_t o = 0;
  int rc = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(src);
  while (*p) {
    if (o + 1 >= size) {
      rc = 1;
      break;
    }
    if (p[0] < 0x80) {
      dst[o++] = static_cast<char>(*p++);
    } else if (p[0] == 0xEF && (p[1] == 0xA2 || p[1] == 0xA3) && is_cont(p[2])) {
      dst[o++] = static_cast<char>(p[1] == 0xA2 ? p[2] : (p[2] | 0x40));
      p += 3;
    } else {
      rc = 1;
      break;
    }
  }
  dst[o] = '\0';
  if (rc == 0 && out_len) *out_len = o;
  return rc;
}

kb_status kb_utf8_to_mbts(char *dst, const char *src, size_t size, size_t *out_len) {
  if (out_len) *out_len = 0;
  char local[KB_CODESET_TMP_SIZE];
  const kb_status st = kb_utf8_to_local(local, src, sizeof local, nullptr);
  if (st != KB_OK) {
    if (dst != nullptr && size != 0) *dst = '\0';
    return st;
  }
  return kb_to_mbts(dst, local, size, out_len);
}

char *kb_local_to_utf8_dup(const char *text) {
  const ssize_t count = kb_mbstrlen(text);
  if (text == nullptr || count < 0) return nullptr;
  const size_t size = 6 * static_cast<size_t>(count) + 1;
  char *out = static_cast<char *>(std::malloc(size));
  if (out == nullptr) return nullptr;
  kb_local_to_utf8(out, text, size, nullptr);
  return out;
}

char *kb_utf8_to_local_dup(const char *text) {
  const ssize_t count = utf8_strlen(text);
  if (text == nullptr || count < 0) return nullptr;
  const size_t size = 16 * static_cast<size_t>(count) + 1;
  char *out = static_cast<char *>(std::malloc(size));
  if (out == nullptr) return nullptr;
  kb_utf8_to_local(out, text, size, nullptr);
  return out;
}

kb_status kb_wide_to_utf8(char *dst, const wchar_t *src, size_t size, size_t *out_total) {
  if (out_total) *out_total = 0;
  if (src == nullptr) {
    if (dst != nullptr && size != 0) *dst = '\0';
    return KB_EINVAL;
  }
  size_t total = 0;
  kb_status st = KB_OK;
  for (const wchar_t *w = src; *w; ++w) {
    char enc[6];
    size_t n = 0;
    if (utf8_encode(enc, static_cast<int>(*w), &n) != 0) {
      enc[0] = '?';
      n = 1;
      if (st == KB_OK) st = 1;
    }
    if (total + n >= size) {
      st = KB_ENOBUFS;
      if (dst != nullptr) break;
      total += n;
      continue;
    }
    if (dst != nullptr) std::memcpy(dst + total, enc, n);
    total += n;
  }
  if (dst != nullptr && size != 0) dst[total < size ? total : size - 1] = '\0';
  if (out_total) *out_total = total;
  return st;
}

kb_status kb_utf8_to_wide(wchar_t *dst, const char *src, size_t count, size_t *out_count) {
  if (out_count) *out_count = 0;
  if (dst == nullptr || src == nullptr || count == 0) {
    if (dst != nullptr && count != 0) *dst = L'\0';
    return KB_EINVAL;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(src);
  size_t n = 0;
  kb_status st = KB_OK;
  while (*p && n < count - 1) {
    uint32_t cp;
    const size_t used = decode(p, 6, &cp);
    if (used == 0) {
      dst[n++] = L'?';
      ++p;
      st = 1;
    } else {
      dst[n++] = static_cast<wchar_t>(cp);
      p += used;
    }
  }
  dst[n] = L'\0';
  if (out_count) *out_count = n;
  return st;
}

char *kb_wide_to_utf8_dup(const wchar_t *text) {
  if (text == nullptr) return nullptr;
  const size_t size = 6 * std::wcslen(text) + 6;
  char *out = static_cast<char *>(std::malloc(size));
  if (out == nullptr) return nullptr;
  kb_wide_to_utf8(out, text, size, nullptr);
  return out;
}

wchar_t *kb_utf8_to_wide_dup(const char *text) {
  if (text == nullptr) return nullptr;
  const size_t count = std::strlen(text) + 1;
  wchar_t *out = static_cast<wchar_t *>(std::malloc(count * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  kb_utf8_to_wide(out, text, count, nullptr);
  return out;
}

// ---- Codec and tests -------------------------------------------------------------------

int utf8_decode(int *codepoint, const char *text, size_t count, size_t *used) {
  if (used) *used = 0;
  if (codepoint == nullptr || text == nullptr || count == 0) return KB_EINVAL;
  *codepoint = 0;
  if (*text == '\0') return 0;
  uint32_t cp;
  const size_t n = decode(reinterpret_cast<const unsigned char *>(text), count, &cp);
  if (n == 0) return 1;
  *codepoint = static_cast<int>(cp);
  if (used) *used = n;
  return 0;
}

int utf8_encode(char *buf, int codepoint, size_t *out_count) {
  if (out_count) *out_count = 0;
  if (buf == nullptr) return KB_EINVAL;
  if (codepoint < 0) return 1;
  const uint32_t cp = static_cast<uint32_t>(codepoint);
  size_t row = 0;
  while (cp > kUtf8Table[row].max) ++row;  // the last row's max is 2^31 - 1
  const Utf8Row &r = kUtf8Table[row];
  buf[0] = static_cast<char>(r.lead_value | (cp >> r.shift));
  for (size_t i = 1; i <= row; ++i)
    buf[i] = static_cast<char>(0x80 | ((cp >> (r.shift - 6 * static_cast<int>(i))) & 0x3F));
  if (out_count) *out_count = row + 1;
  return 0;
}

int utf8_char_len(const char *text, size_t count) {
  int cp;
  size_t used;
  return utf8_decode(&cp, text, count, &used) == 0 ? static_cast<int>(used) : -1;
}

ssize_t utf8_strlen(const char *text) {
  if (text == nullptr) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  ssize_t n = 0;
  while (*p) {
    if (*p < 0x80) {
      ++p;
    } else {
      uint32_t cp;
      const size_t used = decode(p, 6, &cp);
      if (used == 0) return -1;
      p += used;
    }
    ++n;
  }
  return n;
}

ssize_t utf8_lead_count(const char *text) {
  if (text == nullptr) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  ssize_t n = 0;
  while (*p) {
    const size_t len = lead_length(*p);
    if (len == 0) return -1;
    for (size_t i = 1; i < len; ++i)
      if (p[i] == 0) return -1;
    p += len;
    ++n;
  }
  return n;
}

int kb_utf8_seqlen(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  if (p[1] == 0 || p[0] < 0xC0) return 1;
  int n = 1;
  while (n < 6 && is_cont(p[n])) ++n;
  return n;
}

int kb_utf8_first_valid(const char *text, size_t count) {
  int cp;
  size_t used = 0;
  return utf8_decode(&cp, text, count, &used) == 0 && used > 0 ? 1 : 0;
}

int kb_is_utf8(const char *text) {
  if (text == nullptr) return 0;
  return utf8_strlen(text) >= 0 ? 1 : 0;
}

int kb_is_mbts_text(const char *text) {
  if (text == nullptr) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    if (p[0] != 0xEF || (p[1] != 0xA2 && p[1] != 0xA3) || p[2] == 0) return 0;
    p += 3;
  }
  return 1;
}

int kb_has_mbts(const char *text) {
  if (text == nullptr) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    if (*p != 0xEF) {
      ++p;
      continue;
    }
    if (p[1] == 0xA2 || p[1] == 0xA3) return is_cont(p[2]) ? 1 : 0;
    // Any other sequence led by 0xEF is three bytes long.
    for (int i = 0; i < 3 && *p; ++i) ++p;
  }
  return 0;
}

int kb_is_ascii(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p >= 0x80) return 0;
  return 1;
}

ssize_t kb_mbstrlen(const char *text) {
  if (text == nullptr) return 0;
  std::mbstate_t state{};
  ssize_t n = 0;
  const char *p = text;
  while (*p) {
    const size_t len = std::mbrlen(p, strnlen(p, 16), &state);
    if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) return -1;
    if (len == 0) break;
    p += len;
    ++n;
  }
  return n;
}

int kb_isspace(unsigned int c) { return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0; }

int kb_isprint(unsigned int c) { return c >= 0x20 && c < 0x7F ? 1 : 0; }

char *kb_utf8_truncate(const char *text, char *buf, size_t size) {
  if (text == nullptr || *text == '\0' || buf == nullptr || size <= 6) return nullptr;
  const size_t len = std::strlen(text);
  if (len < size) {
    kb_strlcpy(buf, text, size);
    return buf;
  }
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  for (size_t k = size - 1, seen = 0; seen < 6; --k, ++seen) {
    DPRINTF(7, "byte #%d = %x\n", static_cast<int>(k), t[k]);
    if (is_cont(t[k])) continue;
    kb_strlcpy(buf, text, k + 1);
    DPRINTF(3, "input truncated to strlen(%s)=%d\n", buf, static_cast<int>(k));
    return buf;
  }
  DPRINTF(3, "No lead UTF-8 byte found for truncation\n");
  *buf = '\0';
  return nullptr;
}

// ---- Time texts ------------------------------------------------------------------------

size_t kb_strftime(char *buf, size_t size, const char *format, const struct tm *tm) {
  if (buf == nullptr || size == 0) return 0;
  *buf = '\0';
  if (format == nullptr || tm == nullptr) return 0;
  char local_format[8192];
  kb_utf8_to_local(local_format, format, sizeof local_format, nullptr);
  char out[600];
  if (std::strftime(out, sizeof out, local_format, tm) == 0) return 0;
  kb_local_to_utf8(buf, out, size, nullptr);
  return std::strlen(buf);
}

char *kb_strptime(const char *text, const char *format, struct tm *tm) {
  if (text == nullptr || format == nullptr || tm == nullptr) return nullptr;
  // The result points into the thread's path buffer, which holds the local
  // form until the thread's next path conversion.
  const char *local = kb_path_to_local(text);
  if (local == nullptr) return nullptr;
  return strptime(local, format, tm);
}
