// Process-wide state of the library, owned-text helpers and the trace writer.
#include <curl/curl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "axcontext.h"
#include "axinternal.h"

namespace {

const char *const kDefaultBasePath = "auth-server/api/v1";

struct State {
  bool https = true;
  char *versioned_base_path = nullptr;
  unsigned threshold = 0;
  FILE *stream = nullptr;
};
State g_state;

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

}  // namespace

namespace ax {

const char *const kPlainHttpRefused =
    "Credentials are not sent over plain HTTP (the library was initialised for HTTP)";

const char *scheme() { return g_state.https ? "https" : "http"; }
bool plain_http() { return !g_state.https; }
void set_scheme(bool https) { g_state.https = https; }

const char *base_path() {
  return g_state.versioned_base_path ? g_state.versioned_base_path : kDefaultBasePath;
}

void set_versioned_base_path(char *path) {
  free(g_state.versioned_base_path);
  g_state.versioned_base_path = path;
}

void reset_base_path() { set_versioned_base_path(nullptr); }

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

}  // namespace ax

extern "C" {

axErrInfo axInitLibrary(int initAll, int useHttps) {
  if (curl_global_init(initAll ? CURL_GLOBAL_ALL : CURL_GLOBAL_WIN32) != CURLE_OK)
    return axCreateErrInfo(AX_ERR_INIT, "Could not initialize CURL library");
  ax::set_scheme(useHttps == 1);
  if (useHttps == 1)
    axLog(AX_LOG_INFO, "Using secure communication (HTTPS)\n");
  else
    axLog(AX_LOG_INFO, "Using un-secured communication (HTTP)\n");
  return nullptr;
}

axErrInfo axInitLibraryMem(long flags, axMallocFn m, axFreeFn f, axReallocFn r, axStrdupFn s,
                           axCallocFn c) {
  if (curl_global_init_mem(flags, m, f, r, s, c) != CURLE_OK)
    return axCreateErrInfo(AX_ERR_INIT, "Could not initialize CURL library");
  return nullptr;
}

void axSetLogging(unsigned level, FILE *stream) {
  g_state.threshold = level;
  g_state.stream = stream;
}

void axLog(unsigned level, const char *format, ...) {
  if (!g_state.stream || !format || level > g_state.threshold) return;
  if (level < AX_LOG_FATAL || level > AX_LOG_INFO) return;
  va_list ap;
  va_start(ap, format);
  char *text = ax::vformat(format, ap);
  va_end(ap);
  if (!text) return;
  char *masked = ax::mask_secrets(text);
  ax::wipe_free(text);
  if (!masked) return;
  fprintf(g_state.stream, "%s %s", kPrefixes[level], masked);
  fflush(g_state.stream);
  ax::wipe_free(masked);
}

}  // extern "C"
