// The engine choice of one symbol between two real engine sessions, each connected to its own engine
// peer over the transport: readiness (logon, the trading-session status), priority and the warm-up of
// a newly connected engine. The test thread plays the symbol's worker and the peers' notifications are
// applied to the symbol data as the publish port's events would apply them; times come from a clock
// the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "market_data_builders.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "peer_engines.h"

namespace oxel::metatrader {
namespace {

using engines_testing::Add;
using engines_testing::MarketDataMessage;
using engines_testing::PeerEngine;
using engines_testing::PeerEngines;
using engines_testing::RecordingPublishPort;

using engines_testing::kSecond;
using engines_testing::kStart;
constexpr auto kWait = std::chrono::seconds(20);

class LatestSnapshot final : public IMarketDataUpdateSubscriber {
 public:
  void OnMarketDataSnapshot(IPriceStream& price_stream) override {
    last = &price_stream;
    bid = price_stream.GetCachedMtPrices().first.GetTicks();
  }
  void ClearPrices(const std::string&) override {}
  const IPriceStream* last = nullptr;
  int64_t bid = 0;
};

class EngineChoiceTest : public ::testing::Test {
 protected:
  // The engines call their port until they are gone, and the symbol data holds them: the ports are
  // made first and go last.
  struct Side {
    explicit Side(RecordingPublishPort& port) : port(port) {}
    RecordingPublishPort& port;
    PeerEngine link;
    std::shared_ptr<PriceStream> stream;
    size_t applied_updates = 0;
    uint64_t next_order_id = 100;
  };

  void Start(Side& side, uint32_t priority, uint64_t target_id) {
    side.link = engines_.Start(priority, target_id, side.port);
    ASSERT_TRUE(side.link.engine);
    ASSERT_TRUE(side.port.WaitForCount("OnMatchingEngineConnected", 1, kWait));
    ASSERT_TRUE(side.link.engine->IsLoggedOn());
    side.stream = PriceStream::CreateInternal(ecn::Symbol("EURUSD"), 1, 5);
    data_.AddMatchingEngine(side.link.engine, side.stream, OrderParameterCollection::CreateDefault(), kStart);
  }
  // The symbol subscribes on the engine; the engine's status makes the stream ready and enabled.
  void Connect(Side& side, int64_t now) {
    data_.OnMatchingEngineConnected(*side.link.engine, now);
    ASSERT_TRUE(side.port.WaitForCount("OnTradingSessionStatus", 1, kWait));
    const ecn::TradingSessionStatusMessage status = side.port.Statuses().back();
    side.stream->SetState(static_cast<int32_t>(status.session_state));
    ASSERT_TRUE(side.stream->Init(status.decimal_places));
    data_.Find(*side.link.engine)->enabled = true;
  }
  // The engine publishes a book; its records reach the symbol data in the order they arrived. The
  // peer's own snapshot, sent on subscription, may still be on its way: the wait is for this book's
  // last record, not for the next message.
  void Publish(Side& side, int64_t bid, int64_t ask) {
    const uint64_t bid_id = side.next_order_id++;
    const uint64_t ask_id = side.next_order_id++;
    ASSERT_TRUE(side.link.peer->SendRaw(MarketDataMessage(
        {Add("EURUSD", ecn::OrderSide::kBuy, bid_id, bid, 100000000, ecn::MarketDataUpdateType::kSnapshot, 1),
         Add("EURUSD", ecn::OrderSide::kSell, ask_id, ask, 100000000, ecn::MarketDataUpdateType::kSnapshot, 0)})));
    ASSERT_TRUE(side.port.WaitForUpdateOf(ask_id, kWait));
    Apply(side);
  }
  void Apply(Side& side) {
    const std::vector<ecn::MarketDataUpdate> updates = side.port.Updates();
    for (; side.applied_updates < updates.size(); ++side.applied_updates) {
      const ecn::MarketDataUpdate& update = updates[side.applied_updates];
      // A record without an A-book quantity is refused by the order model for makers; the test's
      // books always carry one.
      if (update.abook_quantity == 0) continue;
      data_.OnMarketDataUpdates(&update, 1, *side.link.engine);
    }
  }

  RecordingPublishPort port_a_;
  RecordingPublishPort port_b_;
  PeerEngines engines_;
  SymbolData data_{kStart};
  std::shared_ptr<LatestSnapshot> subscriber_ = std::make_shared<LatestSnapshot>();
  Side a_{port_a_};
  Side b_{port_b_};
};

TEST_F(EngineChoiceTest, APreferredEngineTakesOverOnlyAfterItsWarmUpAndGivesBackWhenItLeaves) {
  data_.SetSubscriber(subscriber_);
  Side& a = a_;
  Side& b = b_;
  Start(a, 1, 11);
  Start(b, 2, 12);

  // Only B has subscribed: it is the one choice, usable or not.
  Connect(b, kStart);
  Publish(b, 110000, 110002);
  data_.OnTimer(kStart + 61 * kSecond);
  EXPECT_EQ(subscriber_->last, b.stream.get());
  EXPECT_EQ(subscriber_->bid, 110000);
  EXPECT_EQ(b.link.peer->CountReceived(peers::ecn_wire::kSubscription), 1u);

  // A, preferred, connects later: B keeps the symbol through A's warm-up.
  const int64_t a_connected = kStart + 100 * kSecond;
  Connect(a, a_connected);
  Publish(a, 110001, 110003);
  Publish(b, 109990, 110004);
  data_.OnTimer(a_connected + 10 * kSecond);
  EXPECT_EQ(data_.GetCurrent()->price_stream.get(), b.stream.get());
  data_.OnTimer(a_connected + 59 * kSecond);
  EXPECT_EQ(data_.GetCurrent()->price_stream.get(), b.stream.get());
  data_.OnTimer(a_connected + 60 * kSecond);
  EXPECT_EQ(data_.GetCurrent()->price_stream.get(), a.stream.get());
  EXPECT_EQ(subscriber_->last, a.stream.get());
  EXPECT_EQ(subscriber_->bid, 110001);

  // A's link drops: B, still ready, takes the symbol back at once.
  a.link.peer->Server().CloseAll();
  ASSERT_TRUE(a.port.WaitForCount("OnMatchingEngineDisconnected", 1, kWait));
  data_.OnMatchingEngineDisconnected(*a.link.engine, a_connected + 70 * kSecond);
  EXPECT_EQ(data_.GetCurrent()->price_stream.get(), b.stream.get());
  EXPECT_EQ(subscriber_->last, b.stream.get());
}

}  // namespace
}  // namespace oxel::metatrader
