// Helpers shared by the units of the authentication client library: the
// process-wide state, owned texts and wiping of secrets. Not installed.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "axcontext.h"
#include "axerrinfo.h"

namespace ax {

// Process-wide state.
const char *scheme();                  // "https" or "http"
bool plain_http();                     // scheme is "http"
std::string base_path();               // versioned base path or the default (a copy)
void set_versioned_base_path(char *);  // takes ownership; null resets
void reset_base_path();                // frees the versioned path, default again
void set_scheme(bool https);

// text with every control character (line ends too) and every byte that is
// no printable UTF-8 character shown as a C escape ("\x1b", "\n"): for
// outside text (a service's reply, libcurl's error) in a trace line.
std::string printable(const char *text);

// A heap copy of text (null for null or when memory runs out).
char *dup(const char *text);
// Frees text after overwriting it (passwords, tokens, credentialed URLs).
void wipe_free(char *text);
// Formats into a new heap text sized to fit; null on failure.
char *format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *vformat(const char *fmt, va_list ap);
// Replaces *slot with a copy of text (null stays null); false on no memory.
bool replace(char **slot, const char *text, bool secret = false);

// Copies text for a trace line with every credential shown as "*******":
// the password of "scheme://user:password@host" and the value of a JSON
// "password" member.
char *mask_secrets(const char *text);

axErrInfo token_create(token_impl **out);
void token_free(token_impl *token);

// Message used when credentials would go over plain HTTP.
extern const char *const kPlainHttpRefused;

// Limits of one transfer, in seconds; a test may shorten them.
struct TransferLimits {
  long connect_timeout = 30;
  long low_speed_time = 60;  // abort when below 1 byte/s for this long
  long total_time = 120;     // the whole request, however fast bytes come
};
TransferLimits &transfer_limits();

// The wiping free of libcurl's and jansson's blocks shows each block to
// inspect (when set) before overwriting it and hands it to release after;
// a test may set both.
struct MemorySeam {
  std::atomic<void (*)(const void *, size_t)> inspect{nullptr};
  std::atomic<void (*)(void *)> release{free};
};
MemorySeam &memory_seam();
// Makes OpenSSL (when it has allocated nothing yet) and jansson overwrite
// every block before freeing it, once, where each still has its own memory
// functions; libcurl's are set by axInitLibrary.
void install_wiping_allocators();

}  // namespace ax

// Closes and frees a context's kept connection (none is allowed).
extern "C" void axFreeConnection(struct axConnection *conn);

// Internal token calls.
extern "C" axErrInfo axCreateTokenImpl(token_impl **out);
extern "C" void axFreeTokenImpl(token_impl *token);
