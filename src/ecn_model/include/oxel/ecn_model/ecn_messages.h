#pragma once

// Records of the binary matching-engine protocol. Each record is declared once, here, with its exact
// byte layout: little-endian integers, packed, fixed size, so a record can be read in place from a
// received payload at any address and copied by value into queued events. Every byte that no field
// names is reserved; a writer leaves it zero (value-initialise a record: `ExecutionReportMessage m{};`).
// Enumeration fields hold whatever the peer sent; print them with the text functions of ecn_enums.h.
// Read and write the integer fields by value: a reference or pointer to one may be misaligned (copy
// the field into a local first, e.g. before passing it to a function taking `const int64_t&`).
// Symbols have no alignment and may be used in place.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::ecn {

static_assert(std::endian::native == std::endian::little, "the records are read and written in place");

#pragma pack(push, 1)

// The engine's report on one order: its acceptance, fills, changes, cancellation or expiry.
// Quantities count 1e-8 units; prices are ticks in the engine's decimal places for the symbol (0: no
// price); the timestamp counts milliseconds since 1970 (UTC).
struct ExecutionReportMessage {
  Symbol symbol;
  uint64_t originator_order_id;  // the trade request id under which the gateway sent the order
  uint64_t client_id;            // the MT5 login
  uint64_t order_id;             // given by the engine
  uint64_t total_quantity;       // quantity of this report
  uint64_t abook_quantity;       // its A-book part
  int64_t limit_price;
  int64_t stop_price;
  uint64_t execution_id;
  int64_t timestamp;
  uint8_t reserved1[16];
  ExpirationType expiration_type;
  OrderSide side;
  ExecutionResult result;
  OrderType order_type;
  int64_t gateway_price;  // used only when above 0
  uint8_t reserved2[96];
};

// One change of an engine's order book. The side selects the book: 0 the bids, any other value the
// asks. A batch continuation of 0 marks the last update of a batch, after which the book is
// consistent.
struct MarketDataUpdate {
  Symbol symbol;
  uint64_t quantity;
  uint64_t abook_quantity;
  uint64_t min_quantity;
  uint64_t visible_quantity;
  int64_t price;
  uint64_t client_id;
  uint64_t sender_id;
  uint64_t order_id;  // the key of the order in the book
  uint64_t stream_id;
  OrderSide side;
  SenderType sender_type;
  uint32_t order_count;
  MarketDataUpdateAction action;
  MarketDataUpdateType update_type;
  uint32_t batch_continuation;
  uint8_t reserved[64];
};

#pragma pack(pop)

static_assert(sizeof(ExecutionReportMessage) == 224);
static_assert(alignof(ExecutionReportMessage) == 1);
static_assert(std::is_trivially_copyable_v<ExecutionReportMessage>);
static_assert(std::is_standard_layout_v<ExecutionReportMessage>);
static_assert(offsetof(ExecutionReportMessage, symbol) == 0);
static_assert(offsetof(ExecutionReportMessage, originator_order_id) == 16);
static_assert(offsetof(ExecutionReportMessage, client_id) == 24);
static_assert(offsetof(ExecutionReportMessage, order_id) == 32);
static_assert(offsetof(ExecutionReportMessage, total_quantity) == 40);
static_assert(offsetof(ExecutionReportMessage, abook_quantity) == 48);
static_assert(offsetof(ExecutionReportMessage, limit_price) == 56);
static_assert(offsetof(ExecutionReportMessage, stop_price) == 64);
static_assert(offsetof(ExecutionReportMessage, execution_id) == 72);
static_assert(offsetof(ExecutionReportMessage, timestamp) == 80);
static_assert(offsetof(ExecutionReportMessage, reserved1) == 88);
static_assert(offsetof(ExecutionReportMessage, expiration_type) == 104);
static_assert(offsetof(ExecutionReportMessage, side) == 108);
static_assert(offsetof(ExecutionReportMessage, result) == 112);
static_assert(offsetof(ExecutionReportMessage, order_type) == 116);
static_assert(offsetof(ExecutionReportMessage, gateway_price) == 120);
static_assert(offsetof(ExecutionReportMessage, reserved2) == 128);

static_assert(sizeof(MarketDataUpdate) == 176);
static_assert(alignof(MarketDataUpdate) == 1);
static_assert(std::is_trivially_copyable_v<MarketDataUpdate>);
static_assert(std::is_standard_layout_v<MarketDataUpdate>);
static_assert(offsetof(MarketDataUpdate, symbol) == 0);
static_assert(offsetof(MarketDataUpdate, quantity) == 16);
static_assert(offsetof(MarketDataUpdate, abook_quantity) == 24);
static_assert(offsetof(MarketDataUpdate, min_quantity) == 32);
static_assert(offsetof(MarketDataUpdate, visible_quantity) == 40);
static_assert(offsetof(MarketDataUpdate, price) == 48);
static_assert(offsetof(MarketDataUpdate, client_id) == 56);
static_assert(offsetof(MarketDataUpdate, sender_id) == 64);
static_assert(offsetof(MarketDataUpdate, order_id) == 72);
static_assert(offsetof(MarketDataUpdate, stream_id) == 80);
static_assert(offsetof(MarketDataUpdate, side) == 88);
static_assert(offsetof(MarketDataUpdate, sender_type) == 92);
static_assert(offsetof(MarketDataUpdate, order_count) == 96);
static_assert(offsetof(MarketDataUpdate, action) == 100);
static_assert(offsetof(MarketDataUpdate, update_type) == 104);
static_assert(offsetof(MarketDataUpdate, batch_continuation) == 108);
static_assert(offsetof(MarketDataUpdate, reserved) == 112);

}  // namespace oxel::ecn
