#pragma once

// One reconnecting link to one matching-engine endpoint, as its owner (the engine session) sees it.

#include <cstddef>
#include <memory>
#include <string>

#include "oxel/core/time.h"
#include "oxel/transport/end_point.h"

namespace oxel::transport {

class ITransportClient;

// Receives the events of one transport client. `client` is the link's raw byte channel.
// Threads: called on the TCP pool's I/O threads and on the timer thread, one call at a time, with the
// client's connection lock held: an implementation must return quickly and must not block on other
// transport clients.
class ITransportClientEventHandler {
 public:
  virtual ~ITransportClientEventHandler() = default;
  // The handshake has completed: data may flow. Never on a bare TCP open.
  virtual void OnConnected(ITransportClient* client) = 0;
  // One data packet's payload, valid only during the call.
  virtual void OnDataReceived(ITransportClient* client, const void* data, size_t size) = 0;
  // The TCP connection has closed (also when it closed during the handshake).
  virtual void OnDisconnected(ITransportClient* client) = 0;
  // Fills the credentials of the handshake's login step.
  virtual void OnPassword(std::string& login, std::string& password) = 0;
};

// Threads: every operation may be called from any thread; Send does not wait for the connection's
// event processing.
class ITransportClient : public IEndPoint {
 public:
  // Sends one data message as one packet; `flag` is not used by this transport. False when there is
  // no open connection or the packet cannot be built; nothing is queued for later.
  bool Send(const void* data, size_t size, bool flag) override = 0;
  virtual void Disconnect() = 0;
  virtual bool IsValid() const = 0;
  // The handler must also implement sockets::ITcpTransportClientEventHandler; otherwise it is refused
  // (logged) and the previous handler stays.
  virtual void SetEventHandler(std::shared_ptr<ITransportClientEventHandler> event_handler) = 0;
  // Starts connecting; later connections follow by themselves after every close.
  virtual bool Connect() = 0;
  // "ip:port" texts; "<invalid ip endpoint>" without a TCP client.
  virtual std::string GetRemoteEndpoint() const = 0;
  virtual std::string GetLocalEndpoint() const = 0;
  // One timer step at `now` (system clock, 100-ns ticks): connection attempts, heartbeats, stale check.
  virtual void OnTimer(core::TimePoint now) = 0;
  // Closes the current connection; a new one follows after the reconnect interval.
  virtual void Reconnect() = 0;
};

}  // namespace oxel::transport
