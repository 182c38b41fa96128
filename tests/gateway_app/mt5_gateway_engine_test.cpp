// The gateway object with its real publish port and workers, between the stand-in MT5 server and the
// engine test peer: the engine it loads from the configuration connects, the symbol MT5 hands over
// is subscribed, and the peer's book reaches the stand-in as book changes, up to the clear when the
// symbol stops and the drain on stop; and the gateway released while a link event is under way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../publish_port/publish_port_fakes.h"
#include "../publish_port/publish_port_test_support.h"
#include "gateway_fakes.h"
#include "mt5_gateway_impl.h"
#include "oxel/core/logger.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_app/market_data_update_subscriber.h"
#include "oxel/gateway_app/mt5_gateway.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/peers/engine_transport_peer.h"
#include "oxel/publish_port/mt5_publish_port_context.h"
#include "oxel/publish_port/order_execution.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/crypto_thread_state.h"
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/path_stages.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/transport_client_factory.h"

namespace oxel::gateway_app_testing {
namespace {

using publish_port_testing::Control;

constexpr uint64_t kEngineLogin = 1001;
constexpr char kEnginePassword[] = "engine secret";

class NoTransformers final : public mt5::IApiDataTransformerCollection {
 public:
  void OnParameterAddedOrUpdated(const std::string&, const ecn::ParameterValue&,
                                 const metatrader::IConfiguration&) override {}
  void OnParameterRemoved(const std::string&) override {}
  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<mt5::IMt5Group>&) override {}
  void OnMt5GroupDeleted(const std::u16string&) override {}
};

// Waits until `done` holds: the stand-in rebuilds books as batches arrive and has no event to wait on.
bool Eventually(const std::function<bool()>& done) { return ::oxel::testing::PollUntil(done, std::chrono::seconds(60)); }

bool BookIs(double bid, int64_t bid_volume_ext, double ask, int64_t ask_volume_ext) {
  const mt5server::Book book = Control().GetBook(u"EURUSD");
  return book.bids.size() == 1 && book.asks.size() == 1 && std::abs(book.bids[0].price - bid) < 1e-9 &&
         book.bids[0].volume_ext == bid_volume_ext && book.bids[0].volume == bid_volume_ext / 10000 &&
         std::abs(book.asks[0].price - ask) < 1e-9 && book.asks[0].volume_ext == ask_volume_ext;
}

// The engine peer and what the gateway is built from, over the stand-in's API object: a configuration
// with one engine ("peer", serving EURUSD), and for each gateway made the publish port contexts of two
// workers.
struct EngineRig {
  // Its fatal failures are the caller's to see (HasFatalFailure).
  void Build(mt5api::IMTGatewayAPI* stand_in_api, const testing::TempDir& dir,
             std::vector<std::string> engine_symbols = {"+EURUSD"}) {
    api = stand_in_api;
    key = peers::PeerRsaKey::Generate();
    peers::EcnEnginePeerOptions options;
    options.transport.peer.server_key = key;
    options.transport.peer.login = std::to_string(kEngineLogin);
    options.transport.peer.password = kEnginePassword;
    options.transport.peer.number_of_hashes = 10;
    peer = std::make_unique<peers::EcnEnginePeer>(std::move(options));

    const std::string path = dir.File("gateway.cfg");
    std::ofstream(path) << "{}";
    configuration = std::make_shared<mt4::ConfigurationThreadSafe>(
        path, std::make_shared<memory::SynchronizedMemoryResource>(),
        metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
    ASSERT_TRUE(configuration->SetToken("token"));
    ASSERT_TRUE(configuration->SetSenderId(42));
    metatrader::MatchingEngineConfig engine("peer", kEngineLogin, 7001, kEnginePassword, 1, 5, "127.0.0.1",
                                            peer->Port());
    engine.symbol_patterns = std::move(engine_symbols);
    ASSERT_TRUE(configuration->AddOrUpdateMatchingEngine("", engine));

    wrapper = std::make_shared<mt5::Mt5GatewayApi>(api);
    eurusd = publish_port_testing::StandIn::MakeSymbol(publish_port_testing::SymbolSpec(u"EURUSD"), api);
  }

  // A gateway over a transport factory (two I/O threads, `pool`) and publish port contexts of its own,
  // as the application makes them at each start; null when a context cannot be made.
  std::shared_ptr<mt5::IMt5Gateway> MakeGateway(mt5::Mt5GatewaySeams seams = {}) {
    std::vector<std::shared_ptr<mt5::Mt5PublishPortContext>> contexts;
    const auto symbol_names = std::make_shared<metatrader::MtSymbolNameCollection>();
    for (int worker = 0; worker < 2; ++worker) {
      auto symbols = std::make_shared<mt5::Mt5SymbolCollection>();
      symbols->AddOrUpdate(eurusd);
      auto context = mt5::Mt5PublishPortContext::Create(
          configuration, std::make_shared<metatrader::BookManager>(std::vector<std::string>{}, configuration),
          wrapper, std::make_shared<mt5::Mt5GroupCollection>(), symbols, std::make_shared<mt5::Mt5UserCollection>(),
          mt5::CreateMarketDataUpdateSubscriber(api, symbols), symbol_names, mt5::CreateMt5Confirm(api),
          mt5::CreateMt5Execution(api, 42, false),
          std::make_shared<publish_port_testing::NullPendingExecutionManager>(),
          std::make_shared<mt5::PluginConfiguration>(), std::make_shared<publish_port_testing::NoDealers>(),
          std::make_shared<NoTransformers>(), std::make_shared<publish_port_testing::NullRateListener>());
      if (!context) return nullptr;
      contexts.push_back(context);
    }
    const std::shared_ptr<tcp::ITcpThreadPool> threads = tcp::CreateTcpThreadPool(2);
    pool = threads;
    const auto factory = std::make_shared<ecn::TransportClientFactory>(key->PublicKeyPem(), threads, 1);
    return std::make_shared<mt5::Mt5Gateway>(wrapper, std::make_shared<log::NullLoggerManager>(), configuration,
                                             factory, contexts, std::set<ecn::Symbol>{ecn::Symbol("EURUSD")},
                                             mt5::Mt5GatewayOptions{}, std::move(seams));
  }

  // What the application does next: the MT5 symbols, then the settings that name the served symbols,
  // then the start.
  void Start(mt5::IMt5Gateway& gateway) const {
    gateway.OnMt5SymbolAddedOrUpdated(eurusd);
    gateway.OnConfigChanged(std::make_shared<FakeGatewayConfig>(
        std::vector<std::pair<std::string, std::string>>{{"EURUSD", "EURUSD"}}));
    gateway.OnStarted();
  }

  mt5api::IMTGatewayAPI* api = nullptr;
  std::shared_ptr<peers::PeerRsaKey> key;
  std::unique_ptr<peers::EcnEnginePeer> peer;
  std::shared_ptr<metatrader::IConfiguration> configuration;
  std::shared_ptr<mt5::IMt5GatewayApi> wrapper;
  std::shared_ptr<mt5::IMt5Symbol> eurusd;
  // The I/O threads of the last gateway made: gone once its every link is.
  std::weak_ptr<tcp::ITcpThreadPool> pool;
};

class GatewayWithEngine : public publish_port_testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    rig_.Build(api_, dir_);
  }
  void TearDown() override {
    gateway_.reset();
    rig_ = {};
    StandInTest::TearDown();
  }

  testing::TempDir dir_;
  EngineRig rig_;
  std::shared_ptr<mt5::IMt5Gateway> gateway_;
};

TEST_F(GatewayWithEngine, ThePeersBookReachesMt5AndIsClearedWhenTheSymbolStops) {
  testing::ScopedLogCapture capture;
  gateway_ = rig_.MakeGateway();
  ASSERT_TRUE(gateway_ && gateway_->IsValid());
  rig_.Start(*gateway_);

  // The peer's scripted book: one unit each side at 1.10000 / 1.10002, 0.00001 lot of EURUSD's
  // 100,000-unit contract.
  ASSERT_TRUE(Eventually([] { return BookIs(1.10000, 1000, 1.10002, 1000); }));

  // MT5 no longer serves the symbol: the engine withdraws and, with no other to quote it, its book is
  // cleared.
  gateway_->OnSymbolDeleted(u"EURUSD");
  ASSERT_TRUE(Eventually([] {
    const mt5server::Book book = Control().GetBook(u"EURUSD");
    return book.bids.empty() && book.asks.empty();
  }));

  gateway_->OnStopped();
  EXPECT_FALSE(capture->Contains("timeout 30 seconds"));
  EXPECT_TRUE(capture->Contains("Stopped - OK!"));
}

// Holds the first thread that reaches it after Arm until the test lets it go.
class Hold {
 public:
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void Reach() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return let_go_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
  }
  void LetGo() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool let_go_ = false;
};

// Holds in `hold` the thread that marks `stage`, while it lives.
class HoldAtStage final : public metatrader::IPathStageWatcher {
 public:
  HoldAtStage(metatrader::PathStage stage, Hold& hold) : stage_(stage), hold_(hold) {
    metatrader::SetPathStageWatcher(this);
  }
  ~HoldAtStage() override { metatrader::SetPathStageWatcher(nullptr); }
  void OnPathStage(metatrader::PathStage stage) override {
    if (stage == stage_) hold_.Reach();
  }

 private:
  const metatrader::PathStage stage_;
  Hold& hold_;
};

// A drain that gives up at its first look, as after 30 s of an engine that does not finish.
mt5::Mt5GatewaySeams DrainThatGivesUp() {
  mt5::Mt5GatewaySeams seams;
  seams.monotonic_now = [now = std::make_shared<std::atomic<int64_t>>(0)] {
    return now->fetch_add(std::chrono::nanoseconds(mt5::Mt5Gateway::kDrainTimeout).count() + 1);
  };
  return seams;
}

// The gateway stopped and released while one of its engine's link events is held on its I/O thread,
// before it reaches the port; the event then goes on. Nothing it does may reach the port the gateway
// freed (AddressSanitizer sees it if it does); the test ends when the event has ended and every link
// with it.
class GatewayReleasedDuringALinkEvent : public GatewayWithEngine {
 protected:
  // `hold_` is armed (by `trigger` or before) when `trigger` makes the held event happen.
  void StopAndReleaseWhileHeld(const std::function<void()>& trigger, bool drain_gives_up) {
    gateway_ = rig_.MakeGateway(drain_gives_up ? DrainThatGivesUp() : mt5::Mt5GatewaySeams{});
    ASSERT_TRUE(gateway_ && gateway_->IsValid());
    rig_.Start(*gateway_);
    trigger();
    ASSERT_TRUE(hold_.WaitHeld());

    gateway_->OnStopped();
    EXPECT_EQ(capture_->Contains("timeout 30 seconds"), drain_gives_up);
    gateway_.reset();
    hold_.LetGo();
    EXPECT_TRUE(::oxel::testing::PollUntil([&] { return rig_.pool.expired(); }, std::chrono::seconds(60)));
  }
  // Holds the thread that logs a line with `fragment`.
  void ArmOnLine(std::string fragment) {
    capture_->SetOnLine([this, fragment = std::move(fragment)](std::string_view text) {
      if (text.find(fragment) != std::string_view::npos) hold_.Reach();
    });
    hold_.Arm();
  }
  bool Subscribed() const {
    return rig_.peer->WaitForReceived(peers::ecn_wire::kSubscription, 1, std::chrono::seconds(60));
  }

  // Both outlive everything the test started.
  Hold hold_;
  testing::ScopedLogCapture capture_;
};

// An engine that serves no symbol is never stopped: it is connected when the gateway goes.
TEST_F(GatewayReleasedDuringALinkEvent, AnEngineServingNoSymbolConnects) {
  rig_ = {};
  rig_.Build(api_, dir_, {"+XAUUSD"});
  ASSERT_FALSE(HasFatalFailure());
  ArmOnLine("connected to matching engine at");
  StopAndReleaseWhileHeld([] {}, false);
}

// The engine's link closes while the engine is logged on, and the drain gives up before the engine
// has finished: its disconnect has passed the engine's own check and has yet to tell the port.
TEST_F(GatewayReleasedDuringALinkEvent, TheLinkOfAnEngineStillLoggedOnCloses) {
  StopAndReleaseWhileHeld(
      [&] {
        ASSERT_TRUE(Subscribed());
        ArmOnLine("disconnected from matching engine at");
        rig_.peer->Server().CloseAll();
      },
      true);
}

// A drain that gives up leaves the engine logging out with its link subscribed: the engine's prices
// keep arriving.
TEST_F(GatewayReleasedDuringALinkEvent, MarketDataArrivesAfterTheDrainGaveUp) {
  const HoldAtStage at_receipt(metatrader::PathStage::kMarketDataReceived, hold_);
  StopAndReleaseWhileHeld(
      [&] {
        ASSERT_TRUE(Subscribed());
        hold_.Arm();
        ASSERT_TRUE(rig_.peer->SendMarketDataUpdate("EURUSD", 0, 110001, 100000000));
      },
      true);
}

// An execution report of the engine's own, as the peer writes it (offsets of the 224-byte record).
std::vector<uint8_t> FillReport(uint64_t originator_id, uint64_t order_id, uint64_t quantity, int64_t price) {
  namespace wire = peers::ecn_wire;
  std::vector<uint8_t> report = wire::Message(wire::kExecutionReport, 1, wire::kExecutionReportSize);
  const size_t at = wire::kHeaderSize;
  wire::PutText(report, at, "EURUSD", 16);
  wire::PutU64(report, at + 16, originator_id);
  wire::PutU64(report, at + 24, 5001);
  wire::PutU64(report, at + 32, order_id);
  wire::PutU64(report, at + 40, quantity);
  wire::PutU64(report, at + 56, static_cast<uint64_t>(price));
  wire::PutU32(report, at + 112, wire::kFilled);
  return report;
}

// The engine answers after the drain gave up: its report reaches the closed gate and, with no worker
// to take it, is a line an operator can reconcile by.
TEST_F(GatewayReleasedDuringALinkEvent, AReportArrivesAfterTheDrainGaveUp) {
  const HoldAtStage at_receipt(metatrader::PathStage::kReportReceived, hold_);
  StopAndReleaseWhileHeld(
      [&] {
        ASSERT_TRUE(Subscribed());
        hold_.Arm();
        ASSERT_TRUE(rig_.peer->SendRaw(FillReport(77, 88, 50000000, 110001)));
      },
      true);
  EXPECT_TRUE(capture_->Contains("execution report dropped, the gateway is stopping: matching engine at 127.0.0.1:" +
                                 rig_.peer->PortText() +
                                 ", originator id 77, order id 88, status Filled, quantity 50000000, price 110001"));
}

// A link event stays inside the port (held in a call that does not return): the stop cannot close
// the gate while it is in there, says so while it waits, and goes on once the call has returned.
TEST_F(GatewayReleasedDuringALinkEvent, TheStopSaysWhatItWaitsFor) {
  const HoldAtStage inside_the_port(metatrader::PathStage::kMarketDataQueued, hold_);
  gateway_ = rig_.MakeGateway(DrainThatGivesUp());
  ASSERT_TRUE(gateway_ && gateway_->IsValid());
  rig_.Start(*gateway_);
  ASSERT_TRUE(Subscribed());
  hold_.Arm();
  ASSERT_TRUE(rig_.peer->SendMarketDataUpdate("EURUSD", 0, 110001, 100000000));
  ASSERT_TRUE(hold_.WaitHeld());

  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    gateway_->OnStopped();
    stopped = true;
  });
  const bool said = Eventually(
      [&] { return capture_->Contains("for 1 call(s) of the engines' links still inside the publish port"); });
  EXPECT_TRUE(said) << "the stop waited without a word";
  EXPECT_FALSE(stopped) << "the stop ended with a call inside the port";
  hold_.LetGo();
  stop.join();
  gateway_.reset();
  EXPECT_TRUE(::oxel::testing::PollUntil([&] { return rig_.pool.expired(); }, std::chrono::seconds(60)));
}

// Threads the process runs now.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Starts and stops the gateway, with its engine link made, many times in one process. Its fresh
// process orders the crypto library's thread-local slots so that the library's own release at thread
// exit loses what a thread holds: only threads that release their crypto state themselves keep the
// bytes the process holds flat.
class GatewayThreadCryptoStateDeathTest : public publish_port_testing::StandInTest {
 protected:
  static constexpr int kWarmUpCycles = 2;
  static constexpr int kCycles = 20;
  // A cycle's I/O thread that made the session key handshake leaves a kilobyte or more when its crypto
  // state is lost (its error queue alone is near one); nothing else of a cycle stays.
  static constexpr long long kLostBytesPerCycle = 256;

  // One start and stop: the engine logs on (the session key handshake runs on one of the factory's I/O
  // threads) and serves the symbol (its subscription arrived, so the stop runs the whole logout
  // exchange), the gateway stops and is released, and every thread it started ends. False, with the
  // reason on stderr, when one of those does not happen.
  bool StartAndStopWithTheEngineLinked(int cycle, size_t threads_at_rest) {
    std::shared_ptr<mt5::IMt5Gateway> gateway = rig_.MakeGateway();
    if (!gateway || !gateway->IsValid()) {
      std::fprintf(stderr, "cycle %d: the gateway is not valid\n", cycle);
      return false;
    }
    rig_.Start(*gateway);
    const bool serving = rig_.peer->WaitForReceived(peers::ecn_wire::kSubscription, static_cast<size_t>(cycle) + 1,
                                                    std::chrono::seconds(60));
    gateway->OnStopped();
    gateway.reset();
    rig_.peer->ClearRecords();
    if (!serving) {
      std::fprintf(stderr, "cycle %d: the engine link was not made\n", cycle);
      return false;
    }
    if (!::oxel::testing::PollUntil([&] { return ThreadCount() <= threads_at_rest; }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "cycle %d: %zu threads run, %zu at rest\n", cycle, ThreadCount(), threads_at_rest);
      return false;
    }
    return true;
  }

  // The child's whole run; its exit code is the verdict.
  int CycleAndReport() {
    if (!testing::InitialiseCryptoInTheLeakingSlotOrder()) return 2;
    rig_.Build(api_, dir_);
    if (HasFatalFailure()) return 3;
    Control().SetRecording(false);
    // The warm-up makes what lives on for the process (the process's key pair, the link reaper's thread).
    const size_t threads_before_warm_up = ThreadCount();
    for (int cycle = 0; cycle < kWarmUpCycles; ++cycle) {
      if (!StartAndStopWithTheEngineLinked(cycle, threads_before_warm_up + 1)) return 4;
    }
    const size_t threads_at_rest = ThreadCount();
    const size_t before = testing::HeldHeapBytes();
    for (int cycle = kWarmUpCycles; cycle < kWarmUpCycles + kCycles; ++cycle) {
      if (!StartAndStopWithTheEngineLinked(cycle, threads_at_rest)) return 4;
    }
    const size_t after = testing::HeldHeapBytes();
    const long long per_cycle = (static_cast<long long>(after) - static_cast<long long>(before)) / kCycles;
    std::fprintf(stderr, "held %zu bytes before %d cycles, %zu after: %lld a cycle\n", before, kCycles, after,
                 per_cycle);
    return per_cycle < kLostBytesPerCycle ? 0 : 1;
  }

  testing::TempDir dir_;
  EngineRig rig_;
};

TEST_F(GatewayThreadCryptoStateDeathTest, EveryStopLeavesTheBytesHeldAsTheyWere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::NoMallocCachesForChildren exact_count;
  EXPECT_EXIT(
      {
        const int verdict = CycleAndReport();
        rig_ = {};
        TearDown();  // the child ends here, before the framework would
        std::exit(verdict);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxel::gateway_app_testing
