#pragma once

// The life of a matching-engine link as the workers see it, and the trading state of a symbol's
// stream on an engine:
//  - connected (the engine logged on): every symbol of the worker that the engine serves subscribes
//    on it and restarts the engine's warm-up. The event visits every symbol the worker holds, so
//    symbols added after start are reached as well as the start-up ones;
//  - disconnected / removed: every symbol of the worker drops the engine from its choice;
//  - trading-session status: the stream learns its state and price precision and is enabled for
//    trading only while the session is open.

#include <memory>

#include "oxel/core/logger.h"
#include "oxel/core/time.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/publish_port/order_execution.h"
#include "oxel/publish_port/ring_buffer_event.h"

namespace oxel::metatrader {

template <typename TContext>
class MtEventMatchingEngineConnected : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMatchingEngineConnected(std::shared_ptr<IMatchingEngine> matching_engine)
      : matching_engine_(std::move(matching_engine)) {}

  void Process(TContext& context, bool /*last*/) override {
    for (auto& [symbol, symbol_data] : context.symbols) {
      // Engines that do not serve the symbol are ignored by the symbol itself.
      symbol_data.OnMatchingEngineConnected(*matching_engine_, core::NowTicks());
      OnSymbolConnected(context, symbol, symbol_data);
    }
  }

 protected:
  // The platform's own steps for one symbol the engine may serve; after the symbol's.
  virtual void OnSymbolConnected(TContext& /*context*/, const ecn::Symbol& /*symbol*/, SymbolData& /*symbol_data*/) {}

  std::shared_ptr<IMatchingEngine> matching_engine_;
};

template <typename TContext>
class MtEventMatchingEngineDisconnected final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMatchingEngineDisconnected(std::shared_ptr<IMatchingEngine> matching_engine)
      : matching_engine_(std::move(matching_engine)) {}

  void Process(TContext& context, bool /*last*/) override {
    for (auto& [symbol, symbol_data] : context.symbols) {
      symbol_data.OnMatchingEngineDisconnected(*matching_engine_, core::NowTicks());
    }
  }

 private:
  std::shared_ptr<IMatchingEngine> matching_engine_;
};

template <typename TContext>
class MtEventMatchingEngineRemoved : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMatchingEngineRemoved(std::shared_ptr<IMatchingEngine> matching_engine)
      : matching_engine_(std::move(matching_engine)) {}

  // Each symbol keeps the engine's record among its removed ones; the worker's timer steps stop it.
  void Process(TContext& context, bool /*last*/) override {
    for (auto& [symbol, symbol_data] : context.symbols) {
      symbol_data.RemoveMatchingEngine(*matching_engine_, core::NowTicks());
    }
  }

 protected:
  std::shared_ptr<IMatchingEngine> matching_engine_;
};

template <typename TContext>
class MtEventTradingSessionStatus final : public ecn::IRingBufferEvent<TContext> {
 public:
  MtEventTradingSessionStatus(const ecn::TradingSessionStatusMessage& trading_session_status,
                              std::shared_ptr<IMatchingEngine> matching_engine)
      : trading_session_status_(trading_session_status), matching_engine_(std::move(matching_engine)) {}

  void Process(TContext& context, bool /*last*/) override {
    const auto symbol_iter = context.symbols.find(trading_session_status_.symbol);
    if (OXEL_CHECK_FAILED(symbol_iter == context.symbols.cend())) return;
    // An engine that does not serve the symbol here has nothing to set.
    const auto record = symbol_iter->second.Find(*matching_engine_);
    if (!record) return;
    if (!record->price_stream) {
      log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                  "!matching_engine_iter->second->price_stream");
      return;
    }
    const auto session_state = static_cast<uint32_t>(trading_session_status_.session_state);
    record->price_stream->SetState(static_cast<int32_t>(session_state));
    if (!record->price_stream->Init(trading_session_status_.decimal_places)) {
      OXEL_LOG_ERROR("Init() failed");
      record->enabled = false;
      return;
    }
    record->enabled = session_state == static_cast<uint32_t>(ecn::TradingSessionState::kReady);
  }

 private:
  ecn::TradingSessionStatusMessage trading_session_status_;
  std::shared_ptr<IMatchingEngine> matching_engine_;
};

}  // namespace oxel::metatrader

// The MT5 steps of an engine's logon, disconnection and removal: a logged-on engine re-sends the
// stored pending orders of each symbol it serves and MT5 forgets the symbol's prices until a stream
// is chosen again; a removed engine's stored pending orders are dropped. The worker remembers which
// engines it has seen log on (Mt5PublishPortContext::logged_on_engines).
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

// `logout_hold` holds one of the engine's pending executions until every worker's event is done: no
// worker's timer logs a removed engine out before each worker has withdrawn its orders from it.
template <typename TContext>
class MtEventMatchingEngineRemoved final : public metatrader::MtEventMatchingEngineRemoved<TContext> {
 public:
  MtEventMatchingEngineRemoved(std::shared_ptr<metatrader::IMatchingEngine> matching_engine,
                               std::shared_ptr<const void> logout_hold)
      : metatrader::MtEventMatchingEngineRemoved<TContext>(std::move(matching_engine)),
        logout_hold_(std::move(logout_hold)) {}

  void Process(TContext& context, bool last) override {
    metatrader::MtEventMatchingEngineRemoved<TContext>::Process(context, last);
    context.logged_on_engines.erase(this->matching_engine_.get());
    context.pending_execution_manager.OnMatchingEngineRemoved(*this->matching_engine_);
  }

 private:
  std::shared_ptr<const void> logout_hold_;
};

template <typename TContext>
class MtEventMatchingEngineDisconnected final : public ecn::IRingBufferEvent<TContext> {
 public:
  explicit MtEventMatchingEngineDisconnected(std::shared_ptr<metatrader::IMatchingEngine> matching_engine)
      : symbols_(matching_engine), matching_engine_(std::move(matching_engine)) {}

  void Process(TContext& context, bool last) override {
    context.logged_on_engines.erase(matching_engine_.get());
    symbols_.Process(context, last);
    context.pending_execution_manager.OnMatchingEngineDisconnected(*matching_engine_);
  }

 private:
  metatrader::MtEventMatchingEngineDisconnected<TContext> symbols_;
  std::shared_ptr<metatrader::IMatchingEngine> matching_engine_;
};

}  // namespace oxel::mt5
