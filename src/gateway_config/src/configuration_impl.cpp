/*
 * Reads gateway settings from a configuration store into an in-memory model, checks them on the
 * way and writes the model back. The constructor registers LoadConfiguration and SaveConfiguration
 * as handlers and then calls Init. Both walk the sections one after another and stop at the first
 * failure, and a section's load and save helpers must agree on keys and value types.
 * SymbolParameterCollection holds the per-symbol values. Passwords and the token pass through
 * DecryptSecret and EncryptSecret, which share a memory of stored forms so that an unchanged
 * encrypted secret is written back as it was read.
 */
#include "configuration_impl.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "oxel/config_store/local_configuration.h"
#include "oxel/core/base64.h"
#include "oxel/core/encryption.h"
#include "oxel/core/hash.h"
#include "oxel/core/logger.h"
#include "oxel/core/random.h"
#include "oxel/core/string_utils.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"
#include "oxel/gateway_config/parameter_names.h"
#include "oxel/transport/ip_address.h"

namespace oxel::metatrader {

namespace {

// These keys are shared by the load and save methods, so both directions change together. An
// optional key that is renamed raises no error on an existing file: the loader takes it as absent
// and uses its default.
constexpr const char* kSenderIdKey = "SenderId";
constexpr const char* kThrottlingIntervalKey = "ThrottlingInterval";
constexpr const char* kTokenKey = "Token";
constexpr const char* kGatewayHostnameKey = "GatewayHostname";
constexpr const char* kGatewayPortKey = "GatewayPort";
constexpr const char* kGatewayIpVersionKey = "GatewayIpVersion";
constexpr const char* kVerbosityKey = "Verbosity";
constexpr const char* kMatchingEnginesKey = "MatchingEngines";
// Used at two levels: at the top it holds the objects with per-symbol parameters, and inside a
// matching engine it holds an array of pattern strings.
constexpr const char* kSymbolsKey = "Symbols";
// Also used at two levels: the global parameters at the top, and the parameter list inside each
// symbol. LoadParameter reads the elements of both.
constexpr const char* kParametersKey = "Parameters";
constexpr const char* kNameKey = "Name";
constexpr const char* kTypeKey = "Type";
constexpr const char* kValueKey = "Value";
constexpr const char* kHedgingMultipliersKey = "HedgingMultipliers";
constexpr const char* kExternalCommandManagerCredentialsKey = "ExternalCommandManagerCredentials";
using parameter_names::kVirtualLiquidityPoolsToAccountsMapping;
using parameter_names::kVirtualLiquidityPoolsToGroupsMapping;

// Builds the prefix for the fields of one array element. The trailing dot lets callers append a
// key directly: ("MatchingEngines", 0) gives "MatchingEngines.0.", and adding "Symbols" gives
// "MatchingEngines.0.Symbols", which can be passed in again as the array path of the nested level.
std::string ElementPath(const std::string& array_path, uint64_t index) {
  return array_path + "." + std::to_string(index) + ".";
}

// The entries of `parameters` ordered by name.
std::vector<std::pair<const std::string*, const ecn::ParameterValue*>> SortedByName(const ParameterMap& parameters) {
  // Holds pointers into the map instead of copies, so the result is usable only while `parameters`
  // is alive and none of its entries is erased.
  std::vector<std::pair<const std::string*, const ecn::ParameterValue*>> sorted;
  sorted.reserve(parameters.size());
  for (const auto& [name, value] : parameters) sorted.emplace_back(&name, &value);
  // Names compare by character code, not by alphabet: "Zeta" comes before "alpha" because
  // upper-case letters have lower codes. Map keys are unique, so no two elements tie and the order
  // is fully determined.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return sorted;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// SymbolParameterCollection

SymbolParameterCollection::SymbolParameterCollection()
    : pool_(std::make_unique<std::pmr::synchronized_pool_resource>(std::pmr::get_default_resource())),
      symbols_(pool_.get()) {}

// The allocator is passed explicitly because a plain copy of a polymorphic-allocator container
// falls back to the default memory resource. This way the copied map draws from the same pool as
// the source.
SymbolParameterCollection::SymbolParameterCollection(SharingPoolOf source)
    : symbols_(source.other.symbols_, source.other.symbols_.get_allocator()) {}

// Stores a value under a symbol and reports the one it replaces. `previous_value` is written only
// on a replacement: adding 2 for a new name leaves it untouched, and adding 3 for that name
// afterwards sets it to 2. Callers that want to tell the two cases apart must therefore pass an
// empty optional. A false return means that an argument was refused and nothing changed.
bool SymbolParameterCollection::AddOrUpdate(const std::string& symbol_name, const std::string& parameter_name,
                                            const ecn::ParameterValue& parameter_value,
                                            std::optional<ecn::ParameterValue>& previous_value) {
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return false;
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return false;
  // A value of unknown type has no name in ParameterTypeToString, so once stored it would make
  // every later save fail in SaveParameter.
  if (OXEL_CHECK_FAILED(parameter_value.GetParameterType() == ecn::ParameterType::kUnknown)) return false;
  auto symbol = symbols_.find(symbol_name);
  if (symbol == symbols_.end()) {
    // The symbol's entry is created only after the arguments have passed their checks, so a
    // refused call leaves no empty symbol behind.
    ParameterMap parameters(8);
    parameters.max_load_factor(1.0f);
    symbol = symbols_.emplace(symbol_name, std::move(parameters)).first;
  }
  // try_emplace leaves an existing entry as it is, which keeps the old value available for
  // `previous_value` before it is overwritten. The new value may have another type than the old
  // one.
  auto [parameter, inserted] = symbol->second.try_emplace(parameter_name, parameter_value);
  if (!inserted) {
    previous_value = parameter->second;
    parameter->second = parameter_value;
  }
  return true;
}

// Removes one parameter and hands its value back through `removed_value`. An unknown symbol or
// parameter gives false and leaves both the collection and `removed_value` unchanged.
bool SymbolParameterCollection::Remove(const std::string& symbol_name, const std::string& parameter_name,
                                       std::optional<ecn::ParameterValue>& removed_value) {
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return false;
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return false;
  const auto symbol = symbols_.find(symbol_name);
  if (symbol == symbols_.end()) return false;
  const auto parameter = symbol->second.find(parameter_name);
  if (parameter == symbol->second.end()) return false;
  // Copied before the erase, which invalidates the iterator and destroys the value it refers to.
  removed_value = parameter->second;
  symbol->second.erase(parameter);
  // Drops a symbol together with its last parameter, so that Get returns null for it instead of an
  // empty map.
  if (symbol->second.empty()) symbols_.erase(symbol);
  return true;
}

// Returns a pointer into the collection, or null for a symbol without parameters. The pointer ends
// with the symbol's entry, so it must not be used after Clear, or after Remove has taken the
// symbol's last parameter.
const ParameterMap* SymbolParameterCollection::Get(const std::string& symbol_name) const {
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return nullptr;
  const auto symbol = symbols_.find(symbol_name);
  return symbol == symbols_.end() ? nullptr : &symbol->second;
}

// Visits the symbols in the map's own order, so a caller that needs a stable order sorts for
// itself, as SaveSymbolParameters does. The callback must not add or remove symbols, since that
// can invalidate the iterator of the running loop.
void SymbolParameterCollection::Traverse(const SymbolParameterCallback& callback) const {
  if (OXEL_CHECK_FAILED(!callback)) return;
  for (const auto& [symbol_name, parameters] : symbols_) callback(symbol_name, parameters);
}

// ---------------------------------------------------------------------------------------------------
// Building and loading

ConfigurationImpl::ConfigurationImpl(const std::string& configuration_filename,
                                     std::shared_ptr<memory::IMemoryResource> memory_resource,
                                     ConfigurationSettings settings,
                                     std::shared_ptr<configuration::IFileOperations> file_operations)
    : memory_resource_(std::move(memory_resource)),
      settings_(std::move(settings)),
      configuration_filename_(configuration_filename),
      gateway_transport_options_(kGatewayServiceId, settings_.default_gateway_host, kDefaultGatewayPort,
                                 kReconnectTimeout) {
  parameters_.max_load_factor(1.0f);
  parameters_.rehash(8);
  // Has to come before Init: LoadConfiguration and SaveConfiguration both fail while
  // floating_leverage_config_ is null.
  CreateFloatingLeverageConfiguration();
  // Seeds the pseudo-random generator from the clock in whole seconds, so two models built within
  // the same second pass the same seed. The salts in EncryptSecret do not depend on it, because
  // they come from SecureRandom.
  SeedPseudoRandom(static_cast<uint32_t>(std::time(nullptr)));
  // With an empty file name the constructor returns here: no handler is registered, Init is not
  // called and is_valid_ keeps its initial value.
  if (OXEL_CHECK_FAILED(configuration_filename.empty())) return;
  // The handlers capture `this`, so they are bound to this very object. They are registered before
  // Init so that they are in place once it starts to work on the file.
  OnLoadConfiguration([this](configuration::ILocalConfiguration& c) { return LoadConfiguration(c); });
  OnSaveConfiguration([this](configuration::ILocalConfiguration& c) { return SaveConfiguration(c); });
  // The overload without file operations is chosen when none are passed in. A caller learns about
  // a failed Init through is_valid_, as the constructor itself returns nothing.
  is_valid_ = file_operations ? Init(configuration_filename, std::move(file_operations)) : Init(configuration_filename);
}

// Copies the settings and tables of another model. The load and save handlers are not registered
// here, and the remembered stored forms of secrets are not among the copied members. The identity
// link is taken over, but its owner is not changed and stays whatever the source had.
ConfigurationImpl::ConfigurationImpl(SnapshotOf source)
    : memory_resource_(source.model.memory_resource_),
      settings_(source.model.settings_),
      configuration_filename_(source.model.configuration_filename_),
      json_configuration_(source.model.json_configuration_),
      verbosity_(source.model.verbosity_),
      sender_id_(source.model.sender_id_),
      throttling_interval_(source.model.throttling_interval_),
      token_(source.model.token_),
      matching_engine_configs_(source.model.matching_engine_configs_),
      gateway_transport_options_(source.model.gateway_transport_options_),
      gateway_hostname_(source.model.gateway_hostname_),
      symbol_parameters_(SymbolParameterCollection::SharingPoolOf{source.model.symbol_parameters_}),
      parameters_(source.model.parameters_),
      hedging_multiplier_colours_(source.model.hedging_multiplier_colours_),
      hedging_multiplier_configs_(source.model.hedging_multiplier_configs_),
      hedging_multipliers_per_login_(source.model.hedging_multipliers_per_login_),
      external_command_manager_credentials_(source.model.external_command_manager_credentials_),
      virtual_liquidity_pool_group_mappings_(source.model.virtual_liquidity_pool_group_mappings_),
      virtual_liquidity_pool_account_mappings_(source.model.virtual_liquidity_pool_account_mappings_),
      execution_delay_config_(source.model.execution_delay_config_),
      floating_leverage_config_(source.model.floating_leverage_config_),
      identity_link_(source.model.identity_link_),
      supported_symbols_(source.model.supported_symbols_),
      is_valid_(source.model.is_valid_) {
  CopyStpEndpointsFrom(source.model);
}

// The link can be reached from a snapshot as well as from its owner, so the owner is cleared only
// if it is this object. Destroying a snapshot therefore leaves the link of the original intact.
// The lock keeps the comparison and the reset together for others that take the same lock.
ConfigurationImpl::~ConfigurationImpl() {
  std::lock_guard guard(identity_link_->lock);
  if (identity_link_->owner == this) identity_link_->owner = nullptr;
}

// Replaces the model section by section. Scalars come first, then the gateway, the tables and the
// floating leverage settings. A failure ends the load at once and nothing is rolled back: sections
// handled before it already hold the new values, so a false result does not mean that the model is
// unchanged.
bool ConfigurationImpl::LoadConfiguration(configuration::ILocalConfiguration& configuration) {
  // Both memories start empty, so that after the load they hold only the secrets DecryptSecret
  // finds in this configuration.
  stored_secrets_.clear();
  previous_stored_secrets_.clear();
  // Sender id, throttling interval and token are replaced under the identity lock, so a reader
  // that takes the same lock sees the three as one set. The early returns below release it through
  // the destructor of the guard.
  std::unique_lock identity_guard(identity_link_->lock);
  sender_id_ = 0;
  // The pattern for optional keys: an absent key keeps the value set just before, while a key that
  // exists but cannot be read is fatal. A typing mistake in the value is thus reported instead of
  // being replaced by the default.
  if (configuration.ParameterExists("", kSenderIdKey) &&
      !configuration.GetUIntParameter("", kSenderIdKey, sender_id_)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot load sender id at '%s'", kSenderIdKey);
    return false;
  }
  throttling_interval_ = kDefaultThrottlingInterval;
  if (configuration.ParameterExists("", kThrottlingIntervalKey) &&
      !configuration.GetUIntParameter("", kThrottlingIntervalKey, throttling_interval_)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot load throttling interval at '%s'",
             kThrottlingIntervalKey);
    return false;
  }
  token_.clear();
  if (configuration.ParameterExists("", kTokenKey)) {
    // The file may hold the token encrypted or as plain text, and DecryptSecret accepts both.
    // token_ was emptied above, so a configuration without the key gives an empty token and not
    // the one from an earlier load.
    std::string stored;
    if (!configuration.GetStringParameter("", kTokenKey, stored) || !DecryptSecret(stored, token_)) {
      token_.clear();
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot load token at '%s'", kTokenKey);
      return false;
    }
  }
  // Released before the longer sections are read, since the identity values are complete at this
  // point.
  identity_guard.unlock();
  if (!LoadMt4GatewayParameters(configuration)) return false;
  // Starts from the current value, so a missing key keeps the verbosity as it is, unlike the
  // values above that go back to a default. Any non-zero number counts as on: 3 in the file
  // becomes true and is saved as 1.
  int64_t verbosity = verbosity_ ? 1 : 0;
  if (configuration.ParameterExists("", kVerbosityKey) &&
      !configuration.GetIntParameter("", kVerbosityKey, verbosity)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot load verbosity at '%s'", kVerbosityKey);
    return false;
  }
  verbosity_ = verbosity != 0;
  // The helpers run left to right and the first false skips the others. LoadMatchingEngines puts
  // sender_id_ into every engine it builds, so the sender id must have been loaded by now.
  if (!LoadSymbolParameters(configuration) || !LoadParameters(configuration) || !LoadMatchingEngines(configuration) ||
      !LoadHedgingMultipliers(configuration) || !LoadHedgingMultipliersPerLogin(configuration) ||
      !LoadExternalCommandManagerCredentials(configuration)) {
    return false;
  }
  // Taken after the sections above have been accepted, so a load that fails in one of them keeps
  // the earlier JSON text.
  json_configuration_ = configuration.ToJsonString();
  if (!floating_leverage_config_ || !floating_leverage_config_->LoadConfiguration(configuration)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot load floating leverage configuration");
    return false;
  }
  // Runs last, when the tables of this load are all in place.
  InitSupportedSymbols();
  return true;
}

// Reads hostname, port and IP version, and builds new transport options only if a hostname is
// known. Without one, the options built in the constructor from the default host and port stay in
// force. An absent hostname key keeps the hostname the model already has, whereas a key with an
// empty value is refused.
bool ConfigurationImpl::LoadMt4GatewayParameters(configuration::ILocalConfiguration& configuration) {
  if (configuration.ParameterExists("", kGatewayHostnameKey)) {
    std::string hostname;
    if (!configuration.GetStringParameter("", kGatewayHostnameKey, hostname) || hostname.empty()) {
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot load gateway hostname at '%s'",
               kGatewayHostnameKey);
      return false;
    }
    gateway_hostname_ = std::move(hostname);
  }
  // Zero marks a missing port. The check further down refuses it, so a configuration with a
  // hostname must also name a port.
  uint64_t port = 0;
  if (configuration.ParameterExists("", kGatewayPortKey) &&
      !configuration.GetUIntParameter("", kGatewayPortKey, port)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot load gateway port at '%s'", kGatewayPortKey);
    return false;
  }
  std::string ip_version;
  if (configuration.ParameterExists("", kGatewayIpVersionKey) &&
      !configuration.GetStringParameter("", kGatewayIpVersionKey, ip_version)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot load gateway IP version at '%s'",
             kGatewayIpVersionKey);
    return false;
  }
  // Without a hostname the port and IP version are not checked for range or spelling: GatewayPort
  // 0 passes here, but is fatal once a hostname is set.
  if (gateway_hostname_.empty()) return true;
  // Checked on the 64-bit value, before the cast to 32 bits below could turn an oversized number
  // into a valid-looking port.
  if (port == 0 || port > sockets::IpEndpoint::kMaxPort) {
    log::Log(log::Severity::kFatal, "Invalid configuration: invalid gateway port %llu at '%s'",
             static_cast<unsigned long long>(port), kGatewayPortKey);
    return false;
  }
  // An absent key leaves the string empty, which is accepted. Other values must match exactly,
  // including upper and lower case.
  if (!ip_version.empty() && ip_version != "IPv4" && ip_version != "IPv6") {
    log::Log(log::Severity::kFatal, "Invalid configuration: invalid gateway IP version '%s' at '%s'",
             ip_version.c_str(), kGatewayIpVersionKey);
    return false;
  }
  gateway_transport_options_ = sockets::ClientSocketOptions(kGatewayServiceId, gateway_hostname_,
                                                            static_cast<uint32_t>(port), kReconnectTimeout);
  return true;
}

// Rebuilds the per-symbol values from nested arrays, with paths such as "Symbols.0.Parameters.2."
// for the third parameter of the first symbol. Entries with the same symbol name are merged, and
// for a repeated parameter the later value wins, because AddOrUpdate overwrites. A symbol whose
// parameter list is empty leaves no entry at all.
bool ConfigurationImpl::LoadSymbolParameters(configuration::ILocalConfiguration& configuration) {
  symbol_parameters_.Clear();
  // A missing section keeps the count at zero, so the loop is skipped and the load succeeds with
  // no symbols.
  uint64_t count = 0;
  if (configuration.ParameterExists("", kSymbolsKey) && !configuration.GetArraySize(kSymbolsKey, count)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot get the number of symbols");
    return false;
  }
  for (uint64_t n = 0; n < count; ++n) {
    const std::string path = ElementPath(kSymbolsKey, n);
    std::string symbol_name;
    if (!configuration.GetStringParameter(path, kNameKey, symbol_name)) {
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot get symbol name");
      return false;
    }
    // An empty name has to be stopped here: LoadParameter takes an empty symbol name as the sign
    // for a global parameter and would store the values in parameters_.
    if (symbol_name.empty()) {
      log::Log(log::Severity::kFatal, "Invalid configuration: empty symbol name");
      return false;
    }
    const std::string parameters_path = path + kParametersKey;
    uint64_t parameter_count = 0;
    if (!configuration.GetArraySize(parameters_path, parameter_count)) {
      log::Log(log::Severity::kFatal,
               "Invalid configuration: cannot get the number of parameters for "
               "symbol '%s'",
               symbol_name.c_str());
      return false;
    }
    for (uint64_t m = 0; m < parameter_count; ++m) {
      if (!LoadParameter(configuration, ElementPath(parameters_path, m), symbol_name)) {
        OXEL_LOG_ERROR("cannot load parameter for symbol '%s'", symbol_name.c_str());
        return false;
      }
    }
  }
  return true;
}

// Rebuilds the global parameters and the two liquidity pool tables that are parsed from them. A
// repeated name is an error here, unlike in the per-symbol lists where the later value wins.
bool ConfigurationImpl::LoadParameters(configuration::ILocalConfiguration& configuration) {
  parameters_.clear();
  // Without the section no parameter exists, so tables from an earlier load have to be emptied as
  // well.
  if (!configuration.ParameterExists("", kParametersKey)) {
    virtual_liquidity_pool_group_mappings_.clear();
    virtual_liquidity_pool_account_mappings_.clear();
    return true;
  }
  uint64_t count = 0;
  if (!configuration.GetArraySize(kParametersKey, count)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot get the number of parameters");
    return false;
  }
  for (uint64_t n = 0; n < count; ++n) {
    // The empty symbol name directs LoadParameter to parameters_.
    if (!LoadParameter(configuration, ElementPath(kParametersKey, n), "")) {
      OXEL_LOG_ERROR("LoadParameter() failed");
      return false;
    }
  }
  // The tables follow the parameters as loaded: a parameter that is gone leaves
  // no table behind.
  VirtualLiquidityPoolGroupMappings group_mappings;
  // A missing parameter is no error: the parser is then not called and the local table stays
  // empty. A parameter that is present but cannot be parsed fails the load.
  if (const auto it = parameters_.find(kVirtualLiquidityPoolsToGroupsMapping);
      it != parameters_.end() && !ParseVirtualLiquidityPoolToGroupsMappings(it->second, group_mappings)) {
    OXEL_LOG_ERROR("ParseVirtualLiquidityPoolToGroupsMappings() failed");
    return false;
  }
  VirtualLiquidityPoolAccountMappings account_mappings;
  if (const auto it = parameters_.find(kVirtualLiquidityPoolsToAccountsMapping);
      it != parameters_.end() && !ParseVirtualLiquidityPoolToAccountsMappings(it->second, account_mappings)) {
    OXEL_LOG_ERROR("ParseVirtualLiquidityPoolToAccountsMappings() failed");
    return false;
  }
  // Both tables are built in locals and moved over only after both have parsed. If the second one
  // fails, the first is not replaced either, and the two stay a matching pair.
  virtual_liquidity_pool_group_mappings_ = std::move(group_mappings);
  virtual_liquidity_pool_account_mappings_ = std::move(account_mappings);
  return true;
}

// Reads one element with the fields Name, Type and Value. Type decides which getter reads the
// value and which type the stored ParameterValue has. The result goes to the symbol's map if
// `symbol_name` is set, and to parameters_ if it is empty.
bool ConfigurationImpl::LoadParameter(configuration::ILocalConfiguration& configuration, const std::string& path,
                                      const std::string& symbol_name) {
  const bool for_symbol = !symbol_name.empty();
  std::string name;
  if (!configuration.GetStringParameter(path, kNameKey, name)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot get parameter name for symbol '%s'",
             symbol_name.c_str());
    return false;
  }
  std::string type;
  if (!configuration.GetStringParameter(path, kTypeKey, type)) {
    if (for_symbol) {
      log::Log(log::Severity::kFatal,
               "Invalid configuration: cannot get parameter '%s' type for "
               "symbol '%s'",
               name.c_str(), symbol_name.c_str());
    } else {
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot get parameter '%s' type", name.c_str());
    }
    return false;
  }
  // Each branch builds the value even when its getter fails. The outcome is kept in `read` and
  // checked once after the chain, so a failed read never gets as far as being stored.
  ecn::ParameterValue value;
  bool read = false;
  // The four type names are the ones ParameterTypeToString writes, and the two lists must stay in
  // step or saved files cannot be read back. The comparison is exact: "Double" is refused as an
  // unknown type.
  if (type == "double") {
    double number = 0;
    read = configuration.GetDoubleParameter(path, kValueKey, number);
    value = ecn::ParameterValue(number);
  } else if (type == "int") {
    int64_t number = 0;
    read = configuration.GetIntParameter(path, kValueKey, number);
    value = ecn::ParameterValue(number);
  } else if (type == "string") {
    std::string text;
    read = configuration.GetStringParameter(path, kValueKey, text);
    value = ecn::ParameterValue(text);
  } else if (type == "bool") {
    bool flag = false;
    read = configuration.GetBoolParameter(path, kValueKey, flag);
    value = ecn::ParameterValue(flag);
  } else {
    if (for_symbol) {
      log::Log(log::Severity::kFatal,
               "Invalid configuration: unknown type '%s' for parameter '%s' "
               "for symbol '%s'",
               type.c_str(), name.c_str(), symbol_name.c_str());
    } else {
      log::Log(log::Severity::kFatal, "Invalid configuration: unknown type '%s' for parameter '%s'", type.c_str(),
               name.c_str());
    }
    return false;
  }
  if (!read) {
    if (for_symbol) {
      log::Log(log::Severity::kFatal,
               "Invalid configuration: invalid value for parameter '%s' for "
               "symbol '%s'",
               name.c_str(), symbol_name.c_str());
    } else {
      log::Log(log::Severity::kFatal, "Invalid configuration: invalid value for parameter '%s'", name.c_str());
    }
    return false;
  }
  if (for_symbol) {
    // AddOrUpdate needs a place for the replaced value. It is dropped here, since a repeated
    // parameter within a symbol is accepted during a load.
    std::optional<ecn::ParameterValue> previous;
    if (!symbol_parameters_.AddOrUpdate(symbol_name, name, value, previous)) {
      OXEL_LOG_ERROR("AddOrUpdate() failed [symbol '%s', parameter '%s']", symbol_name.c_str(), name.c_str());
      return false;
    }
    return true;
  }
  // emplace does not overwrite. For a name that is already present it returns false in `second`,
  // which makes a repeated global parameter an error.
  if (!parameters_.emplace(name, value).second) {
    OXEL_LOG_ERROR("AddOrUpdate() failed [parameter '%s']", name.c_str());
    return false;
  }
  return true;
}

// Builds one MatchingEngineConfig per array element and stores it under its name. Each element is
// checked completely before it is added, so a bad one never enters the map, though good ones
// before it stay there when the load fails. A missing section means no engines and is accepted.
bool ConfigurationImpl::LoadMatchingEngines(configuration::ILocalConfiguration& configuration) {
  matching_engine_configs_.clear();
  if (!configuration.ParameterExists("", kMatchingEnginesKey)) return true;
  uint64_t count = 0;
  if (!configuration.GetArraySize(kMatchingEnginesKey, count)) {
    log::Log(log::Severity::kFatal,
             "Invalid configuration: cannot get the number of matching engines "
             "in the '%s' section",
             kMatchingEnginesKey);
    return false;
  }
  for (uint64_t n = 0; n < count; ++n) {
    const std::string path = ElementPath(kMatchingEnginesKey, n);
    uint64_t target_id = 0;
    uint64_t stream_id = 0;
    // Both ids are required. The pairs carry pointers so that the loop writes straight into the
    // two variables while the error text is shared.
    for (auto [key, value] : {std::pair{"TargetId", &target_id}, std::pair{"StreamId", &stream_id}}) {
      if (!configuration.GetUIntParameter(path, key, *value)) {
        log::Log(log::Severity::kFatal,
                 "Invalid configuration: cannot get parameter '%s' for "
                 "matching engine at '%s%s'",
                 key, path.c_str(), key);
        return false;
      }
    }
    // This value is reserved for addressing all streams, so it cannot serve as the stream of a
    // single engine.
    if (stream_id == MatchingEngineConfig::kAllStreams) {
      log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                  "matching_engine.stream_id == ecn::kAllStreams");
      return false;
    }
    const auto id = static_cast<long long>(target_id);
    // Returns false so that callers can log and leave in one statement. It can be used only after
    // the target id is known, because the message identifies the engine by it.
    const auto cannot_get = [&](const char* key) {
      log::Log(log::Severity::kFatal,
               "Invalid configuration: cannot get parameter '%s' for matching "
               "engine #%lld at '%s%s'",
               key, id, path.c_str(), key);
      return false;
    };
    // For text that must be present and not empty. The two cases log different messages, so the
    // log shows whether the key was unreadable or its value blank.
    const auto read_text = [&](const char* key, std::string& text) {
      if (!configuration.GetStringParameter(path, key, text)) return cannot_get(key);
      if (text.empty()) {
        log::Log(log::Severity::kFatal,
                 "Invalid configuration: empty parameter '%s' for matching "
                 "engine #%lld at '%s%s'",
                 key, id, path.c_str(), key);
        return false;
      }
      return true;
    };
    std::string name;
    if (!read_text("Name", name)) return false;
    bool ipv4 = true;
    if (configuration.ParameterExists(path, "IPv4") && !configuration.GetBoolParameter(path, "IPv4", ipv4)) {
      return cannot_get("IPv4");
    }
    std::string remote_host;
    if (!read_text("RemoteHost", remote_host)) return false;
    uint64_t remote_port = 0;
    if (!configuration.GetUIntParameter(path, "RemotePort", remote_port)) return cannot_get("RemotePort");
    // The range is checked before the number is narrowed to 32 bits for MatchingEngineConfig. Zero
    // is refused too.
    if (remote_port == 0 || remote_port > sockets::IpEndpoint::kMaxPort) {
      log::Log(log::Severity::kFatal,
               "Invalid configuration: invalid remote port %llu for matching "
               "engine #%lld at '%s%s'",
               static_cast<unsigned long long>(remote_port), id, path.c_str(), "RemotePort");
      return false;
    }
    uint64_t reconnect_timeout = 5;
    if (configuration.ParameterExists(path, "ReconnectTimeout") &&
        !configuration.GetUIntParameter(path, "ReconnectTimeout", reconnect_timeout)) {
      return cannot_get("ReconnectTimeout");
    }
    // The password may be stored encrypted or as plain text. Failing to read it and failing to
    // decrypt it give the same message here, with DecryptSecret logging the closer reason.
    std::string stored_password;
    std::string password;
    if (!configuration.GetStringParameter(path, "Password", stored_password) ||
        !DecryptSecret(stored_password, password)) {
      return cannot_get("Password");
    }
    // Needs its own check, because DecryptSecret succeeds for an empty stored value and passes it
    // through as plain text.
    if (password.empty()) {
      log::Log(log::Severity::kFatal, "Invalid configuration: empty password for matching engine #%lld", id);
      return false;
    }
    // Zero is only the initial value and not a default, as a missing priority is refused. An
    // example for the limit: 4294967297 cut to 32 bits would become 1.
    uint64_t priority = 0;
    // A priority beyond 32 bits is refused rather than cut to its low bits, which would reorder the
    // engines.
    if (!configuration.GetUIntParameter(path, "Priority", priority) || priority > UINT32_MAX) {
      return cannot_get("Priority");
    }
    const std::string symbols_path = path + kSymbolsKey;
    uint64_t pattern_count = 0;
    if (!configuration.GetArraySize(symbols_path, pattern_count)) {
      log::Log(log::Severity::kFatal,
               "Invalid configuration: cannot get the number of symbols for "
               "matching engine #%lld in the '%s' section",
               id, symbols_path.c_str());
      return false;
    }
    // The patterns are added afterwards, so the object is incomplete until the loop below ends,
    // and IsValid is called only then.
    MatchingEngineConfig config(name, sender_id_, target_id, password, stream_id, static_cast<uint32_t>(priority),
                                remote_host, static_cast<uint32_t>(remote_port));
    // Patterns keep the order of the file, and SaveMatchingEngines writes them back in that same
    // order.
    for (uint64_t m = 0; m < pattern_count; ++m) {
      const std::string pattern_path = ElementPath(symbols_path, m);
      std::string pattern;
      // Elements of this array are plain strings without fields, so the key is empty and the path
      // alone names the element.
      if (!configuration.GetStringParameter(pattern_path, "", pattern)) {
        log::Log(log::Severity::kFatal,
                 "Invalid configuration: cannot get symbol pattern for "
                 "matching engine #%lld at '%s'",
                 id, pattern_path.c_str());
        return false;
      }
      // A pattern must start with a sign: "+EURUSD" passes and "EURUSD" is refused. The empty test
      // comes first so that the first character is looked at only if there is one.
      if (pattern.empty() || (pattern[0] != '+' && pattern[0] != '-')) {
        log::Log(log::Severity::kFatal,
                 "Invalid configuration: invalid symbol pattern '%s' for "
                 "matching engine #%lld at '%s'",
                 pattern.c_str(), id, pattern_path.c_str());
        return false;
      }
      config.symbol_patterns.push_back(std::move(pattern));
    }
    if (!config.IsValid()) {
      log::Log(log::Severity::kFatal, "Invalid configuration for matching engine '%s'", name.c_str());
      return false;
    }
    // The local `name` is passed separately from the moved config, so it can still be used in the
    // message when the name is taken. A repeated name fails the load and does not replace the
    // earlier engine.
    if (!matching_engine_configs_.emplace(name, std::move(config)).second) {
      log::Log(log::Severity::kFatal, "Invalid configuration: matching engine '%s' already exists", name.c_str());
      return false;
    }
  }
  return true;
}

// Loads the multipliers by colour and those by symbol, volume and groups. The third list of the
// section, by login, belongs to LoadHedgingMultipliersPerLogin. Both tables are emptied first, so
// a missing section or a missing list leaves its table empty and still counts as success.
bool ConfigurationImpl::LoadHedgingMultipliers(configuration::ILocalConfiguration& configuration) {
  hedging_multiplier_colours_.clear();
  hedging_multiplier_configs_.clear();
  if (!configuration.ParameterExists("", kHedgingMultipliersKey)) return true;
  // Takes the path as an argument because it serves two loops, each with its own element path. It
  // returns false for use in a return statement.
  const auto cannot_get = [](const char* key, const std::string& path) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot get parameter '%s' at '%s%s'", key, path.c_str(),
             key);
    return false;
  };
  if (configuration.ParameterExists(kHedgingMultipliersKey, "Colours")) {
    const std::string colours_path = std::string(kHedgingMultipliersKey) + ".Colours";
    uint64_t count = 0;
    if (!configuration.GetArraySize(colours_path, count)) {
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot get the number of colours in the '%s' section",
               colours_path.c_str());
      return false;
    }
    for (uint64_t n = 0; n < count; ++n) {
      const std::string path = ElementPath(colours_path, n);
      uint64_t colour = 0;
      int64_t multiplier = 0;
      // A value that does not fit 32 bits is refused rather than cut to another colour or multiplier.
      if (!configuration.GetUIntParameter(path, "Colour", colour) || colour > UINT32_MAX) {
        return cannot_get("Colour", path);
      }
      if (!configuration.GetIntParameter(path, "Multiplier", multiplier) || multiplier < INT32_MIN ||
          multiplier > INT32_MAX) {
        return cannot_get("Multiplier", path);
      }
      // The casts lose nothing, since both values were checked against the 32-bit limits above. A
      // colour that appears twice is refused even if both entries have the same multiplier.
      if (!hedging_multiplier_colours_.emplace(static_cast<uint32_t>(colour), static_cast<int32_t>(multiplier))
               .second) {
        log::Log(log::Severity::kFatal, "Invalid configuration: hedging multiplier for colour %llu already exists",
                 static_cast<unsigned long long>(colour));
        return false;
      }
    }
  }
  if (configuration.ParameterExists(kHedgingMultipliersKey, "Configs")) {
    const std::string configs_path = std::string(kHedgingMultipliersKey) + ".Configs";
    uint64_t count = 0;
    if (!configuration.GetArraySize(configs_path, count)) {
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot get the number of constraints in the '%s' section",
               configs_path.c_str());
      return false;
    }
    for (uint64_t n = 0; n < count; ++n) {
      const std::string path = ElementPath(configs_path, n);
      std::string symbol;
      if (!configuration.GetStringParameter(path, "Symbol", symbol)) return cannot_get("Symbol", path);
      // Only one of the two pairs is read and the other stays zero. MakeHedgingMultiplierConfigKey
      // receives both. With MinVolume 1 and MaxVolume 5 it is given 1, 5, 0, 0, and with the Ext
      // keys 0, 0, 1, 5.
      uint64_t min_volume = 0;
      uint64_t max_volume = 0;
      uint64_t min_volume_ext = 0;
      uint64_t max_volume_ext = 0;
      // The older pair counts only when both of its keys exist. If just one is present it is
      // ignored, and the Ext keys are then required. SaveHedgingMultipliers writes the Ext pair
      // alone.
      const bool legacy =
          configuration.ParameterExists(path, "MinVolume") && configuration.ParameterExists(path, "MaxVolume");
      if (legacy) {
        if (!configuration.GetUIntParameter(path, "MinVolume", min_volume)) return cannot_get("MinVolume", path);
        if (!configuration.GetUIntParameter(path, "MaxVolume", max_volume)) return cannot_get("MaxVolume", path);
      } else {
        if (!configuration.GetUIntParameter(path, "MinVolumeExt", min_volume_ext))
          return cannot_get("MinVolumeExt", path);
        if (!configuration.GetUIntParameter(path, "MaxVolumeExt", max_volume_ext))
          return cannot_get("MaxVolumeExt", path);
      }
      std::string groups;
      if (!configuration.GetStringParameter(path, "Groups", groups)) return cannot_get("Groups", path);
      int64_t multiplier = 0;
      // Checked against the signed 32-bit range, so negative multipliers pass and the cast in the
      // call below keeps the value.
      if (!configuration.GetIntParameter(path, "Multiplier", multiplier) || multiplier < INT32_MIN ||
          multiplier > INT32_MAX) {
        return cannot_get("Multiplier", path);
      }
      HedgingMultiplierConfigKey key;
      // A refused volume interval shows up here as false. The message prints whichever pair was
      // read from the file, so the numbers match what the user sees there.
      if (!ecn::MakeHedgingMultiplierConfigKey(ecn::Symbol(symbol.c_str()), min_volume, max_volume, min_volume_ext,
                                               max_volume_ext, static_cast<int32_t>(multiplier), key)) {
        log::Log(log::Severity::kFatal,
                 "Invalid configuration: invalid volume interval for hedging multiplier at '%s' (min volume: %llu, "
                 "max volume: %llu)",
                 path.c_str(), static_cast<unsigned long long>(legacy ? min_volume : min_volume_ext),
                 static_cast<unsigned long long>(legacy ? max_volume : max_volume_ext));
        return false;
      }
      // The end iterator is the sign that the entry was not added, and it fails the whole load.
      if (AddHedgingMultiplierConfigEntry(key, groups) == hedging_multiplier_configs_.end()) {
        log::Log(log::Severity::kFatal,
                 "Invalid configuration: cannot add hedging multiplier %lldfor symbol %s, min volume: %llu, max "
                 "volume: %llu",
                 static_cast<long long>(multiplier), symbol.c_str(),
                 static_cast<unsigned long long>(legacy ? min_volume : min_volume_ext),
                 static_cast<unsigned long long>(legacy ? max_volume : max_volume_ext));
        return false;
      }
    }
  }
  return true;
}

// Reads the multipliers by login from the section that LoadHedgingMultipliers also uses. The outer
// section is tested first, then its list, and if either is missing the table stays empty and the
// load goes on.
bool ConfigurationImpl::LoadHedgingMultipliersPerLogin(configuration::ILocalConfiguration& configuration) {
  hedging_multipliers_per_login_.clear();
  if (!configuration.ParameterExists("", kHedgingMultipliersKey) ||
      !configuration.ParameterExists(kHedgingMultipliersKey, "Logins")) {
    return true;
  }
  const std::string logins_path = std::string(kHedgingMultipliersKey) + ".Logins";
  uint64_t count = 0;
  if (!configuration.GetArraySize(logins_path, count)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot get the number of hedging multipliers per login");
    return false;
  }
  for (uint64_t n = 0; n < count; ++n) {
    const std::string path = ElementPath(logins_path, n);
    uint64_t login = 0;
    // Zero is not accepted as a login, so a missing and a zero login end in the same message.
    if (!configuration.GetUIntParameter(path, "Login", login) || login == 0) {
      log::Log(log::Severity::kFatal, "Invalid configuration: invalid or missing parameter '%s'", "Login");
      return false;
    }
    int64_t multiplier = 0;
    // The key in this list is "HedgingMultiplier", while the other two lists use "Multiplier".
    // SaveHedgingMultipliersPerLogin follows the same spelling.
    if (!configuration.GetIntParameter(path, "HedgingMultiplier", multiplier) || multiplier < INT32_MIN ||
        multiplier > INT32_MAX) {
      log::Log(log::Severity::kFatal, "Invalid configuration: invalid or missing parameter '%s'", "HedgingMultiplier");
      return false;
    }
    // One multiplier per login: a second entry for the same login fails the load, as neither could
    // be preferred over the other.
    if (!hedging_multipliers_per_login_.emplace(login, static_cast<int32_t>(multiplier)).second) {
      log::Log(log::Severity::kFatal, "Invalid configuration: login %llu already exists",
               static_cast<unsigned long long>(login));
      return false;
    }
  }
  return true;
}

// Reads the credentials into a list that keeps the order of the file, which the save method
// preserves. Manager login, magic header and password are required. Security context and IP
// addresses are optional, and when absent they leave the field as a new credential has it. A
// credential is appended only after all its fields have been accepted.
bool ConfigurationImpl::LoadExternalCommandManagerCredentials(configuration::ILocalConfiguration& configuration) {
  external_command_manager_credentials_.clear();
  const char* section = kExternalCommandManagerCredentialsKey;
  if (!configuration.ParameterExists("", section)) return true;
  uint64_t count = 0;
  if (!configuration.GetArraySize(section, count)) {
    log::Log(log::Severity::kFatal,
             "Invalid configuration: cannot get the number of external command manager credentials in the '%s' section",
             section);
    return false;
  }
  for (uint64_t n = 0; n < count; ++n) {
    const std::string path = ElementPath(section, n);
    const auto cannot_get = [&](const char* key) {
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot get parameter '%s' at '%s%s'", key, path.c_str(),
               key);
      return false;
    };
    ExternalCommandManagerCredential credential;
    if (!configuration.GetUIntParameter(path, "ManagerLogin", credential.manager_login) ||
        credential.manager_login == 0) {
      return cannot_get("ManagerLogin");
    }
    // Must be present, but unlike the manager login it may be zero.
    if (!configuration.GetUIntParameter(path, "MagicHeader", credential.magic_header)) return cannot_get("MagicHeader");
    std::string stored_password;
    // Emptiness is tested twice: on the stored text, and again on the result, since an encrypted
    // form that is not empty could still yield an empty password.
    if (!configuration.GetStringParameter(path, "Password", stored_password) || stored_password.empty() ||
        !DecryptSecret(stored_password, credential.password) || credential.password.empty()) {
      return cannot_get("Password");
    }
    if (configuration.ParameterExists(path, "SecurityContext") &&
        !configuration.GetUIntParameter(path, "SecurityContext", credential.security_context)) {
      return cannot_get("SecurityContext");
    }
    if (configuration.ParameterExists(path, "IpAddresses")) {
      const std::string addresses_path = path + "IpAddresses";
      uint64_t address_count = 0;
      if (!configuration.GetArraySize(addresses_path, address_count)) {
        log::Log(log::Severity::kFatal,
                 "Invalid configuration: cannot get the number of IP addresses in the '%s' section",
                 addresses_path.c_str());
        return false;
      }
      for (uint64_t m = 0; m < address_count; ++m) {
        const std::string address_path = ElementPath(addresses_path, m);
        std::string address;
        if (!configuration.GetStringParameter(address_path, "", address) || address.empty()) {
          log::Log(log::Severity::kFatal, "Invalid configuration: cannot get parameter '%s' at '%s'", "IpAddresses",
                   address_path.c_str());
          return false;
        }
        // Addresses are compared as plain text, so two spellings of one address count as
        // different. A repeated one is an error and is not skipped silently.
        if (!credential.ip_addresses.insert(address).second) {
          OXEL_LOG_ERROR("IP address %s already exists", address.c_str());
          return false;
        }
      }
    }
    external_command_manager_credentials_.push_back(std::move(credential));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Secrets

bool ConfigurationImpl::EncryptSecret(const std::string& plain, std::string& stored) const {
  // Turns a secret into the form kept in the configuration: the prefix, the salt, then the
  // encrypted bytes in base64. An empty secret is stored as an empty string and needs no key. The
  // output is cleared first so that a failure leaves nothing of an earlier value in it.
  stored.clear();
  if (plain.empty()) return true;
  // A new salt gives a new stored text each time, so encrypting again would change the file
  // although the secret is the same. Reusing the form known from the last load or save avoids
  // that. It is also entered into stored_secrets_, or it would be gone by the save after this one.
  if (const auto known = previous_stored_secrets_.find(plain); known != previous_stored_secrets_.end()) {
    stored = known->second;
    stored_secrets_.emplace(plain, stored);
    return true;
  }
  // Tested after the reuse above, so the key phrase is needed only for secrets whose stored form
  // is not yet known. Without one the save fails, and the secret is not written in plain text.
  if (settings_.key_phrase.empty()) {
    OXEL_LOG_ERROR("cannot store a secret: no configuration key phrase is set");
    return false;
  }
  // The salt is placed in the stored string as it is, so it is limited to letters and digits that
  // need no encoding.
  static constexpr char kSaltAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[secure::Encryption::kSaltSize];
  if (!secure::SecureRandom::Get(random, sizeof(random))) return false;
  std::string salt(secure::Encryption::kSaltSize, 'A');
  // Maps each random byte to one of the 62 characters. The subtraction leaves out the terminating
  // zero of the literal. For example, byte 200 gives 200 % 62 = 14, which is 'O'.
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = kSaltAlphabet[random[i] % (sizeof(kSaltAlphabet) - 1)];
  secure::Encryption encryption;
  if (!encryption.SetKey(settings_.key_phrase, salt)) return false;
  // The encrypted form is longer than the text, so the buffer has extra room of two IV sizes.
  std::vector<uint8_t> message(plain.size() + 2 * secure::Encryption::kIvSize);
  // Goes in as the size of the buffer and is used afterwards as the number of bytes written. Only
  // that part is encoded below.
  size_t message_length = message.size();
  if (!encryption.Encrypt(plain.data(), plain.size(), message.data(), message_length)) return false;
  // No separator is needed between salt and data, because the salt has a fixed length and
  // DecryptSecret splits the string by it.
  stored = std::string(kEncryptedSecretPrefix) + salt + string::base64_encode(message.data(), message_length);
  // Remembered so that the next save can write the same text again.
  stored_secrets_.emplace(plain, stored);
  return true;
}

// Reverses EncryptSecret. Text without the prefix is taken as a secret typed in plain form and
// returned unchanged. It is not entered into stored_secrets_, so the next save finds no stored
// form for it and encrypts it. On failure `plain` is left as it was.
bool ConfigurationImpl::DecryptSecret(const std::string& stored, std::string& plain) const {
  const std::string_view prefix(kEncryptedSecretPrefix);
  // A stored text shorter than the prefix simply compares as different, so no length test is
  // needed beforehand.
  if (stored.compare(0, prefix.size(), prefix) != 0) {
    plain = stored;
    return true;
  }
  const std::string_view token = std::string_view(stored).substr(prefix.size());
  // At least one character must follow the salt. The check also keeps both substr calls below
  // within the string.
  if (OXEL_CHECK_FAILED(token.size() <= secure::Encryption::kSaltSize)) return false;
  if (settings_.key_phrase.empty()) {
    OXEL_LOG_ERROR("cannot read a stored secret: no configuration key phrase is set");
    return false;
  }
  std::vector<uint8_t> message;
  if (!string::base64_decode(token.substr(secure::Encryption::kSaltSize), message)) {
    OXEL_LOG_ERROR("cannot decode a stored secret");
    return false;
  }
  secure::Encryption encryption;
  size_t length = 0;
  std::unique_ptr<uint8_t[]> text;
  // If the key cannot be set, `text` stays null. The one test below therefore covers a rejected
  // key as well as a failed decryption.
  if (encryption.SetKey(settings_.key_phrase, token.substr(0, secure::Encryption::kSaltSize))) {
    text = encryption.Decrypt(message.data(), message.size(), length);
  }
  if (!text) {
    OXEL_LOG_ERROR("cannot decrypt a stored secret");
    return false;
  }
  // The length is passed along because the decrypted bytes are not taken to end with a zero.
  plain.assign(reinterpret_cast<const char*>(text.get()), length);
  // Links the secret to the exact text it was read from, which lets EncryptSecret write that text
  // back while the secret stays the same.
  stored_secrets_.emplace(plain, stored);
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Saving

std::string ConfigurationImpl::ParameterTypeToString(ecn::ParameterType type) {
  // These names go into the file and are matched by LoadParameter, so a changed name makes
  // existing files unreadable. The empty string for any other type is the error sign that
  // SaveParameter checks.
  switch (type) {
    case ecn::ParameterType::kString:
      return "string";
    case ecn::ParameterType::kInteger:
      return "int";
    case ecn::ParameterType::kDouble:
      return "double";
    case ecn::ParameterType::kBoolean:
      return "bool";
    default:
      OXEL_LOG_ERROR("invalid parameter type: %d", static_cast<int>(type));
      return {};
  }
}

bool ConfigurationImpl::SaveConfiguration(configuration::ILocalConfiguration& configuration) {
  // Secrets that this save does not write again are forgotten.
  previous_stored_secrets_ = std::move(stored_secrets_);
  // A moved-from map is valid but its content is not specified, so it is cleared explicitly.
  // EncryptSecret then fills it with the secrets written during this save.
  stored_secrets_.clear();
  if (!SaveCommon(configuration)) {
    OXEL_LOG_ERROR("SaveCommon() failed");
    return false;
  }
  if (!SaveMatchingEngines(configuration)) {
    OXEL_LOG_ERROR("SaveMatchingEngines() failed");
    return false;
  }
  if (!SaveSymbolParameters(configuration)) {
    OXEL_LOG_ERROR("SaveSymbolParameters() failed");
    return false;
  }
  if (!SaveParameters(configuration)) {
    OXEL_LOG_ERROR("SaveParameters() failed");
    return false;
  }
  // Has to run before the multipliers by login, because it creates the section object to which
  // that method adds its list.
  if (!SaveHedgingMultipliers(configuration)) {
    OXEL_LOG_ERROR("SaveHedgingMultipliers() failed");
    return false;
  }
  if (!SaveHedgingMultipliersPerLogin(configuration)) {
    OXEL_LOG_ERROR("SaveHedgingMultipliersPerLogin() failed");
    return false;
  }
  if (!SaveExternalCommandManagerCredentials(configuration)) {
    OXEL_LOG_ERROR("SaveExternalCommandManagerCredentials() failed");
    return false;
  }
  // A missing floating leverage object fails the save as well, so the section is not silently left
  // out.
  if (!floating_leverage_config_ || !floating_leverage_config_->SaveConfiguration(configuration)) {
    OXEL_LOG_ERROR("cannot save floating leverage configuration");
    return false;
  }
  // Updated only after every section has been written. A failed save keeps the earlier JSON text,
  // even though `configuration` may already hold some of the new sections.
  json_configuration_ = configuration.ToJsonString();
  return true;
}

// Writes the single values at the top level. The gateway keys are left out as a group when no
// hostname is set, so the default host used in that case does not end up in the file as if it had
// been configured.
bool ConfigurationImpl::SaveCommon(configuration::ILocalConfiguration& configuration) {
  const auto failed = [](const char* key) {
    OXEL_LOG_ERROR("Failed to set '%s' parameter", key);
    return false;
  };
  if (!configuration.SetUIntParameter("", kSenderIdKey, sender_id_)) return failed(kSenderIdKey);
  if (!configuration.SetUIntParameter("", kThrottlingIntervalKey, throttling_interval_)) {
    return failed(kThrottlingIntervalKey);
  }
  std::string stored_token;
  // An empty token is still written, as an empty string, and loads back as an empty token.
  if (!EncryptSecret(token_, stored_token) || !configuration.SetStringParameter("", kTokenKey, stored_token)) {
    return failed(kTokenKey);
  }
  if (!gateway_hostname_.empty()) {
    if (!configuration.SetStringParameter("", kGatewayHostnameKey, gateway_hostname_)) {
      return failed(kGatewayHostnameKey);
    }
    // Taken from the transport options because the model keeps no separate port. With a hostname
    // loaded from the file they were built from that file's port.
    if (!configuration.SetUIntParameter("", kGatewayPortKey, gateway_transport_options_.GetRemotePort())) {
      return failed(kGatewayPortKey);
    }
    if (!configuration.SetStringParameter("", kGatewayIpVersionKey, "IPv4")) return failed(kGatewayIpVersionKey);
  }
  // Written as a number, matching the integer that LoadConfiguration reads.
  if (!configuration.SetIntParameter("", kVerbosityKey, verbosity_ ? 1 : 0)) return failed(kVerbosityKey);
  return true;
}

// Writes the engines as an array of objects. Each object is appended first and then filled through
// its index, so the counter has to advance exactly once per appended object.
bool ConfigurationImpl::SaveMatchingEngines(configuration::ILocalConfiguration& configuration) {
  // Created even when there are no engines, so the file then holds an empty array, which loads
  // back as an empty table.
  if (!configuration.AddArray("", kMatchingEnginesKey)) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", kMatchingEnginesKey);
    return false;
  }
  uint64_t n = 0;
  // Written by name, so that an unchanged model always saves to the same bytes.
  std::vector<const MatchingEngineConfig*> engines;
  // The pointers refer to the entries of the map, which is not changed during the save. Names are
  // unique there, so the sort has no ties.
  for (const auto& entry : matching_engine_configs_) engines.push_back(&entry.second);
  std::sort(engines.begin(), engines.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const MatchingEngineConfig* engine : engines) {
    const MatchingEngineConfig& config = *engine;
    if (!configuration.AddObjectToArray(kMatchingEnginesKey)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", kMatchingEnginesKey);
      return false;
    }
    // Uses the index of the object just appended and then advances. The two setters below capture
    // this path by reference and so write to the current engine only.
    const std::string path = ElementPath(kMatchingEnginesKey, n++);
    const auto set_uint = [&](const char* key, uint64_t value) {
      if (configuration.SetUIntParameter(path, key, value)) return true;
      OXEL_LOG_ERROR(
          "SetUIntParameter() failed ['%s' parameter for "
          "matchingEngine '%s' at '%s%s']",
          key, config.name.c_str(), path.c_str(), key);
      return false;
    };
    const auto set_string = [&](const char* key, const std::string& value) {
      if (configuration.SetStringParameter(path, key, value)) return true;
      OXEL_LOG_ERROR(
          "SetStringParameter() failed ['%s' parameter for "
          "matchingEngine '%s' at '%s%s']",
          key, config.name.c_str(), path.c_str(), key);
      return false;
    };
    // Encrypted before the first field is set. If the key phrase is missing, the save stops with a
    // message that names the engine.
    std::string stored_password;
    if (!EncryptSecret(config.password, stored_password)) {
      OXEL_LOG_ERROR("cannot encrypt the password of matching engine '%s'", config.name.c_str());
      return false;
    }
    // The calls run left to right and stop at the first failure, which the setter has logged
    // already, so no further message is needed here.
    if (!set_uint("TargetId", config.target_id) || !set_uint("StreamId", config.stream_id) ||
        !set_string("Name", config.name) || !set_string("RemoteHost", config.remote_host) ||
        !set_uint("RemotePort", config.transport_options.GetRemotePort()) || !set_string("Password", stored_password) ||
        !set_uint("ReconnectTimeout", static_cast<uint64_t>(config.transport_options.GetReconnectTimeout())) ||
        !set_uint("Priority", config.priority)) {
      return false;
    }
    if (!configuration.AddArray(path, kSymbolsKey)) {
      OXEL_LOG_ERROR("AddArray() failed [%s%s]", path.c_str(), kSymbolsKey);
      return false;
    }
    const std::string symbols_path = path + kSymbolsKey;
    // Kept in list order and not sorted, unlike the engines themselves, so that the sequence from
    // the configuration survives a save.
    for (const auto& pattern : config.symbol_patterns) {
      if (!configuration.AddStringToArray(symbols_path, pattern)) {
        OXEL_LOG_ERROR("AddStringToArray() failed [%s]", symbols_path.c_str());
        return false;
      }
    }
  }
  return true;
}

bool ConfigurationImpl::SaveSymbolParameters(configuration::ILocalConfiguration& configuration) {
  if (!configuration.AddArray("", kSymbolsKey)) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", kSymbolsKey);
    return false;
  }
  // Symbols and their parameters are written by name, so that an unchanged model always saves to the
  // same bytes.
  std::vector<std::pair<const std::string*, const ParameterMap*>> symbols;
  // Collects pointers because Traverse gives no fixed order. They stay usable as long as the
  // collection is not changed, which holds for the rest of this method.
  symbol_parameters_.Traverse([&](const std::string& symbol_name, const ParameterMap& parameters) {
    symbols.emplace_back(&symbol_name, &parameters);
  });
  std::sort(symbols.begin(), symbols.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  uint64_t n = 0;
  for (const auto& [symbol_name_pointer, parameters_pointer] : symbols) {
    const std::string& symbol_name = *symbol_name_pointer;
    if (OXEL_CHECK_FAILED(symbol_name.empty())) return false;
    // Skipped before the object is appended and the counter advances. Skipping later would leave
    // an empty object in the file or make the index point at the wrong element.
    if (parameters_pointer->empty()) continue;
    if (!configuration.AddObjectToArray(kSymbolsKey)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", kSymbolsKey);
      return false;
    }
    const std::string path = ElementPath(kSymbolsKey, n++);
    if (!configuration.SetStringParameter(path, kNameKey, symbol_name)) {
      OXEL_LOG_ERROR("SetStringParameter() failed [symbol '%s' at '%s%s']", symbol_name.c_str(), path.c_str(),
                     kNameKey);
      return false;
    }
    if (!configuration.AddArray(path, kParametersKey)) {
      OXEL_LOG_ERROR("AddArray() failed [%s%s]", path.c_str(), kParametersKey);
      return false;
    }
    // The nested array is addressed without a trailing dot, and ElementPath adds the index and the
    // dots for each parameter.
    const std::string parameters_path = path + kParametersKey;
    // Restarts for every symbol, since each one has its own parameter array.
    uint64_t m = 0;
    for (const auto& [name, value] : SortedByName(*parameters_pointer)) {
      if (!configuration.AddObjectToArray(parameters_path)) {
        OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", parameters_path.c_str());
        return false;
      }
      if (!SaveParameter(configuration, ElementPath(parameters_path, m++), *name, *value)) {
        OXEL_LOG_ERROR("SaveSymbolParameter() failed [symbol '%s', parameter '%s']", symbol_name.c_str(),
                       name->c_str());
        return false;
      }
    }
  }
  return true;
}

// Writes the global parameters sorted by name. The pool tables parsed from some of them are not
// written separately, because LoadParameters derives them again from the parameter values.
bool ConfigurationImpl::SaveParameters(configuration::ILocalConfiguration& configuration) {
  if (!configuration.AddArray("", kParametersKey)) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", kParametersKey);
    return false;
  }
  uint64_t n = 0;
  for (const auto& [name_pointer, value_pointer] : SortedByName(parameters_)) {
    const std::string& name = *name_pointer;
    const ecn::ParameterValue& value = *value_pointer;
    if (!configuration.AddObjectToArray(kParametersKey)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", kParametersKey);
      return false;
    }
    if (!SaveParameter(configuration, ElementPath(kParametersKey, n++), name, value)) {
      OXEL_LOG_ERROR("SaveSymbolParameter() failed [parameter '%s']", name.c_str());
      return false;
    }
  }
  return true;
}

// Writes Name, Type and Value of one element, the three fields LoadParameter reads. It serves both
// global and per-symbol parameters. The element must already have been appended to its array, and
// `path` must end with a dot.
bool ConfigurationImpl::SaveParameter(configuration::ILocalConfiguration& configuration, const std::string& path,
                                      const std::string& name, const ecn::ParameterValue& value) {
  if (!configuration.SetStringParameter(path, kNameKey, name)) {
    OXEL_LOG_ERROR("SetStringParameter() failed ['%s' parameter at '%s%s']", kNameKey, path.c_str(), kNameKey);
    return false;
  }
  const std::string parameter_type = ParameterTypeToString(value.GetParameterType());
  // Stops values without a known type name. After this check only the four known types can reach
  // the switch below.
  if (OXEL_CHECK_FAILED(parameter_type.empty())) return false;
  if (!configuration.SetStringParameter(path, kTypeKey, parameter_type)) {
    OXEL_LOG_ERROR("SetStringParameter() failed ['%s' parameter at '%s%s']", kTypeKey, path.c_str(), kTypeKey);
    return false;
  }
  // Doubles as the failure flag: it stays null on success, and otherwise names the call for the
  // shared message.
  const char* setter = nullptr;
  switch (value.GetParameterType()) {
    case ecn::ParameterType::kString:
      if (!configuration.SetStringParameter(path, kValueKey, value.AsString())) setter = "SetStringParameter";
      break;
    case ecn::ParameterType::kInteger:
      if (!configuration.SetIntParameter(path, kValueKey, value.AsInteger())) setter = "SetIntParameter";
      break;
    case ecn::ParameterType::kDouble:
      if (!configuration.SetDoubleParameter(path, kValueKey, value.AsDouble())) setter = "SetDoubleParameter";
      break;
    // Only booleans arrive here, as the check of the type name has already turned away everything
    // else.
    default:
      if (!configuration.SetBoolParameter(path, kValueKey, value.AsBoolean())) setter = "SetBoolParameter";
      break;
  }
  if (setter != nullptr) {
    OXEL_LOG_ERROR("%s() failed ['%s' parameter at '%s%s']", setter, kValueKey, path.c_str(), kValueKey);
    return false;
  }
  return true;
}

// Creates the section object and fills its lists by colour and by symbol. Both lists are written
// even when empty. The list by login is added afterwards by SaveHedgingMultipliersPerLogin.
bool ConfigurationImpl::SaveHedgingMultipliers(configuration::ILocalConfiguration& configuration) {
  if (!configuration.AddObject("", kHedgingMultipliersKey)) {
    OXEL_LOG_ERROR("AddObject() failed [%s]", kHedgingMultipliersKey);
    return false;
  }
  const std::string colours_path = std::string(kHedgingMultipliersKey) + ".Colours";
  if (!configuration.AddArray(kHedgingMultipliersKey, "Colours")) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", "Colours");
    return false;
  }
  uint64_t n = 0;
  // Copying into an ordered map sorts the entries by colour, so an unchanged table is written in
  // the same order every time. The temporary lives until the loop ends.
  for (const auto& [colour, multiplier] :
       std::map<uint32_t, int32_t>(hedging_multiplier_colours_.begin(), hedging_multiplier_colours_.end())) {
    if (!configuration.AddObjectToArray(colours_path)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", colours_path.c_str());
      return false;
    }
    const std::string path = ElementPath(colours_path, n++);
    if (!configuration.SetUIntParameter(path, "Colour", colour)) {
      OXEL_LOG_ERROR("SetUIntParameter() failed ['%s' parameter at '%s%s']", "Colour", path.c_str(), "Colour");
      return false;
    }
    if (!configuration.SetIntParameter(path, "Multiplier", multiplier)) {
      OXEL_LOG_ERROR("SetIntParameter() failed ['%s' parameter at '%s%s']", "Multiplier", path.c_str(), "Multiplier");
      return false;
    }
  }
  const std::string configs_path = std::string(kHedgingMultipliersKey) + ".Configs";
  if (!configuration.AddArray(kHedgingMultipliersKey, "Configs")) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", "Configs");
    return false;
  }
  // The second array has its own numbering, so the counter starts again. Going on from the colours
  // would address elements that do not exist.
  n = 0;
  // These entries need no sorted copy of their own and are written in the order of the table.
  for (const auto& [key, groups] : hedging_multiplier_configs_) {
    if (!configuration.AddObjectToArray(configs_path)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", configs_path.c_str());
      return false;
    }
    const std::string path = ElementPath(configs_path, n++);
    if (!configuration.SetStringParameter(path, "Symbol", key.symbol.GetName())) {
      OXEL_LOG_ERROR("SetStringParameter() failed ['%s' parameter at '%s%s']", "Symbol", path.c_str(), "Symbol");
      return false;
    }
    // Only the Ext pair is written, so the next load takes the branch without the older keys.
    for (auto [name, value] :
         {std::pair{"MinVolumeExt", key.min_volume_ext}, std::pair{"MaxVolumeExt", key.max_volume_ext}}) {
      if (!configuration.SetUIntParameter(path, name, value)) {
        OXEL_LOG_ERROR("SetUIntParameter() failed ['%s' parameter at '%s%s']", name, path.c_str(), name);
        return false;
      }
    }
    if (!configuration.SetStringParameter(path, "Groups", groups)) {
      OXEL_LOG_ERROR("SetStringParameter() failed ['%s' parameter at '%s%s']", "Groups", path.c_str(), "Groups");
      return false;
    }
    if (!configuration.SetIntParameter(path, "Multiplier", key.multiplier)) {
      OXEL_LOG_ERROR("SetIntParameter() failed ['%s' parameter at '%s%s']", "Multiplier", path.c_str(), "Multiplier");
      return false;
    }
  }
  return true;
}

// Adds the list by login to the section object that SaveHedgingMultipliers has created. Called on
// its own, it would have no section to add to.
bool ConfigurationImpl::SaveHedgingMultipliersPerLogin(configuration::ILocalConfiguration& configuration) {
  const std::string logins_path = std::string(kHedgingMultipliersKey) + ".Logins";
  if (!configuration.AddArray(kHedgingMultipliersKey, "Logins")) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", "Logins");
    return false;
  }
  uint64_t n = 0;
  // Sorted by login through a temporary ordered copy, for the same stable output as the colours.
  for (const auto& [login, multiplier] :
       std::map<uint64_t, int32_t>(hedging_multipliers_per_login_.begin(), hedging_multipliers_per_login_.end())) {
    if (!configuration.AddObjectToArray(logins_path)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", logins_path.c_str());
      return false;
    }
    const std::string path = ElementPath(logins_path, n++);
    if (!configuration.SetUIntParameter(path, "Login", login)) {
      OXEL_LOG_ERROR("SetUIntParameter() failed ['%s' parameter at '%s%s']", "Login", path.c_str(), "Login");
      return false;
    }
    if (!configuration.SetIntParameter(path, "HedgingMultiplier", multiplier)) {
      OXEL_LOG_ERROR("SetIntParameter() failed ['%s' parameter at '%s%s']", "HedgingMultiplier", path.c_str(),
                     "HedgingMultiplier");
      return false;
    }
  }
  return true;
}

// Writes the credentials in list order, with no sorting, since the list already has a fixed order
// from the load. Optional fields are always written, so a loaded entry that lacked them gains them
// on the next save.
bool ConfigurationImpl::SaveExternalCommandManagerCredentials(configuration::ILocalConfiguration& configuration) {
  const char* section = kExternalCommandManagerCredentialsKey;
  if (!configuration.AddArray("", section)) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", section);
    return false;
  }
  uint64_t n = 0;
  for (const auto& credential : external_command_manager_credentials_) {
    if (!configuration.AddObjectToArray(section)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", section);
      return false;
    }
    const std::string path = ElementPath(section, n++);
    // The three numbers have the same type, which lets one loop and one message serve them all.
    for (auto [key, value] :
         {std::pair{"ManagerLogin", credential.manager_login}, std::pair{"MagicHeader", credential.magic_header},
          std::pair{"SecurityContext", credential.security_context}}) {
      if (!configuration.SetUIntParameter(path, key, value)) {
        OXEL_LOG_ERROR("SetUIntParameter() failed ['%s' parameter at '%s%s']", key, path.c_str(), key);
        return false;
      }
    }
    std::string stored_password;
    // Encryption and writing share one message. EncryptSecret itself logs when the key phrase is
    // missing.
    if (!EncryptSecret(credential.password, stored_password) ||
        !configuration.SetStringParameter(path, "Password", stored_password)) {
      OXEL_LOG_ERROR("SetStringParameter() failed ['%s' parameter at '%s%s']", "Password", path.c_str(), "Password");
      return false;
    }
    // Written even without addresses. The empty array then loads back as an empty set, the same
    // result as an absent key.
    if (!configuration.AddArray(path, "IpAddresses")) {
      OXEL_LOG_ERROR("AddArray() failed [%s%s]", path.c_str(), "IpAddresses");
      return false;
    }
    const std::string addresses_path = path + "IpAddresses";
    // An ordered copy gives the addresses a fixed order in the file. They sort as text and not by
    // number, so "10" comes before "9".
    for (const auto& address : std::set<std::string>(credential.ip_addresses.begin(), credential.ip_addresses.end())) {
      if (!configuration.AddStringToArray(addresses_path, address)) {
        OXEL_LOG_ERROR("AddStringToArray() failed [%s]", addresses_path.c_str());
        return false;
      }
    }
  }
  return true;
}

}  // namespace oxel::metatrader
