// Tokenizers, command-line joining, random numbers, digest text and the hook.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <string>
#include <vector>

#include "kbprint.h"
#include "kbtokenize.h"
#include "kbtsd.h"
#include "debugfile.h"
#include "testsupport.h"

namespace {

// The return value counts the tokens stored, and each buffer is given with its size. With two
// pairs for "one two three" the count stops at 2 and the rest of the text is left alone.
TEST(ScanStringsTest, StoresTokensIntoPairs) {
  char a[8], b[8], c[8];
  EXPECT_EQ(kb_scanstrings("  one\ttwo\nthree ", 2, a, sizeof a, b, sizeof b), 2);
  EXPECT_STREQ(a, "one");
  EXPECT_STREQ(b, "two");

  // With more pairs than tokens the count follows the text: two tokens for three pairs give 2.
  EXPECT_EQ(kb_scanstrings("x y", 3, a, sizeof a, b, sizeof b, c, sizeof c), 2);
  // Empty text, a null text, no pairs at all and text made only of blanks all give 0 and not an
  // error code.
  EXPECT_EQ(kb_scanstrings("", 1, a, sizeof a), 0);
  EXPECT_EQ(kb_scanstrings(nullptr, 1, a, sizeof a), 0);
  EXPECT_EQ(kb_scanstrings("x", 0), 0);
  EXPECT_EQ(kb_scanstrings(" \r\v\f ", 1, a, sizeof a), 0);

  // A token exactly as long as its buffer does not fit (the NUL needs room).
  strcpy(b, "keep");
  // The token 12345678 has 8 characters and needs 9 bytes, while b has 8. Scanning ends there, so
  // the count covers only "ab", b keeps its old text and z is not reached.
  EXPECT_EQ(kb_scanstrings("ab 12345678 z", 2, a, sizeof a, b, sizeof b), 1);
  EXPECT_STREQ(a, "ab");
  EXPECT_STREQ(b, "keep");

  int status = -1;
  // The status is 0 for a stored token, 1 for one that is too long and 2 when no token is left.
  // The returned pointer stands right behind the token, before the next blank. That holds for a
  // token that is too long as well, so a caller can go on with the following one.
  const char *rest = kb_scan_token("  abc def", a, sizeof a, &status);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(rest, " def");
  kb_scan_token("   ", a, sizeof a, &status);
  EXPECT_EQ(status, 2);
  rest = kb_scan_token("toolongtoken x", a, sizeof a, &status);
  EXPECT_EQ(status, 1);
  EXPECT_STREQ(rest, " x");
}

TEST(ScanStringsTest, TooLongTokenWritesDebugLine) {
  testsupport::TempDir dir;
  std::string path = dir / "debug.log";
  testsupport::DebugFileCapture debug(path, 2);
  char a[8], b[4];
  EXPECT_EQ(kb_scanstrings("first second", 2, a, sizeof a, b, sizeof b), 1);
  // The number in the message counts from 1: "first" fits in a, and "second", token 2, needs 7
  // bytes where b has 4.
  EXPECT_NE(debug.text().find("kb_scanstrings: the token 2 has insufficient buffer size"), std::string::npos);
}

// Runs tokenize on a writable copy of the line, since it takes a non-const buffer, and returns the
// tokens as strings. They are copied out before the copy of the line goes out of scope. One free
// releases the token array; the tokens are not freed one by one.
std::vector<std::string> tokens_of(std::string line, const char *seps, int backslash) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  int count = -1;
  char **tokens = nullptr;
  EXPECT_EQ(tokenize(buf.data(), &count, &tokens, seps, backslash), nullptr);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) out.push_back(tokens[i]);
  // The array ends with a null entry behind the last token, so it holds count + 1 entries even for
  // an empty line.
  EXPECT_EQ(tokens[count], nullptr);
  free(tokens);
  return out;
}

TEST(TokenizeTest, Table) {
  using V = std::vector<std::string>;
  // A null seps means splitting at blanks, tabs and newlines. Repeated separators make no empty
  // token, as "a,b,,c" gives three, but an empty pair of quotes does make one. The backslash flag
  // also decides whether a single quote opens a quoted part: with 0 it is an ordinary character
  // and 'not quoted' falls into two tokens.
  struct Case {
    const char *line;
    const char *seps;
    int backslash;
    V want;
  } cases[] = {
      {"a b\tc\nd", nullptr, 0, {"a", "b", "c", "d"}},
      {"  lead  trail  ", nullptr, 0, {"lead", "trail"}},
      {"", nullptr, 0, {}},
      {"say \"a \\\"b\\\" c\" end", nullptr, 1, {"say", "a \"b\" c", "end"}},
      {"\"two words\" x", nullptr, 0, {"two words", "x"}},
      {"\"open ended", nullptr, 0, {"open ended"}},
      {"`cmd arg' rest", nullptr, 0, {"cmd arg", "rest"}},
      {"`cmd` x", nullptr, 0, {"cmd` x"}},  // a backtick does not end it
      {"(inner) x", nullptr, 0, {"inner", "x"}},
      {"(a b)", nullptr, 0, {"a", "b)"}},
      {"'quoted part' x", nullptr, 1, {"quoted part", "x"}},
      {"'not quoted' x", nullptr, 0, {"'not", "quoted'", "x"}},
      {"a,b,,c", ",", 0, {"a", "b", "c"}},
      {"a b,c", ",", 0, {"a b", "c"}},            // with separators a blank stays inside
      {"\"q\\\\\" x", nullptr, 0, {"q\\", "x"}},  // backslash pair before the quote
      {"\"q\\\" x", nullptr, 0, {"q", "x"}},      // a lone one is dropped
      {"\"a\\\\b\" x", nullptr, 1, {"a\\b", "x"}},
      {"\"end\\", nullptr, 1, {"end"}},
      {"\"\" x", nullptr, 0, {"", "x"}},
  };
  for (const Case &c : cases) EXPECT_EQ(tokens_of(c.line, c.seps, c.backslash), c.want) << c.line;
}

// The token array has to grow while earlier entries stay intact, so the test looks at the first
// token, the hundredth and the last.
TEST(TokenizeTest, GrowsPastHundredTokens) {
  std::string line;
  for (int i = 0; i < 450; i++) line += "t" + std::to_string(i) + " ";
  auto t = tokens_of(line, nullptr, 0);
  ASSERT_EQ(t.size(), 450u);
  EXPECT_EQ(t[0], "t0");
  EXPECT_EQ(t[99], "t99");
  EXPECT_EQ(t[449], "t449");
  // Exactly 100 tokens: the terminating NULL still has room.
  std::string hundred;
  // tokens_of also reads the entry behind the last token, so 100 tokens need 101 entries.
  for (int i = 0; i < 100; i++) hundred += "x ";
  EXPECT_EQ(tokens_of(hundred, nullptr, 0).size(), 100u);
}

// Adds the null entry that ends an argv and asks for an allocated line by passing no buffer, then
// frees that line. The vector is taken by value, so the caller's own list does not get the extra
// entry.
std::string cmdline(std::vector<const char *> args, int shell) {
  args.push_back(nullptr);
  char *line = kb_argv_to_cmdline(const_cast<char *const *>(args.data()), shell, nullptr, 0);
  EXPECT_NE(line, nullptr);
  std::string s = line ? line : "";
  free(line);
  return s;
}

TEST(CmdlineTest, ShellModeQuoting) {
  // Only words that need it are quoted. Inside the quotes a dollar sign, a quote, a backtick and a
  // backslash each get a backslash, and an empty argument becomes a pair of quotes so that it does
  // not vanish from the line.
  EXPECT_EQ(cmdline({"a", "b c", "d$e"}, 1), "a \"b c\" \"d\\$e\"");
  EXPECT_EQ(cmdline({"plain", "x=1", "", "q\"`\\"}, 1), "plain \"x=1\" \"\" \"q\\\"\\`\\\\\"");
  // No argv and an argv without entries both give null and not an empty line.
  EXPECT_EQ(kb_argv_to_cmdline(nullptr, 1, nullptr, 0), nullptr);
  const char *none[] = {nullptr};
  EXPECT_EQ(kb_argv_to_cmdline(const_cast<char *const *>(none), 1, nullptr, 0), nullptr);
}

// printf repeats its format until the arguments are used up, so each argument comes back in
// brackets on a line of its own. The brackets make empty arguments and stray blanks visible.
TEST(CmdlineTest, ShellModeRoundTripsThroughBinSh) {
  std::vector<const char *> args = {"printf", "[%s]\\n", "",     "two words", "tab\there", "nl\nx", "$HOME",
                                    "`id`",   "a\\b",    "q\"q", "it's",      "*",         "?[x]",  "#c",
                                    "~u",     "a=b",     "50%",  "|&;<>()",   "\xc3\xa9",  "--",    "end\\"};
  std::string line = cmdline(args, 1);
  auto r = testsupport::run_shell(line);
  ASSERT_EQ(r.status, 0) << line << r.err;
  std::string want;
  // Starts at 2 because entry 0 is the command and entry 1 the format, which printf does not print
  // as arguments.
  for (size_t i = 2; i < args.size(); i++) want += std::string("[") + args[i] + "]\n";
  EXPECT_EQ(r.out, want) << line;
}

// With shell 0 a word that already stands in quotes is passed through unchanged. A comma, an
// equals sign or a byte such as 0xFF is enough to have a word quoted, and a trailing backslash is
// doubled so that it does not escape the closing quote.
TEST(CmdlineTest, WindowsMode) {
  struct Case {
    std::vector<const char *> args;
    const char *want;
  } cases[] = {
      {{"prog", "a b", "c"}, "prog \"a b\" c"},
      {{"\"pre quoted\"", "x"}, "\"pre quoted\" x"},
      {{"dir\\", "x,y", "k=v"}, "\"dir\\\\\" \"x,y\" \"k=v\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},  // backslashes before an inner quote are doubled too
      {{""}, "\"\""},
      {{"\xff"}, "\"\xff\""},
  };
  for (const Case &c : cases) EXPECT_EQ(cmdline(c.args, 0), c.want) << c.want;
}

TEST(CmdlineTest, CallerBufferMustHoldTheWholeLine) {
  const char *args[] = {"a", "b c", "d$e", nullptr};
  const std::string want = "a \"b c\" \"d\\$e\"";
  // The line has 14 characters, so 15 bytes are just enough for it and its NUL. One byte less
  // gives null and not a cut line.
  std::vector<char> buf(want.size() + 1);
  EXPECT_STREQ(kb_argv_to_cmdline(const_cast<char *const *>(args), 1, buf.data(), buf.size()), want.c_str());
  EXPECT_EQ(kb_argv_to_cmdline(const_cast<char *const *>(args), 1, buf.data(), buf.size() - 1), nullptr);
  EXPECT_EQ(kb_argv_to_cmdline(const_cast<char *const *>(args), 1, buf.data(), 1), nullptr);
}

TEST(CmdlineTest, ArgvQuote) {
  struct Case {
    const char *arg;
    int force;
    const char *want;
  } cases[] = {
      {"", 0, "\"\""},
      {"plain", 0, "plain"},
      {"plain", 1, "\"plain\""},
      {"a b\\", 0, "\"a b\\\\\""},
      {"a\\\\\"b", 0, "\"a\\\\\\\\\\\"b\""},  // 2 backslashes + quote: 5 backslashes
      {"a\\b c", 0, "\"a\\b c\""},            // inner backslashes stay single
      {"x\"", 0, "\"x\\\"\""},
      {"v\tt", 0, "\"v\tt\""},
  };
  for (const Case &c : cases) {
    char buf[64];
    // The result is the length of the whole quoted text without its NUL. A call with no buffer
    // gives the same number, so a caller can measure first and allocate length + 1.
    size_t n = kb_argv_quote(c.arg, buf, sizeof buf, c.force);
    EXPECT_STREQ(buf, c.want) << c.arg;
    EXPECT_EQ(n, strlen(c.want));
    EXPECT_EQ(kb_argv_quote(c.arg, nullptr, 0, c.force), n);
  }
  // A small buffer: cut and terminated, the full length returned.
  char small[4];
  // The quoted form is 5 characters plus 2 quotes, 7 in all. Four bytes hold the opening quote,
  // the a, the blank and the NUL. A result not below the buffer size therefore means that the text
  // was cut.
  EXPECT_EQ(kb_argv_quote("a b c", small, sizeof small, 0), 7u);
  EXPECT_STREQ(small, "\"a ");

  const char *args[] = {"prog", "a b", "", "q\"", nullptr};
  char *line = kb_argv_join_quoted(const_cast<char *const *>(args));
  EXPECT_STREQ(line, "prog \"a b\" \"\" \"q\\\"\"");
  free(line);
}

TEST(RandomTest, RangeSeedsAndChars) {
  for (int i = 0; i < 2000; i++) {
    int r = kb_random();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 0x7FFFFFFF);
  }
  // Seeding adds to the thread's seed; the step depends on time, pid and extra.
  liblocal_tsd *tsd = liblocal_tsd_get();
  // Repeats the arithmetic of the seeding: a 64-bit value is built from the time, the pid and
  // extra, then its upper and lower halves are added modulo 2^32. A value of 2^32 + 5, for
  // example, folds to 1 + 5 = 6.
  auto step = [](time_t t, unsigned extra) {
    int64_t s = static_cast<int64_t>(t) * 231 + getpid();
    s = s * 231 + extra;
    uint64_t u = static_cast<uint64_t>(s);
    return static_cast<uint32_t>(u >> 32) + static_cast<uint32_t>(u);
  };
  // Both seeding calls lie between two readings of the clock. If the readings agree, both calls
  // used the same second and the seed moved by exactly twice the step. Each pass sets the seed
  // back to 1000, so an abandoned pass leaves nothing behind.
  for (;;) {
    tsd->random_seed = 1000;
    time_t before = time(nullptr);
    kb_random_seed(5);
    kb_random_seed(5);
    if (time(nullptr) != before) continue;  // crossed a second: try again
    EXPECT_EQ(tsd->random_seed, 1000u + 2 * step(before, 5));
    break;
  }

  char buf[4096];
  ASSERT_EQ(kb_random_chars('a', 'c', buf, sizeof buf), 0);
  bool seen[3] = {};
  for (char c : buf) {
    ASSERT_TRUE(c >= 'a' && c <= 'c');
    seen[c - 'a'] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  // High bytes are taken as unsigned values.
  ASSERT_EQ(kb_random_chars(0xF0, 0xFF, buf, 512), 0);
  // The cast is needed because char may be signed, and 0xF0 would then compare as a negative
  // number.
  for (int i = 0; i < 512; i++) ASSERT_GE(static_cast<unsigned char>(buf[i]), 0xF0);
  ASSERT_EQ(kb_random_chars('x', 'x', buf, 3), 0);
  EXPECT_EQ(std::string(buf, 3), "xxx");
  // The marker shows that a reversed range is refused before anything is written.
  buf[0] = 'k';
  EXPECT_EQ(kb_random_chars('z', 'a', buf, 1), -1);
  EXPECT_EQ(buf[0], 'k');
}

TEST(RandomTest, EachThreadHasItsOwnSeed) {
  liblocal_tsd_get()->random_seed = 12345;
  // Starts at 1 so that the 0 expected below must have been written by the thread.
  uint32_t other = 1;
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void *out) -> void * {
                  *static_cast<uint32_t *>(out) = liblocal_tsd_get()->random_seed;
                  kb_random();
                  return nullptr;
                },
                &other),
            0);
  pthread_join(t, nullptr);
  EXPECT_EQ(other, 0u);  // a new thread starts unseeded
  EXPECT_EQ(liblocal_tsd_get()->random_seed, 12345u);
}

// Twenty bytes make 40 digits in five groups with 4 blanks between them, so 45 bytes hold the text
// and its NUL.
TEST(DigestHexTest, GroupsOfEightDigits) {
  unsigned char zero[20] = {};
  char buf[48];
  EXPECT_STREQ(kb_digest_to_hex(zero, buf, 45), "00000000 00000000 00000000 00000000 00000000");
  unsigned char d[20];
  // The values wrap past 255: byte 8 is 8 * 13 + 160 = 264, stored as 08. The digest thus also
  // covers bytes that need a leading zero.
  for (int i = 0; i < 20; i++) d[i] = static_cast<unsigned char>(i * 13 + 0xA0);
  EXPECT_STREQ(kb_digest_to_hex_48(d, buf), "a0adbac7 d4e1eefb 0815222f 3c495663 707d8a97");
  char small[10];
  // Ten bytes leave room for 9 characters: the first group and the blank behind it.
  EXPECT_STREQ(kb_digest_to_hex(d, small, sizeof small), "a0adbac7 ");
}

TEST(HookTest, CallsTheStoredHook) {
  kb_set_hook(nullptr);
  EXPECT_EQ(kb_call_hook(1, 2, 3), 0);
  kb_set_hook([](intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f) -> intptr_t {
    // Each argument has its own power of ten, so a swapped or lost argument changes the sum. The
    // call with only 7 shows that arguments left out arrive as 0.
    return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f;
  });
  EXPECT_EQ(kb_call_hook(1, 2, 3, 4, 5, 6), 654321);
  EXPECT_EQ(kb_call_hook(7), 7);
  // Takes the hook out again so that it is not called by later tests.
  kb_set_hook(nullptr);
}

}  // namespace
