#pragma once

// The binary matching-engine protocol: the 128-byte header every message starts with, the message
// types, and every record either side sends. A message is one header followed by `count` records of
// the one type the header names, 128 + count * record size bytes, carried as the whole payload of one
// transport data packet.
//
// Each record is declared once, here (the execution report and the market-data update in
// ecn_messages.h, which the order model prints), with its exact layout: little-endian integers,
// packed, fixed size, so a record can be read in place from a received payload at any address and
// copied by value into queued events. A writer value-initialises a record (`AddOrderMessage m{};`) so
// that every byte no field sets, reserved ranges and unused array entries included, is zero.
// Read and write the integer fields by value: a reference or pointer to one may be misaligned.
// Fields named `opaque_*` carry values the engine expects but whose meaning the gateway does not use;
// the Make* functions below set them.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::ecn {

// The protocol version every header carries; an inbound message of another version is dropped.
inline constexpr uint32_t kApiVersion = 200;
// The number of signed 64-bit API-data values an add order carries.
inline constexpr size_t kApiDataCount = 8;
// The largest number of fills a trade request and its acknowledgement carry.
inline constexpr size_t kMaxOrderFillCount = 32;

enum class EcnMessageType : uint32_t {
  kAddOrder = 1,             // gateway to engine, AddOrderMessage
  kUpdateOrder = 2,          // gateway to engine, UpdateOrderMessage
  kCancelOrder = 3,          // gateway to engine, CancelOrderMessage
  kTradeRequest = 5,         // engine to gateway, TradeRequestMessage
  kTradeRequestAck = 6,      // gateway to engine, TradeRequestAckMessage
  kExecutionReport = 7,      // engine to gateway, ExecutionReportMessage
  kMarketData = 8,           // engine to gateway, MarketDataUpdate
  kLogon = 9,                // gateway to engine, LogonMessage
  kLogout = 10,              // both ways, header only
  kSubscription = 11,        // gateway to engine, SubscriptionRequestMessage
  kTradingSessionStatus = 13,  // engine to gateway, TradingSessionStatusMessage
};

enum class SubscriptionRequestAction : uint32_t {
  kSubscribe = 0,
  kUnsubscribe = 1,
};

// The session state of a symbol's stream in a trading-session status.
enum class TradingSessionState : uint32_t {
  kInitial = 1,
  kReady = 2,  // open for trading
};

#pragma pack(push, 1)

// Outbound headers carry the gateway's sender id and the engine's target id; on inbound messages only
// `type`, `count` and `api_version` are read.
struct EcnMessageHeader {
  uint64_t sender_id;
  uint64_t target_id;
  uint64_t reserved1;
  uint64_t reserved2;
  uint32_t type;  // an EcnMessageType; inbound, any value
  uint32_t count;
  uint32_t api_version;
  uint8_t reserved3[84];
};

struct LogonMessage {
  uint64_t opaque_7;   // always 7
  uint64_t stream_id;  // the engine's configured stream id
  uint8_t reserved[1008];
};

struct SubscriptionRequestMessage {
  Symbol symbol;
  uint64_t stream_id;  // of the symbol's price stream
  SubscriptionRequestAction action;
  uint8_t reserved[92];
  uint64_t virtual_liquidity_pool;  // of the symbol's price stream; 0 when not set
};

// A new order. Quantities count 1e-8 units; prices are ticks in the engine's decimal places.
struct AddOrderMessage {
  uint64_t originator_order_id;  // the gateway's trade request id of the order
  int64_t client_id;             // the MT5 login, above 0
  int64_t limit_price;           // 0 for a market order
  int64_t stop_price;            // always 0
  uint64_t total_quantity;
  uint64_t abook_quantity;
  uint64_t min_quantity;
  uint64_t visible_quantity;  // the quantity for a limit order, else 0
  Symbol symbol;
  uint64_t stream_id;  // of the symbol's price stream
  uint64_t expiration_milliseconds;  // for ExpirationType::kGoodForMilliseconds
  OrderSide side;
  ExpirationType expiration_type;
  OrderType order_type;  // kLimit with a limit price, else kMarket
  uint32_t opaque_1;     // always 1
  uint8_t reserved1[16];
  uint64_t reference_sender_id;
  uint64_t reference_order_id;
  uint64_t reserved2;
  uint64_t virtual_liquidity_pool;
  int64_t api_data[kApiDataCount];
};

// A change of a resting order, built by order execution (MakeUpdateOrderMessage); the engine link
// writes its stream id before sending.
struct UpdateOrderMessage {
  uint64_t originator_order_id;  // of the resting order
  uint64_t client_id;            // the MT5 login
  Symbol symbol;
  uint64_t reserved1;
  int64_t limit_price;  // the new limit price
  int64_t reserved2;
  uint64_t total_quantity;
  uint64_t abook_quantity;
  uint64_t min_quantity;
  uint64_t visible_quantity;  // the quantity
  uint64_t stream_id;         // written by the engine link
  uint64_t reserved3;
  uint32_t opaque_1a;  // always 1
  uint32_t opaque_1b;  // always 1
  OrderSide side;
  uint32_t reserved4;
  uint32_t opaque_1c;  // always 1
  uint8_t reserved5[100];
};

// The cancellation of a resting order, built by order execution (MakeCancelOrderMessage); the engine
// link writes its stream id before sending.
struct CancelOrderMessage {
  uint64_t originator_order_id;  // of the resting order
  uint64_t client_id;            // the MT5 login
  Symbol symbol;
  uint64_t reserved1;
  uint64_t stream_id;  // written by the engine link
  OrderSide side;
  uint32_t opaque_1a;  // always 1
  uint32_t reserved2;
  uint32_t opaque_1b;  // always 1
  uint8_t reserved3[96];
};

// The state of a symbol's stream on the engine, and the decimal places of its prices.
struct TradingSessionStatusMessage {
  Symbol symbol;  // never empty on a valid status
  TradingSessionState session_state;
  uint32_t decimal_places;  // at most Price::MaxDigits()
  uint8_t reserved[104];
};

// One fill of a trade request. The gateway only copies parts of it into the acknowledgement.
struct TradeRequestFill {
  uint8_t leading[32];  // bytes 0-31
  uint64_t word_32;
  uint8_t bytes_40[16];  // bytes 40-55
  uint64_t word_56;
  uint8_t unread[32];     // bytes 64-95, not read
  uint8_t trailing[80];   // bytes 96-175
};

// A trade request of the engine; the gateway acknowledges it by echoing it (MakeTradeRequestAck).
struct TradeRequestMessage {
  Symbol symbol;  // routes the request to the symbol's worker
  uint64_t request_id;
  uint32_t order_fill_count;  // used entries of order_fills; a valid request has at most 32
  uint32_t echoed_28;
  TradeRequestFill order_fills[kMaxOrderFillCount];
  uint32_t echoed_5664;
  uint32_t echoed_5668;
  uint8_t reserved[104];
};

// One fill of the acknowledgement, made from the request fill of the same index.
struct TradeRequestAckFill {
  uint8_t leading[32];  // request fill bytes 0-31
  uint64_t word_32;        // request fill word at 32
  uint64_t word_32_again;  // the same word again
  uint8_t bytes_40[16];    // request fill bytes 40-55
  uint64_t word_56;        // request fill word at 56
  uint64_t opaque_1;       // always 1
  uint64_t reserved1;
  uint64_t reserved2;
  uint8_t trailing[80];  // request fill bytes 96-175
  uint8_t reserved3[176];
};

struct TradeRequestAckMessage {
  Symbol symbol;
  uint64_t request_id;
  uint32_t order_fill_count;
  uint32_t echoed_28;
  TradeRequestAckFill order_fills[kMaxOrderFillCount];  // entries at and above the count are zero
  uint32_t echoed_5664;
  uint32_t echoed_5668;
  uint8_t reserved[120];
};

#pragma pack(pop)

// The records one message carries, by message type; 0 for the header-only logout.
template <typename Record>
inline constexpr EcnMessageType kMessageTypeOf = EcnMessageType{0};
template <> inline constexpr EcnMessageType kMessageTypeOf<AddOrderMessage> = EcnMessageType::kAddOrder;
template <> inline constexpr EcnMessageType kMessageTypeOf<UpdateOrderMessage> = EcnMessageType::kUpdateOrder;
template <> inline constexpr EcnMessageType kMessageTypeOf<CancelOrderMessage> = EcnMessageType::kCancelOrder;
template <> inline constexpr EcnMessageType kMessageTypeOf<TradeRequestMessage> = EcnMessageType::kTradeRequest;
template <> inline constexpr EcnMessageType kMessageTypeOf<TradeRequestAckMessage> = EcnMessageType::kTradeRequestAck;
template <> inline constexpr EcnMessageType kMessageTypeOf<ExecutionReportMessage> = EcnMessageType::kExecutionReport;
template <> inline constexpr EcnMessageType kMessageTypeOf<MarketDataUpdate> = EcnMessageType::kMarketData;
template <> inline constexpr EcnMessageType kMessageTypeOf<LogonMessage> = EcnMessageType::kLogon;
template <> inline constexpr EcnMessageType kMessageTypeOf<SubscriptionRequestMessage> = EcnMessageType::kSubscription;
template <>
inline constexpr EcnMessageType kMessageTypeOf<TradingSessionStatusMessage> = EcnMessageType::kTradingSessionStatus;

// An update record with its constants set; the stream id is left for the engine link.
UpdateOrderMessage MakeUpdateOrderMessage(uint64_t originator_order_id, uint64_t client_id, const Symbol& symbol,
                                          int64_t limit_price, uint64_t total_quantity, uint64_t abook_quantity,
                                          uint64_t min_quantity, OrderSide side);
// A cancel record with its constants set; the stream id is left for the engine link.
CancelOrderMessage MakeCancelOrderMessage(uint64_t originator_order_id, uint64_t client_id, const Symbol& symbol,
                                          OrderSide side);
// The acknowledgement of `request`, every byte the layout does not take from the request zero. False
// (and `ack` all zero) when the request has more fills than an acknowledgement holds.
bool MakeTradeRequestAck(const TradeRequestMessage& request, TradeRequestAckMessage& ack);

template <typename Record>
inline constexpr bool kIsWireRecord = std::is_trivially_copyable_v<Record> && std::is_standard_layout_v<Record> &&
                                      alignof(Record) == 1;

static_assert(kIsWireRecord<EcnMessageHeader> && sizeof(EcnMessageHeader) == 128);
static_assert(offsetof(EcnMessageHeader, sender_id) == 0);
static_assert(offsetof(EcnMessageHeader, target_id) == 8);
static_assert(offsetof(EcnMessageHeader, reserved1) == 16);
static_assert(offsetof(EcnMessageHeader, reserved2) == 24);
static_assert(offsetof(EcnMessageHeader, type) == 32);
static_assert(offsetof(EcnMessageHeader, count) == 36);
static_assert(offsetof(EcnMessageHeader, api_version) == 40);
static_assert(offsetof(EcnMessageHeader, reserved3) == 44);

static_assert(kIsWireRecord<LogonMessage> && sizeof(LogonMessage) == 1024);
static_assert(offsetof(LogonMessage, opaque_7) == 0);
static_assert(offsetof(LogonMessage, stream_id) == 8);
static_assert(offsetof(LogonMessage, reserved) == 16);

static_assert(kIsWireRecord<SubscriptionRequestMessage> && sizeof(SubscriptionRequestMessage) == 128);
static_assert(offsetof(SubscriptionRequestMessage, symbol) == 0);
static_assert(offsetof(SubscriptionRequestMessage, stream_id) == 16);
static_assert(offsetof(SubscriptionRequestMessage, action) == 24);
static_assert(offsetof(SubscriptionRequestMessage, reserved) == 28);
static_assert(offsetof(SubscriptionRequestMessage, virtual_liquidity_pool) == 120);

static_assert(kIsWireRecord<AddOrderMessage> && sizeof(AddOrderMessage) == 224);
static_assert(offsetof(AddOrderMessage, originator_order_id) == 0);
static_assert(offsetof(AddOrderMessage, client_id) == 8);
static_assert(offsetof(AddOrderMessage, limit_price) == 16);
static_assert(offsetof(AddOrderMessage, stop_price) == 24);
static_assert(offsetof(AddOrderMessage, total_quantity) == 32);
static_assert(offsetof(AddOrderMessage, abook_quantity) == 40);
static_assert(offsetof(AddOrderMessage, min_quantity) == 48);
static_assert(offsetof(AddOrderMessage, visible_quantity) == 56);
static_assert(offsetof(AddOrderMessage, symbol) == 64);
static_assert(offsetof(AddOrderMessage, stream_id) == 80);
static_assert(offsetof(AddOrderMessage, expiration_milliseconds) == 88);
static_assert(offsetof(AddOrderMessage, side) == 96);
static_assert(offsetof(AddOrderMessage, expiration_type) == 100);
static_assert(offsetof(AddOrderMessage, order_type) == 104);
static_assert(offsetof(AddOrderMessage, opaque_1) == 108);
static_assert(offsetof(AddOrderMessage, reserved1) == 112);
static_assert(offsetof(AddOrderMessage, reference_sender_id) == 128);
static_assert(offsetof(AddOrderMessage, reference_order_id) == 136);
static_assert(offsetof(AddOrderMessage, reserved2) == 144);
static_assert(offsetof(AddOrderMessage, virtual_liquidity_pool) == 152);
static_assert(offsetof(AddOrderMessage, api_data) == 160);

static_assert(kIsWireRecord<UpdateOrderMessage> && sizeof(UpdateOrderMessage) == 224);
static_assert(offsetof(UpdateOrderMessage, originator_order_id) == 0);
static_assert(offsetof(UpdateOrderMessage, client_id) == 8);
static_assert(offsetof(UpdateOrderMessage, symbol) == 16);
static_assert(offsetof(UpdateOrderMessage, reserved1) == 32);
static_assert(offsetof(UpdateOrderMessage, limit_price) == 40);
static_assert(offsetof(UpdateOrderMessage, reserved2) == 48);
static_assert(offsetof(UpdateOrderMessage, total_quantity) == 56);
static_assert(offsetof(UpdateOrderMessage, abook_quantity) == 64);
static_assert(offsetof(UpdateOrderMessage, min_quantity) == 72);
static_assert(offsetof(UpdateOrderMessage, visible_quantity) == 80);
static_assert(offsetof(UpdateOrderMessage, stream_id) == 88);
static_assert(offsetof(UpdateOrderMessage, reserved3) == 96);
static_assert(offsetof(UpdateOrderMessage, opaque_1a) == 104);
static_assert(offsetof(UpdateOrderMessage, opaque_1b) == 108);
static_assert(offsetof(UpdateOrderMessage, side) == 112);
static_assert(offsetof(UpdateOrderMessage, reserved4) == 116);
static_assert(offsetof(UpdateOrderMessage, opaque_1c) == 120);
static_assert(offsetof(UpdateOrderMessage, reserved5) == 124);

static_assert(kIsWireRecord<CancelOrderMessage> && sizeof(CancelOrderMessage) == 160);
static_assert(offsetof(CancelOrderMessage, originator_order_id) == 0);
static_assert(offsetof(CancelOrderMessage, client_id) == 8);
static_assert(offsetof(CancelOrderMessage, symbol) == 16);
static_assert(offsetof(CancelOrderMessage, reserved1) == 32);
static_assert(offsetof(CancelOrderMessage, stream_id) == 40);
static_assert(offsetof(CancelOrderMessage, side) == 48);
static_assert(offsetof(CancelOrderMessage, opaque_1a) == 52);
static_assert(offsetof(CancelOrderMessage, reserved2) == 56);
static_assert(offsetof(CancelOrderMessage, opaque_1b) == 60);
static_assert(offsetof(CancelOrderMessage, reserved3) == 64);

static_assert(kIsWireRecord<TradingSessionStatusMessage> && sizeof(TradingSessionStatusMessage) == 128);
static_assert(offsetof(TradingSessionStatusMessage, symbol) == 0);
static_assert(offsetof(TradingSessionStatusMessage, session_state) == 16);
static_assert(offsetof(TradingSessionStatusMessage, decimal_places) == 20);
static_assert(offsetof(TradingSessionStatusMessage, reserved) == 24);

static_assert(kIsWireRecord<TradeRequestFill> && sizeof(TradeRequestFill) == 176);
static_assert(offsetof(TradeRequestFill, leading) == 0);
static_assert(offsetof(TradeRequestFill, word_32) == 32);
static_assert(offsetof(TradeRequestFill, bytes_40) == 40);
static_assert(offsetof(TradeRequestFill, word_56) == 56);
static_assert(offsetof(TradeRequestFill, unread) == 64);
static_assert(offsetof(TradeRequestFill, trailing) == 96);

static_assert(kIsWireRecord<TradeRequestMessage> && sizeof(TradeRequestMessage) == 5776);
static_assert(offsetof(TradeRequestMessage, symbol) == 0);
static_assert(offsetof(TradeRequestMessage, request_id) == 16);
static_assert(offsetof(TradeRequestMessage, order_fill_count) == 24);
static_assert(offsetof(TradeRequestMessage, echoed_28) == 28);
static_assert(offsetof(TradeRequestMessage, order_fills) == 32);
static_assert(offsetof(TradeRequestMessage, echoed_5664) == 5664);
static_assert(offsetof(TradeRequestMessage, echoed_5668) == 5668);
static_assert(offsetof(TradeRequestMessage, reserved) == 5672);

static_assert(kIsWireRecord<TradeRequestAckFill> && sizeof(TradeRequestAckFill) == 352);
static_assert(offsetof(TradeRequestAckFill, leading) == 0);
static_assert(offsetof(TradeRequestAckFill, word_32) == 32);
static_assert(offsetof(TradeRequestAckFill, word_32_again) == 40);
static_assert(offsetof(TradeRequestAckFill, bytes_40) == 48);
static_assert(offsetof(TradeRequestAckFill, word_56) == 64);
static_assert(offsetof(TradeRequestAckFill, opaque_1) == 72);
static_assert(offsetof(TradeRequestAckFill, reserved1) == 80);
static_assert(offsetof(TradeRequestAckFill, reserved2) == 88);
static_assert(offsetof(TradeRequestAckFill, trailing) == 96);
static_assert(offsetof(TradeRequestAckFill, reserved3) == 176);

static_assert(kIsWireRecord<TradeRequestAckMessage> && sizeof(TradeRequestAckMessage) == 11424);
static_assert(offsetof(TradeRequestAckMessage, symbol) == 0);
static_assert(offsetof(TradeRequestAckMessage, request_id) == 16);
static_assert(offsetof(TradeRequestAckMessage, order_fill_count) == 24);
static_assert(offsetof(TradeRequestAckMessage, echoed_28) == 28);
static_assert(offsetof(TradeRequestAckMessage, order_fills) == 32);
static_assert(offsetof(TradeRequestAckMessage, echoed_5664) == 11296);
static_assert(offsetof(TradeRequestAckMessage, echoed_5668) == 11300);
static_assert(offsetof(TradeRequestAckMessage, reserved) == 11304);

static_assert(kIsWireRecord<ExecutionReportMessage> && kIsWireRecord<MarketDataUpdate>);

}  // namespace oxel::ecn
