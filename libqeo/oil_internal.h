// Internal interfaces between the OIL scanner, grammar and parse contexts.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdio>

#include "qe_oil_parse.h"

// Room of a scanner buffer over a stream.
constexpr int QE_OIL_STREAM_BUFFER = 16384;
// Deepest chain of imports read.
constexpr int QE_OIL_IMPORT_DEPTH = 32;

// Collections the grammar builds with a tail, so that long lists stay linear.
struct oil_attrs {
  qe_attrlist_t *head;
  qe_list_t **tail;
};
struct oil_values {
  qe_oil_decl_t *head;
  qe_oil_decl_t **tail;
};
struct oil_lines {
  char **lines;  // NULL-terminated
  size_t count;
};

union QE_OIL_YYSTYPE;

// The "C" locale (made once; 0 when it cannot be made): OIL numbers are read
// and written with a decimal point whatever locale the process has chosen.
locale_t qe_oil_c_locale(void);

// ---- Small blocks (oil_steps.cpp) --------------------------------------------------

// A parse makes and frees value records, value-list nodes and short token
// texts by the hundred thousand; they come from a per-thread cache of
// 32-byte blocks. A block is an ordinary malloc block, so free() may take
// one; oil_block_release caches only blocks at least that large.
constexpr size_t OIL_BLOCK_SIZE = 32;
void *oil_block_get(void);  // zeroed; ends the process when memory runs out
void *oil_block_take(void);  // as oil_block_get, not zeroed (for texts)
void oil_block_release(void *block);
// The parse's own texts: a copy of length characters, in a block when it
// fits and in a malloc block of at least OIL_BLOCK_SIZE + 1 bytes otherwise.
char *oil_text(const char *text, size_t length);
// oil_block_release without its size check, for what oil_block_get,
// oil_block_take or oil_text made.
void oil_block_recycle(void *block);

// ---- Scanner (oil_scanner.l) ---------------------------------------------------

// Prints the text and a newline on standard error and ends the process with
// status 2.
[[noreturn]] void qe_oil_scanner_fatal(const char *message);
bool qe_oil_at_input_start(const qe_oil_ctx_t *ctx);
// Save the current buffer in *saved and make a new one current; the new one.
void *qe_oil_scan_open_stream(FILE *stream, void **saved);
// A text of `length` characters followed by two NULs, scanned in place.
void *qe_oil_scan_open_text(char *text, size_t length, void **saved);
// Makes saved current again (when there is one) and deletes buffer.
void qe_oil_scan_close(void *buffer, void *saved);
// Makes buffer current (the scanner keeps the position of the one it leaves)
// and gives the buffer that was current before, NULL when there was none.
void *qe_oil_scan_use(void *buffer);
int qe_oil_scan(QE_OIL_YYSTYPE *value, qe_oil_ctx_t *ctx);

// ---- Grammar (oil_grammar.y) ------------------------------------------------------

int qe_oil_yyparse(qe_oil_ctx_t *ctx);
void qe_oil_yyerror(qe_oil_ctx_t *ctx, const char *message);

// ---- Semantic steps (oil_steps.cpp); each records its error and gives 0 or NULL ----

qe_oil_token_t *oil_token(qe_oil_ctx_t *ctx, int kind, char *text);
qe_oil_token_t *oil_list_token(qe_oil_ctx_t *ctx, qe_attrlist_t *list);
oil_values *oil_values_add(oil_values *list, qe_oil_token_t *value);
void oil_values_free(oil_values *list);
oil_attrs *oil_attrs_add(oil_attrs *list, qe_attr_t *attr);
void oil_attrs_free(oil_attrs *list);
qe_attrlist_t *oil_attrs_take(oil_attrs *list);
oil_lines *oil_lines_add(oil_lines *lines, char *line);
void oil_lines_free(oil_lines *lines);

// Takes name and values.
qe_attr_t *oil_build_attr(qe_oil_ctx_t *ctx, int type_kw, char *name, oil_values *values);
// Takes attr: into the collected meta or ordinary attributes.
int oil_collect_attr(qe_oil_ctx_t *ctx, int meta, qe_attr_t *attr);
void oil_reset_collected(qe_oil_ctx_t *ctx);
qe_obj_t *oil_make_object(qe_oil_ctx_t *ctx);
// Takes obj: onto the per-parse result list.
int oil_add_object(qe_oil_ctx_t *ctx, qe_obj_t *obj);
// Takes all three.
int oil_add_message(qe_oil_ctx_t *ctx, char *type, char *srcfile, qe_obj_t *obj);
int oil_define_const(qe_oil_ctx_t *ctx, char *name, qe_oil_token_t *value);
int oil_add_inline(qe_oil_ctx_t *ctx, char *word, oil_lines *lines);
int oil_import(qe_oil_ctx_t *ctx, const char *name);

// ---- Contexts (oil_ctx.cpp) ----------------------------------------------------------

// A context over an already opened stream for an import, with the importer's
// include directories.
qe_oil_ctx_t *oil_import_context(qe_oil_ctx_t *importer, const char *name, FILE *stream);
