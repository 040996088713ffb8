// Console values, attributes and the three console lists.
//
// A value (qe_val_t) is a typed payload; an attribute (qe_attr_t) is a name, a
// type and a list of values; value, attribute and object lists share one node
// layout (qe_list_t): item and next. A list is the pointer to its first node,
// NULL is the empty list, and a node whose item is NULL is an "empty node":
// the new-list calls make a list of one empty node, append fills an empty last
// node, iteration passes empty nodes over and counting counts them.
//
// Memory comes from xmalloc/xcalloc/xstrdup, which never fail, so nothing here
// fails for want of memory. Calls return 1 for success and 0 for failure
// unless stated otherwise; a NULL where a record is needed is a failure. No
// structure here has a lock: one thread uses a value, attribute or list at a
// time. Containers either take an item (own it afterwards) or copy it (deep
// copy); getters and iteration hand out borrowed pointers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include "kbui.h"  // kbui_t

typedef int32_t qe_type_t;

enum : qe_type_t {
  QE_TYPE_INT = 1,           // 32-bit signed
  QE_TYPE_ULONG = 2,         // 64-bit unsigned
  QE_TYPE_FLOAT = 3,         // 32-bit float
  QE_TYPE_DOUBLE = 4,        // 64-bit double
  QE_TYPE_BOOLEAN = 5,       // 32-bit int stored unchanged
  QE_TYPE_STRING = 6,        // owned UTF-8 text, may be NULL
  QE_TYPE_OPAQUE = 7,        // counted bytes
  QE_TYPE_REF = 8,           // counted bytes with a kind
  QE_TYPE_LIST = 9,          // owned nested attribute list, may be NULL
  QE_TYPE_TIME = 10,         // 64-bit signed
  QE_TYPE_UINT = 11,         // 32-bit unsigned
  QE_TYPE_NONE = INT32_MIN,  // 0x80000000: no type (ends type tables)
};

// Kind of a ref value.
enum : int32_t {
  QE_REF_BYTES = 1,  // raw bytes
  QE_REF_TEXT = 2,   // a text with its NUL (length = strlen + 1)
};

// True for the valid type codes 1 to 11.
inline bool qe_type_valid(qe_type_t type) { return type >= QE_TYPE_INT && type <= QE_TYPE_UINT; }

struct qe_list_t;
typedef qe_list_t qe_vallist_t;
typedef qe_list_t qe_attrlist_t;
typedef qe_list_t qe_objlist_t;

// One value: type, a 64-bit payload word read by type, the data block of
// opaque and ref values and the ref kind.
struct qe_val_t {
  qe_type_t type;
  union {
    int32_t i;   // int, boolean
    uint32_t u;  // uint; also the length of opaque and ref values
    float f;
    double d;
    uint64_t ul;
    int64_t t;  // time
    char *s;    // string; may lie in the value's own block: only the value's calls free it
    qe_attrlist_t *list;
    uint64_t word;
  } v;
  void *data;    // opaque, ref
  int32_t kind;  // ref: QE_REF_BYTES or QE_REF_TEXT; 1 in every new value
};

struct qe_attr_t {
  char *name;  // may lie in the attribute's own block: only the attribute's calls free it
  qe_type_t type;
  qe_vallist_t *values;  // NULL when the attribute has no values
};

// The node shared by the three lists.
struct qe_list_t {
  void *item;
  qe_list_t *next;
};

// Iteration cursor; a zeroed cursor starts at the first node of the list it
// is used with (and keeps going back there while count is 0).
struct qe_iter_t {
  qe_list_t *next;
  uint32_t count;  // nodes passed
};

// Store operation: puts item into an (empty) node, by take or by copy.
typedef int (*qe_store_fn)(qe_list_t *node, void *item);
// Disposal of an item that leaves a list: free it, or leave it to the caller.
typedef int (*qe_dispose_fn)(void *item);
// Comparison of two nodes for qe_list_merge (source node first).
typedef int (*qe_node_cmp_fn)(const qe_list_t *source, const qe_list_t *target);

// ---- Generic node operations ------------------------------------------------

int qe_list_append(qe_list_t **list, void *item, qe_store_fn store);
int qe_list_prepend(qe_list_t **list, void *item, qe_store_fn store);
int qe_list_remove(qe_list_t **list, const void *item, qe_dispose_fn dispose);
int qe_list_free(qe_list_t *list, qe_dispose_fn dispose);
int qe_iter_init(qe_iter_t *cursor);
int qe_list_next(qe_list_t *list, void **item, qe_iter_t *cursor);
uint32_t qe_list_count(const qe_list_t *list);
qe_list_t *qe_list_last(qe_list_t *list);
int qe_list_concat(qe_list_t **list, qe_list_t *second);
int qe_list_reverse(qe_list_t **list);
// Merges the ordered source (after its fixed first node) into the ordered
// target (after its fixed first node); replaced target nodes go to *out.
int qe_list_merge(qe_list_t *source, qe_list_t *target, qe_list_t **out, qe_node_cmp_fn cmp);
// Stores copies made by `store` of every item of `source` after the last node
// of *list (an empty last node is not reused). The copies are made before the
// target changes, so source may be *list itself. Stops with 0 at the first
// failed copy, keeping the copies made before it.
int qe_list_append_copies(qe_list_t **list, const qe_list_t *source, qe_store_fn store);

// ---- Values -------------------------------------------------------------------

qe_val_t *qe_val_alloc(void);
int qe_val_create(qe_val_t **out, qe_type_t type, const void *data, int length);
qe_val_t *qe_val_new(qe_type_t type, const void *data, int length);
qe_val_t *qe_val_new_string(const char *text);
qe_val_t *qe_val_new_int(int32_t value);
qe_val_t *qe_val_new_list(qe_attrlist_t *list);  // takes the list
int qe_val_free(qe_val_t *value);
int qe_val_copy(qe_val_t **slot, const qe_val_t *value);
int qe_val_extract(const qe_val_t *value, qe_type_t type, void *out);
int32_t qe_val_get_int(const qe_val_t *value);
char *qe_val_get_string(const qe_val_t *value);
qe_attrlist_t *qe_val_get_list(const qe_val_t *value);
void *qe_val_get_ref(const qe_val_t *value);
uint32_t qe_val_size(const qe_val_t *value);
int qe_val_equal(const qe_val_t *a, const qe_val_t *b);
int qe_val_compare(const qe_val_t *a, const qe_val_t *b);

qe_val_t *qe_val_make_int(int32_t value);
qe_val_t *qe_val_make_ulong(uint64_t value);
qe_val_t *qe_val_make_float(float value);
qe_val_t *qe_val_make_double(double value);
qe_val_t *qe_val_make_boolean(int32_t value);
qe_val_t *qe_val_make_string(const char *text);
// A string value of the first `length` characters of text (no NUL needed
// there), the text held in the value's own block: one allocation. Free, copy,
// compare and every setter treat it as any other string value.
qe_val_t *qe_val_new_text(const char *text, size_t length);
// Whether a string value's text lies in the value's own block
// (qe_val_new_text): such a text goes with its record and is never freed on
// its own.
int qe_val_text_is_inline(const qe_val_t *value);
qe_val_t *qe_val_take_string(char **text);
qe_val_t *qe_val_make_opaque(const void *data, int length);
qe_val_t *qe_val_make_ref_text(const char *text);
qe_val_t *qe_val_make_ref_bytes(const void *data, int length);
qe_val_t *qe_val_make_list(const qe_attrlist_t *list);  // copies the list
qe_val_t *qe_val_make_time(int64_t value);
qe_val_t *qe_val_make_uint(uint32_t value);

// ---- Value lists --------------------------------------------------------------

qe_vallist_t *qe_vallist_new(void);
int qe_vallist_free(qe_vallist_t *list);
int qe_vallist_append(qe_vallist_t **list, qe_val_t *value);
int qe_vallist_prepend(qe_vallist_t **list, qe_val_t *value);
int qe_vallist_append_copy(qe_vallist_t **list, const qe_val_t *value);
int qe_vallist_prepend_copy(qe_vallist_t **list, const qe_val_t *value);
int qe_vallist_remove(qe_vallist_t **list, const qe_val_t *value);
int qe_vallist_detach(qe_vallist_t **list, const qe_val_t *value);
int qe_vallist_append_copies(qe_vallist_t **list, const qe_vallist_t *source);
int qe_vallist_concat(qe_vallist_t **list, qe_vallist_t *second);
int qe_vallist_reverse(qe_vallist_t **list);
int qe_vallist_next(const qe_vallist_t *list, qe_val_t **value, qe_iter_t *cursor);
uint32_t qe_vallist_count(const qe_vallist_t *list);
int qe_vallist_equal(const qe_vallist_t *a, const qe_vallist_t *b);
int qe_vallist_compare(const qe_vallist_t *a, const qe_vallist_t *b);
int qe_vallist_contains(const qe_vallist_t *list, const qe_val_t *value);
// Value pointers ended by NULL, taken in order; no values: one empty node.
qe_vallist_t *qe_vallist_build(qe_val_t *first, ...);

// ---- Attributes -----------------------------------------------------------------

qe_attr_t *qe_attr_alloc(void);
// An attribute without values named by the first `length` characters of
// name (no NUL needed there), the name held in the attribute's own block: one
// allocation. Free, copy, compare and qe_attr_set_name treat it as any other.
qe_attr_t *qe_attr_new_named(const char *name, size_t length, qe_type_t type);
// Whether the attribute's name lies in its own block (qe_attr_new_named):
// such a name goes with its record and is never freed on its own.
int qe_attr_name_is_inline(const qe_attr_t *attr);
int qe_attr_free(qe_attr_t *attr);
int qe_attr_set_name(qe_attr_t *attr, const char *name);
int qe_attr_set_type(qe_attr_t *attr, qe_type_t type);
int qe_attr_create(qe_attr_t **out, const char *name, qe_type_t type, const void *data, int length);
qe_attr_t *qe_attr_new(const char *name, qe_type_t type, const void *data, int length);
qe_attr_t *qe_attr_new_checked(const char *name, qe_type_t type, const void *data, int length);
qe_attr_t *qe_attr_new_int(const char *name, int32_t value);
qe_attr_t *qe_attr_new_boolean(const char *name, int32_t value);
qe_attr_t *qe_attr_new_time(const char *name, int64_t value);
qe_attr_t *qe_attr_new_string(const char *name, const char *text);
qe_attr_t *qe_attr_new_opaque(const char *name, const void *data, int length);
qe_attr_t *qe_attr_new_ref_text(const char *name, const char *text);
qe_attr_t *qe_attr_new_ref_id(const char *name, kbui_t id);
qe_attr_t *qe_attr_new_list(const char *name, qe_attrlist_t *list);  // takes the list
int qe_attr_from_vallist(qe_attr_t **out, const char *name, const qe_vallist_t *values);
int qe_attr_add_value(qe_attr_t *attr, qe_type_t type, const void *data, int length);
int qe_attr_add_string(qe_attr_t *attr, const char *text);
int qe_attr_prepend_value(qe_attr_t *attr, qe_type_t type, const void *data, int length);
int qe_attr_replace_value(qe_attr_t *attr, qe_type_t type, const void *data, int length);
int qe_attr_append_value(qe_attr_t *attr, qe_val_t *value);
int qe_attr_append_value_copy(qe_attr_t *attr, const qe_val_t *value);
int qe_attr_append_values(qe_attr_t *attr, const qe_vallist_t *values);
int qe_attr_first_value(const qe_attr_t *attr, qe_val_t **value);
int qe_attr_next_value(const qe_attr_t *attr, qe_val_t **value, qe_iter_t *cursor);
int qe_attr_get_value(const qe_attr_t *attr, qe_type_t type, void *out);
int32_t qe_attr_get_int(const qe_attr_t *attr);
int32_t qe_attr_get_boolean(const qe_attr_t *attr);
char *qe_attr_get_string(const qe_attr_t *attr);
qe_attrlist_t *qe_attr_get_list(const qe_attr_t *attr);
int qe_attr_has_value(const qe_attr_t *attr, const qe_val_t *value);
qe_val_t *qe_attr_find_value(const qe_attr_t *attr, const void *data, int length);
qe_val_t *qe_attr_find_string(const qe_attr_t *attr, const char *text, int ignore_case);
int qe_attr_equal(const qe_attr_t *a, const qe_attr_t *b);
int qe_attr_compare(const qe_attr_t *a, const qe_attr_t *b);
// True when the attribute name holds "password", "passwd", "secret" or
// "token" (ignoring case). Every printed or logged form of an object shows
// the string, ref and opaque values of such an attribute as QE_SECRET_MASK;
// only the OIL file writers, whose output is the configuration itself, keep
// them.
int qe_attr_name_is_secret(const char *name);
#define QE_SECRET_MASK "*******"
// Deep copy (name, type, copies of all values); NULL for NULL.
qe_attr_t *qe_attr_copy(const qe_attr_t *attr);

// ---- Attribute lists --------------------------------------------------------------

int qe_attrlist_free(qe_attrlist_t *list);
int qe_attrlist_free_with(qe_attrlist_t *list, qe_dispose_fn dispose);
int qe_attrlist_find(const qe_attrlist_t *list, qe_attr_t **attr, const char *name);
int qe_attrlist_get_value(const qe_attrlist_t *list, const char *name, qe_type_t type, void *out);
int qe_attrlist_append(qe_attrlist_t **list, qe_attr_t *attr);
int qe_attrlist_prepend(qe_attrlist_t **list, qe_attr_t *attr);
int qe_attrlist_append_copy(qe_attrlist_t **list, const qe_attr_t *attr);
int qe_attrlist_append_copies(qe_attrlist_t **list, const qe_attrlist_t *source);
int qe_attrlist_remove(qe_attrlist_t **list, const qe_attr_t *attr);
int qe_attrlist_detach(qe_attrlist_t **list, const qe_attr_t *attr);
int qe_attrlist_concat(qe_attrlist_t **list, qe_attrlist_t *second);
int qe_attrlist_reverse(qe_attrlist_t **list);
qe_attrlist_t *qe_attrlist_last(qe_attrlist_t *list);
int qe_attrlist_next(const qe_attrlist_t *list, qe_attr_t **attr, qe_iter_t *cursor);
uint32_t qe_attrlist_count(const qe_attrlist_t *list);
int qe_attrlist_equal(const qe_attrlist_t *a, const qe_attrlist_t *b);
int qe_attrlist_merge(qe_attrlist_t **list, const qe_attrlist_t *other, int keep_empty);
int qe_attrlist_copy_attr(qe_attrlist_t **target, const qe_attrlist_t *source, const char *name);
int qe_attrlist_move_attr(qe_attrlist_t **target, qe_attrlist_t **source, const char *name);

// Store and disposal operations of the typed lists (for qe_list_*).
int qe_store_take(qe_list_t *node, void *item);
int qe_store_val_copy(qe_list_t *node, void *item);
int qe_store_attr_copy(qe_list_t *node, void *item);
int qe_dispose_none(void *item);
int qe_dispose_val(void *item);
int qe_dispose_attr(void *item);
