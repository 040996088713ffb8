// Console attributes: a name, a type and a value list.
#include <cstdlib>
#include <cstring>

#include "ascii.h"
#include "kbtsd.h"
#include "qe_types.h"

namespace {

// Makes, changes, compares and frees attributes, each holding a name, a type and a linked list of
// values. Construction with a name puts the name in the same block as the record, while
// qe_attr_set_name installs a separate string, and release_name tells the two apart by address.
// The add, prepend and replace calls pass through make_checked, which demands the attribute's own
// type, and the typed getters read just the first value. The last two functions adapt copying and
// freeing to the generic list callbacks.
static_assert(sizeof(qe_attr_t) % 16 == 8, "an attribute record must end inside its own allocation");

// The place of a name held in the attribute's own block, right after the
// record. A name set apart (xstrdup) never starts there: the record ends 8
// bytes into a 16-byte unit, inside its own allocation, where allocators that
// hand out 16-byte aligned blocks (glibc, the sanitizers) start none.
const char *inline_name(const qe_attr_t *attr) { return reinterpret_cast<const char *>(attr + 1); }

// An inline name goes away with the record's block, so passing it to free() would be an invalid
// free. A null name reaches free(), which ignores it.
void release_name(qe_attr_t *attr) {
  if (attr->name != inline_name(attr)) free(attr->name);
}

}  // namespace

// Gives 0 for a null attribute and for a nameless one, since the inline address is never null.
int qe_attr_name_is_inline(const qe_attr_t *attr) { return attr && attr->name == inline_name(attr); }

// Starts nameless with type 0. A name stored here later must be inline or come from malloc,
// because release_name frees whatever is not inline.
qe_attr_t *qe_attr_alloc(void) {
  auto *a = static_cast<qe_attr_t *>(xmalloc(sizeof(qe_attr_t)));
  a->name = nullptr;
  a->type = 0;
  a->values = nullptr;
  return a;
}

// A single block holds record, text and terminator: for "msg", length 3, it asks for the record
// size plus 4 bytes. The name needs no terminator of its own, as just length bytes are read.
qe_attr_t *qe_attr_new_named(const char *name, size_t length, qe_type_t type) {
  auto *a = static_cast<qe_attr_t *>(xmalloc(sizeof(qe_attr_t) + length + 1));
  char *text = reinterpret_cast<char *>(a + 1);
  memcpy(text, name, length);
  text[length] = '\0';
  a->name = text;
  a->type = type;
  a->values = nullptr;
  return a;
}

int qe_attr_free(qe_attr_t *attr) {
  if (!attr) return 0;
  // Values go first. If they cannot be freed, the call stops with 0 and leaves the name and the
  // record allocated.
  if (attr->values && !qe_vallist_free(attr->values)) return 0;
  release_name(attr);
  free(attr);
  return 1;
}

int qe_attr_set_name(qe_attr_t *attr, const char *name) {
  if (!attr) return 0;
  // Copying before the release lets name point into the attribute's present name. A former inline
  // name keeps its bytes in the block until the attribute itself is freed.
  char *copy = xstrdup(name);
  release_name(attr);
  attr->name = copy;
  return 1;
}

// Changes the label only: values already held are neither converted nor checked against the new
// type.
int qe_attr_set_type(qe_attr_t *attr, qe_type_t type) {
  if (!attr) return 0;
  attr->type = type;
  return 1;
}

int qe_attr_create(qe_attr_t **out, const char *name, qe_type_t type, const void *data, int length) {
  if (!out) return 0;
  *out = nullptr;
  // *out is already null here, so a missing name cannot leave the caller with a stale pointer.
  if (!name) return 0;
  qe_attr_t *a = qe_attr_new_named(name, strlen(name), type);
  qe_val_t *v = nullptr;
  // Null data or a value that cannot be made still leaves a typed attribute without values, and
  // the call returns 1. qe_error_msg_add_args relies on this to start its "arg" and "argdesc"
  // attributes empty.
  if (data && qe_val_create(&v, type, data, length)) qe_vallist_append(&a->values, v);
  *out = a;
  return 1;
}

qe_attr_t *qe_attr_new(const char *name, qe_type_t type, const void *data, int length) {
  // Other types go through qe_val_create; a list is wrapped by qe_val_new_list, so the attribute
  // holds the caller's own list. Without a name nothing is wrapped and the list stays with the
  // caller.
  if (type != QE_TYPE_LIST) {
    qe_attr_t *a = nullptr;
    qe_attr_create(&a, name, type, data, length);
    return a;
  }
  if (!name) return nullptr;
  qe_attr_t *a = qe_attr_new_named(name, strlen(name), QE_TYPE_LIST);
  qe_vallist_append(&a->values, qe_val_new_list(const_cast<qe_attrlist_t *>(static_cast<const qe_attrlist_t *>(data))));
  return a;
}

qe_attr_t *qe_attr_new_checked(const char *name, qe_type_t type, const void *data, int length) {
  // A null list gives an attribute with no values at all, whereas qe_attr_new would append a list
  // value around the null pointer.
  if (type == QE_TYPE_LIST && !data) {
    if (!name) return nullptr;
    return qe_attr_new_named(name, strlen(name), QE_TYPE_LIST);
  }
  return qe_attr_new(name, type, data, length);
}

qe_attr_t *qe_attr_new_int(const char *name, int32_t value) { return qe_attr_new(name, QE_TYPE_INT, &value, 0); }
qe_attr_t *qe_attr_new_boolean(const char *name, int32_t value) {
  return qe_attr_new(name, QE_TYPE_BOOLEAN, &value, 0);
}
qe_attr_t *qe_attr_new_time(const char *name, int64_t value) { return qe_attr_new(name, QE_TYPE_TIME, &value, 0); }
qe_attr_t *qe_attr_new_string(const char *name, const char *text) { return qe_attr_new(name, QE_TYPE_STRING, text, 0); }
qe_attr_t *qe_attr_new_opaque(const char *name, const void *data, int length) {
  return qe_attr_new(name, QE_TYPE_OPAQUE, data, length);
}
qe_attr_t *qe_attr_new_ref_text(const char *name, const char *text) { return qe_attr_new(name, QE_TYPE_REF, text, 0); }
// Text and id references share one type, so the length is what tells them apart: the text form
// passes 0, this one the size of the id.
qe_attr_t *qe_attr_new_ref_id(const char *name, kbui_t id) {
  return qe_attr_new(name, QE_TYPE_REF, &id, static_cast<int>(sizeof id));
}
qe_attr_t *qe_attr_new_list(const char *name, qe_attrlist_t *list) { return qe_attr_new(name, QE_TYPE_LIST, list, 0); }

qe_attr_t *qe_attr_copy(const qe_attr_t *attr) {
  if (!attr) return nullptr;
  // The copy's name is inline even when the source's name was a separate string.
  qe_attr_t *a = attr->name ? qe_attr_new_named(attr->name, strlen(attr->name), attr->type) : qe_attr_alloc();
  // Needed for the nameless branch, where qe_attr_alloc has set the type to 0.
  a->type = attr->type;
  if (attr->values && !qe_vallist_append_copies(&a->values, attr->values)) {
    qe_attr_free(a);
    return nullptr;
  }
  return a;
}

int qe_attr_from_vallist(qe_attr_t **out, const char *name, const qe_vallist_t *values) {
  if (!out) return 0;
  *out = nullptr;
  if (!values || !values->item || !name) return 0;
  // The first value alone decides the attribute's type; an empty head node was refused above
  // because it has no type to offer.
  qe_attr_t *a = qe_attr_new_named(name, strlen(name), static_cast<const qe_val_t *>(values->item)->type);
  if (!qe_vallist_append_copies(&a->values, values)) {
    qe_attr_free(a);
    return 0;
  }
  *out = a;
  return 1;
}

namespace {

qe_val_t *make_checked(const qe_attr_t *attr, qe_type_t type, const void *data, int length) {
  // Types must match exactly, with no conversion. Null data is refused, so callers with an absent
  // string must pass "" instead.
  if (!attr || type != attr->type || !data) return nullptr;
  qe_val_t *v = nullptr;
  qe_val_create(&v, type, data, length);
  return v;
}

}  // namespace

int qe_attr_add_value(qe_attr_t *attr, qe_type_t type, const void *data, int length) {
  qe_val_t *v = make_checked(attr, type, data, length);
  return v ? qe_vallist_append(&attr->values, v) : 0;
}

int qe_attr_add_string(qe_attr_t *attr, const char *text) { return qe_attr_add_value(attr, QE_TYPE_STRING, text, 0); }

// As the getters read the first value, a prepended value becomes the one they return.
int qe_attr_prepend_value(qe_attr_t *attr, qe_type_t type, const void *data, int length) {
  qe_val_t *v = make_checked(attr, type, data, length);
  return v ? qe_vallist_prepend(&attr->values, v) : 0;
}

int qe_attr_replace_value(qe_attr_t *attr, qe_type_t type, const void *data, int length) {
  // A wrong type is turned away before anything changes. Null data of the right type passes this
  // test, so the old values are dropped and the call returns 0.
  if (!attr || type != attr->type) return 0;
  // Make the new value before the old ones go, so that data may point into
  // them.
  qe_val_t *v = make_checked(attr, type, data, length);
  if (attr->values && !qe_vallist_free(attr->values)) {
    qe_val_free(v);
    return 0;
  }
  // The old list is gone, so the append must start a new one.
  attr->values = nullptr;
  return v ? qe_vallist_append(&attr->values, v) : 0;
}

// Unlike qe_attr_add_value, this does not compare the value's type with the attribute's.
int qe_attr_append_value(qe_attr_t *attr, qe_val_t *value) {
  return attr ? qe_vallist_append(&attr->values, value) : 0;
}

int qe_attr_append_value_copy(qe_attr_t *attr, const qe_val_t *value) {
  return attr ? qe_vallist_append_copy(&attr->values, value) : 0;
}

int qe_attr_append_values(qe_attr_t *attr, const qe_vallist_t *values) {
  if (!attr || !values) return 0;
  // A list whose head node is empty counts as nothing to add, which is success.
  if (!values->item) return 1;
  if (static_cast<const qe_val_t *>(values->item)->type != attr->type) return 0;
  return qe_vallist_append_copies(&attr->values, values);
}

int qe_attr_first_value(const qe_attr_t *attr, qe_val_t **value) {
  if (value) *value = nullptr;
  // An empty head node passes this test, so success can still come with a null value;
  // first_list_slot checks for that.
  if (!attr || !attr->values || !value) return 0;
  *value = static_cast<qe_val_t *>(attr->values->item);
  return 1;
}

int qe_attr_next_value(const qe_attr_t *attr, qe_val_t **value, qe_iter_t *cursor) {
  if (!attr) {
    if (value) *value = nullptr;
    return 0;
  }
  return qe_vallist_next(attr->values, value, cursor);
}

int qe_attr_get_value(const qe_attr_t *attr, qe_type_t type, void *out) {
  // On these early exits out is left untouched, which is how the getters below return their preset
  // 0 or null.
  if (!attr || attr->type != type || !attr->values || !attr->values->item) return 0;
  return qe_val_extract(static_cast<const qe_val_t *>(attr->values->item), type, out);
}

// A result of 0 may mean a stored 0, no value, another type or a null attribute; qe_attr_get_value
// tells these cases apart.
int32_t qe_attr_get_int(const qe_attr_t *attr) {
  int32_t n = 0;
  qe_attr_get_value(attr, QE_TYPE_INT, &n);
  return n;
}

int32_t qe_attr_get_boolean(const qe_attr_t *attr) {
  int32_t n = 0;
  qe_attr_get_value(attr, QE_TYPE_BOOLEAN, &n);
  return n;
}

char *qe_attr_get_string(const qe_attr_t *attr) {
  char *s = nullptr;
  qe_attr_get_value(attr, QE_TYPE_STRING, &s);
  return s;
}

qe_attrlist_t *qe_attr_get_list(const qe_attr_t *attr) {
  qe_attrlist_t *l = nullptr;
  qe_attr_get_value(attr, QE_TYPE_LIST, &l);
  return l;
}

int qe_attr_has_value(const qe_attr_t *attr, const qe_val_t *value) {
  return attr ? qe_vallist_contains(attr->values, value) : 0;
}

qe_val_t *qe_attr_find_value(const qe_attr_t *attr, const void *data, int length) {
  if (!attr) return nullptr;
  qe_val_t *probe = nullptr;
  if (attr->type == QE_TYPE_LIST) {
    // Compare against the caller's list without taking or copying it.
    probe = qe_val_new_list(const_cast<qe_attrlist_t *>(static_cast<const qe_attrlist_t *>(data)));
  } else if (!qe_val_create(&probe, attr->type, data, length)) {
    return nullptr;
  }
  qe_val_t *found = nullptr;
  qe_iter_t it{};
  qe_val_t *v = nullptr;
  while (qe_vallist_next(attr->values, &v, &it)) {
    if (qe_val_equal(v, probe)) {
      found = v;
      break;
    }
  }
  // The list belongs to the caller, so it must leave the probe before the probe is freed.
  if (attr->type == QE_TYPE_LIST) probe->v.list = nullptr;
  qe_val_free(probe);
  return found;
}

qe_val_t *qe_attr_find_string(const qe_attr_t *attr, const char *text, int ignore_case) {
  if (!attr || !text || attr->type != QE_TYPE_STRING) return nullptr;
  qe_iter_t it{};
  qe_val_t *v = nullptr;
  while (qe_vallist_next(attr->values, &v, &it)) {
    // A string value may hold null, which neither comparison accepts.
    if (!v->v.s) continue;
    if (ignore_case ? qe_ascii_casecmp(v->v.s, text) == 0 : strcmp(v->v.s, text) == 0) return v;
  }
  return nullptr;
}

int qe_attr_name_is_secret(const char *name) {
  static const char *const words[] = {"password", "passwd", "secret", "token"};
  if (!name) return 0;
  // Matches anywhere in the name and ignores case, so "AuthToken" counts because of "token".
  for (const char *w : words)
    if (strcasestr(name, w)) return 1;
  return 0;
}

int qe_attr_compare(const qe_attr_t *a, const qe_attr_t *b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  // A missing name compares as an empty one. Case matters here, unlike in qe_attrlist_find, so
  // "Line" and "line" differ.
  const int c = strcmp(a->name ? a->name : "", b->name ? b->name : "");
  if (c != 0) return c;
  if (a->type != b->type) return -1;
  return qe_vallist_compare(a->values, b->values);
}

int qe_attr_equal(const qe_attr_t *a, const qe_attr_t *b) { return qe_attr_compare(a, b) == 0; }

int qe_store_attr_copy(qe_list_t *node, void *item) {
  if (!node || !item) return 0;
  const auto *a = static_cast<const qe_attr_t *>(item);
  if (!qe_type_valid(a->type)) return 0;
  qe_attr_t *copy = qe_attr_copy(a);
  if (!copy) return 0;
  // The node gets its own deep copy, so the caller keeps the original.
  node->item = copy;
  return 1;
}

int qe_dispose_attr(void *item) { return qe_attr_free(static_cast<qe_attr_t *>(item)); }
