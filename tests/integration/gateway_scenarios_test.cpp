// The gateway between the stand-in MT5 server and an engine peer, one scenario per test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "oxel/support/temp_dir.h"

namespace oxel::integration {
namespace {

using mt5server::Control;

bool SamePrice(double a, double b) { return std::fabs(a - b) < 1e-9; }

// EURUSD's limit orders rest on the engine rather than in MT5.
class LimitOrdersOnTheEngineTest : public GatewayIntegrationTest {
 protected:
  LimitOrdersOnTheEngineTest() { symbols_[0].parameters = {{"ShouldSendLimitOrderToMatchingEngine", "bool", "true"}}; }
};

TEST_F(GatewayIntegrationTest, MT5sConfigurationStartsTheGatewayWhichLogsOnToItsEngine) {
  DeliverConfigAndStart();
  EXPECT_EQ(Control().DealerStartFlags(), 89u);
  EXPECT_TRUE(WaitFor([this] { return Engine().LoggedOnConnection() != 0; })) << "the engine was never logged on";
  EXPECT_EQ(JournalCount("Configuration is valid"), 1u);
  EXPECT_EQ(JournalCount("Started - OK!"), 1u);
  EXPECT_TRUE(StopThroughMt5());
  EXPECT_EQ(JournalCount("Stopped - OK!"), 1u);
}

// A configuration without an identity takes MT5's at start; the engines log on with it.
class IdentityFromMt5Test : public GatewayIntegrationTest {
 protected:
  IdentityFromMt5Test() { identity_in_configuration_ = false; }
};

// The configuration file has no identity: the gateway takes MT5's, stores it, and its engines log on
// with it (not with the 0 the file's engine entries were read with).
TEST_F(IdentityFromMt5Test, TheEnginesLogOnWithTheIdentityFromMT5) {
  DeliverConfigAndStart();
  const std::string saved = oxel::testing::ReadFile(ConfigurationFile());
  EXPECT_NE(saved.find("1001"), std::string::npos) << "the sender id from MT5 was not saved: " << saved;
  EXPECT_TRUE(WaitFor([this] { return Engine().LoggedOnConnection() != 0; }))
      << "the engine was never logged on; it refused '" << Engine().Server().LastRefusal() << "'";
  EXPECT_TRUE(StopThroughMt5());
}

TEST_F(GatewayIntegrationTest, QuotesFlowToMT5sBooks) {
  StartTrading();
  for (const IntegrationSymbol& symbol : symbols_) {
    const mt5server::Book book = Control().GetBook(mt5::Convert::ToUnicodeString(symbol.name.c_str()));
    ASSERT_EQ(book.bids.size(), 1u) << symbol.name;
    ASSERT_EQ(book.asks.size(), 1u) << symbol.name;
    EXPECT_TRUE(SamePrice(book.bids[0].price, Price(symbol.bid))) << symbol.name << " bid " << book.bids[0].price;
    EXPECT_TRUE(SamePrice(book.asks[0].price, Price(symbol.ask))) << symbol.name << " ask " << book.asks[0].price;
    EXPECT_GT(book.bids[0].volume_ext, 0);
  }
  // A new best bid on the engine moves MT5's book; the other side stays.
  ASSERT_TRUE(EngineQuoteUpdate("EURUSD", 0, 110001));
  const mt5server::Book book =
      WaitForBook(u"EURUSD", [](const mt5server::Book& b) { return SamePrice(b.bids[0].price, Price(110001)); });
  ASSERT_FALSE(book.asks.empty());
  EXPECT_EQ(book.bids.size(), 1u);
  EXPECT_TRUE(SamePrice(book.asks[0].price, Price(110002)));
}

TEST_F(GatewayIntegrationTest, AMarketOrderFills) {
  StartTrading();
  EngineFills();
  const auto request = ClientRequest(1, mt5api::kActionMarket, mt5api::kOrderBuy, u"EURUSD");
  SendDealerRequest(request);
  const std::optional<EngineOrder> order = WaitForEngineOrder();
  ASSERT_TRUE(order);
  EXPECT_EQ(order->symbol, "EURUSD");
  EXPECT_EQ(order->login, kClientLogin);
  EXPECT_EQ(order->side, 0u);
  WaitForMt5Confirmation(1, kPlaced);
  const auto fills = WaitForMt5Execution(request.request.order, mt5api::kExecutionFill);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].deal_volume_ext, kOneLot);
  EXPECT_TRUE(SamePrice(fills[0].deal_price, Price(110002))) << fills[0].deal_price;
  EXPECT_EQ(Mt5Confirmations(1).size(), 1u) << "one answer per request";
}

TEST_F(GatewayIntegrationTest, APartialFillThenTheRest) {
  StartTrading();
  EngineFillsHalf();
  const auto request = ClientRequest(2, mt5api::kActionMarket, mt5api::kOrderSell, u"GBPUSD", 2 * kOneLot);
  SendDealerRequest(request);
  const std::optional<EngineOrder> order = WaitForEngineOrder();
  ASSERT_TRUE(order);
  ASSERT_TRUE(EngineSendsFill(*order, order->quantity - order->quantity / 2, true));
  const auto fills = WaitForMt5Execution(request.request.order, mt5api::kExecutionFill, 2);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].deal_volume_ext + fills[1].deal_volume_ext, 2 * kOneLot);
  EXPECT_EQ(fills[1].deal_volume_remaind_ext, 0u);
  for (const auto& fill : fills) EXPECT_TRUE(SamePrice(fill.deal_price, Price(127000))) << fill.deal_price;
}

// The engine goes away with a market order half filled, and the gateway stops long before the order's
// time-out: the stop answers the rest as the time-out would, a rejection of what is left, before it
// ends.
TEST_F(GatewayIntegrationTest, TheStopAnswersTheRestOfAnOrderWhoseEngineIsGone) {
  StartTrading();
  EngineFillsHalf();
  const auto request = ClientRequest(2, mt5api::kActionMarket, mt5api::kOrderBuy, u"EURUSD");
  SendDealerRequest(request);
  ASSERT_TRUE(WaitForEngineOrder());
  const auto fills = WaitForMt5Execution(request.request.order, mt5api::kExecutionFill);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].deal_volume_ext, kOneLot / 2);
  EngineGoesAway(Engine());
  ASSERT_TRUE(WaitFor([this] { return JournalCount("disconnected from matching engine at") > 0; }));

  EXPECT_TRUE(StopThroughProgram());
  const auto executions = Mt5Executions(request.request.order);
  ASSERT_FALSE(executions.empty());
  EXPECT_EQ(executions.back().action, mt5api::kExecutionReject) << "MT5 never heard of the other half";
  EXPECT_EQ(executions.back().deal_volume_ext, 0u);
  EXPECT_EQ(executions.back().deal_volume_remaind_ext, kOneLot / 2);
  EXPECT_EQ(JournalCount("execution left open at the stop for #"), 1u);
  EXPECT_EQ(JournalCount("execution timeout"), 0u);
}

TEST_F(GatewayIntegrationTest, AnEngineRejectReachesMT5) {
  StartTrading();
  EngineRejects();
  const auto request = ClientRequest(3, mt5api::kActionMarket, mt5api::kOrderBuy, u"EURUSD");
  SendDealerRequest(request);
  ASSERT_TRUE(WaitForEngineOrder());
  EXPECT_EQ(WaitForMt5Execution(request.request.order, mt5api::kExecutionReject).size(), 1u);
  // MT5 learns of the request and of its rejection, and of nothing filled.
  const auto executions = Mt5Executions(request.request.order);
  ASSERT_FALSE(executions.empty());
  EXPECT_EQ(executions.back().action, mt5api::kExecutionReject);
  for (const auto& execution : executions) EXPECT_NE(execution.action, mt5api::kExecutionFill);
  EXPECT_EQ(Mt5Confirmations(3).size(), 1u) << "one answer per request";
}

TEST_F(LimitOrdersOnTheEngineTest, ALimitOrderRestsOnTheEngineAndIsCancelled) {
  StartTrading();
  auto place = ClientRequest(4, mt5api::kActionPendingPlace, mt5api::kOrderBuyLimit, u"EURUSD", kOneLot, Price(109900));
  place.request.type_fill = mt5api::kFillReturn;
  SendDealerRequest(place);
  const std::optional<EngineOrder> order = WaitForEngineOrder();
  ASSERT_TRUE(order);
  EXPECT_EQ(order->limit_price, 109900);
  WaitForMt5Confirmation(4, kDone);

  auto remove = ClientRequest(5, mt5api::kActionPendingDelete, mt5api::kOrderBuyLimit, u"EURUSD", kOneLot, Price(109900));
  remove.request.order = place.request.order;
  remove.order = place.order;
  SendDealerRequest(remove);
  const std::optional<uint64_t> cancelled = WaitForEngineCancel();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, order->originator_id);
  WaitForMt5Confirmation(5, kDone);
}

TEST_F(GatewayIntegrationTest, AnActionTheGatewayDoesNotServeIsRejected) {
  StartTrading();
  const uint32_t actions[] = {mt5api::kActionTransfer, mt5api::kActionDealerBalance};
  uint32_t id = 10;
  for (const uint32_t action : actions) {
    SendDealerRequest(ClientRequest(id, action, mt5api::kOrderBuy, u"EURUSD"));
    WaitForMt5Confirmation(id, kRejected);
    ++id;
  }
  EXPECT_EQ(JournalCount("unsupported operation"), 2u);
  EXPECT_EQ(Engine().CountReceived(peers::ecn_wire::kAddOrder), 0u);
}

TEST_F(LimitOrdersOnTheEngineTest, TheGatewayStopsCleanlyWithOrdersResting) {
  StartTrading();
  auto place = ClientRequest(6, mt5api::kActionPendingPlace, mt5api::kOrderBuyLimit, u"EURUSD", kOneLot, Price(109900));
  place.request.type_fill = mt5api::kFillReturn;
  SendDealerRequest(place);
  ASSERT_TRUE(WaitForEngineOrder());
  WaitForMt5Confirmation(6, kDone);
  EXPECT_TRUE(StopThroughProgram());
  // The resting order is kept for the next start, and MT5 is told nothing more of it.
  EXPECT_TRUE(std::filesystem::exists(GatewayFile("dat")));
  EXPECT_EQ(JournalCount("execution left open at the stop"), 0u);
  EXPECT_EQ(Mt5Confirmations(6).size(), 1u);
  EXPECT_TRUE(Mt5Executions(place.request.order).empty());
}

// MT5 stops the gateway and starts it again, over and over, while the engine streams prices and
// answers orders late, some while a stop drains and some to a gateway that is already gone. Every
// request is answered exactly once, each start logs on to the engine again, and the sanitizers the
// suite runs under find nothing.
TEST_F(GatewayIntegrationTest, StopsAndStartsAgainWhilePricesStreamAndOrdersAreInFlight) {
  constexpr int kCycles = 8;
  constexpr int kOrdersPerCycle = 3;
  StartTrading();
  Engine().SetAnswer(peers::OrderAnswer::kLate);
  std::atomic<bool> done{false};
  std::thread engine_side([&] {
    for (int64_t tick = 0; !done.load(); ++tick) {
      const uint32_t side = static_cast<uint32_t>(tick % 2);
      EngineQuoteUpdate("EURUSD", side, (side == 0 ? 110000 : 110002) + tick % 3 - 1);
      Engine().ReleaseLateAnswers();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the engine's pace, not a wait
    }
  });
  std::vector<uint32_t> requests;
  uint32_t id = 100;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const uint64_t connection = Engine().LoggedOnConnection();
    for (int i = 0; i < kOrdersPerCycle; ++i) {
      SendDealerRequest(ClientRequest(++id, mt5api::kActionMarket, mt5api::kOrderBuy, u"EURUSD"));
      requests.push_back(id);
    }
    Control().DeliverStop();
    Control().DeliverStart();
    ASSERT_TRUE(WaitForEngineLogon(Engine(), connection)) << "cycle " << cycle;
  }
  done = true;
  engine_side.join();
  Engine().ReleaseLateAnswers();
  for (const uint32_t request : requests) {
    EXPECT_TRUE(WaitFor([&] { return !Mt5Confirmations(request).empty(); })) << "request " << request;
  }
  Control().WaitIdle();
  for (const uint32_t request : requests) {
    EXPECT_EQ(Mt5Confirmations(request).size(), 1u) << "request " << request;
  }
  // The engine answered each order within moments, so none waited out its time-out.
  EXPECT_EQ(JournalCount("execution timeout"), 0u);
  EXPECT_TRUE(StopThroughMt5());
}

}  // namespace
}  // namespace oxel::integration
