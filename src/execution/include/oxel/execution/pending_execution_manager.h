#pragma once

// The order execution of one worker: an MT5 request becomes an engine order (quantities, price, trade
// request id, API data), the engine's execution reports become MT5 executions or dealer
// confirmations, requests the engine leaves unanswered are answered when their time-out passes, and
// resting limit orders are kept in the placed-pending-order store and sent again when their engine
// logs on again.
//
// What it promises: every MT5 request handed to it is answered exactly once (by a confirmation, an
// execution, or a rejection when it cannot be sent); a fill reported by an engine reaches MT5 even
// after the engine reconnected; a trade request id still in flight is never reused.
//
// Thread safety: none. One manager per worker, used on that worker's thread only. The stores and the
// currency converter it shares with other workers lock themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/ecn_model/price.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/execution/pending_execution.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_order.h"
#include "oxel/publish_port/order_execution.h"

namespace oxel::ecn {
class IBookManager;
class ICurrencyConverter;
}  // namespace oxel::ecn
namespace oxel::metatrader {
class IConfiguration;
class IMatchingEngine;
class IMtTradeContextCollection;
class IOrderParameterCollection;
class IPlacedPendingOrderCollection;
class IPriceStream;
class SymbolData;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

class ApiDataTransformerCollection;
class IMt5GroupCollection;
class IMt5SymbolCollection;

// Seconds a market order, or a request on a resting order, waits for the engine by default
// ("PendingExecutionTimeout" changes it per symbol).
inline constexpr uint64_t kDefaultPendingExecutionTimeout = 15;

class PendingExecutionManager final : public IPendingExecutionManager {
 public:
  // The system time in 100-ns ticks since 1970.
  using Clock = std::function<int64_t()>;

  // Checks its collaborators and logs the first one missing; the object is usable all the same (each
  // operation guards its own use). `clock` null: the system clock.
  PendingExecutionManager(std::shared_ptr<IMt5Confirm> mt5_confirm, std::shared_ptr<IMt5Execution> mt5_execution,
                          std::shared_ptr<metatrader::IPlacedPendingOrderCollection> placed_pending_order_collection,
                          std::shared_ptr<ApiDataTransformerCollection> api_data_transformer,
                          std::shared_ptr<metatrader::IConfiguration> configuration,
                          std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection,
                          std::shared_ptr<ecn::ICurrencyConverter> currency_converter,
                          std::shared_ptr<metatrader::IMtTradeContextCollection> mt5_trade_context_collection,
                          Clock clock = nullptr);
  ~PendingExecutionManager() override;
  PendingExecutionManager(const PendingExecutionManager&) = delete;
  PendingExecutionManager& operator=(const PendingExecutionManager&) = delete;

  // A market execution of the MT5 order is in flight.
  bool IsPending(uint64_t mt5_order_id) override;
  // Sends the order. A limit price without ticks makes a market order; an override price with ticks
  // replaces the client price of the fills. MT5 is answered here when the order cannot be sent, and
  // later from the engine's reports otherwise. `time_in_force` is an ecn::ExpirationType value.
  void SendOrder(const Mt5Order& mt5_order, const ecn::Price& limit_price, metatrader::IMatchingEngine& matching_engine,
                 metatrader::IPriceStream& price_stream, metatrader::IOrderParameterCollection& order_parameters,
                 ecn::IBookManager& book_manager, uint32_t time_in_force, uint64_t expiration_milliseconds,
                 const ecn::Price& override_price) override;
  // Cancels the resting order of an MT5 pending order; the answer to request `mt5_request_id` follows
  // the engine's report (or is given here when the engine link refuses the message). False, with
  // nothing sent and nothing answered, when the order is not known here: the caller answers.
  bool CancelOrder(uint32_t mt5_request_id, uint64_t mt5_order_id, uint64_t login,
                   metatrader::IMatchingEngine& matching_engine) override;
  // Moves the resting order to `new_price`; answered at once when the engine price does not change.
  // False, with nothing sent and nothing answered, when the order is not known here.
  bool UpdateOrder(uint32_t mt5_request_id, uint64_t mt5_order_id, uint64_t login,
                   metatrader::IMatchingEngine& matching_engine, metatrader::IPriceStream& price_stream,
                   const ecn::Price& new_price) override;
  // One report of `matching_engine` on a symbol of the worker's `symbols`.
  void OnExecutionReport(const ecn::ExecutionReportMessage& execution_report, SymbolDataMap& symbols,
                         metatrader::IMatchingEngine& matching_engine, IMt5GroupCollection& groups,
                         IMt5SymbolCollection& mt5_symbols) override;
  // The same for a symbol whose state is `symbol_data` (null: not served by the worker).
  void OnExecutionReport(const ecn::ExecutionReportMessage& execution_report, const metatrader::SymbolData* symbol_data,
                         const metatrader::IMatchingEngine& matching_engine, const IMt5GroupCollection& groups,
                         const IMt5SymbolCollection& symbols);
  // Answers what waited too long; drives both stores' flushes.
  void OnTimer(int64_t now) override;
  // Answers, as OnTimer does at its time-out, every order and request that waits for an engine; an
  // order resting on its engine stays, with no request waiting.
  void AnswerOpenExecutions() override;
  // The engine logged on: its stored resting orders of `symbol` are sent again.
  void OnMatchingEngineConnected(metatrader::IMatchingEngine& matching_engine, const ecn::Symbol& symbol,
                                 uint64_t decimal_places) override;
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine& matching_engine) override;
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine& matching_engine, const ecn::Symbol& symbol) override;
  void OnMatchingEngineDisconnected(metatrader::IMatchingEngine& matching_engine) override;
  std::optional<Mt5RequestResult> OnWithdrawingOrderRequest(uint32_t mt5_request_id, uint64_t mt5_order_id,
                                                            bool deletes) override;
  void OnExposureLimitRemoved(const ecn::Symbol&) override {}
  void OnExposureLimitAddedOrUpdated(const ecn::Symbol&, const ecn::ParameterValue&) override {}

  // The orders in flight (for tests and diagnostics).
  size_t GetPendingExecutionCount() const { return pending_executions_.size(); }
  std::shared_ptr<const PendingExecution> Find(uint64_t trade_request_id) const;

  // Seconds an order of `symbol` waits for the engine ("PendingExecutionTimeout"). Called on the
  // worker that owns the manager: it keeps what it read until the configuration changes.
  uint64_t GetTimeout(const ecn::Symbol& symbol) const;

 private:
  // The MT5 request an order in flight waits to answer.
  enum class WaitingRequest : uint8_t { kNone, kPlacement, kModification, kCancel };
  struct InFlight;
  using InFlightPtr = std::shared_ptr<InFlight>;

  // SendOrder's work; true when the engine took the order.
  bool SendOrderAndAnswer(const Mt5Order& mt5_order, const ecn::Price& limit_price,
                          metatrader::IMatchingEngine& matching_engine, metatrader::IPriceStream& price_stream,
                          const metatrader::IOrderParameterCollection& order_parameters,
                          const ecn::IBookManager& book_manager, ecn::ExpirationType time_in_force,
                          uint64_t expiration_milliseconds, const ecn::Price& override_price);
  bool SendMt5Execution(Mt5OrderStatus status, uint64_t abook_quantity, uint64_t total_quantity, double gateway_price,
                        const PendingExecution& pending_execution, uint64_t originator_order_id,
                        uint64_t execution_id, double deal_price, uint64_t deal_volume, uint64_t remaining_volume);
  bool Confirm(uint32_t mt5_request_id, Mt5RequestResult result, double price = 0.0);
  void RejectUnsent(const Mt5Order& mt5_order, const ecn::Symbol& ecn_symbol, uint64_t matching_engine_id);
  void SetAwaiting(InFlight& in_flight, bool awaiting);
  // After a change or cancel (`request`) went to the engine (`sent`) or could not: wait for the answer
  // until the time-out, or refuse the request at once.
  void AwaitAnswer(InFlight& in_flight, WaitingRequest request, bool sent);
  // A change or cancel that finds another request of the order still waiting is answered "execution
  // in progress" at once (true), so that neither loses its one answer.
  bool RefuseWhileAnotherWaits(InFlight& in_flight, uint32_t mt5_request_id);
  // Answers the request the order waits on, if any, and forgets it.
  void AnswerWaitingRequest(InFlight& in_flight, Mt5RequestResult result, double price = 0.0);
  // The engine holds the order: the placement waiting for it is confirmed at the client price of
  // `engine_price`, and the order can be changed and cancelled from now on.
  void AcknowledgePlacement(InFlight& in_flight, const ecn::ExecutionReportMessage& execution_report,
                            int64_t engine_price, const metatrader::IPriceStream& price_stream,
                            const metatrader::IOrderParameterCollection& order_parameters, bool stores_limit_orders);
  void Complete(InFlight& in_flight, bool remove_stored_order);
  // The order ended unfilled while a placement or a cancel waited for it: that request is answered
  // (the placement refused, the cancel done), MT5 needs no execution besides, and the order is gone.
  // False when neither waits.
  bool EndAsAnswered(InFlight& in_flight);
  // MT5 is told the rest of the order ended with `status` (rejected, or an activation reset), a
  // request still waiting is refused, and the order is gone.
  void RejectRest(InFlight& in_flight, Mt5OrderStatus status);
  // Withdraws the orders in flight on the engine (of `symbol` only, when it is given) that the engine
  // no longer serves there.
  void Withdraw(metatrader::IMatchingEngine& matching_engine, const ecn::Symbol* symbol);
  // Sends the withdrawal's cancel (again); false when the engine cannot take it.
  bool SendWithdrawal(InFlight& in_flight);
  // The order left its engine with the engine's session (or, not `left_with_session`, the withdrawal
  // gave it up): MT5 is told as if the engine had cancelled it.
  void EndWithdrawn(InFlight& in_flight, bool left_with_session = true);
  // The answer of an order or request the engine left unanswered (`why` opens its line): the request
  // waiting is refused, and, when `order_expired`, the order itself ends.
  void AnswerUnanswered(InFlight& in_flight, bool order_expired, const char* why);
  void ProcessExecutionReport(Mt5OrderStatus status, InFlight& in_flight,
                              const ecn::ExecutionReportMessage& execution_report,
                              const metatrader::IPriceStream& price_stream,
                              const metatrader::IOrderParameterCollection& order_parameters, uint64_t volume_step);
  std::shared_ptr<PendingExecution> BuildPendingExecution(const metatrader::PlacedPendingOrder& stored,
                                                          uint64_t decimal_places) const;
  void Erase(uint64_t trade_request_id);
  void EraseOrderLink(const PendingExecution& pending_execution);
  void LogError(const char* error_message, const ecn::ExecutionReportMessage& execution_report,
                uint64_t decimal_places) const;
  InFlight* FindByOrder(uint64_t mt5_order_id) const;
  // A record for a new order in flight, zeroed with empty texts: one that ended, once nothing holds it
  // any more, else a new one. Orders begin and end all day; reusing their records (and the room their
  // texts took) keeps the heap off the order path.
  InFlightPtr NewInFlight();
  // Keeps the record of an order that ended for NewInFlight, up to kMaxRetired of them.
  void Retire(InFlightPtr in_flight);

  std::shared_ptr<IMt5Confirm> mt5_confirm_;
  std::shared_ptr<IMt5Execution> mt5_execution_;
  std::shared_ptr<ApiDataTransformerCollection> api_data_transformer_;
  absl::flat_hash_map<uint64_t, InFlightPtr> pending_executions_;
  absl::flat_hash_map<uint64_t, uint64_t> originator_order_ids_;
  std::shared_ptr<metatrader::IPlacedPendingOrderCollection> placed_pending_order_collection_;
  std::shared_ptr<metatrader::IConfiguration> configuration_;
  std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection_;
  std::shared_ptr<ecn::ICurrencyConverter> currency_converter_;
  std::shared_ptr<metatrader::IMtTradeContextCollection> mt5_trade_context_collection_;
  absl::flat_hash_map<uint64_t, uint64_t> carried_trade_contexts_;
  // The time-outs read so far, as of one version of the configuration: reading the setting cost an
  // order about half a microsecond of lookups, for a value that changes only with the configuration.
  struct KeptTimeouts {
    uint64_t version = 0;
    absl::flat_hash_map<ecn::Symbol, uint64_t, std::hash<ecn::Symbol>> seconds;
  };
  mutable KeptTimeouts kept_timeouts_;
  // The symbol of the execution being sent to MT5, in a string that keeps its room.
  std::u16string execution_symbol_;
  static constexpr size_t kMaxRetired = 64;
  std::vector<InFlightPtr> retired_;
  Clock clock_;
};

}  // namespace oxel::mt5
