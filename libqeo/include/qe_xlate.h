// The OIL constant translator: turns the constants and inline blocks of an
// OIL file (and of the files it imports) into a C header text or a Java
// class body, headed by a banner naming the generating program sapril(1).
//
// A translator writes through its output operation to a stream; each of the
// two back-ends (C and Java) is a table of two operations, one for inline
// blocks and one for constants. Texts that land between the generated
// quotes are escaped for the target language, so a constant cannot break
// out of its string; numbers, booleans and JI18N literals are written as
// read. Objects of the file play no part.
#pragma once

#include <cstdio>

#include "qe_oil_parse.h"

enum : int { QE_XLATE_C = 1, QE_XLATE_JAVA = 2 };

struct qe_xlate_t;

struct qe_xlate_ops {
  int (*inline_block)(qe_xlate_t *xl, const qe_oil_inline_t *block);
  int (*constant)(qe_xlate_t *xl, const qe_oil_const_t *constant);
};

struct qe_xlate_t {
  int (*output)(void *handle, const char *text);  // 1 when written
  void *handle;                                   // the output stream
  int language;
  const qe_xlate_ops *ops;
  int write_failed;  // set by the first failed write
};

typedef void (*qe_xlate_parse_reporter)(qe_oil_ctx_t *ctx);
typedef void (*qe_xlate_reporter)(const char *message, const char *argument);
typedef void (*qe_xlate_create_reporter)(const char *name, int number);

// Parses `in` (with the include directories, NULL-terminated) and writes the
// translation in the language "c" or "java" to `out`. Always 0; parse
// failures go to parse_error with the context, an unknown language and
// internal failures (among them failed writes) to report.
int qe_xlate_oilstdio(FILE *in, FILE *out, const char *source, const char *const *include_dirs, const char *language,
                      qe_xlate_parse_reporter parse_error, qe_xlate_reporter report,
                      qe_xlate_create_reporter create_failed);
// A translator writing to `out` in language 1 (C) or 2 (Java); NULL for any
// other language.
qe_xlate_t *qe_xlate_oilstdio_create(FILE *out, int language);
void qe_xlate_free(qe_xlate_t *xl);
// Puts the banner before the context's declarations and writes them all;
// 1/0 (0 also when a write or the final flush failed).
int qe_xlate_oil_format(qe_xlate_t *xl, qe_oil_ctx_t *ctx);
