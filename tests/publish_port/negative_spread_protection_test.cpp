// Negative-spread protection refuses a request only while the engine's book is crossed (its bid above
// its ask); a locked book, bid equal to ask, still trades.

#include <gtest/gtest.h>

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

class NegativeSpreadProtectionTest : public PortTest {
 public:
  // Moves the engine's best bid (order 1) to `ticks`; the ask stays at 1.10010.
  void MoveBid(int64_t ticks) {
    // Order 1 is the bid that StartPort() put in the book, so an update under that id moves it
    // instead of adding a second bid.
    ecn::MarketDataUpdate update = BookRecord(ecn::Symbol("EURUSD"), ecn::OrderSide::kBuy, 1, ticks);
    update.action = ecn::MarketDataUpdateAction::kUpdate;
    port_->OnMarketDataUpdate(&update, 1, *engine_);
  }
};

TEST_F(NegativeSpreadProtectionTest, RefusesOnlyACrossedBook) {
  struct Case {
    const char* name;
    bool protection;
    int64_t bid;  // against an ask of 110010
    bool refused;
  };
  // The edge lies between 110010, equal to the ask, and 110011, one tick above it. The last row
  // repeats the crossed book with protection off and must trade.
  const Case cases[] = {
      {"open book, protection on", true, 110000, false},
      {"locked book, protection on", true, 110010, false},
      {"crossed book, protection on", true, 110011, true},
      {"crossed book, protection off", false, 110011, false},
  };
  struct Kind {
    const char* name;
    Operation operation;
    Mt5Request request;
  };
  const Kind kinds[] = {
      {"market order", &IMt5PublishPort::MarketOrder, Request(Mt5OrderType::kBuy, 1.10010)},
      {"activation", &IMt5PublishPort::ActivatePendingOrder, Request(Mt5OrderType::kBuyLimit, 1.09900)},
  };
  for (const Kind& kind : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      StartPort();
      port_->OnSymbolParameterAddedOrUpdated("EURUSD", "EnableNegativeSpreadProtection",
                                             ecn::ParameterValue(c.protection));
      MoveBid(c.bid);
      // Lets the workers apply the parameter and the new bid before the capture starts, so that
      // only lines logged from the request onwards are counted.
      Settle();
      ScopedLogCapture log;
      ((*port_).*kind.operation)(kind.request, wrapper_.get());
      Settle();
      // A refused request gets the single answer 10015 and does not reach order execution;
      // otherwise one order goes out and 10008 comes back.
      EXPECT_EQ(Retcodes(), std::vector<uint32_t>{c.refused ? 10015u : 10008u});
      EXPECT_EQ(Execution().Sent().size(), c.refused ? 0u : 1u);
      EXPECT_EQ(log->Count("is rejected - negative spread detected"), c.refused ? 1u : 0u);
      // Each pair of kind and row gets a fresh port, so that neither the parameter nor the moved
      // bid carries over.
      TearDown();
      SetUp();
    }
  }
}

}  // namespace
}  // namespace oxel::publish_port_testing
