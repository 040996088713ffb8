// Fuzzes the regular-expression compiler and matcher: the input is a pattern,
// a NUL byte and the text, compiled in both modes. The match and the group
// positions must lie inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbregex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(bytes, '\0', size));
  std::string pattern(bytes, nul ? static_cast<size_t>(nul - bytes) : size);
  std::string text = nul ? std::string(nul + 1, bytes + size) : std::string();
  text = text.c_str();  // up to its first NUL

  kb_re_t *re = kb_re_compile(pattern.c_str());
  kb_re_t *ci = kb_re_compile_nocase(pattern.c_str());
  if (re) {
    const char *m = kb_re_match(re, text.c_str());
    if (m && (m < text.c_str() || m > text.c_str() + text.size())) abort();
    for (int g = 0; g < KB_RE_GROUPS; g++) {
      if (m && re->group_start[g] && re->group_end[g] &&
          (re->group_start[g] < text.c_str() || re->group_end[g] > text.c_str() + text.size()))
        abort();
    }
  }
  if (ci) {
    const char *mc = kb_re_match(ci, text.c_str());
    if (mc && (mc < text.c_str() || mc > text.c_str() + text.size())) abort();
  }
  kb_re_free(re);
  kb_re_free(ci);
  return 0;
}
