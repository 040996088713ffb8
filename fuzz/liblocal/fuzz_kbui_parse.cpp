// Fuzzes the identifier parsers: whatever kbui_from_long_string accepts ends
// inside the text and writes back to the same 53 characters (ignoring
// case); kbui_from_string answers -1 or the kind it stored.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // up to its first NUL
  const char *begin = text.c_str();

  kbui_t id;
  char *end = nullptr;
  if (kbui_from_long_string(begin, &id, &end) == 1) {
    if (end < begin || end > begin + text.size()) abort();
    if (end - begin < static_cast<ptrdiff_t>(KBUI_LONG_LEN)) abort();
    char back[KBUI_LONG_SIZE];
    kbui_to_long_string(&id, back, sizeof back);
    if (strncasecmp(back, end - KBUI_LONG_LEN, KBUI_LONG_LEN) != 0) abort();
  } else if (end != nullptr && (end < begin || end > begin + text.size())) {
    abort();
  }

  kbui_t other{};
  end = nullptr;
  const int kind = kbui_from_string(begin, &other, &end);
  if (kind != -1 && kind != static_cast<int>(kbui_kind(&other))) abort();
  if (end && (end < begin || end > begin + text.size())) abort();
  char shown[KBUI_LONG_SIZE];
  kbui_format(&other, shown, 0);
  kbui_format(&other, shown, 1);
  return 0;
}
