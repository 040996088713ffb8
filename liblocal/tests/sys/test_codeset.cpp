// Code sets: UTF-8 <-> local conversions, MBTS, the UTF-8 codec, wide texts,
// character classes, truncation and time texts.
//
// The converters are opened once per process with the code set of the
// locale in force at that moment, so every check that depends on the locale
// runs in a fresh process of this binary (the "threadsafe" death-test style
// re-executes it) with LOCPATH and LC_ALL set before the first conversion.

#include <gtest/gtest.h>

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kbcodeset.h"
#include "kbenv.h"
#include "kbtsd.h"
#include "kbprint.h"
#include "msgrec.h"
#include "testsupport.h"

namespace {

using testsupport::TempDir;

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

#define EXPECT_BYTES(expected, actual) EXPECT_EQ(hex(expected), hex(actual))

// ---- Locales -----------------------------------------------------------------------

struct LocaleSpec {
  const char *name;     // directory under LOCPATH and the LC_ALL value
  const char *source;   // localedef -i
  const char *charmap;  // localedef -f (a path for a charmap made here)
};

// Puts LOCPATH and LC_ALL back when a test that chose a locale ends, so that
// later tests (and the children they re-execute) see the original locale.
struct LocaleEnvGuard : testsupport::ScopedEnv {
  LocaleEnvGuard() {
    save("LOCPATH");
    save("LC_ALL");
  }
};

// Builds the locale with localedef below LOCPATH (made once per process and
// handed to re-executed children through the environment) and sets LOCPATH
// and LC_ALL for it. Returns false when localedef fails.
bool prepare_locale(const LocaleSpec &spec) {
  static std::unique_ptr<TempDir> dir;
  const char *env = std::getenv("LOCPATH");
  std::string root;
  struct stat st;
  if (env != nullptr && stat(env, &st) == 0) {
    root = env;
  } else {
    if (!dir) dir = std::make_unique<TempDir>();
    root = dir->path();
    setenv("LOCPATH", root.c_str(), 1);
  }
  const std::string target = root + "/" + spec.name;
  if (stat((target + "/LC_CTYPE").c_str(), &st) != 0) {
    std::string charmap = spec.charmap;
    if (charmap == "NOSUCH-CS") {
      // A Latin-1 charmap under a code-set name that iconv does not know.
      charmap = root + "/nosuch.cm";
      const auto made = testsupport::run_shell(
          "zcat /usr/share/i18n/charmaps/ISO-8859-1.gz | sed 's/^<code_set_name> .*/<code_set_name> NOSUCH-CS/' > '" +
          charmap + "'");
      if (made.status != 0) return false;
    }
    const auto r = testsupport::run_shell("localedef -c -i " + std::string(spec.source) + " -f '" + charmap + "' '" +
                                          target + "' 2>&1; test -f '" + target + "/LC_CTYPE'");
    if (r.status != 0) {
      std::fprintf(stderr, "%s", r.out.c_str());
      return false;
    }
  }
  setenv("LC_ALL", spec.name, 1);
  return true;
}

const LocaleSpec kLatin1{"de_DE.ISO-8859-1", "de_DE", "ISO-8859-1"};
const LocaleSpec kUtf8{"de_DE.UTF-8", "de_DE", "UTF-8"};
const LocaleSpec kEucJp{"ja_JP.EUC-JP", "ja_JP", "EUC-JP"};
const LocaleSpec kNoSuchCs{"xx_XX", "de_DE", "NOSUCH-CS"};

// Ends a child: its failures go to stderr (which the parent shows), and the
// exit status tells the parent whether there were any.
[[noreturn]] void finish_child() {
  const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < r->total_part_count(); ++i) {
    const testing::TestPartResult &p = r->GetTestPartResult(i);
    if (p.failed()) std::fprintf(stderr, "%s:%d: %s\n", p.file_name(), p.line_number(), p.message());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(r->Failed() ? 1 : 0);
}

// Runs `body` in a fresh process under the locale; the locale's categories
// are set from the environment first, as a program's start-up does.
template <typename Fn>
void in_locale(const LocaleSpec &spec, Fn body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LocaleEnvGuard env;
  ASSERT_TRUE(prepare_locale(spec)) << "localedef failed for " << spec.name;
  EXPECT_EXIT(
      {
        if (std::setlocale(LC_ALL, "") == nullptr) {
          std::fprintf(stderr, "setlocale failed\n");
          _exit(2);
        }
        body();
        finish_child();
      },
      testing::ExitedWithCode(0), "");
}

// kb_local_to_utf8 / kb_utf8_to_local / kb_text_to_utf8 into `size` bytes,
// with the bytes past the terminator checked for overruns.
struct Conv {
  kb_status status;
  std::string text;
  size_t out_len;
};

template <typename Fn>
Conv convert(Fn fn, const std::string &src, size_t size) {
  std::vector<char> buf(size + 8, '#');
  size_t out = 12345;
  Conv c;
  c.status = fn(buf.data(), src.c_str(), size, &out);
  c.out_len = out;
  c.text = size > 0 ? std::string(buf.data(), strnlen(buf.data(), size)) : std::string();
  for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << "written past the buffer at " << i;
  return c;
}

Conv to_local(const std::string &s, size_t size = 256) { return convert(kb_utf8_to_local, s, size); }
Conv from_local(const std::string &s, size_t size = 256) { return convert(kb_local_to_utf8, s, size); }

// ---- MBTS ---------------------------------------------------------------------------

TEST(MbtsTest, EveryHighByteRoundTrips) {
  std::string all;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string local(1, static_cast<char>(b));
    all += local;
    char mbts[8];
    size_t len = 0;
    ASSERT_EQ(kb_to_mbts(mbts, local.c_str(), sizeof mbts, &len), 0) << b;
    // The escape is the UTF-8 form of U+F800 + b.
    char expect[8];
    size_t elen = 0;
    ASSERT_EQ(utf8_encode(expect, 0xF800 + b, &elen), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_BYTES(std::string(expect, elen), std::string(mbts, len)) << b;
    EXPECT_EQ(kb_is_mbts_text(mbts), 1);
    EXPECT_EQ(kb_has_mbts(mbts), 1);
    EXPECT_EQ(kb_is_utf8(mbts), 1);

    char back[4];
    ASSERT_EQ(kb_mbts_to_local(back, mbts, sizeof back, &len), 0) << b;
    EXPECT_EQ(len, 1u);
    EXPECT_BYTES(local, back);
  }
  // The whole range, mixed with ASCII, in one text.
  const std::string mixed = "a" + all + "z";
  std::vector<char> mbts(3 * mixed.size() + 1);
  size_t len = 0;
  ASSERT_EQ(kb_to_mbts(mbts.data(), mixed.c_str(), mbts.size(), &len), 0);
  EXPECT_EQ(len, 2 + 3 * 128u);
  std::vector<char> back(mixed.size() + 1);
  ASSERT_EQ(kb_mbts_to_local(back.data(), mbts.data(), back.size(), &len), 0);
  EXPECT_EQ(len, mixed.size());
  EXPECT_BYTES(mixed, back.data());

  // The two documented examples.
  char out[8];
  ASSERT_EQ(kb_to_mbts(out, "\xE9", sizeof out, nullptr), 0);
  EXPECT_BYTES("\xEF\xA3\xA9", out);
  ASSERT_EQ(kb_to_mbts(out, "\xA9", sizeof out, nullptr), 0);
  EXPECT_BYTES("\xEF\xA2\xA9", out);
}

TEST(MbtsTest, BufferSizes) {
  const struct {
    const char *src;
    size_t size;
    int rc;
    const char *expect;
  } rows[] = {
      // The second escape needs 4 bytes of room; only 3 are left in 6.
      {"\xC3\xA9", 6, 1, nullptr},
      {"\xC3\xA9", 7, 0, "\xEF\xA3\x83\xEF\xA2\xA9"},
      {"ab", 2, 1, nullptr},
      {"ab", 3, 0, "ab"},
      {"", 1, 0, ""},
      {"\x80", 3, 1, nullptr},
      {"\x80", 4, 0, "\xEF\xA2\x80"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(hex(r.src) + " size " + std::to_string(r.size));
    std::vector<char> buf(r.size + 4, '#');
    size_t len = 99;
    EXPECT_EQ(kb_to_mbts(buf.data(), r.src, r.size, &len), r.rc);
    EXPECT_EQ(buf[r.size], '#');
    if (r.expect) {
      EXPECT_BYTES(r.expect, buf.data());
      EXPECT_EQ(len, std::strlen(r.expect));
    } else {
      EXPECT_EQ(len, 0u);
      EXPECT_LT(std::strlen(buf.data()), r.size);  // still terminated inside the buffer
    }
  }
  EXPECT_EQ(kb_to_mbts(nullptr, "a", 4, nullptr), 1);

  const struct {
    const char *src;
    size_t size;
    int rc;
    const char *expect;
  } back[] = {
      {"a\xEF\xA3\xA9z", 4, 0, "a\xE9z"},
      {"a\xEF\xA3\xA9z", 3, 1, nullptr},  // no room for the terminator
      {"\xEF\xA2\x41", 8, 1, nullptr},    // third byte no continuation byte
      {"\xEF\xA4\x80", 8, 1, nullptr},    // not an MBTS escape
      {"\xE9", 8, 1, nullptr},            // a raw high byte
      {"\xEF\xA2", 8, 1, nullptr},        // cut escape
      {"\xC3\xA9", 8, 1, nullptr},        // plain UTF-8 is no MBTS form
  };
  for (const auto &r : back) {
    SCOPED_TRACE(hex(r.src) + " size " + std::to_string(r.size));
    char buf[16];
    size_t len = 99;
    EXPECT_EQ(kb_mbts_to_local(buf, r.src, r.size, &len), r.rc);
    if (r.expect) {
      EXPECT_BYTES(r.expect, buf);
      EXPECT_EQ(len, std::strlen(r.expect));
    } else {
      EXPECT_EQ(len, 0u);
    }
  }
}

TEST(MbtsTest, Detection) {
  const struct {
    const char *text;
    int is_mbts_text;
    int has_mbts;
  } rows[] = {
      {"", 1, 0},
      {"plain", 1, 0},
      {"a\xEF\xA2\x80", 1, 1},
      {"a\xEF\xA3\xBF", 1, 1},
      {"\xEF\xA2\x41", 1, 0},              // the escape's third byte is checked by has_mbts only
      {"\xEF\xBB\xBF\xEF\xA2\x80", 0, 1},  // another 0xEF sequence is skipped whole
      {"\xC3\xA9\xEF\xA2\x80", 0, 1},      // UTF-8 beside an escape
      {"\xEF\xA2", 0, 0},                  // fewer than three bytes left
      {"\xEF", 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(hex(r.text));
    EXPECT_EQ(kb_is_mbts_text(r.text), r.is_mbts_text);
    EXPECT_EQ(kb_has_mbts(r.text), r.has_mbts);
  }
  EXPECT_EQ(kb_is_mbts_text(nullptr), 0);
  EXPECT_EQ(kb_has_mbts(nullptr), 0);
}

// ---- UTF-8 codec ----------------------------------------------------------------------

TEST(Utf8CodecTest, Decode) {
  const struct {
    const char *bytes;
    size_t count;
    int rc;
    int codepoint;
    size_t used;
  } rows[] = {
      {"A", 6, 0, 'A', 1},
      {"\xC3\xA9", 6, 0, 0xE9, 2},
      {"\xC3\xA9", 2, 0, 0xE9, 2},
      {"\xC3\xA9", 1, 1, 0, 0},  // needs more bytes than count allows
      {"\xC0\x80", 6, 1, 0, 0},  // overlong forms, one per length
      {"\xC1\xBF", 6, 1, 0, 0},
      {"\xE0\x9F\xBF", 6, 1, 0, 0},
      {"\xF0\x8F\xBF\xBF", 6, 1, 0, 0},
      {"\xF8\x87\xBF\xBF\xBF", 6, 1, 0, 0},
      {"\xFC\x83\xBF\xBF\xBF\xBF", 6, 1, 0, 0},
      {"\xE0\xA0\x80", 6, 0, 0x800, 3},  // smallest of each length
      {"\xF0\x90\x80\x80", 6, 0, 0x10000, 4},
      {"\xF8\x88\x80\x80\x80", 6, 0, 0x200000, 5},
      {"\xFC\x84\x80\x80\x80\x80", 6, 0, 0x4000000, 6},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", 6, 0, 0x7FFFFFFF, 6},
      {"\xF4\x90\x80\x80", 6, 0, 0x110000, 4},  // beyond Unicode, within 2^31
      {"\xED\xA0\x80", 6, 0, 0xD800, 3},        // surrogates are plain code points here
      {"\xED\xBF\xBF", 6, 0, 0xDFFF, 3},
      {"\xC3\x41", 6, 1, 0, 0},  // bad continuation
      {"\xE2\x82", 6, 1, 0, 0},  // the terminator ends the sequence early
      {"\x80", 6, 1, 0, 0},      // continuation byte in lead position
      {"\xFE\x80", 6, 1, 0, 0},
      {"\xFF", 6, 1, 0, 0},
      {"", 6, 0, 0, 0},
      {"A", 0, 31, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(hex(r.bytes) + " count " + std::to_string(r.count));
    int cp = -1;
    size_t used = 99;
    EXPECT_EQ(utf8_decode(&cp, r.bytes, r.count, &used), r.rc);
    EXPECT_EQ(used, r.used);
    if (r.rc == 0) {
      EXPECT_EQ(cp, r.codepoint);
    }
    EXPECT_EQ(utf8_char_len(r.bytes, r.count), r.rc == 0 ? static_cast<int>(r.used) : -1);
    EXPECT_EQ(kb_utf8_first_valid(r.bytes, r.count), r.rc == 0 && r.used > 0 ? 1 : 0);
  }
  int cp;
  EXPECT_EQ(utf8_decode(&cp, nullptr, 6, nullptr), 31);
}

TEST(Utf8CodecTest, EncodeIsShortestAndRoundTrips) {
  const struct {
    int codepoint;
    size_t bytes;
  } rows[] = {
      {0, 1},       {0x7F, 1},     {0x80, 2},     {0x7FF, 2},     {0x800, 3},     {0xD800, 3},     {0xFFFF, 3},
      {0x10000, 4}, {0x1FFFFF, 4}, {0x200000, 5}, {0x3FFFFFF, 5}, {0x4000000, 6}, {0x7FFFFFFF, 6},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.codepoint);
    char buf[8] = {};
    size_t n = 0;
    ASSERT_EQ(utf8_encode(buf, r.codepoint, &n), 0);
    EXPECT_EQ(n, r.bytes);
    if (r.codepoint == 0) continue;  // decodes as the empty text
    int cp = -1;
    size_t used = 0;
    ASSERT_EQ(utf8_decode(&cp, buf, 6, &used), 0);
    EXPECT_EQ(cp, r.codepoint);
    EXPECT_EQ(used, r.bytes);
  }
  char buf[8];
  size_t n = 99;
  EXPECT_EQ(utf8_encode(buf, 0xE9, &n), 0);
  EXPECT_BYTES("\xC3\xA9", std::string(buf, n));
  EXPECT_EQ(utf8_encode(buf, -1, &n), 1);
  n = 99;
  EXPECT_EQ(utf8_encode(nullptr, 'A', &n), 31);
  EXPECT_EQ(n, 0u);
}

TEST(Utf8CodecTest, TextMeasures) {
  const struct {
    const char *text;
    ssize_t strlen;
    ssize_t lead_count;
    int seqlen;
    int is_ascii;
  } rows[] = {
      {"", 0, 0, 0, 0},
      {"abc", 3, 3, 1, 1},
      {"h\xC3\xA9llo", 5, 5, 1, 0},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 2, 2, 3, 0},
      {"\xF0\x9F\x98\x80!", 2, 2, 4, 0},
      {"\xC0\x80", -1, 1, 2, 0},      // overlong: leads alone look fine
      {"\xC3\x41\x42", -1, 2, 1, 0},  // leads alone do not see the bad continuation
      {"a\x80", -1, -1, 1, 0},        // stray continuation byte
      {"\xE6\x97", -1, -1, 2, 0},     // last character runs past the end
      {"\xFE", -1, -1, 1, 0},
      {"\xC3", -1, -1, 1, 0},                          // a single byte: seqlen 1
      {"\xFD\xBF\xBF\xBF\xBF\xBF\xBF", -1, -1, 6, 0},  // seqlen stops at six
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(hex(r.text));
    EXPECT_EQ(utf8_strlen(r.text), r.strlen);
    EXPECT_EQ(kb_is_utf8(r.text), r.strlen >= 0 ? 1 : 0);
    EXPECT_EQ(utf8_lead_count(r.text), r.lead_count);
    EXPECT_EQ(kb_utf8_seqlen(r.text), r.seqlen);
    EXPECT_EQ(kb_is_ascii(r.text), r.is_ascii);
  }
  EXPECT_EQ(utf8_strlen(nullptr), 0);
  EXPECT_EQ(utf8_lead_count(nullptr), 0);
  EXPECT_EQ(kb_utf8_seqlen(nullptr), 0);
  EXPECT_EQ(kb_is_utf8(nullptr), 0);
  EXPECT_EQ(kb_is_ascii(nullptr), 0);
  EXPECT_EQ(kb_mbstrlen(nullptr), 0);
}

// ---- Wide texts ---------------------------------------------------------------------------

TEST(WideTest, Utf8ToWide) {
  wchar_t buf[8];
  size_t n = 99;
  EXPECT_EQ(kb_utf8_to_wide(buf, "h\xC3\xA9\xF0\x9F\x98\x80", 8, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::wstring(buf), std::wstring(L"h\u00e9\U0001F600"));

  // An invalid byte becomes "?" for one byte.
  EXPECT_EQ(kb_utf8_to_wide(buf, "a\xFF\xC3\xA9", 8, &n), 1);
  EXPECT_EQ(std::wstring(buf), std::wstring(L"a?\u00e9"));

  // At most count - 1 characters and the terminator.
  EXPECT_EQ(kb_utf8_to_wide(buf, "abcdef", 4, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::wstring(buf), std::wstring(L"abc"));

  EXPECT_EQ(kb_utf8_to_wide(nullptr, "a", 4, &n), 31);
  EXPECT_EQ(kb_utf8_to_wide(buf, nullptr, 4, &n), 31);
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_EQ(n, 0u);
}

TEST(WideTest, WideToUtf8) {
  const wchar_t *text = L"h\u00e9\u65e5";  // 1 + 2 + 3 bytes
  char buf[16];
  size_t total = 0;
  EXPECT_EQ(kb_wide_to_utf8(buf, text, sizeof buf, &total), 0);
  EXPECT_EQ(total, 6u);
  EXPECT_BYTES("h\xC3\xA9\xE6\x97\xA5", buf);

  // The total may not reach the size: 6 bytes need 7.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(kb_wide_to_utf8(buf, text, 6, &total), 46);
  EXPECT_EQ(total, 3u);
  EXPECT_BYTES("h\xC3\xA9", buf);
  EXPECT_EQ(buf[6], '#');
  EXPECT_EQ(kb_wide_to_utf8(buf, text, 7, &total), 0);

  // Without a buffer the whole length is measured.
  EXPECT_EQ(kb_wide_to_utf8(nullptr, text, 2, &total), 46);
  EXPECT_EQ(total, 6u);

  const wchar_t bad[] = {L'a', static_cast<wchar_t>(-5), L'b', 0};
  EXPECT_EQ(kb_wide_to_utf8(buf, bad, sizeof buf, &total), 1);
  EXPECT_STREQ(buf, "a?b");
  EXPECT_EQ(kb_wide_to_utf8(buf, nullptr, sizeof buf, &total), 31);
  EXPECT_STREQ(buf, "");
}

TEST(WideTest, DupsRoundTrip) {
  const char *text = "Gr\xC3\xBC\xC3\x9F\x65 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  std::unique_ptr<wchar_t, decltype(&std::free)> wide(kb_utf8_to_wide_dup(text), &std::free);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::wstring(wide.get()), std::wstring(L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600"));
  std::unique_ptr<char, decltype(&std::free)> back(kb_wide_to_utf8_dup(wide.get()), &std::free);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back.get(), text);
  EXPECT_EQ(kb_utf8_to_wide_dup(nullptr), nullptr);
  EXPECT_EQ(kb_wide_to_utf8_dup(nullptr), nullptr);
}

// ---- Character classes and truncation ----------------------------------------------------

TEST(CharClassTest, AsciiOnly) {
  for (unsigned c = 0; c < 128; ++c) {
    EXPECT_EQ(kb_isspace(c) != 0, std::isspace(static_cast<int>(c)) != 0) << c;
    EXPECT_EQ(kb_isprint(c) != 0, std::isprint(static_cast<int>(c)) != 0) << c;
  }
  for (unsigned c : {0x80u, 0x85u, 0xA0u, 0xE9u, 0xFFu, 0x3000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(kb_isspace(c), 0) << c;
    EXPECT_EQ(kb_isprint(c), 0) << c;
  }
}

TEST(Utf8TruncateTest, NeverEndsInAPartialCharacter) {
  const struct {
    const char *text;
    size_t size;
    const char *expect;  // NULL: no result
  } rows[] = {
      {"abcdefgh", 20, "abcdefgh"},
      {"abcdefgh", 9, "abcdefgh"},
      {"abcdefgh", 8, "abcdefg"},
      // Byte at size-1 is the second byte of a two-byte character.
      {"abcdef\xC3\xA9z", 8, "abcdef"},
      // Byte at size-1 is the lead byte: everything before it is whole.
      {"abcdef\xC3\xA9z", 7, "abcdef"},
      {"abcde\xE6\x97\xA5z", 8, "abcde"},
      {"abcde\xE6\x97\xA5z", 9, "abcde\xE6\x97\xA5"},
      {"\x80\x80\x80\x80\x80\x80\x80\x80", 7, nullptr},  // no lead byte within six
      {"abcdefgh", 6, nullptr},
      {"", 20, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(hex(r.text) + " size " + std::to_string(r.size));
    std::vector<char> buf(r.size + 4, '#');
    char *res = kb_utf8_truncate(r.text, buf.data(), r.size);
    if (r.expect == nullptr) {
      EXPECT_EQ(res, nullptr);
    } else {
      ASSERT_EQ(res, buf.data());
      EXPECT_BYTES(r.expect, res);
    }
    EXPECT_EQ(buf[r.size], '#');
  }
  char buf[16];
  EXPECT_EQ(kb_utf8_truncate(nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(kb_utf8_truncate("abc", nullptr, 16), nullptr);
}

// ---- Conversions in an ISO 8859-1 locale -----------------------------------------------------

TEST(CodesetLatin1Test, Utf8ToLocal) {
  in_locale(kLatin1, [] {
    EXPECT_EQ(kb_conversion_needed(), 1);
    EXPECT_NE(iconv_to_local(), nullptr);
    const struct {
      const char *utf8;
      kb_status status;
      const char *local;
    } rows[] = {
        {"Gr\xC3\xBC\xC3\x9F\x65", 0, "Gr\xFC\xDF\x65"},
        // U+20AC has no Latin-1 form: "?" and the status of EILSEQ.
        {"\xE2\x82\xAC 5", 28, "? 5"},
        {"a\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC\xC3\xA9", 28, "a?\xE9?\xE9"},
        // MBTS escapes become their raw bytes.
        {"x\xEF\xA3\xA9\xEF\xA2\xA9y", 0, "x\xE9\xA9y"},
        // Bytes that begin no character are copied as they are.
        {"a\xFF\x80z", 0, "a\xFF\x80z"},
        {"\xC3", 0, "\xC3"},
        // A damaged escape ends the conversion there.
        {"ab\xEF\xA2\x41z", 28, "ab"},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(hex(r.utf8));
      const Conv c = to_local(r.utf8);
      EXPECT_EQ(c.status, r.status);
      EXPECT_BYTES(r.local, c.text);
      EXPECT_EQ(c.out_len, std::strlen(r.local));
    }
    // Short buffers: cut after the last whole character, status 3.
    Conv c = to_local("\xC3\xA9\xC3\xA9\xC3\xA9", 3);
    EXPECT_EQ(c.status, 3);
    EXPECT_BYTES("\xE9\xE9", c.text);
    c = to_local("abcdef", 4);
    EXPECT_EQ(c.status, 3);
    EXPECT_EQ(c.text, "abc");
    c = to_local("\xC3\xA9\xC3\xA9\xC3\xA9", 4);
    EXPECT_EQ(c.status, 0);
    EXPECT_BYTES("\xE9\xE9\xE9", c.text);
    // Missing input.
    c = to_local("", 8);
    EXPECT_EQ(c.status, 31);
    EXPECT_EQ(c.text, "");
    EXPECT_EQ(c.out_len, 0u);
    EXPECT_EQ(kb_utf8_to_local(nullptr, "a", 8, nullptr), 31);
  });
}

TEST(CodesetLatin1Test, LocalToUtf8) {
  in_locale(kLatin1, [] {
    // Every Latin-1 byte converts, to U+0080..U+00FF.
    std::string all;
    std::string expect;
    for (int b = 0x80; b <= 0xFF; ++b) {
      all += static_cast<char>(b);
      char enc[8];
      size_t n = 0;
      utf8_encode(enc, b, &n);
      expect.append(enc, n);
    }
    Conv c = from_local(all, 1024);
    EXPECT_EQ(c.status, 0);
    EXPECT_BYTES(expect, c.text);
    EXPECT_EQ(c.out_len, expect.size());

    // The output fills before the input ends: status 3, no half character.
    // "\xE9" is two bytes in UTF-8.
    const struct {
      size_t size;
      kb_status status;
      const char *utf8;
    } rows[] = {
        {7, 0, "\xC3\xA9\xC3\xA9\xC3\xA9"},  // fits exactly with its terminator
        {6, 3, "\xC3\xA9\xC3\xA9"},         {5, 3, "\xC3\xA9\xC3\xA9"}, {2, 3, ""}, {1, 3, ""},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(r.size);
      c = from_local("\xE9\xE9\xE9", r.size);
      EXPECT_EQ(c.status, r.status);
      EXPECT_BYTES(r.utf8, c.text);
      EXPECT_EQ(c.out_len, std::strlen(r.utf8));
    }
    c = from_local("", 8);
    EXPECT_EQ(c.status, 31);
    EXPECT_EQ(c.text, "");

    // Text in any of the three forms comes out as UTF-8.
    const struct {
      const char *src;
      const char *utf8;
    } texts[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},      // already UTF-8
        {"caf\xEF\xA3\xA9", "caf\xC3\xA9"},  // MBTS
        {"caf\xE9", "caf\xC3\xA9"},          // local
        {"plain", "plain"},
    };
    for (const auto &t : texts) {
      SCOPED_TRACE(hex(t.src));
      c = convert(kb_text_to_utf8, t.src, 64);
      EXPECT_EQ(c.status, 0);
      EXPECT_BYTES(t.utf8, c.text);
    }

    char mbts[32];
    size_t len = 0;
    ASSERT_EQ(kb_utf8_to_mbts(mbts, "caf\xC3\xA9", sizeof mbts, &len), 0);
    EXPECT_BYTES("caf\xEF\xA3\xA9", mbts);
    EXPECT_EQ(len, 6u);
  });
}

TEST(CodesetLatin1Test, DupsClassesAndTime) {
  in_locale(kLatin1, [] {
    std::unique_ptr<char, decltype(&std::free)> utf8(kb_local_to_utf8_dup("\xE9t\xE9"), &std::free);
    ASSERT_NE(utf8, nullptr);
    EXPECT_STREQ(utf8.get(), "\xC3\xA9t\xC3\xA9");
    std::unique_ptr<char, decltype(&std::free)> local(kb_utf8_to_local_dup("\xC3\xA9t\xC3\xA9"), &std::free);
    ASSERT_NE(local, nullptr);
    EXPECT_BYTES("\xE9t\xE9", local.get());
    EXPECT_EQ(kb_utf8_to_local_dup("a\xC0\x80"), nullptr);  // invalid UTF-8
    EXPECT_EQ(kb_local_to_utf8_dup(nullptr), nullptr);
    EXPECT_EQ(kb_mbstrlen("\xE9t\xE9"), 3);

    // The locale calls 0xE9 printable; the runtime's classes stay ASCII.
    EXPECT_NE(std::isprint(0xE9), 0);
    EXPECT_EQ(kb_isprint(0xE9), 0);
    EXPECT_EQ(kb_isspace(0xA0), 0);

    // German month names hold Latin-1 letters: March is "M\xE4rz".
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    char buf[64];
    EXPECT_EQ(kb_strftime(buf, sizeof buf, "%B \xC3\xA9", &tm), std::strlen("M\xC3\xA4rz \xC3\xA9"));
    EXPECT_STREQ(buf, "M\xC3\xA4rz \xC3\xA9");
    EXPECT_EQ(kb_strftime(buf, 4, "%B", &tm), 3u);  // cut after whole characters
    EXPECT_STREQ(buf, "M\xC3\xA4");
    EXPECT_EQ(kb_strftime(nullptr, 10, "%B", &tm), 0u);
    EXPECT_EQ(kb_strftime(buf, sizeof buf, "", &tm), 0u);

    struct tm parsed = {};
    const char *end = kb_strptime("5 M\xC3\xA4rz 2024", "%d %B %Y", &parsed);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(parsed.tm_mon, 2);
    EXPECT_EQ(parsed.tm_mday, 5);
    EXPECT_EQ(parsed.tm_year, 124);
  });
}

// Writers hand the converter a length and no terminator: the conversion
// stops at the length, whatever follows in memory.
TEST(CodesetLatin1Test, ConvertersStopAtTheGivenLength) {
  in_locale(kLatin1, [] {
    const std::string text = "caf\xC3\xA9\n" + std::string(64, 'S');
    char local[16];
    size_t n = 99;
    EXPECT_EQ(codeset_internal::utf8_to_local_n(local, text.data(), 6, sizeof local, &n), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_BYTES("caf\xE9\n", local);
    // A character cut by the length is a byte that begins no character.
    EXPECT_EQ(codeset_internal::utf8_to_local_n(local, text.data(), 4, sizeof local, &n), 0);
    EXPECT_BYTES("caf\xC3", local);
    // An MBTS escape cut by the length is no escape.
    EXPECT_EQ(codeset_internal::utf8_to_local_n(local, "x\xEF\xA3\xA9", 3, sizeof local, &n), 0);
    EXPECT_BYTES("x\xEF\xA3", local);

    TempDir dir;
    const std::string path = dir / "out";
    FILE *fp = std::fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(kbprint_internal::write_converted(fp, text.data(), 6), 5);
    std::fclose(fp);
    EXPECT_BYTES("caf\xE9\n", testsupport::read_file(path));

    // The logging call's console lines: a long ASCII line, then a short one
    // with a non-ASCII character, each exactly once.
    fp = std::freopen(path.c_str(), "w", stdout);
    ASSERT_NE(fp, nullptr);
    const std::string many(1000, 'S');
    const std::string longer(5000, 'L');
    for (const std::string *first : {&many, &longer}) {
      msg_print(1234, SEV_INFO, MSG_STDOUT | MSG_EVENT2, "%s", ARG_TEXT, first->c_str());
      msg_print(1234, SEV_INFO, MSG_STDOUT | MSG_EVENT2, "%s", ARG_TEXT, "caf\xC3\xA9");
    }
    std::fflush(stdout);
    EXPECT_EQ(testsupport::read_file(path), many + "\ncaf\xE9\n" + longer + "\ncaf\xE9\n");
  });
}

// kb_putenv in a Latin-1 locale: the environment and the snapshot that
// children are started from hold the same local bytes.
TEST(CodesetLatin1Test, PutenvSnapshotHoldsTheLocalForm) {
  in_locale(kLatin1, [] {
    ASSERT_EQ(0, kb_putenv("ENVT_LATIN=na\xc3\xafve"));
    EXPECT_BYTES("na\xefve", std::getenv("ENVT_LATIN"));
    std::string entry;
    log_context *context = log_context_get();
    {
      KBMutexGuard lock(context->lock);
      for (char **e = context->environment; e && *e; ++e)
        if (std::strncmp(*e, "ENVT_LATIN=", 11) == 0) entry = *e;
    }
    EXPECT_BYTES("ENVT_LATIN=na\xefve", entry);
  });
}

// Many threads start converting at once: the converters are opened once and
// every conversion gives the same result as on one thread.
TEST(CodesetLatin1Test, ConcurrentFirstUseAndConversions) {
  in_locale(kLatin1, [] {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < 2000; ++i) {
          char a[64];
          char b[64];
          size_t n = 0;
          const bool up = (i + t) % 2 == 0;
          if (up) {
            if (kb_local_to_utf8(a, "Gr\xFC\xDF\x65 \xE9t\xE9", sizeof a, &n) != 0 ||
                std::strcmp(a, "Gr\xC3\xBC\xC3\x9F\x65 \xC3\xA9t\xC3\xA9") != 0)
              failures.fetch_add(1);
          } else {
            if (kb_utf8_to_local(b, "\xC3\xA0 la \xE2\x82\xAC \xC3\xA9t\xC3\xA9", sizeof b, &n) != 28 ||
                std::strcmp(b, "\xE0 la ? \xE9t\xE9") != 0)
              failures.fetch_add(1);
          }
        }
      });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  });
}

// ---- Other code sets ---------------------------------------------------------------------------

TEST(CodesetUtf8Test, NoConversionButMbtsStillDecodes) {
  in_locale(kUtf8, [] {
    EXPECT_EQ(iconv_to_local(), nullptr);
    EXPECT_EQ(iconv_from_local(), nullptr);
    EXPECT_EQ(kb_conversion_needed(), 0);

    Conv c = to_local("\xE2\x82\xAC x\xEF\xA3\xA9y");
    EXPECT_EQ(c.status, 0);
    EXPECT_BYTES("\xE2\x82\xAC x\xE9y", c.text);  // the escape gives the raw byte
    c = to_local("\xE6\x97\xA5\xE6\x97\xA5", 5);  // no half character
    EXPECT_EQ(c.status, 3);
    EXPECT_BYTES("\xE6\x97\xA5", c.text);

    c = from_local("\xC3\xA9\xC3\xA9\xC3\xA9", 6);
    EXPECT_EQ(c.status, 3);
    EXPECT_BYTES("\xC3\xA9\xC3\xA9", c.text);
    EXPECT_EQ(c.out_len, 4u);
    c = from_local("\xC3\xA9\xC3\xA9\xC3\xA9", 7);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out_len, 6u);

    c = convert(kb_text_to_utf8, "caf\xEF\xA3\xA9", 16);
    EXPECT_EQ(c.status, 0);
    // The MBTS byte 0xE9 is no UTF-8 character: it is copied as it stands.
    EXPECT_BYTES("caf\xE9", c.text);
  });
}

TEST(CodesetEucJpTest, MultiByteLocalCodeSet) {
  in_locale(kEucJp, [] {
    const std::string nihon_local = "\xC6\xFC\xCB\xDC";  // two characters in EUC-JP
    const std::string nihon_utf8 = "\xE6\x97\xA5\xE6\x9C\xAC";
    Conv c = from_local(nihon_local);
    EXPECT_EQ(c.status, 0);
    EXPECT_BYTES(nihon_utf8, c.text);
    c = from_local(nihon_local, 6);  // the second character needs 3 more bytes
    EXPECT_EQ(c.status, 3);
    EXPECT_BYTES("\xE6\x97\xA5", c.text);
    // A bad byte becomes "?" and the rest converts.
    c = from_local("\xFF" + nihon_local);
    EXPECT_EQ(c.status, 28);
    EXPECT_BYTES("?" + nihon_utf8, c.text);
    // A cut character at the end of the input.
    c = from_local("a\xC6");
    EXPECT_NE(c.status, 0);
    EXPECT_EQ(c.text, "a?");

    c = to_local(nihon_utf8 + "\xF0\x9F\x98\x80!");
    EXPECT_EQ(c.status, 28);
    EXPECT_BYTES(nihon_local + "?!", c.text);
    c = to_local(nihon_utf8, 4);  // the second character does not fit
    EXPECT_EQ(c.status, 3);
    EXPECT_BYTES("\xC6\xFC", c.text);
    EXPECT_EQ(kb_mbstrlen(nihon_local.c_str()), 2);
    EXPECT_EQ(kb_mbstrlen("\xC6"), -1);
  });
}

// The C locale's code set ANSI_X3.4-1968 converts as ISO 8859-1.
TEST(CodesetCLocaleTest, AsciiCodeSetConvertsAsLatin1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LocaleEnvGuard env;
  setenv("LC_ALL", "C", 1);
  EXPECT_EXIT(
      {
        ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
        EXPECT_STREQ(nl_langinfo(CODESET), "ANSI_X3.4-1968");
        EXPECT_EQ(kb_conversion_needed(), 1);
        Conv c = from_local("caf\xE9");
        EXPECT_EQ(c.status, 0);
        EXPECT_BYTES("caf\xC3\xA9", c.text);
        c = to_local("caf\xC3\xA9");
        EXPECT_EQ(c.status, 0);
        EXPECT_BYTES("caf\xE9", c.text);
        finish_child();
      },
      testing::ExitedWithCode(0), "");
}

// A program that has not set its locale gets the environment's before the
// first UTF-8 to local conversion reads the code set.
TEST(CodesetLatin1Test, FirstConversionTakesTheEnvironmentsLocale) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LocaleEnvGuard env;
  ASSERT_TRUE(prepare_locale(kLatin1));
  EXPECT_EXIT(
      {
        Conv c = to_local("\xC3\xBC");
        EXPECT_EQ(c.status, 0);
        EXPECT_BYTES("\xFC", c.text);
        EXPECT_STREQ(nl_langinfo(CODESET), "ISO-8859-1");
        finish_child();
      },
      testing::ExitedWithCode(0), "");
}

TEST(CodesetUnknownTest, ConverterThatCannotOpenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LocaleEnvGuard env;
  ASSERT_TRUE(prepare_locale(kNoSuchCs)) << "localedef failed";
  EXPECT_EXIT(
      {
        std::setlocale(LC_ALL, "");
        char buf[16];
        kb_local_to_utf8(buf, "x\xE9", sizeof buf, nullptr);
      },
      testing::ExitedWithCode(1),
      "^Function 'iconv_open' failed for ANSI to UTF-8 conversion\\. The function may be unable to determine the "
      "current locale\\. Verify appropriate values in environment variables LC_MESSAGES, LC_ALL and LANG\\.\n$");
  EXPECT_EXIT(
      {
        std::setlocale(LC_ALL, "");
        char buf[16];
        kb_utf8_to_local(buf, "x\xC3\xA9", sizeof buf, nullptr);
      },
      testing::ExitedWithCode(1), "^Function 'iconv_open' failed for UTF-8 to ANSI conversion\\.");
}

}  // namespace
