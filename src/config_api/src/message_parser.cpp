/*
 * Cuts the byte stream from the configuration server into frames and hands each body to the
 * handler registered for its message type. A frame is a fixed-size prefix giving the header size,
 * a header giving type, request id, token and body size, and then the body. OnDataReceived runs
 * the reader for the current state until the bytes are used up, and missing_ counts what the
 * current part still lacks, so a part may arrive over several calls. A framing error stops the
 * parser until Reset. Nothing here locks, so callers must serialise their calls.
 */
#include "message_parser_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "oxel/core/logger.h"

namespace oxel::protobuf {

namespace {

// Protobuf parses byte ranges of int size: no part may be longer, whatever the limits say.
FrameLimits Bounded(const FrameLimits& limits) {
  constexpr size_t kIntMax = static_cast<size_t>(std::numeric_limits<int>::max());
  return {.max_header_size = std::min(limits.max_header_size, kIntMax),
          .max_body_size = std::min(limits.max_body_size, kIntMax)};
}

}  // namespace

MessageParser::MessageParser(const FrameLimits& limits) : limits_(Bounded(limits)) {}

// Drops the position in the stream but keeps the handlers, the token and the allocated buffers for
// the next connection. It is the only way out of kFramingError.
void MessageParser::Reset() {
  state_ = State::kHeaderSize;
  body_buffer_ptr_ = nullptr;
  header_size_message_.Clear();
  header_message_.Clear();
  missing_ = kFramePrefixSize;
}

// Takes effect with the next header that is parsed. An empty token turns the comparison off.
void MessageParser::SetToken(const std::string& token) { token_ = token; }

bool MessageParser::RegisterHandler(int32_t message_type, Handler handler) {
  if (OXEL_CHECK_FAILED(!handler)) return false;
  // emplace does not overwrite: on a duplicate type the first handler stays in place and the
  // caller gets false.
  if (!handlers_.emplace(message_type, std::move(handler)).second) {
    OXEL_LOG_ERROR("handler is already registered for message type %d", message_type);
    return false;
  }
  return true;
}

// False does not mean that parsing stopped. If a chunk holds two frames and the first has an
// unknown type, the second is still dispatched and the call returns false.
bool MessageParser::OnDataReceived(const void* data, size_t data_len) {
  if (OXEL_CHECK_FAILED(!data || !data_len)) return false;
  // Out of step since a framing error: there is no frame boundary to find again in this stream.
  if (state_ == State::kFramingError) return false;

  const auto* bytes = static_cast<const uint8_t*>(data);
  bool handled = true;
  // The loop ends because each reader consumes at least one byte: missing_ is above zero whenever
  // a reading state is entered.
  while (data_len > 0) {
    Step step;
    switch (state_) {
      case State::kHeaderSize:
        step = ReadHeaderSize(bytes, data_len);
        break;
      case State::kHeader:
        step = ReadHeader(bytes, data_len);
        break;
      case State::kBody:
        step = ReadBody(bytes, data_len);
        break;
      default:
        OXEL_LOG_ERROR("invalid state: %d", static_cast<int>(state_));
        return false;
    }
    if (step == Step::kFramingError) {
      EnterFramingError();
      return false;
    }
    if (step == Step::kUnhandled) handled = false;
  }
  return handled;
}

// Copies what is available of the current part and advances the caller's pointer and length. With
// missing_ at 10 and 4 bytes given, it copies 4, leaves missing_ at 6 and returns false. The
// caller must pass a destination already moved past the bytes stored earlier.
bool MessageParser::Take(uint8_t* destination, const uint8_t*& data, size_t& data_len) {
  const size_t count = std::min(missing_, data_len);
  std::memcpy(destination, data, count);
  data += count;
  data_len -= count;
  missing_ -= count;
  return missing_ == 0;
}

MessageParser::Step MessageParser::ReadHeaderSize(const uint8_t*& data, size_t& data_len) {
  if (OXEL_CHECK_FAILED(state_ != State::kHeaderSize)) return Step::kFramingError;
  if (OXEL_CHECK_FAILED(!data || !data_len)) return Step::kFramingError;
  // The size of the part minus missing_ is the number of bytes already stored: after 2 bytes of
  // the prefix, writing resumes at offset 2.
  if (!Take(header_size_buffer_.data() + (kFramePrefixSize - missing_), data, data_len)) return Step::kContinue;

  if (!header_size_message_.ParseFromArray(header_size_buffer_.data(), static_cast<int>(kFramePrefixSize))) {
    OXEL_LOG_ERROR("frame size prefix does not parse");
    return Step::kFramingError;
  }
  if (OXEL_CHECK_FAILED(header_size_message_.header_size() == 0)) return Step::kFramingError;
  const size_t header_size = header_size_message_.header_size();
  // Checked before the allocation, so an announced size beyond the limit never reserves memory.
  if (header_size > limits_.max_header_size) {
    OXEL_LOG_ERROR("frame header of %zu bytes exceeds the limit of %zu bytes", header_size, limits_.max_header_size);
    return Step::kFramingError;
  }
  // The buffer only grows. It may be larger than the present header, so parsing goes by
  // header_size and not by the capacity.
  if (!header_buffer_ || header_buffer_capacity_ < header_size) {
    header_buffer_.reset(new uint8_t[header_size]());
    header_buffer_capacity_ = header_size;
  }
  missing_ = header_size;
  state_ = State::kHeader;
  return Step::kContinue;
}

MessageParser::Step MessageParser::ReadHeader(const uint8_t*& data, size_t& data_len) {
  if (OXEL_CHECK_FAILED(state_ != State::kHeader)) return Step::kFramingError;
  if (OXEL_CHECK_FAILED(!header_buffer_)) return Step::kFramingError;
  if (OXEL_CHECK_FAILED(!data || !data_len)) return Step::kFramingError;
  const size_t header_size = header_size_message_.header_size();
  if (!Take(header_buffer_.get() + (header_size - missing_), data, data_len)) return Step::kContinue;

  if (!header_message_.ParseFromArray(header_buffer_.get(), static_cast<int>(header_size))) {
    OXEL_LOG_ERROR("ParseFromArray() failed");
    return Step::kFramingError;
  }
  // A wrong token ends the stream like a framing error, before any of the frame's body is stored
  // or dispatched.
  if (check_token_ && OXEL_CHECK_FAILED(!token_.empty() && header_message_.token() != token_)) {
    return Step::kFramingError;
  }
  const size_t body_size = header_message_.body_size();
  // An empty body has to be dispatched here, since the body state would wait for bytes that belong
  // to the next frame. The pointer passed may be null or show an older body, so handlers must go
  // by the length of 0.
  if (body_size == 0) {
    const Step step = Dispatch(body_buffer_.get(), 0);
    StartNextFrame();
    return step;
  }
  if (body_size > limits_.max_body_size) {
    OXEL_LOG_ERROR("frame body of %zu bytes exceeds the limit of %zu bytes", body_size, limits_.max_body_size);
    return Step::kFramingError;
  }
  if (!body_buffer_ || body_buffer_capacity_ < body_size) {
    // Headroom, so that bodies slightly larger than the largest so far do not each allocate.
    const size_t capacity = body_size + kBodyHeadroom;
    body_buffer_.reset(new uint8_t[capacity]());
    body_buffer_capacity_ = capacity;
  }
  body_buffer_ptr_ = body_buffer_.get();
  missing_ = body_size;
  state_ = State::kBody;
  return Step::kContinue;
}

MessageParser::Step MessageParser::ReadBody(const uint8_t*& data, size_t& data_len) {
  if (OXEL_CHECK_FAILED(state_ != State::kBody)) return Step::kFramingError;
  if (OXEL_CHECK_FAILED(!body_buffer_ptr_)) return Step::kFramingError;
  if (OXEL_CHECK_FAILED(!data || !data_len)) return Step::kFramingError;
  const size_t before = missing_;
  const bool complete = Take(body_buffer_ptr_, data, data_len);
  // Moves the write cursor by what Take consumed: if missing_ fell from 100 to 60, it advances 40
  // bytes.
  body_buffer_ptr_ += before - missing_;
  if (!complete) return Step::kContinue;

  // The handler gets the start of the buffer, not the cursor. The next body reuses that buffer, so
  // the data holds only during the call.
  const Step step = Dispatch(body_buffer_.get(), header_message_.body_size());
  StartNextFrame();
  return step;
}

MessageParser::Step MessageParser::Dispatch(const uint8_t* body, size_t body_size) {
  const int32_t message_type = header_message_.message_type();
  const auto iter = handlers_.find(message_type);
  if (iter == handlers_.end()) {
    log::Log(log::Severity::kError, "received unsupported message type %d from configuration server", message_type);
    return Step::kUnhandled;
  }
  if (OXEL_CHECK_FAILED(!iter->second)) return Step::kUnhandled;
  HandlerData handler_data;
  handler_data.data = body;
  handler_data.data_len = body_size;
  handler_data.request_id = header_message_.request_id();
  handler_data.omit_configuration = header_message_.omit_configuration();
  // A refusing handler is not a framing error: the whole frame has been read, so the next one
  // starts at a known place.
  return iter->second(handler_data) ? Step::kContinue : Step::kUnhandled;
}

// Leaves the parsed prefix and header messages alone, because ParseFromArray clears a message
// before filling it.
void MessageParser::StartNextFrame() {
  state_ = State::kHeaderSize;
  missing_ = kFramePrefixSize;
  body_buffer_ptr_ = nullptr;
}

void MessageParser::EnterFramingError() {
  OXEL_LOG_ERROR("configuration server frames out of step: received data is dropped until the connection is reset");
  state_ = State::kFramingError;
  missing_ = 0;
  body_buffer_ptr_ = nullptr;
}

std::shared_ptr<IMessageParser> CreateMessageParser(const FrameLimits& limits) {
  return std::make_shared<MessageParser>(limits);
}

}  // namespace oxel::protobuf
