// Resource text from outside: the lexer fed whole and in chunks must give the
// same tokens, and an attribute built from the input must survive rendering
// and lexing back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kbattrlist.h"
#include "kbvallist.h"
#include "liblocal/tests/sys/restext_driver.h"

using restext_driver::lex_all;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (lex_all(text, 0) != lex_all(text, chunk)) std::abort();

  // Values: the input cut at NUL bytes and newlines-after-newlines; carriage
  // returns and a value's final newline have no resource-text form.
  attrlist_t *attr = attrlist_new("fuzz", nullptr);
  std::string v;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      while (!v.empty() && v.back() == '\n') v.pop_back();
      vallist_add(&attr->values, v.c_str());
      v.clear();
    } else if (text[i] != '\r') {
      v += text[i];
    }
  }
  const int n = attrlist_render_attr(nullptr, 0, 80, attr, data[0] & 0x80, 1, 0);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  if (attrlist_render_attr(out.data(), out.size(), 80, attr, data[0] & 0x80, 0, 0) != n) std::abort();
  out.resize(static_cast<size_t>(n));

  const std::vector<restext_driver::Tok> toks = lex_all(out, 0);
  if (toks.size() < 3 || toks[0].kind != RESTEXT_WORD || toks[0].text != "fuzz" || toks[1].kind != RESTEXT_COLON)
    std::abort();
  const vallist_t *val = attr->values;
  size_t i = 2;
  for (; i < toks.size() && toks[i].kind != RESTEXT_SEMICOLON; ++i) {
    if (toks[i].kind == RESTEXT_COMMA) continue;
    if (toks[i].kind != RESTEXT_WORD || val == nullptr || toks[i].text != val->text) std::abort();
    val = val->next;
  }
  if (val != nullptr || i + 1 != toks.size()) std::abort();
  attrlist_free_attr(attr);
  return 0;
}
