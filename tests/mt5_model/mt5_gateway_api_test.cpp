/*
 * Checks the answers Mt5GatewayApi gives for symbols, working hours, prices, groups and connection
 * status, both when the server obliges and when a call fails. A test loads data or arms a failure
 * through Control(), then asks a wrapper built over the fixture's api_. Failures come back as
 * plain values such as null, false or an empty list, so the captured log is what tells the causes
 * apart. Tables that share one log clear it before each case, and a failure is armed just before
 * the call meant to meet it.
 */
#include "oxel/mt5_model/mt5_gateway_api.h"

#include <gtest/gtest.h>

#include "mt5_model_test_support.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;
using oxel::testing::ScopedLogCapture;

using testing::kMonday20240101;

mt5api::MTTickShort Tick(int64_t time, double bid, double ask) {
  mt5api::MTTickShort tick{};
  tick.datetime = time;
  tick.bid = bid;
  tick.ask = ask;
  return tick;
}

using Mt5GatewayApiTest = testing::StandInTest;

// Days must be rounded down, not toward zero: -1 is the last second of a Wednesday (3), while
// plain integer division would place it on day 0 and answer Thursday (4). -86400 is that
// Wednesday's first second, and -86401 falls back to Tuesday (2).
TEST(Mt5WeekDay, CountsFromThursdayTheFirstOfJanuary1970) {
  struct Case {
    int64_t time;
    int32_t weekday;
  };
  for (const Case c : {Case{0, 4}, Case{86399, 4}, Case{86400, 5}, Case{kMonday20240101, 1},
                       Case{kMonday20240101 - 1, 0}, Case{-1, 3}, Case{-86400, 3}, Case{-86401, 2}}) {
    EXPECT_EQ(WeekDay(c.time), c.weekday) << c.time;
  }
}

TEST_F(Mt5GatewayApiTest, ReadsOneSymbolFromTheServer) {
  Control().AddSymbol(testing::SymbolSpec(u"EURUSD", u"Forex\\EURUSD"));
  Mt5GatewayApi wrapper(api_);
  ASSERT_TRUE(wrapper.IsValid());
  const auto symbol = wrapper.GetMt5Symbol(u"EURUSD");
  ASSERT_NE(symbol, nullptr);
  EXPECT_TRUE(symbol->IsValid());
  EXPECT_EQ(symbol->GetPath(), "Forex\\EURUSD");
  EXPECT_EQ(symbol->GetEcnSymbol(), "");
}

TEST_F(Mt5GatewayApiTest, SymbolLookupFailuresByTheirCode) {
  ScopedLogCapture log;
  Control().AddSymbol(testing::SymbolSpec(u"EURUSD"));
  Mt5GatewayApi wrapper(api_);
  struct Case {
    const char* name;
    std::u16string symbol;
    const char* call;
    mt5api::MTAPIRES code;
    const char* line;  // null: no line at all
  };
  // Two refusals are silent by rule: an unknown name and a server that is not ready. The other
  // causes return the same null, so each has its own line; the 1 in "error 1" is the value of
  // MT_RET_ERROR.
  const Case cases[] = {
      {"not found", u"GBPUSD", nullptr, 0, nullptr},
      {"not ready", u"EURUSD", "SymbolGet", mt5api::MT_RET_ERR_NOTREADY, nullptr},
      {"other error", u"EURUSD", "SymbolGet", mt5api::MT_RET_ERROR, "SymbolGet() failed with error 1 [EURUSD]"},
      {"empty name", u"", nullptr, 0, "checks failed ['symbol_name.empty()']"},
      {"no object", u"EURUSD", "SymbolCreate", mt5api::MT_RET_ERROR, "checks failed ['!mt_con_symbol']"},
      {"copy refused", u"EURUSD", "Assign", mt5api::MT_RET_ERROR, "checks failed ['!mt5_symbol->IsValid()']"},
  };
  for (const auto& c : cases) {
    log->Clear();
    // The count of 1 spends the failure on this case, so it cannot leak into the next.
    if (c.call) Control().InjectFailure(c.call, c.code, 1);
    EXPECT_EQ(wrapper.GetMt5Symbol(c.symbol), nullptr) << c.name;
    if (c.line) EXPECT_EQ(log->Count(c.line), 1u) << c.name;
    else EXPECT_TRUE(log->Lines().empty()) << c.name;
  }
}

TEST_F(Mt5GatewayApiTest, WorkingHoursComeFromTheServersTimeTable) {
  Mt5GatewayApi wrapper(api_);
  const int64_t monday_12_30 = kMonday20240101 + 12 * 3600 + 30 * 60;
  // Closing the whole week first makes each later yes depend on an hour opened by the test itself.
  for (uint32_t weekday = 0; weekday < 7; ++weekday) {
    for (uint32_t hour = 0; hour < 24; ++hour) Control().SetTimeTable(weekday, hour, mt5api::kTimeModeClosed);
  }
  EXPECT_FALSE(wrapper.IsWorkingHour(monday_12_30));
  Control().SetTimeTable(1, 12, mt5api::kTimeModeWork);
  EXPECT_TRUE(wrapper.IsWorkingHour(monday_12_30));
  // 13:30 belongs to hour 13, which is still closed; opening hour 12 does not reach past 12:59.
  EXPECT_FALSE(wrapper.IsWorkingHour(monday_12_30 + 3600));
  EXPECT_FALSE(wrapper.IsWorkingHour(monday_12_30 + 7 * 86400 - 86400));  // Sunday 12:30
  Control().SetTimeTable(1, 0, mt5api::kTimeModeWork);
  // Past 3001 the hour of the day is taken as 0.
  const int64_t far_monday = 32535244800 + (1 - WeekDay(32535244800) + 7) % 7 * 86400 + 12 * 3600;
  // 32535244800 is a Thursday at 08:00, so (1 - 4 + 7) % 7 = 4 days and 12 hours more give Monday
  // 20:00. Hour 20 is closed in the table, so the yes can only come from Monday's hour 0, opened
  // just above.
  EXPECT_TRUE(wrapper.IsWorkingHour(far_monday));
}

TEST_F(Mt5GatewayApiTest, WorkingHourFailuresAnswerNo) {
  ScopedLogCapture log;
  Control().SetTimeTable(1, 12, mt5api::kTimeModeWork);
  Mt5GatewayApi wrapper(api_);
  const int64_t monday_noon = kMonday20240101 + 12 * 3600;
  struct Case {
    const char* call;
    mt5api::MTAPIRES code;
    const char* line;
  };
  const Case cases[] = {
      {"TimeCreate", mt5api::MT_RET_ERROR, "checks failed ['!time_config']"},
      {"TimeGet", mt5api::MT_RET_ERR_NOTREADY, nullptr},
      {"TimeGet", mt5api::MT_RET_ERROR, "TimeGet() failed with error 1"},
      {"TimeTableGet", mt5api::MT_RET_ERR_PARAMS, "TimeTableGet() failed with error 3"},
  };
  for (const auto& c : cases) {
    log->Clear();
    Control().InjectFailure(c.call, c.code, 1);
    EXPECT_FALSE(wrapper.IsWorkingHour(monday_noon)) << c.call;
    if (c.line) EXPECT_EQ(log->Count(c.line), 1u) << c.call;
    else EXPECT_TRUE(log->Lines().empty()) << c.call;
  }
  // With the failures used up the hour is open again, so the refusals above came from the failing
  // calls and not from the table.
  EXPECT_TRUE(wrapper.IsWorkingHour(monday_noon));
}

TEST_F(Mt5GatewayApiTest, LastPriceIsTheLastTickOfTheLastMinute) {
  Control().SetServerTime(kMonday20240101);
  Mt5GatewayApi wrapper(api_);
  EXPECT_EQ(wrapper.MtServerTime(), kMonday20240101);
  double bid = -1.0;
  double ask = -2.0;
  // The window starts 60 seconds before server time, that second included: a tick 61 seconds old
  // is ignored, and the caller's bid and ask keep their values.
  Control().AddTick(u"EURUSD", Tick(kMonday20240101 - 61, 1.0, 1.1));
  EXPECT_FALSE(wrapper.GetLastPrice(u"EURUSD", bid, ask));
  EXPECT_EQ(bid, -1.0);
  EXPECT_EQ(ask, -2.0);

  Control().AddTick(u"EURUSD", Tick(kMonday20240101 - 60, 1.2, 1.3));
  Control().AddTick(u"EURUSD", Tick(kMonday20240101 - 5, 1.4, 1.5));
  EXPECT_TRUE(wrapper.GetLastPrice(u"EURUSD", bid, ask));
  EXPECT_EQ(bid, 1.4);
  EXPECT_EQ(ask, 1.5);

  Control().InjectFailure("TickHistory", mt5api::MT_RET_ERROR, 1);
  bid = ask = 0.0;
  EXPECT_FALSE(wrapper.GetLastPrice(u"EURUSD", bid, ask));
  EXPECT_EQ(bid, 0.0);
}

TEST_F(Mt5GatewayApiTest, ListsEveryGroupOrNoneWhenOneCannotBeRead) {
  ScopedLogCapture log;
  Control().AddGroup(testing::GroupSpec(u"real"));
  Control().AddGroup(testing::GroupSpec(u"demo"));
  Control().AddGroup(testing::GroupSpec(u"manager"));
  Mt5GatewayApi wrapper(api_);
  const auto groups = wrapper.GetGroups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]->GetName(), "real");
  EXPECT_EQ(groups[2]->GetName(), "manager");

  Control().InjectFailure("GroupNext", mt5api::MT_RET_ERROR, 1);
  // One unreadable group empties the whole result, so a caller cannot mistake a partial list for
  // the full one.
  EXPECT_TRUE(wrapper.GetGroups().empty());
  EXPECT_TRUE(log->Contains("GroupNext() failed with error 1"));
  Control().InjectFailure("GroupCreate", mt5api::MT_RET_ERROR, 1);
  EXPECT_TRUE(wrapper.GetGroups().empty());
  EXPECT_TRUE(log->Contains("checks failed ['!mt5_group']"));
}

TEST_F(Mt5GatewayApiTest, ReportsTheConnectionStatus) {
  Mt5GatewayApi wrapper(api_);
  wrapper.SetConnectionStatus(true);
  wrapper.SetConnectionStatus(false);
  EXPECT_EQ(Control().ConnectionStatuses(), (std::vector<bool>{true, false}));
}

TEST(Mt5GatewayApiWithoutApi, EveryOperationRefusesWithItsCheckLine) {
  ScopedLogCapture log;
  Mt5GatewayApi wrapper(nullptr);
  double bid = 0.0;
  double ask = 0.0;
  EXPECT_FALSE(wrapper.IsValid());
  EXPECT_EQ(wrapper.GetMt5Symbol(u"EURUSD"), nullptr);
  wrapper.SetConnectionStatus(true);
  EXPECT_EQ(wrapper.MtServerTime(), 0);
  EXPECT_FALSE(wrapper.IsWorkingHour(0));
  EXPECT_FALSE(wrapper.GetLastPrice(u"EURUSD", bid, ask));
  EXPECT_TRUE(wrapper.GetGroups().empty());
  // The six lines match the six calls after IsValid(), which itself writes nothing. For
  // SetConnectionStatus the line is the only sign of refusal checked here.
  EXPECT_EQ(log->Count("checks failed ['!mt_gateway_api_']"), 6u);
}

}  // namespace
}  // namespace oxel::mt5
