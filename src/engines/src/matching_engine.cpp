#include "oxel/engines/matching_engine.h"

#include <atomic>
#include <condition_variable>
#include <vector>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "matching_engine_callbacks.h"
#include "oxel/core/logger.h"
#include "oxel/core/time.h"
#include "oxel/engines/publish_port_gate.h"
#include "oxel/transport/path_stages.h"
#include "oxel/transport/transport_client_factory.h"

// A check line whose condition text is not an expression of the line it stands on.
#define OXEL_LOG_CHECK_FAILED_TEXT(text) \
  ::oxel::log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, text)

namespace oxel::metatrader {
namespace {

using State = MatchingEngineState;

// How long an engine that logged the gateway out has to close the link after the answer.
constexpr int64_t kLogoutLingerMs = 1000;

// Destroys released links on a thread of its own. A link waits for its own events when it is destroyed,
// and its last holder may let go inside one of them (a send or a logout answered on the I/O thread
// while Stop releases the link elsewhere, or an engine released during its own event).
//
// It is never destroyed: a link may still be let go of while the process exits (an engine that an
// I/O thread or another static still holds), and a reaper destroyed among the statics would then be
// used after its end. Its thread waits for work until the process ends.
class LinkReaper {
 public:
  static LinkReaper& Instance() {
    static LinkReaper* const reaper = new LinkReaper;
    return *reaper;
  }

  void Release(std::shared_ptr<transport::ITransportClient> link) {
    std::lock_guard lock(mutex_);
    links_.push_back(std::move(link));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    changed_.notify_one();
  }

  ~LinkReaper() = delete;

 private:
  LinkReaper() = default;

  [[noreturn]] void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !links_.empty(); });
      std::vector<std::shared_ptr<transport::ITransportClient>> links;
      links.swap(links_);
      lock.unlock();
      links.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<transport::ITransportClient>> links_;
  std::thread thread_;
};

// The engine's own reference to its link: when the last copy goes on a thread inside a link event,
// the link is handed to the reaper; anywhere else it is destroyed at once.
std::shared_ptr<transport::ITransportClient> GuardLink(std::shared_ptr<transport::ITransportClient> link) {
  if (!link) return nullptr;
  transport::ITransportClient* const raw = link.get();
  return std::shared_ptr<transport::ITransportClient>(raw, [link = std::move(link)](transport::ITransportClient*) mutable {
    if (engine_callbacks::IsInsideLinkEvent()) {
      LinkReaper::Instance().Release(std::move(link));
    } else {
      link.reset();
    }
  });
}

// One outbound message: the header and its record, built whole with every unset byte zero.
template <typename Record>
struct OutboundMessage {
  ecn::EcnMessageHeader header;
  Record record;
};

class MatchingEngine final : public IMatchingEngine {
 public:
  MatchingEngine(const std::shared_ptr<ecn::ITransportClientFactory>& factory,
                 const sockets::ClientSocketOptions& options, uint32_t priority, uint64_t target_id,
                 uint64_t sender_id, uint64_t stream_id, std::shared_ptr<PublishPortGate> publish_port,
                 bool allow_plain_session)
      : target_id_(target_id),
        sender_id_(sender_id),
        stream_id_(stream_id),
        options_(options),
        priority_(priority),
        publish_port_(std::move(publish_port)) {
    if (factory) {
      transport_ = GuardLink(factory->Create(options.GetServiceId(), options.GetRemoteHost(),
                                             std::to_string(options.GetRemotePort()),
                                             sockets::ClientSessionPolicy{.plain_session_allowed = allow_plain_session}));
    }
    if (OXEL_CHECK_FAILED(!transport_)) return;
    valid_ = true;
  }


  bool IsValid() const override { return valid_; }
  uint32_t GetPriority() const override { return priority_; }
  sockets::ClientSocketOptions GetTransportOptions() const override { return options_; }
  std::shared_ptr<transport::ITransportClient> GetTransport() const override {
    std::lock_guard lock(transport_mutex_);
    return transport_;
  }

  void OnConnected() override {
    OXEL_LOG_WARNING("connected to matching engine at %s:%u", options_.GetRemoteHost().c_str(),
                     options_.GetRemotePort());
    if (released_.load()) return;
    if (state_.exchange(State::kConnected) != State::kDisconnected) {
      OXEL_LOG_CHECK_FAILED_TEXT("state_.exchange(State::kConnected) != State::kDisconnected");
      return;
    }
    ClearSubscriptions();
    if (const auto port = EnterPublishPort(publish_port_)) port->OnMatchingEngineConnected(*this);
  }

  void OnDisconnected() override {
    OXEL_LOG_WARNING("disconnected from matching engine at %s:%u", options_.GetRemoteHost().c_str(),
                     options_.GetRemotePort());
    if (released_.load()) return;
    for (State state = state_.load();;) {
      // The gateway's own logout exchange ends here and stays finished: Stop releases the link.
      if (stop_requested_.load()) {
        if (state == State::kLogoutReceived) {
          if (state_.compare_exchange_weak(state, State::kStopped)) return;
          continue;
        }
        if (state == State::kStopped) return;
      }
      // A session the engine ended is over with its connection like any other: the link reconnects
      // and the reconnection logs on afresh.
      if (state_.compare_exchange_weak(state, State::kDisconnected)) break;
    }
    close_due_.store(0);
    ClearSubscriptions();
    if (const auto port = EnterPublishPort(publish_port_)) port->OnMatchingEngineDisconnected(*this);
  }

  void OnLogoutMessage() override {
    for (State state = state_.load();;) {
      switch (state) {
        case State::kLogoutSent:
          if (!state_.compare_exchange_weak(state, State::kLogoutReceived)) continue;
          if (const auto transport = GetTransport()) transport->Disconnect();
          return;
        case State::kConnected:
        case State::kLoggedOn:
          if (!state_.compare_exchange_weak(state, State::kLogoutReceived)) continue;
          log::Log(log::Severity::kWarning,
                   "matching engine at %s:%u logged the gateway out - logging on again after the reconnection",
                   options_.GetRemoteHost().c_str(), options_.GetRemotePort());
          AnswerLogoutIfIdle();
          return;
        case State::kLogoutPending:
        case State::kStopped:
          return;
        case State::kDisconnected:
        case State::kLogoutReceived:
          OXEL_LOG_CHECK_FAILED_TEXT(
              "expected_state == State::kLogoutReceived || expected_state == State::kDisconnected");
          return;
      }
      return;
    }
  }

  bool Stop() override {
    stop_requested_.store(true);
    for (State state = state_.load();;) {
      switch (state) {
        case State::kLoggedOn:
        case State::kConnected:
          if (!state_.compare_exchange_weak(state, State::kLogoutPending)) continue;
          SendLogoutIfIdle();
          return false;
        case State::kLogoutReceived:
          if (!state_.compare_exchange_weak(state, State::kStopped)) continue;
          SendLogout();
          DropTransport();
          return true;
        case State::kDisconnected:
        case State::kStopped:
          DropTransport();
          return true;
        case State::kLogoutPending:
          // Stop is called on every timer step of a removed engine: the logout that waited for the
          // pending executions goes out on the first step after the last one ended.
          SendLogoutIfIdle();
          return false;
        case State::kLogoutSent:
          return false;
      }
      return false;
    }
  }

  bool IsStopped() const override {
    const State state = state_.load();
    return state == State::kDisconnected || state == State::kStopped;
  }

  void OnTimer() override {
    CloseLinkLeftOpen();
    if (pending_execution_count_.load() != 0) return;
    SendLogoutIfIdle();
    AnswerLogoutIfIdle();
  }

  bool IsLoggedOn() const override { return state_.load() == State::kLoggedOn; }
  uint64_t GetStreamId() const override { return stream_id_; }
  uint64_t GetSenderId() const override { return sender_id_; }
  uint64_t GetTargetId() const override { return target_id_; }

  std::set<ecn::Symbol> GetSymbols() const override {
    std::lock_guard lock(symbols_mutex_);
    return symbols_;
  }
  void AddSymbol(const ecn::Symbol& symbol) override {
    std::lock_guard lock(symbols_mutex_);
    if (!symbols_.insert(symbol).second) OXEL_LOG_ERROR("symbol '%.16s' already exists", symbol.GetName());
  }
  void RemoveSymbol(const ecn::Symbol& symbol) override {
    std::lock_guard lock(symbols_mutex_);
    if (symbols_.erase(symbol) == 0) OXEL_LOG_ERROR("symbol '%.16s' does not exist", symbol.GetName());
  }

  void SendSubscriptionRequest(const ecn::Symbol& symbol, uint64_t stream_id, uint64_t virtual_liquidity_pool,
                               ecn::SubscriptionRequestAction action) override {
    if (state_.load() != State::kLoggedOn) return;
    bool changed = false;
    {
      std::lock_guard lock(subscribed_mutex_);
      if (action == ecn::SubscriptionRequestAction::kSubscribe) {
        changed = subscribed_symbols_.insert(symbol).second;
      } else if (!OXEL_CHECK_FAILED(action != ecn::SubscriptionRequestAction::kUnsubscribe)) {
        changed = subscribed_symbols_.erase(symbol) == 1;
      }
    }
    if (!changed) return;
    ecn::SubscriptionRequestMessage message{};
    message.symbol = symbol;
    message.stream_id = stream_id;
    message.action = action;
    message.virtual_liquidity_pool = virtual_liquidity_pool;
    SendRecord(message);
  }

  void Logon() override {
    State expected = State::kConnected;
    if (!state_.compare_exchange_strong(expected, State::kLoggedOn)) return;
    ecn::LogonMessage message{};
    message.opaque_7 = 7;
    message.stream_id = stream_id_;
    SendRecord(message);
  }

  bool SendOrder(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity, const ecn::Symbol& symbol,
                 const ecn::Price& price, uint64_t originator_order_id, ecn::OrderSide side, uint64_t stream_id,
                 int64_t mt_login, ecn::ExpirationType expiration_type, uint64_t expiration_milliseconds,
                 const int64_t* api_data, size_t api_data_size, uint64_t virtual_liquidity_pool,
                 const OrderReference& reference) override {
    ecn::AddOrderMessage add_order_message{};
    if (OXEL_CHECK_FAILED(mt_login <= 0)) return false;
    if (api_data != nullptr && OXEL_CHECK_FAILED(api_data_size != sizeof(add_order_message.api_data))) return false;
    if (state_.load() != State::kLoggedOn) return false;

    const bool limit = price.GetTicks() != 0;
    add_order_message.originator_order_id = originator_order_id;
    add_order_message.client_id = mt_login;
    add_order_message.limit_price = limit ? price.GetTicks() : 0;
    add_order_message.total_quantity = total_quantity;
    add_order_message.abook_quantity = abook_quantity;
    add_order_message.min_quantity = min_quantity;
    add_order_message.visible_quantity = limit ? total_quantity : 0;
    add_order_message.symbol = symbol;
    add_order_message.stream_id = stream_id;
    add_order_message.expiration_milliseconds = expiration_milliseconds;
    add_order_message.side = side;
    add_order_message.expiration_type = expiration_type;
    add_order_message.order_type = limit ? ecn::OrderType::kLimit : ecn::OrderType::kMarket;
    add_order_message.opaque_1 = 1;
    const bool own_reference = reference.sender_id == 0 || reference.order_id == 0;
    add_order_message.reference_sender_id = own_reference ? sender_id_ : reference.sender_id;
    add_order_message.reference_order_id = own_reference ? originator_order_id : reference.order_id;
    add_order_message.virtual_liquidity_pool = virtual_liquidity_pool;
    if (api_data != nullptr) std::memcpy(add_order_message.api_data, api_data, sizeof(add_order_message.api_data));
    MarkPathStage(PathStage::kOrderToTransport);
    const bool sent = SendRecord(add_order_message);
    MarkPathStage(PathStage::kOrderSent);
    return sent;
  }

  // A cancel still goes out while the logout waits for the pending executions: an order withdrawn from
  // a removed engine holds that logout until the engine answers its cancel.
  bool CancelOrder(const ecn::CancelOrderMessage& message) override {
    const State state = state_.load();
    if (state != State::kLoggedOn && state != State::kLogoutPending) return false;
    ecn::CancelOrderMessage record = message;
    record.stream_id = stream_id_;
    return SendRecord(record);
  }

  bool UpdateOrder(const ecn::UpdateOrderMessage& message) override {
    if (state_.load() != State::kLoggedOn) return false;
    ecn::UpdateOrderMessage record = message;
    record.stream_id = stream_id_;
    return SendRecord(record);
  }

  bool SendTradeRequestAck(const ecn::TradeRequestAckMessage& message) override {
    if (state_.load() != State::kLoggedOn) return false;
    return SendRecord(message);
  }

  uint64_t GetPendingExecutionCount() const override { return pending_execution_count_.load(); }
  void StartPendingExecution() override { ++pending_execution_count_; }
  void StopPendingExecution() override {
    for (uint64_t count = pending_execution_count_.load();;) {
      if (count == 0) {
        OXEL_LOG_CHECK_FAILED_TEXT("!pending_execution_count_--");
        return;
      }
      if (pending_execution_count_.compare_exchange_weak(count, count - 1)) return;
    }
  }

  State GetState() const override { return state_.load(); }

 private:
  ecn::EcnMessageHeader MakeHeader(ecn::EcnMessageType type, uint32_t count) const {
    ecn::EcnMessageHeader header{};
    header.sender_id = sender_id_;
    header.target_id = target_id_;
    header.type = static_cast<uint32_t>(type);
    header.count = count;
    header.api_version = ecn::kApiVersion;
    return header;
  }

  // The transport is taken under its lock and used outside it: Stop may release it meanwhile, and the
  // send then still goes through the reference taken here.
  bool Send(const void* data, size_t size) {
    const std::shared_ptr<transport::ITransportClient> transport = GetTransport();
    if (!transport) return false;
    return transport->Send(data, size, false);
  }

  template <typename Record>
  bool SendRecord(const Record& record) {
    OutboundMessage<Record> message;
    message.header = MakeHeader(ecn::kMessageTypeOf<Record>, 1);
    message.record = record;
    static_assert(sizeof(message) == sizeof(ecn::EcnMessageHeader) + sizeof(Record));
    return Send(&message, sizeof(message));
  }

  bool SendLogout() {
    const ecn::EcnMessageHeader header = MakeHeader(ecn::EcnMessageType::kLogout, 0);
    return Send(&header, sizeof(header));
  }

  // kLogoutPending becomes kLogoutSent with the logout once no pending execution remains.
  void SendLogoutIfIdle() {
    if (pending_execution_count_.load() != 0) return;
    State expected = State::kLogoutPending;
    if (state_.compare_exchange_strong(expected, State::kLogoutSent)) SendLogout();
  }

  // The engine's logout is answered, and the exchange finished, once no pending execution remains.
  // The engine closes the link then; one that leaves it open has it closed by the timer a while later
  // (a close at once could drop the answer still queued), since a link without a session is of no
  // use and its reconnection logs on again.
  void AnswerLogoutIfIdle() {
    if (pending_execution_count_.load() != 0) return;
    State expected = State::kLogoutReceived;
    if (!state_.compare_exchange_strong(expected, State::kStopped)) return;
    SendLogout();
    if (!stop_requested_.load()) close_due_.store(core::NowTicks() + kLogoutLingerMs * core::kTicksPerMillisecond);
  }

  // Closes the link of an answered engine logout that the engine left open.
  void CloseLinkLeftOpen() {
    int64_t due = close_due_.load();
    if (due == 0 || core::NowTicks() < due) return;
    if (!close_due_.compare_exchange_strong(due, 0)) return;
    if (state_.load() != State::kStopped || stop_requested_.load()) return;
    if (const auto transport = GetTransport()) transport->Reconnect();
  }

  void ClearSubscriptions() {
    std::lock_guard lock(subscribed_mutex_);
    subscribed_symbols_.clear();
  }

  std::shared_ptr<transport::ITransportClient> ReleaseTransport() {
    released_.store(true);
    std::lock_guard lock(transport_mutex_);
    return std::exchange(transport_, nullptr);
  }

  // Destroyed here, after the lock is left: the transport reports its last close to the engine.
  void DropTransport() { ReleaseTransport().reset(); }

  const uint64_t target_id_;
  const uint64_t sender_id_;
  const uint64_t stream_id_;
  const sockets::ClientSocketOptions options_;
  const uint32_t priority_;
  // The port is called through its gate only: once the port's owner has closed it, this engine's
  // events no longer reach the port, however long the engine lives on.
  const std::shared_ptr<PublishPortGate> publish_port_;
  bool valid_ = false;

  mutable std::mutex transport_mutex_;
  std::shared_ptr<transport::ITransportClient> transport_;
  // Set once the transport was released: its last events no longer change the state.
  std::atomic<bool> released_{false};
  // Set by the first Stop: a logout exchange from then on ends the link for good.
  std::atomic<bool> stop_requested_{false};
  // When the link of an answered engine logout is closed if the engine has not closed it; 0: never.
  std::atomic<int64_t> close_due_{0};

  std::atomic<State> state_{State::kDisconnected};
  std::atomic<uint64_t> pending_execution_count_{0};

  mutable std::mutex symbols_mutex_;
  std::set<ecn::Symbol> symbols_;

  std::mutex subscribed_mutex_;
  std::set<ecn::Symbol> subscribed_symbols_;
};

}  // namespace

std::shared_ptr<IMatchingEngine> CreateMatchingEngine(const std::shared_ptr<ecn::ITransportClientFactory>& factory,
                                                      const sockets::ClientSocketOptions& options, uint32_t priority,
                                                      uint64_t target_id, uint64_t sender_id, uint64_t stream_id,
                                                      std::shared_ptr<PublishPortGate> publish_port,
                                                      bool allow_plain_session) {
  auto matching_engine = std::make_shared<MatchingEngine>(factory, options, priority, target_id, sender_id, stream_id,
                                                          std::move(publish_port), allow_plain_session);
  if (OXEL_CHECK_FAILED(!matching_engine->IsValid())) return nullptr;
  return matching_engine;
}

}  // namespace oxel::metatrader
