// Message rendering and the positional formatter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kbprint.h"
#include "kbtsd.h"
#include "msgrec.h"
#include "msgrender.h"
#include "structext.h"

namespace {

// Both members are plain values: the text is borrowed, not owned, so it must stay alive until
// render_args returns. The case tables below meet this with string literals.
struct Arg {
  int desc;
  const char *value;
};

// Renders `format` with argument texts through the msgarg array fetchers.
std::string render_args(const char *format, std::vector<Arg> args, size_t size = 4096) {
  // The store gets its full size before the loop because ptrs keeps addresses of its elements, and
  // growing it later would leave them dangling. The ptrs vector itself may grow, since its data()
  // is taken only after the loop.
  std::vector<msgarg> store(args.size());
  std::vector<msgarg *> ptrs;
  for (size_t i = 0; i < args.size(); ++i) {
    store[i].argdesc = static_cast<uint32_t>(args[i].desc);
    store[i].value = const_cast<char *>(args[i].value);
    ptrs.push_back(&store[i]);
  }
  msgarg_cursor cur{ptrs.data(), ptrs.data() + ptrs.size()};
  // One byte more than the size told to the formatter. The '#' fill ensures that a terminator
  // found by strlen was written by the formatter and is not left over from zeroed memory.
  std::vector<char> buf(size + 1, '#');
  const char *locale = nullptr;
  const int n = i18n_vsnprintf(buf.data(), size, nullptr, strtxt_arg_fetchers, &locale, format, &cur);
  // The return value is the length really written, not the length that would have been needed as
  // with snprintf, so this check also holds for the truncated cases: "abcdefghij%s" with size 5
  // gives "abcd" and 4.
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data())) << format;
  return std::string(buf.data());
}

// Each argument after the format is a pair of descriptor and text, in position order. A number
// therefore has to be turned into text first, for example with msgarg_int.
std::string vrender(int msgid, const char *locale, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string r = msg_vrender(msgid, locale, format, ap);
  va_end(ap);
  return r;
}

// Here the arguments are ordinary C values instead of descriptor and text pairs. A null result
// becomes the six characters "(none)", so a call that returns 0 without any text fails the length
// check.
std::string native(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *out = nullptr;
  const int n = i18n_vasprintf(nullptr, &out, format, ap);
  va_end(ap);
  std::string r = out != nullptr ? out : "(none)";
  EXPECT_EQ(static_cast<size_t>(n), r.size());
  std::free(out);
  return r;
}

const char kWide[] = "\xe6\x97\xa5\xe6\x9c\xac";  // two 3-byte characters, 2 columns each

struct FormatCase {
  const char *format;
  std::vector<Arg> args;
  const char *expected;
};

TEST(RenderFormatTest, ConversionsFromArgumentTexts) {
  // Precision and width count screen columns: of two 2-column characters, "%.3s" keeps one, as the
  // second would end at column 4. A negative "*" width means left-adjusted, so -6 pads "ab" on the
  // right. "%hd" keeps the low 16 bits, 70000 - 65536 = 4464, and "%hhu" the low 8, 257 - 256 = 1.
  // The nested text "0 4 <%s> 1 0 1 x" reads as id 0, a 4-byte format, one argument, descriptor 0,
  // length 1 and the value x.
  const std::vector<FormatCase> cases = {
      {"%2$s is %1$d", {{ARG_INT, "7"}, {ARG_TEXT, "x"}}, "x is 7"},
      {"%1$s-%1$s", {{ARG_TEXT, "a"}}, "a-a"},
      {"%*d", {{ARG_INT, "5"}, {ARG_INT, "42"}}, "   42"},
      {"%-*s|", {{ARG_INT, "6"}, {ARG_TEXT, "ab"}}, "ab    |"},
      {"%*s|", {{ARG_INT, "-6"}, {ARG_TEXT, "ab"}}, "ab    |"},
      {"%1$*2$d", {{ARG_INT, "42"}, {ARG_INT, "5"}}, "   42"},
      {"%.*f", {{ARG_INT, "2"}, {ARG_TEXT, "3.14159"}}, "3.14"},
      {"%.2s|", {{ARG_TEXT, kWide}}, "\xe6\x97\xa5|"},
      {"%.3s|", {{ARG_TEXT, kWide}}, "\xe6\x97\xa5|"},
      {"%4s|", {{ARG_TEXT, "\xe6\x97\xa5"}}, "  \xe6\x97\xa5|"},
      {"%-4s|", {{ARG_TEXT, "\xe6\x97\xa5"}}, "\xe6\x97\xa5  |"},
      {"%lu", {{ARG_ULONG, "18446744073709551615"}}, "18446744073709551615"},
      {"%lld", {{ARG_INT, "-9000000000"}}, "-9000000000"},
      {"%d", {{ARG_INT, "abc"}}, "0"},
      {"%c", {{ARG_CHAR, "yes"}}, "y"},
      {"%x %X %o", {{ARG_UINT, "255"}, {ARG_UINT, "0xff"}, {ARG_UINT, "8"}}, "ff FF 10"},
      {"%05d|%-4d|%+d", {{ARG_INT, "42"}, {ARG_INT, "3"}, {ARG_INT, "5"}}, "00042|3   |+5"},
      {"%5.1f %e", {{ARG_TEXT, "3.14159"}, {ARG_TEXT, "0"}}, "  3.1 0.000000e+00"},
      {"%hd %hhu", {{ARG_INT, "70000"}, {ARG_INT, "257"}}, "4464 1"},
      {"%p %p", {{ARG_TEXT, "0x10"}, {ARG_TEXT, "zz"}}, "0x10 (nil)"},
      {"100%% %s", {{ARG_TEXT, "done"}}, "100% done"},
      {"%s at 50%", {{ARG_TEXT, "a"}}, "a at 50%"},
      {"%s %5", {{ARG_TEXT, "a"}}, "a %5"},
      // Conversions that would mismatch the fetched type are printed as their class.
      {"%zu %ls %hs", {{ARG_INT, "12"}, {ARG_INT, "5"}, {ARG_INT, "6"}}, "12 5 6"},
      {"%1$s %1$d", {{ARG_TEXT, "9"}}, "<null> 9"},
      // Catalogued and nested structured texts.
      {"[%s]", {{ARG_CATTEXT, "345:Timed out"}}, "[Timed out]"},
      {"[%s]", {{ARG_CATTEXT, "no colon"}}, "[no colon]"},
      {"[%s]", {{ARG_STRTXT, "0 4 <%s> 1 0 1 x"}}, "[<x>]"},
      {"[%s]", {{ARG_STRTXT, "not a strtxt"}}, "[]"},
      {"[%s]", {{ARG_MSGREC, "0 5 inner"}}, "[inner]"},
  };
  for (const auto &c : cases) EXPECT_EQ(render_args(c.format, c.args), c.expected) << c.format;
}

TEST(RenderFormatTest, MissingArgumentsAndStoreConversionsAreHarmless) {
  // A position with no argument behind it gives "null" for text and 0 for a number. The store
  // conversions print nothing and write nowhere. A zero character is left out of the output, as an
  // embedded terminator would make the returned length differ from strlen in render_args.
  const std::vector<FormatCase> cases = {
      {"%s %s %d", {{ARG_TEXT, "a"}}, "a null 0"},
      {"%3$s", {{ARG_TEXT, "a"}}, "null"},
      {"a%nb%hnc%lnd", {{ARG_INT, "1"}, {ARG_INT, "2"}, {ARG_INT, "3"}}, "abcd"},
      {"%0$d|%0$s", {{ARG_INT, "1"}}, "0|<null>"},
      {"%s", {}, "null"},
      {"[%c]", {{ARG_INT, "0"}}, "[]"},
  };
  for (const auto &c : cases) EXPECT_EQ(render_args(c.format, c.args), c.expected) << c.format;
}

TEST(RenderFormatTest, PositionLimit) {
  // Positions count from 1, so args[254] is position 255, the highest one accepted.
  std::vector<Arg> args(255, Arg{ARG_TEXT, "v"});
  args[254].value = "last";
  EXPECT_EQ(render_args("%255$s", args), "last");

  const std::string before = "keep";
  char buf[64];
  // The old content makes the later check meaningful: an empty string shows that a refused format
  // still terminates the buffer, and that the literal "x" before the bad position is dropped with
  // the rest.
  std::strcpy(buf, before.c_str());
  msgarg_cursor cur{nullptr, nullptr};
  const char *locale = nullptr;
  EXPECT_EQ(i18n_vsnprintf(buf, sizeof buf, nullptr, strtxt_arg_fetchers, &locale, "x%256$s", &cur), 0);
  EXPECT_STREQ(buf, "");
  // A non-null marker, never dereferenced or freed; finding null afterwards shows that the refusal
  // itself cleared the pointer.
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(i18n_vsnprintf(nullptr, 32, &out, strtxt_arg_fetchers, &locale, "%999999999$s", &cur), 0);
  EXPECT_EQ(out, nullptr);
  // A refused format counts as 0, the same answer as for a format without arguments.
  EXPECT_EQ(format_arg_count("%256$s"), 0);

  // At debug level 6 the refusal is noted on standard error.
  const int old = Debug.exchange(6);
  testing::internal::CaptureStderr();
  i18n_vsnprintf(buf, sizeof buf, nullptr, strtxt_arg_fetchers, &locale, "%256$d", &cur);
  const std::string err = testing::internal::GetCapturedStderr();
  // The debug level outlives this test, so the old value goes back before the check, whatever its
  // outcome.
  Debug.store(old);
  EXPECT_NE(err.find("Too many arguments. maxpos(256) must be less than 256."), std::string::npos) << err;
}

TEST(RenderFormatTest, BufferModesAndTruncation) {
  const std::string forty(40, 'a');
  const std::string fmt = forty + "%d";
  // A bounded buffer keeps 64 bytes for a conversion without width: it stops before it.
  EXPECT_EQ(render_args(fmt.c_str(), {{ARG_INT, "1"}}, 100), forty);
  // 40 bytes of text, the 64-byte reserve and the terminator make exactly 105, so the number is
  // written; a size of 100 leaves only 60 bytes after the text.
  EXPECT_EQ(render_args(fmt.c_str(), {{ARG_INT, "1"}}, 105), forty + "1");
  // Plain text is cut at the buffer's end.
  EXPECT_EQ(render_args("abcdefghij%s", {{ARG_TEXT, "x"}}, 5), "abcd");
  // A text conversion that does not fit stops the output before it.
  EXPECT_EQ(render_args("ab%s", {{ARG_TEXT, "0123456789"}}, 8), "ab");
  // A number wider than its reserve is cut, and the buffer stays terminated.
  EXPECT_EQ(render_args("%.3f", {{ARG_TEXT, "1e30"}}, 10), "100000000");

  const char *locale = nullptr;
  msgarg a{ARG_TEXT, const_cast<char *>("value")};
  msgarg *ap[] = {&a};
  {
    msgarg_cursor cur{ap, ap + 1};
    char *out = nullptr;  // allocating: size bytes, bounded
    EXPECT_EQ(i18n_vsnprintf(nullptr, 80, &out, strtxt_arg_fetchers, &locale, "<%s>", &cur), 7);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "<value>");
    std::free(out);
  }
  {
    // Size 0 together with an out pointer selects the growing mode. Both positions point to the
    // same argument, so the result is 100000 + 1 + 100000 = 200001 bytes.
    const std::string big(100000, 'z');
    msgarg b{ARG_TEXT, const_cast<char *>(big.c_str())};
    msgarg *bp[] = {&b, &b};
    msgarg_cursor cur{bp, bp + 2};
    char *out = nullptr;  // growing
    const int n = i18n_vsnprintf(nullptr, 0, &out, strtxt_arg_fetchers, &locale, "%s|%s", &cur);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, 200001);
    EXPECT_EQ(std::string(out), big + "|" + big);
    std::free(out);
  }
  {
    msgarg_cursor cur{ap, ap + 1};
    char buf[64];  // unbounded: the caller's buffer is big enough
    // Size 0 with a buffer and no out pointer means no limit at all, so the caller answers for the
    // room. Here two brackets and a width of 8 need 10 bytes and the terminator.
    EXPECT_EQ(i18n_vsnprintf(buf, 0, nullptr, strtxt_arg_fetchers, &locale, "[%8s]", &cur), 10);
    EXPECT_STREQ(buf, "[   value]");
  }
  msgarg_cursor cur{ap, ap + 1};
  // With neither a buffer nor an out pointer there is nowhere to put the text, and the result is
  // 0.
  EXPECT_EQ(i18n_vsnprintf(nullptr, 10, nullptr, strtxt_arg_fetchers, &locale, "%s", &cur), 0);
}

TEST(RenderFormatTest, ScanClassesAndCounts) {
  struct ScanCase {
    const char *format;
    int count;
    std::vector<int> classes;  // positions 1..count
  };
  // A "*" takes a position of its own before the value, so "%*.*f" has the classes 1, 1 and 5.
  // Class 0 marks a position that no conversion uses, such as 1 and 2 in "%3$s"; "%zu" gets 0 as
  // well, yet still counts as a position.
  const std::vector<ScanCase> cases = {
      {"plain 100%%", 0, {}},
      {"%d %u %ld %lld %lu %f %Lf %s %p %c %hd %zu", 12, {1, 2, 3, 4, 9, 5, 6, 7, 8, 1, 1, 0}},
      {"%2$s %1$x", 2, {2, 7}},
      {"%*.*f", 3, {1, 1, 5}},
      {"%1$*2$s", 2, {7, 1}},
      {"%3$s", 3, {0, 0, 7}},
  };
  for (const auto &c : cases) {
    // Indexed by position, hence the extra element; entry 0 is not checked. The scan returns the
    // first position after the last one used, which is why count + 1 is expected below.
    unsigned char classes[FMT_MAX_POS + 1];
    EXPECT_EQ(format_scan_args(c.format, classes), c.count + 1) << c.format;
    EXPECT_EQ(format_arg_count(c.format), c.count) << c.format;
    for (size_t i = 0; i < c.classes.size(); ++i)
      EXPECT_EQ(classes[i + 1], c.classes[i]) << c.format << " position " << i + 1;
  }
  EXPECT_EQ(format_arg_count(nullptr), 0);
}

TEST(RenderFormatTest, TranslatedFormatMustTakeTheSameArguments) {
  // The comparison is by position, not by order in the text: both formats take a text at 1 and an
  // int at 2. Swapping the numbers would read each argument as the other's type, and even "%d"
  // against "%ld" is refused because the two fetch different types.
  EXPECT_TRUE(format_same_args("%s has %d", "%2$d hat %1$s"));
  EXPECT_FALSE(format_same_args("%s has %d", "%2$s hat %1$d"));
  EXPECT_TRUE(format_same_args("%s has %d", "%1$s hat %2$d"));
  EXPECT_TRUE(format_same_args("no args", "keine"));
  EXPECT_FALSE(format_same_args("%s", "%s %s"));
  EXPECT_FALSE(format_same_args("%s", "%d"));
  EXPECT_FALSE(format_same_args("%d", "%ld"));
}

TEST(RenderTranslateTest, EnglishAndUncatalogedLocalesGiveTheText) {
  const char *text = "Timed out %s";
  for (const char *locale : {"C", "en_US", "EN_US.UTF-8", "en_US.utf8", "English_US", "de_DE", "ja_JP.UTF-8"})
    EXPECT_EQ(msg_translate(12, locale, text), text) << locale;
  EXPECT_EQ(msg_translate(0, "de_DE", text), text);
  EXPECT_EQ(msg_translate(-3, "de_DE", text), text);
  EXPECT_EQ(msg_translate(12, nullptr, text), text);

  EXPECT_STREQ(msg_xlate_idtext("de_DE", "345:Timed out", nullptr), "Timed out");
  const char *plain = "no colon here";
  // Without a colon there is no id to split off. The input pointer comes back when no buffer is
  // given; otherwise the text is copied to the buffer and the buffer is returned.
  EXPECT_EQ(msg_xlate_idtext(nullptr, plain, nullptr), plain);
  char out[LIBLOCAL_ARGBUF_SIZE];
  EXPECT_EQ(msg_xlate_idtext(nullptr, plain, out), out);
  EXPECT_STREQ(out, plain);
  EXPECT_STREQ(msg_idtext(345, "Timed out"), "345:Timed out");
  EXPECT_STREQ(msg_idtext_noid("x"), "0:x");
  EXPECT_STREQ(msg_catalog_text(9, "English"), "English");
}

TEST(RenderMessageTest, PairsStructextsAndNativeArguments) {
  EXPECT_EQ(vrender(1, nullptr, "%2$s is %1$d", ARG_INT, msgarg_int(7), ARG_TEXT, "x"), "x is 7");
  EXPECT_EQ(vrender(0, "de_DE", "100%%"), "100%");
  EXPECT_EQ(vrender(0, nullptr, "%c%s", ARG_CHAR, "yes", ARG_TEXT, nullptr), "ynull");

  // Without arguments a record's format is its text, taken as it stands.
  structext *st = structext_create(0, "100%%", 0, nullptr, nullptr);
  // The doubled percent sign stays, whereas the same format through msg_vrender above became
  // "100%".
  EXPECT_STREQ(structext_render(nullptr, st), "100%%");
  char *alloc = nullptr;
  structext_render_alloc(&alloc, nullptr, st);
  ASSERT_NE(alloc, nullptr);
  EXPECT_STREQ(alloc, "100%%");
  std::free(alloc);
  structext_clear(st);
  EXPECT_EQ(structext_render(nullptr, nullptr), nullptr);

  st = structext_new(3, "%s=%lu", ARG_KEYWORD, "size", ARG_ULONG, msgarg_ulong(123456789012UL));
  EXPECT_STREQ(structext_render("C", st), "size=123456789012");
  structext_clear(st);

  // 2.25 is exact in binary and lies halfway between 2.2 and 2.3, so rounding to even gives 2.2.
  EXPECT_EQ(native("%s|%d|%lu|%.2f|%.1Lf|%s", "a", -4, 7UL, 1.5, 2.25L, static_cast<char *>(nullptr)),
            "a|-4|7|1.50|2.2|null");
  EXPECT_EQ(native("%2$s %1$s", "world", "hello"), "hello world");
  char buf[64];
  EXPECT_EQ(i18n_sprintf(buf, "%03d-%s", 7, "x"), 5);
  EXPECT_STREQ(buf, "007-x");
}

TEST(RenderMessageTest, NumberArgumentTexts) {
  EXPECT_STREQ(msgarg_int(-5), "-5");
  EXPECT_STREQ(msgarg_long(-9000000000L), "-9000000000");
  EXPECT_STREQ(msgarg_ulong(18446744073709551615UL), "18446744073709551615");
  EXPECT_STREQ(msgarg_uint(4294967295U), "4294967295");
  EXPECT_STREQ(msgarg_float(1.5f), "1.500000");
  EXPECT_STREQ(msgarg_char('q'), "q");
  // Only the address of x is used, never its value. Because the address differs from run to run,
  // the expected text comes from snprintf.
  int x;
  char expect[32];
  std::snprintf(expect, sizeof expect, "%p", static_cast<void *>(&x));
  EXPECT_STREQ(msgarg_ptr(&x), expect);
}

TEST(RenderMessageTest, ThreadsRenderIndependently) {
  std::vector<std::thread> threads;
  // One slot per thread, allocated before any thread starts, so the threads need no lock; the
  // slots are read only after every join.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        const std::string want = std::to_string(t) + ":" + std::to_string(i);
        structext *st = structext_new(0, "%d:%s", ARG_INT, msgarg_int(t), ARG_TEXT, std::to_string(i).c_str());
        if (want != structext_render(nullptr, st)) ++failures[static_cast<size_t>(t)];
        structext_clear(st);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(RenderWidthTest, Utf8Columns) {
  struct WidthCase {
    const char *text;
    int columns;
  };
  // The first byte mostly decides the width, so a sequence cut short still counts in full: "ab"
  // and a lone three-byte start give 2 + 2 = 4. After EF the following bytes matter too, as the
  // fullwidth and halfwidth forms share that first byte.
  const std::vector<WidthCase> cases = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9t\xc3\xa9", 3},         // 2-byte characters: 1 column
      {"\xe2\x82\xac", 1},              // U+20AC
      {"\xe3\x80\x80", 2},              // U+3000
      {"\xef\xbc\xa1", 2},              // fullwidth A (EF BC)
      {"\xef\xbd\xa1", 1},              // halfwidth (EF BD A1)
      {"\xef\xbf\xa0\xef\xbf\xa8", 3},  // EF BF A0 wide, EF BF A8 narrow
      {"\xf0\x9f\x98\x80", 2},          // 4-byte sequence
      {"ab\xe3\x81", 4},                // cut sequence at the end
      {"\xf0", 2},
  };
  for (const auto &c : cases) EXPECT_EQ(utf8_columns(c.text), c.columns) << c.text;
  EXPECT_EQ(utf8_width_n("ab\xe3\x80\x80z", 3), 4);
  EXPECT_EQ(utf8_width_n(nullptr, 3), 0);
  size_t i = 0;
  // The index is left on the last byte of the character, 2 for a three-byte one, so that a loop's
  // own increment moves on to the next character.
  EXPECT_EQ(utf8_char_width("\xe6\x97\xa5x", &i), 2);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(utf8_columns(nullptr), 0);
  EXPECT_EQ(mbs_width(nullptr, 3), 0);
  EXPECT_EQ(mbs_width("abcd", 3), 3);
}

}  // namespace

namespace {

std::string growing(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *out = nullptr;
  const int n = i18n_vsnprintf_native(nullptr, 0, &out, format, ap);
  va_end(ap);
  std::string r = out != nullptr ? out : "(none)";
  EXPECT_EQ(static_cast<size_t>(n), r.size());
  std::free(out);
  return r;
}

// The C library's own result serves as the expected text. It is cut at 4095 bytes, which leaves
// ample room for the 301 digits of 1e300.
std::string reference(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[4096];
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// A number far longer than the room left in a growing buffer grows the buffer
// instead of being cut, wherever the buffer's end falls.
TEST(RenderGrowingTest, LongNumberNearTheEndIsNeverCut) {
  const std::string number = reference("%.0f", 1e300);
  // The step of 61 is much smaller than the 301 digits, so a buffer end anywhere in the range past
  // the first few hundred bytes falls inside the number for several paddings.
  for (size_t pad = 0; pad < 40000; pad += 61) {
    const std::string text(pad, 'x');
    ASSERT_EQ(growing("%s%.0f", text.c_str(), 1e300), text + number) << "pad " << pad;
  }
}

// The integer conversions written without snprintf agree with it.
TEST(RenderGrowingTest, PlainIntegersMatchPrintf) {
  // The values sit where the digit count changes (9 and 10, 99 and 100) and at the type limits.
  // The minimum values matter because their magnitude does not fit the signed type, so a plain
  // negation would overflow.
  const long long values[] = {0,     1,      -1,        9,         10,        99,        100,
                              12345, -12345, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, 4294967295LL};
  for (long long v : values) {
    // The narrowing casts keep the low 32 bits, so one value tests several cases: 4294967295
    // becomes -1 as int and stays 4294967295 as unsigned.
    const int i = static_cast<int>(v);
    const unsigned u = static_cast<unsigned>(v);
    const long l = static_cast<long>(v);
    const unsigned long ul = static_cast<unsigned long>(v);
    EXPECT_EQ(growing("%d %i %u %x %X %o", i, i, u, u, u, u), reference("%d %i %u %x %X %o", i, i, u, u, u, u)) << v;
    EXPECT_EQ(growing("%ld %lu %lx %lld %llu", l, ul, ul, v, static_cast<unsigned long long>(v)),
              reference("%ld %lu %lx %lld %llu", l, ul, ul, v, static_cast<unsigned long long>(v)))
        << v;
  }
}
