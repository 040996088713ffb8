// Console objects: set and add rules, copies, builders, paths, object lists.
#include <gtest/gtest.h>

#include "qeb.h"

namespace {

// Owns one fresh object for the length of a test. Objects made by copy or build calls are not
// covered and are freed by hand.
struct Obj {
  qe_obj_t *o = nullptr;
  Obj() { QE_OBJ_NEW(&o); }
  ~Obj() { qe_obj_free(o); }
};

TEST(QeObjTest, SetRuleKeepsTypeAndName) {
  Obj obj;
  ASSERT_TRUE(qe_obj_set_string(obj.o, "authsvc_port", "x"));
  // An existing attribute keeps its type: setting an int on a string attribute fails and leaves
  // the old value "x".
  EXPECT_FALSE(qe_obj_set_int(obj.o, "authsvc_port", 9090));
  EXPECT_STREQ(qe_obj_get_string(obj.o, "authsvc_port"), "x");

  ASSERT_TRUE(qe_obj_set_string(obj.o, "authsvc_hostname", "h1"));
  // Names are matched without regard to case, so this replaces the value "h1" and adds no
  // attribute. The count stays at 2 and the name keeps the spelling it was first given.
  ASSERT_TRUE(qe_obj_set_string(obj.o, "AUTHSVC_HOSTNAME", "h2"));
  EXPECT_STREQ(qe_obj_get_string(obj.o, "authsvc_hostname"), "h2");
  EXPECT_EQ(qe_attrlist_count(obj.o->attrs), 2u);
  qe_attr_t *a = nullptr;
  ASSERT_TRUE(qe_obj_find_attr(obj.o, &a, "authsvc_hostname"));
  EXPECT_STREQ(a->name, "authsvc_hostname");

  // Absent attributes go last.
  ASSERT_TRUE(qe_obj_set_int(obj.o, "new", 5));
  EXPECT_STREQ(static_cast<qe_attr_t *>(qe_attrlist_last(obj.o->attrs)->item)->name, "new");
  EXPECT_EQ(qe_obj_get_int(obj.o, "new"), 5);
  EXPECT_FALSE(qe_obj_set_value(obj.o, "bad", 12, "x", 0));
}

TEST(QeObjTest, GettersRefuseOtherTypesAndEmptyAttributes) {
  Obj obj;
  // Creates an attribute that has a name and a type but no value. The string getter answers null
  // for it, just as for an absent name, an int attribute or a null object.
  qe_obj_add_attr(obj.o, "empty", QE_TYPE_STRING, nullptr);
  qe_obj_set_int(obj.o, "num", 3);
  qe_obj_set_time(obj.o, "when", -7);
  EXPECT_EQ(qe_obj_get_string(obj.o, "absent"), nullptr);
  EXPECT_EQ(qe_obj_get_string(obj.o, "empty"), nullptr);
  EXPECT_EQ(qe_obj_get_string(obj.o, "num"), nullptr);
  EXPECT_EQ(qe_obj_get_string(nullptr, "num"), nullptr);
  EXPECT_EQ(qe_obj_get_time(obj.o, "when"), -7);
  // The boolean getter does not convert: the int 3 gives 0.
  EXPECT_EQ(qe_obj_get_boolean(obj.o, "num"), 0);
  // A second attribute of the same name is never seen.
  qe_attr_t *twin = qe_attr_new_int("num", 9);
  qe_obj_append_attr(obj.o, twin);
  // Appending leaves the caller with its own hold on the attribute, which still has to be freed.
  qe_attr_free(twin);
  EXPECT_EQ(qe_obj_get_int(obj.o, "num"), 3);
  const int32_t four = 4;
  // Adding, unlike setting, keeps the present value and puts a second one into the first "num",
  // giving 3 and 4. A null value is refused.
  EXPECT_TRUE(qe_obj_add_value(obj.o, "num", QE_TYPE_INT, &four, 0));
  qe_attr_t *a = nullptr;
  qe_obj_find_attr(obj.o, &a, "num");
  EXPECT_EQ(qe_vallist_count(a->values), 2u);
  EXPECT_FALSE(qe_obj_add_value(obj.o, "num", QE_TYPE_INT, nullptr, 0));
}

TEST(QeObjTest, CopyEqualAndSelfCopy) {
  Obj src;
  qe_obj_set_string(src.o, "a", "1");
  // Meta attributes are kept apart from the ordinary ones: they do not count in attrs and are
  // ignored when objects are compared.
  qe_obj_set_meta_string(src.o, "m", "x");
  qe_obj_t *dst = nullptr;
  ASSERT_TRUE(qe_obj_copy(&dst, src.o));
  EXPECT_TRUE(qe_obj_equal(dst, src.o));
  // Copying into an existing object appends, even when the names are already there, so dst now has
  // "a" twice and no longer equals src.
  ASSERT_TRUE(qe_obj_copy(&dst, src.o));
  EXPECT_EQ(qe_attrlist_count(dst->attrs), 2u);
  EXPECT_FALSE(qe_obj_equal(dst, src.o));
  // Copying an object onto itself doubles it from 2 to 4 attributes. The copy must not run on into
  // the attributes it is adding, or it would never end.
  ASSERT_TRUE(qe_obj_copy(&dst, dst));
  EXPECT_EQ(qe_attrlist_count(dst->attrs), 4u);
  qe_obj_free(dst);

  Obj other;
  qe_obj_set_string(other.o, "a", "1");
  qe_obj_set_meta_int(other.o, "line", 42);
  // Equal although one has the meta attribute "m" and the other "line", since both hold the same
  // ordinary "a". Two nulls are equal, null and an object are not.
  EXPECT_TRUE(qe_obj_equal(other.o, src.o));
  EXPECT_TRUE(qe_obj_equal(nullptr, nullptr));
  EXPECT_FALSE(qe_obj_equal(nullptr, src.o));
}

TEST(QeObjTest, Builders) {
  qe_obj_t *o = nullptr;
  // Each group is a name, a type and values closed by a null, and one more null ends the call. A
  // group without values adds nothing to the object.
  ASSERT_TRUE(qe_obj_build(__FILE__, __LINE__, &o, "a", QE_TYPE_STRING, nullptr, nullptr));
  EXPECT_EQ(o->attrs, nullptr);
  qe_obj_free(o);

  qe_attrlist_t *l = nullptr;
  // The list builder differs from the object builder here: it keeps the attribute, with no values.
  ASSERT_TRUE(qe_attrlist_build(&l, "a", QE_TYPE_STRING, nullptr, nullptr));
  ASSERT_EQ(qe_attrlist_count(l), 1u);
  EXPECT_EQ(static_cast<qe_attr_t *>(l->item)->values, nullptr);
  qe_attrlist_free(l);
  // The list builder refuses a repeated name. l still holds the freed list from above, so the null
  // check proves that failure clears the output.
  EXPECT_FALSE(qe_attrlist_build(&l, "a", QE_TYPE_STRING, nullptr, "a", QE_TYPE_STRING, nullptr, nullptr));
  EXPECT_EQ(l, nullptr);

  const int32_t n = 5;
  const unsigned char bytes[] = {1, 2, 3};
  // Strings are passed directly, ints by address, and opaque data as an address and a length. "N"
  // matches "n", so x, y and z end up in one attribute with 3 values.
  ASSERT_TRUE(qe_obj_build(__FILE__, __LINE__, &o, "n", QE_TYPE_STRING, "x", "y", nullptr, "o", QE_TYPE_OPAQUE, bytes,
                           3, nullptr, "i", QE_TYPE_INT, &n, nullptr, "N", QE_TYPE_STRING, "z", nullptr, nullptr));
  qe_attr_t *a = nullptr;
  ASSERT_TRUE(qe_obj_find_attr(o, &a, "n"));
  EXPECT_EQ(qe_vallist_count(a->values), 3u);  // both groups collected
  ASSERT_TRUE(qe_obj_find_attr(o, &a, "o"));
  EXPECT_EQ(static_cast<qe_val_t *>(a->values->item)->v.u, 3u);
  EXPECT_EQ(qe_obj_get_int(o, "i"), 5);
  qe_obj_free(o);

  // The same name with a second type cannot be merged. The build fails and the output is null, so
  // there is nothing to free.
  EXPECT_FALSE(
      qe_obj_build(__FILE__, __LINE__, &o, "n", QE_TYPE_STRING, "x", nullptr, "n", QE_TYPE_INT, &n, nullptr, nullptr));
  EXPECT_EQ(o, nullptr);
}

TEST(QeObjTest, PathsAndSubAttributes) {
  const int32_t seven = 7;
  // Builds a list attribute "a" holding "b", which holds the int "c" with value 7.
  qe_attr_t *a = qe_attr_build_path(QE_TYPE_INT, 0, &seven, "a", "b", "c", nullptr);
  ASSERT_NE(a, nullptr);
  Obj obj;
  qe_obj_append_attr(obj.o, a);
  qe_attr_t *c = qe_obj_lookup_path(obj.o, "A", "b", "c", nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(qe_attr_get_int(c), 7);
  // Two lookups give the same pointer: a lookup returns the attribute in the tree and not a copy,
  // so the changes made through b below act on the tree itself.
  EXPECT_EQ(qe_attr_lookup_path(a, "b", "c", nullptr), qe_attr_lookup_path(a, "b", "c", nullptr));
  EXPECT_EQ(qe_obj_lookup_path(obj.o, nullptr), nullptr);
  EXPECT_EQ(qe_obj_lookup_path(obj.o, "a", "x", nullptr), nullptr);

  qe_attr_t *b = qe_attr_lookup_path(a, "b", nullptr);
  ASSERT_TRUE(qe_attr_set_sub_int(b, "c", 8));
  EXPECT_EQ(qe_attr_get_sub_int(b, "C"), 8);
  ASSERT_TRUE(qe_attr_set_sub_string(b, "s", "t"));
  EXPECT_STREQ(qe_attr_get_sub_string(b, "s"), "t");
  qe_attr_t *s = nullptr;
  ASSERT_TRUE(qe_attr_find_sub(b, &s, "s"));
  EXPECT_TRUE(qe_attr_remove_sub(b, s));
  EXPECT_FALSE(qe_attr_find_sub(b, &s, "s"));
  // Appending null counts as success and adds nothing to free.
  EXPECT_TRUE(qe_attr_append_sub(b, nullptr));
  qe_attr_t *x = qe_attr_new_int("x", 1);
  EXPECT_FALSE(qe_attr_append_sub(c, x));  // not a list attribute
  // The refused append did not take x over, so it is still the caller's to free.
  qe_attr_free(x);
  qe_attr_free(a);

  Obj i;
  qe_obj_set_int(i.o, "a", 1);
  // A path cannot go on below an int attribute, but it may end at one.
  EXPECT_EQ(qe_obj_lookup_path(i.o, "a", "b", nullptr), nullptr);
  EXPECT_NE(qe_obj_lookup_path(i.o, "a", nullptr), nullptr);
}

TEST(QeObjListTest, CopyReversedEqualExtract) {
  qe_objlist_t *list = qe_objlist_new();
  for (const char *name : {"A", "B", "C"}) {
    qe_obj_t *o = nullptr;
    QE_OBJ_NEW(&o);
    qe_obj_set_string(o, "name", name);
    qe_objlist_append(&list, o);
  }
  qe_objlist_t *rev = nullptr;
  ASSERT_TRUE(qe_objlist_copy_reversed(&rev, list));
  std::string order;
  // A zeroed iterator starts at the first object.
  qe_iter_t it{};
  qe_obj_t *o = nullptr;
  while (qe_objlist_next(rev, &o, &it)) order += qe_obj_get_string(o, "name");
  EXPECT_EQ(order, "CBA");
  EXPECT_FALSE(qe_objlist_equal(rev, list));
  qe_objlist_t *back = nullptr;
  ASSERT_TRUE(qe_objlist_copy_reversed(&back, rev));
  EXPECT_TRUE(qe_objlist_equal(back, list));
  // Source and target are the same list, and the result replaces the old content: A, B, C becomes
  // C, B, A, equal to rev.
  ASSERT_TRUE(qe_objlist_copy_reversed(&back, back));  // onto itself
  EXPECT_TRUE(qe_objlist_equal(back, rev));

  qe_vallist_t *wanted = qe_vallist_build(qe_val_make_string("A"), qe_val_make_string("C"), nullptr);
  qe_objlist_t *out = nullptr;
  // Moves the matching objects out of list, which keeps B. They are added at the front, so out
  // holds C before A.
  ASSERT_TRUE(qe_objlist_extract(&list, "name", wanted, &out));
  EXPECT_EQ(qe_objlist_count(list), 1u);
  ASSERT_TRUE(qe_objlist_first(out, &o));
  EXPECT_STREQ(qe_obj_get_string(o, "name"), "C");
  EXPECT_EQ(qe_objlist_count(out), 2u);

  qe_attr_t *attr = nullptr;
  ASSERT_TRUE(qe_objlist_to_attr(out, "objs", &attr));
  EXPECT_EQ(qe_vallist_count(attr->values), 2u);
  qe_attr_free(attr);
  qe_obj_t *bare = nullptr;
  QE_OBJ_NEW(&bare);
  qe_objlist_append(&out, bare);
  // An object without any attributes makes the whole conversion fail, and attr, which still
  // pointed to freed memory, is set to null.
  EXPECT_FALSE(qe_objlist_to_attr(out, "objs", &attr));
  EXPECT_EQ(attr, nullptr);

  qe_vallist_free(wanted);
  qe_objlist_free(out);
  qe_objlist_free(list);
  qe_objlist_free(rev);
  qe_objlist_free(back);
  EXPECT_TRUE(qe_objlist_free(nullptr));

  qe_vallist_t *vals = qe_vallist_build(qe_val_make_int(1), nullptr);
  qe_obj_t *fv = nullptr;
  // Makes an object with the single attribute "v" from the values. The value list stays with the
  // caller, who frees it separately.
  ASSERT_TRUE(qe_obj_from_vallist(&fv, "v", vals));
  EXPECT_EQ(qe_obj_get_int(fv, "v"), 1);
  qe_obj_free(fv);
  qe_vallist_free(vals);
}

}  // namespace
