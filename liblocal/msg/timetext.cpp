// Time values, the cached "now", 32-bit relative codes, time texts and time
// parsing.
//
// Texts are formatted with kb_strftime (UTF-8 formats and results) or, for the
// numeric forms, kb_snprintf. A NULL buffer selects the function's own result
// buffer; these are per thread, so concurrent callers never write into each
// other's text.
#include "kbtime.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kbcodeset.h"
#include "kbobject.h"
#include "kbprint.h"
#include "kbstring.h"
#include "kbthread.h"
#include "msgrender.h"

namespace {

// Null selects the system clock in kb_time. Relaxed order is enough for both hooks, since the
// pointer itself is the only thing handed between threads.
std::atomic<kbtime_test::ClockFn> g_clock{nullptr};
std::atomic<kbtime_test::LanguageFn> g_language{nullptr};

// The cached "now" (0 = not taken), changed under the time-cache mutex.
std::atomic<time_t> g_cached_now{0};

// Written by the ISO writers too, but iso_time_parse does not read it back: it yields 0 for this
// word.
constexpr const char kForever[] = "forever";
constexpr const char kNoTime[] = "-----no time-----";

// The catalog's message language; the default "en" while no catalog is open.
const char *message_language() {
  if (kbtime_test::LanguageFn fn = g_language.load(std::memory_order_relaxed)) return fn();
  return "en";
}

// Both spellings of forever must be tested before a conversion to calendar fields, or 2147483647
// would print as a moment in January 2038.
bool is_forever(time_t t) { return t == KB_TIME_FOREVER32 || t == KB_TIME_FOREVER; }

// The buffer to write: the caller's, or the function's own of `own_size`.
struct Target {
  char *buf;
  size_t size;
};
// A null buf also discards the caller's size. A non-null buf with size 0 is kept as it is, so
// callers test the size before they write even a terminator.
Target target(char *buf, size_t size, char *own, size_t own_size) {
  return buf ? Target{buf, size} : Target{own, own_size};
}

char *put_text(Target t, const char *text) {
  kb_strlcpy(t.buf, text, t.size);
  return t.buf;
}

// Catalogued fallback text `msgid` (English default `text`).
char *put_catalog(Target t, int msgid, const char *text) { return put_text(t, msg_catalog_text(msgid, text)); }

// The shared frame of the strftime forms: "forever" for both forever values,
// `fallback` (catalogued when msgid > 0) without a local time.
char *strftime_text(time_t value, Target t, const char *format, int msgid, const char *fallback) {
  // With size 0 there is no room for a terminator, and the fallbacks below would write one.
  if (t.size == 0) return t.buf;
  if (is_forever(value)) return put_text(t, kForever);
  struct tm tm;
  if (!kb_localtime_r(value, &tm)) return msgid > 0 ? put_catalog(t, msgid, fallback) : put_text(t, fallback);
  // strftime-style calls report a result that does not fit as 0 and leave the buffer contents
  // unspecified, so the text is emptied rather than returned half written.
  if (kb_strftime(t.buf, t.size, format, &tm) == 0) t.buf[0] = '\0';
  return t.buf;
}

// A signed 64-bit difference as offset seconds, saturating.
bool add_overflows(time_t a, time_t b) {
  // The wrapped sum in r is dropped. Callers do the real addition only after a false result, which
  // keeps that addition defined.
  time_t r;
  return __builtin_add_overflow(a, b, &r);
}

// Writes an ISO-8601 form: all of it or nothing, since a cut text would read
// back as another time. The length, or 0 with an empty buffer.
int put_whole(char *buf, size_t size, const char *text, size_t length) {
  // The terminator needs a byte as well: "2024-03-05T14:07:09Z" has 20 characters, so size 20
  // gives an empty buffer and 0, while size 21 gives the text and 20.
  if (length == 0 || length >= size) {
    buf[0] = '\0';
    return 0;
  }
  // Copies the terminator along, so text[length] must be the closing zero byte.
  memcpy(buf, text, length + 1);
  return static_cast<int>(length);
}

int iso_format(char *buf, size_t size, const char *format, const struct tm *tm) {
  // Formatting goes to a scratch buffer first, so the full length is known before put_whole
  // decides whether the caller's buffer can take it.
  char text[128];
  return put_whole(buf, size, text, kb_strftime(text, sizeof text, format, tm));
}

}  // namespace

namespace kbtime_test {
// The previous hook comes back, so a test can put it in place again when it ends.
ClockFn set_clock(ClockFn clock) { return g_clock.exchange(clock, std::memory_order_relaxed); }
LanguageFn set_language(LanguageFn language) { return g_language.exchange(language, std::memory_order_relaxed); }
}  // namespace kbtime_test

// ---- Current time and conversions ----------------------------------------------

time_t kb_time(time_t *out) {
  // The hook is loaded once into a local. Testing and calling the atomic separately could call
  // null if another thread cleared it in between.
  kbtime_test::ClockFn clock = g_clock.load(std::memory_order_relaxed);
  time_t now = clock ? clock() : time(nullptr);
  // 2147483647 means "forever"; the clock never says so.
  if (now == KB_TIME_FOREVER32) now = KB_TIME_FOREVER32 - 1;
  if (out) *out = now;
  return now;
}

struct tm *kb_localtime_r(time_t t, struct tm *tm) {
  return tm ? localtime_r(&t, tm) : nullptr;
}
struct tm *kb_gmtime_r(time_t t, struct tm *tm) {
  return tm ? gmtime_r(&t, tm) : nullptr;
}
// asctime_r and ctime_r take no size: buf must have room for at least 26 bytes.
char *kb_asctime_r(const struct tm *tm, char *buf) { return tm && buf ? asctime_r(tm, buf) : nullptr; }
char *kb_ctime_r(time_t t, char *buf) { return buf ? ctime_r(&t, buf) : nullptr; }

// mktime rewrites the fields it is given, normalising them and filling in the rest. That change is
// kept only on success; otherwise the saved copy goes back and the caller sees its own input.
time_t kb_mktime(struct tm *tm) {
  if (!tm) return -1;
  const struct tm saved = *tm;
  const time_t r = mktime(tm);
  // Negative results count as failure here, and that includes times before 1970 which mktime can
  // represent.
  if (r >= 0) return r;
  *tm = saved;
  return -1;
}

time_t kb_time_cached(void) {
  // The lock spans the test and the store, so threads that arrive together agree on one value. It
  // then stays the same until kb_time_cached_reset.
  KBMutexGuard lock(time_cache_mutex());
  time_t now = g_cached_now.load(std::memory_order_relaxed);
  // Zero is the mark for an empty cache, so a test clock that returns 0 is asked again on the next
  // call.
  if (now == 0) {
    now = kb_time(nullptr);
    g_cached_now.store(now, std::memory_order_relaxed);
  }
  return now;
}

void kb_time_cached_reset(void) {
  KBMutexGuard lock(time_cache_mutex());
  g_cached_now.store(0, std::memory_order_relaxed);
}

// Moves t forward to 23:59:59 by its local clock fields, and returns t unchanged when there is no
// local time or the sum would overflow.
time_t kb_end_of_day(time_t t) {
  if (t == KB_TIME_FOREVER) return t;
  struct tm tm;
  if (!kb_localtime_r(t, &tm)) return t;
  // At 10:30:00 the day has used 37800 seconds, so rest is 48599.
  const time_t rest = 86399 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  return add_overflows(t, rest) ? t : t + rest;
}

time_t kb_time_round_eod(time_t t) {
  if (t == KB_TIME_FOREVER) return t;
  // Only times more than 86399 seconds ahead are rounded. A time exactly 86399 seconds from now
  // keeps its second; one at 86400 moves to the end of its day.
  return t > kb_time(nullptr) + 86399 ? kb_end_of_day(t) : t;
}

int kb_time_is_forever(time_t t) { return is_forever(t) ? 1 : 0; }
int kb_time_is_far(time_t t) { return t == KB_TIME_FAR ? 1 : 0; }
// The codes -1 and -3 are reserved values among the 32-bit offsets; kb_delta32_to_time turns them
// back into KB_TIME_FOREVER and KB_TIME_FAR.
int kb_time32_forever(void) { return -1; }
int kb_time32_far(void) { return -3; }
int kb_time32_is_forever(int code) { return code == -1 ? 1 : 0; }
int kb_time32_is_far(int code) { return code == -3 ? 1 : 0; }

int kb_time_beyond_32(time_t t) {
  // Zero and KB_TIME_FOREVER are excluded first, so neither is reported as an ordinary time out of
  // reach of a 32-bit offset.
  if (t == 0 || t == KB_TIME_FOREVER) return 0;
  return t > kb_time(nullptr) + 4294967295LL ? 1 : 0;
}

int kb_time_to_delta32(time_t t, time_t base) {
  if (is_forever(t)) return -1;
  // Low 32 bits of the difference, computed without signed overflow.
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(t) - static_cast<uint64_t>(base));
  const int code = static_cast<int>(low);
  // A difference of 4294967295 has the same low bits as -1, which is taken by forever, so it
  // becomes -2. With base 1000, t = 1060 gives plain 60.
  return code == -1 ? -2 : code;
}

time_t kb_delta32_to_time(int code, time_t base) {
  // The reserved codes and special bases are settled before any arithmetic, because as unsigned
  // offsets the codes would look like times some 136 years ahead.
  if (code == -1 || base == KB_TIME_FOREVER32) return KB_TIME_FOREVER;
  if (code == -2 || code == -3 || base == KB_TIME_FOREVER32 - 1) return KB_TIME_FAR;
  // The code is read as unsigned, so negative codes lie ahead of base, not behind it: -4 means
  // 4294967292 seconds later.
  const time_t offset = static_cast<time_t>(static_cast<uint32_t>(code));
  if (add_overflows(base, offset)) return KB_TIME_FOREVER;
  const time_t t = base + offset;
  // A finite sum must not land on the 32-bit forever value. Base 2147483000 with code 647 reaches
  // 2147483647 and is moved back to 2147483646.
  return t == KB_TIME_FOREVER32 ? KB_TIME_FOREVER32 - 1 : t;
}

time_t kb_time_clamp32(time_t t) {
  // Every negative time folds into -1, and everything from 2147483647 up folds into the 32-bit
  // forever.
  if (t < 0) return -1;
  return t < KB_TIME_FOREVER32 ? t : KB_TIME_FOREVER32;
}

int kb_time_cmp(time_t a, time_t b) {
  // Mapping the 32-bit forever to KB_TIME_FOREVER first makes the two spellings compare equal.
  if (a == KB_TIME_FOREVER32) a = KB_TIME_FOREVER;
  if (b == KB_TIME_FOREVER32) b = KB_TIME_FOREVER;
  return a < b ? -1 : a > b ? 1 : 0;
}

void kb_timeval_sub(const struct timeval *start, const struct timeval *end, struct timeval *diff) {
  // With a null argument diff is left untouched. diff may be the same object as start or end,
  // since each field is read before it is overwritten.
  if (!start || !end || !diff) return;
  diff->tv_sec = end->tv_sec - start->tv_sec;
  diff->tv_usec = end->tv_usec - start->tv_usec;
  // One borrow is enough when both inputs keep tv_usec within 0 to 999999. From 1.900000 to
  // 3.100000 the raw result is 2 s and -800000 us, which becomes 1 s and 200000 us.
  if (diff->tv_usec < 0) {
    diff->tv_usec += 1000000;
    diff->tv_sec -= 1;
  }
}

int64_t kb_timeval_diff_us(const struct timeval *start, const struct timeval *end) {
  if (!start || !end) return 0;
  // The casts widen before the subtraction and multiplication. No borrow is needed, and the result
  // is negative when end lies before start.
  return (static_cast<int64_t>(end->tv_sec) - start->tv_sec) * 1000000 +
         (static_cast<int64_t>(end->tv_usec) - start->tv_usec);
}

int kb_gettimeofday(struct timeval *tv, void *zone) { return gettimeofday(tv, static_cast<struct timezone *>(zone)); }
int kb_gettimeofday2(struct timeval *tv, void *zone) { return kb_gettimeofday(tv, zone); }
void kb_gettimeofday_void(struct timeval *tv, void *zone) { (void)kb_gettimeofday(tv, zone); }

const char *local_zone_name(void) {
  struct tm tm;
  if (!kb_localtime_r(kb_time(nullptr), &tm) || !tm.tm_zone) return "";
  // The name belongs to the C library's time zone data, so callers must not free it.
  return tm.tm_zone;
}

long local_gmtoff(const struct tm *tm) {
  // The offset is in seconds east of UTC. A null tm asks for the offset in force now, which can
  // differ from that of another date under daylight saving time.
  if (tm) return tm->tm_gmtoff;
  struct tm now;
  return kb_localtime_r(kb_time(nullptr), &now) ? now.tm_gmtoff : 0;
}

// ---- Time texts ----------------------------------------------------------------

char *time_text_date(time_t t, char *buf, size_t size) {
  // A text placed here lasts until the next call of this function on the same thread that passes
  // no buffer.
  static thread_local char own[20];
  const Target out = target(buf, size, own, sizeof own);
  if (out.size == 0) return out.buf;
  if (is_forever(t)) return put_text(out, kForever);
  struct tm tm;
  // The month is padded with a blank and the other fields with zeros, so 5 March 2024 gives "
  // 3/05/24". tm_mon counts from 0, hence the added 1.
  if (!kb_localtime_r(t, &tm))
    kb_snprintf(out.buf, out.size, "%8.8s", "no date");
  else
    kb_snprintf(out.buf, out.size, "%2d/%2.2d/%2.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
  return out.buf;
}

char *time_text_date_time(time_t t, char *buf, size_t size) {
  static thread_local char own[40];
  const Target out = target(buf, size, own, sizeof own);
  if (out.size == 0) return out.buf;
  if (is_forever(t)) return put_text(out, kForever);
  struct tm tm;
  // The fallback has 17 characters, the same as a date of 8, a blank and a time of 8, so columns
  // stay aligned.
  if (!kb_localtime_r(t, &tm))
    kb_snprintf(out.buf, out.size, "%17.17s", kNoTime);
  else
    kb_snprintf(out.buf, out.size, "%2d/%2.2d/%2.2d %2d:%2.2d:%2.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out.buf;
}

char *time_text_day_time(time_t t, char *buf, size_t size) {
  static thread_local char own[600];
  const Target out = target(buf, size, own, sizeof own);
  if (out.size == 0) return out.buf;
  struct tm tm;
  // Without a local time this text falls back like time_text_locale.
  if (!kb_localtime_r(t, &tm)) return put_catalog(out, 431, kNoTime);
  if (kb_strftime(out.buf, out.size, "%a %X", &tm) == 0) out.buf[0] = '\0';
  return out.buf;
}

char *time_text_locale(time_t t, char *buf, size_t size) {
  static thread_local char own[600];
  return strftime_text(t, target(buf, size, own, sizeof own), "%x %X", 431, kNoTime);
}

char *time_text_locale_alt(time_t t, char *buf, size_t size) { return time_text_locale(t, buf, size); }

int time_text_locale_hm(time_t t, char *buf, size_t size) {
  // The result is a length, so this form has no buffer of its own to fall back on and returns 0
  // without one.
  if (!buf || size == 0) return 0;
  const Target out{buf, size};
  // The length is measured in the buffer after copying, so it counts what was stored and not the
  // full word.
  if (is_forever(t)) return static_cast<int>(strlen(put_text(out, kForever)));
  struct tm tm;
  if (!kb_localtime_r(t, &tm)) return static_cast<int>(strlen(put_catalog(out, 431, kNoTime)));
  const size_t n = kb_strftime(buf, size, "%x %H:%M", &tm);
  if (n == 0) buf[0] = '\0';
  return static_cast<int>(n);
}

char *time_text_mdy(time_t t, char *buf, size_t size) {
  static thread_local char own[601];
  // Message number 0 keeps "no-time" out of the catalog, so this fallback is the same in every
  // language.
  return strftime_text(t, target(buf, size, own, sizeof own), "%m/%d/%y %H:%M:%S", 0, "no-time");
}

char *time_text_file_stamp(time_t t, char *buf, size_t size) {
  static thread_local char own[600];
  // The format avoids blanks, slashes and colons, as in 2024_03_05.14_07_09, and its fields run
  // from year to second so that names sort by time.
  return strftime_text(t, target(buf, size, own, sizeof own), "%Y_%m_%d.%H_%M_%S", 431, kNoTime);
}

char *time_text_locale_date(time_t t, char *buf, size_t size) {
  static thread_local char own[600];
  return strftime_text(t, target(buf, size, own, sizeof own), "%x", 432, "no date");
}

char *time_text_locale_time(time_t t, char *buf, size_t size) {
  static thread_local char own[600];
  return strftime_text(t, target(buf, size, own, sizeof own), "%X", 433, "no time");
}

char *time_text_c(time_t t, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  return strftime_text(t, Target{buf, size}, "%c", 0, "");
}

char *time_text_c2(time_t t, char *buf, size_t size) { return time_text_c(t, buf, size); }

char *kb_ctime_text(time_t t, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  if (is_forever(t)) return put_text(Target{buf, size}, kForever);
  char text[64];
  if (!kb_ctime_r(t, text)) {
    buf[0] = '\0';
    return buf;
  }
  // ctime ends its 24 characters with a newline at index 24, which is cut here: "Tue Mar  5
  // 14:07:09 2024".
  text[24] = '\0';
  return put_text(Target{buf, size}, text);
}

char *i18n_gmt_ctime(time_t t, char *buf, size_t size) {
  if (!buf || size == 0) return buf;
  const char *language = message_language();
  const bool english = strcmp(language, "en") == 0;
  if (english)
    DPRINTF(1, "i18n_gmt_ctime: using C locale\n");
  else
    DPRINTF(1, "i18n_gmt_ctime: using %s locale\n", language);
  if (is_forever(t)) return put_text(Target{buf, size}, kForever);

  struct tm tm;
  // The clock fields are local time, and the offset printed after GMT tells how far they are from
  // UTC.
  const bool have_local = kb_localtime_r(t, &tm) != nullptr;
  char day[600], year[600];
  if (english) {
    char text[64];
    // Only the English branch answers "bad". The other branch still writes the line, with empty
    // day and year parts when there is no local time.
    if (t == -1 || !have_local || !kb_asctime_r(&tm, text)) return put_text(Target{buf, size}, "bad");
    kb_strlcpy(day, text, sizeof day);
    // In asctime's layout the first 19 characters are the day and time, and the year starts at
    // index 20.
    kb_strlcpy(year, strlen(text) > 20 ? text + 20 : "", sizeof year);
  } else {
    if (!have_local || kb_strftime(day, sizeof day, "%a %b %e %X", &tm) == 0) day[0] = '\0';
    if (!have_local || kb_strftime(year, sizeof year, "%Y", &tm) == 0) year[0] = '\0';
  }
  const long offset = have_local ? local_gmtoff(&tm) : 0;
  // The sign is printed separately, so the division works on a positive number. An offset of
  // -12600 gives 3 hours and 30 minutes, printed as GMT-0330.
  const long magnitude = offset < 0 ? -offset : offset;
  // The precision .19 drops asctime's year from the day part, and .4 drops the newline behind the
  // year.
  kb_snprintf(buf, size, "%.19s GMT%c%.2d%.2d %.4s", day, offset >= 0 ? '+' : '-', static_cast<int>(magnitude / 3600),
              static_cast<int>(magnitude % 3600 / 60), year);
  return buf;
}

int time_to_iso_utc(char *buf, size_t size, time_t t, int compact) {
  if (!buf || size == 0) return 0;
  if (is_forever(t)) return put_whole(buf, size, kForever, sizeof kForever - 1);
  struct tm tm;
  if (!kb_gmtime_r(t, &tm)) return put_whole(buf, size, "", 0);
  // Both layouts end in Z and are read back by iso_time_parse as UTC. The compact one is 16
  // characters, such as 20240305T140709Z.
  return iso_format(buf, size, compact ? "%Y%m%dT%H%M%SZ" : "%Y-%m-%dT%H:%M:%SZ", &tm);
}

int time_to_iso_local(char *buf, size_t size, time_t t, int compact) {
  if (!buf || size == 0) return 0;
  if (is_forever(t)) return put_whole(buf, size, kForever, sizeof kForever - 1);
  struct tm tm;
  if (!kb_localtime_r(t, &tm)) return put_whole(buf, size, "", 0);
  // Without a suffix the text means local time, so iso_time_parse gives the same moment back only
  // under the same time zone rules.
  return iso_format(buf, size, compact ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &tm);
}

int time_to_iso_offset(char *buf, size_t size, time_t t) {
  if (!buf || size == 0) return 0;
  if (is_forever(t)) return put_whole(buf, size, kForever, sizeof kForever - 1);
  struct tm local, utc;
  if (!kb_localtime_r(t, &local) || !kb_gmtime_r(t, &utc)) return put_whole(buf, size, "", 0);
  char text[128];
  size_t n = kb_strftime(text, sizeof text, "%Y-%m-%dT%T%z", &local);
  // A %z that gave a zone name in place of "+hhmm": write the offset from the
  // hour and minute fields of the local and UTC forms.
  if (n > 5 && text[n - 5] != '+' && text[n - 5] != '-' && n + 2 < sizeof text) {
    const char sign = local.tm_hour < utc.tm_hour ? '-' : '+';
    const int hours = local.tm_hour > utc.tm_hour ? local.tm_hour - utc.tm_hour : utc.tm_hour - local.tm_hour;
    const int minutes = local.tm_min > utc.tm_min ? local.tm_min - utc.tm_min : utc.tm_min - local.tm_min;
    // The five-character offset is written over a three-letter zone name, so the text grows by 2:
    // 19 characters plus "CET" make 22, and "+0100" makes 24.
    kb_snprintf(text + n - 3, sizeof text - (n - 3), "%c%02d%02d", sign, hours, minutes);
    n += 2;
  }
  return put_whole(buf, size, text, n);
}

// ---- Parsing -------------------------------------------------------------------

time_t iso_time_parse(const char *text) {
  if (!text) return 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long zone = 0;
  int sign = 0;  // 0: no zone suffix (local time)
  // sscanf does not count a literal, so six conversions alone would not prove that the Z was
  // there. %n is stored only after the Z has matched, and end stays -1 otherwise.
  int end = -1;
  // The seventh conversion proves that a zone was present. These forms come first because the form
  // without a zone would accept the same text and ignore its offset.
  if (sscanf(text, "%d-%d-%dT%d:%d:%d-%ld", &year, &month, &day, &hour, &minute, &second, &zone) == 7) {
    sign = -1;
  } else if (sscanf(text, "%d-%d-%dT%d:%d:%d+%ld", &year, &month, &day, &hour, &minute, &second, &zone) == 7) {
    sign = 1;
  } else if ((sscanf(text, "%04d%02d%02dT%02d%02d%02dZ%n", &year, &month, &day, &hour, &minute, &second, &end) == 6 &&
              end > 0) ||
             (sscanf(text, "%04d-%02d-%02dT%02d:%02d:%02dZ%n", &year, &month, &day, &hour, &minute, &second, &end) ==
                  6 &&
              end > 0)) {
    // "Z" is the zone +0000.
    sign = 1;
    zone = 0;
  } else if (sscanf(text, "%04d%02d%02dT%02d%02d%02d", &year, &month, &day, &hour, &minute, &second) != 6 &&
             sscanf(text, "%04d-%02d-%02dT%02d:%02d:%02d", &year, &month, &day, &hour, &minute, &second) != 6) {
    return 0;
  }
  // A zone is hhmm; fields far outside their ranges would overflow the
  // struct tm arithmetic.
  if (zone < 0 || zone > 9999) return 0;
  if (year < INT_MIN + 1900 || month < INT_MIN + 1) return 0;

  struct tm tm;
  memset(&tm, 0, sizeof tm);
  // Fields beyond their calendar range are not refused here; mktime and timegm carry them over, so
  // month 13 becomes January of the next year.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  if (sign == 0) {
    // A negative tm_isdst lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return kb_mktime(&tm);
  }
  // timegm reads the fields as if they were UTC; the zone is taken off afterwards, without the
  // local time zone playing any part.
  const time_t fields = timegm(&tm);
  if (fields == -1) return -1;
  // For 14:07:09+0130 zone is 130, which splits into 1 hour and 30 minutes, or 5400 seconds;
  // subtracting gives 12:37:09 UTC. A zone of -0500 makes the offset negative and moves the result
  // 5 hours later.
  const time_t offset = sign * ((zone / 100) * 3600 + (zone % 100) * 60);
  return fields - offset;
}

int locale_tm_valid(const struct tm *tm) {
  if (!tm) return 0;
  // The day is not compared with the month, so 30 February passes and mktime in locale_date_parse
  // turns it into 1 or 2 March. Years before 1900 and a second of 60 are refused.
  if (tm->tm_year >= 0 && tm->tm_mon >= 0 && tm->tm_mon <= 11 && tm->tm_mday >= 1 && tm->tm_mday <= 31 &&
      tm->tm_hour >= 0 && tm->tm_hour <= 23 && tm->tm_min >= 0 && tm->tm_min <= 59 && tm->tm_sec >= 0 &&
      tm->tm_sec <= 59)
    return 1;
  DPRINTF(7,
          "locale date/time specified is not valid: tm_sec = %d, tm_min = %d, tm_hour = %d, "
          "tm_mday = %d, tm_mon = %d, tm_year = %d\n",
          tm->tm_sec, tm->tm_min, tm->tm_hour, tm->tm_mday, tm->tm_mon, tm->tm_year);
  return 0;
}

time_t locale_date_parse(const char *text, int end_of_day) {
  if (!text || !*text) return -1;
  const size_t length = strnlen(text, 600);
  // The text and its terminator must fit in the 600 bytes of plain, so 599 characters is the
  // longest input accepted.
  if (length >= 600) return -1;

  // A bare date becomes 00:00:00 or, with end_of_day, 23:59:59. If only the seconds are missing,
  // 14:07 becomes 14:07:00 or 14:07:59.
  const int default_hour = end_of_day ? 23 : 0;
  const int default_min = end_of_day ? 59 : 0;
  const int default_sec = end_of_day ? 59 : 0;

  char plain[600];
  memcpy(plain, text, length + 1);
  const char *start = plain;
  while (*start && kb_isspace(static_cast<unsigned char>(*start))) ++start;
  // One byte larger than plain, to hold the same text behind a single leading blank for the forms
  // marked with_blank.
  char blank[601];
  blank[0] = ' ';
  kb_strlcpy(blank + 1, start, sizeof blank - 1);

  struct tm now;
  if (!kb_localtime_r(kb_time(nullptr), &now)) memset(&now, 0, sizeof now);

  enum : unsigned { kYear = 1, kSec = 2, kHourMinSec = 4 };
  struct Form {
    const char *format;
    bool with_blank;
    unsigned fill;
  };
  // Fuller forms stand before shorter ones because a match is not checked for unread text: "%x"
  // placed ahead of "%x %H:%M" could accept a dated time and lose the hour.
  static const Form forms[] = {
      {"%c", false, 0},
      {"%x %H:%M:%S", false, 0},
      {"%b %d %Y %H:%M:%S", true, 0},
      {"%x %H:%M", false, kSec},
      {"%b %d %Y %H:%M", true, kSec},
      {"%b %d %H:%M:%S", true, kYear},
      {"%b %d %H:%M", true, kYear | kSec},
      {"%b %d %Y", true, kHourMinSec},
      {"%x", false, kHourMinSec},
      {"%b %d", true, kYear | kHourMinSec},
  };

  // One struct for every attempt: fields a form does not parse keep what
  // earlier attempts left in them.
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  for (const Form &form : forms) {
    bool matched = kb_strptime(start, form.format, &tm) != nullptr;
    if (!matched && form.with_blank) matched = kb_strptime(blank, form.format, &tm) != nullptr;
    if (matched) {
      // Parts that the form does not contain are set explicitly, since the shared struct may hold
      // leftovers from a failed attempt.
      if (form.fill & kYear) tm.tm_year = now.tm_year;
      if (form.fill & kSec) tm.tm_sec = default_sec;
      if (form.fill & kHourMinSec) {
        tm.tm_hour = default_hour;
        tm.tm_min = default_min;
        tm.tm_sec = default_sec;
      }
      // A form that matches but leaves fields out of range is not final; the loop goes on to the
      // next form.
      if (locale_tm_valid(&tm)) {
        tm.tm_isdst = -1;
        // This is plain mktime, not kb_mktime, so dates before 1970 come back as negative times.
        return mktime(&tm);
      }
    }
    DPRINTF(7, "locale date/time specified (%s) not valid when parsed in as '%s' format\n", text, form.format);
  }
  return -1;
}

char *time_format_label(char *buf, size_t size, int locale_flag) {
  static thread_local char own[600];
  const Target out = target(buf, size, own, sizeof own);
  if (out.size == 0) return out.buf;
  const char *label = locale_flag ? "locale format" : "qdx_getdate format";
  // Two parentheses and the terminator make the 3. "locale format" has 13 characters and needs 16
  // bytes; a smaller buffer gets an empty text, not a cut label.
  if (out.size < strlen(label) + 3) {
    out.buf[0] = '\0';
    return out.buf;
  }
  kb_snprintf(out.buf, out.size, "(%s)", label);
  return out.buf;
}

int kb_is_digits(const char *text) {
  // Null gives 0 but an empty text gives 1, so callers that need a number must check for emptiness
  // themselves. A sign or a blank also gives 0.
  if (!text) return 0;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return 0;
  return 1;
}
