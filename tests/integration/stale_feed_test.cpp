// The quotes monitor watches the engine's symbols: once their quotes stop for longer than the stale
// timeout while MT5 trades them, its check (the first 30 s after the gateway started, then every 30 s)
// reports them; when the whole feed is silent beyond the feed timeout it reports the feed instead.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gateway_fixture.h"
#include "oxel/support/poll.h"

namespace oxel::integration {
namespace {

using mt5server::Control;

// The first check comes 30 s after the start; this leaves room for a slow build on a busy machine.
constexpr auto kFirstCheckDeadline = std::chrono::seconds(150);

class StaleFeedTest : public GatewayIntegrationTest {
 protected:
  explicit StaleFeedTest(const std::string& parameters) {
    // USDJPY has no trade session in MT5: its silence is no alert.
    symbols_.push_back({"USDJPY", 3, 157000, 157020, {}, false});
    extra_configuration_ = "\"Parameters\": [" + parameters + "]";
  }

  bool WaitForJournal(const std::string& fragment) {
    return ::oxel::testing::PollUntil([&] { return JournalCount(fragment) > 0; }, kFirstCheckDeadline);
  }
};

class StaleSymbolsTest : public StaleFeedTest {
 protected:
  StaleSymbolsTest() : StaleFeedTest(R"({"Name": "StaleSymbolTimeout", "Type": "int", "Value": 1})") {}
};

TEST_F(StaleSymbolsTest, SymbolsSilentBeyondTheirTimeoutAreReportedTogether) {
  StartTrading();
  // Each symbol quoted once, at its subscription, and never again.
  ASSERT_TRUE(WaitForJournal("No quotes: ")) << "no stale symbol was reported";
  EXPECT_EQ(JournalCount("No quotes: EURUSD, GBPUSD for less than 1 min"), 1u);
  EXPECT_EQ(JournalCount("USDJPY"), 0u) << "a symbol MT5 does not trade was reported";
  EXPECT_EQ(JournalCount("No quotes for "), 0u) << "the feed timeout is off";
}

class SilentFeedTest : public StaleFeedTest {
 protected:
  SilentFeedTest()
      : StaleFeedTest(R"({"Name": "StaleSymbolTimeout", "Type": "int", "Value": 1},
                         {"Name": "StaleFeedTimeout", "Type": "int", "Value": 5})") {}
};

TEST_F(SilentFeedTest, AFeedSilentBeyondTheFeedTimeoutIsReportedAsAWhole) {
  StartTrading();
  ASSERT_TRUE(WaitForJournal("No quotes for ")) << "the silent feed was not reported";
  EXPECT_EQ(JournalCount("No quotes: "), 0u) << "symbols were reported one by one beside the feed";
}

}  // namespace
}  // namespace oxel::integration
