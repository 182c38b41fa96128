#pragma once

// The incremental frame reader of the configuration server link: cuts the received byte stream into
// frames (see frame.h) and hands each body to the operation registered for the frame's message type.
// Thread safety: none; the owner serialises every call (the configuration API handler's mutex).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "oxel/config_api/frame.h"

namespace oxel::protobuf {

class IMessageParser {
 public:
  // What an operation receives for one frame. `data` points into the parser's body buffer and is
  // valid only during the call; it may be null when `data_len` is 0.
  struct HandlerData {
    const uint8_t* data = nullptr;
    size_t data_len = 0;         // the header's body_size
    uint64_t request_id = 0;     // the header's request_id
    bool omit_configuration = false;  // the header's omit_configuration; false when absent
  };
  // Returns true when it handled the frame.
  using Handler = std::function<bool(const HandlerData& data)>;

  virtual ~IMessageParser() = default;

  // Back to the start of a frame, for a new connection. Buffers and registrations stay. Also ends the
  // framing-error state.
  virtual void Reset() = 0;
  // Expected header token; while non-empty, a frame whose header carries another token is a framing error.
  virtual void SetToken(const std::string& token) = 0;
  // Refuses an empty handler ("checks failed ['!handler']") and a second handler for the same type
  // ("handler is already registered for message type %d"); the first one stays.
  virtual bool RegisterHandler(int32_t message_type, Handler handler) = 0;
  // Consumes all of `data`, dispatching every frame completed on the way, in order. False when `data`
  // is empty, when a frame found no handler or its handler returned false (the stream stays in step
  // and the next frames are still dispatched), and on a framing error.
  virtual bool OnDataReceived(const void* data, size_t data_len) = 0;
  // True from a framing error (a prefix or header that does not parse, a zero or too large header size,
  // a too large body size, a wrong token) until Reset. Frame boundaries are lost then: every byte
  // received is dropped, so the owner must close the connection and start a new one (which calls Reset).
  virtual bool HasFramingError() const = 0;
};

std::shared_ptr<IMessageParser> CreateMessageParser(const FrameLimits& limits = {});

}  // namespace oxel::protobuf
