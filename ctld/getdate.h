// Date expressions: free-form texts such as "tomorrow", "next week",
// "12:30", "3/15/2025", "first monday every month" or "2 hours ago" turned
// into time values (seconds since the epoch) relative to a base time.
// Failures give -1; "forever" gives the largest signed 64-bit value; a
// result more than 2^32 - 86401 seconds after the base is a failure.
// Callable from any thread: one process-wide mutex serialises whole calls.
#pragma once

#include <cstddef>
#include <ctime>

// Item flags (out value of qdx_getdate).
enum : int {
  QDX_DATE_HAS_DATE = 0x1,
  QDX_DATE_HAS_WEEKDAY = 0x2,
  QDX_DATE_HAS_EVERY = 0x4,
  QDX_DATE_HAS_RELATIVE = 0x8,
  QDX_DATE_HAS_TIME = 0x10,
  QDX_DATE_HAS_ZONE = 0x20,
};

// The time `text` denotes from `base`. *has_time (optional) receives the
// number of times of day seen, *item_flags (optional) the item flags.
time_t qdx_getdate(const char *text, time_t base, int *has_time, int *item_flags);
// From the current time.
time_t qdx_getdate_now(const char *text);
// Leading white space skipped; -1 for NULL or nothing left.
time_t qdx_getdate_trimmed(const char *text);
// From `base` (two equal entry points).
time_t qdx_getdate_at(const char *text, time_t base);
time_t qdx_getdate_base(const char *text, time_t base);
time_t qdx_getdate_flags(const char *text, time_t base, int *item_flags);
// From now; a date more than a day in the past without a time of day means
// the end of that day.
time_t qdx_getdate_eod(const char *text);
// Leading white space skipped; -1 for nothing left; else qdx_getdate_eod.
time_t qdx_getdate_eod_trimmed(const char *text);
// "l <text>" hands the text to the locale's date parser (*locale_flag 1);
// anything else is qdx_getdate_eod (end_of_day set) or qdx_getdate_now.
time_t qdx_getdate_user(const char *text, int end_of_day, int *locale_flag);
// The decimal text of t in buf (size bytes, cut to fit); buf.
char *qdx_time_text(time_t t, char *buf, size_t size);
