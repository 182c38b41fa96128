#pragma once

// A matching engine now serves a symbol: on the worker that owns the symbol, the event makes the
// symbol's market state (on first sight), a price stream configured from the symbol's parameters,
// the symbol's MT5 name routes, the order parameters, and the engine's record that binds them; it
// subscribes the symbol when the engine is already logged on. SymbolRemoved undoes the engine's part.

#include <cstdint>
#include <memory>
#include <string>

#include "oxel/core/logger.h"
#include "oxel/core/time.h"
#include "oxel/ecn_model/price.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/publish_port/order_execution.h"
#include "oxel/publish_port/ring_buffer_event.h"

namespace oxel::metatrader {

// Applies the symbol's price-stream parameters to a new stream; invalid values are logged and skipped.
void ConfigurePriceStream(const IConfiguration& configuration, const ecn::Symbol& symbol, IPriceStream& price_stream);
// Gives the symbol name collection the symbol's stored "MtSymbolNames" routes and mapped-symbol
// values. False (with a line) when one of them is not a text.
bool InitSymbolNames(const IConfiguration& configuration, const ecn::Symbol& symbol,
                     IMtSymbolNameCollection& mt_symbol_name_collection);

template <typename TContext>
class MtEventSymbolAdded : public ecn::IRingBufferEvent<TContext> {
 public:
  MtEventSymbolAdded(std::shared_ptr<IMatchingEngine> matching_engine, const ecn::Symbol& symbol, uint64_t stream_id,
                     uint64_t mt_decimal_places)
      : matching_engine_(std::move(matching_engine)),
        symbol_(symbol),
        stream_id_(stream_id),
        mt_decimal_places_(mt_decimal_places) {}

  void Process(TContext& context, bool last) override;

 protected:
  std::shared_ptr<IMatchingEngine> matching_engine_;
  ecn::Symbol symbol_;
  uint64_t stream_id_;
  uint64_t mt_decimal_places_;
  // Set by Process when the engine was already connected or logged on (its record then waits out the
  // warm-up and its prices must be cleared in MT5).
  bool connected_ = false;
};

template <typename TContext>
class MtEventSymbolRemoved : public ecn::IRingBufferEvent<TContext> {
 public:
  MtEventSymbolRemoved(const ecn::Symbol& symbol, std::shared_ptr<IMatchingEngine> matching_engine)
      : symbol_(symbol), matching_engine_(std::move(matching_engine)) {}

  void Process(TContext& context, bool /*last*/) override {
    if (OXEL_CHECK_FAILED(!matching_engine_) || OXEL_CHECK_FAILED(symbol_.IsEmpty())) return;
    const auto it = context.symbols.find(symbol_);
    if (it == context.symbols.end()) return;
    // The entry stays, with or without other engines; the engine's record waits among the withdrawn
    // ones while it has executions in flight.
    it->second.OnSymbolRemoved(*matching_engine_, core::NowTicks());
  }

 protected:
  ecn::Symbol symbol_;
  std::shared_ptr<IMatchingEngine> matching_engine_;
};

template <typename TContext>
void MtEventSymbolAdded<TContext>::Process(TContext& context, bool /*last*/) {
  if (OXEL_CHECK_FAILED(!matching_engine_) || OXEL_CHECK_FAILED(symbol_.IsEmpty()) ||
      OXEL_CHECK_FAILED(stream_id_ == ecn::kAllStreams) ||
      OXEL_CHECK_FAILED(mt_decimal_places_ > ecn::Price::MaxDigits())) {
    return;
  }
  const int64_t now = core::NowTicks();
  auto& symbol_data = context.symbols.try_emplace(symbol_, now).first->second;
  // The symbol now holds state that must wind down before the worker is disposable.
  context.disposable.store(false, std::memory_order_release);
  // An engine is added to a symbol once. The line names the engine table as operators know it.
  if (symbol_data.Find(*matching_engine_) != nullptr) {
    log::detail::LogCheckFailed(
        __FILE__, __LINE__, __PRETTY_FUNCTION__,
        "iter->second.matching_engines.find(matching_engine_.get()) != iter->second.matching_engines.cend()");
    return;
  }

  const std::string symbol_name = symbol_.GetName();
  const auto snapshot_interval =
      context.configuration.GetParameter(symbol_name, "MarketDataSnapshotInterval", ecn::ParameterValue());
  if (snapshot_interval.IsInteger() && snapshot_interval.AsInteger() > 0) {
    symbol_data.SetSnapshotInterval(snapshot_interval.AsInteger());
  }

  std::shared_ptr<IPriceStream> price_stream = PriceStream::CreateInternal(symbol_, stream_id_, mt_decimal_places_);
  if (OXEL_CHECK_FAILED(!price_stream)) return;
  ConfigurePriceStream(context.configuration, symbol_, *price_stream);

  if (!InitSymbolNames(context.configuration, symbol_, context.mt_symbol_name_collection)) {
    OXEL_LOG_ERROR("Init() failed");
    return;
  }
  const auto order_parameter_collection = OrderParameterCollection::Create(context.configuration, symbol_name);
  if (OXEL_CHECK_FAILED(!order_parameter_collection)) return;

  const auto record = symbol_data.AddMatchingEngine(matching_engine_, price_stream, order_parameter_collection, now);
  if (!record) {
    OXEL_LOG_ERROR("insert() failed");
    return;
  }
  if (matching_engine_->GetState() == MatchingEngineState::kConnected || matching_engine_->IsLoggedOn()) {
    record->OnConnected(now);
    connected_ = true;
  }
  // An engine that is only connected subscribes its symbols once it has logged on.
  if (matching_engine_->IsLoggedOn()) {
    matching_engine_->SendSubscriptionRequest(symbol_, stream_id_, price_stream->GetVirtualLiquidityPool(),
                                              ecn::SubscriptionRequestAction::kSubscribe);
  }
}

}  // namespace oxel::metatrader

// The MT5 steps of adding and removing an engine's symbol: the symbol's market state sends its prices
// to the worker's market-data subscriber and its bid to the currency converter, a symbol added after
// its engine's logon event ran places the engine's stored pending orders of that symbol again, and
// a removed symbol drops them.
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
