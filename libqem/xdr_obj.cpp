// XDR filters of the console object model (values, the three lists,
// attributes, objects and the two records that carry objects) and the
// encode and decode calls of objects and object lists.
//
// Encoding and decoding walk the structures with direct calls (Encoder,
// Decoder): every unit goes straight to the stream's operation, and decoding
// allocates each missing item with malloc and clears it before anything can
// fail, so a partly decoded structure is always one the free calls release.
// The free direction, and any other, takes the generic walk through the
// optional filter with filter pointers.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kbtsd.h"
#include "qe_usage.h"
#include "qe_xdr.h"
#include "xdr_read.h"

namespace {

// Nesting of list values in the encode or decode running on this thread.
thread_local int nesting_depth = 0;

typedef int (*item_filter)(qe_xdr_stream *x, void **item);

int opt(qe_xdr_stream *x, void *slot, unsigned size, qe_xdr_filter filter) {
  return qe_xdr_optional(x, static_cast<void **>(slot), size, filter);
}

// A value's allocation holds the byte after the record, as the object
// model's own values do (qe_val_alloc): a text set apart can then never start
// where the model keeps a text in the value's block.
constexpr unsigned kValueBlock = sizeof(qe_val_t) + 1;

int attr_filter(qe_xdr_stream *x, void *a) { return qe_xdr_attr(x, static_cast<qe_attr_t *>(a)); }
int vallist_filter(qe_xdr_stream *x, void *first) { return qe_xdr_vallist(x, static_cast<qe_list_t *>(first)); }

int val_item(qe_xdr_stream *x, void **item) { return opt(x, item, kValueBlock, qe_xdr_val_filter); }
int attr_item(qe_xdr_stream *x, void **item) { return opt(x, item, sizeof(qe_attr_t), attr_filter); }
int obj_item(qe_xdr_stream *x, void **item) { return opt(x, item, sizeof(qe_obj_t), qe_xdr_obj_filter); }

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

// The generic walk of a list: the free direction; encode and decode take
// the walks below and any other direction fails.
int code_list(qe_xdr_stream *x, qe_list_t *first, item_filter filter) {
  return x && x->op == QE_XDR_FREE ? free_list(x, first, filter) : 0;
}

// A name or string text; one the object model keeps in its record's own
// block goes with the record and is not freed here.
int code_text(qe_xdr_stream *x, char **text, bool in_record) {
  if (x->op == QE_XDR_FREE && in_record) {
    *text = nullptr;
    return 1;
  }
  return qe_xdr_string_any(x, text);
}

int code_bytes(qe_xdr_stream *x, qe_val_t *v) {
  return qe_xdr_bytes(x, reinterpret_cast<char **>(&v->data), &v->v.u, QE_XDR_NO_LIMIT);
}

int code_ref(qe_xdr_stream *x, qe_val_t *v) {
  int kind = v->kind;
  return code_bytes(x, v) && qe_xdr_int32(x, &kind);
}

// A list value's list. Freeing goes through the object model, whose free
// walks any depth without recursion.
int code_nested(qe_xdr_stream *x, qe_val_t *v) {
  if (x->op != QE_XDR_FREE) return 0;
  if (v->v.list) qe_attrlist_free(v->v.list);
  v->v.list = nullptr;
  return 1;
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
      return code_text(x, &v->v.s, qe_val_text_is_inline(v));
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

// ---- the encode and decode walks ------------------------------------------------

const qe_xdr_ops kNoOps = {};

// A new item of the decoder with every field set: malloc and these stores
// rather than calloc, which would clear the block for the fields again.
void clear(qe_val_t *v) {
  v->type = 0;
  v->v.word = 0;
  v->data = nullptr;
  v->kind = 0;
}
void clear(qe_attr_t *a) {
  a->name = nullptr;
  a->type = 0;
  a->values = nullptr;
}
void clear(qe_obj_t *o) {
  o->meta = nullptr;
  o->attrs = nullptr;
}
void clear(qe_list_t *node) {
  node->item = nullptr;
  node->next = nullptr;
}

// A new item (a value with the byte after its record, see kValueBlock).
template <typename T>
T *new_item() {
  T *item = static_cast<T *>(std::malloc(std::is_same_v<T, qe_val_t> ? kValueBlock : sizeof(T)));
  if (item) clear(item);
  return item;
}

// Counts one level of list values for the lifetime of the guard; refused
// (ok false) at the decoder's depth limit.
class NestingGuard {
 public:
  NestingGuard() : ok_(nesting_depth < QE_XDR_MAX_DEPTH) {
    if (ok_) ++nesting_depth;
  }
  ~NestingGuard() {
    if (ok_) --nesting_depth;
  }
  NestingGuard(const NestingGuard &) = delete;
  NestingGuard &operator=(const NestingGuard &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Decodes into the console structures, allocating what is missing.
class Decoder {
 public:
  explicit Decoder(qe_xdr_stream *x) : x_(x), ops_(x->ops ? x->ops : &kNoOps) {}

  bool val(qe_val_t *v) {
    int32_t type;
    if (!unit(&type) || !qe_type_valid(type) || !retype(v, type)) return false;
    if (type != QE_TYPE_REF) v->kind = QE_REF_BYTES;
    return payload(v);
  }

  bool attr(qe_attr_t *a) {
    int32_t type;
    if (!text(&a->name) || !unit(&type)) return false;
    a->type = type;
    return optional<qe_list_t, &Decoder::vallist>(&a->values, vallist_filter);
  }

  bool obj(qe_obj_t *o) {
    return optional<qe_list_t, &Decoder::attrlist>(&o->meta, qe_xdr_attrlist_filter) &&
           optional<qe_list_t, &Decoder::attrlist>(&o->attrs, qe_xdr_attrlist_filter);
  }

  bool vallist(qe_list_t *first) { return list<qe_val_t, &Decoder::val>(first, qe_xdr_val_filter); }
  bool attrlist(qe_list_t *first) { return list<qe_attr_t, &Decoder::attr>(first, attr_filter); }
  bool objlist(qe_list_t *first) { return list<qe_obj_t, &Decoder::obj>(first, qe_xdr_obj_filter); }

 private:
  bool unit(int32_t *v) { return ops_->get_int32 && ops_->get_int32(x_, v); }
  bool hyper(void *out) {
    int64_t cell;
    if (!ops_->get_hyper || !ops_->get_hyper(x_, &cell)) return false;
    std::memcpy(out, &cell, sizeof cell);
    return true;
  }

  // A value there takes another type with its payload word cleared, so that
  // no number is read as a text or a list. One that holds a text, a list or
  // a data block apart from its own block is refused, as a text there is,
  // and stays as it was for its owner.
  static bool retype(qe_val_t *v, int32_t type) {
    if (v->type == type) return true;
    if (holds_block(v)) return false;
    v->type = type;
    v->v.word = 0;
    return true;
  }
  static bool holds_block(const qe_val_t *v) {
    switch (v->type) {
      case QE_TYPE_STRING:
        return v->v.s && !qe_val_text_is_inline(v);
      case QE_TYPE_LIST:
        return v->v.list != nullptr;
      case QE_TYPE_OPAQUE:
      case QE_TYPE_REF:
        return v->data != nullptr;
      default:
        return false;
    }
  }

  // A text of any length into new memory; a text already there is refused
  // (a caller's buffer needs a limit).
  bool text(char **out) {
    int32_t unit_value;
    if (!unit(&unit_value)) return false;
    const uint32_t n = static_cast<uint32_t>(unit_value);
    if (n > QE_XDR_NO_LIMIT || *out || n > QE_XDR_DECODE_CAP) return false;
    const unsigned pad = qe_xdr_detail::padding(n);
    char *buf = qe_xdr_detail::read_new(x_, n + pad, 3 - pad);
    if (!buf) return false;
    buf[n] = '\0';
    *out = buf;
    return true;
  }

  // The counted bytes of an opaque or ref value; an empty run leaves the
  // data pointer as it is.
  bool counted(qe_val_t *v) {
    int32_t unit_value;
    if (!unit(&unit_value)) return false;
    const uint32_t n = static_cast<uint32_t>(unit_value);
    if (n > QE_XDR_NO_LIMIT) return false;
    v->v.u = n;
    if (n == 0) return true;
    if (v->data || n > QE_XDR_DECODE_CAP) return false;
    v->data = qe_xdr_detail::read_new(x_, n + qe_xdr_detail::padding(n), 0);
    return v->data != nullptr;
  }

  bool ref(qe_val_t *v) {
    int32_t kind;
    if (!counted(v) || !unit(&kind)) return false;
    v->kind = kind;
    // A text reference carries its NUL as its last byte.
    return kind != QE_REF_TEXT || (v->v.u != 0 && static_cast<const char *>(v->data)[v->v.u - 1] == '\0');
  }

  bool nested(qe_val_t *v) {
    NestingGuard level;
    return level.ok() && optional<qe_list_t, &Decoder::attrlist>(&v->v.list, qe_xdr_attrlist_filter);
  }

  bool payload(qe_val_t *v) {
    int32_t cell;
    long wide;
    switch (v->type) {
      case QE_TYPE_INT:
      case QE_TYPE_UINT:
        return unit(&v->v.i);
      case QE_TYPE_BOOLEAN:
        if (!unit(&cell)) return false;
        v->v.i = cell != 0;
        return true;
      case QE_TYPE_ULONG:
      case QE_TYPE_DOUBLE:
      case QE_TYPE_TIME:
        return hyper(&v->v.word);
      case QE_TYPE_FLOAT: {
        if (!ops_->get_long || !ops_->get_long(x_, &wide)) return false;
        const uint32_t bits = static_cast<uint32_t>(wide);
        std::memcpy(&v->v.f, &bits, sizeof bits);
        return true;
      }
      case QE_TYPE_STRING:
        return text(&v->v.s);
      case QE_TYPE_OPAQUE:
        return counted(v);
      case QE_TYPE_REF:
        return ref(v);
      case QE_TYPE_LIST:
        return nested(v);
      default:
        return false;
    }
  }

  // The presence unit, then the item in *slot when present, allocated and
  // cleared when missing. An item allocated here that fails goes again, with
  // what it holds (`release` on the free stream).
  template <typename T, bool (Decoder::*Code)(T *)>
  bool optional(T **slot, qe_xdr_filter release) {
    int32_t present;
    if (!unit(&present)) return false;
    if (!present) {
      *slot = nullptr;
      return true;
    }
    T *item = *slot;
    const bool made = !item;
    if (made) {
      if (!(item = new_item<T>())) return false;
      *slot = item;
    }
    if ((this->*Code)(item)) return true;
    if (made) {
      qe_xdr_free(release, item);
      *slot = nullptr;
    }
    return false;
  }

  // Each node's item behind its presence unit, then the continuation unit;
  // nodes are allocated as the list grows.
  template <typename T, bool (Decoder::*Code)(T *)>
  bool list(qe_list_t *first, qe_xdr_filter release) {
    qe_list_t *head = first;
    qe_list_t **pos = &head;
    for (;;) {
      if (!*pos) *pos = new_item<qe_list_t>();
      qe_list_t *node = *pos;
      if (!node) return false;
      T *item = static_cast<T *>(node->item);
      const bool ok = optional<T, Code>(&item, release);
      node->item = item;
      if (!ok) return false;
      pos = &node->next;
      int32_t more;
      if (!unit(&more)) return false;
      if (!more) return true;
    }
  }

  qe_xdr_stream *x_;
  const qe_xdr_ops *ops_;
};

// Encodes the console structures.
class Encoder {
 public:
  explicit Encoder(qe_xdr_stream *x) : x_(x), ops_(x->ops ? x->ops : &kNoOps) {}

  bool val(const qe_val_t *v) { return unit(v->type) && qe_type_valid(v->type) && payload(v); }

  bool attr(const qe_attr_t *a) {
    return text(a->name) && unit(a->type) && optional<qe_list_t, &Encoder::vallist>(a->values);
  }

  bool obj(const qe_obj_t *o) {
    return optional<qe_list_t, &Encoder::attrlist>(o->meta) && optional<qe_list_t, &Encoder::attrlist>(o->attrs);
  }

  bool vallist(const qe_list_t *first) { return list<qe_val_t, &Encoder::val>(first); }
  bool attrlist(const qe_list_t *first) { return list<qe_attr_t, &Encoder::attr>(first); }
  bool objlist(const qe_list_t *first) { return list<qe_obj_t, &Encoder::obj>(first); }

 private:
  bool unit(int32_t v) { return ops_->put_int32 && ops_->put_int32(x_, &v); }
  bool hyper(const void *in) {
    int64_t cell;
    std::memcpy(&cell, in, sizeof cell);
    return ops_->put_hyper && ops_->put_hyper(x_, &cell);
  }
  bool bytes(const char *buf, unsigned n) { return n == 0 || (ops_->put_bytes && ops_->put_bytes(x_, buf, n)); }
  bool zeros(unsigned length) {
    static const char kZeros[4] = {0, 0, 0, 0};
    return bytes(kZeros, qe_xdr_detail::padding(length));
  }

  // A NULL text goes out as the empty one; with three bytes over a unit the
  // NUL is the one padding byte.
  bool text(const char *s) {
    const size_t len = s ? std::strlen(s) : 0;
    if (len > QE_XDR_NO_LIMIT) return false;
    const unsigned n = static_cast<unsigned>(len);
    if (!unit(static_cast<int32_t>(n))) return false;
    if (n % 4 == 3) return bytes(s, n + 1);
    return bytes(s, n) && zeros(n);
  }

  bool counted(const qe_val_t *v) {
    const unsigned n = v->v.u;
    if (n > QE_XDR_NO_LIMIT || (n > 0 && !v->data)) return false;
    return unit(static_cast<int32_t>(n)) && bytes(static_cast<const char *>(v->data), n) && zeros(n);
  }

  bool nested(const qe_val_t *v) {
    NestingGuard level;
    return level.ok() && optional<qe_list_t, &Encoder::attrlist>(v->v.list);
  }

  bool payload(const qe_val_t *v) {
    switch (v->type) {
      case QE_TYPE_INT:
      case QE_TYPE_UINT:
        return unit(v->v.i);
      case QE_TYPE_BOOLEAN:
        return unit(v->v.i != 0);
      case QE_TYPE_ULONG:
      case QE_TYPE_DOUBLE:
      case QE_TYPE_TIME:
        return hyper(&v->v.word);
      case QE_TYPE_FLOAT: {
        uint32_t bits;
        std::memcpy(&bits, &v->v.f, sizeof bits);
        const long wide = static_cast<long>(bits);
        return ops_->put_long && ops_->put_long(x_, &wide);
      }
      case QE_TYPE_STRING:
        return text(v->v.s);
      case QE_TYPE_OPAQUE:
        return counted(v);
      case QE_TYPE_REF:
        return counted(v) && unit(v->kind);
      case QE_TYPE_LIST:
        return nested(v);
      default:
        return false;
    }
  }

  // The presence unit, then the item when present.
  template <typename T, bool (Encoder::*Code)(const T *)>
  bool optional(const T *item) {
    return unit(item != nullptr) && (!item || (this->*Code)(item));
  }

  // Each node's item behind its presence unit, then the continuation unit.
  template <typename T, bool (Encoder::*Code)(const T *)>
  bool list(const qe_list_t *node) {
    for (;;) {
      if (!node || !optional<T, Code>(static_cast<const T *>(node->item))) return false;
      if (!unit(node->next != nullptr)) return false;
      if (!node->next) return true;
      node = node->next;
    }
  }

  qe_xdr_stream *x_;
  const qe_xdr_ops *ops_;
};

}  // namespace

int qe_xdr_val(qe_xdr_stream *x, qe_val_t *v) {
  if (!x || !v) return 0;
  if (x->op == QE_XDR_DECODE) return Decoder(x).val(v);
  if (x->op == QE_XDR_ENCODE) return Encoder(x).val(v);
  return qe_type_valid(v->type) ? code_payload(x, v) : 0;
}

int qe_xdr_val_opt(qe_xdr_stream *x, qe_val_t **v) { return opt(x, v, kValueBlock, qe_xdr_val_filter); }
int qe_xdr_vallist(qe_xdr_stream *x, qe_vallist_t *first) {
  if (x && x->op == QE_XDR_DECODE) return Decoder(x).vallist(first);
  if (x && x->op == QE_XDR_ENCODE) return Encoder(x).vallist(first);
  return code_list(x, first, val_item);
}

int qe_xdr_attr(qe_xdr_stream *x, qe_attr_t *a) {
  if (!x || !a) return 0;
  if (x->op == QE_XDR_DECODE) return Decoder(x).attr(a);
  if (x->op == QE_XDR_ENCODE) return Encoder(x).attr(a);
  return code_text(x, &a->name, qe_attr_name_is_inline(a)) && opt(x, &a->values, sizeof(qe_list_t), vallist_filter);
}

int qe_xdr_attr_opt(qe_xdr_stream *x, qe_attr_t **a) { return attr_item(x, reinterpret_cast<void **>(a)); }
int qe_xdr_attrlist(qe_xdr_stream *x, qe_attrlist_t *first) {
  if (x && x->op == QE_XDR_DECODE) return Decoder(x).attrlist(first);
  if (x && x->op == QE_XDR_ENCODE) return Encoder(x).attrlist(first);
  return code_list(x, first, attr_item);
}

int qe_xdr_obj(qe_xdr_stream *x, qe_obj_t *o) {
  if (!x || !o) return 0;
  if (x->op == QE_XDR_DECODE) return Decoder(x).obj(o);
  if (x->op == QE_XDR_ENCODE) return Encoder(x).obj(o);
  return opt(x, &o->meta, sizeof(qe_list_t), qe_xdr_attrlist_filter) &&
         opt(x, &o->attrs, sizeof(qe_list_t), qe_xdr_attrlist_filter);
}

int qe_xdr_obj_opt(qe_xdr_stream *x, qe_obj_t **o) { return obj_item(x, reinterpret_cast<void **>(o)); }
int qe_xdr_objlist(qe_xdr_stream *x, qe_objlist_t *first) {
  if (x && x->op == QE_XDR_DECODE) return Decoder(x).objlist(first);
  if (x && x->op == QE_XDR_ENCODE) return Encoder(x).objlist(first);
  return code_list(x, first, obj_item);
}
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
