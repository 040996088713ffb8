// Time values, conversions and time texts.
//
// Times are seconds since the epoch in 64-bit time_t. 2147483647 and
// INT64_MAX both mean "forever" and every time text writes "forever" for
// them (unless said otherwise). Texts taking (buffer, size) use a static
// buffer of the function's own when the buffer is NULL; such a buffer is
// shared by all threads and overwritten by the next call.
//
// Implemented in liblocal/msg/timetext.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

inline constexpr time_t KB_TIME_FOREVER32 = 2147483647;  // "forever", 32-bit form
inline constexpr time_t KB_TIME_FOREVER = INT64_MAX;     // "forever", 64-bit form
inline constexpr time_t KB_TIME_FAR = 5748491471;        // 2152-02-29 11:11:11 UTC
inline constexpr time_t KB_TIME_NONE = -1;               // no time

// ---- Current time and conversions ----------------------------------------------

// The current time, never 2147483647 (2147483646 is given for that second);
// also stored through `out` when it is not NULL.
time_t kb_time(time_t *out);
struct tm *kb_localtime_r(time_t t, struct tm *tm);
struct tm *kb_gmtime_r(time_t t, struct tm *tm);
char *kb_asctime_r(const struct tm *tm, char *buf);  // buf of at least 26 bytes
char *kb_ctime_r(time_t t, char *buf);               // buf of at least 26 bytes
// mktime; on a negative result every field of *tm is restored and -1 given.
time_t kb_mktime(struct tm *tm);

// Process-wide cached "now": taken with kb_time on the first call after start
// or reset, then returned unchanged.
time_t kb_time_cached(void);
void kb_time_cached_reset(void);

// The last second of the local day of `t`; forever (64-bit) and times without
// a local form unchanged.
time_t kb_end_of_day(time_t t);
// kb_end_of_day of `t` when it is not forever and lies more than 86399 s after
// now; else `t`.
time_t kb_time_round_eod(time_t t);

int kb_time_is_forever(time_t t);  // 1 for 2147483647 or INT64_MAX
int kb_time_is_far(time_t t);      // 1 for KB_TIME_FAR

// 32-bit relative codes: -1 forever, -2 and -3 the far time, else an offset
// (taken as unsigned 32-bit) from a base time.
int kb_time32_forever(void);  // -1
int kb_time32_far(void);      // -3
int kb_time32_is_forever(int code);
int kb_time32_is_far(int code);
// 0 for 0 or INT64_MAX; else 1 when `t` lies more than 4294967295 s after now.
int kb_time_beyond_32(time_t t);
int kb_time_to_delta32(time_t t, time_t base);
time_t kb_delta32_to_time(int code, time_t base);
// -1 for a negative time, the time below 2147483647, else 2147483647.
time_t kb_time_clamp32(time_t t);
// -1, 0 or 1, with 2147483647 taken as INT64_MAX on both sides.
int kb_time_cmp(time_t a, time_t b);

// end - start with a borrow of 1000000 microseconds; as microseconds.
void kb_timeval_sub(const struct timeval *start, const struct timeval *end, struct timeval *diff);
int64_t kb_timeval_diff_us(const struct timeval *start, const struct timeval *end);
int kb_gettimeofday(struct timeval *tv, void *zone);
int kb_gettimeofday2(struct timeval *tv, void *zone);
void kb_gettimeofday_void(struct timeval *tv, void *zone);

// The zone abbreviation of the local time now ("" when unknown).
const char *local_zone_name(void);
// Seconds east of UTC of *tm, or of the local time now for NULL.
long local_gmtoff(const struct tm *tm);

// ---- Time texts (UTF-8) --------------------------------------------------------

char *time_text_date(time_t t, char *buf, size_t size);       // "%2d/%2.2d/%2.2d" m/d/yy; static 20
char *time_text_date_time(time_t t, char *buf, size_t size);  // m/d/yy h:mm:ss; static 40
char *time_text_day_time(time_t t, char *buf, size_t size);   // "%a %X"; static 600
char *time_text_locale(time_t t, char *buf, size_t size);     // "%x %X"; static 600
char *time_text_locale_alt(time_t t, char *buf, size_t size);
// "%x %H:%M" into buf (required); the length, 0 with an empty text when
// formatting gives nothing.
int time_text_locale_hm(time_t t, char *buf, size_t size);
char *time_text_mdy(time_t t, char *buf, size_t size);          // "%m/%d/%y %H:%M:%S"; static 601
char *time_text_file_stamp(time_t t, char *buf, size_t size);   // "%Y_%m_%d.%H_%M_%S"; static 600
char *time_text_locale_date(time_t t, char *buf, size_t size);  // "%x"; static 600
char *time_text_locale_time(time_t t, char *buf, size_t size);  // "%X"; static 600
// "%c" into buf (required); an empty text when formatting gives nothing.
char *time_text_c(time_t t, char *buf, size_t size);
char *time_text_c2(time_t t, char *buf, size_t size);
// The first 24 characters of ctime_r (no newline) into buf (required).
char *kb_ctime_text(time_t t, char *buf, size_t size);
// "Www Mmm dd hh:mm:ss GMT+hhmm yyyy" of the local time.
char *i18n_gmt_ctime(time_t t, char *buf, size_t size);

// ISO-8601 writers: the length written, 0 on failure.
int time_to_iso_utc(char *buf, size_t size, time_t t, int compact);    // ...Z
int time_to_iso_local(char *buf, size_t size, time_t t, int compact);  // local, no zone
int time_to_iso_offset(char *buf, size_t size, time_t t);              // local with +hhmm

// ---- Parsing -------------------------------------------------------------------

// An ISO-8601 date and time ("YYYY-MM-DDTHH:MM:SS" or "YYYYMMDDTHHMMSS",
// optionally followed by "Z" or "+hhmm"/"-hhmm"); 0 when no form matches.
// Texts with a zone give that instant; texts without one are local time.
time_t iso_time_parse(const char *text);
// A date typed in the locale's forms; the default time of day is 23:59:59
// with end_of_day, 00:00:00 without. -1 when no form fits.
time_t locale_date_parse(const char *text, int end_of_day);
// 1 when the fields lie in their ranges (year 1900 or later), else 0.
int locale_tm_valid(const struct tm *tm);
// "(locale format)" or "(qdx_getdate format)"; empty when it does not fit.
char *time_format_label(char *buf, size_t size, int locale_flag);
// 1 when every character is a decimal digit (an empty text gives 1).
int kb_is_digits(const char *text);

// Seams for tests: the clock behind kb_time and the message language behind
// i18n_gmt_ctime. Each setter returns the previous one; NULL restores the
// default (time(), the catalog's language).
namespace kbtime_test {
using ClockFn = time_t (*)(void);
ClockFn set_clock(ClockFn clock);
using LanguageFn = const char *(*)(void);
LanguageFn set_language(LanguageFn language);
}  // namespace kbtime_test
