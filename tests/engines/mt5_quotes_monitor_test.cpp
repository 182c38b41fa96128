#include "oxel/engines/mt5_quotes_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../mt5_model/mt5_model_test_support.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_server/control.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;

// Timer times count 100-nanosecond ticks, while the server time is in whole seconds.
constexpr int64_t kSecond = 10'000'000;
constexpr int64_t kServerTime = 1'700'000'000;  // a Tuesday, 22:13:20
constexpr uint32_t kTuesday = 2;

// The monitor asks a stand-in MT5 server for sessions, working hours and the time.
class Mt5QuotesMonitorTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    Control().SetServerTime(kServerTime);
    Control().SetTimeTable(kTuesday, 22, mt5api::kTimeModeWork);
    mt5server::SymbolSpec open = testing::SymbolSpec(u"EURUSD", u"Forex");
    open.sessions[kTuesday] = {{0, 1440}};
    Control().AddSymbol(open);
    Control().AddSymbol(testing::SymbolSpec(u"GBPUSD", u"Forex"));  // no session on any day
  }
};

TEST_F(Mt5QuotesMonitorTest, ReportsOnlySymbolsWhoseMt5SessionIsOpenDuringWorkingHours) {
  oxel::testing::ScopedLogCapture log;
  const int64_t start = kServerTime * kSecond;
  Mt5QuotesMonitor monitor(std::make_shared<Mt5GatewayApi>(api_), {"EURUSD", "GBPUSD", "EURUSD", "USDJPY"}, start);
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", ecn::ParameterValue(int64_t{60}));
  EXPECT_FALSE(log->Contains("checks failed ['!insert_result.second']"));  // a name served twice is watched once
  // The limit is 60 seconds: 30 is inside it and 61 is past it, and both calls together leave one
  // line.
  monitor.OnTimer(start + 30 * kSecond);
  monitor.OnTimer(start + 61 * kSecond);
  // USDJPY has no MT5 symbol: its session counts as closed.
  EXPECT_EQ(log->Count("No quotes"), 1u);
  EXPECT_TRUE(log->Contains("No quotes: EURUSD for ever"));

  Control().SetTimeTable(kTuesday, 22, mt5api::kTimeModeClosed);
  // This is 22:16:40, still in hour 22, so the closed entry applies although the silence is far
  // past the limit.
  monitor.OnTimer(start + 200 * kSecond);
  EXPECT_EQ(log->Count("No quotes"), 1u);
}

TEST(Mt5QuotesMonitor, AnswersNoWithoutTheGatewayApi) {
  oxel::testing::ScopedLogCapture log;
  Mt5QuotesMonitor monitor(nullptr, {"EURUSD"}, kServerTime * kSecond);
  EXPECT_FALSE(monitor.IsSessionOpen("EURUSD", kServerTime));
  EXPECT_FALSE(monitor.IsWorkingHour(kServerTime));
  EXPECT_EQ(monitor.MtServerTime(), 0);
  EXPECT_TRUE(log->Contains("checks failed ['!mt5_gateway_api_']"));
}

}  // namespace
}  // namespace oxel::mt5
