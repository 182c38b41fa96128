// Feeds arbitrary texts to the parsers of the symbol parameters that map MT5 symbols to an engine's
// symbol and price them: the MT5 name list, the name-to-value pairs and the price bands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_support.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/gateway_config/symbol_parameter_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();
  const std::string text(reinterpret_cast<const char*>(data), size);
  using oxel::metatrader::SymbolParameterNames;

  std::vector<std::string> names;
  if (SymbolParameterNames::ParseMappedSymbols(text, names)) {
    for (const auto& name : names) {
      if (name.empty() || name.size() > SymbolParameterNames::kMaxMtSymbolNameLength) __builtin_trap();
    }
  }
  std::unordered_map<std::string, std::string> pairs;
  SymbolParameterNames::ParseMappedSymbolParameters(text, pairs);
  oxel::dom::PriceBands bands;
  SymbolParameterNames::ParsePriceBandsParam(oxel::ecn::ParameterValue(text), bands);
  return 0;
}
