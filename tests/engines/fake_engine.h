/*
 * Stands in for an engine session in tests of code that picks among engines or subscribes through
 * them. It runs no state machine: the test writes the public fields, the getters read them back,
 * and the calls of interest leave a count or a record behind. Most other overrides do nothing or
 * return a fixed value, so nothing changes state unless the test does it.
 */
#pragma once

// An engine session without a link: the test sets whether it is logged on, its priority and its
// pending executions, and reads the subscriptions and stops it was asked for. One thread only.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oxel/engines/matching_engine.h"

namespace oxel::engines_testing {

class FakeEngine final : public metatrader::IMatchingEngine {
 public:
  explicit FakeEngine(uint32_t priority, uint64_t stream_id = 1) : priority_(priority), stream_id_(stream_id) {}

  bool IsValid() const override { return true; }
  uint32_t GetPriority() const override { return priority_; }
  sockets::ClientSocketOptions GetTransportOptions() const override { return {}; }
  std::shared_ptr<transport::ITransportClient> GetTransport() const override { return nullptr; }
  void OnConnected() override {}
  void OnDisconnected() override {}
  void OnLogoutMessage() override {}
  bool Stop() override {
    // Counts the call and returns what the test chose; logged_on stays as it was, so GetState and
    // IsLoggedOn do not react to a stop.
    ++stop_calls;
    return stop_result;
  }
  bool IsStopped() const override { return false; }
  void OnTimer() override {}
  bool IsLoggedOn() const override { return logged_on; }
  uint64_t GetStreamId() const override { return stream_id_; }
  uint64_t GetSenderId() const override { return 1; }
  // The target id is the priority, so fakes that must differ by target id need different
  // priorities.
  uint64_t GetTargetId() const override { return priority_; }
  std::set<ecn::Symbol> GetSymbols() const override { return {}; }
  void AddSymbol(const ecn::Symbol&) override {}
  void RemoveSymbol(const ecn::Symbol&) override {}
  void SendSubscriptionRequest(const ecn::Symbol& symbol, uint64_t, uint64_t,
                               ecn::SubscriptionRequestAction action) override {
    // Recorded as sign and name in call order, for example "+EURUSD" and then "-EURUSD"; an action
    // other than kSubscribe is recorded as "-".
    subscriptions.push_back(std::string(action == ecn::SubscriptionRequestAction::kSubscribe ? "+" : "-") +
                            symbol.GetName());
  }
  void Logon() override {}
  bool SendOrder(uint64_t, uint64_t, uint64_t, const ecn::Symbol&, const ecn::Price& price, uint64_t, ecn::OrderSide,
                 uint64_t, int64_t, ecn::ExpirationType, uint64_t, const int64_t*, size_t, uint64_t,
                 const metatrader::OrderReference&) override {
    // A price is kept just for an order reported as sent, so a refused order leaves no trace in
    // sent_prices.
    if (sends_orders) sent_prices.push_back(price);
    return sends_orders;
  }
  bool CancelOrder(const ecn::CancelOrderMessage&) override { return false; }
  bool UpdateOrder(const ecn::UpdateOrderMessage&) override { return false; }
  bool SendTradeRequestAck(const ecn::TradeRequestAckMessage&) override { return false; }
  uint64_t GetPendingExecutionCount() const override { return pending_executions; }
  void StartPendingExecution() override { ++pending_executions; }
  void StopPendingExecution() override { --pending_executions; }
  State GetState() const override { return logged_on ? State::kLoggedOn : State::kDisconnected; }

  bool logged_on = false;
  bool stop_result = false;
  int stop_calls = 0;
  uint64_t pending_executions = 0;
  std::vector<std::string> subscriptions;
  // Whether SendOrder sends, and the engine price of every order it sent.
  bool sends_orders = false;
  std::vector<ecn::Price> sent_prices;

 private:
  uint32_t priority_;
  uint64_t stream_id_;
};

}  // namespace oxel::engines_testing
