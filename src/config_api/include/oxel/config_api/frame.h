#pragma once

// The frames of the configuration server link: a 5-byte `::protobuf::HeaderSize` prefix (byte 0x0D and
// the header's size as a little-endian 32-bit number), a `::protobuf::Header`, and `body_size` bytes of
// the `api.mt_gateway` message that the header's type names. Inside `oxel` the header classes must be
// written `::protobuf::...`: `oxel::protobuf` shadows the generated package.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxel::protobuf {

// Length of the encoded HeaderSize that starts every frame.
inline constexpr size_t kFramePrefixSize = 5;

// Upper bounds of the two lengths a frame announces. A peer's length fields are checked against them
// before anything is allocated, and a larger one is a framing error; the writer refuses to make a
// frame that a reader with the same limits would refuse.
inline constexpr size_t kMaxHeaderSize = 64 * 1024;
inline constexpr size_t kMaxBodySize = 64 * 1024 * 1024;

// A reader takes no part longer than INT_MAX bytes, whatever its limits say.
struct FrameLimits {
  size_t max_header_size = kMaxHeaderSize;
  size_t max_body_size = kMaxBodySize;
};

// The serialized size of a HeaderSize with a non-zero `header_size`: the frame prefix length. Logs
// "checks failed ['size <= 0']" and returns 0 if the encoding ever made it empty.
size_t CalculateHeaderSizeMessageSize();

// What the writer puts into a frame's header besides the body size.
struct FrameHeaderFields {
  int32_t message_type = 0;  // api::mt_gateway::MessageType
  uint64_t sender_id = 0;    // the writer's sender id; 0 while it has none
  uint64_t request_id = 0;   // the id of the request answered, or NewRequestId() for a frame started unasked
  std::string_view token;    // the gateway's token
  // Set only by a requester that wants the answer without the configuration snapshot; the gateway
  // never sets it. When set it is written, also when false.
  std::optional<bool> omit_configuration;
};

// Appends one frame made of `header` and `body` to `frame`, so that the caller can hand the whole
// frame to the connection in one send. Returns false, logged, with `frame` unchanged, when the header
// would serialize to nothing (every field at its default) or a part exceeds `limits`.
bool AppendFrame(const FrameHeaderFields& header, std::string_view body, std::string& frame,
                 const FrameLimits& limits = {});

// A fresh request id for a frame that its writer starts unasked: calendar seconds (low 32 bits) in the
// upper half and the next value of the process-wide id counter in the lower half. Thread safe.
uint64_t NewRequestId();

}  // namespace oxel::protobuf
