/*
 * Exercises the order objects and the factory that makes them, from creation through reservation,
 * fill, trigger and pairing to release. The tests draw orders from a factory of their own, act on
 * them through IOrder and read the outcome from getters, printed text or captured log lines. Slot
 * reuse is observed by comparing pointers: the slot freed last is handed out first, so the
 * sequence of releases decides which address the next creation returns. Refused calls give back
 * nullptr, false or 0, and a log capture is opened before the calls whose lines a test inspects.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "oxel/core/time.h"
#include "oxel/ecn_model/ecn_orders.h"
#include "oxel/ecn_model/single_threaded_order_factory.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::ecn {
namespace {

constexpr uint64_t kUnit = 100'000'000;  // quantities count 1e-8 units

// Good-till-date times are absolute and in milliseconds on this clock. The tests keep them a full
// minute from now, so the time a test takes to run can't move a date across the limit.
int64_t NowMilliseconds() { return core::NowTicks() / core::kTicksPerMillisecond; }

// The values of a limit order, sound unless a test changes one.
struct LimitValues {
  // These defaults have to satisfy every creation rule at once, so that a test changing one field
  // breaks one rule. The A-book part is above 0 because a maker order without it is refused, while
  // 0 is accepted for min and visible.
  OrderSide side = OrderSide::kBuy;
  Price price{123456, 5};
  uint64_t total = 3 * kUnit;
  uint64_t abook = kUnit;
  uint64_t min = 0;
  uint64_t visible = 0;
  ExpirationType expiration_type = ExpirationType::kGtc;
  uint64_t sender_id = 7;
  Symbol symbol{"EURUSD"};
  SenderType sender_type = SenderType::kMaker;
  uint64_t originator_id = 0;
  uint64_t client_id = 9;
  int64_t expiration_time = 0;
};

// Gives nullptr when the factory refuses the values, so tests expecting success must look at the
// pointer before using it.
IOrder* MakeLimit(IOrderFactory& factory, const LimitValues& v) {
  return factory.CreateLimitOrder(v.side, v.price, v.total, v.abook, v.min, v.visible, v.expiration_type, v.sender_id,
                                  v.symbol, v.sender_type, v.originator_id, v.client_id, v.expiration_time);
}

// The three zeros after the total are the A-book, min and visible quantities. There is no sender
// type to pass: the order comes out as a taker. The total can be varied because pairing two orders
// depends on it.
IOrder* MakeStopLimit(IOrderFactory& factory, const Price& stop, const Price& limit, uint64_t total = kUnit) {
  return factory.CreateStopLimitOrder(OrderSide::kBuy, stop, limit, total, 0, 0, 0, ExpirationType::kGtc, 7,
                                      Symbol("EURUSD"), 0, 9, 0);
}

// A text that doesn't fit leaves an empty string in the buffer, so a failed print shows up as a
// mismatch with the expected text and not as a read past the end.
std::string Text(const IOrder& order) {
  char buffer[1024];
  order.ToString(buffer, sizeof(buffer));
  return buffer;
}

class OrderFactoryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an unused factory and
  // its free slots don't depend on tests run before.
  SingleThreadedOrderFactory factory_;
};

TEST_F(OrderFactoryTest, HandsOutOneBlockInAddressOrderAndAllocatesASecondForThe1025thOrder) {
  std::vector<IOrder*> orders;
  for (size_t i = 0; i < SingleThreadedOrderFactory::kOrdersPerBlock + 1; ++i) {
    orders.push_back(MakeLimit(factory_, {}));
    ASSERT_NE(orders.back(), nullptr);
  }
  // Addresses are compared as integers because subtracting or ordering pointers to separate
  // objects has no defined result in C++.
  const auto address = [&](size_t i) { return reinterpret_cast<uintptr_t>(orders[i]); };
  const uintptr_t stride = address(1) - address(0);
  ASSERT_GT(stride, 0u);
  for (size_t i = 1; i < SingleThreadedOrderFactory::kOrdersPerBlock; ++i) {
    ASSERT_EQ(address(i) - address(i - 1), stride) << "slot " << i;
  }
  // One past the last slot: with 1024 orders per block, slot 1023 starts at address(0) + 1023 *
  // stride and ends here.
  const uintptr_t block_end = address(0) + SingleThreadedOrderFactory::kOrdersPerBlock * stride;
  const uintptr_t last = address(SingleThreadedOrderFactory::kOrdersPerBlock);
  // The second block may be allocated below or above the first, so both sides count as outside.
  EXPECT_TRUE(last < address(0) || last >= block_end) << "the 1025th order lies in the first block";
  for (IOrder* order : orders) factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, ReusesTheSlotReleasedLast) {
  IOrder* first = MakeLimit(factory_, {});
  IOrder* second = MakeLimit(factory_, {});
  factory_.ReleaseOrder(first);
  factory_.ReleaseOrder(second);
  // Free slots work as a stack: first was pushed, then second, so second is on top and comes back
  // now, and first with the creation after it.
  IOrder* again = MakeLimit(factory_, {});
  EXPECT_EQ(again, second);
  // After this call the pointer first refers to a live order again, which is what allows reading
  // its id and releasing it below.
  EXPECT_EQ(MakeLimit(factory_, {}), first);
  // Each order made in a slot gets an id of its own.
  EXPECT_NE(again->GetId(), first->GetId());
  factory_.ReleaseOrder(again);
  factory_.ReleaseOrder(first);
}

TEST_F(OrderFactoryTest, RefusesAnInvalidLimitOrderSilentlyAndGivesTheSlotBack) {
  struct Case {
    const char* name;
    void (*change)(LimitValues&);
  };
  // Each change breaks one relation and leaves the others intact. For "visible below min", min 2
  // and visible 1 both lie far below the total of 300000000, so only their relation is wrong. A
  // visible quantity of 0 is exempt from it: the printing test creates an order with min 10000000
  // and visible 0. "good for 0 ms" relies on the default expiration time of 0, and 15001 is one
  // above the longest accepted duration.
  const Case cases[] = {
      {"total 0", [](LimitValues& v) { v.total = 0; }},
      {"min above total", [](LimitValues& v) { v.min = v.total + 1; }},
      {"A-book above total", [](LimitValues& v) { v.abook = v.total + 1; }},
      {"maker without A-book", [](LimitValues& v) { v.abook = 0; }},
      {"no limit price", [](LimitValues& v) { v.price = Price(); }},
      {"visible below min", [](LimitValues& v) { v.min = 2, v.visible = 1; }},
      {"visible above total", [](LimitValues& v) { v.visible = v.total + 1; }},
      {"no expiration type", [](LimitValues& v) { v.expiration_type = static_cast<ExpirationType>(0); }},
      {"good for 0 ms", [](LimitValues& v) { v.expiration_type = ExpirationType::kGoodForMilliseconds; }},
      {"good for 15001 ms",
       [](LimitValues& v) { v.expiration_type = ExpirationType::kGoodForMilliseconds, v.expiration_time = 15001; }},
      {"good till a past date",
       [](LimitValues& v) { v.expiration_type = ExpirationType::kGtd, v.expiration_time = NowMilliseconds() - 60000; }},
  };
  // Made and released only to learn which slot is on top of the free stack. From then on the
  // pointer serves as an address to compare with. If a refusal kept its slot, the next order would
  // land elsewhere.
  IOrder* probe = MakeLimit(factory_, {});
  ASSERT_NE(probe, nullptr);
  factory_.ReleaseOrder(probe);
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a line logged by one refusal from being blamed on
    // another.
    testing::ScopedLogCapture capture;
    LimitValues values;
    c.change(values);
    EXPECT_EQ(MakeLimit(factory_, values), nullptr) << c.name;
    EXPECT_TRUE(capture->Lines().empty()) << c.name;
    // The refused order's slot is the first one handed out again.
    IOrder* next = MakeLimit(factory_, {});
    EXPECT_EQ(next, probe) << c.name;
    factory_.ReleaseOrder(next);
  }
}

TEST_F(OrderFactoryTest, AcceptsTheEdgesOfTheExpirationRules) {
  struct Case {
    ExpirationType type;
    int64_t time;
  };
  // 1 and 15000 are the shortest and longest durations accepted, next to the refused 0 and 15001.
  // A date needs to lie ahead, and an immediate-or-cancel order goes with a time of 0.
  const Case cases[] = {
      {ExpirationType::kGoodForMilliseconds, 15000},
      {ExpirationType::kGoodForMilliseconds, 1},
      {ExpirationType::kGtd, NowMilliseconds() + 60000},
      {ExpirationType::kIoc, 0},
  };
  for (const auto& c : cases) {
    LimitValues values;
    values.expiration_type = c.type;
    values.expiration_time = c.time;
    IOrder* order = MakeLimit(factory_, values);
    ASSERT_NE(order, nullptr) << static_cast<int>(c.type) << " " << c.time;
    EXPECT_EQ(order->GetExpirationType(), c.type);
    // The time is kept as it was given: a duration of 15000 reads back as 15000 and is not turned
    // into a deadline.
    EXPECT_EQ(order->GetExpirationTime(), c.time);
    factory_.ReleaseOrder(order);
  }
}

TEST_F(OrderFactoryTest, MakesEachTypeWithItsFixedValues) {
  const Symbol symbol("XAUUSD");
  // After the side come total, A-book and min, then the expiration type, sender, symbol,
  // originator, client and expiration time. Price, visible quantity and sender type can't be
  // passed, so the checks below pin down what the factory fills in.
  IOrder* market = factory_.CreateMarketOrder(OrderSide::kSell, kUnit, 0, 0, ExpirationType::kIoc, 3, symbol, 4, 5, 0);
  IOrder* stop_loss = factory_.CreateStopLossOrder(OrderSide::kSell, Price(1900, 0), kUnit, 0, 0, ExpirationType::kGtc,
                                                   3, symbol, 4, 5, 0);
  IOrder* stop_limit = MakeStopLimit(factory_, Price(110, 0), Price(111, 0));
  // Stops the test here if a creation was refused, since the lines below dereference all three
  // pointers.
  ASSERT_TRUE(market && stop_loss && stop_limit);

  EXPECT_EQ(market->GetOrderType(), OrderType::kMarket);
  EXPECT_EQ(market->GetSenderType(), SenderType::kTaker);
  EXPECT_FALSE(market->GetPrice().IsValid());
  EXPECT_EQ(market->GetVisibleQuantity(), 0u);
  EXPECT_EQ(market->GetRemainingQuantity(), kUnit);
  EXPECT_EQ(stop_loss->GetOrderType(), OrderType::kStopLoss);
  // For both stop types GetPrice gives the stop price while the order waits: 1900 here, and 110
  // rather than the limit price 111 for the stop limit order.
  EXPECT_EQ(stop_loss->GetPrice(), Price(1900, 0));
  EXPECT_FALSE(stop_loss->GetLimitPrice().IsValid());
  EXPECT_EQ(stop_limit->GetPrice(), Price(110, 0));
  EXPECT_EQ(stop_limit->GetSenderType(), SenderType::kTaker);

  // A market order good till a date, or a market order with a price, is not a market order.
  EXPECT_EQ(factory_.CreateMarketOrder(OrderSide::kSell, kUnit, 0, 0, ExpirationType::kGtd, 3, symbol, 4, 5,
                                       NowMilliseconds() + 60000),
            nullptr);
  // Without a valid stop price no stop limit order is made, even though its limit price is sound.
  EXPECT_EQ(MakeStopLimit(factory_, Price(), Price(111, 0)), nullptr);
  for (IOrder* order : {market, stop_loss, stop_limit}) factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, ReleaseAtACountOfZeroAndTheDeleterGiveTheSlotBack) {
  IOrder* order = MakeLimit(factory_, {});
  // A new order starts with a count of 0. Two AddRef calls raise it to 2, the first Release lowers
  // it to 1 and the slot stays taken; the second reaches 0 and frees it.
  order->AddRef();
  order->AddRef();
  order->Release();
  IOrder* other = MakeLimit(factory_, {});
  EXPECT_NE(other, order);  // still held once
  order->Release();
  // This order was not referenced at all, so the deleter frees it directly, without a Release.
  factory_.GetOrderDeleter()->DeleteOrder(other);
  // Both slots are free again: the last released comes first.
  EXPECT_EQ(MakeLimit(factory_, {}), other);
  EXPECT_EQ(MakeLimit(factory_, {}), order);
  factory_.ReleaseOrder(order);
  factory_.ReleaseOrder(other);
}

TEST_F(OrderFactoryTest, RefusesToReleaseAnOrderStillHeldInAList) {
  testing::ScopedLogCapture capture;
  IOrder* order = MakeLimit(factory_, {});
  memory::List holder;
  holder.PushBack(*order);
  factory_.ReleaseOrder(order);
  // The text in brackets is the condition that was found true and made the call fail, here that a
  // list still links the order. Other log checks in these tests read the same way.
  EXPECT_TRUE(capture->Contains("checks failed ['order->IsLinked()']"));
  // The refused release must leave the slot in use. Handing it out again would build a new order
  // over one the list still points to.
  EXPECT_NE(MakeLimit(factory_, {}), order);
  // Clearing the list unlinks the order, which is what lets the second release go through.
  holder.Clear();
  factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, TriggerTurnsAStopLimitOrderIntoALimitOrderAtItsLimitPrice) {
  IOrder* order = MakeStopLimit(factory_, Price(110, 0), Price(111, 0));
  ASSERT_TRUE(order->Trigger());
  EXPECT_EQ(order->GetOrderType(), OrderType::kLimit);
  // The limit price 111 takes the place of the stop price 110 as the order's price, and the stop
  // price is dropped.
  EXPECT_EQ(order->GetPrice(), Price(111, 0));
  EXPECT_FALSE(order->GetStopPrice().IsValid());

  IOrder* stop_loss = factory_.CreateStopLossOrder(OrderSide::kBuy, Price(120, 0), kUnit, 0, 0, ExpirationType::kGtc,
                                                   1, Symbol("EURUSD"), 0, 0, 0);
  // A stop loss order has no limit price to fall back on, so triggering turns it into a market
  // order with no valid price.
  ASSERT_TRUE(stop_loss->Trigger());
  EXPECT_EQ(stop_loss->GetOrderType(), OrderType::kMarket);
  EXPECT_FALSE(stop_loss->GetPrice().IsValid());

  testing::ScopedLogCapture capture;
  // Triggering works once: the order is no longer of a stop type, so the call fails and logs the
  // type it found.
  EXPECT_FALSE(order->Trigger());  // now a limit order
  EXPECT_TRUE(capture->Contains("invalid order type: limit order"));
  factory_.ReleaseOrder(order);
  factory_.ReleaseOrder(stop_loss);
}

TEST_F(OrderFactoryTest, SetLimitPriceKeepsThePriceOfAnOrderWithAReservationOfItsOwn) {
  LimitValues values;
  values.sender_type = SenderType::kTaker;
  IOrder* order = MakeLimit(factory_, values);
  EXPECT_TRUE(order->SetLimitPrice(Price(123460, 5)));
  EXPECT_EQ(order->GetPrice(), Price(123460, 5));

  // The arguments are the quantity, its A-book part and whether the call comes from the paired
  // order. With false the reservation is the order's own, and that is what freezes the price.
  ASSERT_TRUE(order->Reserve(kUnit, 0, false));
  EXPECT_FALSE(order->SetLimitPrice(Price(123470, 5)));
  EXPECT_EQ(order->GetLimitPrice(), Price(123460, 5));

  testing::ScopedLogCapture capture;
  // An invalid price fails a check of its own, logged as such, although the order is also
  // reserved.
  EXPECT_FALSE(order->SetLimitPrice(Price()));
  EXPECT_TRUE(capture->Contains("checks failed ['!limit_price.IsValid()']"));
  factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, PrintsEachTypeInItsOwnFormat) {
  LimitValues values;
  // Quantities print with eight decimals: 10000000 becomes 0.10000000 and 150000000 becomes
  // 1.50000000. Prices print with their own number of decimals, so 19005 with 1 decimal gives
  // 1900.5.
  values.min = kUnit / 10;
  values.total = 3 * kUnit / 2;
  IOrder* limit = MakeLimit(factory_, values);
  IOrder* market = factory_.CreateMarketOrder(OrderSide::kSell, 3 * kUnit / 2, kUnit, 0, ExpirationType::kIoc, 3,
                                              Symbol("XAUUSD"), 4, 5, 0);
  IOrder* stop_loss = factory_.CreateStopLossOrder(OrderSide::kBuy, Price(19005, 1), kUnit, 0, 0, ExpirationType::kGtc,
                                                   3, Symbol("XAUUSD"), 4, 5, 0);
  IOrder* stop_limit = MakeStopLimit(factory_, Price(110, 0), Price(111, 0));
  ASSERT_TRUE(limit && market && stop_loss && stop_limit);
  // The factory assigns ids itself, so fixed ones are set to make the expected texts exact.
  limit->SetId(42);
  market->SetId(43);
  stop_loss->SetId(44);
  stop_limit->SetId(45);

  // A stop price stands right after the id and a limit price after the symbol. A market order has
  // neither, and a stop limit order has both.
  EXPECT_EQ(Text(*limit),
            "limit order #42, BUY 1.50000000 (min 0.10000000, A Book 1.00000000) in EURUSD at 1.23456, sender #7 "
            "(Maker), GTC, client id = #9, originator id = #0");
  EXPECT_EQ(Text(*market),
            "market order #43, SELL 1.50000000 (min 0.00000000, A Book 1.00000000) in XAUUSD, sender #3 (Taker), "
            "IOC, client id = #5, originator id = #4");
  EXPECT_EQ(Text(*stop_loss),
            "stop loss order #44 at 1900.5, BUY 1.00000000 (min 0.00000000, A Book 0.00000000) in XAUUSD, sender #3 "
            "(Taker), GTC, client id = #5, originator id = #4");
  EXPECT_EQ(Text(*stop_limit),
            "stop limit order #45 at 110, BUY 1.00000000 (min 0.00000000, A Book 0.00000000) in EURUSD at 111, "
            "sender #7 (Taker), GTC, client id = #9, originator id = #0");
  for (IOrder* order : {limit, market, stop_loss, stop_limit}) factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, ToStringRefusesABufferTooSmallOrMissing) {
  IOrder* order = MakeLimit(factory_, {});
  const std::string full = Text(*order);
  testing::ScopedLogCapture capture;

  // The smallest buffer that works holds the text and its zero byte. Filling it with 'x' means a
  // zero found at the end was written by ToString. The returned length leaves the zero out.
  std::vector<char> exact(full.size() + 1, 'x');
  EXPECT_EQ(order->ToString(exact.data(), exact.size()), full.size());
  EXPECT_EQ(std::string(exact.data()), full);

  std::vector<char> short_by_one(full.size(), 'x');
  // The text needs as many characters as the buffer has bytes, leaving no room for the zero, so
  // count equals buffer_size and the call fails. The buffer then holds an empty string, not a
  // cut-off text.
  EXPECT_EQ(order->ToString(short_by_one.data(), short_by_one.size()), 0u);
  EXPECT_EQ(short_by_one[0], '\0');
  EXPECT_TRUE(capture->Contains("checks failed ['count <= 0 || count >= static_cast<int>(buffer_size)']"));

  EXPECT_EQ(order->ToString(nullptr, 10), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['!buffer || !buffer_size']"));
  factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, ReservesFillsAndUnreservesByTheSenderTypesShare) {
  // A taker reserves its whole quantity, a maker only its A-book part.
  LimitValues taker_values;
  taker_values.sender_type = SenderType::kTaker;
  IOrder* taker = MakeLimit(factory_, taker_values);  // total 3, A-book 1
  IOrder* maker = MakeLimit(factory_, {});

  // Reserving moves quantity from remaining to reserved, so total stays their sum: 3 = 2 + 1. The
  // A-book part is tracked separately and falls from 1 to 0.
  ASSERT_TRUE(taker->Reserve(2 * kUnit, kUnit, false));
  EXPECT_EQ(taker->GetReservedQuantity(), 2 * kUnit);
  EXPECT_EQ(taker->GetRemainingQuantity(), kUnit);
  EXPECT_EQ(taker->GetRemainingABookQuantity(), 0u);
  EXPECT_TRUE(taker->IsReserved());
  // The same call on a maker reserves only the A-book quantity of 1, leaving 3 - 1 = 2.
  ASSERT_TRUE(maker->Reserve(2 * kUnit, kUnit, false));
  EXPECT_EQ(maker->GetReservedQuantity(), kUnit);
  EXPECT_EQ(maker->GetRemainingQuantity(), 2 * kUnit);

  // A fill consumes reserved quantity and lowers the total with it: total 3 to 2, reserved 2 to 1,
  // remaining still 1. Unreserving the last unit then returns it, giving remaining 2.
  ASSERT_TRUE(taker->Fill(kUnit, kUnit, false));
  EXPECT_EQ(taker->GetTotalQuantity(), 2 * kUnit);
  EXPECT_EQ(taker->GetReservedQuantity(), kUnit);
  EXPECT_EQ(taker->GetABookQuantity(), 0u);
  ASSERT_TRUE(taker->Unreserve(kUnit, 0, false));
  EXPECT_EQ(taker->GetReservedQuantity(), 0u);
  EXPECT_EQ(taker->GetRemainingQuantity(), 2 * kUnit);
  EXPECT_FALSE(taker->IsReserved());

  testing::ScopedLogCapture capture;
  // Three requests that exceed what is there: 3 of 2 remaining, 1 of 0 reserved, and an A-book
  // fill of 2 with 1 reserved. They are refused whole, and the taker's remaining quantity stays 2.
  EXPECT_FALSE(taker->Reserve(3 * kUnit, 0, false));
  EXPECT_TRUE(capture->Contains("checks failed ['quantity > remaining_quantity_']"));
  EXPECT_FALSE(taker->Unreserve(kUnit, 0, false));
  EXPECT_TRUE(capture->Contains("checks failed ['quantity > reserved_quantity_']"));
  EXPECT_FALSE(maker->Fill(0, 2 * kUnit, false));
  EXPECT_TRUE(capture->Contains("checks failed ['abook_quantity > reserved_abook_quantity_']"));
  EXPECT_EQ(taker->GetRemainingQuantity(), 2 * kUnit);
  factory_.ReleaseOrder(taker);
  factory_.ReleaseOrder(maker);
}

TEST_F(OrderFactoryTest, AStopOrderIsReservedOnlyThroughItsLeg) {
  LimitValues values;
  values.sender_type = SenderType::kTaker;
  values.abook = 0;
  // Matches the default total of MakeStopLimit, since orders of unequal totals can't be paired.
  values.total = kUnit;
  IOrder* limit = MakeLimit(factory_, values);
  IOrder* stop = MakeStopLimit(factory_, Price(110, 0), Price(111, 0));
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(stop->Reserve(kUnit, 0, false));
  EXPECT_TRUE(capture->Contains(
      "checks failed ['!is_updating_oco_leg && (order_type_ == OrderType::kStopLimit || order_type_ == "
      "OrderType::kStopLoss)']"));

  // One call links both sides, so a reservation on the limit order is carried over to the stop
  // order.
  ASSERT_TRUE(limit->SetOcoLeg(stop, false));
  EXPECT_EQ(stop->GetOcoLeg(), limit);
  ASSERT_TRUE(limit->Reserve(kUnit, 0, false));
  EXPECT_EQ(stop->GetReservedQuantity(), kUnit);
  // The stop order's reservation came through its leg, so its price may still move.
  EXPECT_TRUE(stop->SetLimitPrice(Price(112, 0)));
  EXPECT_FALSE(limit->SetLimitPrice(Price(123450, 5)));

  // Releasing an order unlinks its leg.
  factory_.ReleaseOrder(limit);
  // The surviving order must forget its partner, or it would keep pointing at a slot that may soon
  // hold another order.
  EXPECT_EQ(stop->GetOcoLeg(), nullptr);
  factory_.ReleaseOrder(stop);
}

TEST_F(OrderFactoryTest, RefusesALegThatDoesNotMatch) {
  LimitValues values;
  values.sender_type = SenderType::kTaker;
  values.abook = 0;
  values.total = kUnit;
  IOrder* limit = MakeLimit(factory_, values);
  IOrder* bigger_stop = MakeStopLimit(factory_, Price(110, 0), Price(111, 0), 2 * kUnit);
  // Has the same total as limit, so the refusal below comes from the pairing of types and not from
  // the quantity.
  IOrder* other_limit = MakeLimit(factory_, values);
  IOrder* stop = MakeStopLimit(factory_, Price(110, 0), Price(111, 0));
  IOrder* second_stop = MakeStopLimit(factory_, Price(110, 0), Price(111, 0));
  testing::ScopedLogCapture capture;

  EXPECT_FALSE(limit->SetOcoLeg(limit, false));
  EXPECT_TRUE(capture->Contains("checks failed ['this == oco_leg']"));
  EXPECT_FALSE(limit->SetOcoLeg(bigger_stop, false));
  EXPECT_TRUE(capture->Contains("checks failed ['oco_leg->GetTotalQuantity() != total_quantity_']"));
  EXPECT_FALSE(limit->SetOcoLeg(other_limit, false));  // two limit orders do not pair
  EXPECT_EQ(limit->GetOcoLeg(), nullptr);

  ASSERT_TRUE(limit->SetOcoLeg(stop, false));
  // An existing pairing isn't replaced: the order must be free of a leg before it can take
  // another.
  EXPECT_FALSE(limit->SetOcoLeg(second_stop, false));
  EXPECT_TRUE(capture->Contains("checks failed ['oco_leg_ != nullptr']"));
  // A leg already paired elsewhere refuses the link back, and the one-sided link is not kept.
  EXPECT_FALSE(second_stop->SetOcoLeg(limit, false));
  EXPECT_EQ(second_stop->GetOcoLeg(), nullptr);
  EXPECT_EQ(limit->GetOcoLeg(), stop);

  for (IOrder* order : {limit, bigger_stop, other_limit, stop, second_stop}) factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, UpdateQuantitiesKeepsWhatIsReserved) {
  LimitValues values;
  values.sender_type = SenderType::kTaker;
  IOrder* order = MakeLimit(factory_, values);  // total 3, A-book 1
  ASSERT_TRUE(order->Reserve(kUnit, 0, false));
  // The reserved quantity is a floor for the new total: half a unit can't cover the 1 unit already
  // reserved.
  EXPECT_FALSE(order->UpdateQuantities(kUnit / 2, 0, 0, 0));  // below the reservation
  EXPECT_FALSE(order->UpdateQuantities(2 * kUnit, 3 * kUnit, 0, 0));  // A-book above total
  // The arguments are total, A-book, min and visible. Remaining becomes 5 - 1 = 4, while the
  // A-book remainder is the full 2 because the reservation took no A-book part.
  ASSERT_TRUE(order->UpdateQuantities(5 * kUnit, 2 * kUnit, kUnit, 2 * kUnit));
  EXPECT_EQ(order->GetTotalQuantity(), 5 * kUnit);
  EXPECT_EQ(order->GetRemainingQuantity(), 4 * kUnit);
  EXPECT_EQ(order->GetRemainingABookQuantity(), 2 * kUnit);
  EXPECT_EQ(order->GetMinQuantity(), kUnit);
  EXPECT_EQ(order->GetVisibleQuantity(), 2 * kUnit);
  factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, AReservationTimesOutOnlyWhenMarkedAndPastItsTimeout) {
  LimitValues values;
  values.sender_type = SenderType::kTaker;
  IOrder* order = MakeLimit(factory_, values);
  order->SetReservationTimeout(10);
  ASSERT_TRUE(order->Reserve(kUnit, 0, false));
  // The current time is passed in, so the test can look one second ahead without waiting.
  const int64_t later = core::MonotonicNanoseconds() + 1'000'000'000;
  EXPECT_FALSE(order->IsReservationTimedOut(later));  // not marked
  order->SetMarkB(false);
  EXPECT_TRUE(order->IsReservationTimedOut(later));
  // Marked as well, but asked about a moment one second back, before the timeout has run out.
  EXPECT_FALSE(order->IsReservationTimedOut(core::MonotonicNanoseconds() - 1'000'000'000));
  factory_.ReleaseOrder(order);
}

TEST_F(OrderFactoryTest, KeepsTheOwnersValues) {
  IOrder* order = MakeLimit(factory_, {});
  ASSERT_EQ(order->GetApiDataSize(), IOrder::kApiDataSize);
  for (size_t i = 0; i < order->GetApiDataSize(); ++i) ASSERT_EQ(order->GetApiData()[i], 0) << i;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(order->GetAuxValue(), (IOrder::AuxValue{0, 0}));
  EXPECT_EQ(order->GetContext(), nullptr);
  EXPECT_FALSE(order->IsMarkedCOrDisabled());
  order->Disable();
  EXPECT_TRUE(order->IsMarkedCOrDisabled());
  // Disabling is undone first, so that the next check rests on the mark alone.
  order->Enable();
  order->SetMarkC();
  EXPECT_TRUE(order->IsMarkedCOrDisabled());
  int context = 0;
  order->SetContext(&context);
  order->SetAuxValue({1, 2});
  // Overwrites every byte with a non-zero value, so that data left over in the reused slot would
  // be visible.
  std::memset(order->GetApiData(), 0xAB, order->GetApiDataSize());
  EXPECT_EQ(order->GetContext(), &context);
  EXPECT_EQ(order->GetAuxValue(), (IOrder::AuxValue{1, 2}));
  // A reused slot starts clean.
  factory_.ReleaseOrder(order);
  IOrder* again = MakeLimit(factory_, {});
  // The checks after this prove a reset only if the same slot came back.
  ASSERT_EQ(again, order);
  EXPECT_EQ(again->GetApiData()[0], 0);
  EXPECT_EQ(again->GetContext(), nullptr);
  factory_.ReleaseOrder(again);
}

}  // namespace
}  // namespace oxel::ecn
