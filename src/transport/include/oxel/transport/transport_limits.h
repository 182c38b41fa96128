#pragma once

#include <cstdint>

namespace oxel::transport {

// The highest service id a transport client may ask for in its handshake.
inline constexpr uint32_t kMaxServiceId = 1023;

}  // namespace oxel::transport
