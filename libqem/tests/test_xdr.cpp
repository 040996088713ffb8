// XDR filters against byte vectors worked out by hand from RFC 4506, round
// trips of object lists on the memory stream, and hostile streams.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../libqeb/tests/deep_value.h"
#include "kbprint.h"
#include "qe_usage.h"
#include "qe_xdr.h"
#include "xdr_memstream.h"

namespace {

using qebtest::deep_value;
using xdrtest::hex;
using xdrtest::MemStream;
using xdrtest::nested;
using xdrtest::to_hex;

// Reading along: 0000000c is the length 12 of "authsvc_port", which fills three units and needs no
// padding, and 00000001 00002382 near the end is the integer type followed by 9090.
const char kWorkedExample[] =
    "00000000 00000001 00000001 0000000c 61757468 7376635f 706f7274 00000001 00000001 00000001 00000001 00002382 "
    "00000000 00000000";

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns one. On failure the caller still compares whatever was written.
std::string encode_obj(qe_obj_t *obj) {
  MemStream m = MemStream::encoder();
  EXPECT_TRUE(qe_obj_xdr_encode(&m, obj));
  return to_hex(m.out);
}

std::string encode_val(qe_val_t *v) {
  MemStream m = MemStream::encoder();
  EXPECT_TRUE(qe_xdr_val(&m, v));
  return to_hex(m.out);
}

// A decoded value, or NULL; the whole input must be used.
qe_val_t *decode_val(const std::string &bytes) {
  const std::vector<uint8_t> in = hex(bytes);
  MemStream m = MemStream::decoder(in);
  // Zeroed heap memory, since the decoder looks at what a value already holds and qe_xdr_free
  // later releases the block itself.
  auto *v = static_cast<qe_val_t *>(std::calloc(1, sizeof(qe_val_t)));
  if (!qe_xdr_val(&m, v) || !m.at_end()) {
    // A failed decode may leave a partly filled value, and a complete one with bytes left over
    // counts as failure too; either way it is released here and the caller sees only null.
    qe_xdr_free(qe_xdr_val_filter, v);
    return nullptr;
  }
  return v;
}

TEST(XdrTest, WorkedExampleBothWays) {
  qe_obj_t *obj = nullptr;
  ASSERT_TRUE(qe_obj_new(__FILE__, __LINE__, &obj));
  ASSERT_TRUE(qe_obj_set_int(obj, "authsvc_port", 9090));
  EXPECT_EQ(encode_obj(obj), kWorkedExample);

  const std::vector<uint8_t> in = hex(kWorkedExample);
  // The example has fourteen units of four bytes, 14 * 4 = 56.
  ASSERT_EQ(in.size(), 56u);
  MemStream m = MemStream::decoder(in);
  qe_obj_t *back = nullptr;
  ASSERT_TRUE(qe_obj_xdr_decode(&m, &back));
  EXPECT_TRUE(m.at_end());
  EXPECT_EQ(back->meta, nullptr);
  EXPECT_EQ(qe_obj_get_int(back, "authsvc_port"), 9090);
  EXPECT_TRUE(qe_obj_equal(obj, back));
  qe_obj_free(back);
  qe_obj_free(obj);
}

// A string is its length followed by its bytes, padded with zeros to a multiple of four: "ab"
// takes 4 + 2 + 2 bytes. NULL is written like the empty string, so the difference between them
// does not survive a round trip.
TEST(XdrTest, StringsOfLengthZeroToFour) {
  struct Case {
    const char *text;
    const char *bytes;
  } cases[] = {
      {"", "00000000"},
      {"a", "00000001 61000000"},
      {"ab", "00000002 61620000"},
      {"abc", "00000003 61626300"},
      {"abcd", "00000004 61626364"},
      {"qeerror", "00000007 71656572 726f7200"},
      {nullptr, "00000000"},
  };
  for (const Case &c : cases) {
    MemStream enc = MemStream::encoder();
    // The filter takes a char ** because the same parameter is an output when decoding; encoding
    // only reads the literal.
    char *text = const_cast<char *>(c.text);
    ASSERT_TRUE(qe_xdr_string(&enc, &text, 100));
    EXPECT_EQ(to_hex(enc.out), c.bytes) << (c.text ? c.text : "NULL");

    const std::vector<uint8_t> in = hex(c.bytes);
    MemStream dec = MemStream::decoder(in);
    char *back = nullptr;
    ASSERT_TRUE(qe_xdr_string_any(&dec, &back));
    ASSERT_NE(back, nullptr);  // also for the empty string
    EXPECT_STREQ(back, c.text ? c.text : "");
    EXPECT_TRUE(dec.at_end());
    // The free direction consumes no input, so a stream over no bytes is enough. It releases the
    // string and clears the pointer.
    MemStream fr = MemStream::decoder(nullptr, 0);
    fr.op = QE_XDR_FREE;
    EXPECT_TRUE(qe_xdr_string_any(&fr, &back));
    EXPECT_EQ(back, nullptr);
  }
  // Over the limit in either direction.
  MemStream enc = MemStream::encoder();
  char *text = const_cast<char *>("abcd");
  // The text has four characters and the limit is 3, so encoding is refused just as decoding is
  // below.
  EXPECT_FALSE(qe_xdr_string(&enc, &text, 3));
  const std::vector<uint8_t> in = hex("00000004 61626364");
  MemStream dec = MemStream::decoder(in);
  char *back = nullptr;
  EXPECT_FALSE(qe_xdr_string(&dec, &back, 3));
  // The refusal comes without leaving an allocated string, so there is nothing for the caller to
  // free.
  EXPECT_EQ(back, nullptr);
}

// A value of every type: its bytes, decoding them back, and re-encoding.
TEST(XdrTest, EveryValueType) {
  qe_attrlist_t *nested = nullptr;
  ASSERT_TRUE(qe_attrlist_set_int(&nested, "a", 1));
  // Five bytes take two units when encoded: 01020304 and then 05 with three zero bytes of padding.
  const uint8_t opaque[] = {1, 2, 3, 4, 5};
  struct Case {
    qe_val_t *value;
    const char *bytes;
  } cases[] = {
      {qe_val_make_int(9090), "00000001 00002382"},
      {qe_val_make_int(-1), "00000001 ffffffff"},
      {qe_val_make_ulong(0x0102030405060708ull), "00000002 01020304 05060708"},
      {qe_val_make_float(1.0f), "00000003 3f800000"},
      {qe_val_make_double(1.0), "00000004 3ff00000 00000000"},
      {qe_val_make_boolean(1), "00000005 00000001"},
      {qe_val_make_string("abc"), "00000006 00000003 61626300"},
      {qe_val_make_opaque(opaque, 5), "00000007 00000005 01020304 05000000"},
      {qe_val_make_ref_text("ab"), "00000008 00000003 61620000 00000002"},
      {qe_val_make_list(nested),
       "00000009 00000001 00000001 00000001 61000000 00000001 00000001 00000001 00000001 00000001 00000000 "
       "00000000"},
      {qe_val_make_time(-2), "0000000a ffffffff fffffffe"},
      {qe_val_make_uint(0xfffffffeu), "0000000b fffffffe"},
  };
  // Each vector starts with the type number. Eight-byte payloads go out high half first, so the
  // time -2 becomes ffffffff fffffffe. The ref text "ab" has length 3 because its NUL is counted,
  // and its kind, 2, follows the padded text.
  for (const Case &c : cases) {
    ASSERT_NE(c.value, nullptr);
    EXPECT_EQ(encode_val(c.value), c.bytes);
    qe_val_t *back = decode_val(c.bytes);
    ASSERT_NE(back, nullptr) << c.bytes;
    EXPECT_TRUE(qe_val_equal(c.value, back)) << c.bytes;
    // Encoding the decoded value again must give the same bytes, which also catches a difference
    // that qe_val_equal might not look at.
    EXPECT_EQ(encode_val(back), c.bytes);
    qe_val_free(back);
    qe_val_free(c.value);
  }
  qe_attrlist_free(nested);
}

TEST(XdrTest, LenientUnitsAndInvalidTypes) {
  // Any non-zero unit is true or present.
  qe_val_t *b = decode_val("00000005 00000002");
  ASSERT_NE(b, nullptr);
  // The unit 2 is stored as 1, so later comparisons with other true values hold.
  EXPECT_EQ(b->v.i, 1);
  qe_val_free(b);
  // Three units: 2 marks the value as present, 5 is the boolean type and 7 is the payload, which
  // is reduced to 1.
  const std::vector<uint8_t> in = hex("00000002 00000005 00000007");
  MemStream dec = MemStream::decoder(in);
  qe_val_t *v = nullptr;
  ASSERT_TRUE(qe_xdr_val_opt(&dec, &v));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->v.i, 1);
  qe_xdr_free(qe_xdr_val_filter, v);

  // Types 0 and 12 fail in every direction.
  for (const char *bytes : {"00000000 00000001", "0000000c 00000001"}) EXPECT_EQ(decode_val(bytes), nullptr) << bytes;
  // The two numbers sit just outside the valid range of 1 to 11. The free direction has to refuse
  // them as well, since it cannot know what such a payload would own.
  for (qe_type_t type : {0, 12}) {
    qe_val_t bad{};
    bad.type = type;
    MemStream enc = MemStream::encoder();
    EXPECT_FALSE(qe_xdr_val(&enc, &bad));
    MemStream fr = MemStream::decoder(nullptr, 0);
    fr.op = QE_XDR_FREE;
    EXPECT_FALSE(qe_xdr_val(&fr, &bad));
  }
}

TEST(XdrTest, IntegerConversions) {
  // One bit pattern is read through four filters: 0xfffffff6 is 4294967286 unsigned and -10
  // signed.
  const std::vector<uint8_t> top = hex("fffffff6");
  {
    MemStream dec = MemStream::decoder(top);
    unsigned long ul = 0;
    ASSERT_TRUE(qe_xdr_ulong(&dec, &ul));
    // The wider unsigned long must be filled without sign extension, so its upper half stays zero.
    EXPECT_EQ(ul, 0xfffffff6ul);
  }
  {
    MemStream dec = MemStream::decoder(top);
    long l = 0;
    ASSERT_TRUE(qe_xdr_long32(&dec, &l));
    EXPECT_EQ(l, -10);
  }
  {
    MemStream dec = MemStream::decoder(top);
    short s = 0;
    ASSERT_TRUE(qe_xdr_short(&dec, &s));
    EXPECT_EQ(s, -10);
  }
  {
    MemStream dec = MemStream::decoder(top);
    char c = 0;
    ASSERT_TRUE(qe_xdr_char(&dec, &c));
    // Whether plain char is signed depends on the platform, so the expected value is cast to char
    // as well, not written as -10.
    EXPECT_EQ(c, static_cast<char>(0xf6));
  }
  MemStream enc = MemStream::encoder();
  short s = -2;
  unsigned short us = 0xfffe;
  char c = -3;
  long l = 0x1234567890l;  // only the low 32 bits go out
  int flag = 5;
  ASSERT_TRUE(qe_xdr_short(&enc, &s) && qe_xdr_ushort(&enc, &us) && qe_xdr_char(&enc, &c) && qe_xdr_long32(&enc, &l) &&
              qe_xdr_bool(&enc, &flag));
  // Signed types are sign-extended to a unit and unsigned ones are zero-extended: the short -2
  // gives fffffffe, while the unsigned short 0xfffe gives 0000fffe. The flag 5 goes out as 1.
  EXPECT_EQ(to_hex(enc.out), "fffffffe 0000fffe fffffffd 34567890 00000001");
  // Other directions do nothing and succeed.
  MemStream odd = MemStream::encoder();
  // A number chosen to match none of the encode, decode and free operations.
  odd.op = 7;
  int32_t i = 0;
  EXPECT_TRUE(qe_xdr_int(&odd, &i));
  EXPECT_TRUE(odd.out.empty());
}

TEST(XdrTest, BytesOpaqueAndCallerBuffers) {
  // An empty counted run leaves the data pointer alone.
  const std::vector<uint8_t> empty = hex("00000000");
  MemStream dec = MemStream::decoder(empty);
  char marker = 'm';
  char *data = &marker;
  // Starts at 9 so that the 0 read from the stream is seen to be stored.
  unsigned len = 9;
  ASSERT_TRUE(qe_xdr_bytes(&dec, &data, &len, 10));
  EXPECT_EQ(len, 0u);
  // Nothing was allocated for zero bytes, so a caller must not take a non-null pointer here as
  // memory to free.
  EXPECT_EQ(data, &marker);

  // Into a caller's buffer only with a real limit.
  const std::vector<uint8_t> abc = hex("00000003 61626300");
  char buf[8] = {};
  char *p = buf;
  MemStream d1 = MemStream::decoder(abc);
  // A pointer that is already set makes the decoder write into that storage. The limit 7 leaves
  // room for the terminating NUL in the eight-byte buffer.
  ASSERT_TRUE(qe_xdr_string(&d1, &p, 7));
  EXPECT_STREQ(buf, "abc");
  MemStream d2 = MemStream::decoder(abc);
  // Without a limit the filter cannot know how large the caller's buffer is, so it refuses to
  // write into it.
  EXPECT_FALSE(qe_xdr_string_any(&d2, &p));
  MemStream d3 = MemStream::decoder(abc);
  // The largest unsigned value is treated as no limit at all, so it is refused for the same
  // reason.
  EXPECT_FALSE(qe_xdr_string(&d3, &p, static_cast<unsigned>(-1)));
  MemStream d4 = MemStream::decoder(abc);
  len = 0;
  EXPECT_FALSE(qe_xdr_bytes(&d4, &p, &len, static_cast<unsigned>(-1)));
  MemStream d5 = MemStream::decoder(abc);
  ASSERT_TRUE(qe_xdr_bytes(&d5, &p, &len, 7));
  EXPECT_EQ(len, 3u);
  // Three bytes are counted but four are consumed: the padding has to be skipped or the next item
  // would be read out of step.
  EXPECT_TRUE(d5.at_end());

  // Fixed-length opaque with and without padding.
  MemStream enc = MemStream::encoder();
  char five[5] = {1, 2, 3, 4, 5};
  char id[20];
  for (int i = 0; i < 20; ++i) id[i] = static_cast<char>(i);
  // Five bytes are padded to eight and twenty need no padding. A zero length writes nothing, so
  // the null pointer is never read.
  ASSERT_TRUE(qe_xdr_opaque(&enc, five, 5) && qe_xdr_opaque20(&enc, id) && qe_xdr_opaque(&enc, nullptr, 0));
  EXPECT_EQ(enc.out.size(), 8u + 20u);
  MemStream back = MemStream::decoder(enc.out);
  char five2[5], id2[20];
  // The id is written with one 20-byte filter and read with the other, which shows that they share
  // a format.
  ASSERT_TRUE(qe_xdr_opaque(&back, five2, 5) && qe_xdr_opaque20b(&back, id2));
  EXPECT_EQ(std::memcmp(five, five2, 5), 0);
  EXPECT_EQ(std::memcmp(id, id2, 20), 0);
  EXPECT_TRUE(back.at_end());
}

TEST(XdrTest, OptionalReferenceAndUnion) {
  // An absent optional decoded into a set pointer clears it (and frees nothing).
  int32_t kept = 4;
  // Points at a stack variable, so any attempt to free the old target would be an error the run
  // can notice.
  void *p = &kept;
  const std::vector<uint8_t> absent = hex("00000000");
  MemStream dec = MemStream::decoder(absent);
  // A lambda without captures converts to the plain function pointer the filters take, and the
  // wrapper restores the type lost in the void *.
  const qe_xdr_filter int_filter = [](qe_xdr_stream *x, void *o) { return qe_xdr_int(x, static_cast<int32_t *>(o)); };
  ASSERT_TRUE(qe_xdr_optional(&dec, &p, sizeof(int32_t), int_filter));
  EXPECT_EQ(p, nullptr);

  // A reference has no presence unit and is allocated when decoding.
  const std::vector<uint8_t> seven = hex("00000007");
  MemStream d2 = MemStream::decoder(seven);
  void *ref = nullptr;
  // All four bytes are the integer itself. An optional would have taken the 7 as its presence mark
  // and then run out of input.
  ASSERT_TRUE(qe_xdr_reference(&d2, &ref, sizeof(int32_t), int_filter));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(*static_cast<int32_t *>(ref), 7);
  MemStream fr = MemStream::decoder(nullptr, 0);
  fr.op = QE_XDR_FREE;
  ASSERT_TRUE(qe_xdr_reference(&fr, &ref, sizeof(int32_t), int_filter));
  EXPECT_EQ(ref, nullptr);

  // The entry with the null filter ends the table. Discriminant 1 reads an integer and 2 reads
  // nothing further. 3 matches no arm, so it fails unless a default filter is given, which then
  // reads the 9.
  const qe_xdr_arm arms[] = {{1, int_filter}, {2, qe_xdr_void}, {0, nullptr}};
  struct Case {
    const char *bytes;
    bool with_default;
    int ok;
  } cases[] = {
      {"00000001 00000009", false, 1},
      {"00000002", false, 1},
      {"00000003", false, 0},
      {"00000003 00000009", true, 1},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> in = hex(c.bytes);
    MemStream u = MemStream::decoder(in);
    int disc = 0;
    int32_t arm = 0;
    EXPECT_EQ(qe_xdr_union(&u, &disc, &arm, arms, c.with_default ? int_filter : nullptr), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_TRUE(u.at_end()) << c.bytes;
    }
  }
}

// Each value is a presence unit, a type and a payload, followed by a unit that says whether
// another node comes. Three values therefore take 3 * 3 + 3 = 12 units, the last one being 0.
TEST(XdrTest, ListOfThreeValuesAndItsFree) {
  qe_vallist_t *list = qe_vallist_build(qe_val_make_int(1), qe_val_make_int(2), qe_val_make_int(3), nullptr);
  MemStream enc = MemStream::encoder();
  ASSERT_TRUE(qe_xdr_vallist(&enc, list));
  EXPECT_EQ(to_hex(enc.out),
            "00000001 00000001 00000001 00000001 00000001 00000001 00000002 00000001 00000001 00000001 00000003 "
            "00000000");
  MemStream dec = MemStream::decoder(enc.out);
  // The caller supplies the first node, zeroed, and the decoder allocates only the nodes after it.
  auto *first = static_cast<qe_vallist_t *>(std::calloc(1, sizeof(qe_list_t)));
  ASSERT_TRUE(qe_xdr_vallist(&dec, first));
  EXPECT_TRUE(qe_vallist_equal(list, first));
  EXPECT_EQ(qe_vallist_count(first), 3u);
  // The free direction releases the values and the second and third nodes.
  qe_xdr_free(reinterpret_cast<qe_xdr_filter>(
                  +[](qe_xdr_stream *x, void *l) { return qe_xdr_vallist(x, static_cast<qe_vallist_t *>(l)); }),
              first);
  qe_vallist_free(list);

  // An empty list: presence 0 and continuation 0.
  qe_vallist_t *none = qe_vallist_new();
  // Encoding an empty list still writes both units, so the decoder needs no special case to know
  // where it ends.
  MemStream e2 = MemStream::encoder();
  ASSERT_TRUE(qe_xdr_vallist(&e2, none));
  EXPECT_EQ(to_hex(e2.out), "00000000 00000000");
  qe_vallist_free(none);
}

// Records the object model made (names and texts in the records' own
// blocks among them) are released by the free direction of the filters.
TEST(XdrTest, ModelBuiltRecordsFreeThroughTheFilters) {
  // This text lies inside the value's own allocation, so the free direction must not release it
  // separately.
  qe_xdr_free(qe_xdr_val_filter, qe_val_make_string("in the value's block"));
  // The opposite case: the text comes from strdup and has to be freed as well as the value. The
  // filter must tell the two cases apart.
  qe_val_t *taken = qe_val_alloc();
  taken->type = QE_TYPE_STRING;
  taken->v.s = strdup("set apart");
  qe_xdr_free(qe_xdr_val_filter, taken);

  qe_attr_t *attr = nullptr;
  ASSERT_TRUE(qe_attr_create(&attr, "name_in_block", QE_TYPE_STRING, "text", 0));
  qe_xdr_free(reinterpret_cast<qe_xdr_filter>(
                  +[](qe_xdr_stream *x, void *a) { return qe_xdr_attr(x, static_cast<qe_attr_t *>(a)); }),
              attr);
  // The name starts out within the record. The longer one set next does not fit there, so the
  // filter must release a separate name.
  qe_attr_t *renamed = qe_attr_new_named("short", 5, QE_TYPE_INT);
  ASSERT_TRUE(qe_attr_set_name(renamed, "a longer name set apart"));
  qe_xdr_free(reinterpret_cast<qe_xdr_filter>(
                  +[](qe_xdr_stream *x, void *a) { return qe_xdr_attr(x, static_cast<qe_attr_t *>(a)); }),
              renamed);

  qe_attrlist_t *inner = nullptr;
  qe_attrlist_set_string(&inner, "deep", "x");
  qe_attrlist_t *outer = nullptr;
  qe_attrlist_set_string(&outer, "top", "y");
  qe_attrlist_add_list(&outer, "inner", inner);
  // inner is released before outer is walked, so the free direction below must not depend on it.
  qe_attrlist_free(inner);
  qe_xdr_free(qe_xdr_attrlist_filter, outer);
}

// Objects holding every type, nested lists and a meta list.
qe_objlist_t *sample_list(int count) {
  qe_objlist_t *list = qe_objlist_new();
  const uint8_t bytes[] = {0, 1, 2};
  for (int i = 0; i < count; ++i) {
    qe_obj_t *obj = nullptr;
    qe_obj_new(__FILE__, __LINE__, &obj);
    qe_obj_set_string(obj, "object_type", "sample");
    // The index makes the objects differ, so that lost or reordered ones show up when lists are
    // compared.
    qe_obj_set_int(obj, "n", i);
    qe_obj_add_value(obj, "s", QE_TYPE_STRING, "one", 0);
    // A second value under the same name gives "s" two values, which makes the value list inside
    // an attribute go beyond one node.
    qe_obj_add_value(obj, "s", QE_TYPE_STRING, "two", 0);
    qe_obj_set_opaque(obj, "o", bytes, 3);
    qe_obj_set_ref(obj, "r", "ref-text");
    // Gives 0, -5 and -10 for three objects, so negative times are covered from the second object
    // on.
    qe_obj_set_time(obj, "t", -5 * i);
    const double d = 0.5 + i;
    qe_obj_set_value(obj, "d", QE_TYPE_DOUBLE, &d, 0);
    qe_attrlist_t *inner = nullptr;
    qe_attrlist_set_string(&inner, "deep", "x");
    qe_attrlist_t *outer = nullptr;
    qe_attrlist_add_list(&outer, "inner", inner);
    qe_obj_set_list(obj, "outer", outer);
    qe_attrlist_free(inner);
    qe_attrlist_free(outer);
    // Fills the meta list, which the worked example leaves empty, so that its part of the format
    // is exercised too.
    qe_obj_set_meta_string(obj, "name", "m");
    // From here the list owns the object; releasing the list releases it.
    qe_objlist_append(&list, obj);
  }
  return list;
}

std::vector<uint8_t> encode_list(qe_objlist_t *list) {
  MemStream enc = MemStream::encoder();
  EXPECT_TRUE(qe_objlist_xdr_encode(&enc, list));
  return enc.out;
}

TEST(XdrTest, ObjectListRoundTrip) {
  qe_objlist_t *list = sample_list(3);
  const std::vector<uint8_t> bytes = encode_list(list);
  MemStream dec = MemStream::decoder(bytes);
  qe_objlist_t *back = qe_objlist_new();  // freed by the decode call
  ASSERT_TRUE(qe_objlist_xdr_decode(&dec, &back));
  EXPECT_TRUE(dec.at_end());
  EXPECT_TRUE(qe_objlist_equal(list, back));
  qe_obj_t *first = nullptr;
  ASSERT_TRUE(qe_objlist_first(back, &first));
  qe_attr_t *meta = nullptr;
  EXPECT_TRUE(qe_obj_find_meta(first, &meta, "name"));
  // Decoding and encoding again must reproduce the stream byte for byte.
  EXPECT_EQ(encode_list(back), bytes);
  qe_objlist_free(back);

  // Wrong directions are refused.
  MemStream enc = MemStream::encoder();
  qe_objlist_t *none = nullptr;
  // The direction is checked before anything is done, so the null list is not touched.
  EXPECT_FALSE(qe_objlist_xdr_decode(&enc, &none));
  MemStream d2 = MemStream::decoder(bytes);
  EXPECT_FALSE(qe_objlist_xdr_encode(&d2, list));
  EXPECT_FALSE(qe_obj_xdr_encode(&enc, nullptr));
  qe_objlist_free(list);

  // The records that carry objects.
  qe_xdr_objlistrec_t rec{7, 2, 3, nullptr, sample_list(2)};
  // The initialiser order is number, op, status, obj and list. obj is null here to show that an
  // absent object stays absent.
  MemStream e3 = MemStream::encoder();
  ASSERT_TRUE(qe_xdr_objlistrec(&e3, &rec));
  MemStream d3 = MemStream::decoder(e3.out);
  auto *got = static_cast<qe_xdr_objlistrec_t *>(std::calloc(1, sizeof(qe_xdr_objlistrec_t)));
  ASSERT_TRUE(qe_xdr_objlistrec(&d3, got));
  EXPECT_EQ(got->number, 7);
  EXPECT_EQ(got->op, 2);
  EXPECT_EQ(got->status, 3);
  EXPECT_EQ(got->obj, nullptr);
  EXPECT_TRUE(qe_objlist_equal(rec.list, got->list));
  qe_xdr_free(reinterpret_cast<qe_xdr_filter>(+[](qe_xdr_stream *x, void *r) {
                return qe_xdr_objlistrec(x, static_cast<qe_xdr_objlistrec_t *>(r));
              }),
              got);
  // rec itself is on the stack, so only its list may be freed.
  qe_objlist_free(rec.list);

  qe_xdr_objrec_t orec{const_cast<char *>("rec"), 1, 2, nullptr};
  qe_obj_new(__FILE__, __LINE__, &orec.obj);
  qe_obj_set_int(orec.obj, "k", 3);
  MemStream e4 = MemStream::encoder();
  ASSERT_TRUE(qe_xdr_objrec(&e4, &orec));
  MemStream d4 = MemStream::decoder(e4.out);
  // Zeroed so that the decoder finds no old pointers and allocates the name and the object itself.
  qe_xdr_objrec_t back4{};
  ASSERT_TRUE(qe_xdr_objrec(&d4, &back4));
  EXPECT_STREQ(back4.name, "rec");
  EXPECT_TRUE(qe_obj_equal(orec.obj, back4.obj));
  qe_xdr_free_contents(reinterpret_cast<qe_xdr_filter>(+[](qe_xdr_stream *x, void *r) {
                         return qe_xdr_objrec(x, static_cast<qe_xdr_objrec_t *>(r));
                       }),
                       &back4);
  // qe_xdr_free_contents releases what the record holds but not the record, which lives on the
  // stack, and the cleared pointers leave nothing to free twice.
  EXPECT_EQ(back4.name, nullptr);
  EXPECT_EQ(back4.obj, nullptr);
  // Only the object is released by hand. The name in orec is a string literal, so that record must
  // not go through the free filter.
  qe_obj_free(orec.obj);
}

// A decoded object is recorded in the live-object table after decoding.
TEST(XdrTest, DecodedObjectIsRecorded) {
  // Both settings are global to the process, so they are saved here and put back at the end for
  // the tests that follow.
  const int saved = qe_usage_level.load();
  const int debug = Debug.load();
  // With usage level and debugging at 0 the object is still entered in the table, but its meta
  // list must stay empty.
  qe_set_usage_level(0);
  Debug = 0;
  const std::vector<uint8_t> in = hex(kWorkedExample);
  MemStream m = MemStream::decoder(in);
  qe_obj_t *obj = nullptr;
  ASSERT_TRUE(qe_obj_xdr_decode(&m, &obj));
  const char *file = nullptr;
  int line = 0;
  // The place is looked up by the object's address, so it must be asked for before the object is
  // freed.
  EXPECT_EQ(qe_obj_usage_where(obj, &file, &line), 1);
  EXPECT_EQ(obj->meta, nullptr);  // nothing recorded into the object itself
  qe_obj_free(obj);
  qe_set_usage_level(saved);
  Debug = debug;
}

// Every cut of a valid stream fails and leaves a structure that the object
// model frees completely.
TEST(XdrTest, TruncatedStreamsFail) {
  qe_objlist_t *list = sample_list(2);
  const std::vector<uint8_t> bytes = encode_list(list);
  qe_objlist_free(list);
  // The loop stops one byte short of the full length, because the complete stream would decode.
  // Cut 0 is an empty input.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    MemStream dec = MemStream::decoder(bytes.data(), cut);
    qe_objlist_t *back = nullptr;
    EXPECT_FALSE(qe_objlist_xdr_decode(&dec, &back)) << cut;
    // Depending on the cut, back is null or a partly built list, and freeing it must succeed in
    // both cases.
    EXPECT_TRUE(qe_objlist_free(back)) << cut;
  }
}

TEST(XdrTest, HostileStreamsAreRefused) {
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"string length above the no-limit mark", "00000006 fffffffc 61626364"},
      {"string length above the decode cap", "00000006 7fffffff 61626364"},
      {"opaque length above the decode cap", "00000007 10000000 61626364"},
      {"string that ends early", "00000006 00100000 61626364"},
      {"ref text without its NUL", "00000008 00000002 61620000 00000002"},
      {"empty ref text", "00000008 00000000 00000002"},
      {"list nested too deeply", "00000009 00000001 " + nested(QE_XDR_MAX_DEPTH)},
      {"very deep nesting", "00000009 00000001 " + nested(5000)},
  };
  // Each stream must be refused before its claims are acted on. For example, the string that ends
  // early announces 0x00100000 bytes, 1 MiB, and delivers four.
  for (const Case &c : cases) EXPECT_EQ(decode_val(c.bytes), nullptr) << c.what;

  // A long run that does not arrive is read a chunk at a time, so memory
  // never runs ahead of the bytes.
  std::vector<uint8_t> claim = hex("03000000");  // 48 MiB, below the cap
  // Adds 200000 bytes of text after the length unit, far fewer than the 48 MiB it announces.
  claim.resize(claim.size() + 200000, 'x');
  MemStream m = MemStream::decoder(claim);
  char *text = nullptr;
  EXPECT_FALSE(qe_xdr_string_any(&m, &text));
  EXPECT_EQ(text, nullptr);
  // The stream remembers the largest single read asked of it. A decoder that requested the whole
  // announced length at once would exceed the chunk size here.
  EXPECT_LE(m.largest_get, size_t{QE_XDR_DECODE_CHUNK});
  EXPECT_GT(m.pos, 4u);  // it did read what was there

  // One level less than the limit decodes.
  qe_val_t *ok = decode_val("00000009 00000001 " + nested(QE_XDR_MAX_DEPTH - 1));
  // The prefix is itself a list and counts as a level, so one less is nested inside it to land
  // exactly on the limit.
  EXPECT_NE(ok, nullptr);
  qe_val_free(ok);
  // A ref of kind bytes needs no NUL.
  qe_val_t *raw = decode_val("00000008 00000002 61620000 00000001");
  ASSERT_NE(raw, nullptr);
  // The stored number is the length 2 and not the kind 1; the two differ in the input so they
  // cannot be confused.
  EXPECT_EQ(raw->v.u, 2u);
  qe_val_free(raw);
}

// A value decoded over one that is there with another type never reads the
// payload it holds as the new type's: a number is no list, and a text, list
// or data block there is refused as a text there is, the value left as it
// was for its owner. A text in the value's own block holds nothing apart.
TEST(XdrTest, ValueDecodedOverAnotherTypeReadsNothingThere) {
  // An empty node whose address is stored as a plain number in the first case. If the decoder
  // followed that number as a pointer it would write into this node.
  qe_list_t *decoy = static_cast<qe_list_t *>(std::calloc(1, sizeof(qe_list_t)));
  const std::string one_attr = "00000001 00000001 61000000 00000001 00000000 00000000";
  struct Case {
    const char *what;
    qe_val_t *there;
    std::string bytes;
    bool ok;
    qe_type_t type_after;
  } cases[] = {
      {"a number that reads as a list", qe_val_make_ulong(reinterpret_cast<uintptr_t>(decoy)),
       "00000009 00000001 " + one_attr, true, QE_TYPE_LIST},
      {"a text under a list", qe_val_alloc(), "00000009 00000001 " + one_attr, false, QE_TYPE_STRING},
      {"a data block under a string", qe_val_make_opaque("abc", 3), "00000006 00000002 61620000", false,
       QE_TYPE_OPAQUE},
      {"a list under an opaque", qe_val_new_list(nullptr), "00000007 00000000", false, QE_TYPE_LIST},
      {"a text in the value's block under an int", qe_val_new_text("inline", 6), "00000001 00000007", true,
       QE_TYPE_INT},
      {"a number under a string", qe_val_make_int(0x61), "00000006 00000002 61620000", true, QE_TYPE_STRING},
  };
  qe_attrlist_t *inner = nullptr;
  qe_attrlist_set_string(&inner, "deep", "x");
  // The value was made empty in the table, so its type and separately allocated text are filled in
  // here, before the decoder sees it.
  cases[1].there->type = QE_TYPE_STRING;
  cases[1].there->v.s = strdup("set apart");
  // Hands inner over to the value, so it is released with that value in the loop and must not be
  // freed again.
  cases[3].there->v.list = inner;
  for (const Case &c : cases) {
    const std::vector<uint8_t> in = hex(c.bytes);
    MemStream m = MemStream::decoder(in);
    EXPECT_EQ(qe_xdr_val(&m, c.there) != 0, c.ok) << c.what;
    // After a refusal the old type must still be in place, or the owner would later free the
    // payload as something it is not.
    EXPECT_EQ(c.there->type, c.type_after) << c.what;
    // Runs after accepted and refused cases alike, which works because either outcome leaves a
    // value that is consistent with its type.
    qe_xdr_free(qe_xdr_val_filter, c.there);
  }
  // Both fields are still null, so the decoder did not use the number as a list.
  EXPECT_EQ(decoy->item, nullptr);
  EXPECT_EQ(decoy->next, nullptr);
  // The value held only the address as a number and never owned the node, so it is released here.
  std::free(decoy);
}

TEST(XdrTest, EncodingStopsWhereDecodingWould) {
  // As deep as the decoder reads: both ways, and freed by the free stream.
  qe_val_t *deepest = deep_value(QE_XDR_MAX_DEPTH);
  // encode_val and decode_val apply the same limit, so a value exactly at QE_XDR_MAX_DEPTH must
  // pass through both.
  const std::string bytes = encode_val(deepest);
  qe_val_t *back = decode_val(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(qe_val_equal(back, deepest));
  // The decoded copy is released by the filters and the original by the model, so both ways of
  // freeing are tried at full depth.
  qe_xdr_free(qe_xdr_val_filter, back);
  qe_val_free(deepest);

  // The first depth is one level past the limit. The second is far past it, where walking the
  // whole value by recursion before refusing could exhaust the stack.
  for (int depth : {QE_XDR_MAX_DEPTH + 1, 50000}) {
    qe_val_t *v = deep_value(depth);
    MemStream m = MemStream::encoder();
    EXPECT_FALSE(qe_xdr_val(&m, v)) << depth;
    // The model sets no such limit on freeing: a value too deep to encode must still be released
    // completely.
    EXPECT_TRUE(qe_val_free(v));
  }
}

}  // namespace
