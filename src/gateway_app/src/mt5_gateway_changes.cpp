// What MT5 changes while the gateway runs: its settings, the symbols it serves, and its groups,
// symbols and users; and the symbol-name lookups answered from the settings.

#include <algorithm>
#include <cinttypes>
#include <set>
#include <utility>

#include "mt5_gateway_impl.h"
#include "oxel/core/logger.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/publish_port/mt5_publish_port.h"
#include "oxel/transport/ip_address.h"

namespace oxel::mt5 {

namespace {

// The symbol map in the order of the MT5 names, so that "the first MT5 symbol of a source" names the
// same symbol on every run (the map itself has no order).
std::vector<const Mt5SymbolMapEntry*> InNameOrder(const IMt5GatewayConfig::SymbolMap& symbol_map) {
  // The result points into symbol_map, so it may be used only while that map lives and its entries
  // stay in place.
  std::vector<const Mt5SymbolMapEntry*> entries;
  entries.reserve(symbol_map.size());
  for (const auto& [name, entry] : symbol_map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const Mt5SymbolMapEntry* lhs, const Mt5SymbolMapEntry* rhs) {
              return lhs->mt5_symbol_name < rhs->mt5_symbol_name;
            });
  return entries;
}

}  // namespace

// Applies new settings in stages: plugin configuration to the publish port, identity and endpoint
// into the stored configuration, then symbols and group patterns, and last config_ itself. A
// return on the way leaves config_ as it was, so the next call compares against the same old
// settings.
void Mt5Gateway::OnConfigChanged(std::shared_ptr<IMt5GatewayConfig> config) {
  if (OXEL_CHECK_FAILED(!config)) return;
  if (OXEL_CHECK_FAILED(!configuration_ || !configuration_->IsValid())) return;
  if (OXEL_CHECK_FAILED(!mt5_publish_port_ || !mt5_publish_port_->IsValid())) return;
  if (!config->IsValid()) return;

  // Handed over before anything is saved, so a failed save below does not hold it back.
  mt5_publish_port_->OnPluginConfigurationUpdate(config->GetPluginConfiguration());
  // A configuration that already knows who it is keeps its identity.
  if (configuration_->GetToken().empty() && configuration_->GetSenderId() == 0) {
    if (!configuration_->SetToken(config->GetToken())) {
      OXEL_LOG_ERROR("SetToken() failed");
      settings_not_saved_ = true;
      return;
    }
    if (!configuration_->SetSenderId(config->GetSenderId())) {
      OXEL_LOG_ERROR("SetSenderId() failed");
      settings_not_saved_ = true;
      return;
    }
  }
  // Used when the gateway is next built; a running link stays where it is.
  if (!configuration_->SetGatewayEndpoint(config->GetGatewayHost(), config->GetGatewayPort(),
                                          static_cast<int32_t>(sockets::IpFamily::kIPv4))) {
    OXEL_LOG_ERROR("SetGatewayEndpoint() failed");
    settings_not_saved_ = true;
    return;
  }
  // Reached only when each save this call needed has succeeded, which clears a failure flagged by
  // an earlier call.
  settings_not_saved_ = false;
  // Without both a token and a sender id no symbol is announced and config_ is not replaced; if it
  // was still unset, a later call that brings the identity takes the first-settings path.
  if (configuration_->GetToken().empty() || configuration_->GetSenderId() == 0) return;

  // GetEcnSymbolName and GetMt5SymbolsMappedToSource read config_ under this mutex, so they wait
  // until the symbols are processed and see either the old settings or the new ones, never a mix.
  std::lock_guard lock(mutex_);
  if (config_ && config_->IsValid()) {
    ProcessSymbolChanges(*config_, *config);
  } else {
    // The first settings: one announcement per ECN source, with the first MT5 symbol it feeds.
    std::set<std::string> sources;
    std::vector<std::pair<std::u16string, std::string>> announced;
    for (const Mt5SymbolMapEntry* entry : InNameOrder(config->GetSymbolMap())) {
      // If EURUSD and EURUSD.a are both fed by EURUSD, the first inserts the source and is
      // announced; for the second the insert reports a duplicate and it is skipped.
      if (!sources.insert(entry->ecn_symbol_name).second) continue;
      std::u16string unicode_symbol_name = Convert::ToUnicodeString(entry->mt5_symbol_name.c_str());
      if (OXEL_CHECK_FAILED(unicode_symbol_name.empty())) continue;
      announced.emplace_back(std::move(unicode_symbol_name), entry->ecn_symbol_name);
    }
    for (const auto& [unicode_symbol_name, ecn_symbol_name] : announced) {
      OnSymbolAdded(unicode_symbol_name.c_str(), ecn_symbol_name);
    }
  }
  mt5_publish_port_->OnGroupPatternsChanged(config->GetGroups());
  // Replaced last, because ProcessSymbolChanges needs the old settings in config_, and the move
  // empties the config pointer that the calls above still use.
  config_ = std::move(config);
}

// Compares the two maps by MT5 name, removals before additions. With EURUSD and GBPUSD before, and
// EURUSD and USDJPY now, GBPUSD is deleted, USDJPY is added and EURUSD is passed over. The caller
// holds mutex_.
void Mt5Gateway::ProcessSymbolChanges(const IMt5GatewayConfig& old_config, const IMt5GatewayConfig& new_config) {
  const auto& old_map = old_config.GetSymbolMap();
  const auto& new_map = new_config.GetSymbolMap();
  for (const Mt5SymbolMapEntry* entry : InNameOrder(old_map)) {
    if (new_map.contains(entry->mt5_symbol_name)) continue;
    const std::u16string unicode_symbol_name = Convert::ToUnicodeString(entry->mt5_symbol_name.c_str());
    if (OXEL_CHECK_FAILED(unicode_symbol_name.empty())) continue;
    OnSymbolDeleted(unicode_symbol_name.c_str());
  }
  // Sources are made unique among the newly added names only: one that an existing MT5 name
  // already feeds is still announced for a new name.
  std::set<std::string> sources;
  for (const Mt5SymbolMapEntry* entry : InNameOrder(new_map)) {
    if (old_map.contains(entry->mt5_symbol_name)) continue;
    if (!sources.insert(entry->ecn_symbol_name).second) continue;
    const std::u16string unicode_symbol_name = Convert::ToUnicodeString(entry->mt5_symbol_name.c_str());
    if (OXEL_CHECK_FAILED(unicode_symbol_name.empty())) continue;
    OnSymbolAdded(unicode_symbol_name.c_str(), entry->ecn_symbol_name);
  }
}

// Finds the symbol's decimal places, then registers the source name with each configured engine
// that supports it and tells the publish port about each pairing. If no engine supports the name,
// nothing is registered.
void Mt5Gateway::OnSymbolAdded(const char16_t* unicode_mt5_symbol_name, const std::string& ecn_symbol_name_given) {
  if (OXEL_CHECK_FAILED(!unicode_mt5_symbol_name || !unicode_mt5_symbol_name[0])) return;
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  const std::string mt5_symbol_name = Convert::FromUnicodeString(unicode_mt5_symbol_name);
  if (OXEL_CHECK_FAILED(mt5_symbol_name.empty())) return;
  // An empty source name means that the symbol is fed under its own MT5 name.
  const std::string ecn_symbol_name = ecn_symbol_name_given.empty() ? mt5_symbol_name : ecn_symbol_name_given;
  // Checked before the ecn::Symbol is built below; a name of exactly kMaxLength characters still
  // passes.
  if (ecn_symbol_name.size() > ecn::Symbol::kMaxLength) {
    log::Log(log::Severity::kInfo, "Symbol name '%s' is too long (length: %llu, max length: %llu)",
             ecn_symbol_name.c_str(), static_cast<unsigned long long>(ecn_symbol_name.size()),
             static_cast<unsigned long long>(ecn::Symbol::kMaxLength));
    return;
  }

  int32_t decimal_places = 0;
  // The collection that OnMt5SymbolAddedOrUpdated fills is asked first; MT5 itself is asked only
  // when the symbol is unknown there or its entry is not valid.
  if (const auto known = mt5_symbol_collection_->GetByName(mt5_symbol_name); known && known->IsValid()) {
    decimal_places = known->GetDecimalPlaces();
  } else {
    if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return;
    const auto fetched = mt5_gateway_api_->GetMt5Symbol(unicode_mt5_symbol_name);
    if (!fetched) return;
    if (!fetched->IsValid()) {
      OXEL_LOG_ERROR("Symbol '%s' is invalid", mt5_symbol_name.c_str());
      return;
    }
    // Only this local object gets the source name; a fetched symbol is not put into
    // mt5_symbol_collection_ here.
    fetched->SetEcnSymbol(ecn_symbol_name);
    decimal_places = fetched->GetDecimalPlaces();
  }

  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  const ecn::Symbol symbol(ecn_symbol_name.c_str());
  for (const auto& engine_config : configuration_->GetMatchingEngines()) {
    if (!engine_config.IsSymbolSupported(ecn_symbol_name.c_str())) continue;
    const auto matching_engine = matching_engines_.Get(engine_config);
    if (OXEL_CHECK_FAILED(!matching_engine)) continue;
    // The engine gets the symbol before the publish port hears of the pair.
    matching_engine->AddSymbol(symbol);
    // The clamp comes before the cast: -1 decimal places becomes 0, where a bare cast to uint64_t
    // would give 18446744073709551615.
    mt5_publish_port_->OnSymbolAdded(symbol, matching_engine, engine_config.stream_id,
                                     static_cast<uint64_t>(std::max<int32_t>(decimal_places, 0)));
  }
}

void Mt5Gateway::OnSymbolDeleted(const char16_t* unicode_symbol_name) {
  if (OXEL_CHECK_FAILED(!unicode_symbol_name || !unicode_symbol_name[0])) return;
  const std::string symbol_name = Convert::FromUnicodeString(unicode_symbol_name);
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return;
  if (OXEL_CHECK_FAILED(!configuration_) || OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  const ecn::Symbol symbol(symbol_name.c_str());
  // Engines are picked by the same support test as in OnSymbolAdded, from the engine list as it is
  // configured now; if none matches, the call has no effect.
  for (const auto& engine_config : configuration_->GetMatchingEngines()) {
    if (!engine_config.IsSymbolSupported(symbol_name.c_str())) continue;
    const auto matching_engine = matching_engines_.Get(engine_config);
    if (OXEL_CHECK_FAILED(!matching_engine)) continue;
    // The symbol's worker takes the symbol off the engine.
    mt5_publish_port_->OnSymbolRemoved(symbol, *matching_engine);
  }
}

// Groups are not kept here: a valid one goes straight to the publish port, without taking mutex_.
void Mt5Gateway::OnMt5GroupAddedOrUpdated(std::shared_ptr<IMt5Group> mt5_group) {
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  if (OXEL_CHECK_FAILED(!mt5_group || !mt5_group->IsValid())) return;
  mt5_publish_port_->OnMt5GroupAddedOrUpdated(mt5_group);
}

void Mt5Gateway::OnMt5GroupDeleted(const std::u16string& group_name) {
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  if (OXEL_CHECK_FAILED(group_name.empty())) return;
  mt5_publish_port_->OnMt5GroupDeleted(group_name);
}

void Mt5Gateway::OnMt5SymbolAddedOrUpdated(std::shared_ptr<IMt5Symbol> mt5_symbol) {
  if (OXEL_CHECK_FAILED(!mt5_symbol_collection_)) return;
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  if (OXEL_CHECK_FAILED(!mt5_symbol || !mt5_symbol->IsValid())) return;
  // The collection is updated before the port is told, so an OnSymbolAdded that follows the notice
  // finds the new decimal places.
  mt5_symbol_collection_->AddOrUpdate(mt5_symbol);
  mt5_publish_port_->OnMt5SymbolAddedOrUpdated(mt5_symbol);
}

void Mt5Gateway::OnMt5SymbolDeleted(const std::u16string& unicode_mt5_symbol_name, const std::string& ecn_symbol_name) {
  if (OXEL_CHECK_FAILED(!mt5_symbol_collection_)) return;
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  if (OXEL_CHECK_FAILED(unicode_mt5_symbol_name.empty())) return;
  // Once the entry is gone, a later OnSymbolAdded for this name has to fetch the symbol from MT5
  // again.
  mt5_symbol_collection_->Delete(unicode_mt5_symbol_name);
  mt5_publish_port_->OnMt5SymbolDeleted(unicode_mt5_symbol_name, ecn_symbol_name);
}

void Mt5Gateway::OnMt5UserAddedOrUpdated(std::shared_ptr<IMt5User> mt5_user) {
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  if (OXEL_CHECK_FAILED(!mt5_user || !mt5_user->IsValid())) return;
  mt5_publish_port_->OnMt5UserAddedOrUpdated(mt5_user);
}

void Mt5Gateway::OnMt5UserDeleted(uint64_t login) {
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  // Login 0 is rejected as naming no user.
  if (OXEL_CHECK_FAILED(!login)) return;
  mt5_publish_port_->OnMt5UserDeleted(login);
}

// Answers from the settings last applied. An empty string comes back for an empty name, for one
// that converts to nothing, and before the first settings have been taken over.
std::string Mt5Gateway::GetEcnSymbolName(const std::u16string& name) const {
  // Read through c_str(), the name ends at its first null character, so one that starts with a
  // null counts as empty.
  const char16_t* const unicode_mt5_symbol_name = name.c_str();
  if (OXEL_CHECK_FAILED(!unicode_mt5_symbol_name || !unicode_mt5_symbol_name[0])) return {};
  const std::string mt5_symbol_name = Convert::FromUnicodeString(unicode_mt5_symbol_name);
  if (OXEL_CHECK_FAILED(mt5_symbol_name.empty())) return {};
  // Taken only now, since the checks and the conversion above touch no shared state.
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!config_)) return {};
  return config_->GetEcnSymbolName(mt5_symbol_name);
}

std::vector<std::string> Mt5Gateway::GetMt5SymbolsMappedToSource(const std::string& ecn_symbol_name) const {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!config_)) return {};
  const std::set<std::string>* names = config_->GetMt5SymbolsMappedToSource(ecn_symbol_name);
  if (!names) return {};
  // Copied while the mutex is held: the set belongs to config_, which OnConfigChanged may replace
  // as soon as the lock is released. The names keep the set's sorted order.
  return std::vector<std::string>(names->begin(), names->end());
}

}  // namespace oxel::mt5
