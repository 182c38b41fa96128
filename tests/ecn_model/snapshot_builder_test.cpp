/*
 * Checks how DOMBuilder turns a bid book and an ask book into lists of quote entries, and how it
 * reports the changes between two snapshots. A fixture test makes the books, fills them with
 * orders, sets limits, markups or bands on the builder and then builds. The builder lives as long
 * as the test, so its settings carry over from one build to the next, and so does the snapshot
 * that an incremental build compares against. Bids are rounded down and asks up throughout.
 * Separate tests feed the band markup calculation directly, without books.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oxel/ecn_model/dom.h"
#include "oxel/ecn_model/dom_builder.h"
#include "oxel/ecn_model/single_threaded_order_factory.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::dom {
namespace {

using ecn::OrderSide;
using ecn::Price;
using MarkupMode = IDOMBuilder::MarkupMode;

// Holds the part of a quote entry that the tests predict. Ids are left out, and prices compare by
// ticks and places, so a result at the wrong number of places fails even if its value is right.
struct Entry {
  Price price;
  uint64_t quantity;
  bool operator==(const Entry&) const = default;
};

// GoogleTest prints a failed comparison through this operator; without it the message would show
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << "{" << entry.price.GetTicks() << "@" << entry.price.GetDigits() << ", " << entry.quantity << "}";
}

// Keeps the builder's order, so comparing with an expected list also checks the sorting.
std::vector<Entry> Entries(const std::vector<QuoteEntry>& entries) {
  std::vector<Entry> result;
  for (const QuoteEntry& entry : entries) result.push_back({entry.GetPrice(), entry.GetQuantity()});
  return result;
}

class SnapshotBuilderTest : public ::testing::Test {
 protected:
  // Has to run before Add or Build, which dereference the book pointers. Both books get the
  // factory's deleter, which ties them to the factory's lifetime.
  void MakeBooks(uint64_t decimal_places) {
    decimal_places_ = decimal_places;
    bids_ = DOM::Create(decimal_places, OrderSide::kBuy, factory_.GetOrderDeleter());
    asks_ = DOM::Create(decimal_places, OrderSide::kSell, factory_.GetOrderDeleter());
  }

  // Takes the side from the book and the places from the last MakeBooks, so the order's price
  // matches the book it goes into. The assertions leave this helper only; the calling test goes on
  // after a failure.
  void Add(DOM& book, int64_t ticks, uint64_t quantity) {
    ecn::IOrder* order = factory_.CreateLimitOrder(book.GetSide(), Price(ticks, decimal_places_), quantity, quantity,
                                                   0, 0, ecn::ExpirationType::kGtc, 1, ecn::Symbol("EURUSD"),
                                                   ecn::SenderType::kMaker, 0, 0, 0);
    ASSERT_NE(order, nullptr);
    // The id is set before the order enters the book, since orders are later removed by id. One
    // counter serves both books, so no two orders share an id.
    order->SetId(++next_id_);
    ASSERT_TRUE(book.AddOrder(*order));
  }

  // Reuses the same two lists for each build, so a second build in a test also shows that the
  // earlier entries are replaced and not appended to.
  void Build(uint64_t target_decimal_places) {
    builder_.BuildSnapshot(*bids_, *asks_, bid_entries_, ask_entries_, target_decimal_places);
  }

  // Declared first: the books give their orders back to it when they go.
  ecn::SingleThreadedOrderFactory factory_;
  std::shared_ptr<DOM> bids_;
  std::shared_ptr<DOM> asks_;
  // The places that Add gives to new orders; kept equal to those of the books by MakeBooks.
  uint64_t decimal_places_ = 0;
  uint64_t next_id_ = 0;
  DOMBuilder builder_;
  std::vector<QuoteEntry> bid_entries_;
  std::vector<QuoteEntry> ask_entries_;
};

TEST_F(SnapshotBuilderTest, StartsWithoutLimitsMarkupsOrBands) {
  EXPECT_EQ(builder_.GetMaxLevels(), 0u);
  EXPECT_EQ(builder_.GetBidMarkup(), 0);
  EXPECT_EQ(builder_.GetAskMarkup(), 0);
  EXPECT_EQ(builder_.GetMarkupMode(), MarkupMode::kAverage);
  EXPECT_TRUE(builder_.GetBidPriceBands().empty());
  EXPECT_TRUE(builder_.GetAskPriceBands().empty());
  builder_.SetPriceBands({{100, 1}}, {{200, 2}, {300, 3}});
  EXPECT_EQ(builder_.GetBidPriceBands(), (PriceBands{{100, 1}}));
  EXPECT_EQ(builder_.GetAskPriceBands(), (PriceBands{{200, 2}, {300, 3}}));
}

TEST_F(SnapshotBuilderTest, AnEmptyBookGivesEmptyLists) {
  MakeBooks(5);
  // Leftovers from an earlier snapshot, put in to show that a build clears the lists even when it
  // has nothing to add.
  bid_entries_.emplace_back(1, 0, 5, true);
  ask_entries_.emplace_back(2, 0, 5, false);
  Build(5);
  EXPECT_TRUE(bid_entries_.empty());
  EXPECT_TRUE(ask_entries_.empty());
  EXPECT_GE(bid_entries_.capacity(), 512u);  // storage is kept for the next snapshot
}

// From 4 to 2 places the bids 12346 and 12345 both round down to 123 and 12299 to 122, while the
// asks 12345 and 12346 round up to 124 and 12401 to 125. Quantities that meet on one price are
// summed. The limit counts the merged prices: with one level allowed, the bids still give 10 + 20
// = 30. A limit of 0 means no limit.
TEST_F(SnapshotBuilderTest, LevelsThatFallOntoOnePriceMergeAndCountOnce) {
  MakeBooks(4);
  Add(*bids_, 12346, 10);
  Add(*bids_, 12345, 20);
  Add(*bids_, 12299, 40);
  Add(*asks_, 12345, 1);
  Add(*asks_, 12346, 2);
  Add(*asks_, 12401, 4);

  builder_.SetMaxLevels(1);
  Build(2);
  EXPECT_EQ(Entries(bid_entries_), (std::vector<Entry>{{Price(123, 2), 30}}));
  EXPECT_EQ(Entries(ask_entries_), (std::vector<Entry>{{Price(124, 2), 3}}));

  builder_.SetMaxLevels(0);
  Build(2);
  EXPECT_EQ(Entries(bid_entries_), (std::vector<Entry>{{Price(123, 2), 30}, {Price(122, 2), 40}}));
  EXPECT_EQ(Entries(ask_entries_), (std::vector<Entry>{{Price(124, 2), 3}, {Price(125, 2), 4}}));

  // More places than the book's: every level stays apart.
  Build(5);
  EXPECT_EQ(Entries(bid_entries_), (std::vector<Entry>{
                                       {Price(123460, 5), 10}, {Price(123450, 5), 20}, {Price(122990, 5), 40}}));
}

// Markups widen the spread: a bid loses its markup and an ask gains it, in ticks of the book. So
// 1000 - 2 gives 998 and 1010 + 3 gives 1013.
TEST_F(SnapshotBuilderTest, AppliesTheMarkupsBeforeRescaling) {
  MakeBooks(3);
  Add(*bids_, 1000, 5);
  Add(*asks_, 1010, 6);
  builder_.SetBidMarkup(2);
  builder_.SetAskMarkup(3);
  Build(3);
  EXPECT_EQ(Entries(bid_entries_), (std::vector<Entry>{{Price(998, 3), 5}}));
  EXPECT_EQ(Entries(ask_entries_), (std::vector<Entry>{{Price(1013, 3), 6}}));

  // A markup that takes a price below one tick leaves an entry without a price, not a dropped one.
  builder_.SetBidMarkup(1000);
  Build(3);
  ASSERT_EQ(bid_entries_.size(), 1u);
  EXPECT_FALSE(bid_entries_[0].GetPrice().IsValid());
  EXPECT_EQ(bid_entries_[0].GetQuantity(), 5u);
}

// A band is a quantity and a markup. The book is poured into the bands in order, and a band that
// cannot be filled completely is left out, as the last 150 are here.
TEST_F(SnapshotBuilderTest, PoursTheBookIntoBandsAtTheirAveragePrices) {
  MakeBooks(3);
  Add(*asks_, 1000, 150);
  Add(*asks_, 1010, 300);
  builder_.SetPriceBands({}, {{100, 0}, {200, 5}});
  Build(3);
  // 100 at 1000; then 50 at 1000 and 150 at 1010: 201500 / 200 = 1007.5, up to 1008, plus 5. The
  // last 150 would need a third band.
  EXPECT_EQ(Entries(ask_entries_), (std::vector<Entry>{{Price(1000, 3), 100}, {Price(1013, 3), 200}}));
  Build(2);
  // Shows that the markup comes before the rescaling: 1008 + 5 = 1013 at 3 places rounds up to 102
  // at 2 places. Adding 5 ticks after the rescaling would give 106.
  EXPECT_EQ(Entries(ask_entries_), (std::vector<Entry>{{Price(100, 2), 100}, {Price(102, 2), 200}}));

  // The same book as bids: averages and rescaling round down, the band markup lowers the price.
  Add(*bids_, 1010, 150);
  Add(*bids_, 1000, 300);
  builder_.SetPriceBands({{100, 0}, {200, 5}}, {});
  Build(3);
  // 50 at 1010 and 150 at 1000: 200500 / 200 = 1002.5, down to 1002, minus 5.
  EXPECT_EQ(Entries(bid_entries_), (std::vector<Entry>{{Price(1010, 3), 100}, {Price(997, 3), 200}}));
}

TEST_F(SnapshotBuilderTest, BandsHonourTheLevelLimitAndSortByPrice) {
  MakeBooks(3);
  Add(*bids_, 1000, 10);
  Add(*bids_, 990, 10);
  Add(*bids_, 980, 10);
  // The second band's markup lifts it above the first.
  const PriceBands bands{{10, 0}, {10, -50}, {10, 0}};
  builder_.SetPriceBands(bands, bands);
  Build(3);
  // Bid markups are subtracted, so -50 turns 990 into 1040. The entries come out with the best bid
  // first and not in the order of the bands.
  EXPECT_EQ(Entries(bid_entries_),
            (std::vector<Entry>{{Price(1040, 3), 10}, {Price(1000, 3), 10}, {Price(980, 3), 10}}));

  builder_.SetMaxLevels(2);
  Build(3);
  // With a limit of 2 the first two bands are filled, and their two prices are then in descending
  // order.
  EXPECT_EQ(Entries(bid_entries_), (std::vector<Entry>{{Price(1040, 3), 10}, {Price(1000, 3), 10}}));
  builder_.SetMaxLevels(5);  // above the band count: the bands limit
  Build(3);
  EXPECT_EQ(bid_entries_.size(), 3u);
  builder_.SetPriceBands({}, {});  // no bands: the maximum alone
  Build(3);
  EXPECT_EQ(bid_entries_.size(), 3u);
}

// The entry keeps a running total from which the price is an average, so it refuses an invalid
// price, a zero quantity and a price at other places than its own. 10000 at 4 places is refused
// although its value equals 1000 at 3.
TEST_F(SnapshotBuilderTest, QuoteEntryRefusesWhatItCannotAverage) {
  testing::ScopedLogCapture capture;
  QuoteEntry entry(1, 0, 3, false);
  EXPECT_FALSE(entry.GetPrice().IsValid());
  EXPECT_FALSE(entry.Add(10, Price()));
  EXPECT_FALSE(entry.Add(0, Price(1000, 3)));
  ASSERT_TRUE(entry.Add(10, Price(1000, 3)));
  EXPECT_FALSE(entry.Add(10, Price(10000, 4)));
  for (const char* check : {"!price.IsValid()", "!quantity", "decimal_places_ != price.GetDigits()"}) {
    EXPECT_TRUE(capture->Contains(std::string("checks failed ['") + check + "']")) << check;
  }
  ASSERT_TRUE(entry.Add(5, Price(1001, 3)));
  // 10 + 5, so the refused calls have added nothing to the total.
  EXPECT_EQ(entry.GetQuantity(), 15u);
  EXPECT_EQ(entry.GetPrice(), Price(1001, 3));  // 15005 / 15, rounded up for an ask
}

// The average mode spreads the quantity over the bands: 150 is 100 at 2 and 50 at 4, so 400 / 150
// = 2.67, rounded up to 3. Rounding up also holds for negative markups, where -2.67 becomes -2.
// The marginal mode charges the markup of the band that the last unit falls into: a quantity of
// 100 still belongs to the first band, 150 reaches the second. Beyond the bands' total of 200 both
// modes give 4 here, and without bands the markup is 0.
TEST(PriceBandMarkup, ChargesEachModeByTheRule) {
  const PriceBands bands{{100, 2}, {100, 4}};
  const PriceBands negative{{100, -2}, {100, -4}};
  struct Case {
    const PriceBands* bands;
    uint64_t quantity;
    MarkupMode mode;
    int32_t expected;
  };
  const PriceBands none;
  const Case cases[] = {
      {&bands, 150, MarkupMode::kAverage, 3},       {&bands, 150, MarkupMode::kMarginalBand, 4},
      {&bands, 100, MarkupMode::kAverage, 2},       {&bands, 100, MarkupMode::kMarginalBand, 2},
      {&bands, 500, MarkupMode::kAverage, 4},       {&bands, 500, MarkupMode::kMarginalBand, 4},
      {&bands, 1, MarkupMode::kAverage, 2},         {&bands, 200, MarkupMode::kAverage, 3},
      {&negative, 150, MarkupMode::kAverage, -2},   {&negative, 150, MarkupMode::kMarginalBand, -4},
      {&none, 150, MarkupMode::kAverage, 0},        {&none, 150, MarkupMode::kMarginalBand, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DOMBuilder::CalculatePriceBandMarkup(*c.bands, c.quantity, c.mode), c.expected)
        << c.quantity << " mode " << static_cast<int>(c.mode);
  }
}

// Both refusals return 0, which is also a legal markup, so the log is checked to tell them apart.
TEST(PriceBandMarkup, RefusesAnUnknownModeAndAZeroQuantity) {
  const PriceBands bands{{100, 2}, {100, 4}};
  testing::ScopedLogCapture capture;
  EXPECT_EQ(DOMBuilder::CalculatePriceBandMarkup(bands, 150, static_cast<MarkupMode>(2)), 0);
  EXPECT_TRUE(capture->Contains("unsupported markup calculation mode: 2"));
  EXPECT_EQ(DOMBuilder::CalculatePriceBandMarkup(bands, 0, MarkupMode::kAverage), 0);
  EXPECT_TRUE(capture->Contains("checks failed ['!quantity']"));
}

// The flag picks the bid bands when true. A mode passed with the call wins over the one set on the
// builder.
TEST(PriceBandMarkup, TheBuilderUsesTheSidesBandsAndItsMode) {
  DOMBuilder builder;
  builder.SetPriceBands({{100, 2}, {100, 4}}, {{100, 10}});
  EXPECT_EQ(builder.CalculatePriceBandMarkup(true, 150), 3);
  EXPECT_EQ(builder.CalculatePriceBandMarkup(false, 150), 10);
  builder.SetMarkupMode(MarkupMode::kMarginalBand);
  EXPECT_EQ(builder.CalculatePriceBandMarkup(true, 150), 4);
  EXPECT_EQ(builder.CalculatePriceBandMarkup(true, 150, MarkupMode::kAverage), 3);
}

// What the band-update callback was told.
struct Update {
  size_t band;
  OrderSide side;
  uint64_t previous_id;  // 0: no previous entry
  uint64_t quantity;
  int64_t ticks;
  bool operator==(const Update&) const = default;
};

// Makes failed comparisons readable; the side is cast because it is printed as a number.
std::ostream& operator<<(std::ostream& out, const Update& u) {
  return out << "{" << u.band << ", " << static_cast<int>(u.side) << ", " << u.previous_id << ", " << u.quantity
             << ", " << u.ticks << "}";
}

// A band is a position in the list and not a price: once the best bid is gone, 999 moves from band
// 1 to band 0. A band is reported if it has an entry now or had one in the previous snapshot,
// which is why band 1 has no ask update.
TEST_F(SnapshotBuilderTest, AnIncrementalSnapshotReportsEachBandAgainstThePreviousOne) {
  MakeBooks(3);
  Add(*bids_, 1000, 5);
  Add(*bids_, 999, 6);
  Add(*asks_, 1001, 7);

  std::vector<size_t> counts;
  std::vector<size_t> befores;
  std::vector<Update> updates;
  IDOMBuilder::BandCountCallback on_count = [&](size_t count) {
    counts.push_back(count);
    // The callbacks return true to let the build go on; a false return makes it fail.
    return true;
  };
  IDOMBuilder::BeforeBandUpdateCallback on_before = [&](size_t band) {
    befores.push_back(band);
    return true;
  };
  IDOMBuilder::BandUpdateCallback on_update = [&](size_t band, OrderSide side, const QuoteEntry* previous,
                                                  uint64_t quantity, const Price& price) {
    // The previous entry is reduced to its id inside the callback, so the test holds no pointer
    // into the builder's data afterwards.
    updates.push_back({band, side, previous ? previous->GetId() : 0, quantity, price.GetTicks()});
    return true;
  };

  ASSERT_TRUE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, &on_count, &on_before, on_update, 3));
  // The count is that of the deeper side: two bid levels against one ask level.
  EXPECT_EQ(counts, (std::vector<size_t>{2}));
  EXPECT_EQ(befores, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(updates, (std::vector<Update>{{0, OrderSide::kBuy, 0, 5, 1000},
                                          {0, OrderSide::kSell, 0, 7, 1001},
                                          {1, OrderSide::kBuy, 0, 6, 999}}));

  // A band that empties is reported with 0 and no price.
  ASSERT_TRUE(bids_->RemoveOrder(bids_->GetTopOfBook().GetOrders().begin()->GetId()));
  ASSERT_TRUE(asks_->RemoveOrder(asks_->GetTopOfBook().GetOrders().begin()->GetId()));
  Add(*asks_, 1002, 8);
  counts.clear();
  updates.clear();
  // The count and before-band callbacks are optional and may be null; the update callback has to
  // be callable.
  ASSERT_TRUE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, nullptr, nullptr, on_update, 3));
  EXPECT_TRUE(counts.empty());
  ASSERT_EQ(updates.size(), 3u);
  // The ids are not known beforehand, so they are read from the updates. The comparison below
  // cannot fail on them, which is why they are checked against 0 separately.
  const uint64_t bid_band_id = updates[0].previous_id;
  const uint64_t ask_band_id = updates[1].previous_id;
  const uint64_t gone_band_id = updates[2].previous_id;
  EXPECT_EQ(updates, (std::vector<Update>{{0, OrderSide::kBuy, bid_band_id, 6, 999},
                                          {0, OrderSide::kSell, ask_band_id, 8, 1002},
                                          {1, OrderSide::kBuy, gone_band_id, 0, 0}}));
  EXPECT_NE(bid_band_id, 0u);
  EXPECT_NE(ask_band_id, 0u);
  EXPECT_NE(gone_band_id, 0u);

  // The bands keep the ids they were first reported with; the gone band is not reported again.
  updates.clear();
  // Nothing has changed in the books, yet the live bands are reported again. Leaving out unchanged
  // bands is up to the receiver.
  ASSERT_TRUE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, nullptr, nullptr, on_update, 3));
  EXPECT_EQ(updates, (std::vector<Update>{{0, OrderSide::kBuy, bid_band_id, 6, 999},
                                          {0, OrderSide::kSell, ask_band_id, 8, 1002}}));
}

// A new snapshot replaces the previous one only when the build succeeds. Otherwise the next update
// would be reported against bands that the receiver had refused.
TEST_F(SnapshotBuilderTest, AFailedIncrementalSnapshotKeepsThePreviousOne) {
  MakeBooks(3);
  Add(*bids_, 1000, 5);
  std::vector<uint64_t> previous_ids;
  IDOMBuilder::BandUpdateCallback record = [&](size_t, OrderSide, const QuoteEntry* previous, uint64_t,
                                               const Price&) {
    previous_ids.push_back(previous ? previous->GetId() : 0);
    return true;
  };
  IDOMBuilder::BandUpdateCallback refuse = [](size_t, OrderSide, const QuoteEntry*, uint64_t, const Price&) {
    return false;
  };
  ASSERT_TRUE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, nullptr, nullptr, record, 3));
  // The first build has no previous entry to show, so a second one is needed to learn the id of
  // the band.
  ASSERT_TRUE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, nullptr, nullptr, record, 3));
  ASSERT_EQ(previous_ids.size(), 2u);
  EXPECT_EQ(previous_ids[0], 0u);
  const uint64_t band_id = previous_ids[1];
  EXPECT_NE(band_id, 0u);

  testing::ScopedLogCapture capture;
  EXPECT_FALSE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, nullptr, nullptr, refuse, 3));
  EXPECT_TRUE(capture->Contains(
      "checks failed ['!on_band_update_callback(static_cast<size_t>(band_index), ecn::OrderSide::kBuy, "
      "old_quote_entry, new_quantity, new_price)']"));
  IDOMBuilder::BandCountCallback refuse_count = [](size_t) { return false; };
  EXPECT_FALSE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, &refuse_count, nullptr, record, 3));
  EXPECT_TRUE(capture->Contains("checks failed ['!(*on_band_count_callback)(no_quote_entries)']"));
  EXPECT_FALSE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, nullptr, nullptr, {}, 3));
  EXPECT_TRUE(capture->Contains("checks failed ['!on_band_update_callback']"));

  ASSERT_TRUE(builder_.BuildIncrementalSnapshot(*bids_, *asks_, nullptr, nullptr, record, 3));
  // After three failed builds the band still carries the id from before them, so none of them
  // disturbed the stored snapshot.
  EXPECT_EQ(previous_ids.back(), band_id);
}

}  // namespace
}  // namespace oxel::dom
