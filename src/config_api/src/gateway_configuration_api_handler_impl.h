#pragma once

// The configuration API handler behind CreateMt5GatewayConfigurationApiHandler, visible to the tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "oxel/config_api/gateway_configuration_api_handler.h"
#include "oxel/config_api_msgs/mt_gateway.pb.h"
#include "oxel/core/logger.h"
#include "oxel/gateway_config/matching_engine_config.h"

namespace oxel::ecn {
// Told of sender id changes and clears by a handler that has one; no implementation in this system.
class IDataCollectorPublishPort {
 public:
  virtual ~IDataCollectorPublishPort() = default;
  virtual void OnSenderIdChanged(uint64_t sender_id) = 0;
  virtual void OnConfigurationCleared() = 0;
};
}  // namespace oxel::ecn

namespace oxel::floating_leverage {
class IConfiguration;
// Not implemented in this system: a handler without them refuses force updates.
class ITradingAccountCollection {
 public:
  virtual ~ITradingAccountCollection() = default;
};
class IServerApi {
 public:
  virtual ~IServerApi() = default;
};
}  // namespace oxel::floating_leverage

namespace oxel::metatrader {

using ResultCode = api::mt_gateway::ResultCode;
using MessageType = api::mt_gateway::MessageType;

// The recipient checks every addressed request passes: its id is the gateway's non-zero sender id and
// its token the gateway's non-empty token (an exact byte comparison).
// Logs the first failed check.
bool CheckRecipient(uint64_t recipient_id, const std::string& recipient_token, uint64_t sender_id,
                    const std::string& token);

// `list` joined with "," between "[" and "]", cut from its start into pieces of `maximum` characters
// (the last holds the rest). A maximum below 1 is taken as 1.
std::vector<std::string> FormatListForLog(const std::vector<std::string>& list, int64_t maximum);
// `text` cut the same way, without brackets.
std::vector<std::string> CutForLog(const std::string& text, int64_t maximum);
// Writes `prefix` and the first piece on one line and every further piece on a line of its own.
void LogPieces(const std::string& prefix, const std::vector<std::string>& pieces);

// The floating-leverage requests and the floating-leverage part of every snapshot.
class FloatingLeverageConfigurationApiHandler {
 public:
  using BuildCallback = std::function<void(api::mt_gateway::Configuration&)>;
  using SendCallback = std::function<void(MessageType, uint64_t, const std::string&)>;
  using HandlerData = protobuf::IMessageParser::HandlerData;

  FloatingLeverageConfigurationApiHandler(std::shared_ptr<floating_leverage::IConfiguration> configuration,
                                          BuildCallback build, SendCallback send,
                                          std::shared_ptr<floating_leverage::ITradingAccountCollection> accounts,
                                          std::shared_ptr<floating_leverage::IServerApi> server_api);

  bool OnAddOrUpdateFloatingLeverageRule(const HandlerData& data);
  bool OnDeleteFloatingLeverageRule(const HandlerData& data);
  bool OnAddFloatingLeverageSymbolGroup(const HandlerData& data);
  bool OnDeleteFloatingLeverageSymbolGroup(const HandlerData& data);
  bool ForceUpdateFloatingLeverageRule(const HandlerData& data);
  void BuildConfigurationResponse(api::mt_gateway::Configuration& configuration) const;

 private:
  template <typename Request, typename Response>
  bool Run(const HandlerData& data, MessageType answer_type,
           const std::function<ResultCode(const Request&)>& body);
  bool CheckRecipient(uint64_t recipient_id, const std::string& recipient_token) const;

  std::shared_ptr<floating_leverage::IConfiguration> configuration_;
  BuildCallback build_;
  SendCallback send_;
  std::shared_ptr<floating_leverage::ITradingAccountCollection> trading_account_collection_;
  std::shared_ptr<floating_leverage::IServerApi> server_api_;
};

class GatewayConfigurationApiHandler : public IGatewayConfigurationApiHandler {
 public:
  GatewayConfigurationApiHandler(std::shared_ptr<IMatchingEngineCollection> matching_engines,
                                 std::shared_ptr<IConfiguration> configuration,
                                 std::shared_ptr<protobuf::IMessageParser> message_parser,
                                 std::shared_ptr<log::ILoggerManager> logger_manager,
                                 std::shared_ptr<IMtEventPublishPort> mt_event_publish_port,
                                 std::shared_ptr<ecn::IDataCollectorPublishPort> data_collector_publish_port,
                                 std::shared_ptr<IMtGroupNameCollection> mt_group_name_collection,
                                 std::shared_ptr<floating_leverage::ITradingAccountCollection> accounts,
                                 std::shared_ptr<floating_leverage::IServerApi> server_api);
  ~GatewayConfigurationApiHandler() override;

  bool IsValid() const override { return initialised_; }
  void OnDataReceived(const void* data, size_t data_len) override;
  void SendSenderIdRequest() override;
  void SetGatewayConnection(IGatewayConnection* connection) override;
  void Reset() override;
  void SendConfiguration(uint64_t request_id) override;
  void SendSenderIdResponseAck(uint64_t request_id) override;
  bool OnAddOrUpdateFloatingLeverageRule(const HandlerData& data) override;
  bool SetStpEndpoint(const HandlerData& data) override;
  bool SetMt4SymbolSwaps(const HandlerData& data) override;
  bool GetMt4Symbols(const HandlerData& data) override;
  bool GetMt4Groups(const HandlerData& data) override;
  bool SetMt4SecurityGroupMarkups(const HandlerData& data) override;
  bool SetMt4GroupMargin(const HandlerData& data) override;

  // The whole configuration as a snapshot message.
  void BuildConfigurationResponse(api::mt_gateway::Configuration& configuration) const;
  static void SetParameter(api::mt_gateway::Parameter& parameter, const std::string& name,
                           const ecn::ParameterValue& value);
  static ecn::ParameterValue GetParameterValue(const api::mt_gateway::Parameter& parameter);
  static std::string ParameterValueToString(const api::mt_gateway::Parameter& parameter);
  static std::string ParameterToString(const api::mt_gateway::Parameter& parameter);

 protected:
  // The request operations, registered with the parser by SetupHandlers.
  bool OnHeartbeat(const HandlerData& data);
  bool OnAlreadyConnected(const HandlerData& data);
  bool OnGetConfiguration(const HandlerData& data);
  bool OnSetSenderId(const HandlerData& data);
  bool OnSetVerbosity(const HandlerData& data);
  bool OnClearConfiguration(const HandlerData& data);
  bool OnGetConfigFile(const HandlerData& data);
  bool OnAddOrUpdateSymbolParameter(const HandlerData& data);
  bool OnRemoveSymbolParameter(const HandlerData& data);
  bool OnAddOrUpdateParameter(const HandlerData& data);
  bool OnRemoveParameter(const HandlerData& data);
  bool OnAddOrUpdateMatchingEngine(const HandlerData& data);
  bool OnRemoveMatchingEngine(const HandlerData& data);
  bool OnAddOrUpdateHedgingMultiplierPerLogin(const HandlerData& data);
  bool OnRemoveHedgingMultiplierPerLogin(const HandlerData& data);
  bool OnAddOrUpdateHedgingMultiplierColour(const HandlerData& data);
  bool OnRemoveHedgingMultiplierColour(const HandlerData& data);
  bool OnAddHedgingMultiplierConfig(const HandlerData& data);
  bool OnRemoveHedgingMultiplierConfig(const HandlerData& data);

 private:
  bool SetupHandlers();
  // The common road: parse, recipient checks, `body`; INVALID_PROTOCOL is not answered, any other
  // result is answered with `answer_type`, the request's id, the result and (unless omitted) the
  // snapshot. `parse_failure` is the result of a body that does not parse.
  template <typename Request, typename Response>
  bool Run(const HandlerData& data, MessageType answer_type, ResultCode parse_failure,
           const std::function<ResultCode(const Request&)>& body);
  bool CheckRecipient(uint64_t recipient_id, const std::string& recipient_token) const;
  // Writes one frame; the caller holds the mutex or runs on the link's open event.
  void Send(MessageType type, uint64_t request_id, const std::string& body);
  // Makes the running engines follow the stored configuration again after a refused change.
  void RealignRunningEngine(const std::string& old_name, const MatchingEngineConfig& config,
                            const std::vector<MatchingEngineConfig>& stored_before);

 protected:
  std::shared_ptr<IConfiguration> configuration_;
  std::shared_ptr<ecn::IDataCollectorPublishPort> data_collector_publish_port_;
  mutable std::mutex mutex_;
  std::shared_ptr<log::ILoggerManager> logger_manager_;
  IGatewayConnection* connection_ = nullptr;
  std::shared_ptr<IMatchingEngineCollection> matching_engines_;
  std::shared_ptr<protobuf::IMessageParser> message_parser_;
  std::shared_ptr<IMtEventPublishPort> mt_event_publish_port_;
  std::shared_ptr<IMtGroupNameCollection> mt_group_name_collection_;
  std::unique_ptr<FloatingLeverageConfigurationApiHandler> floating_leverage_handler_;
  bool initialised_ = false;
};

class Mt5GatewayConfigurationApiHandler final : public GatewayConfigurationApiHandler {
 public:
  Mt5GatewayConfigurationApiHandler(std::shared_ptr<IMatchingEngineCollection> matching_engines,
                                    std::shared_ptr<IConfiguration> configuration,
                                    std::shared_ptr<protobuf::IMessageParser> message_parser,
                                    std::shared_ptr<log::ILoggerManager> logger_manager,
                                    std::shared_ptr<IMtEventPublishPort> mt_event_publish_port,
                                    std::shared_ptr<IMtGroupNameCollection> mt_group_name_collection,
                                    std::shared_ptr<IQuotesMonitor> quotes_monitor);

  bool IsValid() const override;
  void OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue& value) override;
  void OnParameterRemoved(const std::string& name) override;
  void OnSymbolParameterAddedOrUpdated(const std::string& symbol_name, const std::string& name,
                                       const ecn::ParameterValue& value) override;
  void OnSymbolParameterRemoved(const std::string& symbol_name, const std::string& name) override;

 private:
  std::shared_ptr<IQuotesMonitor> quotes_monitor_;
};

template <typename Request, typename Response>
bool GatewayConfigurationApiHandler::Run(const HandlerData& data, MessageType answer_type, ResultCode parse_failure,
                                         const std::function<ResultCode(const Request&)>& body) {
  Request request;
  ResultCode result;
  static const char kEmpty = 0;
  const void* bytes = data.data ? static_cast<const void*>(data.data) : &kEmpty;
  if (!request.ParseFromArray(bytes, static_cast<int>(data.data_len))) {
    OXEL_LOG_ERROR("ParseFromArray() failed");
    result = parse_failure;
  } else {
    result = body(request);
  }
  if (result == api::mt_gateway::INVALID_PROTOCOL) return false;
  Response response;
  response.set_result(result);
  if (!data.omit_configuration) BuildConfigurationResponse(*response.mutable_configuration());
  Send(answer_type, data.request_id, response.SerializeAsString());
  return true;
}

}  // namespace oxel::metatrader

// A check line with the text the log readers know, for conditions the code spells differently.
#define OXEL_CHECK_FAILED_AS(condition, text)                                                              \
  ((condition) ? (::oxel::log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, text), true) \
               : false)
