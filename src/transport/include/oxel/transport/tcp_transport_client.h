#pragma once

// The transport client over the TCP stack: handshake, packets, heartbeats and reconnection on one
// reconnecting TCP client.

#include <cstdint>
#include <memory>
#include <string>

#include "oxel/transport/key_pair.h"
#include "oxel/transport/protocol_handler.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/transport_client.h"

namespace oxel::sockets {

class ITcpTransportClient : public transport::ITransportClient {};

// The form of event handler a TCP transport client accepts.
class ITcpTransportClientEventHandler : public transport::ITransportClientEventHandler {};

// Fixed timings of every TCP transport client.
inline constexpr uint32_t kTransportReadTimeoutSeconds = 30;
inline constexpr uint32_t kTransportReconnectIntervalMs = 5000;
inline constexpr int64_t kTransportTimerPeriodMs = 1000;

class TcpTransportClientFactory {
 public:
  // A new, unconnected client of `host`:`port` (port as decimal text) on `thread_pool`, trusting only
  // `server_public_key`; empty (logged) on bad arguments. `policy` says what the client accepts of the
  // engine beyond the handshake's rules.
  static std::shared_ptr<ITcpTransportClient> Create(uint32_t service_id, const std::string& host,
                                                     const std::string& port,
                                                     const std::shared_ptr<tcp::ITcpThreadPool>& thread_pool,
                                                     const std::shared_ptr<secure::KeyPair>& server_public_key,
                                                     ClientSessionPolicy policy = {});
};

}  // namespace oxel::sockets
