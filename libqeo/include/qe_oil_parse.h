// Reading OIL text: parse contexts, their declaration lists (constants and
// inline blocks), results and error records, and the one-call reader.
//
// A context holds the process-wide recursive parse mutex from its creation to
// its release, because the scanner's state is one per process: parses on
// different threads run one after the other, while an import's nested parse
// on the same thread re-enters it. Contexts are freed in the reverse order of
// their creation. Parse failures land in the context's error record (file,
// line, token, message; each text at most 255 characters), never on output.
#pragma once

#include <cstdio>

#include "qe_obj.h"

typedef int qe_oil_grammar_t;
enum : qe_oil_grammar_t {
  QE_OIL_OBJLIST = 0,  // a list of objects (davo.conf, .oil files)
  QE_OIL_ZORCHAT = 1,  // zorchat messages ("sendmsg" lines)
};

enum { QE_OIL_TEXT_MAX = 255, QE_OIL_TOKEN_MAX = 1023 };

// Token numbers of the value records.
enum {
  QE_OIL_TOK_INTNUM = 264,
  QE_OIL_TOK_FLOATNUM = 265,
  QE_OIL_TOK_WORD = 266,
  QE_OIL_TOK_QSTRING = 267,
  QE_OIL_TOK_BOOLEAN = 268,
  QE_OIL_TOK_JI18N = 270,
  QE_OIL_TOK_LIST = 285,  // a nested attribute list
};

// A value as read: the token kind and its text, or for kind 285 an attribute
// list.
struct qe_oil_token_t {
  int kind;
  void *data;  // text (char *), or qe_attrlist_t * for kind 285
  int taken;   // set when a value took over the data
  int line;
};

// Languages of inline blocks.
enum { QE_OIL_LANG_ANY = 0, QE_OIL_LANG_C = 1, QE_OIL_LANG_JAVA = 2 };

struct qe_oil_const_t {
  char *name;
  qe_oil_token_t *value;
};

struct qe_oil_inline_t {
  int language;
  char **lines;  // NULL-terminated
};

// Node of a declaration list or of a value-node list.
enum { QE_OIL_DECL_VALUE = 0, QE_OIL_DECL_CONST = 1, QE_OIL_DECL_INLINE = 2 };
struct qe_oil_decl_t {
  int kind;
  void *data;  // qe_oil_token_t, qe_oil_const_t or qe_oil_inline_t
  qe_oil_decl_t *next;
};

struct qe_oil_error_t {
  char file[QE_OIL_TEXT_MAX + 1];
  int line;
  char token[QE_OIL_TEXT_MAX + 1];
  char message[QE_OIL_TEXT_MAX + 1];
};

struct qe_oil_ctx_t;

// Input of a context: a stream or a text, opened onto the scanner at
// creation and closed at release.
struct qe_oil_input_ops {
  int (*open)(qe_oil_ctx_t *ctx);
  void (*close)(qe_oil_ctx_t *ctx);
};

struct qe_oil_ctx_t {
  qe_oil_grammar_t flavor;
  char source[QE_OIL_TEXT_MAX + 1];
  const qe_oil_input_ops *ops;
  FILE *stream;                 // stream input
  char *text;                   // text input (a copy)
  void *saved_buffer;           // scanner buffer current before this context
  void *buffer;                 // this context's scanner buffer
  qe_oil_ctx_t *opened_before;  // the context opened before this one
  char **include_dirs;          // NULL-terminated copies
  // Result record.
  int all_messages;
  int message_seen;
  qe_objlist_t *result;
  qe_oil_error_t error;
  qe_oil_decl_t *decls;
  // Per-parse data.
  int start_sent;
  int parse_flavor;
  int line;
  qe_obj_t *current;  // the object just made (owned by the parser's stack)
  qe_objlist_t *parsed;
  qe_list_t **parsed_tail;
  qe_attrlist_t *meta_attrs;
  qe_list_t **meta_tail;
  qe_attrlist_t *attrs;
  qe_list_t **attrs_tail;
  // The token scanned last, where it lies in the scanner's buffer (NULL at
  // the end of the input); copied only when an error record needs it.
  const char *last_token;
  size_t last_token_length;
  long tokens_scanned;
  int import_depth;
  int input_read;          // a parse has read the input; it cannot be read again
  qe_oil_ctx_t *importer;  // the context whose import made this one
};

qe_oil_ctx_t *qe_oil_flavor_stdiocreate(qe_oil_grammar_t flavor, const char *source, FILE *stream);
qe_oil_ctx_t *qe_oil_flavor_stringcreate(qe_oil_grammar_t flavor, const char *source, const char *text);
// 0 when freeing the result failed, or when the context is not the one opened
// last (it is then left alone).
int qe_oil_free(qe_oil_ctx_t *ctx);

int qe_oil_add_include_dirs(qe_oil_ctx_t *ctx, const char *const *dirs);
int qe_oil_set_all_messages(qe_oil_ctx_t *ctx, int flag);
int qe_oil_prepend_comment(qe_oil_ctx_t *ctx, const char *const *lines);

// Reads the context's input once: a second call fails with the error
// "context parsed already" and leaves the result of the first.
int qe_oil_parse(qe_oil_ctx_t *ctx);
// Flavour 0 (and 1 with all messages): a deep copy of the objects, the last
// of the text first. Flavour 1: the first message's object with its type and
// source file handed out separately. Every out may be NULL.
int qe_oil_get_result(qe_oil_ctx_t *ctx, qe_objlist_t **result, int *seen, char **msgtype, char **srcfile);
// Copies of the error record (the caller frees the texts).
int qe_oil_get_error(qe_oil_ctx_t *ctx, char **file, int *line, char **token, char **message);
// Reads a stream of objects: the list (last object of the text first), or
// NULL for a failed parse (line and a copy of the token in the outs) and for
// an input without objects (outs untouched).
qe_objlist_t *qe_oil_stdioparse(FILE *stream, int *line, char **token);

// Per-thread stack of running parses.
int qe_oil_ctx_push(qe_oil_ctx_t *ctx);
qe_oil_ctx_t *qe_oil_ctx_pop(void);
qe_oil_ctx_t *qe_oil_ctx_current(void);
void qe_oil_set_thread_data(void *data);
void *qe_oil_get_thread_data(void);

// Records an error in the context and returns result (line <= 0: the current
// line; no token: the last scanned token; no message: "Internal error").
int qe_oil_set_error(qe_oil_ctx_t *ctx, int result, int line, const char *token, const char *message);

void qe_oil_decl_free(qe_oil_decl_t *list);
void qe_oil_token_free(qe_oil_token_t *token);
