// Every kind of dealer request the gateway serves, end to end: what reaches the engine and what MT5
// receives back. Pending orders live in MT5 unless a symbol holds its limit orders on the engine.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace oxel::integration {
namespace {

using mt5server::Control;

// MT5 request flags of a modification.
constexpr uint64_t kPriceChanged = 0x04;

// Where a request ends: answered at once, or sent to the engine as a market or limit order that the
// engine fills.
enum class Outcome { kConfirmedAtOnce, kMarketOrderFilled, kLimitOrderFilled };

struct RequestKind {
  const char* name;
  uint32_t action;
  uint32_t type;
  double price;  // the order price (EURUSD quotes 1.10000 / 1.10002)
  uint64_t dealer;
  Outcome outcome;
  uint32_t side = 0;          // of the engine order: 0 buy, 1 sell
  int64_t limit_ticks = 0;    // of the engine's limit order
};

// EURUSD keeps its pending orders in MT5 (the default); the engine fills whatever it receives.
TEST_F(GatewayIntegrationTest, EveryRequestKindIsAnsweredOnceAndOnlyExecutionsReachTheEngine) {
  const RequestKind kinds[] = {
      {"market buy", mt5api::kActionMarket, mt5api::kOrderBuy, 0.0, 0, Outcome::kMarketOrderFilled, 0},
      {"exchange sell", mt5api::kActionExchange, mt5api::kOrderSell, 0.0, 0, Outcome::kMarketOrderFilled, 1},
      {"buy stop activated", mt5api::kActionActivate, mt5api::kOrderBuyStop, 1.10100, 0,
       Outcome::kMarketOrderFilled, 0},
      {"stop loss of a buy", mt5api::kActionActivateSL, mt5api::kOrderSell, 1.09900, 0, Outcome::kMarketOrderFilled,
       1},
      // A take profit goes as a limit order at its price, rounded against the client.
      {"take profit of a buy", mt5api::kActionActivateTP, mt5api::kOrderSell, 1.10100, 0,
       Outcome::kLimitOrderFilled, 1, 110100},
      {"stop-out of a position", mt5api::kActionStopoutPosition, mt5api::kOrderSell, 0.0, 0,
       Outcome::kMarketOrderFilled, 1},
      {"buy stop placed", mt5api::kActionPendingPlace, mt5api::kOrderBuyStop, 1.10100, 0, Outcome::kConfirmedAtOnce},
      {"buy stop modified", mt5api::kActionPendingModify, mt5api::kOrderBuyStop, 1.10200, 0,
       Outcome::kConfirmedAtOnce},
      {"buy stop deleted", mt5api::kActionPendingDelete, mt5api::kOrderBuyStop, 1.10200, 0,
       Outcome::kConfirmedAtOnce},
      {"buy stop expired", mt5api::kActionExpirationOrder, mt5api::kOrderBuyStop, 1.10200, 0,
       Outcome::kConfirmedAtOnce},
      {"buy stop stopped out", mt5api::kActionStopoutOrder, mt5api::kOrderBuyStop, 1.10200, 0,
       Outcome::kConfirmedAtOnce},
      {"stops of a position changed", mt5api::kActionSLTP, mt5api::kOrderBuy, 1.10002, 0, Outcome::kConfirmedAtOnce},
      {"close by", mt5api::kActionCloseBy, mt5api::kOrderBuy, 0.0, 0, Outcome::kConfirmedAtOnce},
      {"stop limit activated", mt5api::kActionActivateStopLimit, mt5api::kOrderBuyStopLimit, 1.10100, 0,
       Outcome::kConfirmedAtOnce},
      // Dealers' operations are confirmed by the gateway itself (auto-confirmation is on by default).
      {"dealer executes a position", mt5api::kActionDealerPosExecute, mt5api::kOrderBuy, 1.10002, 1,
       Outcome::kConfirmedAtOnce},
      {"dealer places a buy stop", mt5api::kActionDealerOrderPending, mt5api::kOrderBuyStop, 1.10100, 1,
       Outcome::kConfirmedAtOnce},
      {"dealer changes stops", mt5api::kActionDealerPosModify, mt5api::kOrderBuy, 1.10002, 1,
       Outcome::kConfirmedAtOnce},
      {"dealer modifies a buy stop", mt5api::kActionDealerOrderModify, mt5api::kOrderBuyStop, 1.10200, 1,
       Outcome::kConfirmedAtOnce},
      {"dealer deletes a buy stop", mt5api::kActionDealerOrderRemove, mt5api::kOrderBuyStop, 1.10200, 1,
       Outcome::kConfirmedAtOnce},
      {"dealer activates a buy stop", mt5api::kActionDealerOrderActivate, mt5api::kOrderBuyStop, 1.10100, 1,
       Outcome::kConfirmedAtOnce},
      {"dealer activates a stop limit", mt5api::kActionDealerOrderSLTP, mt5api::kOrderBuyStopLimit, 1.10100, 1,
       Outcome::kConfirmedAtOnce},
      {"dealer closes by", mt5api::kActionDealerCloseBy, mt5api::kOrderBuy, 0.0, 1, Outcome::kConfirmedAtOnce},
  };
  StartTrading();
  EngineFills();
  uint32_t id = 100;
  size_t engine_orders = 0;
  for (const RequestKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ++id;
    auto request = ClientRequest(id, kind.action, kind.type, u"EURUSD", kOneLot, kind.price);
    request.request.dealer = kind.dealer;
    request.request.price_trigger = kind.type == mt5api::kOrderBuyStopLimit ? 1.10050 : 0.0;
    request.request.flags = kind.action == mt5api::kActionPendingModify ? kPriceChanged : 0;
    request.request.position = 9000 + id;
    request.request.position_by = kind.action == mt5api::kActionCloseBy || kind.action == mt5api::kActionDealerCloseBy
                                      ? 9500 + id
                                      : 0;
    SendDealerRequest(request);
    if (kind.outcome == Outcome::kConfirmedAtOnce) {
      WaitForMt5Confirmation(id, kDone);
    } else {
      WaitForMt5Confirmation(id, kPlaced);
      const std::optional<EngineOrder> order = WaitForEngineOrder(++engine_orders);
      ASSERT_TRUE(order);
      EXPECT_EQ(order->symbol, "EURUSD");
      EXPECT_EQ(order->login, kClientLogin);
      EXPECT_EQ(order->side, kind.side);
      EXPECT_EQ(order->limit_price, kind.outcome == Outcome::kLimitOrderFilled ? kind.limit_ticks : 0);
      const auto fills = WaitForMt5Execution(request.request.order, mt5api::kExecutionFill);
      ASSERT_EQ(fills.size(), 1u);
      EXPECT_EQ(fills[0].deal_volume_ext, kOneLot);
    }
    EXPECT_EQ(Mt5Confirmations(id).size(), 1u) << "one answer per request";
    EXPECT_EQ(Engine().CountReceived(peers::ecn_wire::kAddOrder), engine_orders);
  }
}

// GBPUSD holds its limit orders on the engine, where they rest until changed, cancelled or filled.
class LimitOrdersHeldOnTheEngineTest : public GatewayIntegrationTest {
 protected:
  LimitOrdersHeldOnTheEngineTest() {
    symbols_[1].parameters = {{"ShouldSendLimitOrderToMatchingEngine", "bool", "true"}};
  }

  // A buy limit of the client at 1.26900, below the market, that rests on the engine; the engine's order.
  std::optional<EngineOrder> PlaceRestingBuyLimit(uint32_t id, size_t engine_order) {
    auto place = ClientRequest(id, mt5api::kActionPendingPlace, mt5api::kOrderBuyLimit, u"GBPUSD", kOneLot,
                               Price(126900));
    place.request.type_fill = mt5api::kFillReturn;
    SendDealerRequest(place);
    std::optional<EngineOrder> order = WaitForEngineOrder(engine_order);
    if (order) {
      EXPECT_EQ(order->limit_price, 126900);
    }
    // The engine's "New" confirms the placement.
    WaitForMt5Confirmation(id, kDone);
    return order;
  }

  // A request of the client on the order that request `place_id` placed.
  static mt5server::DealerRequest OnOrder(uint32_t id, uint32_t place_id, uint32_t action, double price) {
    auto request = ClientRequest(id, action, mt5api::kOrderBuyLimit, u"GBPUSD", kOneLot, price);
    request.request.order = 7000 + place_id;
    request.order = mt5server::OrderSpec{7000 + place_id, 0, kOneLot};
    return request;
  }
};

TEST_F(LimitOrdersHeldOnTheEngineTest, ARestingLimitOrderIsModifiedOnTheEngineCannotBeActivatedAndIsCancelled) {
  StartTrading();
  EngineRests();
  const std::optional<EngineOrder> order = PlaceRestingBuyLimit(1, 1);
  ASSERT_TRUE(order);

  auto modify = OnOrder(2, 1, mt5api::kActionPendingModify, Price(126950));
  modify.request.flags = kPriceChanged;
  SendDealerRequest(modify);
  ASSERT_TRUE(Engine().WaitForReceived(peers::ecn_wire::kUpdateOrder, 1, std::chrono::seconds(60)));
  const std::vector<uint8_t> update = Engine().Received(peers::ecn_wire::kUpdateOrder).at(0).Record();
  EXPECT_EQ(peers::ecn_wire::GetU64(update, 0), order->originator_id) << "the update names the resting order";
  EXPECT_EQ(static_cast<int64_t>(peers::ecn_wire::GetU64(update, 40)), 126950);
  WaitForMt5Confirmation(2, kDone);

  // The engine executes it when its price is reached: MT5 must not trigger it a second time.
  SendDealerRequest(OnOrder(3, 1, mt5api::kActionActivate, Price(126950)));
  WaitForMt5Confirmation(3, kInProgress);

  SendDealerRequest(OnOrder(4, 1, mt5api::kActionPendingDelete, Price(126950)));
  const std::optional<uint64_t> cancelled = WaitForEngineCancel();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, order->originator_id);
  WaitForMt5Confirmation(4, kDone);
  for (const uint32_t id : {1u, 2u, 3u, 4u}) EXPECT_EQ(Mt5Confirmations(id).size(), 1u) << "request " << id;
  EXPECT_EQ(Engine().CountReceived(peers::ecn_wire::kAddOrder), 1u);
}

TEST_F(LimitOrdersHeldOnTheEngineTest, ExpiryAndStopOutCancelARestingOrderAndAStopLimitRestsAtItsLimit) {
  StartTrading();
  EngineRests();
  ASSERT_TRUE(PlaceRestingBuyLimit(1, 1));
  SendDealerRequest(OnOrder(2, 1, mt5api::kActionExpirationOrder, Price(126900)));
  ASSERT_TRUE(WaitForEngineCancel(1));
  WaitForMt5Confirmation(2, kDone);

  ASSERT_TRUE(PlaceRestingBuyLimit(3, 2));
  SendDealerRequest(OnOrder(4, 3, mt5api::kActionStopoutOrder, Price(126900)));
  ASSERT_TRUE(WaitForEngineCancel(2));
  WaitForMt5Confirmation(4, kDone);

  // A triggered stop limit becomes a limit order at its limit price, resting on the engine.
  auto stop_limit =
      ClientRequest(5, mt5api::kActionActivateStopLimit, mt5api::kOrderBuyStopLimit, u"GBPUSD", kOneLot, Price(127100));
  stop_limit.request.price_trigger = Price(127050);
  stop_limit.request.type_fill = mt5api::kFillReturn;
  SendDealerRequest(stop_limit);
  const std::optional<EngineOrder> order = WaitForEngineOrder(3);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->limit_price, 127050);
  EXPECT_EQ(order->side, 0u);
  WaitForMt5Confirmation(5, kDone);
  for (const uint32_t id : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(Mt5Confirmations(id).size(), 1u) << "request " << id;
}

// A resting order that the engine fills in two parts: MT5 receives both deals, and the order is gone
// from the engine's store once it is whole.
TEST_F(LimitOrdersHeldOnTheEngineTest, ARestingOrderFilledInPartsReachesMT5AsItsDeals) {
  StartTrading();
  EngineRests();
  const std::optional<EngineOrder> order = PlaceRestingBuyLimit(1, 1);
  ASSERT_TRUE(order);
  ASSERT_TRUE(EngineSendsFill(*order, order->quantity / 4, false));
  ASSERT_TRUE(EngineSendsFill(*order, order->quantity - order->quantity / 4, true));
  const auto fills = WaitForMt5Execution(7001, mt5api::kExecutionFill, 2);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].deal_volume_ext + fills[1].deal_volume_ext, kOneLot);
  EXPECT_EQ(fills[1].deal_volume_remaind_ext, 0u);
  EXPECT_EQ(Mt5Confirmations(1).size(), 1u);
}

// An engine that answers nothing: once the symbol's execution timeout has passed MT5 receives a
// rejection of the whole order, and a report that comes later changes nothing.
class SilentEngineTest : public GatewayIntegrationTest {
 protected:
  SilentEngineTest() { symbols_[0].parameters = {{"PendingExecutionTimeout", "int", "1"}}; }
};

TEST_F(SilentEngineTest, AnUnansweredOrderIsRejectedToMT5AfterTheTimeoutAndALateFillIsIgnored) {
  StartTrading();
  Engine().SetAnswer(peers::OrderAnswer::kLate);  // held until released
  const auto request = ClientRequest(1, mt5api::kActionMarket, mt5api::kOrderBuy, u"EURUSD");
  SendDealerRequest(request);
  ASSERT_TRUE(WaitForEngineOrder());
  WaitForMt5Confirmation(1, kPlaced);
  const auto rejects = WaitForMt5Execution(request.request.order, mt5api::kExecutionReject);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].deal_volume_ext, 0u);
  EXPECT_EQ(JournalCount("execution timeout for #7001"), 1u);

  const size_t reports = JournalCount("execution report: ");
  ASSERT_EQ(Engine().ReleaseLateAnswers(), 1u);
  EXPECT_TRUE(WaitFor([&] { return JournalCount("execution report: ") > reports; }))
      << "the late report never reached the gateway";
  for (const auto& execution : Mt5Executions(request.request.order)) {
    EXPECT_NE(execution.action, mt5api::kExecutionFill) << "a fill after the rejection reached MT5";
  }
  EXPECT_EQ(Mt5Confirmations(1).size(), 1u);
}

// While its engine is logged off, a symbol's requests that need the engine are refused at once.
TEST_F(GatewayIntegrationTest, RequestsAreRefusedWhileTheEngineIsLoggedOff) {
  StartTrading();
  EngineGoesAway(Engine());
  // The last book sent must not stay standing in MT5.
  ASSERT_TRUE(WaitFor([] {
    const mt5server::Book book = Control().GetBook(u"EURUSD");
    return book.bids.empty() && book.asks.empty();
  })) << "EURUSD's book stayed in MT5";
  const uint32_t actions[] = {mt5api::kActionMarket, mt5api::kActionCloseBy};
  uint32_t id = 20;
  for (const uint32_t action : actions) {
    SendDealerRequest(ClientRequest(id, action, mt5api::kOrderBuy, u"EURUSD"));
    WaitForMt5Confirmation(id, kNoConnection);
    EXPECT_EQ(Mt5Confirmations(id).size(), 1u);
    ++id;
  }
  EXPECT_EQ(Engine().CountReceived(peers::ecn_wire::kAddOrder), 0u);
}

}  // namespace
}  // namespace oxel::integration
