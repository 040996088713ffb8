// XDR filters (RFC 4506) of the primitive types and of the console object
// model, over a stream that the caller supplies through an operation table.
//
// Every filter serves three directions: encode (op 0) writes the in-memory
// structure, decode (op 1) reads into it, allocating what is missing (zeroed,
// with the C allocator), and free (op 2) releases what a decode allocated.
// A filter returns 1 on success and 0 at the first failing step, leaving what
// it had decoded in place for the free direction. Filters keep no state but
// the nesting depth of list values while coding.
//
// Decoding trusts nothing the peer sends: a length is checked against the
// filter's limit and against QE_XDR_DECODE_CAP before anything is allocated,
// and memory grows only as bytes actually arrive; list values may nest
// QE_XDR_MAX_DEPTH deep; a caller's buffer is refused when no real limit comes
// with it (qe_xdr_string_any, or a maximum of QE_XDR_NO_LIMIT); a decoded ref
// text must end in its NUL; a value decoded over one of another type starts
// from a cleared payload, and is refused while it holds a text, list or data
// block apart from its own block. Encoding refuses list values nested
// deeper than the decoder reads. An item that fails to decode is released by
// the optional and reference filters that allocated it, so a partly decoded
// structure is always one that the object model's free calls release.
#pragma once

#include <cstdint>

#include "qe_obj.h"

enum : uint32_t { QE_XDR_ENCODE = 0, QE_XDR_DECODE = 1, QE_XDR_FREE = 2 };

// A maximum at or above this is taken as this and means "no limit".
constexpr uint32_t QE_XDR_NO_LIMIT = 4294967291u;
// Largest byte run decoded into new memory, and the bytes read at a time.
constexpr uint32_t QE_XDR_DECODE_CAP = 64u << 20;
constexpr uint32_t QE_XDR_DECODE_CHUNK = 64u << 10;
// Deepest nesting of list values that decoding accepts.
constexpr int QE_XDR_MAX_DEPTH = 64;

struct qe_xdr_ops;

// The stream record; an implementation keeps its own state after these two
// fields (derive from it).
struct qe_xdr_stream {
  uint32_t op;
  const qe_xdr_ops *ops;
};

// Each operation returns nonzero on success and 0 on failure. Entries 5 to 9
// are the stream's own (position, inline buffer, destroy, control); no filter
// calls them.
struct qe_xdr_ops {
  int (*get_long)(qe_xdr_stream *xdrs, long *out);
  int (*put_long)(qe_xdr_stream *xdrs, const long *in);
  int (*get_bytes)(qe_xdr_stream *xdrs, char *buf, unsigned count);
  int (*put_bytes)(qe_xdr_stream *xdrs, const char *buf, unsigned count);
  unsigned (*get_pos)(qe_xdr_stream *xdrs);
  int (*set_pos)(qe_xdr_stream *xdrs, unsigned pos);
  int32_t *(*inline_buf)(qe_xdr_stream *xdrs, unsigned count);
  void (*destroy)(qe_xdr_stream *xdrs);
  int (*control)(qe_xdr_stream *xdrs, int request, void *info);
  int (*get_int32)(qe_xdr_stream *xdrs, int32_t *out);
  int (*put_int32)(qe_xdr_stream *xdrs, const int32_t *in);
  int (*get_hyper)(qe_xdr_stream *xdrs, int64_t *out);
  int (*put_hyper)(qe_xdr_stream *xdrs, const int64_t *in);
};

typedef int (*qe_xdr_filter)(qe_xdr_stream *xdrs, void *obj);

// One arm of a discriminated union; a NULL filter ends the table.
struct qe_xdr_arm {
  int value;
  qe_xdr_filter filter;
};

// ---- primitive filters ----------------------------------------------------------

int qe_xdr_void(qe_xdr_stream *xdrs, void *unused);
int qe_xdr_int(qe_xdr_stream *xdrs, int32_t *value);
int qe_xdr_uint(qe_xdr_stream *xdrs, uint32_t *value);
int qe_xdr_enum(qe_xdr_stream *xdrs, int *value);
int qe_xdr_bool(qe_xdr_stream *xdrs, int *value);
int qe_xdr_long(qe_xdr_stream *xdrs, long *value);
int qe_xdr_ulong(qe_xdr_stream *xdrs, unsigned long *value);
int qe_xdr_float(qe_xdr_stream *xdrs, float *value);
int qe_xdr_hyper(qe_xdr_stream *xdrs, int64_t *value);
int qe_xdr_uhyper(qe_xdr_stream *xdrs, uint64_t *value);
int qe_xdr_double(qe_xdr_stream *xdrs, double *value);
int qe_xdr_long32(qe_xdr_stream *xdrs, long *value);
int qe_xdr_long32b(qe_xdr_stream *xdrs, long *value);
int qe_xdr_ulong32(qe_xdr_stream *xdrs, unsigned long *value);
int qe_xdr_int32(qe_xdr_stream *xdrs, int *value);
int qe_xdr_uint32(qe_xdr_stream *xdrs, unsigned int *value);
int qe_xdr_short(qe_xdr_stream *xdrs, short *value);
int qe_xdr_ushort(qe_xdr_stream *xdrs, unsigned short *value);
int qe_xdr_char(qe_xdr_stream *xdrs, char *value);
int qe_xdr_opaque(qe_xdr_stream *xdrs, char *buffer, unsigned count);
int qe_xdr_opaque20(qe_xdr_stream *xdrs, char *buffer);
int qe_xdr_opaque20b(qe_xdr_stream *xdrs, char *buffer);
int qe_xdr_bytes(qe_xdr_stream *xdrs, char **data, unsigned *length, unsigned max);
int qe_xdr_string(qe_xdr_stream *xdrs, char **text, unsigned max);
int qe_xdr_string_any(qe_xdr_stream *xdrs, char **text);
int qe_xdr_reference(qe_xdr_stream *xdrs, void **obj, unsigned size, qe_xdr_filter filter);
int qe_xdr_optional(qe_xdr_stream *xdrs, void **obj, unsigned size, qe_xdr_filter filter);
int qe_xdr_union(qe_xdr_stream *xdrs, int *discriminant, void *arm, const qe_xdr_arm *table,
                 qe_xdr_filter default_filter);

// Frees what the object owns (the filter on the free stream); qe_xdr_free
// then frees the object itself. Nothing for NULL.
void qe_xdr_free_contents(qe_xdr_filter filter, void *obj);
void qe_xdr_free(qe_xdr_filter filter, void *obj);

// ---- console object filters ---------------------------------------------------------

// Enumerations carried by the two records: the kind of operation a record
// asks for and the status it reports.
typedef int qe_xdr_enum_a_t;
typedef int qe_xdr_enum_b_t;

// An object with a name, a number and an operation.
struct qe_xdr_objrec_t {
  char *name;
  int32_t number;
  qe_xdr_enum_a_t op;
  qe_obj_t *obj;
};

// An object list with a number, an operation and a status.
struct qe_xdr_objlistrec_t {
  int32_t number;
  qe_xdr_enum_a_t op;
  qe_xdr_enum_b_t status;
  qe_obj_t *obj;
  qe_objlist_t *list;
};

int qe_xdr_val(qe_xdr_stream *xdrs, qe_val_t *value);
int qe_xdr_val_opt(qe_xdr_stream *xdrs, qe_val_t **value);
int qe_xdr_vallist(qe_xdr_stream *xdrs, qe_vallist_t *first);
int qe_xdr_attr(qe_xdr_stream *xdrs, qe_attr_t *attr);
int qe_xdr_attr_opt(qe_xdr_stream *xdrs, qe_attr_t **attr);
int qe_xdr_attrlist(qe_xdr_stream *xdrs, qe_attrlist_t *first);
int qe_xdr_obj(qe_xdr_stream *xdrs, qe_obj_t *obj);
int qe_xdr_obj_opt(qe_xdr_stream *xdrs, qe_obj_t **obj);
int qe_xdr_objlist(qe_xdr_stream *xdrs, qe_objlist_t *first);
int qe_xdr_enum_a(qe_xdr_stream *xdrs, qe_xdr_enum_a_t *value);
int qe_xdr_enum_b(qe_xdr_stream *xdrs, qe_xdr_enum_b_t *value);
int qe_xdr_objrec(qe_xdr_stream *xdrs, qe_xdr_objrec_t *rec);
int qe_xdr_objlistrec(qe_xdr_stream *xdrs, qe_xdr_objlistrec_t *rec);

// The same filters in the generic form, for qe_xdr_free and the composite
// filters.
int qe_xdr_val_filter(qe_xdr_stream *xdrs, void *value);
int qe_xdr_attrlist_filter(qe_xdr_stream *xdrs, void *first);
int qe_xdr_obj_filter(qe_xdr_stream *xdrs, void *obj);
int qe_xdr_objlist_filter(qe_xdr_stream *xdrs, void *first);

// ---- entry points of the object model -------------------------------------------------

// Encode only: the object filter. Decode only: frees the object *obj holds,
// decodes into a new zeroed object and then records it in the live-object
// table; after a failed filter the partly filled object stays with the
// caller.
int qe_obj_xdr_encode(qe_xdr_stream *xdrs, qe_obj_t *obj);
int qe_obj_xdr_decode(qe_xdr_stream *xdrs, qe_obj_t **obj);
// As the object forms with the object-list filter; decoding frees the list
// *list holds and starts from a new list of one empty node.
int qe_objlist_xdr_encode(qe_xdr_stream *xdrs, qe_objlist_t *list);
int qe_objlist_xdr_decode(qe_xdr_stream *xdrs, qe_objlist_t **list);
// One value type as an XDR integer.
int qe_type_xdr(qe_xdr_stream *xdrs, qe_type_t *type);
