#pragma once

// The engine collection of the MT5 gateway: an engine serves the MT5 symbols whose engine-side names
// its configured patterns select.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oxel/engines/matching_engine_collection.h"

namespace oxel::mt5 {

// One MT5 symbol as the engine collection reads it.
struct Mt5EngineSymbol {
  std::string name;        // the MT5 name, for log lines
  std::string ecn_symbol;  // the engine-side name it maps to
  uint64_t decimal_places = 0;
};

// The gateway's MT5 symbols, as the engine collection needs them. The MT5 model implements it over
// its symbol collection. Thread safety: GetAll may be called from any thread.
class IMt5EngineSymbolSource {
 public:
  virtual ~IMt5EngineSymbolSource() = default;
  // Every MT5 symbol the gateway knows now.
  virtual std::vector<Mt5EngineSymbol> GetAll() const = 0;
};

class Mt5MatchingEngineCollection final : public metatrader::MatchingEngineCollectionBase {
 public:
  // Without a factory the collection is invalid (logged); without symbols it serves none (logged on
  // every look-up). The engines it makes call the port through `publish_port_gate`.
  Mt5MatchingEngineCollection(std::shared_ptr<ecn::ITransportClientFactory> transport_client_factory,
                              std::shared_ptr<const IMt5EngineSymbolSource> mt5_symbol_collection,
                              std::shared_ptr<metatrader::PublishPortGate> publish_port_gate,
                              std::set<std::string> plain_session_engines = {});

  // The engine-side symbols of the MT5 symbols the configuration's patterns accept, each with its MT5
  // decimal places. An engine-side symbol that MT5 symbols with different decimal places map to is
  // left out (logged): its prices could not be converted for all of them.
  std::set<ecn::Symbol> GetSymbols(const metatrader::MatchingEngineConfig& config,
                                   std::map<ecn::Symbol, uint64_t>& mt_decimal_places) const override;

 private:
  std::shared_ptr<const IMt5EngineSymbolSource> mt5_symbol_collection_;
};

}  // namespace oxel::mt5
