// The configuration server changes the gateway while it trades, and goes away and comes back: the
// gateway's trading goes on meanwhile and its link to the server returns by itself.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gateway_fixture.h"
#include "oxel/support/temp_dir.h"

namespace oxel::integration {
namespace {

using mt5server::Control;
using peers::ConfigRequestBuilder;
namespace wire = peers::ecn_wire;

class ConfigurationServerTest : public GatewayIntegrationTest {
 protected:
  ConfigurationServerTest() { with_configuration_server_ = true; }

  void StartTradingWithTheServer() {
    ASSERT_NO_FATAL_FAILURE(StartTrading());
    ASSERT_TRUE(WaitForConfigurationLink());
  }

  // A market buy of the client that the engine fills.
  void BuyFills(uint32_t id, const std::u16string& symbol, peers::EcnEnginePeer& engine, size_t engine_order) {
    const auto request = ClientRequest(id, mt5api::kActionMarket, mt5api::kOrderBuy, symbol);
    SendDealerRequest(request);
    ASSERT_TRUE(WaitForEngineOrder(engine, engine_order));
    WaitForMt5Confirmation(id, kPlaced);
    EXPECT_EQ(WaitForMt5Execution(request.request.order, mt5api::kExecutionFill).size(), 1u);
  }

  // Subscriptions (0) and unsubscriptions (1) of `symbol` the engine received.
  static size_t Subscriptions(const peers::EcnEnginePeer& engine, const std::string& symbol, uint32_t action) {
    size_t count = 0;
    for (const peers::EcnReceived& message : engine.Received(wire::kSubscription)) {
      const std::vector<uint8_t> record = message.Record();
      count += wire::GetText(record, 0, 16) == symbol && wire::GetU32(record, 24) == action ? 1 : 0;
    }
    return count;
  }
};

TEST_F(ConfigurationServerTest, ASymbolParameterChangedWhileTradingAppliesToTheNextRequest) {
  ASSERT_NO_FATAL_FAILURE(StartTradingWithTheServer());
  EngineRests();
  // Pending orders of GBPUSD live in MT5...
  auto place = ClientRequest(1, mt5api::kActionPendingPlace, mt5api::kOrderBuyLimit, u"GBPUSD", kOneLot, Price(126900));
  place.request.type_fill = mt5api::kFillReturn;
  SendDealerRequest(place);
  WaitForMt5Confirmation(1, kDone);
  EXPECT_EQ(Engine().CountReceived(wire::kAddOrder), 0u);

  // ...until the server has its limit orders held on the engine.
  const auto answer = ConfigServerRequests(ConfigRequests().AddOrUpdateSymbolParameter(
      "GBPUSD", ConfigRequestBuilder::BooleanParameter("ShouldSendLimitOrderToMatchingEngine", true)));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->configuration);
  place.request.id = 2;
  place.request.order = 7002;
  place.order->order = 7002;
  SendDealerRequest(place);
  const std::optional<EngineOrder> order = WaitForEngineOrder(1);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->symbol, "GBPUSD");
  EXPECT_EQ(order->limit_price, 126900);
  WaitForMt5Confirmation(2, kDone);
  // The change is in the file the next start reads.
  EXPECT_NE(oxel::testing::ReadFile(ConfigurationFile()).find("ShouldSendLimitOrderToMatchingEngine"),
            std::string::npos);
}

TEST_F(ConfigurationServerTest, TheServerTakesASymbolFromTheEngineAndGivesItBack) {
  ASSERT_NO_FATAL_FAILURE(StartTradingWithTheServer());
  EngineFills();
  ASSERT_TRUE(ConfigServerRequests(ConfigRequests().AddOrUpdateMatchingEngine(kEngineName, EngineEntry({"+EURUSD"}))));
  ASSERT_TRUE(Engine().WaitFor([this] { return Subscriptions(Engine(), "GBPUSD", 1) == 1; }, std::chrono::seconds(60)))
      << "GBPUSD was not unsubscribed";
  SendDealerRequest(ClientRequest(1, mt5api::kActionMarket, mt5api::kOrderBuy, u"GBPUSD"));
  WaitForMt5Confirmation(1, kNoConnection);
  ASSERT_NO_FATAL_FAILURE(BuyFills(2, u"EURUSD", Engine(), 1));

  ASSERT_TRUE(ConfigServerRequests(
      ConfigRequests().AddOrUpdateMatchingEngine(kEngineName, EngineEntry({"+EURUSD", "+GBPUSD"}))));
  ASSERT_TRUE(Engine().WaitFor([this] { return Subscriptions(Engine(), "GBPUSD", 0) == 2; }, std::chrono::seconds(60)))
      << "GBPUSD was not subscribed again";
  // A new price on the new subscription reaches MT5 once the engine serves the symbol again.
  ASSERT_TRUE(EngineQuoteUpdate("GBPUSD", 0, 127001));
  ASSERT_TRUE(WaitForMt5Quote("GBPUSD", 127001, 127003));
  ASSERT_NO_FATAL_FAILURE(BuyFills(3, u"GBPUSD", Engine(), 2));
  EXPECT_EQ(Mt5Confirmations(1).size(), 1u);
}

// NY4 is not in the configuration file; the server adds it while the gateway trades on LD4, then
// removes LD4: EURUSD's quotes and orders move to NY4, and LD4 is logged out.
class EngineAddedByTheServerTest : public ConfigurationServerTest {
 protected:
  EngineAddedByTheServerTest() {
    second_engine_symbols_ = {{"EURUSD", 5, 110010, 110013, {}}};
    second_engine_in_configuration_ = false;
  }
};

TEST_F(EngineAddedByTheServerTest, AnEngineAddedWhileTradingTakesOverWhenThePreferredOneIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(StartTradingWithTheServer());
  EngineFills();
  SecondEngine().SetAnswer(peers::OrderAnswer::kFill);
  EXPECT_EQ(SecondEngine().Server().AcceptedCount(), 0u);
  ASSERT_TRUE(ConfigServerRequests(ConfigRequests().AddOrUpdateMatchingEngine("", SecondEngineEntry({"+EURUSD"}))));
  ASSERT_TRUE(WaitForEngineLogon(SecondEngine()));
  ASSERT_TRUE(SecondEngine().WaitForReceived(wire::kSubscription, 1, std::chrono::seconds(60)));
  // LD4 is still preferred.
  ASSERT_NO_FATAL_FAILURE(BuyFills(1, u"EURUSD", Engine(), 1));

  ASSERT_TRUE(ConfigServerRequests(ConfigRequests().RemoveMatchingEngine(kEngineName)));
  EXPECT_TRUE(WaitForMt5Quote("EURUSD", 110010, 110013)) << "MT5's quotes did not move to NY4";
  ASSERT_NO_FATAL_FAILURE(BuyFills(2, u"EURUSD", SecondEngine(), 1));
  EXPECT_TRUE(Engine().WaitForReceived(wire::kLogout, 1, std::chrono::seconds(60))) << "LD4 was not logged out";
  const std::string saved = oxel::testing::ReadFile(ConfigurationFile());
  EXPECT_NE(saved.find(kSecondEngineName), std::string::npos);
  EXPECT_EQ(saved.find(std::string("\"") + kEngineName + "\""), std::string::npos);
}

// A client's buy limit of GBPUSD rests on LD4 when the server takes GBPUSD from LD4 or removes LD4.
// The order is withdrawn there: LD4 gets a cancel, and until LD4 answers it the order is still LD4's
// (its fill reaches MT5, MT5's delete waits for that answer) and LD4's logout waits. Without a change
// the fill and the delete go their usual way. The engine answers nothing by itself once the order
// rests: every answer is the test's.
enum class Change { kNone, kSymbolTaken, kEngineRemoved };

class RestingOrderTest : public ConfigurationServerTest {
 protected:
  RestingOrderTest() { symbols_[1].parameters = {{"ShouldSendLimitOrderToMatchingEngine", "bool", "true"}}; }

  // The client's buy limit of GBPUSD (request 1), resting on LD4; the order LD4 received.
  std::optional<EngineOrder> PlaceResting() {
    EngineRests();
    place_ = ClientRequest(1, mt5api::kActionPendingPlace, mt5api::kOrderBuyLimit, u"GBPUSD", kOneLot, Price(126900));
    place_.request.type_fill = mt5api::kFillReturn;
    SendDealerRequest(place_);
    std::optional<EngineOrder> order = WaitForEngineOrder(1);
    if (!order || !WaitForMt5Confirmation(1, kDone)) return std::nullopt;
    Engine().SetAnswer(peers::OrderAnswer::kSilent);
    return order;
  }

  // The server's change; with one, LD4 is asked to cancel the order.
  void Apply(Change change, const EngineOrder& order) {
    if (change == Change::kNone) return;
    const peers::ConfigRequest request = change == Change::kSymbolTaken
                                             ? ConfigRequests().AddOrUpdateMatchingEngine(kEngineName, EngineEntry({"+EURUSD"}))
                                             : ConfigRequests().RemoveMatchingEngine(kEngineName);
    ASSERT_TRUE(ConfigServerRequests(request));
    const std::optional<uint64_t> cancelled = WaitForEngineCancel(1);
    ASSERT_TRUE(cancelled) << "the order was not withdrawn from the engine";
    EXPECT_EQ(*cancelled, order.originator_id);
    // Several of the workers' timer steps pass: what the symbol keeps of LD4 only while LD4 owes an
    // answer must still be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Engine().CountReceived(wire::kLogout), 0u) << "the engine was logged out with the order on it";
  }

  // MT5 deletes the order (request 2); with the order withdrawn the delete waits for LD4's answer.
  void Mt5Deletes(Change change) {
    auto remove = ClientRequest(2, mt5api::kActionPendingDelete, mt5api::kOrderBuyLimit, u"GBPUSD", kOneLot,
                                Price(126900));
    remove.request.order = place_.request.order;
    remove.order = place_.order;
    SendDealerRequest(remove);
    if (change == Change::kNone) {
      ASSERT_TRUE(WaitForEngineCancel(1));
    } else {
      ASSERT_TRUE(WaitFor([this] { return JournalCount("waits for its withdrawal from the matching engine") == 1; }));
    }
  }

  mt5server::DealerRequest place_;
};

// The server's change, and whether MT5 deletes the order (or the engine fills it).
class RestingOrderEndsTest : public RestingOrderTest, public ::testing::WithParamInterface<std::tuple<Change, bool>> {};

std::string CaseName(const ::testing::TestParamInfo<RestingOrderEndsTest::ParamType>& info) {
  static const char* const kChanges[] = {"Unchanged", "SymbolTaken", "EngineRemoved"};
  return std::string(kChanges[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "Mt5Deletes" : "EngineFills");
}

TEST_P(RestingOrderEndsTest, TheEngineHoldingTheOrderEndsItAtBothEnds) {
  const auto [change, mt5_deletes] = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartTradingWithTheServer());
  const std::optional<EngineOrder> order = PlaceResting();
  ASSERT_TRUE(order);
  ASSERT_NO_FATAL_FAILURE(Apply(change, *order));
  const uint64_t mt5_order = place_.request.order;
  constexpr uint32_t kCancelled = 6;
  if (mt5_deletes) {
    ASSERT_NO_FATAL_FAILURE(Mt5Deletes(change));
    ASSERT_TRUE(Engine().SendReport(order->originator_id, kCancelled, 0, 0));
    EXPECT_TRUE(WaitForMt5Confirmation(2, kDone));
    EXPECT_EQ(Mt5Confirmations(2).size(), 1u);
    EXPECT_EQ(Engine().CountReceived(wire::kCancelOrder), 1u) << "one cancel, the withdrawal's or the delete's";
  } else {
    ASSERT_TRUE(EngineSendsFill(*order, order->quantity, true));
    EXPECT_EQ(WaitForMt5Execution(mt5_order, mt5api::kExecutionFill).size(), 1u);
  }
  if (change == Change::kEngineRemoved) {
    EXPECT_TRUE(Engine().WaitForReceived(wire::kLogout, 1, std::chrono::seconds(60)))
        << "the engine was not logged out once the order ended";
  }
  for (const mt5server::ExecutionRecord& execution : Mt5Executions(mt5_order)) {
    EXPECT_NE(execution.action, mt5api::kExecutionReject);
  }
}

INSTANTIATE_TEST_SUITE_P(FillOrDelete, RestingOrderEndsTest,
                         ::testing::Combine(::testing::Values(Change::kNone, Change::kSymbolTaken, Change::kEngineRemoved),
                                            ::testing::Bool()),
                         CaseName);

// The withdrawal has no answer when LD4's link drops: the order left LD4 with the link, so MT5's
// delete waiting for it is done, and the reconnected LD4 does not get the order again.
TEST_F(RestingOrderTest, AWithdrawalEndsWithTheEnginesLink) {
  ASSERT_NO_FATAL_FAILURE(StartTradingWithTheServer());
  const std::optional<EngineOrder> order = PlaceResting();
  ASSERT_TRUE(order);
  ASSERT_NO_FATAL_FAILURE(Apply(Change::kSymbolTaken, *order));
  ASSERT_NO_FATAL_FAILURE(Mt5Deletes(Change::kSymbolTaken));
  const uint64_t connection = Engine().LoggedOnConnection();
  Engine().Server().CloseAll();
  EXPECT_TRUE(WaitForMt5Confirmation(2, kDone));
  ASSERT_TRUE(WaitForEngineLogon(Engine(), connection));
  // EURUSD trades again once the engine has answered its new subscription.
  ASSERT_TRUE(Engine().WaitFor([this] { return Subscriptions(Engine(), "EURUSD", 0) == 2; }, std::chrono::seconds(60)));
  ASSERT_TRUE(EngineQuoteUpdate("EURUSD", 0, 110001));
  ASSERT_TRUE(WaitForMt5Quote("EURUSD", 110001, 110002));
  EngineFills();
  ASSERT_NO_FATAL_FAILURE(BuyFills(3, u"EURUSD", Engine(), 2));
  EXPECT_EQ(Engine().CountReceived(wire::kAddOrder), 2u) << "the withdrawn order was placed again";
  EXPECT_EQ(Mt5Confirmations(2).size(), 1u);
}

TEST_F(ConfigurationServerTest, TradingGoesOnWhileTheServerIsAwayAndTheLinkReturns) {
  ASSERT_NO_FATAL_FAILURE(StartTradingWithTheServer());
  EngineFills();

  // The connection drops; the server is still there.
  ConfigServer().CloseAll();
  ASSERT_TRUE(WaitForConfigurationLink(2));
  ASSERT_TRUE(ConfigServerRequests(ConfigRequests().ConfigurationRequest()));

  // The server goes away for a while: orders are served meanwhile.
  ConfigServerGoesAway();
  ASSERT_TRUE(WaitFor([this] { return JournalCount("disconnected from configuration server") >= 2; }));
  ASSERT_NO_FATAL_FAILURE(BuyFills(1, u"EURUSD", Engine(), 1));
  ASSERT_NO_FATAL_FAILURE(ConfigServerComesBack());
  ASSERT_TRUE(WaitForConfigurationLink());
  const auto answer = ConfigServerRequests(ConfigRequests().AddOrUpdateParameter(
      ConfigRequestBuilder::IntegerParameter("MarketDataSnapshotInterval", 250)));
  ASSERT_TRUE(answer);
  ASSERT_NO_FATAL_FAILURE(BuyFills(2, u"GBPUSD", Engine(), 2));
  EXPECT_TRUE(StopThroughMt5());
}

}  // namespace
}  // namespace oxel::integration
