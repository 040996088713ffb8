// Console error objects and their texts.
//
// An error object is an ordinary console object whose string attribute
// "object_type" is "qeerror"; it carries int attributes severity, reason and
// errnum, one catalogued message record "msg" (level, text, form, id and the
// arguments argcount, arg, argdesc), a "trace" of source locations (newest
// record first) and a "next" chain of earlier errors (the head is the newest
// error). Calls that report errors this way return NULL on success and an
// error object on failure, which the caller frees with qe_obj_free.
//
// The module keeps no state and takes no lock: an error belongs to one thread
// at a time. Texts given to the builders are catalogue texts "id:format"
// followed by (descriptor, value text) pairs, one per conversion, as for
// msg_print; the XML message form is accepted in their place.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "qe_obj.h"

struct structext;
struct msgrec;

// Severities of the console scale.
enum : int {
  QE_SEV_FYI = 1,
  QE_SEV_WARNING = 2,
  QE_SEV_RETRYABLE = 4,
  QE_SEV_RECOVERABLE = 8,
  QE_SEV_FATAL = 16,
};

// Reasons used by the library itself.
enum : int {
  QE_REASON_INTERNAL = 23,
  QE_REASON_NOMEM = 24,
  QE_REASON_INVALID_ARG = 34,
  QE_REASON_CONNECT = 44,
  QE_REASON_MSGREC_BASE = 9000,  // + the area of a log record's code
};

// Message levels of 8 and above make up the error text; lower ones are
// fall-backs.
enum : int { QE_MSG_TEXT_LEVEL = 8 };

// ---- making errors ------------------------------------------------------------

qe_obj_t *qe_error_new(const char *file, int line, int severity, int reason);
qe_obj_t *qe_error_create(int severity, int reason, int level, const char *text, ...);
qe_obj_t *qe_error_create_errnum(int severity, int reason, int errnum, int level, const char *text, ...);
// Stores a new error in *err, or chains it in front of the error *err holds;
// returns *err (NULL when nothing was made).
qe_obj_t *qe_error_add(qe_obj_t **err, int severity, int reason, int level, const char *text, ...);
int qe_error_vadd(qe_obj_t **err, int severity, int reason, int errnum, int level, const char *text, va_list pairs);
int qe_error_add_structext(qe_obj_t **err, int severity, int reason, int errnum, int level, structext *msg);
// The record's message moves into the error (the record's structext is
// cleared).
qe_obj_t *qe_error_from_msgrec(const char *file, int line, msgrec *rec);
// Chains a copy of `newer` in front of *err; `newer` stays the caller's.
int qe_error_chain(qe_obj_t **err, qe_obj_t *newer);

// ---- fields ---------------------------------------------------------------------

int qe_error_get_severity(qe_obj_t *err);
int qe_error_get_reason(qe_obj_t *err);
int qe_error_get_errnum(qe_obj_t *err);
int qe_error_set_severity(qe_obj_t *err, int value);
int qe_error_set_reason(qe_obj_t *err, int value);
int qe_error_set_errnum(qe_obj_t *err, int value);
const char *qe_error_severity_name(int severity);
int qe_error_severity_from_code(msgrec *rec);
int qe_error_severity_code(int severity);
// "id:English text" of a reason, NULL when it has none.
const char *qe_error_reason_text(int reason);

// ---- messages -----------------------------------------------------------------------

qe_attr_t *qe_error_msg_new(int level, const char *text, ...);
qe_attr_t *qe_error_msg_vnew(int level, const char *text, va_list pairs);
qe_attr_t *qe_error_msg_from_structext(int level, structext *msg);
int qe_error_msg_add_args(qe_attr_t *msgattr, structext *msg);
char *qe_error_msg_text(qe_attr_t *msgattr);
int qe_error_msg_level(qe_attr_t *msgattr);
int qe_error_set_msg(qe_obj_t *err, int level, const char *text, ...);
int qe_error_replace_msg(qe_obj_t *err, qe_attr_t *msgattr);
qe_attr_t *qe_error_first_msg(qe_obj_t *err);
char *qe_error_first_text(qe_obj_t *err);
int qe_error_first_level(qe_obj_t *err);

// ---- trace ------------------------------------------------------------------------------

qe_attr_t *qe_error_trace(qe_obj_t *err);
int qe_error_push_record(qe_obj_t *err, qe_attrlist_t **record);
int qe_error_add_trace(qe_obj_t **err, const char *file, int line, const char *function, const char *filevers);
qe_obj_t *qe_error_note_location(const char *file, int line, qe_obj_t *err);
int qe_error_next_record(qe_obj_t *err, qe_attrlist_t **record, qe_iter_t *cursor);
int qe_error_first_record(qe_obj_t *err, qe_attrlist_t **record);

// ---- texts and printing --------------------------------------------------------------------

int qe_error_collect_text(qe_obj_t *err, char **text, int *level);
char *qe_error_text(qe_obj_t *err);
void qe_error_log(qe_obj_t *err);
void qe_error_print(FILE *out, const char *prefix, qe_obj_t *err);
void qe_error_print_trace(FILE *out, qe_obj_t *err);
int qe_error_render(const char *locale, qe_obj_t *err);
int qe_error_msg_render(const char *locale, qe_attr_t *msgattr);
void qe_error_collapse(qe_obj_t *err);
