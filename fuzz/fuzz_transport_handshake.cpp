// The client side of the transport handshake fed with server messages. An engine peer joined in memory
// takes the handshake as far as the first input byte says (silent from the start, after a genuine
// session key, after the salt, or through to ready), then the rest of the input is a script of server
// packets that the peer frames with its own sequence numbers, checksums and session cipher:
//   [command u8][flags u8: bit 0 encrypt, bit 1 compress, bit 2 raw bytes outside any packet]
//   [length u16 little-endian][payload]
// The client must refuse whatever does not fit with a clean close, never crash or hang.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "oxel/peers/transport_link.h"

namespace {

using oxel::peers::EngineTransportPeer;
using oxel::peers::EngineTransportPeerOptions;
using oxel::peers::InMemoryTransportLink;
using oxel::peers::PeerRsaKey;
using oxel::peers::TransportClientSetup;

struct Keys {
  std::shared_ptr<oxel::secure::KeyPair> client;
  std::shared_ptr<PeerRsaKey> server;
  std::shared_ptr<oxel::secure::KeyPair> trusted;
};

const Keys& GetKeys() {
  static const Keys keys = [] {
    Keys made;
    made.client = oxel::secure::KeyPair::GenerateRandom();
    made.server = PeerRsaKey::Generate();
    if (!made.client || !made.server) __builtin_trap();
    made.trusted = oxel::secure::KeyPair::CreateFromPublicKey(made.server->PublicKeyPem());
    return made;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();
  if (size < 2) return 0;
  const Keys& keys = GetKeys();
  TransportClientSetup client;
  client.client_key_pair = keys.client;
  client.trusted_server_key = keys.trusted;
  client.policy.plain_session_allowed = (data[1] & 0x08) != 0;
  EngineTransportPeerOptions engine;
  engine.server_key = keys.server;
  engine.untrusted_key = keys.server;
  engine.number_of_hashes = 3;
  engine.authentication_required = (data[1] & 0x01) == 0;
  engine.encryption_required = (data[1] & 0x02) == 0;
  engine.compression_enabled = (data[1] & 0x04) == 0;
  static constexpr EngineTransportPeer::State kSilentFrom[] = {
      EngineTransportPeer::State::kAwaitServiceId, EngineTransportPeer::State::kAwaitLogin,
      EngineTransportPeer::State::kAwaitPassword, EngineTransportPeer::State::kClosed};
  engine.silent_from_state = static_cast<int>(kSilentFrom[data[0] % 4]);

  // One link per client policy for the whole run: a link holds four packet buffers of a megabyte each,
  // too costly to make per input.
  static InMemoryTransportLink* const links[2] = {
      new InMemoryTransportLink(
          [&] {
            TransportClientSetup refusing = client;
            refusing.policy.plain_session_allowed = false;
            return refusing;
          }(),
          engine),
      new InMemoryTransportLink(
          [&] {
            TransportClientSetup allowing = client;
            allowing.policy.plain_session_allowed = true;
            return allowing;
          }(),
          engine)};
  InMemoryTransportLink& link = *links[client.policy.plain_session_allowed ? 1 : 0];
  link.GetPeer().SetOptions(engine);
  link.Connect();
  EngineTransportPeer& peer = link.GetPeer();
  size_t at = 2;
  while (link.IsConnected() && at + 4 <= size) {
    const uint32_t command = data[at];
    const uint8_t flags = data[at + 1];
    size_t length = static_cast<size_t>(data[at + 2]) | static_cast<size_t>(data[at + 3]) << 8;
    at += 4;
    if (length > size - at) length = size - at;
    std::vector<uint8_t> payload(data + at, data + at + length);
    at += length;
    if (flags & 0x04) {
      if (!payload.empty()) peer.SendRawBytes(payload);
    } else {
      peer.SendCommand(command, std::move(payload), (flags & 0x01) != 0 && peer.IsKeyed(), (flags & 0x02) != 0);
    }
    link.Pump();
  }
  if (link.IsClientReady() && !link.SendFromClient({1, 2, 3})) __builtin_trap();
  return 0;
}
