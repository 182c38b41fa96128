#pragma once

// The gateway's transport client and the engine peer joined in memory: the client's protocol objects
// (state holder, packet writer and reader, client protocol handler) wired to a byte channel the way
// the transport connection wires them to its TCP client, and a pair of in-process pipes between that
// channel and an EngineTransportPeer. Deterministic and single-threaded: bytes move only in Pump.
//
// A close follows TCP: bytes already written by the closing side still arrive before the close.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "oxel/peers/engine_transport_peer.h"
#include "oxel/transport/key_pair.h"
#include "oxel/transport/packet_reader.h"
#include "oxel/transport/packet_writer.h"
#include "oxel/transport/protocol_data_holder.h"
#include "oxel/transport/protocol_handler.h"

namespace oxel::peers {

struct TransportClientSetup {
  std::shared_ptr<secure::KeyPair> client_key_pair;     // the process's own pair
  std::shared_ptr<secure::KeyPair> trusted_server_key;  // the trusted engine key (public only)
  uint32_t service_id = 1;
  std::string login = "gateway";
  std::string password = "secret";
  sockets::ClientSessionPolicy policy;
  // Each chunk the client writes is cut into pieces of at most this many bytes (0: whole).
  size_t write_chunk_size = 0;
};

class InMemoryTransportLink : private sockets::ITcpTransportConnection, private sockets::IRawChannel {
 public:
  InMemoryTransportLink(TransportClientSetup client, EngineTransportPeerOptions peer);
  ~InMemoryTransportLink() override;

  // A new connection: both sides start afresh (data received before is forgotten), the client sends
  // its service id; then Pump. A link may be connected again and again.
  void Connect();
  // Moves bytes both ways until nothing is left to move.
  void Pump();
  // A data message from the client, through its writer with the session's switches; then Pump.
  bool SendFromClient(const std::vector<uint8_t>& data);
  // Bytes into the client's reader as if they came from the engine (no Pump).
  void FeedClient(const uint8_t* bytes, size_t count);

  bool IsConnected() const { return connected_; }
  // The session reached kReady and is still up.
  bool IsClientReady() const { return connected_ && client_ready_; }
  size_t GetDisconnections() const { return disconnections_; }
  const std::vector<std::vector<uint8_t>>& GetClientReceivedData() const { return client_received_; }
  EngineTransportPeer& GetPeer() { return peer_; }
  sockets::ProtocolDataHolder& GetClientHolder() { return holder_; }

 private:
  class PeerSide final : public IPeerChannel {
   public:
    explicit PeerSide(InMemoryTransportLink& link) : link_(link) {}
    void Write(const uint8_t* bytes, size_t count) override;
    void Close() override;

   private:
    InMemoryTransportLink& link_;
  };

  // ITcpTransportConnection
  std::string GetRemoteEndpoint() const override { return "127.0.0.1:7001"; }
  std::string GetLocalEndpoint() const override { return "127.0.0.1:50000"; }
  void OnPassword(std::string& login, std::string& password) override;
  void OnReady() override { client_ready_ = true; }
  bool SendPacket(sockets::PacketCommand command, const void* data, size_t size) override;
  void OnDataReceived(const void* data, size_t size) override;
  std::unique_lock<std::recursive_mutex> LockPacketWriter() override;
  // IRawChannel
  bool Send(const void* bytes, size_t count) override;
  void Disconnect() override { client_disconnect_requested_ = true; }

  void DeliverToClient(const std::vector<uint8_t>& chunk);
  void Close();

  TransportClientSetup setup_;
  sockets::ProtocolDataHolder holder_;
  sockets::PacketWriter writer_;
  sockets::PacketReader reader_;
  sockets::ProtocolHandlerClient handler_;
  PeerSide peer_side_;
  EngineTransportPeer peer_;
  std::deque<std::vector<uint8_t>> to_peer_;
  std::deque<std::vector<uint8_t>> to_client_;
  bool connected_ = false;
  bool client_ready_ = false;
  bool client_disconnect_requested_ = false;
  bool peer_closed_ = false;
  size_t disconnections_ = 0;
  std::vector<std::vector<uint8_t>> client_received_;
};

}  // namespace oxel::peers
