// Allocators, the per-thread runtime block and the process logging context.

#include "kbtsd.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "errarea.h"
#include "kbenv.h"
#include "kbhostnames.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "kbthread.h"
#include "msgrec.h"
#include "structext.h"

namespace {

// Ends the process for an allocation that can never succeed; retrying would
// wait forever. Written with write(2): nothing here may allocate.
[[noreturn]] void impossible_allocation(const char *who, size_t count, size_t size) {
  char line[160];
  const int n = snprintf(line, sizeof line, "%s: cannot allocate %zu items of %zu bytes.\n", who, count, size);
  if (n > 0) {
    // snprintf returns the length the full text would have had, so a cut message is limited to the
    // 159 characters really in the buffer.
    const size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    ssize_t rc = write(STDERR_FILENO, line, len);
    (void)rc;
  }
  abort();
}

constexpr size_t kMaxRequest = PTRDIFF_MAX;

}  // namespace

// Never returns NULL: a failed request is repeated every second until memory turns up, so callers
// need no check but may block here.
void *xmalloc(size_t size) {
  if (size > kMaxRequest) impossible_allocation("xmalloc", 1, size);
  for (;;) {
    void *p = malloc(size);
    if (p) return p;
    // malloc may answer a request for 0 bytes with NULL without being out of memory; asking for 1
    // byte instead avoids an endless wait.
    if (size == 0) {
      size = 1;
      continue;
    }
    kb_sleep_ms(1000);
  }
}

void *xcalloc(size_t count, size_t size) {
  if (size == 0) size = 1;
  // Dividing the limit avoids the overflow that count * size could suffer. The line above has made
  // size at least 1, and a count of 0 cannot exceed the limit.
  if (count != 0 && size > kMaxRequest / count) impossible_allocation("xcalloc", count, size);
  for (;;) {
    void *p = calloc(count, size);
    if (p) return p;
    if (count == 0) {
      count = 1;
      continue;
    }
    kb_sleep_ms(1000);
  }
}

char *xstrdup(const char *text) {
  if (!text) return nullptr;
  const size_t n = strlen(text) + 1;
  auto *copy = static_cast<char *>(xmalloc(n));
  memcpy(copy, text, n);
  return copy;
}

// On success first has been handed to realloc and must not be used again. When memory runs out the
// result is NULL but first is still valid and still the caller's, so keep the old pointer until
// the result is checked. A NULL first makes this a plain copy.
char *kb_strappend(char *first, const char *second) {
  if (!second) return first;
  const size_t n = (first ? strlen(first) : 0) + strlen(second) + 1;
  auto *grown = static_cast<char *>(realloc(first, n));
  if (!grown) return nullptr;
  if (first)
    kb_strlcat(grown, second, n);
  else
    kb_strlcpy(grown, second, n);
  return grown;
}

// ---- Per-thread block -------------------------------------------------------

namespace {

KBOnce g_key_once = KB_ONCE_INIT;
// Stays 1 until g_key is usable. The release store of 0 pairs with the acquire loads elsewhere, so
// a thread that reads 0 also sees the key.
std::atomic<int> g_key_not_created{1};
KBThreadKey *g_key = nullptr;
std::atomic<int> g_live_blocks{0};

void tsd_key_destructor(void *value) { liblocal_tsd_free(static_cast<liblocal_tsd *>(value)); }

// Detaches and frees the calling thread's block, when it has one.
void free_own_block() {
  if (g_key_not_created.load(std::memory_order_acquire) || !g_key) return;
  auto *tsd = static_cast<liblocal_tsd *>(kb_key_get(g_key));
  if (!tsd) return;
  // The key is emptied before the block is freed, so no later lookup or key destructor in this
  // thread gets the stale pointer.
  kb_key_set(g_key, nullptr);
  liblocal_tsd_free(tsd);
}

}  // namespace

void create_thread_key_liblocal(void) {
  g_key = kb_key_create(tsd_key_destructor);
  if (!g_key) {
    static const char line[] = "create_thread_key_liblocal: unable to create thread-local storage key.";
    ssize_t rc = write(STDERR_FILENO, line, sizeof line - 1);
    (void)rc;
    // _exit: exit handlers could reach this once-routine again and wait on it.
    _exit(1);
  }
  // Thread-specific destructors do not run for a thread that ends the process through exit, so its
  // block needs this exit handler.
  kb_atexit(liblocal_tsd_key_cleanup);
  g_key_not_created.store(0, std::memory_order_release);
}

void liblocal_tsd_key_cleanup(void) { free_own_block(); }

liblocal_tsd *liblocal_tsd_get(void) {
  while (g_key_not_created.load(std::memory_order_acquire)) kb_once(&g_key_once, create_thread_key_liblocal);
  // The loop above has ended only once the key exists. From then on a call costs one load and one
  // key lookup, until a thread without a block gets its own here.
  auto *tsd = static_cast<liblocal_tsd *>(kb_key_get(g_key));
  if (__builtin_expect(tsd != nullptr, 1)) return tsd;
  tsd = liblocal_tsd_new();
  // liblocal_tsd_new has normally put the block into the key by now; setting it here covers only
  // the case where it did not.
  if (kb_key_get(g_key) != tsd) kb_key_set(g_key, tsd);
  return tsd;
}

// A block made while the calling thread's key is empty is attached to that thread. Otherwise it
// belongs to the caller alone, who must pass it to liblocal_tsd_free.
liblocal_tsd *liblocal_tsd_new(void) {
  auto *tsd = static_cast<liblocal_tsd *>(xcalloc(1, sizeof(liblocal_tsd)));
  g_live_blocks.fetch_add(1, std::memory_order_relaxed);

  tsd->ring_size = LIBLOCAL_MSGREC_RING_SIZE;
  // Only the slots are allocated, all NULL; liblocal_tsd_free relies on that to skip the ones
  // never filled.
  tsd->ring = static_cast<msgrec **>(xcalloc(LIBLOCAL_MSGREC_RING_SIZE, sizeof(msgrec *)));

  // Remembers which message is due, because printing has to wait until the block is in the key.
  enum { kUnset, kKeep, kSet64, kSet128 } pool_line = kUnset;
  int requested = 0;
  int pool = LIBLOCAL_STRUCTEXT_POOL_MIN;
  if (const char *value = kb_getenv("MSG_STRUCTURED_TEXT_POOL_SIZE")) {
    // atoi, without its undefined behaviour for out-of-range numbers
    const long n = strtol(value, nullptr, 10);
    requested = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    // A value of 100 gives a pool of 64 and 200 gives the maximum. Anything below 64, including
    // text that is no number and so reads as 0, leaves the minimum.
    if (requested >= 64 && requested <= 127) {
      pool = 64;
      pool_line = kSet64;
    } else if (requested > 127) {
      pool = LIBLOCAL_STRUCTEXT_POOL_MAX;
      pool_line = kSet128;
    } else {
      pool_line = kKeep;
    }
  }
  tsd->st_size = pool;
  tsd->st_pool = static_cast<structext **>(xcalloc(static_cast<size_t>(pool), sizeof(structext *)));

  // The block goes into the thread's key before anything is printed: the
  // debug printer logs through the runtime, which asks for this block again.
  if (!g_key_not_created.load(std::memory_order_acquire) && g_key && !kb_key_get(g_key)) kb_key_set(g_key, tsd);

  if (pool_line != kUnset && Debug.load(std::memory_order_relaxed) >= 0) {
    if (pool_line == kSet64)
      dprintf_levels[0]("Env MSG_STRUCTURED_TEXT_POOL_SIZE set to %d, setting poolsize to 64\n", requested);
    else if (pool_line == kSet128)
      dprintf_levels[0]("Env MSG_STRUCTURED_TEXT_POOL_SIZE set to %d, setting poolsize to 128\n", requested);
    else
      dprintf_levels[0]("Env MSG_STRUCTURED_TEXT_POOL_SIZE set to %d, leaving poolsize as 32\n", requested);
  }
  return tsd;
}

// Frees the block and what it owns but leaves the thread's key alone, so a caller freeing an
// attached block has to clear the key first, as free_own_block does.
void liblocal_tsd_free(liblocal_tsd *tsd) {
  if (!tsd) return;
  if (tsd->saved_error) {
    msgrec_release(tsd->saved_error);
    free(tsd->saved_error);
  }
  if (tsd->ring) {
    for (int i = tsd->ring_size - 1; i >= 0; i--) {
      if (!tsd->ring[i]) continue;
      msgrec_clear(tsd->ring[i]);
      free(tsd->ring[i]);
    }
    free(tsd->ring);
  }
  if (tsd->st_pool) {
    for (int i = tsd->st_size - 1; i >= 0; i--) {
      if (!tsd->st_pool[i]) continue;
      structext_clear(tsd->st_pool[i]);
      free(tsd->st_pool[i]);
    }
    free(tsd->st_pool);
  }
  // Buffers the thread never needed are still NULL from xcalloc, and free ignores those.
  free(tsd->err_chain);
  free(tsd->path_buf);
  free(tsd->quoted_text);
  free(tsd->vallist_text);
  free(tsd->local_text);
  free(tsd->group_buf);
  free(tsd->user_by_name_buf);
  free(tsd->user_by_id_buf);
  free(tsd->argbufs);
  free(tsd->textbufs);
  free(tsd);
  g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

int liblocal_tsd_count(void) { return g_live_blocks.load(std::memory_order_relaxed); }

// Hands out the thread's buffers in turn. A result is overwritten after LIBLOCAL_ARGBUF_COUNT
// further calls on the same thread and dies with the thread's block, so it must be neither freed
// nor kept for long.
char *liblocal_argbuf_next(size_t *size) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  if (__builtin_expect(!tsd->argbufs, 0))
    tsd->argbufs = static_cast<char(*)[LIBLOCAL_ARGBUF_SIZE]>(xcalloc(LIBLOCAL_ARGBUF_COUNT, LIBLOCAL_ARGBUF_SIZE));
  if (++tsd->argbuf_index >= LIBLOCAL_ARGBUF_COUNT) tsd->argbuf_index = 0;
  if (size) *size = LIBLOCAL_ARGBUF_SIZE;
  return tsd->argbufs[tsd->argbuf_index];
}

char *liblocal_textbuf_next(size_t *size) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  if (__builtin_expect(!tsd->textbufs, 0))
    tsd->textbufs = static_cast<char(*)[LIBLOCAL_TEXTBUF_SIZE]>(xcalloc(LIBLOCAL_TEXTBUF_COUNT, LIBLOCAL_TEXTBUF_SIZE));
  if (++tsd->textbuf_index >= LIBLOCAL_TEXTBUF_COUNT) tsd->textbuf_index = 0;
  if (size) *size = LIBLOCAL_TEXTBUF_SIZE;
  return tsd->textbufs[tsd->textbuf_index];
}

// Rotates like the two functions above, but these buffers are part of the block itself, so nothing
// is allocated on first use.
char *liblocal_numbuf_next(size_t *size) {
  liblocal_tsd *tsd = liblocal_tsd_get();
  if (++tsd->numbuf_index >= LIBLOCAL_NUMBUF_COUNT) tsd->numbuf_index = 0;
  if (size) *size = LIBLOCAL_NUMBUF_SIZE;
  return tsd->numbufs[tsd->numbuf_index];
}

// ---- Logging context --------------------------------------------------------

namespace {

KBOnce g_ctx_once = KB_ONCE_INIT;
std::atomic<int> g_ctx_not_created{1};
log_context *g_ctx = nullptr;

// A writable static array, so the string remains valid if the environment keeps the pointer
// itself, as putenv does.
char g_shutdown_stdio_off[] = "QDX_SHUTDOWN_STDIO=0";

void log_context_cleanup_cb(void *context) { log_context_cleanup(static_cast<log_context *>(context)); }

}  // namespace

log_context *log_context_get(void) {
  while (g_ctx_not_created.load(std::memory_order_acquire)) kb_once(&g_ctx_once, log_context_init);
  return g_ctx;
}

void log_context_init(void) {
  log_context *context = log_context_create();
  varp_register(context, log_context_cleanup_cb);
  // Stored last: a thread that reads 0 here also sees g_ctx and its finished lock.
  g_ctx_not_created.store(0, std::memory_order_release);
}

log_context *log_context_create(void) {
  log_context *context;
  while (!(context = static_cast<log_context *>(calloc(1, sizeof(log_context))))) kb_sleep_ms(2000);
  const char *shutdown = kb_getenv_raw("QDX_SHUTDOWN_STDIO");
  if (shutdown && *shutdown) {
    // "0" gives 0 and any other non-empty value gives 1; an unset or empty variable leaves the 0
    // from calloc.
    context->shutdown_stdio = strcmp(shutdown, "0") != 0;
    // Children started later must not shut their standard I/O down again.
    kb_putenv_raw(g_shutdown_stdio_off);
  }
  while (!(context->lock = kb_mutex_create())) kb_sleep_ms(1000);
  g_ctx = context;
  return context;
}

// Empties the context but does not free the structure, to which g_ctx still points. The pointers
// are reset as they go, so a second call finds nothing left to free in it.
void log_context_destroy(log_context *context) {
  if (!context) return;
  // Taking the lock first lets a thread that is using the environment under it finish. The lock
  // must be released again before it can be freed.
  if (context->lock) kb_mutex_lock(context->lock);
  if (context->environment) {
    for (char **e = context->environment; *e; e++) free(*e);
    free(context->environment);
    context->environment = nullptr;
  }
  if (context->lock) {
    kb_mutex_unlock(context->lock);
    kb_mutex_free(context->lock);
    context->lock = nullptr;
  }
  free(context->render_log_path);
  context->render_log_path = nullptr;
  dns_ii_clear();
  client_cache_clear();
  error_areas_free();
}

void log_context_cleanup(log_context *context) {
  free_own_block();
  log_context_destroy(context);
}

// Going through log_context_get creates the context when this is the first use of it.
void log_context_set_settings_hook(log_settings_hook_fn hook) { log_context_get()->settings_hook = hook; }

// Levels above INT_MAX turn negative: 0xFFFFFFFF is stored as -1, which fails the >= 0 test in
// liblocal_tsd_new and silences its pool message.
void kb_set_debug_level(uint32_t level) { Debug.store(static_cast<int>(level), std::memory_order_relaxed); }
