// Library state, trace output and the security context.
//
// The library keeps a little process-wide state (the URL scheme, the API
// base path, the versioned base path learnt at login, the trace threshold and
// stream) and is meant for one thread at a time; the state is locked, so calls
// that overlap all the same cannot corrupt memory. A security context holds
// the service's address, the trust anchor, the credentials, the login token
// and the connection its requests share; every text in it is a copy owned by
// the context. A context must not be used by two threads at once.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "axerrinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

// Trace levels; a line is written when its level is at most the threshold.
enum { AX_LOG_FATAL = 1, AX_LOG_ERROR = 2, AX_LOG_WARNING = 3, AX_LOG_INFO = 4 };
// Context states.
enum { AX_CTX_OPEN = 2, AX_CTX_CLOSED = 6 };

typedef struct token_impl {
  char *samlToken;  // the token of the last successful login, or null
} token_impl;

typedef struct axSecToken_cell {
  token_impl *impl;
} * axSecToken;

typedef struct axSecContext_impl {
  char *host;    // host name or address of the service
  int port;      // TCP port (a negative port fails when a URL is built)
  char *cacert;  // path of a PEM file with the only trusted CA certificates;
                 // null: the system's default trust store
  token_impl *token;
  char *tenant;  // sent with requests; set by login
  char *domain;  // "local" or null: the service's local user store
  char *user;    // credentials of the credentialed requests (axLogin)
  char *password;
  int state;                        // AX_CTX_OPEN or AX_CTX_CLOSED
  struct axConnection *connection;  // the connection kept for the context's
                                    // requests (library-owned; none at first)
} axSecContext_impl;

typedef struct axSecContext_cell {
  axSecContext_impl *impl;
} * axSecContext;

// The password-change request: the caller stores a heap copy of the new
// password in newPassword; axFreeChangeUserPassword wipes and frees it.
typedef struct axChangeUserPassword_impl {
  char *newPassword;
} axChangeUserPassword_impl;
typedef axChangeUserPassword_impl **axChangeUserPassword;

typedef void *(*axMallocFn)(size_t size);
typedef void (*axFreeFn)(void *ptr);
typedef void *(*axReallocFn)(void *ptr, size_t size);
typedef char *(*axStrdupFn)(const char *str);
typedef void *(*axCallocFn)(size_t nmemb, size_t size);

// Initialises libcurl (everything when initAll, else without SSL) and sets
// the scheme: "https" when useHttps is 1, else "http". Over "http" the library
// refuses every request that would carry credentials (code 4).
axErrInfo axInitLibrary(int initAll, int useHttps);
// Initialises libcurl with the caller's memory functions; the scheme stays.
axErrInfo axInitLibraryMem(long flags, axMallocFn m, axFreeFn f, axReallocFn r, axStrdupFn s, axCallocFn c);
// Threshold and stream of the trace lines (a null stream turns tracing off).
void axSetLogging(unsigned level, FILE *stream);
// Writes "[LEVEL] " and the formatted text; passwords in URLs and in the
// "password" field of a body are shown as "*******".
void axLog(unsigned level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// 1 when host is a DNS name (letters, digits, "-" and "."; labels of 1 to 63
// characters, at most 253 in all) or an IPv4 or IPv6 literal (without
// brackets); else 0. Hosts go unescaped into request URLs, so contexts and
// URL builders take nothing else (code 4).
int axHostIsValid(const char *host);
#define AX_BAD_HOST_MESSAGE "Hostname is not a DNS name or an IP address"

axErrInfo axCreateSecContext(const char *host, int port, const char *cacert, axSecContext *out);
// A copy gets its own connection.
axSecContext axCopySecContext(axSecContext ctx);
// Frees the context and closes its kept connection.
void axFreeSecContext(axSecContext ctx);
axErrInfo axGetSecToken(axSecContext ctx, axSecToken *out);
void axFreeSecToken(axSecToken token);

axErrInfo axCreateChangeUserPassword(axChangeUserPassword cell);
void axFreeChangeUserPassword(axChangeUserPassword_impl *record);

axErrInfo axCheckContext(axSecContext ctx);
axErrInfo axCheckLoggedInContext(axSecContext ctx);
axErrInfo axCheckTokenImpl(token_impl *token);
axErrInfo axCheckSecToken(axSecToken token);

#ifdef __cplusplus
}
#endif

// The text from begin to end with every control character (line ends too)
// and every byte that is no printable UTF-8 character (a stray byte, an
// overlong form, a surrogate, a C1 control) shown as a C escape ("\x1b",
// "\xc2\x9b", "\r", "\n"): for a service's text shown on a terminal or in
// a log.
std::string axPrintableText(const char *begin, const char *end);
