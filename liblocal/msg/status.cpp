// Portable status codes, errno and resolver maps, the per-thread slot with the
// thread's last error, and hex helpers.

#include "kbstatus.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <netdb.h>
#include <pthread.h>

#include "kbstartup.h"
#include "kbstring.h"

namespace {

// ---- Maps -------------------------------------------------------------------

struct ErrnoPair {
  // This value indexes the errno table directly, so each entry must lie between 0 and
  // kMaxMappedErrno.
  int err;
  // This value indexes the reverse table, so it must not exceed KB_STATUS_MAX.
  kb_status status;
};

// errno -> status (Linux x86-64 numbers). Every other errno gives 1.
constexpr ErrnoPair kErrnoMap[] = {
    {0, 0},
    {E2BIG, 3},
    {EACCES, 4},
    {EADDRINUSE, 5},
    {EADDRNOTAVAIL, 6},
    {EAFNOSUPPORT, 7},
    {EAGAIN, 8},
    {EBADF, 10},
    {EBADMSG, 11},
    {EBUSY, 12},
    {ECHILD, 14},
    {ECONNABORTED, 15},
    {ECONNREFUSED, 16},
    {ECONNRESET, 17},
    {EDEADLK, 18},
    {EDESTADDRREQ, 19},
    {EDOM, 20},
    {EDQUOT, 21},
    {EEXIST, 22},
    {EFAULT, 23},
    {EFBIG, 24},
    {EHOSTUNREACH, 26},
    {EIDRM, 27},
    {EILSEQ, 28},
    {EALREADY, 29},
    {EINPROGRESS, 29},
    {EINTR, 30},
    {EINVAL, 31},
    {EIO, 32},
    {EISCONN, 33},
    {EISDIR, 34},
    {ELOOP, 35},
    {EMFILE, 36},
    {EMLINK, 37},
    {EMSGSIZE, 38},
    {EMULTIHOP, 39},
    {ENAMETOOLONG, 40},
    {ENETDOWN, 41},
    {ENETRESET, 42},
    {ENETUNREACH, 43},
    {ENFILE, 44},
    {ENOBUFS, 46},
    {ENODATA, 47},
    {ENODEV, 48},
    {ENOENT, 49},
    {ENOEXEC, 50},
    {ENOLCK, 51},
    {ENOLINK, 52},
    {ENOMEM, 53},
    {ENOMSG, 54},
    {ENOPROTOOPT, 55},
    {ENOSPC, 56},
    {ENOSR, 57},
    {ENOSTR, 58},
    {ENOSYS, 59},
    {ENOTCONN, 60},
    {ENOTDIR, 61},
    {ENOTEMPTY, 62},
    {ENOTSOCK, 63},
    {ENOTSUP, 64},
    {ENOTTY, 65},
    {ENXIO, 66},
    {EOVERFLOW, 68},
    {EPERM, 69},
    {EPIPE, 70},
    {EPROTO, 71},
    {EPROTONOSUPPORT, 72},
    {EPROTOTYPE, 73},
    {ERANGE, 74},
    {EROFS, 75},
    {ESPIPE, 77},
    {ESRCH, 78},
    {ESTALE, 79},
    {ETIME, 80},
    {ETIMEDOUT, 81},
    {ETXTBSY, 82},
    {EXDEV, 84},
    {EREMOTE, 85},
};

constexpr int kMaxMappedErrno = 133;

// Fills every slot with KB_EUNKNOWN first, so a gap in kErrnoMap reads as unknown instead of as
// success. The {0, 0} entry then puts slot 0 back to success. An entry with a number above
// kMaxMappedErrno would stop the build, because the table is evaluated at compile time.
constexpr std::array<kb_status, kMaxMappedErrno + 1> make_errno_table() {
  std::array<kb_status, kMaxMappedErrno + 1> t{};
  for (auto &s : t) s = KB_EUNKNOWN;
  for (const auto &p : kErrnoMap) t[p.err] = p.status;
  return t;
}

// Builds the reverse of kErrnoMap. A status that no entry names keeps the initial 0, and where two
// entries share a status the later one wins. EINTR, for example, is 4 and maps to 30, so slot 30
// holds 4.
constexpr std::array<int, KB_STATUS_MAX + 1> make_status_table() {
  std::array<int, KB_STATUS_MAX + 1> t{};
  for (const auto &p : kErrnoMap) t[p.status] = p.err;
  // 29 stands for both EALREADY and EINPROGRESS; it gives back EINPROGRESS,
  // and so does 9, which no errno produces.
  t[KB_EINPROGRESS] = EINPROGRESS;
  t[KB_EPENDING] = EINPROGRESS;
  return t;
}

constexpr auto kErrnoToStatus = make_errno_table();
constexpr auto kStatusToErrno = make_status_table();

// ---- The per-thread slot ------------------------------------------------------

// The key is made on first use and re-armed by the exit clean-up, so it is
// guarded by a plain mutex rather than a once-control that cannot be reset.
pthread_mutex_t g_key_lock = PTHREAD_MUTEX_INITIALIZER;
// Stored with release after g_key is filled and loaded with acquire, so a thread that sees true
// also sees the finished key without taking the lock.
std::atomic<bool> g_key_made{false};
// Holds a usable key only while g_key_made is true.
pthread_key_t g_key;

// A failed iconv_open leaves -1 in converter, which is no descriptor and must not reach
// iconv_close.
void lasterr_free(kb_lasterr *le) {
  if (le == nullptr) return;
  if (le->converter != reinterpret_cast<iconv_t>(-1)) iconv_close(le->converter);
  std::free(le);
}

// Creates the record on the thread's first use. The result is null when memory runs out, so each
// caller tests it, and the next call tries again.
kb_lasterr *slot_lasterr() {
  kb_thread_slot *slot = kb_thread_slot_get();
  if (slot->lasterr == nullptr) slot->lasterr = kb_lasterr_new();
  return slot->lasterr;
}

// Copies a host text when no converter could be opened: bytes with the top
// bit set become "?".
void copy_ascii(char *buf, const char *text, size_t size) {
  // Needs size to be at least 1. With size 4 and the text "abcdef" the loop stores "abcd", then
  // the last byte is overwritten by the terminator, which leaves "abc".
  size_t i = 0;
  for (; text[i] != '\0' && i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    buf[i] = (c & 0x80) ? '?' : static_cast<char>(c);
  }
  if (i < size)
    buf[i] = '\0';
  else
    buf[size - 1] = '\0';
}

// Converts through cd, keeping one byte for the terminator so that a
// multi-byte character is never cut in half.
void convert_utf8(iconv_t cd, char *buf, const char *text, size_t size) {
  // The descriptor is kept for the life of the thread's record, so shift state left from an
  // earlier text has to be reset before this one starts.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *in = const_cast<char *>(text);
  size_t inleft = std::strlen(text);
  char *out = buf;
  size_t room = size;  // bytes of buf still free, terminator included
  while (inleft > 0 && room > 1) {
    // One byte is held back from iconv for the terminator. With size 3 and the Latin-1 text "aé",
    // iconv gets 2 bytes, writes "a", finds no room for the two bytes of "é" and stops with E2BIG,
    // so the result is "a".
    size_t outleft = room - 1;
    const size_t r = iconv(cd, &in, &inleft, &out, &outleft);
    room = outleft + 1;
    // Any result but -1 means that the whole input was consumed.
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) break;
    // Invalid or incomplete sequence: one "?" for the bad byte, then go on.
    if (room > 1) {
      *out++ = '?';
      --room;
    }
    // iconv leaves the input pointer at the start of the bad sequence, so without this step the
    // loop would meet the same byte again and not advance.
    ++in;
    --inleft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  *out = '\0';
}

}  // namespace

// ---- Status maps ------------------------------------------------------------

kb_status kb_errno_to_status(int err) {
  // The range test guards the array index. Negative numbers and numbers above 133 give
  // KB_EUNKNOWN.
  if (err < 0 || err > kMaxMappedErrno) return KB_EUNKNOWN;
  return kErrnoToStatus[err];
}

int kb_status_to_errno(kb_status status) {
  // An out-of-range status gives 0, the same answer as a status that has no errno of its own.
  if (status < 0 || status > KB_STATUS_MAX) return 0;
  return kStatusToErrno[status];
}

// Resolver codes have a number range separate from errno, which is why the kind must travel with
// the number. Codes not listed, EAI_SYSTEM and 0 among them, give KB_EUNKNOWN.
kb_status kb_eai_to_status(int code) {
  switch (code) {
    case EAI_BADFLAGS:
    case EAI_NONAME:
    case EAI_SERVICE:
      return KB_EINVAL;
    case EAI_AGAIN:
      return KB_EAGAIN;
    case EAI_FAIL:
      return KB_EAIFAIL;
    case EAI_NODATA:
      return KB_ENODATA;
    case EAI_FAMILY:
      return KB_EAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return KB_ESOCKTYPE;
    case EAI_MEMORY:
      return KB_ENOMEM;
    case EAI_OVERFLOW:
      return KB_EOVERFLOW;
    default:
      return KB_EUNKNOWN;
  }
}

kb_status kb_error_status(int number, int kind) {
  switch (kind) {
    case KB_ERR_ERRNO:
      return kb_errno_to_status(number);
    case KB_ERR_EAI:
      return kb_eai_to_status(number);
    case KB_ERR_OTHER:
    case KB_ERR_OTHER2:
      return KB_EOTHER;
    default:
      return KB_EUNKNOWN;
  }
}

// ---- Slot -----------------------------------------------------------------------

void kb_thread_slot_free(void *p) {
  auto *slot = static_cast<kb_thread_slot *>(p);
  if (slot == nullptr) return;
  // Also serves as the key's destructor, so pthread runs it at the exit of each thread that still
  // has a slot attached. The record goes first because the slot holds the only pointer to it.
  lasterr_free(slot->lasterr);
  std::free(slot);
}

void kb_thread_slot_init() {
  // Fast path for all calls after the first; the mutex is taken only while no key exists.
  if (g_key_made.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&g_key_lock);
  // Tested again under the lock, since another thread may have made the key between the first test
  // and the lock. A second pthread_key_create would overwrite g_key and cut off the slots stored
  // under the first.
  if (!g_key_made.load(std::memory_order_relaxed)) {
    if (pthread_key_create(&g_key, kb_thread_slot_free) != 0) {
      pthread_mutex_unlock(&g_key_lock);
      raise(SIGTERM);
      return;
    }
    g_key_made.store(true, std::memory_order_release);
    pthread_mutex_unlock(&g_key_lock);
    // Outside the lock: the exit list may itself record errors.
    kb_atexit(kb_thread_slot_atexit);
    return;
  }
  pthread_mutex_unlock(&g_key_lock);
}

kb_thread_slot *kb_thread_slot_get() {
  kb_thread_slot_init();
  auto *slot = static_cast<kb_thread_slot *>(pthread_getspecific(g_key));
  if (slot != nullptr) return slot;
  // Zeroed memory matters here: a null lasterr is what makes slot_lasterr create the record later.
  slot = static_cast<kb_thread_slot *>(std::calloc(1, sizeof(kb_thread_slot)));
  if (slot == nullptr || pthread_setspecific(g_key, slot) != 0) {
    std::free(slot);
    raise(SIGTERM);
    // SIGTERM may be caught; carry on with a slot that is never attached
    // rather than hand out NULL.
    static thread_local kb_thread_slot fallback;
    return &fallback;
  }
  return slot;
}

void kb_thread_slot_atexit() {
  pthread_mutex_lock(&g_key_lock);
  if (g_key_made.load(std::memory_order_relaxed)) {
    auto *slot = static_cast<kb_thread_slot *>(pthread_getspecific(g_key));
    // Detached before it is freed, so the key no longer leads to released memory. Only the calling
    // thread's slot is handled here, as pthread_key_delete runs no destructors.
    pthread_setspecific(g_key, nullptr);
    kb_thread_slot_free(slot);
    pthread_key_delete(g_key);
    // Lets a later call make a new key, which also registers this clean-up again.
    g_key_made.store(false, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_key_lock);
}

// ---- Last error -----------------------------------------------------------------

kb_lasterr *kb_lasterr_new() {
  auto *le = static_cast<kb_lasterr *>(std::calloc(1, sizeof(kb_lasterr)));
  if (le == nullptr) return nullptr;
  le->kind = KB_ERR_ERRNO;
  le->number = 0;
  // kb_set_error stores errno before it asks for the record, so the locale and iconv calls below
  // must not disturb it.
  const int saved = errno;
  const char *cs = nl_langinfo(CODESET);
  // Both names stand for plain ASCII, which would refuse bytes with the top bit set. Under
  // ISO8859-1 each byte has a character, so 0xE9 becomes "é" instead of "?".
  if (cs == nullptr || *cs == '\0' || std::strcmp(cs, "646") == 0 || std::strcmp(cs, "ANSI_X3.4-1968") == 0)
    cs = "ISO8859-1";
  // A failure is kept as -1 in the record; kb_lasterr_text_to_utf8 then falls back to copy_ascii.
  le->converter = iconv_open("UTF-8", cs);
  errno = saved;
  return le;
}

kb_status kb_set_error(int number, int kind) {
  // Only errno kinds touch errno. Resolver and other numbers are kept in the thread's record
  // alone.
  if (kind == KB_ERR_ERRNO) errno = number;
  kb_lasterr *le = slot_lasterr();
  if (le != nullptr) {
    le->number = number;
    le->kind = static_cast<uint32_t>(kind);
  }
  return kb_error_status(number, kind);
}

kb_status kb_null_arg() {
  kb_set_error(EINVAL, KB_ERR_ERRNO);
  return KB_EOTHER;
}

kb_status kb_get_error() {
  kb_lasterr *le = slot_lasterr();
  // Without memory for a record there is nothing to report, so the answer is KB_OK. A fresh record
  // holds errno 0 and gives KB_OK as well.
  if (le == nullptr) return KB_OK;
  return kb_error_status(le->number, static_cast<int>(le->kind));
}

char *kb_lasterr_text_to_utf8(char *buf, const char *text, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  // Makes buf a valid empty string before the early return for a null text.
  buf[0] = '\0';
  if (text == nullptr) return buf;
  const int saved = errno;
  kb_lasterr *le = slot_lasterr();
  if (le == nullptr || le->converter == reinterpret_cast<iconv_t>(-1))
    copy_ascii(buf, text, size);
  else
    convert_utf8(le->converter, buf, text, size);
  errno = saved;
  return buf;
}

char *kb_errstr(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  kb_lasterr *le = slot_lasterr();
  if (le != nullptr && le->kind == KB_ERR_ERRNO) {
    char host[KB_LASTERR_TEXT_SIZE];
    // This strerror_r returns the text's address, which may be a constant string and not host, so
    // the return value is used and host is only working space.
    return kb_lasterr_text_to_utf8(buf, strerror_r(le->number, host, sizeof host), size);
  }
  if (le != nullptr && le->kind == KB_ERR_EAI) return kb_lasterr_text_to_utf8(buf, gai_strerror(le->number), size);
  kb_strlcpy(buf, "Unknown error", size);
  return buf;
}

// Passes errnum through the thread's own error record to reuse kb_errstr, then puts the recorded
// error back. The result lies in that record, so the next call on the same thread overwrites it.
char *kb_strerror(int errnum) {
  const int saved_errno = errno;
  kb_lasterr *le = slot_lasterr();
  if (le == nullptr) {
    errno = saved_errno;
    return strerror(0);
  }
  const int32_t saved_number = le->number;
  const uint32_t saved_kind = le->kind;
  // The flag bit marks a number of kind KB_ERR_OTHER, for which kb_errstr writes "Unknown error".
  if (errnum & KB_STRERROR_OTHER_BIT)
    kb_set_error(errnum & ~KB_STRERROR_OTHER_BIT, KB_ERR_OTHER);
  else
    kb_set_error(errnum, KB_ERR_ERRNO);
  kb_errstr(le->text, sizeof le->text);
  kb_set_error(saved_number, static_cast<int>(saved_kind));
  // Must come after the last kb_set_error, which itself sets errno when the saved kind is an
  // errno.
  errno = saved_errno;
  return le->text;
}

// ---- Hex --------------------------------------------------------------------------

int hex_digit_value(int c, int *out) {
  // Returns 0 for a digit and -1 for anything else, and leaves *out alone on failure. A null out
  // only tests the character.
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else
    return -1;
  if (out != nullptr) *out = v;
  return 0;
}

ssize_t hex_to_bytes(const char *text, unsigned char *out, size_t size) {
  if (text == nullptr) return -1;
  // A null out turns the call into a check and count, since no pair is then below size.
  if (out == nullptr) size = 0;
  ssize_t pairs = 0;
  for (const char *p = text; *p != '\0'; p += 2) {
    int hi, lo;
    if (hex_digit_value(static_cast<unsigned char>(p[0]), &hi) != 0) return -1;
    // Testing p[1] for the end refuses an odd number of digits and keeps p += 2 from stepping over
    // the terminator.
    if (p[1] == '\0' || hex_digit_value(static_cast<unsigned char>(p[1]), &lo) != 0) return -1;
    // Pairs past size are still checked and counted, so a result above size tells the caller that
    // out was too small. For "0aFF" the bytes are 0x0a and 0xff and the result is 2.
    if (static_cast<size_t>(pairs) < size) out[pairs] = static_cast<unsigned char>(hi << 4 | lo);
    ++pairs;
  }
  return pairs;
}

ssize_t bytes_to_hex_case(const void *data, size_t length, char *out, size_t size, int upper) {
  if (data == nullptr && length > 0) return -1;
  // The untruncated digit count is returned in all cases, so a call with a null out or size 0
  // measures the space, to which the caller adds one for the terminator.
  const ssize_t total = static_cast<ssize_t>(2 * length);
  if (size == 0 || out == nullptr) return total;
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto *bytes = static_cast<const unsigned char *>(data);
  char *o = out;
  size_t room = size;
  for (size_t i = 0; i < length && room > 1; ++i) {
    *o++ = digits[bytes[i] >> 4];
    // A single free place before the terminator takes just the high digit. Two bytes with size 4
    // give three digits and the terminator, and the result is still 4.
    if (room > 2) {
      *o++ = digits[bytes[i] & 0x0f];
      room -= 2;
    } else {
      room = 1;
    }
  }
  *o = '\0';
  return total;
}

ssize_t bytes_to_hex(const void *data, size_t length, char *out, size_t size) {
  return bytes_to_hex_case(data, length, out, size, 0);
}

ssize_t bytes_to_hex_upper(const void *data, size_t length, char *out, size_t size) {
  return bytes_to_hex_case(data, length, out, size, 1);
}
