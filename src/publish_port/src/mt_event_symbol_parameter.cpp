/*
 * Carries changes and removals of single symbol parameters into the MT5 symbol name collection.
 * The mapped keys go through a table that pairs each key with its two collection methods, and
 * those functions return whether the key was theirs; the functions for MtSymbolNames return
 * nothing and ignore other keys.
 */
#include "oxel/publish_port/mt_event_symbol_parameter.h"

#include "oxel/gateway_config/mt_symbol_name_collection.h"

namespace oxel::metatrader {

namespace {

constexpr const char* kMtSymbolNames = "MtSymbolNames";

using AddedOrUpdated = void (IMtSymbolNameCollection::*)(const ecn::Symbol&, const std::string&);
using Removed = void (IMtSymbolNameCollection::*)(const ecn::Symbol&);

// Ties a key to its update and removal methods, so a further mapped key needs only a new row in
// the table below.
struct MappedKey {
  const char* name;
  AddedOrUpdated added_or_updated;
  Removed removed;
};

constexpr MappedKey kMappedKeys[] = {
    {"MappedSymbolMarkups", &IMtSymbolNameCollection::OnMappedSymbolMarkupAddedOrUpdated,
     &IMtSymbolNameCollection::OnMappedSymbolMarkupRemoved},
    {"MappedSymbolMinSpreads", &IMtSymbolNameCollection::OnMappedSymbolMinSpreadAddedOrUpdated,
     &IMtSymbolNameCollection::OnMappedSymbolMinSpreadRemoved},
    {"MappedSymbolMaxSpreads", &IMtSymbolNameCollection::OnMappedSymbolMaxSpreadAddedOrUpdated,
     &IMtSymbolNameCollection::OnMappedSymbolMaxSpreadRemoved},
};

const MappedKey* FindMappedKey(const std::string& name) {
  for (const MappedKey& key : kMappedKeys) {
    if (name == key.name) return &key;
  }
  // Null tells the callers that the key is not a mapped one.
  return nullptr;
}

}  // namespace

bool ApplyMappedSymbolParameter(IMtSymbolNameCollection& collection, const ecn::Symbol& symbol,
                                const std::string& parameter_name, const ecn::ParameterValue& parameter_value_) {
  const MappedKey* key = FindMappedKey(parameter_name);
  if (key == nullptr) return false;
  // True means that the key was recognised, not that the value was applied: a value that is not a
  // string is dropped here and still reported as handled.
  if (OXEL_CHECK_FAILED(!parameter_value_.IsString())) return true;
  (collection.*key->added_or_updated)(symbol, parameter_value_.AsString());
  return true;
}

bool RemoveMappedSymbolParameter(IMtSymbolNameCollection& collection, const ecn::Symbol& symbol,
                                 const std::string& parameter_name) {
  const MappedKey* key = FindMappedKey(parameter_name);
  if (key == nullptr) return false;
  (collection.*key->removed)(symbol);
  return true;
}

void ApplySymbolNamesParameter(IMtSymbolNameCollection& collection, const std::string& symbol_name,
                               const std::string& parameter_name, const ecn::ParameterValue& parameter_value_) {
  if (parameter_name != kMtSymbolNames || symbol_name.empty()) return;
  // An empty list is refused rather than treated as a removal; existing routes stay until
  // RemoveSymbolNamesParameter is called.
  if (OXEL_CHECK_FAILED(!parameter_value_.IsString() || parameter_value_.AsString().empty())) return;
  collection.AddOrUpdate(ecn::Symbol(symbol_name.c_str()), parameter_value_.AsString());
}

void RemoveSymbolNamesParameter(IMtSymbolNameCollection& collection, const std::string& symbol_name,
                                const std::string& parameter_name) {
  if (parameter_name != kMtSymbolNames || symbol_name.empty()) return;
  collection.Remove(ecn::Symbol(symbol_name.c_str()));
}

}  // namespace oxel::metatrader
