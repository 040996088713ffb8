// The OIL writer: value forms, attribute and object forms, sinks, messages
// and the per-object file dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "../../libqeb/tests/deep_value.h"
#include "oil_helpers.h"
#include "testsupport.h"

namespace {

using qebtest::deep_value;

// Takes over the value and frees it, so a table can build its values in place. The marker stands
// for a refused write; the buffer has room for the longest form tested, 317 characters.
std::string val_text(qe_val_t *v) {
  char buf[1024];
  const int ok = qe_val_sprint(buf, sizeof buf, v);
  qe_val_free(v);
  return ok ? buf : "<failed>";
}

TEST(OilWriterTest, ValueForms) {
  const unsigned char bytes[] = {0x0a, 0xff};
  // A null text means that only the length is checked. In the last string case the backslash
  // before the quote is doubled and the quote gets its own. Of the two backslashes before c the
  // first is doubled, as another follows it, and the second stays, which makes three.
  struct Case {
    qe_val_t *value;
    const char *text;
  } cases[] = {
      {qe_val_make_float(1.5f), "1.500000"},
      {qe_val_make_double(1.5), "1.500000000000000"},
      {qe_val_make_uint(4294967295u), "4294967295"},
      {qe_val_make_int(-1), "-1"},
      {qe_val_make_ulong(18446744073709551615ull), "18446744073709551615"},
      {qe_val_make_time(-42), "-42"},
      {qe_val_make_boolean(7), "true"},
      {qe_val_make_boolean(0), "false"},
      {qe_val_make_opaque(bytes, 2), "0x0aff"},
      {qe_val_make_opaque(bytes, 0), ""},
      {qe_val_make_ref_bytes(bytes, 2), "0x0aff"},
      {qe_val_make_ref_text("r\"t"), "\"r\"t\""},
      {qe_val_make_string("\"hi\""), "\"\\\"hi\\\"\""},
      {qe_val_make_string("JI18N(1, \"x\")"), "<JI18N(1, \"x\")"},
      {qe_val_make_string("line\nnext"), "\"line\nnext\""},
      // Backslashes that would read as escapes are doubled, others stay.
      {qe_val_make_string("c:\\dir\\"), "\"c:\\dir\\\\\""},
      {qe_val_make_string("a\\\"b\\\\c"), "\"a\\\\\\\"b\\\\\\c\""},
      {qe_val_make_double(1e300), nullptr},
  };
  for (auto &c : cases) {
    const std::string got = val_text(c.value);
    if (c.text)
      EXPECT_EQ(got, c.text);
    else
      EXPECT_EQ(got.size(), 317u);  // 301 digits, the point and 15 decimals: no overrun, no cut
  }
  // A string value without a text cannot be written, unlike an empty one.
  EXPECT_EQ(val_text(qe_val_make_string(nullptr)), "<failed>");
  qe_val_t *badref = qe_val_make_ref_text("x");
  // Neither bytes nor text, so the writer has no form for it and must refuse.
  badref->kind = 3;
  EXPECT_EQ(val_text(badref), "<failed>");
  // A list value holding a null pointer is refused too. An empty list needs a node, as the random
  // test below makes one.
  EXPECT_EQ(val_text(qe_val_new_list(nullptr)), "<failed>");
}

TEST(OilWriterTest, ObjectForm) {
  qe_obj_t *o = nullptr;
  QE_OBJ_NEW(&o);
  // A single object ends at its brace; the semicolon and line end come from the list form.
  EXPECT_EQ(oiltest::write_obj(o), "{\n}");
  qe_obj_set_meta_string(o, "name", "localhost");
  qe_obj_set_int(o, "port", 9001);
  qe_attrlist_t *opts = nullptr;
  qe_attrlist_set_int(&opts, "a", 1);
  // Stores a copy: inner is added to opts afterwards and must show up in mlist but not in this
  // attribute.
  qe_obj_set_list(o, "opts", opts);
  qe_attrlist_t *inner = nullptr;
  qe_attrlist_set_string(&inner, "deep", "d");
  qe_attrlist_set_value(&opts, "inner", QE_TYPE_LIST, inner, 0);
  qe_obj_set_meta_value(o, "mlist", QE_TYPE_LIST, opts, 0);
  // The object and the outer list hold copies of their own, so both source lists are freed here.
  qe_attrlist_free(opts);
  qe_attrlist_free(inner);
  // Names with a dot or a blank are written in quotes, so that they are read back as one name.
  qe_obj_set_string(o, "a.b", "dot");
  qe_obj_set_string(o, "my attr", "space");
  qe_obj_set_string(o, "q\"uote", "q");
  // With no value the attribute is written as type and name alone, the form the reader accepts for
  // an empty attribute.
  qe_obj_add_attr(o, "novalue", QE_TYPE_STRING, nullptr);
  qe_attr_t *ints = qe_attr_new_int("ints", 1);
  const int32_t two = 2, three = 3;
  qe_attr_add_value(ints, QE_TYPE_INT, &two, 0);
  qe_attr_add_value(ints, QE_TYPE_INT, &three, 0);
  // Appending to an object copies the attribute, so the original is freed after it.
  qe_obj_append_attr(o, ints);
  qe_attr_free(ints);
  // Meta attributes come first whatever the order of the calls: mlist was set after port and opts
  // but stands before them. Within each group the order of setting is kept.
  EXPECT_EQ(oiltest::write_obj(o),
            "{\n"
            "    meta string name = \"localhost\";\n"
            "    meta list mlist = {\n"
            "    int a = 1;\n"
            "    list inner = {\n"
            "\tstring deep = \"d\";\n"
            "    };\n"
            "};\n"
            "    int port = 9001;\n"
            "    list opts = {\n"
            "\tint a = 1;\n"
            "    };\n"
            "    string \"a.b\" = \"dot\";\n"
            "    string \"my attr\" = \"space\";\n"
            "    string q\"uote = \"q\";\n"
            "    string novalue;\n"
            "    int ints = 1, 2, 3;\n"
            "}");
  qe_obj_free(o);
}

// Whole groups of eight columns become TABs and the rest blanks: 12 columns give one TAB and four
// blanks, 16 give two TABs.
TEST(OilWriterTest, IndentationUsesTabsEveryEightColumns) {
  char area[QE_OIL_INDENT_AREA];
  EXPECT_STREQ(qe_oil_indent(12, area), "\t    ");
  EXPECT_STREQ(qe_oil_indent(16, area), "\t\t");
  EXPECT_STREQ(qe_oil_indent(0, area), "");
  // 100000 columns would need 12500 TABs; the result is cut at 255 characters to stay within the
  // caller's area.
  EXPECT_EQ(strlen(qe_oil_indent(100000, area)), 255u);
}

TEST(OilWriterTest, CallerBufferKeepsWhatFitted) {
  qe_obj_t *o = nullptr;
  QE_OBJ_NEW(&o);
  qe_obj_set_int(o, "port", 9001);
  // Room for nine characters and the NUL: the brace, the line end, four blanks and the three
  // letters of int fill it exactly.
  char buf[10];
  EXPECT_FALSE(qe_obj_sprint(buf, sizeof buf, o));
  EXPECT_STREQ(buf, "{\n    int");  // the blank after the type did not fit
  // With size 0 there is no room even for the NUL, so the call must fail.
  EXPECT_FALSE(qe_obj_sprint(buf, 0, o));
  char big[256];
  EXPECT_TRUE(qe_obj_sprint(big, sizeof big, o));
  qe_objlist_t *l = nullptr;
  // The list takes over the object, which is why only the list is freed below.
  qe_objlist_append(&l, o);
  EXPECT_TRUE(qe_objlist_sprint(big, sizeof big, l));
  EXPECT_STREQ(big, "{\n    int port = 9001;\n};\n");
  qe_objlist_free(l);
  EXPECT_FALSE(qe_obj_fprint(stdout, nullptr));
}

TEST(OilWriterTest, ZorchatMessages) {
  qe_obj_t *m = nullptr;
  QE_OBJ_NEW(&m);
  qe_obj_set_meta_string(m, "zorchat_msgtype", "hello");
  qe_obj_set_int(m, "n", 1);
  qe_objlist_t *l = nullptr;
  qe_objlist_append(&l, m);
  char buf[256];
  // The header line needs both the type and the source file. The failed call must leave the type
  // in place, since only the file is added before the next attempt.
  EXPECT_FALSE(qe_msglist_sprint(buf, sizeof buf, l));  // no zorchat_srcfile
  EXPECT_STREQ(buf, "");
  qe_obj_set_meta_string(m, "zorchat_srcfile", "src.c");
  ASSERT_TRUE(qe_msglist_sprint(buf, sizeof buf, l));
  EXPECT_STREQ(buf, "sendmsg hello src.c {\n    int n = 1;\n};\n");
  // A successful write takes the two header attributes out of the object, so the same message
  // can't be written again without setting them anew.
  EXPECT_EQ(m->meta, nullptr);
  qe_objlist_free(l);
}

TEST(OilWriterTest, GrowingBufferAndValueListText) {
  // The arguments end with a null pointer, which marks the end of the values.
  qe_vallist_t *l = qe_vallist_build(qe_val_make_int(1), qe_val_make_int(2), qe_val_make_int(3), nullptr);
  char *text = nullptr;
  ASSERT_TRUE(qe_vallist_asprint(&text, l));
  EXPECT_STREQ(text, "1, 2, 3;");
  EXPECT_FALSE(qe_vallist_asprint(&text, l));  // the pointer must be NULL
  // The refused second call left the pointer alone, so this frees the text of the first.
  free(text);
  qe_vallist_free(l);

  // A text far beyond the first 5120 bytes.
  qe_obj_t *o = nullptr;
  QE_OBJ_NEW(&o);
  // Makes the growing buffer enlarge itself and carry its earlier contents along; the full
  // comparison shows any lost or doubled piece.
  const std::string big(20000, 'x');
  qe_obj_set_string(o, "big", big.c_str());
  EXPECT_EQ(oiltest::write_obj(o), "{\n    string big = \"" + big + "\";\n}");
  qe_obj_free(o);
}

// Name and lookup are not inverse for this type: its name is ulong, but the lookup knows it as
// long only. The scanner, by contrast, takes both words as the same keyword.
TEST(OilWriterTest, TypeTables) {
  EXPECT_STREQ(qe_type_name(QE_TYPE_ULONG), "ulong");
  EXPECT_EQ(qe_type_from_name("long"), QE_TYPE_ULONG);
  EXPECT_EQ(qe_type_from_name("ulong"), QE_TYPE_NONE);
  EXPECT_EQ(qe_type_from_name("uint"), QE_TYPE_UINT);
  const char *name = "x";
  qe_oil_format_fn fn = nullptr;
  EXPECT_FALSE(qe_type_info(QE_TYPE_NONE, &name, &fn));
  // A number outside the table still succeeds, with both outputs set to null, whereas QE_TYPE_NONE
  // fails. Callers have to check the function pointer as well as the result.
  EXPECT_TRUE(qe_type_info(42, &name, &fn));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(fn, nullptr);
}

TEST(OilWriterTest, MessageSinkLogsPiecesAndPrintsFailures) {
  // The log goes to stderr, so the prints run in a child process whose error output is captured.
  testsupport::RunResult r = testsupport::capture_child([] {
    qe_obj_t *o = nullptr;
    QE_OBJ_NEW(&o);
    qe_obj_set_int(o, "port", 9001);
    qe_obj_print(o);
    qe_obj_free(o);
    qe_val_print(nullptr);
    // Printing a null object stays silent, while a null value just above reports an error.
    qe_obj_print(nullptr);
    return 0;
  });
  EXPECT_NE(r.err.find("{"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("int port = 9001;"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error printing qe_val_t!"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Error printing qe_obj_t!"), std::string::npos) << r.err;
}

TEST(OilWriterTest, LoggedFormsMaskSecretsAndFileFormsKeepThem) {
  qe_obj_t *o = nullptr;
  QE_OBJ_NEW(&o);
  qe_obj_set_string(o, "password", "hunter2");
  qe_attrlist_t *inner = nullptr;
  // Appending to a bare attribute list takes over the attribute, so it isn't freed here. Appending
  // to an object copies instead.
  qe_attrlist_append(&inner, qe_attr_new_string("API_Token", "tok-1"));
  qe_attr_t *two = qe_attr_new_string("client_secret", "s-1");
  qe_attr_add_string(two, "s-2");
  qe_attrlist_append(&inner, two);
  // Has token in its name but holds a number, and only texts and bytes are masked, so 300 must
  // stay readable in the log.
  qe_attrlist_append(&inner, qe_attr_new_int("token_lifetime", 300));
  qe_obj_set_value(o, "auth", QE_TYPE_LIST, inner, 0);
  qe_attrlist_free(inner);
  qe_obj_set_string(o, "user", "admin");

  // Goes through the separate log calls for objects, attribute lists, single attributes and object
  // lists, because each of them must mask.
  testsupport::RunResult r = testsupport::capture_child([o] {
    qe_obj_print(o);
    qe_obj_dprint(o);
    qe_attrlist_print(o->attrs);
    qe_attr_t *pw = nullptr;
    qe_obj_find_attr(o, &pw, "password");
    qe_attr_print(pw);
    qe_objlist_t *l = nullptr;
    qe_obj_t *copy = nullptr;
    // The list will free what it is given, so it gets a copy and the outer object stays valid.
    qe_obj_copy(&copy, o);
    qe_objlist_append(&l, copy);
    qe_objlist_print(l);
    qe_objlist_free(l);
    return 0;
  });
  for (const char *secret : {"hunter2", "tok-1", "s-1", "s-2"})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << "\n" << r.err;
  // The mask has seven stars whatever the length: s-1 with three characters looks the same as
  // hunter2 with seven. Matching ignores case and finds the word inside longer names, as API_Token
  // and client_secret show.
  EXPECT_NE(r.err.find("string password = \"*******\";"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("string API_Token = \"*******\";"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("string client_secret = \"*******\", \"*******\";"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("int token_lifetime = 300;"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("string user = \"admin\";"), std::string::npos) << r.err;

  // The stream and buffer forms are the configuration itself.
  const std::string written = oiltest::write_obj(o);
  char buf[4096];
  ASSERT_TRUE(qe_obj_sprint(buf, sizeof buf, o));
  // Both unmasked forms must agree to the byte, since either one may be read back as a
  // configuration.
  EXPECT_EQ(written, buf);
  for (const char *secret : {"\"hunter2\"", "\"tok-1\"", "\"s-1\", \"s-2\""})
    EXPECT_NE(written.find(secret), std::string::npos) << secret << "\n" << written;
  qe_obj_free(o);
}

TEST(OilWriterTest, NestedListsAtAnyDepth) {
  // A depth of 3 means three pairs of braces: the value itself and two lists within it.
  qe_val_t *three = deep_value(3);
  EXPECT_EQ(oiltest::write_val(three),
            "{\n"
            "list l = {\n"
            "    list l = {\n"
            "\tint n = 1;\n"
            "    };\n"
            "};\n"
            "}");
  qe_val_free(three);

  // Deep enough that copying, comparing, writing or freeing by plain recursion would need 50000
  // nested calls and could use up the stack.
  constexpr int kDepth = 50000;
  qe_val_t *deep = deep_value(kDepth);
  qe_val_t *copy = nullptr;
  ASSERT_TRUE(qe_val_copy(&copy, deep));
  EXPECT_TRUE(qe_val_equal(deep, copy));
  testsupport::TempDir dir;
  // Mode w+ allows the file to be read back through the same stream after the rewind.
  FILE *f = fopen((dir / "deep.oil").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(qe_val_fprint(f, copy));
  rewind(f);
  size_t opened = 0, closed = 0;
  int last = 0;
  // last is set in the loop's step, so when the end is reached it still holds the final character
  // and not EOF.
  for (int c; (c = fgetc(f)) != EOF; last = c) {
    opened += c == '{';
    closed += c == '}';
  }
  fclose(f);
  EXPECT_EQ(opened, size_t{kDepth});
  EXPECT_EQ(closed, size_t{kDepth});
  EXPECT_EQ(last, '}');
  char small[64];
  EXPECT_FALSE(qe_val_sprint(small, sizeof small, copy));  // too long: refused, nothing overrun
  EXPECT_TRUE(qe_val_free(copy));
  EXPECT_TRUE(qe_val_free(deep));
}

// Random attribute lists within what the reader reads back: words for
// names, plain texts, doubles of few decimals, non-empty bytes, several
// values to an attribute, empty lists and lists of lists (a long chain now
// and then).
class RandomAttrs {
 public:
  // A state of 0 would make next() return 0 for good. Multiplying and adding 1 keeps the small
  // seeds used here away from it and spreads them: seed 1 starts at 2654435762.
  explicit RandomAttrs(unsigned seed) : state_(seed * 2654435761u + 1) {}

  // Makes one to four attributes, named a0 to a3 by their position, so no name occurs twice in one
  // list. Together with attr() and value() it recurses until the depth is used up.
  qe_attrlist_t *list(int depth) {
    qe_attrlist_t *list = nullptr;
    const int n = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < n; i++) qe_attrlist_append(&list, attr(i, depth));
    return list;
  }

 private:
  qe_attr_t *attr(int index, int depth) {
    // The list type stands twice, so two of eight draws nest further.
    static const qe_type_t kinds[] = {QE_TYPE_INT, QE_TYPE_STRING,  QE_TYPE_DOUBLE, QE_TYPE_OPAQUE,
                                      QE_TYPE_REF, QE_TYPE_BOOLEAN, QE_TYPE_LIST,   QE_TYPE_LIST};
    qe_type_t type = kinds[next() % 8];
    // Ends the recursion: without depth left a list turns into an int.
    if (depth <= 0 && type == QE_TYPE_LIST) type = QE_TYPE_INT;
    qe_attr_t *a = qe_attr_alloc();
    qe_attr_set_name(a, ("a" + std::to_string(index)).c_str());
    qe_attr_set_type(a, type);
    const int values = 1 + static_cast<int>(next() % 3);
    // Each value is drawn separately, so the lists within one attribute differ in size and depth.
    for (int i = 0; i < values; i++) qe_attr_append_value(a, value(type, depth));
    return a;
  }

  qe_val_t *value(qe_type_t type, int depth) {
    const uint32_t n = next() % 100000;
    const std::string text = "t " + std::to_string(n);
    switch (type) {
      case QE_TYPE_LIST:
        // An empty list is a zeroed node, since a null list can't be written. One list in seven
        // takes this form on average.
        if (n % 7 == 0) return qe_val_new_list(static_cast<qe_attrlist_t *>(calloc(1, sizeof(qe_list_t))));
        // One time in eight the depth falls by one, which makes the long chains. Otherwise it is
        // quartered, from 100 to 24, 5, 1 and 0, which keeps the objects from growing without
        // bound.
        return qe_val_new_list(list(next() % 8 == 0 ? depth - 1 : (depth - 1) / 4));
      case QE_TYPE_INT:
        // Shifts the range to -50000 up to 49999, so negative numbers occur as well.
        return qe_val_make_int(static_cast<int32_t>(n) - 50000);
      case QE_TYPE_STRING:
        return qe_val_make_string(text.c_str());
      case QE_TYPE_DOUBLE:
        // Sixteenths are exact in binary and need four decimals at most, so the writer's 15
        // decimals lose nothing and equality can be exact.
        return qe_val_make_double(n / 16.0);
      case QE_TYPE_OPAQUE:
        // Takes one to four bytes from the memory of n. Their order depends on the machine, which
        // does no harm because the result is only compared with itself.
        return qe_val_make_opaque(&n, 1 + static_cast<int>(n % 4));
      case QE_TYPE_REF:
        return qe_val_make_ref_text(text.c_str());
      default:
        return qe_val_make_boolean(static_cast<int32_t>(n % 2));
    }
  }

  // A xorshift generator. The sequence depends on the seed alone, so a failure can be repeated
  // from the seed it prints.
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  uint32_t state_;
};

TEST(OilWriterTest, RandomObjectsReadBackEqual) {
  for (unsigned seed = 1; seed <= 200; seed++) {
    qe_obj_t *o = nullptr;
    ASSERT_TRUE(QE_OBJ_NEW(&o));
    RandomAttrs made(seed);
    // Every fourth seed starts with depth 100 to get long chains; the others stay shallow.
    qe_attrlist_t *attrs = made.list(seed % 4 == 0 ? 100 : 8);
    qe_iter_t it{};
    qe_attr_t *a = nullptr;
    while (qe_attrlist_next(attrs, &a, &it)) ASSERT_TRUE(qe_obj_append_attr(o, a));
    // The object holds copies of all the attributes, so the generated list is freed before the
    // object is written.
    qe_attrlist_free(attrs);

    // The grammar wants a semicolon after an object, and the single-object form leaves it out.
    const std::string text = oiltest::write_obj(o) + ";\n";
    oiltest::Parsed p;
    oiltest::parse(p, text);
    ASSERT_TRUE(p.ok) << seed << ": " << p.message << " near " << p.token << " line " << p.line << "\n" << text;
    qe_obj_t *back = nullptr;
    qe_iter_t objs{};
    ASSERT_TRUE(qe_objlist_next(p.objs, &back, &objs));
    // Compares the structures and not their texts, so a type or value that changed on the way is
    // found even if it prints alike.
    EXPECT_TRUE(qe_obj_equal(o, back)) << seed << "\n" << text << "\n" << oiltest::write_obj(back);
    qe_obj_free(o);
  }
}

TEST(OilWriterTest, LoggedFormsMaskSecretTextsAndBytesOfEveryType) {
  // A secret held as a text reference or as bytes is a secret all the same.
  qe_obj_t *o = nullptr;
  QE_OBJ_NEW(&o);
  qe_attr_t *ref = qe_attr_alloc();
  qe_attr_set_name(ref, "db_password_hint");
  qe_attr_set_type(ref, QE_TYPE_REF);
  qe_attr_append_value(ref, qe_val_make_ref_text("hunter2"));
  qe_obj_append_attr(o, ref);  // a copy
  qe_attr_free(ref);
  qe_attr_t *bytes = qe_attr_alloc();
  qe_attr_set_name(bytes, "SessionToken");
  qe_attr_set_type(bytes, QE_TYPE_OPAQUE);
  const unsigned char raw[] = {0xde, 0xad, 0xbe, 0xef};
  // Two values of different length: the second is the start of the first, so a single search for
  // dead finds either one if it leaks.
  qe_attr_append_value(bytes, qe_val_make_opaque(raw, sizeof raw));
  qe_attr_append_value(bytes, qe_val_make_opaque(raw, 2));
  qe_obj_append_attr(o, bytes);
  qe_attr_free(bytes);

  testsupport::RunResult r = testsupport::capture_child([o] {
    qe_obj_dprint(o);
    return 0;
  });
  for (const char *secret : {"hunter2", "dead"})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << "\n" << r.err;
  EXPECT_NE(r.err.find("ref db_password_hint = \"*******\";"), std::string::npos) << r.err;
  // Masked bytes appear as a quoted text in place of hex digits, one mask for each value, so the
  // log still shows how many values there are.
  EXPECT_NE(r.err.find("opaque SessionToken = \"*******\", \"*******\";"), std::string::npos) << r.err;

  const std::string written = oiltest::write_obj(o);
  EXPECT_NE(written.find("\"hunter2\""), std::string::npos) << written;
  // The file form keeps the hex digits of both values in full.
  EXPECT_NE(written.find("0xdeadbeef, 0xdead"), std::string::npos) << written;
  qe_obj_free(o);
}

// The dump writes relative to the working directory, so each test runs inside its own temporary
// directory.
class OilDumpFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Must go back before dir_ is destroyed, which happens after TearDown, so that the process
  // doesn't stand in a removed directory.
  void TearDown() override { ASSERT_EQ(chdir(old_), 0); }
  // Builds an object as the dump expects it: the meta name gives the file name, and each meta
  // parent becomes a further value of one attribute.
  qe_obj_t *object(const char *name, std::initializer_list<const char *> parents) {
    qe_obj_t *o = nullptr;
    QE_OBJ_NEW(&o);
    qe_obj_set_meta_string(o, "name", name);
    for (const char *p : parents) qe_obj_add_meta_value(o, "parent", QE_TYPE_STRING, p, 0);
    qe_obj_set_int(o, "v", 1);
    return o;
  }
  testsupport::TempDir dir_;
  char old_[PATH_MAX];
};

TEST_F(OilDumpFilesTest, WritesBelowTheWorkingDirectory) {
  qe_objlist_t *l = nullptr;
  // The parents join into one path and the leading sapril is left out, so "/" and "sapril/a/b"
  // give a/b/x.oil. The missing directories are made on the way.
  qe_objlist_append(&l, object("x", {"/", "sapril/a/b"}));
  qe_objlist_append(&l, object("y", {"/sapril/c"}));
  ASSERT_TRUE(qe_objlist_dump_files(l));
  EXPECT_EQ(testsupport::read_file(dir_ / "a/b/x.oil"),
            "{\n    meta string name = \"x\";\n    meta string parent = \"/\", \"sapril/a/b\";\n    int v = 1;\n};\n");
  EXPECT_EQ(access((dir_ / "c/y.oil").c_str(), F_OK), 0);
  qe_objlist_free(l);
}

TEST_F(OilDumpFilesTest, RefusesPathsLeadingOut) {
  // Three refused forms: a parent that climbs with two dots, a parent with a single dot as a part,
  // and a name that contains a slash. The first two would also be doubtful as paths, the last
  // would add a directory through the name.
  for (auto [name, parent] : {std::pair{"z", "../up"}, {"z", "a/./b"}, {"a/b", "d"}}) {
    qe_objlist_t *l = nullptr;
    qe_objlist_append(&l, object(name, {parent}));
    EXPECT_FALSE(qe_objlist_dump_files(l)) << name << " " << parent;
    qe_objlist_free(l);
  }
  // The parent is one plain word, but on disk it is a link out of the directory, so checking the
  // text alone is not enough.
  ASSERT_EQ(symlink("/tmp", (dir_ / "link").c_str()), 0);
  qe_objlist_t *l = nullptr;
  qe_objlist_append(&l, object("z", {"link"}));
  EXPECT_FALSE(qe_objlist_dump_files(l));
  qe_objlist_free(l);
  // A link to a directory outside: nothing is made there either.
  testsupport::TempDir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ / "out").c_str()), 0);
  l = nullptr;
  qe_objlist_append(&l, object("z", {"out/deep"}));
  EXPECT_FALSE(qe_objlist_dump_files(l));
  // The refusal must come before any directory is made, or deep would be left behind outside.
  EXPECT_NE(access((outside / "deep").c_str(), F_OK), 0);
  qe_objlist_free(l);
  // Here the output file itself is a link. Opening it in the usual way would follow the link and
  // create target, which the check below rules out.
  ASSERT_EQ(symlink("target", (dir_ / "f.oil").c_str()), 0);
  l = nullptr;
  qe_objlist_append(&l, object("f", {"/"}));
  EXPECT_FALSE(qe_objlist_dump_files(l));
  EXPECT_NE(access((dir_ / "target").c_str(), F_OK), 0);
  qe_objlist_free(l);
  l = nullptr;
  // An object with a name but no parent has no place to go, so the dump fails instead of choosing
  // one.
  qe_obj_t *noparent = nullptr;
  QE_OBJ_NEW(&noparent);
  qe_obj_set_meta_string(noparent, "name", "n");
  qe_objlist_append(&l, noparent);
  EXPECT_FALSE(qe_objlist_dump_files(l));
  qe_objlist_free(l);
}

}  // namespace
