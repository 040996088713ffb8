// Converting standard I/O: the excepted-descriptor list and the catch-child
// mode that decide which descriptors carry UTF-8, the stream wrappers that
// convert between UTF-8 and the local code set, bounded formatting and the
// close wrappers that keep the list in step with the descriptors.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "kbcodeset.h"
#include "kbenv.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbtsd.h"
#include "msgrender.h"

namespace {

constexpr int kMaxExcepted = 10;
constexpr size_t kPieceSize = 18432;
// Stack room for a formatted line before it needs the heap.
constexpr size_t kScratchSize = 4096;

// Descriptors listed here are the exceptions to the mode's default: not
// converted in the ordinary mode, the only converted ones in catch-child mode.
// Each place holds a descriptor or -1; places are filled and emptied under
// the mutex and read without it, so that the test a writer makes for every
// line costs a few loads. count is the number of places in use.
struct ExceptedFds {
  std::atomic<int> fds[kMaxExcepted] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  std::atomic<int> count{0};
};
static_assert(kMaxExcepted == 10, "the initialiser of ExceptedFds::fds has one -1 a place");
ExceptedFds g_excepted;
KBMutex *g_excepted_mutex = nullptr;
KBOnce g_excepted_once = KB_ONCE_INIT;

std::atomic<int> g_catch_child{0};
std::atomic<int> g_in_child{0};

void excepted_cleanup() {
  KBMutex *m = g_excepted_mutex;
  g_excepted_mutex = nullptr;
  if (m != nullptr) kb_mutex_free(m);
  kb_once_reset(&g_excepted_once);
}

void excepted_init() {
  g_excepted_mutex = kb_mutex_create();
  if (g_excepted_mutex == nullptr) raise(SIGTERM);
  kb_atexit(excepted_cleanup);
}

KBMutex *excepted_mutex() {
  kb_once(&g_excepted_once, excepted_init);
  return g_excepted_mutex;
}

// Place of fd in the list or -1; safe without the mutex.
int find_place(int fd) {
  for (int i = 0; i < kMaxExcepted; ++i)
    if (g_excepted.fds[i].load(std::memory_order_acquire) == fd) return i;
  return -1;
}

// The caller holds the mutex (or is a child).
void remove_locked(int fd) {
  const int i = fd < 0 ? -1 : find_place(fd);
  if (i < 0) return;
  g_excepted.fds[i].store(-1, std::memory_order_release);
  g_excepted.count.fetch_sub(1, std::memory_order_relaxed);
}

void excepted_add(int fd) {
  if (fd < 0) return;
  bool full = false;
  {
    KBMutexGuard guard(excepted_mutex());
    if (find_place(fd) >= 0) return;
    const int free_place = find_place(-1);
    if (free_place >= 0) {
      // Counted first, so that a reader that sees the place also sees a count above 0.
      g_excepted.count.fetch_add(1, std::memory_order_relaxed);
      g_excepted.fds[free_place].store(fd, std::memory_order_release);
    } else {
      full = true;
    }
  }
  if (full && dprintf_on(1))
    dprintf_at(1, "An unexpected error occured in file: %s, line: %d, message = \"%s\"\n", "liblocal/kbprint", 152,
               "Failed to add new Excepted File Descriptor.");
}

void excepted_remove(int fd) {
  if (g_excepted.count.load(std::memory_order_relaxed) == 0) return;
  KBMutexGuard guard(excepted_mutex());
  remove_locked(fd);
}

bool excepted_has(int fd) {
  // An empty list needs no scan: nothing can be found in it.
  if (fd < 0 || g_excepted.count.load(std::memory_order_relaxed) == 0) return false;
  return find_place(fd) >= 0;
}

bool is_ascii(const char *text, size_t len) {
  // Eight bytes at a time: any high bit set means a byte of 0x80 or above.
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < len; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

bool stream_converted_for_write(FILE *fp) { return fp == log_context_get()->render_log || kb_stream_is_converted(fp); }

// Converts a UTF-8 text to the local code set in a new allocation that is
// grown until the local form fits; its length in *out_len. The text is
// len bytes and need not end in a NUL. NULL when memory runs out.
char *utf8_to_local_alloc(const char *text, size_t len, size_t *out_len) {
  size_t size = 2 * len + 1;
  for (;;) {
    char *local = static_cast<char *>(std::malloc(size));
    if (local == nullptr) return nullptr;
    size_t out = 0;
    codeset_internal::utf8_to_local_n(local, text, len, size, &out);
    // Room left after the text means nothing was cut.
    if (out + 1 < size || size > 16 * len + 64) {
      *out_len = out;
      return local;
    }
    std::free(local);
    size *= 2;
  }
}

// Writes len bytes; the byte count, or -1 on a failed write.
int write_bytes(FILE *fp, const char *text, size_t len) {
  if (len == 0) return 0;
  return std::fwrite(text, 1, len, fp) == len ? static_cast<int>(len) : -1;
}

// Writes a UTF-8 text in the local code set; ASCII is the same in both.
int write_local(FILE *fp, const char *text, size_t len) {
  if (is_ascii(text, len)) return write_bytes(fp, text, len);
  size_t local_len = 0;
  char *local = utf8_to_local_alloc(text, len, &local_len);
  // Without memory for the conversion the text goes out as UTF-8.
  const int r = local ? write_bytes(fp, local, local_len) : write_bytes(fp, text, len);
  std::free(local);
  return r;
}

// Cuts a piece of at most max bytes from text without splitting a UTF-8
// character; a character longer than max is cut where it must be.
size_t piece_length(const char *text, size_t len, size_t max) {
  if (len <= max) return len;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n > 0 ? n : max;
}

int fputs_conv(const char *text, FILE *fp) {
  const size_t len = std::strlen(text);
  if (is_ascii(text, len)) {
    const int r = std::fputs(text, fp);
    return r < 0 ? -1 : r;
  }
  char piece[kPieceSize];
  char local[2 * kPieceSize];  // room for local forms longer than the UTF-8 one
  int sum = 0;
  size_t pos = 0;
  while (pos < len) {
    const size_t n = piece_length(text + pos, len - pos, sizeof piece - 1);
    std::memcpy(piece, text + pos, n);
    piece[n] = '\0';
    local[0] = '\0';
    kb_utf8_to_local(local, piece, sizeof local, nullptr);
    const int r = std::fputs(local, fp);
    if (r < 0) return -1;
    sum += r;
    pos += n;
  }
  return sum;
}

// Converts a local line to UTF-8 into buf; bytes whose UTF-8 form does not
// fit are pushed back onto the stream so that the next read begins with them.
void local_line_to_utf8(char *buf, size_t size, const char *line, FILE *fp) {
  const size_t len = std::strlen(line);
  size_t out = 0;
  const kb_status st = kb_local_to_utf8(buf, line, size, &out);
  if (len == 0 || (st != KB_E2BIG && out + 1 < size)) return;

  // The UTF-8 form may not have fit: convert character by character to find
  // how much of the line does.
  std::mbstate_t state{};
  size_t pos = 0, used = 0;
  while (pos < len) {
    size_t n = std::mbrlen(line + pos, len - pos, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      n = 1;
      state = std::mbstate_t{};
    }
    char one[32];
    if (n >= sizeof one) n = sizeof one - 1;
    std::memcpy(one, line + pos, n);
    one[n] = '\0';
    char utf8[6 * sizeof one + 1];
    size_t ulen = 0;
    kb_local_to_utf8(utf8, one, sizeof utf8, &ulen);
    if (used + ulen + 1 > size) break;
    std::memcpy(buf + used, utf8, ulen);
    used += ulen;
    pos += n;
  }
  // Nothing fits at all: keep the cut conversion rather than never progress.
  if (pos == 0) return;
  buf[used] = '\0';
  for (size_t i = len; i > pos; --i)
    if (std::ungetc(static_cast<unsigned char>(line[i - 1]), fp) == EOF) break;
}

// Length measurement for vsnprintf results of -1.
__attribute__((noinline)) int measure_again(const char *format, va_list ap) {
  char scratch[32768];
  return std::vsnprintf(scratch, sizeof scratch, format, ap);
}

}  // namespace

// ---- Conversion decision ---------------------------------------------------

void kb_catch_child_stdout(void) {
  if (kb_getenv_raw("QDX_CATCH_CHILD_STDOUT") != nullptr)
    g_catch_child.fetch_add(1, std::memory_order_relaxed);
  else
    g_catch_child.store(0, std::memory_order_relaxed);
}

void kb_fd_noconv(int fd) {
  if (g_catch_child.load(std::memory_order_relaxed) != 0)
    excepted_remove(fd);
  else
    excepted_add(fd);
}

void kb_fd_conv(int fd) {
  if (g_catch_child.load(std::memory_order_relaxed) != 0)
    excepted_add(fd);
  else
    excepted_remove(fd);
}

void kb_stream_noconv(FILE *fp) {
  if (fp != nullptr) kb_fd_noconv(fileno(fp));
}

void kb_stream_conv(FILE *fp) {
  if (fp != nullptr) kb_fd_conv(fileno(fp));
}

int kb_fd_is_converted(int fd) {
  const bool ordinary = g_catch_child.load(std::memory_order_relaxed) == 0;
  return ordinary == !excepted_has(fd) ? 1 : 0;
}

int kb_stream_is_converted(FILE *fp) { return fp != nullptr && kb_fd_is_converted(fileno(fp)) ? 1 : 0; }

void kb_set_in_child(int on) { g_in_child.store(on, std::memory_order_relaxed); }

// ---- Reading -----------------------------------------------------------------

char *kb_fgets(char *buf, int size, FILE *fp) {
  if (buf == nullptr || fp == nullptr || size <= 0) return nullptr;
  if (!kb_stream_is_converted(fp)) return std::fgets(buf, size, fp);
  char *line = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
  if (line == nullptr) return nullptr;
  if (std::fgets(line, size, fp) == nullptr) {
    std::free(line);
    return nullptr;
  }
  const size_t len = std::strlen(line);
  if (is_ascii(line, len))
    std::memcpy(buf, line, len + 1);
  else
    local_line_to_utf8(buf, static_cast<size_t>(size), line, fp);
  std::free(line);
  return buf;
}

char *kb_fgets_mbts(char *buf, int size, FILE *fp) {
  if (buf == nullptr || fp == nullptr || size <= 0) return nullptr;
  char *line = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
  if (line == nullptr) return nullptr;
  char *result = nullptr;
  if (std::fgets(line, size, fp) != nullptr) {
    const int rc = kb_stream_is_converted(fp) ? kb_to_mbts(buf, line, static_cast<size_t>(size), nullptr)
                                              : kb_utf8_to_mbts(buf, line, static_cast<size_t>(size), nullptr);
    if (rc == 0) result = buf;
  }
  std::free(line);
  return result;
}

// ---- Writing -----------------------------------------------------------------

int kb_fputs(const char *text, FILE *fp) {
  if (text == nullptr || fp == nullptr) return -1;
  if (!kb_stream_is_converted(fp)) return std::fputs(text, fp);
  return fputs_conv(text, fp);
}

int kb_fputs_raw(const char *text, FILE *fp) { return std::fputs(text, fp); }

int kb_puts(const char *text) {
  const int r = kb_fputs(text, stdout);
  if (r < 0) return -1;
  const int nl = std::fputs("\n", stdout);
  return nl < 0 ? -1 : r + nl;
}

int kb_vfprintf(FILE *fp, const char *format, va_list ap) {
  if (fp == nullptr || format == nullptr) return -1;
  if (!stream_converted_for_write(fp)) return std::vfprintf(fp, format, ap);
  // Ordinary lines are formatted on the stack; long ones move to the heap.
  char scratch[kScratchSize];
  char *text = nullptr;
  const int n = render_internal::vformat_native_scratch(scratch, sizeof scratch, &text, format, ap);
  const int r = text != nullptr && n > 0 ? write_local(fp, text, static_cast<size_t>(n)) : 0;
  if (text != scratch) std::free(text);
  return r;
}

bool kbprint_internal::stream_converts(FILE *fp) { return fp != nullptr && stream_converted_for_write(fp); }

int kbprint_internal::write_converted(FILE *fp, const char *text, size_t len) {
  if (fp == nullptr || text == nullptr) return -1;
  if (!stream_converted_for_write(fp)) return write_bytes(fp, text, len);
  return write_local(fp, text, len);
}

int kb_fprintf(FILE *fp, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = kb_vfprintf(fp, format, ap);
  va_end(ap);
  return r;
}

int kb_vprintf(const char *format, va_list ap) { return kb_vfprintf(stdout, format, ap); }

int kb_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = kb_vfprintf(stdout, format, ap);
  va_end(ap);
  return r;
}

// ---- Formatting into buffers ---------------------------------------------------

int kb_snprintf(char *buf, size_t size, const char *format, ...) {
  if (format == nullptr) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return -1;
  }
  char one[1];
  char *dst = (buf == nullptr || size == 0) ? one : buf;
  const size_t room = dst == one ? sizeof one : size;
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  int r = std::vsnprintf(dst, room, format, ap);
  if (r < 0) r = measure_again(format, again);
  va_end(again);
  va_end(ap);
  if (dst == buf && (r < 0 || static_cast<size_t>(r) >= size)) buf[size - 1] = '\0';
  return r;
}

int kb_sprintf(char *buf, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = std::vsprintf(buf, format, ap);
  va_end(ap);
  return r;
}

int kb_swprintf(wchar_t *buf, size_t size, const wchar_t *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = std::vswprintf(buf, size, format, ap);
  va_end(ap);
  return r;
}

// ---- Closing -----------------------------------------------------------------

int kb_closefd(int fd) {
  if (fd <= 0) return 0;
  if (g_in_child.load(std::memory_order_relaxed) != 0)
    remove_locked(fd);  // the list's lock may be held by a thread that is not in this process
  else
    excepted_remove(fd);
  return ::close(fd);
}

int kb_fclose(FILE *fp) {
  if (fp == nullptr) {
    errno = EINVAL;
    return EOF;
  }
  const int fd = fileno(fp);
  if (fd >= 0) excepted_remove(fd);
  return std::fclose(fp);
}

int kb_pclose(FILE *fp) {
  if (fp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = fileno(fp);
  if (fd >= 0) excepted_remove(fd);
  return ::pclose(fp);
}
