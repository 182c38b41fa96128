/*
 * Turns payloads into numbered packets, compressed and encrypted on request, and sends them
 * through a raw channel in batches. A packet is built in one of two buffers, with the payload
 * behind room for the header; a transform writes to the other buffer and flips current_. One mutex
 * covers building, numbering and queueing, so packets queue in sequence order. It is released
 * while a batch is being sent, and what other threads queue meanwhile goes out with the sending
 * thread's next batch.
 */
#include "oxel/transport/packet_writer.h"

#include <lz4.h>

#include <cstring>

#include "oxel/core/logger.h"
#include "oxel/transport/compression.h"
#include "oxel/transport/crc32.h"
#include "oxel/transport/path_stages.h"

namespace oxel::sockets {
namespace {

// What the two batch buffers hold before they grow: many small packets.
constexpr size_t kBatchCapacity = 64 * 1024;

}  // namespace

PacketWriter::PacketWriter(secure::Encryption& encryptor) : encryptor_(encryptor) {
  // Not zeroed: every byte sent is written first (the header's reserved field included), and pages
  // of a large buffer that no packet reaches are never touched.
  buffers_[0] = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  buffers_[1] = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  queued_.reserve(kBatchCapacity);
  sending_.reserve(kBatchCapacity);
}

PacketWriter::~PacketWriter() = default;

void PacketWriter::Reset() {
  std::unique_lock lock(mutex_);
  ++waiting_for_sent_;
  // Waits until the running send has finished, so that no batch with old numbers follows the
  // restart. The sending thread itself is let through, as it would otherwise wait for itself.
  sent_.wait(lock, [this] { return !is_sending_ || sender_ == std::this_thread::get_id(); });
  --waiting_for_sent_;
  // When no send is running the queue is already empty; this drops packets if the sending thread
  // calls Reset from within its send.
  queued_.clear();
  next_sequence_number_ = 1;
}

bool PacketWriter::Write(IRawChannel& sink, bool encrypt, bool compress, PacketCommand cmd, const void* data,
                         size_t buffer_size) {
  if (OXEL_CHECK_FAILED(cmd == PacketCommand::kInvalid || cmd >= PacketCommand::kCommandsCount)) return false;
  EarlyCompression early;
  // Small payloads are compressed before the lock is taken, so other writers need not wait for it.
  if (compress && data != nullptr && buffer_size > 1 && buffer_size <= EarlyCompression::kMaxPayload) {
    CompressEarly(data, buffer_size, early);
  }
  std::unique_lock lock(mutex_);

  if (data != nullptr) {
    if (OXEL_CHECK_FAILED(!buffer_size || buffer_size > kMaxDataSize)) return false;
    std::memcpy(Payload(current_), data, buffer_size);
    byte_count_ = buffer_size;
  } else {
    if (OXEL_CHECK_FAILED(buffer_size > 0)) return false;
    byte_count_ = 0;
  }

  uint32_t flags = 0;
  if (compress && byte_count_ > 1) {
    const size_t before = byte_count_;
    if (!(early.ran ? TakeCompressed(early.size, early.bytes) : Compress())) {
      OXEL_LOG_ERROR("Compress() failed");
      return false;
    }
    // The size tells whether the compressed form was taken: 1000 bytes squeezed to 400 set the
    // flag, while a result of 1005 is dropped and the flag stays clear.
    if (byte_count_ != before) flags |= kPacketCompressed;
  }
  // The session key packet goes out unencrypted even when encryption is asked for.
  const bool encrypted = encrypt && cmd != PacketCommand::kSessionKey;
  if (encrypted && byte_count_ > 0 && !Encrypt()) {
    OXEL_LOG_ERROR("Encrypt() failed");
    return false;
  }
  if (encrypted) flags |= kPacketEncrypted;

  uint8_t* packet = buffers_[current_].get();
  PacketHeader header{};
  // Taken after the transforms have succeeded, so a failed Write leaves no gap in the numbering
  // that the reader checks.
  header.sequence_number = next_sequence_number_;
  header.data_size = static_cast<uint32_t>(byte_count_);
  // Computed over the final bytes, after encryption, because the reader checks it before
  // decrypting.
  header.crc = byte_count_ > 0 ? secure::crc32(Payload(current_), byte_count_) : 0;
  header.command = cmd;
  header.header_version = PacketHeader::kCurrentVersion;
  header.flags = flags;
  header.reserved = 0;
  std::memcpy(packet, &header, sizeof(header));
  if (++next_sequence_number_ == 0) next_sequence_number_ = 1;

  if (cmd == PacketCommand::kData) metatrader::MarkPathStage(metatrader::PathStage::kOrderFramed);
  const bool handed = Hand(sink, lock, packet, byte_count_ + sizeof(PacketHeader));
  // Once this packet is on its way, the next one's cipher set-up is done here rather than on its path.
  if (encrypted) encryptor_.PrepareNextMessage();
  return handed;
}

// Called with the lock held and returns with it held. True from a thread that found a send running
// means queued, not sent.
bool PacketWriter::Hand(IRawChannel& sink, std::unique_lock<std::recursive_mutex>& lock, const uint8_t* packet,
                        size_t size) {
  // Copied, because the next Write may reuse the packet's buffer while the lock is released.
  queued_.insert(queued_.end(), packet, packet + size);
  if (is_sending_) return true;  // the sending thread takes it with its next batch
  is_sending_ = true;
  sender_ = std::this_thread::get_id();
  bool own_sent = true;
  for (bool own = true; !queued_.empty(); own = false) {
    // Swapping keeps the capacity of both vectors. While the lock is open sending_ belongs to the
    // sending thread, and is_sending_ keeps others from starting a second send.
    sending_.swap(queued_);
    lock.unlock();
    const bool sent = sink.Send(sending_.data(), sending_.size());
    sending_.clear();
    // Held from the queue test through to clearing is_sending_, so no packet can slip in between
    // and be left behind.
    lock.lock();
    // The first batch holds just this caller's packet, so its result is the one returned.
    if (own) own_sent = sent;
  }
  is_sending_ = false;
  sender_ = {};
  // A notification takes the condition's own lock: paid only when a Reset waits.
  if (waiting_for_sent_ > 0) sent_.notify_all();
  return own_sent;
}

void PacketWriter::CompressEarly(const void* data, size_t size, EarlyCompression& early) {
  // The fixed array must take LZ4's worst case plus the stored size, for the largest payload
  // allowed here.
  static_assert(sizeof(early.bytes) >=
                LZ4_COMPRESSBOUND(EarlyCompression::kMaxPayload) + sizeof(Compression::decompressed_data_size_t));
  early.ran = true;
  early.size = Compression::Compress(data, size, early.bytes, GetCompressionResultBufferSize(size));
}

bool PacketWriter::Compress() {
  const size_t max_compressed_data_size = GetCompressionResultBufferSize(byte_count_);
  if (OXEL_CHECK_FAILED(max_compressed_data_size > kBufferSize - sizeof(PacketHeader))) return false;
  uint8_t* const spare = Payload(1 - current_);
  return TakeCompressed(Compression::Compress(Payload(current_), byte_count_, spare, max_compressed_data_size),
                        spare);
}

// Leaves the payload as it is (not a failure) when LZ4 could not make it smaller.
bool PacketWriter::TakeCompressed(size_t result, const uint8_t* block) {
  // Zero is LZ4's sign of failure, so it must not pass as a smaller result.
  if (result != 0 && result >= byte_count_) return true;
  if (result == 0 || result > kBufferSize - sizeof(PacketHeader)) {
    log::Log(log::Severity::kError,
             "checks failed ['byte_count_ == 0 || byte_count_ > kBufferSize - sizeof(PacketHeader)']");
    return false;
  }
  const int spare = 1 - current_;
  // A block from Compress already lies in the spare buffer; one compressed early has to be copied
  // there.
  if (block != Payload(spare)) std::memcpy(Payload(spare), block, result);
  byte_count_ = result;
  current_ = spare;
  return true;
}

bool PacketWriter::Encrypt() {
  if (OXEL_CHECK_FAILED(!byte_count_)) return false;
  if (OXEL_CHECK_FAILED(!encryptor_.IsInitialised())) return false;
  // Leaves 32 bytes for what encryption adds: a 100-byte payload gets room for 132, which must fit
  // behind the header.
  const size_t encrypted_data_size = byte_count_ + 32;
  if (OXEL_CHECK_FAILED(!encrypted_data_size || encrypted_data_size > kBufferSize - sizeof(PacketHeader))) return false;
  const int spare = 1 - current_;
  size_t length = encrypted_data_size;
  if (!encryptor_.Encrypt(Payload(current_), byte_count_, Payload(spare), length)) {
    OXEL_LOG_ERROR("Encrypt() failed");
    return false;
  }
  // length now holds the size actually produced, which becomes the data size in the header.
  byte_count_ = length;
  current_ = spare;
  return true;
}

}  // namespace oxel::sockets
