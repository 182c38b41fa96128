/*
 * Turns calls about engines, symbols, market data and orders into events queued on workers, so
 * that the work itself runs on the worker that holds the symbol. A call that concerns one symbol
 * looks up that symbol's processor, while a change in an engine's life is broadcast to the
 * workers. Events carry a shared pointer to the engine, obtained through Share, since they may run
 * after the caller has let go of it. Connection status and quote times bypass the queues and are
 * reported on the calling thread. The constructor also gives each context the function with which
 * its timer step continues itself.
 */
#include <memory>
#include <optional>
#include <utility>

#include "mt5_publish_port_impl.h"
#include "oxel/core/time.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/publish_port/mt_event_engine_messages.h"
#include "oxel/publish_port/mt_event_market_data_update.h"
#include "oxel/publish_port/mt_event_matching_engine.h"
#include "oxel/publish_port/mt_event_mt5_changes.h"
#include "oxel/publish_port/mt_event_symbol_added.h"
#include "oxel/transport/path_stages.h"

namespace oxel::mt5 {

using Context = Mt5PublishPortContext;

namespace {

// The engine in shared ownership, so that the queued event keeps it alive; empty (with a line) for an
// engine that nobody holds that way.
std::shared_ptr<metatrader::IMatchingEngine> Share(metatrader::IMatchingEngine& engine) {
  // Locking the weak pointer yields an empty result for an engine without a shared owner, where
  // shared_from_this would throw std::bad_weak_ptr. Callers must therefore test the result before
  // they queue anything.
  auto matching_engine = engine.weak_from_this().lock();
  if (OXEL_CHECK_FAILED(!matching_engine)) return nullptr;
  return matching_engine;
}

}  // namespace

// The port is built first and asked about its validity afterwards, so callers get either a usable
// port or null, never an invalid one.
std::shared_ptr<IMt5PublishPort> Mt5PublishPort::CreateInternal(
    const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts, const std::set<ecn::Symbol>& symbols,
    std::shared_ptr<IMt5GatewayApi> mt5_gateway_api, metatrader::IQuotesMonitor& quotes_monitor) {
  auto port = std::make_shared<Mt5PublishPortImpl>(contexts, symbols, std::move(mt5_gateway_api), quotes_monitor);
  if (!port->IsValid()) return nullptr;
  return port;
}

Mt5PublishPortImpl::Mt5PublishPortImpl(std::vector<std::shared_ptr<Mt5PublishPortContext>> contexts,
                                       const std::set<ecn::Symbol>& symbols,
                                       std::shared_ptr<IMt5GatewayApi> mt5_gateway_api,
                                       metatrader::IQuotesMonitor& quotes_monitor,
                                       const ProcessorFactory& make_processor)
    : Base(std::move(contexts), symbols, make_processor),
      mt5_gateway_api_(std::move(mt5_gateway_api)),
      quotes_monitor_(quotes_monitor) {
  // Without the API the port still routes; it only never reports a connection status.
  (void)OXEL_CHECK_FAILED(!mt5_gateway_api_);
  // Each worker's timer step queues its next slice on the worker itself; a context that outlives the
  // port runs its steps whole.
  const auto& contexts_of_workers = GetContexts();
  // Contexts and processors are paired by index below, which only makes sense while both lists
  // have the same length.
  const auto& processors = GetCommandProcessors();
  if (contexts_of_workers.size() != processors.size()) return;  // an invalid port: no worker runs
  for (size_t i = 0; i < processors.size(); ++i) {
    // The closure lives in the context and holds its worker weakly, so the context does not
    // prolong the worker's life. It returns false when the worker is gone or the event cannot be
    // queued, and RunTimerSlice then goes on in the same call. The empty optional marks the event
    // as a continuation, where OnTimer sends a time.
    contexts_of_workers[i]->queue_timer_slice = [worker = std::weak_ptr(processors[i])] {
      const std::shared_ptr<threading::ICommandProcessor> processor = worker.lock();
      return processor && PublishTo<MtEventTimer<Context>>(*processor, std::optional<int64_t>());
    };
  }
}

Mt5PublishPortImpl::~Mt5PublishPortImpl() = default;

// The four calls for external order senders log an error and change no state.
void Mt5PublishPortImpl::OnConnected(metatrader::IExternalOrderSender&) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::OnDisconnected(metatrader::IExternalOrderSender&) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::OnAddOrderMessage(metatrader::IExternalOrderSender&, const void*, size_t) {
  OXEL_LOG_ERROR("not implemented");
}
void Mt5PublishPortImpl::OnAddStpTrade(metatrader::IExternalOrderSender&, const void*, size_t) {
  OXEL_LOG_ERROR("not implemented");
}

void Mt5PublishPortImpl::OnSymbolAdded(const ecn::Symbol& symbol,
                                       const std::shared_ptr<metatrader::IMatchingEngine>& matching_engine,
                                       uint64_t stream_id, uint64_t mt_decimal_places) {
  // The stream must be a concrete one, so kAllStreams is refused. A number of decimal places equal
  // to MaxDigits() still passes; one more does not.
  if (OXEL_CHECK_FAILED(symbol.IsEmpty()) || OXEL_CHECK_FAILED(!matching_engine) ||
      OXEL_CHECK_FAILED(stream_id == ecn::kAllStreams) ||
      OXEL_CHECK_FAILED(mt_decimal_places > ecn::Price::MaxDigits())) {
    return;
  }
  auto* command_processor = GetCommandProcessor(symbol);
  if (OXEL_CHECK_FAILED(!command_processor)) return;
  PublishTo<MtEventSymbolAdded<Context>>(*command_processor, matching_engine, symbol, stream_id, mt_decimal_places);
}

// The engine comes as a reference here, unlike in OnSymbolAdded, so shared ownership has to be
// obtained before the event can be queued.
void Mt5PublishPortImpl::OnSymbolRemoved(const ecn::Symbol& symbol, metatrader::IMatchingEngine& engine) {
  if (OXEL_CHECK_FAILED(symbol.IsEmpty())) return;
  auto matching_engine = Share(engine);
  if (!matching_engine) return;
  auto* command_processor = GetCommandProcessor(symbol);
  if (OXEL_CHECK_FAILED(!command_processor)) return;
  PublishTo<MtEventSymbolRemoved<Context>>(*command_processor, symbol, std::move(matching_engine));
}

void Mt5PublishPortImpl::OnMatchingEngineRemoved(metatrader::IMatchingEngine& engine) {
  auto matching_engine = Share(engine);
  if (!matching_engine) return;
  // Held from before the first event is queued until the last one is done.
  matching_engine->StartPendingExecution();
  // A shared_ptr made from a null pointer and a deleter still counts its owners and runs the
  // deleter when the last one goes. The one StartPendingExecution above is thus matched by one
  // StopPendingExecution, however many workers share the hold. The deleter's capture keeps the
  // engine alive until then.
  const std::shared_ptr<const void> logout_hold(
      nullptr, [matching_engine](const void*) { matching_engine->StopPendingExecution(); });
  Broadcast<MtEventMatchingEngineRemoved<Context>>(matching_engine, logout_hold);
}

void Mt5PublishPortImpl::OnMatchingEngineConnected(metatrader::IMatchingEngine& engine) {
  {
    // Changed and reported under one lock: the reports reach MT5 in the order of the changes, so the
    // last one always says whether any engine is connected.
    std::lock_guard lock(connected_matching_engines_mutex_);
    // Only the step from no engine to one is reported. If A and then B connect, A's insert makes
    // the size 1 and reports true, while B's makes it 2 and reports nothing. A repeated connect of
    // A fails the insert test and is not reported either.
    if (connected_matching_engines_.insert(&engine).second && connected_matching_engines_.size() == 1 &&
        mt5_gateway_api_) {
      mt5_gateway_api_->SetConnectionStatus(true);
    }
  }
  // Logon runs outside the lock and before the workers are told. It is called on every connect, a
  // repeated one included, and also for an engine that Share then turns down.
  engine.Logon();
  // One event per worker: each visits every symbol it holds, the ones added after start included.
  if (auto matching_engine = Share(engine)) Broadcast<MtEventMatchingEngineConnected<Context>>(matching_engine);
}

void Mt5PublishPortImpl::OnMatchingEngineDisconnected(metatrader::IMatchingEngine& engine) {
  {
    std::lock_guard lock(connected_matching_engines_mutex_);
    // A disconnect without a connect before it changes nothing.
    if (connected_matching_engines_.erase(&engine) == 1 && connected_matching_engines_.empty() && mt5_gateway_api_) {
      mt5_gateway_api_->SetConnectionStatus(false);
    }
  }
  if (auto matching_engine = Share(engine)) {
    Broadcast<MtEventMatchingEngineDisconnected<Context>>(matching_engine);
  }
}

void Mt5PublishPortImpl::OnMarketDataUpdate(const ecn::MarketDataUpdate* market_data_updates,
                                            size_t market_data_update_count, metatrader::IMatchingEngine& engine) {
  if (OXEL_CHECK_FAILED(!market_data_updates || !market_data_update_count)) return;
  const ecn::MarketDataUpdate* updates = market_data_updates;
  const size_t count = market_data_update_count;
  using MarketDataEvent = metatrader::MtEventMarketDataUpdate<Context, kMaxMarketDataUpdateCount>;
  auto matching_engine = Share(engine);
  // Runs of up to four adjacent updates of one symbol share an event; the order is kept.
  size_t run_begin = 0;
  // An engine without shared ownership skips the routing loop but not the quotes monitor below, so
  // there is no early return.
  bool routed = matching_engine != nullptr;
  metatrader::MarkPathStage(metatrader::PathStage::kMarketDataQueued);
  // The index runs up to count itself, so the last run is published too; the test index < count
  // keeps that pass from reading beyond the array. For symbols A, A, B the pass at 2 publishes two
  // updates of A and the pass at 3 publishes the one of B. Six updates of A go out as four and
  // two.
  for (size_t index = 1; index <= count && routed; ++index) {
    if (index < count && updates[index].symbol == updates[run_begin].symbol &&
        index - run_begin < kMaxMarketDataUpdateCount) {
      continue;
    }
    auto* command_processor = GetCommandProcessor(updates[run_begin].symbol);
    // One symbol without a worker ends the routing of the whole batch: runs queued before it stay
    // queued, later ones are dropped.
    if (OXEL_CHECK_FAILED(!command_processor)) {
      routed = false;
      break;
    }
    PublishTo<MarketDataEvent>(*command_processor, updates + run_begin, index - run_begin, matching_engine);
    run_begin = index;
  }
  // The quotes monitor hears of every update, also of those that found no worker.
  const int64_t now = core::NowTicks();
  for (size_t index = 0; index < count; ++index) {
    const auto& symbol = updates[index].symbol;
    // The length is bounded by kSize because a name that fills the whole array may have no
    // terminating zero.
    quotes_monitor_.OnQuote(std::string_view(symbol.GetName(), ::strnlen(symbol.GetName(), ecn::Symbol::kSize)), now);
  }
}

void Mt5PublishPortImpl::OnTradingSessionStatus(const ecn::TradingSessionStatusMessage& trading_session_status_message,
                                                metatrader::IMatchingEngine& engine) {
  if (OXEL_CHECK_FAILED(trading_session_status_message.symbol.IsEmpty())) return;
  auto matching_engine = Share(engine);
  if (!matching_engine) return;
  auto* command_processor = GetCommandProcessor(trading_session_status_message.symbol);
  if (OXEL_CHECK_FAILED(!command_processor)) return;
  PublishTo<metatrader::MtEventTradingSessionStatus<Context>>(*command_processor, trading_session_status_message,
                                                              std::move(matching_engine));
}

void Mt5PublishPortImpl::OnExecutionReport(const ecn::ExecutionReportMessage& report,
                                           metatrader::IMatchingEngine& engine) {
  auto matching_engine = Share(engine);
  if (!matching_engine) return;
  auto* command_processor = GetCommandProcessor(report.symbol);
  if (OXEL_CHECK_FAILED(!command_processor)) return;
  // The stage is marked once a worker is found and before the event is queued, so a report without
  // a worker leaves no mark.
  metatrader::MarkPathStage(metatrader::PathStage::kReportQueued);
  PublishTo<MtEventExecutionReport<Context>>(*command_processor, report, std::move(matching_engine));
}

void Mt5PublishPortImpl::OnTradeRequest(const ecn::TradeRequestMessage& request, metatrader::IMatchingEngine& engine) {
  auto matching_engine = Share(engine);
  if (!matching_engine) return;
  // The request's own symbol picks the worker; as with execution reports, an empty symbol has no
  // check of its own here and is left to the lookup.
  auto* command_processor = GetCommandProcessor(request.symbol);
  if (OXEL_CHECK_FAILED(!command_processor)) return;
  PublishTo<MtEventTradeRequest<Context>>(*command_processor, request, std::move(matching_engine));
}

}  // namespace oxel::mt5
