#pragma once

// The MT5 steps of an engine's logon, disconnection and removal: a logged-on engine re-sends the
// stored pending orders of each symbol it serves and MT5 forgets the symbol's prices until a stream
// is chosen again; a removed engine's stored pending orders are dropped. The worker remembers which
// engines it has seen log on (Mt5PublishPortContext::logged_on_engines).

#include "oxel/log/logger.h"
#include "oxel/metatrader/mt_event_matching_engine.h"
#include "oxel/mt5/order_execution.h"

namespace oxel::mt5 {

template <typename TContext>
class MtEventMatchingEngineConnected final : public metatrader::MtEventMatchingEngineConnected<TContext> {
 public:
  using metatrader::MtEventMatchingEngineConnected<TContext>::MtEventMatchingEngineConnected;

  void Process(TContext& context, bool last) override {
    metatrader::MtEventMatchingEngineConnected<TContext>::Process(context, last);
    context.logged_on_engines.insert(this->matching_engine_.get());
  }

 protected:
  void OnSymbolConnected(TContext& context, const ecn::Symbol& symbol, metatrader::SymbolData& symbol_data) override {
    const auto record = symbol_data.Find(*this->matching_engine_);
    if (!record) return;
    const std::shared_ptr<metatrader::IPriceStream>& price_stream = record->price_stream;
    if (OXEL_CHECK_FAILED(!price_stream)) return;
    context.pending_execution_manager.OnMatchingEngineConnected(*this->matching_engine_, symbol,
                                                                price_stream->GetEcnDecimalPlaces());
    symbol_data.ClearAllPrices(symbol.GetName());
  }
};

template <typename TContext>
class MtEventMatchingEngineRemoved final : public metatrader::MtEventMatchingEngineRemoved<TContext> {
 public:
  using metatrader::MtEventMatchingEngineRemoved<TContext>::MtEventMatchingEngineRemoved;

  void Process(TContext& context, bool last) override {
    metatrader::MtEventMatchingEngineRemoved<TContext>::Process(context, last);
    context.logged_on_engines.erase(this->matching_engine_.get());
    context.pending_execution_manager.OnMatchingEngineRemoved(*this->matching_engine_);
  }
};

template <typename TContext>
class MtEventMatchingEngineDisconnected final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMatchingEngineDisconnected(std::shared_ptr<metatrader::IMatchingEngine> matching_engine)
      : symbols_(matching_engine), matching_engine_(std::move(matching_engine)) {}

  void Process(TContext& context, bool last) override {
    context.logged_on_engines.erase(matching_engine_.get());
    symbols_.Process(context, last);
  }

 private:
  metatrader::MtEventMatchingEngineDisconnected<TContext> symbols_;
  std::shared_ptr<metatrader::IMatchingEngine> matching_engine_;
};

}  // namespace oxel::mt5
