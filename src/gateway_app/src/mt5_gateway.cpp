/*
 * Runs one MT5 gateway from construction to stop, joining the publish port, the matching engines,
 * the quotes monitor and the configuration link. The constructor builds the parts, checks them one
 * after another and sets is_valid_ only when the whole sequence succeeds, starting the link and
 * the engines on the way if a token is stored. While it runs, one timer drives the port, the link
 * and the monitor, and a separate ticker thread drives the engines. OnStopped takes things down in
 * a fixed order: link, port, engine drain, gate, then the answers to open executions. The gate
 * stands between the engines and the port, so it has to be closed before the port goes away.
 */
#include "mt5_gateway_impl.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/core/thread.h"
#include "oxel/core/time.h"
#include "oxel/engines/mt5_quotes_monitor.h"
#include "oxel/engines/publish_port_gate.h"
#include "oxel/engines/quotes_monitor.h"
#include "oxel/execution/delayed_transaction_collection.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_group_name_collection.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/publish_port/mt5_publish_port.h"
#include "oxel/transport/ip_address.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/transport_client_factory.h"

namespace oxel::mt5 {

namespace {

// The gateway's MT5 symbols as the engine collection reads them when it chooses an engine's symbols.
class EngineSymbolSource final : public IMt5EngineSymbolSource {
 public:
  explicit EngineSymbolSource(std::shared_ptr<const IMt5SymbolCollection> symbols) : symbols_(std::move(symbols)) {}

  // Reads the shared collection anew on each call, so symbols added to it later show up in the
  // next result. Null and invalid symbols are left out. Negative decimal places are raised to 0
  // before the cast, because -1 cast to uint64_t would become 18446744073709551615.
  std::vector<Mt5EngineSymbol> GetAll() const override {
    std::vector<Mt5EngineSymbol> all;
    for (const auto& symbol : symbols_->GetAll()) {
      if (!symbol || !symbol->IsValid()) continue;
      all.push_back({symbol->GetName(), symbol->GetEcnSymbol(),
                     static_cast<uint64_t>(std::max<int32_t>(symbol->GetDecimalPlaces(), 0))});
    }
    return all;
  }

 private:
  std::shared_ptr<const IMt5SymbolCollection> symbols_;
};

// A plain function that serves as the default clock of the seams. StopWait counts in its
// nanoseconds, so a replacement clock has to use the same unit.
int64_t SystemMonotonicNow() { return core::MonotonicNanoseconds(); }

}  // namespace

// The thread starts while thread_ is being initialised and uses mutex_, wake_ and stop_ at once,
// so thread_ has to be declared after them. The first tick comes one period after the start, not
// immediately.
PeriodicTicker::PeriodicTicker(std::function<void()> tick, std::chrono::milliseconds period)
    : thread_([this, tick = std::move(tick), period] {
        const threading::ThreadCryptoStateRelease crypto_state_release;
        std::unique_lock lock(mutex_);
        // wait_for returns the predicate's value: false after a full period without a stop, which
        // leads to a tick, and true once stop_ is set, which ends the loop. The period is counted
        // from the end of the previous tick, so a 30 ms tick with a 100 ms period repeats about
        // every 130 ms.
        while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
          // The tick runs without the mutex, so the destructor can set stop_ while a tick is busy.
          // A notification sent meanwhile is not lost, because the predicate is checked before the
          // next wait begins.
          lock.unlock();
          tick();
          lock.lock();
        }
      }) {}

// Blocks until a tick in progress has returned; no tick runs afterwards. It must not run on the
// ticker's own thread, since a thread cannot join itself.
PeriodicTicker::~PeriodicTicker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Several initialisers read parameters that others move from: quotes_monitor_ needs configuration
// before configuration_ takes it, and the monitor and the port need mt5_gateway_api before
// mt5_gateway_api_ does. The members therefore have to be declared in an order that keeps these
// reads first. engine_ticker_ starts its thread during initialisation, so matching_engines_ has to
// exist by then. An early return from the body leaves the object built but without is_valid_ set.
Mt5Gateway::Mt5Gateway(std::shared_ptr<IMt5GatewayApi> mt5_gateway_api,
                       std::shared_ptr<log::ILoggerManager> logger_manager,
                       std::shared_ptr<metatrader::IConfiguration> configuration,
                       const std::shared_ptr<ecn::ITransportClientFactory>& transport_client_factory,
                       const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts,
                       const std::set<ecn::Symbol>& symbols, const Mt5GatewayOptions& options, Mt5GatewaySeams seams)
    : seams_(std::move(seams)),
      quotes_monitor_(std::make_shared<Mt5QuotesMonitor>(mt5_gateway_api, GetSymbolNames(configuration, symbols),
                                                         core::NowTicks(), options.slack_token_pass_phrase)),
      transport_client_factory_(transport_client_factory),
      tcp_thread_pool_(tcp::CreateTcpThreadPool(kTcpThreadCount)),
      configuration_(std::move(configuration)),
      mt5_publish_port_(seams_.make_publish_port
                            ? seams_.make_publish_port(contexts, symbols, mt5_gateway_api, *quotes_monitor_)
                            : Mt5PublishPort::CreateInternal(contexts, symbols, mt5_gateway_api, *quotes_monitor_)),
      publish_port_gate_(mt5_publish_port_ ? std::make_shared<metatrader::PublishPortGate>(*mt5_publish_port_)
                                           : nullptr),
      mt5_gateway_api_(std::move(mt5_gateway_api)),
      mt5_symbol_collection_(std::make_shared<Mt5SymbolCollectionThreadSafe>()),
      matching_engines_(transport_client_factory_, std::make_shared<EngineSymbolSource>(mt5_symbol_collection_),
                        publish_port_gate_, options.plain_session_engines),
      logger_manager_(std::move(logger_manager)),
      group_names_(std::make_shared<metatrader::MtGroupNameCollection>()),
      config_link_(MakeConfigurationLink(options.config_server_ca_file)),
      timer_([this](core::TimePoint now) { OnTimer(now); }, kTimerPeriodMs),
      engine_ticker_([this] { matching_engines_.OnTimer(); }, std::chrono::milliseconds(kTimerPeriodMs)),
      delayed_transactions_(MakeDelayedTransactions()) {
  // The defaults are filled in before the first early return, because the destructor closes the
  // gate and may need the clock and the sleep even for a gateway that failed its checks.
  if (!seams_.monotonic_now) seams_.monotonic_now = SystemMonotonicNow;
  if (!seams_.sleep) seams_.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (!logger_manager_) return;
  if (configuration_) logger_manager_->SetVerbosity(configuration_->GetVerbosity());

  if (OXEL_CHECK_FAILED(!configuration_ || !configuration_->IsValid())) return;
  if (OXEL_CHECK_FAILED(!matching_engines_.IsValid())) return;
  if (!config_link_->IsHandlerValid()) {
    ::oxel::log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                        "!gw_configuration_api_handler_->IsValid()");
    return;
  }
  if (OXEL_CHECK_FAILED(!transport_client_factory_ || !transport_client_factory_->IsValid())) return;
  if (!config_link_->IsEventHandlerValid()) {
    ::oxel::log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!gw_event_handler_->IsValid()");
    return;
  }
  if (OXEL_CHECK_FAILED(!mt5_publish_port_ || !mt5_publish_port_->IsValid())) return;
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_ || !mt5_gateway_api_->IsValid())) return;

  // The monitor gets its stored parameters before the configuration link starts.
  ConfigureQuotesMonitor();

  // Only a gateway that knows who it is connects to the configuration server and starts its engines;
  // an identity stored later takes effect at the next start. A token without a sender id is what a
  // clear from the configuration server leaves: the link then asks the server for a new sender id,
  // and the engines, which log on with it, wait for the next start.
  if (!configuration_->GetToken().empty()) {
    if (!StartConfigurationLink()) return;
    // Having no sender id is not a failure: the gateway still becomes valid, with the link started
    // and no engine loaded.
    if (configuration_->GetSenderId() == 0) {
      const sockets::ClientSocketOptions endpoint = configuration_->GetGatewayTransportOptions();
      log::Log(log::Severity::kWarning, "no sender id: waiting for the configuration server %s:%u to assign one",
               endpoint.GetRemoteHost().c_str(), endpoint.GetRemotePort());
    } else if (!LoadConfiguration()) {
      OXEL_LOG_ERROR("LoadConfiguration() failed");
      return;
    }
  }
  // An empty token also leads here, giving a valid gateway with neither the link nor the engines
  // started.
  is_valid_ = true;
}

Mt5Gateway::~Mt5Gateway() {
  // Engines may outlive the gateway (held by their own link events, queued events, the link reaper):
  // none of their events reaches the port from here on.
  ClosePublishPortGate();
  // The queue hands every request still waiting to the port, which is still there.
  delayed_transactions_.reset();
}

// Called from the constructor's initialiser list, so each member copied here has to be initialised
// before config_link_. The pointer to the engine collection has an empty owner: it keeps nothing
// alive, and a weak_ptr made from it would count as expired.
std::unique_ptr<IMt5ConfigurationLink> Mt5Gateway::MakeConfigurationLink(const std::string& ca_file) {
  Mt5ConfigurationLinkParts parts;
  // The engine collection is a member the link never outlives: the link holds it without owning it.
  parts.matching_engines =
      std::shared_ptr<metatrader::IMatchingEngineCollection>(std::shared_ptr<void>(), &matching_engines_);
  parts.configuration = configuration_;
  parts.logger_manager = logger_manager_;
  parts.publish_port = mt5_publish_port_;
  parts.group_names = group_names_;
  parts.quotes_monitor = quotes_monitor_;
  parts.tcp_thread_pool = tcp_thread_pool_;
  parts.ca_file = ca_file;
  return CreateMt5ConfigurationLink(std::move(parts));
}

bool Mt5Gateway::StartConfigurationLink() {
  if (config_link_->Start()) return true;
  OXEL_LOG_ERROR("InitConfigurationGateway() failed");
  return false;
}

// The dispatcher captures raw pointers, which is why the destructor resets the queue explicitly
// while the port and the API wrapper still exist. Without a port it returns false and the request
// is not dispatched.
std::unique_ptr<IDelayedTransactionCollection> Mt5Gateway::MakeDelayedTransactions() {
  // The queue outlives neither the port nor the API wrapper: it is released first.
  auto dispatcher = [port = mt5_publish_port_.get(), api = mt5_gateway_api_.get()](int32_t target,
                                                                                 const Mt5Request& request) {
    return port != nullptr && Dispatch(*port, api, target, request);
  };
  if (seams_.make_delayed_transactions) return seams_.make_delayed_transactions(dispatcher, mt5_gateway_api_);
  return std::make_unique<DelayedTransactionCollection>(dispatcher, mt5_gateway_api_);
}

// Lists a symbol once for each engine that supports it, so a symbol supported by two engines
// appears twice and one supported by none is absent. The configuration comes as a parameter
// because the constructor calls this before configuration_ is set.
std::vector<std::string> Mt5Gateway::GetSymbolNames(const std::shared_ptr<metatrader::IConfiguration>& configuration,
                                                    const std::set<ecn::Symbol>& symbols) {
  std::vector<std::string> names;
  if (OXEL_CHECK_FAILED(!configuration)) return names;
  const auto engines = configuration->GetMatchingEngines();
  for (const ecn::Symbol& symbol : symbols) {
    for (const auto& engine : engines) {
      if (engine.IsSymbolSupported(symbol.GetName())) names.emplace_back(symbol.GetName());
    }
  }
  return names;
}

void Mt5Gateway::ConfigureQuotesMonitor() {
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  if (OXEL_CHECK_FAILED(!quotes_monitor_)) return;
  for (const auto& [name, value] : configuration_->GetParameters()) quotes_monitor_->AddOrUpdateParameter(name, value);
  // The traversal reads one snapshot of the configuration: the callback talks to the monitor only.
  metatrader::IQuotesMonitor& monitor = *quotes_monitor_;
  configuration_->TraverseSymbolParameters(
      [&monitor](const std::string& symbol_name, const metatrader::ParameterMap& parameters) {
        for (const auto& [name, value] : parameters) monitor.AddOrUpdateSymbolParameter(symbol_name, name, value);
      });
}

// Stops at the first engine that cannot be added and returns false; engines added before it stay
// in the collection. The constructor then leaves the gateway invalid.
bool Mt5Gateway::LoadConfiguration() {
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return false;
  if (!configuration_) {
    log::Log(log::Severity::kError, "cannot load configuration");
    return false;
  }
  // Set before the engines are added, because they log on with this id.
  matching_engines_.SetSenderId(configuration_->GetSenderId());
  for (const auto& engine : configuration_->GetMatchingEngines()) {
    if (!matching_engines_.AddOrUpdateMatchingEngine(std::string(), engine, *mt5_publish_port_)) {
      OXEL_LOG_ERROR("AddMatchingEngine() failed for matching engine '%s'", engine.name.c_str());
      return false;
    }
  }
  return true;
}

// The engines are not driven from here: engine_ticker_ calls them on its own thread, so a slow
// step in this method does not hold up their timers.
void Mt5Gateway::OnTimer(core::TimePoint now) {
  if (mt5_publish_port_) mt5_publish_port_->OnTimer();
  ConfigurationLinkTimerStep(now);
  if (quotes_monitor_) quotes_monitor_->OnTimer(now.time_since_epoch().count());
}

// Logs the outcome of the start and changes nothing. It stays silent when there is neither a token
// nor a sender id; either one alone is enough for a line.
void Mt5Gateway::OnStarted() {
  if (configuration_ && configuration_->GetToken().empty() && configuration_->GetSenderId() == 0) return;
  if (settings_not_saved_) {
    log::Log(log::Severity::kError, "Started - FAILED: MT5's gateway settings could not be saved; no symbol is served");
    return;
  }
  log::Log(log::Severity::kWarning, "Started - OK!");
}

// The order matters: the link closes first, then the port is told to shut down, and the engines
// get a limited time to log out. Only after the gate is closed are open executions answered, so a
// late engine report cannot compete with those answers. The drain has a time limit, while the
// waits for the gate and for the workers have none.
void Mt5Gateway::OnStopped() {
  log::Log(log::Severity::kWarning, "Stopped - OK!");
  CloseConfigurationLink();
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  mt5_publish_port_->Shutdown();
  StopWait drain(*this);
  while (!mt5_publish_port_->IsDisposable()) {
    if (drain.Waited() >= std::chrono::nanoseconds(kDrainTimeout).count()) {
      OXEL_LOG_ERROR("timeout %d seconds", static_cast<int>(kDrainTimeout.count()));
      break;
    }
    if (drain.LineDue()) LogDrainWait(drain.Waited());
    seams_.sleep(kDrainPollInterval);
  }
  // What the engines say from now on has no worker to reach: a drain that gave up leaves engines
  // logging out, with their links subscribed. A call already inside the port is waited for, however
  // long it takes: the port must not go while it is in there.
  ClosePublishPortGate();
  // No report can come any more: what the engines left unanswered is answered as its time-out would,
  // on each worker, behind the reports already queued.
  mt5_publish_port_->AnswerOpenExecutions();
  // A fresh StopWait, so the seconds logged below count from here and not from the start of the
  // drain.
  StopWait answers(*this);
  for (size_t answering = mt5_publish_port_->CountWorkersAnswering(); answering != 0;
       answering = mt5_publish_port_->CountWorkersAnswering()) {
    if (answers.LineDue()) {
      log::Log(log::Severity::kWarning, "stop: waiting %lld s for %zu worker(s) to answer the executions left open",
               static_cast<long long>(answers.Waited() / 1000000000), answering);
    }
    seams_.sleep(kDrainPollInterval);
  }
  // Released only after the waits above, when the gate is closed and no worker is still answering.
  transport_client_factory_.reset();
  std::lock_guard lock(mutex_);
  config_.reset();
}

// Retries until TryClose succeeds, with no time limit, so both callers, OnStopped and the
// destructor, can block here. Without a publish port there is no gate and it returns at once.
void Mt5Gateway::ClosePublishPortGate() {
  if (!publish_port_gate_) return;
  StopWait gate(*this);
  while (!publish_port_gate_->TryClose()) {
    if (gate.LineDue()) {
      log::Log(log::Severity::kWarning,
               "stop: waiting %lld s for %d call(s) of the engines' links still inside the publish port",
               static_cast<long long>(gate.Waited() / 1000000000), publish_port_gate_->CountCallsInside());
    }
    seams_.sleep(kDrainPollInterval);
  }
}

// Keeps a reference to the gateway and reads its clock, so it must not outlive the gateway. The
// first line falls due one full interval after the start, so short waits log nothing.
Mt5Gateway::StopWait::StopWait(const Mt5Gateway& gateway)
    : gateway_(gateway),
      start_(gateway.seams_.monotonic_now()),
      next_line_(start_ + std::chrono::nanoseconds(kStopWaitLineInterval).count()) {}

// Also stores the reading in now_, from which LineDue sets the time of the next line.
int64_t Mt5Gateway::StopWait::Waited() {
  now_ = gateway_.seams_.monotonic_now();
  return now_ - start_;
}

// The next line is timed from the current reading, not from the missed due time. With an interval
// of 10 s, a poll at 10.2 s logs and the next line is due at 20.2 s; after a long pause one line
// appears instead of a burst.
bool Mt5Gateway::StopWait::LineDue() {
  if (Waited() < next_line_ - start_) return false;
  next_line_ = now_ + std::chrono::nanoseconds(kStopWaitLineInterval).count();
  return true;
}

// Engines missing from the collection or already stopped are skipped, and "none named" is logged
// if that leaves nobody. The seconds are cut, not rounded: 2900000000 ns is logged as 2 s.
void Mt5Gateway::LogDrainWait(int64_t waited_ns) const {
  // The engines of the configuration that have not finished their logout; one removed at run time and
  // still held by a symbol is not named.
  std::string engines;
  if (configuration_) {
    for (const auto& config : configuration_->GetMatchingEngines()) {
      const std::shared_ptr<metatrader::IMatchingEngine> engine = matching_engines_.Get(config.name);
      if (!engine || engine->IsStopped()) continue;
      const sockets::ClientSocketOptions options = engine->GetTransportOptions();
      engines += (engines.empty() ? "" : ", ") + std::string("'") + config.name + "' at " + options.GetRemoteHost() +
                 ":" + std::to_string(options.GetRemotePort()) + " " + metatrader::ToString(engine->GetState()) +
                 " with " + std::to_string(engine->GetPendingExecutionCount()) + " pending execution(s)";
    }
  }
  log::Log(log::Severity::kWarning, "stop: the drain has waited %lld s for the engines to log out: %s",
           static_cast<long long>(waited_ns / 1000000000), engines.empty() ? "none named" : engines.c_str());
}

// Passes no seams, so the gateway falls back to its own publish port, transaction queue, clock and
// sleep.
std::shared_ptr<IMt5Gateway> CreateMt5Gateway(std::shared_ptr<IMt5GatewayApi> mt5_gateway_api,
                                              std::shared_ptr<log::ILoggerManager> logger_manager,
                                              std::shared_ptr<metatrader::IConfiguration> configuration,
                                              const std::shared_ptr<ecn::ITransportClientFactory>& factory,
                                              const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts,
                                              const std::set<ecn::Symbol>& symbols, const Mt5GatewayOptions& options) {
  return std::make_shared<Mt5Gateway>(std::move(mt5_gateway_api), std::move(logger_manager), std::move(configuration),
                                      factory, contexts, symbols, options);
}


}  // namespace oxel::mt5
