/*
 * Reads a gateway's server configuration once, in the constructor, and keeps it as plain members
 * that the getters answer from. The read steps are independent: one that fails logs or returns
 * early, and the following ones still run. IsValid() then tells whether the login, token, host and
 * port all came through. Symbols are kept in two directions, from MT5 name to ECN name and from
 * source to the MT5 names it feeds.
 */
#include "oxel/mt5_model/mt5_gateway_config.h"

#include <sstream>
#include <string_view>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"
#include "oxel/mt5_common/convert.h"

namespace oxel::mt5 {
namespace {

constexpr uint32_t kDefaultGatewayPort = 443;
constexpr uint32_t kMaxGatewayPort = 65535;
constexpr const char* kAppIdParameter = "Mt5GatewayAppId";

// Releases an API object at the end of a scope.
template <typename T>
struct ReleaseAtScopeEnd {
  // May be null, in which case nothing is released. Keep one holder per object: a copy would call
  // Release() a second time.
  T* object;
  ~ReleaseAtScopeEnd() {
    if (object) object->Release();
  }
};

// Whether `text` is exactly the decimal text of a number from 1 to `max`: digits only, no sign, no
// leading zero, no space.
bool IsCanonicalNumber(std::string_view text, uint64_t max, uint64_t& value) {
  // Nineteen digits at most keep the loop from overflowing, since 9999999999999999999 still fits
  // in 64 bits. Refusing a leading '0' also refuses zero itself, so "10" passes while "0" and
  // "010" do not.
  if (text.empty() || text.size() > 19 || text[0] == '0') return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > max) return false;
  // Written only on success, so a refused text leaves the caller's value alone.
  value = result;
  return true;
}

}  // namespace

ecn::ParameterValue ToParameterValue(const mt5api::IMTConParam& parameter) {
  const uint32_t type = parameter.Type();
  switch (type) {
    case mt5api::kParamInt:
      return ecn::ParameterValue(parameter.ValueInt());
    case mt5api::kParamFloat:
      return ecn::ParameterValue(parameter.ValueFloat());
    // Dates, times and the group and symbol lists are carried as their text, just like a plain
    // string.
    case mt5api::kParamString:
    case mt5api::kParamTime:
    case mt5api::kParamDate:
    case mt5api::kParamDateTime:
    case mt5api::kParamGroups:
    case mt5api::kParamSymbols: {
      const char16_t* unicode_value = parameter.Value();
      if (OXEL_CHECK_FAILED(!unicode_value)) return ecn::ParameterValue();
      const std::string value = Convert::FromUnicodeString(unicode_value);
      // An empty result from non-empty text means that the conversion failed. Text that was empty
      // to begin with is a legitimate value and is kept as an empty string.
      if (OXEL_CHECK_FAILED(unicode_value[0] && value.empty())) return ecn::ParameterValue();
      return ecn::ParameterValue(value);
    }
    default:
      OXEL_LOG_ERROR("invalid paramater type: %u", type);
      return ecn::ParameterValue();
  }
}

// A null config leaves the members as initialised. Without an api the plain symbol list, groups,
// login, token and endpoint are still read, but translations and parameters are not, because both
// need scratch objects that the api creates.
Mt5GatewayConfig::Mt5GatewayConfig(const mt5api::IMTConGateway* config, mt5api::IMTGatewayAPI* api) {
  if (OXEL_CHECK_FAILED(!config)) return;
  ReadSenderId(*config);
  ReadToken(*config);
  ReadSymbols(*config, api);
  ReadGroups(*config);
  ReadParameters(*config, api);
  ReadEndpoint(*config);
}

void Mt5GatewayConfig::ReadSenderId(const mt5api::IMTConGateway& config) {
  const char16_t* unicode_sender_id_str = config.TradingLogin();
  if (OXEL_CHECK_FAILED(!unicode_sender_id_str)) return;
  const std::string sender_id_str = Convert::FromUnicodeString(unicode_sender_id_str);
  if (sender_id_str.empty()) {
    log::Log(log::Severity::kError, "Invalid gateway configuration: empty trading login");
    return;
  }
  uint64_t sender_id = 0;
  // Only the exact decimal text of a non-zero number is a login: a sender id read from "123abc" or
  // "0123" is not the one the operator configured, so it is not kept.
  if (!string::FromString(sender_id, sender_id_str) || sender_id == 0 || std::to_string(sender_id) != sender_id_str) {
    OXEL_LOG_ERROR("FromString('%s') failed", sender_id_str.c_str());
    return;
  }
  // Reached only when the number prints back as the same text: "123" does, while "0123" would
  // print as "123" and has been refused above.
  sender_id_ = sender_id;
}

void Mt5GatewayConfig::ReadToken(const mt5api::IMTConGateway& config) {
  const char16_t* unicode_token_str = config.TradingPassword();
  if (OXEL_CHECK_FAILED(!unicode_token_str)) return;
  token_ = Convert::FromUnicodeString(unicode_token_str);
  // An empty token is only logged here; IsValid() is what rejects the configuration for it.
  if (token_.empty()) log::Log(log::Severity::kError, "Invalid gateway configuration: empty password");
}

void Mt5GatewayConfig::ReadSymbols(const mt5api::IMTConGateway& config, mt5api::IMTGatewayAPI* api) {
  symbol_map_.reserve(config.SymbolTotal());
  for (uint32_t index = 0; index < config.SymbolTotal(); ++index) {
    const char16_t* unicode_symbol_name = config.Symbol(index);
    if (OXEL_CHECK_FAILED(!unicode_symbol_name || !unicode_symbol_name[0])) continue;
    const std::string symbol_name = Convert::FromUnicodeString(unicode_symbol_name);
    if (OXEL_CHECK_FAILED(symbol_name.empty())) continue;
    // A listed symbol stands for itself, so its ECN name equals its MT5 name. A repeated name
    // keeps its first entry.
    symbol_map_.try_emplace(symbol_name, Mt5SymbolMapEntry{symbol_name, symbol_name});
  }

  if (OXEL_CHECK_FAILED(!api)) return;
  mt5api::IMTConGatewayTranslate* translation = api->GatewayTranslateCreate();
  if (OXEL_CHECK_FAILED(!translation)) return;
  // Releases the scratch object on leaving the function, so the loop can skip entries freely.
  const ReleaseAtScopeEnd<mt5api::IMTConGatewayTranslate> release{translation};
  for (uint32_t index = 0; index < config.TranslateTotal(); ++index) {
    // Emptied before each read so that nothing of the previous translation shows through in the
    // next one.
    translation->Clear();
    if (config.TranslateNext(index, translation) != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("TranslateNext() failed");
      continue;
    }
    const char16_t* unicode_symbol_name = translation->Symbol();
    if (OXEL_CHECK_FAILED(!unicode_symbol_name || !unicode_symbol_name[0])) continue;
    const std::string symbol_name = Convert::FromUnicodeString(unicode_symbol_name);
    if (OXEL_CHECK_FAILED(symbol_name.empty())) continue;
    const char16_t* unicode_source = translation->Source();
    if (OXEL_CHECK_FAILED(!unicode_source || !unicode_source[0])) continue;
    const std::string source = Convert::FromUnicodeString(unicode_source);
    if (OXEL_CHECK_FAILED(source.empty())) continue;
    // The first entry for a name wins, and the symbol list came first.
    symbol_map_.try_emplace(symbol_name, Mt5SymbolMapEntry{symbol_name, source});
    // One source may feed several names: translations of EURUSD.a and EURUSD.b from EURUSD put
    // both into the set for EURUSD. Symbols from the plain list are not entered here, only
    // translations.
    symbols_by_source_[source].insert(symbol_name);
  }
}

void Mt5GatewayConfig::ReadGroups(const mt5api::IMTConGateway& config) {
  for (uint32_t index = 0; index < config.GroupTotal(); ++index) {
    const char16_t* unicode_group_name = config.Group(index);
    if (OXEL_CHECK_FAILED(!unicode_group_name || !unicode_group_name[0])) continue;
    std::string group_name = Convert::FromUnicodeString(unicode_group_name);
    if (OXEL_CHECK_FAILED(group_name.empty())) continue;
    // Masks keep the order of the configuration, and repeated ones are kept as well.
    group_masks_.push_back(std::move(group_name));
  }
}

void Mt5GatewayConfig::ReadParameters(const mt5api::IMTConGateway& config, mt5api::IMTGatewayAPI* api) {
  if (OXEL_CHECK_FAILED(!api)) return;
  mt5api::IMTConParam* parameter = api->GatewayParamCreate();
  if (OXEL_CHECK_FAILED(!parameter)) return;
  const ReleaseAtScopeEnd<mt5api::IMTConParam> release{parameter};
  for (uint32_t index = 0; index < config.ParameterTotal(); ++index) {
    parameter->Clear();
    if (config.ParameterNext(index, parameter) != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("ParameterNext() failed");
      continue;
    }
    const char16_t* parameter_unicode_name = parameter->Name();
    if (OXEL_CHECK_FAILED(!parameter_unicode_name)) continue;
    const std::string parameter_name = Convert::FromUnicodeString(parameter_unicode_name);
    if (OXEL_CHECK_FAILED(parameter_name.empty())) continue;
    const ecn::ParameterValue parameter_value = ToParameterValue(*parameter);
    // ToParameterValue() has no usable value for an unsupported type or failed text. Such a
    // parameter is left out, so a later lookup treats it as not configured.
    if (OXEL_CHECK_FAILED(parameter_value.GetParameterType() == ecn::ParameterType::kUnknown)) continue;
    // The first parameter of a name stays in force; a later one with the same name is reported and
    // dropped.
    if (!parameters_.try_emplace(parameter_name, parameter_value).second) {
      OXEL_LOG_ERROR("parameter '%s' already exists", parameter_name.c_str());
    }
  }
}

void Mt5GatewayConfig::ReadEndpoint(const mt5api::IMTConGateway& config) {
  const char16_t* unicode_server_str = config.TradingServer();
  if (OXEL_CHECK_FAILED(!unicode_server_str)) return;
  const std::string server_str = Convert::FromUnicodeString(unicode_server_str);
  if (OXEL_CHECK_FAILED(server_str.empty())) return;
  const size_t colon = server_str.find(':');
  // Without a colon, find() gives npos and substr() takes the whole text: "host" yields port 443,
  // "host:8443" yields "host" and 8443.
  gateway_host_ = server_str.substr(0, colon);
  gateway_port_ = kDefaultGatewayPort;
  if (colon == std::string::npos) return;
  const std::string port_str = server_str.substr(colon + 1);
  std::istringstream stream(port_str);
  uint32_t port = 0;
  stream >> port;
  // A text that does not start with a number, such as "abc", fails the stream. 0 and 70000 parse
  // but lie outside 1 to 65535.
  if (stream.fail() || port < 1 || port > kMaxGatewayPort) {
    log::Log(log::Severity::kError, "invalid port: %s", port_str.c_str());
    // Replaces the default set above, so that IsValid() fails and a mistyped port does not quietly
    // turn into 443.
    gateway_port_ = 0;
    return;
  }
  gateway_port_ = port;
}

// Symbols, groups and parameters do not count: a configuration without them is still valid.
bool Mt5GatewayConfig::IsValid() const {
  return sender_id_ != 0 && !token_.empty() && !gateway_host_.empty() && gateway_port_ >= 1 &&
         gateway_port_ <= kMaxGatewayPort;
}

// An empty string means that the name is not mapped. Mt5SymbolSubscriber::InitSymbols() uses that
// answer to pass over a symbol.
std::string Mt5GatewayConfig::GetEcnSymbolName(const std::string& mt5_symbol_name) const {
  const auto it = symbol_map_.find(mt5_symbol_name);
  return it != symbol_map_.end() ? it->second.ecn_symbol_name : std::string();
}

// The pointer leads into this object's own map, so it must not outlive the configuration. Null
// means that no translation uses this source.
const std::set<std::string>* Mt5GatewayConfig::GetMt5SymbolsMappedToSource(const std::string& ecn_symbol_name) const {
  const auto it = symbols_by_source_.find(ecn_symbol_name);
  return it != symbols_by_source_.end() ? &it->second : nullptr;
}

std::shared_ptr<IPluginConfiguration> Mt5GatewayConfig::GetPluginConfiguration() const {
  uint16_t app_id = kDefaultMt5GatewayAppId;
  if (const auto it = parameters_.find(kAppIdParameter); it != parameters_.end()) {
    uint64_t value = 0;
    // Only a parameter of string type counts, and its text must be canonical: "12" can be
    // accepted, while "012", "0" or an integer parameter fall back to the default with an error
    // line. IsString() is tested first so that AsCString() is called on strings only.
    if (it->second.IsString() && IsCanonicalNumber(it->second.AsCString(), mt5api::kApiDataMaxAppId, value)) {
      // The cast keeps the full number as long as kApiDataMaxAppId fits in 16 bits.
      app_id = static_cast<uint16_t>(value);
    } else {
      OXEL_LOG_ERROR("invalid '%s' parameter - using default value %u", kAppIdParameter,
                     static_cast<uint32_t>(kDefaultMt5GatewayAppId));
    }
  }
  log::Log(log::Severity::kInfo, "Configuration: %s = %u", kAppIdParameter, static_cast<uint32_t>(app_id));
  return std::make_shared<PluginConfiguration>(app_id);
}

}  // namespace oxel::mt5
