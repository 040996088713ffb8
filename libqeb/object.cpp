// Console objects: creation, free, copy, equality and the operations on their
// two attribute lists.
#include <cstdlib>
#include <cstring>

#include "kbtsd.h"
#include "qe_obj.h"
#include "qe_usage.h"

// xmalloc leaves the memory unset, so both list pointers are nulled by hand; a field added to
// qe_obj_t needs the same care.
int qe_obj_new(const char *file, int line, qe_obj_t **out) {
  if (!out) return 0;
  auto *obj = static_cast<qe_obj_t *>(xmalloc(sizeof(qe_obj_t)));
  obj->meta = nullptr;
  obj->attrs = nullptr;
  *out = obj;
  qe_usage_record(*out, file, line);
  return 1;
}

// Null counts as freed. If a list cannot be freed, the object stays allocated and the result is 0;
// meta is nulled in between so that a second call after a failure in attrs does not free it twice.
int qe_obj_free(qe_obj_t *obj) {
  if (!obj) return 1;
  qe_usage_forget(obj);
  if (obj->meta && !qe_attrlist_free(obj->meta)) return 0;
  obj->meta = nullptr;
  if (obj->attrs && !qe_attrlist_free(obj->attrs)) return 0;
  free(obj);
  return 1;
}

// *out must be null or a live object. Null gets a new object; an existing one keeps what it has
// and receives the copies in addition. A failure midway leaves the partly filled object in *out
// for the caller to free.
int qe_obj_copy(qe_obj_t **out, const qe_obj_t *source) {
  if (!out || !source) return 0;
  if (!*out && !qe_obj_new(__FILE__, __LINE__, out)) return 0;
  qe_obj_t *dst = *out;
  if (source->meta && !qe_attrlist_append_copies(&dst->meta, source->meta)) return 0;
  if (source->attrs && !qe_attrlist_append_copies(&dst->attrs, source->attrs)) return 0;
  return 1;
}

// The lists themselves go into the object, not copies, and are freed with it. If no object can be
// made they remain the caller's.
qe_obj_t *qe_obj_wrap(qe_attrlist_t *attrs, qe_attrlist_t *meta) {
  qe_obj_t *obj = nullptr;
  if (!qe_obj_new(__FILE__, __LINE__, &obj)) return nullptr;
  qe_attrlist_free(obj->meta);
  obj->meta = meta;
  obj->attrs = attrs;
  return obj;
}

// Compares the attrs lists only, so two objects that differ just in meta are equal. Two nulls are
// equal; one null is not.
int qe_obj_equal(const qe_obj_t *a, const qe_obj_t *b) {
  if (!a && !b) return 1;
  if (!a || !b) return 0;
  return qe_attrlist_equal(a->attrs, b->attrs);
}

int qe_obj_from_vallist(qe_obj_t **out, const char *name, const qe_vallist_t *values) {
  if (!out) return 0;
  *out = nullptr;
  qe_obj_t *obj = nullptr;
  qe_attr_t *attr = nullptr;
  if (!qe_obj_new(__FILE__, __LINE__, &obj)) return 0;
  // attr belongs to this function until the append succeeds, so a failed append has to release it
  // here along with the object.
  if (!qe_attr_from_vallist(&attr, name, values) || !qe_attrlist_append(&obj->attrs, attr)) {
    qe_attr_free(attr);
    qe_obj_free(obj);
    return 0;
  }
  *out = obj;
  return 1;
}

int qe_obj_append_attr(qe_obj_t *obj, const qe_attr_t *attr) {
  return obj && attr ? qe_attrlist_append_copy(&obj->attrs, attr) : 0;
}
int qe_obj_remove_attr(qe_obj_t *obj, const qe_attr_t *attr) {
  return obj && attr ? qe_attrlist_remove(&obj->attrs, attr) : 0;
}
int qe_obj_remove_meta(qe_obj_t *obj, const qe_attr_t *attr) {
  return obj && attr ? qe_attrlist_remove(&obj->meta, attr) : 0;
}
int qe_obj_append_attrs(qe_obj_t *obj, const qe_attrlist_t *list) {
  return obj && list ? qe_attrlist_append_copies(&obj->attrs, list) : 0;
}

// A null value gives an attribute without values; otherwise the value is copied and stays the
// caller's. The type is used as given and is not compared with that of the value.
int qe_attrlist_add_attr(qe_attrlist_t **list, const char *name, qe_type_t type, const qe_val_t *value) {
  if (!list || !name) return 0;
  qe_attr_t *attr = qe_attr_new_named(name, strlen(name), type);
  if (value && !qe_vallist_append_copy(&attr->values, value)) {
    qe_attr_free(attr);
    return 0;
  }
  // The attribute itself is the one stored: a copy of it would be identical.
  if (!qe_attrlist_append(list, attr)) {
    qe_attr_free(attr);
    return 0;
  }
  return 1;
}

int qe_obj_add_attr(qe_obj_t *obj, const char *name, qe_type_t type, const qe_val_t *value) {
  return obj ? qe_attrlist_add_attr(&obj->attrs, name, type, value) : 0;
}

int qe_attrlist_append_attrs(qe_attrlist_t **list, const qe_attrlist_t *source) {
  return list && source ? qe_attrlist_append_copies(list, source) : 0;
}

int qe_obj_next_attr(const qe_obj_t *obj, qe_attr_t **attr, qe_iter_t *cursor) {
  if (!obj) {
    if (attr) *attr = nullptr;
    return 0;
  }
  return qe_attrlist_next(obj->attrs, attr, cursor);
}

int qe_obj_next_meta(const qe_obj_t *obj, qe_attr_t **attr, qe_iter_t *cursor) {
  if (!obj) {
    if (attr) *attr = nullptr;
    return 0;
  }
  return qe_attrlist_next(obj->meta, attr, cursor);
}

int qe_obj_find_attr(const qe_obj_t *obj, qe_attr_t **attr, const char *name) {
  if (attr) *attr = nullptr;
  return obj ? qe_attrlist_find(obj->attrs, attr, name) : 0;
}

int qe_obj_find_meta(const qe_obj_t *obj, qe_attr_t **attr, const char *name) {
  if (attr) *attr = nullptr;
  return obj ? qe_attrlist_find(obj->meta, attr, name) : 0;
}

// Succeeds only if the attribute exists and has a first value. The result is cleared up front, so
// a missing attribute leaves null in it.
int qe_obj_first_value(const qe_obj_t *obj, const char *name, qe_val_t **value) {
  if (value) *value = nullptr;
  qe_attr_t *attr = nullptr;
  return qe_obj_find_attr(obj, &attr, name) && qe_attr_first_value(attr, value);
}

// ---- Object lists ---------------------------------------------------------------

int qe_store_obj_copy(qe_list_t *node, void *item) {
  if (!node || !item) return 0;
  qe_obj_t *copy = nullptr;
  // qe_obj_copy can fail with a half-filled object in copy, which no list node owns yet, so it is
  // freed here.
  if (!qe_obj_copy(&copy, static_cast<const qe_obj_t *>(item))) {
    qe_obj_free(copy);
    return 0;
  }
  node->item = copy;
  return 1;
}

int qe_dispose_obj(void *item) { return qe_obj_free(static_cast<qe_obj_t *>(item)); }

qe_objlist_t *qe_objlist_new(void) { return static_cast<qe_objlist_t *>(xcalloc(1, sizeof(qe_list_t))); }
int qe_objlist_free(qe_objlist_t *list) { return list ? qe_list_free(list, qe_dispose_obj) : 1; }
// The plain forms put obj itself into the list; the _copy forms store a duplicate made by
// qe_store_obj_copy, so obj stays with the caller.
int qe_objlist_append(qe_objlist_t **list, qe_obj_t *obj) { return qe_list_append(list, obj, qe_store_take); }
int qe_objlist_prepend(qe_objlist_t **list, qe_obj_t *obj) { return qe_list_prepend(list, obj, qe_store_take); }
int qe_objlist_append_copy(qe_objlist_t **list, const qe_obj_t *obj) {
  return qe_list_append(list, const_cast<qe_obj_t *>(obj), qe_store_obj_copy);
}
int qe_objlist_prepend_copy(qe_objlist_t **list, const qe_obj_t *obj) {
  return qe_list_prepend(list, const_cast<qe_obj_t *>(obj), qe_store_obj_copy);
}
// Remove and detach differ only in the disposer: remove passes qe_dispose_obj, which frees the
// object, and detach passes qe_dispose_none.
int qe_objlist_remove(qe_objlist_t **list, const qe_obj_t *obj) { return qe_list_remove(list, obj, qe_dispose_obj); }
int qe_objlist_detach(qe_objlist_t **list, const qe_obj_t *obj) { return qe_list_remove(list, obj, qe_dispose_none); }

int qe_objlist_next(const qe_objlist_t *list, qe_obj_t **obj, qe_iter_t *cursor) {
  void *item = nullptr;
  const int rc = qe_list_next(const_cast<qe_objlist_t *>(list), &item, cursor);
  if (obj) *obj = static_cast<qe_obj_t *>(item);
  return rc;
}

int qe_objlist_first(const qe_objlist_t *list, qe_obj_t **obj) {
  qe_iter_t it{};
  return qe_objlist_next(list, obj, &it);
}

uint32_t qe_objlist_count(const qe_objlist_t *list) { return qe_list_count(list); }
int qe_objlist_concat(qe_objlist_t **list, qe_objlist_t *second) { return qe_list_concat(list, second); }

int qe_objlist_append_copies(qe_objlist_t **list, const qe_objlist_t *source) {
  if (!list || !source) return 0;
  return qe_list_append_copies(list, source, qe_store_obj_copy);
}

int qe_objlist_copy_reversed(qe_objlist_t **list, const qe_objlist_t *source) {
  if (!list) return 0;
  // Copies first, so that the source may be the list being replaced.
  qe_objlist_t *copies = nullptr;
  qe_iter_t it{};
  qe_obj_t *obj = nullptr;
  while (qe_objlist_next(source, &obj, &it)) {
    // Prepending each copy turns the order round: A, B, C becomes C, B, A.
    if (!qe_objlist_prepend_copy(&copies, obj)) {
      qe_objlist_free(copies);
      return 0;
    }
  }
  if (!qe_objlist_free(*list)) {
    qe_objlist_free(copies);
    return 0;
  }
  *list = copies;
  return 1;
}

int qe_objlist_equal(const qe_objlist_t *a, const qe_objlist_t *b) {
  if (!a && !b) return 1;
  if (!a || !b || qe_list_count(a) != qe_list_count(b)) return 0;
  // Objects are compared position by position, so the same objects in another order make the lists
  // unequal.
  for (; a && b; a = a->next, b = b->next)
    if (!qe_obj_equal(static_cast<const qe_obj_t *>(a->item), static_cast<const qe_obj_t *>(b->item))) return 0;
  return 1;
}

// Each object becomes one list value of the new attribute, in list order. An object without
// attributes fails the whole conversion, and the values made so far are freed with the attribute.
int qe_objlist_to_attr(const qe_objlist_t *list, const char *name, qe_attr_t **out) {
  if (!out) return 0;
  *out = nullptr;
  if (!list || !name) return 0;
  qe_attr_t *attr = qe_attr_new_named(name, strlen(name), QE_TYPE_LIST);
  qe_list_t **tail = &attr->values;
  qe_iter_t it{};
  qe_obj_t *obj = nullptr;
  while (qe_objlist_next(list, &obj, &it)) {
    qe_val_t *v = obj->attrs ? qe_val_make_list(obj->attrs) : nullptr;
    if (!v) {
      qe_attr_free(attr);
      return 0;
    }
    auto *node = static_cast<qe_list_t *>(xcalloc(1, sizeof(qe_list_t)));
    node->item = v;
    *tail = node;
    tail = &node->next;
  }
  *out = attr;
  return 1;
}

// Moves the nodes whose object has a first value of the named attribute that occurs in values;
// further values of that attribute are not looked at. A missing list or missing values is a
// success that leaves *out untouched.
int qe_objlist_extract(qe_objlist_t **list, const char *name, const qe_vallist_t *values, qe_objlist_t **out) {
  if (!list || !values) return 1;
  if (!out) return 0;
  *out = nullptr;
  // p points at the link that leads to the current node, so the head is unlinked in the same way
  // as a node further on.
  qe_list_t **p = list;
  while (*p) {
    qe_list_t *node = *p;
    qe_val_t *first = nullptr;
    auto *obj = static_cast<qe_obj_t *>(node->item);
    if (obj && qe_obj_first_value(obj, name, &first) && first && qe_vallist_contains(values, first)) {
      *p = node->next;
      // Matches are pushed onto the front of *out, so they come out reversed: if A, B and C all
      // match, *out holds C, B, A.
      node->next = *out;
      *out = node;
      // p stays where it is, because its link already leads to the following node; moving on would
      // skip that one.
      continue;
    }
    p = &node->next;
  }
  return 1;
}
