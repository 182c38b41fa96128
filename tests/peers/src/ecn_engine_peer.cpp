/*
 * Plays the engine side of an order protocol over a loopback transport, so that a gateway can be
 * run against scripted answers. Unless the transport echoes, it passes payloads to OnData, which
 * records them, builds answers with the ecn_wire helpers and returns them through EngineReplies.
 * The sending methods push messages unasked to the connection that logged on last, and return
 * false before a first logon. One mutex guards records, orders, streams and changeable answers;
 * changed_ wakes waiters. Late answers wait in late_ until RunLate, on its own thread, or
 * ReleaseLateAnswers sends them.
 */
#include "oxel/peers/ecn_engine_peer.h"

#include <chrono>
#include <cstring>

#include "oxel/core/thread.h"

namespace oxel::peers {
namespace ecn_wire {

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The
// field must already lie inside the buffer, since at() throws std::out_of_range instead of growing
// it.
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
void PutU64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
// Pads short text with zeros and cuts long text at width. Text of width characters or more leaves
// no terminating zero, which SendMalformed relies on for its symbol case.
void PutText(std::vector<uint8_t>& bytes, size_t offset, std::string_view text, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.at(offset + i) = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}
uint32_t GetU32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  // The cast comes before the shift because a uint8_t would otherwise be promoted to int, and a
  // byte of 0x80 or more shifted by 24 would run into the sign bit.
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes.at(offset + i)) << (8 * i);
  return value;
}
uint64_t GetU64(const std::vector<uint8_t>& bytes, size_t offset) {
  uint64_t value = 0;
  // Widening first is essential here: shifting a promoted 32-bit int by 32 or more is undefined.
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes.at(offset + i)) << (8 * i);
  return value;
}
std::string GetText(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
  std::string text;
  // Stops at the first zero or after width characters, so a field without a terminator still reads
  // correctly. The checked at() runs before the unchecked index on the same position.
  for (size_t i = 0; i < width && bytes.at(offset + i) != 0; ++i) text.push_back(static_cast<char>(bytes[offset + i]));
  return text;
}
// Builds a header followed by count zeroed records. Callers fill in the fields they need and leave
// the others zero, so an offset that is not written reads as 0 on the other side.
std::vector<uint8_t> Message(uint32_t type, uint32_t count, size_t record_size, uint64_t sender_id,
                             uint64_t target_id, uint32_t api_version) {
  std::vector<uint8_t> bytes(kHeaderSize + count * record_size, 0);
  PutU64(bytes, 0, sender_id);
  PutU64(bytes, 8, target_id);
  PutU32(bytes, 32, type);
  PutU32(bytes, 36, count);
  PutU32(bytes, 40, api_version);
  return bytes;
}

}  // namespace ecn_wire

namespace {

using namespace ecn_wire;

// Wall-clock time, for the timestamp inside reports. Deadlines in this class use steady_clock
// instead, so a clock adjustment does not move them.
int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Matches the whole text, case included; an unknown name gives nullopt, so the caller can tell a
// typo from a valid answer.
std::optional<OrderAnswer> ParseOrderAnswer(std::string_view text) {
  static const std::pair<std::string_view, OrderAnswer> kNames[] = {
      {"new", OrderAnswer::kRestAsNew}, {"fill", OrderAnswer::kFill},     {"partial", OrderAnswer::kPartialFill},
      {"split", OrderAnswer::kPartialThenFill},
      {"reject", OrderAnswer::kReject}, {"expire", OrderAnswer::kExpire}, {"silent", OrderAnswer::kSilent},
      {"late", OrderAnswer::kLate},     {"twice", OrderAnswer::kTwice},   {"auto", OrderAnswer::kByOrderType},
      {"new-fill", OrderAnswer::kNewThenFill},
  };
  for (const auto& [name, answer] : kNames) {
    if (name == text) return answer;
  }
  return std::nullopt;
}

std::optional<MalformedMessage> ParseMalformedMessage(std::string_view text) {
  static const std::pair<std::string_view, MalformedMessage> kNames[] = {
      {"short", MalformedMessage::kShortHeader},
      {"version", MalformedMessage::kWrongVersion},
      {"type", MalformedMessage::kUnknownType},
      {"length", MalformedMessage::kLengthMismatch},
      {"symbol", MalformedMessage::kUnterminatedSymbol},
  };
  for (const auto& [name, kind] : kNames) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

// Returns a copy of what follows the header, for all records together. A payload that is no longer
// than the header gives an empty vector, which also keeps the iterator arithmetic in range.
std::vector<uint8_t> EcnReceived::Record() const {
  if (bytes.size() <= kHeaderSize) return {};
  return std::vector<uint8_t>(bytes.begin() + kHeaderSize, bytes.end());
}

EcnEnginePeer::EcnEnginePeer(EcnEnginePeerOptions options) : options_(std::move(options)) {
  // Works on a copy, so the callbacks set below go to the server and options_.transport keeps what
  // the caller passed.
  EngineLoopbackOptions transport = options_.transport;
  // An echoing engine only runs the transport: the order protocol stays quiet.
  if (!transport.echo_data) {
    transport.on_data = [this](uint64_t id, const std::vector<uint8_t>& payload, EngineReplies& replies) {
      OnData(id, payload, replies);
    };
    // The order protocol keeps every message itself (Received), and ClearRecords drops it there.
    transport.keep_received_data = false;
  }
  transport.on_close = [this](uint64_t id) { OnClose(id); };
  server_ = std::make_unique<EngineLoopbackServer>(std::move(transport));
  late_thread_ = std::thread([this] { RunLate(); });
}

EcnEnginePeer::~EcnEnginePeer() {
  // The server stops first, while the mutex, maps and condition variables its callbacks use still
  // exist. The late thread also uses server_, so it has to be joined before the members are
  // destroyed.
  server_->Stop();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that RunLate cannot test the flag and then start its wait between
    // this write and the notification.
    stopping_ = true;
  }
  changed_.notify_all();
  late_changed_.notify_all();
  late_thread_.join();
}

// The setters share the mutex with OnData, so a change applies to orders handled after it. A
// report already held in late_ stays as it was built.
void EcnEnginePeer::SetAnswer(OrderAnswer answer) {
  std::lock_guard lock(mutex_);
  options_.default_answer = answer;
}
void EcnEnginePeer::SetAnswerForLogin(int64_t login, OrderAnswer answer) {
  std::lock_guard lock(mutex_);
  options_.answer_by_login[login] = answer;
}
void EcnEnginePeer::SetAnswerForSymbol(const std::string& symbol, OrderAnswer answer) {
  std::lock_guard lock(mutex_);
  options_.answer_by_symbol[symbol] = answer;
}
void EcnEnginePeer::SetRefuseLogon(bool refuse) {
  std::lock_guard lock(mutex_);
  options_.refuse_logon = refuse;
}

// Returns a copy, so the caller can walk it while the transport goes on adding messages.
std::vector<EcnReceived> EcnEnginePeer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
std::vector<EcnReceived> EcnEnginePeer::Received(uint32_t type) const {
  std::lock_guard lock(mutex_);
  std::vector<EcnReceived> result;
  for (const EcnReceived& message : received_) {
    if (message.type == type) result.push_back(message);
  }
  return result;
}
size_t EcnEnginePeer::CountReceived(uint32_t type) const {
  std::lock_guard lock(mutex_);
  return CountReceivedLocked(type);
}
// The caller must hold mutex_. The counts come from received_counts_ rather than received_, so
// they include order traffic that was not kept and survive ClearRecords.
size_t EcnEnginePeer::CountReceivedLocked(uint32_t type) const {
  const auto found = received_counts_.find(type);
  return found == received_counts_.end() ? 0 : found->second;
}
std::vector<std::vector<uint8_t>> EcnEnginePeer::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}
std::vector<std::vector<uint8_t>> EcnEnginePeer::Sent(uint32_t type) const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<uint8_t>> result;
  for (const std::vector<uint8_t>& message : sent_) {
    // The size test protects the read of the type field: a message cut shorter than a header can
    // be in sent_, and it matches no type.
    if (message.size() >= kHeaderSize && GetU32(message, 32) == type) result.push_back(message);
  }
  return result;
}
// Looks and waits under one lock, so that a message read between the look and the wait still wakes it.
bool EcnEnginePeer::WaitForReceived(uint32_t type, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return CountReceivedLocked(type) >= count; });
}
// The predicate runs without the lock, so it may call locking methods such as Received or Sent. A
// notification can therefore slip by between the check and the wait; the 5 ms limit on each wait
// bounds that delay. The predicate is tested at least once, even with a zero timeout.
bool EcnEnginePeer::WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}
// Gives the connection of the last accepted logon. Neither a logout nor a close resets it, and
// SendToLoggedOn reads 0 as no logon yet.
uint64_t EcnEnginePeer::LoggedOnConnection() const {
  std::lock_guard lock(mutex_);
  return last_logged_on_;
}
size_t EcnEnginePeer::ClosedConnections() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EcnEnginePeer::OnData(uint64_t connection_id, const std::vector<uint8_t>& payload, EngineReplies& replies) {
  // Called before the lock is taken, so the callback may use the locking methods of this class. At
  // this point the message is not yet counted or recorded.
  if (options_.on_received && payload.size() >= kHeaderSize) options_.on_received(GetU32(payload, 32));
  {
    std::lock_guard lock(mutex_);
    EcnReceived message;
    message.connection_id = connection_id;
    message.bytes = payload;
    if (payload.size() >= kHeaderSize) {
      message.type = GetU32(payload, 32);
      message.count = GetU32(payload, 36);
    }
    // Counted whether or not the message is kept, so WaitForReceived works in runs without kept
    // traffic. A payload shorter than a header is counted under the type EcnReceived starts with.
    ++received_counts_[message.type];
    const uint32_t type = message.type;
    const bool order_traffic = type == kAddOrder || type == kUpdateOrder || type == kCancelOrder;
    const bool keep = options_.keep_traffic || !order_traffic;
    // The record is copied out before the message is moved into received_, since the answers below
    // still need it.
    const std::vector<uint8_t> record = message.Record();
    if (keep) received_.push_back(std::move(message));
    switch (type) {
      case kLogon:
        // An accepted logon adds no reply here. A refused one is answered with a logout and leaves
        // last_logged_on_ alone, so later sends do not go to the refused connection on its
        // account.
        if (options_.refuse_logon) {
          replies.packets.push_back(Message(kLogout, 0, 0, options_.engine_id));
        } else {
          logged_on_[connection_id] = true;
          last_logged_on_ = connection_id;
        }
        break;
      case kLogout:
        logged_on_[connection_id] = false;
        // Tells the two directions of a logout apart: after SendLogout this message is the
        // gateway's answer, while without it the gateway began the exchange and is owed a logout
        // in return.
        if (peer_logout_sent_[connection_id]) {
          // The gateway answered the engine's logout: the exchange is over.
          replies.close = options_.close_after_logout_answer;
        } else {
          replies.packets.push_back(Message(kLogout, 0, 0, options_.engine_id));
        }
        break;
      case kSubscription:
        if (record.size() == kSubscriptionSize) replies.packets = AnswerSubscription(record);
        break;
      case kAddOrder:
      case kUpdateOrder:
      case kCancelOrder:
        replies.packets = AnswerOrder(connection_id, type, record);
        break;
      default:
        break;
    }
    if (keep) {
      // Recorded before changed_ is notified, so a waiter woken by this message already finds its
      // immediate answers in Sent. The transport may not have delivered them yet.
      for (const auto& packet : replies.packets) sent_.push_back(packet);
    }
  }
  changed_.notify_all();
}

void EcnEnginePeer::OnClose(uint64_t connection_id) {
  {
    std::lock_guard lock(mutex_);
    // Drops the per-connection state so that the maps do not grow with each reconnect. Orders and
    // streams are keyed by originator id and symbol, and outlive the connection.
    logged_on_.erase(connection_id);
    peer_logout_sent_.erase(connection_id);
    ++closed_;
  }
  changed_.notify_all();
}

// A symbol without a script gets a default EcnSymbolScript, so subscriptions and fills work for it
// too.
EcnSymbolScript EcnEnginePeer::Script(const std::string& symbol) const {
  const auto script = options_.symbols.find(symbol);
  return script == options_.symbols.end() ? EcnSymbolScript{} : script->second;
}

// Runs with mutex_ held by OnData. Answers a subscription with two messages in order: the status
// that gives the symbol's decimal places, then the opening book.
std::vector<std::vector<uint8_t>> EcnEnginePeer::AnswerSubscription(const std::vector<uint8_t>& record) {
  if (GetU32(record, 24) != 0) return {};  // an unsubscription needs no answer
  const std::string symbol = GetText(record, 0, 16);
  const uint64_t stream_id = GetU64(record, 16);
  const EcnSymbolScript script = Script(symbol);

  std::vector<uint8_t> status = Message(kTradingSessionStatus, 1, kTradingSessionStatusSize, options_.engine_id);
  PutText(status, kHeaderSize, symbol, 16);
  PutU32(status, kHeaderSize + 16, 2);  // ready
  PutU32(status, kHeaderSize + 20, script.decimal_places);

  // Remembered for SendBook and SendMarketDataUpdate, which must stamp their messages with the
  // gateway's own stream id. A new subscription to the same symbol replaces it.
  streams_[symbol] = stream_id;
  constexpr uint32_t kAdd = 0;
  constexpr uint32_t kSnapshot = 0;
  return {status, BookBatch(symbol, stream_id, script.bid, script.ask, script.quantity, kAdd, kSnapshot)};
}

std::vector<uint8_t> EcnEnginePeer::BookBatch(const std::string& symbol, uint64_t stream_id, int64_t bid, int64_t ask,
                                              uint64_t quantity, uint32_t action, uint32_t update_type) const {
  // The best bid and the best ask, one order each, one batch.
  std::vector<uint8_t> snapshot = Message(kMarketData, 2, kMarketDataSize, options_.engine_id);
  for (uint32_t side = 0; side < 2; ++side) {
    const size_t at = kHeaderSize + side * kMarketDataSize;
    PutText(snapshot, at, symbol, 16);
    PutU64(snapshot, at + 16, quantity);
    PutU64(snapshot, at + 24, quantity);  // A-book: a maker's order carries it
    PutU64(snapshot, at + 40, quantity);
    PutU64(snapshot, at + 48, static_cast<uint64_t>(side == 0 ? bid : ask));
    PutU64(snapshot, at + 64, options_.engine_id);
    // The bid gets id 1 and the ask id 2 in each batch. SendMarketDataUpdate uses the same rule,
    // so an update names the order the snapshot added.
    PutU64(snapshot, at + 72, side + 1);  // order id
    PutU64(snapshot, at + 80, stream_id);
    PutU32(snapshot, at + 88, side);
    PutU32(snapshot, at + 96, 1);    // order count
    PutU32(snapshot, at + 100, action);
    PutU32(snapshot, at + 104, update_type);
    PutU32(snapshot, at + 108, side == 0 ? 1 : 0);  // the ask ends the batch
  }
  return snapshot;
}


// The most specific setting is not the symbol but the login: with login 7 set to reject and EURUSD
// set to fill, an order of login 7 in EURUSD is rejected. The default applies when neither is set.
OrderAnswer EcnEnginePeer::AnswerFor(int64_t login, const std::string& symbol) const {
  if (const auto by_login = options_.answer_by_login.find(login); by_login != options_.answer_by_login.end()) {
    return by_login->second;
  }
  if (const auto by_symbol = options_.answer_by_symbol.find(symbol); by_symbol != options_.answer_by_symbol.end()) {
    return by_symbol->second;
  }
  return options_.default_answer;
}

// The caller must hold mutex_, because each call takes the next execution id. The order's limit
// price and gateway_price go into separate fields, so a report can carry both.
std::vector<uint8_t> EcnEnginePeer::ExecutionReport(const Order& order, uint64_t originator_id, uint64_t quantity,
                                                    uint64_t abook_quantity, uint32_t result, int64_t gateway_price) {
  std::vector<uint8_t> report = Message(kExecutionReport, 1, kExecutionReportSize, options_.engine_id);
  const size_t at = kHeaderSize;
  PutText(report, at, order.symbol, 16);
  PutU64(report, at + 16, originator_id);
  PutU64(report, at + 24, static_cast<uint64_t>(order.login));
  PutU64(report, at + 32, order.engine_order_id);
  PutU64(report, at + 40, quantity);
  PutU64(report, at + 48, abook_quantity);
  PutU64(report, at + 56, static_cast<uint64_t>(order.limit_price));
  PutU64(report, at + 72, next_execution_id_++);
  PutU64(report, at + 80, static_cast<uint64_t>(NowMilliseconds()));
  PutU32(report, at + 104, order.expiration_type);
  PutU32(report, at + 108, order.side);
  PutU32(report, at + 112, result);
  PutU32(report, at + 116, order.order_type);
  PutU64(report, at + 120, static_cast<uint64_t>(gateway_price));
  return report;
}

std::vector<std::vector<uint8_t>> EcnEnginePeer::AnswerOrder(uint64_t connection_id, uint32_t type,
                                                             const std::vector<uint8_t>& record) {
  const size_t expected = type == kAddOrder ? kAddOrderSize : type == kUpdateOrder ? kUpdateOrderSize : kCancelOrderSize;
  // A record of another size gets no answer and changes no order. This also rejects a message
  // holding several orders, since the size of exactly one is expected.
  if (record.size() != expected) return {};
  const uint64_t originator_id = GetU64(record, 0);
  Order order;
  uint64_t quantity = 0;
  uint64_t abook_quantity = 0;
  if (type == kAddOrder) {
    order.login = static_cast<int64_t>(GetU64(record, 8));
    order.limit_price = static_cast<int64_t>(GetU64(record, 16));
    quantity = GetU64(record, 32);
    abook_quantity = GetU64(record, 40);
    order.symbol = GetText(record, 64, 16);
    order.side = GetU32(record, 96);
    order.expiration_type = GetU32(record, 100);
    order.order_type = GetU32(record, 104);
    order.engine_order_id = next_engine_order_id_++;
    // Stored before the answer is chosen, so that an order answered with silence can still be
    // reported on later through SendReport.
    orders_[originator_id] = order;
  } else {
    const auto known = orders_.find(originator_id);
    // Starting from the stored order keeps its engine order id and the fields this record lacks.
    // The copy is edited for the report; of those edits, the stored order takes over just the new
    // limit price of an update. An unknown originator id is still answered, from a default Order.
    if (known != orders_.end()) order = known->second;
    order.login = static_cast<int64_t>(GetU64(record, 8));
    order.symbol = GetText(record, 16, 16);
    if (type == kUpdateOrder) {
      order.limit_price = static_cast<int64_t>(GetU64(record, 40));
      quantity = GetU64(record, 56);
      abook_quantity = GetU64(record, 64);
      order.side = GetU32(record, 112);
      if (known != orders_.end()) known->second.limit_price = order.limit_price;
    } else {
      order.side = GetU32(record, 48);
    }
  }

  OrderAnswer answer = AnswerFor(order.login, order.symbol);
  if (answer == OrderAnswer::kByOrderType) {
    constexpr uint32_t kMarketOrder = 2;
    constexpr uint32_t kImmediateOrCancel = 2;
    // An add with order type 2 or expiration type 2 is filled at once, and other adds rest.
    // Updates and cancels come out as kRestAsNew, which the switch turns into kUpdated or
    // kCancelled.
    const bool immediate =
        type == kAddOrder && (order.order_type == kMarketOrder || order.expiration_type == kImmediateOrCancel);
    answer = immediate ? OrderAnswer::kFill : OrderAnswer::kRestAsNew;
  }
  const EcnSymbolScript script = Script(order.symbol);
  // An order without a limit trades against the other side of the scripted book: side 0 at the
  // ask, the other side at the bid. With bid 100 and ask 102, an unpriced order of side 0 fills at
  // 102, while one with limit 101 fills at 101.
  const int64_t fill_price = order.limit_price != 0 ? order.limit_price : (order.side == 0 ? script.ask : script.bid);
  uint32_t result = kNew;
  uint64_t reported = quantity;
  int64_t price = 0;
  switch (answer) {
    case OrderAnswer::kSilent:
      return {};
    case OrderAnswer::kReject:
      result = type == kAddOrder ? kRejected : type == kUpdateOrder ? kUpdateRejected : kCancelRejected;
      break;
    case OrderAnswer::kRestAsNew:
    // kByOrderType was replaced above and does not reach the switch; its label keeps the list of
    // cases complete.
    case OrderAnswer::kByOrderType:
      result = type == kAddOrder ? kNew : type == kUpdateOrder ? kUpdated : kCancelled;
      break;
    case OrderAnswer::kExpire:
      result = kExpired;
      break;
    case OrderAnswer::kPartialFill:
      result = type == kAddOrder ? kPartiallyFilled : type == kUpdateOrder ? kUpdated : kCancelled;
      reported = quantity / 2;
      price = fill_price;
      break;
    case OrderAnswer::kPartialThenFill:
      result = type == kAddOrder ? kPartiallyFilled : type == kUpdateOrder ? kUpdated : kCancelled;
      if (type == kAddOrder) {
        reported = quantity / 2;
        price = fill_price;
      }
      break;
    case OrderAnswer::kNewThenFill:
      result = type == kAddOrder ? kFilled : type == kUpdateOrder ? kUpdated : kCancelled;
      price = type == kAddOrder ? fill_price : 0;
      break;
    case OrderAnswer::kFill:
    case OrderAnswer::kLate:
    case OrderAnswer::kTwice:
      result = type == kAddOrder ? kFilled : type == kUpdateOrder ? kUpdated : kCancelled;
      price = type == kAddOrder ? fill_price : 0;
      break;
  }
  std::vector<uint8_t> report =
      ExecutionReport(order, originator_id, reported, type == kAddOrder ? abook_quantity : 0, result, price);
  // A long run that keeps no traffic forgets the orders its answers end, so that its memory stays flat:
  // nothing more is asked of them (SendReport is for orders a test keeps track of).
  const bool ended = result == kFilled || result == kRejected || result == kExpired ||
                     answer == OrderAnswer::kPartialThenFill;
  if (!options_.keep_traffic && type == kAddOrder && ended) orders_.erase(originator_id);
  if (answer == OrderAnswer::kLate) {
    // The finished report is parked with its connection, and nothing is returned, so OnData does
    // not list it as sent. It enters sent_ when it is released.
    late_.push_back({connection_id, std::move(report), std::chrono::steady_clock::now() + options_.late_delay});
    late_changed_.notify_all();
    return {};
  }
  // Both copies come from one report and share its execution id, so the gateway sees a true
  // duplicate rather than two executions.
  if (answer == OrderAnswer::kTwice) return {report, report};
  if (answer == OrderAnswer::kNewThenFill && type == kAddOrder) {
    return {ExecutionReport(order, originator_id, quantity, abook_quantity, kNew, 0), report};
  }
  if (answer == OrderAnswer::kPartialThenFill && type == kAddOrder) {
    // The rest, as a report of its own with its own execution id.
    std::vector<uint8_t> rest = ExecutionReport(order, originator_id, quantity - reported, 0, kFilled, price);
    return {report, rest};
  }
  return {report};
}

// Takes mutex_ itself, so callers must have released it. The message is recorded before the send
// and stays in sent_ even if the send returns false.
bool EcnEnginePeer::SendToLoggedOn(const std::vector<uint8_t>& message) {
  uint64_t connection_id = 0;
  {
    std::lock_guard lock(mutex_);
    connection_id = last_logged_on_;
    if (connection_id == 0) return false;
    if (options_.keep_traffic) sent_.push_back(message);
  }
  // Sent outside the lock, so that a slow send does not hold up OnData, which needs the same
  // mutex.
  return server_->SendDataTo(connection_id, message);
}

bool EcnEnginePeer::SendTradeRequest(const std::string& symbol, uint64_t request_id, uint32_t fill_count,
                                     uint8_t seed) {
  std::vector<uint8_t> request = Message(kTradeRequest, 1, kTradeRequestSize, options_.engine_id);
  const size_t at = kHeaderSize;
  PutText(request, at, symbol, 16);
  PutU64(request, at + 16, request_id);
  PutU32(request, at + 24, fill_count);
  PutU32(request, at + 28, 0x28282828u ^ seed);
  // Every byte of every fill carries a value, so the acknowledgement shows which ones it copied.
  for (size_t fill = 0; fill < 32; ++fill) {
    for (size_t i = 0; i < kTradeRequestFillSize; ++i) {
      request[at + 32 + fill * kTradeRequestFillSize + i] = static_cast<uint8_t>(seed + fill * 7 + i + 1);
    }
  }
  PutU32(request, at + 5664, 0x56645664u ^ seed);
  PutU32(request, at + 5668, 0x56685668u ^ seed);
  for (size_t i = 5672; i < kTradeRequestSize; ++i) request[at + i] = 0xEE;
  return SendToLoggedOn(request);
}

bool EcnEnginePeer::SendLogout() {
  {
    std::lock_guard lock(mutex_);
    if (last_logged_on_ == 0) return false;
    // Marked before the message leaves, because the gateway's answer may reach OnData before the
    // send returns. Unmarked, that answer would look like a new logout and be answered again.
    peer_logout_sent_[last_logged_on_] = true;
  }
  return SendToLoggedOn(Message(kLogout, 0, 0, options_.engine_id));
}

bool EcnEnginePeer::SendMarketDataUpdate(const std::string& symbol, uint32_t side, int64_t price, uint64_t quantity) {
  // A gateway drops an update of a stream it did not subscribe.
  uint64_t stream_id = 0;
  {
    std::lock_guard lock(mutex_);
    if (const auto stream = streams_.find(symbol); stream != streams_.end()) stream_id = stream->second;
  }
  std::vector<uint8_t> update = Message(kMarketData, 1, kMarketDataSize, options_.engine_id);
  const size_t at = kHeaderSize;
  PutText(update, at, symbol, 16);
  PutU64(update, at + 16, quantity);
  PutU64(update, at + 24, quantity);  // A-book: a maker's order carries it
  PutU64(update, at + 40, quantity);
  PutU64(update, at + 48, static_cast<uint64_t>(price));
  PutU64(update, at + 64, options_.engine_id);
  PutU64(update, at + 72, side + 1);
  PutU64(update, at + 80, stream_id);
  PutU32(update, at + 88, side);
  PutU32(update, at + 96, 1);
  PutU32(update, at + 100, 1);  // UPDATE
  PutU32(update, at + 104, 1);  // Real-time
  // The field at offset 108 was left zero, the value the ask carries in BookBatch, so this single
  // record ends its own batch.
  return SendToLoggedOn(update);
}

bool EcnEnginePeer::SendMalformed(MalformedMessage kind) {
  Order order;
  order.symbol = "EURUSD";
  order.login = 1;
  std::vector<uint8_t> message;
  {
    // Needed for the execution id that ExecutionReport takes. The order is made up and does not
    // enter orders_.
    std::lock_guard lock(mutex_);
    message = ExecutionReport(order, 1, 100000000, 0, kNew, 0);
  }
  switch (kind) {
    case MalformedMessage::kShortHeader:
      message.resize(100);
      break;
    case MalformedMessage::kWrongVersion:
      PutU32(message, 40, 199);
      break;
    case MalformedMessage::kUnknownType:
      message = Message(4, 0, 0, options_.engine_id);
      break;
    case MalformedMessage::kLengthMismatch:
      // The header now announces two records, while the body ends one byte short of two; the added
      // bytes are zeros.
      PutU32(message, 36, 2);
      message.resize(kHeaderSize + 2 * kExecutionReportSize - 1, 0);
      break;
    case MalformedMessage::kUnterminatedSymbol:
      // Sixteen letters fill the 16-byte field completely, leaving no room for a zero.
      PutText(message, kHeaderSize, "ABCDEFGHIJKLMNOP", 16);
      break;
  }
  return SendToLoggedOn(message);
}

bool EcnEnginePeer::SendRaw(const std::vector<uint8_t>& message) { return SendToLoggedOn(message); }

// Reports on an order the gateway added earlier. Returns false, sending nothing, if the originator
// id is unknown, which includes orders dropped by ClearRecords or forgotten in a run that keeps no
// traffic.
bool EcnEnginePeer::SendReport(uint64_t originator_id, uint32_t result, uint64_t quantity, int64_t price) {
  std::vector<uint8_t> report;
  {
    std::lock_guard lock(mutex_);
    const auto known = orders_.find(originator_id);
    if (known == orders_.end()) return false;
    Order order = known->second;
    // A report names the price the order rests at; a fill names its own.
    if (result == kFilled || result == kPartiallyFilled) order.limit_price = price;
    report = ExecutionReport(order, originator_id, quantity, 0, result, price);
  }
  return SendToLoggedOn(report);
}

bool EcnEnginePeer::SendBook(const std::string& symbol, int64_t bid, int64_t ask, uint64_t quantity) {
  uint64_t stream_id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto stream = streams_.find(symbol);
    if (stream == streams_.end()) return false;
    stream_id = stream->second;
  }
  constexpr uint32_t kUpdate = 1;
  constexpr uint32_t kRealTime = 1;
  return SendToLoggedOn(BookBatch(symbol, stream_id, bid, ask, quantity, kUpdate, kRealTime));
}

// Sends every held answer at once, whether or not its delay has passed, and returns how many sends
// succeeded. Swapping the list out under the lock means RunLate cannot send the same answer again.
size_t EcnEnginePeer::ReleaseLateAnswers() {
  std::vector<Late> due;
  {
    std::lock_guard lock(mutex_);
    due.swap(late_);
    for (const Late& late : due) sent_.push_back(late.message);
  }
  size_t sent = 0;
  for (const Late& late : due) sent += server_->SendDataTo(late.connection_id, late.message) ? 1 : 0;
  return sent;
}

// Swaps the containers out under the lock and frees them after it is released, so that dropping a
// long history does not stall OnData. Message counts, stream ids, late answers and the id counters
// stay, so waits by count must go on from the old totals.
void EcnEnginePeer::ClearRecords() {
  std::vector<EcnReceived> received;
  std::vector<std::vector<uint8_t>> sent;
  std::map<uint64_t, Order> orders;
  {
    std::lock_guard lock(mutex_);
    received.swap(received_);
    sent.swap(sent_);
    orders.swap(orders_);
  }
}

void EcnEnginePeer::RunLate() {
  // Declared before the lock, so it is destroyed after the lock, as the last step of the thread.
  const threading::ThreadCryptoStateRelease crypto_state_release;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // A zero delay means that late answers are held until ReleaseLateAnswers asks for them. The
    // wait releases the mutex, and its 100 ms limit makes the loop look at stopping_ regularly.
    if (options_.late_delay.count() == 0 || late_.empty()) {
      late_changed_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<Late> due;
    for (auto it = late_.begin(); it != late_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = late_.erase(it);
      } else {
        ++it;
      }
    }
    for (const Late& late : due) sent_.push_back(late.message);
    // The due answers now belong to this thread alone, so they can be sent without the mutex. It
    // is taken again before the loop reads stopping_ and late_.
    lock.unlock();
    for (const Late& late : due) server_->SendDataTo(late.connection_id, late.message);
    lock.lock();
    // Answers are held but none is due, so the thread looks again within about 10 ms; a late
    // answer can go out that much after its due time.
    if (due.empty()) late_changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Builds the options for a peer that a gateway can log on to. The transport login is the sender id
// in decimal, so 42 becomes "42", and must match what the gateway presents. Symbols and answers
// keep their defaults for the caller to change.
EcnEnginePeerOptions GatewayEngineOptions(std::shared_ptr<PeerRsaKey> key, uint64_t sender_id, std::string password,
                                          uint64_t engine_id) {
  EcnEnginePeerOptions options;
  options.transport.peer.server_key = std::move(key);
  options.transport.peer.login = std::to_string(sender_id);
  options.transport.peer.password = std::move(password);
  options.transport.peer.number_of_hashes = 10;
  options.engine_id = engine_id;
  return options;
}

}  // namespace oxel::peers
