#pragma once

// The working set of one publish-port worker. The port runs one command processor per context; every
// event queued on that processor runs on its thread and reaches everything it needs through the
// context. Most objects are made once per context, so only one thread ever uses them; the
// configuration, the symbol name collection and the currency converter are shared by all contexts
// and carry their own locks.
//
// Thread safety: a context belongs to its worker's thread. The one exception is the disposal flag,
// which the worker writes and any thread may read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "oxel/engines/symbol_data.h"
#include "oxel/publish_port/order_execution.h"

namespace oxel::ecn {
class IBookManager;
}  // namespace oxel::ecn

namespace oxel::metatrader {
class IConfiguration;
class IMtSymbolNameCollection;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

class IMt5Confirm;
class IMt5Execution;
class IMt5GatewayApi;
class IMt5GroupCollection;
class IMt5SymbolCollection;
class IMt5UserCollection;
class IPluginConfiguration;

// Plain members: events read them and, where they say so, replace them. Each plain reference
// designates the object its `_ptr` member owns, for the life of the context.
struct Mt5PublishPortContext {
  // The context over the fifteen collaborators, or empty after an error line naming the first
  // missing one ("checks failed ['!configuration_ptr']" ...): a context is never built with a hole,
  // so the events use its references without testing them.
  static std::shared_ptr<Mt5PublishPortContext> Create(
      std::shared_ptr<metatrader::IConfiguration> configuration_ptr,
      std::shared_ptr<ecn::IBookManager> book_manager_ptr, std::shared_ptr<IMt5GatewayApi> mt5_gateway_api_ptr,
      std::shared_ptr<IMt5GroupCollection> mt5_group_collection_ptr,
      std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection_ptr,
      std::shared_ptr<IMt5UserCollection> mt5_user_collection_ptr,
      std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> market_data_update_subscriber,
      std::shared_ptr<metatrader::IMtSymbolNameCollection> mt_symbol_name_collection_ptr,
      std::shared_ptr<IMt5Confirm> mt5_confirm_ptr, std::shared_ptr<IMt5Execution> mt5_execution_ptr,
      std::shared_ptr<IPendingExecutionManager> pending_execution_manager_ptr,
      std::shared_ptr<IPluginConfiguration> plugin_configuration,
      std::shared_ptr<IDealerPermissionCollection> dealer_permission_collection_ptr,
      std::shared_ptr<IApiDataTransformerCollection> api_data_transformer_collection_ptr,
      std::shared_ptr<metatrader::IRateListener> currency_converter);

  // The fifteen collaborators, all present (Create has checked them).
  struct Parts {
    std::shared_ptr<metatrader::IConfiguration> configuration;
    std::shared_ptr<ecn::IBookManager> book_manager;
    std::shared_ptr<IMt5GatewayApi> mt5_gateway_api;
    std::shared_ptr<IMt5GroupCollection> mt5_group_collection;
    std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection;
    std::shared_ptr<IMt5UserCollection> mt5_user_collection;
    std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> market_data_update_subscriber;
    std::shared_ptr<metatrader::IMtSymbolNameCollection> mt_symbol_name_collection;
    std::shared_ptr<IMt5Confirm> mt5_confirm;
    std::shared_ptr<IMt5Execution> mt5_execution;
    std::shared_ptr<IPendingExecutionManager> pending_execution_manager;
    std::shared_ptr<IPluginConfiguration> plugin_configuration;
    std::shared_ptr<IDealerPermissionCollection> dealer_permission_collection;
    std::shared_ptr<IApiDataTransformerCollection> api_data_transformer_collection;
    std::shared_ptr<metatrader::IRateListener> currency_converter;
  };
  // Use Create; public only for make_shared. Every pointer of `parts` must be present.
  explicit Mt5PublishPortContext(Parts parts);
  Mt5PublishPortContext(const Mt5PublishPortContext&) = delete;
  Mt5PublishPortContext& operator=(const Mt5PublishPortContext&) = delete;

  metatrader::IConfiguration& configuration;
  // The market state of the symbols bound to this worker; entries are made by the symbol-added event.
  SymbolDataMap symbols;
  ecn::IBookManager& book_manager;
  IMt5GatewayApi& mt5_gateway_api;
  IMt5GroupCollection& mt5_group_collection;
  IMt5SymbolCollection& mt5_symbol_collection;
  IMt5UserCollection& mt5_user_collection;
  std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> market_data_update_subscriber;
  metatrader::IMtSymbolNameCollection& mt_symbol_name_collection;
  IMt5Confirm& mt5_confirm;
  IMt5Execution& mt5_execution;
  IPendingExecutionManager& pending_execution_manager;
  // Replaced by the plugin-configuration event.
  std::shared_ptr<IPluginConfiguration> plugin_configuration;
  IDealerPermissionCollection& dealer_permission_collection;
  IApiDataTransformerCollection& api_data_transformer_collection;
  // The process's one currency converter, fed with the chosen bid of every symbol.
  std::shared_ptr<metatrader::IRateListener> currency_converter;

  std::shared_ptr<metatrader::IConfiguration> configuration_ptr;
  std::shared_ptr<ecn::IBookManager> book_manager_ptr;
  std::shared_ptr<IMt5GatewayApi> mt5_gateway_api_ptr;
  std::shared_ptr<IMt5GroupCollection> mt5_group_collection_ptr;
  std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection_ptr;
  std::shared_ptr<IMt5UserCollection> mt5_user_collection_ptr;
  std::shared_ptr<metatrader::IMtSymbolNameCollection> mt_symbol_name_collection_ptr;
  std::shared_ptr<IMt5Confirm> mt5_confirm_ptr;
  std::shared_ptr<IMt5Execution> mt5_execution_ptr;
  std::shared_ptr<IPendingExecutionManager> pending_execution_manager_ptr;
  std::shared_ptr<IDealerPermissionCollection> dealer_permission_collection_ptr_;
  std::shared_ptr<IApiDataTransformerCollection> api_data_transformer_collection_ptr_;

  // The engines whose logon event this worker has run since their last disconnection or removal, in
  // the order of the worker's events: a symbol that one of them starts serving afterwards was passed
  // by when that event ran. Read and written on the worker's thread only.
  std::set<const metatrader::IMatchingEngine*> logged_on_engines;

  // True while no symbol of this worker holds state that still winds down: written by the worker
  // after the events that change it (symbol added, shutdown, timer), read by the port's disposal test
  // on any thread. The worker keeps it, so that the test never walks `symbols` off the worker.
  std::atomic<bool> disposable{true};
  // Set by the worker once it has answered the executions the stop leaves open (the port's
  // AnswerOpenExecutions); read on any thread.
  std::atomic<bool> open_executions_answered{false};

  // Recomputes `disposable` from `symbols`; on the worker's thread only.
  void UpdateDisposable();

  // The worker's timer step: every symbol's timer work (engine choice, the book to MT5, the rate),
  // then the in-flight orders' and the disposal flag. It runs in slices of about `timer_slice_ns`, each
  // queued behind the events that came during the one before, so that an order waits for one slice
  // of the step, not for the whole of it (a step over many symbols runs for milliseconds). `tick` is
  // a timer tick's time, empty for the next slice of the step in progress. A tick that comes while a
  // step is in progress is taken up when that step ends (the latest of them, once). On the worker's
  // thread only.
  void RunTimerSlice(std::optional<int64_t> tick);
  // A slice ends after the first symbol that ends past this time from the slice's start.
  int64_t timer_slice_ns = 20'000;

  // Queues the next slice of the timer step on this context's worker, behind what is queued there;
  // false when it cannot, and the step then runs on at once. Set by the port that owns the worker;
  // without it a step runs whole.
  std::function<bool()> queue_timer_slice;

 private:
  // Starts the step of the tick at `time` over the symbols there are now.
  void BeginTimerStep(int64_t time);

  struct TimerStep {
    std::vector<ecn::Symbol> symbols;  // the step's symbols, in the order visited; reused step after step
    size_t next = 0;                   // the next of them
    int64_t time = 0;                  // the step's tick
    bool running = false;              // the step has slices left, one of them queued
    std::optional<int64_t> next_tick;  // the tick that came while it ran
  };
  TimerStep timer_step_;
};

}  // namespace oxel::mt5
