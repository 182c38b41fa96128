#pragma once

// The central gateway object behind IMt5Gateway, with the seams its tests replace: the maker of the
// publish port and the clock and sleep of the drain in OnStopped.
//
// Thread safety: as IMt5Gateway. `mutex_` guards `config_` and the symbol step of OnConfigChanged;
// every other member is fixed once construction ends (the transport client factory is released by
// OnStopped only).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oxel/config_api/mt5_configuration_link.h"
#include "oxel/core/timer.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/mt5_matching_engine_collection.h"
#include "oxel/gateway_app/mt5_gateway.h"

namespace oxel::metatrader {
class IQuotesMonitor;
class MtGroupNameCollection;
class PublishPortGate;
}  // namespace oxel::metatrader

namespace oxel::tcp {
class ITcpThreadPool;
}  // namespace oxel::tcp

namespace oxel::mt5 {

class IDelayedTransactionCollection;
class IMt5PublishPort;
class Mt5SymbolCollectionThreadSafe;

struct Mt5GatewaySeams {
  using PublishPortMaker = std::function<std::shared_ptr<IMt5PublishPort>(
      const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts, const std::set<ecn::Symbol>& symbols,
      std::shared_ptr<IMt5GatewayApi> mt5_gateway_api, metatrader::IQuotesMonitor& quotes_monitor)>;

  using DelayedTransactionsMaker = std::function<std::unique_ptr<IDelayedTransactionCollection>(
      std::function<bool(int32_t target, const Mt5Request& request)> dispatcher,
      std::shared_ptr<IMt5GatewayApi> mt5_gateway_api)>;

  // Null: Mt5PublishPort::CreateInternal.
  PublishPortMaker make_publish_port;
  // Null: a DelayedTransactionCollection.
  DelayedTransactionsMaker make_delayed_transactions;
  // Nanoseconds of a monotonic clock; null: the system's.
  std::function<int64_t()> monotonic_now;
  // One pause of the drain; null: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Calls `tick` every `period` on a thread of its own until destroyed.
class PeriodicTicker {
 public:
  PeriodicTicker(std::function<void()> tick, std::chrono::milliseconds period);
  ~PeriodicTicker();
  PeriodicTicker(const PeriodicTicker&) = delete;
  PeriodicTicker& operator=(const PeriodicTicker&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

class Mt5Gateway final : public IMt5Gateway {
 public:
  static constexpr int64_t kTimerPeriodMs = 100;
  static constexpr std::chrono::seconds kDrainTimeout{30};
  static constexpr std::chrono::milliseconds kDrainPollInterval{10};
  // How often a wait of the stop says what it waits for.
  static constexpr std::chrono::seconds kStopWaitLineInterval{5};
  static constexpr size_t kTcpThreadCount = 2;

  Mt5Gateway(std::shared_ptr<IMt5GatewayApi> mt5_gateway_api, std::shared_ptr<log::ILoggerManager> logger_manager,
             std::shared_ptr<metatrader::IConfiguration> configuration,
             const std::shared_ptr<ecn::ITransportClientFactory>& transport_client_factory,
             const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts,
             const std::set<ecn::Symbol>& symbols, const Mt5GatewayOptions& options, Mt5GatewaySeams seams = {});
  ~Mt5Gateway() override;
  Mt5Gateway(const Mt5Gateway&) = delete;
  Mt5Gateway& operator=(const Mt5Gateway&) = delete;

  bool IsValid() const override { return is_valid_; }
  void OnConfigChanged(std::shared_ptr<IMt5GatewayConfig> config) override;
  void OnStarted() override;
  void OnStopped() override;
  void OnSymbolAdded(const char16_t* unicode_mt5_symbol_name, const std::string& ecn_symbol_name) override;
  void OnSymbolDeleted(const char16_t* unicode_symbol_name) override;

  void OnMt5GroupAddedOrUpdated(std::shared_ptr<IMt5Group> mt5_group) override;
  void OnMt5GroupDeleted(const std::u16string& group_name) override;
  void OnMt5SymbolAddedOrUpdated(std::shared_ptr<IMt5Symbol> mt5_symbol) override;
  void OnMt5SymbolDeleted(const std::u16string& unicode_mt5_symbol_name, const std::string& ecn_symbol_name) override;
  void OnMt5UserAddedOrUpdated(std::shared_ptr<IMt5User> mt5_user) override;
  void OnMt5UserDeleted(uint64_t login) override;
  std::string GetEcnSymbolName(const std::u16string& unicode_mt5_symbol_name) const override;
  std::vector<std::string> GetMt5SymbolsMappedToSource(const std::string& ecn_symbol_name) const override;

  void PlacePendingOrder(Mt5Request request) override;
  void DeletePendingOrder(Mt5Request request) override;
  void OrderExpiration(Mt5Request request) override;
  void ActivatePendingOrder(Mt5Request request) override;
  void ActivateStopLimit(Mt5Request request) override;
  void ActivateStopLoss(Mt5Request request) override;
  void ActivateTakeProfit(Mt5Request request) override;
  void StopoutOrder(Mt5Request request) override;
  void StopoutPosition(Mt5Request request) override;
  void MarketOrder(Mt5Request request) override;
  void CloseBy(Mt5Request request) override;
  void ModifySLTP(Mt5Request request) override;
  void ModifyPendingOrder(Mt5Request request) override;
  void DealerCloseBy(Mt5Request request) override;
  void DealerPlacePendingOrder(Mt5Request request) override;
  void DealerDeletePendingOrder(Mt5Request request) override;
  void DealerActivateStopLimit(Mt5Request request) override;
  void DealerActivatePendingOrder(Mt5Request request) override;
  void DealerModifySLTP(Mt5Request request) override;
  void DealerModifyPendingOrder(Mt5Request request) override;
  void DealerPositionExecute(Mt5Request request) override;

  // The publish port operation a delayed request of `target` reaches; false for an unknown target.
  static bool Dispatch(IMt5PublishPort& port, IMt5GatewayApi* api, int32_t target, Mt5Request request);
  // The names the quotes monitor watches: each symbol of the set once per configured engine that
  // serves it, engines in the configuration's order.
  static std::vector<std::string> GetSymbolNames(const std::shared_ptr<metatrader::IConfiguration>& configuration,
                                                 const std::set<ecn::Symbol>& symbols);

 private:
  using PortOperation = void (IMt5PublishPort::*)(Mt5Request, IMt5GatewayApi*);

  void ConfigureQuotesMonitor();
  bool LoadConfiguration();
  void ProcessSymbolChanges(const IMt5GatewayConfig& old_config, const IMt5GatewayConfig& new_config);
  uint32_t GetDelay(const Mt5Request& request) const;
  void OnTimer(core::TimePoint now);
  std::unique_ptr<IDelayedTransactionCollection> MakeDelayedTransactions();

  // One wait of the stop, on the seams' clock: how long it has waited, and whether its next line is
  // due (one every kStopWaitLineInterval).
  class StopWait {
   public:
    explicit StopWait(const Mt5Gateway& gateway);
    int64_t Waited();
    bool LineDue();

   private:
    const Mt5Gateway& gateway_;
    const int64_t start_;
    int64_t next_line_;
    int64_t now_ = 0;
  };
  // The drain's line: the engines that have yet to log out, their states and pending executions.
  void LogDrainWait(int64_t waited_ns) const;
  // Closes the gate of the engines' links once no call of theirs is inside the port, saying every
  // kStopWaitLineInterval what it waits for; never gives up (the port must not go while one is inside).
  void ClosePublishPortGate();

  // A request that is never delayed.
  void Direct(PortOperation operation, Mt5Request& request);
  // A request that waits in the delayed-transaction queue when the configuration asks for a delay.
  void Delayable(PortOperation operation, int32_t target, Mt5Request& request);

  // The configuration-server link: built with the gateway, started (before the engines are added)
  // only when the configuration knows the gateway's identity, stepped by the timer, closed on stop.
  std::unique_ptr<IMt5ConfigurationLink> MakeConfigurationLink(const std::string& ca_file);
  bool StartConfigurationLink();
  void ConfigurationLinkTimerStep(core::TimePoint now) { config_link_->OnTimer(now); }
  void CloseConfigurationLink() { config_link_->Close(); }

  Mt5GatewaySeams seams_;
  std::shared_ptr<metatrader::IQuotesMonitor> quotes_monitor_;
  std::shared_ptr<ecn::ITransportClientFactory> transport_client_factory_;
  std::shared_ptr<tcp::ITcpThreadPool> tcp_thread_pool_;
  std::shared_ptr<metatrader::IConfiguration> configuration_;
  std::shared_ptr<IMt5PublishPort> mt5_publish_port_;
  // The engines' way into the port. Closed when the drain ends and again first on destruction, so
  // that no link event of an engine that outlives the gateway (one never stopped, one made late by a
  // configuration change, one still logging out when the drain gave up) reaches a port being freed.
  std::shared_ptr<metatrader::PublishPortGate> publish_port_gate_;
  std::shared_ptr<IMt5GatewayApi> mt5_gateway_api_;
  std::shared_ptr<Mt5SymbolCollectionThreadSafe> mt5_symbol_collection_;
  Mt5MatchingEngineCollection matching_engines_;
  std::shared_ptr<log::ILoggerManager> logger_manager_;
  std::shared_ptr<metatrader::MtGroupNameCollection> group_names_;
  // The configuration-server link (its handler, socket event handler and connection). It is made
  // before the timer that steps it and released after it, and before everything it uses.
  std::unique_ptr<IMt5ConfigurationLink> config_link_;
  core::Timer timer_;
  // The engines' own timer step. It runs apart from the process timer: the engine collection holds
  // its lock while it makes an engine, which registers a timer, so the collection must never be
  // entered from the timer thread.
  PeriodicTicker engine_ticker_;
  std::shared_ptr<IMt5GatewayConfig> config_;
  std::unique_ptr<IDelayedTransactionCollection> delayed_transactions_;
  mutable std::mutex mutex_;
  // MT5's last settings could not be saved to the configuration, so none of their symbols is served.
  std::atomic<bool> settings_not_saved_{false};
  bool is_valid_ = false;
};

}  // namespace oxel::mt5
