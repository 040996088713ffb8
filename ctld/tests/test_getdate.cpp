// Date expressions: lexer words, grammar forms and their evaluation from a
// base time passed in, under TZ=UTC and TZ=America/New_York, with kb_time
// fixed at the base (the current century and the 2^32-second limit are
// taken from it).

#include <stdlib.h>
#include <time.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "getdate.h"
#include "getdate_state.h"
#include "getdate.tab.hpp"
#include "kbtime.h"
#include "test_times.h"
#include "testsupport.h"

namespace {

// Runs date text through qdx_getdate_at and its sibling entry points and compares the time_t that
// comes back with one built from calendar fields; text that must be refused is expected as -1. A
// test first constructs a Zone, which sets TZ and installs fixed_clock, and only then builds its
// rows, because local() depends on the zone in force. expect_cases moves g_now to the base of each
// row before its call; other tests set g_now themselves where the current time matters. The lexer
// and the word lookup are also called directly, so a wrong token shows up apart from a wrong
// evaluation.
time_t g_now;
// Reads g_now at the moment of the call, so a test can move the time after Zone has installed the
// clock.
time_t fixed_clock() { return g_now; }

// TZ and kb_time set for the scope.
class Zone {
 public:
  explicit Zone(const char *tz) : env_("TZ") {
    env_.set("TZ", tz);
    // Changing the variable is not enough: localtime_r need not reread TZ by itself, so the C
    // library is told to load the new zone here.
    tzset();
    prev_ = kbtime_test::set_clock(fixed_clock);
  }
  // The body runs before the members are destroyed: the clock goes back first, then env_ restores
  // TZ, then reload_ loads that zone again.
  ~Zone() { kbtime_test::set_clock(prev_); }

 private:
  // Must stay declared before env_. Members are destroyed in reverse order, so below env_ this
  // would call tzset() while TZ still held the test's zone, and later tests would inherit it.
  struct TzReload {
    ~TzReload() { tzset(); }  // runs after env_ has put TZ back
  } reload_;
  testsupport::ScopedEnv env_;
  kbtime_test::ClockFn prev_;
};

using ctld_test::local;
using ctld_test::utc;

// Gives the raw number and the local calendar time, so a failed comparison can be read without
// converting seconds by hand. The number alone decides equality, and -1 stays bare so that a
// refusal does not look like a moment in 1969.
std::string show(time_t t) {
  if (t == -1) return "-1";
  char buf[64];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::to_string(t) + " (" + buf + ")";
}

// One expression with its base and expected result; a want of -1 means that the text must be
// refused.
struct Case {
  const char *text;
  time_t base;
  time_t want;
};

void expect_cases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    // The current time follows the base, so a two-digit year is placed in the century of that
    // row's base.
    g_now = c.base;
    EXPECT_EQ(show(c.want), show(qdx_getdate_at(c.text, c.base))) << "text \"" << c.text << "\" base " << show(c.base);
  }
}

// Must be called while a Zone is alive. The expected values are wall-clock times of that zone,
// which lets the same rows serve both UTC and New York.
std::vector<Case> common_cases() {
  const time_t mon = local(2025, 3, 3, 14, 0, 0);  // a Monday
  // Day words drop the time of day: "tomorrow" at Monday 14:00 is 4 March 00:00. Month steps keep
  // it but stop at the end of a shorter month: 31 January plus "1 month" is 28 February in 2025
  // and 29 February in 2024. "first monday every month" asked on 10 March finds 3 March already
  // past and gives 7 April. The year 1969 becomes 1969 + 1900 = 3869 and is refused as too far
  // ahead, while 69 is placed in the base's century as 2069.
  return {
      {"tomorrow", mon, local(2025, 3, 4)},
      {"yesterday", mon, local(2025, 3, 2)},
      {"today", mon, local(2025, 3, 3)},
      {"12:30", local(2025, 3, 3, 10), local(2025, 3, 3, 12, 30)},
      {"12:30", local(2025, 3, 3, 13), local(2025, 3, 3, 12, 30)},  // not moved to the next day
      {"12:30:15", mon, local(2025, 3, 3, 12, 30, 15)},
      {"12:30 pm (lunch)", mon, local(2025, 3, 3, 12, 30)},
      {"12 am", mon, local(2025, 3, 3, 0, 0)},
      {"1030", mon, local(2025, 3, 3, 10, 30)},
      {"monday", mon, local(2025, 3, 10)},  // on a Monday: next week's
      {"friday", mon, local(2025, 3, 7)},
      {"Sep. 3", mon, local(2025, 9, 3)},
      {"sept 3", mon, local(2025, 9, 3)},
      {"3 March", mon, local(2025, 3, 3)},
      {"march 3rd", mon, -1},  // "rd" is no word of the tables: a syntax error
      {"march third, 2026", mon, local(2026, 3, 3)},
      {"3/15/2025 8:00 pm", mon, local(2025, 3, 15, 20, 0)},
      {"1/31/2025 10:00", mon, local(2025, 1, 31, 10)},
      {"1 month", local(2025, 1, 31, 10), local(2025, 2, 28, 10)},
      {"1 month", local(2024, 1, 31, 10), local(2024, 2, 29, 10)},
      {"next year", local(2024, 2, 29, 9), local(2025, 2, 28, 9)},
      {"last day every month", mon, local(2025, 3, 31)},
      {"last day every month", local(2024, 2, 10, 8), local(2024, 2, 29)},
      {"last day every month", local(2025, 2, 10, 8), local(2025, 2, 28)},
      {"first monday every month", local(2025, 3, 10, 9), local(2025, 4, 7)},
      {"first monday every month", local(2025, 3, 1, 9), local(2025, 3, 3)},
      {"3/15/2025 4/1/2025", mon, -1},  // two dates
      {"12:00 13:00", mon, -1},         // two times
      {"monday tuesday", mon, -1},      // two days
      {"EST", mon, -1},                 // a zone without a time
      {"12:00 EST 1 day", mon, -1},     // a zone with a relative item
      {"1/1/2200", mon, -1},            // beyond 2^32 seconds
      {"12/31/1969", mon, -1},          // read as 3869
      {"12/31/69", mon, local(2069, 12, 31)},
      {"1700000000", mon, 1700000000},  // an anchor time value
      {"#", mon, -1},
      {"septe 3", mon, -1},
      {"mondays", mon, -1},
      {"", mon, mon},
      {"every now", mon, -1},
      {"monday every last week", mon, -1},
      {"every 0 days", mon, -1},
      {"every last month", mon, -1},
      {"every -3 hours", mon, -1},
      {"99999999999999999999 seconds", mon, -1},  // the number does not fit
      {"9223372036854775807 weeks", mon, -1},     // the product does not fit
      {"-9223372036854775807 months", mon, -1},
      {"25:00", mon, -1},
      {"13 pm", mon, -1},
      {"2/29/2025", mon, -1},
      {"2/29/2024", mon, local(2024, 2, 29)},
  };
}

TEST(GetdateTest, ExpressionsInUtc) {
  Zone z("UTC");
  std::vector<Case> cases = common_cases();
  const time_t base = utc(2025, 3, 3, 14);
  // A named zone is converted to UTC: 12:00 EST is 17:00. After "GMT+" the last two digits of a
  // plain number are minutes, so +0200 is two hours (10:00) but +2 is two minutes (11:58); with a
  // colon, -5:30 is hours and minutes (17:30). Hexadecimal counts work too: 0x10 min is 16 * 60 =
  // 960 seconds. Midnight of 1 January 1970 in jst lies nine hours before the epoch, so it is
  // refused.
  const std::vector<Case> more = {
      {"3 weeks ago", base, base - 1814400},
      {"2 hours ago", base, base - 7200},
      {"90 seconds", base, base + 90},
      {"1 fortnight", base, base + 14 * 86400},
      {"hours", base, base + 3600},
      {"0x10 min", base, base + 960},
      {"12:00 EST", base, utc(2025, 3, 3, 17)},
      {"12:00 e.d.t", base, utc(2025, 3, 3, 16)},
      {"12:00 GMT+0200", base, utc(2025, 3, 3, 10)},
      {"12:00 GMT+2", base, utc(2025, 3, 3, 11, 58)},
      {"12:00 GMT-5:30", base, utc(2025, 3, 3, 17, 30)},
      {"12:00 gmt", base, utc(2025, 3, 3, 12)},
      {"12:00 utc", base, utc(2025, 3, 3, 12)},  // the local zone's name
      {"12:00 z", base, utc(2025, 3, 3, 12)},
      {"12:00 a", base, utc(2025, 3, 3, 13)},
      {"12:00 j", base, -1},
      {"12:00 JST", base, utc(2025, 3, 3, 3)},
      {"1/1/1970 00:00 jst", utc(1971, 1, 1), -1},  // before the epoch
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expect_cases(cases);
}

TEST(GetdateTest, ExpressionsInNewYork) {
  Zone z("America/New_York");
  std::vector<Case> cases = common_cases();
  const time_t base = local(2025, 3, 3, 14);
  // A zone in the text wins over the local one: 12:00 EDT is 16:00 UTC although New York is still
  // on standard time on 3 March. Subtracting plain seconds for "3 weeks ago" is right here because
  // no clock change lies between 10 February and 3 March.
  const std::vector<Case> more = {
      {"12:00 EST", base, utc(2025, 3, 3, 17)},
      {"12:00 EDT", base, utc(2025, 3, 3, 16)},
      {"12:00 pst", base, utc(2025, 3, 3, 20)},
      {"3 weeks ago", base, base - 1814400},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  expect_cases(cases);
}

TEST(GetdateTest, DaylightSavingChangesInNewYork) {
  Zone z("America/New_York");
  // Relative items move the wall clock and not the count of elapsed seconds. "24 hours" from 8
  // March 12:00 gives 9 March 12:00, only 23 real hours later, and "2 hours" from 01:30 gives
  // 03:30, one real hour later. An implementation that simply added seconds would be an hour off
  // in these rows.
  expect_cases({
      // 2025-03-09: clocks go from 02:00 EST to 03:00 EDT.
      {"tomorrow", local(2025, 3, 8, 12), local(2025, 3, 9)},
      {"tomorrow", local(2025, 3, 9, 12), local(2025, 3, 10)},
      {"1 day", local(2025, 3, 8, 12), local(2025, 3, 9, 12)},  // whole days keep the time of day
      {"24 hours", local(2025, 3, 8, 12), local(2025, 3, 9, 12)},
      {"2 hours", local(2025, 3, 9, 1, 30), local(2025, 3, 9, 3, 30)},  // on the wall clock
      {"1 week ago", local(2025, 3, 12, 12), local(2025, 3, 5, 12)},
      {"12:30", local(2025, 3, 9, 10), local(2025, 3, 9, 12, 30)},
      {"monday", local(2025, 3, 8, 12), local(2025, 3, 10)},
      {"1 month", local(2025, 2, 9, 12), local(2025, 3, 9, 12)},
      // 2025-11-02: clocks go from 02:00 EDT back to 01:00 EST.
      {"tomorrow", local(2025, 11, 1, 12), local(2025, 11, 2)},
      {"tomorrow", local(2025, 11, 2, 12), local(2025, 11, 3)},
      {"1 day", local(2025, 11, 1, 12), local(2025, 11, 2, 12)},
      {"12:30", local(2025, 11, 2, 10), local(2025, 11, 2, 12, 30)},
      {"sunday", local(2025, 11, 1, 12), local(2025, 11, 2)},
      {"1 month", local(2025, 10, 2, 12), local(2025, 11, 2, 12)},
      // The first Sunday of November is the day of the change: still today.
      {"first sunday every month", local(2025, 11, 2, 12), local(2025, 11, 2)},
      {"first sunday every month", local(2025, 11, 3, 12), local(2025, 12, 7)},
  });
}

// A base in the last century, asked about now: the base's own year counts,
// not a two-digit year of the current century.
TEST(GetdateTest, BaseInTheLastCentury) {
  Zone z("UTC");
  g_now = utc(2025, 3, 3, 14);
  const time_t base = utc(1985, 6, 15, 12);
  const Case cases[] = {
      {"tomorrow", base, utc(1985, 6, 16)},    {"12:30", base, utc(1985, 6, 15, 12, 30)},
      {"1 month", base, utc(1985, 7, 15, 12)}, {"last day every month", base, utc(1985, 6, 30)},
      {"monday", base, utc(1985, 6, 17)},
  };
  // Does not go through expect_cases, which would set g_now to the 1985 base and remove the gap
  // between base and current time that is tested here.
  for (const Case &c : cases) EXPECT_EQ(show(c.want), show(qdx_getdate_at(c.text, c.base))) << c.text;
}

TEST(GetdateTest, ForeverFlagsAndTimeCount) {
  Zone z("UTC");
  const time_t base = utc(2025, 3, 3, 14);
  g_now = base;
  EXPECT_EQ(INT64_MAX, qdx_getdate("forever", base, nullptr, nullptr));
  EXPECT_EQ(-1, qdx_getdate(nullptr, base, nullptr, nullptr));
  struct Row {
    const char *text;
    int flags;
    int has_time;
  };
  // The flags are compared for exact equality, so an extra bit fails a row just as a missing one
  // does. A day word such as "tomorrow" counts as a relative item, and "1030" counts as a time
  // although it is written as a plain number.
  const Row rows[] = {
      {"tomorrow 12:30", QDX_DATE_HAS_RELATIVE | QDX_DATE_HAS_TIME, 1},
      {"3/15/2025", QDX_DATE_HAS_DATE, 0},
      {"first monday every month", QDX_DATE_HAS_WEEKDAY | QDX_DATE_HAS_EVERY, 0},
      {"12:00 EST", QDX_DATE_HAS_TIME | QDX_DATE_HAS_ZONE, 1},
      {"1030", QDX_DATE_HAS_TIME, 1},
      {"every day", 0, 0},  // does not count as an every item
  };
  for (const Row &r : rows) {
    // Both start at -1, a value no row expects, so a call that leaves an output unwritten is
    // noticed even where the expected value is 0.
    int flags = -1, has_time = -1;
    EXPECT_NE(-1, qdx_getdate(r.text, base, &has_time, &flags)) << r.text;
    EXPECT_EQ(r.flags, flags) << r.text;
    EXPECT_EQ(r.has_time, has_time) << r.text;
    // The entry points with fewer outputs must agree on the time. This call writes flags again, so
    // it has to come after the check of flags above.
    EXPECT_EQ(qdx_getdate_flags(r.text, base, &flags), qdx_getdate_base(r.text, base)) << r.text;
  }
}

TEST(GetdateTest, EntryPointsFromNow) {
  Zone z("UTC");
  g_now = utc(2025, 3, 3, 14, 0, 0);
  EXPECT_EQ(utc(2025, 3, 4), qdx_getdate_now("tomorrow"));
  EXPECT_EQ(utc(2025, 3, 4), qdx_getdate_trimmed(" \t tomorrow"));
  EXPECT_EQ(-1, qdx_getdate_trimmed("   "));
  EXPECT_EQ(-1, qdx_getdate_trimmed(""));
  EXPECT_EQ(-1, qdx_getdate_trimmed(nullptr));
  EXPECT_EQ(-1, qdx_getdate_eod_trimmed("  "));
  // A day more than a day back without a time of day means its end.
  EXPECT_EQ(utc(2025, 2, 28, 23, 59, 59), qdx_getdate_eod("3 days ago"));
  EXPECT_EQ(utc(2025, 2, 28, 23, 59, 59), qdx_getdate_eod_trimmed("  2/28/2025"));
  EXPECT_EQ(utc(2025, 2, 28, 10), qdx_getdate_eod("2/28/2025 10:00"));
  // Only an hour back, so the time of day is kept and not moved to 23:59:59.
  EXPECT_EQ(utc(2025, 3, 3, 13), qdx_getdate_eod("1 hour ago"));
  EXPECT_EQ(utc(2025, 3, 10, 14), qdx_getdate_eod("1 week"));

  // Starts at -1 so that both results, 1 for the "l" prefix and 0 for ordinary text, prove that
  // the flag was written.
  int locale_flag = -1;
  EXPECT_EQ(locale_date_parse("03/15/2025", 1), qdx_getdate_user("l   03/15/2025", 1, &locale_flag));
  EXPECT_EQ(1, locale_flag);
  EXPECT_EQ(utc(2025, 3, 4), qdx_getdate_user("tomorrow", 0, &locale_flag));
  EXPECT_EQ(0, locale_flag);
  // With 1 as the second argument, a past date without a time gives the end of that day, as
  // qdx_getdate_eod does; the flag plays no part in that.
  EXPECT_EQ(utc(2025, 2, 28, 23, 59, 59), qdx_getdate_user("2/28/2025", 1, &locale_flag));
  EXPECT_EQ(-1, qdx_getdate_user("l  ", 0, &locale_flag));  // nothing after "l": a lone zone

  // Room for seven characters and the terminator: 1741010400 is cut to "1741010" and not written
  // past the end.
  char buf[8];
  EXPECT_STREQ("1741010", qdx_time_text(1741010400, buf, sizeof buf));
  char big[32];
  EXPECT_STREQ("-1", qdx_time_text(-1, big, sizeof big));
}

TEST(GetdateTest, LookupTables) {
  Zone z("UTC");
  struct Row {
    const char *word;
    int token;
    long value;
  };
  // Units of a minute or longer count in minutes up to the week and in months beyond: "hours" is
  // 60, "yesterday" is -1440 (one day back) and "decades" is 120. Zone values are minutes west of
  // UTC, so zones to the east are negative: -570 is nine and a half hours east. "UTC" comes back
  // as the local zone only because the Zone above makes it the local name.
  const Row rows[] = {
      {"Sep.", DT_MONTH, 9},
      {"SEPT", DT_MONTH, 9},
      {"septe", DT_WORD, 0},
      {"mon", DT_WEEKDAY, 1},
      {"thurs", DT_WEEKDAY, 4},
      {"wednes", DT_WEEKDAY, 3},
      {"a.m", DT_AMPM, 1},
      {"p.m.", DT_AMPM, 2},
      {"gmt", DT_GMT, 0},
      {"UTC", DT_LOCAL_ZONE, 0},
      {"aesst", DT_DST_ZONE, -600},
      {"a.c.s.t", DT_STD_ZONE, -570},
      {"hours", DT_MINUTES_UNIT, 60},
      {"secs", DT_SECONDS_UNIT, 1},
      {"seconds", DT_SECONDS_UNIT, 1},
      {"decades", DT_MONTHS_UNIT, 120},
      {"now", DT_MINUTES_UNIT, 0},
      {"mondays", DT_WORD, 0},
      {"yesterday", DT_DAY_WORD, -1440},
      {"previous", DT_NUMBER, -1},
      {"twelfth", DT_ORDINAL, 12},
      {"twelve", DT_NUMBER, 12},
      {"ago", DT_AGO, 1},
      {"every", DT_EVERY, 1},
      {"n", DT_STD_ZONE, -60},
      {"z", DT_STD_ZONE, 0},
      {"j", DT_WORD, 0},
  };
  for (const Row &r : rows) {
    long value = -99;
    EXPECT_EQ(r.token, qdx_getdate_lookup(r.word, &value)) << r.word;
    // For these three tokens only the token is compared; the 0 in their rows is a filler and says
    // nothing about the value.
    if (r.token != DT_WORD && r.token != DT_GMT && r.token != DT_LOCAL_ZONE) {
      EXPECT_EQ(r.value, value) << r.word;
    }
  }
}

TEST(GetdateTest, LexerTokens) {
  struct Tok {
    int token;
    long value;
  };
  // Numbers with leading zeros are decimal: 0200 gives 200 and not the octal 128. An unclosed
  // comment swallows the rest of the text. Bytes above 127 must come back as positive codes such
  // as 0xc3, which a signed char would turn negative.
  const std::pair<const char *, std::vector<Tok>> cases[] = {
      {"GMT+0200", {{DT_GMT_PLUS, 0}, {DT_NUMBER, 200}}},
      {"gmt-5:30", {{DT_GMT_MINUS, 0}, {DT_NUMBER, 5}, {':', 0}, {DT_NUMBER, 30}}},
      {"-5 +x 0x1F", {{DT_NUMBER, -5}, {DT_STD_ZONE, 0}, {DT_NUMBER, 31}}},  // the lone "+" is dropped
      {"(a (nested) comment) 7", {{DT_NUMBER, 7}}},
      {"3 (never closed", {{DT_NUMBER, 3}}},
      {"1/2,#", {{DT_NUMBER, 1}, {'/', 0}, {DT_NUMBER, 2}, {',', 0}, {'#', 0}}},
      {"\xc3\xa9", {{0xc3, 0}, {0xa9, 0}}},
  };
  for (const auto &[text, want] : cases) {
    // A fresh zeroed state for each text, with the cursor as the only field that needs setting;
    // the calls below then advance through the same state.
    qdx_date_state st{};
    st.cursor = text;
    for (const Tok &w : want) {
      long value = -99;
      EXPECT_EQ(w.token, qdx_getdate_lex(&value, &st)) << text;
      if (w.token == DT_NUMBER) {
        EXPECT_EQ(w.value, value) << text;
      }
    }
    long value;
    EXPECT_EQ(0, qdx_getdate_lex(&value, &st)) << text;
    EXPECT_EQ(0, qdx_getdate_lex(&value, &st)) << text;  // the end stays the end
  }
}

TEST(GetdateTest, CallsOnManyThreadsKeepTheirOwnState) {
  Zone z("America/New_York");
  const time_t base = local(2025, 3, 3, 14);
  g_now = base;
  const char *texts[] = {"tomorrow",  "last day every month", "3/15/2025 8:00 pm", "1 month", "12:00 EST",
                         "every now", "2 weeks ago"};
  // The expected results are computed on one thread before any other starts, so a difference later
  // can only come from the calls running side by side. The list includes "every now", which fails,
  // so an error must not spill into a neighbour's result either.
  std::vector<time_t> want;
  for (const char *t : texts) want.push_back(qdx_getdate_at(t, base));
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed; they
  // are read only after the joins.
  std::vector<int> mismatches(4, 0);
  // i is captured by value because the loop changes it while the threads run. It also shifts the
  // starting text, so that the threads tend to parse different expressions at the same time.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round)
        for (size_t k = 0; k < want.size(); ++k)
          if (qdx_getdate_at(texts[(k + i) % want.size()], base) != want[(k + i) % want.size()]) ++mismatches[i];
    });
  for (std::thread &t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(0, m);
}

}  // namespace
