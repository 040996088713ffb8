// Date texts typed by users: any text gives a time or -1, and the end of a
// day never comes before its start.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "kbtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = std::string(reinterpret_cast<const char *>(data), size).c_str();
  const time_t start = locale_date_parse(text.c_str(), 0);
  const time_t end = locale_date_parse(text.c_str(), 1);
  if (start != -1 && end != -1 && end < start) std::abort();
  return 0;
}
