/*
 * Checks the table that tells how long a symbol may stay silent at a given time. The answer is the
 * symbol's own timeout, or else the default, times the multiplier of the weekly interval that
 * holds the time; a symbol's own multiplier list takes the place of the common one. Times are UTC
 * seconds, reduced to an offset in a week that starts on Monday. Refused multiplier texts are
 * logged and leave the previous list in place.
 */
#include "oxel/engines/stale_symbol_timeout_collection.h"

#include <gtest/gtest.h>

#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

constexpr int64_t kMonday = StaleSymbolTimeoutCollection::kWeekStart;  // 2021-09-13 00:00 UTC
constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

ecn::ParameterValue Text(const char* text) { return ecn::ParameterValue(text); }

TEST(StaleSymbolTimeouts, WeekendMultipliersScaleTheDefaultAndOwnTimeouts) {
  StaleSymbolTimeoutCollection timeouts;
  // With no timeout set the answer is 0.
  EXPECT_EQ(timeouts.GetStaleSymbolTimeout("EURUSD", kMonday + kHour), 0);
  timeouts.SetDefaultSymbolTimeout(60);
  timeouts.SetTimeoutMultipliers(Text("Sat 00:00-24:00=10,Sun 00:00-24:00=10"));
  timeouts.SetSymbolTimeout("GBPUSD", 30);
  struct Case {
    const char* symbol;
    int64_t time;
    int64_t timeout;
  };
  // Intervals repeat weekly, so a Saturday 52 weeks on must give the same 600 as the first.
  const int64_t weeks_later = kMonday + 52 * 7 * kDay;
  // The rows sit on the edges: an interval includes its begin and excludes its end, so Saturday
  // 00:00 gives 60 x 10 and the Monday after it is back at 60.
  const Case cases[] = {
      {"EURUSD", kMonday, 60},
      {"EURUSD", kMonday + 4 * kDay + 23 * kHour + 3599, 60},  // Friday 23:59:59
      {"EURUSD", kMonday + 5 * kDay, 600},                     // Saturday 00:00
      {"EURUSD", kMonday + 6 * kDay + 23 * kHour, 600},        // Sunday 23:00
      {"EURUSD", kMonday + 7 * kDay, 60},                      // the next Monday
      {"EURUSD", weeks_later + 5 * kDay + 12 * kHour, 600},
      {"GBPUSD", kMonday + kHour, 30},
      {"GBPUSD", kMonday + 5 * kDay + kHour, 300},
  };
  for (const Case& c : cases) EXPECT_EQ(timeouts.GetStaleSymbolTimeout(c.symbol, c.time), c.timeout) << c.time;

  timeouts.SetTimeoutMultipliers("GBPUSD", Text("Mon 01:00-02:00=0"));
  EXPECT_EQ(timeouts.GetStaleSymbolTimeout("GBPUSD", kMonday + kHour), 0);  // not watched there
  EXPECT_EQ(timeouts.GetStaleSymbolTimeout("GBPUSD", kMonday + 5 * kDay), 30);  // own list: no weekend factor
  // With its own list gone the symbol falls back to the common one: 30 x 10 = 300.
  timeouts.ClearTimeoutMultipliers("GBPUSD");
  EXPECT_EQ(timeouts.GetStaleSymbolTimeout("GBPUSD", kMonday + 5 * kDay), 300);
  timeouts.ClearTimeoutMultipliers();
  EXPECT_EQ(timeouts.GetStaleSymbolTimeout("EURUSD", kMonday + 5 * kDay), 60);
}

TEST(StaleSymbolTimeouts, MultiplierTextsAreTakenWholeOrNotAtAll) {
  testing::ScopedLogCapture log;
  StaleSymbolTimeoutCollection timeouts;
  timeouts.SetDefaultSymbolTimeout(10);
  struct Case {
    const char* text;
    bool accepted;
  };
  // Intervals may touch, as at 12:00 in the first row, but not overlap, in whichever order they
  // are written. 24:00 is allowed as an end. One bad piece refuses the whole text, even after a
  // good one.
  const Case cases[] = {
      {"Mon 08:00-12:00=2,Mon 12:00-13:00=3", true},
      {"Mon 08:00-12:00=2,Mon 11:00-13:00=3", false},
      {"Mon 11:00-13:00=3,Mon 08:00-12:00=2", false},
      {"Mon 08:00-12:00=2,Mon 08:00-09:00=3", false},
      {"Mon 24:00-24:00=2", false},
      {"Mon 10:00-10:00=2", false},
      {"Mon 25:00-26:00=1", false},
      {"Monday 08:00-09:00=2", false},
      {"Mo 08:00-09:00=2", false},
      {"Sun 23:00-24:00=1", true},
      {"Mon 08:00-09:00=-1", false},
      {"Mon 08:00-09:00", false},
      {"Mon 08:00-09:00=2,", false},
      {"Tue 08:00-09:30=x", false},
  };
  for (const Case& c : cases) {
    // Puts a known list in place first. It turns the default 10 into 50 on Wednesday at 00:00, and
    // no accepted text mentions Wednesday, so reading 10 there means the list was replaced and 50
    // that it was kept.
    timeouts.SetTimeoutMultipliers(Text("Wed 00:00-01:00=5"));
    timeouts.SetTimeoutMultipliers(Text(c.text));
    const bool replaced = timeouts.GetStaleSymbolTimeout("X", kMonday + 2 * kDay) == 10;
    EXPECT_EQ(replaced, c.accepted) << c.text;
  }
  EXPECT_TRUE(log->Contains("checks failed ['prev_iter->first.end > interval.begin']"));
  EXPECT_TRUE(log->Contains("checks failed ['next_iter->first.begin < interval.end']"));
  EXPECT_TRUE(log->Contains("checks failed ['begin >= end']"));
  EXPECT_TRUE(log->Contains("ParseWeekday() failed"));
  EXPECT_TRUE(log->Contains("checks failed ['value.size() > 15']"));
  EXPECT_TRUE(log->Contains("checks failed ['SetTimeoutMultipliers() failed']"));
  timeouts.SetTimeoutMultipliers(Text(""));
  EXPECT_TRUE(log->Contains("checks failed ['!value.IsString() || value.AsString().empty()']"));
}

TEST(StaleSymbolTimeouts, RefusesBadArgumentsAndTimesBeforeTheReferenceWeek) {
  testing::ScopedLogCapture log;
  StaleSymbolTimeoutCollection timeouts;
  timeouts.SetDefaultSymbolTimeout(-1);
  timeouts.SetSymbolTimeout("", 5);
  // Clearing a symbol that was not configured is reported as a failed check.
  timeouts.ClearTimeoutMultipliers("never-seen");
  EXPECT_TRUE(log->Contains("checks failed ['timeout < 0']"));
  EXPECT_TRUE(log->Contains("checks failed ['symbol_name.empty()']"));
  EXPECT_TRUE(log->Contains("checks failed ['iter == symbols_.cend()']"));
  EXPECT_EQ(StaleSymbolTimeoutCollection::GetSecondsSinceWeekStart(kMonday), 0);
  // A time before the reference week gives 0 and a log line instead of a negative offset.
  EXPECT_EQ(StaleSymbolTimeoutCollection::GetSecondsSinceWeekStart(kMonday - 10), 0);
  EXPECT_TRUE(log->Contains("checks failed ['seconds_elapsed < 0']"));
}

}  // namespace
}  // namespace oxel::metatrader
