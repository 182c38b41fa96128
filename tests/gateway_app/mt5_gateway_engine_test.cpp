// The gateway object with its real publish port and workers, between the stand-in MT5 server and the
// engine test peer: the engine it loads from the configuration connects, the symbol MT5 hands over
// is subscribed, and the peer's book reaches the stand-in as book changes, up to the clear when the
// symbol stops and the drain on stop.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../publish_port/publish_port_fakes.h"
#include "../publish_port/publish_port_test_support.h"
#include "gateway_fakes.h"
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
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"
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

class GatewayWithEngine : public publish_port_testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    peers::EcnEnginePeerOptions options;
    options.transport.peer.server_key = key_;
    options.transport.peer.login = std::to_string(kEngineLogin);
    options.transport.peer.password = kEnginePassword;
    options.transport.peer.number_of_hashes = 10;
    peer_ = std::make_unique<peers::EcnEnginePeer>(std::move(options));

    const std::string path = dir_.File("gateway.cfg");
    std::ofstream(path) << "{}";
    configuration_ = std::make_shared<mt4::ConfigurationThreadSafe>(
        path, std::make_shared<memory::SynchronizedMemoryResource>(),
        metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
    ASSERT_TRUE(configuration_->SetToken("token"));
    ASSERT_TRUE(configuration_->SetSenderId(42));
    metatrader::MatchingEngineConfig engine("peer", kEngineLogin, 7001, kEnginePassword, 1, 5, "127.0.0.1",
                                            peer_->Port());
    engine.symbol_patterns = {"+EURUSD"};
    ASSERT_TRUE(configuration_->AddOrUpdateMatchingEngine("", engine));

    wrapper_ = std::make_shared<mt5::Mt5GatewayApi>(api_);
    eurusd_ = publish_port_testing::StandIn::MakeSymbol(publish_port_testing::SymbolSpec(u"EURUSD"), api_);
    const auto symbol_names = std::make_shared<metatrader::MtSymbolNameCollection>();
    for (int worker = 0; worker < 2; ++worker) {
      auto symbols = std::make_shared<mt5::Mt5SymbolCollection>();
      symbols->AddOrUpdate(eurusd_);
      auto context = mt5::Mt5PublishPortContext::Create(
          configuration_, std::make_shared<metatrader::BookManager>(std::vector<std::string>{}, configuration_),
          wrapper_, std::make_shared<mt5::Mt5GroupCollection>(), symbols, std::make_shared<mt5::Mt5UserCollection>(),
          mt5::CreateMarketDataUpdateSubscriber(api_, symbols), symbol_names, mt5::CreateMt5Confirm(api_),
          mt5::CreateMt5Execution(api_, 42, false),
          std::make_shared<publish_port_testing::NullPendingExecutionManager>(),
          std::make_shared<mt5::PluginConfiguration>(), std::make_shared<publish_port_testing::NoDealers>(),
          std::make_shared<NoTransformers>(), std::make_shared<publish_port_testing::NullRateListener>());
      ASSERT_TRUE(context);
      contexts_.push_back(context);
    }
  }
  void TearDown() override {
    gateway_.reset();
    contexts_.clear();
    peer_.reset();
    StandInTest::TearDown();
  }

  std::shared_ptr<peers::PeerRsaKey> key_ = peers::PeerRsaKey::Generate();
  std::unique_ptr<peers::EcnEnginePeer> peer_;
  testing::TempDir dir_;
  std::shared_ptr<metatrader::IConfiguration> configuration_;
  std::shared_ptr<mt5::IMt5GatewayApi> wrapper_;
  std::shared_ptr<mt5::IMt5Symbol> eurusd_;
  std::vector<std::shared_ptr<mt5::Mt5PublishPortContext>> contexts_;
  std::shared_ptr<mt5::IMt5Gateway> gateway_;
};

TEST_F(GatewayWithEngine, ThePeersBookReachesMt5AndIsClearedWhenTheSymbolStops) {
  const auto factory =
      std::make_shared<ecn::TransportClientFactory>(key_->PublicKeyPem(), tcp::CreateTcpThreadPool(2), 1);
  testing::ScopedLogCapture capture;
  gateway_ = mt5::CreateMt5Gateway(wrapper_, std::make_shared<log::NullLoggerManager>(), configuration_, factory,
                                   contexts_, {ecn::Symbol("EURUSD")}, mt5::Mt5GatewayOptions{});
  ASSERT_TRUE(gateway_->IsValid());
  // What the application does next: the MT5 symbols, then the settings that name the served symbols.
  gateway_->OnMt5SymbolAddedOrUpdated(eurusd_);
  gateway_->OnConfigChanged(std::make_shared<FakeGatewayConfig>(
      std::vector<std::pair<std::string, std::string>>{{"EURUSD", "EURUSD"}}));
  gateway_->OnStarted();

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

}  // namespace
}  // namespace oxel::gateway_app_testing
