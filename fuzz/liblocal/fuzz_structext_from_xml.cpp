// XML message texts from outside: parsing, rendering and the join of every
// element, and the writer/parser round trip of whatever parses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgrec.h"
#include "msgrender.h"
#include "structext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();

  is_xml_msg(s);
  std::free(xml_unescape(s));
  std::free(xmlmsg_render_all(nullptr, s));

  structext *st = structext_from_xml(s);
  if (st == nullptr) return 0;
  // Either the record has no arguments at all, or it has as many as format_arg_count gives for its
  // form: with a count of 2, argc may be 0 or 2 but not 1.
  if (st->argc != 0 && st->argc != format_arg_count(st->form)) std::abort();
  for (int i = 0; i < st->argc; ++i)
    if (st->args[i]->argdesc == ARG_MSGREC) std::abort();
  structext_render(nullptr, st);

  char *xml = structext_to_xml(st);
  structext *again = structext_from_xml(xml);
  // The null test must come first, and argc has to match before the loop below uses st->argc to
  // index again->args.
  if (again == nullptr || again->msgid != st->msgid || again->argc != st->argc ||
      std::strcmp(again->form, st->form) != 0)
    std::abort();
  for (int i = 0; i < st->argc; ++i)
    if (std::strcmp(again->args[i]->value, st->args[i]->value) != 0) std::abort();
  // Both records stay alive until the last value is compared, since the loop reads strings owned
  // by each.
  structext_clear(again);
  std::free(xml);
  structext_clear(st);
  return 0;
}
