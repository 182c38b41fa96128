#pragma once

// Packets of the remote configuration protocol, declared once here with their exact byte layouts,
// and the one reader and writer of each. Integers are little-endian; records are packed and read by
// copy, so a packet may sit at any address. A packet travels whole as the payload of one transport
// send and is at most transport::kMaxDataSize bytes.
//
//   get configuration   PacketHeader{type 0, count = n} + n bytes of section name (no terminator)
//   configuration       PacketHeader{type 1, version, count = n} + n bytes of compact JSON
//   updates             PacketHeader{type 2, version, count = records} + the records back to back,
//                       each a ParameterChange followed by its path, name and value bytes

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace oxel::configuration {

static_assert(std::endian::native == std::endian::little, "the packets are read and written by copy");

inline constexpr uint32_t kApiVersion = 100;

enum class PacketType : uint32_t {
  kGetConfiguration = 0,      // source to document: the section name asked for ("" for everything)
  kConfiguration = 1,         // document to source: the configuration text
  kConfigurationUpdates = 2,  // document to subscriber: the change records of one commit
};

#pragma pack(push, 1)

struct PacketHeader {
  uint32_t api_version;            // kApiVersion
  PacketType packet_type;          // as the peer sent it: any 32-bit value
  uint64_t configuration_version;  // 0: none
  uint32_t count;                  // payload bytes (types 0 and 1) or change records (type 2)
  uint32_t reserved1;
  uint64_t reserved2;
};

// One change record; its path, name and value bytes follow it in that order.
struct ParameterChange {
  uint32_t operation;     // ConfigurationOperation
  uint32_t type;          // ConfigurationValueType
  uint32_t path_length;   // never 0 in a received record
  uint32_t name_length;   // 0 for array operations
  uint32_t value_length;
};

#pragma pack(pop)

static_assert(sizeof(PacketHeader) == 32);
static_assert(alignof(PacketHeader) == 1);
static_assert(std::is_trivially_copyable_v<PacketHeader>);
static_assert(offsetof(PacketHeader, api_version) == 0);
static_assert(offsetof(PacketHeader, packet_type) == 4);
static_assert(offsetof(PacketHeader, configuration_version) == 8);
static_assert(offsetof(PacketHeader, count) == 16);
static_assert(offsetof(PacketHeader, reserved1) == 20);
static_assert(offsetof(PacketHeader, reserved2) == 24);

static_assert(sizeof(ParameterChange) == 20);
static_assert(alignof(ParameterChange) == 1);
static_assert(std::is_trivially_copyable_v<ParameterChange>);
static_assert(offsetof(ParameterChange, operation) == 0);
static_assert(offsetof(ParameterChange, type) == 4);
static_assert(offsetof(ParameterChange, path_length) == 8);
static_assert(offsetof(ParameterChange, name_length) == 12);
static_assert(offsetof(ParameterChange, value_length) == 16);

// A change record as read from a packet: views into the packet's bytes, valid while they are.
struct ParameterChangeView {
  uint32_t operation = 0;
  uint32_t type = 0;
  std::string_view path;
  std::string_view name;
  std::span<const uint8_t> value;
};

// Copies the header from the first 32 bytes of `packet`. False, with the check line
// "checks failed ['!buffer || buffer_len < sizeof(PacketHeader)']", when there are fewer.
bool ReadPacketHeader(std::span<const uint8_t> packet, PacketHeader& header);
// Writes the 32 bytes of `header` at `out`.
void WritePacketHeader(const PacketHeader& header, uint8_t* out);

// Reads the record at the front of `remaining` and drops it, with its texts and value, from the front.
// False, with a check line and `remaining` untouched, when fewer than 20 bytes are left, when the
// path is empty, or when the texts and value need more bytes than are left.
bool ReadParameterChange(std::span<const uint8_t>& remaining, ParameterChangeView& change);
// Bytes of a record with texts and value of these lengths (computed without overflow).
constexpr uint64_t ParameterChangeSize(uint64_t path_length, uint64_t name_length, uint64_t value_length) {
  return sizeof(ParameterChange) + path_length + name_length + value_length;
}
// Writes `change` as one record at the front of `out`; returns the bytes written, or 0 when the record
// does not fit or one of its lengths does not fit 32 bits (nothing is written then).
size_t WriteParameterChange(const ParameterChangeView& change, std::span<uint8_t> out);

}  // namespace oxel::configuration
