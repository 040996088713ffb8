// Typed access to attributes by name: the set and add rules on attribute
// lists, and their forms on objects, meta lists and list attributes.
#include "kbtsd.h"
#include "qe_obj.h"

namespace {

// Step 4 of both rules: a new attribute at the end of the list.
int append_new(qe_attrlist_t **list, const char *name, qe_type_t type, const void *data, int length) {
  // Rejects QE_TYPE_NONE and unknown codes before anything is allocated, so a bad type never adds
  // an attribute here.
  if (!qe_type_valid(type)) return 0;
  qe_attr_t *attr = nullptr;
  if (!qe_attr_create(&attr, name, type, data, length)) return 0;
  // The list owns the attribute only if the append succeeds; otherwise it is still ours and has to
  // be freed here.
  if (!qe_attrlist_append(list, attr)) {
    qe_attr_free(attr);
    return 0;
  }
  return 1;
}

// T must have exactly the width that type writes, such as int64_t for QE_TYPE_TIME, because the
// value is written through a void pointer. The result code is dropped and out starts as zero, so a
// lookup that writes nothing yields 0 or NULL. Callers that must tell a missing attribute from a
// stored 0 need qe_attrlist_get_value itself.
template <typename T>
T get_as(const qe_attrlist_t *list, const char *name, qe_type_t type) {
  T out{};
  qe_attrlist_get_value(list, name, type, &out);
  return out;
}

// The nested list of a list attribute's first value, or NULL.
qe_attrlist_t **sub_list(const qe_attr_t *attr) {
  // NULL here means there is no list value to work on. An empty nested list is different: the
  // result is then a valid address holding NULL. Returning the address of the field lets the
  // callers below store a new list head straight into the value.
  if (!attr || attr->type != QE_TYPE_LIST || !attr->values || !attr->values->item) return nullptr;
  return &static_cast<qe_val_t *>(attr->values->item)->v.list;
}

}  // namespace

// An attribute that already exists is changed in place, so it keeps its position in the list.
// Otherwise a new one is appended, which may write *list when the list was NULL; callers must
// therefore pass the address of the real list pointer, not of a copy.
int qe_attrlist_set_value(qe_attrlist_t **list, const char *name, qe_type_t type, const void *data, int length) {
  if (!list || !name) return 0;
  qe_attr_t *attr = nullptr;
  if (qe_attrlist_find(*list, &attr, name)) return qe_attr_replace_value(attr, type, data, length);
  return append_new(list, name, type, data, length);
}

// Differs from qe_attrlist_set_value only when the name exists: the value joins those already
// there. Adding 1 and then 2 under a new name creates the attribute with 1, then passes 2 to
// qe_attr_add_value on that same attribute.
int qe_attrlist_add_value(qe_attrlist_t **list, const char *name, qe_type_t type, const void *data, int length) {
  if (!list || !name) return 0;
  qe_attr_t *attr = nullptr;
  if (qe_attrlist_find(*list, &attr, name)) return qe_attr_add_value(attr, type, data, length);
  return append_new(list, name, type, data, length);
}

// ---- Attribute lists ------------------------------------------------------------

int32_t qe_attrlist_get_int(const qe_attrlist_t *l, const char *n) { return get_as<int32_t>(l, n, QE_TYPE_INT); }
// Booleans are stored as unchanged 32-bit ints, so test the result for nonzero rather than
// comparing it with 1.
int32_t qe_attrlist_get_boolean(const qe_attrlist_t *l, const char *n) {
  return get_as<int32_t>(l, n, QE_TYPE_BOOLEAN);
}
// The text is borrowed from the value. It must not be freed, and it should be duplicated if it has
// to outlive a change to the attribute.
char *qe_attrlist_get_string(const qe_attrlist_t *l, const char *n) { return get_as<char *>(l, n, QE_TYPE_STRING); }
qe_attrlist_t *qe_attrlist_get_list(const qe_attrlist_t *l, const char *n) {
  return get_as<qe_attrlist_t *>(l, n, QE_TYPE_LIST);
}
// Numbers are handed over by address, while the string setter passes the text pointer itself. The
// width of v has to match the payload of the type code.
int qe_attrlist_set_int(qe_attrlist_t **l, const char *n, int32_t v) {
  return qe_attrlist_set_value(l, n, QE_TYPE_INT, &v, 0);
}
int qe_attrlist_set_string(qe_attrlist_t **l, const char *n, const char *t) {
  return qe_attrlist_set_value(l, n, QE_TYPE_STRING, t, 0);
}
int qe_attrlist_add_int(qe_attrlist_t **l, const char *n, int32_t v) {
  return qe_attrlist_add_value(l, n, QE_TYPE_INT, &v, 0);
}
int qe_attrlist_add_time(qe_attrlist_t **l, const char *n, int64_t v) {
  return qe_attrlist_add_value(l, n, QE_TYPE_TIME, &v, 0);
}
int qe_attrlist_add_string(qe_attrlist_t **l, const char *n, const char *t) {
  return qe_attrlist_add_value(l, n, QE_TYPE_STRING, t, 0);
}
int qe_attrlist_add_ref(qe_attrlist_t **l, const char *n, const char *t) {
  return qe_attrlist_add_value(l, n, QE_TYPE_REF, t, 0);
}
int qe_attrlist_add_list(qe_attrlist_t **l, const char *n, const qe_attrlist_t *v) {
  return qe_attrlist_add_value(l, n, QE_TYPE_LIST, v, 0);
}

// ---- Objects ------------------------------------------------------------------------

int32_t qe_obj_get_int(const qe_obj_t *o, const char *n) { return o ? qe_attrlist_get_int(o->attrs, n) : 0; }
int32_t qe_obj_get_boolean(const qe_obj_t *o, const char *n) { return o ? qe_attrlist_get_boolean(o->attrs, n) : 0; }
char *qe_obj_get_string(const qe_obj_t *o, const char *n) { return o ? qe_attrlist_get_string(o->attrs, n) : nullptr; }
// Uses get_as directly with a 64-bit result, since a time would not fit the int getters.
int64_t qe_obj_get_time(const qe_obj_t *o, const char *n) { return o ? get_as<int64_t>(o->attrs, n, QE_TYPE_TIME) : 0; }
qe_attrlist_t *qe_obj_get_list(const qe_obj_t *o, const char *n) {
  return o ? qe_attrlist_get_list(o->attrs, n) : nullptr;
}
// For a NULL object *out is not touched, so the caller should initialise it or check the result.
int qe_obj_get_value(const qe_obj_t *o, const char *n, qe_type_t type, void *out) {
  return o ? qe_attrlist_get_value(o->attrs, n, type, out) : 0;
}
// Passing the address of o->attrs lets the first attribute set on an object without any become the
// head of its list.
int qe_obj_set_value(qe_obj_t *o, const char *n, qe_type_t type, const void *data, int length) {
  return o ? qe_attrlist_set_value(&o->attrs, n, type, data, length) : 0;
}
int qe_obj_add_value(qe_obj_t *o, const char *n, qe_type_t type, const void *data, int length) {
  return o ? qe_attrlist_add_value(&o->attrs, n, type, data, length) : 0;
}
int qe_obj_set_int(qe_obj_t *o, const char *n, int32_t v) { return qe_obj_set_value(o, n, QE_TYPE_INT, &v, 0); }
int qe_obj_set_boolean(qe_obj_t *o, const char *n, int32_t v) { return qe_obj_set_value(o, n, QE_TYPE_BOOLEAN, &v, 0); }
int qe_obj_set_string(qe_obj_t *o, const char *n, const char *t) {
  return qe_obj_set_value(o, n, QE_TYPE_STRING, t, 0);
}
int qe_obj_set_time(qe_obj_t *o, const char *n, int64_t v) { return qe_obj_set_value(o, n, QE_TYPE_TIME, &v, 0); }
int qe_obj_set_list(qe_obj_t *o, const char *n, const qe_attrlist_t *l) {
  return qe_obj_set_value(o, n, QE_TYPE_LIST, l, 0);
}
// Opaque data may contain NUL bytes, so the length has to come from the caller, where the other
// typed setters pass 0.
int qe_obj_set_opaque(qe_obj_t *o, const char *n, const void *data, int length) {
  return qe_obj_set_value(o, n, QE_TYPE_OPAQUE, data, length);
}
int qe_obj_set_ref(qe_obj_t *o, const char *n, const char *t) { return qe_obj_set_value(o, n, QE_TYPE_REF, t, 0); }

// ---- Meta list ------------------------------------------------------------------------

int32_t qe_obj_get_meta_int(const qe_obj_t *o, const char *n) { return o ? qe_attrlist_get_int(o->meta, n) : 0; }
// The meta calls follow the same rules on o->meta. The two lists are searched separately, so one
// name can hold different values in attrs and meta.
int qe_obj_get_meta_value(const qe_obj_t *o, const char *n, qe_type_t type, void *out) {
  return o ? qe_attrlist_get_value(o->meta, n, type, out) : 0;
}
int qe_obj_set_meta_value(qe_obj_t *o, const char *n, qe_type_t type, const void *data, int length) {
  return o ? qe_attrlist_set_value(&o->meta, n, type, data, length) : 0;
}
int qe_obj_add_meta_value(qe_obj_t *o, const char *n, qe_type_t type, const void *data, int length) {
  return o ? qe_attrlist_add_value(&o->meta, n, type, data, length) : 0;
}
int qe_obj_set_meta_int(qe_obj_t *o, const char *n, int32_t v) {
  return qe_obj_set_meta_value(o, n, QE_TYPE_INT, &v, 0);
}
int qe_obj_set_meta_string(qe_obj_t *o, const char *n, const char *t) {
  return qe_obj_set_meta_value(o, n, QE_TYPE_STRING, t, 0);
}
int qe_obj_set_meta_ref(qe_obj_t *o, const char *n, const char *t) {
  return qe_obj_set_meta_value(o, n, QE_TYPE_REF, t, 0);
}

// ---- List attributes -------------------------------------------------------------------

int qe_attr_find_sub(const qe_attr_t *attr, qe_attr_t **out, const char *name) {
  // Cleared before any check, so *out is NULL even when attr is not a list attribute.
  if (out) *out = nullptr;
  qe_attrlist_t **list = sub_list(attr);
  return list && *list ? qe_attrlist_find(*list, out, name) : 0;
}

// Takes sub on success; on 0 the caller still owns it. A NULL sub counts as success, but only once
// attr has proved to hold a list value.
int qe_attr_append_sub(qe_attr_t *attr, qe_attr_t *sub) {
  qe_attrlist_t **list = sub_list(attr);
  if (!list) return 0;
  if (!sub) return 1;
  return qe_attrlist_append(list, sub);
}

int qe_attr_remove_sub(qe_attr_t *attr, const qe_attr_t *sub) {
  // Unlike qe_attr_append_sub, a NULL sub succeeds before attr is looked at, so the result is 1
  // even for a NULL attr.
  if (!sub) return 1;
  qe_attrlist_t **list = sub_list(attr);
  return list ? qe_attrlist_remove(list, sub) : 0;
}

int qe_attr_get_sub_value(const qe_attr_t *attr, const char *name, qe_type_t type, void *out) {
  qe_attrlist_t **list = sub_list(attr);
  return list ? qe_attrlist_get_value(*list, name, type, out) : 0;
}

char *qe_attr_get_sub_string(const qe_attr_t *attr, const char *name) {
  // The result of the call below is ignored, and it returns without writing s when attr has no
  // list value, so this NULL is what the caller then gets.
  char *s = nullptr;
  qe_attr_get_sub_value(attr, name, QE_TYPE_STRING, &s);
  return s;
}

int32_t qe_attr_get_sub_int(const qe_attr_t *attr, const char *name) {
  // The same default as for strings: 0 can mean a stored zero or no usable value.
  int32_t n = 0;
  qe_attr_get_sub_value(attr, name, QE_TYPE_INT, &n);
  return n;
}

// Works on an empty nested list, whose head is then written into the value. An attribute with no
// value at all gets 0, because no nested list is created for it here.
int qe_attr_set_sub_value(qe_attr_t *attr, const char *name, qe_type_t type, const void *data, int length) {
  qe_attrlist_t **list = sub_list(attr);
  return list ? qe_attrlist_set_value(list, name, type, data, length) : 0;
}

int qe_attr_set_sub_string(qe_attr_t *attr, const char *name, const char *text) {
  return qe_attr_set_sub_value(attr, name, QE_TYPE_STRING, text, 0);
}

int qe_attr_set_sub_int(qe_attr_t *attr, const char *name, int32_t value) {
  return qe_attr_set_sub_value(attr, name, QE_TYPE_INT, &value, 0);
}
