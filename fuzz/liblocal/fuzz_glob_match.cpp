// Fuzzes glob matching: the input is a pattern, a NUL byte and the text. The
// fast path must give the answer of the full matcher.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbpathform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(bytes, '\0', size));
  std::string pattern(bytes, nul ? static_cast<size_t>(nul - bytes) : size);
  std::string text = nul ? std::string(nul + 1, bytes + size) : std::string();
  text = text.c_str();

  int fast = glob_match(pattern.c_str(), text.c_str());
  int full = glob_match_full(pattern.c_str(), text.c_str(), 1);
  if (fast != full) abort();
  if (fast < -1 || fast > 1) abort();
  if (!pattern.empty() && pattern[0] == '[') {
    int r = glob_bracket(pattern.c_str(), text.empty() ? 0 : static_cast<unsigned char>(text[0]));
    if (r > 0 && (static_cast<size_t>(r) >= pattern.size() || pattern[static_cast<size_t>(r)] != ']')) abort();
  }
  return 0;
}
