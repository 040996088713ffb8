// The -t job: asks the authentication service for its supported API
// versions. No CA certificate is given, so the service's certificate must be
// trusted by the system's default store and match the host.
#include <cstdio>
#include <cstring>
#include <string>

#include "authset.h"
#include "axclient.h"
#include "kbprint.h"
#include "msgrec.h"

unsigned authset_trace_threshold(int debug) {
  if (debug <= 0) return 0;
  return debug <= 6 ? AX_LOG_WARNING : AX_LOG_INFO;
}

namespace {

// The separator the library puts before each text it appends to a message.
const char kServerMessage[] = "\nServer Message : ";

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

void append_escaped(std::string *out, const char *begin, const char *end) {
  const auto *p = reinterpret_cast<const unsigned char *>(begin);
  const auto *stop = reinterpret_cast<const unsigned char *>(end);
  while (p < stop) {
    const unsigned char c = *p;
    const size_t n = (c >= 0x20 && c < 0x7f) ? 1 : c >= 0x80 ? printable_sequence(p, stop) : 0;
    if (n) {
      out->append(reinterpret_cast<const char *>(p), n);
      p += n;
      continue;
    }
    if (c == '\n') {
      *out += "\\n";
    } else if (c == '\r') {
      *out += "\\r";
    } else if (c == '\t') {
      *out += "\\t";
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      *out += hex;
    }
    ++p;
  }
}

void report(int msgid, const char *format, axErrInfo err) {
  const std::string text = authset_printable(axGetErrInfoMessage(err));
  msg_print(msgid, SEV_ERROR, MSG_STDERR, format, ARG_TEXT, text.c_str());
}

}  // namespace

std::string authset_printable(const char *text) {
  std::string out;
  if (!text) return out;
  const char *end = text + strlen(text);
  const size_t sep = sizeof kServerMessage - 1;
  for (const char *p = text;;) {
    const char *next = strstr(p, kServerMessage);
    append_escaped(&out, p, next ? next : end);
    if (!next) break;
    out.append(next, sep);
    p = next + sep;
  }
  return out;
}

int check_authsvc(const char *host, int port) {
  axSetLogging(authset_trace_threshold(Debug.load(std::memory_order_relaxed)), stdout);

  axErrInfo err = axInitLibrary(2, 1);
  if (err) {
    report(134344, "Unable to initialize authentication library: %s\n", err);
    axFreeErrInfo(err);
    return -1;
  }

  DPRINTF(1, "Initializing context.\n");
  axSecContext ctx = nullptr;
  err = axCreateSecContext(host, port, nullptr, &ctx);
  if (err) {
    report(129355, "Unable to initialize context while connecting to authentication server: %s\n", err);
    axFreeErrInfo(err);
    axFreeSecContext(ctx);
    return -1;
  }

  DPRINTF(1, "Checking connection by getting server's supported versions.\n");
  axVersion *versions = nullptr;
  axSize count = 0;
  err = axGetSupportedVersions(ctx, &versions, &count);
  const int result = err ? -1 : 0;
  if (err) report(129356, "Unable to get supported versions from authentication server: %s\n", err);
  axFreeErrInfo(err);
  axFreeVersionList(versions, count);
  axFreeSecContext(ctx);
  return result;
}
