// Every price a request sends to an engine is in the decimal places of the symbol's stream on the
// engine, whatever MT5's digits are: the engine must receive the price MT5 asked for.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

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

// How a kind treats a price the engine's places cannot hold.
enum class Inexact { kRefused, kDown, kUp };

// Where the recording order execution keeps the engine price a kind hands on.
enum class Read { kLimit, kOverride, kUpdate };

// One way in which a request's price reaches the engine: the port operation to call, the order
// type, the record to read the price from, what happens to an inexact price and the expected
// answer.
struct Kind {
  const char* name;
  Operation operation;
  Mt5OrderType type;
  Read read;
  Inexact inexact;
  uint32_t retcode;  // of a price that is sent; 0: order execution answers later
  // By default the price goes into order_price. Kinds that need another field or a further flag
  // replace this, and it stands last so that the others can leave it out.
  std::function<void(Mt5Request&, double)> set_price = [](Mt5Request& r, double price) { r.order_price = price; };
};

// "1.234567" cut to `places` decimal places: every digit is non-zero, so the price needs all of them.
double PriceWithPlaces(uint32_t places) { return std::stod(std::string("1.234567").substr(0, 2 + places)); }

class EnginePricesTest : public PortTest {
 public:
  // Starts the port with independent places on the two sides. It needs a fixture that has just
  // been set up, so the test renews the fixture between combinations.
  void StartWithPlaces(uint32_t mt5_digits, uint64_t ecn_places) {
    mt5server::SymbolSpec symbol = SymbolSpec(u"EURUSD");
    symbol.digits = mt5_digits;
    // The point has to agree with the digits: 5 digits give 0.00001.
    symbol.point = std::pow(10.0, -static_cast<double>(mt5_digits));
    StartPort(symbol, ecn_places);
    for (const char* name : {"ShouldSendLimitOrderToMatchingEngine", "StopPendingByLimitOrder", "StopLossByLimitOrder"}) {
      port_->OnSymbolParameterAddedOrUpdated("EURUSD", name, ecn::ParameterValue(true));
    }
  }

  // The engine price of the last order or change the request handed on; invalid when none.
  ecn::Price Handed(Read read, size_t sent_before, size_t updates_before) {
    // The records grow over the whole run of a port. Without the counts taken before the request,
    // a refused one would be credited with the price of the kind tested before it.
    const auto sent = Execution().Sent();
    const auto updates = Execution().Updates();
    if (read == Read::kUpdate) return updates.size() > updates_before ? updates.back().second : ecn::Price();
    if (sent.size() <= sent_before) return ecn::Price();
    return read == Read::kLimit ? sent.back().limit_price : sent.back().override_price;
  }
};

TEST_F(EnginePricesTest, TheEngineReceivesThePriceMt5AskedForAtTheStreamsPlaces) {
  using T = Mt5OrderType;
  using P = IMt5PublishPort;
  // The rounding direction cannot be told from the order type alone: a closing sell goes up for a
  // stop loss but down for a take profit. For the stop-limit the trigger price is the one expected
  // at the engine, and the limit set 0.5 higher makes a mix-up of the two visible.
  const Kind kinds[] = {
      {"placement of a limit held on the engine", &P::PlacePendingOrder, T::kBuyLimit, Read::kLimit, Inexact::kRefused, 0},
      {"dealer's placement", &P::DealerPlacePendingOrder, T::kSellLimit, Read::kLimit, Inexact::kRefused, 0},
      {"modification of a held limit", &P::ModifyPendingOrder, T::kSellLimit, Read::kUpdate, Inexact::kRefused, 0},
      {"dealer's modification", &P::DealerModifyPendingOrder, T::kBuyLimit, Read::kUpdate, Inexact::kRefused, 0},
      {"stop-limit activation", &P::ActivateStopLimit, T::kBuyStopLimit, Read::kLimit, Inexact::kRefused, 0,
       [](Mt5Request& r, double price) { r.trigger_price = price; r.order_price = price + 0.5; }},
      {"market order at an API-data price", &P::MarketOrder, T::kBuy, Read::kLimit, Inexact::kRefused, 10008,
       [](Mt5Request& r, double price) { r.order_price = price; r.price_from_api_data = true; }},
      {"dealer's market order at an overriding price", &P::MarketOrder, T::kSell, Read::kOverride, Inexact::kRefused,
       10008, [](Mt5Request& r, double price) { r.order_price = price; r.dealer = AllowedDealers::kDealer; }},
      {"activation of a buy stop", &P::ActivatePendingOrder, T::kBuyStop, Read::kLimit, Inexact::kUp, 10008},
      {"stop loss closing by a sell", &P::ActivateStopLoss, T::kSell, Read::kLimit, Inexact::kUp, 10008},
      {"stop loss closing by a buy", &P::ActivateStopLoss, T::kBuy, Read::kLimit, Inexact::kDown, 10008},
      {"take profit closing by a sell", &P::ActivateTakeProfit, T::kSell, Read::kLimit, Inexact::kDown, 10008},
      {"take profit closing by a buy", &P::ActivateTakeProfit, T::kBuy, Read::kLimit, Inexact::kUp, 10008},
  };
  // Twenty combinations, with fewer, equal and more places on the MT5 side than on the engine's.
  for (uint32_t mt5_digits = 2; mt5_digits <= 5; ++mt5_digits) {
    for (uint64_t ecn_places = 2; ecn_places <= 6; ++ecn_places) {
      SCOPED_TRACE("MT5 digits " + std::to_string(mt5_digits) + ", engine places " + std::to_string(ecn_places));
      StartWithPlaces(mt5_digits, ecn_places);
      const double scale = std::pow(10.0, static_cast<double>(ecn_places));
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // A price both places hold, and, where MT5 has more digits, one the engine's places cannot.
        const double held = PriceWithPlaces(std::min<uint32_t>(mt5_digits, static_cast<uint32_t>(ecn_places)));
        // With 5 MT5 digits and 3 engine places this tries 1.234 and then 1.23456. When the engine
        // has at least as many places, both entries are the same number and the exact case runs
        // twice.
        for (const double price : {held, PriceWithPlaces(mt5_digits)}) {
          // Comparing doubles with == works here because equal places parse the same text and so
          // give the same bits.
          const bool exact = price == held;
          if (!exact && mt5_digits <= ecn_places) continue;
          Mt5Request request = Request(kind.type);
          kind.set_price(request, price);
          const size_t sent_before = Execution().Sent().size();
          const size_t updates_before = Execution().Updates().size();
          const size_t confirms_before = Control().Confirms().size();
          // A fresh capture for each price keeps the counts below free of lines from earlier
          // requests.
          ScopedLogCapture log;
          ((*port_).*kind.operation)(request, wrapper_.get());
          Settle();
          const ecn::Price handed = Handed(kind.read, sent_before, updates_before);
          const auto confirms = Control().Confirms();
          // Zero stands for no new confirmation, matching the 0 in the table for kinds that are
          // answered later.
          const uint32_t retcode = confirms.size() > confirms_before ? confirms.back().retcode : 0;
          // A refusal must show in every place: nothing handed to the engine, a confirmation with
          // 10015 and both log lines. The checks further down need a price, so the loop moves on.
          if (!exact && kind.inexact == Inexact::kRefused) {
            EXPECT_FALSE(handed.IsValid()) << price;
            EXPECT_EQ(retcode, 10015u) << price;
            EXPECT_EQ(log->Count("is rejected - invalid price"), 1u) << price;
            EXPECT_EQ(log->Count("cannot be sent to the engine: its stream has"), 1u) << price;
            continue;
          }
          EXPECT_EQ(retcode, kind.retcode) << price;
          // An assertion that ends the test, since digits and ticks mean nothing without a valid
          // price.
          ASSERT_TRUE(handed.IsValid()) << price;
          EXPECT_EQ(handed.GetDigits(), ecn_places) << price;
          const double ticks = price * scale;
          // For 1.23456 at 3 places the product is about 1234.56, so up gives 1235 and down 1234.
          // An exact price is rounded to the nearest tick because the product of doubles may land
          // slightly beside the whole number, where floor or ceil could be a tick off.
          const double expected = exact ? std::round(ticks) : kind.inexact == Inexact::kUp ? std::ceil(ticks) : std::floor(ticks);
          EXPECT_EQ(handed.GetTicks(), static_cast<int64_t>(expected)) << price;
          // A price that was changed on its way is logged once, and an exact one is sent without
          // that line.
          EXPECT_EQ(log->Count("sent to the engine as"), exact ? 0u : 1u) << price;
        }
      }
      // Renews the port for the next combination. The framework calls SetUp before the body and
      // TearDown after it, so the loop has to finish with a fixture that is set up.
      TearDown();
      SetUp();
    }
  }
}

}  // namespace
}  // namespace oxel::publish_port_testing
