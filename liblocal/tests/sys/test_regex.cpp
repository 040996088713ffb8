// The regular-expression compiler and matcher.
#include <gtest/gtest.h>

#include <string>

#include "kbregex.h"

namespace {

// Match position in text, -1 for no match, -2 when the pattern fails to compile.
long match_at(const char *pattern, const char *text, bool nocase = false) {
  kb_re_t *re = kb_re_compile_mode(pattern, nocase ? 1 : 0);
  if (!re) return -2;
  const char *m = kb_re_match(re, text);
  kb_re_free(re);
  return m ? m - text : -1;
}

TEST(RegexTest, MatchTable) {
  struct Case {
    const char *pattern;
    const char *text;
    long at;
  } cases[] = {
      // anchors
      {"^ab*c$", "ac", 0},
      {"^ab*c$", "abbbc", 0},
      {"^ab*c$", "xabc", -1},
      {"^ab*c$", "abcd", -1},
      {"b$", "abab", 3},
      {"a$b", "xa$b", 1},  // "$" not last is literal
      // any character
      {"a.c", "ac", -1},
      {"a.c", "xabc", 1},
      {"a.*", "ba", 1},
      {".", "", -1},
      // star
      {"a*", "bbb", 0},  // empty match at the start
      {"a*b", "aaab", 0},
      {"xa*b", "zxb", 1},
      {"a**b", "aab", 0},  // a further star changes nothing
      {"*a", "*a", 0},     // star at the start is literal
      {"^*a", "*a", 0},
      {"^*a", "a", -1},
      {"\\(*\\)a", "*a", 0},  // after a group mark: literal
      {"\\(a\\)*", "a*", 0},
      {"\\(a\\)*", "aa", -1},
      // classes
      {"[^0-9]", "5a", 1},
      {"[a-]", "-", 0},
      {"[a-]", "a", 0},
      {"[a-]", "b", -1},
      {"[]a]", "]", 0},
      {"[]a]", "a", 0},
      {"[^]a]", "]ab", 2},
      {"[z-a]", "a", 0},  // inverted range adds its end only
      {"[z-a]", "z", -1},
      {"[0-9]*x", "123x", 0},
      {"[^a]", "", -1},  // no class matches the end
      {"[abc", "a", -2},
      // groups and back-references
      {"\\(ab\\)\\1", "xabab", 1},
      {"\\(a*\\)b\\1$", "aabaa", 0},
      {"\\(a*\\)b\\1$", "aaba", 1},
      {"\\(a\\)\\(b\\)\\2\\1", "abba", 0},
      {"\\(ab\\)\\1*c", "abababc", 0},
      {"\\(ab\\)\\1*c", "abc", 0},
      {"\\(a\\1\\)", "aa", -1},  // the group has not matched yet
      {"\\2\\(a\\)", "aa", -1},
      {"\\(\\)\\1*x", "x", 0},  // an empty group repeated does not loop
      {"a\\(b", "ab", -2},
      {"a\\)", "a)", -2},
      {"\\(\\(a\\)\\)\\2", "aa", 0},
      // escapes and literals
      {"a\\.c", "abc", -1},
      {"a\\.c", "a.c", 0},
      {"a\\*", "a*", 0},
      {"a\\", "a", -2},
      {"", "a", -2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(match_at(c.pattern, c.text), c.at) << "'" << c.pattern << "' on '" << c.text << "'";
  }
  // A lone "^" anchors an empty expression, which matches any text at 0.
  EXPECT_EQ(match_at("^", "abc"), 0);
}

TEST(RegexTest, GroupLimitAndGroupPositions) {
  std::string nine, ten;
  for (int i = 0; i < 9; i++) nine += "\\(.\\)";
  ten = nine + "\\(.\\)";
  kb_re_t *re = kb_re_compile(nine.c_str());
  ASSERT_NE(re, nullptr);
  const char *text = "xabcdefghi";
  EXPECT_EQ(kb_re_match(re, text), text);
  EXPECT_EQ(re->group_start[0], text);
  EXPECT_EQ(re->group_end[8], text + 9);
  kb_re_free(re);
  EXPECT_EQ(kb_re_compile(ten.c_str()), nullptr);

  re = kb_re_compile("\\(b*\\)c");
  ASSERT_NE(re, nullptr);
  const char *t2 = "abbc";
  EXPECT_EQ(kb_re_match(re, t2), t2 + 1);
  EXPECT_EQ(re->group_start[0], t2 + 1);
  EXPECT_EQ(re->group_end[0], t2 + 3);
  kb_re_free(re);
  kb_re_free(nullptr);
}

TEST(RegexTest, CaseInsensitiveMode) {
  struct Case {
    const char *pattern;
    const char *text;
    long at;
  } cases[] = {
      {"ABC", "xabc", 1},   {"abc", "xABC", 1},         {"[A-C]x", "bX", 0},
      {"[^A-C]", "bcd", 2}, {"\\(Ab\\)\\1", "abAB", 0}, {"^A*$", "aAa", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(match_at(c.pattern, c.text, true), c.at) << c.pattern << " on " << c.text;
  EXPECT_EQ(match_at("ABC", "abc"), -1);
}

TEST(RegexTest, CodeBufferBounds) {
  // Each member of a range takes one byte of code.
  kb_re_t *re = kb_re_compile("[\x01-\x7f]x");
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(kb_re_match(re, "\x7fx") != nullptr, true);
  kb_re_free(re);
  // Three wide classes overflow a 768-byte buffer.
  EXPECT_EQ(kb_re_compile("[\x01-\x7f][\x01-\x7f][\x01-\x7f][\x01-\x7f][\x01-\x7f][\x01-\x7f][\x01-\x7f]"), nullptr);
  // A class of every byte value cannot be counted in its count byte.
  EXPECT_EQ(kb_re_compile("[\x80-\x7f]"), nullptr);
  // Long patterns get 3 bytes per character.
  std::string longp(2000, 'a');
  re = kb_re_compile(longp.c_str());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->code_size, 6000);
  kb_re_free(re);
}

TEST(RegexTest, StarChainsAgainstLongRunsStayFast) {
  // Without remembering failed continuations these would take exponential
  // time; the results must stay those of plain backtracking.
  std::string run(500, 'a');
  EXPECT_EQ(match_at("a*a*a*a*a*a*a*a*b", run.c_str()), -1);
  EXPECT_EQ(match_at("^.*.*.*.*.*.*x$", run.c_str()), -1);
  std::string hit = run + "b";
  EXPECT_EQ(match_at("a*a*a*a*a*a*a*a*b", hit.c_str()), 0);
  // Repeated items before a group that a later back-reference names.
  std::string shortrun(150, 'a');
  EXPECT_EQ(match_at("a*a*a*a*a*a*a*a*a*a*\\(a*\\)\\1*c", shortrun.c_str()), -1);
  EXPECT_EQ(match_at("a*a*a*a*a*a*a*a*a*a*\\(a*\\)\\1*c", (shortrun + "c").c_str()), 0);
  // ... and inside such a group.
  EXPECT_EQ(match_at("\\(a*a*a*a*a*a*a*a*\\)\\1c", std::string(40, 'a').c_str()), -1);
  EXPECT_EQ(match_at("\\(a*a*a*a*a*a*a*a*\\)\\1c", "xaaaac"), 1);
  EXPECT_EQ(match_at("\\(a*\\)\\1a*a*a*a*c", shortrun.c_str()), -1);
}

}  // namespace
