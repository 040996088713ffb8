// Console values: constructors, copy, extraction, size and comparison.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kbtsd.h"
#include "qe_types.h"

namespace {

void *copy_block(const void *data, size_t length) {
  void *block = xcalloc(1, length ? length : 1);
  if (data && length) memcpy(block, data, length);
  return block;
}

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_bytes(const qe_val_t *a, const qe_val_t *b) {
  if (!a->data && !b->data) return 0;
  if (!a->data) return -1;
  if (!b->data) return 1;
  if (a->v.u != b->v.u) return a->v.u < b->v.u ? -1 : 1;
  return memcmp(a->data, b->data, a->v.u);
}

// Nested list values meet two walks that would otherwise recurse once per
// nesting level: comparing and copying. The outermost list value of a walk
// works through a per-thread queue of the nested lists found below it, so
// the stack stays flat at any depth.
struct ListPair {
  const qe_attrlist_t *a;
  const qe_attrlist_t *b;
};
thread_local std::vector<ListPair> pending_compare;
thread_local bool comparing = false;

// Two lists are equal or not (a list value has no order). Inside a
// comparison the pair waits in the queue and counts as equal until the
// outermost comparison has looked at it.
int compare_lists(const qe_val_t *a, const qe_val_t *b) {
  if (!a->v.list && !b->v.list) return 0;
  if (!a->v.list || !b->v.list) return -1;
  if (comparing) {
    pending_compare.push_back({a->v.list, b->v.list});
    return 0;
  }
  comparing = true;
  bool equal = qe_attrlist_equal(a->v.list, b->v.list);
  while (equal && !pending_compare.empty()) {
    const ListPair p = pending_compare.back();
    pending_compare.pop_back();
    equal = qe_attrlist_equal(p.a, p.b);
  }
  pending_compare.clear();
  comparing = false;
  return equal ? 0 : -1;
}

struct ListCopy {
  qe_attrlist_t **slot;
  const qe_attrlist_t *source;
};
thread_local std::vector<ListCopy> pending_copy;
thread_local bool copying = false;

// Copies source into *slot; a present list without attributes stays present
// (one empty node).
int copy_list_into(qe_attrlist_t **slot, const qe_attrlist_t *source) {
  if (!qe_attrlist_append_copies(slot, source)) return 0;
  if (!*slot) *slot = static_cast<qe_attrlist_t *>(xcalloc(1, sizeof(qe_list_t)));
  return 1;
}

// The deep copy of a list value's list. Inside a copy the list waits in the
// queue; the outermost copy fills every slot before it returns, and fails
// when any of them failed.
int copy_nested(qe_attrlist_t **slot, const qe_attrlist_t *source) {
  if (copying) {
    pending_copy.push_back({slot, source});
    return 1;
  }
  copying = true;
  bool ok = copy_list_into(slot, source);
  while (ok && !pending_copy.empty()) {
    const ListCopy c = pending_copy.back();
    pending_copy.pop_back();
    ok = copy_list_into(c.slot, c.source);
  }
  pending_copy.clear();
  copying = false;
  return ok;
}

}  // namespace

namespace {

// A value with every field set: no type, a zero payload, no data block.
qe_val_t *init_value(void *block) {
  auto *v = static_cast<qe_val_t *>(block);
  v->type = 0;
  v->v.word = 0;
  v->data = nullptr;
  v->kind = QE_REF_BYTES;
  return v;
}

// The place of a string value's text held in the value's own block, right
// after the record. A text set apart (xstrdup, a taken text) never starts
// there: the record fills whole 16-byte units, so every value's allocation
// takes one byte more (qe_val_alloc; the same glibc chunk), and no other block
// can begin right after the record whatever the allocator.
const char *inline_text(const qe_val_t *value) { return reinterpret_cast<const char *>(value + 1); }

}  // namespace

int qe_val_text_is_inline(const qe_val_t *value) {
  return value && value->type == QE_TYPE_STRING && value->v.s == inline_text(value);
}

qe_val_t *qe_val_alloc(void) { return init_value(xmalloc(sizeof(qe_val_t) + 1)); }

qe_val_t *qe_val_new_text(const char *text, size_t length) {
  qe_val_t *v = init_value(xmalloc(sizeof(qe_val_t) + length + 1));
  char *copy = reinterpret_cast<char *>(v + 1);
  memcpy(copy, text, length);
  copy[length] = '\0';
  v->type = QE_TYPE_STRING;
  v->v.s = copy;
  return v;
}

qe_val_t *qe_val_make_int(int32_t value) {
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_INT;
  v->v.i = value;
  return v;
}

qe_val_t *qe_val_make_ulong(uint64_t value) {
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_ULONG;
  v->v.ul = value;
  return v;
}

qe_val_t *qe_val_make_float(float value) {
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_FLOAT;
  v->v.f = value;
  return v;
}

qe_val_t *qe_val_make_double(double value) {
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_DOUBLE;
  v->v.d = value;
  return v;
}

qe_val_t *qe_val_make_boolean(int32_t value) {
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_BOOLEAN;
  v->v.i = value;
  return v;
}

qe_val_t *qe_val_make_string(const char *text) {
  if (text) return qe_val_new_text(text, strlen(text));
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_STRING;
  return v;
}

qe_val_t *qe_val_take_string(char **text) {
  if (!text || !*text) return nullptr;
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_STRING;
  v->v.s = *text;
  *text = nullptr;
  return v;
}

qe_val_t *qe_val_make_opaque(const void *data, int length) {
  if (!data || length < 0) return nullptr;
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_OPAQUE;
  v->data = copy_block(data, static_cast<size_t>(length));
  v->v.u = static_cast<uint32_t>(length);
  return v;
}

qe_val_t *qe_val_make_ref_text(const char *text) {
  if (!text) return nullptr;
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_REF;
  const size_t n = strlen(text) + 1;
  v->data = copy_block(text, n);
  v->v.u = static_cast<uint32_t>(n);
  v->kind = QE_REF_TEXT;
  return v;
}

qe_val_t *qe_val_make_ref_bytes(const void *data, int length) {
  if (!data || length <= 0) return nullptr;
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_REF;
  v->data = copy_block(data, static_cast<size_t>(length));
  v->v.u = static_cast<uint32_t>(length);
  v->kind = QE_REF_BYTES;
  return v;
}

qe_val_t *qe_val_make_list(const qe_attrlist_t *list) {
  if (!list) return nullptr;
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_LIST;
  if (!copy_nested(&v->v.list, list)) {
    qe_val_free(v);
    return nullptr;
  }
  return v;
}

qe_val_t *qe_val_make_time(int64_t value) {
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_TIME;
  v->v.t = value;
  return v;
}

qe_val_t *qe_val_make_uint(uint32_t value) {
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_UINT;
  v->v.u = value;
  return v;
}

namespace {

// The constructor of qe_val_create by type; NULL when the data does not make
// a value of that type.
qe_val_t *construct(qe_type_t type, const void *data, int length) {
  switch (type) {
    case QE_TYPE_INT:
      return data ? qe_val_make_int(*static_cast<const int32_t *>(data)) : nullptr;
    case QE_TYPE_ULONG:
      return data ? qe_val_make_ulong(*static_cast<const uint64_t *>(data)) : nullptr;
    case QE_TYPE_FLOAT:
      return data ? qe_val_make_float(*static_cast<const float *>(data)) : nullptr;
    case QE_TYPE_DOUBLE:
      return data ? qe_val_make_double(*static_cast<const double *>(data)) : nullptr;
    case QE_TYPE_BOOLEAN:
      return data ? qe_val_make_boolean(*static_cast<const int32_t *>(data)) : nullptr;
    case QE_TYPE_STRING:
      return qe_val_make_string(static_cast<const char *>(data));
    case QE_TYPE_OPAQUE:
      return qe_val_make_opaque(data, length);
    case QE_TYPE_REF:
      return length != 0 ? qe_val_make_ref_bytes(data, length) : qe_val_make_ref_text(static_cast<const char *>(data));
    case QE_TYPE_LIST:
      return qe_val_make_list(static_cast<const qe_attrlist_t *>(data));
    case QE_TYPE_TIME:
      return data ? qe_val_make_time(*static_cast<const int64_t *>(data)) : nullptr;
    case QE_TYPE_UINT:
      return data ? qe_val_make_uint(*static_cast<const uint32_t *>(data)) : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

int qe_val_create(qe_val_t **out, qe_type_t type, const void *data, int length) {
  if (!out) return 0;
  *out = construct(type, data, length);
  return *out != nullptr;
}

qe_val_t *qe_val_new(qe_type_t type, const void *data, int length) {
  if (type == QE_TYPE_LIST)
    return qe_val_new_list(const_cast<qe_attrlist_t *>(static_cast<const qe_attrlist_t *>(data)));
  qe_val_t *v = nullptr;
  qe_val_create(&v, type, data, length);
  return v;
}

qe_val_t *qe_val_new_string(const char *text) { return qe_val_new(QE_TYPE_STRING, text, 0); }
qe_val_t *qe_val_new_int(int32_t value) { return qe_val_new(QE_TYPE_INT, &value, 0); }

qe_val_t *qe_val_new_list(qe_attrlist_t *list) {
  qe_val_t *v = qe_val_alloc();
  v->type = QE_TYPE_LIST;
  v->v.list = list;
  return v;
}

namespace {

// Frees what a value owns (text, data block or nested list); 0 for an invalid
// type or a nested list that cannot be freed, and then nothing is freed.
int release_payload(qe_val_t *value) {
  switch (value->type) {
    case QE_TYPE_STRING:
      if (value->v.s != inline_text(value)) free(value->v.s);
      return 1;
    case QE_TYPE_OPAQUE:
    case QE_TYPE_REF:
      free(value->data);
      return 1;
    case QE_TYPE_LIST:
      return !value->v.list || qe_attrlist_free(value->v.list);
    default:
      return qe_type_valid(value->type) ? 1 : 0;
  }
}

}  // namespace

int qe_val_free(qe_val_t *value) {
  if (!value) return 1;
  if (!release_payload(value)) return 0;
  free(value);
  return 1;
}

namespace {

// Fills `dst` (zeroed apart from its type) with a deep copy of src's payload.
int copy_payload(qe_val_t *dst, const qe_val_t *src) {
  dst->kind = QE_REF_BYTES;
  switch (src->type) {
    case QE_TYPE_STRING:
      dst->v.s = xstrdup(src->v.s);
      return 1;
    case QE_TYPE_REF:
    case QE_TYPE_OPAQUE:
      if (src->v.u != 0) {
        dst->data = copy_block(src->data, src->v.u);
        dst->v.u = src->v.u;
        if (src->type == QE_TYPE_REF) dst->kind = src->kind;
      }
      return 1;
    case QE_TYPE_LIST:
      return !src->v.list || copy_nested(&dst->v.list, src->v.list);
    default:
      dst->v.word = src->v.word;
      return 1;
  }
}

}  // namespace

int qe_val_copy(qe_val_t **slot, const qe_val_t *value) {
  if (!slot || !value || !qe_type_valid(value->type)) return 0;
  if (*slot == value) return 1;
  if (!*slot && value->type == QE_TYPE_STRING) {
    *slot = qe_val_make_string(value->v.s);
    return 1;
  }
  qe_val_t *copy = qe_val_alloc();
  copy->type = value->type;
  if (!copy_payload(copy, value)) {
    qe_val_free(copy);
    return 0;
  }
  if (*slot) {
    // Copying into an existing value replaces its payload.
    if (!release_payload(*slot)) {
      qe_val_free(copy);
      return 0;
    }
    **slot = *copy;
    free(copy);
    return 1;
  }
  *slot = copy;
  return 1;
}

int qe_store_val_copy(qe_list_t *node, void *item) {
  if (!node) return 0;
  qe_val_t *copy = nullptr;
  if (!qe_val_copy(&copy, static_cast<const qe_val_t *>(item))) return 0;
  node->item = copy;
  return 1;
}

int qe_dispose_val(void *item) { return qe_val_free(static_cast<qe_val_t *>(item)); }

int qe_val_extract(const qe_val_t *value, qe_type_t type, void *out) {
  if (!value || !out || value->type != type) return 0;
  switch (type) {
    case QE_TYPE_INT:
    case QE_TYPE_FLOAT:
    case QE_TYPE_BOOLEAN:
    case QE_TYPE_UINT:
      memcpy(out, &value->v, 4);
      return 1;
    case QE_TYPE_ULONG:
    case QE_TYPE_DOUBLE:
    case QE_TYPE_TIME:
      memcpy(out, &value->v, 8);
      return 1;
    case QE_TYPE_STRING:
      *static_cast<char **>(out) = value->v.s;
      return 1;
    case QE_TYPE_LIST:
      *static_cast<qe_attrlist_t **>(out) = value->v.list;
      return 1;
    case QE_TYPE_OPAQUE:
    case QE_TYPE_REF:
      *static_cast<void **>(out) = value->data;
      return 1;
    default:
      return 0;
  }
}

int32_t qe_val_get_int(const qe_val_t *value) {
  int32_t n = 0;
  qe_val_extract(value, QE_TYPE_INT, &n);
  return n;
}

char *qe_val_get_string(const qe_val_t *value) {
  char *s = nullptr;
  qe_val_extract(value, QE_TYPE_STRING, &s);
  return s;
}

qe_attrlist_t *qe_val_get_list(const qe_val_t *value) {
  qe_attrlist_t *l = nullptr;
  qe_val_extract(value, QE_TYPE_LIST, &l);
  return l;
}

void *qe_val_get_ref(const qe_val_t *value) {
  void *d = nullptr;
  qe_val_extract(value, QE_TYPE_REF, &d);
  return d;
}

uint32_t qe_val_size(const qe_val_t *value) {
  if (!value) return 0;
  switch (value->type) {
    case QE_TYPE_INT:
    case QE_TYPE_FLOAT:
    case QE_TYPE_BOOLEAN:
    case QE_TYPE_UINT:
      return 4;
    case QE_TYPE_ULONG:
    case QE_TYPE_DOUBLE:
    case QE_TYPE_TIME:
      return 8;
    case QE_TYPE_STRING:
      return value->v.s ? static_cast<uint32_t>(strlen(value->v.s) + 1) : 1;
    case QE_TYPE_OPAQUE:
    case QE_TYPE_REF:
      return value->v.u;
    default:
      return 0;
  }
}

int qe_val_compare(const qe_val_t *a, const qe_val_t *b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  if (a->type != b->type) return -1;
  switch (a->type) {
    case QE_TYPE_INT:
    case QE_TYPE_BOOLEAN:
      return three_way(a->v.i, b->v.i);
    case QE_TYPE_ULONG:
      return three_way(a->v.ul, b->v.ul);
    case QE_TYPE_FLOAT:
      return three_way(a->v.f, b->v.f);
    case QE_TYPE_DOUBLE:
      return three_way(a->v.d, b->v.d);
    case QE_TYPE_STRING:
      if (!a->v.s && !b->v.s) return 0;
      if (!a->v.s) return -1;
      if (!b->v.s) return 1;
      return strcmp(a->v.s, b->v.s);
    case QE_TYPE_OPAQUE:
    case QE_TYPE_REF:
      return compare_bytes(a, b);
    case QE_TYPE_LIST:
      return compare_lists(a, b);
    case QE_TYPE_TIME:
      return three_way(a->v.t, b->v.t);
    case QE_TYPE_UINT:
      return three_way(a->v.u, b->v.u);
    default:
      return -1;
  }
}

int qe_val_equal(const qe_val_t *a, const qe_val_t *b) { return qe_val_compare(a, b) == 0; }
