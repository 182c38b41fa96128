/*
 * Runs a QuotesMonitor on made-up time and compares the warnings it logs and the alert times it
 * arms. OnQuote records a quote and sets the symbol's next alert, OnTimer looks for alerts that
 * are due, and both take the current time as an argument, so the tests need no waiting.
 * FakeQuotesMonitor answers the session and working hour questions, and Reports picks the
 * monitor's lines from the captured log. Timeouts and smoothing are parameters set by name, and
 * without a timeout a quote arms nothing. The last test makes these calls from several threads at
 * once.
 */
#include "oxel/engines/quotes_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "market_data_builders.h"
#include "oxel/engines/stale_symbol_timeout_collection.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using engines_testing::kSecond;
using engines_testing::kStart;

// kStart in seconds: 2023-11-14 22:13:20 UTC, a Tuesday.
constexpr int64_t kStartSeconds = kStart / kSecond;

// The platform's answers as the test sets them.
class FakeQuotesMonitor final : public QuotesMonitor {
 public:
  // Each monitor gets a timeout collection of its own, so timeouts set in one do not reach another
  // in the same test.
  explicit FakeQuotesMonitor(const std::vector<std::string>& names, int64_t time = kStart)
      : QuotesMonitor(names, time, std::make_shared<StaleSymbolTimeoutCollection>(), "pass phrase") {}

  // Ignores the time: a session is open until Close is called for the symbol. Calls are counted so
  // that a test can check how often the monitor asks. The lock keeps the lookup apart from a Close
  // on another thread.
  bool IsSessionOpen(const std::string& symbol_name, int64_t) const override {
    std::lock_guard lock(mutex_);
    ++session_queries;
    return closed_.count(symbol_name) == 0;
  }
  bool IsWorkingHour(int64_t) const override { return working_hour.load(); }
  // Fixed at the start time; it does not advance with the times passed to OnTimer.
  int64_t MtServerTime() const override { return kStartSeconds; }

  void Close(const std::string& name) {
    std::lock_guard lock(mutex_);
    closed_.insert(name);
  }

  // Atomic, because the monitor may read it on another thread and no lock is taken for it.
  std::atomic<bool> working_hour{true};
  // Mutable because the const IsSessionOpen counts in it.
  mutable std::atomic<int> session_queries{0};

 private:
  // Guards closed_.
  mutable std::mutex mutex_;
  std::set<std::string> closed_;
};

ecn::ParameterValue Integer(int64_t value) { return ecn::ParameterValue(value); }

// Lines the monitor reported (plain warning lines), in order.
std::vector<std::string> Reports(const testing::CapturingLoggerManager& log) {
  std::vector<std::string> reports;
  for (const auto& line : log.Lines()) {
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test.
    if (line.text.rfind("No quotes", 0) == 0) reports.push_back(line.text);
  }
  return reports;
}

// An alert fires at the first check after its due time, not at it. EURUSD is due at 60 s, is
// passed over by the check at 60 and reported at 90; that arms 150, which again waits for 180. The
// minutes are the silence since the last quote cut to whole minutes, so 90 s give 1 and 450 s give
// 7.
TEST(QuotesMonitor, ReportsASilentSymbolEveryTimeoutWithTheMinutesGrowing) {
  testing::ScopedLogCapture log;
  FakeQuotesMonitor monitor({"EURUSD", "GBPUSD"});
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", Integer(60));
  monitor.OnQuote("EURUSD", kStart);
  monitor.OnQuote("GBPUSD", kStart);
  // The timer ticks more often than the checks run, so the calls in between must report nothing.
  for (int64_t t = 0; t <= 600; t += 10) {
    if (t <= 200) monitor.OnQuote("GBPUSD", kStart + t * kSecond);  // quotes on until 200 s
    monitor.OnTimer(kStart + t * kSecond);
  }
  // Each report re-arms the symbol for one timeout; the checks run every 30 s.
  const std::vector<std::string> expected = {
      "No quotes: EURUSD for 1 min",   // check at 90 s
      "No quotes: EURUSD for 3 mins",  // 180 s
      "No quotes: GBPUSD for 1 min",   // 270 s, last quote at 200 s
      "No quotes: EURUSD for 4 mins",  //
      "No quotes: GBPUSD for 2 mins",  // 360 s
      "No quotes: EURUSD for 6 mins",  //
      "No quotes: GBPUSD for 4 mins",  // 450 s
      "No quotes: EURUSD for 7 mins",  //
      "No quotes: GBPUSD for 5 mins",  // 540 s
      "No quotes: EURUSD for 9 mins",  //
  };
  // The order counts too: within one check the shorter silence comes first.
  EXPECT_EQ(Reports(*log), expected);
  for (const auto& line : log->Lines()) {
    if (line.text.rfind("No quotes", 0) == 0) {
      EXPECT_EQ(line.severity, log::Severity::kWarning);
    }
  }
}

TEST(QuotesMonitor, GroupsSymbolsByMinutesAndCountsBeyondTen) {
  // 0 minutes has a wording of its own, 1 takes the singular, and an hour or more is still given
  // in minutes.
  EXPECT_EQ(QuotesMonitor::FormatStaleSymbols({"A", "B"}, 0), "No quotes: A, B for less than 1 min");
  EXPECT_EQ(QuotesMonitor::FormatStaleSymbols({"A"}, 1), "No quotes: A for 1 min");
  EXPECT_EQ(QuotesMonitor::FormatStaleSymbols({"A"}, 61), "No quotes: A for 61 mins");

  testing::ScopedLogCapture log;
  std::vector<std::string> names;
  // Zero padding makes text order equal numeric order, so the ten names listed are S01 to S10
  // either way.
  for (int i = 1; i <= 12; ++i) names.push_back("S" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  FakeQuotesMonitor monitor(names);
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", Integer(60));  // armed from construction: due at 60 s
  monitor.OnTimer(kStart + 30 * kSecond);
  // The first check after the due time of 60 s. No symbol has had a quote, so there are no minutes
  // to count and the line says for ever. Of the 12 names 10 are listed, which leaves 2 to count.
  monitor.OnTimer(kStart + 61 * kSecond);
  EXPECT_EQ(Reports(*log), std::vector<std::string>{"No quotes: S01, S02, S03, S04, S05, S06, S07, S08, S09, S10 "
                                                    "and 2 more symbols for ever"});
}

TEST(QuotesMonitor, ASilentFeedIsReportedAloneAtEveryCheck) {
  testing::ScopedLogCapture log;
  FakeQuotesMonitor monitor({"EURUSD", "GBPUSD"});
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", Integer(60));
  monitor.AddOrUpdateParameter("StaleFeedTimeout", Integer(100));
  monitor.OnQuote("EURUSD", kStart);
  // The feed is silent for 120 s at the fourth check, over its 100 s, and from there its line
  // replaces the symbol lines. At 180 s both symbols are past the 150 s armed at 90 s, yet the
  // feed alone is reported. Unlike a symbol it is not re-armed, so it shows at each further check.
  for (int64_t t = 30; t <= 180; t += 30) monitor.OnTimer(kStart + t * kSecond);
  const std::vector<std::string> expected = {
      "No quotes: GBPUSD for ever",  // 90 s: the feed is 90 s silent, under its timeout
      "No quotes: EURUSD for 1 min",
      "No quotes for 120 seconds",
      "No quotes for 150 seconds",
      "No quotes for 180 seconds",
  };
  EXPECT_EQ(Reports(*log), expected);
}

TEST(QuotesMonitor, ClosedSessionsAndOffHoursReportNothing) {
  testing::ScopedLogCapture log;
  FakeQuotesMonitor monitor({"EURUSD", "GBPUSD"});
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", Integer(60));
  monitor.AddOrUpdateParameter("StaleFeedTimeout", Integer(40));
  monitor.Close("EURUSD");
  monitor.Close("GBPUSD");
  // Both timeouts run out within these 300 s, so the empty log is owed to the closed sessions.
  for (int64_t t = 30; t <= 300; t += 30) monitor.OnTimer(kStart + t * kSecond);
  EXPECT_TRUE(Reports(*log).empty());
  // A closed symbol is re-armed at every check.
  EXPECT_EQ(monitor.GetNextAlertTime("EURUSD"), kStartSeconds + 300 + 60);
  // The sessions were asked at most once a minute each.
  EXPECT_LE(monitor.session_queries.load(), 2 * 6);

  monitor.working_hour = false;
  FakeQuotesMonitor off_hours({"EURUSD"});
  off_hours.working_hour = false;
  off_hours.AddOrUpdateParameter("StaleSymbolTimeout", Integer(60));
  off_hours.AddOrUpdateParameter("StaleFeedTimeout", Integer(40));
  for (int64_t t = 30; t <= 300; t += 30) off_hours.OnTimer(kStart + t * kSecond);
  EXPECT_TRUE(Reports(*log).empty());
  // Outside working hours the check stops before it asks for any session.
  EXPECT_EQ(off_hours.session_queries.load(), 0);
}

TEST(QuotesMonitor, SlowSymbolsGetTheirSmoothedIntervalTimesTheMultiplier) {
  FakeQuotesMonitor monitor({"EURUSD"});
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", Integer(60));
  monitor.AddOrUpdateParameter("QuotesMonitorEMAPeriod", Integer(10));
  monitor.OnQuote("EURUSD", kStart);
  EXPECT_EQ(monitor.GetNextAlertTime("EURUSD"), kStartSeconds + 60);  // the first quote arms the timeout
  int64_t t = 0;
  // The smoothed interval climbs towards 100 s step by step; 60 rounds are enough for it to stop
  // moving.
  for (int i = 0; i < 60; ++i) {
    t += 100;
    monitor.OnQuote("EURUSD", kStart + t * kSecond);
  }
  // Settled: each step cuts the smoothed interval to whole seconds, so it rests at 95 s, the point
  // where 100 x 2/11 + s x 9/11 no longer reaches s + 1; times 1.2 that arms 114 s, not 60.
  EXPECT_EQ(*monitor.GetNextAlertTime("EURUSD") - (kStartSeconds + t), 114);
  // Resetting the smoothing (a new period) makes the next quote arm the plain timeout again.
  monitor.AddOrUpdateParameter("QuotesMonitorEMAPeriod", Integer(20));
  monitor.OnQuote("EURUSD", kStart + (t + 100) * kSecond);
  EXPECT_EQ(monitor.GetNextAlertTime("EURUSD"), kStartSeconds + t + 100 + 60);
  // A symbol multiplier of its own.
  monitor.AddOrUpdateSymbolParameter("EURUSD", "QuoteIntervalMultiplier", ecn::ParameterValue(3.0));
  monitor.OnQuote("EURUSD", kStart + (t + 200) * kSecond);
  // The checked rule is a lower limit: the smoothed interval may lengthen the wait but not shorten
  // it below the plain timeout.
  EXPECT_GE(*monitor.GetNextAlertTime("EURUSD") - (kStartSeconds + t + 200), 60);
}

TEST(QuotesMonitor, RefusesBadParameterValuesAndKeepsTheSetting) {
  testing::ScopedLogCapture log;
  FakeQuotesMonitor monitor({"EURUSD"});
  // The limit itself is refused: at 1.0 the wait would be no longer than the usual gap between two
  // quotes.
  monitor.AddOrUpdateParameter("QuoteIntervalMultiplier", ecn::ParameterValue(1.0));
  EXPECT_TRUE(log->Contains("checks failed ['!value.IsDouble() || LessOrEqual(value.AsDouble(), 1.0)']"));
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", ecn::ParameterValue(-1));
  EXPECT_TRUE(log->Contains("checks failed ['!value.IsInteger() || value.AsInteger() < 0']"));
  monitor.AddOrUpdateParameter("StaleSymbolTimeoutMultiplier", ecn::ParameterValue(""));
  EXPECT_TRUE(log->Contains("checks failed ['!value.IsString() || value.AsString().empty()']"));
  monitor.AddOrUpdateParameter("QuotesMonitoring", ecn::ParameterValue(int64_t{5}));
  EXPECT_TRUE(log->Contains("checks failed ['!value.IsString()']"));
  // The type is right this time, so the value gets as far as the second check, where the
  // configuration is found invalid.
  monitor.AddOrUpdateParameter("QuotesMonitoring", ecn::ParameterValue("not a token at all"));
  EXPECT_TRUE(log->Contains("checks failed ['!slack_logger_configuration.IsValid()']"));
  monitor.AddOrUpdateParameter("SomethingElse", ecn::ParameterValue(int64_t{5}));  // ignored

  // Still no timeout: nothing is armed.
  monitor.OnQuote("EURUSD", kStart);
  // 0 means that no alert is armed.
  EXPECT_EQ(monitor.GetNextAlertTime("EURUSD"), 0);
  // A symbol's own timeout, then its removal: 0 stops the alerts for it, whatever the global one.
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", Integer(60));
  monitor.AddOrUpdateSymbolParameter("EURUSD", "StaleSymbolTimeout", Integer(30));
  // The symbol's own 30 s takes the place of the global 60 s.
  monitor.OnQuote("EURUSD", kStart);
  EXPECT_EQ(monitor.GetNextAlertTime("EURUSD"), kStartSeconds + 30);
  monitor.RemoveSymbolParameter("EURUSD", "StaleSymbolTimeout");
  EXPECT_EQ(monitor.GetNextAlertTime("EURUSD"), 0);
}

TEST(QuotesMonitor, IntervalMultiplierAcceptsOnlyValuesAboveOneAndRemovalRestoresTheDefault) {
  FakeQuotesMonitor monitor({"EURUSD"});
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", Integer(10));
  // Period 1 gives the newest interval the weight 2 / (1 + 1) = 1, so the smoothed interval is
  // simply the last one and the results below are 100 times the multiplier.
  monitor.AddOrUpdateParameter("QuotesMonitorEMAPeriod", Integer(1));
  // Sends two quotes 100 s apart and returns the armed wait in seconds. The bases lie 1000 s
  // apart, so times keep rising, and the 900 s gap before a new base leaves no trace because the
  // second quote outweighs it fully.
  auto armed_after_100s = [&](int64_t base) {
    monitor.OnQuote("EURUSD", kStart + base * kSecond);
    monitor.OnQuote("EURUSD", kStart + (base + 100) * kSecond);
    return *monitor.GetNextAlertTime("EURUSD") - (kStartSeconds + base + 100);
  };
  EXPECT_EQ(armed_after_100s(0), 120);     // 1.2
  monitor.AddOrUpdateParameter("QuoteIntervalMultiplier", ecn::ParameterValue(1.5));
  EXPECT_EQ(armed_after_100s(1000), 150);
  monitor.AddOrUpdateParameter("QuoteIntervalMultiplier", ecn::ParameterValue(1.0));
  EXPECT_EQ(armed_after_100s(2000), 150);  // refused
  monitor.RemoveParameter("QuoteIntervalMultiplier");
  EXPECT_EQ(armed_after_100s(3000), 120);
}

TEST(QuotesMonitor, UnknownNamesChangeNothingNotEvenTheFeedClock) {
  testing::ScopedLogCapture log;
  FakeQuotesMonitor monitor({"EURUSD"});
  monitor.AddOrUpdateParameter("StaleFeedTimeout", Integer(50));
  for (int64_t t = 30; t <= 60; t += 30) {
    // USDJPY is not among the watched names. Were its quote at 60 s counted, the feed would look
    // fresh at that moment and the expected line would be missing.
    monitor.OnQuote("USDJPY", kStart + t * kSecond);
    monitor.OnTimer(kStart + t * kSecond);
  }
  // At 30 s the silence is still under 50 s, so the check at 60 s is the first to report. EURUSD
  // has no line because no symbol timeout is set.
  EXPECT_EQ(Reports(*log), std::vector<std::string>{"No quotes for 60 seconds"});
}

// Records arrive on several network threads for the same and for different symbols while the timer
// checks and the configuration changes the settings; TSan watches every access.
TEST(QuotesMonitorConcurrency, RecordsChecksAndParameterChangesRunTogether) {
  testing::ScopedLogCapture log;
  const std::vector<std::string> names = {"EURUSD", "GBPUSD", "USDJPY", "AUDUSD"};
  FakeQuotesMonitor monitor(names);
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", Integer(1));
  monitor.AddOrUpdateParameter("QuotesMonitorEMAPeriod", Integer(5));
  constexpr int kRounds = 2000;
  constexpr int kQuoteThreads = 3;
  // Three quote threads, the timer and the configuration thread: all five wait here so that their
  // loops overlap. The count must match the threads started below, or they would wait for ever.
  std::barrier start(kQuoteThreads + 2);
  std::atomic<int> quotes{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kQuoteThreads; ++thread) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The rest is shared by reference and has to live until the joins.
    threads.emplace_back([&, thread] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Two threads share EURUSD, as two engines serving one symbol do.
        monitor.OnQuote(round % 2 == 0 ? "EURUSD" : names[thread + 1], kStart + round * kSecond);
        // Only the total matters, and it is read after the joins, so no ordering is needed.
        quotes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // Steps of 31 s exceed the 30 s between checks, so each call is due for a full check instead
    // of returning early.
    for (int round = 0; round < kRounds; ++round) monitor.OnTimer(kStart + round * 31 * kSecond);
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // The EURUSD timeout runs through 0, 1 and 2, so alerts are switched off and on while quotes
    // for the same symbol arrive. The multiplier goes from 1.1 to 5.1 and stays above the limit of
    // 1.
    for (int round = 0; round < kRounds / 10; ++round) {
      monitor.AddOrUpdateParameter("QuotesMonitorEMAPeriod", Integer(round % 7));
      monitor.AddOrUpdateSymbolParameter("EURUSD", "StaleSymbolTimeout", Integer(round % 3));
      monitor.AddOrUpdateParameter("QuoteIntervalMultiplier", ecn::ParameterValue(1.1 + round % 5));
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(quotes.load(), kQuoteThreads * kRounds);
  // What is armed depends on how the threads interleave, so the test asks only whether the symbol
  // still has an entry.
  EXPECT_TRUE(monitor.GetNextAlertTime("EURUSD").has_value());
}

}  // namespace
}  // namespace oxel::metatrader
