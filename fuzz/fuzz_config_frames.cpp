// Feeds arbitrary bytes, as the configuration server's side of the link, to the frame parser: the first
// byte sets the size of the reads (1 to 256 bytes), the rest is the stream. Every frame's body is read
// as the message its type names. Checks that every dispatched frame, written again by the frame writer,
// reads back as the same frame, and that every body that parses writes out and reads back the same.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_support.h"
#include "oxel/config_api/message_parser.h"
#include "oxel/config_api_msgs/mt_gateway.pb.h"

namespace {

using namespace api::mt_gateway;
using oxel::protobuf::IMessageParser;

// Small enough that a claimed size near the limit costs little per input; the bound path is the same.
constexpr oxel::protobuf::FrameLimits kLimits{.max_header_size = 4096, .max_body_size = 1 << 20};

template <typename Message>
void ParseAs(const IMessageParser::HandlerData& data) {
  Message message;
  if (!message.ParseFromArray(data.data, static_cast<int>(data.data_len))) return;
  const std::string bytes = message.SerializeAsString();
  Message again;
  if (!again.ParseFromString(bytes) || again.SerializeAsString() != bytes) __builtin_trap();
}

using BodyReader = void (*)(const IMessageParser::HandlerData&);

// The body message of every type; null for the types without a body.
constexpr BodyReader kBodies[] = {
    nullptr, nullptr, nullptr,
    ParseAs<SetSenderIdResponse>, ParseAs<SetSenderIdResponseAck>,
    ParseAs<ConfigurationRequest>, ParseAs<ConfigurationResponse>,
    ParseAs<AddOrUpdateMatchingEngineRequest>, ParseAs<AddOrUpdateMatchingEngineResponse>,
    ParseAs<RemoveMatchingEngineRequest>, ParseAs<RemoveMatchingEngineResponse>,
    ParseAs<AddOrUpdateSymbolParameterRequest>, ParseAs<AddOrUpdateSymbolParameterResponse>,
    ParseAs<RemoveSymbolParameterRequest>, ParseAs<RemoveSymbolParameterResponse>,
    ParseAs<SetVerbosityRequest>, ParseAs<SetVerbosityResponse>,
    ParseAs<AddOrUpdateParameterRequest>, ParseAs<AddOrUpdateParameterResponse>,
    ParseAs<RemoveParameterRequest>, ParseAs<RemoveParameterResponse>,
    nullptr,
    ParseAs<AddOrUpdateHedgingMultiplierColourRequest>, ParseAs<AddOrUpdateHedgingMultiplierColourResponse>,
    ParseAs<DeleteHedgingMultiplierColourRequest>, ParseAs<DeleteHedgingMultiplierColourResponse>,
    ParseAs<AddHedgingMultiplierConfigRequest>, ParseAs<AddHedgingMultiplierConfigResponse>,
    ParseAs<DeleteHedgingMultiplierConfigRequest>, ParseAs<DeleteHedgingMultiplierConfigResponse>,
    ParseAs<SetStpEndpointRequest>, ParseAs<SetStpEndpointResponse>,
    ParseAs<ClearConfigurationRequest>, ParseAs<ClearConfigurationResponse>,
    ParseAs<SetMt4SymbolSwapsRequest>, ParseAs<SetMt4SymbolSwapsResponse>,
    ParseAs<GetMt4SymbolsRequest>, ParseAs<GetMt4SymbolsResponse>,
    ParseAs<GetMt4GroupRequest>, ParseAs<GetMt4GroupsResponse>,
    ParseAs<SetMt4SecurityGroupMarkupsRequest>, ParseAs<SetMt4SecurityGroupMarkupsResponse>,
    ParseAs<SetMt4GroupMarginRequest>, ParseAs<SetMt4GroupMarginResponse>,
    ParseAs<GetConfigFileRequest>, ParseAs<GetConfigFileResponse>,
    ParseAs<AddOrUpdateHedgingMultiplierPerLoginRequest>, ParseAs<AddOrUpdateHedgingMultiplierPerLoginResponse>,
    ParseAs<DeleteHedgingMultiplierPerLoginRequest>, ParseAs<DeleteHedgingMultiplierPerLoginResponse>,
    ParseAs<AddOrUpdateFloatingLeverageRule>, ParseAs<AddOrUpdateFloatingLeverageRuleResponse>,
    ParseAs<DeleteFloatingLeverageRule>, ParseAs<DeleteFloatingLeverageRuleResponse>,
    ParseAs<AddFloatingLeverageSymbolGroupRequest>, ParseAs<AddFloatingLeverageSymbolGroupResponse>,
    ParseAs<DeleteFloatingLeverageSymbolGroupRequest>, ParseAs<DeleteFloatingLeverageSymbolGroupResponse>,
    ParseAs<SetMt5CoverageConfigurationRequest>, ParseAs<SetMt5CoverageConfigurationResponse>,
    ParseAs<GetMt5CoverageConfigurationRequest>, ParseAs<GetMt5CoverageConfigurationResponse>,
    ParseAs<SetMt4ContestStopoutConfigurationRequest>, ParseAs<SetMt4ContestStopoutConfigurationResponse>,
    ParseAs<GetMt4ContestStopoutConfigurationRequest>, ParseAs<GetMt4ContestStopoutConfigurationResponse>,
    ParseAs<SetMt4ContestStopoutMonitoringRequest>, ParseAs<SetMt4ContestStopoutMonitoringResponse>,
    ParseAs<ForceUpdateFloatingLeverageRuleRequest>, ParseAs<ForceUpdateFloatingLeverageRuleResponse>,
    ParseAs<GetConnectedClientsRequest>, ParseAs<GetConnectedClientsResponse>,
};
static_assert(std::size(kBodies) == MessageType_ARRAYSIZE);

struct Frame {
  int32_t type = 0;
  uint64_t request_id = 0;
  std::string body;
  bool omit_configuration = false;
  bool operator==(const Frame&) const = default;
};

// A parser that records the frame it dispatches last, for the writer check.
class RecordingParser {
 public:
  RecordingParser() : parser_(oxel::protobuf::CreateMessageParser(kLimits)) {
    for (int32_t type = 0; type < MessageType_ARRAYSIZE; ++type) {
      parser_->RegisterHandler(type, [this, type](const IMessageParser::HandlerData& data) {
        last_ = {type, data.request_id, std::string(reinterpret_cast<const char*>(data.data), data.data_len),
                 data.omit_configuration};
        ++count_;
        return on_frame_ ? on_frame_(data) : true;
      });
    }
  }
  IMessageParser& parser() { return *parser_; }
  const Frame& last() const { return last_; }
  int count() const { return count_; }
  std::function<bool(const IMessageParser::HandlerData&)> on_frame_;

 private:
  std::shared_ptr<IMessageParser> parser_;
  Frame last_;
  int count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a text field is expected here
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const size_t read_size = size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  RecordingParser echo;
  RecordingParser reader;
  reader.on_frame_ = [&](const IMessageParser::HandlerData& frame) {
    const auto type = reader.last().type;
    if (kBodies[type]) kBodies[type](frame);
    // What the writer makes of the frame reads back as the same frame.
    oxel::protobuf::FrameHeaderFields fields;
    fields.message_type = type;
    fields.request_id = frame.request_id;
    if (frame.omit_configuration) fields.omit_configuration = true;
    std::string written;
    const std::string_view body(reinterpret_cast<const char*>(frame.data), frame.data_len);
    if (!oxel::protobuf::AppendFrame(fields, body, written, kLimits)) {
      // Only a header with every field at its default has no frame.
      if (type != 0 || frame.request_id != 0 || frame.data_len != 0 || frame.omit_configuration) __builtin_trap();
      return type % 3 != 0;
    }
    const int before = echo.count();
    echo.parser().OnDataReceived(written.data(), written.size());
    if (echo.count() != before + 1 || !(echo.last() == reader.last())) __builtin_trap();
    return type % 3 != 0;  // some handlers report failure
  };

  for (size_t at = 0; at < stream.size(); at += read_size) {
    const std::string_view chunk = stream.substr(at, read_size);
    reader.parser().OnDataReceived(chunk.data(), chunk.size());
    if (reader.parser().HasFramingError()) reader.parser().Reset();
  }
  return 0;
}
