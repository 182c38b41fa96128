/*
 * Exercises one side of an order book through its public calls: adding, finding and removing
 * orders, walking the price levels, and refusing bad input. Orders are made by a factory and
 * handed to a book; what the book discards goes to a recording deleter, which notes the id and
 * returns the order to the factory. An order that is refused or taken out with RemoveAndGetOrder
 * stays with the test, which must add it again or release it. Most checks copy the book into plain
 * level values and compare those, while refusals are also checked by their log text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "oxel/ecn_model/dom.h"
#include "oxel/ecn_model/single_threaded_order_factory.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::dom {
namespace {

using ecn::OrderSide;
using ecn::Price;

// Prices are given in ticks of 0.001, so 1500 ticks is 1.500.
constexpr uint64_t kDecimalPlaces = 3;

struct Level {
  int64_t ticks;
  uint64_t quantity;
  std::vector<uint64_t> order_ids;
  // Compares order_ids element by element, so two levels holding the same orders in a different
  // sequence are unequal. That is how the tests check time priority.
  bool operator==(const Level&) const = default;
};

// Lets gtest print a readable level when a comparison fails; it must stay in Level's namespace to
// be found.
std::ostream& operator<<(std::ostream& out, const Level& level) {
  out << "{" << level.ticks << ", " << level.quantity << ", [";
  for (uint64_t id : level.order_ids) out << id << " ";
  return out << "]}";
}

// Every level of the book from the top, with its orders.
std::vector<Level> Levels(const DOM& book) {
  std::vector<Level> levels;
  for (PriceLevel level = book.GetTopOfBook(); level != book.End(); ++level) {
    // Copies plain values out of the book, so the result can still be compared after the book has
    // changed.
    Level copy{level.GetPrice().GetTicks(), level.GetAggregatedQuantity(), {}};
    for (const ecn::IOrder& order : level.GetOrders()) copy.order_ids.push_back(order.GetId());
    levels.push_back(copy);
  }
  return levels;
}

// Records the ids of the orders a book discards, then gives them back to the factory.
class RecordingDeleter final : public ecn::IOrderDeleter {
 public:
  // Keeps only a reference, so the factory must outlive this deleter and the books that use it.
  explicit RecordingDeleter(ecn::IOrderFactory& factory) : factory_(factory) {}
  void DeleteOrder(ecn::IOrder* order) override {
    // The id is read before the release, since the order is the factory's again afterwards.
    deleted.push_back(order->GetId());
    factory_.ReleaseOrder(order);
  }
  // In the order of the calls, which lets a test check the sequence in which a book lets go of its
  // orders.
  std::vector<uint64_t> deleted;

 private:
  ecn::IOrderFactory& factory_;
};

class OrderBookTest : public ::testing::Test {
 protected:
  // Books made by one test share the same deleter, so their discarded ids would land in one list.
  std::shared_ptr<DOM> MakeBook(OrderSide side) { return DOM::Create(kDecimalPlaces, side, deleter_); }

  ecn::IOrder* MakeOrder(OrderSide side, int64_t ticks, uint64_t quantity, uint64_t id) {
    ecn::IOrder* order = factory_.CreateLimitOrder(side, Price(ticks, kDecimalPlaces), quantity, quantity, 0, 0,
                                                   ecn::ExpirationType::kGtc, 1, ecn::Symbol("EURUSD"),
                                                   ecn::SenderType::kMaker, 0, 0, 0);
    // The factory returns null for input it refuses; that null is passed on so tests can check for
    // it.
    if (order) order->SetId(id);
    return order;
  }

  // Adds an order the book must accept.
  void Add(DOM& book, int64_t ticks, uint64_t quantity, uint64_t id) {
    ecn::IOrder* order = MakeOrder(book.GetSide(), ticks, quantity, id);
    // A failed ASSERT here returns from Add only; the calling test goes on with its next
    // statement.
    ASSERT_NE(order, nullptr);
    ASSERT_TRUE(book.AddOrder(*order)) << ticks;
  }

  // Must be declared before deleter_, whose initialiser takes a reference to it; members are
  // destroyed in reverse, so the factory also goes last.
  ecn::SingleThreadedOrderFactory factory_;
  std::shared_ptr<RecordingDeleter> deleter_ = std::make_shared<RecordingDeleter>(factory_);
};

TEST_F(OrderBookTest, AnEmptyBookHasNoTopAndRefusesRemovals) {
  auto book = MakeBook(OrderSide::kBuy);
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->GetTopOfBook().IsEnd());
  EXPECT_EQ(book->GetTopOfBook(), book->End());

  testing::ScopedLogCapture capture;
  EXPECT_EQ(book->RemoveAndGetOrder(1), nullptr);
  EXPECT_TRUE(capture->Contains("checks failed ['it == orders_.end()']"));
  EXPECT_FALSE(book->RemoveOrder(1));
  // The text includes the function name, so this matches only RemoveOrder's own message and not
  // the one logged by the lookup above.
  EXPECT_TRUE(capture->Contains("oxel::dom::DOM::Impl::RemoveOrder] checks failed ['!order']"));
}

TEST_F(OrderBookTest, WalksTheLevelsFromTheBestAcrossRanges) {
  struct Case {
    OrderSide side;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {OrderSide::kBuy, {2047, 1024, 1023, 1000}},
      {OrderSide::kSell, {1000, 1023, 1024, 2047}},
  };
  for (const auto& c : cases) {
    auto book = MakeBook(c.side);
    uint64_t id = 1;
    // Added out of price order, with the neighbours 1023 and 1024 on either side of a range
    // boundary, so the walk cannot simply follow insertion order.
    for (int64_t ticks : {1023, 2047, 1000, 1024}) Add(*book, ticks, 10, id++);
    std::vector<int64_t> walked;
    for (const Level& level : Levels(*book)) walked.push_back(level.ticks);
    EXPECT_EQ(walked, c.expected) << ecn::OrderSideToString(c.side);
    EXPECT_EQ(book->GetTopOfBook().GetPrice(), Price(c.expected.front(), kDecimalPlaces));
  }
}

TEST_F(OrderBookTest, PricesBelowOneRangeLieInTheRangeFromOneTick) {
  auto bids = MakeBook(OrderSide::kBuy);
  auto asks = MakeBook(OrderSide::kSell);
  // Runs from the lowest positive price, one tick, up to 1024, the first price past the low range.
  // The ticks double as ids, which may repeat across the two books because each keeps its own
  // orders.
  for (int64_t ticks : {1, 1023, 512, 1024}) {
    Add(*bids, ticks, 5, static_cast<uint64_t>(ticks));
    Add(*asks, ticks, 5, static_cast<uint64_t>(ticks));
  }
  std::vector<int64_t> bid_walk, ask_walk;
  for (const Level& level : Levels(*bids)) bid_walk.push_back(level.ticks);
  for (const Level& level : Levels(*asks)) ask_walk.push_back(level.ticks);
  EXPECT_EQ(bid_walk, (std::vector<int64_t>{1024, 1023, 512, 1}));
  EXPECT_EQ(ask_walk, (std::vector<int64_t>{1, 512, 1023, 1024}));
}

TEST_F(OrderBookTest, OrdersAtOnePriceShareALevelOldestFirst) {
  auto book = MakeBook(OrderSide::kSell);
  Add(*book, 1500, 10, 1);
  Add(*book, 1500, 30, 2);
  Add(*book, 1501, 7, 3);
  // The level's quantity is the sum of its orders, 10 + 30 = 40; removing order 1 below must bring
  // it down to 30.
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1500, 40, {1, 2}}, {1501, 7, {3}}}));

  ecn::IOrder* first = book->RemoveAndGetOrder(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetId(), 1u);
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1500, 30, {2}}, {1501, 7, {3}}}));
  // RemoveAndGetOrder hands the order to the caller instead of the deleter, so it has to be
  // released here.
  factory_.ReleaseOrder(first);
}

TEST_F(OrderBookTest, AnUpdatedOrderGoesToTheBackOfItsLevel) {
  // The market-data update path: take the order out, change it, add it again.
  auto book = MakeBook(OrderSide::kBuy);
  Add(*book, 1500, 10, 1);
  Add(*book, 1500, 20, 2);
  ecn::IOrder* order = book->RemoveAndGetOrder(1);
  ASSERT_NE(order, nullptr);
  ASSERT_TRUE(order->UpdateQuantities(15, 15, 0, 0));
  ASSERT_TRUE(book->AddOrder(*order));
  // Order 1 was older but now stands behind order 2, and the total is 20 + 15 = 35.
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1500, 35, {2, 1}}}));

  order = book->RemoveAndGetOrder(2);
  // The price is changed while the order is out of the book, so the add files it under 1600 and
  // the book stays consistent.
  ASSERT_TRUE(order->SetLimitPrice(Price(1600, kDecimalPlaces)));
  ASSERT_TRUE(book->AddOrder(*order));
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1600, 20, {2}}, {1500, 15, {1}}}));
  EXPECT_EQ(book->FindOrder(2), order);
  EXPECT_EQ(book->FindOrder(3), nullptr);
}

TEST_F(OrderBookTest, AnEmptiedRangeIsReusedForAFarAwayPrice) {
  auto book = MakeBook(OrderSide::kSell);
  EXPECT_EQ(book->GetPriceRangeCount(), 2u);  // made in advance
  Add(*book, 1000, 1, 1);
  Add(*book, 500'000, 1, 2);
  // Order 2 was alone in its range, so this frees the range for 90'000'000. The next price,
  // 90'000'001, falls in the same range, and the count stays at 2.
  ASSERT_TRUE(book->RemoveOrder(2));
  Add(*book, 90'000'000, 1, 3);
  Add(*book, 90'000'001, 1, 4);
  EXPECT_EQ(book->GetPriceRangeCount(), 2u);
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1000, 1, {1}}, {90'000'000, 1, {3}}, {90'000'001, 1, {4}}}));

  // A third range in use at once is made on demand.
  Add(*book, 3000, 1, 5);
  EXPECT_EQ(book->GetPriceRangeCount(), 3u);
  // The levels are 1000, 3000, 90'000'000 and 90'000'001.
  EXPECT_EQ(Levels(*book).size(), 4u);
}

TEST_F(OrderBookTest, RefusesAnOrderOfTheOtherSide) {
  auto book = MakeBook(OrderSide::kBuy);
  Add(*book, 1500, 10, 1);
  ecn::IOrder* ask = MakeOrder(OrderSide::kSell, 1400, 10, 2);
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(book->AddOrder(*ask));
  EXPECT_TRUE(capture->Contains("checks failed ['order.GetSide() != side_']"));
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1500, 10, {1}}}));
  EXPECT_EQ(book->GetOrderCount(), 1u);
  // The refused order never became the book's, so the test still has to give it back.
  factory_.ReleaseOrder(ask);
}

TEST_F(OrderBookTest, ADuplicateIdLeavesTheBookAsItWas) {
  auto book = MakeBook(OrderSide::kBuy);
  Add(*book, 1500, 10, 5);
  Add(*book, 1400, 20, 6);
  const std::vector<Level> before = Levels(*book);

  // Same id at another price, and at the same price.
  for (int64_t ticks : {1001, 1500}) {
    ecn::IOrder* duplicate = MakeOrder(OrderSide::kBuy, ticks, 99, 5);
    // A new capture for each pass, so the count of exactly one message below applies to this
    // duplicate alone.
    testing::ScopedLogCapture capture;
    EXPECT_FALSE(book->AddOrder(*duplicate));
    EXPECT_EQ(capture->Count("emplace() failed [#5, BUY at " + std::string(ticks == 1001 ? "1.001" : "1.500") + "]"),
              1u);
    EXPECT_EQ(Levels(*book), before);
    EXPECT_EQ(book->GetOrderCount(), 2u);
    // A refused order must not remain chained into a level, or releasing it next would leave the
    // level pointing at an order the factory has taken back.
    EXPECT_FALSE(duplicate->IsLinked());
    factory_.ReleaseOrder(duplicate);  // the caller keeps the refused order
  }

  // Nothing is left behind once the real orders go.
  ASSERT_TRUE(book->RemoveOrder(5));
  ASSERT_TRUE(book->RemoveOrder(6));
  EXPECT_TRUE(book->GetTopOfBook().IsEnd());
  // Still the two ranges made in advance: the refused add at 1001 did not leave an extra one
  // behind.
  EXPECT_EQ(book->GetPriceRangeCount(), 2u);
}

TEST_F(OrderBookTest, RefusesOrdersWithoutPriceOrQuantity) {
  auto book = MakeBook(OrderSide::kBuy);
  Add(*book, 1500, 10, 1);
  testing::ScopedLogCapture capture;

  // An engine update with no price, a negative price or no quantity never becomes an order.
  EXPECT_EQ(MakeOrder(OrderSide::kBuy, 0, 10, 2), nullptr);
  EXPECT_EQ(MakeOrder(OrderSide::kBuy, -5, 10, 2), nullptr);
  // This must come from the price of -5, as 0 does not meet the logged condition.
  EXPECT_TRUE(capture->Contains("checks failed ['price < 0']"));
  EXPECT_EQ(MakeOrder(OrderSide::kBuy, 1500, 0, 2), nullptr);

  // A market order rests at no price.
  ecn::IOrder* market = factory_.CreateMarketOrder(OrderSide::kBuy, 10, 0, 0, ecn::ExpirationType::kIoc, 1,
                                                   ecn::Symbol("EURUSD"), 0, 0, 0);
  ASSERT_NE(market, nullptr);
  EXPECT_FALSE(book->AddOrder(*market));
  EXPECT_TRUE(capture->Contains("checks failed ['!price.IsValid()']"));
  factory_.ReleaseOrder(market);

  // An update to a quantity of 0 is refused when the order comes back.
  ecn::IOrder* order = book->RemoveAndGetOrder(1);
  // The order itself accepts a quantity of 0; it is AddOrder that refuses it. The order was
  // already taken out, so the book ends up empty and the test owns the order.
  ASSERT_TRUE(order->UpdateQuantities(0, 0, 0, 0));
  EXPECT_FALSE(book->AddOrder(*order));
  EXPECT_TRUE(capture->Contains("checks failed ['!quantity']"));
  EXPECT_TRUE(book->GetTopOfBook().IsEnd());
  EXPECT_EQ(book->GetOrderCount(), 0u);
  factory_.ReleaseOrder(order);

  // An update or delete of an unknown id changes nothing.
  Add(*book, 1500, 10, 1);
  EXPECT_EQ(book->RemoveAndGetOrder(77), nullptr);
  EXPECT_FALSE(book->RemoveOrder(77));
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1500, 10, {1}}}));
}

TEST_F(OrderBookTest, AnOrderWhosePriceChangedWhileRestingStillLeavesTheBookWhole) {
  auto book = MakeBook(OrderSide::kSell);
  Add(*book, 1500, 10, 1);
  Add(*book, 1500, 20, 2);
  ecn::IOrder* order = book->FindOrder(1);
  // Done while the order still rests at 1500, so the order and its level now disagree about the
  // price.
  ASSERT_TRUE(order->SetLimitPrice(Price(1700, kDecimalPlaces)));

  testing::ScopedLogCapture capture;
  // The mismatch is logged but the removal still succeeds, and it is the 1500 level that loses the
  // 10, going from 30 to 20.
  EXPECT_EQ(book->RemoveAndGetOrder(1), order);
  EXPECT_TRUE(capture->Contains("checks failed ['price_ != order.GetPrice()']"));
  EXPECT_FALSE(order->IsLinked());
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1500, 20, {2}}}));
  // Only now does the new price take effect in the book, as a level at 1700.
  ASSERT_TRUE(book->AddOrder(*order));
  EXPECT_EQ(Levels(*book), (std::vector<Level>{{1500, 20, {2}}, {1700, 10, {1}}}));
}

TEST_F(OrderBookTest, FindsEveryOrderAmongThousandsWithIdsThatShareTheirLowOrHighBits) {
  auto book = MakeBook(OrderSide::kSell);
  std::vector<uint64_t> ids;
  // Gives 4500 distinct ids: i stays below 4096, i * 4096 is at least 4096 and below 2^32, and i
  // << 32 is at least 2^32. An overlap would be refused as a duplicate and fail Add.
  for (uint64_t i = 1; i <= 1500; ++i) {
    ids.push_back(i << 32);     // timestamp-like ids: only the high half differs
    ids.push_back(i * 4096);    // only the middle bits differ
    ids.push_back(i);
  }
  // Spreads the orders over 50 prices, 1000 to 1049, so each level holds 90 of them.
  for (size_t i = 0; i < ids.size(); ++i) Add(*book, 1000 + static_cast<int64_t>(i % 50), 1, ids[i]);
  ASSERT_EQ(book->GetOrderCount(), ids.size());
  // Take out every other one, then check all of them.
  for (size_t i = 0; i < ids.size(); i += 2) ASSERT_TRUE(book->RemoveOrder(ids[i])) << ids[i];
  for (size_t i = 0; i < ids.size(); ++i) {
    ecn::IOrder* order = book->FindOrder(ids[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(order, nullptr) << ids[i];
    } else {
      ASSERT_NE(order, nullptr) << ids[i];
      EXPECT_EQ(order->GetId(), ids[i]);
    }
  }
  uint64_t total = 0;
  for (const Level& level : Levels(*book)) total += level.quantity;
  // The orders have quantity 1, so the levels must add up to the 2250 that are left; a removal
  // that failed to reduce its level would show here.
  EXPECT_EQ(total, ids.size() / 2);
}

TEST_F(OrderBookTest, GivesTheOrdersItStillHoldsToTheDeleterWhenDestroyed) {
  auto book = MakeBook(OrderSide::kBuy);
  Add(*book, 1500, 10, 1);
  Add(*book, 1500, 10, 2);
  Add(*book, 900, 10, 3);
  Add(*book, 5000, 10, 4);
  ASSERT_TRUE(book->RemoveOrder(3));
  // Unlike RemoveAndGetOrder, RemoveOrder passes the order to the deleter at once.
  EXPECT_EQ(deleter_->deleted, (std::vector<uint64_t>{3}));
  book.reset();
  // After the earlier 3, the remaining orders go from the best bid down and oldest first within a
  // level: 4 at 5000, then 1 and 2 at 1500.
  EXPECT_EQ(deleter_->deleted, (std::vector<uint64_t>{3, 4, 1, 2}));
}

TEST_F(OrderBookTest, CreateRefusesTooManyDecimalPlacesAndAMissingDeleter) {
  testing::ScopedLogCapture capture;
  // 13 is one past the limit; the 12 used further down is the largest accepted value.
  EXPECT_FALSE(DOM::Create(13, OrderSide::kBuy, deleter_));
  EXPECT_TRUE(capture->Contains("checks failed ['decimal_places > ecn::Price::MaxDigits()']"));
  EXPECT_FALSE(DOM::Create(2, OrderSide::kBuy, nullptr));
  EXPECT_TRUE(capture->Contains("checks failed ['!order_deleter']"));
  auto book = DOM::Create(12, OrderSide::kSell, deleter_);
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->IsValid());
  EXPECT_EQ(book->GetDecimalPlaces(), 12u);
  EXPECT_EQ(book->GetSide(), OrderSide::kSell);
}

TEST_F(OrderBookTest, TheEndIteratorHasNoPriceAndStays) {
  auto book = MakeBook(OrderSide::kBuy);
  Add(*book, 1500, 10, 1);
  PriceLevel level = book->GetTopOfBook();
  // The book has a single level, so one step reaches the end.
  ++level;
  ASSERT_EQ(level, book->End());
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(level.GetPrice().IsValid());
  EXPECT_EQ(level.GetAggregatedQuantity(), 0u);
  EXPECT_TRUE(level.GetOrders().empty());
  ++level;
  EXPECT_EQ(level, book->End());
  // The exact count leaves room for one message from each of the three reads above and none from
  // the second ++.
  EXPECT_EQ(capture->Count("checks failed ['!price_level_']"), 3u);
}

}  // namespace
}  // namespace oxel::dom
