// The OIL grammar and its semantic steps: accepted inputs, typed values,
// constants, inline blocks, imports and every error with its line and token.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "oil_helpers.h"
#include "oil_internal.h"
#include "testsupport.h"

namespace {

using oiltest::parse;
using oiltest::Parsed;

// Gives the head of the parsed list, which is the object written last in the text, since later
// objects go in front. No caller frees the result.
qe_obj_t *first(const Parsed &p) {
  qe_obj_t *o = nullptr;
  qe_objlist_first(p.objs, &o);
  return o;
}

TEST(OilGrammarTest, EmptyInputsAreAccepted) {
  // Four valid texts that make no object: nothing at all, a comment, constants alone and an inline
  // block. The result must then be a null list, not a list with an empty node.
  for (const char *text : {"", "// only a comment\n", "const N 5\nconst S \"x\"\n", "inline c { };\n"}) {
    Parsed p;
    parse(p, text);
    EXPECT_TRUE(p.ok) << text << ": " << p.message;
    EXPECT_EQ(p.objs, nullptr);
  }
}

// One failing text with the error it must give. An empty token is expected at the end of the
// input, after a braced list given as a value and for an import of an empty name.
struct ErrorCase {
  const char *text;
  const char *message;
  int line;
  // For a byte that can begin no token this is that byte alone: the two-byte letter in the table
  // is reported as its first byte, 0xc3.
  const char *token;
};

// The text fails to parse with the case's message, line and token.
void expect_error(const ErrorCase &c) {
  Parsed p;
  parse(p, c.text);
  // These checks don't stop at the first mismatch, so a bad case shows all its differing fields,
  // each with the text that caused them.
  EXPECT_FALSE(p.ok) << c.text;
  EXPECT_EQ(p.message, c.message) << c.text;
  EXPECT_EQ(p.line, c.line) << c.text;
  EXPECT_EQ(p.token, c.token) << c.text;
  // The name the parse helper gives its text. A failed import is reported against the text holding
  // the import, not against the file that could not be opened.
  EXPECT_EQ(p.file, "t.oil") << c.text;
}

TEST(OilGrammarTest, ErrorsCarryLineAndToken) {
  // Number cases sit just outside their type's range: 2147483648 is one above the largest int,
  // 4294967296 one above the largest uint, 18446744073709551616 one above the largest long, which
  // is unsigned here, so -1 fails for it too. Time is signed and stops at 9223372036854775807. Hex
  // bytes need an even, non-zero count of digits, which is why 0xaff and 0x fail. A float value
  // needs a decimal point, so 1 is refused.
  const ErrorCase cases[] = {
      {"{\n  int a = 1;\n}\n", "syntax error", 4, ""},  // at the end of the input
      {"{\n  int a = 1;\n}\n{ };", "syntax error", 4, "{"},
      {"{ list l = { meta int x = 1; }; };", "syntax error", 1, "meta"},
      {"{ int a = 1 2; };", "syntax error", 1, "2"},
      {"{ int a = 1; };\n\xc3\xa9{ int b = 2; };", "syntax error", 2, "\xc3"},
      {"const A 1\nconst A 2\n", "constant redefined", 2, "A"},
      {"const N 5\n{ int N = 1; };", "constant is not a string type", 1, "N"},
      {"{\n int a =\n 2147483648; };", "invalid type", 3, "2147483648"},
      {"{ int a = -2147483649; };", "invalid type", 1, "-2147483649"},
      {"{ uint a = -1; };", "invalid type", 1, "-1"},
      {"{ uint a = 4294967296; };", "invalid type", 1, "4294967296"},
      {"{ long a = -1; };", "invalid type", 1, "-1"},
      {"{ long a = 18446744073709551616; };", "invalid type", 1, "18446744073709551616"},
      {"{ time a = 9223372036854775808; };", "invalid type", 1, "9223372036854775808"},
      {"{ float a = 1; };", "invalid type", 1, "1"},
      {"{ float a = 3.5e38; };", "invalid type", 1, "3.5e38"},
      {"{ double a = 1.0e999; };", "invalid type", 1, "1.0e999"},
      {"{ double a = x; };", "invalid type", 1, "x"},
      {"{ boolean a = 1; };", "invalid type", 1, "1"},
      {"{ string a = word; };", "invalid type", 1, "word"},
      {"{ opaque a = \"0aff\"; };", "invalid type", 1, "0aff"},
      {"{ opaque a = 0xaff; };", "invalid type", 1, "0xaff"},
      {"{ opaque a = 0x; };", "invalid type", 1, "0x"},
      {"{ opaque a = 0xzz; };", "invalid type", 1, "0xzz"},
      {"{ ref a = 0xabc; };", "invalid type", 1, "0xabc"},
      {"{ ref a = 1; };", "invalid type", 1, "1"},
      {"{ list a = 1; };", "invalid type", 1, "1"},
      {"{ int a = { int b = 1; }; };", "invalid type", 1, ""},
      {"{ int a = x1; };", "invalid type", 1, "x1"},
      {"inline cobol { };", "language unknown", 1, "cobol"},
      {"import \"\"", "File not found", 1, ""},
      {"import \"no-such-file.oil\"", "File not found", 1, "no-such-file.oil"},
      {"import \"/\"", "File not found", 1, "/"},  // a directory cannot be read
  };
  for (const ErrorCase &c : cases) expect_error(c);
}

// Blanks and TABs scanned together with a keyword, a comma, an equals sign or
// a line end's indentation are no part of the error's token, and each line
// end counts once.
TEST(OilGrammarTest, BlanksAroundTokensStayOutOfErrors) {
  const ErrorCase cases[] = {
      {"{\tmeta\t \tmeta int a; };", "syntax error", 1, "meta"},
      {"{ int a  =  \t= 1; };", "syntax error", 1, "="},
      {"{ double  d  =  1.5\t\t;  int \t = 1; };", "syntax error", 1, "="},
      {"{ int a = 1 ,\t , 2; };", "syntax error", 1, ","},
      {"{ int  \t };", "syntax error", 1, "}"},
      {"{\r\n\t\tint a = 1;\r\n\t\tint b = x;\r\n};", "invalid type", 3, "x"},
      {"{\n\t  int\t\t\n a = 1 2; };", "syntax error", 3, "2"},
      {"{ string s = \"a\",  \n  \"b\" x; };", "syntax error", 2, "x"},
      {"{\n  \n\t\n  int a =\t\n\t 2147483648; };", "invalid type", 5, "2147483648"},
      {"{ list\t\tl = {\n\t\tint\tb =\t1 ,\t;\n\t}; };", "syntax error", 2, ";"},
      {"{ int a = 1;\n  } \t x", "syntax error", 2, "x"},
  };
  for (const ErrorCase &c : cases) expect_error(c);
}

// One object holds the types at their limits, with several values to an attribute where the first
// and later ones are read by different routes: getters give the first value, the rest are reached
// through the value list.
TEST(OilGrammarTest, TypedValues) {
  Parsed p;
  parse(p,
        "{\n"
        "  int i = -2147483648, +7;\n"
        "  uint u = 4294967295;\n"
        "  long l = 18446744073709551615;\n"
        "  ulong l2 = 5;\n"
        "  time t = -9223372036854775808;\n"
        "  float f = 1.5;\n"
        "  double d = -2.5e-3;\n"
        "  boolean b = true, false;\n"
        "  string s = \"q\\\"x\", JI18N(3, \"loc\");\n"
        "  opaque o = 0x0aff, ab;\n"
        "  ref r = 0X01, \"text\", word;\n"
        "  list n = { int a = 1; list m = { }; };\n"
        "  string \"quoted name\" = \"v\";\n"
        "  string empty;\n"
        "};\n");
  // Stops here on failure, because the lookups below would work on an object that does not exist.
  ASSERT_TRUE(p.ok) << p.message << " line " << p.line << " token " << p.token;
  qe_obj_t *o = first(p);
  qe_attr_t *a = nullptr;
  ASSERT_TRUE(qe_obj_find_attr(o, &a, "i"));
  EXPECT_EQ(qe_vallist_count(a->values), 2u);
  // The getter returns the first of the two values, the lowest int; +7 is only counted above.
  EXPECT_EQ(qe_obj_get_int(o, "i"), INT32_MIN);
  uint32_t u = 0;
  // The same call fills variables of different types, so the variable's width has to match the
  // type asked for.
  EXPECT_TRUE(qe_obj_get_value(o, "u", QE_TYPE_UINT, &u));
  EXPECT_EQ(u, 4294967295u);
  uint64_t l = 0;
  // The keyword long makes an unsigned 64-bit value, so it is read back as QE_TYPE_ULONG.
  EXPECT_TRUE(qe_obj_get_value(o, "l", QE_TYPE_ULONG, &l));
  EXPECT_EQ(l, 18446744073709551615ull);
  EXPECT_EQ(qe_obj_get_time(o, "t"), INT64_MIN);
  float f = 0;
  EXPECT_TRUE(qe_obj_get_value(o, "f", QE_TYPE_FLOAT, &f));
  // 1.5 has an exact binary form, so plain equality will do. -2.5e-3 has none, hence the tolerant
  // comparison for the double.
  EXPECT_EQ(f, 1.5f);
  double d = 0;
  EXPECT_TRUE(qe_obj_get_value(o, "d", QE_TYPE_DOUBLE, &d));
  EXPECT_DOUBLE_EQ(d, -2.5e-3);
  EXPECT_EQ(qe_obj_get_boolean(o, "b"), 1);
  ASSERT_TRUE(qe_obj_find_attr(o, &a, "s"));
  // The reader takes away the backslash before an inner quote.
  EXPECT_STREQ(qe_attr_get_string(a), "q\"x");
  // A JI18N value keeps its whole source form, number and quotes included, instead of being cut
  // down to the inner text.
  EXPECT_STREQ(static_cast<qe_val_t *>(a->values->next->item)->v.s, "JI18N(3, \"loc\")");
  ASSERT_TRUE(qe_obj_find_attr(o, &a, "o"));
  auto *ov = static_cast<qe_val_t *>(a->values->item);
  // For opaque values v.u is the length in bytes: 0x0aff has four hex digits and so two bytes.
  ASSERT_EQ(ov->v.u, 2u);
  EXPECT_EQ(memcmp(ov->data, "\x0a\xff", 2), 0);
  // The 0x prefix may be left out: ab is read as one byte.
  EXPECT_EQ(static_cast<qe_val_t *>(a->values->next->item)->v.u, 1u);
  ASSERT_TRUE(qe_obj_find_attr(o, &a, "r"));
  auto *r0 = static_cast<qe_val_t *>(a->values->item);
  auto *r1 = static_cast<qe_val_t *>(a->values->next->item);
  // A ref that starts with 0x or 0X holds bytes, while a quoted text or a bare word holds text.
  // The kind field tells them apart.
  EXPECT_EQ(r0->kind, QE_REF_BYTES);
  EXPECT_EQ(r1->kind, QE_REF_TEXT);
  // The text has four letters and the length is 5, so the terminating NUL is counted.
  EXPECT_EQ(r1->v.u, 5u);
  // The path of names ends with a null pointer. The list m is empty, yet it must still be found.
  EXPECT_NE(qe_obj_lookup_path(o, "n", "m", nullptr), nullptr);
  EXPECT_STREQ(qe_obj_get_string(o, "quoted name"), "v");
  // An attribute declared without a value exists and has a null value list, so finding an
  // attribute does not mean there is a value to read.
  ASSERT_TRUE(qe_obj_find_attr(o, &a, "empty"));
  EXPECT_EQ(a->values, nullptr);
}

// A constant can stand on either side of the equals sign. As a name it must be a string or a word:
// NAME turns into port and W into word, while a numeric constant there is the error tested above.
// As a value N gives 5, and A gives the text inside ASCII( ). J is only declared, to show that the
// form is accepted.
TEST(OilGrammarTest, ConstantsAndNames) {
  Parsed p;
  parse(p,
        "const N 5\n"
        "const NAME \"port\"\n"
        "const W word\n"
        "const A ASCII(\"ascii\")\n"
        "const J JI18N(1, \"j\")\n"
        "{ int NAME = N; string s = A; int W = 1; };\n");
  ASSERT_TRUE(p.ok) << p.message << " " << p.token;
  qe_obj_t *o = first(p);
  EXPECT_EQ(qe_obj_get_int(o, "port"), 5);
  EXPECT_STREQ(qe_obj_get_string(o, "s"), "ascii");
  EXPECT_EQ(qe_obj_get_int(o, "word"), 1);
}

// Each finished object goes in front of the earlier ones, so the object with n = 2 is the head.
// Code that needs the order of the text must reverse the list.
TEST(OilGrammarTest, ObjectsComeLastFirst) {
  Parsed p;
  parse(p, "{ int n = 1; };\n{ int n = 2; };\n");
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(qe_objlist_count(p.objs), 2u);
  EXPECT_EQ(qe_obj_get_int(first(p), "n"), 2);
}

// The reader's own nodes (qe_oil_stdioparse hands them out uncopied) take
// every public setter, free and copy: names and string texts are held in the
// nodes' own blocks, short and long ones alike.
TEST(OilGrammarTest, ParsedNodesTakeEveryPublicCall) {
  static const char text[] =
      "{\n"
      "\tstring name = \"first text\", \"second\";\n"
      "\tint port = 7;\n"
      "\tstring \"quoted name\" = \"x\";\n"
      "\tlist inner = { string label = \"nested label\"; int n = 1; };\n"
      "\tstring a_name_longer_than_a_block_of_the_reader = \"and a text longer than such a block, too\";\n"
      "};\n";
  // The cast is needed because fmemopen takes a non-const buffer; mode "r" never writes to it. The
  // length leaves out the terminating NUL, which would otherwise be read as input.
  FILE *fp = fmemopen(const_cast<char *>(text), sizeof text - 1, "r");
  ASSERT_NE(fp, nullptr);
  qe_objlist_t *list = qe_oil_stdioparse(fp, nullptr, nullptr);
  // The stream is closed before the nodes are used, so nothing in the list may depend on it.
  fclose(fp);
  qe_obj_t *obj = nullptr;
  ASSERT_TRUE(qe_objlist_first(list, &obj));

  // A copy made before any change outlives the parsed list.
  qe_obj_t *copy = nullptr;
  ASSERT_TRUE(qe_obj_copy(&copy, obj));

  qe_attr_t *name = nullptr;
  ASSERT_TRUE(qe_obj_find_attr(obj, &name, "name"));
  ASSERT_TRUE(qe_attr_set_name(name, "renamed"));
  EXPECT_STREQ(name->name, "renamed");
  // One parsed value of two freed alone, then the other replaced.
  qe_val_t *second = nullptr;
  // A zeroed iterator starts before the first value.
  qe_iter_t it{};
  ASSERT_TRUE(qe_attr_next_value(name, &second, &it));
  // The second step overwrites the pointer from the first, leaving it at the value "second".
  ASSERT_TRUE(qe_attr_next_value(name, &second, &it));
  // Takes the address of the list head, because removing the first value would have to change it.
  ASSERT_TRUE(qe_vallist_remove(&name->values, second));
  EXPECT_EQ(qe_vallist_count(name->values), 1u);
  qe_val_t *firstval = nullptr;
  ASSERT_TRUE(qe_attr_first_value(name, &firstval));
  qe_val_t *longer = qe_val_make_string("a replacement text longer than the parsed one");
  // The new text goes into the existing value, which must take more room than the parsed text had.
  // It is copied, so the source is freed right after.
  ASSERT_TRUE(qe_val_copy(&firstval, longer));
  qe_val_free(longer);
  EXPECT_STREQ(qe_attr_get_string(name), "a replacement text longer than the parsed one");
  // The lookup must use the new name, which shows that the rename reached the object's own
  // attribute.
  ASSERT_TRUE(qe_obj_set_string(obj, "renamed", "set"));
  EXPECT_STREQ(qe_obj_get_string(obj, "renamed"), "set");

  // Single attributes freed out of the parsed list, a copy kept of one.
  qe_attr_t *quoted = nullptr;
  ASSERT_TRUE(qe_obj_find_attr(obj, &quoted, "quoted name"));
  // Copied before its source is removed and read after it, so the copy has to own both its name
  // and its text.
  qe_attr_t *kept = qe_attr_copy(quoted);
  ASSERT_TRUE(qe_obj_remove_attr(obj, quoted));
  qe_attr_t *port = nullptr;
  ASSERT_TRUE(qe_obj_find_attr(obj, &port, "port"));
  ASSERT_TRUE(qe_obj_remove_attr(obj, port));
  EXPECT_STREQ(kept->name, "quoted name");
  EXPECT_STREQ(qe_attr_get_string(kept), "x");
  qe_attr_free(kept);

  // Nested parsed attributes: set, renamed, freed.
  qe_attrlist_t *inner = qe_obj_get_list(obj, "inner");
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(qe_attrlist_set_string(&inner, "label", "changed"));
  EXPECT_STREQ(qe_attrlist_get_string(inner, "label"), "changed");
  qe_attr_t *n = nullptr;
  ASSERT_TRUE(qe_attrlist_find(inner, &n, "n"));
  ASSERT_TRUE(qe_attr_set_name(n, "count"));
  EXPECT_EQ(qe_attrlist_get_int(inner, "count"), 1);
  qe_attr_t *longname = nullptr;
  ASSERT_TRUE(qe_obj_find_attr(obj, &longname, "a_name_longer_than_a_block_of_the_reader"));
  // The opposite of the replacement above: a long parsed text gives way to a short one.
  ASSERT_TRUE(qe_attr_replace_value(longname, QE_TYPE_STRING, "short", 0));
  // The list now mixes nodes from the reader with texts and values set later, and one call must
  // free both sorts.
  EXPECT_TRUE(qe_objlist_free(list));

  // The copy reads as the text did.
  EXPECT_STREQ(qe_obj_get_string(copy, "name"), "first text");
  EXPECT_EQ(qe_obj_get_int(copy, "port"), 7);
  EXPECT_STREQ(qe_obj_get_string(copy, "quoted name"), "x");
  EXPECT_STREQ(qe_attrlist_get_string(qe_obj_get_list(copy, "inner"), "label"), "nested label");
  EXPECT_STREQ(qe_obj_get_string(copy, "a_name_longer_than_a_block_of_the_reader"),
               "and a text longer than such a block, too");
  EXPECT_TRUE(qe_obj_free(copy));
}

// Each test gets a fresh fixture and so its own directory, which keeps the imported files of one
// test out of the next.
class OilImportTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(OilImportTest, FromIncludeDirsRelativeAndAbsolute) {
  // PORT has to arrive through two levels, since more.oil does not define it but imports this
  // file.
  testsupport::write_file(dir_ / "consts.oil", "const PORT 9001\n{ int dropped = 1; };\n");
  testsupport::write_file(dir_ / "more.oil", "import \"consts.oil\"\nconst HOST \"h\"\n");
  // The array ends with a null pointer. The first directory does not exist, so the search must go
  // on to the second.
  const char *dirs[] = {"/nonexistent", dir_.path().c_str(), nullptr};
  {
    Parsed p;
    parse(p, "import \"more.oil\"\n{ int port = PORT; string host = \"x\"; };\n", dirs);
    ASSERT_TRUE(p.ok) << p.message << " " << p.token << " " << p.file;
    ASSERT_EQ(qe_objlist_count(p.objs), 1u);  // the imported file's objects are dropped
    EXPECT_EQ(qe_obj_get_int(first(p), "port"), 9001);
  }
  {
    Parsed p;
    // The / operator binds tighter than +, so the full path is built before the text is joined. No
    // include directories are passed: an absolute name needs none.
    parse(p, "import \"" + dir_ / "consts.oil" + "\"\n{ int port = PORT; };\n");
    ASSERT_TRUE(p.ok) << p.message;
    EXPECT_EQ(qe_obj_get_int(first(p), "port"), 9001);
  }
  {
    // A name beginning with "." is opened as it is, relative to the working
    // directory, without the include directories.
    char old[4096];
    // The working directory belongs to the whole process, so it is saved and put back before any
    // result is checked. A failed ASSERT returns at once and would leave later tests in the
    // temporary directory.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    Parsed p;
    parse(p, "import \"./consts.oil\"\n{ int port = PORT; };\n");
    Parsed q;
    const char *other[] = {"/nonexistent", nullptr};
    parse(q, "import \"./more.oil\"\n", other);
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(p.ok) << p.message;
    EXPECT_EQ(qe_obj_get_int(first(p), "port"), 9001);
    EXPECT_FALSE(q.ok);  // more.oil imports consts.oil through include directories
    EXPECT_EQ(q.message, "File not found");
    // The file named is the one holding the import that failed, as it was written in the import
    // above it.
    EXPECT_EQ(q.file, "./more.oil");
  }
  {
    Parsed p;
    parse(p, "import \"consts.oil\"\n");  // no include directories
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, "File not found");
  }
}

TEST_F(OilImportTest, ErrorOfTheImportedFileIsReported) {
  testsupport::write_file(dir_ / "bad.oil", "const X 1\n\n{ int a = \"s\"; };\n");
  const char *dirs[] = {dir_.path().c_str(), nullptr};
  Parsed p;
  parse(p, "import \"bad.oil\"\n", dirs);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.message, "invalid type");
  EXPECT_EQ(p.file, "bad.oil");
  EXPECT_EQ(p.line, 3);
  EXPECT_EQ(p.token, "s");
}

TEST_F(OilImportTest, CyclesAndRedefinitionsAcrossFiles) {
  testsupport::write_file(dir_ / "a.oil", "import \"b.oil\"\n");
  testsupport::write_file(dir_ / "b.oil", "import \"a.oil\"\n");
  testsupport::write_file(dir_ / "c.oil", "const C 1\n");
  const char *dirs[] = {dir_.path().c_str(), nullptr};
  {
    Parsed p;
    // The chain runs from the text to a.oil, to b.oil and back to a.oil. The token is the name in
    // the import that closes the circle.
    parse(p, "import \"a.oil\"\n", dirs);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, "import cycle");
    EXPECT_EQ(p.token, "a.oil");
  }
  {
    Parsed p;
    // Importing a file twice in a row is no cycle, as the first import has ended. It still fails,
    // because C is then defined a second time.
    parse(p, "import \"c.oil\"\nimport \"c.oil\"\n", dirs);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, "constant redefined");
  }
}

// Calls the generated parser directly, so the test itself does the setup and cleanup around it:
// push the context, set line and flavor, parse, pop, then reset what was collected.
TEST(OilGrammarTest, DeepNestingExhaustsTheStack) {
  std::string text = "{ ";
  // 3000 open lists are more than the parser's stack may hold. None is closed, but the stack runs
  // out before the end of the input is reached.
  for (int i = 0; i < 3000; i++) text += "list l = { ";
  Parsed p;
  qe_oil_ctx_t *ctx = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "deep", text.c_str());
  ASSERT_NE(ctx, nullptr);
  qe_oil_ctx_push(ctx);
  ctx->line = 1;
  ctx->parse_flavor = QE_OIL_OBJLIST;
  // A Bison parser returns 0 for success, 1 for a syntax error and 2 when memory or its stack is
  // exhausted.
  EXPECT_EQ(qe_oil_yyparse(ctx), 2);
  qe_oil_ctx_pop();
  // The broken-off parse leaves collected pieces behind. The error message must outlast this
  // reset, as it is read afterwards.
  oil_reset_collected(ctx);
  char *message = nullptr;
  // Outputs that are not wanted are passed as null. The message belongs to the caller, who frees
  // it.
  qe_oil_get_error(ctx, nullptr, nullptr, nullptr, &message);
  EXPECT_STREQ(message, "memory exhausted");
  free(message);
  qe_oil_free(ctx);
}

TEST(OilGrammarTest, ZorchatMessages) {
  const char *text =
      "sendmsg hello {\n int n = 1;\n};\n"
      "sendmsg second src_c { };\n";
  // The same two messages are parsed in both modes: 0 hands out the first one alone, 1 collects
  // both in one list.
  for (int all : {0, 1}) {
    qe_oil_ctx_t *ctx = qe_oil_flavor_stringcreate(QE_OIL_ZORCHAT, "z", text);
    ASSERT_NE(ctx, nullptr);
    qe_oil_set_all_messages(ctx, all);
    ASSERT_TRUE(qe_oil_parse(ctx));
    qe_objlist_t *res = nullptr;
    int seen = 0;
    char *type = nullptr, *file = nullptr;
    ASSERT_TRUE(qe_oil_get_result(ctx, &res, &seen, &type, &file));
    if (!all) {
      EXPECT_EQ(seen, 1);
      EXPECT_STREQ(type, "hello");
      // A message without a source file gives an empty string, not a null pointer.
      EXPECT_STREQ(file, "");
      qe_obj_t *o = nullptr;
      ASSERT_TRUE(qe_objlist_first(res, &o));
      // For a single message the type and file come back through the output arguments, so the
      // object has no meta attributes.
      EXPECT_EQ(o->meta, nullptr);
      EXPECT_EQ(qe_obj_get_int(o, "n"), 1);
    } else {
      EXPECT_EQ(qe_objlist_count(res), 2u);
      char buf[256];
      ASSERT_TRUE(qe_msglist_sprint(buf, sizeof buf, res));
      // The list is last first, so the second message is written first. The two blanks after hello
      // enclose its empty source file name.
      EXPECT_STREQ(buf, "sendmsg second src_c {\n};\nsendmsg hello  {\n    int n = 1;\n};\n");
    }
    // Both pointers start as null and free accepts null, so this holds in either mode.
    free(type);
    free(file);
    qe_objlist_free(res);
    qe_oil_free(ctx);
  }
}

}  // namespace
