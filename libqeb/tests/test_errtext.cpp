// Console error texts: collected text, chain text, printing with the
// severity gates, traces, logging, re-rendering (in a catalog locale, as
// XML) and collapsing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kbcatalog.h"
#include "kbprint.h"
#include "msgrec.h"
#include "qe_error.h"
#include "structext.h"
#include "testsupport.h"

namespace {

using testsupport::StderrCapture;
using testsupport::TempDir;

// Sets the global Debug for one scope and puts the old value back on exit, even when an ASSERT
// returns early. Without it a changed level would leak into later tests and alter what they see
// printed.
struct DebugLevel {
  int saved;
  explicit DebugLevel(int level) : saved(Debug.load()) { Debug = level; }
  ~DebugLevel() { Debug = saved; }
};

// Consumes a malloc'd text: copies it into a string and frees it, so the pointer must not be used
// afterwards. Null becomes "<null>", because building a std::string from a null pointer is
// undefined; free(nullptr) does nothing.
std::string take(char *text) {
  std::string s = text ? text : "<null>";
  free(text);
  return s;
}

// The newest trace record, as a slot to append to.
qe_attrlist_t **newest(qe_obj_t *err) { return &static_cast<qe_val_t *>(qe_error_trace(err)->values->item)->v.list; }

// What qe_error_print (or the trace printer) writes.
std::string printed(qe_obj_t *err, const char *prefix = nullptr, bool trace_only = false) {
  // tmpfile has no name to clean up and is removed when closed, so the printers can write to a
  // real FILE.
  FILE *f = tmpfile();
  if (trace_only)
    qe_error_print_trace(f, err);
  else
    qe_error_print(f, prefix, err);
  // The stream is used for both writing and reading. C requires a flush or a reposition between
  // the two, and the rewind also brings the read back to the first byte.
  fflush(f);
  rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// The id before the colon ("18898:") is not printed. A prefix is put in front with one space
// between, and a null prefix adds nothing.
TEST(ErrorTextTest, PrintWithReasonAndPrefix) {
  qe_obj_t *err = qe_error_create(QE_SEV_FATAL, 34, 9, "18898:Invalid argument");
  EXPECT_EQ(printed(err), "fatal error, reason 34: Invalid argument\n");
  EXPECT_EQ(printed(err, "zorauthset:"), "zorauthset: fatal error, reason 34: Invalid argument\n");
  qe_obj_free(err);

  // No reason, no text.
  err = qe_error_new(nullptr, 0, QE_SEV_FATAL, 0);
  // Reason 0 drops the ", reason N" part, and a missing message is replaced by a placeholder. A
  // null error prints nothing, not even the placeholder.
  EXPECT_EQ(printed(err), "fatal error: <no error text>\n");
  qe_obj_free(err);
  EXPECT_EQ(printed(nullptr), "");
}

// Each pair of Debug values is adjacent, which pins the threshold exactly: a warning is silent at
// 2 and printed at 3, an FYI silent at 4 and printed at 5.
TEST(ErrorTextTest, SeverityGatesByDebugLevel) {
  struct Case {
    int severity;
    int closed, open;  // highest Debug that prints nothing, lowest that prints
  } cases[] = {
      {QE_SEV_FYI, 4, 5}, {QE_SEV_WARNING, 2, 3}, {QE_SEV_RETRYABLE, 0, 1}, {QE_SEV_RECOVERABLE, 0, 1}, {3, 0, 1}};
  for (const Case &c : cases) {
    qe_obj_t *err = qe_error_create(c.severity, 0, 9, "1:disk full");
    {
      // The inner block ends this guard before the next one starts, so the second guard saves the
      // original level and not c.closed.
      const DebugLevel d(c.closed);
      EXPECT_EQ(printed(err), "") << c.severity;
    }
    const DebugLevel d(c.open);
    EXPECT_EQ(printed(err), std::string(qe_error_severity_name(c.severity)) + ": disk full\n") << c.severity;
    qe_obj_free(err);
  }
  // A fatal error has no gate in this range: it prints at -1, below the levels at which the other
  // severities fall silent.
  const DebugLevel d(-1);
  qe_obj_t *fatal = qe_error_create(QE_SEV_FATAL, 0, 9, "1:boom");
  EXPECT_EQ(printed(fatal), "fatal error: boom\n");
  qe_obj_free(fatal);
}

TEST(ErrorTextTest, TraceLines) {
  qe_obj_t *err = qe_error_create(QE_SEV_FATAL, 0, 9, "1:disk full");
  ASSERT_TRUE(qe_error_add_trace(&err, "a.c", 12, "open_db", "1.4"));
  ASSERT_TRUE(qe_error_add_trace(&err, "b.c", 3, nullptr, nullptr));
  const std::string expected =
      ".b.c[]:3:?()<return>\n"
      "..a.c[1.4]:12:open_db()<return>\n"
      "...???[]:0:?() - disk full\n"
      "\n";
  EXPECT_EQ(printed(err, nullptr, true), expected);
  {
    // Debug 5 prints the error line alone and 6 adds the trace, so the two blocks sit on either
    // side of that threshold.
    const DebugLevel d(5);
    EXPECT_EQ(printed(err), "fatal error: disk full\n");
  }
  const DebugLevel d(6);
  EXPECT_EQ(printed(err), "fatal error: disk full\n" + expected);
  qe_obj_free(err);
}

TEST(ErrorTextTest, CollectTextByLevel) {
  // Level 9 in the newer record, 8 in the older: newer first.
  qe_obj_t *err = qe_error_create(QE_SEV_FATAL, 0, 8, "1:older");
  qe_attrlist_t *rec = nullptr;
  // Pushing a record puts an empty one in front of the one that holds "older", so the next message
  // can be placed in a newer record by hand.
  ASSERT_TRUE(qe_error_push_record(err, &rec));
  qe_attr_t *msg = qe_error_msg_new(9, "2:newer");
  ASSERT_TRUE(qe_error_first_record(err, &rec));
  // Appends through the slot inside the trace itself, because the list may be empty and its head
  // pointer then has to change.
  ASSERT_TRUE(qe_attrlist_append(newest(err), msg));
  char *text = nullptr;
  int level = 0;
  // Both messages have a high level (9 and 8), so their texts are joined with " : " and the
  // highest level, 9, is reported.
  ASSERT_TRUE(qe_error_collect_text(err, &text, &level));
  EXPECT_EQ(take(text), "newer : older");
  EXPECT_EQ(level, 9);
  qe_obj_free(err);

  // Only low levels: the first text alone, the highest level seen.
  err = qe_error_create(QE_SEV_FATAL, 0, 3, "1:low three");
  ASSERT_TRUE(qe_error_add_trace(&err, "x.c", 1, nullptr, nullptr));
  ASSERT_TRUE(qe_error_push_record(err, &rec));
  // Levels 3 and 5 are too low to be joined. The newer record is met first, so "low five" is the
  // whole text, and 5 is also the higher of the two levels.
  ASSERT_TRUE(qe_attrlist_append(newest(err), qe_error_msg_new(5, "2:low five")));
  ASSERT_TRUE(qe_error_collect_text(err, &text, &level));
  EXPECT_EQ(take(text), "low five");
  EXPECT_EQ(level, 5);
  qe_obj_free(err);

  // No message: no text, level 1.
  err = qe_error_new(nullptr, 0, QE_SEV_FATAL, 0);
  // Level starts at 0 to prove that the call writes 1. The text pointer still holds the address
  // freed by take(), so the null check proves that it is cleared as well.
  level = 0;
  EXPECT_FALSE(qe_error_collect_text(err, &text, &level));
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(level, 1);
  qe_obj_free(err);
  // With a null error the level is not written at all: the 42 survives.
  level = 42;
  EXPECT_FALSE(qe_error_collect_text(nullptr, &text, &level));
  EXPECT_EQ(level, 42);
}

TEST(ErrorTextTest, ChainTextOldestFirst) {
  qe_obj_t *err = qe_error_create(QE_SEV_WARNING, 0, 9, "1:disk full");
  qe_obj_set_string(err, "filename", "a.c");
  qe_obj_set_int(err, "line", 7);
  EXPECT_EQ(take(qe_error_text(err)), "a.c line 7 : disk full");
  // The new error becomes the head of the chain, which is why the address of err is passed. The
  // text still runs from the oldest error to the newest, with newlines between lines and none at
  // the end.
  qe_error_add(&err, QE_SEV_RECOVERABLE, 0, 9, "2:second");
  qe_error_add(&err, QE_SEV_FATAL, 0, 9, "3:third");
  EXPECT_EQ(take(qe_error_text(err)), "a.c line 7 : disk full\nsecond\nthird");
  qe_obj_free(err);

  err = qe_error_new(nullptr, 0, QE_SEV_FATAL, 0);
  // Unlike a normal chain text, the placeholder ends in a newline.
  EXPECT_EQ(take(qe_error_text(err)), "<no error text>\n");
  qe_obj_free(err);
  EXPECT_EQ(qe_error_text(nullptr), nullptr);
}

TEST(ErrorTextTest, TracedErrorsKeepTheirText) {
  // A trace takes the message, file name and line into its oldest record;
  // the chain text still gives every error's line.
  qe_obj_t *err = qe_error_create(QE_SEV_WARNING, 0, 9, "1:first");
  qe_error_add(&err, QE_SEV_RECOVERABLE, 0, 9, "2:second");
  ASSERT_TRUE(qe_error_add_trace(&err, "b.c", 5, "g", nullptr));
  EXPECT_EQ(take(qe_error_text(err)), "first\nsecond");
  qe_error_add(&err, QE_SEV_FATAL, 0, 9, "3:third");
  qe_obj_set_string(err, "filename", "c.c");
  qe_obj_set_int(err, "line", 9);
  ASSERT_TRUE(qe_error_add_trace(&err, "d.c", 1, "h", nullptr));
  ASSERT_TRUE(qe_error_add_trace(&err, "e.c", 2, "i", nullptr));
  EXPECT_EQ(take(qe_error_text(err)), "first\nsecond\nc.c line 9 : third");

  TempDir dir;
  {
    StderrCapture cap(dir / "log");
    qe_error_log(err);
    const std::string said = cap.text();
    EXPECT_NE(said.find("c.c line 9 : third\n"), std::string::npos) << said;
    // The placeholder would show up here if a traced error were logged without looking for its
    // message inside the trace.
    EXPECT_EQ(said.find("<no error text>"), std::string::npos) << said;
  }
  qe_obj_free(err);
}

TEST(ErrorTextTest, ChainOfTracedErrorsGivesEachLineInOrder) {
  // Every error of the chain traced as it is added.
  qe_obj_t *err = qe_error_create(QE_SEV_WARNING, 0, 9, "1:first");
  ASSERT_TRUE(qe_error_add_trace(&err, "a.c", 1, "f", nullptr));
  qe_error_add(&err, QE_SEV_RECOVERABLE, 0, 9, "2:second");
  ASSERT_TRUE(qe_error_add_trace(&err, "b.c", 2, "g", nullptr));
  qe_error_add(&err, QE_SEV_FATAL, 0, 9, "3:third");
  ASSERT_TRUE(qe_error_add_trace(&err, "c.c", 3, "h", nullptr));
  // The head gets a second trace, so its message lies one record deeper than those of the other
  // two errors.
  ASSERT_TRUE(qe_error_add_trace(&err, "d.c", 4, "i", nullptr));
  EXPECT_EQ(take(qe_error_text(err)), "first\nsecond\nthird");
  TempDir dir;
  {
    StderrCapture cap(dir / "log");
    qe_error_log(err);
    const std::string said = cap.text();
    const size_t one = said.find("first\n"), two = said.find("second\n"), three = said.find("third\n");
    // Checking the last position is enough. npos is the largest size_t, so if "first" or "second"
    // were missing, one of the two comparisons below would fail.
    ASSERT_NE(three, std::string::npos) << said;
    EXPECT_LT(one, two) << said;
    EXPECT_LT(two, three) << said;
  }
  qe_obj_free(err);
}

TEST(ErrorTextTest, LogWritesEachLine) {
  TempDir dir;
  // An argument for the format is passed as a type tag followed by its value, here ARG_TEXT and
  // "one" for the %s.
  qe_obj_t *err = qe_error_create(QE_SEV_WARNING, 0, 9, "1:first %s", ARG_TEXT, "one");
  qe_error_add(&err, QE_SEV_FATAL, 0, 9, "2:second");
  StderrCapture cap(dir / "log");
  qe_error_log(err);
  const std::string said = cap.text();
  const size_t a = said.find("first one\n"), b = said.find("second\n");
  EXPECT_NE(a, std::string::npos) << said;
  EXPECT_NE(b, std::string::npos) << said;
  EXPECT_LT(a, b);
  qe_obj_free(err);
}

TEST(ErrorTextTest, RenderAsXmlAndRefusals) {
  qe_obj_t *err = qe_error_create(QE_SEV_WARNING, 0, 9, "7:disk %s full", ARG_TEXT, "d<1>");
  // The value for %d is also passed as text, with ARG_INT as its tag.
  qe_error_add(&err, QE_SEV_FATAL, 0, 9, "8:then %d", ARG_INT, "3");
  ASSERT_TRUE(qe_error_render("xml", err));
  const std::string head = qe_error_first_text(err);
  EXPECT_TRUE(is_xml_msg(head.c_str())) << head;
  EXPECT_NE(head.find("id=\"8\""), std::string::npos) << head;
  // Parsing the XML back gives the form with its %d still in place, so the arguments travel apart
  // from the format and the text can be built again later.
  structext *st = structext_from_xml(head.c_str());
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(st->form, "then %d");
  structext_clear(st);
  // The first chained error is rendered too.
  qe_attr_t *older = nullptr;
  // This pointer into the chained error is used again after the second render, so it relies on
  // rendering to change the message in place and not to replace it.
  qe_attrlist_find(qe_obj_get_list(err, "next"), &older, "msg");
  EXPECT_TRUE(is_xml_msg(qe_error_msg_text(older)));
  EXPECT_NE(std::string(qe_error_msg_text(older)).find("d&lt;1&gt;"), std::string::npos) << qe_error_msg_text(older);
  // And back to text in the default locale.
  ASSERT_TRUE(qe_error_render(nullptr, err));
  EXPECT_STREQ(qe_error_first_text(err), "then 3");
  EXPECT_STREQ(qe_error_msg_text(older), "disk d<1> full");
  qe_obj_free(err);

  // A record without id, or with arguments missing, is left unchanged.
  qe_attr_t *msg = qe_error_msg_new(9, "4:x %s", ARG_TEXT, "y");
  qe_attr_t *id = nullptr;
  qe_attr_find_sub(msg, &id, "id");
  // With the id gone the message cannot be rendered, and the text built at creation must stay as
  // it was.
  qe_attr_remove_sub(msg, id);
  EXPECT_FALSE(qe_error_msg_render("xml", msg));
  EXPECT_STREQ(qe_error_msg_text(msg), "x y");
  qe_attr_free(msg);
  msg = qe_error_msg_new(9, "4:x %s", ARG_TEXT, "y");
  // Claims two arguments where one is stored. Rendering has to notice the mismatch and refuse
  // before it touches the text.
  qe_attr_set_sub_int(msg, "argcount", 2);
  EXPECT_FALSE(qe_error_msg_render("xml", msg));
  EXPECT_STREQ(qe_error_msg_text(msg), "x y");
  qe_attr_free(msg);
  EXPECT_FALSE(qe_error_msg_render(nullptr, nullptr));
  qe_obj_t *bare = qe_error_new(nullptr, 0, QE_SEV_FATAL, 0);
  EXPECT_FALSE(qe_error_render("xml", bare));
  qe_obj_free(bare);
}

// Collapsing replaces message and trace with a single message whose form is "%s" and whose
// argument is the collected text. The level, 9, is kept.
TEST(ErrorTextTest, CollapseLeavesOneMessage) {
  qe_obj_t *err = qe_error_create(QE_SEV_FATAL, 0, 9, "1:disk: full");
  ASSERT_TRUE(qe_error_add_trace(&err, "a.c", 3, "f", nullptr));
  qe_error_collapse(err);
  EXPECT_EQ(qe_error_trace(err), nullptr);
  qe_attr_t *msg = qe_error_first_msg(err);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(qe_error_msg_text(msg), "disk: full");  // the colon stays text
  EXPECT_EQ(qe_attr_get_sub_int(msg, "id"), 6211);
  EXPECT_STREQ(qe_attr_get_sub_string(msg, "form"), "%s");
  EXPECT_EQ(qe_error_msg_level(msg), 9);
  qe_obj_free(err);

  err = qe_error_new(nullptr, 0, QE_SEV_FATAL, 0);
  qe_error_collapse(err);
  // An error without a message gets the placeholder as its message, here without a newline, at
  // level 1, the same level that collecting text reports for it.
  EXPECT_STREQ(qe_error_first_text(err), "<no error text>");
  EXPECT_EQ(qe_error_first_level(err), 1);
  qe_obj_free(err);
  qe_error_collapse(nullptr);
}

// ---- a catalog locale, in a fresh child with a private /opt/qdx --------------------

std::string quote(const std::string &s) {
  // Makes a path one shell word. A single quote cannot be escaped inside single quotes, so it
  // closes the quoting, adds \' and reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Needs root for the private mounts. The locale, the message catalog and the configuration are
// built in a temporary tree, so the host needs no German locale installed.
TEST(ErrorTextRootTest, RenderInACatalogLocale) {
  SKIP_UNLESS_ROOT();
  namespace fs = std::filesystem;
  TempDir tree;
  fs::create_directories(tree / "loc");
  fs::create_directories(tree / "cat/de");
  fs::create_directories(tree / "qdx");
  ASSERT_EQ(testsupport::run_shell("localedef -i de_DE -f UTF-8 " + quote(tree / "loc/de_DE.UTF-8")).status, 0);
  // 18898 is set 2 message 8898; 19001 set 2 message 9001.
  testsupport::write_file(tree / "cat/de.msg", "$set 2\n8898 Ungültiges Argument\n9001 Platte %s voll\n");
  ASSERT_EQ(
      testsupport::run_shell("gencat " + quote(tree / "cat/de/varonl.cat") + " " + quote(tree / "cat/de.msg")).status,
      0);
  testsupport::write_file(tree / "qdx/configcat", "dir: de de_DE\nmod: varonel de\n");
  // The result is ignored because the directory may already exist.
  mkdir("/opt/qdx", 0755);  // mount point only

  // Mounts, environment and catalog state are changed in the child alone. Its exit status tells
  // which step failed: 90 the mounts, 91 the German render, 92 the English one.
  const testsupport::RunResult r = testsupport::capture_child([&] {
    if (!testsupport::enter_private_mounts({{tree / "qdx", "/opt/qdx"}})) return 90;
    // The environment is set before catalog_init so that the catalog code starts with it. glibc
    // looks for compiled locales under LOCPATH.
    setenv("LOCPATH", (tree / "loc").c_str(), 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("QDXCATALOGDIR", (tree / "cat").c_str(), 1);
    catalog_init("zor", nullptr);
    qe_obj_t *err = qe_error_create(QE_SEV_FATAL, 34, 9, "18898:Invalid argument");
    qe_error_add(&err, QE_SEV_FATAL, 33, 9, "19001:disk %s full", ARG_TEXT, "d1");
    // Built in locale "0": English until rendered again.
    printf("built=%s\n", qe_error_first_text(err));
    // Renders the whole chain, head and older error alike. The stored argument d1 is put into the
    // translated form: "Platte %s voll" becomes "Platte d1 voll".
    if (!qe_error_render("de_DE.UTF-8", err)) return 91;
    qe_attr_t *older = nullptr;
    qe_attrlist_find(qe_obj_get_list(err, "next"), &older, "msg");
    printf("head=%s\nolder=%s\n", qe_error_first_text(err), qe_error_msg_text(older));
    if (!qe_error_render("en", err)) return 92;
    printf("english=%s\n", qe_error_first_text(err));
    qe_obj_free(err);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("built=disk d1 full\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("head=Platte d1 voll\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("older=Ungültiges Argument\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("english=disk d1 full\n"), std::string::npos) << r.out;
}

}  // namespace
