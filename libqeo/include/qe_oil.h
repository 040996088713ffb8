// The OIL writer: console objects, lists, attributes and values as OIL text,
// through one of four sinks (a stream, a caller's fixed buffer, a growing
// buffer, the log as messages).
//
// Every writer returns 1 on success and 0 on failure and stops at the first
// failed write; what was written before stays. Indents are in columns: a TAB
// for every whole 8 columns, then spaces; each nesting level adds 4. Strings
// are written between double quotes with a backslash before every double
// quote, and a backslash doubled where it ends the text or stands before a
// double quote or a backslash, so the reader gets the text back exactly; a
// text beginning with "JI18N" is written as "<" and the text.
#pragma once

#include <cstdio>

#include "qe_obj.h"

struct qe_oil_sink_t;
typedef int (*qe_oil_write_fn)(qe_oil_sink_t *sink, int indent, const char *text);
// Formats one value of a type (the value's indent is that of its values).
typedef int (*qe_oil_format_fn)(qe_oil_sink_t *sink, int indent, const qe_val_t *value);
typedef int (*qe_oil_obj_writer_fn)(qe_oil_sink_t *sink, int indent, qe_obj_t *obj);

struct qe_oil_sink_t {
  qe_oil_write_fn write;  // writes the indentation (indent > 0), then the text
  void *state;
  // Set for sinks whose text is logged: the string, ref and opaque values of
  // secret attributes (qe_attr_name_is_secret) are written as QE_SECRET_MASK.
  int mask_secrets;
};

enum { QE_OIL_INDENT_AREA = 256, QE_OIL_GROWBUF_STEP = 5120, QE_OIL_MSG_AREA = 10240 };

// The indentation text of `columns` columns in `area` (QE_OIL_INDENT_AREA
// bytes; at most 255 characters); returns area.
char *qe_oil_indent(int columns, char *area);

qe_oil_sink_t *qe_oil_sink_stdio(FILE *stream);
qe_oil_sink_t *qe_oil_sink_buffer(char *buffer, int size);
// *text must be NULL; receives a 5120-byte buffer that grows; the caller
// frees it.
qe_oil_sink_t *qe_oil_sink_growbuf(char **text);
qe_oil_sink_t *qe_oil_sink_msg(void);
void qe_oil_sink_free(qe_oil_sink_t *sink);

// Type table: 0 only for QE_TYPE_NONE; other unknown codes give 1 with
// neither name nor formatter.
int qe_type_info(qe_type_t type, const char **name, qe_oil_format_fn *format);
const char *qe_type_name(qe_type_t type);
// "int", "long", "float", ... to the code; QE_TYPE_NONE when unknown.
qe_type_t qe_type_from_name(const char *name);

// Writes text with a backslash before every double quote (and doubled
// backslashes as above).
int qe_oil_escape_quotes(qe_oil_sink_t *sink, const char *text);

int qe_oil_write_obj(qe_oil_sink_t *sink, int indent, qe_obj_t *obj);
int qe_oil_write_objlist(qe_oil_sink_t *sink, int indent, qe_objlist_t *list, qe_oil_obj_writer_fn writer);
// The zorchat form: "sendmsg " type [file] and the object; removes the
// object's zorchat_msgtype and zorchat_srcfile meta attributes.
int qe_oil_write_msg(qe_oil_sink_t *sink, int indent, qe_obj_t *obj);
int qe_oil_write_attrlist(qe_oil_sink_t *sink, int indent, const qe_attrlist_t *list);
int qe_oil_write_attr(qe_oil_sink_t *sink, int indent, const qe_attr_t *attr);
int qe_oil_write_vallist(qe_oil_sink_t *sink, int indent, const qe_vallist_t *list);
int qe_oil_write_val(qe_oil_sink_t *sink, int indent, const qe_val_t *value);

// Entry points: stream (fprint), caller buffer (sprint), message sink
// (dprint) and print (message sink; logs 19282 to 19287 on failure). The
// message-sink forms mask secret values; the stream and buffer forms write
// the objects as they are (davo.conf is written through qe_obj_fprint).
int qe_objlist_fprint(FILE *stream, qe_objlist_t *list);
int qe_objlist_sprint(char *buffer, int size, qe_objlist_t *list);
int qe_objlist_dprint(qe_objlist_t *list);
void qe_objlist_print(qe_objlist_t *list);
int qe_obj_fprint(FILE *stream, qe_obj_t *obj);
int qe_obj_sprint(char *buffer, int size, qe_obj_t *obj);
int qe_obj_dprint(qe_obj_t *obj);
void qe_obj_print(qe_obj_t *obj);
int qe_attrlist_sprint(char *buffer, int size, const qe_attrlist_t *list);
int qe_attrlist_dprint(const qe_attrlist_t *list);
void qe_attrlist_print(const qe_attrlist_t *list);
int qe_attr_sprint(char *buffer, int size, const qe_attr_t *attr);
int qe_attr_dprint(const qe_attr_t *attr);
void qe_attr_print(const qe_attr_t *attr);
int qe_vallist_sprint(char *buffer, int size, const qe_vallist_t *list);
int qe_vallist_dprint(const qe_vallist_t *list);
void qe_vallist_print(const qe_vallist_t *list);
int qe_val_fprint(FILE *stream, const qe_val_t *value);
int qe_val_sprint(char *buffer, int size, const qe_val_t *value);
int qe_val_dprint(const qe_val_t *value);
void qe_val_print(const qe_val_t *value);
int qe_msglist_fprint(FILE *stream, qe_objlist_t *list);
int qe_msglist_sprint(char *buffer, int size, qe_objlist_t *list);

// The values separated by ", " and then ";" into a new text (*text must be
// NULL; the caller frees it).
int qe_vallist_asprint(char **text, const qe_vallist_t *list);

// One file "<parent path>/<name>.oil" below the working directory per object,
// named by its meta attributes "name" and "parent"; 1 when all were written.
int qe_objlist_dump_files(qe_objlist_t *list);
