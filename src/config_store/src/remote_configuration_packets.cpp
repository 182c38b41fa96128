/*
 * Converts between raw packet bytes and the two structures of the remote configuration protocol: a
 * fixed header, and parameter change records that may follow it. Each record is a ParameterChange
 * struct with three lengths, then the path, name and value bytes back to back without separators.
 * Structs are copied as they lie in memory, so both peers need the same layout and byte order.
 */
#include "oxel/config_store/remote_configuration_packets.h"

#include <cstring>
#include <limits>

#include "oxel/core/logger.h"

namespace oxel::configuration {

// Copies rather than casts, because the packet bytes need not be aligned for PacketHeader. On
// false, header is left untouched; bytes after the header are the caller's to check.
bool ReadPacketHeader(std::span<const uint8_t> packet, PacketHeader& header) {
  const uint8_t* buffer = packet.data();
  const size_t buffer_len = packet.size();
  if (OXEL_CHECK_FAILED(!buffer || buffer_len < sizeof(PacketHeader))) return false;
  std::memcpy(&header, buffer, sizeof(PacketHeader));
  return true;
}

// No length is passed, so out must have room for sizeof(PacketHeader) bytes.
void WritePacketHeader(const PacketHeader& header, uint8_t* out) { std::memcpy(out, &header, sizeof(PacketHeader)); }

// Takes one record off the front of remaining, so repeated calls walk the packet. The views in
// change point into the packet and must not outlive it. On false both arguments are unchanged.
bool ReadParameterChange(std::span<const uint8_t>& remaining, ParameterChangeView& change) {
  size_t remaining_length = remaining.size();
  if (OXEL_CHECK_FAILED(remaining_length < sizeof(ParameterChange))) return false;
  ParameterChange record;
  std::memcpy(&record, remaining.data(), sizeof(record));
  const ParameterChange* param_change = &record;
  if (OXEL_CHECK_FAILED(!param_change->path_length)) return false;
  // 64-bit sum: three 32-bit lengths from the peer cannot wrap it.
  const uint64_t param_change_info_size = uint64_t{record.path_length} + record.name_length + record.value_length;
  remaining_length -= sizeof(ParameterChange);
  if (OXEL_CHECK_FAILED(remaining_length < param_change_info_size)) return false;
  const uint8_t* cursor = remaining.data() + sizeof(ParameterChange);
  change.operation = record.operation;
  change.type = record.type;
  change.path = std::string_view(reinterpret_cast<const char*>(cursor), record.path_length);
  cursor += record.path_length;
  change.name = std::string_view(reinterpret_cast<const char*>(cursor), record.name_length);
  cursor += record.name_length;
  change.value = std::span<const uint8_t>(cursor, record.value_length);
  // Lengths of 3, 2 and 8 move the span on by sizeof(ParameterChange) + 13, to the next record.
  remaining = remaining.subspan(sizeof(ParameterChange) + param_change_info_size);
  return true;
}

size_t WriteParameterChange(const ParameterChangeView& change, std::span<uint8_t> out) {
  constexpr size_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (change.path.size() > kMax32 || change.name.size() > kMax32 || change.value.size() > kMax32) return 0;
  const uint64_t size = ParameterChangeSize(change.path.size(), change.name.size(), change.value.size());
  if (size > out.size()) return 0;
  const ParameterChange record{change.operation, change.type, static_cast<uint32_t>(change.path.size()),
                               static_cast<uint32_t>(change.name.size()), static_cast<uint32_t>(change.value.size())};
  uint8_t* cursor = out.data();
  std::memcpy(cursor, &record, sizeof(record));
  cursor += sizeof(record);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!change.path.empty()) std::memcpy(cursor, change.path.data(), change.path.size());
  cursor += change.path.size();
  if (!change.name.empty()) std::memcpy(cursor, change.name.data(), change.name.size());
  cursor += change.name.size();
  if (!change.value.empty()) std::memcpy(cursor, change.value.data(), change.value.size());
  return static_cast<size_t>(size);
}

}  // namespace oxel::configuration
