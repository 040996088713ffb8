/*
 * Exercises the time helpers from kbtime.h: conversion between time_t and 32-bit codes, end-of-day
 * rounding, the text writers, and the ISO and locale parsers. Tests run under a fixture that
 * starts them in zone UTC0 with the C time locale; some then switch zone, or install a fake clock
 * or message language through the kbtime_test hooks. Expected instants are mostly built with a
 * helper that ignores the local zone, so a zone error in the tested code cannot cancel itself out.
 * Zone, locale and hooks are process-wide state, which is why the fixture puts them back after
 * each test.
 */
#include <gtest/gtest.h>

#include <vector>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <string>

#include "kbtime.h"

namespace {

// The helpers read both this value and the 64-bit maximum as "forever", so many checks below come
// in pairs.
constexpr time_t kForever32 = 2147483647;
constexpr time_t kForever64 = INT64_MAX;
// Its year would be about 292 billion, far more than the int tm_year can hold, so conversion to a
// struct tm fails.
constexpr time_t kNoLocal = INT64_MAX - 1;  // no local time exists for it

// Runs each test in a given time zone and the C time locale, restoring both.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because the setenv in use_zone may invalidate the pointer. had_tz_
    // records that the variable existed, since an unset TZ and an empty one mean different zones.
    if (const char *tz = getenv("TZ")) {
      had_tz_ = true;
      old_tz_ = tz;
    }
    // A null locale only queries. The name must be copied before the next setlocale call, which
    // may overwrite the returned string.
    old_locale_ = setlocale(LC_TIME, nullptr);
    setlocale(LC_TIME, "C");
    use_zone("UTC0");
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library must reread TZ after the environment changed, or later tests would keep this
    // test's zone.
    tzset();
    setlocale(LC_TIME, old_locale_.c_str());
    // Hooks are cleared here as well as in some tests, because a failed ASSERT leaves a test body
    // early.
    kbtime_test::set_clock(nullptr);
    kbtime_test::set_language(nullptr);
  }
  static void use_zone(const char *tz) {
    // In the POSIX form the sign is reversed: "IST-5:30" lies east of Greenwich and prints as
    // +0530.
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
  std::string old_locale_;
};

// Takes ordinary calendar numbers, so 2026 and 6 become tm_year 126 and tm_mon 5. timegm ignores
// TZ, which keeps expected values independent of the zone a test has selected.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

// fake_clock reads this at each call, so a test moves time by assigning it, without installing the
// hook again.
time_t g_fake_now = 0;
time_t fake_clock() { return g_fake_now; }
const char *german() { return "de"; }

using TextFn = char *(*)(time_t, char *, size_t);

}  // namespace

// A clock standing exactly on 2147483647 would read as "forever", so kb_time reports 2147483646,
// both as its result and through the pointer. The seconds on either side come back unchanged.
TEST_F(TimeTest, KbTimeNeverSaysForever) {
  kbtime_test::set_clock(fake_clock);
  time_t out = 0;
  g_fake_now = kForever32;
  EXPECT_EQ(kForever32 - 1, kb_time(&out));
  EXPECT_EQ(kForever32 - 1, out);
  g_fake_now = kForever32 - 1;
  EXPECT_EQ(kForever32 - 1, kb_time(nullptr));
  g_fake_now = kForever32 + 1;
  EXPECT_EQ(kForever32 + 1, kb_time(nullptr));
  kbtime_test::set_clock(nullptr);
  // The real time is taken first, so the later kb_time reading should be equal or greater.
  const time_t real = time(nullptr);
  EXPECT_LE(real, kb_time(nullptr));
}

TEST_F(TimeTest, CachedNowHoldsUntilReset) {
  kbtime_test::set_clock(fake_clock);
  // Drops a value that an earlier test in the same process may have cached. The reset at the end
  // likewise keeps the fake 2000 from reaching later tests.
  kb_time_cached_reset();
  g_fake_now = 1000;
  EXPECT_EQ(1000, kb_time_cached());
  g_fake_now = 2000;
  EXPECT_EQ(1000, kb_time_cached());
  kb_time_cached_reset();
  EXPECT_EQ(2000, kb_time_cached());
  kb_time_cached_reset();
}

TEST_F(TimeTest, SentinelsAndRelativeCodes) {
  EXPECT_EQ(1, kb_time_is_forever(kForever32));
  EXPECT_EQ(1, kb_time_is_forever(kForever64));
  EXPECT_EQ(0, kb_time_is_forever(kForever32 - 1));
  EXPECT_EQ(1, kb_time_is_far(5748491471));
  // In 32-bit codes -1 is forever and -3 is far. The code -2 is not recognised as far by
  // kb_time32_is_far, although kb_delta32_to_time below turns both -2 and -3 into the far time.
  EXPECT_EQ(-1, kb_time32_forever());
  EXPECT_EQ(-3, kb_time32_far());
  EXPECT_EQ(1, kb_time32_is_forever(-1));
  EXPECT_EQ(0, kb_time32_is_forever(-3));
  EXPECT_EQ(1, kb_time32_is_far(-3));
  EXPECT_EQ(0, kb_time32_is_far(-2));

  // Codes are offsets from this base. One second before it gives -2, since -1 already means
  // forever. An offset of 4294967296 is 2^32, whose low 32 bits are 0, so it cannot be told from
  // the base itself.
  const time_t base = 1700000000;
  struct {
    time_t t;
    int code;
  } to_code[] = {
      {base + 10, 10},  {base, 0},        {base - 1, -2},         {base - 2, -2},
      {kForever32, -1}, {kForever64, -1}, {base + 4294967296, 0},
  };
  for (const auto &c : to_code) EXPECT_EQ(c.code, kb_time_to_delta32(c.t, base)) << c.t;

  // The reverse direction. A forever base stays forever, and a base one second below it gives the
  // far time. Code -5 counts as 4294967291 seconds. When base plus code lands exactly on
  // 2147483647, the result is one second less, so that a finite time does not turn into forever.
  struct {
    int code;
    time_t base;
    time_t t;
  } to_time[] = {
      {-1, base, kForever64},
      {5, kForever32, kForever64},
      {-2, base, 5748491471},
      {-3, base, 5748491471},
      {5, kForever32 - 1, 5748491471},
      {10, base, base + 10},
      {-5, base, base + 4294967291},  // the code is unsigned
      {static_cast<int>(kForever32 - base), base, kForever32 - 1},
      {100, INT64_MAX - 5, kForever64},  // would overflow
  };
  for (const auto &c : to_time) EXPECT_EQ(c.t, kb_delta32_to_time(c.code, c.base)) << c.code;

  EXPECT_EQ(-1, kb_time_clamp32(-5));
  EXPECT_EQ(0, kb_time_clamp32(0));
  EXPECT_EQ(kForever32 - 1, kb_time_clamp32(kForever32 - 1));
  EXPECT_EQ(kForever32, kb_time_clamp32(kForever32 + 100));

  // The two forever values compare equal, and the 32-bit one ranks above kForever64 - 1 although
  // it is the smaller number.
  EXPECT_EQ(0, kb_time_cmp(kForever32, kForever64));
  EXPECT_EQ(1, kb_time_cmp(kForever32, kForever64 - 1));
  EXPECT_EQ(-1, kb_time_cmp(5, 6));
  EXPECT_EQ(1, kb_time_cmp(6, 5));

  kbtime_test::set_clock(fake_clock);
  g_fake_now = base;
  // Zero and forever are exempt. Otherwise the limit is the distance from now: 4294967295 seconds
  // still fits an unsigned 32-bit offset, one more does not.
  EXPECT_EQ(0, kb_time_beyond_32(0));
  EXPECT_EQ(0, kb_time_beyond_32(kForever64));
  EXPECT_EQ(0, kb_time_beyond_32(base + 4294967295));
  EXPECT_EQ(1, kb_time_beyond_32(base + 4294967296));

  // From 10.9 s to 12.1 s is 1.2 s. The microseconds, 100000 - 900000, go negative, so a second is
  // borrowed: 2 - 1 = 1 s and 200000 us. The start is the first argument, and swapping the two
  // makes the microsecond difference negative.
  struct timeval start = {10, 900000}, end = {12, 100000}, diff = {};
  kb_timeval_sub(&start, &end, &diff);
  EXPECT_EQ(1, diff.tv_sec);
  EXPECT_EQ(200000, diff.tv_usec);
  EXPECT_EQ(1200000, kb_timeval_diff_us(&start, &end));
  EXPECT_EQ(-1200000, kb_timeval_diff_us(&end, &start));
}

// 23:59:58 on 31 December 1969 is -2 in UTC, a valid result for plain mktime, so the -1 here shows
// that kb_mktime refuses times before 1970.
TEST_F(TimeTest, MktimeRestoresTheStructOnFailure) {
  struct tm tm = {};
  tm.tm_year = 69;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 58;
  tm.tm_wday = 99;  // mktime would set it
  tm.tm_isdst = 0;
  const struct tm before = tm;
  EXPECT_EQ(-1, kb_mktime(&tm));
  // Field by field: a struct copy need not carry its padding bytes.
  const auto fields = [](const struct tm &t) {
    return std::vector<long>{t.tm_sec,  t.tm_min,  t.tm_hour, t.tm_mday,  t.tm_mon,
                             t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst, t.tm_gmtoff};
  };
  EXPECT_EQ(fields(before), fields(tm));
  EXPECT_EQ(before.tm_zone, tm.tm_zone);
  // One second after the epoch is accepted, and now the normalised struct is kept: weekday 99
  // becomes 4, Thursday.
  tm.tm_year = 70;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 1;
  EXPECT_EQ(1, kb_mktime(&tm));
  EXPECT_EQ(4, tm.tm_wday);
}

// The end of day has to come from calendar fields, not from midnight plus 86399 seconds. On the
// 23-hour day of 8 March 2026 that sum would give 00:59:59 EDT on the 9th. Times without a usable
// local form come back unchanged.
TEST_F(TimeTest, EndOfDay) {
  use_zone("America/New_York");
  kbtime_test::set_clock(fake_clock);
  const time_t morning = utc(2026, 6, 10, 14, 15, 0);  // 10:15 EDT
  const time_t last = utc(2026, 6, 11, 3, 59, 59);     // 23:59:59 EDT
  EXPECT_EQ(last, kb_end_of_day(morning));
  EXPECT_EQ(last, kb_end_of_day(last));
  EXPECT_EQ(kForever64, kb_end_of_day(kForever64));
  EXPECT_EQ(kNoLocal, kb_end_of_day(kNoLocal));
  // On the day clocks go forward, 10:15 EDT still ends at 23:59:59 EDT.
  EXPECT_EQ(utc(2026, 3, 9, 3, 59, 59), kb_end_of_day(utc(2026, 3, 8, 14, 15, 0)));

  // A time less than a day ahead of now is kept to the second; one two days ahead moves to the end
  // of its own local day.
  g_fake_now = morning;
  EXPECT_EQ(morning + 86399, kb_time_round_eod(morning + 86399));
  const time_t later = morning + 2 * 86400;
  EXPECT_EQ(kb_end_of_day(later), kb_time_round_eod(later));
  EXPECT_EQ(kForever64, kb_time_round_eod(kForever64));
}

TEST_F(TimeTest, TextsAtTheEpoch) {
  struct Case {
    const char *name;
    TextFn fn;
    const char *expected;
  };
  const Case cases[] = {
      {"date", time_text_date, " 1/01/70"},
      {"date_time", time_text_date_time, " 1/01/70  0:00:00"},
      {"day_time", time_text_day_time, "Thu 00:00:00"},
      {"locale", time_text_locale, "01/01/70 00:00:00"},
      {"locale_alt", time_text_locale_alt, "01/01/70 00:00:00"},
      {"mdy", time_text_mdy, "01/01/70 00:00:00"},
      {"file_stamp", time_text_file_stamp, "1970_01_01.00_00_00"},
      {"locale_date", time_text_locale_date, "01/01/70"},
      {"locale_time", time_text_locale_time, "00:00:00"},
      {"c", time_text_c, "Thu Jan  1 00:00:00 1970"},
      {"c2", time_text_c2, "Thu Jan  1 00:00:00 1970"},
      {"ctime", kb_ctime_text, "Thu Jan  1 00:00:00 1970"},
      {"gmt_ctime", i18n_gmt_ctime, "Thu Jan  1 00:00:00 GMT+0000 1970"},
  };
  for (const Case &c : cases) {
    char buf[128];
    EXPECT_STREQ(c.expected, c.fn(0, buf, sizeof buf)) << c.name;
  }
  char buf[64];
  // Unlike the other writers here, this one returns the text's length: "01/01/70 00:00" has 14
  // characters.
  EXPECT_EQ(14, time_text_locale_hm(0, buf, sizeof buf));
  EXPECT_STREQ("01/01/70 00:00", buf);

  // A day in March: month padded with a blank, day and year with zeros.
  EXPECT_STREQ(" 3/05/26", time_text_date(utc(2026, 3, 5, 12, 0, 0), buf, sizeof buf));
  EXPECT_STREQ("12/31/99 23:59:59", time_text_date_time(utc(1999, 12, 31, 23, 59, 59), buf, sizeof buf));

  // The own buffers and cut texts.
  EXPECT_STREQ(" 1/01/70", time_text_date(0, nullptr, 0));
  EXPECT_STREQ("01/01/70 00:00:00", time_text_locale(0, nullptr, 0));
  // Room for five characters and the terminator, so " 1/01/70  0:00:00" is cut to " 1/01" and
  // stays terminated.
  char small[6];
  EXPECT_STREQ(" 1/01", time_text_date_time(0, small, sizeof small));
  EXPECT_STREQ("fore", kb_ctime_text(kForever32, small, 5));
}

TEST_F(TimeTest, TextsOfForeverAndOfTimesWithoutLocalForm) {
  struct Case {
    const char *name;
    TextFn fn;
    const char *no_local;
  };
  const Case cases[] = {
      {"date", time_text_date, " no date"},
      {"date_time", time_text_date_time, "-----no time-----"},
      {"locale", time_text_locale, "-----no time-----"},
      {"mdy", time_text_mdy, "no-time"},
      {"file_stamp", time_text_file_stamp, "-----no time-----"},
      {"locale_date", time_text_locale_date, "no date"},
      {"locale_time", time_text_locale_time, "no time"},
      {"c", time_text_c, ""},
      {"ctime", kb_ctime_text, ""},
      {"gmt_ctime", i18n_gmt_ctime, "bad"},
  };
  for (const Case &c : cases) {
    char buf[128];
    EXPECT_STREQ("forever", c.fn(kForever32, buf, sizeof buf)) << c.name;
    EXPECT_STREQ("forever", c.fn(kForever64, buf, sizeof buf)) << c.name;
    EXPECT_STREQ(c.no_local, c.fn(kNoLocal, buf, sizeof buf)) << c.name;
  }
  char buf[64];
  EXPECT_EQ(7, time_text_locale_hm(kForever32, buf, sizeof buf));
  EXPECT_STREQ("forever", buf);
  // 17 is the length of "-----no time-----", so the placeholder is counted like a normal text.
  EXPECT_EQ(17, time_text_locale_hm(kNoLocal, buf, sizeof buf));
  // The day-and-time text has no forever form.
  EXPECT_STREQ("Tue 03:14:07", time_text_day_time(kForever32, buf, sizeof buf));
  // -1 is a real second, the last one of 1969, yet it gives "bad" here; under another message
  // language the same value is formatted normally.
  EXPECT_STREQ("bad", i18n_gmt_ctime(-1, buf, sizeof buf));
}

TEST_F(TimeTest, GmtCtimeInOtherLanguagesAndZones) {
  use_zone("America/New_York");
  char buf[128];
  EXPECT_STREQ("Wed Dec 31 19:00:00 GMT-0500 1969", i18n_gmt_ctime(0, buf, sizeof buf));
  EXPECT_STREQ("Wed Jul  1 12:00:00 GMT-0400 2026", i18n_gmt_ctime(utc(2026, 7, 1, 16, 0, 0), buf, sizeof buf));
  use_zone("IST-5:30");
  EXPECT_STREQ("Thu Jan  1 05:30:00 GMT+0530 1970", i18n_gmt_ctime(0, buf, sizeof buf));

  // Another message language formats through strftime and has no "bad".
  kbtime_test::set_language(german);
  use_zone("UTC0");
  EXPECT_STREQ("Thu Jan  1 00:00:00 GMT+0000 1970", i18n_gmt_ctime(0, buf, sizeof buf));
  EXPECT_STREQ("Wed Dec 31 23:59:59 GMT+0000 1969", i18n_gmt_ctime(-1, buf, sizeof buf));
  EXPECT_STREQ("forever", i18n_gmt_ctime(kForever64, buf, sizeof buf));
}

// 02:00 to 02:59 does not exist on this day in New York, so adding one second to 01:59:59 must
// print 03:00:00 and move the offset from -0500 to -0400.
TEST_F(TimeTest, TextsAcrossDaylightSavingChange) {
  use_zone("America/New_York");
  const time_t before = utc(2026, 3, 8, 6, 59, 59);  // 01:59:59 EST
  char buf[64];
  EXPECT_STREQ(" 3/08/26  1:59:59", time_text_date_time(before, buf, sizeof buf));
  EXPECT_STREQ(" 3/08/26  3:00:00", time_text_date_time(before + 1, buf, sizeof buf));
  EXPECT_EQ(24, time_to_iso_offset(buf, sizeof buf, before));
  EXPECT_STREQ("2026-03-08T01:59:59-0500", buf);
  time_to_iso_offset(buf, sizeof buf, before + 1);
  EXPECT_STREQ("2026-03-08T03:00:00-0400", buf);
  EXPECT_STREQ("2026_03_08.03_00_00", time_text_file_stamp(before + 1, buf, sizeof buf));

  struct tm tm;
  ASSERT_NE(nullptr, kb_localtime_r(before, &tm));
  // The offset is in seconds east of UTC, hence negative for New York.
  EXPECT_EQ(-5 * 3600, local_gmtoff(&tm));
  ASSERT_NE(nullptr, kb_localtime_r(before + 1, &tm));
  EXPECT_EQ(-4 * 3600, local_gmtoff(&tm));
  const std::string zone = local_zone_name();
  EXPECT_TRUE(zone == "EST" || zone == "EDT") << zone;
}

TEST_F(TimeTest, IsoWritersAndParserRoundTrip) {
  const char *zones[] = {"UTC0", "America/New_York", "IST-5:30"};
  // Includes the first second after New York's spring change, a summer time, the last second below
  // forever and one time before 1970. None falls in the repeated autumn hour, where a local text
  // without an offset would fit two instants.
  const time_t times[] = {
      0, 86399, utc(2026, 3, 8, 7, 0, 0), utc(2026, 7, 1, 16, 0, 0), kForever32 - 1, utc(1969, 7, 20, 20, 17, 40)};
  for (const char *z : zones) {
    use_zone(z);
    for (time_t t : times) {
      char buf[64];
      // The last argument selects the compact form without dashes and colons: 16 characters
      // instead of 20. The returned length excludes the terminator.
      ASSERT_EQ(20, time_to_iso_utc(buf, sizeof buf, t, 0));
      EXPECT_EQ(t, iso_time_parse(buf)) << z << " " << buf;
      ASSERT_EQ(16, time_to_iso_utc(buf, sizeof buf, t, 1));
      EXPECT_EQ(t, iso_time_parse(buf)) << z << " " << buf;
      ASSERT_EQ(24, time_to_iso_offset(buf, sizeof buf, t));
      EXPECT_EQ(t, iso_time_parse(buf)) << z << " " << buf;
      if (t >= 0) {  // local forms go through mktime, which refuses times before 1970
        ASSERT_EQ(19, time_to_iso_local(buf, sizeof buf, t, 0));
        EXPECT_EQ(t, iso_time_parse(buf)) << z << " " << buf;
        ASSERT_EQ(15, time_to_iso_local(buf, sizeof buf, t, 1));
        EXPECT_EQ(t, iso_time_parse(buf)) << z << " " << buf;
      }
    }
  }

  use_zone("America/New_York");
  char buf[64];
  EXPECT_EQ(20, time_to_iso_utc(buf, sizeof buf, 0, 0));
  EXPECT_STREQ("1970-01-01T00:00:00Z", buf);
  time_to_iso_utc(buf, sizeof buf, 0, 1);
  EXPECT_STREQ("19700101T000000Z", buf);
  time_to_iso_local(buf, sizeof buf, 0, 0);
  EXPECT_STREQ("1969-12-31T19:00:00", buf);
  // The ISO writer returns 0 when the buffer is too small, where the text writers above cut their
  // text.
  EXPECT_EQ(0, time_to_iso_utc(buf, 10, 0, 0));  // does not fit
  EXPECT_EQ(0, time_to_iso_utc(buf, sizeof buf, kNoLocal, 0));

  // Explicit zones, whatever the local one; a text without one is local.
  struct {
    const char *text;
    time_t t;
  } parses[] = {
      {"2024-01-02T03:04:05Z", utc(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05+0530", utc(2024, 1, 1, 21, 34, 5)},
      {"2024-01-02T03:04:05-0000", utc(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05-1000", utc(2024, 1, 2, 13, 4, 5)},
      {"20240102T030405Z", utc(2024, 1, 2, 3, 4, 5)},
      {"2026-07-01T12:00:00", utc(2026, 7, 1, 16, 0, 0)},  // EDT
      {"20260115T120000", utc(2026, 1, 15, 17, 0, 0)},     // EST
      {"", 0},
      {"garbage", 0},
      {"2024-01-02", 0},
      {"2024-01-02T03:04", 0},
      {"2024-01-02T03:04:05+123456", 0},
      {"2024-01-02T03:04:05+-5", 0},
  };
  // An offset is subtracted to reach UTC: 03:04:05+0530 is 21:34:05 the day before, and
  // 03:04:05-1000 is 13:04:05. Text without a zone uses the local offset of its own date, four
  // hours in July and five in January.
  for (const auto &p : parses) EXPECT_EQ(p.t, iso_time_parse(p.text)) << p.text;
  // 0 is the failure result and also the epoch itself, so a caller cannot tell the two apart by
  // the return value.
  EXPECT_EQ(0, iso_time_parse(nullptr));
  EXPECT_EQ(7, time_to_iso_utc(buf, sizeof buf, kForever64, 0));
  EXPECT_STREQ("forever", buf);
}

TEST_F(TimeTest, LocaleDateParse) {
  const time_t midnight = utc(2026, 3, 5, 0, 0, 0);
  EXPECT_EQ(midnight, locale_date_parse(" Mar 5 2026", 0));
  // With the second argument 1, missing parts are filled to the end of the period: a bare date
  // ends at 23:59:59, and 10:20 becomes 10:20:59. With 0 they become zero.
  EXPECT_EQ(midnight + 86399, locale_date_parse(" Mar 5 2026", 1));
  // Repeats the first call after one with the other flag, so fields carried over between calls
  // would show up.
  EXPECT_EQ(midnight, locale_date_parse(" Mar 5 2026", 0));

  EXPECT_EQ(utc(2026, 3, 5, 10, 20, 30), locale_date_parse("03/05/26 10:20:30", 0));
  EXPECT_EQ(utc(2026, 3, 5, 10, 20, 59), locale_date_parse("Mar 05 2026 10:20", 1));
  EXPECT_EQ(utc(2026, 3, 5, 23, 59, 59), locale_date_parse("03/05/26", 1));
  EXPECT_EQ(utc(2026, 3, 5, 10, 20, 30), locale_date_parse("Thu Mar  5 10:20:30 2026", 0));

  // Forms without a year take this year's.
  struct tm now;
  ASSERT_NE(nullptr, kb_localtime_r(time(nullptr), &now));
  EXPECT_EQ(utc(now.tm_year + 1900, 7, 4, 0, 0, 0), locale_date_parse("Jul 4", 0));
  EXPECT_EQ(utc(now.tm_year + 1900, 7, 4, 8, 30, 0), locale_date_parse("Jul 4 08:30", 0));

  EXPECT_EQ(-1, locale_date_parse(nullptr, 0));
  EXPECT_EQ(-1, locale_date_parse("", 0));
  EXPECT_EQ(-1, locale_date_parse("not a date", 0));
  EXPECT_EQ(-1, locale_date_parse("Mar 32 2026", 0));
  // 10 characters plus 590 blanks make 600, which is refused. With 599 the same text parses and
  // the trailing blanks are ignored.
  const std::string long_text = "Mar 5 2026" + std::string(590, ' ');
  EXPECT_EQ(-1, locale_date_parse(long_text.c_str(), 0));
  EXPECT_EQ(midnight, locale_date_parse(long_text.substr(0, 599).c_str(), 0));

  struct tm tm = {};
  tm.tm_year = 126;
  tm.tm_mday = 1;
  EXPECT_EQ(1, locale_tm_valid(&tm));
  struct {
    // Points into tm, so each case spoils a single field of an otherwise valid date.
    int *field;
    int bad;
  } invalid[] = {{&tm.tm_mday, 0},  {&tm.tm_mday, 32}, {&tm.tm_sec, 60}, {&tm.tm_min, 60},
                 {&tm.tm_hour, 24}, {&tm.tm_mon, 12},  {&tm.tm_year, -1}};
  for (const auto &c : invalid) {
    // The good value is put back after the check; otherwise later cases would fail because of an
    // earlier field and prove nothing about their own.
    const int saved = *c.field;
    *c.field = c.bad;
    EXPECT_EQ(0, locale_tm_valid(&tm)) << c.bad;
    *c.field = saved;
  }
  EXPECT_EQ(0, locale_tm_valid(nullptr));
}

TEST_F(TimeTest, FormatLabelAndDigits) {
  char buf[32];
  // The label has 15 characters and needs 16 bytes with its terminator. One byte less gives an
  // empty string, not a cut label.
  EXPECT_STREQ("(locale format)", time_format_label(buf, 16, 1));
  EXPECT_STREQ("", time_format_label(buf, 15, 1));
  EXPECT_STREQ("(qdx_getdate format)", time_format_label(buf, sizeof buf, 0));
  EXPECT_STREQ("(locale format)", time_format_label(nullptr, 0, 1));

  EXPECT_EQ(1, kb_is_digits("0123456789"));
  // An empty string passes because it holds no non-digit, so callers that need a number must check
  // for emptiness themselves.
  EXPECT_EQ(1, kb_is_digits(""));
  EXPECT_EQ(0, kb_is_digits("12a"));
  EXPECT_EQ(0, kb_is_digits("-1"));
  EXPECT_EQ(0, kb_is_digits(nullptr));
}
