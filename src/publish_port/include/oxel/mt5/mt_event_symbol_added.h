#pragma once

// The MT5 steps of adding and removing an engine's symbol: the symbol's market state sends its prices
// to the worker's market-data subscriber and its bid to the currency converter, a symbol added after
// its engine's logon event ran places the engine's stored pending orders of that symbol again, and
// a removed symbol drops them.

#include <memory>

#include "oxel/log/logger.h"
#include "oxel/metatrader/mt_event_symbol_added.h"
#include "oxel/mt5/order_execution.h"

namespace oxel::mt5 {

template <typename TContext>
class MtEventSymbolAdded final : public metatrader::MtEventSymbolAdded<TContext> {
 public:
  using metatrader::MtEventSymbolAdded<TContext>::MtEventSymbolAdded;

  void Process(TContext& context, bool last) override {
    metatrader::MtEventSymbolAdded<TContext>::Process(context, last);
    const auto iter = context.symbols.find(this->symbol_);
    if (OXEL_CHECK_FAILED(iter == context.symbols.end())) return;
    iter->second.SetSubscriber(context.market_data_update_subscriber);
    // The new record is not enabled yet: MT5 forgets the symbol's last prices until a stream is chosen.
    if (this->connected_) iter->second.ClearAllPrices(this->symbol_.GetName());
    iter->second.SetRateListener(context.currency_converter);
    // An engine whose logon event ran on this worker before the symbol reached it passed the symbol
    // by: the symbol's stored resting orders are placed again now, or their fills would find no
    // order. (While that event is still queued, it places them itself.)
    if (this->connected_ && context.logged_on_engines.count(this->matching_engine_.get()) != 0) {
      const auto record = iter->second.Find(*this->matching_engine_);
      if (record && record->price_stream) {
        context.pending_execution_manager.OnMatchingEngineConnected(*this->matching_engine_, this->symbol_,
                                                                    record->price_stream->GetEcnDecimalPlaces());
      }
    }
  }
};

template <typename TContext>
class MtEventSymbolRemoved final : public metatrader::MtEventSymbolRemoved<TContext> {
 public:
  using metatrader::MtEventSymbolRemoved<TContext>::MtEventSymbolRemoved;

  void Process(TContext& context, bool last) override {
    metatrader::MtEventSymbolRemoved<TContext>::Process(context, last);
    if (this->matching_engine_) {
      context.pending_execution_manager.OnMatchingEngineRemoved(*this->matching_engine_, this->symbol_);
    }
  }
};

}  // namespace oxel::mt5
