// The message record, its pool and its text forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kbtsd.h"
#include "kbvallist.h"
#include "msgrec.h"
#include "msgrender.h"
#include "structext.h"

namespace {

// The texts held this way are released with free, not delete. unique_ptr skips the deleter for
// null, so a failed call needs no special case.
struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// An unpooled record from strtxt_parse, cleared and freed at scope end.
struct Parsed {
  explicit Parsed(const char *text) : st(strtxt_parse(text)) {}
  // st is null after a rejected parse, and both calls accept that. The clear must come first
  // because it needs the record to reach the contents it releases. Records from structext_new are
  // only cleared in these tests, never freed.
  ~Parsed() {
    structext_clear(st);
    std::free(st);
  }
  structext *st;
};

std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

TEST(StructextStrtxtTest, PlainTextAndParse) {
  Text t(strtxt_from_plain("hello"));
  // The layout is message id, format length, format. When there are arguments, their count
  // follows, then a descriptor, length and value for each.
  EXPECT_STREQ(t.get(), "0 5 hello");
  Parsed p(t.get());
  ASSERT_NE(p.st, nullptr);
  EXPECT_EQ(p.st->msgid, 0);
  EXPECT_STREQ(p.st->form, "hello");
  EXPECT_EQ(p.st->argc, 0);
  EXPECT_EQ(p.st->args, nullptr);

  const std::string long_text(3000, 'p');
  Text cut(strtxt_from_plain(long_text.c_str()));
  // The length field gives the 2047 bytes kept, not the original 3000, so the cut text stays
  // consistent with itself.
  EXPECT_EQ(std::string(cut.get()), "0 2047 " + long_text.substr(0, 2047));
  // Only the first colon separates the id; the later one belongs to the 14-byte text "Timed out:
  // now".
  Text id(strtxt_from_idtext("345:Timed out: now"));
  EXPECT_STREQ(id.get(), "345 14 Timed out: now");
  EXPECT_EQ(strtxt_from_idtext("no colon"), nullptr);
  EXPECT_EQ(strtxt_from_plain(nullptr), nullptr);
}

TEST(StructextStrtxtTest, AcceptedAndRejectedTexts) {
  struct ParseCase {
    const char *text;
    bool ok;
    int argc;
  };
  // 24576 bytes is the longest format accepted, and one more is refused even though the text
  // really is that long.
  const std::string too_long = "1 24577 " + std::string(24577, 'f');
  const std::string longest = "1 24576 " + std::string(24576, 'f');
  // Lengths, not blanks, delimit values. In the fourth case the count 2 is followed by descriptor
  // 0, length 1, "a", and then descriptor 23, length 3, "b c", whose blank is part of the value.
  const std::vector<ParseCase> cases = {
      {"0 3 abc", true, 0},
      {"-7 3 abc", true, 0},
      {"1 4 %s%s", true, 0},  // ends after the format: no arguments
      {"1 4 %s%s 2 0 1 a 23 3 b c", true, 2},
      {"1 2 %s 1 0 1 a and more", true, 1},  // what follows the last argument is ignored
      {"1 2 %s 1 0 0 ", true, 1},            // empty value
      {longest.c_str(), true, 0},
      {"00 3 abc", false, 0},  // message id 0 written other than as "0"
      {"x 3 abc", false, 0},
      {"0 0 ", false, 0},
      {too_long.c_str(), false, 0},
      {"0 -3 abc", false, 0},
      {"0 3 ab", false, 0},                 // shorter than its length
      {"0 3 abcX", false, 0},               // neither the end nor a blank after the format
      {"1 4 %s%s 1 0 1 a", false, 0},       // count differs from the format's
      {"1 2 %s 1 0 5 ab", false, 0},        // value shorter than its length
      {"1 4 %s%s 2 0 1 a0 1 b", false, 0},  // no blank between two arguments
      {"1 2 %s 1 0 1", false, 0},
      {"1 2 %s 1 0 -1 x", false, 0},
      {"1 2 %s 1 0 24577 x", false, 0},
      {"1 2 %s 1 0 1x a", false, 0},
      {"1 2 %s 1234567890123456 0 1 a", false, 0},
      {"1 2 %s 1", false, 0},
      {"99999999999 3 abc", false, 0},
      {"", false, 0},
      {"5", false, 0},
  };
  for (const auto &c : cases) {
    Parsed p(c.text);
    // Only the first 40 characters go into the message, since two of the cases run to more than
    // 24000.
    EXPECT_EQ(p.st != nullptr, c.ok) << std::string(c.text).substr(0, 40);
    if (p.st != nullptr) {
      EXPECT_EQ(p.st->argc, c.argc) << c.text;
    }
  }
  EXPECT_EQ(strtxt_parse(nullptr), nullptr);
}

TEST(StructextStrtxtTest, RoundTripsKeepValuesAndRender) {
  // The value holds blanks, a newline, quotes and percent signs. The %s inside it must come out as
  // plain text and not take the next argument.
  const std::string tricky = "two words\nand a line %s with 100% and \"quotes\"";
  structext *st =
      structext_new(4711, "[%s] %d <%s>", ARG_TEXT, tricky.c_str(), ARG_INT, msgarg_int(-12), ARG_PATH, "/tmp/a b");
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->argc, 3);
  const std::string rendered = structext_render(nullptr, st);
  EXPECT_EQ(rendered, "[" + tricky + "] -12 </tmp/a b>");

  Text full(structext_to_strtxt_full(st));
  Text ordinary(structext_to_strtxt(st));
  // With short values the two writers agree; they part only beyond the 2047-byte limit tested
  // further down.
  EXPECT_STREQ(full.get(), ordinary.get());
  Parsed p(full.get());
  ASSERT_NE(p.st, nullptr);
  EXPECT_EQ(p.st->msgid, 4711);
  EXPECT_STREQ(p.st->form, st->form);
  ASSERT_EQ(p.st->argc, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.st->args[i]->argdesc, st->args[i]->argdesc);
    EXPECT_STREQ(p.st->args[i]->value, st->args[i]->value);
  }
  // The parsed copy and the text itself must render exactly like the record they came from.
  EXPECT_EQ(str(structext_render(nullptr, p.st)), rendered);
  EXPECT_EQ(str(strtxt_render(nullptr, full.get())), rendered);
  // A text that does not parse renders as an empty string, not null.
  EXPECT_STREQ(strtxt_render(nullptr, "garbage"), "");
  structext_clear(st);

  // The ordinary writer keeps 2047 bytes of a long value, the full writer all.
  const std::string big(3000, 'v');
  st = structext_new(1, "%s", ARG_TEXT, big.c_str());
  Text cut(structext_to_strtxt(st));
  EXPECT_EQ(std::string(cut.get()), "1 2 %s 1 0 2047 " + big.substr(0, 2047));
  // The cut applies to the written text only; the record keeps the whole value.
  EXPECT_EQ(st->args[0]->value, big);
  Text whole(structext_to_strtxt_full(st));
  EXPECT_EQ(std::string(whole.get()), "1 2 %s 1 0 3000 " + big);
  structext_clear(st);

  Text made(strtxt_new(9, "%s=%s", ARG_KEYWORD, "k", ARG_TEXT, "v"));
  // Keyword arguments are written with descriptor 42: "42 1 k" is descriptor, length and value,
  // followed by "0 1 v" for the plain text.
  EXPECT_STREQ(made.get(), "9 5 %s=%s 2 42 1 k 0 1 v");
  EXPECT_EQ(strtxt_new(9, nullptr), nullptr);
}

TEST(StructextStrtxtTest, BufferWriterReportsOverflow) {
  char buf[64];
  EXPECT_EQ(strtxt_to_buf(7, buf, sizeof buf, "hi %s", ARG_TEXT, "you"), buf);
  EXPECT_STREQ(buf, "7 5 hi %s 1 0 3 you");
  char small[16];
  strtxt_to_buf(7, small, sizeof small, "hi %s", ARG_TEXT, "you");
  // The full text needs 19 characters and a terminator, which 16 bytes cannot hold. A notice with
  // id 0 replaces it, and that is itself cut to the 15 characters that fit.
  EXPECT_STREQ(small, "0 23 stbuf over");
  std::strcpy(buf, "untouched");
  // A null format returns null before anything is written to the buffer.
  EXPECT_EQ(strtxt_to_buf(7, buf, sizeof buf, nullptr), nullptr);
  EXPECT_STREQ(buf, "untouched");
}

TEST(StructextStrtxtTest, RecordDescriptorsNeverBecomePointers) {
  // A parsed descriptor 52 is kept as a nested structured text.
  Parsed p("1 4 <%s> 1 52 7 0 3 abc");
  ASSERT_NE(p.st, nullptr);
  EXPECT_EQ(p.st->args[0]->argdesc, static_cast<uint32_t>(ARG_STRTXT));
  EXPECT_STREQ(structext_render(nullptr, p.st), "<abc>");

  // A record passed by pointer is stored as its structured text.
  msgrec rec{};
  structext_set(&rec.message, 77, "inner %s", ARG_TEXT, "msg");
  structext *st = structext_new(2, "outer: %s", ARG_MSGREC, &rec);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->args[0]->argdesc, static_cast<uint32_t>(ARG_STRTXT));
  // The whole inner message becomes one value: id 77, the 8-byte format "inner %s", one argument
  // of 3 bytes.
  EXPECT_STREQ(st->args[0]->value, "77 8 inner %s 1 0 3 msg");
  EXPECT_STREQ(structext_render(nullptr, st), "outer: inner msg");
  structext_clear(st);
  // The record st and the inner message are separate owners, so both need a clear.
  structext_clear(&rec.message);
}

TEST(StructextStrtxtTest, NullValuesAndDeepNesting) {
  testing::internal::CaptureStderr();
  structext *st = structext_new(31, "a %s", ARG_PATH, static_cast<const char *>(nullptr));
  // The capture ends before any check, so that later output to stderr is not swallowed.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "passing null into one of the msg creation calls with msg id 31\n");
  // A null value turns the path argument into plain text with the value "null", so the record can
  // still be rendered.
  EXPECT_EQ(st->args[0]->argdesc, static_cast<uint32_t>(ARG_TEXT));
  EXPECT_STREQ(structext_render(nullptr, st), "a null");
  structext_clear(st);

  // Structured texts nested far deeper than rendering follows stay bounded.
  std::string text = "0 4 core";
  // Each turn wraps the text so far as a value with descriptor 49 and its current size. The first
  // turn gives "0 4 <%s> 1 49 8 0 4 core". A layer adds at most 19 bytes, so 200 layers stay below
  // 4000, far under the lengths the parser refuses.
  for (int i = 0; i < 200; ++i) text = "0 4 <%s> 1 49 " + std::to_string(text.size()) + " " + text;
  Parsed p(text.c_str());
  ASSERT_NE(p.st, nullptr);
  const std::string r = structext_render(nullptr, p.st);
  // rfind with position 0 tests for a prefix. Eight levels have to be rendered; the exact depth
  // limit is left open.
  EXPECT_EQ(r.rfind("<<<<<<<<", 0), 0u) << r.substr(0, 40);
}

TEST(StructextPoolTest, SlotsComeRoundAndAreClearedWhenReused) {
  structext *first = structext_alloc();
  // The slot is filled and deliberately not cleared, so the empty fields checked later can only
  // come from structext_alloc reusing it.
  structext_set(first, 5, "%s", ARG_TEXT, "kept");
  std::vector<structext *> seen{first};
  bool wrapped = false;
  // With at most LIBLOCAL_STRUCTEXT_POOL_MAX slots, that many further calls must return to the
  // first one.
  for (int i = 0; i < LIBLOCAL_STRUCTEXT_POOL_MAX; ++i) {
    structext *s = structext_alloc();
    if (s == first) {
      wrapped = true;
      break;
    }
    seen.push_back(s);
  }
  ASSERT_TRUE(wrapped);
  // seen holds the slots handed out before the first came round, which is how long a caller may
  // count on an unreleased record.
  EXPECT_GE(seen.size(), static_cast<size_t>(LIBLOCAL_STRUCTEXT_POOL_MIN));
  EXPECT_EQ(first->msgid, 0);
  EXPECT_EQ(first->form, nullptr);
  EXPECT_EQ(first->argc, 0);

  structext copy{};
  structext *src = structext_new(8, "%s-%s", ARG_TEXT, "a", ARG_HOST, "b");
  ASSERT_EQ(structext_copy(src, &copy), &copy);
  // The source is cleared before the copy is rendered, so the copy must own its strings.
  structext_clear(src);
  EXPECT_STREQ(structext_render(nullptr, &copy), "a-b");
  structext_clear(&copy);
  EXPECT_EQ(copy.msgid, STRUCTEXT_FREE);
  // A null source gives an empty record, while a null destination gives null.
  EXPECT_EQ(structext_copy(nullptr, &copy)->form, nullptr);
  EXPECT_EQ(structext_copy(src, nullptr), nullptr);
  structext_clear(nullptr);
}

TEST(StructextXmlTest, WriterFormAndRoundTrip) {
  structext *st = structext_create(5, "a<b", 0, nullptr, nullptr);
  Text xml(structext_to_xml(st));
  EXPECT_STREQ(xml.get(), "<MSG id=\"5\" form=\"a&lt;b\" argcount=\"0\"> </MSG>");
  structext_clear(st);
  structext *back = structext_from_xml(xml.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->msgid, 5);
  EXPECT_STREQ(back->form, "a<b");
  EXPECT_EQ(back->argc, 0);
  structext_clear(back);

  const char *value = "x=\"1\" & y='2' <z>";
  // The integer argument is passed as text here, as msgarg_int supplies it elsewhere.
  st = structext_new(12, "%s and %d", ARG_TEXT, value, ARG_INT, "3");
  Text xml2(structext_to_xml(st));
  EXPECT_STREQ(xml2.get(),
               "<MSG id=\"12\" form=\"%s and %d\" argcount=\"2\">  <MSGARGS>  "
               "<MSGARG arg=\"x=&quot;1&quot; &amp; y=&apos;2&apos; &lt;z&gt;\" argdesc=\"0\"/>  "
               "<MSGARG arg=\"3\" argdesc=\"1\"/>  </MSGARGS> </MSG>");
  // The rendered text is copied before st is cleared, for comparison with the record read back.
  const std::string rendered = structext_render(nullptr, st);
  structext_clear(st);
  back = structext_from_xml(xml2.get());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->argc, 2);
  EXPECT_STREQ(back->args[0]->value, value);
  EXPECT_EQ(back->args[1]->argdesc, static_cast<uint32_t>(ARG_INT));
  EXPECT_EQ(str(structext_render(nullptr, back)), rendered);
  structext_clear(back);

  // Attribute names inside values are escaped text, not attributes.
  st = structext_new(4, "argcount=\"2\" %s argcount=", ARG_TEXT, "x argdesc=\"9\" arg=\"z\" argdesc=");
  Text xml3(structext_to_xml(st));
  back = structext_from_xml(xml3.get());
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->form, st->form);
  ASSERT_EQ(back->argc, 1);
  EXPECT_STREQ(back->args[0]->value, st->args[0]->value);
  EXPECT_EQ(back->args[0]->argdesc, 0u);
  structext_clear(back);
  structext_clear(st);

  // Parsing changes descriptor 52 to 49 even when the value, here "q", is not a structured text,
  // and the XML shows the changed number.
  Text via(strtxt_to_xml("3 2 %s 1 52 1 q"));
  EXPECT_STREQ(via.get(),
               "<MSG id=\"3\" form=\"%s\" argcount=\"1\">  <MSGARGS>  <MSGARG arg=\"q\" argdesc=\"49\"/>  "
               "</MSGARGS> </MSG>");
  EXPECT_EQ(strtxt_to_xml("bad"), nullptr);

  Text esc(xml_escape("<&>\"'"));
  EXPECT_STREQ(esc.get(), "&lt;&amp;&gt;&quot;&apos;");
  // Unescaping makes a single pass: "&amp;amp;" becomes "&amp;" and is not reduced again. Unknown
  // entities and a lone "&" stay as they are.
  Text unesc(xml_unescape("&lt;&amp;amp;&gt;&unknown;&"));
  EXPECT_STREQ(unesc.get(), "<&amp;>&unknown;&");
}

TEST(StructextXmlTest, MalformedElementsAreRejected) {
  const std::vector<const char *> bad = {
      // two arguments for a count of one
      "<MSG id=\"1\" form=\"%s\" argcount=\"1\"> <MSGARGS> <MSGARG arg=\"a\" argdesc=\"0\"/> "
      "<MSGARG arg=\"b\" argdesc=\"0\"/> </MSGARGS> </MSG>",
      // argument outside its element
      "<MSG id=\"1\" form=\"%s\" argcount=\"1\"> </MSG> <MSGARG arg=\"a\" argdesc=\"0\"/>",
      // count differs from the format's
      "<MSG id=\"1\" form=\"%s %s\" argcount=\"1\"> <MSGARG arg=\"a\" argdesc=\"0\"/> </MSG>",
      "<MSG id=\"1\" form=\"%s\" argcount=\"-1\"> </MSG>",
      "<MSG id=\"1\" argcount=\"0\"> </MSG>",
      "<MSG form=\"x\" argcount=\"0\"> </MSG>",
      "<MSG id=\"1\" form=\"x\"> </MSG>",
      "<MSG id=1 form=\"x\" argcount=\"0\"> </MSG>",
      "<MSG id=\"1\" form=\"%s\" argcount=\"1\"> <MSGARG arg=\"a\"/> </MSG>",
      "<MSG id=\"1\" form=\"%s\" argcount=\"1\"> <MSGARG arg=\"a argdesc=\"0\"/> </MSG>",
      "<MSG id=\"1\" form=\"",
      "<MSGARG arg=\"a\" argdesc=\"0\"/>",
      "",
  };
  for (const char *x : bad) {
    structext *st = structext_from_xml(x);
    EXPECT_EQ(st, nullptr) << x;
    // This matters only if an element is wrongly accepted; the expectation does not stop the loop,
    // and clearing null does nothing.
    structext_clear(st);
  }
  EXPECT_EQ(structext_from_xml(nullptr), nullptr);
  // Both the opening and the closing tag are needed, but surrounding text is allowed. A positive
  // answer does not promise that the element parses, since attributes are not required here.
  EXPECT_EQ(is_xml_msg("<MSG id=\"1\">"), 0);
  EXPECT_EQ(is_xml_msg("x <MSG> y </MSG>"), 1);
  EXPECT_EQ(is_xml_msg(nullptr), 0);
}

TEST(StructextXmlTest, RenderAllJoinsEveryElement) {
  Text a(xmlmsg_new(1, "first %s", ARG_TEXT, "one"));
  Text b(xmlmsg_new(2, "second"));
  // The unfinished "<MSG broken" stands directly before a good element and must not swallow it.
  const std::string text = std::string("pre ") + a.get() + " junk <MSG broken " + b.get();
  Text all(xmlmsg_render_all(nullptr, text.c_str()));
  // Text between the elements is dropped, and the rendered messages are joined with a comma and a
  // blank.
  EXPECT_STREQ(all.get(), "first one, second");
  Text none(xmlmsg_render_all(nullptr, "nothing here"));
  EXPECT_STREQ(none.get(), "");
  EXPECT_STREQ(msgarg_xmlmsg(0, "z"), "<MSG id=\"0\" form=\"z\" argcount=\"0\"> </MSG>");
}

TEST(StructextFormsTest, VallistDualAndExchange) {
  structext *st = structext_new(6, "%s:%d", ARG_HOST, "h1", ARG_INT, "4");
  vallist_t *list = structext_to_vallist(st);
  // Id, format and count take three items, and each of the two arguments adds a descriptor and a
  // value, which makes 7. Positions start at 1, so item 4 is the first descriptor.
  ASSERT_EQ(vallist_count(list), 7);
  EXPECT_STREQ(vallist_get(list, 1), "6");
  EXPECT_STREQ(vallist_get(list, 4), "12");
  structext *back = structext_from_vallist(list);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(structext_render(nullptr, back), "h1:4");
  structext_clear(back);
  vallist_t *shortlist = nullptr;
  vallist_add(&shortlist, "1");
  vallist_add(&shortlist, "%s");
  vallist_add(&shortlist, "1");
  // The count promises one argument, but the list ends before its descriptor and value.
  EXPECT_EQ(structext_from_vallist(shortlist), nullptr);
  vallist_free(shortlist);
  vallist_free(list);

  size_t len = 0;
  Text dual(structext_to_dual(st, &len));
  // The rendered text comes first with no length of its own, so len carries the 4 bytes of "h1:4"
  // to the reader, which needs it to find where the structured part starts.
  EXPECT_STREQ(dual.get(), "h1:4 6 5 %s:%d 2 12 2 h1 1 1 4");
  EXPECT_EQ(len, 4u);
  structext into{};
  ASSERT_EQ(structext_from_dual(dual.get(), &into, len), &into);
  EXPECT_STREQ(structext_render(nullptr, &into), "h1:4");
  structext_clear(&into);
  // A length beyond the end of the text is refused, and so is a text with nothing after the
  // rendered part.
  EXPECT_EQ(structext_from_dual(dual.get(), &into, 1000), nullptr);
  EXPECT_EQ(structext_from_dual("abc", &into, 3), nullptr);

  msgrec rec{};
  rec.code = 30007;
  // text and program borrow string literals here, so rec must never have them freed; only its
  // message is cleared below.
  rec.text = const_cast<char *>("h1:4");
  rec.time = 1700000000;
  rec.thread = 11;
  rec.pid = 222;
  rec.subid = 3;
  std::strcpy(rec.host, "node.example");
  rec.program = const_cast<char *>("my prog");
  structext_copy(st, &rec.message);
  Text ex(msgrec_to_exchange(&rec, &len));
  // After the text come time, thread, pid, subid and host, then the program name with its length
  // 7, because it may contain a blank. The structured message closes the line.
  EXPECT_STREQ(ex.get(), "h1:4 1700000000 11 222 3 node.example 7 my prog 6 5 %s:%d 2 12 2 h1 1 1 4");
  EXPECT_EQ(len, 4u);
  msgrec got{};
  ASSERT_EQ(msgrec_from_exchange(ex.get(), &got, len), &got);
  EXPECT_STREQ(got.text, "h1:4");
  EXPECT_EQ(got.time, 1700000000);
  EXPECT_EQ(got.pid, 222u);
  EXPECT_EQ(got.subid, 3u);
  EXPECT_STREQ(got.host, "node.example");
  EXPECT_STREQ(got.program, "my prog");
  // The code is not part of the exchange text, so 30007 does not travel and the field keeps its
  // zero.
  EXPECT_EQ(got.code, 0);
  EXPECT_STREQ(structext_render(nullptr, &got.message), "h1:4");
  // Unlike rec, the record read back owns its text and program, and the caller frees them.
  std::free(got.text);
  std::free(got.program);
  structext_clear(&got.message);
  structext_clear(&rec.message);
  structext_clear(st);

  msgrec fail{};
  // The first text claims 99 bytes for the program name, the second stops after three numbers, and
  // the third lacks the one format byte it announces.
  EXPECT_EQ(msgrec_from_exchange("t 1 2 3 4 host 99 prog 0 1 x", &fail, 1), nullptr);
  EXPECT_EQ(msgrec_from_exchange("t 1 2 3", &fail, 1), nullptr);
  EXPECT_EQ(msgrec_from_exchange("t 1 2 3 4 h 4 prog 0 1 ", &fail, 1), nullptr);
  // The last failure comes after the leading text has been passed, so this checks that no
  // half-filled field is left for the caller to free.
  EXPECT_EQ(fail.text, nullptr);
  rec = msgrec{};
  rec.text = const_cast<char *>("");
  // With an empty text, code 0 and no message there is nothing to send, and the result is null.
  EXPECT_EQ(msgrec_to_exchange(&rec, &len), nullptr);
  rec.code = 5;
  rec.text = const_cast<char *>("only text");
  // Without a message format the text goes out alone, with none of the other fields behind it.
  Text plain(msgrec_to_exchange(&rec, &len));
  EXPECT_STREQ(plain.get(), "only text");
}

TEST(StructextFormsTest, RawLinesAndSmallHelpers) {
  // The tail starting at 6 is the format length, then "a %s b", one argument, descriptor 0, length
  // 1 and the value x.
  const char *good = "17 1700000000 2 3 4 5 6 7 host prog SYSTEM error 9 free 6 a %s b 1 0 1 x";
  EXPECT_STREQ(rawline_render(nullptr, good), "a x b");
  // The doubled backslash puts a backslash and an n into the format, so its length is 7. Rendering
  // drops that pair and joins "a" and "b".
  const char *escaped = "17 1 2 3 4 5 6 7 h p A s 9 w 7 a\\nb %s 1 0 1 c";
  EXPECT_STREQ(rawline_render(nullptr, escaped), "ab c");
  // A field with the wrong kind of content gives null, as in these three lines, while a line that
  // merely ends too early gives an empty string.
  EXPECT_EQ(rawline_render(nullptr, "17 x 2 3 4 5 6 7 h p A s 9 w 3 abc"), nullptr);
  EXPECT_EQ(rawline_render(nullptr, "17 1 2 3 4 5 6 7 h p 12 s 9 w 3 abc"), nullptr);
  EXPECT_EQ(rawline_render(nullptr, "17 1 2 3 4 5 6 7 h p A s x w 3 abc"), nullptr);
  EXPECT_STREQ(rawline_render(nullptr, "17 1 2 3"), "");
  EXPECT_STREQ(rawline_render(nullptr, "17 1 2 3 4 5 6 7 h p A s 9 w 30 abc"), "");
  EXPECT_EQ(rawline_render(nullptr, nullptr), nullptr);

  // A writable array is needed because the text is shortened in place. In memory the middle part
  // is two backslashes and an n: the first backslash stays and the second is dropped with the n,
  // so a pair does not count as an escaped backslash. A backslash at the very end stays.
  char text[] = "one\\ntwo\\\\nthree\\";
  text_drop_escaped_newlines(text);
  EXPECT_STREQ(text, "onetwo\\three\\");

  struct StripCase {
    const char *name;
    const char *expected;  // nullptr: no copy
  };
  // The suffix goes together with the one character before it, whatever that is: "xI18N" leaves an
  // empty string. With no character before it, or with another suffix, no copy is made.
  const std::vector<StripCase> cases = {
      {"de_DE.I18N", "de_DE"}, {"xI18N", ""}, {"I18N", nullptr}, {"de_DE.UTF-8", nullptr}, {nullptr, nullptr}};
  for (const auto &c : cases) {
    Text r(locale_strip_i18n(c.name));
    EXPECT_EQ(str(r.get()), str(c.expected)) << str(c.name);
  }
}

}  // namespace
