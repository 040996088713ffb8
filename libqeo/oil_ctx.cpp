// OIL parse contexts: creation over a stream or a text, the process-wide
// parse mutex held from creation to release, the per-thread stack of running
// parses, the parse itself, results and errors, and the one-call reader.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kbobject.h"
#include "kbprint.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "kbthread.h"
#include "kbtsd.h"
#include "oil_internal.h"

namespace {

// ---- Parse mutex and the chain of open contexts ----------------------------------

kb_recmutex_t *yyparse_mutex = nullptr;
KBOnce mutex_once = KB_ONCE_INIT;
// The context opened last (its buffer is the scanner's current one); only
// touched while yyparse_mutex is held.
qe_oil_ctx_t *last_opened = nullptr;

void make_mutex() {
  if (!kb_recmutex_create(&yyparse_mutex)) {
    yyparse_mutex = nullptr;
    if (Debug.load(std::memory_order_relaxed) >= 0) dprintf_levels[0]("error: failed to create yyparse_mutex\n");
  }
}

bool lock_parse() {
  kb_once(&mutex_once, make_mutex);
  if (yyparse_mutex && kb_recmutex_lock(yyparse_mutex)) return true;
  if (Debug.load(std::memory_order_relaxed) >= 0) dprintf_levels[0]("error: failed to lock qe_oil parse mutex\n");
  return false;
}

void unlock_parse() {
  if (!yyparse_mutex || !kb_recmutex_unlock(yyparse_mutex)) {
    if (Debug.load(std::memory_order_relaxed) >= 0) dprintf_levels[0]("error: failed to release qe_oil parse mutex\n");
  }
}

// ---- Per-thread record -------------------------------------------------------------

struct ThreadRecord {
  std::vector<qe_oil_ctx_t *> running;  // innermost last
  void *user = nullptr;
};

KBThreadKey *thread_key = nullptr;
KBOnce key_once = KB_ONCE_INIT;

// A context record is larger than the allocator's small requests, and making
// one right after a large result was freed would have the allocator merge
// all of that result's small blocks first. Each thread keeps the record of
// the context it freed last for its next one; the thread's record frees it.
thread_local qe_oil_ctx_t *spare_context = nullptr;
// Whether this thread has a record, which frees the spare at the thread's
// end: the thread's own flag, as the key itself may still be in the making
// on another thread.
thread_local bool has_record = false;

void free_record(void *value) {
  auto *rec = static_cast<ThreadRecord *>(value);
  has_record = false;
  // Contexts whose parse was still running when the thread ended.
  while (!rec->running.empty()) {
    qe_oil_ctx_t *ctx = rec->running.back();
    rec->running.pop_back();
    qe_oil_free(ctx);
  }
  free(spare_context);
  spare_context = nullptr;
  delete rec;
}

void free_own_record() {
  if (!thread_key) return;
  if (void *rec = kb_key_get(thread_key)) {
    kb_key_set(thread_key, nullptr);
    free_record(rec);
  }
}

void create_thread_key_libqeo() {
  thread_key = kb_key_create(free_record);
  if (!thread_key) {
    static const char text[] = "create_thread_key_libqeo: unable to create thread-local storage key.";
    if (write(2, text, sizeof text - 1) < 0) {
    }
    exit(1);
  }
  kb_atexit(free_own_record);
}

ThreadRecord *qe_oil_thread_state() {
  kb_once(&key_once, create_thread_key_libqeo);
  auto *rec = static_cast<ThreadRecord *>(kb_key_get(thread_key));
  if (!rec) {
    rec = new ThreadRecord;
    kb_key_set(thread_key, rec);
    has_record = true;
  }
  return rec;
}

qe_oil_ctx_t *new_context_record() {
  qe_oil_ctx_t *ctx = spare_context;
  if (!ctx) return static_cast<qe_oil_ctx_t *>(xcalloc(1, sizeof(qe_oil_ctx_t)));
  spare_context = nullptr;
  memset(ctx, 0, sizeof *ctx);
  return ctx;
}

// Keeps the record as the thread's spare, or frees it when the thread has a
// spare already or has no thread record (none made yet, or being freed) to
// free the spare at its end.
void release_context_record(qe_oil_ctx_t *ctx) {
  if (spare_context || !has_record) {
    free(ctx);
    return;
  }
  spare_context = ctx;
}

// ---- The text a context scans ----------------------------------------------------------

// A text context scans its own copy, ended by the two NULs of a scanner
// buffer. A large copy is mapped on its own: freeing megabytes from the heap
// right after the hundreds of thousands of small nodes of a parse makes the
// allocator merge them all. The header right before the copy holds the size
// of its mapping, 0 for a heap copy.
constexpr size_t kTextHeader = alignof(std::max_align_t);
constexpr size_t kMappedText = size_t{1} << 16;

char *text_copy(const char *text) {
  const size_t length = strlen(text);
  const size_t size = kTextHeader + length + 2;
  size_t mapped = 0;
  char *block = nullptr;
  if (size >= kMappedText) {
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
      block = static_cast<char *>(map);  // zero-filled
      mapped = size;
    }
  }
  if (!block) block = static_cast<char *>(xcalloc(size, 1));
  memcpy(block, &mapped, sizeof mapped);
  memcpy(block + kTextHeader, text, length);
  return block + kTextHeader;
}

void text_free(char *text) {
  if (!text) return;
  char *block = text - kTextHeader;
  size_t mapped;
  memcpy(&mapped, block, sizeof mapped);
  if (mapped)
    munmap(block, mapped);
  else
    free(block);
}

// ---- Inputs --------------------------------------------------------------------------

int open_stream(qe_oil_ctx_t *ctx) {
  ctx->buffer = qe_oil_scan_open_stream(ctx->stream, &ctx->saved_buffer);
  return ctx->buffer != nullptr;
}

int open_text(qe_oil_ctx_t *ctx) {
  ctx->buffer = qe_oil_scan_open_text(ctx->text, strlen(ctx->text), &ctx->saved_buffer);
  return ctx->buffer != nullptr;
}

void close_input(qe_oil_ctx_t *ctx) {
  if (ctx->buffer) qe_oil_scan_close(ctx->buffer, ctx->saved_buffer);
  ctx->buffer = nullptr;
}

const qe_oil_input_ops stream_ops = {open_stream, close_input};
const qe_oil_input_ops text_ops = {open_text, close_input};

qe_oil_ctx_t *qe_oil_flavor_create(qe_oil_grammar_t flavor, const char *source) {
  if (flavor != QE_OIL_OBJLIST && flavor != QE_OIL_ZORCHAT) {
    if (Debug.load(std::memory_order_relaxed) >= 0) dprintf_levels[0]("warning: got bad qe_oil_grammar_t\n");
    return nullptr;
  }
  qe_oil_ctx_t *ctx = new_context_record();
  ctx->flavor = flavor;
  if (source) kb_strlcpy(ctx->source, source, sizeof ctx->source);
  return ctx;
}

// Takes the parse mutex and opens the input; frees the context on failure.
qe_oil_ctx_t *open_context(qe_oil_ctx_t *ctx) {
  if (!lock_parse()) {
    text_free(ctx->text);
    release_context_record(ctx);
    return nullptr;
  }
  if (!ctx->ops->open(ctx)) {
    unlock_parse();
    text_free(ctx->text);
    release_context_record(ctx);
    return nullptr;
  }
  ctx->opened_before = last_opened;
  last_opened = ctx;
  return ctx;
}

void free_string_array(char **array) {
  for (char **p = array; p && *p; p++) free(*p);
  free(array);
}

void reset_parse(qe_oil_ctx_t *ctx) {
  qe_objlist_free(ctx->result);
  ctx->result = nullptr;
  ctx->line = 1;
  ctx->start_sent = 0;
  ctx->current = nullptr;
  qe_objlist_free(ctx->parsed);
  ctx->parsed = nullptr;
  ctx->parsed_tail = &ctx->parsed;
  oil_reset_collected(ctx);
}

char *copy_or_null(const char *text) { return xstrdup(text); }

}  // namespace

// ---- Creation and release ----------------------------------------------------------------

qe_oil_ctx_t *qe_oil_flavor_stdiocreate(qe_oil_grammar_t flavor, const char *source, FILE *stream) {
  if (!stream) return nullptr;
  qe_oil_ctx_t *ctx = qe_oil_flavor_create(flavor, source);
  if (!ctx) return nullptr;
  ctx->ops = &stream_ops;
  ctx->stream = stream;
  return open_context(ctx);
}

qe_oil_ctx_t *qe_oil_flavor_stringcreate(qe_oil_grammar_t flavor, const char *source, const char *text) {
  if (!text) return nullptr;
  qe_oil_ctx_t *ctx = qe_oil_flavor_create(flavor, source);
  if (!ctx) return nullptr;
  ctx->ops = &text_ops;
  ctx->text = text_copy(text);
  return open_context(ctx);
}

qe_oil_ctx_t *oil_import_context(qe_oil_ctx_t *importer, const char *name, FILE *stream) {
  qe_oil_ctx_t *ctx = qe_oil_flavor_stdiocreate(QE_OIL_OBJLIST, name, stream);
  if (!ctx) return nullptr;
  qe_oil_add_include_dirs(ctx, importer->include_dirs);
  ctx->decls = importer->decls;
  importer->decls = nullptr;
  ctx->importer = importer;
  ctx->import_depth = importer->import_depth + 1;
  return ctx;
}

int qe_oil_free(qe_oil_ctx_t *ctx) {
  if (!ctx) return 1;
  // Only the context opened last may close its input: an earlier one would
  // make a buffer current that a later context has replaced.
  if (ctx != last_opened) return 0;
  const int ok = qe_objlist_free(ctx->result);
  ctx->result = nullptr;
  ctx->ops->close(ctx);
  last_opened = ctx->opened_before;
  unlock_parse();
  qe_oil_decl_free(ctx->decls);
  qe_objlist_free(ctx->parsed);
  qe_attrlist_free(ctx->meta_attrs);
  qe_attrlist_free(ctx->attrs);
  free_string_array(ctx->include_dirs);
  text_free(ctx->text);
  release_context_record(ctx);
  return ok;
}

// ---- Configuration ------------------------------------------------------------------------

int qe_oil_add_include_dirs(qe_oil_ctx_t *ctx, const char *const *dirs) {
  if (!ctx) return 0;
  if (!dirs) return 1;
  size_t have = 0, add = 0;
  while (ctx->include_dirs && ctx->include_dirs[have]) have++;
  while (dirs[add]) add++;
  auto *all = static_cast<char **>(xcalloc(have + add + 1, sizeof(char *)));
  for (size_t i = 0; i < have; i++) all[i] = ctx->include_dirs[i];
  for (size_t i = 0; i < add; i++) all[have + i] = xstrdup(dirs[i]);
  free(ctx->include_dirs);
  ctx->include_dirs = all;
  return 1;
}

int qe_oil_set_all_messages(qe_oil_ctx_t *ctx, int flag) {
  if (!ctx) return 0;
  if (ctx->flavor == QE_OIL_ZORCHAT) ctx->all_messages = flag;
  return 1;
}

int qe_oil_prepend_comment(qe_oil_ctx_t *ctx, const char *const *lines) {
  if (!ctx || !lines) return 0;
  size_t n = 0;
  while (lines[n]) n++;
  auto *block = static_cast<qe_oil_inline_t *>(xcalloc(1, sizeof(qe_oil_inline_t)));
  block->language = QE_OIL_LANG_ANY;
  block->lines = static_cast<char **>(xcalloc(n + 1, sizeof(char *)));
  for (size_t i = 0; i < n; i++) block->lines[i] = xstrdup(lines[i]);
  auto *node = static_cast<qe_oil_decl_t *>(xcalloc(1, sizeof(qe_oil_decl_t)));
  node->kind = QE_OIL_DECL_INLINE;
  node->data = block;
  node->next = ctx->decls;
  ctx->decls = node;
  return 1;
}

// ---- Parsing, results and errors ----------------------------------------------------------

int qe_oil_parse(qe_oil_ctx_t *ctx) {
  if (!ctx) return 0;
  // The scanner has used the input up (a stream may not be rewound).
  if (ctx->input_read) return qe_oil_set_error(ctx, 0, 0, "", "context parsed already");
  ctx->input_read = 1;
  reset_parse(ctx);
  qe_oil_ctx_push(ctx);
  ctx->parse_flavor = ctx->flavor;
  // The scanner reads this context's input even when a context opened
  // after it is still open; that one's buffer is current again afterwards.
  void *current = qe_oil_scan_use(ctx->buffer);
  const int rc = qe_oil_yyparse(ctx);
  qe_oil_scan_use(current);
  if (rc != 0) {
    reset_parse(ctx);
    qe_oil_ctx_pop();
    return 0;
  }
  if (ctx->parsed) {
    ctx->result = ctx->parsed;
    ctx->parsed = nullptr;
    ctx->parsed_tail = &ctx->parsed;
  } else {
    ctx->error.line = -1;
  }
  qe_oil_ctx_pop();
  return 1;
}

int qe_oil_get_result(qe_oil_ctx_t *ctx, qe_objlist_t **result, int *seen, char **msgtype, char **srcfile) {
  if (!ctx) return 0;
  if (ctx->flavor == QE_OIL_OBJLIST || ctx->all_messages) {
    if (!result) return 1;
    *result = nullptr;
    return ctx->result && qe_objlist_copy_reversed(result, ctx->result);
  }
  if (seen) *seen = ctx->message_seen;
  qe_obj_t *obj = nullptr;
  if (!ctx->result || !qe_objlist_first(ctx->result, &obj)) return 1;
  if (result) {
    *result = nullptr;
    qe_obj_t *copy = nullptr;
    if (!qe_obj_copy(&copy, obj)) {
      qe_obj_free(copy);
      return 0;
    }
    qe_objlist_append(result, copy);
    obj = copy;
  }
  struct {
    const char *name;
    char **out;
  } outs[] = {{"zorchat_msgtype", msgtype}, {"zorchat_srcfile", srcfile}};
  for (auto &o : outs) {
    qe_attr_t *attr = nullptr;
    if (!qe_obj_find_meta(obj, &attr, o.name)) continue;
    qe_val_t *v = nullptr;
    if (o.out && qe_attr_first_value(attr, &v) && v) *o.out = copy_or_null(v->v.s);
    qe_obj_remove_meta(obj, attr);
  }
  return 1;
}

int qe_oil_get_error(qe_oil_ctx_t *ctx, char **file, int *line, char **token, char **message) {
  if (!ctx) return 0;
  if (file) *file = xstrdup(ctx->error.file);
  if (line) *line = ctx->error.line;
  if (token) *token = xstrdup(ctx->error.token);
  if (message) *message = xstrdup(ctx->error.message);
  return 1;
}

int qe_oil_set_error(qe_oil_ctx_t *ctx, int result, int line, const char *token, const char *message) {
  if (!ctx) return result;
  qe_oil_error_t &e = ctx->error;
  e.line = line > 0 ? line : ctx->line;
  if (token) {
    kb_strlcpy(e.token, token, sizeof e.token);
  } else {
    const size_t n = std::min(ctx->last_token ? ctx->last_token_length : 0, sizeof e.token - 1);
    if (n) memcpy(e.token, ctx->last_token, n);
    e.token[n] = '\0';
  }
  kb_strlcpy(e.message, message ? message : "Internal error", sizeof e.message);
  if (!e.file[0]) kb_strlcpy(e.file, ctx->source, sizeof e.file);
  return result;
}

qe_objlist_t *qe_oil_stdioparse(FILE *stream, int *line, char **token) {
  if (!stream) return nullptr;
  qe_oil_ctx_t *ctx = qe_oil_flavor_stdiocreate(QE_OIL_OBJLIST, nullptr, stream);
  if (!ctx) return nullptr;
  qe_objlist_t *result = nullptr;
  if (qe_oil_parse(ctx)) {
    // The context is freed right away, so its objects are handed out
    // themselves rather than copied: the same list, the last object first.
    result = ctx->result;
    ctx->result = nullptr;
    if (result) qe_list_reverse(&result);
  } else {
    if (line) *line = ctx->error.line;
    if (token) *token = xstrdup(ctx->error.token);
  }
  qe_oil_free(ctx);
  return result;
}

// ---- Per-thread stack ------------------------------------------------------------------------

int qe_oil_ctx_push(qe_oil_ctx_t *ctx) {
  if (!ctx) return 0;
  qe_oil_thread_state()->running.push_back(ctx);
  return 1;
}

qe_oil_ctx_t *qe_oil_ctx_pop(void) {
  ThreadRecord *rec = qe_oil_thread_state();
  if (rec->running.empty()) return nullptr;
  qe_oil_ctx_t *ctx = rec->running.back();
  rec->running.pop_back();
  return ctx;
}

qe_oil_ctx_t *qe_oil_ctx_current(void) {
  ThreadRecord *rec = qe_oil_thread_state();
  return rec->running.empty() ? nullptr : rec->running.back();
}

void qe_oil_set_thread_data(void *data) { qe_oil_thread_state()->user = data; }
void *qe_oil_get_thread_data(void) { return qe_oil_thread_state()->user; }

// ---- Scanner failures ---------------------------------------------------------------------------

void qe_oil_scanner_fatal(const char *message) {
  // The scanner's own texts name its functions without the library's prefix.
  std::string text = message;
  static const char plain[] = "in yy";
  const size_t at = text.find(plain);
  if (at != std::string::npos && text.compare(at, 22, "in yy_get_next_buffer") != 0)
    text.replace(at, sizeof plain - 1, "in _qe_oil_yy");
  text += '\n';
  fflush(stdout);
  if (write(2, text.data(), text.size()) < 0) {
  }
  exit(2);
}
