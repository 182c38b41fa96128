#pragma once

// The gateway's side of the configuration server exchange: the handler reads the frames the server
// sends (through the frame parser it owns), checks that each request is addressed to this gateway,
// changes the stored configuration and then the running objects, and answers with the request's type
// plus one, the request's id, a result code and (unless the request asked to omit it) a snapshot of
// the whole configuration.
//
// Thread safety: the link delivers its events one at a time; OnDataReceived, Reset, SendSenderIdRequest
// and SetGatewayConnection take the handler's mutex, so requests are handled one at a time.
// SendConfiguration takes no lock (the link calls it from its open event, in turn with its data).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/config_api/message_parser.h"
#include "oxel/ecn_model/parameter_value.h"

namespace oxel::log {
class ILoggerManager;
}  // namespace oxel::log

namespace oxel::metatrader {

class IConfiguration;
class IGatewayConnection;
class IMatchingEngineCollection;
class IMtEventPublishPort;
class IMtGroupNameCollection;
class IQuotesMonitor;

class IGatewayConfigurationApiHandler {
 public:
  using HandlerData = protobuf::IMessageParser::HandlerData;

  virtual ~IGatewayConfigurationApiHandler() = default;

  // Built completely: every collaborator present and every operation registered with the parser.
  virtual bool IsValid() const = 0;
  // Bytes received from the server. A stream that lost its frame boundaries (a framing error) makes
  // the handler drop the connection, so that the next one starts at a frame boundary.
  virtual void OnDataReceived(const void* data, size_t data_len) = 0;
  // Asks the server for a sender id (a fresh request id, no body).
  virtual void SendSenderIdRequest() = 0;
  // Where answers go; not owned, must outlive the handler's use. A null connection is refused.
  virtual void SetGatewayConnection(IGatewayConnection* connection) = 0;
  // The link closed: the parser starts again at a frame boundary.
  virtual void Reset() = 0;
  // An unasked CONFIGURATION_RESPONSE with SUCCESS and the whole snapshot; nothing without a sender id.
  virtual void SendConfiguration(uint64_t request_id) = 0;
  virtual void SendSenderIdResponseAck(uint64_t request_id) = 0;
  virtual bool OnAddOrUpdateFloatingLeverageRule(const HandlerData& data) = 0;
  // Requests of the other bridge that shares the schema; this gateway does not implement them.
  virtual bool SetStpEndpoint(const HandlerData& data) = 0;
  virtual bool SetMt4SymbolSwaps(const HandlerData& data) = 0;
  virtual bool GetMt4Symbols(const HandlerData& data) = 0;
  virtual bool GetMt4Groups(const HandlerData& data) = 0;
  virtual bool SetMt4SecurityGroupMarkups(const HandlerData& data) = 0;
  virtual bool SetMt4GroupMargin(const HandlerData& data) = 0;
  // A parameter change that was stored; the gateway's variant tells the quotes monitor.
  virtual void OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue& value) = 0;
  virtual void OnParameterRemoved(const std::string& name) = 0;
  virtual void OnSymbolParameterAddedOrUpdated(const std::string& symbol_name, const std::string& name,
                                               const ecn::ParameterValue& value) = 0;
  virtual void OnSymbolParameterRemoved(const std::string& symbol_name, const std::string& name) = 0;
};

}  // namespace oxel::metatrader

namespace oxel::mt5 {

// The MT5 gateway's handler over the running engines, the configuration, a parser it takes over, the
// logger manager whose verbosity the server sets, the publish port, the MT5 group names reported in
// snapshots and the quotes monitor. Never null; the caller checks IsValid.
std::shared_ptr<metatrader::IGatewayConfigurationApiHandler> CreateMt5GatewayConfigurationApiHandler(
    std::shared_ptr<metatrader::IMatchingEngineCollection> matching_engines,
    std::shared_ptr<metatrader::IConfiguration> configuration, std::shared_ptr<protobuf::IMessageParser> parser,
    std::shared_ptr<log::ILoggerManager> logger_manager,
    std::shared_ptr<metatrader::IMtEventPublishPort> publish_port,
    std::shared_ptr<metatrader::IMtGroupNameCollection> group_names,
    std::shared_ptr<metatrader::IQuotesMonitor> quotes_monitor);

}  // namespace oxel::mt5
