#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oxel/ecn_model/parameter_value.h"
#include "oxel/support/capturing_logger.h"
#include "port_fixture.h"

namespace oxel::publish_port_testing {
namespace {

using mt5::IMt5PublishPort;
using mt5::Mt5OrderType;
using mt5::Mt5Request;
using oxel::testing::ScopedLogCapture;
using Operation = void (IMt5PublishPort::*)(Mt5Request, mt5::IMt5GatewayApi*);
using Trigger = mt5::Mt5Order::Mt5OrderTriggerMode;

// What order execution received, when it received an order.
struct ExpectedOrder {
  // 0 in the rows where MT5 is answered with 10008. Where no confirmation is expected, the order
  // carries kRequestId on, so that order execution still has the id to answer with.
  uint32_t request_id;
  int64_t limit_ticks;  // 0: a market order
  uint32_t time_in_force;
  // 4000 goes with a time_in_force of 4; the rows with 1 or 2 expect 0.
  uint64_t expiration_ms;
  Trigger trigger_mode;
  uint32_t fill_type;
};

struct Case {
  const char* name;
  Operation operation;
  Mt5Request request;
  std::vector<uint32_t> retcodes;  // the confirmations MT5 receives, in order
  std::optional<ExpectedOrder> order;
  const char* line = nullptr;       // a fragment of the rejection line, when one is written
  // Runs after StartPort() and before the log capture, so what it logs is not counted.
  std::function<void(PortTest&)> before = nullptr;
  // Counts the calls that reach order execution, including one that it turns down.
  size_t cancels = 0;
  size_t updates = 0;
  int32_t stops_level = 0;  // of the MT5 symbol, in points
};

// Works on its own copy, so the base requests that many rows share keep their values.
Mt5Request With(Mt5Request request, const std::function<void(Mt5Request&)>& change) {
  change(request);
  return request;
}

class Mt5RequestEventsTest : public PortTest {
 public:
  // Only publishes the change; a worker applies it later, ahead of a request published after it.
  void SetSymbolParameter(const char* name, ecn::ParameterValue value) {
    port_->OnSymbolParameterAddedOrUpdated("EURUSD", name, value);
  }
  // The engine's link drops; the symbol keeps it as its engine until the next timer event.
  void LogOff() { engine_->logged_on = false; }
};

// Makes the port hold limit orders on the engine. Case is declared before Mt5RequestEventsTest, so
// its hook takes the base class; the cast is valid only because the loop passes a test of the
// derived class.
std::function<void(PortTest&)> Held() {
  return [](PortTest& test) {
    static_cast<Mt5RequestEventsTest&>(test).SetSymbolParameter("ShouldSendLimitOrderToMatchingEngine",
                                                                ecn::ParameterValue(true));
  };
}

TEST_F(Mt5RequestEventsTest, EveryRequestGetsTheAnswerAndOrderOfItsKind) {
  using T = Mt5OrderType;
  using P = IMt5PublishPort;
  constexpr auto kMarket = Trigger::kNone;
  const auto buy = Request(T::kBuy, 1.10010);
  const auto buy_limit = Request(T::kBuyLimit, 1.09900);
  const auto buy_stop = Request(T::kBuyStop, 1.10100);
  // The quotes are 1.10000 / 1.10010. A plain market order goes out with 0 limit ticks, while one
  // priced from API data keeps its limit: 1.10010 at five places is 110010. For the dealer's
  // stop-limit the limit sent is the trigger price, 1.1005 or 110050 ticks, not the order price of
  // 1.101. The buy stop at 1.10012 is only 2 points above the ask, inside a level of 10, and gets
  // 10016.
  const Case cases[] = {
      {"market order", &P::MarketOrder, buy, {10008}, ExpectedOrder{0, 0, 4, 4000, kMarket, 0}},
      {"market order without volume", &P::MarketOrder, With(buy, [](Mt5Request& r) { r.volume_ext = 0; }), {10011},
       std::nullopt, "market order #5001 to buy 0.00000000 in EURUSD"},
      {"market order at an API-data price", &P::MarketOrder,
       With(buy, [](Mt5Request& r) { r.price_from_api_data = true; }), {10008},
       ExpectedOrder{0, 110010, 2, 0, kMarket, 0}},
      {"market order at a zero API-data price", &P::MarketOrder,
       With(buy, [](Mt5Request& r) { r.price_from_api_data = true; r.order_price = 0; }), {10011}, std::nullopt,
       "is rejected - internal error"},
      {"market order of a pending type", &P::MarketOrder, buy_limit, {10011}, std::nullopt, "internal error"},
      {"market order of an unknown symbol", &P::MarketOrder,
       With(buy, [](Mt5Request& r) { r.symbol = r.mt5_symbol = u"XAUUSD"; }), {10011}, std::nullopt,
       "is rejected - symbol not found (0.00000 / 0.00000)"},
      {"market order without a symbol, which no worker takes", &P::MarketOrder,
       With(buy, [](Mt5Request& r) { r.symbol = r.mt5_symbol = u""; }), {10011}, std::nullopt,
       "checks failed ['symbol.IsEmpty()']"},
      {"dealer's trade, auto-confirmed", &P::DealerPositionExecute, buy, {10009}},
      {"pending order kept in MT5", &P::PlacePendingOrder, buy_stop, {10009}},
      {"dealer's pending order", &P::DealerPlacePendingOrder, buy_stop, {10009}},
      {"buy stop inside the stops level", &P::PlacePendingOrder, With(buy_stop, [](Mt5Request& r) { r.order_price = 1.10012; }),
       {10016}, std::nullopt, "request to place #5001 buy stop", nullptr, 0, 0, 10},
      {"limit order held on the engine", &P::PlacePendingOrder, buy_limit, {},
       ExpectedOrder{kRequestId, 109900, 1, 0, kMarket, 0}, nullptr, Held()},
      {"limit order held on a logged-off engine", &P::PlacePendingOrder, buy_limit, {10021}, std::nullopt,
       "not connected to matching engine",
       [](PortTest& test) { Held()(test); static_cast<Mt5RequestEventsTest&>(test).LogOff(); }},
      {"modification during an execution", &P::ModifyPendingOrder, buy_limit, {10028}, std::nullopt,
       "execution in progress", [](PortTest& test) { static_cast<Mt5RequestEventsTest&>(test).Execution().pending_orders.insert(5001); }},
      {"modification of a held order", &P::ModifyPendingOrder, buy_limit, {}, std::nullopt, nullptr, Held(), 0, 1},
      {"dealer's modification", &P::DealerModifyPendingOrder, buy_stop, {10009}},
      {"deletion of a held order", &P::DeletePendingOrder, buy_limit, {}, std::nullopt, nullptr, Held(), 1},
      {"deletion of a held order while logged off", &P::DeletePendingOrder, buy_limit, {10021}, std::nullopt,
       "request to delete #5001",
       [](PortTest& test) { Held()(test); static_cast<Mt5RequestEventsTest&>(test).LogOff(); }},
      {"deletion of a held order order execution does not know", &P::DeletePendingOrder, buy_limit, {10011},
       std::nullopt, "CancelOrder() failed",
       [](PortTest& test) {
         Held()(test);
         // CancelOrder() records the call and then returns false for this order, so the row
         // expects one cancel as well as the answer 10011.
         static_cast<Mt5RequestEventsTest&>(test).Execution().unknown_orders.insert(5001);
       },
       1},
      {"dealer's deletion", &P::DealerDeletePendingOrder, buy_stop, {10009}},
      {"expiry of a held order", &P::OrderExpiration, buy_limit, {}, std::nullopt, nullptr, Held(), 1},
      {"expiry of a stop order", &P::OrderExpiration, buy_stop, {10009}},
      {"activation of a buy limit", &P::ActivatePendingOrder, buy_limit, {10008},
       ExpectedOrder{0, 109900, 4, 4000, Trigger::kPendingOrder, 0}},
      {"activation of a held limit", &P::ActivatePendingOrder, buy_limit, {10028}, std::nullopt, nullptr, Held()},
      {"dealer's activation, auto-confirmed", &P::DealerActivatePendingOrder, buy_stop, {10009}},
      {"stop loss", &P::ActivateStopLoss, With(buy, [](Mt5Request& r) { r.order_type = T::kSell; r.order_price = 1.09; }),
       {10008}, ExpectedOrder{0, 0, 4, 4000, Trigger::kStopLoss, 0}},
      {"stop loss during an execution", &P::ActivateStopLoss, buy, {}, std::nullopt, nullptr,
       [](PortTest& test) { static_cast<Mt5RequestEventsTest&>(test).Execution().pending_orders.insert(5001); }},
      {"take profit", &P::ActivateTakeProfit, buy, {10008}, ExpectedOrder{0, 110010, 4, 4000, Trigger::kTakeProfit, 0}},
      {"take profit of a pending type", &P::ActivateTakeProfit, With(buy, [](Mt5Request& r) { r.order_type = T::kSellLimit; }),
       {10011}, std::nullopt, "request to activate take profit"},
      {"stop-limit kept in MT5", &P::ActivateStopLimit, Request(T::kBuyStopLimit, 1.101), {10009}},
      {"dealer's stop-limit to the engine", &P::DealerActivateStopLimit,
       With(Request(T::kBuyStopLimit, 1.101), [](Mt5Request& r) { r.trigger_price = 1.1005; }), {},
       ExpectedOrder{kRequestId, 110050, 1, 0, kMarket, 0}, nullptr, Held()},
      {"stop-out of an order", &P::StopoutOrder, buy_stop, {10009}},
      {"stop-out of a position", &P::StopoutPosition, buy, {10008}, ExpectedOrder{0, 0, 4, 4000, kMarket, 0}},
      {"stop loss change", &P::ModifySLTP, With(buy, [](Mt5Request& r) { r.stop_loss = 1.09; }), {10009}},
      {"dealer's stop loss change", &P::DealerModifySLTP, buy, {10009}},
      {"close by", &P::CloseBy, buy, {10009}},
      {"dealer's close by", &P::DealerCloseBy, buy, {10009}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt5server::SymbolSpec symbol = SymbolSpec(u"EURUSD");
    symbol.stops_level = c.stops_level;
    StartPort(symbol);
    if (c.before) c.before(*this);
    ScopedLogCapture log;
    ((*port_).*c.operation)(c.request, wrapper_.get());
    // The request runs on a worker thread. The timer event is published after it, so once that has
    // run the results can be read.
    Settle();
    EXPECT_EQ(Retcodes(), c.retcodes);
    // Retcodes alone would not show an answer sent under another request's id.
    for (const auto& confirm : Control().Confirms()) {
      EXPECT_EQ(confirm.id, kRequestId);
    }
    const auto sent = Execution().Sent();
    // An ASSERT, since front() below needs an order to be there. It also ends the test, so the
    // rows after a failing one are not run.
    ASSERT_EQ(sent.size(), c.order ? 1u : 0u);
    if (c.order) {
      const SentOrder& s = sent.front();
      EXPECT_EQ(s.order.mt5_request_id, c.order->request_id);
      EXPECT_EQ(s.order.mt5_order_id, 5001u);
      EXPECT_EQ(s.order.mt5_login, kLogin);
      EXPECT_EQ(s.order.mt5_volume_ext, 100000000u);
      EXPECT_EQ(s.limit_price.GetTicks(), c.order->limit_ticks);
      EXPECT_EQ(s.time_in_force, c.order->time_in_force);
      EXPECT_EQ(s.expiration_ms, c.order->expiration_ms);
      EXPECT_EQ(s.order.trigger_mode, c.order->trigger_mode);
      EXPECT_EQ(s.order.fill_type, c.order->fill_type);
      // No row overrides the price, so the order must arrive without a valid override.
      EXPECT_FALSE(s.override_price.IsValid());
    }
    EXPECT_EQ(Execution().Cancels().size(), c.cancels);
    EXPECT_EQ(Execution().Updates().size(), c.updates);
    if (c.line != nullptr) {
      EXPECT_EQ(log->Count(c.line), 1u) << c.line;
    }
    // One rejection line goes with a sole retcode other than 10008 and 10009. Rows without a
    // confirmation expect none, even when nothing was sent on, as for a stop loss during an
    // execution.
    EXPECT_EQ(log->Count("is rejected"), c.retcodes.size() == 1 && c.retcodes[0] != 10009 && c.retcodes[0] != 10008 ? 1u : 0u);
    // StartPort() appends its workers and Execution() returns the first, so without this the next
    // row would read the previous row's recorder. SetUp() follows because GoogleTest calls
    // TearDown() once more at the end.
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace oxel::publish_port_testing

