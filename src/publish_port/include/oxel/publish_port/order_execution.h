#pragma once

// What the publish port's workers use of order execution. Order execution sits above the publish port
// and implements these interfaces; one object of each exists per worker context and is used only on
// that worker's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "oxel/ecn_model/parameter_value.h"
#include "oxel/ecn_model/price.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/mt5_model/mt5_answers.h"

namespace oxel::ecn {
class IBookManager;
}  // namespace oxel::ecn

namespace oxel::metatrader {
class IConfiguration;
class IMatchingEngine;
class IOrderParameterCollection;
class IPriceStream;
class SymbolData;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

class IMt5Group;
class IMt5GroupCollection;
class IMt5SymbolCollection;
struct Mt5Order;

// The market state of the symbols bound to one worker, keyed by ECN symbol (hashed as the sum of its
// two words). Values stay in place for the life of the entry.
using SymbolDataMap = std::unordered_map<ecn::Symbol, metatrader::SymbolData>;

// The order execution engine of one worker.
class IPendingExecutionManager {
 public:
  virtual ~IPendingExecutionManager() = default;

  // A market execution (buy or sell) of the MT5 order is in flight.
  virtual bool IsPending(uint64_t mt5_order_id) = 0;
  // Records a pending execution and sends the order to the engine; answers MT5 itself. A limit price
  // of 0 ticks makes a market order, an override price of 0 ticks means none.
  virtual void SendOrder(const Mt5Order& order, const ecn::Price& limit_price, metatrader::IMatchingEngine& engine,
                         metatrader::IPriceStream& price_stream,
                         metatrader::IOrderParameterCollection& order_parameters, ecn::IBookManager& book_manager,
                         uint32_t time_in_force, uint64_t expiration_ms, const ecn::Price& override_price) = 0;
  // Cancels the resting limit order of the MT5 order; true when the cancellation was sent.
  virtual bool CancelOrder(uint32_t mt5_request_id, uint64_t mt5_order_id, uint64_t login,
                           metatrader::IMatchingEngine& engine) = 0;
  // Moves the resting limit order of the MT5 order to `new_price`; true when the change was sent.
  virtual bool UpdateOrder(uint32_t mt5_request_id, uint64_t mt5_order_id, uint64_t login,
                           metatrader::IMatchingEngine& engine, metatrader::IPriceStream& price_stream,
                           const ecn::Price& new_price) = 0;
  // Turns an engine's execution report into the MT5 confirmation or execution.
  virtual void OnExecutionReport(const ecn::ExecutionReportMessage& report, SymbolDataMap& symbols,
                                 metatrader::IMatchingEngine& engine, IMt5GroupCollection& mt5_group_collection,
                                 IMt5SymbolCollection& mt5_symbol_collection) = 0;
  // Rejects the pending executions whose time has run out (`time`: 100-ns ticks of the system clock).
  virtual void OnTimer(int64_t time) = 0;
  // The gateway stops: every order and request still waiting for an engine is answered as its
  // time-out would answer it, with a line for each. Resting orders stay (they rest on the engine and
  // are placed again at the next start).
  virtual void AnswerOpenExecutions() = 0;
  // Re-sends the stored placed pending orders of the engine and symbol.
  virtual void OnMatchingEngineConnected(metatrader::IMatchingEngine& engine, const ecn::Symbol& symbol,
                                         uint64_t ecn_decimal_places) = 0;
  // Drops the stored placed pending orders of the engine, or of the engine and symbol, and withdraws
  // the orders in flight there: each is cancelled on the engine, which keeps serving it until it ends.
  virtual void OnMatchingEngineRemoved(metatrader::IMatchingEngine& engine) = 0;
  virtual void OnMatchingEngineRemoved(metatrader::IMatchingEngine& engine, const ecn::Symbol& symbol) = 0;
  // The engine's link dropped: the orders being withdrawn from it left the engine with it.
  virtual void OnMatchingEngineDisconnected(metatrader::IMatchingEngine& engine) = 0;
  // A request about an order being withdrawn, which only the engine holding it answers: none when the
  // order is not being withdrawn; kSent when a deletion now waits for the withdrawal's answer (order
  // execution answers it); a refusal otherwise.
  virtual std::optional<Mt5RequestResult> OnWithdrawingOrderRequest(uint32_t mt5_request_id, uint64_t mt5_order_id,
                                                                    bool deletes) = 0;
  virtual void OnExposureLimitRemoved(const ecn::Symbol& symbol) = 0;
  virtual void OnExposureLimitAddedOrUpdated(const ecn::Symbol& symbol, const ecn::ParameterValue& value) = 0;
};

// The dealers allowed to override execution prices.
class IDealerPermissionCollection {
 public:
  virtual ~IDealerPermissionCollection() = default;
  virtual bool CanOverridePrices(uint64_t login) const = 0;
  // A change of a global parameter: a dealer whose right is withdrawn loses it at once, not at the
  // next start.
  virtual void OnParameterAddedOrUpdated(const std::string& parameter_name, const ecn::ParameterValue& value) = 0;
  virtual void OnParameterRemoved(const std::string& parameter_name) = 0;
};

// The API-data transformers that fill the eight API-data values of every order.
class IApiDataTransformerCollection {
 public:
  virtual ~IApiDataTransformerCollection() = default;
  // A name beginning with "ApiData_" makes (or replaces) its transformer; other names are ignored.
  virtual void OnParameterAddedOrUpdated(const std::string& parameter_name, const ecn::ParameterValue& value,
                                         const metatrader::IConfiguration& configuration) = 0;
  virtual void OnParameterRemoved(const std::string& parameter_name) = 0;
  virtual void OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>& mt5_group) = 0;
  virtual void OnMt5GroupDeleted(const std::u16string& group_name) = 0;
};

}  // namespace oxel::mt5
