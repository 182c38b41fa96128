/*
 * Joins a client-side protocol handler to an engine peer inside one process, with two queues of
 * byte chunks where a socket would be. Writes from either side just enqueue; Pump then moves one
 * chunk at a time until nothing is left or the link closes. Connect clears the old state, opens
 * the peer, starts the client handler and pumps. Payload that the client decodes collects in
 * client_received_, while FeedClient hands bytes straight to the client's reader, past the queue
 * and without pumping.
 */
#include "oxel/peers/transport_link.h"

#include <algorithm>

#include "oxel/core/logger.h"

namespace oxel::peers {

// Members are built in the order the class declares them, so holder_ has to precede writer_ and
// reader_, which take its encryption object, and setup_ has to precede handler_. The client
// argument has been moved from by then, so the body reads setup_.
InMemoryTransportLink::InMemoryTransportLink(TransportClientSetup client, EngineTransportPeerOptions peer)
    : setup_(std::move(client)),
      writer_(holder_.GetEncryption()),
      reader_(holder_.GetEncryption()),
      handler_(setup_.policy),
      peer_side_(*this),
      peer_(std::move(peer), peer_side_) {
  holder_.SetServiceId(setup_.service_id);
  if (setup_.client_key_pair) holder_.SetClientKeyPair(setup_.client_key_pair);
  if (setup_.trusted_server_key) holder_.SetServerKeyPair(setup_.trusted_server_key);
}

InMemoryTransportLink::~InMemoryTransportLink() = default;

void InMemoryTransportLink::PeerSide::Write(const uint8_t* bytes, size_t count) {
  // Output after the peer's close is dropped, but chunks queued before it stay and still reach the
  // client.
  if (link_.peer_closed_) return;
  link_.to_client_.emplace_back(bytes, bytes + count);
}

void InMemoryTransportLink::PeerSide::Close() { link_.peer_closed_ = true; }

void InMemoryTransportLink::Connect() {
  to_peer_.clear();
  to_client_.clear();
  client_received_.clear();
  connected_ = true;
  client_ready_ = false;
  client_disconnect_requested_ = false;
  peer_closed_ = false;
  // The peer opens after the queues are cleared, so a greeting it writes here survives until the
  // Pump at the end.
  peer_.OnOpen();
  // As the transport connection does on every new TCP connection.
  holder_.Reset();
  reader_.Reset();
  writer_.Reset();
  if (!handler_.Init(holder_, *this)) {
    OXEL_LOG_ERROR("Init() failed");
    Disconnect();
  }
  Pump();
}

void InMemoryTransportLink::Close() {
  to_peer_.clear();
  to_client_.clear();
  if (!connected_) return;
  // Cleared before the peer is told, so a nested Close returns at the check above and
  // disconnections_ grows once per connection.
  connected_ = false;
  client_ready_ = false;
  holder_.Reset();
  reader_.Reset();
  writer_.Reset();
  ++disconnections_;
  peer_.OnClose();
}

void InMemoryTransportLink::Pump() {
  // One step per turn, since a delivery may queue more bytes or set a flag. Bytes for the client
  // come before the peer's close, so its last words arrive; bytes for a closed peer are discarded
  // by Close.
  while (connected_) {
    if (client_disconnect_requested_) {
      client_disconnect_requested_ = false;
      Close();
      break;
    }
    if (!to_client_.empty()) {
      // The chunk leaves the queue before delivery, because the handlers may append to or clear
      // the queues.
      const std::vector<uint8_t> chunk = std::move(to_client_.front());
      to_client_.pop_front();
      DeliverToClient(chunk);
      continue;
    }
    if (peer_closed_) {
      Close();
      break;
    }
    if (!to_peer_.empty()) {
      const std::vector<uint8_t> chunk = std::move(to_peer_.front());
      to_peer_.pop_front();
      peer_.OnBytes(chunk.data(), chunk.size());
      continue;
    }
    break;
  }
}

void InMemoryTransportLink::FeedClient(const uint8_t* bytes, size_t count) {
  DeliverToClient(std::vector<uint8_t>(bytes, bytes + count));
}

void InMemoryTransportLink::DeliverToClient(const std::vector<uint8_t>& chunk) {
  if (!connected_ || client_disconnect_requested_ || chunk.empty()) return;
  const bool read = reader_.OnBytesRead(
      chunk.data(), chunk.size(),
      [this](sockets::PacketCommand command, uint32_t flags, const uint8_t* payload, uint32_t size) {
        return handler_.OnPacketRead(holder_, *this, command, flags, payload, size);
      });
  if (!read) {
    OXEL_LOG_ERROR("OnBytesRead() failed");
    Disconnect();
  }
}

bool InMemoryTransportLink::SendFromClient(const std::vector<uint8_t>& data) {
  const bool sent = SendPacket(sockets::PacketCommand::kData, data.data(), data.size());
  // The result tells whether the packet was written; the link may already be closed again when
  // this returns.
  Pump();
  return sent;
}

void InMemoryTransportLink::OnPassword(std::string& login, std::string& password) {
  login = setup_.login;
  password = setup_.password;
}

bool InMemoryTransportLink::SendPacket(sockets::PacketCommand command, const void* data, size_t size) {
  return writer_.Write(*this, holder_.IsEncryptionEnabled(), holder_.IsCompressionEnabled(), command, data, size);
}

void InMemoryTransportLink::OnDataReceived(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  client_received_.emplace_back(bytes, bytes + size);
}

std::unique_lock<std::recursive_mutex> InMemoryTransportLink::LockPacketWriter() {
  return std::unique_lock<std::recursive_mutex>(writer_.GetMutex());
}

bool InMemoryTransportLink::Send(const void* bytes, size_t count) {
  if (!connected_ || peer_closed_) return false;
  const auto* begin = static_cast<const uint8_t*>(bytes);
  // Splitting lets packets arrive in pieces: 10 bytes with a chunk size of 4 are queued as 4, 4
  // and 2. Size 0 queues them whole, and a count of 0 queues nothing.
  const size_t chunk = setup_.write_chunk_size == 0 ? count : setup_.write_chunk_size;
  for (size_t at = 0; at < count; at += chunk) {
    to_peer_.emplace_back(begin + at, begin + at + std::min(chunk, count - at));
  }
  return true;
}

}  // namespace oxel::peers
