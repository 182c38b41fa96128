#pragma once

// Real engine sessions over the transport to in-process engine peers on loopback: one trusted key,
// one thread pool and one transport client factory for all of them. Shared by the tests and the
// price-stream benchmark.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "null_publish_port.h"
#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/mt_event_publish_port.h"
#include "oxel/engines/tcp_transport_client_event_handler.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/peers/engine_transport_peer.h"
#include "oxel/transport/client_socket_options.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/transport_client_factory.h"

namespace oxel::engines_testing {

inline constexpr uint64_t kGatewaySenderId = 1001;
inline constexpr char kEnginePassword[] = "engine secret";

// A publish port that logs engines on when they connect and drops everything else; derive to keep what
// a test or a benchmark needs.
class LogonPublishPort : public NullPublishPort<> {
 public:
  void OnMatchingEngineConnected(metatrader::IMatchingEngine& engine) override { engine.Logon(); }
};

struct PeerEngine {
  std::unique_ptr<peers::EcnEnginePeer> peer;
  std::shared_ptr<metatrader::IMatchingEngine> engine;
};

class PeerEngines {
 public:
  PeerEngines()
      : key_(peers::PeerRsaKey::Generate()),
        pool_(tcp::CreateTcpThreadPool(2)),
        factory_(std::make_shared<ecn::TransportClientFactory>(key_->PublicKeyPem(), pool_, 1)) {}

  // A peer and an engine session of `priority` that connects to it; the session reports to `port`.
  // Empty engine when the session could not be made or connected.
  PeerEngine Start(uint32_t priority, uint64_t target_id, metatrader::IMtEventPublishPort& port,
                   peers::EcnEnginePeerOptions options = {}) {
    options.transport.peer.server_key = key_;
    options.transport.peer.login = std::to_string(kGatewaySenderId);
    options.transport.peer.password = kEnginePassword;
    options.transport.peer.number_of_hashes = 10;
    PeerEngine started;
    started.peer = std::make_unique<peers::EcnEnginePeer>(std::move(options));
    started.engine = metatrader::CreateMatchingEngine(
        factory_, sockets::ClientSocketOptions(1, "127.0.0.1", started.peer->Port(), 1), priority, target_id,
        kGatewaySenderId, 1, engines_testing::OpenGate(port));
    if (!started.engine) return started;
    auto handler = std::make_shared<metatrader::TcpTransportClientEventHandler>(
        std::to_string(kGatewaySenderId), kEnginePassword, started.engine, engines_testing::OpenGate(port));
    const auto transport = started.engine->GetTransport();
    transport->SetEventHandler(std::move(handler));
    if (!transport->Connect()) started.engine.reset();
    return started;
  }

 private:
  std::shared_ptr<peers::PeerRsaKey> key_;
  std::shared_ptr<tcp::ITcpThreadPool> pool_;
  std::shared_ptr<ecn::ITransportClientFactory> factory_;
};

// One market-data message carrying `records` as they are laid out.
inline std::vector<uint8_t> MarketDataMessage(const std::vector<ecn::MarketDataUpdate>& records) {
  std::vector<uint8_t> message = peers::ecn_wire::Message(peers::ecn_wire::kMarketData,
                                                          static_cast<uint32_t>(records.size()),
                                                          peers::ecn_wire::kMarketDataSize);
  std::memcpy(message.data() + peers::ecn_wire::kHeaderSize, records.data(),
              records.size() * sizeof(ecn::MarketDataUpdate));
  return message;
}

}  // namespace oxel::engines_testing
