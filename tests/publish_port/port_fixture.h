#pragma once

// A running MT5 publish port over two workers, between the stand-in MT5 server (which records the
// dealer confirmations the workers send) and a recording order execution per worker. One engine,
// logged on, serves EURUSD; the fixture gives the symbol a book and an open trading session through
// the port itself. Tests wait for the port's timer event to reach every worker: it runs after
// everything published before it.

#include <atomic>
#include <condition_variable>
#include <optional>
#include <string_view>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../engines/fake_engine.h"
#include "oxel/core/memory_resource.h"
#include "oxel/ecn_model/book_manager.h"
#include "oxel/engines/quotes_monitor.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/mt5_model/mt5_order.h"
#include "oxel/publish_port/mt5_publish_port.h"
#include "oxel/publish_port/mt5_publish_port_context.h"
#include "oxel/publish_port/order_execution.h"
#include "oxel/support/temp_dir.h"
#include "publish_port_fakes.h"
#include "publish_port_test_support.h"

namespace oxel::publish_port_testing {

// What a request handed to order execution.
struct SentOrder {
  mt5::Mt5Order order;
  ecn::Price limit_price;
  uint32_t time_in_force = 0;
  uint64_t expiration_ms = 0;
  ecn::Price override_price;
};

// Order execution of one worker as the request events see it: it records what they hand on and
// answers as the real one does where the answer matters to them (a cancellation that cannot go out
// while the engine is logged off is rejected to MT5; one of an order it does not know is left to the
// caller to answer).
class RecordingOrderExecution final : public NullPendingExecutionManager {
 public:
  explicit RecordingOrderExecution(std::shared_ptr<mt5::IMt5Confirm> confirm) : confirm_(std::move(confirm)) {}

  bool IsPending(uint64_t mt5_order_id) override {
    std::lock_guard lock(mutex_);
    return pending_orders.count(mt5_order_id) > 0;
  }
  void SendOrder(const mt5::Mt5Order& order, const ecn::Price& limit_price, metatrader::IMatchingEngine&,
                 metatrader::IPriceStream&, metatrader::IOrderParameterCollection&, ecn::IBookManager&,
                 uint32_t time_in_force, uint64_t expiration_ms, const ecn::Price& override_price) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({order, limit_price, time_in_force, expiration_ms, override_price});
  }
  bool CancelOrder(uint32_t mt5_request_id, uint64_t mt5_order_id, uint64_t, metatrader::IMatchingEngine& engine) override {
    std::lock_guard lock(mutex_);
    cancels_.push_back(mt5_order_id);
    if (unknown_orders.count(mt5_order_id) > 0) return false;
    if (engine.IsLoggedOn()) return true;
    confirm_->Clear();
    confirm_->SetID(mt5_request_id);
    confirm_->SetErrorCode(mt5::Mt5RequestResult::kRejected);
    confirm_->Send();
    return true;
  }
  bool UpdateOrder(uint32_t, uint64_t mt5_order_id, uint64_t, metatrader::IMatchingEngine&, metatrader::IPriceStream&,
                   const ecn::Price& new_price) override {
    std::lock_guard lock(mutex_);
    updates_.push_back({mt5_order_id, new_price});
    return true;
  }
  void OnTimer(int64_t) override {
    std::lock_guard lock(mutex_);
    ++timer_ticks_;
    ticked_.notify_all();
  }
  // Blocks until the worker has run `count` timer events.
  void WaitForTimerTicks(uint64_t count) {
    std::unique_lock lock(mutex_);
    ticked_.wait(lock, [&] { return timer_ticks_ >= count; });
  }
  std::vector<SentOrder> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<uint64_t> Cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  std::vector<std::pair<uint64_t, ecn::Price>> Updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

  // Set before the request is published.
  std::set<uint64_t> pending_orders;
  // Orders it does not know: their cancellation is neither sent nor answered.
  std::set<uint64_t> unknown_orders;

 private:
  std::shared_ptr<mt5::IMt5Confirm> confirm_;
  mutable std::mutex mutex_;
  std::condition_variable ticked_;
  uint64_t timer_ticks_ = 0;
  std::vector<SentOrder> sent_;
  std::vector<uint64_t> cancels_;
  std::vector<std::pair<uint64_t, ecn::Price>> updates_;
};

class AllowedDealers final : public mt5::IDealerPermissionCollection {
 public:
  bool CanOverridePrices(uint64_t login) const override { return login == kDealer; }
  void OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue&) override { Add("+" + name); }
  void OnParameterRemoved(const std::string& name) override { Add("-" + name); }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  static constexpr uint64_t kDealer = 7;

 private:
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingApiDataTransformers final : public mt5::IApiDataTransformerCollection {
 public:
  void OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue&,
                                 const metatrader::IConfiguration&) override {
    Add("+" + name);
  }
  void OnParameterRemoved(const std::string& name) override { Add("-" + name); }
  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<mt5::IMt5Group>&) override {}
  void OnMt5GroupDeleted(const std::u16string&) override {}
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The hedging-multiplier book as the events see it: refuses what the test says, records the rest.
class RecordingBookManager final : public ecn::IBookManager {
 public:
  std::optional<int32_t> GetHedgingMultiplier(uint64_t, uint32_t, const ecn::Symbol&, uint64_t,
                                              std::string_view) const override {
    return std::nullopt;
  }
  bool AddOrUpdateGroup(const std::string&) override { return true; }
  bool DeleteGroup(const std::string&) override { return true; }
  bool AddOrUpdate(uint32_t colour, int32_t multiplier) override {
    return Add("colour " + std::to_string(colour) + "=" + std::to_string(multiplier));
  }
  bool Delete(const ecn::Symbol& symbol, uint64_t, uint64_t, uint64_t, uint64_t, const std::string& groups) override {
    return Add(std::string("rule- ") + symbol.GetName() + " " + groups);
  }
  bool Delete(uint32_t colour) override { return Add("colour- " + std::to_string(colour)); }
  bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) override {
    return Add("login " + std::to_string(login) + "=" + std::to_string(multiplier));
  }
  bool RemoveHedgingMultiplierPerLogin(uint64_t login) override { return Add("login- " + std::to_string(login)); }
  bool Add(const ecn::Symbol& symbol, uint64_t, uint64_t, uint64_t, uint64_t, const std::string& groups,
           int32_t multiplier) override {
    return Add(std::string("rule ") + symbol.GetName() + " " + groups + "=" + std::to_string(multiplier));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Every change is refused (after it is recorded).
  std::atomic<bool> refuse{false};

 private:
  bool Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return !refuse;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class NullQuotesMonitor final : public metatrader::IQuotesMonitor {
 public:
  void OnQuote(std::string_view, int64_t) override {}
  void OnTimer(int64_t) override {}
  void AddOrUpdateParameter(const std::string&, const ecn::ParameterValue&) override {}
  void RemoveParameter(const std::string&) override {}
  void AddOrUpdateSymbolParameter(const std::string&, const std::string&, const ecn::ParameterValue&) override {}
  void RemoveSymbolParameter(const std::string&, const std::string&) override {}
  bool IsSessionOpen(const std::string&, int64_t) const override { return true; }
  bool IsWorkingHour(int64_t) const override { return true; }
  int64_t MtServerTime() const override { return 0; }
};

inline constexpr uint32_t kRequestId = 77;
inline constexpr uint64_t kLogin = 1001;

// A request of `action` on EURUSD by the fixture's client, one lot.
inline mt5::Mt5Request Request(mt5::Mt5OrderType type, double price = 0.0) {
  mt5::Mt5Request request;
  request.request_id = kRequestId;
  request.order_type = type;
  request.login = kLogin;
  request.order = 5001;
  request.symbol = u"EURUSD";
  request.mt5_symbol = u"EURUSD";
  request.group = u"real";
  request.order_price = price;
  request.volume_ext = 100000000;
  request.order_fill_type = mt5::Mt5FillType::kFOK;
  return request;
}

class PortTest : public StandInTest {
 public:
  static constexpr size_t kWorkers = 2;

  // Builds the port with EURUSD served by a logged-on engine whose stream quotes at `ecn_places`
  // (bid 1.1, ask a tick of 0.0001 or the stream's own above it); `symbol_spec` may change the MT5 symbol.
  void StartPort(mt5server::SymbolSpec symbol_spec = SymbolSpec(u"EURUSD"), uint64_t ecn_places = 5) {
    const std::string path = dir_.File("gateway.cfg");
    std::ofstream(path) << "{}";
    configuration_ = std::make_shared<metatrader::Configuration>(
        path, std::make_shared<memory::SynchronizedMemoryResource>(),
        metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
    ASSERT_TRUE(configuration_->IsValid());
    symbol_names_ = std::make_shared<metatrader::MtSymbolNameCollection>();
    wrapper_ = std::make_shared<mt5::Mt5GatewayApi>(api_);
    const auto mt5_symbol = StandIn::MakeSymbol(symbol_spec, api_);
    const auto mt5_group = StandIn::MakeGroup(u"real", api_);
    for (size_t i = 0; i < kWorkers; ++i) {
      auto confirm = mt5::CreateMt5Confirm(api_);
      auto execution = std::make_shared<RecordingOrderExecution>(confirm);
      auto groups = std::make_shared<mt5::Mt5GroupCollection>();
      auto symbols = std::make_shared<mt5::Mt5SymbolCollection>();
      groups->AddOrUpdate(mt5_group);
      symbols->AddOrUpdate(mt5_symbol);
      auto book_manager = std::make_shared<RecordingBookManager>();
      auto transformers = std::make_shared<RecordingApiDataTransformers>();
      auto dealers = std::make_shared<AllowedDealers>();
      auto context = mt5::Mt5PublishPortContext::Create(
          configuration_, book_manager, wrapper_, groups, symbols, std::make_shared<mt5::Mt5UserCollection>(),
          std::make_shared<NullSubscriber>(), symbol_names_, confirm, mt5::CreateMt5Execution(api_, 1, false),
          execution, std::make_shared<mt5::PluginConfiguration>(), dealers, transformers,
          std::make_shared<NullRateListener>());
      ASSERT_TRUE(context);
      contexts_.push_back(context);
      executions_.push_back(execution);
      book_managers_.push_back(book_manager);
      transformers_.push_back(transformers);
      dealers_.push_back(dealers);
    }
    port_ = mt5::Mt5PublishPort::CreateInternal(contexts_, {ecn::Symbol("EURUSD")}, wrapper_, quotes_monitor_);
    ASSERT_TRUE(port_);

    engine_->logged_on = true;
    port_->OnSymbolAdded(ecn::Symbol("EURUSD"), engine_, 1, symbol_spec.digits);
    ecn::TradingSessionStatusMessage status{};
    status.symbol = ecn::Symbol("EURUSD");
    status.session_state = ecn::TradingSessionState::kReady;
    status.decimal_places = static_cast<uint32_t>(ecn_places);
    port_->OnTradingSessionStatus(status, *engine_);
    const int64_t bid = ecn::Normalize(ecn::Price(int64_t{11}, 1), ecn_places, false).GetTicks();
    const int64_t ask_step = ecn_places >= 4 ? ecn::kPowerOf10[ecn_places - 4] : 1;
    const ecn::MarketDataUpdate book[] = {BookRecord(ecn::Symbol("EURUSD"), ecn::OrderSide::kBuy, 1, bid),
                                          BookRecord(ecn::Symbol("EURUSD"), ecn::OrderSide::kSell, 2, bid + ask_step)};
    port_->OnMarketDataUpdate(book, 2, *engine_);
    Settle();  // the timer event chooses the engine
  }

  void TearDown() override {
    port_.reset();
    contexts_.clear();
    executions_.clear();
    book_managers_.clear();
    transformers_.clear();
    dealers_.clear();
    ticks_ = 0;
    engine_ = std::make_shared<engines_testing::FakeEngine>(1);
    StandInTest::TearDown();
  }

  // Returns once every worker has run everything published before.
  void Settle() {
    ++ticks_;
    port_->OnTimer();
    for (const auto& execution : executions_) execution->WaitForTimerTicks(ticks_);
  }

  // The worker EURUSD is bound to (the first symbol of the set goes to the first worker).
  RecordingOrderExecution& Execution() { return *executions_.front(); }

  static std::vector<uint32_t> Retcodes() {
    std::vector<uint32_t> retcodes;
    for (const auto& confirm : Control().Confirms()) retcodes.push_back(confirm.retcode);
    return retcodes;
  }

  struct NullSubscriber final : metatrader::IMarketDataUpdateSubscriber {
    void OnMarketDataSnapshot(metatrader::IPriceStream&) override {}
    void ClearPrices(const std::string&) override {}
  };

  testing::TempDir dir_;
  std::shared_ptr<metatrader::Configuration> configuration_;
  std::shared_ptr<metatrader::MtSymbolNameCollection> symbol_names_;
  std::shared_ptr<mt5::Mt5GatewayApi> wrapper_;
  NullQuotesMonitor quotes_monitor_;
  std::shared_ptr<engines_testing::FakeEngine> engine_ = std::make_shared<engines_testing::FakeEngine>(1);
  std::vector<std::shared_ptr<mt5::Mt5PublishPortContext>> contexts_;
  std::vector<std::shared_ptr<RecordingOrderExecution>> executions_;
  std::vector<std::shared_ptr<RecordingBookManager>> book_managers_;
  std::vector<std::shared_ptr<RecordingApiDataTransformers>> transformers_;
  std::vector<std::shared_ptr<AllowedDealers>> dealers_;
  std::shared_ptr<mt5::IMt5PublishPort> port_;
  uint64_t ticks_ = 0;
};

}  // namespace oxel::publish_port_testing
