#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "oxel/core/encryption.h"
#include "oxel/core/non_copyable.h"
#include "oxel/transport/packet.h"

namespace oxel::sockets {

// Reassembles packets from a received byte stream cut anywhere, checks each header before reading its
// body (sequence, command, version and the length limits), then the checksum, and undoes encryption
// and compression in two preallocated buffers: no allocation per packet.
// Thread safety: one thread at a time (the connection's network thread under the connection's lock).
class PacketReader : core::NonCopyable {
 public:
  // Called once per complete packet with its command, header flags and payload; the payload is null
  // and the size 0 when empty, and valid only during the call. False ends the reading with failure.
  using OnPacketReadCallback =
      std::function<bool(PacketCommand command, uint32_t flags, const uint8_t* payload, uint32_t size)>;

  explicit PacketReader(secure::Encryption& decryptor);
  ~PacketReader();

  // Consumes all of `buffer`. False (logged) on the first failure; the reader must then be reset before
  // it reads again.
  bool OnBytesRead(const void* buffer, size_t buffer_size, const OnPacketReadCallback& on_packet_read_callback);

  // Waits for a header of sequence number 1.
  void Reset();

 private:
  size_t ProcessBytesForCurrentObject(const uint8_t* buffer, size_t buffer_size,
                                      const OnPacketReadCallback& on_packet_read_callback);
  bool ProcessPacketHeaderRead(const OnPacketReadCallback& on_packet_read_callback);
  bool ProcessPacketBodyRead(const OnPacketReadCallback& on_packet_read_callback);
  bool ValidateSequenceNumber();
  bool ValidateCrc() const;
  bool DecryptBody();
  bool DecompressBody();
  bool NotifyPacketReadAndStartNextPacketRead(const OnPacketReadCallback& on_packet_read_callback);
  void StartHeader();
  // The working buffer that does not hold the current body.
  uint8_t* SpareBuffer();

  PacketHeader packet_header_{};
  uint64_t expected_sequence_number_ = 1;
  bool reading_header_ = true;
  size_t missing_ = sizeof(PacketHeader);
  uint8_t* destination_ = nullptr;
  size_t arrived_ = 0;
  std::unique_ptr<uint8_t[]> buffers_[2];
  // The current body: in one of the buffers, or in the caller's buffer while it is being processed.
  const uint8_t* body_ = nullptr;
  size_t body_size_ = 0;
  secure::Encryption& decryptor_;
};

}  // namespace oxel::sockets
