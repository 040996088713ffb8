// Date expressions, inside view: the parse state that the lexer and the
// grammar fill and the evaluation reads, the front end's entry points and
// the evaluation's calendar steps. The state belongs to one qdx_getdate
// call; nothing of a parse lives in globals.
#pragma once

#include <ctime>

// Meridians of the parse state.
enum : int { DT_MERIDIAN_AM = 1, DT_MERIDIAN_PM = 2, DT_MERIDIAN_24 = 24 };
// DST modes: daylight time, standard time, decide from the local rules.
enum : int { DT_DST_DAYLIGHT = 1, DT_DST_STANDARD = 2, DT_DST_LOCAL = 3 };

struct qdx_date_state {
  const char *cursor;  // the lexer's position in the text
  int base_isdst;      // the base time was in daylight time

  // Items seen.
  long time_count, zone_count, date_count, day_count, rel_count, every_count;
  long day_word_count;  // "tomorrow", "yesterday", "today"

  long hour, minutes, seconds, meridian;
  long year, month, day;  // year as written; the base's full year until a date gives one
  long zone;              // minutes west of UTC
  int dst_mode;
  long rel_seconds, rel_months;
  long day_ordinal, day_number;  // which occurrence of which weekday (0 Sunday)
  time_t anchor;                 // a bare number above 2359, else the base
  long every_minutes, every_months;
  long last_rel_unit;  // unit of the last ordinal or month-relative item

  bool month_relative;   // a month-unit relative item was seen
  bool ordinal_given;    // an ordinal count was given
  bool ordinal_weekday;  // ... and it counts weekdays
  bool invalid;          // reject the expression after the parse
  bool last_day;         // move the result to the last day of its month
};

// Token and value of a word (letters and "."). Lower-cases a copy of at most
// 127 characters; a 3-letter word, or 4 letters ending in ".", also matches
// the months and weekdays by their first three letters.
int qdx_getdate_lookup(const char *word, long *value);
// The next token from st->cursor, its value in *value; 0 at the end.
int qdx_getdate_lex(long *value, qdx_date_state *st);
// Parses st->cursor into *st: 0 accepted, 1 not accepted, 2 when the parse
// stack would exceed 10000 entries.
int qdx_getdate_parse(qdx_date_state *st);

// Calendar steps of the evaluation; -1 means failure unless said otherwise.
// Seconds of the day for a time on the meridian (1 am, 2 pm, 24 the 24-hour
// clock).
long qdx_date_seconds_of_day(long hour, long minutes, long seconds, long meridian);
// The full year of a year as written: 0-99 in the current century, 100-1969
// plus 1900, later years as they are (negative years made positive).
long qdx_date_full_year(long year);
// Days of the month (1-12) in the full year.
int qdx_date_month_length(long month, long full_year);
// The time value of a calendar date and time in the zone (minutes west) and
// DST mode.
time_t qdx_date_to_time(long month, long day, long year, long hour, long minutes, long seconds, long meridian,
                        long zone, int dst_mode);
// target - start, corrected by the DST change between them: with whole_days
// the local time of day is kept.
time_t qdx_date_dst_offset(time_t target, time_t start, int whole_days);
// The offset that moves t by `months` months, the day of month cut to the
// target month's length.
time_t qdx_date_month_offset(const qdx_date_state *st, time_t t, long months);
// t moved to the last day of its month, same time of day.
time_t qdx_date_month_end(const qdx_date_state *st, time_t t);
// The offset from t to the ordinal-th weekday from t.
time_t qdx_date_weekday_offset(const qdx_date_state *st, long ordinal, long weekday, time_t t);
