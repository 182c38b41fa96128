#pragma once

// Walks the engine records of a worker's symbol for the configuration events: every record that has
// its price stream and order parameter collection, in the order the engines were added. A record
// without them is logged and skipped.

#include <memory>
#include <type_traits>

#include "oxel/core/logger.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"

namespace oxel::metatrader {

// The SymbolData of a `symbols` entry, whether the table holds it in place or by pointer.
inline SymbolData& SymbolDataOf(SymbolData& symbol_data) { return symbol_data; }
template <typename Pointer>
  requires(!std::is_same_v<std::remove_cvref_t<Pointer>, SymbolData>)
SymbolData& SymbolDataOf(Pointer& symbol_data) {
  return *symbol_data;
}

// Calls `step(price_stream, order_parameters)` for each complete engine record of `symbol_data`.
template <typename Step>
void ForEachEngineRecord(SymbolData& symbol_data, Step&& step) {
  for (const auto& record : symbol_data.GetMatchingEngines()) {
    if (OXEL_CHECK_FAILED(!record)) continue;
    const auto& price_stream = record->price_stream;
    const auto& order_parameter_collection = record->order_parameters;
    if (OXEL_CHECK_FAILED(!price_stream)) continue;
    if (OXEL_CHECK_FAILED(!order_parameter_collection)) continue;
    step(*price_stream, *order_parameter_collection);
  }
}

}  // namespace oxel::metatrader
