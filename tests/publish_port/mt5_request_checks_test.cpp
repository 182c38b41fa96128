#include "oxel/publish_port/mt5_request_checks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "oxel/engines/price_stream.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/mt5_server/control.h"
#include "oxel/support/capturing_logger.h"
#include "publish_port_test_support.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;
using oxel::testing::ScopedLogCapture;
using publish_port_testing::StandIn;

// The engine takes prices in its stream's places: an MT5 price at other digits is moved there, and
// one those places cannot hold is refused or rounded as the caller says, never silently.
TEST(EnginePriceOfAnMt5Price, IsTheSamePriceInTheEnginesPlaces) {
  using R = EnginePriceRounding;
  struct Case {
    double price;
    uint64_t mt5_digits;
    uint64_t engine_places;
    R rounding;
    Mt5RequestResult result;
    int64_t ticks;  // at the engine's places
    // A fragment that must be logged at least once; nullptr demands that the conversion logs
    // nothing at all.
    const char* line;
  };
  // 1.26005 at four places lies between 12600 and 12601 ticks: kExact refuses it, kDown takes
  // 12600 and kUp 12601, both with a log line. 1.26 fits, so even kUp leaves it at 12600 and stays
  // quiet. The last row would need 9.3e6 * 10^12 = 9.3e18 ticks, above the int64_t limit of about
  // 9.22e18.
  const Case cases[] = {
      {1.26, 5, 4, R::kExact, Mt5RequestResult::kDone, 12600, nullptr},       // GBPUSD: not 126000 (12.6)
      {0.665, 5, 6, R::kExact, Mt5RequestResult::kDone, 665000, nullptr},     // AUDUSD: not 66500 (0.0665)
      {1.10005, 5, 5, R::kExact, Mt5RequestResult::kDone, 110005, nullptr},
      {107.5, 2, 6, R::kExact, Mt5RequestResult::kDone, 107500000, nullptr},
      {1.26005, 5, 4, R::kExact, Mt5RequestResult::kInvalidPrice, 0,
       "price 1.26005 cannot be sent to the engine: its stream has 4 decimal places"},
      {0.00001, 5, 4, R::kExact, Mt5RequestResult::kInvalidPrice, 0, "cannot be sent to the engine"},
      {1.26005, 5, 4, R::kDown, Mt5RequestResult::kDone, 12600,
       "price 1.26005 sent to the engine as 1.2600: its stream has 4 decimal places"},
      {1.26005, 5, 4, R::kUp, Mt5RequestResult::kDone, 12601, "sent to the engine as 1.2601"},
      {1.26, 5, 4, R::kUp, Mt5RequestResult::kDone, 12600, nullptr},
      {0.0, 5, 4, R::kExact, Mt5RequestResult::kInternalError, 0, "checks failed ['!mt5_price.IsValid()']"},
      {-1.2, 5, 4, R::kUp, Mt5RequestResult::kInternalError, 0, "checks failed ['!mt5_price.IsValid()']"},
      {9.3e6, 5, 12, R::kExact, Mt5RequestResult::kInternalError, 0, "checks failed"},  // beyond the ticks' range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + " at " + std::to_string(c.mt5_digits) + " / " +
                 std::to_string(c.engine_places));
    ScopedLogCapture log;
    const EnginePrice made = ToEnginePrice(c.price, c.mt5_digits, c.engine_places, c.rounding);
    EXPECT_EQ(made.result, c.result);
    // Compared for refused prices too, which must come back with 0 ticks.
    EXPECT_EQ(made.price.GetTicks(), c.ticks);
    if (c.result == Mt5RequestResult::kDone) {
      EXPECT_EQ(made.price.GetDigits(), c.engine_places);
    }
    if (c.line != nullptr) {
      EXPECT_GE(log->Count(c.line), 1u) << c.line;
    } else {
      EXPECT_EQ(log->Lines().size(), 0u);
    }
  }
}

// Halves go away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3. Other rows sit just
// beside an edge: 1.00000000000049 is 0.49 of a step above 1 at 12 places, so it falls back to 1.
TEST(Mt5PriceRounding, RoundsToTheNearestStepFromZeroToTwelvePlaces) {
  struct Case {
    double value;
    int32_t places;
    double expected;
  };
  const Case cases[] = {
      {2.5, 0, 3.0},
      {-2.5, 0, -3.0},
      {1.23449, 4, 1.2345},
      {1.234549999, 5, 1.23455},
      {-1.23456, 4, -1.2346},
      {0.123456785, 8, 0.12345679},
      {1.1234567894, 9, 1.123456789},
      {1.12345678905, 10, 1.1234567891},
      {1.123456789049, 11, 1.12345678905},
      {1.1234567890124, 12, 1.123456789012},
      {0.0000000000006, 12, 0.000000000001},
      {1.00000000000049, 12, 1.0},
  };
  for (const Case& c : cases) {
    // EXPECT_DOUBLE_EQ allows four units in the last place, because a decimal such as 1.2345 has
    // no exact double.
    EXPECT_DOUBLE_EQ(RoundPrice(c.value, c.places), c.expected) << c.value << " at " << c.places;
  }
}

// A symbol of 5 places (point 0.00001) with the given levels.
class LevelChecksTest : public publish_port_testing::StandInTest {
 protected:
  // Both levels are counted in points, so 10 with the default point is a distance of 0.0001.
  // `digits` and `point` are set separately: a caller that changes one has to pass a matching
  // value for the other.
  std::shared_ptr<IMt5Symbol> Symbol(int32_t stops_level, int32_t freeze_level, uint32_t digits = 5,
                                     double point = 0.00001) {
    mt5server::SymbolSpec spec = publish_port_testing::SymbolSpec(u"EURUSD");
    spec.digits = digits;
    spec.point = point;
    spec.stops_level = stops_level;
    spec.freeze_level = freeze_level;
    return StandIn::MakeSymbol(spec, api_);
  }
};

TEST_F(LevelChecksTest, StopsLevelKeepsStopsAndPendingPricesAwayFromTheMarket) {
  const auto symbol = Symbol(10, 0);  // 0.0001
  const Mt5Prices prices{1.10000, 1.10010};
  struct Case {
    Mt5OrderType type;
    // A zero marks a value the row leaves out. A `current` equal to `price` lifts the distance
    // check: 1.10005 passes with it and is refused without it.
    double price, sl, tp, trigger, current;
    bool acceptable;
  };
  using T = Mt5OrderType;
  // A stop loss exactly 0.0001 away is refused, but a stop-limit's limit price exactly 0.0001 from
  // its stop is accepted. The plain pending rows lie 0.0002 or 0.00005 from the ask for buys and
  // the bid for sells, so they do not hang on equality: a buy limit at 1.09990 is 0.0002 below the
  // ask.
  const Case cases[] = {
      {T::kBuy, 0, 1.09989, 0, 0, 0, true},    // 1.1 pips below the bid
      {T::kBuy, 0, 1.09990, 0, 0, 0, false},   // exactly the level below the bid
      {T::kBuy, 0, 0, 1.10011, 0, 0, true},    //
      {T::kBuy, 0, 0, 1.10005, 0, 0, false},   //
      {T::kSell, 0, 1.10021, 0, 0, 0, true},   // above the ask
      {T::kSell, 0, 1.10015, 0, 0, 0, false},  //
      {T::kSell, 0, 0, 1.09999, 0, 0, true},   // below the ask
      {T::kBuyLimit, 1.09990, 0, 0, 0, 0, true},
      {T::kBuyLimit, 1.10005, 0, 0, 0, 0, false},
      {T::kBuyLimit, 1.10005, 0, 0, 0, 1.10005, true},  // unchanged price is not checked
      {T::kSellLimit, 1.10020, 0, 0, 0, 0, true},
      {T::kSellLimit, 1.10005, 0, 0, 0, 0, false},
      {T::kBuyStop, 1.10030, 0, 0, 0, 0, true},
      {T::kBuyStop, 1.10015, 0, 0, 0, 0, false},
      {T::kSellStop, 1.09980, 0, 0, 0, 0, true},
      {T::kSellStop, 1.09995, 0, 0, 0, 0, false},
      {T::kBuyStopLimit, 1.10030, 0, 0, 1.10020, 0, true},   // limit exactly the level under the stop
      {T::kBuyStopLimit, 1.10030, 0, 0, 1.10025, 0, false},  // limit too close to the stop
      {T::kSellStopLimit, 1.09980, 0, 0, 1.09990, 0, true},
      {T::kSellStopLimit, 1.09980, 0, 0, 1.09985, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckStopsLevel(c.type, c.price, c.sl, c.tp, c.trigger, prices, c.current, *symbol), c.acceptable)
        << static_cast<int>(c.type) << " at " << c.price << " sl " << c.sl << " tp " << c.tp;
  }
}

TEST_F(LevelChecksTest, ALevelOfZeroAcceptsAnythingAndAnUnknownTypeIsRefused) {
  ScopedLogCapture log;
  const Mt5Prices prices{1.10000, 1.10010};
  // The stop loss of 1.1 lies on the bid itself and still passes, because a level of zero asks for
  // no distance.
  EXPECT_TRUE(CheckStopsLevel(Mt5OrderType::kBuy, 0, 1.1, 0, 0, prices, 0, *Symbol(0, 0)));
  EXPECT_TRUE(CheckFreezeLevel(Mt5OrderType::kBuyLimit, 1.1, 0, 0, prices, *Symbol(0, 0)));
  // The levels are 10 here so that the zero-level acceptance cannot hide the type check.
  EXPECT_FALSE(CheckStopsLevel(Mt5OrderType::kCloseBy, 1.1, 0, 0, 0, prices, 0, *Symbol(10, 10)));
  EXPECT_EQ(log->Count("invalid order type: 8"), 1u);
}

TEST_F(LevelChecksTest, FreezeLevelJudgesStopLimitOrdersByTheirStopPrice) {
  const auto symbol = Symbol(0, 10);
  const Mt5Prices prices{1.10000, 1.10010};
  struct Case {
    Mt5OrderType type;
    double price;
    bool acceptable;
  };
  using T = Mt5OrderType;
  // Accepted rows are 20 points from the market and refused ones 5: a buy stop-limit at 1.10030 is
  // 20 points above the ask, one at 1.10015 only 5.
  const Case cases[] = {
      {T::kBuyStopLimit, 1.10030, true},   {T::kBuyStopLimit, 1.10015, false},
      {T::kSellStopLimit, 1.09980, true},  {T::kSellStopLimit, 1.09995, false},
      {T::kBuyStop, 1.10030, true},        {T::kSellLimit, 1.10005, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckFreezeLevel(c.type, c.price, 0, 0, prices, *symbol), c.acceptable)
        << static_cast<int>(c.type) << " at " << c.price;
  }
}

TEST_F(LevelChecksTest, ClientPricesTakeTheMarkupsBackAndSplitTheGroupsSpreadDifference) {
  auto stream = publish_port_testing::ReadyStream("EURUSD", 5, 5);
  publish_port_testing::FeedTopOfBook(*stream, 110000, 110010);
  stream->SetBidMarkup(2);
  stream->SetAskMarkup(3);
  const auto group = StandIn::MakeGroup(publish_port_testing::GroupSpec(u"real", 3), api_);
  Mt5Prices prices;
  // No gateway is passed, so the prices have to come from the stream. The bid is 110000 - 2 - 1 =
  // 109997 ticks and the ask 110010 + 3 + 2 = 110015; the odd point of the group's difference
  // falls on the ask.
  ASSERT_TRUE(GetPrices(*stream, *group, prices, u"EURUSD", u"Forex\\Majors", nullptr));
  EXPECT_DOUBLE_EQ(prices.bid, 1.09997);  // markup 2 taken off, then 1 point of the difference
  EXPECT_DOUBLE_EQ(prices.ask, 1.10015);  // markup 3 added, then 2 points
}

TEST_F(LevelChecksTest, AStreamWithoutPricesFallsBackToMt5sLastPrices) {
  auto stream = publish_port_testing::ReadyStream("EURUSD", 5, 5);
  const auto group = StandIn::MakeGroup(u"real", api_);
  Mt5GatewayApi wrapper(api_);
  Mt5Prices prices;
  // Runs before the tick is added, so neither source has prices and the call reports failure.
  EXPECT_FALSE(GetPrices(*stream, *group, prices, u"EURUSD", u"Forex\\Majors", &wrapper));
  Control().AddTick(u"EURUSD", publish_port_testing::Tick(1.2, 1.3));
  // The stream is still empty, so the server's last tick is used, and both its prices arrive
  // unchanged.
  ASSERT_TRUE(GetPrices(*stream, *group, prices, u"EURUSD", u"Forex\\Majors", &wrapper));
  EXPECT_DOUBLE_EQ(prices.bid, 1.2);
  EXPECT_DOUBLE_EQ(prices.ask, 1.3);
}

}  // namespace
}  // namespace oxel::mt5
