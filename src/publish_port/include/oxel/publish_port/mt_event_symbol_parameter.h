#pragma once

// The events that carry a change of one symbol's own parameter to the worker that holds the symbol:
// the new value (or the removal) reaches the price stream and order parameters of every engine that
// serves the symbol, and the symbol-level keys reach its market state, the shared symbol-name
// collection or order execution. Broadcast to every worker; a worker that does not hold the symbol
// changes nothing.
//
// "MtSymbolNames" is not applied here: the publish port applies it to the shared symbol-name
// collection when it takes the change (ApplySymbolNamesParameter), so that it reaches the collection
// once, in order, and also for a symbol that no worker holds yet.
//
// Thread safety: Process runs on the worker that owns the context.

#include <optional>
#include <string>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/publish_port/engine_parameter_keys.h"
#include "oxel/publish_port/mt_event_engine_records.h"
#include "oxel/publish_port/ring_buffer_event.h"

namespace oxel::metatrader {

class IMtSymbolNameCollection;

// The symbol-level keys that the symbol-name collection takes (the mapped markups and spreads).
// Returns false for another key.
bool ApplyMappedSymbolParameter(IMtSymbolNameCollection& collection, const ecn::Symbol& symbol,
                                const std::string& parameter_name, const ecn::ParameterValue& value);
bool RemoveMappedSymbolParameter(IMtSymbolNameCollection& collection, const ecn::Symbol& symbol,
                                 const std::string& parameter_name);

// "MtSymbolNames" of `symbol_name` added, changed (a non-empty text) or removed, applied to the shared
// collection. Other keys are ignored. Called by the publish port on the thread that reports the
// change, before the change is broadcast.
void ApplySymbolNamesParameter(IMtSymbolNameCollection& collection, const std::string& symbol_name,
                               const std::string& parameter_name, const ecn::ParameterValue& value);
void RemoveSymbolNamesParameter(IMtSymbolNameCollection& collection, const std::string& symbol_name,
                                const std::string& parameter_name);

inline constexpr const char* kMarketDataSnapshotInterval = "MarketDataSnapshotInterval";
inline constexpr const char* kExposureLimit = "ExposureLimit";

template <typename Context>
class MtEventSymbolParameterAddedOrUpdated : public ecn::IRingBufferEvent<Context> {
 public:
  MtEventSymbolParameterAddedOrUpdated(std::string symbol_name, std::string parameter_name,
                                       ecn::ParameterValue parameter_value)
      : symbol_name_(std::move(symbol_name)),
        parameter_name_(std::move(parameter_name)),
        parameter_value_(std::move(parameter_value)) {}
  ~MtEventSymbolParameterAddedOrUpdated() override = default;

  void Process(Context& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(symbol_name_.empty())) return;
    if (OXEL_CHECK_FAILED(parameter_name_.empty())) return;
    if (OXEL_CHECK_FAILED(parameter_value_.GetParameterType() == ecn::ParameterType::kUnknown)) return;
    const ecn::Symbol symbol(symbol_name_.c_str());
    const auto iter = context.symbols.find(symbol);
    if (iter == context.symbols.end()) return;
    SymbolData& symbol_data = SymbolDataOf(iter->second);

    ForEachEngineRecord(symbol_data, [this](IPriceStream& price_stream, IOrderParameterCollection& parameters) {
      ApplyEngineParameter(ParameterScope::kSymbol, parameter_name_, parameter_value_, price_stream, parameters);
    });

    if (ApplyMappedSymbolParameter(context.mt_symbol_name_collection, symbol, parameter_name_, parameter_value_)) {
      return;
    }
    if (parameter_name_ == kMarketDataSnapshotInterval) {
      if (OXEL_CHECK_FAILED(!parameter_value_.IsInteger() || parameter_value_.AsInteger() <= 0)) return;
      symbol_data.SetSnapshotInterval(parameter_value_.AsInteger());
    } else if (parameter_name_ == kExposureLimit) {
      context.pending_execution_manager.OnExposureLimitAddedOrUpdated(symbol, parameter_value_);
    }
  }

 protected:
  std::string symbol_name_;
  std::string parameter_name_;
  ecn::ParameterValue parameter_value_;
};

template <typename Context>
class MtEventSymbolParameterRemoved : public ecn::IRingBufferEvent<Context> {
 public:
  MtEventSymbolParameterRemoved(std::string symbol_name, std::string parameter_name)
      : symbol_name_(std::move(symbol_name)), parameter_name_(std::move(parameter_name)) {}
  ~MtEventSymbolParameterRemoved() override = default;

  void Process(Context& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(symbol_name_.empty())) return;
    if (OXEL_CHECK_FAILED(parameter_name_.empty())) return;
    const ecn::Symbol symbol(symbol_name_.c_str());
    const auto iter = context.symbols.find(symbol);
    if (iter == context.symbols.end()) return;
    SymbolData& symbol_data = SymbolDataOf(iter->second);

    // The global parameter of the same name, or an unknown value.
    const ecn::ParameterValue global_value = context.configuration.GetParameter(parameter_name_, ecn::ParameterValue());
    ForEachEngineRecord(symbol_data, [&](IPriceStream& price_stream, IOrderParameterCollection& parameters) {
      RemoveEngineParameter(ParameterScope::kSymbol, parameter_name_, global_value, price_stream, parameters);
    });

    if (RemoveMappedSymbolParameter(context.mt_symbol_name_collection, symbol, parameter_name_)) return;
    if (parameter_name_ == kMarketDataSnapshotInterval) {
      if (global_value.IsInteger() && global_value.AsInteger() > 0) {
        symbol_data.SetSnapshotInterval(global_value.AsInteger());
      } else {
        symbol_data.SetSnapshotInterval(std::nullopt);
      }
    } else if (parameter_name_ == kExposureLimit) {
      context.pending_execution_manager.OnExposureLimitRemoved(symbol);
    }
  }

 protected:
  std::string symbol_name_;
  std::string parameter_name_;
};

}  // namespace oxel::metatrader

namespace oxel::mt5 {

// The MT5 port's symbol-parameter events: exactly the processing of their bases.
template <typename Context>
class MtEventMt5SymbolParameterAddedOrUpdated : public metatrader::MtEventSymbolParameterAddedOrUpdated<Context> {
 public:
  using metatrader::MtEventSymbolParameterAddedOrUpdated<Context>::MtEventSymbolParameterAddedOrUpdated;
};

template <typename Context>
class MtEventMt5SymbolParameterRemoved : public metatrader::MtEventSymbolParameterRemoved<Context> {
 public:
  using metatrader::MtEventSymbolParameterRemoved<Context>::MtEventSymbolParameterRemoved;
};

}  // namespace oxel::mt5
