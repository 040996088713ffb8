// The object filters' encode and decode walks against the same wire form
// composed from the primitive filters alone (qe_xdr_optional with filter
// pointers, qe_xdr_string_any, qe_xdr_bool, ...): random object lists give
// the same bytes both ways, and every cut or damaged copy of them decodes
// alike, to the same result or to the same refusal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qe_xdr.h"
#include "xdr_memstream.h"

namespace {

using xdrtest::hex;
using xdrtest::MemStream;
using xdrtest::nested;

// ---- the reference: the wire form from the primitive filters ---------------------------

namespace ref {

// Number of list values the walk is inside. val() raises it before descending and lowers it
// straight after, so it is back at 0 after every walk, refused ones included.
int depth = 0;  // the tests run on one thread

// Declared ahead because the recursion is mutual: a list value holds attributes, and these hold
// values again.
int attrlist(qe_xdr_stream *x, void *first);

// Codes the type unit first and lets it choose the arm. Freeing goes to qe_xdr_val_filter, so the
// two walks are compared on encoding and decoding only.
int val(qe_xdr_stream *x, void *p) {
  if (x->op == QE_XDR_FREE) return qe_xdr_val_filter(x, p);
  auto *v = static_cast<qe_val_t *>(p);
  // Decoding into a local keeps a refused type out of the structure: after a type unit of 12,
  // v->type still holds what it held before.
  int type = v->type;
  if (!qe_xdr_enum(x, &type) || !qe_type_valid(type)) return 0;
  if (x->op == QE_XDR_DECODE) {
    v->type = type;
    // The wire carries a kind for references only. Other types get a fixed one, so a value decoded
    // a second time cannot keep an older kind.
    if (type != QE_TYPE_REF) v->kind = QE_REF_BYTES;
  }
  switch (type) {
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
      return qe_xdr_bytes(x, reinterpret_cast<char **>(&v->data), &v->v.u, QE_XDR_NO_LIMIT);
    case QE_TYPE_REF:
      if (!qe_xdr_bytes(x, reinterpret_cast<char **>(&v->data), &v->v.u, QE_XDR_NO_LIMIT) || !qe_xdr_int32(x, &v->kind))
        return 0;
      // The NUL of a decoded text must lie inside the counted length: bytes 61 62 with length 2
      // end in 'b' and are refused. Testing the length first keeps the index from going below 0
      // for an empty text.
      return x->op != QE_XDR_DECODE || v->kind != QE_REF_TEXT ||
             (v->v.u > 0 && static_cast<const char *>(v->data)[v->v.u - 1] == '\0');
    case QE_TYPE_LIST: {
      // Tested before the presence unit is coded, so even an absent list is refused at the limit.
      // The outermost list value enters at depth 0, so QE_XDR_MAX_DEPTH of them may nest and the
      // next one is refused.
      if (depth >= QE_XDR_MAX_DEPTH) return 0;
      ++depth;
      const int rc = qe_xdr_optional(x, reinterpret_cast<void **>(&v->v.list), sizeof(qe_list_t), attrlist);
      --depth;
      return rc;
    }
    case QE_TYPE_TIME:
      return qe_xdr_hyper(x, &v->v.t);
    default:
      return qe_xdr_uint(x, &v->v.u);
  }
}

// The list loop with `item` behind each node's presence unit.
int list(qe_xdr_stream *x, qe_list_t *first, qe_xdr_filter item, unsigned size) {
  // Points at the link to fill, so a new node lands in the chain itself rather than in a copy of
  // the pointer.
  qe_list_t **pos = &first;
  for (;;) {
    // The node is linked before its item is read, so a refusal further on leaves everything
    // reachable from the head for freeing. Nodes already in the chain are reused.
    if (!*pos && x->op == QE_XDR_DECODE) *pos = static_cast<qe_list_t *>(std::calloc(1, sizeof(qe_list_t)));
    qe_list_t *node = *pos;
    if (!node || !qe_xdr_optional(x, &node->item, size, item)) return 0;
    pos = &node->next;
    // Matters for encoding; decoding overwrites it. Two items code as item, 1, item, 0, with no
    // unit ahead of the first, so this form cannot express a list without nodes.
    int more = node->next != nullptr;
    if (!qe_xdr_bool(x, &more)) return 0;
    if (!more) return 1;
  }
}

int vallist(qe_xdr_stream *x, void *first) {
  // list() would release the items but none of the chained nodes, so freeing goes to the object
  // model's own filter.
  if (x->op == QE_XDR_FREE) return qe_xdr_vallist(x, static_cast<qe_list_t *>(first));
  return list(x, static_cast<qe_list_t *>(first), val, sizeof(qe_val_t));
}

int attr(qe_xdr_stream *x, void *p) {
  auto *a = static_cast<qe_attr_t *>(p);
  if (x->op == QE_XDR_FREE) return qe_xdr_attr(x, a);
  // The attribute's type is a plain enum without the qe_type_valid() test that val() makes, so 0
  // and 12 pass here.
  return qe_xdr_string_any(x, &a->name) && qe_xdr_enum(x, &a->type) &&
         qe_xdr_optional(x, reinterpret_cast<void **>(&a->values), sizeof(qe_list_t), vallist);
}

int attrlist(qe_xdr_stream *x, void *first) {
  if (x->op == QE_XDR_FREE) return qe_xdr_attrlist(x, static_cast<qe_list_t *>(first));
  return list(x, static_cast<qe_list_t *>(first), attr, sizeof(qe_attr_t));
}

int obj(qe_xdr_stream *x, void *p) {
  auto *o = static_cast<qe_obj_t *>(p);
  if (x->op == QE_XDR_FREE) return qe_xdr_obj(x, o);
  // The order is part of the wire form. A refusal inside meta ends the walk with attrs untouched.
  return qe_xdr_optional(x, reinterpret_cast<void **>(&o->meta), sizeof(qe_list_t), attrlist) &&
         qe_xdr_optional(x, reinterpret_cast<void **>(&o->attrs), sizeof(qe_list_t), attrlist);
}

// Needs no branch for freeing, as it is called on encoding and decoding streams only; decode()
// hands the finished list to qe_objlist_free.
int objlist(qe_xdr_stream *x, qe_list_t *first) { return list(x, first, obj, sizeof(qe_obj_t)); }

}  // namespace ref

// ---- random object lists -----------------------------------------------------------------

class Maker {
 public:
  // The seed settles the whole list, so the seed printed with a failed check is enough to build
  // that list again.
  explicit Maker(unsigned seed) : rng_(seed) {}

  qe_objlist_t *objlist() {
    // At least one node, because the list loop refuses a NULL head. About one item in eight is
    // absent, to exercise the presence units.
    return list(1 + pick(4), [this] { return chance(8) ? nullptr : static_cast<void *>(obj()); });
  }

 private:
  // Gives 0 to n - 1; n must not be 0.
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  bool chance(unsigned one_in) { return pick(one_in) == 0; }

  template <typename Item>
  qe_list_t *list(unsigned nodes, Item item) {
    qe_list_t *first = nullptr;
    // Appending through the address of the last link keeps the items in the order they were drawn.
    qe_list_t **pos = &first;
    for (unsigned i = 0; i < nodes; ++i) {
      *pos = static_cast<qe_list_t *>(std::calloc(1, sizeof(qe_list_t)));
      (*pos)->item = item();
      pos = &(*pos)->next;
    }
    return first;
  }

  char *text() {
    // NULL and an empty text both code as length 0, and the string filter decodes that as an empty
    // string. A round trip is therefore judged by its bytes, not against the list made here.
    if (chance(6)) return nullptr;
    std::string s(pick(10), 'a');
    for (char &c : s) c = static_cast<char>('a' + pick(26));
    return strdup(s.c_str());
  }

  void bytes(qe_val_t *v, bool with_nul) {
    // The closing NUL counts in the length: three letters give 4, and a text is never of length 0.
    v->v.u = pick(10) + (with_nul ? 1 : 0);
    // Leaves data NULL, as calloc set it, which the encoder accepts for length 0.
    if (v->v.u == 0) return;
    auto *d = static_cast<uint8_t *>(std::malloc(v->v.u));
    for (unsigned i = 0; i < v->v.u; ++i) d[i] = static_cast<uint8_t>(with_nul ? 'a' + pick(26) : rng_());
    if (with_nul) d[v->v.u - 1] = 0;
    v->data = d;
  }

  qe_val_t *val(int level) {
    auto *v = static_cast<qe_val_t *>(std::calloc(1, sizeof(qe_val_t)));
    // Draws 1 to 11; the values on either side, 0 and 12, are refusal cases in
    // MalformedValuesRefusedByBothWalks.
    v->type = static_cast<qe_type_t>(1 + pick(11));
    v->kind = QE_REF_BYTES;
    const uint64_t word = uint64_t(rng_()) << 32 | rng_();
    switch (v->type) {
      case QE_TYPE_STRING:
        v->v.s = text();
        break;
      case QE_TYPE_OPAQUE:
        bytes(v, false);
        break;
      case QE_TYPE_REF:
        v->kind = chance(2) ? QE_REF_TEXT : QE_REF_BYTES;
        bytes(v, v->kind == QE_REF_TEXT);
        break;
      case QE_TYPE_LIST:
        // Levels 0 to 2 may open another attribute list and level 3 gets NULL, which bounds the
        // recursion.
        v->v.list = level < 3 && !chance(4) ? attrlist(level + 1) : nullptr;
        break;
      case QE_TYPE_ULONG:
      case QE_TYPE_DOUBLE:
      case QE_TYPE_TIME:
        v->v.word = word;
        break;
      default:
        // A boolean also gets an arbitrary pattern here, so both walks have to write any nonzero
        // value as 1.
        v->v.u = static_cast<uint32_t>(word);
    }
    return v;
  }

  qe_attr_t *attr(int level) {
    auto *a = static_cast<qe_attr_t *>(std::calloc(1, sizeof(qe_attr_t)));
    a->name = text();
    // Draws 0 to 12, one past the valid value types at each end, since an attribute's type is
    // coded unchecked.
    a->type = static_cast<qe_type_t>(pick(13));
    if (!chance(5))
      a->values = list(1 + pick(3), [this, level] { return chance(6) ? nullptr : static_cast<void *>(val(level)); });
    return a;
  }

  qe_attrlist_t *attrlist(int level) {
    return list(1 + pick(4), [this, level] { return chance(6) ? nullptr : static_cast<void *>(attr(level)); });
  }

  qe_obj_t *obj() {
    auto *o = static_cast<qe_obj_t *>(std::calloc(1, sizeof(qe_obj_t)));
    if (!chance(3)) o->meta = attrlist(0);
    if (!chance(6)) o->attrs = attrlist(0);
    return o;
  }

  std::mt19937 rng_;
};

// ---- both walks on the same bytes -----------------------------------------------------

std::vector<uint8_t> encode(qe_objlist_t *list, bool reference) {
  MemStream m = MemStream::encoder();
  EXPECT_TRUE(reference ? ref::objlist(&m, list) : qe_xdr_objlist(&m, list));
  return m.out;
}

// Every field of a decoded structure as text, pointers as NULL or set.
void dump(std::string &out, const qe_list_t *list, void (*item)(std::string &, const void *));

// The quotes keep an empty text apart from NULL.
void dump_text(std::string &out, const char *s) { out += s ? "\"" + std::string(s) + "\"" : "NULL"; }

void dump_val(std::string &out, const void *p) {
  const auto *v = static_cast<const qe_val_t *>(p);
  out += "val " + std::to_string(v->type) + " k" + std::to_string(v->kind) + " ";
  // Texts are printed by content and never by address, because two decodes of the same bytes
  // allocate at different places.
  if (v->type == QE_TYPE_STRING) return dump_text(out, v->v.s);
  if (v->type == QE_TYPE_LIST)
    return dump(out, v->v.list, [](std::string &o, const void *a) {
      const auto *attr = static_cast<const qe_attr_t *>(a);
      dump_text(o, attr->name);
      o += " t" + std::to_string(attr->type) + " ";
      dump(o, attr->values, dump_val);
    });
  // Prints the full 64-bit word, so a difference in any part of it shows. For opaque and reference
  // values it contains the length.
  out += std::to_string(v->v.word);
  if (v->type == QE_TYPE_OPAQUE || v->type == QE_TYPE_REF) {
    out += v->data ? " data:" : " NULL";
    for (unsigned i = 0; v->data && i < v->v.u; ++i)
      out += std::to_string(static_cast<const uint8_t *>(v->data)[i]) + ",";
  }
}

void dump_attr(std::string &out, const void *p) {
  const auto *a = static_cast<const qe_attr_t *>(p);
  dump_text(out, a->name);
  out += " t" + std::to_string(a->type) + " ";
  dump(out, a->values, dump_val);
}

void dump_obj(std::string &out, const void *p) {
  const auto *o = static_cast<const qe_obj_t *>(p);
  out += "meta ";
  dump(out, o->meta, dump_attr);
  out += " attrs ";
  dump(out, o->attrs, dump_attr);
}

void dump(std::string &out, const qe_list_t *list, void (*item)(std::string &, const void *)) {
  if (!list) {
    out += "NULL";
    return;
  }
  out += "[";
  for (const qe_list_t *node = list; node; node = node->next) {
    if (node->item)
      item(out, node->item);
    else
      out += "-";
    out += node->next ? "; " : "";
  }
  out += "]";
}

// Frees every text (and with `data` every data block) of a list's items,
// keeping the items.
void strip(qe_list_t *list, int what, bool data) {
  // One function serves three kinds of item, told apart by `what`: an object leads to attributes,
  // an attribute to values, and a list value back to attributes.
  for (qe_list_t *node = list; node; node = node->next) {
    if (!node->item) continue;
    if (what == QE_TYPE_NONE) {  // objects
      auto *o = static_cast<qe_obj_t *>(node->item);
      strip(o->meta, 0, data);
      strip(o->attrs, 0, data);
    } else if (what == 0) {  // attributes
      auto *a = static_cast<qe_attr_t *>(node->item);
      std::free(a->name);
      a->name = nullptr;
      strip(a->values, 1, data);
    } else {  // values
      auto *v = static_cast<qe_val_t *>(node->item);
      if (v->type == QE_TYPE_STRING) {
        // The pointer has to be cleared as well, since qe_xdr_string_any refuses to decode over a
        // text that is not NULL.
        std::free(v->v.s);
        v->v.s = nullptr;
      } else if (data && (v->type == QE_TYPE_OPAQUE || v->type == QE_TYPE_REF)) {
        std::free(v->data);
        // The length stays behind; the next decode overwrites it before reading the data.
        v->data = nullptr;
      } else if (v->type == QE_TYPE_LIST) {
        strip(v->v.list, 0, data);
      }
    }
  }
}

// What a decode gave: the result, the bytes used and the structure, whole or
// as far as it got.
struct Outcome {
  bool ok = false;
  // Compared too, so two walks that both refuse must also have stopped at the same byte.
  size_t used = 0;
  std::string structure;
  bool operator==(const Outcome &o) const { return ok == o.ok && used == o.used && structure == o.structure; }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << (o.ok ? "ok " : "refused ") << o.used << " " << o.structure;
}

// Decodes into `list` (a new list when NULL) and keeps it in `*kept` when
// asked, else frees it.
Outcome decode(const uint8_t *data, size_t size, bool reference, qe_objlist_t *list = nullptr,
               qe_objlist_t **kept = nullptr) {
  MemStream m = MemStream::decoder(data, size);
  if (!list) list = qe_objlist_new();
  Outcome out;
  out.ok = reference ? ref::objlist(&m, list) : qe_xdr_objlist(&m, list);
  out.used = m.pos;
  // Taken before the list is freed, and after a refusal as well, so partly decoded contents are
  // compared.
  dump(out.structure, list, dump_obj);
  if (kept)
    *kept = list;
  else  // what either walk leaves, whole or partly decoded, the object model frees
    EXPECT_TRUE(qe_objlist_free(list));
  return out;
}

TEST(XdrWalkTest, RandomListsCodeAsTheirPrimitiveForm) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    Maker maker(seed);
    qe_objlist_t *list = maker.objlist();
    const std::vector<uint8_t> bytes = encode(list, true);
    EXPECT_EQ(encode(list, false), bytes) << seed;
    qe_objlist_free(list);

    // Each walk keeps its own list, because the second decode below changes its list and then
    // frees it.
    qe_objlist_t *fast_list = nullptr, *ref_list = nullptr;
    const Outcome fast = decode(bytes.data(), bytes.size(), false, nullptr, &fast_list);
    EXPECT_TRUE(fast.ok) << seed;
    EXPECT_EQ(fast.used, bytes.size()) << seed;
    EXPECT_EQ(decode(bytes.data(), bytes.size(), true, nullptr, &ref_list), fast) << seed;
    EXPECT_EQ(encode(fast_list, false), bytes) << seed;

    // Decoding again into what a decode made reuses its items; a text or a
    // data block already there is refused alike.
    if (seed % 3) {
      // Remainder 1 clears texts and data, so the second decode can run through. Remainder 2
      // leaves the data, which is refused at the first block with a nonzero length. Multiples of 3
      // keep everything and are refused at the first text or such block.
      strip(fast_list, QE_TYPE_NONE, seed % 3 == 1);
      strip(ref_list, QE_TYPE_NONE, seed % 3 == 1);
    }
    EXPECT_EQ(decode(bytes.data(), bytes.size(), false, fast_list), decode(bytes.data(), bytes.size(), true, ref_list))
        << seed;
  }
}

TEST(XdrWalkTest, CutAndDamagedListsDecodeAlike) {
  std::mt19937 rng(7);
  for (unsigned seed = 1; seed <= 40; ++seed) {
    Maker maker(seed);
    qe_objlist_t *list = maker.objlist();
    std::vector<uint8_t> bytes = encode(list, false);
    qe_objlist_free(list);
    // The last unit of an encoding is the flag that ends the list, so every shorter prefix runs
    // out of input before the walk can finish.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decode(bytes.data(), cut, false).ok) << seed << " " << cut;
      EXPECT_FALSE(decode(bytes.data(), cut, true).ok) << seed << " " << cut;
    }
    // One unit at a time set to a value that a length, type, kind or flag
    // may trip on.
    const uint32_t units[] = {0, 1, 2, 3, 8, 9, 12, 0x80000000u, 0xfffffffbu, 0xfffffffcu, 0x7fffffffu};
    // Steps by whole units, as everything on the wire is padded to four bytes. A unit inside a
    // text may change without harm, so the test asks for equal outcomes rather than for a refusal.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      std::vector<uint8_t> bad = bytes;
      const uint32_t u = units[rng() % (sizeof units / sizeof *units)];
      const uint8_t b[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
      std::memcpy(bad.data() + at, b, 4);
      EXPECT_EQ(decode(bad.data(), bad.size(), false), decode(bad.data(), bad.size(), true)) << seed << " " << at;
    }
  }
}

// An absent item decoded over one that is there clears the pointer and
// leaves the item to its owner, in both walks.
TEST(XdrWalkTest, AbsentItemOverAnItemThere) {
  // The first unit marks the item absent, the second ends the list.
  const std::vector<uint8_t> absent = hex("00000000 00000000");
  for (bool reference : {false, true}) {
    qe_vallist_t *list = static_cast<qe_list_t *>(std::calloc(1, sizeof(qe_list_t)));
    qe_val_t *there = qe_val_new_int(5);
    list->item = there;
    MemStream m = MemStream::decoder(absent);
    EXPECT_TRUE(reference ? ref::vallist(&m, list) : qe_xdr_vallist(&m, list));
    EXPECT_TRUE(m.at_end());
    EXPECT_EQ(list->item, nullptr);
    // Nothing in the list points at the value any more, so it is freed here. A walk that had freed
    // it itself would make this a double free.
    qe_val_free(there);
    qe_vallist_free(list);
  }
}

TEST(XdrWalkTest, MalformedValuesRefusedByBothWalks) {
  // Each case is one bare value, starting at its type unit. The two reference cases with length 2
  // differ only in kind: 2 demands a NUL, 1 does not. In the nesting cases the leading value
  // counts as a list too, so nested(QE_XDR_MAX_DEPTH - 1) makes exactly QE_XDR_MAX_DEPTH of them.
  struct Case {
    const char *what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"type 0", "00000000 00000001", false},
      {"type 12", "0000000c 00000001", false},
      {"string length above the no-limit mark", "00000006 fffffffc 61626364", false},
      {"string length above the decode cap", "00000006 7fffffff 61626364", false},
      {"opaque length above the decode cap", "00000007 10000000 61626364", false},
      {"string that ends early", "00000006 00100000 61626364", false},
      {"ref text without its NUL", "00000008 00000002 61620000 00000002", false},
      {"empty ref text", "00000008 00000000 00000002", false},
      {"ref bytes without a NUL", "00000008 00000002 61620000 00000001", true},
      {"list nested too deeply", "00000009 00000001 " + nested(QE_XDR_MAX_DEPTH), false},
      {"list nested to the limit", "00000009 00000001 " + nested(QE_XDR_MAX_DEPTH - 1), true},
      {"hyper cut short", "0000000a 00000001", false},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> in = hex(c.bytes);
    for (bool reference : {false, true}) {
      MemStream m = MemStream::decoder(in);
      auto *v = static_cast<qe_val_t *>(std::calloc(1, sizeof(qe_val_t)));
      // A value that decodes but leaves bytes over counts as not ok, so an accepted case also
      // proves its length.
      const bool ok = (reference ? ref::val(&m, v) : qe_xdr_val(&m, v)) && m.at_end();
      EXPECT_EQ(ok, c.ok) << c.what << (reference ? " (primitive form)" : "");
      // Releases whatever a refused decode left in the value, then the value itself.
      qe_xdr_free(qe_xdr_val_filter, v);
    }
  }
}

}  // namespace
