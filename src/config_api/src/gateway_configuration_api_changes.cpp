// The request operations that change parameters, hedging multipliers and matching engines.

#include <cinttypes>
#include <limits>

#include "gateway_configuration_api_handler_impl.h"
#include "oxel/core/logger.h"
#include "oxel/engines/matching_engine_collection.h"
#include "oxel/engines/mt_event_publish_port.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/transport/ip_address.h"

namespace oxel::metatrader {

namespace mtg = api::mt_gateway;

namespace {

// Every change request needs a body, the configuration and the publish port; a request without them
// is not answered.
bool HasChangePreconditions(const protobuf::IMessageParser::HandlerData& data, const void* configuration_,
                            const void* mt_event_publish_port_) {
  // Zero bytes can be a valid encoding of a protobuf message whose fields all hold their defaults,
  // so the length is tested as well as the pointer.
  if (OXEL_CHECK_FAILED_AS(!data.data || !data.data_len, "!data.data || !data.data_len")) return false;
  // Both pointers arrive as const void* because they are only compared with null here. The
  // operations below then use the two members without testing them again.
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  if (OXEL_CHECK_FAILED(!mt_event_publish_port_)) return false;
  return true;
}

// Signed because prefix lengths are subtracted from it. A prefix buffer of 1024 bytes can hold
// 1023 characters, and 511 - 1023 gives -512, where an unsigned type would wrap to a huge
// remaining length.
constexpr int64_t kMaxLogLine = 511;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Parameters

ecn::ParameterValue GatewayConfigurationApiHandler::GetParameterValue(const mtg::Parameter& parameter) {
  // The declared type and the value that is set must agree: INTEGER sent with a double_value is
  // refused, not converted. Every refusal returns a default-constructed ParameterValue, which the
  // callers recognise by the type kUnknown, so a new failure path has to return the same thing.
  switch (parameter.type()) {
    case mtg::STRING:
      if (OXEL_CHECK_FAILED(parameter.value_case() != api::mt_gateway::Parameter::ValueCase::kStringValue)) return {};
      return ecn::ParameterValue(parameter.string_value());
    case mtg::BOOLEAN:
      if (OXEL_CHECK_FAILED(parameter.value_case() != api::mt_gateway::Parameter::ValueCase::kBoolValue)) return {};
      return ecn::ParameterValue(parameter.bool_value());
    case mtg::DOUBLE:
      if (OXEL_CHECK_FAILED(parameter.value_case() != api::mt_gateway::Parameter::ValueCase::kDoubleValue)) return {};
      return ecn::ParameterValue(parameter.double_value());
    case mtg::INTEGER:
      if (OXEL_CHECK_FAILED(parameter.value_case() != api::mt_gateway::Parameter::ValueCase::kIntValue)) return {};
      // Constructors for bool and double stand beside the integer one, so an argument of another
      // integer type could make the call ambiguous. The cast settles the choice.
      return ecn::ParameterValue(static_cast<int64_t>(parameter.int_value()));
    // Also reached by numbers that have no name in the enum, which an open protobuf enum can
    // carry, so the error line prints the raw number.
    default:
      OXEL_LOG_ERROR("invalid parameter type: %d", static_cast<int>(parameter.type()));
      return {};
  }
}

// Produces text for the log only. It runs before GetParameterValue has checked the request, so a
// value that does not match its type yields a placeholder and the log line is still written.
std::string GatewayConfigurationApiHandler::ParameterValueToString(const mtg::Parameter& parameter) {
  static constexpr char kInvalid[] = "<invalid parameter value>";
  switch (parameter.type()) {
    case mtg::STRING:
      if (OXEL_CHECK_FAILED(!parameter.has_string_value())) return kInvalid;
      // The quotes keep an empty string visible in the log and show leading or trailing spaces.
      return "'" + parameter.string_value() + "'";
    case mtg::BOOLEAN:
      if (OXEL_CHECK_FAILED(!parameter.has_bool_value())) return kInvalid;
      return parameter.bool_value() ? "true" : "false";
    case mtg::DOUBLE: {
      if (OXEL_CHECK_FAILED(!parameter.has_double_value())) return kInvalid;
      // The largest double has 309 digits before the point. With a sign, the point and 8 decimals
      // that makes 319 characters plus the terminator, which fits.
      char text[512];
      // Eight fixed decimals can hide a tiny value: 0.000000001 is logged as 0.00000000, while
      // GetParameterValue passes on the full double.
      snprintf(text, sizeof(text), "%.8f", parameter.double_value());
      return text;
    }
    case mtg::INTEGER:
      if (OXEL_CHECK_FAILED(!parameter.has_int_value())) return kInvalid;
      return std::to_string(parameter.int_value());
    default:
      return "<invalid parameter type>";
  }
}

// An INTEGER parameter named depth with value 5 gives 'depth' = 5, and a STRING parameter named
// mode with value fast gives 'mode' = 'fast'.
std::string GatewayConfigurationApiHandler::ParameterToString(const mtg::Parameter& parameter) {
  return "'" + parameter.name() + "' = " + ParameterValueToString(parameter);
}

// The stored configuration is changed first. Only after a successful write are this handler's own
// hook and then the publish port told, so neither hears of a value the configuration refused. All
// three get the same converted value. The lambda returns the result code of the request, and the
// other parameter operations keep the same order.
bool GatewayConfigurationApiHandler::OnAddOrUpdateSymbolParameter(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::AddOrUpdateSymbolParameterRequest, mtg::AddOrUpdateSymbolParameterResponse>(
      data, mtg::ADD_OR_UPDATE_SYMBOL_PARAMETER_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::AddOrUpdateSymbolParameterRequest& msg) {
        // This comes before the handler logs, checks or changes anything, so a request that
        // CheckRecipient turns down leaves the configuration untouched.
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        // Logged ahead of the field checks, so a request refused below still leaves a record of
        // what it asked for.
        log::Log(log::Severity::kInfo, "Configuration API: add or update parameter for symbol %s, %s",
                 msg.symbol_name().c_str(), ParameterToString(msg.parameter()).c_str());
        if (OXEL_CHECK_FAILED(msg.symbol_name().empty())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(msg.parameter().name().empty())) return mtg::INVALID_PARAMETER;
        const ecn::ParameterValue parameter_value = GetParameterValue(msg.parameter());
        // Covers an unsupported type as well as a value that does not match its type, for instance
        // BOOLEAN sent with a string_value.
        if (OXEL_CHECK_FAILED(parameter_value.GetParameterType() == ecn::ParameterType::kUnknown)) {
          return mtg::INVALID_PARAMETER;
        }
        const std::string& symbol = msg.symbol_name();
        const std::string& name = msg.parameter().name();
        if (!configuration_->AddOrUpdateSymbolParameter(symbol, name, parameter_value)) {
          OXEL_LOG_ERROR("AddOrUpdateSymbolParameter() failed [symbol '%s', parameter '%s']", symbol.c_str(),
                         name.c_str());
          return mtg::INTERNAL_ERROR;
        }
        OnSymbolParameterAddedOrUpdated(symbol, name, parameter_value);
        mt_event_publish_port_->OnSymbolParameterAddedOrUpdated(symbol, name, parameter_value);
        return mtg::SUCCESS;
      });
}

// Removal can be repeated: when there is nothing to remove, the answer is SUCCESS, but neither the
// hook nor the publish port is called because nothing changed.
bool GatewayConfigurationApiHandler::OnRemoveSymbolParameter(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::RemoveSymbolParameterRequest, mtg::RemoveSymbolParameterResponse>(
      data, mtg::REMOVE_SYMBOL_PARAMETER_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::RemoveSymbolParameterRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        log::Log(log::Severity::kInfo, "Configuration API: remove parameter '%s' for symbol %s",
                 msg.parameter_name().c_str(), msg.symbol_name().c_str());
        if (OXEL_CHECK_FAILED(msg.symbol_name().empty())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(msg.parameter_name().empty())) return mtg::INVALID_PARAMETER;
        // RemoveSymbolParameter() returns false both when nothing was there and when the removal
        // went wrong. This output tells the two apart: still empty means there was no such
        // parameter, filled means a value exists that could not be removed.
        std::optional<ecn::ParameterValue> previous_value;
        if (configuration_->RemoveSymbolParameter(msg.symbol_name(), msg.parameter_name(), previous_value)) {
          OnSymbolParameterRemoved(msg.symbol_name(), msg.parameter_name());
          mt_event_publish_port_->OnSymbolParameterRemoved(msg.symbol_name(), msg.parameter_name());
          return mtg::SUCCESS;
        }
        if (!previous_value) return mtg::SUCCESS;  // nothing to remove
        OXEL_LOG_ERROR("RemoveSymbolParameter() failed [symbol '%s', parameter '%s']", msg.symbol_name().c_str(),
                       msg.parameter_name().c_str());
        return mtg::INTERNAL_ERROR;
      });
}

// Works like OnAddOrUpdateSymbolParameter but without a symbol. Here the name is checked before
// the log line, so a request with an empty name is refused without an "add or update" entry.
bool GatewayConfigurationApiHandler::OnAddOrUpdateParameter(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::AddOrUpdateParameterRequest, mtg::AddOrUpdateParameterResponse>(
      data, mtg::ADD_OR_UPDATE_PARAMETER_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::AddOrUpdateParameterRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        if (OXEL_CHECK_FAILED(msg.parameter().name().empty())) return mtg::INVALID_PARAMETER;
        log::Log(log::Severity::kInfo, "Configuration API: add or update parameter, %s",
                 ParameterToString(msg.parameter()).c_str());
        // Converting before the store call means that an unusable value cannot replace the one
        // already stored.
        const ecn::ParameterValue parameter_value = GetParameterValue(msg.parameter());
        if (OXEL_CHECK_FAILED(parameter_value.GetParameterType() == ecn::ParameterType::kUnknown)) {
          return mtg::INVALID_PARAMETER;
        }
        const std::string& name = msg.parameter().name();
        if (!configuration_->AddOrUpdateParameter(name, parameter_value)) {
          OXEL_LOG_ERROR("AddOrUpdateParameter() failed [parameter '%s']", name.c_str());
          return mtg::INTERNAL_ERROR;
        }
        OnParameterAddedOrUpdated(name, parameter_value);
        mt_event_publish_port_->OnParameterAddedOrUpdated(name, parameter_value);
        return mtg::SUCCESS;
      });
}

bool GatewayConfigurationApiHandler::OnRemoveParameter(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::RemoveParameterRequest, mtg::RemoveParameterResponse>(
      data, mtg::REMOVE_PARAMETER_RESPONSE, mtg::INTERNAL_ERROR, [this](const mtg::RemoveParameterRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        if (OXEL_CHECK_FAILED(msg.parameter_name().empty())) return mtg::INVALID_PARAMETER;
        log::Log(log::Severity::kInfo, "Configuration API: remove parameter '%s'", msg.parameter_name().c_str());
        // Only a bool comes back here, with no previous value to inspect as in
        // OnRemoveSymbolParameter, so every false is answered with INTERNAL_ERROR whatever its
        // cause.
        if (!configuration_->RemoveParameter(msg.parameter_name())) {
          OXEL_LOG_ERROR("RemoveParameter() failed [parameter '%s']", msg.parameter_name().c_str());
          return mtg::INTERNAL_ERROR;
        }
        // Reached only after the store has dropped the parameter; the hook goes first and the
        // publish port second, as for additions.
        OnParameterRemoved(msg.parameter_name());
        mt_event_publish_port_->OnParameterRemoved(msg.parameter_name());
        return mtg::SUCCESS;
      });
}

// ---------------------------------------------------------------------------------------------------
// Hedging multipliers

bool GatewayConfigurationApiHandler::OnAddOrUpdateHedgingMultiplierPerLogin(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::AddOrUpdateHedgingMultiplierPerLoginRequest, mtg::AddOrUpdateHedgingMultiplierPerLoginResponse>(
      data, mtg::ADD_OR_UPDATE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::AddOrUpdateHedgingMultiplierPerLoginRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        // Login 0 is not accepted. An absent config reads as a default message whose login is 0,
        // so this one test also refuses a request without a config.
        if (OXEL_CHECK_FAILED(!msg.config().login())) return mtg::INVALID_PARAMETER;
        const uint64_t login = msg.config().login();
        const int32_t multiplier = msg.config().multiplier();
        // uint64_t is unsigned long on some platforms, so the login is cast to the exact type that
        // %llu expects.
        log::Log(log::Severity::kInfo, "Configuration API: add or update hedging multiplier for login '%llu', multiplier: %d",
                 static_cast<unsigned long long>(login), multiplier);
        // A refusal by the store is reported as INVALID_PARAMETER, not as INTERNAL_ERROR as in the
        // parameter operations, so the caller is told that its values were not accepted.
        if (!configuration_->AddOrUpdateHedgingMultiplierPerLogin(login, multiplier)) {
          OXEL_LOG_ERROR("AddOrUpdateHedgingMultiplierPerLogin() failed");
          return mtg::INVALID_PARAMETER;
        }
        // The multiplier operations have no hook in this handler, unlike the parameter operations:
        // the publish port alone is told, and only after the store has accepted the change.
        mt_event_publish_port_->OnHedgingMultiplierPerLoginAddedOrUpdated(login, multiplier);
        return mtg::SUCCESS;
      });
}

bool GatewayConfigurationApiHandler::OnRemoveHedgingMultiplierPerLogin(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::DeleteHedgingMultiplierPerLoginRequest, mtg::DeleteHedgingMultiplierPerLoginResponse>(
      data, mtg::DELETE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::DeleteHedgingMultiplierPerLoginRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        if (OXEL_CHECK_FAILED(!msg.login())) return mtg::INVALID_PARAMETER;
        log::Log(log::Severity::kInfo, "Configuration API: remove hedging multiplier for login '%llu'",
                 static_cast<unsigned long long>(msg.login()));
        // Any false from the store becomes NOT_FOUND. A repeated removal can therefore end
        // differently from OnRemoveSymbolParameter, which answers SUCCESS when nothing is there.
        if (!configuration_->RemoveHedgingMultiplierPerLogin(msg.login())) {
          OXEL_LOG_ERROR("RemoveHedgingMultiplierPerLogin() failed");
          return mtg::NOT_FOUND;
        }
        mt_event_publish_port_->OnHedgingMultiplierPerLoginRemoved(msg.login());
        return mtg::SUCCESS;
      });
}

// Follows the per-login operation, but no colour is refused here: 0 goes on to the store like any
// other number, and the store alone decides whether the pair is acceptable.
bool GatewayConfigurationApiHandler::OnAddOrUpdateHedgingMultiplierColour(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::AddOrUpdateHedgingMultiplierColourRequest, mtg::AddOrUpdateHedgingMultiplierColourResponse>(
      data, mtg::ADD_OR_UPDATE_HEDGING_MULTIPLIER_COLOUR_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::AddOrUpdateHedgingMultiplierColourRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        log::Log(log::Severity::kInfo, "Configuration API: add or update hedging multiplier for colour %u, multiplier: %d",
                 msg.colour(), msg.multiplier());
        if (!configuration_->AddOrUpdateHedgingMultiplierColour(msg.colour(), msg.multiplier())) {
          OXEL_LOG_ERROR("AddOrUpdateHedgingMultiplierColour() failed");
          return mtg::INVALID_PARAMETER;
        }
        mt_event_publish_port_->OnHedgingMultiplierColourAddedOrUpdated(msg.colour(), msg.multiplier());
        return mtg::SUCCESS;
      });
}

bool GatewayConfigurationApiHandler::OnRemoveHedgingMultiplierColour(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::DeleteHedgingMultiplierColourRequest, mtg::DeleteHedgingMultiplierColourResponse>(
      data, mtg::DELETE_HEDGING_MULTIPLIER_COLOUR_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::DeleteHedgingMultiplierColourRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        log::Log(log::Severity::kInfo, "Configuration API: remove hedging multiplier for colour %u", msg.colour());
        // The publish port is told only when the store reports a removal; otherwise the request
        // ends here with NOT_FOUND and no event.
        if (!configuration_->RemoveHedgingMultiplierColour(msg.colour())) {
          OXEL_LOG_ERROR("RemoveHedgingMultiplierColour() failed");
          return mtg::NOT_FOUND;
        }
        mt_event_publish_port_->OnHedgingMultiplierColourRemoved(msg.colour());
        return mtg::SUCCESS;
      });
}

namespace {

// The volume interval in lots for the log lines: the legacy bounds when the maximum is set, else the
// extended ones.
std::pair<double, double> LogVolumes(const mtg::HedgingMultiplierConfig& config) {
  // Legacy bounds count hundredths of a lot: 10 and 250 become 0.10 and 2.50.
  if (config.max_volume() != 0) return {config.min_volume() / 100.0, config.max_volume() / 100.0};
  // Extended bounds count in steps of 1/100000000 lot: 1000000 and 150000000 become 0.01 and 1.50.
  // A request with a legacy minimum but a legacy maximum of 0 also lands here, and both callers
  // refuse it afterwards because its minimum exceeds its maximum.
  return {static_cast<double>(config.min_volume_ext()) / 100000000.0,
          static_cast<double>(config.max_volume_ext()) / 100000000.0};
}

}  // namespace

bool GatewayConfigurationApiHandler::OnAddHedgingMultiplierConfig(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::AddHedgingMultiplierConfigRequest, mtg::AddHedgingMultiplierConfigResponse>(
      data, mtg::ADD_HEDGING_MULTIPLIER_CONFIG_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::AddHedgingMultiplierConfigRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        // Reading an absent config would give a default message, so its presence is tested before
        // any field is used.
        if (OXEL_CHECK_FAILED(!msg.has_config())) return mtg::INVALID_PARAMETER;
        const mtg::HedgingMultiplierConfig& config = msg.config();
        // The lot values serve the log line only. The store and the publish port get the integer
        // bounds as they came in the request.
        const auto [low, high] = LogVolumes(config);
        char prefix[1024];
        // A very long symbol is cut at 1023 characters instead of running past the buffer. Only
        // the log text is affected, as the store call below takes the symbol from the config.
        snprintf(prefix, sizeof(prefix),
                 "Configuration API: add hedging multiplier for symbol %s, volume: %.2f - %.2f, multiplier: %d, "
                 "groups: ",
                 config.symbol().c_str(), low, high, config.multiplier());
        const std::string prefix_text = prefix;
        // The groups text gets the room that the prefix leaves: a prefix of 111 characters leaves
        // 511 - 111 = 400.
        LogPieces(prefix_text, CutForLog(config.groups(), kMaxLogLine - static_cast<int64_t>(prefix_text.size())));
        // Equal bounds pass, which matters for a request that uses only the extended bounds: its
        // legacy pair is 0 and 0. The extended pair is handed to the store as received.
        if (OXEL_CHECK_FAILED(config.min_volume() > config.max_volume())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(config.groups().empty())) return mtg::INVALID_PARAMETER;
        if (!configuration_->AddHedgingMultiplierConfig(config.symbol(), config.min_volume(), config.max_volume(),
                                                        config.min_volume_ext(), config.max_volume_ext(),
                                                        config.groups(), config.multiplier())) {
          OXEL_LOG_ERROR("AddHedgingMultiplierConfig() failed");
          return mtg::INVALID_PARAMETER;
        }
        // Repeats exactly the arguments the store accepted, so both sides describe the same entry.
        // A field added to one call belongs in the other too.
        mt_event_publish_port_->OnHedgingMultiplierConfigAdded(config.symbol(), config.min_volume(),
                                                               config.max_volume(), config.min_volume_ext(),
                                                               config.max_volume_ext(), config.groups(),
                                                               config.multiplier());
        return mtg::SUCCESS;
      });
}

// An entry is identified by its symbol, both pairs of bounds and its groups. The multiplier in the
// request is only logged and takes no part in the match.
bool GatewayConfigurationApiHandler::OnRemoveHedgingMultiplierConfig(const HandlerData& data) {
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::DeleteHedgingMultiplierConfigRequest, mtg::DeleteHedgingMultiplierConfigResponse>(
      data, mtg::DELETE_HEDGING_MULTIPLIER_CONFIG_RESPONSE, mtg::INTERNAL_ERROR,
      [this](const mtg::DeleteHedgingMultiplierConfigRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        if (OXEL_CHECK_FAILED(!msg.has_config())) return mtg::INVALID_PARAMETER;
        const mtg::HedgingMultiplierConfig& config = msg.config();
        const auto [low, high] = LogVolumes(config);
        log::Log(log::Severity::kInfo,
                 "Configuration API: remove hedging multiplier for symbol %s, groups: %s, volume: %.2f - %.2f, "
                 "multiplier: %d",
                 config.symbol().c_str(), config.groups().c_str(), low, high, config.multiplier());
        // The legacy bounds are unsigned in the message but have to fit a signed int: 2147483647
        // passes and 2147483648 is refused. The cast keeps the comparison unsigned on both sides.
        if (OXEL_CHECK_FAILED(config.min_volume() > static_cast<uint32_t>(std::numeric_limits<int>::max()))) {
          return mtg::INVALID_PARAMETER;
        }
        if (OXEL_CHECK_FAILED(config.max_volume() > static_cast<uint32_t>(std::numeric_limits<int>::max()))) {
          return mtg::INVALID_PARAMETER;
        }
        if (OXEL_CHECK_FAILED(config.min_volume() > config.max_volume())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(config.groups().empty())) return mtg::INVALID_PARAMETER;
        // A false here gives INVALID_PARAMETER, while the removals by login and by colour answer
        // NOT_FOUND, so a client cannot treat the three alike.
        if (!configuration_->RemoveHedgingMultiplierConfig(config.symbol(), config.min_volume(), config.max_volume(),
                                                           config.min_volume_ext(), config.max_volume_ext(),
                                                           config.groups())) {
          OXEL_LOG_ERROR("RemoveHedgingMultiplierConfig() failed");
          return mtg::INVALID_PARAMETER;
        }
        mt_event_publish_port_->OnHedgingMultiplierConfigRemoved(config.symbol(), config.min_volume(),
                                                                 config.max_volume(), config.min_volume_ext(),
                                                                 config.max_volume_ext(), config.groups());
        return mtg::SUCCESS;
      });
}

// ---------------------------------------------------------------------------------------------------
// Matching engines

bool GatewayConfigurationApiHandler::OnAddOrUpdateMatchingEngine(const HandlerData& data) {
  // Two states have to agree here: the stored configuration and the running engines in
  // matching_engines_. The request is checked in full, then stored, then applied to the running
  // engines. If the last step fails, the stored change is rolled back and a half-finished rename
  // is undone.
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::AddOrUpdateMatchingEngineRequest, mtg::AddOrUpdateMatchingEngineResponse>(
      data, mtg::ADD_OR_UPDATE_MATCHING_ENGINE_RESPONSE, mtg::INVALID_PROTOCOL,
      [this](const mtg::AddOrUpdateMatchingEngineRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        if (OXEL_CHECK_FAILED(!msg.has_matching_engine())) return mtg::INVALID_PARAMETER;
        const mtg::MatchingEngine& matching_engine = msg.matching_engine();
        char prefix[1024];
        snprintf(prefix, sizeof(prefix),
                 "Configuration API: add or update matching engine '%s', target id %llu, symbols patterns: ",
                 matching_engine.name().c_str(), static_cast<unsigned long long>(matching_engine.target_id()));
        const std::string prefix_text = prefix;
        // The patterns are copied out of the protobuf field once, and the vector then serves both
        // the log line and the engine configuration.
        const std::vector<std::string> patterns(matching_engine.symbol_patterns().begin(),
                                                matching_engine.symbol_patterns().end());
        // FormatListForLog gets the room left after the prefix, as with the groups above: 511 less
        // the prefix length.
        LogPieces(prefix_text, FormatListForLog(patterns, kMaxLogLine - static_cast<int64_t>(prefix_text.size())));
        if (OXEL_CHECK_FAILED(matching_engine.name().empty())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(!matching_engine.target_id())) return mtg::INVALID_PARAMETER;
        // An unset port reads as 0, so this refuses a missing port as well as an explicit zero.
        if (OXEL_CHECK_FAILED(!matching_engine.remote_port())) return mtg::INVALID_PARAMETER;
        if (OXEL_CHECK_FAILED(matching_engine.remote_host().empty())) return mtg::INVALID_PARAMETER;
        // The address is looked up only to check that the host resolves in the requested family,
        // IPv4 when the flag is set and IPv6 otherwise. The result is then dropped, and the engine
        // configuration keeps the host as it was sent.
        const sockets::IpAddress remote_ip = sockets::IpAddress::FromDnsLookup(
            matching_engine.remote_host().c_str(),
            matching_engine.ipv4() ? sockets::IpFamily::kIPv4 : sockets::IpFamily::kIPv6);
        if (OXEL_CHECK_FAILED(remote_ip.IsUnspecified())) return mtg::INVALID_PARAMETER;

        // The sender id comes from this gateway's own configuration, not from the request, so a
        // client cannot choose it.
        MatchingEngineConfig matching_engine_config(
            matching_engine.name(), configuration_->GetSenderId(), matching_engine.target_id(),
            matching_engine.password(), matching_engine.stream_id(), matching_engine.priority(),
            matching_engine.remote_host(), matching_engine.remote_port());
        // Assigned before IsValid() so that the check sees the complete configuration.
        matching_engine_config.symbol_patterns = patterns;
        if (OXEL_CHECK_FAILED(!matching_engine_config.IsValid())) return mtg::INVALID_PARAMETER;

        const std::string& old_name = msg.old_name();
        // A copy taken before the write, because RealignRunningEngine needs the settings that were
        // stored under the old name. Taken later, it could already contain the new entry.
        const std::vector<MatchingEngineConfig> stored_before = configuration_->GetMatchingEngines();
        // Nothing has reached the running engines at this point, so a failed write needs no
        // undoing.
        if (!configuration_->AddOrUpdateMatchingEngine(old_name, matching_engine_config)) {
          OXEL_LOG_ERROR("AddOrUpdateMatchingEngine() failed [%s]", matching_engine_config.name.c_str());
          return mtg::INTERNAL_ERROR;
        }
        // The collection is given the publish port itself, which is why this operation makes no
        // separate event call after success.
        if (!matching_engines_->AddOrUpdateMatchingEngine(old_name, matching_engine_config, *mt_event_publish_port_)) {
          OXEL_LOG_ERROR("AddOrUpdateMatchingEngine() failed [%s]", matching_engine_config.name.c_str());
          // The rollback has to come first: RealignRunningEngine brings the running engine into
          // line with the stored state that this call restores.
          configuration_->Rollback();
          RealignRunningEngine(old_name, matching_engine_config, stored_before);
          return mtg::INTERNAL_ERROR;
        }
        return mtg::SUCCESS;
      });
}

void GatewayConfigurationApiHandler::RealignRunningEngine(const std::string& old_name,
                                                          const MatchingEngineConfig& config,
                                                          const std::vector<MatchingEngineConfig>& stored_before) {
  // A refused rename can leave the running engine under its new name (the collection renames before
  // it checks the rest). The stored configuration is back under the old name, so the running engine
  // goes back to it too: the next change of either name then finds both sides agreeing.
  if (old_name.empty() || old_name == config.name) return;
  const MatchingEngineConfig* previous = nullptr;
  for (const MatchingEngineConfig& entry : stored_before) {
    // Points into the caller's snapshot, which stays unchanged for the whole call, so the pointer
    // remains valid until its use below.
    if (entry.name == old_name) previous = &entry;
  }
  // Goes on only if the rename really took effect. Take A renamed to B: A must have been stored,
  // no engine may be running as A, and one must be running as B. If the collection refused before
  // renaming, A is still running and there is nothing to do.
  if (!previous || matching_engines_->Get(old_name) || !matching_engines_->Get(config.name)) return;
  // If B was already stored when A was to become B, the running B may be that other engine, and
  // giving it the settings of A would destroy it.
  for (const MatchingEngineConfig& entry : stored_before) {
    if (entry.name == config.name) return;  // that name belongs to another stored engine
  }
  // The names are swapped compared with the failed call: the new name is now the one to replace,
  // and the previous entry brings back both the old name and the old settings. A failure is only
  // logged, since the caller answers INTERNAL_ERROR either way.
  if (!matching_engines_->AddOrUpdateMatchingEngine(config.name, *previous, *mt_event_publish_port_)) {
    OXEL_LOG_ERROR("cannot rename matching engine '%s' back to '%s'", config.name.c_str(), old_name.c_str());
  }
}

bool GatewayConfigurationApiHandler::OnRemoveMatchingEngine(const HandlerData& data) {
  // Uses the same order as adding an engine: the stored entry goes first and the running engine
  // second, so a refusal by the store leaves the engine running.
  if (!HasChangePreconditions(data, configuration_.get(), mt_event_publish_port_.get())) return false;
  return Run<mtg::RemoveMatchingEngineRequest, mtg::RemoveMatchingEngineResponse>(
      data, mtg::REMOVE_MATCHING_ENGINE_RESPONSE, mtg::INVALID_PROTOCOL,
      [this](const mtg::RemoveMatchingEngineRequest& msg) {
        if (!CheckRecipient(msg.recipient_id(), msg.recipient_token())) return mtg::INVALID_PROTOCOL;
        if (OXEL_CHECK_FAILED(msg.name().empty())) return mtg::INVALID_PARAMETER;
        log::Log(log::Severity::kInfo, "Configuration API: remove matching engine '%s'", msg.name().c_str());
        if (!configuration_->RemoveMatchingEngine(msg.name())) {
          OXEL_LOG_ERROR("RemoveMatchingEngine() failed [%s]", msg.name().c_str());
          return mtg::INTERNAL_ERROR;
        }
        // The publish port goes along with the call, as it does when an engine is added, so no
        // event is sent from here.
        if (!matching_engines_->RemoveMatchingEngine(msg.name(), *mt_event_publish_port_)) {
          OXEL_LOG_ERROR("RemoveMatchingEngine() failed [%s]", msg.name().c_str());
          // The engine could not be taken out of the running collection, so the stored removal is
          // undone as well. Otherwise the configuration would lack an engine that may still be
          // running.
          configuration_->Rollback();
          return mtg::INTERNAL_ERROR;
        }
        return mtg::SUCCESS;
      });
}

}  // namespace oxel::metatrader
