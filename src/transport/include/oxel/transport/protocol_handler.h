#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "oxel/transport/packet.h"
#include "oxel/transport/protocol_data_holder.h"

namespace oxel::sockets {

// What a protocol handler needs of the transport connection it runs on.
class ITcpTransportConnection {
 public:
  virtual ~ITcpTransportConnection() = default;
  virtual std::string GetRemoteEndpoint() const = 0;
  virtual std::string GetLocalEndpoint() const = 0;
  // Fills the credentials for the login step (the connection asks its owner).
  virtual void OnPassword(std::string& login, std::string& password) = 0;
  // The server declared the session ready.
  virtual void OnReady() = 0;
  // Sends one packet with the session's current switches.
  virtual bool SendPacket(PacketCommand command, const void* data, size_t size) = 0;
  // One received data payload, valid only during the call.
  virtual void OnDataReceived(const void* data, size_t size) = 0;
  // The packet writer's lock, held while the session key changes.
  virtual std::unique_lock<std::recursive_mutex> LockPacketWriter() = 0;
};

// Runs one side of the handshake and the packets after it.
// Thread safety: the connection's network thread, under the connection's lock.
class IProtocolHandler {
 public:
  virtual ~IProtocolHandler() = default;
  // Run once on every new connection, after the holder, reader and writer were reset.
  virtual bool Init(IProtocolDataHolder& holder, ITcpTransportConnection& connection) = 0;
  // Run for every received packet; `flags` are the header's. False: the connection must be closed.
  virtual bool OnPacketRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection, PacketCommand command,
                            uint32_t flags, const uint8_t* data, uint32_t size) = 0;
};

// Dispatches each received packet to the delegate of its command, accepting only heartbeats and the
// command the holder's state expects, and, once the session is encrypted, only encrypted packets.
class ProtocolHandlerBase : public IProtocolHandler {
 public:
  using OnReadDelegate =
      std::function<bool(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const uint8_t* data,
                         uint32_t size)>;

  bool OnPacketRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection, PacketCommand command,
                    uint32_t flags, const uint8_t* data, uint32_t size) override;

 protected:
  void AddReadDelegate(PacketCommand command, OnReadDelegate on_read_delegate);

 private:
  bool CallOnReadDelegate(IProtocolDataHolder& holder, ITcpTransportConnection& connection, PacketCommand command,
                          const uint8_t* data, uint32_t size);

  std::array<OnReadDelegate, static_cast<size_t>(PacketCommand::kCommandsCount)> on_read_delegates_;
};

// What a client accepts of a server beyond the handshake's rules.
struct ClientSessionPolicy {
  // A server that asks for no encryption is refused unless this is set; its identity is proven either way.
  bool plain_session_allowed = false;
};

// The client side of the handshake: service id and public key out; session key in (its signature proven
// against the trusted server key); login and salted, iterated password digest out; ready in; then data.
class ProtocolHandlerClient final : public ProtocolHandlerBase {
 public:
  explicit ProtocolHandlerClient(ClientSessionPolicy policy = {});

  // Sends the service id. False (logged) when it cannot be sent; the state is then 0.
  bool Init(IProtocolDataHolder& holder, ITcpTransportConnection& connection) override;

 private:
  bool SendServiceId(IProtocolDataHolder& holder, ITcpTransportConnection& connection);
  bool OnSessionKeyRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const uint8_t* data,
                        uint32_t size);
  bool ProcessSessionKeyData(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const uint8_t* data,
                             uint32_t data_size);
  bool SendLogin(IProtocolDataHolder& holder, ITcpTransportConnection& connection);
  bool OnSaltRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const uint8_t* data,
                  uint32_t size);
  bool ProcessSaltData(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const uint8_t* data,
                       uint32_t data_size, std::string& salt, uint32_t& number_of_hashes);
  bool SendPassword(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const std::string& salt,
                    uint32_t number_of_hashes);
  bool OnReadyRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const uint8_t* data,
                   uint32_t size);
  bool OnDataRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const uint8_t* data,
                  uint32_t size);
  bool OnHeartbeatRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection, const uint8_t* data,
                       uint32_t size);

  ClientSessionPolicy policy_;
};

}  // namespace oxel::sockets
