// Fuzzes qdx_getdate with arbitrary text from a fixed base under a zone
// with daylight saving time: every call must end and give -1, "forever" or
// a time no further than 2^32 - 86401 seconds after the base.
#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "getdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool zone_set = [] {
    setenv("TZ", "America/New_York", 1);
    tzset();
    return true;
  }();
  (void)zone_set;
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const time_t bases[] = {1741010400, 1762056000};  // 2025-03-03 14:00 UTC; the November change
  for (const time_t base : bases) {
    int has_time = 0, flags = 0;
    const time_t r = qdx_getdate(text.c_str(), base, &has_time, &flags);
    if (r != -1 && r != INT64_MAX && r > base + 4294880895) abort();
    if (flags & ~0x3f) abort();
  }
  (void)qdx_getdate_eod(text.c_str());
  return 0;
}
