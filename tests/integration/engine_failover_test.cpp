// Two engines serve EURUSD: LD4 (priority 1, preferred) and NY4 (priority 2). MT5 quotes and orders
// follow the preferred engine while it is logged on, move to the other when it goes, and come back.
// An engine that drops and comes back gets the limit orders that rested on it again.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "gateway_fixture.h"
#include "oxel/support/poll.h"

namespace oxel::integration {
namespace {

using mt5server::Control;

// NY4's EURUSD book, apart from LD4's 1.10000 / 1.10002.
constexpr int64_t kOtherBid = 110010;
constexpr int64_t kOtherAsk = 110013;

class EngineFailoverTest : public GatewayIntegrationTest {
 protected:
  EngineFailoverTest() { second_engine_symbols_ = {{"EURUSD", 5, kOtherBid, kOtherAsk, {}}}; }

  void StartTradingOnBoth() {
    ASSERT_NO_FATAL_FAILURE(StartTrading());
    ASSERT_TRUE(WaitForEngineLogon(SecondEngine()));
    ASSERT_TRUE(SecondEngine().WaitForReceived(peers::ecn_wire::kSubscription, 1, std::chrono::seconds(60)));
  }

  // A market buy of the client for EURUSD; the fill's price.
  std::optional<double> BuyFills(uint32_t id, peers::EcnEnginePeer& engine, size_t engine_order) {
    const auto request = ClientRequest(id, mt5api::kActionMarket, mt5api::kOrderBuy, u"EURUSD");
    SendDealerRequest(request);
    if (!WaitForEngineOrder(engine, engine_order)) return std::nullopt;
    WaitForMt5Confirmation(id, kPlaced);
    const auto fills = WaitForMt5Execution(request.request.order, mt5api::kExecutionFill);
    if (fills.size() != 1) return std::nullopt;
    return fills[0].deal_price;
  }
};

TEST_F(EngineFailoverTest, ThePreferredEngineServesQuotesAndOrders) {
  ASSERT_NO_FATAL_FAILURE(StartTradingOnBoth());
  EngineFills();
  SecondEngine().SetAnswer(peers::OrderAnswer::kFill);
  EXPECT_TRUE(WaitForMt5Quote("EURUSD", 110000, 110002));
  const std::optional<double> price = BuyFills(1, Engine(), 1);
  ASSERT_TRUE(price);
  EXPECT_NEAR(*price, Price(110002), 1e-9);
  EXPECT_EQ(SecondEngine().CountReceived(peers::ecn_wire::kAddOrder), 0u);
  ASSERT_TRUE(EngineQuoteUpdate("EURUSD", 0, 110001));
  EXPECT_TRUE(WaitForMt5Quote("EURUSD", 110001, 110002));
  EXPECT_TRUE(StopThroughMt5());
}

TEST_F(EngineFailoverTest, WhenThePreferredEngineGoesQuotesAndOrdersMoveToTheOtherAndComeBack) {
  ASSERT_NO_FATAL_FAILURE(StartTradingOnBoth());
  EngineFills();
  SecondEngine().SetAnswer(peers::OrderAnswer::kFill);

  EngineGoesAway(Engine());
  EXPECT_TRUE(WaitForMt5Quote("EURUSD", kOtherBid, kOtherAsk)) << "MT5's quotes did not move to NY4";
  const std::optional<double> on_other = BuyFills(1, SecondEngine(), 1);
  ASSERT_TRUE(on_other);
  EXPECT_NEAR(*on_other, Price(kOtherAsk), 1e-9);
  // GBPUSD has no other engine: MT5's book is cleared and its requests are refused.
  ASSERT_TRUE(WaitFor([] { return Control().GetBook(u"GBPUSD").bids.empty(); })) << "GBPUSD's book stayed";
  SendDealerRequest(ClientRequest(2, mt5api::kActionMarket, mt5api::kOrderBuy, u"GBPUSD"));
  WaitForMt5Confirmation(2, kNoConnection);
  EXPECT_EQ(Engine().CountReceived(peers::ecn_wire::kAddOrder), 0u);

  // Back again, the preferred engine takes over as soon as it may: at once while NY4 is itself
  // within a minute of its own logon, else a minute after its return.
  EngineComesBack(Engine());
  ASSERT_TRUE(WaitForEngineLogon(Engine()));
  EngineFills();
  const bool back = ::oxel::testing::PollUntil(
      [] {
        const mt5server::Book book = Control().GetBook(u"EURUSD");
        return !book.bids.empty() && std::fabs(book.bids[0].price - Price(110000)) < 1e-9;
      },
      std::chrono::seconds(150));
  ASSERT_TRUE(back) << "MT5's quotes did not return to LD4";
  const std::optional<double> on_preferred = BuyFills(3, Engine(), 1);
  ASSERT_TRUE(on_preferred);
  EXPECT_NEAR(*on_preferred, Price(110002), 1e-9);
  EXPECT_EQ(SecondEngine().CountReceived(peers::ecn_wire::kAddOrder), 1u);
  EXPECT_TRUE(StopThroughMt5());
}

// LD4 holds GBPUSD's limit orders. It drops and comes back: the gateway places the resting order
// there again under its old id, answers nothing twice, and a fill that follows reaches MT5.
class RestingOrdersOnReconnectTest : public GatewayIntegrationTest {
 protected:
  RestingOrdersOnReconnectTest() {
    symbols_[1].parameters = {{"ShouldSendLimitOrderToMatchingEngine", "bool", "true"}};
  }
};

TEST_F(RestingOrdersOnReconnectTest, ARestingOrderIsPlacedAgainAfterAReconnectAndItsFillReachesMT5) {
  StartTrading();
  EngineRests();
  auto place = ClientRequest(1, mt5api::kActionPendingPlace, mt5api::kOrderBuyLimit, u"GBPUSD", kOneLot, Price(126900));
  place.request.type_fill = mt5api::kFillReturn;
  SendDealerRequest(place);
  const std::optional<EngineOrder> order = WaitForEngineOrder(1);
  ASSERT_TRUE(order);
  WaitForMt5Confirmation(1, kDone);

  const uint64_t last = Engine().LoggedOnConnection();
  Engine().Server().CloseAll();
  ASSERT_TRUE(WaitForEngineLogon(Engine(), last));
  const std::optional<EngineOrder> again = WaitForEngineOrder(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->originator_id, order->originator_id);
  EXPECT_EQ(again->limit_price, 126900);
  EXPECT_EQ(again->quantity, order->quantity);
  EXPECT_EQ(again->side, 0u);

  ASSERT_TRUE(EngineSendsFill(*again, again->quantity, true));
  const auto fills = WaitForMt5Execution(place.request.order, mt5api::kExecutionFill);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].deal_volume_ext, kOneLot);
  EXPECT_NEAR(fills[0].deal_price, Price(126900), 1e-9);
  EXPECT_EQ(Mt5Confirmations(1).size(), 1u) << "the placement was answered again";
  EXPECT_EQ(Engine().CountReceived(peers::ecn_wire::kAddOrder), 2u);
}

}  // namespace
}  // namespace oxel::integration
