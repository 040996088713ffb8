// Drives the resource-text lexer over a whole text, fed in chunks of at most
// `chunk` bytes (0: the whole rest at once), starting from a 4-byte token
// buffer so that growing it is exercised too. Shared by the unit tests and
// the fuzz target, which both compare chunked and whole lexing.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kbattrlist.h"

namespace restext_driver {

struct Tok {
  int kind;
  std::string text;  // the word's text; empty for the other kinds
  bool operator==(const Tok &o) const { return kind == o.kind && text == o.text; }
};

inline std::vector<Tok> lex_all(const std::string &text, size_t chunk = 0) {
  std::vector<Tok> toks;
  char small[4];
  restext_token tok{0, sizeof small, small, 0};
  restext_lexer st{};
  int line = 1, column = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = chunk == 0 ? text.size() - pos : std::min(chunk, text.size() - pos);
    const char *cur = text.data() + pos;
    const char *start = cur;
    while (n > 0) {
      if (restext_lex(&cur, &n, &line, &column, &tok, &st) == 0)
        toks.push_back({tok.kind, tok.kind == RESTEXT_WORD ? std::string(tok.text) : std::string()});
    }
    pos += static_cast<size_t>(cur - start);
  }
  if (tok.allocated) std::free(tok.text);
  return toks;
}

}  // namespace restext_driver
