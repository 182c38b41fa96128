#include "oxel/mt5/mt5_quotes_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oxel/mt5/mt5_gateway_api.h"
#include "oxel/mt5server/control.h"
#include "oxel/testing/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;

constexpr int64_t kSecond = 10'000'000;
constexpr int64_t kServerTime = 1'700'000'000;  // a Tuesday, 22:13:20
constexpr uint32_t kTuesday = 2;

// The monitor asks a stand-in MT5 server for sessions, working hours and the time.
class Mt5QuotesMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Control().Reset();
    mt5api::MTGatewayInfo info{};
    ASSERT_EQ(MTGatewayCreate(&info, &api_), mt5api::MT_RET_OK);
    ASSERT_EQ(api_->Start(&sink_, 0), mt5api::MT_RET_OK);
    Control().SetServerTime(kServerTime);
    Control().SetTimeTable(kTuesday, 22, mt5api::kTimeModeWork);
    mt5server::SymbolSpec open;
    open.name = u"EURUSD";
    open.path = u"Forex";
    open.source = u"EURUSD";
    open.sessions[kTuesday] = {{0, 1440}};
    Control().AddSymbol(open);
    mt5server::SymbolSpec closed = open;
    closed.name = u"GBPUSD";
    closed.source = u"GBPUSD";
    closed.sessions[kTuesday] = {};
    Control().AddSymbol(closed);
  }
  void TearDown() override {
    if (api_) {
      api_->Stop();
      api_->Release();
    }
    Control().Reset();
  }

  class IdleSink final : public mt5api::IMTGatewaySink {};
  IdleSink sink_;
  mt5api::IMTGatewayAPI* api_ = nullptr;
};

TEST_F(Mt5QuotesMonitorTest, ReportsOnlySymbolsWhoseMt5SessionIsOpenDuringWorkingHours) {
  testing::ScopedLogCapture log;
  const int64_t start = kServerTime * kSecond;
  Mt5QuotesMonitor monitor(std::make_shared<Mt5GatewayApi>(api_), {"EURUSD", "GBPUSD", "EURUSD", "USDJPY"}, start);
  monitor.AddOrUpdateParameter("StaleSymbolTimeout", ecn::ParameterValue(int64_t{60}));
  EXPECT_FALSE(log->Contains("checks failed ['!insert_result.second']"));  // a name served twice is watched once
  monitor.OnTimer(start + 30 * kSecond);
  monitor.OnTimer(start + 61 * kSecond);
  // USDJPY has no MT5 symbol: its session counts as closed.
  EXPECT_EQ(log->Count("No quotes"), 1u);
  EXPECT_TRUE(log->Contains("No quotes: EURUSD for ever"));

  Control().SetTimeTable(kTuesday, 22, mt5api::kTimeModeClosed);
  monitor.OnTimer(start + 200 * kSecond);
  EXPECT_EQ(log->Count("No quotes"), 1u);
}

TEST(Mt5QuotesMonitor, AnswersNoWithoutTheGatewayApi) {
  testing::ScopedLogCapture log;
  Mt5QuotesMonitor monitor(nullptr, {"EURUSD"}, kServerTime * kSecond);
  EXPECT_FALSE(monitor.IsSessionOpen("EURUSD", kServerTime));
  EXPECT_FALSE(monitor.IsWorkingHour(kServerTime));
  EXPECT_EQ(monitor.MtServerTime(), 0);
  EXPECT_TRUE(log->Contains("checks failed ['!mt5_gateway_api_']"));
}

}  // namespace
}  // namespace oxel::mt5
