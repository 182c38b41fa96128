#pragma once

// The mapping between MT5 symbol names and the ECN symbols that serve them, with the per-MT5-symbol
// markups and spread bounds. One collection exists per gateway start, shared by all command-processor
// workers and kept in memory only.
//
// Routing: an MT5 name listed in an ECN symbol's "MtSymbolNames" is served by that ECN symbol (the
// latest list that names it wins); a name listed nowhere is served by the ECN symbol of the same name.
// A name dropped from a list stops being served by that ECN symbol, and removing an ECN symbol drops
// only the names that it serves at that moment. Names longer than an ecn::Symbol holds are refused,
// both in lists and in lookups, so no two names ever share a route.
//
// Thread safety: every operation may be called from any thread at any time. Text parsing happens
// before the collection's lock is taken; lookups hold it shared, changes exclusively.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxel/core/read_mostly_shared_mutex.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::metatrader {

class IConfiguration;

// How one MT5 symbol is priced. The defaults stand for an MT5 symbol without values of its own.
struct MappedSymbolParameters {
  std::pair<int32_t, int32_t> markups{0, 0};
  uint32_t min_spread = 1;
  uint32_t max_spread = UINT32_MAX;

  bool operator==(const MappedSymbolParameters&) const = default;
};

class IMtSymbolNameCollection {
 public:
  virtual ~IMtSymbolNameCollection() = default;

  // Sets `ecn_symbol`'s MT5 names from a "MtSymbolNames" value. A value that does not parse changes
  // nothing.
  virtual void AddOrUpdate(const ecn::Symbol& ecn_symbol, const std::string& mt_symbol_names) = 0;
  // Drops `ecn_symbol` with its values, and the routes of its MT5 names that lead to it.
  virtual void Remove(const ecn::Symbol& ecn_symbol) = 0;
  // `mt_symbols` cleared, then one record per MT5 name of `ecn_symbol`'s list.
  virtual void GetMtSymbols(const ecn::Symbol& ecn_symbol,
                            std::unordered_map<std::string, MappedSymbolParameters>& mt_symbols) const = 0;
  // The ECN symbol serving an MT5 name; the empty symbol for a null name or a name longer than
  // ecn::Symbol::kMaxLength.
  virtual ecn::Symbol GetEcnSymbolName(const char* mt_symbol_name) const = 0;

  // Each added-or-updated handler replaces the values of its kind as a whole from a mapped-symbol
  // parameter text ("value^name^..."); a value that does not parse changes nothing. Each removed
  // notification clears the values of its kind.
  virtual void OnMappedSymbolMarkupAddedOrUpdated(const ecn::Symbol& ecn_symbol, const std::string& value) = 0;
  virtual void OnMappedSymbolMarkupRemoved(const ecn::Symbol& ecn_symbol) = 0;
  virtual void OnMappedSymbolMinSpreadAddedOrUpdated(const ecn::Symbol& ecn_symbol, const std::string& value) = 0;
  virtual void OnMappedSymbolMinSpreadRemoved(const ecn::Symbol& ecn_symbol) = 0;
  virtual void OnMappedSymbolMaxSpreadAddedOrUpdated(const ecn::Symbol& ecn_symbol, const std::string& value) = 0;
  virtual void OnMappedSymbolMaxSpreadRemoved(const ecn::Symbol& ecn_symbol) = 0;

  // Makes this collection a copy of `other`, which must be an MtSymbolNameCollection.
  virtual void InitFrom(const IMtSymbolNameCollection& other) = 0;
};

class MtSymbolNameCollection final : public IMtSymbolNameCollection {
 public:
  struct EcnSymbolEntry {
    std::vector<std::string> mt_symbols;
    std::unordered_map<std::string, std::pair<int32_t, int32_t>> markups;
    std::unordered_map<std::string, uint32_t> min_spreads;
    std::unordered_map<std::string, uint32_t> max_spreads;
  };

  MtSymbolNameCollection() = default;

  void AddOrUpdate(const ecn::Symbol& ecn_symbol, const std::string& mt_symbol_names) override;
  void Remove(const ecn::Symbol& ecn_symbol) override;
  void GetMtSymbols(const ecn::Symbol& ecn_symbol,
                    std::unordered_map<std::string, MappedSymbolParameters>& mt_symbols) const override;
  ecn::Symbol GetEcnSymbolName(const char* mt_symbol_name) const override;

  void OnMappedSymbolMarkupAddedOrUpdated(const ecn::Symbol& ecn_symbol, const std::string& value) override;
  void OnMappedSymbolMarkupRemoved(const ecn::Symbol& ecn_symbol) override;
  void OnMappedSymbolMinSpreadAddedOrUpdated(const ecn::Symbol& ecn_symbol, const std::string& value) override;
  void OnMappedSymbolMinSpreadRemoved(const ecn::Symbol& ecn_symbol) override;
  void OnMappedSymbolMaxSpreadAddedOrUpdated(const ecn::Symbol& ecn_symbol, const std::string& value) override;
  void OnMappedSymbolMaxSpreadRemoved(const ecn::Symbol& ecn_symbol) override;

  void InitFrom(const IMtSymbolNameCollection& other) override;

  // Applies `ecn_symbol`'s own "MtSymbolNames" list, then its "MappedSymbolMarkups",
  // "MappedSymbolMinSpreads" and "MappedSymbolMaxSpreads" parameters, in that order, as the
  // configuration gives them (the symbol's own value, else the global one, else the empty text). An
  // empty text leaves that kind as it is. False, leaving the later keys unapplied, when a value is not
  // a text.
  bool Init(const IConfiguration& configuration, const ecn::Symbol& ecn_symbol);

  // The same with the values read through `read_symbol_parameter` (parameter name -> value).
  using SymbolParameterReader = std::function<ecn::ParameterValue(const char* parameter_name)>;
  bool Init(const SymbolParameterReader& read_symbol_parameter, const ecn::Symbol& ecn_symbol);

 private:
  using EcnToMtSymbolMap = std::map<ecn::Symbol, EcnSymbolEntry>;
  using MtToEcnSymbolMap = std::map<ecn::Symbol, ecn::Symbol>;

  // Under the exclusive lock, swaps `values` into the member `kind` of `ecn_symbol`'s entry (created
  // when absent).
  template <typename Map>
  void ReplaceValues(const ecn::Symbol& ecn_symbol, Map EcnSymbolEntry::*kind, Map values);
  template <typename Map>
  void ClearValues(const ecn::Symbol& ecn_symbol, Map EcnSymbolEntry::*kind);

  mutable threading::ReadMostlySharedMutex lock_;
  EcnToMtSymbolMap ecn_to_mt_symbol_map_;
  MtToEcnSymbolMap mt_to_ecn_symbol_map_;
};

}  // namespace oxel::metatrader
