#pragma once

#include <cstddef>
#include <cstdint>

namespace oxel::transport {

// The highest service id a transport client may ask for in its handshake.
inline constexpr uint32_t kMaxServiceId = 1023;
// The service id of a connection whose service is not set yet.
inline constexpr uint32_t kInvalidServiceId = 1024;
// A login and a password must be shorter than these (the login travels in a 32-byte field with its zero).
inline constexpr size_t kMaxLoginSize = 32;
inline constexpr size_t kPasswordMaxLength = 32;
// The session key and the session salt of the handshake.
inline constexpr size_t kSessionKeySize = 16;
// The handshake's protocol version, sent with the service id.
inline constexpr uint32_t kProtocolVersion = 100;
// The most SHA-256 rounds of the password digest a client computes for a server: more would hold its
// network thread for seconds.
inline constexpr uint32_t kMaxNumberOfHashes = 1000000;

}  // namespace oxel::transport
