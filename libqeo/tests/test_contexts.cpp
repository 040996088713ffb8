// Parse contexts and entry points: the one-call reader, round trips of
// realistic files, live-object recording, nested parses on several threads
// and the order in which contexts are freed.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kbprint.h"
#include "oil_helpers.h"
#include "qe_usage.h"
#include "testsupport.h"

namespace {

struct Stream {
  FILE *fp;
  explicit Stream(const std::string &text) : fp(fmemopen(nullptr, text.size() + 1, "w+")) {
    fputs(text.c_str(), fp);
    rewind(fp);
  }
  ~Stream() { fclose(fp); }
};

const char davo_conf[] =
    "// console server configuration\n"
    "const DEFAULT_PORT 8443\n"
    "const SERVER_NAME \"authsvc_hostname\"\n"
    "{\n"
    "\tmeta string name = \"davo\";\n"
    "\tstring object_type = \"davo_conf\";\n"
    "\tstring SERVER_NAME = \"auth.example.com\";\n"
    "\tint authsvc_port = DEFAULT_PORT;\n"
    "\tboolean secure = true;\n"
    "\tstring \"log dir\" = \"/var/log/quelt\";\n"
    "\tstring paths = \"/a\", \"/b\", \"c:\\\\dir\\\\\";\n"
    "\tuint limit = 4294967295;\n"
    "\tlong big = 18446744073709551615;\n"
    "\ttime started = -1;\n"
    "\tfloat ratio = 0.250000;\n"
    "\tdouble precise = 3.141592653589793;\n"
    "\topaque key = 0x00ff10;\n"
    "\tref id = 0x0102030405060708090a0b0c0d0e0f1011121314;\n"
    "\tref name_ref = \"text ref\";\n"
    "\tlist options = {\n"
    "\t\tint retries = 3;\n"
    "\t\tlist nested = {\n"
    "\t\t\tstring deep = \"d\";\n"
    "\t\t};\n"
    "\t\tlist empty = {};\n"
    "\t};\n"
    "\tstring unset;\n"
    "};\n"
    "{\n"
    "\tstring object_type = \"second\";\n"
    "\tint n = 2;\n"
    "};\n";

TEST(OilContextTest, StdioparseEdgeCases) {
  {
    Stream s("");
    int line = -7;
    char *token = nullptr;
    EXPECT_EQ(qe_oil_stdioparse(s.fp, &line, &token), nullptr);
    EXPECT_EQ(line, -7);
    EXPECT_EQ(token, nullptr);
  }
  {
    Stream s("// nothing\n// at all\n");
    int line = -7;
    EXPECT_EQ(qe_oil_stdioparse(s.fp, &line, nullptr), nullptr);
    EXPECT_EQ(line, -7);
  }
  {
    Stream s("{\n int a = 1;\n}\n\n");
    int line = 0;
    char *token = nullptr;
    EXPECT_EQ(qe_oil_stdioparse(s.fp, &line, &token), nullptr);
    EXPECT_EQ(line, 5);
    free(token);
  }
  {
    Stream s("{\n int a = x1;\n};\n");
    int line = 0;
    char *token = nullptr;
    EXPECT_EQ(qe_oil_stdioparse(s.fp, &line, &token), nullptr);
    EXPECT_EQ(line, 2);
    EXPECT_STREQ(token, "x1");
    free(token);
  }
  {
    Stream s("\xef\xbb\xbf{ int n = 1; };\n{ int n = 2; };\n");
    qe_objlist_t *l = qe_oil_stdioparse(s.fp, nullptr, nullptr);
    ASSERT_EQ(qe_objlist_count(l), 2u);
    qe_obj_t *o = nullptr;
    qe_objlist_first(l, &o);
    EXPECT_EQ(qe_obj_get_int(o, "n"), 2);  // the last object of the text first
    qe_objlist_free(l);
  }
  EXPECT_EQ(qe_oil_stdioparse(nullptr, nullptr, nullptr), nullptr);
}

TEST(OilContextTest, SyntaxErrorAtTheEndOfInputHasAnEmptyToken) {
  // The missing ";" is found at the end of the input, where the scanner's
  // text is empty, not at the "}" before it.
  Stream s("{\n int a = 1;\n}");
  int line = 0;
  char *token = nullptr;
  EXPECT_EQ(qe_oil_stdioparse(s.fp, &line, &token), nullptr);
  EXPECT_STREQ(token, "");
  free(token);

  // Before the end of the input the token is the one found.
  oiltest::Parsed q;
  oiltest::parse(q, "{\n int a = 1\n};\n");
  EXPECT_EQ(q.token, "}");
}

TEST(OilContextTest, LargeTextIsScannedToItsLastByte) {
  // Well over a hundred kilobytes: the size at which a text's copy no longer
  // comes from the heap.
  std::string text;
  for (int i = 0; i < 5000; i++)
    text += "{ int n = " + std::to_string(i) + "; string s = \"" + std::string(20, 'x') + "\"; };\n";
  {
    oiltest::Parsed p;
    oiltest::parse(p, text);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(qe_objlist_count(p.objs), 5000u);
    qe_obj_t *o = nullptr;
    ASSERT_TRUE(qe_objlist_first(p.objs, &o));
    EXPECT_EQ(qe_obj_get_int(o, "n"), 4999);
  }
  oiltest::Parsed q;
  oiltest::parse(q, text + "{ int n = 1 };");
  EXPECT_FALSE(q.ok);
  EXPECT_EQ(q.line, 5001);
  EXPECT_EQ(q.token, "}");
}

TEST(OilContextTest, SecondParseOfAContextIsRefused) {
  Stream s("{ int n = 1; };\n");
  for (int from_stream = 0; from_stream < 2; from_stream++) {
    qe_oil_ctx_t *ctx = from_stream ? qe_oil_flavor_stdiocreate(QE_OIL_OBJLIST, "t.oil", s.fp)
                                    : qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "t.oil", "{ int n = 1; };\n");
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(qe_oil_parse(ctx));
    EXPECT_FALSE(qe_oil_parse(ctx));
    char *message = nullptr;
    ASSERT_TRUE(qe_oil_get_error(ctx, nullptr, nullptr, nullptr, &message));
    EXPECT_STREQ(message, "context parsed already");
    free(message);
    // The first parse's objects stay.
    qe_objlist_t *l = nullptr;
    ASSERT_TRUE(qe_oil_get_result(ctx, &l, nullptr, nullptr, nullptr));
    EXPECT_EQ(qe_objlist_count(l), 1u);
    qe_objlist_free(l);
    EXPECT_TRUE(qe_oil_free(ctx));
  }
}

// Text -> objects -> text -> objects: the second text equals the first
// written text and the objects are equal.
TEST(OilContextTest, RoundTripOfARealisticFile) {
  oiltest::Parsed first;
  oiltest::parse(first, davo_conf);
  ASSERT_TRUE(first.ok) << first.message << " line " << first.line << " " << first.token;
  qe_obj_t *o = nullptr;
  qe_objlist_first(first.objs, &o);
  EXPECT_STREQ(qe_obj_get_string(o, "object_type"), "second");
  // Rewrite as a configuration tool does: back into file order.
  qe_objlist_t *ordered = nullptr;
  ASSERT_TRUE(qe_objlist_copy_reversed(&ordered, first.objs));
  qe_objlist_first(ordered, &o);
  EXPECT_EQ(qe_obj_get_int(o, "authsvc_port"), 8443);
  EXPECT_STREQ(qe_obj_get_string(o, "authsvc_hostname"), "auth.example.com");
  const std::string text = oiltest::write_list(ordered);
  oiltest::Parsed second;
  oiltest::parse(second, text);
  ASSERT_TRUE(second.ok) << second.message << " line " << second.line << " " << second.token << "\n" << text;
  EXPECT_TRUE(qe_objlist_equal(first.objs, second.objs));
  qe_objlist_t *again = nullptr;
  ASSERT_TRUE(qe_objlist_copy_reversed(&again, second.objs));
  EXPECT_EQ(oiltest::write_list(again), text);
  qe_objlist_first(again, &o);
  qe_attr_t *paths = nullptr;
  ASSERT_TRUE(qe_obj_find_attr(o, &paths, "paths"));
  EXPECT_STREQ(static_cast<qe_val_t *>(paths->values->next->next->item)->v.s, "c:\\dir\\");
  qe_val_t *meta = nullptr;
  qe_attr_t *name = nullptr;
  ASSERT_TRUE(qe_obj_find_meta(o, &name, "name"));
  ASSERT_TRUE(qe_attr_first_value(name, &meta));
  EXPECT_STREQ(meta->v.s, "davo");
  qe_objlist_free(ordered);
  qe_objlist_free(again);
}

TEST(OilContextTest, RecordingAtDebugNineLeavesNoMetaInText) {
  const int saved = Debug.load();
  Debug.store(9);
  std::string text;
  {
    oiltest::Parsed p;
    oiltest::parse(p, "{ string host = \"h\"; };\n");
    ASSERT_TRUE(p.ok);
    qe_obj_t *o = nullptr;
    qe_objlist_first(p.objs, &o);
    qe_obj_t *copy = nullptr;
    ASSERT_TRUE(qe_obj_copy(&copy, o));
    qe_obj_set_string(copy, "host", "h2");
    char buf[256];
    ASSERT_TRUE(qe_obj_sprint(buf, sizeof buf, copy));
    text = buf;
    const char *file = nullptr;
    int line = 0;
    EXPECT_TRUE(qe_obj_usage_where(o, &file, &line));
    ASSERT_NE(file, nullptr);  // the copy handed out was made by qe_obj_copy
    EXPECT_NE(strstr(file, "object.cpp"), nullptr);
    EXPECT_GT(line, 0);
    qe_obj_free(copy);
  }
  Debug.store(saved);
  EXPECT_EQ(text, "{\n    string host = \"h2\";\n}");
}

TEST(OilContextTest, ReadErrorEndsTheProcess) {
  testsupport::RunResult r = testsupport::capture_child([] {
    FILE *dir = fopen("/", "r");  // reading a directory fails with EISDIR
    qe_oil_stdioparse(dir, nullptr, nullptr);
    return 0;
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "input in flex scanner failed\n");
}

TEST(OilContextTest, BadFlavourWarns) {
  testsupport::RunResult r =
      testsupport::capture_child([] { return qe_oil_flavor_stringcreate(2, "x", "") == nullptr ? 0 : 1; });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE((r.out + r.err).find("warning: got bad qe_oil_grammar_t"), std::string::npos) << r.out << r.err;
}

TEST(OilContextTest, ContextsAreFreedInReverseOrder) {
  qe_oil_ctx_t *outer = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "outer", "{ int a = 1; };");
  qe_oil_ctx_t *inner = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "inner", "{ int b = 2; };");
  ASSERT_TRUE(outer && inner);
  EXPECT_FALSE(qe_oil_free(outer));  // refused: inner's buffer is current
  ASSERT_TRUE(qe_oil_parse(inner));
  EXPECT_TRUE(qe_oil_free(inner));
  // The outer input is intact after the inner context went.
  ASSERT_TRUE(qe_oil_parse(outer));
  qe_objlist_t *l = nullptr;
  ASSERT_TRUE(qe_oil_get_result(outer, &l, nullptr, nullptr, nullptr));
  qe_obj_t *o = nullptr;
  qe_objlist_first(l, &o);
  EXPECT_EQ(qe_obj_get_int(o, "a"), 1);
  qe_objlist_free(l);
  EXPECT_TRUE(qe_oil_free(outer));
  EXPECT_TRUE(qe_oil_free(nullptr));
}

// The first parse of a process beside another thread's free of a context
// that never parsed: the thread state is made while the other thread keeps
// or frees its context record (a data race there fails the ThreadSanitizer
// build). Run in a fresh process, where no parse has made the state yet.
TEST(OilContextTest, FirstParseOfTheProcessBesideAFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qe_oil_ctx_t *held = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "held", "");
        // The thread's parse waits for the parse mutex this context holds.
        std::thread first([] {
          oiltest::Parsed p;
          oiltest::parse(p, "{ int a = 1; };");
          if (!p.ok) _exit(3);
        });
        const int freed = qe_oil_free(held);
        first.join();
        _exit(held && freed ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OilContextTest, EachContextScansItsOwnInput) {
  // Parsed while a later context is open: each reads its own text.
  qe_oil_ctx_t *outer = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "outer", "{ int a = 1; };");
  qe_oil_ctx_t *inner = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "inner", "{ int b = 2; };");
  ASSERT_TRUE(outer && inner);
  const struct {
    qe_oil_ctx_t *ctx;
    const char *name;
    int value;
  } parses[] = {{outer, "a", 1}, {inner, "b", 2}};
  for (const auto &p : parses) {
    ASSERT_TRUE(qe_oil_parse(p.ctx)) << p.name;
    qe_objlist_t *l = nullptr;
    ASSERT_TRUE(qe_oil_get_result(p.ctx, &l, nullptr, nullptr, nullptr)) << p.name;
    qe_obj_t *o = nullptr;
    qe_objlist_first(l, &o);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(qe_obj_get_int(o, p.name), p.value);
    EXPECT_EQ(qe_attrlist_count(o->attrs), 1u);
    qe_objlist_free(l);
  }
  EXPECT_TRUE(qe_oil_free(inner));
  EXPECT_TRUE(qe_oil_free(outer));
}

TEST(OilContextTest, NumbersIgnoreTheProcessLocale) {
  // OIL numbers always use a decimal point, also under a locale whose
  // decimal separator is a comma.
  testsupport::TempDir tree;
  const std::string loc = (std::filesystem::path(tree.path()) / "loc").string();
  std::filesystem::create_directories(loc);
  ASSERT_EQ(testsupport::run_shell("localedef -i de_DE -f UTF-8 '" + loc + "/de_DE.UTF-8'").status, 0);
  const testsupport::RunResult r = testsupport::capture_child([&] {
    setenv("LOCPATH", loc.c_str(), 1);
    if (!setlocale(LC_ALL, "de_DE.UTF-8") || std::strcmp(localeconv()->decimal_point, ",") != 0) return 90;
    oiltest::Parsed p;
    oiltest::parse(p, "{ float f = 1.5; double d = -2.25; };");
    if (!p.ok) {
      printf("parse: %s %s\n", p.message.c_str(), p.token.c_str());
      return 91;
    }
    qe_obj_t *o = nullptr;
    qe_objlist_first(p.objs, &o);
    printf("%s\n", oiltest::write_obj(o).c_str());
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\n    float f = 1.500000;\n    double d = -2.250000000000000;\n}\n");
}

TEST(OilContextTest, ConfigurationAndErrorCopies) {
  qe_oil_ctx_t *ctx = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, std::string(300, 's').c_str(), "{ int a = ; };");
  const char *lines[] = {"one", "two", nullptr};
  ASSERT_TRUE(qe_oil_prepend_comment(ctx, lines));
  ASSERT_NE(ctx->decls, nullptr);
  EXPECT_EQ(ctx->decls->kind, QE_OIL_DECL_INLINE);
  EXPECT_TRUE(qe_oil_set_all_messages(ctx, 1));
  EXPECT_EQ(ctx->all_messages, 0);  // only for zorchat contexts
  EXPECT_FALSE(qe_oil_parse(ctx));
  char *file = nullptr, *token = nullptr, *message = nullptr;
  int line = 0;
  ASSERT_TRUE(qe_oil_get_error(ctx, &file, &line, &token, &message));
  EXPECT_EQ(strlen(file), 255u);
  EXPECT_STREQ(token, ";");
  EXPECT_STREQ(message, "syntax error");
  free(file);
  free(token);
  free(message);
  qe_objlist_t *l = nullptr;
  EXPECT_FALSE(qe_oil_get_result(ctx, &l, nullptr, nullptr, nullptr));
  qe_oil_free(ctx);
}

// Parses with imports on several threads at once: the parse mutex makes
// them take turns, and each nested parse reports into its own context.
TEST(OilContextTest, NestedParsesOnSeveralThreads) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "c.oil", "const PORT 9001\n");
  testsupport::write_file(dir / "bad.oil", "{ int a = \"x\"; };\n");
  const std::string base = dir.path();
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      const char *dirs[] = {base.c_str(), nullptr};
      for (int i = 0; i < 20; i++) {
        const bool fail = (t + i) % 3 == 0;
        oiltest::Parsed p;
        const std::string text = fail ? "import \"bad.oil\"\n"
                                      : "import \"c.oil\"\n{ int port = PORT; int t = " + std::to_string(t) + "; };\n";
        oiltest::parse(p, text, dirs);
        qe_obj_t *o = nullptr;
        qe_objlist_first(p.objs, &o);
        if (fail ? (!p.ok && p.message == "invalid type" && p.file == "bad.oil")
                 : (p.ok && qe_obj_get_int(o, "port") == 9001 && qe_obj_get_int(o, "t") == t))
          good[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(good[t], 20) << t;
}

}  // namespace
