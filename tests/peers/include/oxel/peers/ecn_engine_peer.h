#pragma once

// The matching engine's side of the binary order protocol, for tests and demos, on top of the engine
// loopback server (which runs the transport half): it answers logons and subscriptions (the symbol's
// trading-session status first, then a snapshot of its book), answers add, update and cancel orders
// by a policy per login or symbol, sends trade requests, market-data updates and logouts when asked,
// answers a logout, and sends malformed messages on purpose.
//
// Every record is written and read by the byte offsets of the protocol's tables, apart from the
// gateway's own record types, so that a layout fault of the gateway cannot hide behind the same fault
// here.
//
// Thread safety: every public operation may be called from any thread. Answers run on the server's
// thread; late answers with a delay on a thread of the peer's own.

#include <chrono>
#include <condition_variable>
#include <unordered_map>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oxel/peers/engine_loopback_server.h"

namespace oxel::peers {

// The protocol's numbers as the peer writes them.
namespace ecn_wire {
inline constexpr size_t kHeaderSize = 128;
inline constexpr uint32_t kApiVersion = 200;
enum Type : uint32_t {
  kAddOrder = 1,
  kUpdateOrder = 2,
  kCancelOrder = 3,
  kTradeRequest = 5,
  kTradeRequestAck = 6,
  kExecutionReport = 7,
  kMarketData = 8,
  kLogon = 9,
  kLogout = 10,
  kSubscription = 11,
  kTradingSessionStatus = 13,
};
inline constexpr size_t kAddOrderSize = 224;
inline constexpr size_t kUpdateOrderSize = 224;
inline constexpr size_t kCancelOrderSize = 160;
inline constexpr size_t kTradeRequestSize = 5776;
inline constexpr size_t kTradeRequestFillSize = 176;
inline constexpr size_t kTradeRequestAckSize = 11424;
inline constexpr size_t kExecutionReportSize = 224;
inline constexpr size_t kMarketDataSize = 176;
inline constexpr size_t kLogonSize = 1024;
inline constexpr size_t kSubscriptionSize = 128;
inline constexpr size_t kTradingSessionStatusSize = 128;
// Results of an execution report.
enum Result : uint32_t {
  kNew = 0,
  kRejected = 1,
  kFilled = 2,
  kPartiallyFilled = 3,
  kUpdated = 4,
  kUpdateRejected = 5,
  kCancelled = 6,
  kCancelRejected = 7,
  kExpired = 9,
};

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
void PutU64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value);
void PutText(std::vector<uint8_t>& bytes, size_t offset, std::string_view text, size_t width);
uint32_t GetU32(const std::vector<uint8_t>& bytes, size_t offset);
uint64_t GetU64(const std::vector<uint8_t>& bytes, size_t offset);
// The text of a zero-filled field of `width` bytes (all of it when no zero ends it).
std::string GetText(const std::vector<uint8_t>& bytes, size_t offset, size_t width);
// A message: header {sender, target, type, count, version} and `record_size` zero bytes per record.
std::vector<uint8_t> Message(uint32_t type, uint32_t count, size_t record_size, uint64_t sender_id = 0,
                             uint64_t target_id = 0, uint32_t api_version = kApiVersion);
}  // namespace ecn_wire

// How the peer answers an order.
enum class OrderAnswer {
  kRestAsNew,    // "New"
  kFill,         // "Filled", the whole quantity
  kPartialFill,  // "Partially Filled", half the quantity
  kPartialThenFill,  // "Partially Filled", half the quantity, then "Filled", the rest (updates and
                     // cancels as under kByOrderType)
  kReject,       // "Rejected" ("Update Rejected", "Cancel Rejected")
  kExpire,       // "Expired"
  kSilent,       // no answer
  kLate,         // the fill, after late_delay or when released
  kTwice,        // the fill, twice
  kNewThenFill,  // "New", then "Filled", the whole quantity (updates and cancels as under kRestAsNew)
  kByOrderType,  // as an exchange would: market and immediate-or-cancel orders fill, other limit
                 // orders rest ("New"); updates and cancels succeed
};
// "new", "fill", "partial", "split" (partial, then the rest), "reject", "expire", "silent", "late",
// "twice", "new-fill" ("New", then the fill), "auto" (by order type).
std::optional<OrderAnswer> ParseOrderAnswer(std::string_view text);

enum class MalformedMessage {
  kShortHeader,         // 100 bytes
  kWrongVersion,        // an execution report of version 199
  kUnknownType,         // type 4
  kLengthMismatch,      // two execution reports one byte short
  kUnterminatedSymbol,  // an execution report whose symbol fills all 16 bytes
};
std::optional<MalformedMessage> ParseMalformedMessage(std::string_view text);

struct EcnSymbolScript {
  uint32_t decimal_places = 5;
  int64_t bid = 110000;  // ticks
  int64_t ask = 110002;
  uint64_t quantity = 100000000;  // 1e-8 units
};

struct EcnEnginePeerOptions {
  // The transport half; its on_data and on_close are the ECN peer's own.
  EngineLoopbackOptions transport;
  // Written as the sender id of the peer's messages (the gateway does not check it).
  uint64_t engine_id = 7001;
  // A logon is answered with a logout.
  bool refuse_logon = false;
  // After the gateway answered the peer's logout, the peer closes the connection.
  bool close_after_logout_answer = true;
  OrderAnswer default_answer = OrderAnswer::kRestAsNew;
  std::map<int64_t, OrderAnswer> answer_by_login;  // wins over the symbol's
  std::map<std::string, OrderAnswer> answer_by_symbol;
  // 0: late answers wait for ReleaseLateAnswers.
  std::chrono::milliseconds late_delay{0};
  // The symbols' books; other symbols get the defaults.
  std::map<std::string, EcnSymbolScript> symbols;
  // false: the orders, updates and cancellations received, the answers to them and what the peer is
  // asked to send are counted but not kept (Received, Sent), so that a long run's memory stays flat;
  // logons, logouts and subscriptions are kept either way.
  bool keep_traffic = true;
  // Called on the server's thread with the type of each message as it arrives, before it is recorded
  // or answered (a benchmark times the wire by it).
  std::function<void(uint32_t type)> on_received;
};

// The options of an engine the gateway logs on to: `key` signs the session keys (the gateway trusts
// its public half), the gateway's sender id in decimal is the login accepted with `password`, and few
// password hash rounds keep the logon quick.
EcnEnginePeerOptions GatewayEngineOptions(std::shared_ptr<PeerRsaKey> key, uint64_t sender_id, std::string password,
                                          uint64_t engine_id);

// One message the peer received, whole.
struct EcnReceived {
  uint64_t connection_id = 0;
  uint32_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> bytes;
  // The first record's bytes (empty for a header-only message).
  std::vector<uint8_t> Record() const;
};

class EcnEnginePeer {
 public:
  explicit EcnEnginePeer(EcnEnginePeerOptions options);
  ~EcnEnginePeer();
  EcnEnginePeer(const EcnEnginePeer&) = delete;
  EcnEnginePeer& operator=(const EcnEnginePeer&) = delete;

  EngineLoopbackServer& Server() { return *server_; }
  uint16_t Port() const { return server_->Port(); }
  std::string PortText() const { return server_->PortText(); }

  // Takes effect for the messages received from now on.
  void SetAnswer(OrderAnswer answer);
  void SetAnswerForLogin(int64_t login, OrderAnswer answer);
  void SetAnswerForSymbol(const std::string& symbol, OrderAnswer answer);
  void SetRefuseLogon(bool refuse);

  std::vector<EcnReceived> Received() const;
  std::vector<EcnReceived> Received(uint32_t type) const;
  size_t CountReceived(uint32_t type) const;
  // Messages the peer sent by itself, answers included, whole.
  std::vector<std::vector<uint8_t>> Sent() const;
  // Those of them of `type`.
  std::vector<std::vector<uint8_t>> Sent(uint32_t type) const;
  // Waits until at least `count` messages of `type` have arrived; false at the deadline.
  bool WaitForReceived(uint32_t type, size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `predicate` (evaluated without the peer's lock) holds; false at the deadline.
  bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

  // The last connection that logged on (0: none yet); whether it is still logged on.
  uint64_t LoggedOnConnection() const;
  // Connections that have closed.
  size_t ClosedConnections() const;

  // To the last logged-on connection; false when there is none or it is gone.
  bool SendTradeRequest(const std::string& symbol, uint64_t request_id, uint32_t fill_count, uint8_t seed = 1);
  bool SendLogout();
  // One real-time update of the symbol's book (a new best price on `side`, 0 bid, 1 ask).
  bool SendMarketDataUpdate(const std::string& symbol, uint32_t side, int64_t price, uint64_t quantity);
  bool SendMalformed(MalformedMessage kind);
  bool SendRaw(const std::vector<uint8_t>& message);
  // A report of the engine's own on an order it received (kSilent leaves every answer to the caller,
  // in any order): `result` with `quantity` and the price `price` (ticks; 0 none) for the order the
  // gateway named `originator_id`, on the last logged-on connection. False when the order is unknown or
  // no connection is logged on.
  bool SendReport(uint64_t originator_id, uint32_t result, uint64_t quantity, int64_t price);
  // The symbol's book moved: its one order a side (as the subscription's snapshot made them) now holds
  // `quantity` (1e-8 units) at `bid` and `ask` (ticks of the symbol's places), as one batch of
  // real-time updates on the stream the gateway subscribed to.
  bool SendBook(const std::string& symbol, int64_t bid, int64_t ask, uint64_t quantity);
  // Sends every late answer waiting; the number sent.
  size_t ReleaseLateAnswers();
  // Forgets the messages received and sent and the orders it knows (the counts by type stay), so
  // that a long run keeps what it needs only as long as it needs it. Only while no order rests.
  void ClearRecords();

 private:
  size_t CountReceivedLocked(uint32_t type) const;  // mutex_ held
  struct Order {
    std::string symbol;
    int64_t login = 0;
    uint64_t engine_order_id = 0;
    uint32_t side = 0;
    uint32_t expiration_type = 0;
    uint32_t order_type = 0;
    int64_t limit_price = 0;
  };
  struct Late {
    uint64_t connection_id;
    std::vector<uint8_t> message;
    std::chrono::steady_clock::time_point due;
  };

  void OnData(uint64_t connection_id, const std::vector<uint8_t>& payload, EngineReplies& replies);
  void OnClose(uint64_t connection_id);
  std::vector<std::vector<uint8_t>> AnswerOrder(uint64_t connection_id, uint32_t type,
                                                const std::vector<uint8_t>& record);
  std::vector<std::vector<uint8_t>> AnswerSubscription(const std::vector<uint8_t>& record);
  OrderAnswer AnswerFor(int64_t login, const std::string& symbol) const;
  std::vector<uint8_t> ExecutionReport(const Order& order, uint64_t originator_id, uint64_t quantity,
                                       uint64_t abook_quantity, uint32_t result, int64_t gateway_price);
  EcnSymbolScript Script(const std::string& symbol) const;
  std::vector<uint8_t> BookBatch(const std::string& symbol, uint64_t stream_id, int64_t bid, int64_t ask,
                                 uint64_t quantity, uint32_t action, uint32_t update_type) const;
  bool SendToLoggedOn(const std::vector<uint8_t>& message);
  void RunLate();

  EcnEnginePeerOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // The late answers' thread waits on a signal of its own: one raised on every message would wake it
  // for nothing at each order.
  std::condition_variable late_changed_;
  std::vector<EcnReceived> received_;
  std::unordered_map<uint32_t, size_t> received_counts_;  // of received_, by type
  std::vector<std::vector<uint8_t>> sent_;
  std::map<uint64_t, bool> logged_on_;           // connection -> logged on
  std::map<uint64_t, bool> peer_logout_sent_;    // connection -> the peer's logout is out
  uint64_t last_logged_on_ = 0;
  size_t closed_ = 0;
  std::map<uint64_t, Order> orders_;  // by originator order id
  std::map<std::string, uint64_t> streams_;  // the stream the gateway subscribed each symbol on
  uint64_t next_engine_order_id_ = 1;
  uint64_t next_execution_id_ = 1;
  std::vector<Late> late_;
  bool stopping_ = false;
  std::thread late_thread_;
  std::unique_ptr<EngineLoopbackServer> server_;
};

}  // namespace oxel::peers
