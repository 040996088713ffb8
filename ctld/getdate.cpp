// Date expressions: evaluation of the parse state and the entry points.
//
// Every call runs under one process-wide mutex. The parse state is the
// call's own; month lengths are computed from the year each time they are
// needed. All arithmetic on times is checked: a value that does not fit is a
// failure (-1), and the loop of an "every" item with a weekday is bounded.
#include "getdate.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "getdate_state.h"
#include "kbobject.h"
#include "kbstartup.h"
#include "kbstring.h"
#include "kbthread.h"
#include "kbtime.h"

namespace {

constexpr time_t kForever = INT64_MAX;
// Results further than this after the base fail (2^32 - 86401 seconds).
constexpr time_t kResultSpan = 4294880895;
// Dates further than this after now fail.
constexpr time_t kValiditySpan = 4294967295;
// Rounds of an "every" item with a weekday before the evaluation gives up.
constexpr int kMaxEveryRounds = 10000;

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

KBMutex *g_mutex;
KBOnce g_mutex_once = KB_ONCE_INIT;

void free_mutex(void) {
  if (g_mutex != nullptr) kb_mutex_free(g_mutex);
  g_mutex = nullptr;
  kb_once_reset(&g_mutex_once);
}

void make_mutex(void) {
  while ((g_mutex = kb_mutex_create()) == nullptr) kb_sleep_ms(1000);
  kb_atexit(free_mutex);
}

KBMutex *getdate_mutex(void) {
  kb_once(&g_mutex_once, make_mutex);
  return g_mutex;
}

bool is_leap(long year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Leap years from 1 to year - 1.
long leaps_before(long year) {
  const long y = year - 1;
  return y / 4 - y / 100 + y / 400;
}

bool add(time_t a, time_t b, time_t *out) { return !__builtin_add_overflow(a, b, out); }

// t += offset unless the offset failed (-1) or the sum does not fit.
bool apply(time_t *t, time_t offset) { return offset != -1 && add(*t, offset, t); }

// The date one day after or before (month, day, year).
void next_day(long *month, long *day, long *year) {
  if (*day < qdx_date_month_length(*month, *year)) {
    ++*day;
  } else if (*month < 12) {
    ++*month;
    *day = 1;
  } else {
    *month = 1;
    *day = 1;
    *year = qdx_date_full_year(*year + 1);
  }
}

void previous_day(long *month, long *day, long *year) {
  if (*day > 1) {
    --*day;
  } else if (*month > 1) {
    --*month;
    *day = qdx_date_month_length(*month, *year);
  } else {
    *month = 12;
    *day = 31;
    *year = qdx_date_full_year(*year - 1);
  }
}

// The date must exist for the system too, lie in 1970 or later and not more
// than 2^32 - 1 seconds after now.
bool date_valid(long month, long day, long year, long hour, long minutes, long seconds, int dst_mode) {
  if (year < 1970 || year - 1900 > INT_MAX) return false;
  struct tm tm {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minutes);
  tm.tm_sec = static_cast<int>(seconds);
  tm.tm_isdst = dst_mode == DT_DST_LOCAL ? -1 : (dst_mode == DT_DST_STANDARD ? 0 : 1);
  const time_t m = kb_mktime(&tm);
  time_t limit;
  if (m == -1) return false;
  return !add(kb_time(nullptr), kValiditySpan, &limit) || m <= limit;
}

// Steps of the computation from the parse state to a time: the calendar
// date, the relative offsets, the weekday and the "every" period; -1 when a
// step fails.
time_t compute(qdx_date_state *st, time_t base, time_t midnight) {
  for (int round = 0; round < kMaxEveryRounds; ++round) {
    time_t t = base;
    if (st->day_word_count != 0 || st->date_count != 0 || st->time_count != 0 || st->day_count != 0 ||
        st->every_count != 0) {
      t = qdx_date_to_time(st->month, st->day, st->year, st->hour, st->minutes, st->seconds, st->meridian, st->zone,
                           st->dst_mode);
      if (t == -1) return -1;
    }
    if (st->rel_seconds != 0) {
      time_t target;
      if (!add(t, st->rel_seconds, &target) || !apply(&t, qdx_date_dst_offset(target, t, st->rel_seconds % 86400 == 0)))
        return -1;
    }
    if (st->rel_months != 0 && !apply(&t, qdx_date_month_offset(st, t, st->rel_months))) return -1;
    if ((t > base && st->rel_months < 0) || t == -1) return -1;
    if (st->day_count != 0 && st->date_count == 0 &&
        !apply(&t, qdx_date_weekday_offset(st, st->day_ordinal, st->day_number, t)))
      return -1;
    if (st->every_count != 0 && t < midnight) {
      if (st->day_count != 0) {
        // The next period from the start: recompute with it added.
        long secs;
        if (__builtin_add_overflow(st->rel_months, st->every_months, &st->rel_months) ||
            __builtin_mul_overflow(st->every_minutes, 60L, &secs) ||
            __builtin_add_overflow(st->rel_seconds, secs, &st->rel_seconds))
          return -1;
        continue;
      }
      if (st->every_minutes != 0) {
        const time_t span = st->every_minutes * 60;  // bounded by the grammar
        time_t target;
        if (!add(t, span, &target) || !apply(&t, qdx_date_dst_offset(target, t, span % 86400 == 0))) return -1;
      }
      if (st->every_months != 0 && !apply(&t, qdx_date_month_offset(st, t, st->every_months))) return -1;
    }
    if (st->last_day) {
      t = qdx_date_month_end(st, t);
      st->last_day = false;
    }
    return t;
  }
  return -1;
}

// The state before a parse: today's date of the base, the base's zone as
// standard minutes west, nothing seen yet.
void init_state(qdx_date_state *st, const char *text, time_t base, const struct tm &tm) {
  *st = qdx_date_state{};
  st->cursor = text;
  st->base_isdst = tm.tm_isdst > 0;
  st->year = tm.tm_year + 1900L;  // the full year: a base of 1985 is not 2085
  st->month = tm.tm_mon + 1;
  st->day = tm.tm_mday;
  st->anchor = base;
  st->zone = -local_gmtoff(&tm) / 60 + (tm.tm_isdst > 0 ? 60 : 0);
  st->dst_mode = DT_DST_LOCAL;
  st->meridian = DT_MERIDIAN_24;
}

// More than one item of a kind, or items that do not go together.
bool rejected(const qdx_date_state &st) {
  if (st.time_count > 1 || st.zone_count > 1 || st.date_count > 1 || st.day_count > 1 || st.every_count > 1)
    return true;
  if (st.every_count != 0 && st.date_count != 0) return true;
  return st.zone_count != 0 && (st.time_count == 0 || st.rel_count != 0);
}

int item_flags_of(const qdx_date_state &st) {
  int flags = 0;
  if (st.date_count > 0) flags |= QDX_DATE_HAS_DATE;
  if (st.day_count > 0) flags |= QDX_DATE_HAS_WEEKDAY;
  if (st.every_count > 0) flags |= QDX_DATE_HAS_EVERY;
  if (st.rel_count > 0) flags |= QDX_DATE_HAS_RELATIVE;
  if (st.time_count > 0) flags |= QDX_DATE_HAS_TIME;
  if (st.zone_count > 0) flags |= QDX_DATE_HAS_ZONE;
  return flags;
}

}  // namespace

long qdx_date_seconds_of_day(long hour, long minutes, long seconds, long meridian) {
  if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return -1;
  switch (meridian) {
    case DT_MERIDIAN_24:
      if (hour < 0 || hour > 23) return -1;
      return hour * 3600 + minutes * 60 + seconds;
    case DT_MERIDIAN_AM:
    case DT_MERIDIAN_PM:
      if (hour < 1 || hour > 12) return -1;
      return (hour % 12 + (meridian == DT_MERIDIAN_PM ? 12 : 0)) * 3600 + minutes * 60 + seconds;
    default:
      return -1;
  }
}

long qdx_date_full_year(long year) {
  if (year < 0) year = year == LONG_MIN ? LONG_MAX : -year;
  if (year < 100) {
    struct tm now;
    const long century = kb_localtime_r(kb_time(nullptr), &now) ? (now.tm_year + 1900L) / 100 * 100 : 2000;
    return century + year;
  }
  if (year < 1970) return year + 1900;
  return year;
}

int qdx_date_month_length(long month, long full_year) {
  if (month < 1 || month > 12) return 0;
  if (month == 2) return is_leap(full_year) ? 29 : 28;
  return kMonthDays[month - 1];
}

time_t qdx_date_to_time(long month, long day, long year, long hour, long minutes, long seconds, long meridian,
                        long zone, int dst_mode) {
  long t = qdx_date_seconds_of_day(hour, minutes, seconds, meridian);
  if (t == -1) return -1;
  long o;
  if (__builtin_mul_overflow(zone, 60L, &o)) return -1;
  year = qdx_date_full_year(year);
  if (month < 1 || month > 12 || day < 1 || day > qdx_date_month_length(month, year)) return -1;
  long shifted;
  if (__builtin_add_overflow(o, t, &shifted)) return -1;
  if (shifted > 86399) {
    next_day(&month, &day, &year);
    t = shifted - 86400;
  } else if (o > t) {
    previous_day(&month, &day, &year);
    t = shifted + 86400;
  } else {
    t = shifted;
  }
  if (!date_valid(month, day, year, hour, minutes, seconds, dst_mode)) return -1;
  long days = day - 1;
  for (long m = 1; m < month; ++m) days += qdx_date_month_length(m, year);
  days += 365 * (year - 1970) + leaps_before(year) - leaps_before(1970);
  time_t r;
  if (__builtin_mul_overflow(days, 86400L, &r) || !add(r, t, &r) || r < 0) return -1;
  struct tm tm;
  if (dst_mode == DT_DST_DAYLIGHT || (dst_mode == DT_DST_LOCAL && kb_localtime_r(r, &tm) && tm.tm_isdst > 0)) r -= 3600;
  return r;
}

time_t qdx_date_dst_offset(time_t target, time_t start, int whole_days) {
  if (target == -1 || start == -1) return -1;
  if (target == start) return 0;
  struct tm tt, ts;
  if (!kb_localtime_r(target, &tt) || !kb_localtime_r(start, &ts)) return -1;
  long d;
  if (!whole_days)
    d = (ts.tm_isdst > 0) - (tt.tm_isdst > 0);
  else if (tt.tm_hour == ts.tm_hour)
    d = 0;
  else if ((tt.tm_isdst > 0) != (ts.tm_isdst > 0))
    d = (ts.tm_isdst > 0) - (tt.tm_isdst > 0);
  else
    d = (start % 86400) / 3600 - (target % 86400) / 3600;
  time_t r;
  if (__builtin_sub_overflow(target, start, &r) || !add(r, d * 3600, &r)) return -1;
  return r;
}

time_t qdx_date_month_offset(const qdx_date_state *st, time_t t, long months) {
  if (months == 0) return 0;
  struct tm tm;
  if (!kb_localtime_r(t, &tm)) return -1;
  long n;
  if (__builtin_add_overflow(tm.tm_year * 12L + tm.tm_mon, months, &n)) return -1;
  const long y = n / 12;
  if (months < 0 && y < 70) return -t - 1;
  if (n < 0) return -1;
  const long month = n % 12 + 1;
  const long year = y + 1900;
  const long day = std::min<long>(tm.tm_mday, qdx_date_month_length(month, year));
  const time_t r =
      qdx_date_to_time(month, day, year, tm.tm_hour, tm.tm_min, tm.tm_sec, DT_MERIDIAN_24, st->zone, DT_DST_LOCAL);
  return qdx_date_dst_offset(r, t, 1);
}

time_t qdx_date_month_end(const qdx_date_state *st, time_t t) {
  struct tm tm;
  if (!kb_localtime_r(t, &tm)) return -1;
  const long month = tm.tm_mon + 1;
  const long year = tm.tm_year + 1900L;
  const long length = qdx_date_month_length(month, year);
  return qdx_date_to_time(month, length, year, tm.tm_hour, tm.tm_min, tm.tm_sec, DT_MERIDIAN_24, st->zone,
                          DT_DST_LOCAL);
}

time_t qdx_date_weekday_offset(const qdx_date_state *st, long ordinal, long weekday, time_t t) {
  struct tm tm;
  if (!kb_localtime_r(t, &tm)) return -1;
  time_t s = t + ((weekday - tm.tm_wday + 7) % 7) * 86400;
  if (tm.tm_wday == weekday && ordinal == 1 && st->every_count == 0) ordinal = 2;
  long weeks;
  if (__builtin_mul_overflow(ordinal > 0 ? ordinal - 1 : ordinal, 604800L, &weeks) || !add(s, weeks, &s)) return -1;
  return qdx_date_dst_offset(s, t, 1);
}

time_t qdx_getdate(const char *text, time_t base, int *has_time, int *item_flags) {
  if (text == nullptr) return -1;
  if (strcmp(text, "forever") == 0) return kForever;
  KBMutexGuard lock(getdate_mutex());
  struct tm tm;
  if (!kb_localtime_r(base, &tm)) return -1;
  qdx_date_state st;
  init_state(&st, text, base, tm);
  // Midnight of the base's day, its DST state from the local rules (the
  // base's own flag would be an hour off on the day of a change).
  struct tm day = tm;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  const time_t midnight = kb_mktime(&day);

  time_t result = -1;
  if (qdx_getdate_parse(&st) == 0 && !st.invalid && !rejected(st))
    result = st.anchor != base ? st.anchor : compute(&st, base, midnight);
  time_t limit;
  if (result != -1 && add(base, kResultSpan, &limit) && result > limit) result = -1;
  if (has_time) *has_time = static_cast<int>(std::min<long>(st.time_count, INT_MAX));
  if (item_flags) *item_flags = item_flags_of(st);
  return result;
}

time_t qdx_getdate_now(const char *text) { return qdx_getdate(text, kb_time(nullptr), nullptr, nullptr); }

time_t qdx_getdate_trimmed(const char *text) {
  const char *rest = skip_spaces(text);
  if (rest == nullptr || *rest == '\0') return -1;
  return qdx_getdate_now(rest);
}

time_t qdx_getdate_at(const char *text, time_t base) { return qdx_getdate(text, base, nullptr, nullptr); }

time_t qdx_getdate_base(const char *text, time_t base) { return qdx_getdate(text, base, nullptr, nullptr); }

time_t qdx_getdate_flags(const char *text, time_t base, int *item_flags) {
  return qdx_getdate(text, base, nullptr, item_flags);
}

time_t qdx_getdate_eod(const char *text) {
  const time_t now = kb_time(nullptr);
  int has_time = 0;
  const time_t r = qdx_getdate(text, now, &has_time, nullptr);
  if (r == -1 || now - r <= 86399) return r;
  const time_t d = now - r;
  const time_t e = qdx_getdate("23:59:59", now, nullptr, nullptr);
  if (has_time == 0 && d % 86400 == 0) return e + r - now;
  const time_t d2 = e + 1 - r;
  if (has_time == 0 && (d2 % 86400 == 0 || (d2 + 3600) % 86400 == 0 || (d2 - 3600) % 86400 == 0)) return r + 86399;
  return r;
}

time_t qdx_getdate_eod_trimmed(const char *text) {
  const char *rest = skip_spaces(text);
  if (rest == nullptr || *rest == '\0') return -1;
  return qdx_getdate_eod(rest);
}

time_t qdx_getdate_user(const char *text, int end_of_day, int *locale_flag) {
  if (locale_flag) *locale_flag = 0;
  if (text == nullptr) return -1;
  if (strlen(text) > 2 && text[0] == 'l' && text[1] == ' ') {
    if (locale_flag) *locale_flag = 1;
    const char *rest = skip_spaces(text + 2);
    if (rest != nullptr && *rest != '\0') return locale_date_parse(rest, end_of_day);
  }
  return end_of_day ? qdx_getdate_eod(text) : qdx_getdate_now(text);
}

char *qdx_time_text(time_t t, char *buf, size_t size) {
  if (buf == nullptr) return nullptr;
  kb_strlcpy(buf, kb_ltoa(t), size);
  return buf;
}
