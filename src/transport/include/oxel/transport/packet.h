#pragma once

// The transport packet: a 32-byte header, then the payload. Every multi-byte field is little-endian;
// the structs below are the wire layout on this (little-endian) platform.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "oxel/transport/end_point.h"

namespace oxel::sockets {

static_assert(std::endian::native == std::endian::little, "the packet structs are the little-endian wire layout");

enum class PacketCommand : uint32_t {
  kInvalid = 0,     // never on the wire
  kHeartbeat = 1,   // both ways, empty
  kServiceId = 2,   // client to server, ServiceIdData
  kSessionKey = 3,  // server to client, SessionKeyData, never encrypted
  kLogin = 4,       // client to server, LoginData
  kSalt = 5,        // server to client, SaltData
  kPassword = 6,    // client to server, the 32-byte password digest
  kReady = 7,       // server to client, empty
  kData = 8,        // both ways, one upper-layer message
  kCommandsCount = 9,
};

// Bits of PacketHeader::flags.
inline constexpr uint32_t kPacketEncrypted = 1;
inline constexpr uint32_t kPacketCompressed = 2;

struct PacketHeader {
  static constexpr uint32_t kCurrentVersion = 1;

  uint64_t sequence_number;  // 1, 2, 3, ... per direction; 0 is never used
  uint32_t data_size;        // payload bytes as they travel
  uint32_t crc;              // secure::crc32 of the payload as it travels; 0 for an empty payload
  PacketCommand command;
  uint32_t header_version;
  uint32_t flags;
  uint32_t reserved;  // 0 on send, never read
};
static_assert(sizeof(PacketHeader) == 32);
static_assert(offsetof(PacketHeader, sequence_number) == 0);
static_assert(offsetof(PacketHeader, data_size) == 8);
static_assert(offsetof(PacketHeader, crc) == 12);
static_assert(offsetof(PacketHeader, command) == 16);
static_assert(offsetof(PacketHeader, header_version) == 20);
static_assert(offsetof(PacketHeader, flags) == 24);
static_assert(offsetof(PacketHeader, reserved) == 28);

// The largest payload the writer accepts, and the reader when the payload is not encrypted.
using transport::kMaxDataSize;
// The largest payload the reader accepts when it is encrypted (IV and one block of slack).
inline constexpr size_t kMaxEncryptedDataSize = kMaxDataSize + 32;
// Each working buffer of the writer and the reader.
inline constexpr size_t kBufferSize = 1056784;
// An encrypted payload is the 16-byte IV and the cipher text; one of 16 bytes or less carries nothing.
inline constexpr size_t kMinEncryptedDataSize = 17;

// The byte channel under a transport connection: whole packets go out through Send, one call each.
// Implemented by the connection's raw channel over its TCP client (and by in-memory links in tests).
class IRawChannel {
 public:
  virtual ~IRawChannel() = default;
  // True when the channel took all `count` bytes.
  virtual bool Send(const void* bytes, size_t count) = 0;
  // Asks the channel to close its connection; the close is reported later by the channel's owner.
  virtual void Disconnect() = 0;
  // "ip:port" texts of the two ends.
  virtual std::string GetRemoteEndpoint() const = 0;
  virtual std::string GetLocalEndpoint() const = 0;
};

}  // namespace oxel::sockets
