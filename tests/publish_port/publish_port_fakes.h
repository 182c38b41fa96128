/*
 * Test doubles write what they are asked to do as text lines into one shared Journal, and tests
 * compare those lines or block until one appears. Fakes that belong to one worker start their
 * lines with a name such as "w0", which Workers::Context makes from the index, so a line shows
 * both what ran and for which worker. The recording fakes hold the Journal by plain reference, so
 * it has to outlive them, including engines still owned by queued events. Workers gives its
 * contexts one configuration and one name collection, while order execution, subscriber and
 * collections are made anew for each context.
 */
#pragma once

// The workers' collaborators for the publish-port tests: a journal that every fake writes to (any
// thread) and that a test waits on for the line that proves what it checks, recording fakes of the
// engine, order execution, the market-data subscriber and the quotes monitor, and a context builder
// over the real configuration, collections and symbol name collection.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oxel/core/memory_resource.h"
#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/quotes_monitor.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/publish_port/mt5_publish_port_context.h"
#include "oxel/support/temp_dir.h"

namespace oxel::publish_port_testing {

// One resting order (engine ticks) added to a stream's book, as the engine's real-time records add them.
inline ecn::MarketDataUpdate BookRecord(const ecn::Symbol& symbol, ecn::OrderSide side, uint64_t order_id,
                                        int64_t price, uint64_t stream_id = 1) {
  ecn::MarketDataUpdate update{};
  update.symbol = symbol;
  update.side = side;
  update.action = ecn::MarketDataUpdateAction::kAdd;
  update.order_id = order_id;
  update.price = price;
  // One amount for all three quantities, so no part of the order is hidden: the visible quantity
  // equals the full one.
  update.quantity = update.visible_quantity = update.abook_quantity = 100000000;
  update.update_type = ecn::MarketDataUpdateType::kRealTime;
  update.stream_id = stream_id;
  update.order_count = 1;
  return update;
}

// Lines are compared whole, not by prefix, so "w0 timer held" does not count as "w0 timer". Their
// order is the order in which the writers got the mutex, which says nothing about workers that run
// side by side.
class Journal {
 public:
  // The waiters are woken after the mutex is released, so that they do not run straight into a
  // held lock. No wakeup is lost, because WaitFor looks at the stored lines under the same mutex
  // before it sleeps.
  void Add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can walk it while workers go on writing.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const auto& l : lines_) count += l == line;
    return count;
  }
  // Waits until `line` has been written `times` times; false after a minute (a hung worker).
  bool WaitFor(const std::string& line, size_t times = 1) const {
    // The whole journal is recounted on each wakeup, so lines written before the call count too.
    // With "w0 timer" present twice, times = 2 returns at once and times = 3 waits for one more;
    // to wait for something new, pass the earlier count plus one.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      size_t count = 0;
      for (const auto& l : lines_) count += l == line;
      return count >= times;
    });
  }
  // Wakes nobody, since removing lines cannot fulfil a wait. Counts start from zero afterwards,
  // also for a WaitFor that is still running.
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// An engine session without a link that reports what the workers ask of it.
class FakeEngine final : public metatrader::IMatchingEngine {
 public:
  // The logged_on flag is fixed for the engine's life: Logon only writes a line and changes
  // neither IsLoggedOn nor GetState.
  FakeEngine(std::string name, Journal& journal, bool logged_on = true)
      : name_(std::move(name)), journal_(journal), logged_on_(logged_on) {}
  // Runs on whichever thread drops the last shared pointer, often a worker that has finished an
  // event. The line lets a test see how long queued events keep their engine.
  ~FakeEngine() override { journal_.Add(name_ + " destroyed"); }

  bool IsValid() const override { return true; }
  uint32_t GetPriority() const override { return 1; }
  sockets::ClientSocketOptions GetTransportOptions() const override { return {}; }
  std::shared_ptr<transport::ITransportClient> GetTransport() const override { return nullptr; }
  void OnConnected() override {}
  void OnDisconnected() override {}
  void OnLogoutMessage() override {}
  bool Stop() override {
    journal_.Add(name_ + " stop");
    return true;
  }
  bool IsStopped() const override { return false; }
  void OnTimer() override {}
  bool IsLoggedOn() const override { return logged_on_; }
  // Each fake engine answers with the same ids, so tests tell engines apart by object or by the
  // name in their lines, not by id.
  uint64_t GetStreamId() const override { return 1; }
  uint64_t GetSenderId() const override { return 1; }
  uint64_t GetTargetId() const override { return 1; }
  std::set<ecn::Symbol> GetSymbols() const override { return {}; }
  void AddSymbol(const ecn::Symbol&) override {}
  void RemoveSymbol(const ecn::Symbol&) override {}
  void SendSubscriptionRequest(const ecn::Symbol& symbol, uint64_t, uint64_t,
                               ecn::SubscriptionRequestAction action) override {
    journal_.Add(name_ + (action == ecn::SubscriptionRequestAction::kSubscribe ? " subscribe " : " unsubscribe ") +
                 symbol.GetName());
  }
  void Logon() override { journal_.Add(name_ + " logon"); }
  bool SendOrder(uint64_t, uint64_t, uint64_t, const ecn::Symbol&, const ecn::Price&, uint64_t, ecn::OrderSide,
                 uint64_t, int64_t, ecn::ExpirationType, uint64_t, const int64_t*, size_t, uint64_t,
                 const metatrader::OrderReference&) override {
    // Orders are refused without a journal line, as are the cancels and updates below, so the
    // journal does not show that one was tried.
    return false;
  }
  bool CancelOrder(const ecn::CancelOrderMessage&) override { return false; }
  bool UpdateOrder(const ecn::UpdateOrderMessage&) override { return false; }
  // The message is stored before the line is written, so a thread that has waited for the "ack"
  // line finds it in acks. It is stored even when ack_result is false, which lets a test check an
  // acknowledgement whose sending failed.
  bool SendTradeRequestAck(const ecn::TradeRequestAckMessage& message) override {
    {
      std::lock_guard lock(mutex_);
      acks.push_back(message);
    }
    journal_.Add(name_ + " ack");
    return ack_result;
  }
  uint64_t GetPendingExecutionCount() const override { return 0; }
  void StartPendingExecution() override {}
  void StopPendingExecution() override {}
  State GetState() const override { return logged_on_ ? State::kLoggedOn : State::kDisconnected; }

  bool ack_result = true;
  std::mutex mutex_;
  std::vector<ecn::TradeRequestAckMessage> acks;

 private:
  std::string name_;
  Journal& journal_;
  bool logged_on_;
};

// Order execution that does nothing; the fakes below override what they observe.
class NullPendingExecutionManager : public mt5::IPendingExecutionManager {
 public:
  bool IsPending(uint64_t) override { return false; }
  void SendOrder(const mt5::Mt5Order&, const ecn::Price&, metatrader::IMatchingEngine&, metatrader::IPriceStream&,
                 metatrader::IOrderParameterCollection&, ecn::IBookManager&, uint32_t, uint64_t,
                 const ecn::Price&) override {}
  bool CancelOrder(uint32_t, uint64_t, uint64_t, metatrader::IMatchingEngine&) override { return false; }
  bool UpdateOrder(uint32_t, uint64_t, uint64_t, metatrader::IMatchingEngine&, metatrader::IPriceStream&,
                   const ecn::Price&) override {
    return false;
  }
  void OnExecutionReport(const ecn::ExecutionReportMessage&, mt5::SymbolDataMap&, metatrader::IMatchingEngine&,
                         mt5::IMt5GroupCollection&, mt5::IMt5SymbolCollection&) override {}
  void OnTimer(int64_t) override {}
  void AnswerOpenExecutions() override {}
  void OnMatchingEngineConnected(metatrader::IMatchingEngine&, const ecn::Symbol&, uint64_t) override {}
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine&) override {}
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine&, const ecn::Symbol&) override {}
  void OnMatchingEngineDisconnected(metatrader::IMatchingEngine&) override {}
  std::optional<mt5::Mt5RequestResult> OnWithdrawingOrderRequest(uint32_t, uint64_t, bool) override {
    return std::nullopt;
  }
  void OnExposureLimitRemoved(const ecn::Symbol&) override {}
  void OnExposureLimitAddedOrUpdated(const ecn::Symbol&, const ecn::ParameterValue&) override {}
};

// Order execution of one worker: writes "<worker> <call> ..." lines. OnTimer may be held, so that a
// test can keep events waiting in the queue behind it.
class RecordingPendingExecutionManager final : public NullPendingExecutionManager {
 public:
  RecordingPendingExecutionManager(std::string worker, Journal& journal)
      : worker_(std::move(worker)), journal_(journal) {}

  void OnExecutionReport(const ecn::ExecutionReportMessage& report, mt5::SymbolDataMap&,
                         metatrader::IMatchingEngine& engine, mt5::IMt5GroupCollection&,
                         mt5::IMt5SymbolCollection&) override {
    // With a valid engine the line ends at the symbol, so an exact match on "w0 report EURUSD"
    // also shows that the engine was valid when the report ran.
    journal_.Add(worker_ + " report " + report.symbol.GetName() + (engine.IsValid() ? "" : " invalid engine"));
  }
  void OnTimer(int64_t) override {
    // The "timer held" line is written before the wait, so a test that has seen it knows that the
    // worker is occupied and that later events stay queued. If Release came first, the predicate
    // is already true and the wait returns at once.
    if (hold_timer) {
      std::unique_lock lock(hold_mutex_);
      journal_.Add(worker_ + " timer held");
      released_.wait(lock, [&] { return !hold_timer_now_; });
    }
    journal_.Add(worker_ + " timer");
  }
  // The engine's name is not in the line, so a test with several engines has to keep them apart by
  // symbol.
  void OnMatchingEngineConnected(metatrader::IMatchingEngine&, const ecn::Symbol& symbol, uint64_t) override {
    journal_.Add(worker_ + " resend " + symbol.GetName());
  }
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine&) override { journal_.Add(worker_ + " engine removed"); }
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine&, const ecn::Symbol& symbol) override {
    journal_.Add(worker_ + " symbol removed " + symbol.GetName());
  }
  // Set before the port starts; the next OnTimer blocks until Release.
  bool hold_timer = false;
  // The flag changes under the mutex that the waiting predicate uses; otherwise the notification
  // could fall between its check and its sleep and be lost. The hold stays open afterwards: later
  // ticks still write "timer held" but no longer block.
  void Release() {
    {
      std::lock_guard lock(hold_mutex_);
      hold_timer_now_ = false;
    }
    released_.notify_all();
  }

 private:
  std::string worker_;
  Journal& journal_;
  std::mutex hold_mutex_;
  std::condition_variable released_;
  bool hold_timer_now_ = true;
};

// Market-data output of one worker. A snapshot line names the symbol but not the prices, so it
// proves that a snapshot was given out, not what it held.
class RecordingSubscriber final : public metatrader::IMarketDataUpdateSubscriber {
 public:
  RecordingSubscriber(std::string worker, Journal& journal) : worker_(std::move(worker)), journal_(journal) {}
  void OnMarketDataSnapshot(metatrader::IPriceStream& price_stream) override {
    journal_.Add(worker_ + " snapshot " + price_stream.GetSymbol().GetName());
  }
  void ClearPrices(const std::string& symbol_name) override { journal_.Add(worker_ + " clear " + symbol_name); }

 private:
  std::string worker_;
  Journal& journal_;
};

// Does nothing, but has to exist, because a context is refused when one of its collaborators is
// null.
class NullRateListener final : public metatrader::IRateListener {
 public:
  void OnPriceUpdate(const ecn::Symbol&, double) override {}
};

class NoDealers final : public mt5::IDealerPermissionCollection {
 public:
  bool CanOverridePrices(uint64_t) const override { return false; }
  void OnParameterAddedOrUpdated(const std::string&, const ecn::ParameterValue&) override {}
  void OnParameterRemoved(const std::string&) override {}
};

class RecordingTransformers final : public mt5::IApiDataTransformerCollection {
 public:
  RecordingTransformers(std::string worker, Journal& journal) : worker_(std::move(worker)), journal_(journal) {}
  void OnParameterAddedOrUpdated(const std::string&, const ecn::ParameterValue&,
                                 const metatrader::IConfiguration&) override {}
  void OnParameterRemoved(const std::string&) override {}
  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<mt5::IMt5Group>&) override {
    journal_.Add(worker_ + " transformers group");
  }
  void OnMt5GroupDeleted(const std::u16string&) override { journal_.Add(worker_ + " transformers group deleted"); }

 private:
  std::string worker_;
  Journal& journal_;
};

// Reports the connection status the port gives MT5; nothing else is asked of it here.
class RecordingGatewayApi final : public mt5::IMt5GatewayApi {
 public:
  explicit RecordingGatewayApi(Journal& journal) : journal_(journal) {}
  bool IsValid() const override { return true; }
  std::shared_ptr<mt5::IMt5Symbol> GetMt5Symbol(const std::u16string&) const override { return nullptr; }
  // The port and each context have their own instance, and all write the same lines without a
  // worker name, so the journal does not tell which instance was called.
  void SetConnectionStatus(bool connected) const override {
    journal_.Add(connected ? "status connected" : "status disconnected");
  }
  int64_t MtServerTime() const override { return 0; }
  bool IsWorkingHour(int64_t) const override { return true; }
  bool GetLastPrice(const std::u16string&, double&, double&) const override { return false; }
  std::vector<std::shared_ptr<mt5::IMt5Group>> GetGroups() const override { return {}; }
  mt5api::IMTGatewayAPI* Api() const override { return nullptr; }

 private:
  Journal& journal_;
};

class RecordingQuotesMonitor final : public metatrader::IQuotesMonitor {
 public:
  explicit RecordingQuotesMonitor(Journal& journal) : journal_(journal) {}
  void OnQuote(std::string_view symbol_name, int64_t time) override {
    {
      std::lock_guard lock(mutex_);
      // A set keeps equal times once, so its size is the number of distinct times and not the
      // number of quotes.
      times.insert(time);
    }
    journal_.Add("quote " + std::string(symbol_name));
  }
  void OnTimer(int64_t) override {}
  void AddOrUpdateParameter(const std::string&, const ecn::ParameterValue&) override {}
  void RemoveParameter(const std::string&) override {}
  void AddOrUpdateSymbolParameter(const std::string&, const std::string&, const ecn::ParameterValue&) override {}
  void RemoveSymbolParameter(const std::string&, const std::string&) override {}
  bool IsSessionOpen(const std::string&, int64_t) const override { return true; }
  bool IsWorkingHour(int64_t) const override { return true; }
  int64_t MtServerTime() const override { return 0; }

  std::mutex mutex_;
  std::set<int64_t> times;

 private:
  Journal& journal_;
};

// The real configuration in a fresh folder, shared by the workers, as at run time.
class Workers {
 public:
  explicit Workers(Journal& journal) : journal_(journal) {
    const std::string path = dir_.File("gateway.cfg");
    // The temporary stream is closed at the end of this statement, so the empty JSON object is in
    // the file before the configuration is given its path.
    std::ofstream(path) << "{}";
    configuration = std::make_shared<metatrader::Configuration>(
        path, std::make_shared<memory::SynchronizedMemoryResource>(),
        metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
    names = std::make_shared<metatrader::MtSymbolNameCollection>();
  }

  // The collaborators of worker `index`, all present.
  struct Parts {
    // Has no default, unlike the collections below, because it needs the worker's name; it is null
    // until Context sets it.
    std::shared_ptr<RecordingPendingExecutionManager> manager;
    std::shared_ptr<mt5::Mt5GroupCollection> groups = std::make_shared<mt5::Mt5GroupCollection>();
    std::shared_ptr<mt5::Mt5SymbolCollection> symbols = std::make_shared<mt5::Mt5SymbolCollection>();
    std::shared_ptr<mt5::Mt5UserCollection> users = std::make_shared<mt5::Mt5UserCollection>();
  };

  // The copy in parts_out shares its objects with the context, so a test can hold or watch what
  // the worker uses. It is filled before Create runs, and therefore also when Create refuses the
  // context.
  std::shared_ptr<mt5::Mt5PublishPortContext> Context(size_t index, Parts* parts_out = nullptr) {
    // Appended rather than "w" + std::to_string(index): GCC 12 warns falsely (-Wrestrict) on that form.
    std::string worker = "w";
    worker += std::to_string(index);
    Parts parts;
    parts.manager = std::make_shared<RecordingPendingExecutionManager>(worker, journal_);
    if (parts_out) *parts_out = parts;
    return mt5::Mt5PublishPortContext::Create(
        configuration, std::make_shared<metatrader::BookManager>(std::vector<std::string>{}, configuration),
        std::make_shared<RecordingGatewayApi>(journal_), parts.groups, parts.symbols, parts.users,
        std::make_shared<RecordingSubscriber>(worker, journal_), names, mt5::CreateMt5Confirm(nullptr),
        mt5::CreateMt5Execution(nullptr, 1, false), parts.manager, std::make_shared<mt5::PluginConfiguration>(),
        std::make_shared<NoDealers>(), std::make_shared<RecordingTransformers>(worker, journal_),
        std::make_shared<NullRateListener>());
  }

  // Declared before the configuration whose file lies in it, so it is destroyed only after this
  // object has let go of that configuration.
  testing::TempDir dir_;
  std::shared_ptr<metatrader::Configuration> configuration;
  std::shared_ptr<metatrader::MtSymbolNameCollection> names;

 private:
  Journal& journal_;
};

}  // namespace oxel::publish_port_testing
