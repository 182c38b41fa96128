// The book changes sent to MT5 must rebuild, in the stand-in (which applies every batch to its copy
// of the symbol's book), exactly the levels the price stream shows, whatever changed between two
// snapshots.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../publish_port/publish_port_test_support.h"
#include "oxel/engines/price_stream.h"
#include "oxel/execution/order_quantities.h"
#include "oxel/gateway_app/market_data_update_subscriber.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::gateway_app_testing {
namespace {

using publish_port_testing::Control;
using publish_port_testing::ReadyStream;
using publish_port_testing::StandIn;

constexpr uint64_t kUnit = 100000000;   // engine quantities count 1e-8 units
constexpr uint64_t kContract = 100000;  // EURUSD's contract size, in units
// 100000 * 1e8 = 1e13 engine units in one lot.
constexpr uint64_t kLot = kContract * kUnit;
constexpr double kTick = 0.00001;

// MT5 volumes of an engine quantity of EURUSD: extended volumes count 1e-8 lots, volumes 1e-4 lots.
int64_t VolumeExt(uint64_t quantity) { return static_cast<int64_t>(quantity / kContract); }
// One lot: 1e13 / 100000 = 1e8 extended, then / 10000 = 10000. Both divisions truncate, so
// anything finer than 1e-4 lots is lost here. The helpers hold only for a contract size of 100000;
// the test over several contract sizes does its own conversion.
int64_t Volume(uint64_t quantity) { return VolumeExt(quantity) / 10000; }

// Volume per level as the stand-in holds it.
struct Level {
  double price;
  int64_t volume;
  int64_t volume_ext;
};

// Prices are given in ticks: At(110000, kLot) is price 1.1, volume 10000 and extended volume
// 100000000.
Level At(int64_t ticks, uint64_t quantity) {
  return {static_cast<double>(ticks) * kTick, Volume(quantity), VolumeExt(quantity)};
}

std::vector<Level> Levels(const std::vector<mt5server::BookLevel>& levels) {
  std::vector<Level> out;
  for (const auto& level : levels) out.push_back({level.price, level.volume, level.volume_ext});
  return out;
}

void ExpectLevels(const std::vector<Level>& actual, const std::vector<Level>& expected, const char* side) {
  // The size must match before the loop indexes both vectors. A failed ASSERT leaves only this
  // function, so the caller goes on and the other side is still compared.
  ASSERT_EQ(actual.size(), expected.size()) << side;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Prices are doubles built by multiplication, so a tenth of a tick is allowed; that is still
    // far too little to confuse neighbouring levels.
    EXPECT_NEAR(actual[i].price, expected[i].price, kTick / 10) << side << " level " << i;
    EXPECT_EQ(actual[i].volume, expected[i].volume) << side << " level " << i;
    EXPECT_EQ(actual[i].volume_ext, expected[i].volume_ext) << side << " level " << i;
  }
}

// The items of a batch copied out of the packed record.
struct Item {
  uint32_t type;
  int64_t volume;
  int64_t volume_ext;
};
// The test macros take their arguments by reference, which cannot bind to fields of a packed
// record, so the values are copied into an ordinary struct first.
std::vector<Item> Items(const mt5server::BookDiffRecord& record) {
  std::vector<Item> items;
  for (const auto& item : record.items) items.push_back({item.type, item.volume, item.volume_ext});
  return items;
}

// The three quantities are set alike, so the expected size does not depend on which of them the
// price stream reads. The symbol is fixed to EURUSD; a test for another symbol must overwrite it.
ecn::MarketDataUpdate Order(ecn::MarketDataUpdateAction action, ecn::OrderSide side, uint64_t order_id, int64_t price,
                            uint64_t quantity) {
  ecn::MarketDataUpdate update =
      publish_port_testing::BookRecord(ecn::Symbol("EURUSD"), side, order_id, price);
  update.action = action;
  update.quantity = update.visible_quantity = update.abook_quantity = quantity;
  return update;
}

// A worker's symbols where every name finds the one symbol given.
class OneSymbol final : public mt5::IMt5SymbolCollection {
 public:
  explicit OneSymbol(std::shared_ptr<mt5::IMt5Symbol> symbol) : symbol_(std::move(symbol)) {}
  std::shared_ptr<mt5::IMt5Symbol> GetByName(std::string_view) const override { return symbol_; }
  std::shared_ptr<mt5::IMt5Symbol> GetByUnicodeName(std::u16string_view) const override { return symbol_; }
  bool AddOrUpdate(std::shared_ptr<mt5::IMt5Symbol>) override { return false; }
  bool Delete(std::u16string_view) override { return false; }
  std::vector<std::shared_ptr<mt5::IMt5Symbol>> GetAll() const override { return {symbol_}; }
  size_t Count() const override { return 1; }

 private:
  std::shared_ptr<mt5::IMt5Symbol> symbol_;
};

class BookDiffs : public publish_port_testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    symbols_->AddOrUpdate(StandIn::MakeSymbol(publish_port_testing::SymbolSpec(u"EURUSD"), api_));
    subscriber_ = mt5::CreateMarketDataUpdateSubscriber(api_, symbols_);
  }

  void Add(ecn::OrderSide side, uint64_t order_id, int64_t price, uint64_t quantity) {
    stream_->OnMarketDataUpdate(Order(ecn::MarketDataUpdateAction::kAdd, side, order_id, price, quantity));
  }
  void Change(ecn::OrderSide side, uint64_t order_id, int64_t price, uint64_t quantity) {
    stream_->OnMarketDataUpdate(Order(ecn::MarketDataUpdateAction::kUpdate, side, order_id, price, quantity));
  }
  void Remove(ecn::OrderSide side, uint64_t order_id, int64_t price) {
    stream_->OnMarketDataUpdate(Order(ecn::MarketDataUpdateAction::kDelete, side, order_id, price, 0));
  }

  // Expected levels are listed from the best price outwards: bids from high to low, asks from low
  // to high.
  void ExpectBook(const std::vector<Level>& bids, const std::vector<Level>& asks) {
    const mt5server::Book book = Control().GetBook(u"EURUSD");
    ExpectLevels(Levels(book.bids), bids, "bids");
    ExpectLevels(Levels(book.asks), asks, "asks");
  }

  std::shared_ptr<mt5::Mt5SymbolCollection> symbols_ = std::make_shared<mt5::Mt5SymbolCollection>();
  std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> subscriber_;
  std::shared_ptr<metatrader::PriceStream> stream_ = ReadyStream("EURUSD", 5, 5);
};

// Traces one book through four snapshots: a first filling, a mix of changes, no change, and
// emptying. The same subscriber is used throughout, because what it sends depends on what it sent
// before.
TEST_F(BookDiffs, EachSnapshotRebuildsTheStreamsBook) {
  Add(ecn::OrderSide::kBuy, 1, 110000, 5 * kLot);
  Add(ecn::OrderSide::kBuy, 2, 109990, 2 * kLot);
  Add(ecn::OrderSide::kSell, 3, 110010, 1 * kLot);
  Add(ecn::OrderSide::kSell, 4, 110030, 4 * kLot);
  subscriber_->OnMarketDataSnapshot(*stream_);
  ExpectBook({At(110000, 5 * kLot), At(109990, 2 * kLot)}, {At(110010, kLot), At(110030, 4 * kLot)});

  // A level shrinks, one goes, one is new on each side, one stays.
  Change(ecn::OrderSide::kBuy, 1, 110000, 3 * kLot);
  Remove(ecn::OrderSide::kBuy, 2, 109990);
  Add(ecn::OrderSide::kBuy, 5, 109980, 7 * kLot);
  Remove(ecn::OrderSide::kSell, 3, 110010);
  Add(ecn::OrderSide::kSell, 6, 110020, 6 * kLot);
  // The batch count is taken just before the snapshot, so the check below sees only what this one
  // sends.
  const size_t before = Control().BookDiffs().size();
  subscriber_->OnMarketDataSnapshot(*stream_);
  ExpectBook({At(110000, 3 * kLot), At(109980, 7 * kLot)}, {At(110020, 6 * kLot), At(110030, 4 * kLot)});

  const auto diffs = Control().BookDiffs();
  ASSERT_EQ(diffs.size(), before + 1) << "one batch";
  // Five items are expected: bids 110000, 109990 and 109980, then asks 110010 and 110020. The ask
  // at 110030 did not change and gets none.
  const std::vector<Item> items = Items(diffs.back());
  // Bids from high to low, then asks from low to high; the shrunk level carries the negative change.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].type, static_cast<uint32_t>(mt5api::MTBookItem::kBookBuy));
  // The bid went from 5 to 3 lots, so the item carries -20000 and, extended, -200000000: a
  // difference, not the new size.
  EXPECT_EQ(items[0].volume, -Volume(2 * kLot));
  EXPECT_EQ(items[0].volume_ext, -VolumeExt(2 * kLot));
  EXPECT_EQ(items[1].type, static_cast<uint32_t>(mt5api::MTBookItem::kBookBuy));
  // A removed level is sent with volume 0, not with minus its old size; in a stream of differences
  // 0 therefore means removal, and an unchanged level must be left out.
  EXPECT_EQ(items[1].volume, 0) << "109990 gone";
  EXPECT_EQ(items[1].volume_ext, 0);
  // Index 3 is the first ask, after three bids. The new levels at indexes 2 and 4 are covered by
  // the book comparison above.
  EXPECT_EQ(items[3].type, static_cast<uint32_t>(mt5api::MTBookItem::kBookSell));
  EXPECT_EQ(items[3].volume_ext, 0) << "110010 gone";

  // Nothing changed: nothing is sent.
  const uint64_t calls = Control().CallCount("SendBookDiffs");
  subscriber_->OnMarketDataSnapshot(*stream_);
  EXPECT_EQ(Control().CallCount("SendBookDiffs"), calls);

  // The book empties: one removal per level.
  Remove(ecn::OrderSide::kBuy, 1, 110000);
  Remove(ecn::OrderSide::kBuy, 5, 109980);
  Remove(ecn::OrderSide::kSell, 4, 110030);
  Remove(ecn::OrderSide::kSell, 6, 110020);
  subscriber_->OnMarketDataSnapshot(*stream_);
  ExpectBook({}, {});
  EXPECT_EQ(Control().BookDiffs().back().items.size(), 4u);
}

// A book level shows in MT5 as the lots an order of the same size would have: its lots times the
// contract size are the engine's quantity, whatever the symbol's calculation mode and contract size.
TEST_F(BookDiffs, ALevelShowsTheLotsAnOrderOfItsSizeWouldHave) {
  struct Case {
    const char* name;
    uint32_t calc_mode;
    double contract_size;
  };
  const Case cases[] = {
      {"FX1", mt5api::kCalcForex, 100000.0},         {"FX2", mt5api::kCalcForex, 100.0},
      {"FX3", mt5api::kCalcForex, 1.0},              {"FXNL", mt5api::kCalcForexNoLeverage, 100000.0},
      {"CFD1", mt5api::kCalcCfd, 100000.0},          {"CFD2", mt5api::kCalcCfd, 100.0},
      {"CFD3", mt5api::kCalcCfd, 1.0},               {"FUT", mt5api::kCalcFutures, 100.0},
  };
  // Lots as 1e-4 lots: 10, 0.5 and 0.01 lots, and a level that shrinks from 10 to 2.5.
  const auto quantity = [](double contract_size, uint64_t volume) {
    // `volume` counts 1e-4 lots, so times 10000 it is an extended volume: 100000 is 10 lots, or
    // 1e9 extended, which a contract size of 100000 turns into 1e14 engine units and a contract
    // size of 1 into 1e9.
    return mt5::VolumeExtToOrderQuantity(volume * 10000, contract_size);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = publish_port_testing::SymbolSpec(mt5::Convert::ToUnicodeString(c.name));
    spec.calc_mode = c.calc_mode;
    spec.contract_size = c.contract_size;
    auto symbols = std::make_shared<mt5::Mt5SymbolCollection>();
    symbols->AddOrUpdate(StandIn::MakeSymbol(spec, api_));
    auto subscriber = mt5::CreateMarketDataUpdateSubscriber(api_, symbols);
    auto stream = ReadyStream(c.name, 5, 5);
    const auto add = [&](ecn::MarketDataUpdateAction action, ecn::OrderSide side, uint64_t id, int64_t price,
                         uint64_t volume) {
      ecn::MarketDataUpdate update = Order(action, side, id, price, quantity(c.contract_size, volume));
      // Order always writes EURUSD, so the case's own name has to replace it before the stream
      // gets the update.
      update.symbol = ecn::Symbol(c.name);
      stream->OnMarketDataUpdate(update);
    };
    const auto expect_lots = [&](const std::vector<mt5server::BookLevel>& levels,
                                 const std::vector<uint64_t>& volumes, const char* side) {
      ASSERT_EQ(levels.size(), volumes.size()) << side;
      for (size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(levels[i].volume, static_cast<int64_t>(volumes[i])) << side << " level " << i;
        // The comparison of doubles that follows can be exact: its largest product is 1e9 * 100000
        // = 1e14, well below 2^53, up to which a double holds whole numbers exactly.
        EXPECT_EQ(levels[i].volume_ext, static_cast<int64_t>(volumes[i] * 10000)) << side << " level " << i;
        // Lots times the contract size are the engine's units (both at the 1e-8 scale).
        EXPECT_EQ(static_cast<double>(levels[i].volume_ext) * c.contract_size,
                  static_cast<double>(quantity(c.contract_size, volumes[i])))
            << side << " level " << i;
      }
    };
    add(ecn::MarketDataUpdateAction::kAdd, ecn::OrderSide::kBuy, 1, 110000, 100000);
    add(ecn::MarketDataUpdateAction::kAdd, ecn::OrderSide::kBuy, 2, 109990, 5000);
    add(ecn::MarketDataUpdateAction::kAdd, ecn::OrderSide::kSell, 3, 110010, 100);
    subscriber->OnMarketDataSnapshot(*stream);
    mt5server::Book book = Control().GetBook(mt5::Convert::ToUnicodeString(c.name));
    expect_lots(book.bids, {100000, 5000}, "bids");
    expect_lots(book.asks, {100}, "asks");

    // The changes MT5 adds up land on the new sizes.
    add(ecn::MarketDataUpdateAction::kUpdate, ecn::OrderSide::kBuy, 1, 110000, 25000);
    // The ask grows from 0.01 to 10 lots while the first bid shrinks from 10 to 2.5, so
    // differences of both signs are tried. The second bid is left alone and must keep its 0.5
    // lots.
    add(ecn::MarketDataUpdateAction::kUpdate, ecn::OrderSide::kSell, 3, 110010, 100000);
    subscriber->OnMarketDataSnapshot(*stream);
    book = Control().GetBook(mt5::Convert::ToUnicodeString(c.name));
    expect_lots(book.bids, {25000, 5000}, "bids");
    expect_lots(book.asks, {100000}, "asks");
  }
}

TEST_F(BookDiffs, LevelsAtTheSameMtPriceAreSentAsOne) {
  // With the markup and the maximum spread two engine levels are shown at the lowest bid.
  stream_->SetBidMarkup(1);
  stream_->SetMaxSpread(20);
  // The markup shows this bid one tick lower, at 109999. The next two both end up at 109995, so
  // their 2 and 3 lots must arrive as a single level of 5.
  Add(ecn::OrderSide::kBuy, 1, 110000, 1 * kLot);
  Add(ecn::OrderSide::kBuy, 2, 109995, 2 * kLot);
  Add(ecn::OrderSide::kBuy, 3, 109950, 3 * kLot);
  Add(ecn::OrderSide::kSell, 4, 110010, 1 * kLot);
  subscriber_->OnMarketDataSnapshot(*stream_);
  ExpectBook({At(109999, kLot), At(109995, 5 * kLot)}, {At(110010, kLot)});
}

TEST_F(BookDiffs, MoreThan128ChangesGoInSeveralBatches) {
  for (uint64_t i = 0; i < 65; ++i) {
    // Each bid is 1% of a lot larger than the one before, so a level that got another's volume
    // would be noticed. The last one, at 109936, has 1.64 lots.
    Add(ecn::OrderSide::kBuy, 1 + i, 110000 - static_cast<int64_t>(i), kLot + i * kLot / 100);
  }
  // Ids 100 to 164 stay clear of the bids' 1 to 65, and the asks start one tick above the best
  // bid, so the sides do not cross.
  for (uint64_t i = 0; i < 65; ++i) Add(ecn::OrderSide::kSell, 100 + i, 110001 + static_cast<int64_t>(i), kLot);
  const size_t before = Control().BookDiffs().size();
  subscriber_->OnMarketDataSnapshot(*stream_);
  const auto diffs = Control().BookDiffs();
  // 65 bids and 65 asks make 130 changes: a full batch of 128 and a second with the remaining 2.
  ASSERT_EQ(diffs.size(), before + 2);
  EXPECT_EQ(diffs[before].items.size(), 128u);
  EXPECT_EQ(diffs[before + 1].items.size(), 2u);
  const mt5server::Book book = Control().GetBook(u"EURUSD");
  ASSERT_EQ(book.bids.size(), 65u);
  ASSERT_EQ(book.asks.size(), 65u);
  // The lowest bid, 1.64 lots, is 164000000 extended.
  EXPECT_EQ(book.bids[64].volume_ext, VolumeExt(kLot + 64 * kLot / 100));
}

TEST_F(BookDiffs, ClearingASymbolEmptiesItsBookAndTheNextSnapshotSendsItWhole) {
  Add(ecn::OrderSide::kBuy, 1, 110000, kLot);
  Add(ecn::OrderSide::kSell, 2, 110010, kLot);
  subscriber_->OnMarketDataSnapshot(*stream_);
  // Only the MT5 side is emptied; the stream keeps both orders, and the last snapshot relies on
  // that.
  subscriber_->ClearPrices("EURUSD");
  ExpectBook({}, {});
  const std::vector<Item> clear = Items(Control().BookDiffs().back());
  ASSERT_EQ(clear.size(), 1u);
  EXPECT_EQ(clear[0].type, static_cast<uint32_t>(mt5api::MTBookItem::kBookClear));

  // The stream has not changed since the first snapshot. Had the subscriber kept its remembered
  // levels when clearing, it would find no difference and the MT5 book would stay empty.
  subscriber_->OnMarketDataSnapshot(*stream_);
  ExpectBook({At(110000, kLot)}, {At(110010, kLot)});
}

TEST_F(BookDiffs, ClearingASymbolTheWorkerDoesNotKnowStillClearsMt5) {
  // The fixture registers only EURUSD, so no MT5 symbol is found for this name, and the batch must
  // carry the name as it was passed in.
  subscriber_->ClearPrices("GBPUSD");
  const auto diffs = Control().BookDiffs();
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].symbol, u"GBPUSD");
  const std::vector<Item> items = Items(diffs[0]);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, static_cast<uint32_t>(mt5api::MTBookItem::kBookClear));
  EXPECT_EQ(items[0].volume, 0);
  EXPECT_EQ(items[0].volume_ext, 0);
}

TEST_F(BookDiffs, AFailedSendClearsTheBookAndTheNextSnapshotSendsItWhole) {
  Add(ecn::OrderSide::kBuy, 1, 110000, kLot);
  subscriber_->OnMarketDataSnapshot(*stream_);
  // Gives the second snapshot something to send; without a change the injected failure would not
  // be reached.
  Add(ecn::OrderSide::kSell, 2, 110010, kLot);
  testing::ScopedLogCapture capture;
  Control().InjectFailure("SendBookDiffs", mt5api::MT_RET_ERROR, 1);
  subscriber_->OnMarketDataSnapshot(*stream_);
  EXPECT_TRUE(capture->Contains("SendBookDiffs() failed with error"));
  // The bid that had arrived earlier is gone as well: after a failed send the whole book is
  // dropped, not just the change that failed.
  ExpectBook({}, {});
  // No order was touched in between, so both levels come back only because the failure also made
  // the subscriber forget what it had sent.
  subscriber_->OnMarketDataSnapshot(*stream_);
  ExpectBook({At(110000, kLot)}, {At(110010, kLot)});
}

TEST_F(BookDiffs, AnMt5NameTooLongForTheRecordSendsNothing) {
  // The stream's symbol finds an MT5 symbol whose own name fills the record's 32 characters.
  const std::u16string long_name(32, u'X');
  auto spec = publish_port_testing::SymbolSpec(long_name);
  spec.source = u"EURUSD";
  // The fixture's subscriber would find the ordinary EURUSD, so this test makes its own on a
  // collection that returns the long-named symbol for whatever name is looked up.
  auto subscriber =
      mt5::CreateMarketDataUpdateSubscriber(api_, std::make_shared<OneSymbol>(StandIn::MakeSymbol(spec, api_)));
  Add(ecn::OrderSide::kBuy, 1, 110000, kLot);
  testing::ScopedLogCapture capture;
  subscriber->OnMarketDataSnapshot(*stream_);
  // The expected text quotes the checked expression itself, so renaming a variable in that check
  // also means changing this string.
  EXPECT_TRUE(capture->Contains(
      "checks failed ['unicode_symbol_name.empty() || unicode_symbol_name.length() >= _countof(book_diff_.symbol)']"));
  EXPECT_EQ(Control().CallCount("SendBookDiffs"), 0u);
}

}  // namespace
}  // namespace oxel::gateway_app_testing
