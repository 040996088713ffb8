// Structured text from outside: parsing, rendering, the raw-line and exchange
// readers, and the writer/parser round trip of whatever parses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgrec.h"
#include "msgrender.h"
#include "structext.h"

namespace {

// The argument counts are compared before the loop, so a->argc is a valid bound for both argument
// arrays. Kind and value must both match at each position.
void check_same(const structext *a, const structext *b) {
  if (a->msgid != b->msgid || std::strcmp(a->form, b->form) != 0 || a->argc != b->argc) std::abort();
  for (int i = 0; i < a->argc; ++i) {
    if (a->args[i]->argdesc != b->args[i]->argdesc) std::abort();
    if (std::strcmp(a->args[i]->value, b->args[i]->value) != 0) std::abort();
  }
}

// For records that are heap blocks of their own: the contents go first, because structext_clear
// still needs the struct that free then releases.
void drop(structext *st) {
  structext_clear(st);
  std::free(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();

  strtxt_render(nullptr, s);
  rawline_render(nullptr, s);
  msgrec rec{};
  // The third argument varies with the input's first byte, kept to 0 to 63: a byte of 200 gives 8.
  // Empty input has no first byte to read, so it gets 0.
  if (msgrec_from_exchange(s, &rec, size > 0 ? data[0] % 64 : 0) != nullptr) {
    std::free(rec.text);
    std::free(rec.program);
    structext_clear(&rec.message);
  }

  structext *st = strtxt_parse(s);
  if (st == nullptr) return 0;
  for (int i = 0; i < st->argc; ++i)
    if (st->args[i]->argdesc == ARG_MSGREC) std::abort();
  structext_render(nullptr, st);

  char *full = structext_to_strtxt_full(st);
  structext *again = strtxt_parse(full);
  // Text written from a record that parsed must parse too, so a null here is a failure and not a
  // rejected input.
  if (again == nullptr) std::abort();
  check_same(st, again);
  drop(again);
  std::free(full);

  char *xml = structext_to_xml(st);
  structext *fromxml = structext_from_xml(xml);
  // A record without arguments whose format has conversions keeps argcount 0.
  if (fromxml == nullptr) std::abort();
  check_same(st, fromxml);
  structext_clear(fromxml);
  std::free(xml);
  drop(st);
  return 0;
}
