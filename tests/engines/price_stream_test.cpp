/*
 * Feeds hand-built order records into a PriceStream and checks what it quotes, what it logs and
 * when it stops quoting. A test typically takes a stream from ReadyStream, applies settings,
 * pushes add, update or delete records through OnMarketDataUpdate and reads the cached quote back
 * in ticks. The book inside the stream is the shared state: records change it, the settings turn
 * its best prices into the quote, and the level iterators and liquidity checks read it. Order
 * matters in the recovery tests, where a record that contradicts the book makes the stream invalid
 * until a snapshot opens a batch or Reset is called.
 */
#include "oxel/engines/price_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "market_data_builders.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using engines_testing::Add;
using engines_testing::Delete;
using engines_testing::ReadyStream;
using engines_testing::Update;

// One row of the quote table: the settings go in first, then one buy and one sell order, and the
// resulting quote is compared in ticks.
struct QuoteCase {
  const char* name;
  int64_t book_bid;
  int64_t book_ask;
  // Runs before any order is added, so the first complete quote is already calculated with these
  // settings.
  std::function<void(PriceStream&)> configure;
  int64_t bid;
  int64_t ask;
  // Four pairs of bid and ask markups in ticks. The rows fill them in the order price band,
  // percentage spread, minimum spread, maximum spread. A positive value widens the quote on its
  // side and a negative one narrows it, so -20 raises the bid by 20. Plain bid and ask markups do
  // not show up here.
  LastMarkups last_markups;
};

// The worked numbers of the quote rules, 5 MT5 decimal places, books at 5 places as well.
TEST(PriceStreamQuote, FollowsTheMarkupAndSpreadRules) {
  // When a spread has to change by an odd number of ticks, the bid takes half rounded down and the
  // ask the rest. The crossed book needs 5 ticks to go from -4 to 1, split 2 and 3; narrowing 20
  // to 5 is -15, split -8 and -7.
  const QuoteCase cases[] = {
      {"minimum spread widens around the mid", 110000, 110003, [](PriceStream& s) { s.SetMinSpread(5); }, 109999,
       110004, {0, 0, 0, 0, 1, 1, 0, 0}},
      {"markups move each side", 110000, 110010,
       [](PriceStream& s) {
         s.SetBidMarkup(2);
         s.SetAskMarkup(3);
       },
       109998, 110013, {}},
      {"percentage spread wider than the market replaces markups and spreads", 110000, 110003,
       [](PriceStream& s) {
         // None of these three settings shows in the result. 0.01 percent of about 110000 is 11
         // ticks, the market spread is 3, and the missing 8 are split 4 and 4: 110000 - 4 and
         // 110003 + 4.
         s.SetBidMarkup(3);
         s.SetMinSpread(50);
         s.SetMaxSpread(2);
         s.SetSpreadPercentage(0.01);
       },
       109996, 110007, {0, 0, 4, 4, 0, 0, 0, 0}},
      {"percentage spread narrower than the market is not applied", 110000, 110050,
       [](PriceStream& s) { s.SetSpreadPercentage(0.01); }, 110000, 110050, {}},
      {"a forced percentage spread applies to a wide market", 110000, 110050,
       [](PriceStream& s) {
         // Without the force flag the row above leaves the 50 tick market alone. With it the
         // spread shrinks to 11: 39 ticks come off, 20 on the bid and 19 on the ask.
         s.SetForcePercentageSpread(true);
         s.SetSpreadPercentage(0.01);
       },
       110020, 110031, {0, 0, -20, -19, 0, 0, 0, 0}},
      {"maximum spread 3 under minimum spread 5 acts as 5", 110000, 110020,
       [](PriceStream& s) {
         // The minimum wins when the two limits contradict each other, so the spread goes from 20
         // to 5 and not to 3.
         s.SetMinSpread(5);
         s.SetMaxSpread(3);
       },
       110008, 110013, {0, 0, 0, 0, 0, 0, -8, -7}},
      {"the first price band's markup widens the quote", 110000, 110010,
       [](PriceStream& s) { ASSERT_TRUE(s.SetPriceBands(ecn::ParameterValue("100000000,2|200000000,5"))); }, 109998,
       110012, {2, 2, 0, 0, 0, 0, 0, 0}},
      {"a crossed book gets the minimum spread around its mid", 110005, 110001, [](PriceStream&) {}, 110003, 110004,
       {0, 0, 0, 0, 2, 3, 0, 0}},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream per row keeps the settings and orders of one row out of the next.
    auto stream = ReadyStream("EURUSD", 5, 5);
    c.configure(*stream);
    // The quantity equals the first threshold of the price band row, so that row gets the markup 2
    // and not 5.
    stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, c.book_bid, 100000000));
    stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 2, c.book_ask, 100000000));
    const auto [bid, ask] = stream->GetCachedMtPrices();
    EXPECT_EQ(bid.GetTicks(), c.bid);
    EXPECT_EQ(ask.GetTicks(), c.ask);
    EXPECT_EQ(bid.GetDigits(), 5u);
    EXPECT_EQ(stream->GetLastPriceBandMarkups(), c.last_markups);
  }
}

// The book has 6 places and the quote 5, so the last digit must go. Rounding outwards keeps the
// quote from being better than the book: 1100009 drops to 110000 and 1100021 rises to 110003.
TEST(PriceStreamQuote, MovesEnginePricesToTheMtPlacesBidsDownAsksUp) {
  auto stream = ReadyStream("EURUSD", 6, 5);
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 1100009, 100000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 2, 1100021, 100000000));
  const auto [top_bid, top_ask] = stream->GetTopOfBook();
  EXPECT_EQ(top_bid, ecn::Price(110000, 5));
  EXPECT_EQ(top_ask, ecn::Price(110003, 5));
}

TEST(PriceStreamQuote, QuotesNothingUntilTheSessionIsReadyOrWhileASideIsEmpty) {
  // Created directly, because ReadyStream would hand over a stream that is already in the ready
  // state.
  auto stream = PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, 5);
  ASSERT_TRUE(stream->Init(5));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 2, 110002, 100000000));
  EXPECT_FALSE(stream->GetCachedMtPrices().first.IsValid());  // state 1
  stream->SetState(kPriceStreamStateReady);
  // A minimum of 1 does not touch the 2 tick market, so the bid comes out at the book price.
  stream->SetMinSpread(1);  // any setting recalculates
  EXPECT_EQ(stream->GetCachedMtPrices().first.GetTicks(), 110000);
  // The buy order is still in the book, yet both prices become invalid, not just the ask.
  stream->OnMarketDataUpdate(Delete("EURUSD", ecn::OrderSide::kSell, 2));
  EXPECT_FALSE(stream->GetCachedMtPrices().first.IsValid());
  EXPECT_FALSE(stream->GetCachedMtPrices().second.IsValid());
}

// A refused construction still returns an object, so the result is judged by IsValid and not by a
// null test. The text of the failed check in the log tells the refusals apart.
TEST(PriceStream, RefusesUnsoundConstruction) {
  testing::ScopedLogCapture log;
  EXPECT_FALSE(PriceStream::CreateInternal(ecn::Symbol(""), 1, 5)->IsValid());
  EXPECT_FALSE(PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, 13)->IsValid());
  EXPECT_FALSE(PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 0, 5)->IsValid());
  EXPECT_TRUE(log->Contains("checks failed ['symbol_.IsEmpty()']"));
  EXPECT_TRUE(log->Contains("checks failed ['mt_decimal_places > ecn::Price::MaxDigits()']"));
  EXPECT_TRUE(log->Contains("checks failed ['stream_id_ == ecn::kAllStreams']"));
  // Init checks the decimal places it is given as well, even on a stream that was already set up.
  EXPECT_FALSE(ReadyStream("EURUSD", 5, 5)->Init(13));
}

TEST(PriceStream, UpdatesMoveAndResizeOrders) {
  auto stream = ReadyStream("EURUSD", 5, 5);
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 3, 109990, 300000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 2, 110010, 100000000));
  // One update changes both the price and the quantity of order 1, so the best bid follows to
  // 110004 while half of the quantity goes.
  stream->OnMarketDataUpdate(Update("EURUSD", ecn::OrderSide::kBuy, 1, 110004, 50000000));
  EXPECT_EQ(stream->GetCachedMtPrices().first.GetTicks(), 110004);
  // With 0 the buy orders add up, 50000000 + 300000000, and a request for exactly the total still
  // passes. With 1 a request one unit over the single sell order is refused.
  EXPECT_TRUE(stream->HasEnoughLiquidity(350000000, 0));
  EXPECT_FALSE(stream->HasEnoughLiquidity(350000001, 0));
  EXPECT_FALSE(stream->HasEnoughLiquidity(100000001, 1));
  // With the best buy order gone, the next one at 109990 takes over.
  stream->OnMarketDataUpdate(Delete("EURUSD", ecn::OrderSide::kBuy, 1));
  EXPECT_EQ(stream->GetCachedMtPrices().first.GetTicks(), 109990);
  EXPECT_TRUE(stream->IsValid());
}

// Asking has a side effect: HasTopOfBookChanged uses up the change it reports, so a second call
// right after a move returns false.
TEST(PriceStream, TopOfBookChangeIsReportedOncePerMove) {
  auto stream = ReadyStream("EURUSD", 5, 5);
  EXPECT_FALSE(stream->HasTopOfBookChanged());
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
  EXPECT_TRUE(stream->HasTopOfBookChanged());
  EXPECT_FALSE(stream->HasTopOfBookChanged());
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 2, 109000, 100000000));
  EXPECT_FALSE(stream->HasTopOfBookChanged());  // not the top
  // Removing the best order uncovers 109000, which is a move of the top.
  stream->OnMarketDataUpdate(Delete("EURUSD", ecn::OrderSide::kBuy, 1));
  EXPECT_TRUE(stream->HasTopOfBookChanged());
  stream->OnMarketDataUpdate(Delete("EURUSD", ecn::OrderSide::kBuy, 2));
  EXPECT_FALSE(stream->HasTopOfBookChanged());  // an emptied book counts as unchanged
}

TEST(PriceStream, MaxSpreadChangeMakesTheNextTopOfBookCheckReportAChange) {
  auto stream = ReadyStream("EURUSD", 5, 5);
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 2, 110020, 100000000));
  // Uses up the change caused by the two orders, so the next true can come from the setting alone.
  EXPECT_TRUE(stream->HasTopOfBookChanged());
  stream->SetMaxSpread(10);
  EXPECT_TRUE(stream->HasTopOfBookChanged());
  // Setting the value already in force is no change.
  stream->SetMaxSpread(10);
  EXPECT_FALSE(stream->HasTopOfBookChanged());
}

// Collects the levels of one side. Both iterator calls return a pair with the bids first and the
// asks second, and begin and end have to come from the same half. Levels are copied out, so a test
// can compare them after the walk.
std::vector<MtPriceLevel> Levels(PriceStream& stream, bool bids) {
  const auto begin = stream.BeginMtPriceLevels();
  const auto end = stream.EndMtPriceLevels();
  std::vector<MtPriceLevel> levels;
  for (auto it = bids ? begin.first : begin.second; it != (bids ? end.first : end.second); ++it) {
    levels.push_back(*it);
  }
  return levels;
}

TEST(PriceStreamLevels, ApplyTheMarkupAndClampToTheQuoteAndTheMaximumSpread) {
  auto stream = ReadyStream("EURUSD", 5, 5);
  stream->SetBidMarkup(1);
  // The quote's own spread is 110010 - 109999 = 11, under 20, so the maximum does not move the
  // quote. It still limits the deeper levels, to 10 ticks either side of the mid.
  stream->SetMaxSpread(20);
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 2, 109995, 200000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 3, 109950, 300000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 4, 110010, 100000000));
  // mid 110005, lowest bid 109995, highest ask 110015; quote 109999 / 110010.
  const std::vector<MtPriceLevel> bids = Levels(*stream, true);
  // Levels held at the same price are not merged; each keeps its own entry and quantity.
  ASSERT_EQ(bids.size(), 3u);
  EXPECT_EQ(bids[0].price.GetTicks(), 109999);
  EXPECT_EQ(bids[0].quantity, 100000000u);
  EXPECT_EQ(bids[1].price.GetTicks(), 109995);  // 109994 after the markup, held at the lowest bid
  // 109949 after the markup, which is 46 ticks below the limit, is lifted to it as well.
  EXPECT_EQ(bids[2].price.GetTicks(), 109995);
  EXPECT_EQ(bids[2].quantity, 300000000u);
  const std::vector<MtPriceLevel> asks = Levels(*stream, false);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].price.GetTicks(), 110010);
}

// The buy side has an order, but without a sell order there is no quote, so both sides iterate as
// empty.
TEST(PriceStreamLevels, AreEmptyWhileTheSideHasNoQuote) {
  auto stream = ReadyStream("EURUSD", 5, 5);
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
  EXPECT_TRUE(Levels(*stream, true).empty());
  EXPECT_TRUE(Levels(*stream, false).empty());
}

TEST(PriceStreamBands, ExecutionBandsKeepTheValidPiecesAndMatchLoginBeforeGroup) {
  testing::ScopedLogCapture log;
  auto stream = ReadyStream("EURUSD", 5, 5);
  // Pieces are split at semicolons, each with a group mask or a quoted login before the colon and
  // threshold,markup pairs after it. The demo piece has a threshold that is no number; it is
  // logged and dropped, and the call still succeeds with the other two.
  EXPECT_TRUE(stream->SetExecutionPriceBands(ecn::ParameterValue(" real*:100,3|200,9; demo*:x,1 ; '77':100,20 ")));
  EXPECT_TRUE(log->Contains("ParsePriceBandsParam() failed"));
  // Login 77 in a real group fits two pieces. The login piece wins although it comes last, giving
  // 20 where the group piece would give 3.
  EXPECT_EQ(stream->GetExecutionPriceBandMarkup(ecn::OrderSide::kBuy, 50, 77, "real\\a",
                                                dom::IDOMBuilder::MarkupMode::kMarginalBand),
            20);
  // Login 78 has no piece of its own and falls back to real*. 150 is over the threshold 100, so
  // the 200 band with markup 9 applies.
  EXPECT_EQ(stream->GetExecutionPriceBandMarkup(ecn::OrderSide::kSell, 150, 78, "real\\a",
                                                dom::IDOMBuilder::MarkupMode::kMarginalBand),
            9);
  // The demo piece was dropped, so no band matches and the markup is 0.
  EXPECT_EQ(stream->GetExecutionPriceBandMarkup(ecn::OrderSide::kSell, 150, 78, "demo\\a",
                                                dom::IDOMBuilder::MarkupMode::kMarginalBand),
            0);
  // Only bad pieces: refused, the old bands stay.
  EXPECT_FALSE(stream->SetExecutionPriceBands(ecn::ParameterValue("demo*:x;:1,1;nocolon")));
  EXPECT_TRUE(log->Contains("invalid parameter token: 'nocolon'"));
  EXPECT_TRUE(log->Contains("[empty group masks]"));
  EXPECT_EQ(stream->GetExecutionPriceBandMarkup(ecn::OrderSide::kBuy, 150, 1, "real\\a",
                                                dom::IDOMBuilder::MarkupMode::kMarginalBand),
            9);
  // Blanks do not count as content, so this is refused as an empty value.
  EXPECT_FALSE(stream->SetExecutionPriceBands(ecn::ParameterValue("  ")));
  EXPECT_TRUE(log->Contains("checks failed ['value.empty()']"));
}

TEST(PriceStreamBands, MarkupModesAcceptZeroAndOneOnly) {
  testing::ScopedLogCapture log;
  auto stream = ReadyStream("EURUSD", 5, 5);
  EXPECT_TRUE(stream->SetExecutionPriceBandMarkupMode(ecn::ParameterValue(int64_t{1})));
  EXPECT_EQ(stream->GetExecutionPriceBandMarkupMode(), 1);
  // A refused mode leaves the earlier one in force, as the check for 1 below shows.
  EXPECT_FALSE(stream->SetExecutionPriceBandMarkupMode(ecn::ParameterValue(int64_t{2})));
  EXPECT_FALSE(stream->SetPriceBandMarkupMode(ecn::ParameterValue(int64_t{-1})));
  // The type counts and not just the value: text is refused even when it reads as an allowed
  // number.
  EXPECT_FALSE(stream->SetPriceBandMarkupMode(ecn::ParameterValue("1")));
  EXPECT_EQ(stream->GetExecutionPriceBandMarkupMode(), 1);
  EXPECT_TRUE(log->Contains("checks failed ['!parameter_value.IsInteger()']"));
}

// A book that no longer matches the engine's must not keep quoting: the stream empties, refuses
// real-time updates, and comes back with the next snapshot that begins a batch.
TEST(PriceStreamRecovery, ABadUpdateEmptiesTheQuoteUntilTheNextWholeSnapshot) {
  testing::ScopedLogCapture log;
  auto stream = ReadyStream("EURUSD", 5, 5);
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 2, 110002, 100000000));
  ASSERT_TRUE(stream->GetCachedMtPrices().first.IsValid());

  // Order 99 was not added, so the delete cannot be applied, and the quote built from orders 1 and
  // 2 is withdrawn.
  stream->OnMarketDataUpdate(Delete("EURUSD", ecn::OrderSide::kSell, 99));
  EXPECT_FALSE(stream->IsValid());
  EXPECT_TRUE(log->Contains("RemoveOrder() failed"));
  EXPECT_FALSE(stream->GetCachedMtPrices().first.IsValid());
  EXPECT_TRUE(Levels(*stream, true).empty());

  // Records are dropped until a snapshot begins a batch: here the real-time record leaves its batch
  // open, so the snapshot record after it is the end of a batch, not the start of a book.
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 3, 110001, 100000000,
                                 ecn::MarketDataUpdateType::kRealTime, 1));
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 5, 110003, 100000000,
                                 ecn::MarketDataUpdateType::kSnapshot, 0));
  EXPECT_FALSE(stream->IsValid());

  // The next batch is a whole snapshot.
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 6, 110010, 100000000,
                                 ecn::MarketDataUpdateType::kSnapshot, 1));
  // The first snapshot record makes the stream valid again, but it is not ready until the batch
  // closes, so a half-filled book is not quoted.
  EXPECT_TRUE(stream->IsValid());
  EXPECT_FALSE(stream->IsReady());
  stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 7, 110012, 100000000,
                                 ecn::MarketDataUpdateType::kSnapshot, 0));
  EXPECT_TRUE(stream->IsReady());
  // Both prices come from orders 6 and 7. Had the old sell order at 110002 stayed in the book, the
  // ask would not be 110012.
  EXPECT_EQ(stream->GetCachedMtPrices().first.GetTicks(), 110010);
  EXPECT_EQ(stream->GetCachedMtPrices().second.GetTicks(), 110012);
}

TEST(PriceStreamRecovery, EveryKindOfBadUpdateSpoilsTheStreamAndResetHealsIt) {
  struct Case {
    const char* name;
    ecn::MarketDataUpdate update;
    const char* line;
  };
  // A valid add turned into a record with an action the stream does not know; the number comes
  // back in the log line.
  ecn::MarketDataUpdate bad_action = Add("EURUSD", ecn::OrderSide::kBuy, 9, 110000, 100000000);
  bad_action.action = static_cast<ecn::MarketDataUpdateAction>(7);
  // Order 1 is in the book before each of these arrives. Id 1 therefore collides, while id 9 is
  // unknown to the book.
  const Case cases[] = {
      {"another symbol", Add("GBPUSD", ecn::OrderSide::kBuy, 9, 110000, 100000000),
       "checks failed ['market_data_update.symbol != symbol_']"},
      {"a repeated order id", Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000), "AddOrder() failed"},
      {"an order without a price", Add("EURUSD", ecn::OrderSide::kBuy, 9, 0, 100000000),
       "invalid market data update"},
      {"an update of an unknown order", Update("EURUSD", ecn::OrderSide::kBuy, 9, 110000, 1),
       "checks failed ['!order']"},
      {"an unknown action", bad_action, "invalid market data update action: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to the row, so a line logged for an earlier one cannot satisfy this one.
    testing::ScopedLogCapture log;
    auto stream = ReadyStream("EURUSD", 5, 5);
    stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
    stream->OnMarketDataUpdate(c.update);
    EXPECT_FALSE(stream->IsValid());
    EXPECT_TRUE(log->Contains(c.line));
    // Reset drops the book along with the fault: order 1 can be added again without counting as a
    // repeated id, and the quote returns with no new SetState call.
    stream->Reset();
    EXPECT_TRUE(stream->IsValid());
    stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000));
    stream->OnMarketDataUpdate(Add("EURUSD", ecn::OrderSide::kSell, 2, 110002, 100000000));
    EXPECT_EQ(stream->GetCachedMtPrices().first.GetTicks(), 110000);
  }
}

}  // namespace
}  // namespace oxel::metatrader
