// Fuzzes iso_time_parse with arbitrary text, then checks that the ISO-8601
// writers' texts of a time taken from the input parse back to that time.
#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kbtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool zone_set = [] {
    setenv("TZ", "America/New_York", 1);
    tzset();
    return true;
  }();
  (void)zone_set;

  const std::string text(reinterpret_cast<const char *>(data), size);
  (void)iso_time_parse(text.c_str());

  if (size >= 8) {
    int64_t raw;
    memcpy(&raw, data, sizeof raw);
    // Years 1000 to 9999 keep the four-digit forms.
    const int64_t lo = -30610224000, hi = 253402300799;
    const time_t t =
        static_cast<time_t>(lo + static_cast<int64_t>(static_cast<uint64_t>(raw) % static_cast<uint64_t>(hi - lo)));
    if (kb_time_is_forever(t)) return 0;
    char buf[64];
    if (time_to_iso_utc(buf, sizeof buf, t, raw & 1) > 0 && iso_time_parse(buf) != t) abort();
    // "+hhmm" holds whole minutes only (local mean time before 1883 has seconds).
    struct tm local;
    if (kb_localtime_r(t, &local) && local.tm_gmtoff % 60 == 0 && time_to_iso_offset(buf, sizeof buf, t) > 0 &&
        iso_time_parse(buf) != t)
      abort();
  }
  return 0;
}
