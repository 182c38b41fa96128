#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "oxel/core/encryption.h"
#include "oxel/core/non_copyable.h"
#include "oxel/transport/packet.h"

namespace oxel::sockets {

// Turns one payload into one packet (compressed, then encrypted, then checksummed) and hands it to a
// raw channel in a single Send. Works in two preallocated buffers: no allocation per packet.
// Thread safety: Write and Reset may be called from any thread; a recursive mutex serialises whole
// packets, so sequence numbers follow the order in which packets reach the channel. The session's
// Encryption object is used for encrypting only under that mutex (see GetMutex).
class PacketWriter : core::NonCopyable {
 public:
  explicit PacketWriter(secure::Encryption& encryptor);
  ~PacketWriter();

  // `data` may be null only with `size` 0 (an empty payload). `encrypt` and `compress` are the session's
  // switches; a kSessionKey payload is never encrypted, a payload of 0 or 1 byte never compressed, and
  // one that does not shrink goes uncompressed. Returns the channel's result, or false (logged) when the
  // packet cannot be built. The sequence number is spent either way.
  bool Write(IRawChannel& sink, bool encrypt, bool compress, PacketCommand cmd, const void* data, size_t buffer_size);

  // The next packet carries sequence number 1.
  void Reset();

  // The writer's mutex: held while the session key changes so that no packet is encrypted meanwhile.
  std::recursive_mutex& GetMutex() { return mutex_; }

 private:
  bool Compress();
  bool Encrypt();
  uint8_t* Payload(int index) { return buffers_[index].get() + sizeof(PacketHeader); }

  std::recursive_mutex mutex_;
  secure::Encryption& encryptor_;
  uint64_t next_sequence_number_ = 1;
  std::unique_ptr<uint8_t[]> buffers_[2];
  int current_ = 0;
  size_t byte_count_ = 0;
};

}  // namespace oxel::sockets
