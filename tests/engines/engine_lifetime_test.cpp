// Engines and their links under concurrent use: Stop releasing the link while workers send, engines
// removed while sends are in flight, and an engine whose last holder lets go during one of its own
// link's events. Run under ThreadSanitizer and AddressSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "market_data_builders.h"
#include "peer_engines.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/mt5_matching_engine_collection.h"
#include "oxel/engines/publish_port_gate.h"
#include "oxel/engines/tcp_transport_client_event_handler.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/transport_client_factory.h"

namespace oxel::metatrader {
namespace {

using engines_testing::FakeTransportClient;
using engines_testing::FakeTransportClientFactory;
using engines_testing::OpenGate;
using engines_testing::RecordingPublishPort;
using namespace std::chrono_literals;

constexpr auto kDeadline = std::chrono::seconds(20);

bool SendMarketOrder(IMatchingEngine& engine) {
  return engine.SendOrder(100000000, 0, 0, ecn::Symbol("EURUSD"), ecn::Price(), 1, ecn::OrderSide::kBuy, 33, 7,
                          ecn::ExpirationType::kIoc, 0, nullptr, 0, 0, {});
}

// Workers send while the engine's logout completes and Stop releases the link; every send goes
// through a link that is still alive or is refused.
TEST(EngineLifetime, StopReleasesTheLinkWhileWorkersSend) {
  constexpr int kRounds = 50;
  constexpr int kSenders = 3;
  for (int round = 0; round < kRounds; ++round) {
    auto factory = std::make_shared<FakeTransportClientFactory>();
    RecordingPublishPort port;
    auto engine = CreateMatchingEngine(factory, sockets::ClientSocketOptions(1, "h", 1, 3), 0, 1, 1, 33, OpenGate(port));
    ASSERT_TRUE(engine);
    std::weak_ptr<FakeTransportClient> link = factory->Last();
    factory->Last()->SetConnected(true);
    engine->OnConnected();
    engine->StartPendingExecution();

    std::atomic<bool> done{false};
    std::barrier start(kSenders + 1);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        start.arrive_and_wait();
        while (!done.load()) {
          SendMarketOrder(*engine);
          engine->SendSubscriptionRequest(ecn::Symbol("EURUSD"), 33, 0, ecn::SubscriptionRequestAction::kSubscribe);
          engine->SendSubscriptionRequest(ecn::Symbol("EURUSD"), 33, 0, ecn::SubscriptionRequestAction::kUnsubscribe);
        }
      });
    }
    start.arrive_and_wait();
    engine->OnLogoutMessage();
    EXPECT_TRUE(engine->Stop());
    done.store(true);
    for (auto& sender : senders) sender.join();
    EXPECT_FALSE(engine->GetTransport());
    EXPECT_TRUE(link.expired()) << "no sender keeps the released link";
    EXPECT_FALSE(SendMarketOrder(*engine));
  }
}

// Engines removed from the collection while workers, holding them, keep sending over a real link:
// the last holder destroys the engine and its link, and nothing touches either afterwards.
TEST(EngineLifetime, RemovedEnginesOutliveNoSendInFlight) {
  static const auto key = peers::PeerRsaKey::Generate();
  peers::EcnEnginePeerOptions options;
  options.transport.peer.server_key = key;
  options.transport.peer.number_of_hashes = 50;
  options.transport.peer.login = "77";
  options.transport.peer.password = "pw";
  options.transport.keep_received_data = false;
  peers::EcnEnginePeer peer(options);
  auto factory = std::make_shared<ecn::TransportClientFactory>(key->PublicKeyPem(), tcp::CreateTcpThreadPool(2), 1);
  struct Symbols final : mt5::IMt5EngineSymbolSource {
    std::vector<mt5::Mt5EngineSymbol> GetAll() const override { return {{"EURUSD", "EURUSD", 5}}; }
  };
  RecordingPublishPort port;
  mt5::Mt5MatchingEngineCollection collection(factory, std::make_shared<Symbols>(), OpenGate(port));
  port.SubscribeOnConnect(true);

  for (int round = 0; round < 3; ++round) {
    MatchingEngineConfig config("A", 77, 42, "pw", 33, 1, "127.0.0.1", peer.Port());
    config.symbol_patterns = {"+EURUSD"};
    ASSERT_TRUE(collection.AddOrUpdateMatchingEngine("", config, port));
    ASSERT_TRUE(port.WaitForCount("OnMatchingEngineConnected", round + 1, kDeadline));
    const std::weak_ptr<IMatchingEngine> added = collection.Get("A");

    std::atomic<int> sent{0};
    std::barrier start(3);
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
      senders.emplace_back([&] {
        std::shared_ptr<IMatchingEngine> engine = collection.Get("A");
        start.arrive_and_wait();
        for (int n = 0; n < 200 && engine; ++n) {
          sent += SendMarketOrder(*engine) ? 1 : 0;
          if (n == 100) engine = collection.Get("A");  // empty once removed: the last use of this thread
        }
      });
    }
    start.arrive_and_wait();
    ASSERT_TRUE(collection.RemoveMatchingEngine("A", port));
    for (auto& sender : senders) sender.join();
    EXPECT_FALSE(collection.Get("A"));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.ClosedConnections() == static_cast<size_t>(round + 1); }, kDeadline))
        << "the last holder closed the link";
    // An event under way may hold the engine a moment longer; the port outlives it.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!added.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(added.expired());
  }
}

// The port holds the engine's last reference and lets go of it while the link reports its close: a
// link waits for its own events when destroyed, so it must not be destroyed on the thread of one of
// them; it is destroyed on another thread.
TEST(EngineLifetime, AnEngineReleasedDuringItsOwnEventDestroysItsLinkElsewhere) {
  struct DroppingPort final : RecordingPublishPort {
    void OnMatchingEngineDisconnected(IMatchingEngine& engine) override {
      RecordingPublishPort::OnMatchingEngineDisconnected(engine);
      held.reset();
    }
    std::shared_ptr<IMatchingEngine> held;
  } port;
  auto factory = std::make_shared<FakeTransportClientFactory>();
  port.held = CreateMatchingEngine(factory, sockets::ClientSocketOptions(1, "h", 1, 3), 0, 1, 1, 33, OpenGate(port));
  ASSERT_TRUE(port.held);
  std::weak_ptr<IMatchingEngine> engine = port.held;

  std::mutex mutex;
  std::condition_variable changed;
  bool destroyed = false;
  std::thread::id destroyed_on;
  std::shared_ptr<FakeTransportClient> link = factory->Last();
  link->on_destroyed = [&] {
    std::lock_guard lock(mutex);
    destroyed = true;
    destroyed_on = std::this_thread::get_id();
    changed.notify_all();
  };
  link->SetEventHandler(std::make_shared<TcpTransportClientEventHandler>("1", "pw", port.held, OpenGate(port)));
  link->RaiseConnected();
  ASSERT_TRUE(port.held->IsLoggedOn());

  FakeTransportClient* raw_link = link.get();
  link.reset();  // the engine holds the link's only reference
  raw_link->RaiseDisconnected();
  EXPECT_TRUE(engine.expired());
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return destroyed; }));
  EXPECT_NE(destroyed_on, std::this_thread::get_id());
}

// A port whose market-data call waits inside until the test lets it go.
class HoldingPort final : public RecordingPublishPort {
 public:
  void OnMarketDataUpdate(const ecn::MarketDataUpdate* updates, size_t count, IMatchingEngine& engine) override {
    std::unique_lock lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return let_go_; });
    lock.unlock();
    RecordingPublishPort::OnMarketDataUpdate(updates, count, engine);
    call_ended_ = ++order_;
  }
  bool WaitUntilInside() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [this] { return inside_; });
  }
  void LetGo() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

  // The order in which the call ended and the gate closed.
  std::atomic<int> order_{0};
  std::atomic<int> call_ended_{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool let_go_ = false;
};

// The port's owner closes the gate while a link event is inside the port: the close returns only once
// that call has ended, and no event gets in from the moment the close began, neither a new one of the
// same link nor the engine's connection events.
TEST(EngineLifetime, TheGateClosesOnlyOnceTheCallInsideThePortHasEnded) {
  auto factory = std::make_shared<FakeTransportClientFactory>();
  HoldingPort port;
  const auto gate = OpenGate(port);
  auto engine = CreateMatchingEngine(factory, sockets::ClientSocketOptions(1, "h", 1, 3), 0, 1, 1, 33, gate);
  ASSERT_TRUE(engine);
  std::shared_ptr<FakeTransportClient> link = factory->Last();
  link->SetEventHandler(std::make_shared<TcpTransportClientEventHandler>("1", "pw", engine, gate));
  link->RaiseConnected();
  ASSERT_TRUE(engine->IsLoggedOn());

  const engines_testing::Bytes message = engines_testing::MarketDataMessage(
      {engines_testing::Add("EURUSD", ecn::OrderSide::kBuy, 1, 110000, 100000000)});
  std::thread io([&] { link->RaiseData(message); });
  ASSERT_TRUE(port.WaitUntilInside());

  std::atomic<int> closed{0};
  std::thread owner([&] {
    gate->Close();
    closed = ++port.order_;
  });
  // The close has begun once the gate refuses a pass: the call inside is still inside.
  while (gate->Enter()) std::this_thread::yield();
  EXPECT_EQ(closed.load(), 0);

  port.LetGo();
  io.join();
  owner.join();
  EXPECT_GT(port.call_ended_.load(), 0);
  EXPECT_GT(closed.load(), port.call_ended_.load());

  port.Clear();
  link->RaiseData(message);
  link->RaiseDisconnected();
  EXPECT_TRUE(port.Events().empty());
  EXPECT_EQ(engine->GetState(), MatchingEngineState::kDisconnected);
}

}  // namespace
}  // namespace oxel::metatrader
