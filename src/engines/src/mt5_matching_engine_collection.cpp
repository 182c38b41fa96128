/*
 * Supplies the MT5 side of the engine collection: which ECN symbols an engine should serve, and
 * with how many decimal places. The base class calls GetSymbols when it adds or updates an engine
 * and publishes the difference.
 */
#include "oxel/engines/mt5_matching_engine_collection.h"

#include <utility>

#include "oxel/core/logger.h"
#include "oxel/engines/publish_port_gate.h"

namespace oxel::mt5 {

Mt5MatchingEngineCollection::Mt5MatchingEngineCollection(
    std::shared_ptr<ecn::ITransportClientFactory> transport_client_factory,
    std::shared_ptr<const IMt5EngineSymbolSource> mt5_symbol_collection,
    std::shared_ptr<metatrader::PublishPortGate> publish_port_gate, std::set<std::string> plain_session_engines)
    : MatchingEngineCollectionBase(std::move(transport_client_factory), std::move(publish_port_gate),
                                   std::move(plain_session_engines)),
      mt5_symbol_collection_(std::move(mt5_symbol_collection)) {
  // A null source is just reported here; GetSymbols checks again and then returns no symbols.
  OXEL_CHECK_FAILED(!mt5_symbol_collection_);
}

std::set<ecn::Symbol> Mt5MatchingEngineCollection::GetSymbols(const metatrader::MatchingEngineConfig& config,
                                                              std::map<ecn::Symbol, uint64_t>& mt_decimal_places) const {
  mt_decimal_places.clear();
  std::set<ecn::Symbol> symbols;
  if (OXEL_CHECK_FAILED(!mt5_symbol_collection_)) return symbols;
  // Collected and erased after the loop. If a symbol were erased at once, a later MT5 symbol
  // mapped to it would insert it again.
  std::set<ecn::Symbol> mismatched;
  for (const Mt5EngineSymbol& mt5_symbol : mt5_symbol_collection_->GetAll()) {
    if (mt5_symbol.ecn_symbol.empty() || !config.IsSymbolSupported(mt5_symbol.ecn_symbol.c_str())) continue;
    const ecn::Symbol symbol(mt5_symbol.ecn_symbol.c_str());
    symbols.insert(symbol);
    // Several MT5 symbols may map to one ECN symbol, and the first sets the decimal places. With 5
    // from the first and 3 from the second, emplace keeps 5, the values differ, and the ECN symbol
    // is dropped altogether.
    const auto [entry, inserted] = mt_decimal_places.emplace(symbol, mt5_symbol.decimal_places);
    if (!inserted && entry->second != mt5_symbol.decimal_places) {
      log::Log(log::Severity::kError, "Decimal places mismatch for symbol %s [%s, %u vs %u]", mt5_symbol.name.c_str(),
               symbol.GetName(), static_cast<unsigned>(mt5_symbol.decimal_places),
               static_cast<unsigned>(entry->second));
      mismatched.insert(symbol);
    }
  }
  for (const ecn::Symbol& symbol : mismatched) {
    symbols.erase(symbol);
    mt_decimal_places.erase(symbol);
  }
  return symbols;
}

}  // namespace oxel::mt5
