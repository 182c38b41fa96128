#pragma once

// The receiver of one matching engine's transport events: forwards the connection events to the
// engine session, gives the transport its login and password, and checks and routes every inbound
// message to the publish port or to the engine.

#include <cstddef>
#include <memory>
#include <string>

#include "oxel/transport/tcp_transport_client.h"

namespace oxel::metatrader {

class IMatchingEngine;
class PublishPortGate;

// Called on the transport's threads, one event at a time per link, so one engine's messages are
// routed in the order they arrived. A malformed message (too short, another protocol version, a
// length that does not match its count, an unknown type) is logged and dropped whole; nothing is read
// past the payload and the link goes on.
//
// The handler does not keep the engine alive: the engine owns the transport, which holds the handler.
// Events that arrive once the engine is gone are dropped, and so are the port's messages once the
// port's gate is closed (the engine still hears of a logout).
class TcpTransportClientEventHandler final : public sockets::ITcpTransportClientEventHandler {
 public:
  // `login` is the gateway's sender id in decimal, `password` the engine's configured password (never
  // logged); an empty one is logged and leaves the handler invalid, but it still routes messages.
  TcpTransportClientEventHandler(std::string login, std::string password, std::weak_ptr<IMatchingEngine> engine,
                                 std::shared_ptr<PublishPortGate> publish_port);
  ~TcpTransportClientEventHandler() override;

  bool IsValid() const { return valid_; }

  void OnConnected(transport::ITransportClient* client) override;
  void OnDataReceived(transport::ITransportClient* client, const void* data, size_t size) override;
  void OnDisconnected(transport::ITransportClient* client) override;
  void OnPassword(std::string& login, std::string& password) override;

 private:
  void Route(const void* data, size_t size, IMatchingEngine& engine);

  const std::string login_;
  std::string password_;
  const std::weak_ptr<IMatchingEngine> engine_;
  const std::shared_ptr<PublishPortGate> publish_port_;
  bool valid_ = false;
};

}  // namespace oxel::metatrader
