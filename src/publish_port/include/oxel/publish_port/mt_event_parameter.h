#pragma once

// The events that carry a change of a global parameter to every worker: each worker applies it to the
// engines of every symbol it holds, except the symbols whose own parameter of that name overrides the
// global one. A removal restores the built-in default. The MT5 variants first hand the change to the
// worker's API-data transformers.
//
// Thread safety: Process runs on the worker that owns the context.

#include <optional>
#include <string>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/publish_port/engine_parameter_keys.h"
#include "oxel/publish_port/mt_event_engine_records.h"
#include "oxel/publish_port/mt_event_symbol_parameter.h"
#include "oxel/publish_port/ring_buffer_event.h"

namespace oxel::metatrader {

// Whether the symbol carries its own parameter `name`, which then wins over the global one.
template <typename Configuration>
bool OverridesGlobalParameter(const Configuration& configuration, const ecn::Symbol& symbol, const std::string& name) {
  const auto parameters = configuration.GetSymbolParameters(symbol.GetName());
  return parameters && parameters->find(name) != parameters->end();
}

template <typename Context>
class MtEventParameterAddedOrUpdated : public ecn::IRingBufferEvent<Context> {
 public:
  MtEventParameterAddedOrUpdated(std::string parameter_name, ecn::ParameterValue parameter_value)
      : parameter_name_(std::move(parameter_name)), parameter_value_(std::move(parameter_value)) {}
  ~MtEventParameterAddedOrUpdated() override = default;

  void Process(Context& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(parameter_name_.empty())) return;
    if (OXEL_CHECK_FAILED(parameter_value_.GetParameterType() == ecn::ParameterType::kUnknown)) return;
    const bool engine_key = IsEngineParameter(ParameterScope::kGlobal, parameter_name_);
    const bool snapshot_key = parameter_name_ == kMarketDataSnapshotInterval;
    if (!engine_key && !snapshot_key) return;
    for (auto& [symbol, entry] : context.symbols) {
      if (OverridesGlobalParameter(context.configuration, symbol, parameter_name_)) continue;
      SymbolData& symbol_data = SymbolDataOf(entry);
      ForEachEngineRecord(symbol_data, [this](IPriceStream& price_stream, IOrderParameterCollection& parameters) {
        ApplyEngineParameter(ParameterScope::kGlobal, parameter_name_, parameter_value_, price_stream, parameters);
      });
      if (snapshot_key) {
        if (OXEL_CHECK_FAILED(!parameter_value_.IsInteger() || parameter_value_.AsInteger() <= 0)) continue;
        symbol_data.SetSnapshotInterval(parameter_value_.AsInteger());
      }
    }
  }

 protected:
  std::string parameter_name_;
  ecn::ParameterValue parameter_value_;
};

template <typename Context>
class MtEventParameterRemoved : public ecn::IRingBufferEvent<Context> {
 public:
  explicit MtEventParameterRemoved(std::string parameter_name) : parameter_name_(std::move(parameter_name)) {}
  ~MtEventParameterRemoved() override = default;

  void Process(Context& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(parameter_name_.empty())) return;
    const bool engine_key = IsEngineParameter(ParameterScope::kGlobal, parameter_name_);
    const bool snapshot_key = parameter_name_ == kMarketDataSnapshotInterval;
    if (!engine_key && !snapshot_key) return;
    const ecn::ParameterValue no_value{};
    for (auto& [symbol, entry] : context.symbols) {
      if (OverridesGlobalParameter(context.configuration, symbol, parameter_name_)) continue;
      SymbolData& symbol_data = SymbolDataOf(entry);
      ForEachEngineRecord(symbol_data, [&](IPriceStream& price_stream, IOrderParameterCollection& parameters) {
        RemoveEngineParameter(ParameterScope::kGlobal, parameter_name_, no_value, price_stream, parameters);
      });
      if (snapshot_key) symbol_data.SetSnapshotInterval(std::nullopt);
    }
  }

 protected:
  std::string parameter_name_;
};

}  // namespace oxel::metatrader

namespace oxel::mt5 {

// The MT5 port's parameter events: the API-data transformers and the dealer permissions see every
// change first, whatever the checks of the base then find.
template <typename Context>
class MtEventMt5ParameterAddedOrUpdated : public metatrader::MtEventParameterAddedOrUpdated<Context> {
 public:
  using metatrader::MtEventParameterAddedOrUpdated<Context>::MtEventParameterAddedOrUpdated;
  void Process(Context& context, bool last_of_batch) override {
    context.api_data_transformer_collection.OnParameterAddedOrUpdated(this->parameter_name_, this->parameter_value_,
                                                                      context.configuration);
    context.dealer_permission_collection.OnParameterAddedOrUpdated(this->parameter_name_, this->parameter_value_);
    metatrader::MtEventParameterAddedOrUpdated<Context>::Process(context, last_of_batch);
  }
};

template <typename Context>
class MtEventMt5ParameterRemoved : public metatrader::MtEventParameterRemoved<Context> {
 public:
  using metatrader::MtEventParameterRemoved<Context>::MtEventParameterRemoved;
  void Process(Context& context, bool last_of_batch) override {
    context.api_data_transformer_collection.OnParameterRemoved(this->parameter_name_);
    context.dealer_permission_collection.OnParameterRemoved(this->parameter_name_);
    metatrader::MtEventParameterRemoved<Context>::Process(context, last_of_batch);
  }
};

}  // namespace oxel::mt5
