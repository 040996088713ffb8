// The OIL scanner: tokens, texts and line numbers of small inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oil_grammar.hpp"
#include "oil_internal.h"

namespace {

// What one call of the scanner gave. The line is read after the token, so a string running over
// two lines carries the line it ends on.
struct Tok {
  int kind;
  std::string text;  // for tokens that carry one
  int line;
  bool operator==(const Tok &o) const { return kind == o.kind && text == o.text && line == o.line; }
};

// Lets a failed comparison print its tokens readably.
std::ostream &operator<<(std::ostream &os, const Tok &t) {
  return os << "{" << t.kind << ",'" << t.text << "'," << t.line << "}";
}

// The kinds for which the scanner hands over an allocated text. It must agree with the scanner: a
// kind missing here leaks its text, a kind too many frees a pointer that is not its own.
bool carries_text(int kind) {
  return kind == INTNUM || kind == FLOATNUM || kind == WORD || kind == QSTRING || kind == BOOLEAN || kind == PCTLINE ||
         kind == JI18N;
}

// Collects the tokens up to the terminating 0, which is not stored itself.
std::vector<Tok> scan(const std::string &text) {
  std::vector<Tok> out;
  qe_oil_ctx_t *ctx = qe_oil_flavor_stringcreate(QE_OIL_OBJLIST, "s", text.c_str());
  // The scanner is driven without the parser here, so the line count is started by hand.
  ctx->line = 1;
  QE_OIL_YYSTYPE v{};
  // The first token names the flavor and uses up no input; it tells the grammar which start rule
  // to take.
  EXPECT_EQ(qe_oil_scan(&v, ctx), START_OBJLIST);
  for (int kind; (kind = qe_oil_scan(&v, ctx)) != 0;) {
    Tok t{kind, "", ctx->line};
    // v is reused between calls, so for other kinds its text may be the one already freed.
    if (carries_text(kind)) {
      t.text = v.text;
      free(v.text);
    }
    out.push_back(t);
  }
  qe_oil_free(ctx);
  return out;
}

struct Case {
  const char *input;
  std::vector<Tok> tokens;
};

TEST(OilScannerTest, Tokens) {
  // Tokens take the longest match and then go on with the rest: 12x splits into the number 12 and
  // the word x, and 1e5 into 1 and e5, since a float needs a point. END as a whole word ends the
  // input, so the int after it never appears. A quote that is not closed becomes a token of its
  // own.
  const Case cases[] = {
      {"// comment\n/x /*", {{WORD, "/x", 2}, {WORD, "/*", 2}}},
      {"a.b", {{WORD, "a", 1}, {WORD, ".b", 1}}},
      {"a-b a/b a:b x(1)", {{WORD, "a-b", 1}, {WORD, "a/b", 1}, {WORD, "a:b", 1}, {WORD, "x(1)", 1}}},
      {"0x0aff 0x 12x", {{WORD, "0x0aff", 1}, {WORD, "0x", 1}, {INTNUM, "12", 1}, {WORD, "x", 1}}},
      {"- + -5 +7", {{'-', "", 1}, {'+', "", 1}, {INTNUM, "-5", 1}, {INTNUM, "+7", 1}}},
      {".5 .5a 1. 1e5 -2.5e-3",
       {{FLOATNUM, ".5", 1},
        {WORD, ".5a", 1},
        {INTNUM, "1", 1},
        {WORD, ".", 1},
        {INTNUM, "1", 1},
        {WORD, "e5", 1},
        {FLOATNUM, "-2.5e-3", 1}}},
      {"TRUE true false boolean",
       {{WORD, "TRUE", 1}, {BOOLEAN, "true", 1}, {BOOLEAN, "false", 1}, {BOOLEAN, "boolean", 1}}},
      {"int int5 intx int( ulong long",
       {{INT, "", 1}, {WORD, "int5", 1}, {WORD, "intx", 1}, {WORD, "int(", 1}, {LONG, "", 1}, {LONG, "", 1}}},
      {"ASCII(\"a\") ASCII(abc)", {{ASCII, "", 1}, {QSTRING, "a", 1}, {RPAREN, "", 1}, {WORD, "ASCII(abc)", 1}}},
      {"ENDX END int", {{WORD, "ENDX", 1}}},
      {"\"a\\\"b\" \"c\\\\\" \"x\\ny\"", {{QSTRING, "a\"b", 1}, {QSTRING, "c\\", 1}, {QSTRING, "x\\ny", 1}}},
      {"\"two\nlines\" x", {{QSTRING, "two\nlines", 2}, {WORD, "x", 2}}},
      {"\"open", {{'"', "", 1}, {WORD, "open", 1}}},
      {"%include x\nx %include y\n",
       {{PCTLINE, "include x", 1}, {WORD, "x", 2}, {WORD, "%include", 2}, {WORD, "y", 2}}},
      {"%at end", {{WORD, "%at", 1}, {WORD, "end", 1}}},
      {"JI18N(12,  \"t \\\\ x\nz\") y", {{JI18N, "JI18N(12,  \"t \\ x\nz\")", 2}, {WORD, "y", 2}}},
      {"JI18N(-1,\"a\\\")", {{RPAREN, "", 1}}},
      {"JI18N", {{WORD, "JI18N", 1}}},
      {"a\r\nb\rc", {{WORD, "a", 1}, {WORD, "b", 2}, {'\r', "", 2}, {WORD, "c", 2}}},
      {",;={})", {{COMMA, "", 1}, {SEMI, "", 1}, {EQUALS, "", 1}, {LBRACE, "", 1}, {RBRACE, "", 1}, {RPAREN, "", 1}}},
      {"inline import const meta uint float double string opaque ref list time sendmsg",
       {{INLINE, "", 1},
        {IMPORT, "", 1},
        {CONST, "", 1},
        {META, "", 1},
        {UINT, "", 1},
        {FLOAT, "", 1},
        {DOUBLE, "", 1},
        {STRING, "", 1},
        {OPAQUE, "", 1},
        {REF, "", 1},
        {LIST, "", 1},
        {TIME, "", 1},
        {SENDMSG, "", 1}}},
      // Bytes from 0x80: inside words and strings they stay; where a token
      // begins they are a token of their own; a leading byte-order mark is skipped.
      {"h\xc3\xa9 \"\xc3\xa9\" \xc3\xa9",
       {{WORD, "h\xc3\xa9", 1}, {QSTRING, "\xc3\xa9", 1}, {0xc3, "", 1}, {0xa9, "", 1}}},
      {"\xef\xbb\xbfx \xef\xbb\xbf", {{WORD, "x", 1}, {0xef, "", 1}, {0xbb, "", 1}, {0xbf, "", 1}}},
  };
  for (const Case &c : cases) EXPECT_EQ(scan(c.input), c.tokens) << c.input;
}

// A tab after the comma or a blank before it breaks the JI18N form, and the input is then scanned
// as an ordinary word.
TEST(OilScannerTest, JI18NNeedsSpacesOnlyAfterTheComma) {
  const auto tab = scan("JI18N(1,\t\"x\")");
  ASSERT_FALSE(tab.empty());
  EXPECT_EQ(tab[0].kind, WORD);
  const auto before = scan("JI18N(1 ,\"x\")");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0].kind, WORD);
}

// Of 2000 letters the first 1023 are kept. The rest is dropped, not returned as a second token.
TEST(OilScannerTest, LongTextsAreCut) {
  const std::string body(2000, 'a');
  const auto toks = scan("\"" + body + "\"");
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].text, body.substr(0, 1023));
}

}  // namespace
