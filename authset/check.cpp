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
    out += axPrintableText(p, next ? next : end);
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
