/*
 * Cuts a byte stream into packets, checks each one, undoes encryption and compression, and passes
 * the payload to a callback. Header and body are read in turn by one state machine: missing_ says
 * how many bytes are still needed and destination_ where they go, so a packet may be split at any
 * point. Two buffers take turns, with each transform reading body_ and writing to the spare one.
 * Once OnBytesRead has returned false, Reset must come before further bytes.
 */
#include "oxel/transport/packet_reader.h"

#include <cinttypes>
#include <cstring>

#include "oxel/core/logger.h"
#include "oxel/transport/compression.h"
#include "oxel/transport/crc32.h"

namespace oxel::sockets {

PacketReader::PacketReader(secure::Encryption& decryptor) : decryptor_(decryptor) {
  // Only bytes received are ever read back, so the buffers need no zeroing.
  buffers_[0] = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  buffers_[1] = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  StartHeader();
}

PacketReader::~PacketReader() = default;

// While body_ points into the caller's read buffer, neither buffer is in use and the first one is
// returned. A body collected in the first buffer is thus decrypted into the second and
// decompressed back into the first.
uint8_t* PacketReader::SpareBuffer() {
  return body_ == buffers_[0].get() ? buffers_[1].get() : buffers_[0].get();
}

void PacketReader::StartHeader() {
  packet_header_ = PacketHeader{};
  reading_header_ = true;
  missing_ = sizeof(PacketHeader);
  destination_ = reinterpret_cast<uint8_t*>(&packet_header_);
  arrived_ = 0;
}

// Numbering starts again at 1, so the writer at the other end has to restart its own as well.
void PacketReader::Reset() {
  expected_sequence_number_ = 1;
  StartHeader();
}

bool PacketReader::OnBytesRead(const void* buffer, size_t buffer_size,
                               const OnPacketReadCallback& on_packet_read_callback) {
  if (OXEL_CHECK_FAILED(!buffer || !buffer_size)) return false;
  if (OXEL_CHECK_FAILED(!on_packet_read_callback)) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (buffer_size > 0) {
    const size_t consumed = ProcessBytesForCurrentObject(bytes, buffer_size, on_packet_read_callback);
    // Zero means failure. A successful step takes at least one byte, because missing_ is above
    // zero whenever a header or body is awaited, so the loop ends.
    if (consumed == 0) return false;
    bytes += consumed;
    buffer_size -= consumed;
  }
  return true;
}

size_t PacketReader::ProcessBytesForCurrentObject(const uint8_t* buffer, size_t buffer_size,
                                                  const OnPacketReadCallback& on_packet_read_callback) {
  // A body that arrives whole in one read is worked on where it lies, without a copy.
  if (!reading_header_ && arrived_ == 0 && buffer_size >= missing_) {
    // Saved first, because a processed packet starts the next header and overwrites missing_.
    const size_t count = missing_;
    body_ = buffer;
    missing_ = 0;
    return ProcessPacketBodyRead(on_packet_read_callback) ? count : 0;
  }
  // A 100-byte body arriving as 30 and then 70 bytes is copied in two steps: the first leaves
  // missing_ at 70, the second brings it to 0 and starts the processing.
  const size_t count = missing_ < buffer_size ? missing_ : buffer_size;
  std::memcpy(destination_ + arrived_, buffer, count);
  arrived_ += count;
  missing_ -= count;
  if (missing_ > 0) return count;
  const bool processed =
      reading_header_ ? ProcessPacketHeaderRead(on_packet_read_callback) : ProcessPacketBodyRead(on_packet_read_callback);
  return processed ? count : 0;
}

bool PacketReader::ValidateSequenceNumber() {
  if (packet_header_.sequence_number != expected_sequence_number_) {
    // Right after a reset the first packet may be a stale one of the previous connection: refused, but
    // not worth a line.
    if (expected_sequence_number_ != 1) {
      OXEL_LOG_ERROR("Packet sequence number %" PRIu64 " is not valid (expected %" PRIu64 ")",
                     packet_header_.sequence_number, expected_sequence_number_);
    }
    return false;
  }
  // Zero is skipped on wrap-around, just as the writer does, so both sides stay in step.
  if (++expected_sequence_number_ == 0) expected_sequence_number_ = 1;
  return true;
}

bool PacketReader::ProcessPacketHeaderRead(const OnPacketReadCallback& on_packet_read_callback) {
  if (!ValidateSequenceNumber()) return false;
  if (OXEL_CHECK_FAILED(packet_header_.command <= PacketCommand::kInvalid ||
                        packet_header_.command >= PacketCommand::kCommandsCount)) {
    return false;
  }
  if (OXEL_CHECK_FAILED(packet_header_.header_version != PacketHeader::kCurrentVersion)) return false;
  // This test precedes the encrypted one because the writer sets the encrypted flag on empty
  // packets too. There is no body to wait for, so the callback runs at once with a null payload.
  if (packet_header_.data_size == 0) {
    body_size_ = 0;
    return NotifyPacketReadAndStartNextPacketRead(on_packet_read_callback);
  }
  if ((packet_header_.flags & kPacketEncrypted) != 0) {
    // The size is bounded before body bytes are accepted, since they may be copied into a buffer
    // of fixed size.
    if (OXEL_CHECK_FAILED(static_cast<size_t>(packet_header_.data_size) > kMaxEncryptedDataSize)) return false;
    // An IV with nothing behind it would decrypt to an empty payload that the sender cannot have made.
    if (packet_header_.data_size < kMinEncryptedDataSize) {
      OXEL_LOG_ERROR("Encrypted packet of %u bytes is too short (sequence number = %" PRIu64 ")",
                     packet_header_.data_size, packet_header_.sequence_number);
      return false;
    }
  } else {
    if (OXEL_CHECK_FAILED(static_cast<size_t>(packet_header_.data_size) > kMaxDataSize)) return false;
  }
  reading_header_ = false;
  body_size_ = packet_header_.data_size;
  destination_ = buffers_[0].get();
  body_ = destination_;
  arrived_ = 0;
  missing_ = body_size_;
  return true;
}

bool PacketReader::ProcessPacketBodyRead(const OnPacketReadCallback& on_packet_read_callback) {
  // The order mirrors the writer's in reverse: the CRC covers the bytes as sent, so it is checked
  // first, then decryption, then decompression. The first failure skips the rest, the callback
  // included.
  const bool ok = ValidateCrc() && ((packet_header_.flags & kPacketEncrypted) == 0 || DecryptBody()) &&
                  ((packet_header_.flags & kPacketCompressed) == 0 || DecompressBody()) &&
                  NotifyPacketReadAndStartNextPacketRead(on_packet_read_callback);
  if (!ok) OXEL_LOG_ERROR("ProcessPacketBodyRead() failed");
  return ok;
}

bool PacketReader::ValidateCrc() const {
  if (secure::crc32(body_, body_size_) != packet_header_.crc) {
    OXEL_LOG_ERROR("Packet header CRC is not valid (sequence number = %" PRIu64 ")", packet_header_.sequence_number);
    return false;
  }
  return true;
}

bool PacketReader::DecryptBody() {
  // The output gets 16 bytes more room than the input, so a 100-byte body needs 116, and the sum
  // must fit the spare buffer.
  const size_t decrypted_buffer_size = body_size_ + 16;
  if (OXEL_CHECK_FAILED(!decrypted_buffer_size || decrypted_buffer_size > kBufferSize)) return false;
  uint8_t* spare = SpareBuffer();
  // Goes in as the room available and comes back as the decrypted length.
  size_t length = decrypted_buffer_size;
  if (!decryptor_.Decrypt(body_, body_size_, spare, length) || length == 0) {
    OXEL_LOG_ERROR("Decrypt() failed");
    return false;
  }
  body_ = spare;
  body_size_ = length;
  return true;
}

bool PacketReader::DecompressBody() {
  const size_t decompressed_buffer_size = Compression::GetDecompressionResultBufferSize(body_, body_size_);
  // The size is worked out from the received block, so it is held against the buffer before
  // anything is unpacked.
  if (OXEL_CHECK_FAILED(!decompressed_buffer_size || decompressed_buffer_size > kBufferSize)) return false;
  uint8_t* spare = SpareBuffer();
  const size_t actual_decompressed_size = Compression::Decompress(body_, body_size_, spare, decompressed_buffer_size);
  if (OXEL_CHECK_FAILED(!actual_decompressed_size || actual_decompressed_size > decompressed_buffer_size)) return false;
  body_ = spare;
  body_size_ = actual_decompressed_size;
  return true;
}

bool PacketReader::NotifyPacketReadAndStartNextPacketRead(const OnPacketReadCallback& on_packet_read_callback) {
  if (OXEL_CHECK_FAILED(!on_packet_read_callback)) return false;
  if (OXEL_CHECK_FAILED(packet_header_.command == PacketCommand::kInvalid ||
                        packet_header_.command >= PacketCommand::kCommandsCount)) {
    return false;
  }
  // The payload lies in a buffer that later packets reuse, or in the caller's read buffer, so the
  // callback must copy what it wants to keep.
  const uint8_t* payload = body_size_ > 0 ? body_ : nullptr;
  // The flags are passed as received: they still say encrypted or compressed although the payload
  // is plain by now.
  if (!on_packet_read_callback(packet_header_.command, packet_header_.flags, payload,
                               static_cast<uint32_t>(body_size_))) {
    OXEL_LOG_ERROR("OnPacketRead() failed");
    return false;
  }
  // Done after the callback, since this clears the header whose command and flags were just passed
  // on.
  StartHeader();
  return true;
}

}  // namespace oxel::sockets
