/*
 * Builds the set of collaborators that a worker's events use, and runs the worker's timer step
 * over its symbols in slices. Create refuses an incomplete set, and the constructor then keeps
 * references for use and, beside them, the shared pointers that keep the objects alive. A tick
 * enters RunTimerSlice, which visits the symbols until its time budget is spent and then queues
 * its own continuation. The finished step runs the pending executions' timer and refreshes the
 * disposable flag, which other threads can read without touching the symbol map.
 */
#include "oxel/publish_port/mt5_publish_port_context.h"

#include <utility>

#include "oxel/core/logger.h"
#include "oxel/core/time.h"

namespace oxel::mt5 {

std::shared_ptr<Mt5PublishPortContext> Mt5PublishPortContext::Create(
    std::shared_ptr<metatrader::IConfiguration> configuration_ptr, std::shared_ptr<ecn::IBookManager> book_manager_ptr,
    std::shared_ptr<IMt5GatewayApi> mt5_gateway_api_ptr, std::shared_ptr<IMt5GroupCollection> mt5_group_collection_ptr,
    std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection_ptr,
    std::shared_ptr<IMt5UserCollection> mt5_user_collection_ptr,
    std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> market_data_update_subscriber,
    std::shared_ptr<metatrader::IMtSymbolNameCollection> mt_symbol_name_collection_ptr,
    std::shared_ptr<IMt5Confirm> mt5_confirm_ptr, std::shared_ptr<IMt5Execution> mt5_execution_ptr,
    std::shared_ptr<IPendingExecutionManager> pending_execution_manager_ptr,
    std::shared_ptr<IPluginConfiguration> plugin_configuration,
    std::shared_ptr<IDealerPermissionCollection> dealer_permission_collection_ptr_,
    std::shared_ptr<IApiDataTransformerCollection> api_data_transformer_collection_ptr_,
    std::shared_ptr<metatrader::IRateListener> currency_converter) {
  // The first missing collaborator is named; the later ones are not tested.
  if (OXEL_CHECK_FAILED(!configuration_ptr) || OXEL_CHECK_FAILED(!book_manager_ptr) ||
      OXEL_CHECK_FAILED(!mt5_gateway_api_ptr) || OXEL_CHECK_FAILED(!mt5_group_collection_ptr) ||
      OXEL_CHECK_FAILED(!mt5_symbol_collection_ptr) || OXEL_CHECK_FAILED(!mt5_user_collection_ptr) ||
      OXEL_CHECK_FAILED(!market_data_update_subscriber) || OXEL_CHECK_FAILED(!mt_symbol_name_collection_ptr) ||
      OXEL_CHECK_FAILED(!mt5_confirm_ptr) || OXEL_CHECK_FAILED(!mt5_execution_ptr) ||
      OXEL_CHECK_FAILED(!pending_execution_manager_ptr) || OXEL_CHECK_FAILED(!plugin_configuration) ||
      OXEL_CHECK_FAILED(!dealer_permission_collection_ptr_) ||
      OXEL_CHECK_FAILED(!api_data_transformer_collection_ptr_) || OXEL_CHECK_FAILED(!currency_converter)) {
    return nullptr;
  }
  // Parts is filled by position, so the order here has to follow the order that Parts expects.
  return std::make_shared<Mt5PublishPortContext>(Parts{
      std::move(configuration_ptr), std::move(book_manager_ptr), std::move(mt5_gateway_api_ptr),
      std::move(mt5_group_collection_ptr), std::move(mt5_symbol_collection_ptr), std::move(mt5_user_collection_ptr),
      std::move(market_data_update_subscriber), std::move(mt_symbol_name_collection_ptr), std::move(mt5_confirm_ptr),
      std::move(mt5_execution_ptr), std::move(pending_execution_manager_ptr), std::move(plugin_configuration),
      std::move(dealer_permission_collection_ptr_), std::move(api_data_transformer_collection_ptr_),
      std::move(currency_converter)});
}

// Each reference is bound through a pointer in parts that is later moved into the matching owning
// member. Members are initialised in the order of their declaration, not of this list, so the
// class must declare each reference before its pointer; otherwise an emptied pointer would be
// dereferenced. The subscriber, the plugin configuration and the currency converter have no such
// pair and are held by shared pointer alone.
Mt5PublishPortContext::Mt5PublishPortContext(Parts parts)
    : configuration(*parts.configuration),
      book_manager(*parts.book_manager),
      mt5_gateway_api(*parts.mt5_gateway_api),
      mt5_group_collection(*parts.mt5_group_collection),
      mt5_symbol_collection(*parts.mt5_symbol_collection),
      mt5_user_collection(*parts.mt5_user_collection),
      market_data_update_subscriber(std::move(parts.market_data_update_subscriber)),
      mt_symbol_name_collection(*parts.mt_symbol_name_collection),
      mt5_confirm(*parts.mt5_confirm),
      mt5_execution(*parts.mt5_execution),
      pending_execution_manager(*parts.pending_execution_manager),
      plugin_configuration(std::move(parts.plugin_configuration)),
      dealer_permission_collection(*parts.dealer_permission_collection),
      api_data_transformer_collection(*parts.api_data_transformer_collection),
      currency_converter(std::move(parts.currency_converter)),
      configuration_ptr(std::move(parts.configuration)),
      book_manager_ptr(std::move(parts.book_manager)),
      mt5_gateway_api_ptr(std::move(parts.mt5_gateway_api)),
      mt5_group_collection_ptr(std::move(parts.mt5_group_collection)),
      mt5_symbol_collection_ptr(std::move(parts.mt5_symbol_collection)),
      mt5_user_collection_ptr(std::move(parts.mt5_user_collection)),
      mt_symbol_name_collection_ptr(std::move(parts.mt_symbol_name_collection)),
      mt5_confirm_ptr(std::move(parts.mt5_confirm)),
      mt5_execution_ptr(std::move(parts.mt5_execution)),
      pending_execution_manager_ptr(std::move(parts.pending_execution_manager)),
      dealer_permission_collection_ptr_(std::move(parts.dealer_permission_collection)),
      api_data_transformer_collection_ptr_(std::move(parts.api_data_transformer_collection)) {}

// One symbol that is not released is enough to make the context not disposable; a context without
// symbols is disposable.
void Mt5PublishPortContext::UpdateDisposable() {
  bool disposable_now = true;
  for (const auto& [symbol, symbol_data] : symbols) {
    if (!symbol_data.IsReleased()) {
      disposable_now = false;
      break;
    }
  }
  // The release store pairs with the acquire load in Mt5PublishPortImpl::IsDisposable, so a thread
  // that sees the flag also sees what was written before it.
  disposable.store(disposable_now, std::memory_order_release);
}

void Mt5PublishPortContext::BeginTimerStep(int64_t time) {
  // Symbols are only ever added to `symbols` (a symbol that goes keeps its entry, released): the list
  // of the last step still names them all while their count is the same. Walking the map for every
  // step would cost a cache miss a symbol.
  if (timer_step_.symbols.size() != symbols.size()) {
    timer_step_.symbols.clear();
    for (const auto& [symbol, symbol_data] : symbols) timer_step_.symbols.push_back(symbol);
  }
  timer_step_.next = 0;
  timer_step_.time = time;
  timer_step_.running = true;
}

// A tick with a value asks for a new step, and an empty one continues the step in progress. A step
// keeps its own start time over all its slices, so its symbols all see the same time.
void Mt5PublishPortContext::RunTimerSlice(std::optional<int64_t> tick) {
  TimerStep& step = timer_step_;
  if (tick) {
    if (step.running) {
      // Only the latest waiting tick is kept. If ticks 20 and 30 arrive while the step for 10 is
      // running, 30 replaces 20 and the next step runs for 30.
      step.next_tick = tick;
      return;
    }
    BeginTimerStep(*tick);
  } else if (OXEL_CHECK_FAILED(!step.running)) {
    return;
  }
  // The budget covers the whole call, including a waiting step that begins further down in the
  // same loop.
  const int64_t slice_end = core::MonotonicNanoseconds() + timer_slice_ns;
  for (;;) {
    while (step.next < step.symbols.size()) {
      // Looked up by name, since the map may have grown (and rehashed) between two slices; a symbol
      // added since the step began waits for the next step.
      if (const auto it = symbols.find(step.symbols[step.next++]); it != symbols.end()) {
        it->second.OnTimer(step.time);
      }
      // Tested after a symbol is done, so each slice advances by at least one symbol even if the
      // budget is tiny. After the last symbol there is no yield, as only the closing work is left.
      // If no queue function is set or it returns false, the loop carries on here, so the step is
      // not lost.
      if (step.next < step.symbols.size() && core::MonotonicNanoseconds() >= slice_end && queue_timer_slice &&
          queue_timer_slice()) {
        return;
      }
    }
    // Reached once per step, after the last symbol, however many slices it took.
    pending_execution_manager.OnTimer(step.time);
    // The timer steps are what release the symbols after a shutdown.
    UpdateDisposable();
    step.running = false;
    if (!step.next_tick) return;
    // The exchange empties next_tick, so a waiting tick starts one step and not another after it.
    BeginTimerStep(*std::exchange(step.next_tick, std::nullopt));
  }
}

}  // namespace oxel::mt5
