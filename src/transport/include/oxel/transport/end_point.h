#pragma once

// The side of a transport connection that sends: what the protocols above the transport rely on.

#include <cstddef>

namespace oxel::transport {

// The largest payload of one send, in bytes.
inline constexpr size_t kMaxDataSize = 1048576;

// One connection of a transport client or server, as seen by a protocol that sends through it.
// A payload handed to Send reaches the peer whole, as one unit of the same bytes and length.
class IEndPoint {
 public:
  virtual ~IEndPoint() = default;
  // Hands `length` bytes to the connection for sending. True when the bytes were taken; false when
  // they cannot be sent. The meaning of `flag` belongs to the transport.
  virtual bool Send(const void* data, size_t length, bool flag) = 0;
};

}  // namespace oxel::transport
