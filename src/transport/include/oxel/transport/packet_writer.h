#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oxel/core/encryption.h"
#include "oxel/core/non_copyable.h"
#include "oxel/transport/packet.h"

namespace oxel::sockets {

// Turns one payload into one packet (compressed, then encrypted, then checksummed) and hands it to a
// raw channel. Works in preallocated buffers: no allocation per packet.
// Thread safety: Write and Reset may be called from any thread; a recursive mutex serialises the
// building of whole packets, so sequence numbers follow the order in which packets reach the channel.
// The session's Encryption object is used for encrypting only under that mutex (see GetMutex). A short
// payload is compressed before the mutex is taken, on the calling thread's stack: each packet's block
// stands alone, so only the encryption, whose chain runs from packet to packet, and the numbering need
// the mutex, and senders on several threads do not wait for each other's compression.
// The channel's Send runs outside the mutex, one thread at a time: a packet built while another
// thread is in Send joins a batch that this thread sends, whole packets back to back in one Send, as
// soon as its own Send returns. Senders on several threads thus never wait for each other's system
// calls, and under load one call carries many packets. Every Write of one writer names the same
// channel.
class PacketWriter : core::NonCopyable {
 public:
  explicit PacketWriter(secure::Encryption& encryptor);
  ~PacketWriter();

  // `data` may be null only with `size` 0 (an empty payload). `encrypt` and `compress` are the session's
  // switches; a kSessionKey payload is never encrypted, a payload of 0 or 1 byte never compressed, and
  // one that does not shrink goes uncompressed. Returns the channel's result, or false (logged) when the
  // packet cannot be built. The sequence number is spent either way. A packet that joins another
  // thread's batch is reported sent (true) once it is queued, as a packet queued in the channel's
  // own write buffer is: if the channel then fails, the connection is going and the packet with it.
  bool Write(IRawChannel& sink, bool encrypt, bool compress, PacketCommand cmd, const void* data, size_t buffer_size);

  // The next packet carries sequence number 1. Waits for a batch on its way to the channel, and drops
  // packets still waiting for one: they belong to the session being reset.
  void Reset();

  // The writer's mutex: held while the session key changes so that no packet is encrypted meanwhile.
  std::recursive_mutex& GetMutex() { return mutex_; }

 private:
  // The payload compressed before the mutex is taken; `ran` false for a payload too long for it.
  struct EarlyCompression {
    static constexpr size_t kMaxPayload = 1024;
    bool ran = false;
    size_t size = 0;  // the compressed payload's length, 0 when the compression failed
    uint8_t bytes[kMaxPayload + kMaxPayload / 255 + 64];
  };
  static void CompressEarly(const void* data, size_t size, EarlyCompression& early);
  // Compresses the current payload under the mutex; false (logged) on failure.
  bool Compress();
  // Makes the compressor's block of the current payload (`result` bytes at `block`) the payload when
  // it is shorter; false (logged) when the compression failed.
  bool TakeCompressed(size_t result, const uint8_t* block);
  bool Encrypt();
  uint8_t* Payload(int index) { return buffers_[index].get() + sizeof(PacketHeader); }
  // Queues the packet just built and, unless another thread is sending, sends the queue until it is
  // empty; the result of the Send that carried this packet.
  bool Hand(IRawChannel& sink, std::unique_lock<std::recursive_mutex>& lock, const uint8_t* packet, size_t size);

  std::recursive_mutex mutex_;
  std::condition_variable_any sent_;  // a sending thread has finished
  int waiting_for_sent_ = 0;          // threads in Reset waiting on sent_: only then is it notified
  // Packets built while a thread sends, in sequence order; and the batch that thread is sending.
  std::vector<uint8_t> queued_;
  std::vector<uint8_t> sending_;  // the sending thread's own
  bool is_sending_ = false;
  std::thread::id sender_;
  secure::Encryption& encryptor_;
  uint64_t next_sequence_number_ = 1;
  std::unique_ptr<uint8_t[]> buffers_[2];
  int current_ = 0;
  size_t byte_count_ = 0;
};

}  // namespace oxel::sockets
