#pragma once

// What the gateway application's tests share: a fresh folder that stands for the executable's, the
// stand-in MT5 server in a known world, a small fake of the central gateway that keeps what reaches
// it, and an application run on a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/gateway_app/mt5_gateway.h"
#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/mt5_server/control.h"
#include "oxel/platform/process.h"
#include "oxel/publish_port/mt5_publish_port_context.h"
#include "oxel/support/owned.h"
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"

namespace oxel::mt5::testing {

using mt5server::Control;

// Waits for `condition`, which an event on another thread makes true; fails the test after 20 s.
inline bool WaitFor(const std::function<bool()>& condition) {
  if (::oxel::testing::PollUntil(condition, std::chrono::seconds(20))) return true;
  ADD_FAILURE() << "the awaited event did not come";
  return false;
}

using ::oxel::testing::Owned;

// A folder standing for the executable's: {dir}/mt5_gateway is the executable while it lives.
class ExecutableFolder {
 public:
  ExecutableFolder() { previous_ = platform::SetExecutablePathForTests((dir_.path() / "mt5_gateway").string()); }
  ~ExecutableFolder() { platform::SetExecutablePathForTests(previous_); }
  ExecutableFolder(const ExecutableFolder&) = delete;
  ExecutableFolder& operator=(const ExecutableFolder&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  oxel::testing::TempDir dir_;
  std::string previous_;
};

// The central gateway as the application sees it: keeps every call, answers nothing.
class FakeGateway final : public IMt5Gateway {
 public:
  struct Call {
    std::string operation;
    Mt5Request request;
  };

  explicit FakeGateway(bool valid = true) : valid_(valid) {}

  bool IsValid() const override { return valid_; }
  void OnMt5GroupAddedOrUpdated(std::shared_ptr<IMt5Group>) override { Note("group"); }
  void OnMt5GroupDeleted(const std::u16string&) override { Note("group deleted"); }
  void OnMt5SymbolAddedOrUpdated(std::shared_ptr<IMt5Symbol>) override { Note("symbol"); }
  void OnMt5SymbolDeleted(const std::u16string&, const std::string&) override { Note("symbol deleted"); }
  void OnMt5UserAddedOrUpdated(std::shared_ptr<IMt5User>) override { Note("user"); }
  void OnMt5UserDeleted(uint64_t) override { Note("user deleted"); }
  std::string GetEcnSymbolName(const std::u16string& name) const override {
    return name == u"EURUSD.a" ? "EURUSD" : std::string();
  }
  std::vector<std::string> GetMt5SymbolsMappedToSource(const std::string&) const override { return {}; }
  void OnConfigChanged(std::shared_ptr<IMt5GatewayConfig> config) override {
    std::lock_guard lock(mutex_);
    configs_.push_back(std::move(config));
    calls_.push_back({"OnConfigChanged", {}});
  }
  void OnStarted() override {
    Note("OnStarted");
    if (on_started) on_started();
  }
  void OnStopped() override {
    Note("OnStopped");
    if (on_stopped) on_stopped();
  }
  void OnSymbolAdded(const char16_t* name, const std::string& ecn_name) override {
    Note("OnSymbolAdded " + Convert::FromUnicodeString(name) + " " + ecn_name);
  }
  void OnSymbolDeleted(const char16_t* name) override {
    Note("OnSymbolDeleted " + Convert::FromUnicodeString(name ? name : u""));
  }
#define OXEL_FAKE_REQUEST(name) \
  void name(Mt5Request request) override { Keep(#name, std::move(request)); }
  OXEL_FAKE_REQUEST(PlacePendingOrder)
  OXEL_FAKE_REQUEST(DeletePendingOrder)
  OXEL_FAKE_REQUEST(OrderExpiration)
  OXEL_FAKE_REQUEST(ActivatePendingOrder)
  OXEL_FAKE_REQUEST(ActivateStopLimit)
  OXEL_FAKE_REQUEST(ActivateStopLoss)
  OXEL_FAKE_REQUEST(ActivateTakeProfit)
  OXEL_FAKE_REQUEST(StopoutOrder)
  OXEL_FAKE_REQUEST(StopoutPosition)
  OXEL_FAKE_REQUEST(MarketOrder)
  OXEL_FAKE_REQUEST(CloseBy)
  OXEL_FAKE_REQUEST(ModifySLTP)
  OXEL_FAKE_REQUEST(ModifyPendingOrder)
  OXEL_FAKE_REQUEST(DealerCloseBy)
  OXEL_FAKE_REQUEST(DealerPlacePendingOrder)
  OXEL_FAKE_REQUEST(DealerDeletePendingOrder)
  OXEL_FAKE_REQUEST(DealerActivateStopLimit)
  OXEL_FAKE_REQUEST(DealerActivatePendingOrder)
  OXEL_FAKE_REQUEST(DealerModifySLTP)
  OXEL_FAKE_REQUEST(DealerModifyPendingOrder)
  OXEL_FAKE_REQUEST(DealerPositionExecute)
#undef OXEL_FAKE_REQUEST

  std::vector<std::string> Operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> operations;
    for (const Call& call : calls_) operations.push_back(call.operation);
    return operations;
  }
  size_t Count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const Call& call : calls_) count += call.operation == operation ? 1 : 0;
    return count;
  }
  // The requests, in the order they came.
  std::vector<Call> Requests() const {
    std::lock_guard lock(mutex_);
    std::vector<Call> requests;
    for (const Call& call : calls_) {
      if (call.request.request_id != 0) requests.push_back(call);
    }
    return requests;
  }
  std::vector<std::shared_ptr<IMt5GatewayConfig>> Configs() const {
    std::lock_guard lock(mutex_);
    return configs_;
  }

  // Run inside OnStarted / OnStopped, on the callback's thread (set before the gateway is made).
  std::function<void()> on_started;
  std::function<void()> on_stopped;

 private:
  void Note(std::string operation) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(operation), {}});
  }
  void Keep(const char* operation, Mt5Request request) {
    std::lock_guard lock(mutex_);
    calls_.push_back({operation, std::move(request)});
  }

  const bool valid_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::shared_ptr<IMt5GatewayConfig>> configs_;
};

// What the gateway factory was handed, and the gateways it made.
struct GatewayFactoryRecord {
  std::mutex mutex;
  bool valid = true;
  std::function<void(FakeGateway&)> prepare;
  // Every gateway made; the application holds a gateway while its count of owners is above 1.
  std::vector<std::shared_ptr<FakeGateway>> made;
  size_t context_count = 0;
  std::set<ecn::Symbol> symbols;
  std::shared_ptr<metatrader::IConfiguration> configuration;
  std::shared_ptr<log::ILoggerManager> logger_manager;

  size_t Made() {
    std::lock_guard lock(mutex);
    return made.size();
  }
  // The application still holds the last gateway made.
  bool LastHeld() {
    std::lock_guard lock(mutex);
    return !made.empty() && made.back().use_count() > 1;
  }
  std::shared_ptr<FakeGateway> Last() {
    std::lock_guard lock(mutex);
    return made.empty() ? nullptr : made.back();
  }
};

inline Mt5GatewayAppSettings TestSettings() {
  Mt5GatewayAppSettings settings;
  settings.configuration = {"key phrase", "host.test", "pass phrase of twenty"};
  return settings;
}

inline Mt5GatewayApp::Options FakeOptions(const std::shared_ptr<GatewayFactoryRecord>& record) {
  Mt5GatewayApp::Options options;
  options.settings = TestSettings();
  options.gateway_factory = [record](std::shared_ptr<IMt5GatewayApi>, std::shared_ptr<log::ILoggerManager> logger,
                                     std::shared_ptr<metatrader::IConfiguration> configuration,
                                     const std::shared_ptr<ecn::ITransportClientFactory>&,
                                     const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts,
                                     const std::set<ecn::Symbol>& symbols,
                                     const Mt5GatewayOptions&) -> std::shared_ptr<IMt5Gateway> {
    std::lock_guard lock(record->mutex);
    auto gateway = std::make_shared<FakeGateway>(record->valid);
    if (record->prepare) record->prepare(*gateway);
    record->made.push_back(gateway);
    record->context_count = contexts.size();
    record->symbols = symbols;
    record->configuration = std::move(configuration);
    record->logger_manager = std::move(logger);
    return gateway;
  };
  return options;
}

// The stand-in's world for a gateway named `name`: its settings (login 1001, token "demo-token",
// configuration server 127.0.0.1:8443), EURUSD (forex), EURUSD.a (forex, fed from EURUSD), XAUUSD
// (CFD), a group with one user.
inline mt5server::Scenario World(const std::u16string& name = u"gw1") {
  mt5server::Scenario scenario;
  scenario.gateway.name = name;
  scenario.gateway.server = u"127.0.0.1:8443";
  scenario.gateway.login = u"1001";
  scenario.gateway.password = u"demo-token";
  scenario.gateway.symbols = {u"EURUSD", u"EURUSD.a", u"XAUUSD"};
  scenario.gateway.groups = {u"demo\\*"};
  scenario.gateway.translations = {{u"EURUSD.a", u"EURUSD"}};
  const auto symbol = [](const std::u16string& symbol_name, const std::u16string& base, const std::u16string& profit,
                         uint32_t calc_mode) {
    mt5server::SymbolSpec spec;
    spec.name = symbol_name;
    spec.path = u"Forex\\" + symbol_name;
    spec.currency_base = base;
    spec.currency_profit = profit;
    spec.currency_margin = base;
    spec.calc_mode = calc_mode;
    return spec;
  };
  scenario.symbols = {symbol(u"EURUSD", u"EUR", u"USD", mt5api::kCalcForex),
                      symbol(u"EURUSD.a", u"EUR", u"USD", mt5api::kCalcForex),
                      symbol(u"XAUUSD", u"XAU", u"USD", mt5api::kCalcCfd)};
  mt5server::GroupSpec group;
  group.name = u"demo\\usd";
  group.currency = u"USD";
  scenario.groups = {group};
  scenario.users = {{5001, u"demo\\usd", 0}};
  return scenario;
}

// The journal lines the stand-in recorded, as UTF-8, that contain `fragment`; the lines logged
// before the call are written first.
inline size_t JournalCount(std::string_view fragment) {
  log::GetLoggerManager()->Flush();
  size_t count = 0;
  for (const mt5server::JournalLine& line : Control().Journal()) {
    count += Convert::FromUnicodeString(line.text).find(fragment) != std::string::npos ? 1 : 0;
  }
  return count;
}

// An application running on a thread of its own against the stand-in, which plays `world` (its
// steps included) once the API object starts.
class RunningApp {
 public:
  RunningApp(Mt5GatewayApp::Options options, mt5server::Scenario world,
             std::vector<std::u16string> args = {u"mt5_gateway"})
      : app_(std::make_unique<Mt5GatewayApp>(std::move(options))), args_(std::move(args)) {
    Control().Reset();
    Control().SetScenario(std::move(world));
    for (std::u16string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    thread_ = std::thread([this] {
      result_ = app_->Run(static_cast<int>(args_.size()), argv_.data());
      ended_ = true;
    });
    // The stand-in's first journal line is written once it has started: from then on it delivers
    // and WaitIdle waits for what it delivers.
    WaitFor([] { return !Control().Journal().empty(); });
  }
  ~RunningApp() {
    if (thread_.joinable()) {
      app_->DoOnGatewayShutdown();
      thread_.join();
    }
    app_.reset();
    Control().ClearFailures();
    Control().Reset();
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  Mt5GatewayApp& app() { return *app_; }

  // Delivers MT5's configuration and start, and waits until dealing has started.
  void ConfigureAndStart() {
    Control().DeliverConfig();
    Control().DeliverStart();
    Control().WaitIdle();
  }
  // The same, with the gateway's logger manager (made by the configuration) writing verbose lines
  // (failed checks, failed calls) to the journal before the start.
  void ConfigureVerboselyAndStart() {
    Control().DeliverConfig();
    Control().WaitIdle();
    log::GetLoggerManager()->SetVerbosity(true);
    Control().DeliverStart();
    Control().WaitIdle();
  }
  // Run has returned.
  bool Ended() const { return ended_.load(); }
  // Waits for Run to return after a shutdown from anywhere; its result.
  bool Join() {
    thread_.join();
    return result_;
  }

 private:
  std::unique_ptr<Mt5GatewayApp> app_;
  std::vector<std::u16string> args_;
  std::vector<char16_t*> argv_;
  std::thread thread_;
  bool result_ = false;
  std::atomic<bool> ended_{false};
};

}  // namespace oxel::mt5::testing
