// name=value sections from outside: whatever parses renders, and the text
// form of the list fits the length it announces. Bad sections are reported
// on standard error (run with -close_fd_mask=2 for a quiet run).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbattrlist.h"
#include "kbstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  attrlist_t *list = nullptr;
  attrlist_parse_sections(text.c_str(), &list);

  for (const attrlist_t *a = list; a != nullptr && a->next != nullptr; a = a->next)
    if (kb_strcasecmp(a->name, a->next->name) >= 0) std::abort();  // ascending, unique

  size_t want = 0;
  const size_t total = attrlist_to_text(list, nullptr, &want);
  if (total != want) std::abort();
  if (total > 0) {
    std::string buf(total + 1, '\0');
    size_t sz = buf.size();
    if (attrlist_to_text(list, buf.data(), &sz) != total || sz != 0) std::abort();
  }
  attrlist_t *copy = attrlist_copy(list);
  if (!attrlist_equal(list, copy) || !attrlist_subset(copy, list) || !attrlist_match(copy, list)) std::abort();
  attrlist_free(copy);
  attrlist_free(list);
  return 0;
}
