/*
 * Answers a remote configuration server: bytes from the connection go into the message parser,
 * which hands each known message to the handler registered for its type, and replies leave as
 * frames through Send. The constructor registers the handlers and sets initialised_ last, so a
 * half-built object can be told apart. A connection must be set before anything can be sent, and a
 * sender id must be stored before a configuration request is served. mutex_ guards feeding and
 * resetting the parser and changing the connection. The MT5 variant at the end passes parameter
 * changes on to a quotes monitor as well.
 */
#include "gateway_configuration_api_handler_impl.h"

#include <algorithm>
#include <utility>

#include "oxel/config_api/frame.h"
#include "oxel/config_api/gateway_connection.h"
#include "oxel/core/logger.h"
#include "oxel/engines/matching_engine_collection.h"
#include "oxel/engines/mt_event_publish_port.h"
#include "oxel/engines/quotes_monitor.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/floating_leverage_configuration_wrapper.h"
#include "oxel/gateway_config/mt_group_name_collection.h"

namespace oxel::metatrader {

namespace mtg = api::mt_gateway;

// Decides whether a message is meant for this gateway: both id and token must equal the gateway's
// own, and neither may be blank. The same test stands by hand in OnGetConfiguration.
bool CheckRecipient(uint64_t recipient_id, const std::string& recipient_token, uint64_t sender_id,
                    const std::string& token) {
  if (OXEL_CHECK_FAILED_AS(recipient_id != sender_id, "msg.recipient_id() != configuration_->GetSenderId()")) {
    return false;
  }
  if (OXEL_CHECK_FAILED_AS(recipient_token != token, "msg.recipient_token() != configuration_->GetToken()")) {
    return false;
  }
  // Reached only when the ids are equal, so a zero here means the gateway itself has no sender id
  // yet. Without this test 0 would match 0 and an unconfigured gateway would accept the message.
  // The next line does the same for two empty tokens.
  if (OXEL_CHECK_FAILED_AS(!recipient_id, "!msg.recipient_id()")) return false;
  if (OXEL_CHECK_FAILED_AS(recipient_token.empty(), "msg.recipient_token().empty()")) return false;
  return true;
}

// Splits text into pieces of at most maximum bytes, the last one taking the rest: "abcdefg" with a
// maximum of 3 gives "abc", "def" and "g". Joined again, the pieces give the whole text, so
// nothing is lost from the log.
std::vector<std::string> CutForLog(const std::string& text, int64_t maximum) {
  // A prefix as long as a whole line leaves no room: each piece then gets one character.
  const size_t piece = static_cast<size_t>(std::max<int64_t>(maximum, 1));
  // The bound of 1 above also keeps the loop below finite: a step of 0 would never reach the end
  // of the text.
  std::vector<std::string> pieces;
  for (size_t start = 0; start < text.size(); start += piece) pieces.push_back(text.substr(start, piece));
  // Empty text skips the loop, so one empty piece is added. The result therefore has at least one
  // element and the caller still gets a line to log.
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

// Joins the items first and cuts afterwards, so a cut can fall inside an item. The items "a" and
// "b" give "[a,b]", which a maximum of 3 splits into "[a," and "b]"; an empty list gives "[]".
std::vector<std::string> FormatListForLog(const std::vector<std::string>& list, int64_t maximum) {
  std::string joined = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) joined += ',';
    joined += list[i];
  }
  joined += ']';
  return CutForLog(joined, maximum);
}

// Puts the prefix before the first piece and indents the others by four spaces, so that
// continuation lines can be recognised. Neither the prefix nor the indent is counted by CutForLog,
// so a caller with a line limit has to subtract them from the maximum.
void LogPieces(const std::string& prefix, const std::vector<std::string>& pieces) {
  log::Log(log::Severity::kInfo, "%s %s", prefix.c_str(), pieces.empty() ? "" : pieces.front().c_str());
  for (size_t i = 1; i < pieces.size(); ++i) log::Log(log::Severity::kInfo, "    %s", pieces[i].c_str());
}

// Reports failure by leaving initialised_ unset instead of throwing, so the object exists even
// when a collaborator is missing. The data collector port, the accounts and the server API are not
// checked here; the MT5 variant passes null for all three.
GatewayConfigurationApiHandler::GatewayConfigurationApiHandler(
    std::shared_ptr<IMatchingEngineCollection> matching_engines, std::shared_ptr<IConfiguration> configuration,
    std::shared_ptr<protobuf::IMessageParser> message_parser, std::shared_ptr<log::ILoggerManager> logger_manager,
    std::shared_ptr<IMtEventPublishPort> mt_event_publish_port,
    std::shared_ptr<ecn::IDataCollectorPublishPort> data_collector_publish_port,
    std::shared_ptr<IMtGroupNameCollection> mt_group_name_collection,
    std::shared_ptr<floating_leverage::ITradingAccountCollection> accounts,
    std::shared_ptr<floating_leverage::IServerApi> server_api)
    : configuration_(std::move(configuration)),
      data_collector_publish_port_(std::move(data_collector_publish_port)),
      logger_manager_(std::move(logger_manager)),
      matching_engines_(std::move(matching_engines)),
      message_parser_(std::move(message_parser)),
      mt_event_publish_port_(std::move(mt_event_publish_port)),
      mt_group_name_collection_(std::move(mt_group_name_collection)) {
  // Built before SetupHandlers, which binds leverage requests to this object. It takes
  // configuration_ and not the constructor argument, which has already been moved from. The two
  // lambdas let it build a full snapshot and send replies through this class; they hold a plain
  // this, so it must not outlive its owner.
  floating_leverage_handler_ = std::make_unique<FloatingLeverageConfigurationApiHandler>(
      std::make_shared<FloatingLeverageConfigurationWrapper>(configuration_),
      [this](mtg::Configuration& snapshot) { BuildConfigurationResponse(snapshot); },
      [this](MessageType type, uint64_t request_id, const std::string& body) { Send(type, request_id, body); },
      std::move(accounts), std::move(server_api));
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  if (OXEL_CHECK_FAILED(!message_parser_)) return;
  if (OXEL_CHECK_FAILED(!logger_manager_)) return;
  if (OXEL_CHECK_FAILED(!mt_event_publish_port_)) return;
  if (OXEL_CHECK_FAILED(!mt_group_name_collection_)) return;
  if (OXEL_CHECK_FAILED(!matching_engines_)) return;
  if (!SetupHandlers()) {
    OXEL_LOG_ERROR("SetupHandlers() failed");
    return;
  }
  // Set last, once the required collaborators are present and the registrations have all
  // succeeded. An early return above leaves it unset.
  initialised_ = true;
}

GatewayConfigurationApiHandler::~GatewayConfigurationApiHandler() = default;

// Registers one handler per message type and stops at the first refusal, leaving the earlier
// registrations in place. The lambdas keep a plain this, so the parser must not dispatch messages
// after this object is gone. A new message type needs an entry here, or the parser has no handler
// for it from this class.
bool GatewayConfigurationApiHandler::SetupHandlers() {
  using Operation = bool (GatewayConfigurationApiHandler::*)(const HandlerData&);
  struct Entry {
    MessageType type;
    Operation operation;
  };
  // These operations belong to this class and are called through member pointers, so one loop can
  // register them. An entry pairs the request type with its method; the type of the reply is
  // chosen inside the method.
  const Entry entries[] = {
      {mtg::SENDER_ID_RESPONSE, &GatewayConfigurationApiHandler::OnSetSenderId},
      {mtg::CONFIGURATION_REQUEST, &GatewayConfigurationApiHandler::OnGetConfiguration},
      {mtg::ADD_OR_UPDATE_SYMBOL_PARAMETER_REQUEST, &GatewayConfigurationApiHandler::OnAddOrUpdateSymbolParameter},
      {mtg::REMOVE_SYMBOL_PARAMETER_REQUEST, &GatewayConfigurationApiHandler::OnRemoveSymbolParameter},
      {mtg::ADD_OR_UPDATE_PARAMETER_REQUEST, &GatewayConfigurationApiHandler::OnAddOrUpdateParameter},
      {mtg::REMOVE_PARAMETER_REQUEST, &GatewayConfigurationApiHandler::OnRemoveParameter},
      {mtg::ADD_OR_UPDATE_MATCHING_ENGINE_REQUEST, &GatewayConfigurationApiHandler::OnAddOrUpdateMatchingEngine},
      {mtg::REMOVE_MATCHING_ENGINE_REQUEST, &GatewayConfigurationApiHandler::OnRemoveMatchingEngine},
      {mtg::SET_VERBOSITY_REQUEST, &GatewayConfigurationApiHandler::OnSetVerbosity},
      {mtg::HEARTBEAT, &GatewayConfigurationApiHandler::OnHeartbeat},
      {mtg::CLEAR_CONFIGURATION_REQUEST, &GatewayConfigurationApiHandler::OnClearConfiguration},
      {mtg::ALREADY_CONNECTED_ERROR, &GatewayConfigurationApiHandler::OnAlreadyConnected},
      {mtg::ADD_OR_UPDATE_HEDGING_MULTIPLIER_COLOUR_REQUEST,
       &GatewayConfigurationApiHandler::OnAddOrUpdateHedgingMultiplierColour},
      {mtg::DELETE_HEDGING_MULTIPLIER_COLOUR_REQUEST, &GatewayConfigurationApiHandler::OnRemoveHedgingMultiplierColour},
      {mtg::ADD_HEDGING_MULTIPLIER_CONFIG_REQUEST, &GatewayConfigurationApiHandler::OnAddHedgingMultiplierConfig},
      {mtg::DELETE_HEDGING_MULTIPLIER_CONFIG_REQUEST, &GatewayConfigurationApiHandler::OnRemoveHedgingMultiplierConfig},
  };
  // The shared path for the registrations below: it passes on the parser's verdict and logs which
  // type was refused, so the callers only have to return false.
  const auto register_one = [this](MessageType type, protobuf::IMessageParser::Handler handler) {
    if (message_parser_->RegisterHandler(type, std::move(handler))) return true;
    const char* name = type == mtg::ALREADY_CONNECTED_ERROR ? "MT4_BRIDGE_ALREADY_CONNECTED_ERROR"
                                                             : mtg::MessageType_Name(type).c_str();
    OXEL_LOG_ERROR("RegisterHandler() failed [api::mt_gateway::MessageType::%s]", name);
    return false;
  };
  for (const Entry& entry : entries) {
    const Operation operation = entry.operation;
    if (!register_one(entry.type, [this, operation](const HandlerData& data) { return (this->*operation)(data); })) {
      return false;
    }
  }
  // The operations of the other bridge go through the virtual table, so that a subclass may serve them.
  using VirtualOperation = bool (IGatewayConfigurationApiHandler::*)(const HandlerData&);
  // Pointers to virtual members are resolved when the lambda runs, not when it is made.
  // Registration can thus happen in this base constructor, before a subclass part exists, and a
  // later message still reaches the subclass's version.
  const std::pair<MessageType, VirtualOperation> virtual_entries[] = {
      {mtg::SET_STP_ENDPOINT_REQUEST, &IGatewayConfigurationApiHandler::SetStpEndpoint},
      {mtg::SET_MT4_SYMBOL_SWAPS_REQUEST, &IGatewayConfigurationApiHandler::SetMt4SymbolSwaps},
      {mtg::GET_MT4_SYMBOLS_REQUEST, &IGatewayConfigurationApiHandler::GetMt4Symbols},
      {mtg::GET_MT4_GROUPS_REQUEST, &IGatewayConfigurationApiHandler::GetMt4Groups},
      {mtg::SET_MT4_SECURITY_GROUP_MARKUPS_REQUEST, &IGatewayConfigurationApiHandler::SetMt4SecurityGroupMarkups},
      {mtg::SET_MT4_GROUP_MARGIN_REQUEST, &IGatewayConfigurationApiHandler::SetMt4GroupMargin},
  };
  // The order of registration: the MT4 operations stand between the colour/config and per-login rules.
  for (const auto& [type, operation] : virtual_entries) {
    const VirtualOperation op = operation;
    if (!register_one(type, [this, op](const HandlerData& data) { return (this->*op)(data); })) return false;
  }
  if (!register_one(mtg::GET_CONFIG_FILE_REQUEST, [this](const HandlerData& data) { return OnGetConfigFile(data); }) ||
      !register_one(mtg::ADD_OR_UPDATE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_REQUEST,
                    [this](const HandlerData& data) { return OnAddOrUpdateHedgingMultiplierPerLogin(data); }) ||
      !register_one(mtg::DELETE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_REQUEST,
                    [this](const HandlerData& data) { return OnRemoveHedgingMultiplierPerLogin(data); }) ||
      !register_one(mtg::ADD_OR_UPDATE_FLOATING_LEVERAGE_RULE_REQUEST,
                    [this](const HandlerData& data) { return OnAddOrUpdateFloatingLeverageRule(data); })) {
    return false;
  }
  // The lambdas copy this plain pointer because the handler stays owned by
  // floating_leverage_handler_. Replacing that object after registration would leave them pointing
  // at the old one.
  FloatingLeverageConfigurationApiHandler* leverage = floating_leverage_handler_.get();
  return register_one(mtg::DELETE_FLOATING_LEVERAGE_RULE_REQUEST,
                      [leverage](const HandlerData& data) { return leverage->OnDeleteFloatingLeverageRule(data); }) &&
         register_one(mtg::ADD_FLOATING_LEVERAGE_SYMBOL_GROUP_REQUEST,
                      [leverage](const HandlerData& data) { return leverage->OnAddFloatingLeverageSymbolGroup(data); }) &&
         register_one(
             mtg::DELETE_FLOATING_LEVERAGE_SYMBOL_GROUP_REQUEST,
             [leverage](const HandlerData& data) { return leverage->OnDeleteFloatingLeverageSymbolGroup(data); }) &&
         register_one(mtg::FORCE_UPDATE_FLOATING_LEVERAGE_RULE_REQUEST,
                      [leverage](const HandlerData& data) { return leverage->ForceUpdateFloatingLeverageRule(data); });
}

// Feeds raw bytes to the parser, which collects frames across calls. The lock keeps a Reset or a
// change of connection from coming in between the parsing and the framing check that follows.
void GatewayConfigurationApiHandler::OnDataReceived(const void* data, size_t data_len) {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!message_parser_)) return;
  message_parser_->OnDataReceived(data, data_len);
  // The stream lost its frame boundaries: nothing more can be read from this connection. A new one
  // starts at a frame boundary (its close resets the parser), so the link is never left up but deaf.
  if (message_parser_->HasFramingError() && connection_) {
    log::Log(log::Severity::kWarning, "configuration server stream is out of step - reconnecting");
    connection_->Reconnect();
  }
}

// Starts the exchange by asking the server for an id. OnSetSenderId takes the reply, and accepts
// it only while no id is stored. The body is empty because the frame header already carries the
// token.
void GatewayConfigurationApiHandler::SendSenderIdRequest() {
  std::lock_guard lock(mutex_);
  Send(mtg::SENDER_ID_REQUEST, protobuf::NewRequestId(), std::string());
}

// Keeps the plain pointer without taking ownership, so the connection must live as long as it is
// used here. Null is refused and leaves the former connection in place.
void GatewayConfigurationApiHandler::SetGatewayConnection(IGatewayConnection* connection) {
  if (OXEL_CHECK_FAILED(!connection)) return;
  std::lock_guard lock(mutex_);
  connection_ = connection;
}

// Makes the parser drop what it holds of the old stream. A half-received frame must not be joined
// to the first bytes of a new connection.
void GatewayConfigurationApiHandler::Reset() {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!message_parser_)) return;
  message_parser_->Reset();
}

// Wraps a serialised body in a frame and hands it to the connection. It takes no lock itself;
// SendSenderIdRequest locks before calling it. A failure is not returned, so callers cannot tell
// whether the message left.
void GatewayConfigurationApiHandler::Send(MessageType type, uint64_t request_id, const std::string& body) {
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  if (OXEL_CHECK_FAILED(!connection_)) return;
  const std::string token = configuration_->GetToken();
  protobuf::FrameHeaderFields header;
  header.message_type = type;
  // Read anew for each frame, so the acknowledgement in OnSetSenderId already bears the id just
  // stored. There is no test for zero here, because the request for a sender id has to go out
  // before there is one.
  header.sender_id = configuration_->GetSenderId();
  header.request_id = request_id;
  header.token = token;
  std::string frame;
  if (!protobuf::AppendFrame(header, body, frame)) return;
  // A failed send is logged as an error only while the link still claims to be up. When the
  // connection has dropped, failure is expected and would just fill the log.
  if (!connection_->Send(frame.data(), frame.size()) && connection_->IsConnected()) {
    OXEL_LOG_ERROR("Send() failed");
  }
}

// Sends a full snapshot under the request id given by the caller, without reading a request. It
// refuses while the sender id is zero, since the snapshot would then describe a gateway the server
// has not yet identified.
void GatewayConfigurationApiHandler::SendConfiguration(uint64_t request_id) {
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  if (OXEL_CHECK_FAILED(!configuration_->GetSenderId())) return;
  mtg::ConfigurationResponse response;
  response.set_result(mtg::SUCCESS);
  BuildConfigurationResponse(*response.mutable_configuration());
  Send(mtg::CONFIGURATION_RESPONSE, request_id, response.SerializeAsString());
}

// Confirms a new sender id and carries the whole snapshot with it, so the server needs no separate
// configuration request. Call it after the id is stored: with an id of zero it sends nothing.
void GatewayConfigurationApiHandler::SendSenderIdResponseAck(uint64_t request_id) {
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  if (OXEL_CHECK_FAILED(!configuration_->GetSenderId())) return;
  mtg::SetSenderIdResponseAck response;
  response.set_result(mtg::SUCCESS);
  BuildConfigurationResponse(*response.mutable_configuration());
  Send(mtg::SENDER_ID_RESPONSE_ACK, request_id, response.SerializeAsString());
}

// Compares against the id and token currently in configuration_, which the caller must have
// checked for null. The namespace prefix is needed because this member hides the free function of
// the same name.
bool GatewayConfigurationApiHandler::CheckRecipient(uint64_t recipient_id, const std::string& recipient_token) const {
  return metatrader::CheckRecipient(recipient_id, recipient_token, configuration_->GetSenderId(),
                                    configuration_->GetToken());
}

// ---------------------------------------------------------------------------------------------------
// The exchange itself

bool GatewayConfigurationApiHandler::OnHeartbeat(const HandlerData& data) {
  // Echoes the request id so that the server can pair the answer with its own heartbeat.
  Send(mtg::HEARTBEAT, data.request_id, std::string());
  return true;
}

// Returns true because the message itself was handled; the error it reports concerns another
// running instance. The connection and the stored id are left as they are.
bool GatewayConfigurationApiHandler::OnAlreadyConnected(const HandlerData&) {
  log::Log(log::Severity::kError, "RA4 Zerovi with the same sender id or token is already up and running");
  return true;
}

// This and the five operations after it send no reply and return false, so a requester gets no
// answer from this class. A subclass that overrides one has to send the response itself.
bool GatewayConfigurationApiHandler::SetStpEndpoint(const HandlerData&) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}
bool GatewayConfigurationApiHandler::SetMt4SymbolSwaps(const HandlerData&) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}
bool GatewayConfigurationApiHandler::GetMt4Symbols(const HandlerData&) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}
bool GatewayConfigurationApiHandler::GetMt4Groups(const HandlerData&) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}
bool GatewayConfigurationApiHandler::SetMt4SecurityGroupMarkups(const HandlerData&) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}
bool GatewayConfigurationApiHandler::SetMt4GroupMargin(const HandlerData&) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}

// Checks in order: a body is present, this gateway has an id, the message parses, and the
// recipient matches. A failed check returns false without a reply, so an error result is not sent
// here.
bool GatewayConfigurationApiHandler::OnGetConfiguration(const HandlerData& data) {
  if (OXEL_CHECK_FAILED_AS(!data.data || !data.data_len, "!data.data || !data.data_len")) return false;
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  const uint64_t sender_id = configuration_->GetSenderId();
  if (OXEL_CHECK_FAILED(!sender_id)) return false;
  mtg::ConfigurationRequest request;
  if (!request.ParseFromArray(data.data, static_cast<int>(data.data_len))) {
    OXEL_LOG_ERROR("ParseFromArray() failed");
    return false;
  }
  if (OXEL_CHECK_FAILED(request.recipient_id() != sender_id)) return false;
  if (OXEL_CHECK_FAILED(request.recipient_token() != configuration_->GetToken())) return false;
  if (OXEL_CHECK_FAILED(request.recipient_token().empty())) return false;
  mtg::ConfigurationResponse response;
  response.set_result(mtg::SUCCESS);
  // The snapshot is written straight into the response's own sub-message, which avoids building it
  // separately and copying it.
  BuildConfigurationResponse(*response.mutable_configuration());
  Send(mtg::CONFIGURATION_RESPONSE, data.request_id, response.SerializeAsString());
  return true;
}

// Takes the sender id granted by the server, stores it, and then tells the rest of the gateway
// before acknowledging. An id can be set only when none is stored: with 7 in place, a reply
// carrying 9, or 7 again, is refused until the configuration is cleared.
bool GatewayConfigurationApiHandler::OnSetSenderId(const HandlerData& data) {
  if (OXEL_CHECK_FAILED_AS(!data.data || !data.data_len, "!data.data || !data.data_len")) return false;
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  // The data-collector port is told when there is one; without it the gateway still takes the sender
  // id, so that a gateway whose configuration the server cleared can be given one again.
  if (OXEL_CHECK_FAILED(configuration_->GetSenderId() != 0)) return false;
  mtg::SetSenderIdResponse response;
  if (!response.ParseFromArray(data.data, static_cast<int>(data.data_len))) {
    OXEL_LOG_ERROR("ParseFromArray() failed");
    return false;
  }
  const uint64_t sender_id = response.sender_id();
  if (OXEL_CHECK_FAILED(!sender_id)) return false;
  // Stored before anyone else hears of it. If storing fails, the method leaves here, and the
  // engines and the data collector port do not start using an id that the configuration does not
  // hold.
  if (!configuration_->SetSenderId(sender_id)) {
    OXEL_LOG_ERROR("SetSenderId() failed");
    return false;
  }
  // The cast matches the %llu format, since uint64_t is unsigned long on some platforms.
  log::Log(log::Severity::kInfo, "Configuration API: sender id set to %llu",
           static_cast<unsigned long long>(sender_id));
  if (matching_engines_) matching_engines_->SetSenderId(sender_id);
  if (data_collector_publish_port_) data_collector_publish_port_->OnSenderIdChanged(sender_id);
  SendSenderIdResponseAck(data.request_id);
  return true;
}

// The lambda does the work and returns the result code for the reply; Run is given the request and
// response types and the reply's message type.
bool GatewayConfigurationApiHandler::OnSetVerbosity(const HandlerData& data) {
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  if (OXEL_CHECK_FAILED(!logger_manager_)) return false;
  return Run<mtg::SetVerbosityRequest, mtg::SetVerbosityResponse>(
      data, mtg::SET_VERBOSITY_RESPONSE, mtg::INVALID_PROTOCOL, [this](const mtg::SetVerbosityRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        log::Log(log::Severity::kInfo, "Configuration API: set verbosity to '%s'", msg.verbose() ? "verbose" : "normal");
        // The setting is stored first and the logger switched afterwards. When storing fails, the
        // logger keeps its present level and so still agrees with the configuration.
        if (!configuration_->SetVerbosity(msg.verbose())) {
          OXEL_LOG_ERROR("SetVerbosity() failed");
          return mtg::INTERNAL_ERROR;
        }
        logger_manager_->SetVerbosity(msg.verbose());
        return mtg::SUCCESS;
      });
}

// Wipes the configuration and then stops what was running on it. The recipient test comes before
// the wipe, because it compares with the id and token that the wipe may remove.
bool GatewayConfigurationApiHandler::OnClearConfiguration(const HandlerData& data) {
  if (OXEL_CHECK_FAILED_AS(!data.data || !data.data_len, "!data.data || !data.data_len")) return false;
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  log::Log(log::Severity::kInfo, "Configuration API: clear configuration");
  const bool answered = Run<mtg::ClearConfigurationRequest, mtg::ClearConfigurationResponse>(
      data, mtg::CLEAR_CONFIGURATION_RESPONSE, mtg::INVALID_PROTOCOL,
      [this](const mtg::ClearConfigurationRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        // A failed clear reloads the model from the file, so memory and file agree and the running
        // engines, which follow the file, stay.
        if (!configuration_->Clear()) {
          OXEL_LOG_ERROR("Clear() failed");
          return mtg::INTERNAL_ERROR;
        }
        if (data_collector_publish_port_) data_collector_publish_port_->OnConfigurationCleared();
        if (mt_event_publish_port_ && matching_engines_) matching_engines_->Clear(*mt_event_publish_port_);
        return mtg::SUCCESS;
      });
  // After a clear the gateway needs a new identity, so it asks for one. The request goes out after
  // Run has returned, and it uses Send directly instead of SendSenderIdRequest, which would lock
  // mutex_ again.
  if (answered) Send(mtg::SENDER_ID_REQUEST, protobuf::NewRequestId(), std::string());
  return answered;
}

// Returns the configuration as JSON text. Only the token is compared, not the sender id, so a
// gateway that has a token but no id yet can still answer.
bool GatewayConfigurationApiHandler::OnGetConfigFile(const HandlerData& data) {
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  mtg::GetConfigFileRequest msg;
  // Gives the protobuf parser a valid address when the body is empty. Zero bytes parse as a
  // message with default fields, so the token is then empty and the checks below refuse it.
  static const char kEmpty = 0;
  const void* bytes = data.data ? static_cast<const void*>(data.data) : &kEmpty;
  if (!msg.ParseFromArray(bytes, static_cast<int>(data.data_len))) {
    OXEL_LOG_ERROR("ParseFromArray() failed");
    return false;
  }
  if (OXEL_CHECK_FAILED(msg.recipient_token() != configuration_->GetToken())) return false;
  if (OXEL_CHECK_FAILED(msg.recipient_token().empty())) return false;
  mtg::GetConfigFileResponse response;
  response.set_config_file(configuration_->GetJsonConfiguration());
  // An empty text counts as a failure, but the requester still gets a reply, with INTERNAL_ERROR
  // as its result.
  if (response.config_file().empty()) {
    OXEL_LOG_ERROR("empty config file");
    response.set_result(mtg::INTERNAL_ERROR);
  } else {
    response.set_result(mtg::SUCCESS);
  }
  Send(mtg::GET_CONFIG_FILE_RESPONSE, data.request_id, response.SerializeAsString());
  return true;
}

// Registered as a member of this class, while the other four leverage requests are bound directly
// to floating_leverage_handler_.
bool GatewayConfigurationApiHandler::OnAddOrUpdateFloatingLeverageRule(const HandlerData& data) {
  return floating_leverage_handler_->OnAddOrUpdateFloatingLeverageRule(data);
}

// ---------------------------------------------------------------------------------------------------
// Snapshot

void GatewayConfigurationApiHandler::SetParameter(mtg::Parameter& parameter, const std::string& name,
                                                  const ecn::ParameterValue& value) {
  // The type tag and the value field are set together in each case below, so a reader can choose
  // the field by the tag.
  parameter.set_name(name);
  switch (value.GetParameterType()) {
    case ecn::ParameterType::kString:
      parameter.set_type(mtg::STRING);
      parameter.set_string_value(value.AsString());
      break;
    case ecn::ParameterType::kInteger:
      parameter.set_type(mtg::INTEGER);
      parameter.set_int_value(value.AsInteger());
      break;
    case ecn::ParameterType::kDouble:
      parameter.set_type(mtg::DOUBLE);
      parameter.set_double_value(value.AsDouble());
      break;
    case ecn::ParameterType::kBoolean:
      parameter.set_type(mtg::BOOLEAN);
      parameter.set_bool_value(value.AsBoolean());
      break;
    // The caller has already added the parameter to the message, so an unknown type leaves an
    // entry that has a name but neither type nor value.
    default:
      OXEL_LOG_ERROR("invalid parameter type: %d", static_cast<int>(value.GetParameterType()));
      break;
  }
}

void GatewayConfigurationApiHandler::BuildConfigurationResponse(mtg::Configuration& snapshot) const {
  // Fills the given message from the current configuration. The repeated fields are appended to,
  // not replaced, so pass an empty message: a second call on the same one would list the engines,
  // parameters and symbols twice.
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  snapshot.set_sender_id(configuration_->GetSenderId());
  snapshot.set_token(configuration_->GetToken());
  for (const MatchingEngineConfig& config : configuration_->GetMatchingEngines()) {
    mtg::MatchingEngine* engine = snapshot.add_matching_engines();
    engine->set_target_id(config.target_id);
    engine->set_stream_id(config.stream_id);
    engine->set_name(config.name);
    engine->set_remote_host(config.transport_options.GetRemoteHost());
    engine->set_remote_port(config.transport_options.GetRemotePort());
    // A fixed value, not read from the engine's configuration.
    engine->set_ipv4(true);
    engine->set_password(config.password);
    engine->set_reconnect_timeout(config.transport_options.GetReconnectTimeout());
    engine->set_priority(config.priority);
    for (const std::string& pattern : config.symbol_patterns) engine->add_symbol_patterns(pattern);
  }
  for (const auto& [name, value] : configuration_->GetParameters()) {
    SetParameter(*snapshot.add_parameters(), name, value);
  }
  // Symbol parameters are grouped: each symbol gets one entry with its parameters inside, whereas
  // the general parameters above form a flat list.
  configuration_->TraverseSymbolParameters([&snapshot](const std::string& symbol_name, const ParameterMap& parameters) {
    mtg::Symbol* symbol = snapshot.add_symbols();
    symbol->set_symbol_name(symbol_name);
    for (const auto& [name, value] : parameters) SetParameter(*symbol->add_parameters(), name, value);
  });
  mtg::HedgingMultipliers* hedging = snapshot.mutable_hedging_multipliers();
  for (const auto& [colour, multiplier] : configuration_->GetHedgingMultipliersByColour()) {
    mtg::HedgingMultipliers::Colour* entry = hedging->add_colours();
    entry->set_colour(colour);
    entry->set_multiplier(multiplier);
  }
  for (const auto& [login, multiplier] : configuration_->GetHedgingMultipliersPerLogin()) {
    mtg::HedgingMultiplierPerLoginConfig* entry = hedging->add_logins();
    entry->set_login(login);
    entry->set_multiplier(multiplier);
  }
  // The symbol, multiplier and volume range come from the key and the groups from the value, so
  // rules that differ only in their groups share one entry.
  for (const auto& [key, groups] : configuration_->GetHedgingMultiplierConfigs()) {
    mtg::HedgingMultiplierConfig* entry = hedging->add_configs();
    entry->set_symbol(key.symbol.GetName());
    entry->set_groups(groups);
    entry->set_multiplier(key.multiplier);
    entry->set_min_volume_ext(key.min_volume_ext);
    entry->set_max_volume_ext(key.max_volume_ext);
    // Sends the same limit in a coarser unit beside the exact one. An extended volume of 150000000
    // becomes 150, and 1000000 becomes 1. The fraction is cut off, not rounded, so 999999 becomes
    // 0.
    entry->set_min_volume(static_cast<uint32_t>(key.min_volume_ext * 100 / 100000000));
    entry->set_max_volume(static_cast<uint32_t>(key.max_volume_ext * 100 / 100000000));
  }
  if (mt_group_name_collection_) {
    for (const std::string& group_name : mt_group_name_collection_->GetAll()) {
      // A blank name is skipped and the remaining groups are still sent.
      if (OXEL_CHECK_FAILED(group_name.empty())) continue;
      snapshot.add_groups(group_name);
    }
  }
  // The leverage handler adds its own part last. It also holds a callback to this method, so its
  // BuildConfigurationResponse must not use that callback, or the two would call each other
  // without end.
  floating_leverage_handler_->BuildConfigurationResponse(snapshot);
}

// ---------------------------------------------------------------------------------------------------
// The MT5 gateway's variant: parameter changes also reach the quotes monitor.

Mt5GatewayConfigurationApiHandler::Mt5GatewayConfigurationApiHandler(
    std::shared_ptr<IMatchingEngineCollection> matching_engines, std::shared_ptr<IConfiguration> configuration,
    std::shared_ptr<protobuf::IMessageParser> message_parser, std::shared_ptr<log::ILoggerManager> logger_manager,
    std::shared_ptr<IMtEventPublishPort> mt_event_publish_port,
    std::shared_ptr<IMtGroupNameCollection> mt_group_name_collection, std::shared_ptr<IQuotesMonitor> quotes_monitor)
    : GatewayConfigurationApiHandler(std::move(matching_engines), std::move(configuration), std::move(message_parser),
                                     std::move(logger_manager), std::move(mt_event_publish_port), nullptr,
                                     std::move(mt_group_name_collection), nullptr, nullptr),
      quotes_monitor_(std::move(quotes_monitor)) {
  // The result is ignored on purpose of form: construction goes on without a monitor, and
  // IsValid() then returns false.
  OXEL_CHECK_FAILED(!quotes_monitor_);
}

// Needs both halves: the base class's setup must have worked and the monitor must be present.
// Testing the base alone would accept an object whose parameter changes go nowhere.
bool Mt5GatewayConfigurationApiHandler::IsValid() const {
  return GatewayConfigurationApiHandler::IsValid() && quotes_monitor_ != nullptr;
}

// Hands the new value to the monitor so that it can follow the change without a restart. It
// returns nothing, so a missing monitor ends the call here and does not alter the outcome of the
// request.
void Mt5GatewayConfigurationApiHandler::OnParameterAddedOrUpdated(const std::string& name,
                                                                  const ecn::ParameterValue& value) {
  if (OXEL_CHECK_FAILED(!quotes_monitor_)) return;
  quotes_monitor_->AddOrUpdateParameter(name, value);
}

void Mt5GatewayConfigurationApiHandler::OnParameterRemoved(const std::string& name) {
  if (OXEL_CHECK_FAILED(!quotes_monitor_)) return;
  quotes_monitor_->RemoveParameter(name);
}

// Takes the symbol as well as the name, because the same parameter name can have a different value
// for each symbol.
void Mt5GatewayConfigurationApiHandler::OnSymbolParameterAddedOrUpdated(const std::string& symbol_name,
                                                                        const std::string& name,
                                                                        const ecn::ParameterValue& value) {
  if (OXEL_CHECK_FAILED(!quotes_monitor_)) return;
  quotes_monitor_->AddOrUpdateSymbolParameter(symbol_name, name, value);
}

// Removes one parameter of one symbol from the monitor; the general parameter of the same name
// goes through OnParameterRemoved.
void Mt5GatewayConfigurationApiHandler::OnSymbolParameterRemoved(const std::string& symbol_name,
                                                                 const std::string& name) {
  if (OXEL_CHECK_FAILED(!quotes_monitor_)) return;
  quotes_monitor_->RemoveSymbolParameter(symbol_name, name);
}

}  // namespace oxel::metatrader

namespace oxel::mt5 {

// Hides the concrete class behind its interface. The pointer is not null even when a collaborator
// was missing or a handler was refused, so a successful return does not prove that setup worked;
// the object's IsValid() does.
std::shared_ptr<metatrader::IGatewayConfigurationApiHandler> CreateMt5GatewayConfigurationApiHandler(
    std::shared_ptr<metatrader::IMatchingEngineCollection> matching_engines,
    std::shared_ptr<metatrader::IConfiguration> configuration, std::shared_ptr<protobuf::IMessageParser> parser,
    std::shared_ptr<log::ILoggerManager> logger_manager,
    std::shared_ptr<metatrader::IMtEventPublishPort> publish_port,
    std::shared_ptr<metatrader::IMtGroupNameCollection> group_names,
    std::shared_ptr<metatrader::IQuotesMonitor> quotes_monitor) {
  return std::make_shared<metatrader::Mt5GatewayConfigurationApiHandler>(
      std::move(matching_engines), std::move(configuration), std::move(parser), std::move(logger_manager),
      std::move(publish_port), std::move(group_names), std::move(quotes_monitor));
}

}  // namespace oxel::mt5
