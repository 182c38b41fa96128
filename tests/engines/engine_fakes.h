/*
 * Lets a test run a real engine without a network and see both what it sends and what it reports.
 * The engine gets its client from the factory, and the test fetches the same client with Last() to
 * mark the link up, raise events and read the sent messages. What the engine reports goes to the
 * port, which stores it as text and, for market data, statuses and execution reports, also as
 * records. Each class guards its recorded state with one mutex and hands out copies, so a test can
 * read while other threads are still calling.
 */
#pragma once

// Fakes of the engine sessions' seams: a transport client that records what is sent and lets the test
// raise its events, a factory that makes them, and a publish port that records every notification
// and logs engines on as the real port does.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "null_publish_port.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/mt_event_publish_port.h"
#include "oxel/transport/tcp_transport_client.h"
#include "oxel/transport/transport_client_factory.h"

namespace oxel::engines_testing {

using Bytes = std::vector<uint8_t>;

// A transport client without a network. Thread safe.
class FakeTransportClient final : public sockets::ITcpTransportClient {
 public:
  ~FakeTransportClient() override {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // program, so the hook is called only when set.
    if (on_destroyed) on_destroyed();
  }
  // Called by the destructor, on the thread that destroys the client.
  std::function<void()> on_destroyed;

  bool Send(const void* data, size_t size, bool) override {
    std::lock_guard lock(mutex_);
    // A refused message is not recorded, so Sent() lists accepted messages only.
    if (!connected_) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied because the caller may reuse its buffer after the call. One entry per
    // call keeps the message boundaries visible to the test.
    sent_.emplace_back(bytes, bytes + size);
    return true;
  }
  // Only counts the request: the link stays connected and no event is raised until the test calls
  // RaiseDisconnected().
  void Disconnect() override {
    std::lock_guard lock(mutex_);
    ++disconnect_requests_;
  }
  bool IsValid() const override { return true; }
  void SetEventHandler(std::shared_ptr<transport::ITransportClientEventHandler> handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // A true result does not bring the link up. The test does that with RaiseConnected(), or with
  // SetConnected() and its own call to the engine.
  bool Connect() override {
    std::lock_guard lock(mutex_);
    ++connect_calls_;
    return connect_result_;
  }
  std::string GetRemoteEndpoint() const override { return "127.0.0.1:7001"; }
  std::string GetLocalEndpoint() const override { return "127.0.0.1:50000"; }
  void OnTimer(core::TimePoint) override {}
  void Reconnect() override {
    std::lock_guard lock(mutex_);
    ++reconnect_requests_;
  }

  // The link's events, as the transport raises them.
  void RaiseConnected() {
    // The flag changes before the handler runs, so that a logon sent from inside OnConnected is
    // accepted.
    SetConnected(true);
    // Handler() releases the lock before the callback starts. Holding it would deadlock as soon as
    // the handler called Send(), since std::mutex is not recursive. The shared_ptr copy keeps the
    // handler alive during the call.
    if (auto handler = Handler()) handler->OnConnected(this);
  }
  void RaiseDisconnected() {
    SetConnected(false);
    if (auto handler = Handler()) handler->OnDisconnected(this);
  }
  void RaiseData(const Bytes& payload) {
    if (auto handler = Handler()) handler->OnDataReceived(this, payload.data(), payload.size());
  }

  void SetConnectResult(bool result) {
    std::lock_guard lock(mutex_);
    connect_result_ = result;
  }
  void SetConnected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
  }
  std::shared_ptr<transport::ITransportClientEventHandler> Handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  std::vector<Bytes> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  size_t SentCount() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  void ClearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  int DisconnectRequests() const {
    std::lock_guard lock(mutex_);
    return disconnect_requests_;
  }
  int ReconnectRequests() const {
    std::lock_guard lock(mutex_);
    return reconnect_requests_;
  }
  int ConnectCalls() const {
    std::lock_guard lock(mutex_);
    return connect_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<transport::ITransportClientEventHandler> handler_;
  std::vector<Bytes> sent_;
  bool connected_ = false;
  bool connect_result_ = true;
  int disconnect_requests_ = 0;
  int reconnect_requests_ = 0;
  int connect_calls_ = 0;
};

// Makes FakeTransportClients and keeps them, with what each was asked for. Thread safe.
class FakeTransportClientFactory final : public ecn::ITransportClientFactory {
 public:
  struct Made {
    uint32_t service_id;
    std::string host;
    std::string port;
    bool plain_session_allowed;
    // Weak, so that the record does not prolong the client's life and on_destroyed fires when the
    // last real owner lets go.
    std::weak_ptr<FakeTransportClient> client;
  };

  bool IsValid() const override { return true; }
  using ITransportClientFactory::Create;
  // Overriding one overload hides the others of that name in the base class, which is why the
  // using-declaration above is needed.
  std::shared_ptr<transport::ITransportClient> Create(uint32_t service_id, const std::string& host,
                                                      const std::string& port,
                                                      sockets::ClientSessionPolicy policy) override {
    std::lock_guard lock(mutex_);
    // A refusal leaves no record, so Last() and MadeClients() still show only the clients made
    // earlier.
    if (refuse_) return nullptr;
    auto client = std::make_shared<FakeTransportClient>();
    // The result is copied when the client is made. A later SetConnectResult() on the factory
    // affects new clients only; an existing one has its own setter.
    client->SetConnectResult(connect_result_);
    made_.push_back({service_id, host, port, policy.plain_session_allowed, client});
    return client;
  }
  std::shared_ptr<io::IIoEventProcessor> GetIoEventProcessor() const override { return nullptr; }

  void Refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  void SetConnectResult(bool result) {
    std::lock_guard lock(mutex_);
    connect_result_ = result;
  }
  std::vector<Made> MadeClients() const {
    std::lock_guard lock(mutex_);
    return made_;
  }
  // The client made last (alive as long as its engine holds it).
  std::shared_ptr<FakeTransportClient> Last() const {
    std::lock_guard lock(mutex_);
    // Null when no client was made, and also when the last one has already been destroyed.
    return made_.empty() ? nullptr : made_.back().client.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Made> made_;
  bool refuse_ = false;
  bool connect_result_ = true;
};

// Records every notification, in order, as "Name(args)" texts, and logs an engine on when it
// connects, as the real port does; subscribing its symbols too when asked. Thread safe.
class RecordingPublishPort : public NullPublishPort<> {
 public:
  // Engines call the port until their last event has returned; the lock orders those calls before
  // the members go.
  ~RecordingPublishPort() override { std::lock_guard lock(mutex_); }

  void OnSymbolAdded(const ecn::Symbol& symbol, const std::shared_ptr<metatrader::IMatchingEngine>& engine,
                     uint64_t stream_id, uint64_t mt_decimal_places) override {
    Record("OnSymbolAdded(" + Name(symbol) + "," + std::to_string(stream_id) + "," +
           std::to_string(mt_decimal_places) + "," + std::to_string(engine->GetTargetId()) + ")");
  }
  void OnSymbolRemoved(const ecn::Symbol& symbol, metatrader::IMatchingEngine&) override {
    Record("OnSymbolRemoved(" + Name(symbol) + ")");
  }
  void OnMatchingEngineRemoved(metatrader::IMatchingEngine& engine) override {
    Record("OnMatchingEngineRemoved(" + std::to_string(engine.GetTargetId()) + ")");
  }
  void OnMatchingEngineConnected(metatrader::IMatchingEngine& engine) override {
    // Logon comes before the subscriptions, so that they go out on a session that is already
    // logged on.
    engine.Logon();
    if (subscribe_on_connect_) {
      for (const ecn::Symbol& symbol : engine.GetSymbols()) {
        engine.SendSubscriptionRequest(symbol, engine.GetStreamId(), 0, ecn::SubscriptionRequestAction::kSubscribe);
      }
    }
    // Recorded last, so a test that waits for this event finds the logon and any subscriptions
    // already issued. The engine choice test checks IsLoggedOn() right after such a wait.
    Record("OnMatchingEngineConnected(" + std::to_string(engine.GetTargetId()) + ")");
  }
  void OnMatchingEngineDisconnected(metatrader::IMatchingEngine& engine) override {
    Record("OnMatchingEngineDisconnected(" + std::to_string(engine.GetTargetId()) + ")");
  }
  void OnMarketDataUpdate(const ecn::MarketDataUpdate* updates, size_t count, metatrader::IMatchingEngine&) override {
    // Two records give, for example, "OnMarketDataUpdate(2,EURUSD:110000,EURUSD:110002)".
    std::string text = "OnMarketDataUpdate(" + std::to_string(count);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "," + a temporary in Release builds.
    for (size_t i = 0; i < count; ++i) {
      text += ',';
      text += Name(updates[i].symbol);
      text += ':';
      text += std::to_string(updates[i].price);
    }
    {
      // The records are stored before the event is recorded, so a test woken by the event finds
      // them. The inner scope must end first because Record() takes the same mutex.
      std::lock_guard lock(mutex_);
      updates_.insert(updates_.end(), updates, updates + count);
    }
    Record(text + ")");
  }
  void OnTradingSessionStatus(const ecn::TradingSessionStatusMessage& status, metatrader::IMatchingEngine&) override {
    {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    }
    Record("OnTradingSessionStatus(" + Name(status.symbol) + "," + std::to_string(status.decimal_places) + ")");
  }
  void OnExecutionReport(const ecn::ExecutionReportMessage& report, metatrader::IMatchingEngine&) override {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    }
    Record("OnExecutionReport(" + Name(report.symbol) + "," + std::to_string(report.originator_order_id) + "," +
           std::to_string(static_cast<uint32_t>(report.result)) + ")");
  }
  void OnTradeRequest(const ecn::TradeRequestMessage& request, metatrader::IMatchingEngine& engine) override {
    // The event is recorded before the acknowledgement is sent, so waiting for it does not prove
    // that the acknowledgement has gone out.
    Record("OnTradeRequest(" + Name(request.symbol) + "," + std::to_string(request.request_id) + ")");
    if (acknowledge_trade_requests_) {
      auto ack = std::make_unique<ecn::TradeRequestAckMessage>();
      // A request with more fills than the acknowledgement holds makes this false, and nothing is
      // sent.
      if (ecn::MakeTradeRequestAck(request, *ack)) engine.SendTradeRequestAck(*ack);
    }
  }

  void SubscribeOnConnect(bool subscribe) { subscribe_on_connect_ = subscribe; }
  void AcknowledgeTradeRequests(bool acknowledge) { acknowledge_trade_requests_ = acknowledge; }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    // rfind with position 0 tests whether the text starts with the prefix. "OnMatchingEngine"
    // counts connected, disconnected and removed events together; a longer prefix narrows it.
    for (const std::string& event : events_) count += event.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
  bool WaitForCount(const std::string& prefix, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so events that came earlier count as well:
    // `count` is a total since the start or the last Clear(), not a number of new events. Calling
    // Count() here would lock mutex_ a second time. The result is false on timeout.
    return changed_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const std::string& event : events_) seen += event.rfind(prefix, 0) == 0 ? 1 : 0;
      return seen >= count;
    });
  }
  // Waits until a market-data record of the book order `order_id` has arrived.
  bool WaitForUpdateOf(uint64_t order_id, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Updates are stored without a notification of their own; the Record() call that follows them
    // wakes this wait. A record that arrived earlier also satisfies it, so the caller needs an id
    // it has not used before.
    return changed_.wait_for(lock, timeout, [&] {
      for (const ecn::MarketDataUpdate& update : updates_) {
        if (update.order_id == order_id) return true;
      }
      return false;
    });
  }
  std::vector<ecn::ExecutionReportMessage> Reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<ecn::MarketDataUpdate> Updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  std::vector<ecn::TradingSessionStatusMessage> Statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    reports_.clear();
    updates_.clear();
    statuses_.clear();
  }

 private:
  static std::string Name(const ecn::Symbol& symbol) {
    // The length is bounded because a name that fills the whole field may have no terminating
    // zero.
    return std::string(symbol.GetName(), ::strnlen(symbol.GetName(), ecn::Symbol::kSize));
  }
  // Notifies under the lock, so that the destructor's lock orders every event before it.
  void Record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // Waiting threads may look for different events, so all of them are woken to check their own
    // condition.
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<ecn::ExecutionReportMessage> reports_;
  std::vector<ecn::MarketDataUpdate> updates_;
  std::vector<ecn::TradingSessionStatusMessage> statuses_;
  // Atomic because the test sets these flags while engine callbacks read them without holding
  // mutex_. Clear() leaves them as they are.
  std::atomic<bool> subscribe_on_connect_{false};
  std::atomic<bool> acknowledge_trade_requests_{false};
};

}  // namespace oxel::engines_testing
