// Process-wide state of the library, owned-text helpers and the trace writer.
#include <curl/curl.h>
#include <jansson.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "axcontext.h"
#include "axinternal.h"

namespace {

const char *const kDefaultBasePath = "auth-server/api/v1";

// The process-wide state. Calls are meant to come from one thread at a
// time, but calls that overlap must not corrupt it: the base path and the
// trace settings are read and written under one lock, and readers take a
// copy of the base path.
struct State {
  std::atomic<bool> https{true};
  std::mutex lock;
  char *versioned_base_path = nullptr;  // under lock
  unsigned threshold = 0;               // under lock
  FILE *stream = nullptr;               // under lock
};
State g_state;
std::mutex g_init_lock;  // libcurl's global initialisation

// Every block that libcurl, jansson or OpenSSL gives back is overwritten
// before it is freed: their copies of URLs with credentials, basic-
// authentication values, request buffers, TLS records, bodies and parsed
// tokens go no further than our own. The blocks come from malloc, so blocks
// allocated before the functions were set are freed here just as well.
void wiping_free(void *p) {
  if (!p) return;
  const size_t size = malloc_usable_size(p);
  ax::MemorySeam &seam = ax::memory_seam();
  if (auto inspect = seam.inspect.load()) inspect(p, size);
  explicit_bzero(p, size);
  seam.release.load()(p);
}
void *wiping_realloc(void *p, size_t size) {
  if (!p) return malloc(size);
  if (size == 0) {
    wiping_free(p);
    return nullptr;
  }
  const size_t old = malloc_usable_size(p);
  if (size <= old) return p;
  void *grown = malloc(size);
  if (!grown) return nullptr;
  memcpy(grown, p, old);
  wiping_free(p);
  return grown;
}

// OpenSSL's forms of the same (its record buffers hold the plain text of a
// request and of a reply with a token).
void *ossl_malloc(size_t size, const char *, int) { return malloc(size); }
void *ossl_realloc(void *p, size_t size, const char *, int) { return wiping_realloc(p, size); }
void ossl_free(void *p, const char *, int) { wiping_free(p); }

const char *const kPrefixes[] = {nullptr, "[FATAL]", "[ERROR]", "[WARNING]", "[INFO]"};

// Masks the password of every "scheme://user:password@host" in line.
void mask_url_passwords(std::string &line) {
  size_t pos = 0;
  while ((pos = line.find("://", pos)) != std::string::npos) {
    size_t start = pos + 3;
    size_t end = line.find_first_of("/ \t\r\n", start);
    if (end == std::string::npos) end = line.size();
    size_t at = line.rfind('@', end);
    size_t colon = line.find(':', start);
    if (at != std::string::npos && at >= start && colon != std::string::npos && colon < at) {
      line.replace(colon + 1, at - colon - 1, "*******");
      end = colon + 1 + 7 + 1;
    }
    pos = end;
  }
}

// Masks the value of every JSON member "password" in line.
void mask_password_members(std::string &line) {
  static const char kKey[] = "\"password\"";
  size_t pos = 0;
  while ((pos = line.find(kKey, pos)) != std::string::npos) {
    size_t p = pos + sizeof(kKey) - 1;
    while (p < line.size() && (line[p] == ' ' || line[p] == ':')) ++p;
    if (p >= line.size() || line[p] != '"') {
      pos = p;
      continue;
    }
    size_t q = p + 1;
    while (q < line.size() && line[q] != '"') q += (line[q] == '\\') ? 2 : 1;
    if (q > line.size()) q = line.size();
    line.replace(p + 1, q - p - 1, "*******");
    pos = p + 1 + 7;
  }
}

// Length of the UTF-8 sequence at p (before end) when it is one printable
// character; 0 for a stray or bad byte, an overlong form, a surrogate and
// the C1 controls (U+0080 to U+009F, which terminals take as escapes).
size_t printable_sequence(const unsigned char *p, const unsigned char *end) {
  size_t n;
  unsigned cp;
  if (*p >= 0xc2 && *p <= 0xdf) {
    n = 2, cp = *p & 0x1fu;
  } else if (*p >= 0xe0 && *p <= 0xef) {
    n = 3, cp = *p & 0x0fu;
  } else if (*p >= 0xf0 && *p <= 0xf4) {
    n = 4, cp = *p & 0x07u;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3fu);
  }
  static const unsigned kLeast[] = {0, 0, 0xa0, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Appends text to out with every control character and every byte that is
// no printable UTF-8 character shown as a C escape; keep_newlines leaves
// line feeds as they are.
void append_printable(std::string &out, const char *begin, const char *stop, bool keep_newlines) {
  const auto *p = reinterpret_cast<const unsigned char *>(begin);
  const auto *end = reinterpret_cast<const unsigned char *>(stop);
  while (p < end) {
    const unsigned char c = *p;
    size_t n = 0;
    if ((c >= 0x20 && c < 0x7f) || (c == '\n' && keep_newlines)) {
      n = 1;
    } else if (c >= 0x80) {
      n = printable_sequence(p, end);
    }
    if (n) {
      out.append(reinterpret_cast<const char *>(p), n);
      p += n;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
    ++p;
  }
}

}  // namespace

namespace ax {

const char *const kPlainHttpRefused = "Credentials are not sent over plain HTTP (the library was initialised for HTTP)";

const char *scheme() { return g_state.https ? "https" : "http"; }
bool plain_http() { return !g_state.https; }
void set_scheme(bool https) { g_state.https = https; }

std::string base_path() {
  std::lock_guard<std::mutex> hold(g_state.lock);
  return g_state.versioned_base_path ? g_state.versioned_base_path : kDefaultBasePath;
}

void set_versioned_base_path(char *path) {
  char *old;
  {
    std::lock_guard<std::mutex> hold(g_state.lock);
    old = g_state.versioned_base_path;
    g_state.versioned_base_path = path;
  }
  free(old);
}

void reset_base_path() { set_versioned_base_path(nullptr); }

std::string printable(const char *text) {
  std::string out;
  if (text) append_printable(out, text, text + strlen(text), false);
  return out;
}

char *dup(const char *text) { return text ? strdup(text) : nullptr; }

void wipe_free(char *text) {
  if (!text) return;
  explicit_bzero(text, strlen(text));
  free(text);
}

char *vformat(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return nullptr;
  char *out = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  if (!out) return nullptr;
  if (vsnprintf(out, static_cast<size_t>(n) + 1, fmt, ap) != n) {
    free(out);
    return nullptr;
  }
  return out;
}

char *format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *out = vformat(fmt, ap);
  va_end(ap);
  return out;
}

bool replace(char **slot, const char *text, bool secret) {
  char *copy = nullptr;
  if (text && !(copy = dup(text))) return false;
  if (secret)
    wipe_free(*slot);
  else
    free(*slot);
  *slot = copy;
  return true;
}

char *mask_secrets(const char *text) {
  // Room for every mask up front, so that the unmasked text is never left
  // behind in a buffer that a growing string gives up.
  const size_t len = strlen(text);
  size_t masks = 0;
  for (const char *p = text; (p = strstr(p, "://")); p += 3) ++masks;
  for (const char *p = text; (p = strstr(p, "\"password\"")); p += 10) ++masks;
  std::string line;
  line.reserve(len + 7 * masks + 1);
  line.assign(text, len);
  mask_url_passwords(line);
  mask_password_members(line);
  char *out = dup(line.c_str());
  explicit_bzero(line.data(), line.size());
  return out;
}

TransferLimits &transfer_limits() {
  static TransferLimits limits;
  return limits;
}

MemorySeam &memory_seam() {
  static MemorySeam seam;
  return seam;
}

void install_wiping_allocators() {
  // Once, and only over each library's own functions: a program that gave
  // jansson or OpenSSL memory functions of its own keeps them (blocks of its
  // allocator must never reach free), and jansson's are not swapped under a
  // thread that is using it. OpenSSL takes memory functions only before its
  // first allocation in the process; later the call fails and its blocks
  // are freed as they are.
  static std::once_flag once;
  std::call_once(once, [] {
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    if (m == CRYPTO_malloc && r == CRYPTO_realloc && f == CRYPTO_free)
      CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free);
    json_malloc_t jm = nullptr;
    json_free_t jf = nullptr;
    json_get_alloc_funcs(&jm, &jf);
    if (jm == malloc && jf == free) json_set_alloc_funcs(malloc, wiping_free);
  });
}

}  // namespace ax

extern "C" {

axErrInfo axInitLibrary(int initAll, int useHttps) {
  {
    // The memory functions take effect only on libcurl's first global
    // initialisation in the process.
    std::lock_guard<std::mutex> hold(g_init_lock);
    ax::install_wiping_allocators();
    if (curl_global_init_mem(initAll ? CURL_GLOBAL_ALL : CURL_GLOBAL_WIN32, malloc, wiping_free, wiping_realloc, strdup,
                             calloc) != CURLE_OK)
      return axCreateErrInfo(AX_ERR_INIT, "Could not initialize CURL library");
  }
  ax::set_scheme(useHttps == 1);
  if (useHttps == 1)
    axLog(AX_LOG_INFO, "Using secure communication (HTTPS)\n");
  else
    axLog(AX_LOG_INFO, "Using un-secured communication (HTTP)\n");
  return nullptr;
}

axErrInfo axInitLibraryMem(long flags, axMallocFn m, axFreeFn f, axReallocFn r, axStrdupFn s, axCallocFn c) {
  std::lock_guard<std::mutex> hold(g_init_lock);
  if (curl_global_init_mem(flags, m, f, r, s, c) != CURLE_OK)
    return axCreateErrInfo(AX_ERR_INIT, "Could not initialize CURL library");
  return nullptr;
}

void axSetLogging(unsigned level, FILE *stream) {
  std::lock_guard<std::mutex> hold(g_state.lock);
  g_state.threshold = level;
  g_state.stream = stream;
}

void axLog(unsigned level, const char *format, ...) {
  if (!format || level < AX_LOG_FATAL || level > AX_LOG_INFO) return;
  {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (!g_state.stream || level > g_state.threshold) return;
  }
  va_list ap;
  va_start(ap, format);
  char *text = ax::vformat(format, ap);
  va_end(ap);
  if (!text) return;
  char *masked = ax::mask_secrets(text);
  ax::wipe_free(text);
  if (!masked) return;
  // The format's own line ends stay; any other control character (from a
  // service's reply, a certificate's name) is shown escaped.
  std::string line;
  append_printable(line, masked, masked + strlen(masked), true);
  ax::wipe_free(masked);
  {
    std::lock_guard<std::mutex> hold(g_state.lock);
    if (g_state.stream && level <= g_state.threshold) {
      fprintf(g_state.stream, "%s %s", kPrefixes[level], line.c_str());
      fflush(g_state.stream);
    }
  }
}

}  // extern "C"

std::string axPrintableText(const char *begin, const char *end) {
  std::string out;
  if (begin && end && begin < end) append_printable(out, begin, end, false);
  return out;
}
