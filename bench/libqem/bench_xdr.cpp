// XDR encode and decode of a 10,000-object list on a fixed memory buffer,
// beside libtirpc's xdr_* filters (xdrmem) coding the same structures with
// the same primitives (xdr_pointer for optional data, xdr_string, xdr_int,
// ...). Both sides produce the same bytes, checked once at start.
#include <rpc/xdr.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "qe_obj.h"
#include "qe_xdr.h"
#include "ratio.h"

namespace {

// ---- a fixed memory buffer for the library's filters ------------------------------------

struct BufStream : qe_xdr_stream {
  // Not owned: it points into the vector given to buf_stream(), which must outlive the stream and
  // not be resized meanwhile.
  char *buf;
  size_t size;
  // Offset of the next byte to read or write. The callbacks keep it at or below size, so size -
  // pos cannot wrap; after an encode it is the number of bytes written.
  size_t pos;
};

// The downcast is valid only for a stream that really is a BufStream, so kBufOps must not be
// attached to another kind.
BufStream *self(qe_xdr_stream *x) { return static_cast<BufStream *>(x); }

// Writes one four-byte big-endian unit, so 1 becomes 00 00 00 01. With fewer than four bytes left
// it returns 0 and leaves pos alone. memcpy is used because buf + pos need not be aligned for a
// uint32_t.
int put_unit(qe_xdr_stream *x, uint32_t u) {
  BufStream *b = self(x);
  if (b->size - b->pos < 4) return 0;
  u = htonl(u);
  std::memcpy(b->buf + b->pos, &u, 4);
  b->pos += 4;
  return 1;
}
int get_unit(qe_xdr_stream *x, uint32_t *u) {
  BufStream *b = self(x);
  if (b->size - b->pos < 4) return 0;
  std::memcpy(u, b->buf + b->pos, 4);
  *u = ntohl(*u);
  b->pos += 4;
  return 1;
}
// Going through int32_t keeps the sign where long has 64 bits: the unit 0xFFFFFFFF reads as -1,
// not 4294967295.
int b_get_long(qe_xdr_stream *x, long *v) {
  uint32_t u;
  if (!get_unit(x, &u)) return 0;
  *v = static_cast<int32_t>(u);
  return 1;
}
// Only the low 32 bits of the long are sent; a value outside that range is cut without an error.
int b_put_long(qe_xdr_stream *x, const long *v) { return put_unit(x, static_cast<uint32_t>(*v)); }
int b_get_bytes(qe_xdr_stream *x, char *out, unsigned n) {
  BufStream *b = self(x);
  if (b->size - b->pos < n) return 0;
  std::memcpy(out, b->buf + b->pos, n);
  b->pos += n;
  return 1;
}
// Copies exactly n bytes and adds no padding. XDR rounds byte strings up to a multiple of four, so
// the caller has to write the fill bytes itself.
int b_put_bytes(qe_xdr_stream *x, const char *in, unsigned n) {
  BufStream *b = self(x);
  if (b->size - b->pos < n) return 0;
  std::memcpy(b->buf + b->pos, in, n);
  b->pos += n;
  return 1;
}
int b_get_int32(qe_xdr_stream *x, int32_t *v) { return get_unit(x, reinterpret_cast<uint32_t *>(v)); }
int b_put_int32(qe_xdr_stream *x, const int32_t *v) { return put_unit(x, static_cast<uint32_t>(*v)); }
// The high half comes first: units 1 and 2 give 1 * 2^32 + 2 = 4294967298. If the second unit is
// missing, the first has already been consumed.
int b_get_hyper(qe_xdr_stream *x, int64_t *v) {
  uint32_t hi, lo;
  if (!get_unit(x, &hi) || !get_unit(x, &lo)) return 0;
  *v = static_cast<int64_t>(uint64_t(hi) << 32 | lo);
  return 1;
}
int b_put_hyper(qe_xdr_stream *x, const int64_t *v) {
  const uint64_t u = static_cast<uint64_t>(*v);
  return put_unit(x, uint32_t(u >> 32)) && put_unit(x, uint32_t(u));
}

// Filled by position, so the entries must stay in the member order of qe_xdr_ops. The null slots
// are operations this stream does not offer; coding an object list must not call them.
const qe_xdr_ops kBufOps = {b_get_long, b_put_long, b_get_bytes, b_put_bytes, nullptr,     nullptr,    nullptr,
                            nullptr,    nullptr,    b_get_int32, b_put_int32, b_get_hyper, b_put_hyper};

// Gives a stream positioned at the start with the whole vector as its limit. A new one is made for
// each pass, which is what rewinds the buffer.
BufStream buf_stream(uint32_t op, std::vector<char> &buf) {
  BufStream s;
  s.op = op;
  s.ops = &kBufOps;
  s.buf = buf.data();
  s.size = buf.size();
  s.pos = 0;
  return s;
}

// ---- the same structures through libtirpc -----------------------------------------------

bool_t t_attrlist(XDR *x, qe_list_t *first);

// xdr_pointer hands its filter an untyped pointer; this adapter restores the type. The forward
// declaration above is needed because the filters recurse: attribute lists hold values, and a
// value can hold an attribute list.
bool_t t_attrlist_p(XDR *x, char *p) { return t_attrlist(x, reinterpret_cast<qe_list_t *>(p)); }

bool_t t_val(XDR *x, qe_val_t *v) {
  // Coded first in both directions, so that on decode the switch already sees the type just read.
  // A type with no case fails the whole pass.
  if (!xdr_int(x, &v->type)) return FALSE;
  switch (v->type) {
    case QE_TYPE_INT:
      return xdr_int(x, &v->v.i);
    case QE_TYPE_ULONG:
      return xdr_u_hyper(x, reinterpret_cast<u_quad_t *>(&v->v.ul));
    case QE_TYPE_FLOAT:
      return xdr_float(x, &v->v.f);
    case QE_TYPE_DOUBLE:
      return xdr_double(x, &v->v.d);
    case QE_TYPE_BOOLEAN:
      return xdr_bool(x, &v->v.i);
    case QE_TYPE_STRING:
      // ~0u sets no practical limit on the length.
      return xdr_string(x, &v->v.s, ~0u);
    case QE_TYPE_OPAQUE:
      return xdr_bytes(x, reinterpret_cast<char **>(&v->data), &v->v.u, ~0u);
    case QE_TYPE_REF:
      return xdr_bytes(x, reinterpret_cast<char **>(&v->data), &v->v.u, ~0u) && xdr_int(x, &v->kind);
    case QE_TYPE_LIST:
      // A nested list is optional data: xdr_pointer codes a present flag, then the list if there
      // is one, and on decode allocates the first node.
      return xdr_pointer(x, reinterpret_cast<char **>(&v->v.list), sizeof(qe_list_t),
                         reinterpret_cast<xdrproc_t>(t_attrlist_p));
    case QE_TYPE_TIME:
      return xdr_hyper(x, reinterpret_cast<quad_t *>(&v->v.t));
    case QE_TYPE_UINT:
      return xdr_u_int(x, &v->v.u);
    default:
      return FALSE;
  }
}

bool_t t_val_p(XDR *x, char *p) { return t_val(x, reinterpret_cast<qe_val_t *>(p)); }

// Codes a list as item, "more" flag, item, "more" flag and so on, each item being optional data
// with its own flag. Two items give 1, item, 1, 1, item, 0. A lone node without an item gives 0,
// 0. The caller supplies the first node, also on decode.
bool_t t_list(XDR *x, qe_list_t *first, xdrproc_t item, unsigned size) {
  qe_list_t *head = first;
  qe_list_t **pos = &head;
  for (;;) {
    // Later nodes are made here while decoding. They must be zeroed: a null item makes xdr_pointer
    // allocate one, and a null next ends the list.
    if (!*pos && x->x_op == XDR_DECODE) *pos = static_cast<qe_list_t *>(calloc(1, sizeof(qe_list_t)));
    qe_list_t *node = *pos;
    if (!node || !xdr_pointer(x, reinterpret_cast<char **>(&node->item), size, item)) return FALSE;
    pos = &node->next;
    // On encode this value is written; on decode xdr_bool overwrites it with the flag from the
    // stream.
    bool_t more = node->next != nullptr;
    if (!xdr_bool(x, &more)) return FALSE;
    if (!more) return TRUE;
  }
}

bool_t t_vallist_p(XDR *x, char *p) {
  return t_list(x, reinterpret_cast<qe_list_t *>(p), reinterpret_cast<xdrproc_t>(t_val_p), sizeof(qe_val_t));
}

bool_t t_attr_p(XDR *x, char *p) {
  auto *a = reinterpret_cast<qe_attr_t *>(p);
  return xdr_string(x, &a->name, ~0u) && xdr_int(x, &a->type) &&
         xdr_pointer(x, reinterpret_cast<char **>(&a->values), sizeof(qe_list_t),
                     reinterpret_cast<xdrproc_t>(t_vallist_p));
}

bool_t t_attrlist(XDR *x, qe_list_t *first) {
  return t_list(x, first, reinterpret_cast<xdrproc_t>(t_attr_p), sizeof(qe_attr_t));
}

bool_t t_obj_p(XDR *x, char *p) {
  auto *o = reinterpret_cast<qe_obj_t *>(p);
  return xdr_pointer(x, reinterpret_cast<char **>(&o->meta), sizeof(qe_list_t),
                     reinterpret_cast<xdrproc_t>(t_attrlist_p)) &&
         xdr_pointer(x, reinterpret_cast<char **>(&o->attrs), sizeof(qe_list_t),
                     reinterpret_cast<xdrproc_t>(t_attrlist_p));
}

bool_t t_objlist(XDR *x, qe_list_t *first) {
  return t_list(x, first, reinterpret_cast<xdrproc_t>(t_obj_p), sizeof(qe_obj_t));
}

// ---- data --------------------------------------------------------------------------------

constexpr int kObjects = 10000;

qe_objlist_t *make_list() {
  qe_objlist_t *list = qe_objlist_new();
  // Appending at the last node keeps each append from walking the list.
  qe_objlist_t *tail = list;
  // Six bytes, not a multiple of four, so the encoding has to include two fill bytes.
  const uint8_t blob[] = {1, 2, 3, 4, 5, 6};
  for (int i = 0; i < kObjects; ++i) {
    qe_obj_t *obj = nullptr;
    qe_obj_new(__FILE__, __LINE__, &obj);
    qe_obj_set_string(obj, "object_type", "client");
    qe_obj_set_string(obj, "name", "host-name-of-a-client.example.com");
    qe_obj_set_int(obj, "port", 9000 + i);
    const double d = i * 0.25;
    qe_obj_set_value(obj, "ratio", QE_TYPE_DOUBLE, &d, 0);
    qe_obj_set_time(obj, "created", 1700000000 + i);
    qe_obj_set_opaque(obj, "id", blob, 6);
    qe_obj_add_value(obj, "tags", QE_TYPE_STRING, "a", 0);
    qe_obj_add_value(obj, "tags", QE_TYPE_STRING, "bb", 0);
    qe_attrlist_t *nested = nullptr;
    qe_attrlist_set_string(&nested, "policy", "daily");
    qe_attrlist_set_int(&nested, "keep", 7);
    qe_obj_set_list(obj, "schedule", nested);
    // Released on every turn, so obj must not depend on nested after qe_obj_set_list.
    qe_attrlist_free(nested);
    qe_objlist_append(&tail, obj);
    // The test covers an append that adds no node after tail, such as one that fills the empty
    // first node.
    if (tail->next) tail = tail->next;
  }
  return list;
}

struct Fixture {
  qe_objlist_t *list = make_list();
  // 16 MiB, about 1677 bytes for each of the 10,000 objects. An encode that does not fit aborts in
  // the constructor. Declared after list, so both are ready when the constructor body runs.
  std::vector<char> buf = std::vector<char>(16u << 20);
  size_t bytes = 0;
  Fixture() {
    BufStream s = buf_stream(QE_XDR_ENCODE, buf);
    if (!qe_objlist_xdr_encode(&s, list)) abort();
    bytes = s.pos;
    // libtirpc must produce the same bytes.
    std::vector<char> other(buf.size());
    XDR x;
    xdrmem_create(&x, other.data(), other.size(), XDR_ENCODE);
    if (!t_objlist(&x, list) || xdr_getpos(&x) != bytes || std::memcmp(other.data(), buf.data(), bytes) != 0) abort();
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

benchratio::Batch qe_encode() {
  return [](std::uint64_t n) {
    // Fetched before the clock starts, so building the list and checking the bytes stay out of the
    // first measurement. The output vector is also allocated and zeroed beforehand.
    Fixture &f = fixture();
    std::vector<char> out(f.buf.size());
    const double t0 = now();
    for (std::uint64_t i = 0; i < n; i++) {
      BufStream s = buf_stream(QE_XDR_ENCODE, out);
      if (!qe_objlist_xdr_encode(&s, f.list)) abort();
    }
    return now() - t0;
  };
}

benchratio::Batch tirpc_encode() {
  return [](std::uint64_t n) {
    Fixture &f = fixture();
    std::vector<char> out(f.buf.size());
    const double t0 = now();
    for (std::uint64_t i = 0; i < n; i++) {
      XDR x;
      xdrmem_create(&x, out.data(), out.size(), XDR_ENCODE);
      if (!t_objlist(&x, f.list)) abort();
    }
    return now() - t0;
  };
}

// One decode by each side, returning the new list.
qe_objlist_t *qe_decode_once(Fixture &f) {
  BufStream s = buf_stream(QE_XDR_DECODE, f.buf);
  // Limits the reader to the bytes really encoded, not the full 16 MiB.
  s.size = f.bytes;
  qe_objlist_t *list = nullptr;
  if (!qe_objlist_xdr_decode(&s, &list)) abort();
  return list;
}

qe_objlist_t *tirpc_decode_once(Fixture &f) {
  XDR x;
  xdrmem_create(&x, f.buf.data(), f.bytes, XDR_DECODE);
  // t_objlist fills a first node it is given, so one is made here; qe_objlist_xdr_decode instead
  // starts from a null pointer.
  qe_objlist_t *list = qe_objlist_new();
  if (!t_objlist(&x, list)) abort();
  return list;
}

// Decoding is timed; freeing the decoded list is not. The allocator hands
// freed small blocks out last freed first, so the address order of what a
// decode gets reverses with every decode and free, and its speed changes
// with it. Each timed decode follows an untimed one of the same side: both
// sides are timed on the same kind of heap.
benchratio::Batch decode_side(qe_objlist_t *(*decode_once)(Fixture &)) {
  return [decode_once](std::uint64_t n) {
    Fixture &f = fixture();
    double t = 0;
    for (std::uint64_t i = 0; i < n; i++) {
      qe_objlist_free(decode_once(f));
      const double t0 = now();
      qe_objlist_t *list = decode_once(f);
      // Only the second decode of each turn is added: n = 3 makes six decodes and counts three.
      t += now() - t0;
      qe_objlist_free(list);
    }
    return t;
  };
}

const int registered = [] {
  benchratio::pair({"xdr encode 10k objects / libtirpc", "<= 0.8", qe_encode(), tirpc_encode()});
  benchratio::pair(
      {"xdr decode 10k objects / libtirpc", "<= 0.8", decode_side(qe_decode_once), decode_side(tirpc_decode_once)});
  return 0;
}();

}  // namespace
