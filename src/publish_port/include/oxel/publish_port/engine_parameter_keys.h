#pragma once

// The parameters that configure one engine's share of a symbol on a worker: the keys that reach the
// symbol's price stream and order parameter collection, what value each accepts, and the default it
// falls back to when it is removed. The symbol-parameter and parameter events apply them engine by
// engine.
//
// Integer settings are range-checked before they are handed on: a 32-bit setting never takes the low
// bits of a larger number. A target spread percentage below 0, which would quote the ask below the
// bid, is refused for symbols and globally alike.
//
// Thread safety: no state; runs on the worker that owns the stream and the collection.

#include <string>

#include "oxel/ecn_model/parameter_value.h"

namespace oxel::metatrader {

class IOrderParameterCollection;
class IPriceStream;

enum class ParameterScope {
  kSymbol,  // a symbol's own parameter
  kGlobal,  // a global parameter, for the symbols without their own
};

// Whether `name` configures a symbol's engines in that scope (the keys "MappedSymbolSpreadBetting",
// "MappedSymbolABookVolumeIncrement", "MappedSymbolTotalVolumeIncrement" and "VirtualLiquidityPool"
// exist for symbols only).
bool IsEngineParameter(ParameterScope scope, const std::string& name);

// Whether an added or changed value of `name` is one the key accepts; false for a key that is not an
// engine parameter of the scope. A symbol that an engine starts to serve reads its 32-bit settings by
// the same rule, so a value refused at run time is refused there too.
bool AcceptsEngineParameter(ParameterScope scope, const std::string& name, const ecn::ParameterValue& value);

// Applies an added or changed value of `name`. A value the key does not accept logs its failed check
// and changes nothing; a key that is not an engine parameter of the scope changes nothing.
void ApplyEngineParameter(ParameterScope scope, const std::string& name, const ecn::ParameterValue& value,
                          IPriceStream& price_stream, IOrderParameterCollection& order_parameters);

// Applies the removal of `name`. A symbol's removal falls back to `global_value` (the global parameter
// of the same name, unknown when there is none) where the key consults it, else to the key's default;
// a global removal always restores the default.
void RemoveEngineParameter(ParameterScope scope, const std::string& name, const ecn::ParameterValue& global_value,
                           IPriceStream& price_stream, IOrderParameterCollection& order_parameters);

}  // namespace oxel::metatrader
