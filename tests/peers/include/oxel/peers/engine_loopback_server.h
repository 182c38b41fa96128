#pragma once

// The matching engine for tests and demos: a TCP server on 127.0.0.1 (ephemeral port unless one is
// asked for) that runs one EngineTransportPeer per accepted connection, with the peer's fault switches,
// optional echo of every data packet and optional heartbeats on a schedule of its own.
//
// Thread safety: every public operation may be called from any thread. One thread of its own serves
// all connections; the destructor stops it and closes every connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oxel/peers/engine_transport_peer.h"

namespace oxel::peers {

// What the upper protocol sends back on the connection a packet came from.
struct EngineReplies {
  std::vector<std::vector<uint8_t>> packets;
  // The engine ends the connection after the packets.
  bool close = false;
};

struct EngineLoopbackOptions {
  EngineTransportPeerOptions peer;
  // Every data packet received goes back to its sender.
  bool echo_data = false;
  // Keep a copy of every data packet received (ReceivedData); off for long runs.
  bool keep_received_data = true;
  // A heartbeat to every ready connection at this period; 0: only when a test asks.
  std::chrono::milliseconds heartbeat_period{0};
  // 0: an ephemeral port.
  uint16_t port = 0;
  // The upper protocol, when set: called on the server's thread, with the server's lock held, for
  // every data packet of a ready connection (ids count from 1 per server) and for every close. The
  // replies on_data fills go back on that connection, in order, before anything else is read.
  std::function<void(uint64_t connection_id, const std::vector<uint8_t>& payload, EngineReplies& replies)> on_data;
  std::function<void(uint64_t connection_id)> on_close;
};

class EngineLoopbackServer {
 public:
  explicit EngineLoopbackServer(EngineLoopbackOptions options);
  ~EngineLoopbackServer();
  EngineLoopbackServer(const EngineLoopbackServer&) = delete;
  EngineLoopbackServer& operator=(const EngineLoopbackServer&) = delete;

  bool IsListening() const;
  uint16_t Port() const;
  std::string PortText() const { return std::to_string(Port()); }

  // For the connections accepted from now on.
  void SetOptions(EngineLoopbackOptions options);

  size_t AcceptedCount() const;
  size_t ClosedCount() const;
  size_t OpenCount() const;
  // Connections whose client sent its service id, which it does only once its connect has completed.
  size_t HandshakeStartedCount() const;
  // Connections whose handshake reached kReady.
  size_t ReadyCount() const;
  size_t ReceivedDataCount() const;
  std::vector<std::vector<uint8_t>> ReceivedData() const;
  size_t ReceivedHeartbeats() const;
  // Why the peer last ended a connection (empty if it never did).
  std::string LastRefusal() const;

  // Waits until `predicate` (evaluated without the server's lock) holds; false at the deadline.
  bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

  // To one ready connection; false when it is not (or no longer) open and ready.
  bool SendDataTo(uint64_t connection_id, const std::vector<uint8_t>& payload);
  // Ends one connection from the engine's side.
  void Close(uint64_t connection_id);
  // To every ready connection; the number of connections it went to.
  size_t SendDataToAll(const std::vector<uint8_t>& payload);
  size_t SendHeartbeatToAll();
  // Ends every open connection from the engine's side.
  void CloseAll();
  // Stops accepting and closes every connection; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxel::peers
