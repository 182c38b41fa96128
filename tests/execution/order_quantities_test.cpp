#include "oxel/execution/order_quantities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "../engines/market_data_builders.h"
#include "execution_test_support.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/mt5_model/mt5_order.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using metatrader::Mt5TradeContext;
using oxel::testing::ScopedLogCapture;

using test_support::kLot;
using test_support::kUnit;

// A market order's fill of one unit by the fixture's client, at engine ticks of 5 places.
ClientPriceInput MarketFill(int64_t limit_price, int64_t gateway_price) {
  ClientPriceInput input;
  input.login = 1001;
  input.group_name = "real-pro";
  input.limit_price = limit_price;
  input.gateway_price = gateway_price;
  input.quantity = kUnit;
  input.is_market_report = true;
  return input;
}

class OrderQuantitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    symbol_ = api_.Symbol();
    group_ = api_.Group(u"real-pro");
    order_.mt5_symbol = symbol_.get();
    order_.mt5_group = group_.get();
    order_.mt5_login = 1001;
    stream_ = metatrader::PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, 5);
    ASSERT_TRUE(stream_->Init(5));
  }

  ScopedLogCapture log_;
  test_support::StandInApi api_;
  std::shared_ptr<IMt5Symbol> symbol_;
  std::shared_ptr<IMt5Group> group_;
  Mt5Order order_;
  std::shared_ptr<metatrader::IOrderParameterCollection> parameters_ = metatrader::OrderParameterCollection::CreateDefault();
  std::shared_ptr<ecn::ICurrencyConverter> converter_ = CreateCurrencyConverter();
  std::shared_ptr<metatrader::PriceStream> stream_;
};

TEST_F(OrderQuantitiesTest, VolumesAndQuantitiesConvertThroughTheContractSize) {
  EXPECT_EQ(VolumeExtToOrderQuantity(kLot, 100000.0), 100000 * kUnit);
  EXPECT_EQ(VolumeExtToOrderQuantity(3, 0.5), 2u);  // 1.5 rounds away from zero
  EXPECT_EQ(OrderQuantityToVolumeExt(100000 * kUnit, 100000.0), kLot);
  EXPECT_EQ(OrderQuantityToVolumeExt(kUnit, 0.0), 0u);
  EXPECT_TRUE(log_->Contains("checks failed ['LessOrEqual(contract_size, 0.0)']"));
  // Beyond 64 bits is no quantity rather than a wrapped one.
  EXPECT_EQ(VolumeExtToOrderQuantity(UINT64_MAX, 1e6), 0u);
}

TEST_F(OrderQuantitiesTest, AContextMultiplierScalesAndRoundsToTheTotalIncrement) {
  struct Case {
    uint64_t volume_ext;
    uint32_t multiplier;
    uint64_t total;
  };
  // The total volume increment is 1,000,000 x contract size = 10^11 (1,000 units).
  const Case cases[] = {
      {kLot, 150000, 150000 * kUnit},    // 1.0 lot at 1.5x
      {kLot / 3, 150000, 50000 * kUnit},  // 0.333... lot at 1.5x: 49,999.99 units, rounded to 50,000
      {1000, 150000, 1000 * kUnit},       // rounds to nothing: one increment
      {kLot, 50000, 50000 * kUnit},       // half
      {kLot, 100000, 100000 * kUnit},     // 1.0x: the order builder's sizing
      {kLot, 0, 100000 * kUnit},          // no multiplier: likewise
  };
  for (const auto& c : cases) {
    order_.mt5_volume_ext = c.volume_ext;
    Mt5TradeContext context;
    context.id = 5;
    context.multiplier = c.multiplier;
    EXPECT_EQ(CalculateTotalOrderQuantity(order_, &context, *parameters_, converter_.get()), c.total)
        << c.volume_ext << " x " << c.multiplier;
  }
  order_.mt5_volume_ext = kLot;
  EXPECT_EQ(CalculateTotalOrderQuantity(order_, nullptr, *parameters_, converter_.get()), 100000 * kUnit);
}

TEST_F(OrderQuantitiesTest, SpreadBettingConvertsThroughTheGroupCurrency) {
  ASSERT_TRUE(converter_->InitSymbol(ecn::Symbol("GBPUSD"), "GBP", "USD"));
  converter_->OnPriceUpdate(ecn::Symbol("GBPUSD"), 1.25);
  ASSERT_TRUE(parameters_->EnableSpreadBetting("Realtime:GBP"));
  order_.mt5_volume_ext = kLot;
  const uint64_t with_rate = CalculateTotalOrderQuantity(order_, nullptr, *parameters_, converter_.get());
  ASSERT_TRUE(parameters_->EnableSpreadBetting("Static:0.8"));
  const uint64_t with_static = CalculateTotalOrderQuantity(order_, nullptr, *parameters_, converter_.get());
  // USD to GBP at 1.25 is the static rate 0.8: one sizing for both.
  EXPECT_EQ(with_rate, with_static);
  EXPECT_NE(with_rate, 0u);
}

TEST_F(OrderQuantitiesTest, ABookShareOfTheWorkedCases) {
  struct Case {
    const char* name;
    uint64_t total;
    int32_t hedging_multiplier;
    uint64_t increment;  // A-book increment (x contract size 100,000)
    bool use_stored;
    uint64_t position_quantity;
    uint64_t recorded;
    bool closes_whole;
    uint64_t abook;
  };
  const Case cases[] = {
      {"half of 3 units", 3 * kUnit, 50, 0, false, 0, 0, false, 150000000},
      {"half of 3 units in whole units", 3 * kUnit, 50, 1000, false, 0, 0, false, kUnit},
      {"none", 3 * kUnit, 0, 0, false, 0, 0, false, 0},
      {"all", 3 * kUnit, 100, 0, false, 0, 0, false, 3 * kUnit},
      {"below 0 counts as 0", 3 * kUnit, -5, 0, false, 0, 0, false, 0},
      {"above 100 counts as 100", 3 * kUnit, 150, 0, false, 0, 0, false, 3 * kUnit},
      {"recorded share 25%", 4 * kUnit, 50, 0, true, 8 * kUnit, 2 * kUnit, false, kUnit},
      {"recorded above the position", 4 * kUnit, 50, 0, true, 2 * kUnit, 3 * kUnit, false, 4 * kUnit},
      {"whole position takes the record", 4 * kUnit, 50, 0, true, 8 * kUnit, 3 * kUnit, true, 3 * kUnit},
      {"no record: hedging share", 4 * kUnit, 50, 0, true, 8 * kUnit, 0, false, 2 * kUnit},
  };
  for (const auto& c : cases) {
    auto parameters = metatrader::OrderParameterCollection::CreateDefault();
    parameters->SetABookVolumeIncrement(c.increment);
    parameters->SetUseStoredAbookVolume(c.use_stored);
    EXPECT_EQ(CalculateABookQuantity(c.total, c.hedging_multiplier, *parameters, 100000.0, "EURUSD",
                                     c.position_quantity, c.use_stored, c.closes_whole, c.recorded),
              c.abook)
        << c.name;
  }
  EXPECT_TRUE(log_->Contains("checks failed ['hedging_multiplier < 0']"));
  EXPECT_TRUE(log_->Contains("checks failed ['hedging_multiplier > 100']"));
  EXPECT_TRUE(log_->Contains("Total quantity: 4 recorded position abook quantity: 3 multiplier: 150.00000"));
}

TEST_F(OrderQuantitiesTest, EnginePriceTakesTheMarkupsOff) {
  stream_->SetAskMarkup(3);
  stream_->SetBidMarkup(4);
  ASSERT_TRUE(stream_->SetExecutionPriceBands(ecn::ParameterValue("*:1000000000000000,2")));
  const ecn::Price base(110000, 5);
  EXPECT_EQ(CalculateEcnPrice(1001, "real-pro", ecn::OrderSide::kBuy, base, *stream_, kUnit, false),
            ecn::Price(109995, 5));
  EXPECT_EQ(CalculateEcnPrice(1001, "real-pro", ecn::OrderSide::kSell, base, *stream_, kUnit, false),
            ecn::Price(110006, 5));
  EXPECT_EQ(CalculateEcnPrice(1001, "real-pro", ecn::OrderSide::kBuy, base, *stream_, kUnit, true),
            ecn::Price(109997, 5));
  EXPECT_EQ(CalculateEcnPrice(1001, "real-pro", ecn::OrderSide::kBuy, ecn::Price(), *stream_, kUnit, false),
            ecn::Price());
}

// Markups count MT5 points, which are not the engine's ticks when the stream's places differ from
// MT5's digits: a markup of 3 points is 0.00003 at 5 digits on a 4-place and on a 6-place engine.
TEST_F(OrderQuantitiesTest, MarkupsCountMt5PointsWhateverTheEnginesPlaces) {
  for (uint64_t mt5_digits = 2; mt5_digits <= 5; ++mt5_digits) {
    for (uint64_t ecn_places = 2; ecn_places <= 6; ++ecn_places) {
      SCOPED_TRACE("MT5 digits " + std::to_string(mt5_digits) + ", engine places " + std::to_string(ecn_places));
      auto stream = metatrader::PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, mt5_digits);
      ASSERT_TRUE(stream->Init(ecn_places));
      stream->SetAskMarkup(3);
      stream->SetBidMarkup(4);
      // 1.2 and the marked-up prices at the finer places, where all of them are exact.
      const uint64_t places = std::max(mt5_digits, ecn_places);
      const int64_t point = ecn::kPowerOf10[places - mt5_digits];
      const int64_t base = 12 * ecn::kPowerOf10[places - 1];
      const int64_t to_engine = ecn::kPowerOf10[places - ecn_places];
      const ecn::Price base_price = ecn::Normalize(ecn::Price(int64_t{12}, 1), ecn_places, false);

      // Sent to the engine: a buy's price never above, a sell's never below the marked-up price.
      EXPECT_EQ(CalculateEcnPrice(1001, "real-pro", ecn::OrderSide::kBuy, base_price, *stream, kUnit, true),
                ecn::Price((base - 3 * point) / to_engine, ecn_places));
      EXPECT_EQ(CalculateEcnPrice(1001, "real-pro", ecn::OrderSide::kSell, base_price, *stream, kUnit, true),
                ecn::Price((base + 4 * point + to_engine - 1) / to_engine, ecn_places));

      // Given to the client for a fill at 1.2: the markup in MT5 points, nothing rounded away.
      ClientPriceInput input;
      input.login = 1001;
      input.group_name = "real-pro";
      input.limit_price = base_price.GetTicks();
      input.quantity = kUnit;
      input.is_market_report = true;
      EXPECT_EQ(CalculateClientPrice(input, *stream, *parameters_), ecn::Price(base + 3 * point, places));
      input.side = ecn::OrderSide::kSell;
      EXPECT_EQ(CalculateClientPrice(input, *stream, *parameters_), ecn::Price(base - 4 * point, places));
    }
  }
}

TEST_F(OrderQuantitiesTest, ClientPriceOfAFill) {
  stream_->SetAskMarkup(3);
  stream_->SetBidMarkup(3);
  ClientPriceInput input = MarketFill(110010, 110005);

  // Best execution (the default): the gateway price, marked up.
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(110008, 5));
  input.side = ecn::OrderSide::kSell;
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(110002, 5));

  // Without it: a BUY gets the larger of the two, a SELL the gateway price when it is not above the limit.
  parameters_->SetBestExecution("false:*");
  input.side = ecn::OrderSide::kBuy;
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(110013, 5));
  input.side = ecn::OrderSide::kSell;
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(110002, 5));

  // A limit order confirmed with its requested price.
  input.is_market_report = false;
  input.requested_price = ecn::Price(109990, 5);
  parameters_->SetConfirmBBookLimitOrdersWithRequestedPrice(true);
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(109990, 5));
}

// A quote that carries the target spread carries it in place of the bid and ask markups; a trade gets
// the side's share of that spread, on top of the price band's markup, never the band's markup twice.
TEST_F(OrderQuantitiesTest, AFillCarriesTheTargetSpreadItsQuoteCarried) {
  struct Case {
    const char* name;
    double percentage;  // of the mid; 0 for none
    bool bands;         // a first band of 2 points up to one unit
    bool apply_target_spread;
    int64_t buy, sell;  // the client prices of a fill at 1.10005
  };
  const Case cases[] = {
      // Book 1.10000 / 1.10003: a spread of 0.01% of the mid is 11 points, 4 taken off the bid and
      // 4 added to the ask.
      {"target spread applied", 0.01, false, true, 110009, 110001},
      {"target spread and bands", 0.01, true, true, 110011, 109999},
      {"target spread not applied to trades", 0.01, false, false, 110008, 110002},
      {"market wider than the target", 0.001, false, true, 110008, 110002},
      {"bands without a target spread", 0.0, true, true, 110010, 110000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = engines_testing::ReadyStream("EURUSD", 5, 5);
    stream->SetBidMarkup(3);
    stream->SetAskMarkup(3);
    if (c.bands) {
      ASSERT_TRUE(stream->SetPriceBands(ecn::ParameterValue("100000000,2|200000000,5")));
    }
    if (c.percentage > 0) stream->SetSpreadPercentage(c.percentage);
    stream->OnMarketDataUpdate(engines_testing::Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, kUnit));
    stream->OnMarketDataUpdate(engines_testing::Add("EURUSD", ecn::OrderSide::kSell, 2, 110003, kUnit));
    parameters_->SetApplyTargetSpreadToTrades(c.apply_target_spread);

    ClientPriceInput input = MarketFill(110005, 110005);
    input.side = ecn::OrderSide::kBuy;
    EXPECT_EQ(CalculateClientPrice(input, *stream, *parameters_), ecn::Price(c.buy, 5));
    input.side = ecn::OrderSide::kSell;
    EXPECT_EQ(CalculateClientPrice(input, *stream, *parameters_), ecn::Price(c.sell, 5));
  }
}

TEST_F(OrderQuantitiesTest, TheMaximumSpreadBoundsTheClientPriceButNoBoundIsNotZero) {
  parameters_->SetBestExecution("false:*");
  parameters_->SetApplyMaxSpreadToTrades(true);
  stream_->SetMaxSpread(10);
  ClientPriceInput input = MarketFill(110010, 0);
  input.request_ask = 1.10005;
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(110005, 5));
  input.request_ask = 0.0;
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(110010, 5));
  input.side = ecn::OrderSide::kSell;
  input.request_bid = 0.0;
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(110010, 5));
  input.request_bid = 1.10020;
  EXPECT_EQ(CalculateClientPrice(input, *stream_, *parameters_), ecn::Price(110020, 5));
}

}  // namespace
}  // namespace oxel::mt5
