#pragma once

// The interface through which the matching engines, their inbound messages, the engine collection
// and the configuration service tell the publish port of every change. The engines side owns it; the
// publish port implements it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/ecn_model/parameter_value.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/ecn_protocol.h"

namespace oxel::metatrader {

class IMatchingEngine;

// A sender of orders from outside the venue's engines. Nothing sends such orders yet; the type only
// names the party of the hooks below.
class IExternalOrderSender {
 public:
  virtual ~IExternalOrderSender() = default;
};

// Hooks for orders and trades from external order senders. Nothing calls them yet.
class IExternalOrderPublishPort {
 public:
  virtual ~IExternalOrderPublishPort() = default;
  virtual void OnConnected(IExternalOrderSender& sender) = 0;
  virtual void OnDisconnected(IExternalOrderSender& sender) = 0;
  virtual void OnAddOrderMessage(IExternalOrderSender& sender, const void* message, size_t size) = 0;
  virtual void OnAddStpTrade(IExternalOrderSender& sender, const void* trade, size_t size) = 0;
};

// No operation returns a result except IsValid: a notification the port cannot take is logged and
// dropped, and the caller is not told. Every operation may be called from any thread and must not
// block for long (the engines call from the transport's I/O threads). Records passed by reference or
// address are valid only during the call: the port copies what it keeps. The engine is the one the
// notification comes from; the port does not own it, and takes engine.shared_from_this() to keep it.
class IMtEventPublishPort : public IExternalOrderPublishPort {
 public:
  // The port was built completely and can take notifications.
  virtual bool IsValid() const = 0;

  // An engine now serves `symbol` on stream `stream_id`; `mt_decimal_places` are the MT5 symbol's.
  virtual void OnSymbolAdded(const ecn::Symbol& symbol, const std::shared_ptr<IMatchingEngine>& engine,
                             uint64_t stream_id, uint64_t mt_decimal_places) = 0;
  // The engine no longer serves `symbol`.
  virtual void OnSymbolRemoved(const ecn::Symbol& symbol, IMatchingEngine& engine) = 0;
  // The engine was removed from the collection (or never made it in): withdraw it from every symbol.
  virtual void OnMatchingEngineRemoved(IMatchingEngine& engine) = 0;
  // The engine's transport completed its handshake: the port logs the engine on and announces it.
  virtual void OnMatchingEngineConnected(IMatchingEngine& engine) = 0;
  // The engine's transport connection closed.
  virtual void OnMatchingEngineDisconnected(IMatchingEngine& engine) = 0;
  // `count` order-book changes from the engine, in order, starting at `updates` (0 may be given).
  virtual void OnMarketDataUpdate(const ecn::MarketDataUpdate* updates, size_t count, IMatchingEngine& engine) = 0;

  virtual void OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue& value) = 0;
  virtual void OnParameterRemoved(const std::string& name) = 0;
  virtual void OnSymbolParameterAddedOrUpdated(const std::string& symbol_name, const std::string& name,
                                               const ecn::ParameterValue& value) = 0;
  virtual void OnSymbolParameterRemoved(const std::string& symbol_name, const std::string& name) = 0;

  // The trading-session status of a symbol on the engine.
  virtual void OnTradingSessionStatus(const ecn::TradingSessionStatusMessage& status, IMatchingEngine& engine) = 0;

  virtual void OnHedgingMultiplierPerLoginAddedOrUpdated(uint64_t login, int32_t multiplier) = 0;
  virtual void OnHedgingMultiplierPerLoginRemoved(uint64_t login) = 0;
  virtual void OnHedgingMultiplierColourAddedOrUpdated(uint32_t colour, int32_t multiplier) = 0;
  virtual void OnHedgingMultiplierColourRemoved(uint32_t colour) = 0;
  virtual void OnHedgingMultiplierConfigAdded(const std::string& symbol_name, uint64_t min_volume, uint64_t max_volume,
                                              uint64_t min_volume_ext, uint64_t max_volume_ext,
                                              const std::string& group_patterns, int32_t multiplier) = 0;
  virtual void OnHedgingMultiplierConfigRemoved(const std::string& symbol_name, uint64_t min_volume,
                                                uint64_t max_volume, uint64_t min_volume_ext, uint64_t max_volume_ext,
                                                const std::string& group_patterns) = 0;

  // An execution report / a trade request received from the engine.
  virtual void OnExecutionReport(const ecn::ExecutionReportMessage& report, IMatchingEngine& engine) = 0;
  virtual void OnTradeRequest(const ecn::TradeRequestMessage& request, IMatchingEngine& engine) = 0;
};

}  // namespace oxel::metatrader
