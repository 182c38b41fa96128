#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "oxel/config_api/message_parser.h"
#include "oxel/config_api_msgs/header.pb.h"

namespace oxel::protobuf {

// The parser behind CreateMessageParser: a state machine over the three parts of a frame, copying each
// byte once into its own buffers. The header and body buffers grow only when a part is larger than
// their capacity (the body buffer with kBodyHeadroom to spare) and are reused otherwise, so a stream
// of frames that fit allocates nothing.
class MessageParser final : public IMessageParser {
 public:
  enum class State : int32_t { kHeaderSize = 0, kHeader = 1, kBody = 2, kFramingError = 3 };

  static constexpr size_t kBodyHeadroom = 16384;

  explicit MessageParser(const FrameLimits& limits = {});

  void Reset() override;
  void SetToken(const std::string& token) override;
  bool RegisterHandler(int32_t message_type, Handler handler) override;
  bool OnDataReceived(const void* data, size_t data_len) override;
  bool HasFramingError() const override { return state_ == State::kFramingError; }

  State state() const { return state_; }
  size_t header_buffer_capacity() const { return header_buffer_capacity_; }
  size_t body_buffer_capacity() const { return body_buffer_capacity_; }

 private:
  enum class Step { kContinue, kUnhandled, kFramingError };

  // Each step takes bytes from the front of `data`/`data_len`.
  Step ReadHeaderSize(const uint8_t*& data, size_t& data_len);
  Step ReadHeader(const uint8_t*& data, size_t& data_len);
  Step ReadBody(const uint8_t*& data, size_t& data_len);
  // Copies up to `missing_` bytes to `destination`; true when the part is complete.
  bool Take(uint8_t* destination, const uint8_t*& data, size_t& data_len);
  Step Dispatch(const uint8_t* body, size_t body_size);
  void StartNextFrame();
  void EnterFramingError();

  const FrameLimits limits_;
  State state_ = State::kHeaderSize;
  std::unordered_map<int32_t, Handler> handlers_;
  std::array<uint8_t, kFramePrefixSize> header_size_buffer_{};
  std::unique_ptr<uint8_t[]> header_buffer_;
  size_t header_buffer_capacity_ = 0;
  std::unique_ptr<uint8_t[]> body_buffer_;
  size_t body_buffer_capacity_ = 0;
  uint8_t* body_buffer_ptr_ = nullptr;
  size_t missing_ = kFramePrefixSize;
  ::protobuf::HeaderSize header_size_message_;
  ::protobuf::Header header_message_;
  std::string token_;
  bool check_token_ = true;
};

}  // namespace oxel::protobuf
