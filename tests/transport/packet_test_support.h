#pragma once

// What the packet and handshake tests share: a channel that records what it is given, and packet bytes
// assembled field by field from the layout table.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "oxel/peers/engine_transport_peer.h"
#include "oxel/transport/packet.h"

namespace oxel::sockets::transport_testing {

class RecordingChannel final : public IRawChannel {
 public:
  bool Send(const void* bytes, size_t count) override {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    packets.emplace_back(begin, begin + count);
    return accept;
  }
  void Disconnect() override { ++disconnects; }
  std::string GetRemoteEndpoint() const override { return "10.0.0.2:7001"; }
  std::string GetLocalEndpoint() const override { return "10.0.0.1:50000"; }

  std::vector<std::vector<uint8_t>> packets;
  bool accept = true;
  int disconnects = 0;
};

inline void PutLe(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Header fields in table order, then the payload; the crc is the reference rule's unless given.
inline std::vector<uint8_t> HandMadePacket(uint64_t sequence_number, uint32_t command, uint32_t flags,
                                           const std::vector<uint8_t>& payload, uint32_t header_version = 1,
                                           int64_t crc = -1) {
  std::vector<uint8_t> out;
  PutLe(out, sequence_number, 8);
  PutLe(out, payload.size(), 4);
  const uint32_t actual_crc = payload.empty() ? 0 : peers::ReferenceCrc32(payload.data(), payload.size());
  PutLe(out, crc >= 0 ? static_cast<uint32_t>(crc) : actual_crc, 4);
  PutLe(out, command, 4);
  PutLe(out, header_version, 4);
  PutLe(out, flags, 4);
  PutLe(out, 0, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace oxel::sockets::transport_testing
