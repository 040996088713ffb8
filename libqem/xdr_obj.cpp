// XDR filters of the console object model (values, the three lists,
// attributes, objects and the two records that carry objects) and the
// encode and decode calls of objects and object lists.
#include <cstdlib>

#include "kbtsd.h"
#include "qe_usage.h"
#include "qe_xdr.h"

namespace {

// Nesting of list values in the encode or decode running on this thread.
thread_local int nesting_depth = 0;

typedef int (*item_filter)(qe_xdr_stream *x, void **item);

int opt(qe_xdr_stream *x, void *slot, unsigned size, qe_xdr_filter filter) {
  return qe_xdr_optional(x, static_cast<void **>(slot), size, filter);
}

int val_item(qe_xdr_stream *x, void **item) { return opt(x, item, sizeof(qe_val_t), qe_xdr_val_filter); }
int attr_item(qe_xdr_stream *x, void **item) {
  return opt(x, item, sizeof(qe_attr_t),
             [](qe_xdr_stream *s, void *a) { return qe_xdr_attr(s, static_cast<qe_attr_t *>(a)); });
}
int obj_item(qe_xdr_stream *x, void **item) { return opt(x, item, sizeof(qe_obj_t), qe_xdr_obj_filter); }

int vallist_filter(qe_xdr_stream *x, void *first) { return qe_xdr_vallist(x, static_cast<qe_list_t *>(first)); }

// Frees every item and every node but the first, which belongs to the
// enclosing optional filter or to the caller.
int free_list(qe_xdr_stream *x, qe_list_t *first, item_filter filter) {
  for (qe_list_t *node = first; node;) {
    qe_list_t *next = node->next;
    filter(x, &node->item);
    if (node != first) std::free(node);
    node = next;
  }
  if (first) first->next = nullptr;
  return 1;
}

// The list loop: each node's item behind its presence unit, then the
// continuation unit. Walked one node after the other, never by recursion.
int code_list(qe_xdr_stream *x, qe_list_t *first, item_filter filter) {
  if (!x) return 0;
  if (x->op == QE_XDR_FREE) return free_list(x, first, filter);
  if (x->op != QE_XDR_ENCODE && x->op != QE_XDR_DECODE) return 0;
  qe_list_t *head = first;
  qe_list_t **pos = &head;
  for (;;) {
    if (!*pos && x->op == QE_XDR_DECODE) *pos = static_cast<qe_list_t *>(std::calloc(1, sizeof(qe_list_t)));
    qe_list_t *node = *pos;
    if (!node || !filter(x, &node->item)) return 0;
    pos = &node->next;
    int more = node->next != nullptr;
    if (!qe_xdr_bool(x, &more)) return 0;
    if (!more) return 1;
  }
}

int code_bytes(qe_xdr_stream *x, qe_val_t *v) {
  return qe_xdr_bytes(x, reinterpret_cast<char **>(&v->data), &v->v.u, QE_XDR_NO_LIMIT);
}

int code_ref(qe_xdr_stream *x, qe_val_t *v) {
  int kind = v->kind;
  if (!code_bytes(x, v) || !qe_xdr_int32(x, &kind)) return 0;
  if (x->op != QE_XDR_DECODE) return 1;
  v->kind = kind;
  // A text reference carries its NUL as its last byte.
  if (kind == QE_REF_TEXT && (v->v.u == 0 || static_cast<const char *>(v->data)[v->v.u - 1] != '\0')) return 0;
  return 1;
}

// A list value's list. Both directions stop at the decoder's depth limit
// (a deeper value could not be read back); freeing goes through the object
// model, whose free walks any depth without recursion.
int code_nested(qe_xdr_stream *x, qe_val_t *v) {
  if (x->op == QE_XDR_FREE) {
    if (v->v.list) qe_attrlist_free(v->v.list);
    v->v.list = nullptr;
    return 1;
  }
  if (nesting_depth >= QE_XDR_MAX_DEPTH) return 0;
  ++nesting_depth;
  const int rc = opt(x, &v->v.list, sizeof(qe_list_t), qe_xdr_attrlist_filter);
  --nesting_depth;
  return rc;
}

int code_payload(qe_xdr_stream *x, qe_val_t *v) {
  switch (v->type) {
    case QE_TYPE_INT:
      return qe_xdr_int(x, &v->v.i);
    case QE_TYPE_ULONG:
      return qe_xdr_uhyper(x, &v->v.ul);
    case QE_TYPE_FLOAT:
      return qe_xdr_float(x, &v->v.f);
    case QE_TYPE_DOUBLE:
      return qe_xdr_double(x, &v->v.d);
    case QE_TYPE_BOOLEAN:
      return qe_xdr_bool(x, &v->v.i);
    case QE_TYPE_STRING:
      return qe_xdr_string_any(x, &v->v.s);
    case QE_TYPE_OPAQUE:
      return code_bytes(x, v);
    case QE_TYPE_REF:
      return code_ref(x, v);
    case QE_TYPE_LIST:
      return code_nested(x, v);
    case QE_TYPE_TIME:
      return qe_xdr_hyper(x, &v->v.t);
    case QE_TYPE_UINT:
      return qe_xdr_uint(x, &v->v.u);
    default:
      return 0;
  }
}

}  // namespace

int qe_xdr_val(qe_xdr_stream *x, qe_val_t *v) {
  if (!x || !v) return 0;
  int type = v->type;
  if (x->op != QE_XDR_FREE && !qe_xdr_enum(x, &type)) return 0;
  if (!qe_type_valid(type)) return 0;
  if (x->op == QE_XDR_DECODE) {
    v->type = type;
    if (type != QE_TYPE_REF) v->kind = QE_REF_BYTES;
  }
  return code_payload(x, v);
}

int qe_xdr_val_opt(qe_xdr_stream *x, qe_val_t **v) { return opt(x, v, sizeof(qe_val_t), qe_xdr_val_filter); }
int qe_xdr_vallist(qe_xdr_stream *x, qe_vallist_t *first) { return code_list(x, first, val_item); }

int qe_xdr_attr(qe_xdr_stream *x, qe_attr_t *a) {
  if (!x || !a) return 0;
  int type = a->type;
  if (!qe_xdr_string_any(x, &a->name) || !qe_xdr_enum(x, &type)) return 0;
  a->type = type;
  return opt(x, &a->values, sizeof(qe_list_t), vallist_filter);
}

int qe_xdr_attr_opt(qe_xdr_stream *x, qe_attr_t **a) { return attr_item(x, reinterpret_cast<void **>(a)); }
int qe_xdr_attrlist(qe_xdr_stream *x, qe_attrlist_t *first) { return code_list(x, first, attr_item); }

int qe_xdr_obj(qe_xdr_stream *x, qe_obj_t *o) {
  if (!x || !o) return 0;
  return opt(x, &o->meta, sizeof(qe_list_t), qe_xdr_attrlist_filter) &&
         opt(x, &o->attrs, sizeof(qe_list_t), qe_xdr_attrlist_filter);
}

int qe_xdr_obj_opt(qe_xdr_stream *x, qe_obj_t **o) { return obj_item(x, reinterpret_cast<void **>(o)); }
int qe_xdr_objlist(qe_xdr_stream *x, qe_objlist_t *first) { return code_list(x, first, obj_item); }
int qe_xdr_enum_a(qe_xdr_stream *x, qe_xdr_enum_a_t *v) { return qe_xdr_enum(x, v); }
int qe_xdr_enum_b(qe_xdr_stream *x, qe_xdr_enum_b_t *v) { return qe_xdr_enum(x, v); }

int qe_xdr_objrec(qe_xdr_stream *x, qe_xdr_objrec_t *r) {
  if (!x || !r) return 0;
  return qe_xdr_string_any(x, &r->name) && qe_xdr_int(x, &r->number) && qe_xdr_enum_a(x, &r->op) &&
         opt(x, &r->obj, sizeof(qe_obj_t), qe_xdr_obj_filter);
}

int qe_xdr_objlistrec(qe_xdr_stream *x, qe_xdr_objlistrec_t *r) {
  if (!x || !r) return 0;
  return qe_xdr_int(x, &r->number) && qe_xdr_enum_a(x, &r->op) && qe_xdr_enum_b(x, &r->status) &&
         opt(x, &r->obj, sizeof(qe_obj_t), qe_xdr_obj_filter) &&
         opt(x, &r->list, sizeof(qe_list_t), qe_xdr_objlist_filter);
}

int qe_xdr_val_filter(qe_xdr_stream *x, void *v) { return qe_xdr_val(x, static_cast<qe_val_t *>(v)); }
int qe_xdr_attrlist_filter(qe_xdr_stream *x, void *first) {
  return qe_xdr_attrlist(x, static_cast<qe_attrlist_t *>(first));
}
int qe_xdr_obj_filter(qe_xdr_stream *x, void *o) { return qe_xdr_obj(x, static_cast<qe_obj_t *>(o)); }
int qe_xdr_objlist_filter(qe_xdr_stream *x, void *first) {
  return qe_xdr_objlist(x, static_cast<qe_objlist_t *>(first));
}

// ---- entry points of the object model -------------------------------------------------

int qe_obj_xdr_encode(qe_xdr_stream *x, qe_obj_t *obj) {
  return x && obj && x->op == QE_XDR_ENCODE ? qe_xdr_obj(x, obj) : 0;
}

int qe_obj_xdr_decode(qe_xdr_stream *x, qe_obj_t **obj) {
  if (!x || !obj || x->op != QE_XDR_DECODE) return 0;
  if (!qe_obj_free(*obj)) return 0;
  // Decoded into zeroed memory and recorded afterwards, so that what the
  // live-object table keeps is never overwritten by the stream.
  *obj = static_cast<qe_obj_t *>(xcalloc(1, sizeof(qe_obj_t)));
  const int rc = qe_xdr_obj(x, *obj);
  qe_usage_record(*obj, __FILE__, __LINE__);
  return rc;
}

int qe_objlist_xdr_encode(qe_xdr_stream *x, qe_objlist_t *list) {
  return x && list && x->op == QE_XDR_ENCODE ? qe_xdr_objlist(x, list) : 0;
}

int qe_objlist_xdr_decode(qe_xdr_stream *x, qe_objlist_t **list) {
  if (!x || !list || x->op != QE_XDR_DECODE) return 0;
  if (*list && !qe_objlist_free(*list)) return 0;
  *list = qe_objlist_new();
  return qe_xdr_objlist(x, *list);
}

int qe_type_xdr(qe_xdr_stream *x, qe_type_t *type) {
  if (!type) return 0;
  int t = *type;
  const int rc = qe_xdr_enum(x, &t);
  *type = t;
  return rc;
}
