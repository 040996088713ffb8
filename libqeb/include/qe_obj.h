// Console objects (qe_obj_t): a meta attribute list and an attribute list,
// typed access to attributes by name under the set and add rules, the
// variable-argument builders, nested-path lookups and object lists.
//
// Names are looked up ignoring ASCII case, first match in list order. Getters
// hand out borrowed pointers and give 0 or NULL for an absent attribute, an
// attribute of another type or one without values. Setters (set rule) replace
// all values of the first attribute of that name by one value, or append a
// new attribute; adders (add rule) append a value. Objects are made with the
// caller's source file and line, which serve the live-object table
// (qe_usage.h) only. No locks: one thread uses an object at a time.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qe_types.h"

struct qe_obj_t {
  qe_attrlist_t *meta;   // bookkeeping attributes, ignored by equality
  qe_attrlist_t *attrs;  // the object's attributes
};

// Makes an object at the caller's place in the source.
#define QE_OBJ_NEW(out) qe_obj_new(__FILE__, __LINE__, (out))

int qe_obj_new(const char *file, int line, qe_obj_t **out);
int qe_obj_free(qe_obj_t *obj);
int qe_obj_copy(qe_obj_t **out, const qe_obj_t *source);
qe_obj_t *qe_obj_wrap(qe_attrlist_t *attrs, qe_attrlist_t *meta);
int qe_obj_equal(const qe_obj_t *a, const qe_obj_t *b);
int qe_obj_from_vallist(qe_obj_t **out, const char *name, const qe_vallist_t *values);

// ---- Attribute operations ---------------------------------------------------

int qe_obj_append_attr(qe_obj_t *obj, const qe_attr_t *attr);
int qe_obj_remove_attr(qe_obj_t *obj, const qe_attr_t *attr);
int qe_obj_remove_meta(qe_obj_t *obj, const qe_attr_t *attr);
int qe_obj_append_attrs(qe_obj_t *obj, const qe_attrlist_t *list);
int qe_obj_add_attr(qe_obj_t *obj, const char *name, qe_type_t type, const qe_val_t *value);
int qe_attrlist_add_attr(qe_attrlist_t **list, const char *name, qe_type_t type, const qe_val_t *value);
int qe_attrlist_append_attrs(qe_attrlist_t **list, const qe_attrlist_t *source);
int qe_obj_next_attr(const qe_obj_t *obj, qe_attr_t **attr, qe_iter_t *cursor);
int qe_obj_next_meta(const qe_obj_t *obj, qe_attr_t **attr, qe_iter_t *cursor);
int qe_obj_find_attr(const qe_obj_t *obj, qe_attr_t **attr, const char *name);
int qe_obj_find_meta(const qe_obj_t *obj, qe_attr_t **attr, const char *name);
int qe_obj_first_value(const qe_obj_t *obj, const char *name, qe_val_t **value);

// ---- Typed access: object attributes ------------------------------------------

int32_t qe_obj_get_int(const qe_obj_t *obj, const char *name);
int32_t qe_obj_get_boolean(const qe_obj_t *obj, const char *name);
char *qe_obj_get_string(const qe_obj_t *obj, const char *name);
int64_t qe_obj_get_time(const qe_obj_t *obj, const char *name);
qe_attrlist_t *qe_obj_get_list(const qe_obj_t *obj, const char *name);
int qe_obj_get_value(const qe_obj_t *obj, const char *name, qe_type_t type, void *out);
int qe_obj_set_int(qe_obj_t *obj, const char *name, int32_t value);
int qe_obj_set_boolean(qe_obj_t *obj, const char *name, int32_t value);
int qe_obj_set_string(qe_obj_t *obj, const char *name, const char *text);
int qe_obj_set_time(qe_obj_t *obj, const char *name, int64_t value);
int qe_obj_set_list(qe_obj_t *obj, const char *name, const qe_attrlist_t *list);
int qe_obj_set_opaque(qe_obj_t *obj, const char *name, const void *data, int length);
int qe_obj_set_ref(qe_obj_t *obj, const char *name, const char *text);
int qe_obj_set_value(qe_obj_t *obj, const char *name, qe_type_t type, const void *data, int length);
int qe_obj_add_value(qe_obj_t *obj, const char *name, qe_type_t type, const void *data, int length);

// ---- Typed access: meta list ----------------------------------------------------

int32_t qe_obj_get_meta_int(const qe_obj_t *obj, const char *name);
int qe_obj_get_meta_value(const qe_obj_t *obj, const char *name, qe_type_t type, void *out);
int qe_obj_set_meta_int(qe_obj_t *obj, const char *name, int32_t value);
int qe_obj_set_meta_string(qe_obj_t *obj, const char *name, const char *text);
int qe_obj_set_meta_ref(qe_obj_t *obj, const char *name, const char *text);
int qe_obj_set_meta_value(qe_obj_t *obj, const char *name, qe_type_t type, const void *data, int length);
int qe_obj_add_meta_value(qe_obj_t *obj, const char *name, qe_type_t type, const void *data, int length);

// ---- Typed access: attribute lists ------------------------------------------------

int32_t qe_attrlist_get_int(const qe_attrlist_t *list, const char *name);
int32_t qe_attrlist_get_boolean(const qe_attrlist_t *list, const char *name);
char *qe_attrlist_get_string(const qe_attrlist_t *list, const char *name);
qe_attrlist_t *qe_attrlist_get_list(const qe_attrlist_t *list, const char *name);
int qe_attrlist_set_int(qe_attrlist_t **list, const char *name, int32_t value);
int qe_attrlist_set_string(qe_attrlist_t **list, const char *name, const char *text);
int qe_attrlist_set_value(qe_attrlist_t **list, const char *name, qe_type_t type, const void *data, int length);
int qe_attrlist_add_int(qe_attrlist_t **list, const char *name, int32_t value);
int qe_attrlist_add_time(qe_attrlist_t **list, const char *name, int64_t value);
int qe_attrlist_add_string(qe_attrlist_t **list, const char *name, const char *text);
int qe_attrlist_add_ref(qe_attrlist_t **list, const char *name, const char *text);
int qe_attrlist_add_list(qe_attrlist_t **list, const char *name, const qe_attrlist_t *value);
int qe_attrlist_add_value(qe_attrlist_t **list, const char *name, qe_type_t type, const void *data, int length);

// ---- Sub-attributes of a list attribute ---------------------------------------------

int qe_attr_find_sub(const qe_attr_t *attr, qe_attr_t **out, const char *name);
int qe_attr_append_sub(qe_attr_t *attr, qe_attr_t *sub);
int qe_attr_remove_sub(qe_attr_t *attr, const qe_attr_t *sub);
char *qe_attr_get_sub_string(const qe_attr_t *attr, const char *name);
int32_t qe_attr_get_sub_int(const qe_attr_t *attr, const char *name);
int qe_attr_get_sub_value(const qe_attr_t *attr, const char *name, qe_type_t type, void *out);
int qe_attr_set_sub_string(qe_attr_t *attr, const char *name, const char *text);
int qe_attr_set_sub_int(qe_attr_t *attr, const char *name, int32_t value);
int qe_attr_set_sub_value(qe_attr_t *attr, const char *name, qe_type_t type, const void *data, int length);

// ---- Builders and paths -----------------------------------------------------------

// Groups: name (text), type (int), then values ended by NULL (an opaque value
// is a data pointer followed by its int length; any other value is the data
// pointer qe_val_create reads); a NULL name ends the arguments.
int qe_obj_build(const char *file, int line, qe_obj_t **out, ...);
int qe_attrlist_build(qe_attrlist_t **out, ...);
qe_attr_t *qe_obj_lookup_path(const qe_obj_t *obj, ...);
qe_attr_t *qe_obj_lookup_path_v(const qe_obj_t *obj, va_list names);
qe_attr_t *qe_attrlist_lookup_path(const qe_attrlist_t *list, ...);
qe_attr_t *qe_attrlist_lookup_path_v(const qe_attrlist_t *list, va_list names);
qe_attr_t *qe_attr_lookup_path(const qe_attr_t *attr, ...);
qe_attr_t *qe_attr_build_path(qe_type_t type, int length, const void *data, ...);
qe_attr_t *qe_attr_build_path_v(qe_type_t type, int length, const void *data, va_list names);

// ---- Object lists ---------------------------------------------------------------------

qe_objlist_t *qe_objlist_new(void);
int qe_objlist_free(qe_objlist_t *list);
int qe_objlist_append(qe_objlist_t **list, qe_obj_t *obj);
int qe_objlist_prepend(qe_objlist_t **list, qe_obj_t *obj);
int qe_objlist_append_copy(qe_objlist_t **list, const qe_obj_t *obj);
int qe_objlist_prepend_copy(qe_objlist_t **list, const qe_obj_t *obj);
int qe_objlist_remove(qe_objlist_t **list, const qe_obj_t *obj);
int qe_objlist_detach(qe_objlist_t **list, const qe_obj_t *obj);
int qe_objlist_next(const qe_objlist_t *list, qe_obj_t **obj, qe_iter_t *cursor);
int qe_objlist_first(const qe_objlist_t *list, qe_obj_t **obj);
uint32_t qe_objlist_count(const qe_objlist_t *list);
int qe_objlist_concat(qe_objlist_t **list, qe_objlist_t *second);
int qe_objlist_append_copies(qe_objlist_t **list, const qe_objlist_t *source);
int qe_objlist_copy_reversed(qe_objlist_t **list, const qe_objlist_t *source);
int qe_objlist_equal(const qe_objlist_t *a, const qe_objlist_t *b);
int qe_objlist_to_attr(const qe_objlist_t *list, const char *name, qe_attr_t **out);
int qe_objlist_extract(qe_objlist_t **list, const char *name, const qe_vallist_t *values, qe_objlist_t **out);

int qe_store_obj_copy(qe_list_t *node, void *item);
int qe_dispose_obj(void *item);
