// Values, attributes and the three lists: node rules, copies, comparison,
// lookups, replace and merge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "deep_value.h"
#include "qeb.h"

namespace {

using qebtest::deep_value;

// Frees its list at scope end, so a failed ASSERT, which returns from the test at once, does not
// leak it. Each list must have just one such owner.
struct AttrList {
  qe_attrlist_t *l = nullptr;
  ~AttrList() { qe_attrlist_free(l); }
};

TEST(QeListTest, EmptyNodeRules) {
  qe_vallist_t *l = qe_vallist_new();
  // The count is of nodes, not of values: a new list is one node with a null item, which the first
  // append fills instead of adding a second.
  ASSERT_EQ(qe_vallist_count(l), 1u);
  ASSERT_TRUE(qe_vallist_append(&l, qe_val_make_int(1)));
  EXPECT_EQ(qe_vallist_count(l), 1u);
  qe_iter_t it{};
  qe_val_t *v = nullptr;
  ASSERT_TRUE(qe_vallist_next(l, &v, &it));
  EXPECT_EQ(qe_val_get_int(v), 1);
  EXPECT_FALSE(qe_vallist_next(l, &v, &it));
  // Reaching the end also clears v, so the last value is not left behind in it.
  EXPECT_EQ(v, nullptr);
  qe_vallist_free(l);

  // Prepend fills a lone empty node; with two nodes whose first is empty it
  // adds a new first node.
  l = qe_vallist_new();
  ASSERT_TRUE(qe_vallist_prepend(&l, qe_val_make_int(2)));
  EXPECT_EQ(qe_vallist_count(l), 1u);
  qe_vallist_free(l);
  l = qe_vallist_new();
  // Links two nodes by hand, the first of them empty. The prepend then gives 4, empty, 3, which is
  // three nodes.
  l->next = qe_vallist_new();
  l->next->item = qe_val_make_int(3);
  ASSERT_TRUE(qe_vallist_prepend(&l, qe_val_make_int(4)));
  EXPECT_EQ(qe_vallist_count(l), 3u);
  EXPECT_EQ(qe_val_get_int(static_cast<qe_val_t *>(l->item)), 4);
  qe_vallist_free(l);

  // Appending copies keeps the empty first node.
  qe_vallist_t *src = qe_vallist_build(qe_val_make_int(1), qe_val_make_int(2), nullptr);
  l = qe_vallist_new();
  ASSERT_TRUE(qe_vallist_append_copies(&l, src));
  EXPECT_EQ(qe_vallist_count(l), 3u);
  EXPECT_EQ(l->item, nullptr);
  int n = 0;
  // The walk passes over the empty first node, so three nodes give two values, 1 and 2, with the
  // sum 3.
  it = {};
  while (qe_vallist_next(l, &v, &it)) n += qe_val_get_int(v);
  EXPECT_EQ(n, 3);
  qe_vallist_free(l);

  // Copies of a list appended to itself: the source is read first.
  ASSERT_TRUE(qe_vallist_append_copies(&src, src));
  // The two source nodes are read before anything is linked on, which gives 2 + 2 nodes; reading
  // while appending would keep finding new ones.
  EXPECT_EQ(qe_vallist_count(src), 4u);
  qe_vallist_free(src);

  // With nothing before the terminating null the result is still one empty node, not a null list.
  qe_vallist_t *empty = qe_vallist_build(nullptr);
  EXPECT_EQ(qe_vallist_count(empty), 1u);
  it = {};
  EXPECT_FALSE(qe_vallist_next(empty, &v, &it));
  qe_vallist_free(empty);
}

TEST(QeListTest, RemoveByIdentityReverseConcat) {
  qe_vallist_t *l = qe_vallist_build(qe_val_make_int(1), qe_val_make_int(2), qe_val_make_int(3), nullptr);
  // Equal in value to the second item but at another address, so its refusal shows that removal
  // goes by pointer.
  qe_val_t *twin = qe_val_make_int(2);
  EXPECT_FALSE(qe_vallist_remove(&l, twin));
  EXPECT_TRUE(qe_vallist_remove(&l, static_cast<qe_val_t *>(l->next->item)));
  EXPECT_EQ(qe_vallist_count(l), 2u);
  qe_val_t *first = static_cast<qe_val_t *>(l->item);
  // Detaching only unlinks the value. The caller owns it afterwards and frees it, unlike the
  // removal above.
  EXPECT_TRUE(qe_vallist_detach(&l, first));
  qe_val_free(first);
  qe_val_free(twin);
  // The nodes of the second list are taken over, so it is not freed separately. 3 followed by 7, 8
  // reads 8, 7, 3 once reversed.
  ASSERT_TRUE(qe_vallist_concat(&l, qe_vallist_build(qe_val_make_int(7), qe_val_make_int(8), nullptr)));
  ASSERT_TRUE(qe_vallist_reverse(&l));
  EXPECT_EQ(qe_val_get_int(static_cast<qe_val_t *>(l->item)), 8);
  EXPECT_EQ(qe_vallist_count(l), 3u);
  qe_vallist_free(l);
  qe_vallist_t *none = nullptr;
  EXPECT_FALSE(qe_vallist_reverse(&none));
}

TEST(QeListTest, MergeReplacesEqualAndInsertsInOrder) {
  // Builds a list whose first node stays empty, because the merge works on the nodes after it.
  // tail points at the link to fill next, which keeps the given order without searching for the
  // end.
  auto make = [](std::initializer_list<int> xs) {
    qe_vallist_t *l = qe_vallist_new();  // fixed leading node
    qe_list_t **tail = &l->next;
    for (int x : xs) {
      auto *n = qe_vallist_new();
      n->item = qe_val_make_int(x);
      *tail = n;
      tail = &n->next;
    }
    return l;
  };
  qe_vallist_t *src = make({1, 3, 6});
  qe_vallist_t *dst = make({2, 3, 5});
  qe_list_t *out = nullptr;
  auto cmp = [](const qe_list_t *a, const qe_list_t *b) {
    return qe_val_compare(static_cast<qe_val_t *>(a->item), static_cast<qe_val_t *>(b->item));
  };
  // Both lists must already be sorted by cmp. 1, 3, 6 merged into 2, 3, 5 gives 1, 2, 3, 5, 6 in
  // dst: the two 3s meet, one stays and the other goes to out.
  ASSERT_TRUE(qe_list_merge(src, dst, &out, cmp));
  std::string got;
  for (qe_list_t *n = dst->next; n; n = n->next)
    got += std::to_string(qe_val_get_int(static_cast<qe_val_t *>(n->item)));
  EXPECT_EQ(got, "12356");
  // The merge moves the source's nodes instead of copying them, so only its leading node is left
  // and the three frees below do not overlap.
  EXPECT_EQ(src->next, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(qe_val_get_int(static_cast<qe_val_t *>(out->item)), 3);
  EXPECT_EQ(out->next, nullptr);
  qe_vallist_free(src);
  qe_vallist_free(dst);
  qe_vallist_free(out);
}

TEST(QeValueTest, ConstructorsAndSizes) {
  struct Case {
    qe_type_t type;
    qe_val_t *value;
    uint32_t size;
  };
  qe_attrlist_t *nested = nullptr;
  qe_attrlist_append(&nested, qe_attr_new_int("a", 1));
  const unsigned char bytes[] = {0x0a, 0xff};
  // A string or text reference counts its terminating zero, so "abc" has size 4; an opaque has
  // exactly its byte count and a list has 0.
  Case cases[] = {
      {QE_TYPE_INT, qe_val_make_int(-1), 4},
      {QE_TYPE_ULONG, qe_val_make_ulong(~0ull), 8},
      {QE_TYPE_FLOAT, qe_val_make_float(1.5f), 4},
      {QE_TYPE_DOUBLE, qe_val_make_double(1.5), 8},
      {QE_TYPE_BOOLEAN, qe_val_make_boolean(7), 4},
      {QE_TYPE_STRING, qe_val_make_string("abc"), 4},
      {QE_TYPE_OPAQUE, qe_val_make_opaque(bytes, 2), 2},
      {QE_TYPE_REF, qe_val_make_ref_text("abc"), 4},
      {QE_TYPE_LIST, qe_val_make_list(nested), 0},
      {QE_TYPE_TIME, qe_val_make_time(-5), 8},
      {QE_TYPE_UINT, qe_val_make_uint(4294967295u), 4},
  };
  for (auto &c : cases) {
    ASSERT_NE(c.value, nullptr) << c.type;
    EXPECT_EQ(c.value->type, c.type);
    EXPECT_EQ(qe_val_size(c.value), c.size) << c.type;
    qe_val_t *copy = nullptr;
    ASSERT_TRUE(qe_val_copy(&copy, c.value)) << c.type;
    EXPECT_TRUE(qe_val_equal(copy, c.value)) << c.type;
    // Freeing the copy first and then the original shows that they share no memory.
    EXPECT_TRUE(qe_val_free(copy));
    EXPECT_TRUE(qe_val_free(c.value));
  }
  // The list value was made from a copy, so nested still belongs to the test.
  qe_attrlist_free(nested);

  // Opaque data needs a pointer and a length of at least 0. Length 0 makes an empty opaque value,
  // whereas a byte reference refuses it.
  EXPECT_EQ(qe_val_make_opaque(nullptr, 1), nullptr);
  EXPECT_EQ(qe_val_make_opaque(bytes, -1), nullptr);
  qe_val_t *empty = qe_val_make_opaque(bytes, 0);
  EXPECT_NE(empty, nullptr);
  qe_val_free(empty);
  EXPECT_EQ(qe_val_make_ref_bytes(bytes, 0), nullptr);
  EXPECT_EQ(qe_val_make_ref_text(nullptr), nullptr);
  // The text must come from the heap, since the value takes the buffer over and frees it later.
  // The caller's pointer is cleared so that it has nothing left to free.
  char *text = strdup("taken");
  qe_val_t *taken = qe_val_take_string(&text);
  EXPECT_EQ(text, nullptr);
  EXPECT_STREQ(qe_val_get_string(taken), "taken");
  qe_val_free(taken);

  // The record lives on the stack, so the free has to turn it down by its type before releasing
  // anything.
  qe_val_t bad{};
  bad.type = 12;
  EXPECT_FALSE(qe_val_free(&bad));
  qe_val_t *slot = nullptr;
  EXPECT_FALSE(qe_val_copy(&slot, &bad));
  qe_val_t *v = nullptr;
  EXPECT_FALSE(qe_val_create(&v, 0, "x", 0));
  EXPECT_EQ(v, nullptr);
}

// Records holding their text in their own block: a name or text set later,
// a copy into an existing value and every free leave the block's own text
// alone (the sanitizer builds catch a free of it).
TEST(QeValueTest, TextsInTheRecordsOwnBlock) {
  // Only the first 5 characters are taken and a zero is added, hence size 6.
  qe_val_t *v = qe_val_new_text("hello world", 5);
  EXPECT_EQ(v->type, QE_TYPE_STRING);
  EXPECT_STREQ(qe_val_get_string(v), "hello");
  EXPECT_EQ(qe_val_size(v), 6u);
  qe_val_t *same = qe_val_make_string("hello");
  EXPECT_TRUE(qe_val_equal(v, same));
  qe_val_t *copy = nullptr;
  ASSERT_TRUE(qe_val_copy(&copy, v));
  EXPECT_TRUE(qe_val_equal(copy, v));
  // Copied into the existing value: its text is replaced, and freed with it.
  qe_val_t *other = qe_val_make_string("a text longer than the record itself, set apart");
  ASSERT_TRUE(qe_val_copy(&v, other));
  EXPECT_STREQ(qe_val_get_string(v), qe_val_get_string(other));
  // Here copy already holds a text of its own in its block, and the new one has to take its place
  // without that block being freed.
  ASSERT_TRUE(qe_val_copy(&copy, same));
  EXPECT_STREQ(qe_val_get_string(copy), "hello");
  for (qe_val_t *x : {v, same, copy, other}) EXPECT_TRUE(qe_val_free(x));
  // A null text and an empty text stay distinct: the first reads back as null, the second as "".
  qe_val_t *none = qe_val_make_string(nullptr);
  EXPECT_EQ(qe_val_get_string(none), nullptr);
  EXPECT_TRUE(qe_val_free(none));
  qe_val_t *empty = qe_val_new_text("", 0);
  EXPECT_STREQ(qe_val_get_string(empty), "");
  EXPECT_TRUE(qe_val_free(empty));

  // Takes 4 characters of the given name and sets the type, but adds no value yet.
  qe_attr_t *a = qe_attr_new_named("portable", 4, QE_TYPE_STRING);
  EXPECT_STREQ(a->name, "port");
  EXPECT_EQ(a->values, nullptr);
  ASSERT_TRUE(qe_attr_add_string(a, "x"));
  qe_attr_t *b = qe_attr_copy(a);
  EXPECT_TRUE(qe_attr_equal(a, b));
  ASSERT_TRUE(qe_attr_set_name(a, "renamed"));
  EXPECT_STREQ(a->name, "renamed");
  // The first rename replaced a name inside the record's block; this one replaces a name set
  // later, which is the other case for releasing the old text.
  ASSERT_TRUE(qe_attr_set_name(a, "again"));
  EXPECT_STREQ(a->name, "again");
  EXPECT_FALSE(qe_attr_equal(a, b));
  EXPECT_TRUE(qe_attr_free(a));
  // The copy keeps its own name through both renames and the free of a.
  EXPECT_STREQ(b->name, "port");
  EXPECT_STREQ(qe_attr_get_string(b), "x");
  EXPECT_TRUE(qe_attr_free(b));
}

TEST(QeValueTest, CreateReadsDataByType) {
  const int32_t i = -3;
  // Only the top bit is set, so a detour through a signed or 32-bit type would change the value.
  const uint64_t ul = 1ull << 63;
  const float f = 2.5f;
  const int64_t t = -9;
  qe_val_t *v = nullptr;
  // Data is a pointer to a variable of the type's own width. The length is left at 0 for the
  // fixed-size types.
  ASSERT_TRUE(qe_val_create(&v, QE_TYPE_INT, &i, 0));
  EXPECT_EQ(v->v.i, -3);
  qe_val_free(v);
  ASSERT_TRUE(qe_val_create(&v, QE_TYPE_ULONG, &ul, 0));
  EXPECT_EQ(v->v.ul, ul);
  qe_val_free(v);
  ASSERT_TRUE(qe_val_create(&v, QE_TYPE_FLOAT, &f, 0));
  EXPECT_EQ(v->v.f, 2.5f);
  qe_val_free(v);
  ASSERT_TRUE(qe_val_create(&v, QE_TYPE_TIME, &t, 0));
  EXPECT_EQ(v->v.t, -9);
  qe_val_free(v);
  // Length 0 means text, so the size is worked out as 3 characters plus the zero. The explicit
  // length 4 below covers the same four bytes but marks the reference as bytes.
  ASSERT_TRUE(qe_val_create(&v, QE_TYPE_REF, "abc", 0));
  EXPECT_EQ(v->kind, QE_REF_TEXT);
  EXPECT_EQ(v->v.u, 4u);
  qe_val_t *bytes = nullptr;
  ASSERT_TRUE(qe_val_create(&bytes, QE_TYPE_REF, "abc", 4));
  EXPECT_EQ(bytes->kind, QE_REF_BYTES);
  EXPECT_TRUE(qe_val_equal(v, bytes));  // the kind is not compared
  EXPECT_NE(qe_val_get_ref(v), nullptr);
  qe_val_free(v);
  qe_val_free(bytes);

  int32_t out = 0;
  qe_val_t *n = qe_val_new_int(5);
  // Extraction wants the exact type: INT is not read as UINT, although both have 4 bytes.
  EXPECT_FALSE(qe_val_extract(n, QE_TYPE_UINT, &out));
  EXPECT_TRUE(qe_val_extract(n, QE_TYPE_INT, &out));
  EXPECT_EQ(out, 5);
  EXPECT_EQ(qe_val_get_string(n), nullptr);
  qe_val_free(n);
}

TEST(QeValueTest, Compare) {
  struct Case {
    qe_val_t *a, *b;
    int sign;
  };
  // The pairs catch shortcuts: 1.25 - 1.75 cut to an int would be 0, and 4000000000 or 1ull << 63
  // would turn negative if read as signed. A null string sorts before any text, and a shorter
  // opaque before a longer one that it begins. Values of different types give -1 whichever comes
  // first.
  Case cases[] = {
      {qe_val_make_float(1.25f), qe_val_make_float(1.75f), -1},
      {qe_val_make_int(-1), qe_val_make_int(1), -1},
      {qe_val_make_uint(4000000000u), qe_val_make_uint(1), 1},
      {qe_val_make_ulong(1ull << 63), qe_val_make_ulong(1), 1},
      {qe_val_make_string(nullptr), qe_val_make_string("a"), -1},
      {qe_val_make_string("b"), qe_val_make_string("a"), 1},
      {qe_val_make_opaque("ab", 2), qe_val_make_opaque("abc", 3), -1},
      {qe_val_make_int(1), qe_val_make_uint(1), -1},
      {qe_val_make_uint(1), qe_val_make_int(1), -1},
      {qe_val_make_time(5), qe_val_make_time(5), 0},
  };
  for (auto &c : cases) {
    const int r = qe_val_compare(c.a, c.b);
    // Reduces the result to -1, 0 or 1, as only its sign is checked.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    qe_val_free(c.a);
    qe_val_free(c.b);
  }
  qe_val_t *x = qe_val_make_int(0);
  EXPECT_LT(qe_val_compare(nullptr, x), 0);
  EXPECT_GT(qe_val_compare(x, nullptr), 0);
  EXPECT_EQ(qe_val_compare(nullptr, nullptr), 0);
  qe_val_free(x);
}

TEST(QeAttrTest, CompareTypesAndNames) {
  const int32_t one = 1;
  qe_attr_t *i = qe_attr_new("n", QE_TYPE_INT, &one, 0);
  qe_attr_t *u = qe_attr_new("n", QE_TYPE_UINT, &one, 0);
  // Differing types give -1 in both directions, so the result tells them apart but is no order to
  // sort mixed types by.
  EXPECT_EQ(qe_attr_compare(i, u), -1);
  EXPECT_EQ(qe_attr_compare(u, i), -1);
  qe_attr_t *upper = qe_attr_new("N", QE_TYPE_INT, &one, 0);
  // Names are compared with case here, while the lookup in an attribute list ignores it.
  EXPECT_NE(qe_attr_compare(i, upper), 0);
  qe_attr_free(i);
  qe_attr_free(u);
  qe_attr_free(upper);
}

TEST(QeAttrTest, AddReplaceFind) {
  qe_attr_t *s = qe_attr_new_string("s", "abc");
  const int32_t seven = 7;
  // An attribute holds values of one type. A value of another type is refused, and the refused
  // replacement must leave the old value in place.
  EXPECT_FALSE(qe_attr_add_value(s, QE_TYPE_INT, &seven, 0));
  EXPECT_FALSE(qe_attr_replace_value(s, QE_TYPE_INT, &seven, 0));
  EXPECT_STREQ(qe_attr_get_string(s), "abc");
  EXPECT_TRUE(qe_attr_add_string(s, "def"));
  EXPECT_TRUE(qe_attr_prepend_value(s, QE_TYPE_STRING, "first", 0));
  EXPECT_STREQ(qe_attr_get_string(s), "first");
  // The values are now first, abc, def; the string getter reads the front one.
  EXPECT_EQ(qe_vallist_count(s->values), 3u);
  // The last argument turns case folding on: with 0 "Abc" does not match "abc", with 1 it does.
  EXPECT_EQ(qe_attr_find_string(s, "Abc", 0), nullptr);
  EXPECT_NE(qe_attr_find_string(s, "Abc", 1), nullptr);
  EXPECT_NE(qe_attr_find_value(s, "def", 0), nullptr);
  EXPECT_EQ(qe_attr_find_value(s, "zzz", 0), nullptr);
  // Replacing with data that points into the attribute's own value.
  EXPECT_TRUE(qe_attr_replace_value(s, QE_TYPE_STRING, qe_attr_get_string(s), 0));
  EXPECT_STREQ(qe_attr_get_string(s), "first");
  // All three earlier values are gone. The new one had to be copied before they were freed, as its
  // text came from the first of them.
  EXPECT_EQ(qe_vallist_count(s->values), 1u);
  // Replacing with null fails and still empties the attribute, unlike the refusal for a wrong type
  // above.
  EXPECT_FALSE(qe_attr_replace_value(s, QE_TYPE_STRING, nullptr, 0));
  EXPECT_EQ(s->values, nullptr);
  qe_attr_free(s);

  qe_attr_t *empty = qe_attr_new_string("e", nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->values, nullptr);
  qe_attr_free(empty);

  qe_attrlist_t *nested = nullptr;
  qe_attrlist_append(&nested, qe_attr_new_int("x", 1));
  qe_attr_t *l = qe_attr_new_list("l", nested);  // takes nested
  EXPECT_EQ(qe_attr_get_list(l), nested);
  EXPECT_NE(qe_attr_find_value(l, nested, 0), nullptr);  // the caller's list is not consumed
  EXPECT_EQ(qe_attr_get_list(l), nested);
  qe_attr_free(l);
  // For a null list the checked constructor leaves the attribute without values, while the plain
  // one below still gives it a value list.
  qe_attr_t *nolist = qe_attr_new_checked("l", QE_TYPE_LIST, nullptr, 0);
  EXPECT_EQ(nolist->values, nullptr);
  qe_attr_free(nolist);
  qe_attr_t *withnull = qe_attr_new("l", QE_TYPE_LIST, nullptr, 0);
  ASSERT_NE(withnull->values, nullptr);
  qe_attr_free(withnull);

  kbui_t id{{1, 2, 3, 4, 5}};
  qe_attr_t *ref = qe_attr_new_ref_id("id", id);
  qe_val_t *first = nullptr;
  ASSERT_TRUE(qe_attr_first_value(ref, &first));
  // The id is five 4-byte numbers, so the reference holds 20 bytes.
  EXPECT_EQ(first->v.u, 20u);
  EXPECT_EQ(first->kind, QE_REF_BYTES);
  qe_attr_free(ref);

  qe_vallist_t *vals = qe_vallist_build(qe_val_make_int(1), qe_val_make_int(2), nullptr);
  qe_attr_t *fromlist = nullptr;
  // The attribute takes its type from the values and copies them, which is why vals can be
  // appended again and is freed at the end.
  ASSERT_TRUE(qe_attr_from_vallist(&fromlist, "f", vals));
  EXPECT_EQ(fromlist->type, QE_TYPE_INT);
  EXPECT_TRUE(qe_attr_append_values(fromlist, vals));
  EXPECT_EQ(qe_vallist_count(fromlist->values), 4u);
  qe_vallist_t *strs = qe_vallist_build(qe_val_make_string("a"), nullptr);
  EXPECT_FALSE(qe_attr_append_values(fromlist, strs));
  // A list with no values can be appended, as it adds nothing, but no attribute can be made from
  // it because it has no type to offer. That failure also resets fromlist, which still pointed at
  // the freed attribute.
  qe_vallist_t *blank = qe_vallist_new();
  EXPECT_TRUE(qe_attr_append_values(fromlist, blank));
  qe_attr_free(fromlist);
  EXPECT_FALSE(qe_attr_from_vallist(&fromlist, "g", blank));
  EXPECT_EQ(fromlist, nullptr);
  qe_vallist_free(blank);
  qe_vallist_free(strs);
  qe_vallist_free(vals);
}

TEST(QeAttrListTest, FindEqualMerge) {
  AttrList a, b;
  qe_attrlist_append(&a.l, qe_attr_new_string("Host", "h1"));
  qe_attrlist_append(&a.l, qe_attr_new_int("port", 1));
  qe_attr_t *found = nullptr;
  ASSERT_TRUE(qe_attrlist_find(a.l, &found, "HOST"));
  EXPECT_STREQ(found->name, "Host");
  EXPECT_FALSE(qe_attrlist_find(a.l, &found, "none"));
  EXPECT_EQ(found, nullptr);

  qe_attrlist_append(&b.l, qe_attr_new_int("port", 1));
  qe_attrlist_append(&b.l, qe_attr_new_string("Host", "h1"));
  EXPECT_TRUE(qe_attrlist_equal(a.l, b.l));  // order does not matter
  qe_attrlist_t *c = nullptr;
  qe_attrlist_append(&c, qe_attr_new_int("port", 1));
  qe_attrlist_append(&c, qe_attr_new_string("host", "h1"));
  EXPECT_FALSE(qe_attrlist_equal(a.l, c));  // names differing in case
  qe_attrlist_free(c);

  // This stack attribute has a literal for its name and is not freed; it only has to be refused
  // for its type.
  qe_attr_t bad{};
  bad.name = const_cast<char *>("bad");
  bad.type = 0;
  EXPECT_FALSE(qe_attrlist_append_copy(&a.l, &bad));

  qe_attrlist_t *empty = nullptr;
  // With last argument 0, merging into an empty list succeeds and adds nothing.
  EXPECT_TRUE(qe_attrlist_merge(&empty, a.l, 0));
  EXPECT_EQ(empty, nullptr);

  AttrList other;
  // An attribute without values acts as a deletion when the last argument is 0: "host" removes
  // "Host", case ignored, and only port is left. With 1 it stays in the list without a value.
  qe_attrlist_append(&other.l, qe_attr_new_string("host", nullptr));  // value-less
  AttrList keep;
  // Copied before the merge below changes a, so that both modes start from the same attributes.
  qe_attrlist_append_copies(&keep.l, a.l);
  ASSERT_TRUE(qe_attrlist_merge(&a.l, other.l, 0));
  EXPECT_FALSE(qe_attrlist_find(a.l, &found, "host"));
  EXPECT_EQ(qe_attrlist_count(a.l), 1u);
  ASSERT_TRUE(qe_attrlist_merge(&keep.l, other.l, 1));
  ASSERT_TRUE(qe_attrlist_find(keep.l, &found, "host"));
  EXPECT_EQ(found->values, nullptr);

  AttrList moved;
  EXPECT_TRUE(qe_attrlist_move_attr(&moved.l, &keep.l, "port"));
  EXPECT_FALSE(qe_attrlist_find(keep.l, &found, "port"));
  EXPECT_TRUE(qe_attrlist_find(moved.l, &found, "port"));
  // Copying an attribute that the source lacks counts as success.
  EXPECT_TRUE(qe_attrlist_copy_attr(&moved.l, keep.l, "absent"));
}

// The list `levels` lists below the value's own (following "l").
qe_attrlist_t *level(qe_val_t *v, int levels) {
  qe_attrlist_t *list = qe_val_get_list(v);
  for (int i = 0; i < levels && list; i++) {
    qe_attrlist_t *next = nullptr;
    // The list found still belongs to its parent value and must not be freed here. Where no "l" is
    // found next stays null, the loop stops and null is returned.
    qe_attrlist_get_value(list, "l", QE_TYPE_LIST, &next);
    list = next;
  }
  return list;
}

TEST(QeValueTest, DeepNestingCopiesComparesAndFrees) {
  // Deep enough that a walk using one stack frame for each level could exhaust the stack, so copy,
  // compare and free are all put to the test.
  constexpr int kDepth = 50000;
  qe_val_t *a = deep_value(kDepth, 1);
  qe_val_t *copy = nullptr;
  ASSERT_TRUE(qe_val_copy(&copy, a));
  ASSERT_NE(copy, a);
  // Level 0 is the value's own list, so the last of 50000 lists is reached after 49999 steps.
  EXPECT_EQ(qe_attrlist_get_int(level(copy, kDepth - 1), "n"), 1);
  EXPECT_NE(level(copy, kDepth / 2), level(a, kDepth / 2));  // a deep copy
  EXPECT_TRUE(qe_val_equal(a, copy));

  // A difference at the bottom or halfway down is found.
  qe_val_t *b = deep_value(kDepth, 2);
  EXPECT_FALSE(qe_val_equal(a, b));
  qe_attrlist_t *middle = level(copy, kDepth / 2);
  ASSERT_NE(middle, nullptr);
  // middle is a local pointer to the first node of a list inside copy. As that list is not empty,
  // the new attribute goes in behind the first node and copy sees it.
  ASSERT_TRUE(qe_attrlist_append(&middle, qe_attr_new_int("x", 0)));
  EXPECT_FALSE(qe_val_equal(a, copy));

  // Through attributes, lists and objects as well.
  qe_attr_t *attr = qe_attr_alloc();
  qe_attr_set_name(attr, "deep");
  qe_attr_set_type(attr, QE_TYPE_LIST);
  // The attribute takes b over, so b is not freed separately. The object below gets a copy of the
  // attribute, and both are freed.
  ASSERT_TRUE(qe_attr_append_value(attr, b));
  qe_obj_t *obj = nullptr;
  ASSERT_TRUE(QE_OBJ_NEW(&obj));
  ASSERT_TRUE(qe_obj_append_attr(obj, attr));
  qe_obj_t *obj2 = nullptr;
  ASSERT_TRUE(qe_obj_copy(&obj2, obj));
  EXPECT_TRUE(qe_obj_equal(obj, obj2));
  qe_val_t *made = qe_val_make_list(qe_val_get_list(a));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(qe_val_equal(made, a));

  EXPECT_TRUE(qe_val_free(made));
  EXPECT_TRUE(qe_obj_free(obj2));
  EXPECT_TRUE(qe_obj_free(obj));
  EXPECT_TRUE(qe_attr_free(attr));
  EXPECT_TRUE(qe_val_free(copy));
  EXPECT_TRUE(qe_val_free(a));
}

}  // namespace

// Random nested values: every kind of value, several values to an attribute,
// empty lists and lists of lists, some chains far deeper than the rest. The
// same seed makes the same value; `perturb` changes the scalar of that index
// (counted in making order), so two makings differ in exactly one place.
class RandomValues {
 public:
  // A xorshift generator never leaves state 0, so the + 1 gives seed 0 a usable start. A perturb
  // of -1 matches no index and changes nothing.
  RandomValues(unsigned seed, int perturb) : state_(seed * 2654435761u + 1), perturb_(perturb) {}

  // Makes 0 to 4 attributes named a0 to a3 by position, so names do not repeat within a list. For
  // 0 it returns null, which callers have to replace or skip.
  qe_attrlist_t *list(int depth) {
    qe_attrlist_t *list = nullptr;
    const int n = static_cast<int>(next() % 5);
    for (int i = 0; i < n; i++) qe_attrlist_append(&list, attr(i, depth));
    return list;
  }

  qe_attr_t *attr(int index, int depth) {
    static const qe_type_t kinds[] = {QE_TYPE_INT, QE_TYPE_STRING, QE_TYPE_DOUBLE, QE_TYPE_OPAQUE,
                                      QE_TYPE_REF, QE_TYPE_TIME,   QE_TYPE_LIST,   QE_TYPE_LIST};
    qe_type_t type = kinds[next() % 8];
    // Lists fill two of the eight kinds, so they are drawn often; turning them into INT at depth 0
    // ends the recursion.
    if (depth <= 0 && type == QE_TYPE_LIST) type = QE_TYPE_INT;
    qe_attr_t *a = qe_attr_alloc();
    const std::string name = "a" + std::to_string(index);
    qe_attr_set_name(a, name.c_str());
    qe_attr_set_type(a, type);
    const int values = 1 + static_cast<int>(next() % 3);
    for (int i = 0; i < values; i++) qe_attr_append_value(a, value(type, depth));
    return a;
  }

  // Makes one value, which the caller owns. A nested list usually gets an eighth of the remaining
  // depth, so 300 shrinks to 37, 4 and 0, while about one in sixteen loses a single level and
  // grows into a long chain.
  qe_val_t *value(qe_type_t type, int depth) {
    if (type == QE_TYPE_LIST) {
      // A long chain now and then; an empty list now and then.
      const int below = next() % 16 == 0 ? depth - 1 : (depth - 1) / 8;
      // A zeroed node is the empty list: its item and next are both null. It comes from calloc
      // because the value frees it later.
      if (next() % 6 == 0) return qe_val_new_list(static_cast<qe_attrlist_t *>(calloc(1, sizeof(qe_list_t))));
      qe_attrlist_t *inner = list(below);
      if (!inner) inner = static_cast<qe_attrlist_t *>(calloc(1, sizeof(qe_list_t)));
      return qe_val_new_list(inner);
    }
    // Every kind but a list uses exactly one scalar, so an index picks out one value.
    const uint32_t n = scalar();
    const std::string text = "t" + std::to_string(n);
    switch (type) {
      case QE_TYPE_INT:
        return qe_val_make_int(static_cast<int32_t>(n));
      case QE_TYPE_STRING:
        return qe_val_make_string(text.c_str());
      case QE_TYPE_DOUBLE:
        // Dividing by 8 is exact in binary, so different numbers stay different doubles.
        return qe_val_make_double(n / 8.0);
      case QE_TYPE_OPAQUE:
        return qe_val_make_opaque(&n, sizeof n);
      case QE_TYPE_REF:
        return qe_val_make_ref_text(text.c_str());
      // Only TIME is left for this case.
      default:
        return qe_val_make_time(n);
    }
  }

  int scalars() const { return scalars_; }

 private:
  // Every choice comes from this one sequence, so two makings agree only if they draw in the same
  // order; an extra draw in one of them would change all that follows.
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  uint32_t scalar() {
    // The drawn number lies in 0 to 999 and the changed one in 1000 to 1999, so they cannot be
    // equal. The change takes no draw of its own, which leaves the rest of the value as it was.
    const uint32_t n = next() % 1000;
    return scalars_++ == perturb_ ? n + 1000 : n;
  }

  uint32_t state_;
  int perturb_;
  int scalars_ = 0;
};

TEST(QeValueTest, RandomNestedValuesCopyEqualAndDifferWhereChanged) {
  for (unsigned seed = 1; seed <= 300; seed++) {
    RandomValues made(seed, -1);
    qe_val_t *a = qe_val_new_list(made.list(seed % 3 == 0 ? 300 : 12));
    // The making can give a null list; an empty node takes its place so that the value to copy has
    // a list.
    if (!a->v.list) a->v.list = static_cast<qe_attrlist_t *>(calloc(1, sizeof(qe_list_t)));
    qe_val_t *copy = nullptr;
    ASSERT_TRUE(qe_val_copy(&copy, a)) << seed;
    EXPECT_TRUE(qe_val_equal(a, copy)) << seed;
    EXPECT_TRUE(qe_val_equal(copy, a)) << seed;
    if (made.scalars() > 0) {
      // Picks an index from 0 to scalars() - 1. For seed 2 and 10 scalars it is 15838 % 10 = 8.
      const int where = static_cast<int>(seed * 7919u % static_cast<unsigned>(made.scalars()));
      RandomValues changed(seed, where);
      // The same seed and depth repeat the first making except at where. There is at least one
      // scalar, so this list cannot be null.
      qe_val_t *b = qe_val_new_list(changed.list(seed % 3 == 0 ? 300 : 12));
      EXPECT_FALSE(qe_val_equal(a, b)) << seed << " at " << where;
      EXPECT_FALSE(qe_val_equal(b, copy)) << seed << " at " << where;
      // Copying into an existing value replaces it by an equal one.
      ASSERT_TRUE(qe_val_copy(&b, copy)) << seed;
      EXPECT_TRUE(qe_val_equal(a, b)) << seed;
      EXPECT_TRUE(qe_val_free(b));
    }
    EXPECT_TRUE(qe_val_free(copy));
    EXPECT_TRUE(qe_val_free(a));
  }
}

TEST(QeValueTest, NestedWalksOnSeveralThreads) {
  // Each thread's walks keep their own queues, and a thread that ends takes
  // them with it.
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> equal(4, 0);
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t, &equal] {
      for (unsigned seed = 1; seed <= 40; seed++) {
        // The threads use seeds 1 to 40, 101 to 140 and so on, so no two make the same values.
        RandomValues made(seed + 100 * static_cast<unsigned>(t), -1);
        qe_val_t *a = qe_val_new_list(made.list(200));
        qe_val_t *copy = nullptr;
        // A seed whose top list is null is not counted, which is why the check asks for more than
        // 20 of 40 and not for all.
        if (a->v.list && qe_val_copy(&copy, a) && qe_val_equal(a, copy)) equal[t]++;
        qe_val_free(copy);
        qe_val_free(a);
      }
    });
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < 4; t++) EXPECT_GT(equal[t], 20) << t;
}
