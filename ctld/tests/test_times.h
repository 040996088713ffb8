// Calendar times for the daemon's tests: the seconds of a date in UTC or in
// the zone in force (with the zone's own daylight rule).
#pragma once

#include <time.h>

namespace ctld_test {

inline struct tm calendar(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return tm;
}

inline time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm = calendar(y, mo, d, h, mi, s);
  return timegm(&tm);
}

inline time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm = calendar(y, mo, d, h, mi, s);
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace ctld_test
