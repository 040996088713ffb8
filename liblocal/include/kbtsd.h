// Allocation that never fails, the per-thread runtime block liblocal_tsd and
// the process logging context log_context.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kbobject.h"

// Allocators: they wait 1000 ms and retry while memory is short and never
// return NULL (xstrdup returns NULL only for a NULL text). A request that can
// never be satisfied (count x size overflowing, more than PTRDIFF_MAX bytes)
// ends the process with a message.
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
char *xstrdup(const char *text);
// Grows the owned `first` (may be NULL) with realloc and appends `second`;
// `first` unchanged when `second` is NULL; NULL when realloc fails (`first` is
// then still valid).
char *kb_strappend(char *first, const char *second);

struct msgrec;
struct structext;
struct attrlist_t;

// Sizes of the per-thread rings and buffers.
#define LIBLOCAL_MSGREC_RING_SIZE 32
#define LIBLOCAL_STRUCTEXT_POOL_MIN 32
#define LIBLOCAL_STRUCTEXT_POOL_MAX 128
#define LIBLOCAL_ARGBUF_COUNT 200
#define LIBLOCAL_ARGBUF_SIZE 3072
#define LIBLOCAL_TEXTBUF_COUNT 50
#define LIBLOCAL_TEXTBUF_SIZE 18432
#define LIBLOCAL_NUMBUF_COUNT 20
#define LIBLOCAL_NUMBUF_SIZE 65
#define LIBLOCAL_PATHBUF_SIZE 12288

// Result of error_area_lookup, valid until the thread's next lookup.
struct liblocal_area_lookup {
  int32_t code;
  const char *text;  // borrowed
  int32_t catid;
};

// The per-thread runtime block, made on a thread's first use and freed when
// the thread ends. Only its own thread touches it, so nothing here is locked.
//
// Ring and pool slots (`ring[i]`, `st_pool[i]`) start NULL: msgrec_alloc and
// structext_alloc allocate a slot with xcalloc on its first use.
// liblocal_tsd_free clears each non-NULL slot (msgrec_clear, structext_clear)
// and frees it with free(). The same holds for `saved_error`, which err_save
// allocates on first use and which is released with msgrec_release.
struct liblocal_tsd {
  struct msgrec *saved_error;  // temporary error record; NULL until first saved

  struct liblocal_area_lookup area_lookup;

  struct msgrec **ring;  // LIBLOCAL_MSGREC_RING_SIZE slots
  int32_t ring_pos;
  int32_t ring_size;

  struct structext **st_pool;  // st_size slots (32, 64 or 128)
  int32_t st_pos;
  int32_t st_size;

  char *err_chain;  // owned, NULL when empty
  uint32_t err_chain_collecting;

  char *path_buf;  // LIBLOCAL_PATHBUF_SIZE bytes, allocated by its first user

  uint32_t random_seed;

  int (*sort_compare)(const void *, const void *);

  uint64_t quoted_size;
  char *quoted_text;  // owned

  uint64_t vallist_size;
  char *vallist_text;  // owned

  char *local_text;  // owned
  uint64_t local_size;

  struct group group_entry;
  uint64_t group_bufsize;
  char *group_buf;  // owned

  struct passwd user_by_name;
  uint64_t user_by_name_bufsize;
  char *user_by_name_buf;  // owned

  struct passwd user_by_id;
  uint64_t user_by_id_bufsize;
  char *user_by_id_buf;  // owned

  FILE *debug_stream;     // the thread's own debug output (not closed by liblocal_tsd_free)
  int32_t debug_adopted;  // 1 = opened by the caller, never closed by the runtime

  int32_t numbuf_index;
  char numbufs[LIBLOCAL_NUMBUF_COUNT][LIBLOCAL_NUMBUF_SIZE];

  char (*argbufs)[LIBLOCAL_ARGBUF_SIZE];  // LIBLOCAL_ARGBUF_COUNT buffers, allocated on first use
  int32_t argbuf_index;

  char (*textbufs)[LIBLOCAL_TEXTBUF_SIZE];  // LIBLOCAL_TEXTBUF_COUNT buffers, allocated on first use
  int32_t textbuf_index;
};

liblocal_tsd *liblocal_tsd_get(void);  // the calling thread's block; never NULL
liblocal_tsd *liblocal_tsd_new(void);
void liblocal_tsd_free(liblocal_tsd *tsd);
void create_thread_key_liblocal(void);
void liblocal_tsd_key_cleanup(void);

// Next buffer of the calling thread's rotating rings; the buffer's size is
// stored in *size when size is not NULL. The first call of a thread returns
// buffer 1; a buffer stays valid until the ring has come round again.
char *liblocal_argbuf_next(size_t *size);   // 200 x 3072 bytes
char *liblocal_textbuf_next(size_t *size);  // 50 x 18432 bytes
char *liblocal_numbuf_next(size_t *size);   // 20 x 65 bytes (number texts)

// Number of per-thread blocks that exist in the process (diagnostics).
int liblocal_tsd_count(void);

// Hook the control daemon's log opener calls to learn a log's settings:
// hook(path, banner, out size in MB, out version count, out second path,
// out size-check flag, out schedule list) -> 0 on success. The second path
// and the schedule list (an attribute list) are owned by the caller.
typedef int (*log_settings_hook_fn)(const char *path, const char *banner, int *size_mb, int *versions,
                                    char **second_path, int *size_check, attrlist_t **schedule);

// The process logging context.
struct log_context {
  uint32_t shutdown_stdio;  // shut standard output and error down at exit
  FILE *render_log;
  FILE *raw_log;
  FILE *extra_log;
  char *render_log_path;  // owned
  log_settings_hook_fn settings_hook;
  char **environment;  // NULL-terminated owned NAME=value texts, guarded by lock
  KBMutex *lock;
};

log_context *log_context_get(void);  // made on first use; never NULL
log_context *log_context_create(void);
void log_context_destroy(log_context *context);
void log_context_init(void);
void log_context_cleanup(log_context *context);
void log_context_set_settings_hook(log_settings_hook_fn hook);

// Stores the process debug level `Debug`.
void kb_set_debug_level(uint32_t level);
