#pragma once

// The gateway's session with one matching engine: the transport link, the logon and logout exchange
// of the binary protocol, the symbols the engine serves and those subscribed on the current
// connection, the count of pending executions that still expect answers, and every outbound message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "oxel/ecn_model/price.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/transport/client_socket_options.h"
#include "oxel/transport/transport_client.h"

namespace oxel::ecn {
class ITransportClientFactory;
}  // namespace oxel::ecn

namespace oxel::metatrader {

class PublishPortGate;

// The link state of an engine session.
enum class MatchingEngineState : int32_t {
  kDisconnected = 0,    // no transport connection
  kConnected = 1,       // the handshake completed; not logged on
  kLoggedOn = 2,        // logon sent: orders, subscriptions and acknowledgements may be sent
  kLogoutPending = 3,   // Stop was asked; the logout waits until no pending execution remains
  kLogoutSent = 4,      // the gateway sent its logout and waits for the engine's
  kLogoutReceived = 5,  // the engine sent a logout; answered once no pending execution remains
  kStopped = 6,         // the logout exchange is complete
};

// The text of a state ("kLoggedOn", ...), "<invalid state>" for other values.
const char* ToString(MatchingEngineState state);

// The pair an add order refers to: a caller's pair is used only when both halves are non-zero,
// otherwise the order refers to itself (the gateway's sender id and the order's originator id).
struct OrderReference {
  uint64_t sender_id = 0;
  uint64_t order_id = 0;
};

// Thread safety: every operation may be called from any thread. The transport's threads deliver the
// connection events and the engine's logout; workers send orders, subscriptions and acknowledgements,
// and call Stop; the collection changes the served symbols under its own lock. A send never touches a
// transport that Stop has released: it sends through its own reference or not at all.
//
// Engines are held by shared ownership (CreateMatchingEngine); a holder of a plain reference that must
// keep the engine beyond a call takes shared_from_this().
class IMatchingEngine : public std::enable_shared_from_this<IMatchingEngine> {
 public:
  using State = MatchingEngineState;

  virtual ~IMatchingEngine() = default;

  // The transport link was made at construction.
  virtual bool IsValid() const = 0;
  // Lower values are preferred when a symbol picks its engine.
  virtual uint32_t GetPriority() const = 0;
  // The configured transport options, for comparison with a changed configuration.
  virtual sockets::ClientSocketOptions GetTransportOptions() const = 0;
  // Empty once Stop has released it.
  virtual std::shared_ptr<transport::ITransportClient> GetTransport() const = 0;

  // The transport's handshake completed.
  virtual void OnConnected() = 0;
  // The transport's connection closed.
  virtual void OnDisconnected() = 0;
  // The engine sent a logout.
  virtual void OnLogoutMessage() = 0;
  // Begins or completes the logout; true once the link is finished and the transport released. Called
  // on every timer step of a removed engine until it returns true.
  virtual bool Stop() = 0;
  // State kDisconnected or kStopped.
  virtual bool IsStopped() const = 0;
  // Sends a logout that was waiting for the pending executions to end.
  virtual void OnTimer() = 0;
  virtual bool IsLoggedOn() const = 0;

  virtual uint64_t GetStreamId() const = 0;
  virtual uint64_t GetSenderId() const = 0;
  virtual uint64_t GetTargetId() const = 0;

  // The symbols the engine serves (changed only by the engine collection).
  virtual std::set<ecn::Symbol> GetSymbols() const = 0;
  virtual void AddSymbol(const ecn::Symbol& symbol) = 0;
  virtual void RemoveSymbol(const ecn::Symbol& symbol) = 0;

  // Subscribes or unsubscribes a price stream's symbol, with the stream's id and virtual liquidity
  // pool. Sent only while logged on, and only when the subscribed set changes: a symbol is subscribed
  // at most once per connection.
  virtual void SendSubscriptionRequest(const ecn::Symbol& symbol, uint64_t stream_id, uint64_t virtual_liquidity_pool,
                                       ecn::SubscriptionRequestAction action) = 0;
  // Sends the logon when the state moves from kConnected to kLoggedOn; nothing otherwise.
  virtual void Logon() = 0;

  // Sends an add order. `price` without ticks makes a market order, any other a limit order.
  // `api_data` is null or points to `api_data_size` bytes, which must be 64. Refused (false) for an
  // `mt_login` not above 0, another API-data size, or a session not logged on; otherwise what the
  // transport's Send returns.
  virtual bool SendOrder(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                         const ecn::Symbol& symbol, const ecn::Price& price, uint64_t originator_order_id,
                         ecn::OrderSide side, uint64_t stream_id, int64_t mt_login, ecn::ExpirationType expiration_type,
                         uint64_t expiration_milliseconds, const int64_t* api_data, size_t api_data_size,
                         uint64_t virtual_liquidity_pool, const OrderReference& reference) = 0;
  // Send the caller's record with the engine's stream id written in; only while logged on.
  virtual bool CancelOrder(const ecn::CancelOrderMessage& message) = 0;
  virtual bool UpdateOrder(const ecn::UpdateOrderMessage& message) = 0;
  // Sends the caller's acknowledgement as it is; only while logged on.
  virtual bool SendTradeRequestAck(const ecn::TradeRequestAckMessage& message) = 0;

  virtual uint64_t GetPendingExecutionCount() const = 0;
  // Order execution starts (stops) waiting for an answer of this engine.
  virtual void StartPendingExecution() = 0;
  virtual void StopPendingExecution() = 0;

  virtual State GetState() const = 0;
};

// A new engine session with its own transport client from `factory`, not yet connected (the
// collection installs the inbound handler and connects). Empty (logged) when no transport client
// could be made. The engine tells the port of its connection events through `publish_port` (none
// when null). `allow_plain_session` lets the engine ask for an unencrypted session.
std::shared_ptr<IMatchingEngine> CreateMatchingEngine(const std::shared_ptr<ecn::ITransportClientFactory>& factory,
                                                      const sockets::ClientSocketOptions& options, uint32_t priority,
                                                      uint64_t target_id, uint64_t sender_id, uint64_t stream_id,
                                                      std::shared_ptr<PublishPortGate> publish_port,
                                                      bool allow_plain_session = false);

}  // namespace oxel::metatrader
