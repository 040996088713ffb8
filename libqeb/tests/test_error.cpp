// Console error objects: making them, the reason table, message records,
// traces, the chain of earlier errors and errors made from log records.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kbprint.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "qe_error.h"
#include "structext.h"
#include "testsupport.h"

namespace {

using testsupport::StderrCapture;
using testsupport::TempDir;

// Names of the attributes of a list, in order.
std::vector<std::string> names(const qe_attrlist_t *list) {
  std::vector<std::string> out;
  // A zeroed cursor starts at the head of the list.
  qe_iter_t it{};
  qe_attr_t *a = nullptr;
  while (qe_attrlist_next(list, &a, &it)) out.push_back(a->name);
  return out;
}

// A message is an attribute whose value is itself a list; the tests read level, text, form and id
// from that inner list.
qe_attrlist_t *msg_list(qe_attr_t *msg) { return msg ? qe_attr_get_list(msg) : nullptr; }

// Sets Debug for the life of the object.
struct DebugLevel {
  // Takes the old level before the constructor body overwrites it, so the destructor can put it
  // back even when an assertion leaves the test early.
  int saved;
  explicit DebugLevel(int level) : saved(Debug.load()) { Debug = level; }
  ~DebugLevel() { Debug = saved; }
};

TEST(ErrorTest, NewErrorCarriesTheReasonMessage) {
  qe_obj_t *err = qe_error_new(nullptr, 0, QE_SEV_FATAL, QE_REASON_NOMEM);
  ASSERT_NE(err, nullptr);
  // Names are compared in order and in full, so a moved, doubled or additional attribute fails the
  // test too.
  EXPECT_EQ(names(err->attrs), (std::vector<std::string>{"object_type", "severity", "reason", "msg"}));
  EXPECT_STREQ(qe_obj_get_string(err, "object_type"), "qeerror");
  EXPECT_EQ(qe_error_get_severity(err), 16);
  EXPECT_EQ(qe_error_get_reason(err), 24);
  qe_attrlist_t *m = msg_list(qe_error_first_msg(err));
  EXPECT_EQ(names(m), (std::vector<std::string>{"level", "text", "form", "id"}));
  const char *text =
      "The Quelt server could not obtain the required memory for the requested operation. The zord log provides "
      "details.";
  EXPECT_EQ(qe_attrlist_get_int(m, "level"), 1);
  EXPECT_STREQ(qe_attrlist_get_string(m, "text"), text);
  // Without arguments there is nothing to fill in, so the rendered text and its form are the same.
  EXPECT_STREQ(qe_attrlist_get_string(m, "form"), text);
  EXPECT_EQ(qe_attrlist_get_int(m, "id"), 176486);
  qe_obj_free(err);

  // With a location: filename and line before the message.
  err = qe_error_new("x.c", 12, QE_SEV_WARNING, 34);
  EXPECT_EQ(names(err->attrs),
            (std::vector<std::string>{"object_type", "severity", "reason", "filename", "line", "msg"}));
  EXPECT_STREQ(qe_obj_get_string(err, "filename"), "x.c");
  EXPECT_EQ(qe_obj_get_int(err, "line"), 12);
  qe_obj_free(err);

  // Reasons without a message of their own, including a negative one, must still give a usable
  // error object, only without "msg".
  for (int reason : {0, 36, 43, 10019, 65535, -5}) {
    err = qe_error_new(nullptr, 0, QE_SEV_FYI, reason);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qe_error_first_msg(err), nullptr) << reason;
    qe_obj_free(err);
  }
}

TEST(ErrorTest, ReasonTableAndSeverityScales) {
  EXPECT_STREQ(qe_error_reason_text(23), "18888:Internal error");
  EXPECT_STREQ(qe_error_reason_text(35), "366:Invalid handle");
  EXPECT_STREQ(qe_error_reason_text(10049), "18947:Cannot register server");
  // A number without an entry gives null, not an empty string.
  EXPECT_EQ(qe_error_reason_text(9001), nullptr);
  EXPECT_EQ(qe_error_reason_text(70000), nullptr);

  const std::pair<int, const char *> named[] = {
      {1, "fyi"}, {2, "warning"}, {4, "retryable error"}, {8, "recoverable error"}, {16, "fatal error"},
      {3, "??"},  {0, "??"}};
  for (const auto &[sev, name] : named) EXPECT_STREQ(qe_error_severity_name(sev), name) << sev;
  // The second scale is coarser: 4 and 8 both become 3, and the unlisted 5 becomes 0.
  const std::pair<int, int> codes[] = {{1, 1}, {2, 6}, {4, 3}, {8, 3}, {16, 2}, {5, 0}};
  for (const auto &[sev, code] : codes) EXPECT_EQ(qe_error_severity_code(sev), code) << sev;
  // In these cases the thousands decide and the last three digits do not matter: 15012 has 15
  // thousands and gives 16, and 14001 has 14 and gives 8. Codes outside the known groups, and
  // negative ones, give 0.
  const std::pair<int, int> from[] = {{50000, 0}, {51000, 1},  {12000, 2}, {3012, 4},
                                      {14001, 8}, {15012, 16}, {17000, 0}, {-15012, 0}};
  for (const auto &[code, sev] : from) {
    msgrec rec{};
    rec.code = code;
    EXPECT_EQ(qe_error_severity_from_code(&rec), sev) << code;
  }
  EXPECT_EQ(qe_error_severity_from_code(nullptr), 0);
}

TEST(ErrorTest, CreateReplacesTheReasonMessage) {
  qe_obj_t *err = qe_error_create(QE_SEV_FATAL, 34, 1, "18898:Invalid argument");
  ASSERT_NE(err, nullptr);
  // Reason 34 brings a message of its own, as the location case above shows, yet only one "msg"
  // may remain, and it comes after "errnum".
  EXPECT_EQ(names(err->attrs), (std::vector<std::string>{"object_type", "severity", "reason", "errnum", "msg"}));
  EXPECT_EQ(qe_error_get_errnum(err), 0);
  qe_attrlist_t *m = msg_list(qe_error_first_msg(err));
  EXPECT_EQ(qe_attrlist_get_int(m, "id"), 18898);
  EXPECT_STREQ(qe_attrlist_get_string(m, "form"), "Invalid argument");
  qe_obj_free(err);

  // The third argument is the error number and the fourth the message level. qe_error_create takes
  // no error number, and the error it made above answers 0 for it.
  err = qe_error_create_errnum(QE_SEV_WARNING, 33, 5, 9, "7:x");
  EXPECT_EQ(qe_error_get_errnum(err), 5);
  EXPECT_EQ(qe_error_first_level(err), 9);
  qe_obj_free(err);

  // An empty or null text gives no error object at all, rather than one without a message.
  EXPECT_EQ(qe_error_create(QE_SEV_FATAL, 34, 1, ""), nullptr);
  EXPECT_EQ(qe_error_create(QE_SEV_FATAL, 34, 1, nullptr), nullptr);
}

// How the two kinds of builders read a catalogue text.
TEST(ErrorTest, CatalogueTextsOfTheBuilders) {
  // The two kinds part ways on a text without a leading number: for "abc:def" the error builders
  // keep the whole text as form, while the message builders drop the part before the colon.
  // Without a colon, "plain" gets id -1 from the first kind and no message from the second.
  struct Case {
    const char *text;
    int id;  // error builders
    const char *form;
    int msg_id;  // message builders; form nullptr: no message
    const char *msg_form;
  } cases[] = {
      {"7:disk full", 7, "disk full", 7, "disk full"},
      {"abc:def", 0, "abc:def", 0, "def"},
      {"0:x", 0, "x", 0, "x"},
      {"plain", -1, "plain", 0, nullptr},
  };
  for (const Case &c : cases) {
    qe_obj_t *err = qe_error_create(QE_SEV_FYI, 0, 1, c.text);
    ASSERT_NE(err, nullptr) << c.text;
    qe_attrlist_t *m = msg_list(qe_error_first_msg(err));
    EXPECT_EQ(qe_attrlist_get_int(m, "id"), c.id) << c.text;
    EXPECT_STREQ(qe_attrlist_get_string(m, "form"), c.form) << c.text;
    qe_obj_free(err);

    qe_attr_t *msg = qe_error_msg_new(0, c.text);
    if (!c.msg_form) {
      EXPECT_EQ(msg, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(msg, nullptr) << c.text;
    EXPECT_EQ(qe_error_msg_level(msg), 1) << c.text;  // level 0 is stored as 1
    EXPECT_EQ(qe_attr_get_sub_int(msg, "id"), c.msg_id) << c.text;
    EXPECT_STREQ(qe_attr_get_sub_string(msg, "form"), c.msg_form) << c.text;
    // This message was made on its own and belongs to no error object, so it is freed separately.
    qe_attr_free(msg);
  }
}

TEST(ErrorTest, MessageArgumentsAndTheRenderedText) {
  // Arguments come as pairs of a type and a string; even an ARG_INT argument is passed as text,
  // such as "5" further down.
  qe_obj_t *err = qe_error_create(QE_SEV_WARNING, 0, 1, "7:disk %s full", ARG_TEXT, "d1");
  ASSERT_NE(err, nullptr);
  qe_attr_t *msg = qe_error_first_msg(err);
  qe_attrlist_t *m = msg_list(msg);
  EXPECT_EQ(names(m), (std::vector<std::string>{"level", "text", "form", "id", "argcount", "arg", "argdesc"}));
  EXPECT_EQ(qe_attrlist_get_int(m, "argcount"), 1);
  EXPECT_STREQ(qe_attrlist_get_string(m, "arg"), "d1");
  EXPECT_EQ(qe_attrlist_get_int(m, "argdesc"), ARG_TEXT);
  // The text has the argument filled in, while the form keeps its placeholder and the argument is
  // stored beside it.
  EXPECT_STREQ(qe_error_msg_text(msg), "disk d1 full");
  EXPECT_STREQ(qe_attrlist_get_string(m, "form"), "disk %s full");

  // The message in XML form is read whole; the pairs are not used.
  char *xml = xmlmsg_new(8, "%s and %s", ARG_TEXT, "a", ARG_INT, "2");
  ASSERT_NE(xml, nullptr);
  qe_obj_t *x = qe_error_create(QE_SEV_FYI, 0, 1, xml);
  // Freed before the error is examined, so the checks below also show that the object does not
  // lean on the caller's buffer.
  free(xml);
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(qe_error_first_text(x), "a and 2");
  EXPECT_EQ(qe_attr_get_sub_int(qe_error_first_msg(x), "id"), 8);
  qe_obj_free(x);

  // set_msg replaces the top-level message; a text that gives no message
  // still removes the old one.
  EXPECT_TRUE(qe_error_set_msg(err, 9, "12:now %d", ARG_INT, "5"));
  EXPECT_STREQ(qe_error_first_text(err), "now 5");
  EXPECT_EQ(qe_error_first_level(err), 9);
  // The result is false although the error did change: its old message is gone, which the next
  // line checks.
  EXPECT_FALSE(qe_error_set_msg(err, 9, "no colon"));
  EXPECT_EQ(qe_error_first_msg(err), nullptr);
  qe_obj_free(err);
}

TEST(ErrorTest, ChainKeepsTheNewestAtTheHead) {
  qe_obj_t *err = qe_error_create(QE_SEV_RECOVERABLE, 0, 9, "1:first");
  // Passes the address of the pointer: afterwards err stands for the newer error, and the
  // attributes of the older one sit in its "next" list.
  ASSERT_NE(qe_error_add(&err, QE_SEV_WARNING, 0, 9, "2:second"), nullptr);
  EXPECT_STREQ(qe_error_first_text(err), "second");
  // The head is only a warning, 2, but the older error was recoverable, 8, and the maximum covers
  // the whole chain.
  EXPECT_EQ(qe_obj_get_int(err, "max_severity"), 8);
  qe_attrlist_t *older = qe_obj_get_list(err, "next");
  EXPECT_STREQ(qe_error_msg_text(nullptr), nullptr);
  qe_attr_t *m = nullptr;
  qe_attrlist_find(older, &m, "msg");
  EXPECT_STREQ(qe_error_msg_text(m), "first");

  ASSERT_NE(qe_error_add(&err, QE_SEV_FATAL, 0, 9, "3:third"), nullptr);
  EXPECT_STREQ(qe_error_first_text(err), "third");
  // Now the newest error is itself the worst, so the maximum rises from 8 to its 16.
  EXPECT_EQ(qe_obj_get_int(err, "max_severity"), 16);
  EXPECT_EQ(qe_error_get_severity(err), 16);
  qe_attrlist_t *second = qe_obj_get_list(err, "next");
  qe_attrlist_find(second, &m, "msg");
  EXPECT_STREQ(qe_error_msg_text(m), "second");
  EXPECT_EQ(qe_attrlist_get_int(second, "max_severity"), 0);  // moved up, not kept below
  qe_attrlist_t *first = qe_attrlist_get_list(second, "next");
  qe_attrlist_find(first, &m, "msg");
  EXPECT_STREQ(qe_error_msg_text(m), "first");
  // The oldest error ends the chain: it has no "next" list.
  EXPECT_EQ(qe_attrlist_get_list(first, "next"), nullptr);

  // Chaining into an empty pointer copies; newer stays the caller's.
  qe_obj_t *copy = nullptr;
  ASSERT_TRUE(qe_error_chain(&copy, err));
  // qe_obj_equal looks at the attributes only, so the nested "next" lists are part of this
  // comparison.
  EXPECT_TRUE(qe_obj_equal(copy, err));
  qe_obj_t *none = nullptr;
  // Nothing chained into nothing is a success and leaves the pointer null; a null address for the
  // held error is a failure.
  EXPECT_TRUE(qe_error_chain(&none, nullptr));
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(qe_error_chain(nullptr, err));
  qe_obj_free(copy);
  qe_obj_free(err);
}

// A newer error that cannot be copied fails the chain; the held error's
// attributes stay reachable under "next".
TEST(ErrorTest, FailedChainKeepsTheHeldError) {
  qe_obj_t *err = qe_error_create(QE_SEV_WARNING, 0, 9, "1:held");
  qe_obj_t *bad = qe_error_create(QE_SEV_FATAL, 0, 9, "2:bad");
  // Built by hand and put in with the plain list append, so that the unknown type 99 reaches the
  // copy inside qe_error_chain. Once appended it belongs to bad and is freed with it.
  qe_attr_t *odd = qe_attr_alloc();
  odd->name = xstrdup("odd");
  odd->type = 99;
  ASSERT_TRUE(qe_list_append(&bad->attrs, odd, qe_store_take));  // as a hostile peer could send it
  EXPECT_FALSE(qe_error_chain(&err, bad));
  qe_attr_t *m = nullptr;
  // The chain has failed, yet the held message is already found one level down, under "next", and
  // not at the top.
  qe_attrlist_find(qe_obj_get_list(err, "next"), &m, "msg");
  EXPECT_STREQ(qe_error_msg_text(m), "held");
  qe_obj_free(bad);
  qe_obj_free(err);
}

TEST(ErrorTest, TraceOnANullPointer) {
  qe_obj_t *err = nullptr;
  // With no error to trace, one is made first, with the lowest severity.
  ASSERT_TRUE(qe_error_add_trace(&err, "a.c", 5, "f", nullptr));
  EXPECT_EQ(qe_error_get_severity(err), QE_SEV_FYI);
  qe_attr_t *trace = qe_error_trace(err);
  ASSERT_NE(trace, nullptr);
  // One call gives two records: the new one for this call, and one that takes over what the error
  // held before.
  EXPECT_EQ(qe_vallist_count(trace->values), 2u);
  qe_iter_t it{};
  qe_attrlist_t *rec = nullptr;
  // The same cursor serves all the calls below, and records come newest first. Only the newest
  // names the function.
  ASSERT_TRUE(qe_error_next_record(err, &rec, &it));
  EXPECT_EQ(names(rec), (std::vector<std::string>{"filename", "line", "function"}));
  EXPECT_STREQ(qe_attrlist_get_string(rec, "function"), "f");
  ASSERT_TRUE(qe_error_next_record(err, &rec, &it));
  EXPECT_EQ(names(rec), (std::vector<std::string>{"severity", "reason", "filename", "line"}));
  EXPECT_STREQ(qe_attrlist_get_string(rec, "filename"), "a.c");
  EXPECT_EQ(qe_attrlist_get_int(rec, "line"), 5);
  EXPECT_FALSE(qe_error_next_record(err, &rec, &it));
  // filename and line have moved down into the oldest record, so the top level no longer lists
  // them.
  EXPECT_EQ(names(err->attrs), (std::vector<std::string>{"object_type", "severity", "reason", "trace"}));

  // The setters write the top level and the newest record.
  ASSERT_TRUE(qe_error_set_errnum(err, 7));
  EXPECT_EQ(qe_error_get_errnum(err), 7);
  // The first record is the newest one, here the record with the function name.
  ASSERT_TRUE(qe_error_first_record(err, &rec));
  EXPECT_EQ(qe_attrlist_get_int(rec, "errnum"), 7);
  qe_obj_free(err);
}

TEST(ErrorTest, TraceMovesTheMessageIntoTheOldestRecord) {
  qe_obj_t *err = qe_error_create(QE_SEV_WARNING, 31, 9, "5:user slip");
  ASSERT_TRUE(qe_error_add_trace(&err, "b.c", 9, "g", "1.2"));
  ASSERT_TRUE(qe_error_add_trace(&err, "c.c", 10, "h", nullptr));
  // The first trace makes two records, as in the test above, and the second adds one more, hence
  // 3.
  EXPECT_EQ(qe_vallist_count(qe_error_trace(err)->values), 3u);
  // The message now lives only in the oldest record.
  qe_attr_t *top = nullptr;
  EXPECT_FALSE(qe_obj_find_attr(err, &top, "msg"));
  // The getter still finds the message, although the top level no longer has one.
  EXPECT_STREQ(qe_error_first_text(err), "user slip");
  qe_attrlist_t *rec = nullptr;
  // A pushed record starts without attributes, for the caller to fill in. On failure the output is
  // nulled, which the null case below checks with a pointer that was set before.
  EXPECT_TRUE(qe_error_push_record(err, &rec));
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(names(rec).empty());
  EXPECT_FALSE(qe_error_push_record(nullptr, &rec));
  EXPECT_EQ(rec, nullptr);
  qe_obj_free(err);
}

TEST(ErrorTest, GettersAnswerOnlyForErrorObjects) {
  qe_obj_t *obj = nullptr;
  ASSERT_TRUE(qe_obj_new(__FILE__, __LINE__, &obj));
  // Spelled in capitals on purpose: the type is compared with regard to case, so this object is
  // not taken for an error although it has a severity and a message.
  qe_obj_set_string(obj, "object_type", "QEERROR");
  qe_obj_set_int(obj, "severity", 16);
  qe_attrlist_t *m = nullptr;
  qe_attrlist_set_string(&m, "text", "t");
  qe_obj_set_list(obj, "msg", m);
  // The object still needs its "msg" after this, so qe_obj_set_list must have left m to the
  // caller.
  qe_attrlist_free(m);
  EXPECT_EQ(qe_error_get_severity(obj), 0);
  EXPECT_EQ(qe_error_first_msg(obj), nullptr);
  EXPECT_EQ(qe_error_get_reason(nullptr), 0);
  qe_obj_free(obj);
}

TEST(ErrorTest, FromMsgrecTakesTheRecordsMessage) {
  const DebugLevel level(0);
  TempDir dir;
  // errnum is the remainder by 1000 with the sign kept: 15012 gives 12 and -15012 gives -12. The
  // reasons fit 9000 plus the code divided by 10000 and cut toward zero, which is 1, 0 and -1 for
  // these codes.
  struct Case {
    int code, severity, reason, errnum;
  } cases[] = {{15012, 16, 9001, 12}, {3012, 4, 9000, 12}, {-15012, 0, 8999, -12}};
  for (const Case &c : cases) {
    // The record is made before the capture starts, so what is captured comes from the conversion
    // alone.
    msgrec *rec = msg_report(0, c.code, "disk %s full", ARG_TEXT, "d1");
    ASSERT_NE(rec, nullptr);
    StderrCapture cap(dir / "err");
    qe_obj_t *err = qe_error_from_msgrec("m.c", 4, rec);
    const std::string said = cap.text();
    ASSERT_NE(err, nullptr) << c.code;
    EXPECT_EQ(qe_obj_get_int(err, "severity"), c.severity) << c.code;
    EXPECT_EQ(qe_obj_get_int(err, "reason"), c.reason) << c.code;
    EXPECT_EQ(qe_obj_get_int(err, "errnum"), c.errnum) << c.code;
    EXPECT_STREQ(qe_error_first_text(err), "disk d1 full");
    EXPECT_STREQ(qe_obj_get_string(err, "filename"), "m.c");
    // The message now belongs to the error object, and the record must not keep hold of it.
    EXPECT_EQ(rec->message.form, nullptr);  // cleared
    EXPECT_EQ(rec->message.argc, 0);
    EXPECT_NE(said.find("ERROR generated: \"disk d1 full\" in file \"m.c\" line #4"), std::string::npos) << said;
    qe_obj_free(err);
  }
  EXPECT_EQ(qe_error_from_msgrec("m.c", 4, nullptr), nullptr);

  // qe_error_new notes the location before its message exists: no line.
  StderrCapture cap(dir / "new");
  // Debug is still 0 here, the level at which the loop above did get its line, so the silence is
  // not due to the level.
  qe_obj_t *err = qe_error_new("n.c", 1, QE_SEV_FATAL, 34);
  EXPECT_EQ(cap.text(), "");
  qe_obj_free(err);
  // A negative Debug silences the line.
  const DebugLevel quiet(-1);
  // The level in force is now -1, since quiet was built after level. The two are destroyed in
  // reverse order, so Debug goes back to 0 first and then to its value before the test.
  msgrec *rec = msg_report(0, sys_code(SEV_CRITICAL, ENOMEM), "x");
  StderrCapture cap2(dir / "quiet");
  err = qe_error_from_msgrec("m.c", 4, rec);
  EXPECT_EQ(cap2.text(), "");
  qe_obj_free(err);
}

// Null in place of the error, the message or the record must give the plain failure value of each
// function, false, null or 0, without a crash.
TEST(ErrorTest, NullArgumentsAreFailures) {
  EXPECT_FALSE(qe_error_add_structext(nullptr, 1, 0, 0, 1, nullptr));
  EXPECT_EQ(qe_error_add(nullptr, 1, 0, 1, "1:x"), nullptr);
  EXPECT_FALSE(qe_error_set_severity(nullptr, 1));
  EXPECT_FALSE(qe_error_replace_msg(nullptr, nullptr));
  EXPECT_FALSE(qe_error_add_trace(nullptr, "f", 1, nullptr, nullptr));
  // Here the location is given and only the error object is missing, so there is nothing to
  // return.
  EXPECT_EQ(qe_error_note_location("f", 1, nullptr), nullptr);
  qe_attrlist_t *rec = nullptr;
  qe_iter_t it{};
  EXPECT_FALSE(qe_error_next_record(nullptr, &rec, &it));
  EXPECT_EQ(qe_error_msg_from_structext(1, nullptr), nullptr);
  EXPECT_EQ(qe_error_msg_text(nullptr), nullptr);
  EXPECT_EQ(qe_error_msg_level(nullptr), 0);
}

}  // namespace
