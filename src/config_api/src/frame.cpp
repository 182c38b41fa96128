/*
 * Packs a message into three consecutive parts: a HeaderSize prefix of fixed length, a Header, and
 * the raw body. The prefix gives the length of the header and the header gives the length of the
 * body, so a reader can find each boundary in turn. AppendFrame checks all sizes before it touches
 * the output string, so a rejected frame leaves earlier contents as they were.
 */
#include "oxel/config_api/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "oxel/config_api_msgs/header.pb.h"
#include "oxel/core/logger.h"
#include "oxel/core/timestamped_id.h"

namespace oxel::protobuf {

size_t CalculateHeaderSizeMessageSize() {
  ::protobuf::HeaderSize header_size;
  // A field left at its default may take no bytes on the wire, so a sample value is set before
  // measuring.
  header_size.set_header_size(1);
  const auto size = static_cast<int64_t>(header_size.ByteSizeLong());
  if (OXEL_CHECK_FAILED(size <= 0)) return 0;
  return static_cast<size_t>(size);
}

bool AppendFrame(const FrameHeaderFields& fields, std::string_view body, std::string& frame,
                 const FrameLimits& limits) {
  // body_size is a 32-bit field: a larger body must not wrap into a frame of another length.
  const size_t max_body_size = std::min<size_t>(limits.max_body_size, std::numeric_limits<uint32_t>::max());
  if (body.size() > max_body_size) {
    OXEL_LOG_ERROR("frame body of %zu bytes exceeds the limit of %zu bytes", body.size(), max_body_size);
    return false;
  }
  ::protobuf::Header header;
  header.set_message_type(fields.message_type);
  header.set_sender_id(fields.sender_id);
  header.set_request_id(fields.request_id);
  header.set_body_size(static_cast<uint32_t>(body.size()));
  header.set_token(std::string(fields.token));
  if (fields.omit_configuration) header.set_omit_configuration(*fields.omit_configuration);

  const size_t header_size = header.ByteSizeLong();
  if (OXEL_CHECK_FAILED(header_size == 0)) return false;
  if (header_size > limits.max_header_size) {
    OXEL_LOG_ERROR("frame header of %zu bytes exceeds the limit of %zu bytes", header_size, limits.max_header_size);
    return false;
  }
  ::protobuf::HeaderSize prefix;
  prefix.set_header_size(static_cast<uint32_t>(header_size));
  if (OXEL_CHECK_FAILED(prefix.ByteSizeLong() != kFramePrefixSize)) return false;

  const size_t start = frame.size();
  frame.resize(start + kFramePrefixSize + header_size + body.size());
  auto* out = reinterpret_cast<uint8_t*>(frame.data()) + start;
  // Both serialize calls use the sizes cached by ByteSizeLong() above, so neither message may
  // change in between.
  out = prefix.SerializeWithCachedSizesToArray(out);
  out = header.SerializeWithCachedSizesToArray(out);
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!body.empty()) std::memcpy(out, body.data(), body.size());
  return true;
}

uint64_t NewRequestId() { return core::NewTimestampedId(); }

}  // namespace oxel::protobuf
