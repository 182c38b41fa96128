/*
 * Stands in for the objects around a gateway, so that a test can drive it and then read back what
 * came out. The recording port turns notifications into text lines and keeps trade requests apart,
 * with the thread that brought them; one mutex guards both lists and the tick count, and requests
 * and ticks also wake waiting tests. The settings fake fills its forward and reverse symbol maps
 * once, in the constructor. The two refusing fakes supply failure answers: a null client for one
 * port, and a queue that takes nothing.
 */
#pragma once

// Fakes of the gateway object's seams: a publish port that records what reaches it (and on which
// thread the trade requests arrive), the MT5 gateway settings, an engine connection factory that
// refuses one port, and a delayed-request queue that refuses everything.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../engines/engine_fakes.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/execution/delayed_transaction_collection.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/publish_port/mt5_publish_port.h"

namespace oxel::gateway_app_testing {

// A trade request as the port received it.
struct ReceivedRequest {
  std::string operation;
  uint32_t request_id = 0;
  std::thread::id thread;
};

// Calls may come from several threads while the test reads, so the readers return copies made
// under the mutex. The two waits have no time limit: if the awaited request or tick never comes,
// the test hangs instead of failing.
class RecordingPublishPort final : public engines_testing::NullPublishPort<mt5::IMt5PublishPort> {
 public:
  // Calls other than trade requests and timer ticks, in order ("OnSymbolAdded EURUSD 33 5", ...).
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Forgets the recorded lines only; requests, timer ticks and disposal polls keep counting from
  // construction.
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits for the `count`-th trade request (a delayed one arrives on the queue's thread).
  ReceivedRequest WaitForRequest(size_t count) const {
    // `count` is 1-based and must be at least 1, since the result is read at count - 1.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= count; });
    return requests_[count - 1];
  }
  // Counts ticks since construction, so a test that wants one more tick must ask for the number
  // already seen plus one.
  void WaitForTimerTicks(uint64_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return timer_ticks_ >= count; });
  }
  uint64_t DisposalPolls() const { return disposal_polls_.load(); }

  // IsDisposable answers true from this poll on (never: stays false).
  std::atomic<uint64_t> disposable_from_poll{1};
  std::atomic<bool> valid{true};

  bool IsValid() const override { return valid; }
  void OnSymbolAdded(const ecn::Symbol& symbol, const std::shared_ptr<metatrader::IMatchingEngine>&,
                     uint64_t stream_id, uint64_t mt_decimal_places) override {
    Add(std::string("OnSymbolAdded ") + symbol.GetName() + " " + std::to_string(stream_id) + " " +
        std::to_string(mt_decimal_places));
  }
  void OnSymbolRemoved(const ecn::Symbol& symbol, metatrader::IMatchingEngine& engine) override {
    Add(std::string("OnSymbolRemoved ") + symbol.GetName() + " " + std::to_string(engine.GetStreamId()));
  }
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine&) override { Add("OnMatchingEngineRemoved"); }

  void OnPluginConfigurationUpdate(const std::shared_ptr<mt5::IPluginConfiguration>& configuration) override {
    // A null configuration is recorded as id 0 instead of being dereferenced.
    Add("OnPluginConfigurationUpdate " + std::to_string(configuration ? configuration->GetAppId() : 0));
  }
  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<mt5::IMt5Group>&) override { Add("OnMt5GroupAddedOrUpdated"); }
  void OnMt5GroupDeleted(const std::u16string& name) override {
    Add("OnMt5GroupDeleted " + mt5::Convert::FromUnicodeString(name));
  }
  void OnMt5SymbolAddedOrUpdated(const std::shared_ptr<mt5::IMt5Symbol>& symbol) override {
    Add("OnMt5SymbolAddedOrUpdated " + symbol->GetName());
  }
  void OnMt5SymbolDeleted(const std::u16string& name, const std::string& ecn_name) override {
    Add("OnMt5SymbolDeleted " + mt5::Convert::FromUnicodeString(name) + " " + ecn_name);
  }
  void OnMt5UserAddedOrUpdated(const std::shared_ptr<mt5::IMt5User>&) override { Add("OnMt5UserAddedOrUpdated"); }
  void OnMt5UserDeleted(uint64_t login) override { Add("OnMt5UserDeleted " + std::to_string(login)); }
  void OnGroupPatternsChanged(const std::vector<std::string>& patterns) override {
    // An empty list leaves the bare name; {"real*", "demo*"} gives "OnGroupPatternsChanged real*
    // demo*".
    std::string call = "OnGroupPatternsChanged";
    for (const auto& pattern : patterns) call += " " + pattern;
    Add(call);
  }
  void Shutdown() override { Add("Shutdown"); }
  // The poll is counted before it is compared: with the default of 1 the first poll already
  // answers true, with 3 the first two answer false and the third true. The counter is mutable
  // because the method is const.
  bool IsDisposable() const override { return ++disposal_polls_ >= disposable_from_poll.load(); }
  void AnswerOpenExecutions() override { Add("AnswerOpenExecutions"); }
  size_t CountWorkersAnswering() const override { return 0; }
  void OnTimer() override {
    {
      // Ticks stay out of the recorded lines, so expected call lists do not depend on how often
      // the timer ran. The lock ends before the notification, so a woken waiter need not block on
      // it.
      std::lock_guard lock(mutex_);
      ++timer_ticks_;
    }
    changed_.notify_all();
  }

// #Name makes the recorded operation text the method's own spelling. The API pointer is dropped.
#define OXEL_RECORDED_REQUEST(Name) \
  void Name(mt5::Mt5Request request, mt5::IMt5GatewayApi*) override { Received(#Name, request); }
  OXEL_RECORDED_REQUEST(PlacePendingOrder)
  OXEL_RECORDED_REQUEST(DeletePendingOrder)
  OXEL_RECORDED_REQUEST(OrderExpiration)
  OXEL_RECORDED_REQUEST(ActivatePendingOrder)
  OXEL_RECORDED_REQUEST(ActivateStopLimit)
  OXEL_RECORDED_REQUEST(ActivateTakeProfit)
  OXEL_RECORDED_REQUEST(ActivateStopLoss)
  OXEL_RECORDED_REQUEST(StopoutOrder)
  OXEL_RECORDED_REQUEST(StopoutPosition)
  OXEL_RECORDED_REQUEST(MarketOrder)
  OXEL_RECORDED_REQUEST(ModifySLTP)
  OXEL_RECORDED_REQUEST(ModifyPendingOrder)
  OXEL_RECORDED_REQUEST(CloseBy)
  OXEL_RECORDED_REQUEST(DealerCloseBy)
  OXEL_RECORDED_REQUEST(DealerPlacePendingOrder)
  OXEL_RECORDED_REQUEST(DealerDeletePendingOrder)
  OXEL_RECORDED_REQUEST(DealerActivateStopLimit)
  OXEL_RECORDED_REQUEST(DealerActivatePendingOrder)
  OXEL_RECORDED_REQUEST(DealerPositionExecute)
  OXEL_RECORDED_REQUEST(DealerModifySLTP)
  OXEL_RECORDED_REQUEST(DealerModifyPendingOrder)
#undef OXEL_RECORDED_REQUEST

 private:
  // Wakes nobody: the waits look only at requests and ticks, so a test cannot block on one of
  // these lines.
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void Received(const char* operation, const mt5::Mt5Request& request) {
    {
      std::lock_guard lock(mutex_);
      // The thread id is taken here, on the calling thread, which lets a test tell a request
      // delivered directly from one delivered by a queue's thread.
      requests_.push_back({operation, request.request_id, std::this_thread::get_id()});
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  // Shared by both waits, which is why the notifications use notify_all: a single wake-up could go
  // to the waiter whose condition is still false.
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<ReceivedRequest> requests_;
  uint64_t timer_ticks_ = 0;
  mutable std::atomic<uint64_t> disposal_polls_{0};
};

// MT5 gateway settings as a test writes them: MT5 symbol -> ECN source.
class FakeGatewayConfig final : public mt5::IMt5GatewayConfig {
 public:
  // {"EURUSD.a", "EURUSD"} and {"EURUSD.b", "EURUSD"} give two forward entries and one reverse
  // entry holding both names. If an MT5 name is repeated with another source, the later source
  // wins in the forward map, while the reverse map keeps the name under both.
  explicit FakeGatewayConfig(const std::vector<std::pair<std::string, std::string>>& symbols, uint64_t sender_id = 42,
                             std::string token = "token")
      : sender_id_(sender_id), token_(std::move(token)) {
    for (const auto& [mt5_name, ecn_name] : symbols) {
      symbol_map_[mt5_name] = {mt5_name, ecn_name};
      by_source_[ecn_name].insert(mt5_name);
    }
  }

  // Host and port have fixed non-empty values, so a test makes the settings invalid with a sender
  // id of 0 or an empty token.
  bool IsValid() const override { return sender_id_ != 0 && !token_.empty() && !host_.empty() && port_ != 0; }
  const std::vector<std::string>& GetGroups() const override { return groups_; }
  const SymbolMap& GetSymbolMap() const override { return symbol_map_; }
  const ParameterMap& GetParameters() const override { return parameters_; }
  std::string GetEcnSymbolName(const std::string& mt5_symbol_name) const override {
    const auto found = symbol_map_.find(mt5_symbol_name);
    return found == symbol_map_.end() ? std::string() : found->second.ecn_symbol_name;
  }
  uint64_t GetSenderId() const override { return sender_id_; }
  std::string GetToken() const override { return token_; }
  std::string GetGatewayHost() const override { return host_; }
  uint32_t GetGatewayPort() const override { return port_; }
  std::shared_ptr<mt5::IPluginConfiguration> GetPluginConfiguration() const override {
    // A new object on each call, so two results never share a pointer while both are held.
    return std::make_shared<mt5::PluginConfiguration>(1234);
  }
  const std::set<std::string>* GetMt5SymbolsMappedToSource(const std::string& ecn_symbol_name) const override {
    const auto found = by_source_.find(ecn_symbol_name);
    // Points into this object's own map: valid while the settings live, and null, not an empty
    // set, for an unknown source.
    return found == by_source_.end() ? nullptr : &found->second;
  }

  // Public and not const, so a test can replace the patterns; GetGroups returns a reference to
  // this very vector.
  std::vector<std::string> groups_{"real*", "demo*"};

 private:
  uint64_t sender_id_;
  std::string token_;
  std::string host_ = "cfg.test";
  uint32_t port_ = 4443;
  SymbolMap symbol_map_;
  ParameterMap parameters_;
  std::map<std::string, std::set<std::string>> by_source_;
};

// Engine connections that are refused for one port.
class RefusingTransportClientFactory final : public ecn::ITransportClientFactory {
 public:
  explicit RefusingTransportClientFactory(std::string refused_port) : refused_port_(std::move(refused_port)) {}

  bool IsValid() const override { return true; }
  using ITransportClientFactory::Create;
  std::shared_ptr<transport::ITransportClient> Create(uint32_t service_id, const std::string& host,
                                                      const std::string& port,
                                                      sockets::ClientSessionPolicy policy) override {
    // Ports are compared as text. The refusal comes before the inner factory is asked, so a
    // refused port does not show up in MadePorts.
    if (port == refused_port_) return nullptr;
    return made_->Create(service_id, host, port, policy);
  }
  std::shared_ptr<io::IIoEventProcessor> GetIoEventProcessor() const override { return nullptr; }

  std::vector<std::string> MadePorts() const {
    std::vector<std::string> ports;
    for (const auto& made : made_->MadeClients()) ports.push_back(made.port);
    return ports;
  }

 private:
  std::string refused_port_;
  std::shared_ptr<engines_testing::FakeTransportClientFactory> made_ =
      std::make_shared<engines_testing::FakeTransportClientFactory>();
};

// Both answers are false, so a caller meets the refusal whether it checks validity first or simply
// tries to queue.
class RefusingDelayedTransactions final : public mt5::IDelayedTransactionCollection {
 public:
  bool IsValid() const override { return false; }
  bool Queue(const mt5::Mt5Request&, uint32_t, int32_t) override { return false; }
};

}  // namespace oxel::gateway_app_testing
