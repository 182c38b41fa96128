// The model's operations: identity, matching engines, parameters and the
// lookups on them.

#include <cstring>
#include <utility>

#include "configuration_impl.h"
#include "oxel/core/hash.h"
#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"
#include "oxel/gateway_config/parameter_names.h"
#include "oxel/gateway_config/symbol_parameter_names.h"
#include "oxel/transport/ip_address.h"

namespace oxel::metatrader {

namespace {

using parameter_names::kMonitoring;
using parameter_names::kMtSymbolNames;
using parameter_names::kVirtualLiquidityPoolsToAccountsMapping;
using parameter_names::kVirtualLiquidityPoolsToGroupsMapping;
// SetMonitoringToken() drops a text of this many characters or fewer before it tries to decrypt
// it, so 17 is the shortest length that gets through.
constexpr size_t kMaxIgnoredMonitoringTokenSize = 16;
// The longest single pattern CheckGroup() can hold. Its buffer has one more byte for the
// terminator, so the two sizes must change together.
constexpr size_t kMaxGroupPatternLength = 511;

// Empty pieces are kept, so n separators give n + 1 pieces: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece. Callers rely on this to notice a missing field by the number
// or the emptiness of the pieces.
std::vector<std::string> SplitAll(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find(separator, begin);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(begin));
      return pieces;
    }
    pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// The pieces "<pool>:<rest>" of a pool mapping text, each handed to `add` with
// its pool id.
template <typename Add>
bool ParsePoolMappings(const ecn::ParameterValue& value, Add add) {
  // A value that is not a string is an error, but an empty string is a valid mapping with no
  // pools: `add` is not called and the result is true.
  if (OXEL_CHECK_FAILED(!value.IsString())) return false;
  const std::string text = value.AsString();
  if (text.empty()) return true;
  // For "7:vip,demo|9:gold" the pieces are "7:vip,demo" and "9:gold", so `add` gets 7 with
  // "vip,demo" and then 9 with "gold". The order of the text is kept, which matters to the group
  // table, where the first match wins.
  for (const auto& piece : SplitAll(text, '|')) {
    const auto tokens = SplitAll(piece, ':');
    // Exactly one colon per piece: a trailing '|' leaves an empty piece with a single token and
    // makes the whole text fail, and so does a second colon inside the list.
    if (OXEL_CHECK_FAILED(tokens.size() != 2)) return false;
    int64_t pool_id = 0;
    if (!ParseCanonicalDecimal(tokens[0], pool_id)) {
      OXEL_LOG_ERROR("cannot parse virtual liquidity pool '%s' [%s]", tokens[0].c_str(), text.c_str());
      return false;
    }
    if (OXEL_CHECK_FAILED(tokens[1].empty())) return false;
    // Pieces before a bad one have already been handed over when false is returned, so the target
    // of `add` can be partly filled on failure. Callers must fill a separate table and use it only
    // on success.
    add(pool_id, tokens[1], text);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Identity

// The engine entries carry the gateway's sender id as their login, as a load of the saved file gives
// them: they follow the new id here, so that engines added after the change log on with it.
bool ConfigurationImpl::SetSenderId(uint64_t sender_id) {
  if (OXEL_CHECK_FAILED(!sender_id)) return false;
  // The identity lock covers only the exchange of the id. It is released before the engine entries
  // are changed and before the save.
  std::unique_lock identity_guard(identity_link_->lock);
  const uint64_t old_sender_id = std::exchange(sender_id_, sender_id);
  identity_guard.unlock();
  // Only entries that carry the id given as `from` are changed; an engine with a different login
  // of its own keeps it.
  const auto set_engine_logins = [this](uint64_t from, uint64_t to) {
    for (auto& [name, engine] : matching_engine_configs_) {
      if (engine.sender_id == from) engine.sender_id = to;
    }
  };
  // This must come before the save, so that the file gets the new id and the matching engine
  // logins together.
  set_engine_logins(old_sender_id, sender_id);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    set_engine_logins(sender_id, old_sender_id);
    // The id is written under the identity lock here as well, because the guard was released
    // before the save.
    identity_guard.lock();
    sender_id_ = old_sender_id;
    return false;
  }
  return true;
}

// Memory is changed first because SaveConfiguration() takes no arguments and works from the
// members. If the save fails, the old token is put back under the identity lock, so the token in
// use stays the last one saved.
bool ConfigurationImpl::SetToken(const std::string& token) {
  if (OXEL_CHECK_FAILED(token.empty())) return false;
  std::unique_lock identity_guard(identity_link_->lock);
  std::string old_token = std::exchange(token_, token);
  identity_guard.unlock();
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    identity_guard.lock();
    token_ = std::move(old_token);
    return false;
  }
  return true;
}

// Same change, save and restore sequence as the other setters, but without the identity lock,
// which guards the sender id and the token here.
bool ConfigurationImpl::SetVerbosity(bool verbosity) {
  const bool old_verbosity = std::exchange(verbosity_, verbosity);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    verbosity_ = old_verbosity;
    return false;
  }
  return true;
}

// Host name and transport options change as a pair and are restored as a pair. The address family
// is only checked: it is neither stored nor passed to the socket options.
bool ConfigurationImpl::SetGatewayEndpoint(const std::string& hostname, uint32_t port, int32_t ip_family) {
  if (OXEL_CHECK_FAILED(hostname.empty())) return false;
  if (OXEL_CHECK_FAILED(!port || port > sockets::IpEndpoint::kMaxPort)) return false;
  const auto family = static_cast<sockets::IpFamily>(ip_family);
  if (family != sockets::IpFamily::kIPv4 && family != sockets::IpFamily::kIPv6) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                "ip_family != sockets::IpFamily::kIPv4 && "
                                "ip_family != sockets::IpFamily::kIPv6");
    return false;
  }
  // The old options are kept because the new ones are built in place and can still be refused by
  // IsValid() or by a failed save.
  sockets::ClientSocketOptions old_options = gateway_transport_options_;
  gateway_transport_options_ = sockets::ClientSocketOptions(kGatewayServiceId, hostname, port, kReconnectTimeout);
  if (OXEL_CHECK_FAILED(!gateway_transport_options_.IsValid())) {
    gateway_transport_options_ = std::move(old_options);
    return false;
  }
  // The host name is exchanged only after the options have passed their check, so the early return
  // above has just the options to restore.
  std::string old_hostname = std::exchange(gateway_hostname_, hostname);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    gateway_transport_options_ = std::move(old_options);
    gateway_hostname_ = std::move(old_hostname);
    return false;
  }
  return true;
}

// Empties the model in memory and then saves the empty state. There is no copy of the old state to
// restore member by member, so a failed save is undone by loading everything again.
bool ConfigurationImpl::Clear() {
  RemoveStpEndpoints(false);
  {
    std::lock_guard identity_guard(identity_link_->lock);
    sender_id_ = 0;
  }
  matching_engine_configs_.clear();
  parameters_.clear();
  hedging_multiplier_colours_.clear();
  hedging_multiplier_configs_.clear();
  symbol_parameters_.Clear();
  execution_delay_config_ = std::make_shared<RandomParameterValueConfig>();
  // With no engines left this gives an empty symbol set, which IsSupportedSymbol() takes as no
  // restriction.
  InitSupportedSymbols();
  if (SaveConfiguration()) {
    // The pool tables come from parameters that are gone now.
    virtual_liquidity_pool_group_mappings_.clear();
    virtual_liquidity_pool_account_mappings_.clear();
    return true;
  }
  OXEL_LOG_ERROR("SaveConfiguration() failed");
  // The document still holds everything the file holds: read it again so that
  // memory and file agree.
  if (!LoadConfiguration()) {
    // Memory is now empty or half loaded and no longer stands for the file. Clearing is_valid_
    // makes the parameter operations refuse work from here on, as they test IsValid() first.
    OXEL_LOG_ERROR("rollback failed");
    is_valid_ = false;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Matching engines

std::vector<MatchingEngineConfig> ConfigurationImpl::GetMatchingEngines() const {
  // The caller gets copies, so changing them has no effect on the model; changes go through
  // AddOrUpdateMatchingEngine().
  std::vector<MatchingEngineConfig> engines;
  engines.reserve(matching_engine_configs_.size());
  for (const auto& [name, config] : matching_engine_configs_) engines.push_back(config);
  return engines;
}

// `name` is the engine's present name and config.name the wanted one. Equal names replace the
// entry, an empty `name` adds a new engine, and two different names rename the old entry while
// taking over the new settings.
bool ConfigurationImpl::AddOrUpdateMatchingEngine(const std::string& name, const MatchingEngineConfig& config) {
  if (OXEL_CHECK_FAILED(!config.IsValid())) return false;
  const std::string& new_name = config.name;
  if (name == new_name) {
    const auto iter = matching_engine_configs_.find(name);
    if (OXEL_CHECK_FAILED(iter == matching_engine_configs_.cend())) return false;
    // The entry stays in the map while it is overwritten, so undoing a failed save is a plain
    // assignment through the same iterator.
    MatchingEngineConfig old_config = iter->second;
    iter->second = config;
    if (!SaveConfiguration()) {
      OXEL_LOG_ERROR("SaveConfiguration() failed");
      iter->second = std::move(old_config);
      return false;
    }
    InitSupportedSymbols();
    return true;
  }
  // Both names are tested before anything is changed: the new one must be free and the old one, if
  // given, must exist. The two refusals therefore need no rollback.
  if (matching_engine_configs_.contains(new_name)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: matching engine '%s' already exists", new_name.c_str());
    return false;
  }
  if (!name.empty() && !matching_engine_configs_.contains(name)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: matching engine '%s' does not exist", name.c_str());
    return false;
  }
  matching_engine_configs_.emplace(new_name, config);
  // Stays empty when an engine is added. That is how the rollback below knows whether there is an
  // old entry to put back.
  std::optional<MatchingEngineConfig> old_config;
  if (!name.empty()) {
    // The lookup comes after the new entry was inserted, so the iterator cannot have been made
    // stale by that insertion.
    const auto old = matching_engine_configs_.find(name);
    old_config = std::move(old->second);
    matching_engine_configs_.erase(old);
  }
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    matching_engine_configs_.erase(new_name);
    // The old name was freed by the erase, so putting the entry back is expected to succeed. If it
    // does not, an engine is lost from memory and the model is marked invalid.
    if (old_config && !matching_engine_configs_.emplace(name, std::move(*old_config)).second) {
      OXEL_LOG_ERROR("rollback failed");
      is_valid_ = false;
    }
    return false;
  }
  // Reached only after a successful save. A rolled back change leaves the engines as they were, so
  // the symbol set derived from them still fits.
  InitSupportedSymbols();
  return true;
}

bool ConfigurationImpl::RemoveMatchingEngine(const std::string& name) {
  if (OXEL_CHECK_FAILED(name.empty())) return false;
  const auto iter = matching_engine_configs_.find(name);
  if (iter == matching_engine_configs_.end()) {
    log::Log(log::Severity::kFatal, "Invalid configuration: matching engine '%s' does not exist", name.c_str());
    return false;
  }
  // The settings are moved out before the erase destroys the entry; they are needed only if the
  // save fails.
  MatchingEngineConfig old_config = std::move(iter->second);
  matching_engine_configs_.erase(iter);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    if (!matching_engine_configs_.emplace(name, std::move(old_config)).second) {
      OXEL_LOG_ERROR("rollback failed");
      is_valid_ = false;
    }
    return false;
  }
  InitSupportedSymbols();
  return true;
}

// Derives the symbol filter from the engines' patterns and the symbols' mapped names. It must run
// after each change to either, otherwise IsSupportedSymbol() answers from old data. An empty
// result means that symbols are not filtered at all.
void ConfigurationImpl::InitSupportedSymbols() {
  supported_symbols_.clear();
  std::set<ecn::Symbol> symbols;
  for (const auto& [engine_name, config] : matching_engine_configs_) {
    for (const auto& pattern : config.symbol_patterns) {
      // The set can hold exact names only. One pattern that does not begin with '+', or that has a
      // wildcard, ends the whole derivation with the set left empty, because a partial set would
      // refuse symbols that such a pattern may cover. "+EURUSD" can be used, "+EUR*" cannot.
      if (pattern.empty() || pattern[0] != '+' || pattern.find_first_of("*?") != std::string::npos) {
        log::Log(log::Severity::kInfo,
                 "Ignoring matching engine symbol pattern %s (will only check "
                 "supported groups)",
                 pattern.c_str());
        return;
      }
      const std::string name = pattern.substr(1);
      // Another pattern of the same engine may rule this name out, so the engine's complete
      // pattern list has the last word.
      if (!config.IsSymbolSupported(name.c_str())) continue;
      const ParameterMap* parameters = symbol_parameters_.Get(name);
      const auto mapped = parameters ? parameters->find(kMtSymbolNames) : ParameterMap::const_iterator{};
      // `parameters` must be tested first: without a parameter map, `mapped` is a default iterator
      // that must not be compared or read.
      if (parameters && mapped != parameters->end() && mapped->second.IsString()) {
        std::vector<std::string> mt_symbol_names;
        if (SymbolParameterNames::ParseMappedSymbols(mapped->second.AsString(), mt_symbol_names)) {
          // The mapped names replace the engine's own name: a symbol mapped to two names adds
          // those two, and its own name only if it is one of them.
          for (const auto& mt_name : mt_symbol_names) symbols.insert(ecn::Symbol(mt_name.c_str()));
          continue;
        }
        OXEL_LOG_ERROR("ParseMappedSymbols() failed");
      }
      // Used when there is no mapping, when it is not a string, and when it cannot be parsed. The
      // last case is logged but does not stop the derivation.
      symbols.insert(ecn::Symbol(name.c_str()));
    }
  }
  // The names are collected in a local set and moved in at the end, so the early return above
  // cannot leave a half built filter.
  supported_symbols_ = std::move(symbols);
}

// ---------------------------------------------------------------------------------------------------
// Parameters

bool ConfigurationImpl::AddOrUpdateParameter(const std::string& parameter_name, const ecn::ParameterValue& value) {
  // A model marked invalid by a failed rollback accepts no more parameter changes, so its doubtful
  // state is not written over the file.
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return false;
  if (OXEL_CHECK_FAILED(value.GetParameterType() == ecn::ParameterType::kUnknown)) return false;
  // A pool table is parsed aside and takes effect only with the saved
  // parameter.
  std::optional<VirtualLiquidityPoolGroupMappings> group_mappings;
  std::optional<VirtualLiquidityPoolAccountMappings> account_mappings;
  if (parameter_name == kVirtualLiquidityPoolsToGroupsMapping) {
    group_mappings.emplace();
    if (!ParseVirtualLiquidityPoolToGroupsMappings(value, *group_mappings)) {
      OXEL_LOG_ERROR("ParseVirtualLiquidityPoolToGroupsMappings() failed");
      return false;
    }
  } else if (parameter_name == kVirtualLiquidityPoolsToAccountsMapping) {
    account_mappings.emplace();
    if (!ParseVirtualLiquidityPoolToAccountsMappings(value, *account_mappings)) {
      OXEL_LOG_ERROR("ParseVirtualLiquidityPoolToAccountsMappings() failed");
      return false;
    }
  }
  // try_emplace leaves an existing entry alone, so `inserted` tells an addition from a change and
  // the old value can still be read from the entry.
  const auto [iter, inserted] = parameters_.try_emplace(parameter_name, value);
  std::optional<ecn::ParameterValue> old_value;
  if (!inserted) {
    old_value = iter->second;
    iter->second = value;
  }
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    // An old value means that the parameter existed and gets it back. Without one the entry was
    // created by this call and has to go.
    if (old_value) {
      parameters_.find(parameter_name)->second = *old_value;
    } else {
      parameters_.erase(parameter_name);
    }
    return false;
  }
  // At most one of the two tables is set, as one call changes one parameter. An empty but engaged
  // table counts too: a mapping set to "" clears the table in use.
  if (group_mappings) virtual_liquidity_pool_group_mappings_ = std::move(*group_mappings);
  if (account_mappings) virtual_liquidity_pool_account_mappings_ = std::move(*account_mappings);
  return true;
}

// Removing a parameter that does not exist is an error, not a success without effect.
bool ConfigurationImpl::RemoveParameter(const std::string& parameter_name) {
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return false;
  const auto iter = parameters_.find(parameter_name);
  if (iter == parameters_.end()) {
    OXEL_LOG_ERROR("parameter '%s' does not exist", parameter_name.c_str());
    return false;
  }
  ecn::ParameterValue old_value = iter->second;
  parameters_.erase(iter);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    // The name was erased just above, so the insertion should succeed; if it does not, the model
    // becomes invalid.
    is_valid_ = parameters_.emplace(parameter_name, old_value).second;
    return false;
  }
  // The pool tables are derived from these two parameters and must go with them, but only once the
  // removal has been saved.
  if (parameter_name == kVirtualLiquidityPoolsToGroupsMapping) virtual_liquidity_pool_group_mappings_.clear();
  if (parameter_name == kVirtualLiquidityPoolsToAccountsMapping) virtual_liquidity_pool_account_mappings_.clear();
  return true;
}

// The default is returned only for a parameter that is missing. An invalid model or an empty name
// gives an empty value instead, so callers check the type before they use the result.
ecn::ParameterValue ConfigurationImpl::GetParameter(const std::string& parameter_name,
                                                    const ecn::ParameterValue& default_value) const {
  if (OXEL_CHECK_FAILED(!IsValid())) return {};
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return {};
  const auto iter = parameters_.find(parameter_name);
  return iter != parameters_.end() ? iter->second : default_value;
}

// A value set for the symbol hides the global one, whatever its type; only a missing symbol entry
// leads on to the global parameter and then to the default.
ecn::ParameterValue ConfigurationImpl::GetParameter(const std::string& symbol_name, const std::string& parameter_name,
                                                    const ecn::ParameterValue& default_value) const {
  if (OXEL_CHECK_FAILED(!IsValid())) return {};
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return {};
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return {};
  if (const ParameterMap* parameters = symbol_parameters_.Get(symbol_name)) {
    if (const auto iter = parameters->find(parameter_name); iter != parameters->end()) return iter->second;
  }
  return GetParameter(parameter_name, default_value);
}

// Looks at the symbol's own entry only. Use it where a caller must tell a symbol's setting from
// the global one, as GetExecutionDelay() and GetRejectPendingOrdersOnPriceGaps() do.
ecn::ParameterValue ConfigurationImpl::GetSymbolParameter(const std::string& symbol_name,
                                                          const std::string& parameter_name,
                                                          const ecn::ParameterValue& default_value) const {
  if (OXEL_CHECK_FAILED(!IsValid())) return {};
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return {};
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return {};
  if (const ParameterMap* parameters = symbol_parameters_.Get(symbol_name)) {
    if (const auto iter = parameters->find(parameter_name); iter != parameters->end()) return iter->second;
  }
  return default_value;
}

// `previous_value` is both a result for the caller and the data for the rollback: it is empty if
// the parameter was new. It stays filled when the save fails.
bool ConfigurationImpl::AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                                   const ecn::ParameterValue& value,
                                                   std::optional<ecn::ParameterValue>& previous_value) {
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  previous_value.reset();
  if (!symbol_parameters_.AddOrUpdate(symbol_name, parameter_name, value, previous_value)) {
    OXEL_LOG_ERROR("AddOrUpdate() failed");
    return false;
  }
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    std::optional<ecn::ParameterValue> ignored;
    // A replaced value is written back and a new entry is removed. The result becomes the validity
    // of the model, since a failed undo leaves memory different from the last saved state.
    is_valid_ = previous_value ? symbol_parameters_.AddOrUpdate(symbol_name, parameter_name, *previous_value, ignored)
                               : symbol_parameters_.Remove(symbol_name, parameter_name, ignored);
    return false;
  }
  // The supported symbols depend on this one symbol parameter, so other names need no new
  // derivation.
  if (parameter_name == kMtSymbolNames) InitSupportedSymbols();
  return true;
}

bool ConfigurationImpl::RemoveSymbolParameter(const std::string& symbol_name, const std::string& parameter_name,
                                              std::optional<ecn::ParameterValue>& removed_value) {
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return false;
  if (OXEL_CHECK_FAILED(parameter_name.empty())) return false;
  removed_value.reset();
  // Nothing has changed if this fails, so neither a save nor a rollback is needed.
  if (!symbol_parameters_.Remove(symbol_name, parameter_name, removed_value)) return false;
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    std::optional<ecn::ParameterValue> ignored;
    // A removal that gave no value back cannot be undone, so the model then becomes invalid as
    // well.
    is_valid_ = removed_value && symbol_parameters_.AddOrUpdate(symbol_name, parameter_name, *removed_value, ignored);
    return false;
  }
  if (parameter_name == kMtSymbolNames) InitSupportedSymbols();
  return true;
}

// Returns a copy, which stays usable after later changes. A symbol without an entry gives nullopt.
std::optional<ParameterMap> ConfigurationImpl::GetSymbolParameters(const std::string& symbol_name) const {
  const ParameterMap* parameters = symbol_parameters_.Get(symbol_name);
  if (!parameters) return std::nullopt;
  return *parameters;
}

void ConfigurationImpl::TraverseSymbolParameters(const SymbolParameterCallback& callback) const {
  symbol_parameters_.Traverse(callback);
}

// ---------------------------------------------------------------------------------------------------
// Lookups

bool ConfigurationImpl::CheckGroup(const char* group, const char* group_patterns) {
  // A missing group is a caller's error and is logged; missing patterns are an ordinary case that
  // matches nothing.
  if (OXEL_CHECK_FAILED(!group || !*group)) return false;
  if (!group_patterns || !*group_patterns) return false;
  // Each item is copied here because the matcher needs a terminated string and the list must not
  // be modified.
  char item[kMaxGroupPatternLength + 1];
  size_t length = 0;
  // The loop has no end condition of its own: the terminator is handled like a comma, so that the
  // last item is also matched, and then ends the search.
  for (const char* p = group_patterns;; ++p) {
    if (*p == ',' || *p == '\0') {
      item[length] = '\0';
      // Empty items are skipped, so "demo,,vip" works like "demo,vip". Blanks are not trimmed: in
      // "demo, vip" the second pattern begins with a space.
      if (length > 0 && string::IsMatch(item, group, 0)) return true;
      if (*p == '\0') return false;
      length = 0;
      continue;
    }
    // Reached with the 512th character of one item. The search ends with false there, so later
    // items are not tried, while a match in an earlier item has already been returned.
    if (length == kMaxGroupPatternLength) {
      log::Log(log::Severity::kError, "group pattern has too many characters");
      return false;
    }
    item[length++] = *p;
  }
}

// The empty set is tested before the pointer, so without a filter even a null symbol is accepted.
bool ConfigurationImpl::IsSupportedSymbol(const char* symbol) const {
  if (supported_symbols_.empty()) return true;
  if (!symbol) return false;
  return supported_symbols_.contains(ecn::Symbol(symbol));
}

// A group must be named in the included groups and not in the excluded ones. Exclusion is tested
// first, so a group in both lists is refused, and a symbol without included groups, of its own or
// global, processes nothing.
bool ConfigurationImpl::ShouldProcess(const char* group, const char* symbol) const {
  if (OXEL_CHECK_FAILED(!group)) return false;
  if (OXEL_CHECK_FAILED(!symbol)) return false;
  if (!IsSupportedSymbol(symbol)) return false;
  // The value is kept in a local because AsCString() gives a pointer to text that must outlive the
  // call to CheckGroup().
  const ecn::ParameterValue excluded = GetParameter(symbol, parameter_names::kExcludedGroups, ecn::ParameterValue());
  if (excluded.IsString() && CheckGroup(group, excluded.AsCString())) return false;
  const ecn::ParameterValue included = GetParameter(symbol, parameter_names::kIncludedGroups, ecn::ParameterValue());
  return included.IsString() && CheckGroup(group, included.AsCString());
}

// Adds the volume limits to the group and symbol test. The limits are looked up with the symbol's
// own values before the global ones.
bool ConfigurationImpl::ShouldProcess(const char* group, const char* symbol, int64_t volume) const {
  if (OXEL_CHECK_FAILED(!group)) return false;
  if (OXEL_CHECK_FAILED(!symbol)) return false;
  if (OXEL_CHECK_FAILED(volume <= 0)) return false;
  if (!IsSupportedSymbol(symbol)) return false;
  const int64_t min = GetParameter(symbol, parameter_names::kMinVolume, ecn::ParameterValue(parameter_names::kMinVolumeDefault)).AsInteger();
  const int64_t max = GetParameter(symbol, parameter_names::kMaxVolume, ecn::ParameterValue(parameter_names::kMaxVolumeDefault)).AsInteger();
  // Both limits are inclusive and a maximum of 0 means no upper limit. With 100 and 500, volumes
  // 100 and 500 pass and 501 does not; with 100 and 0, 501 passes.
  if (volume < min || (max != 0 && max < volume)) return false;
  return ShouldProcess(group, symbol);
}

// Only the global parameter counts here; there is no setting per symbol. If it is missing or not a
// string, no group is a manual hedging group.
bool ConfigurationImpl::IsManualHedgingGroup(const char* group) const {
  if (OXEL_CHECK_FAILED(!group)) return false;
  const ecn::ParameterValue groups = GetParameter(parameter_names::kManualHedgingGroups, ecn::ParameterValue());
  return groups.IsString() && CheckGroup(group, groups.AsCString());
}

bool ConfigurationImpl::GetRejectPendingOrdersOnPriceGaps(const char* symbol) const {
  if (OXEL_CHECK_FAILED(!symbol || !symbol[0])) return false;
  static constexpr const char* kName = parameter_names::kRejectPendingOrdersOnPriceGaps;
  const ecn::ParameterValue own = GetSymbolParameter(symbol, kName, ecn::ParameterValue());
  // A symbol set to false wins over a global true. A value of another type is passed over as if it
  // were missing, which GetParameter() with a symbol would not do, hence the two separate lookups.
  if (own.IsBoolean()) return own.AsBoolean();
  const ecn::ParameterValue global = GetParameter(kName, ecn::ParameterValue());
  return global.IsBoolean() ? global.AsBoolean() : parameter_names::kRejectPendingOrdersOnPriceGapsDefault;
}

// A mapping of the login itself wins over a mapping of its group, so one account can be taken out
// of its group's pool.
std::optional<int64_t> ConfigurationImpl::GetVirtualLiquidityPool(const char* group, uint64_t login) const {
  if (const auto iter = virtual_liquidity_pool_account_mappings_.find(login);
      iter != virtual_liquidity_pool_account_mappings_.end()) {
    return iter->second;
  }
  if (!group || !*group) return std::nullopt;
  // The entries are tried in the order of the parameter text. With "7:vip|9:vip,demo" the group
  // "vip" gets pool 7 and "demo" gets pool 9.
  for (const auto& mapping : virtual_liquidity_pool_group_mappings_) {
    if (CheckGroup(group, mapping.group_patterns.c_str())) return mapping.pool_id;
  }
  return std::nullopt;
}

bool ConfigurationImpl::ParseVirtualLiquidityPoolToAccountsMappings(const ecn::ParameterValue& value,
                                                                    VirtualLiquidityPoolAccountMappings& mappings) {
  // Old entries must not survive into the new table; with an empty text the cleared table is the
  // result.
  mappings.clear();
  return ParsePoolMappings(value, [&](int64_t pool_id, const std::string& logins, const std::string& text) {
    for (const auto& login_text : SplitAll(logins, ',')) {
      uint64_t login = 0;
      // A bad login is logged and left out, but the rest is still used and the parse succeeds. A
      // bad pool id, in contrast, fails the whole text.
      if (!ParseCanonicalDecimal(login_text, login) || login == 0) {
        OXEL_LOG_ERROR("cannot parse login '%s' [%s]", login_text.c_str(), text.c_str());
        continue;
      }
      // emplace does not overwrite: with "5:100|6:100" the login 100 stays with pool 5.
      mappings.emplace(login, pool_id);
    }
  });
}

bool ConfigurationImpl::ParseVirtualLiquidityPoolToGroupsMappings(const ecn::ParameterValue& value,
                                                                  VirtualLiquidityPoolGroupMappings& mappings) {
  mappings.clear();
  return ParsePoolMappings(value, [&](int64_t pool_id, const std::string& groups, const std::string&) {
    // The group list is stored unsplit, because CheckGroup() takes it in this form at lookup time.
    mappings.push_back({groups, pool_id});
  });
}

log::SlackLoggerConfiguration ConfigurationImpl::GetSlackLoggerConfiguration() const {
  const ecn::ParameterValue token = GetParameter(kMonitoring, ecn::ParameterValue(""));
  // Without a token the default configuration is returned, and nothing is decrypted.
  if (!token.IsString() || token.AsString().empty()) return {};
  return log::SlackLoggerConfiguration::CreateFromEncryptedToken(token.AsString(), settings_.slack_token_pass_phrase);
}

// Takes over a token only if it decrypts to a valid configuration. Otherwise the stored parameter
// stays as it is, and the caller is not told which case occurred.
void ConfigurationImpl::SetMonitoringToken(const std::string& encrypted_token) {
  if (encrypted_token.size() <= kMaxIgnoredMonitoringTokenSize) return;
  if (!log::SlackLoggerConfiguration::CreateFromEncryptedToken(encrypted_token, settings_.slack_token_pass_phrase)
           .IsValid()) {
    return;
  }
  // Goes through the ordinary parameter path, so the token is saved to the file in its encrypted
  // form.
  AddOrUpdateParameter(kMonitoring, ecn::ParameterValue(encrypted_token));
}

// The parameter is found by a name with the id at its end, for example "_42" for sender 42. `name`
// and `number_of_hashes` are written only on success.
bool ConfigurationImpl::GetExternalOrderSender(uint64_t sender_id, std::string& name,
                                               uint64_t& number_of_hashes) const {
  if (sender_id == 0) return false;
  const ecn::ParameterValue value =
      GetParameter(std::string(parameter_names::kExternalOrderSender) + "_" + std::to_string(sender_id), ecn::ParameterValue(""));
  if (!value.IsString()) return false;
  const auto parts = SplitAll(value.AsString(), ',');
  // The value must be "<name>,<hash>" with both parts filled. A comma inside the name would give
  // three parts and is refused.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return false;
  name = parts[0];
  // Fixed at 1, the only count that ValidatePassword() accepts.
  number_of_hashes = 1;
  return true;
}

// Reads the same parameter as GetExternalOrderSender() and splits it by the same rules, so a
// sender that is unknown there cannot pass here.
bool ConfigurationImpl::ValidatePassword(uint64_t sender_id, const std::string& name, uint64_t number_of_hashes,
                                         const uint8_t* hash, uint64_t hash_size) const {
  if (OXEL_CHECK_FAILED(!hash || hash_size != secure::Hash::kHashLength || number_of_hashes != 1)) return false;
  if (sender_id == 0) return false;
  const ecn::ParameterValue value =
      GetParameter(std::string(parameter_names::kExternalOrderSender) + "_" + std::to_string(sender_id), ecn::ParameterValue(""));
  if (!value.IsString()) return false;
  const auto parts = SplitAll(value.AsString(), ',');
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return false;
  // The given bytes are turned into text and compared with the stored text exactly, so the
  // parameter must hold the hash in the form that Hash::ToString() writes.
  return parts[0] == name && parts[1] == secure::Hash::ToString(hash, hash_size);
}

// Tries the symbol's own delay setting first and the global one second. Missing arguments and
// missing settings all give 0.
uint32_t ConfigurationImpl::GetExecutionDelay(uint64_t login, const char* group, const char* symbol) const {
  if (OXEL_CHECK_FAILED(!login)) return 0;
  if (OXEL_CHECK_FAILED(!group || !group[0])) return 0;
  if (OXEL_CHECK_FAILED(!symbol || !symbol[0])) return 0;
  static constexpr const char* kExecutionDelay = parameter_names::kExecutionDelay;
  const ecn::ParameterValue own = GetSymbolParameter(symbol, kExecutionDelay, ecn::ParameterValue(""));
  if (own.IsString() && own.AsCString()[0] != '\0') {
    // A result of 0 from the symbol's setting does not end the search: the global setting is then
    // asked as well. A symbol therefore cannot switch off a global delay by a setting that yields
    // 0.
    if (const uint32_t delay = execution_delay_config_->GetRandomValue(login, group, symbol, own)) return delay;
  }
  const ecn::ParameterValue global = GetParameter(kExecutionDelay, ecn::ParameterValue(""));
  if (global.IsString() && global.AsCString()[0] != '\0') {
    // The symbol is passed as an empty text here, which tells this request apart from the one made
    // with the symbol's own setting.
    return execution_delay_config_->GetRandomValue(login, group, "", global);
  }
  return 0;
}

}  // namespace oxel::metatrader
