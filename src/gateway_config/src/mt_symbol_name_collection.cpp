/*
 * Maps each ECN symbol to the MT5 names it is offered under, with markups and spread bounds per
 * name, and maps each MT5 name back to its ECN symbol. The two maps share one reader-writer lock
 * and are changed together, so a reader does not see a list without its routes. Configuration text
 * is parsed into local containers before the lock is taken, and a text that fails to parse leaves
 * the stored values alone. Init loads one symbol from the configuration, the On... methods apply
 * later changes, and InitFrom copies another collection whole.
 */
#include "oxel/gateway_config/mt_symbol_name_collection.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/parameter_names.h"
#include "oxel/gateway_config/symbol_parameter_names.h"

namespace oxel::metatrader {
namespace {

using MappedParameters = std::unordered_map<std::string, std::string>;

// Splits the text into one value string per MT5 name. On false the callers drop the map and return
// before they touch the collection.
bool ParseMappedParameters(const std::string& value, MappedParameters& parameters) {
  if (!SymbolParameterNames::ParseMappedSymbolParameters(value, parameters)) {
    OXEL_LOG_ERROR("ParseMappedSymbolParameters() failed");
    return false;
  }
  return true;
}

// A markup field; logs the field when it is not a canonical signed 32-bit number.
bool ParseMarkup(const std::string& field, int32_t& markup) {
  if (!ParseCanonicalDecimal(field, markup)) {
    OXEL_LOG_ERROR("SimpleAtoi(%s) failed", field.c_str());
    return false;
  }
  return true;
}

// Per MT5 name its markup pair: "a|b", or "a" for {a, a}. A name whose value text is empty is
// skipped; any bad field or name refuses the whole value.
bool BuildMarkups(const MappedParameters& parameters,
                  std::unordered_map<std::string, std::pair<int32_t, int32_t>>& markups) {
  for (const auto& [mt_symbol_name, value] : parameters) {
    if (OXEL_CHECK_FAILED(mt_symbol_name.empty())) return false;
    std::vector<std::string> fields;
    if (!string::StringUtils::Split(value, fields, '|')) {
      OXEL_LOG_ERROR("Split() failed [%s]", value.c_str());
      continue;
    }
    std::pair<int32_t, int32_t> pair;
    if (fields.size() == 2) {
      if (!ParseMarkup(fields[0], pair.first) || !ParseMarkup(fields[1], pair.second)) return false;
    } else {
      // Any field count other than two is parsed as one number. "7" gives {7, 7}, while "1|2|3"
      // fails on the separators and refuses the whole value.
      if (!ParseMarkup(value, pair.first)) return false;
      pair.second = pair.first;
    }
    markups.emplace(mt_symbol_name, pair);
  }
  return true;
}

// Per MT5 name one spread bound, a canonical unsigned 32-bit number.
bool BuildSpreads(const MappedParameters& parameters, std::unordered_map<std::string, uint32_t>& spreads) {
  for (const auto& [mt_symbol_name, value] : parameters) {
    if (OXEL_CHECK_FAILED(mt_symbol_name.empty())) return false;
    uint32_t spread = 0;
    // One bad number discards the spreads of all names in the text, so the caller never stores a
    // partly read set.
    if (!ParseCanonicalDecimal(value, spread)) {
      OXEL_LOG_ERROR("SimpleAtoi(%s) failed", value.c_str());
      return false;
    }
    spreads.emplace(mt_symbol_name, spread);
  }
  return true;
}

template <typename Value>
Value FindOr(const std::unordered_map<std::string, Value>& values, const std::string& name, Value fallback) {
  const auto it = values.find(name);
  return it != values.end() ? it->second : fallback;
}

}  // namespace

void MtSymbolNameCollection::AddOrUpdate(const ecn::Symbol& symbol, const std::string& mt_symbol_names) {
  if (OXEL_CHECK_FAILED(symbol.IsEmpty())) return;
  std::vector<std::string> mapped_symbols;
  // Parsing comes before the lock, so a bad list leaves the old names and routes in force and
  // readers are not held up by the parsing.
  if (!SymbolParameterNames::ParseMappedSymbols(mt_symbol_names, mapped_symbols)) {
    OXEL_LOG_ERROR("ParseMappedSymbols() failed");
    return;
  }

  std::unique_lock lock(lock_);
  // Creates the entry if needed. It may already exist because markups or spreads arrived first;
  // those are kept, since only the name list is replaced below.
  EcnSymbolEntry& entry = ecn_to_mt_symbol_map_[symbol];
  // A name the new list no longer holds stops being served here; a route that a later list of
  // another ECN symbol has taken over stays with that symbol.
  for (const std::string& old_name : entry.mt_symbols) {
    // If the symbol held x and y and the new list is y and z, only the route of x is erased here;
    // y and z are then written below.
    if (std::find(mapped_symbols.begin(), mapped_symbols.end(), old_name) != mapped_symbols.end()) continue;
    const auto route = mt_to_ecn_symbol_map_.find(ecn::Symbol(old_name.c_str()));
    if (route != mt_to_ecn_symbol_map_.end() && route->second == symbol) mt_to_ecn_symbol_map_.erase(route);
  }
  // The latest list to mention a name wins its route. The earlier symbol still has the name in its
  // own list, which is why both removal paths compare the route's target before erasing.
  for (const std::string& name : mapped_symbols) mt_to_ecn_symbol_map_[ecn::Symbol(name.c_str())] = symbol;
  entry.mt_symbols = std::move(mapped_symbols);
}

// Drops the whole entry, markups and spreads included, together with the routes that still lead to
// this symbol.
void MtSymbolNameCollection::Remove(const ecn::Symbol& symbol) {
  std::unique_lock lock(lock_);
  const auto iterator = ecn_to_mt_symbol_map_.find(symbol);
  if (OXEL_CHECK_FAILED(iterator == ecn_to_mt_symbol_map_.end())) return;
  for (const std::string& s : iterator->second.mt_symbols) {
    const auto route = mt_to_ecn_symbol_map_.find(ecn::Symbol(s.c_str()));
    if (route == mt_to_ecn_symbol_map_.end()) {
      log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                  "mt_to_ecn_symbol_map_.erase(ecn::Symbol(s.c_str())) != 1");
      continue;
    }
    // A name that another ECN symbol's list has taken over keeps its route there.
    if (route->second == symbol) mt_to_ecn_symbol_map_.erase(route);
  }
  // The entry goes last because the loop above reads its name list.
  ecn_to_mt_symbol_map_.erase(iterator);
}

void MtSymbolNameCollection::GetMtSymbols(const ecn::Symbol& ecn_symbol,
                                          std::unordered_map<std::string, MappedSymbolParameters>& mt_symbols) const {
  // Cleared before the lookup, so an unknown symbol yields an empty map and not the caller's
  // earlier content.
  mt_symbols.clear();
  std::shared_lock lock(lock_);
  const auto iterator = ecn_to_mt_symbol_map_.find(ecn_symbol);
  if (iterator == ecn_to_mt_symbol_map_.end()) return;
  const EcnSymbolEntry& entry = iterator->second;
  const MappedSymbolParameters defaults;
  for (const std::string& name : entry.mt_symbols) {
    // The name list decides what is returned. A markup or spread stored for a name outside it
    // stays unseen until a list includes that name, and a listed name without a stored value gets
    // the default.
    mt_symbols[name] = MappedSymbolParameters{FindOr(entry.markups, name, defaults.markups),
                                              FindOr(entry.min_spreads, name, defaults.min_spread),
                                              FindOr(entry.max_spreads, name, defaults.max_spread)};
  }
}

ecn::Symbol MtSymbolNameCollection::GetEcnSymbolName(const char* mt_symbol_name) const {
  if (OXEL_CHECK_FAILED(mt_symbol_name == nullptr)) return ecn::Symbol();
  // A longer name would be looked up by its first characters and could reach the ECN symbol of
  // another name that begins the same way.
  if (::strnlen(mt_symbol_name, ecn::Symbol::kSize) > ecn::Symbol::kMaxLength) {
    OXEL_LOG_ERROR("mt symbol name '%s' is longer than %zu characters", mt_symbol_name, ecn::Symbol::kMaxLength);
    return ecn::Symbol();
  }
  const ecn::Symbol mt_symbol(mt_symbol_name);
  std::shared_lock lock(lock_);
  const auto route = mt_to_ecn_symbol_map_.find(mt_symbol);
  // A name without a route is returned unchanged as the ECN symbol, so names that are the same on
  // both sides need no mapping. An empty symbol comes back for a null or overlong name.
  return route != mt_to_ecn_symbol_map_.end() ? route->second : mt_symbol;
}

// The member pointer selects markups, minimum spreads or maximum spreads, so one body serves all
// three. The entry is created when missing, which keeps values that arrive before the symbol's
// name list.
template <typename Map>
void MtSymbolNameCollection::ReplaceValues(const ecn::Symbol& ecn_symbol, Map EcnSymbolEntry::*kind, Map values) {
  std::unique_lock lock(lock_);
  (ecn_to_mt_symbol_map_[ecn_symbol].*kind).swap(values);
  lock.unlock();  // the old values are freed outside the lock
}

template <typename Map>
void MtSymbolNameCollection::ClearValues(const ecn::Symbol& ecn_symbol, Map EcnSymbolEntry::*kind) {
  if (OXEL_CHECK_FAILED(ecn_symbol.IsEmpty())) return;
  // Declared before the lock so that it is destroyed after it: the old values are freed once other
  // threads can proceed.
  Map old_values;
  std::unique_lock lock(lock_);
  // Uses find and not operator[], so clearing an unknown symbol does not leave an empty entry
  // behind.
  const auto iterator = ecn_to_mt_symbol_map_.find(ecn_symbol);
  if (iterator != ecn_to_mt_symbol_map_.end()) (iterator->second.*kind).swap(old_values);
}

void MtSymbolNameCollection::OnMappedSymbolMarkupAddedOrUpdated(const ecn::Symbol& ecn_symbol,
                                                                const std::string& value) {
  if (OXEL_CHECK_FAILED(ecn_symbol.IsEmpty())) return;
  MappedParameters parameters;
  if (!ParseMappedParameters(value, parameters)) return;
  std::unordered_map<std::string, std::pair<int32_t, int32_t>> markups;
  if (!BuildMarkups(parameters, markups)) return;
  // The new map replaces the old one entirely and is not merged, so a name missing from the text
  // goes back to the default markup.
  ReplaceValues(ecn_symbol, &EcnSymbolEntry::markups, std::move(markups));
}

void MtSymbolNameCollection::OnMappedSymbolMarkupRemoved(const ecn::Symbol& ecn_symbol) {
  ClearValues(ecn_symbol, &EcnSymbolEntry::markups);
}

void MtSymbolNameCollection::OnMappedSymbolMinSpreadAddedOrUpdated(const ecn::Symbol& ecn_symbol,
                                                                   const std::string& value) {
  if (OXEL_CHECK_FAILED(ecn_symbol.IsEmpty())) return;
  MappedParameters parameters;
  if (!ParseMappedParameters(value, parameters)) return;
  std::unordered_map<std::string, uint32_t> min_spreads;
  if (!BuildSpreads(parameters, min_spreads)) return;
  // Reached only when every spread in the text was read; the name list, markups and maximum
  // spreads of the entry are untouched.
  ReplaceValues(ecn_symbol, &EcnSymbolEntry::min_spreads, std::move(min_spreads));
}

void MtSymbolNameCollection::OnMappedSymbolMinSpreadRemoved(const ecn::Symbol& ecn_symbol) {
  ClearValues(ecn_symbol, &EcnSymbolEntry::min_spreads);
}

void MtSymbolNameCollection::OnMappedSymbolMaxSpreadAddedOrUpdated(const ecn::Symbol& ecn_symbol,
                                                                   const std::string& value) {
  if (OXEL_CHECK_FAILED(ecn_symbol.IsEmpty())) return;
  MappedParameters parameters;
  if (!ParseMappedParameters(value, parameters)) return;
  std::unordered_map<std::string, uint32_t> max_spreads;
  if (!BuildSpreads(parameters, max_spreads)) return;
  // As with the other two kinds, a name that the new text omits loses its former bound.
  ReplaceValues(ecn_symbol, &EcnSymbolEntry::max_spreads, std::move(max_spreads));
}

void MtSymbolNameCollection::OnMappedSymbolMaxSpreadRemoved(const ecn::Symbol& ecn_symbol) {
  ClearValues(ecn_symbol, &EcnSymbolEntry::max_spreads);
}

void MtSymbolNameCollection::InitFrom(const IMtSymbolNameCollection& other) {
  // The copy needs the private maps of the source, so another implementation of the interface is
  // refused.
  const auto* mt_symbol_name_collection = dynamic_cast<const MtSymbolNameCollection*>(&other);
  if (OXEL_CHECK_FAILED(!mt_symbol_name_collection)) return;
  if (mt_symbol_name_collection == this) return;

  // These hold the copy first and the old maps after the swap. Being declared before the second
  // lock, they are freed after it is released.
  EcnToMtSymbolMap ecn_to_mt_symbol_map;
  MtToEcnSymbolMap mt_to_ecn_symbol_map;
  {
    // The source's lock is released before this object's own is taken. Holding both could deadlock
    // two collections that initialise from each other at the same time.
    std::shared_lock lock(mt_symbol_name_collection->lock_);
    ecn_to_mt_symbol_map = mt_symbol_name_collection->ecn_to_mt_symbol_map_;
    mt_to_ecn_symbol_map = mt_symbol_name_collection->mt_to_ecn_symbol_map_;
  }
  std::unique_lock lock(lock_);
  // Both maps are swapped under one lock, so readers see either the old pair or the new pair,
  // never a mix.
  ecn_to_mt_symbol_map_.swap(ecn_to_mt_symbol_map);
  mt_to_ecn_symbol_map_.swap(mt_to_ecn_symbol_map);
}

bool MtSymbolNameCollection::Init(const IConfiguration& configuration, const ecn::Symbol& ecn_symbol) {
  const std::string symbol_name = ecn_symbol.GetName();
  const ecn::ParameterValue no_value("");
  // The symbol's MT5 names come first, so that a started gateway routes them as the stored
  // configuration says: otherwise they would be routed only after their next change. A list is the
  // symbol's own; there is no global one.
  if (const std::optional<ParameterMap> parameters = configuration.GetSymbolParameters(symbol_name)) {
    if (const auto it = parameters->find(parameter_names::kMtSymbolNames); it != parameters->end()) {
      const ecn::ParameterValue& mt_symbol_names = it->second;
      // A name list of the wrong type stops the load before markups or spreads are read.
      if (OXEL_CHECK_FAILED(!mt_symbol_names.IsString())) return false;
      if (const std::string text = mt_symbol_names.AsString(); !text.empty()) AddOrUpdate(ecn_symbol, text);
    }
  }
  // The lambda refers to local variables, which works because the other Init calls it only before
  // returning and does not keep it.
  return Init([&](const char* parameter_name) { return configuration.GetParameter(symbol_name, parameter_name, no_value); },
              ecn_symbol);
}

// Markups, minimum spreads and maximum spreads are loaded in turn. A value that is not a string
// ends the load with false, but kinds applied before it stay. A string that fails to parse is only
// logged and does not change the result, since the handlers return nothing.
bool MtSymbolNameCollection::Init(const SymbolParameterReader& read_symbol_parameter, const ecn::Symbol& ecn_symbol) {
  const ecn::ParameterValue mapped_symbol_markups = read_symbol_parameter(parameter_names::kMappedSymbolMarkups);
  if (OXEL_CHECK_FAILED(!mapped_symbol_markups.IsString())) return false;
  // Empty text skips the handler, so values already stored remain; clearing them is the job of the
  // Removed methods.
  if (const std::string text = mapped_symbol_markups.AsString(); !text.empty()) {
    OnMappedSymbolMarkupAddedOrUpdated(ecn_symbol, text);
  }
  const ecn::ParameterValue mapped_symbol_min_spread = read_symbol_parameter(parameter_names::kMappedSymbolMinSpreads);
  if (OXEL_CHECK_FAILED(!mapped_symbol_min_spread.IsString())) return false;
  if (const std::string text = mapped_symbol_min_spread.AsString(); !text.empty()) {
    OnMappedSymbolMinSpreadAddedOrUpdated(ecn_symbol, text);
  }
  const ecn::ParameterValue mapped_symbol_max_spread = read_symbol_parameter(parameter_names::kMappedSymbolMaxSpreads);
  if (OXEL_CHECK_FAILED(!mapped_symbol_max_spread.IsString())) return false;
  if (const std::string text = mapped_symbol_max_spread.AsString(); !text.empty()) {
    OnMappedSymbolMaxSpreadAddedOrUpdated(ecn_symbol, text);
  }
  return true;
}

}  // namespace oxel::metatrader
