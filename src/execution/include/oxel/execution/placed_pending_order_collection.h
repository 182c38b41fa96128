#pragma once

// The placed-pending-order store: the limit orders the gateway placed on the matching engines for
// MT5 pending orders (buy limit, sell limit), so that after a restart or an engine's reconnection the
// gateway knows what rests where and can place it again. The records live in a memory-mapped file
// (the "dat" file beside the configuration file) and survive restarts.
//
// File layout (little-endian):
//   bytes 0..7     magic 0x530A0ED5
//   bytes 8..15    count: used slots
//   bytes 16..23   total: slots in the file
//   bytes 24..287  reserved, zero
//   288 + 384 * i  slot i, for i below total; a slot is used when its originator order id is not 0
// A new file has 4,096 slots; each growth appends 4,096 zero slots.
//
// Durability: records are written in place in the mapping; OnTimer makes them durable at most once a
// second. A slot's key is written last when it is filled and cleared first when it is freed, so a
// crash leaves every slot whole or free. The count is derived from the used slots on load.
//
// Thread safety: one store serves every worker; each operation takes the store's mutex. Traverse runs
// its callback under it, so the callback must not call the store. OnTimer holds the mutex only to
// decide whether a flush is due: the flush itself runs outside it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::metatrader {

class IMatchingEngine;

class IPlacedPendingOrderCollection {
 public:
  // One resting limit order: one slot of the file.
  struct PlacedPendingOrder {
    uint64_t originator_order_id = 0;  // the trade request id the order was sent under; the key, 0 = free
    uint64_t order_id = 0;             // the engine's id; 0 until the engine confirms, and again after a load
    uint64_t client_id = 0;            // MT5 login
    int64_t price = 0;                 // limit price in ticks of the symbol's decimal places
    uint64_t target_id = 0;            // the engine's target id
    uint64_t total_quantity = 0;       // remaining quantity, 1e-8 units
    uint64_t abook_quantity = 0;       // remaining A-book quantity
    uint64_t min_quantity = 0;
    ecn::Symbol ecn_symbol;
    char mt5_ecn_symbol[16] = {};      // the ECN name mapped to the MT5 symbol, zero-padded
    uint64_t stream_id = 0;            // the engine's stream id
    uint64_t expiration = 0;           // milliseconds, written as 0
    uint64_t mt5_order_id = 0;         // MT5 order ticket
    double contract_size = 0.0;
    ecn::OrderSide side = ecn::OrderSide::kBuy;
    ecn::ExpirationType time_in_force = ecn::ExpirationType::kGtc;
    uint64_t virtual_liquidity_pool = 0;
    uint64_t originator_pair[2] = {};  // written as zeros: the engine fills in its own
    uint8_t reserved[224] = {};
  };

  virtual ~IPlacedPendingOrderCollection() = default;

  // The file was opened when the store was built.
  virtual bool IsValid() const = 0;
  // Stores a new order in the first free slot, growing the file when none is free. Refused (false,
  // with an error line) for originator order id 0, an id already stored, or a file that cannot grow;
  // a failed growth leaves the store usable at its old size.
  virtual bool Add(const PlacedPendingOrder& placed_pending_order) = 0;
  // Applies a fill or partial fill; the order is removed when the fill takes its whole remaining
  // quantity. A report for an order not stored succeeds and changes nothing.
  virtual bool Fill(const ecn::ExecutionReportMessage& msg) = 0;
  // Takes the new limit price of an "Updated" report.
  virtual bool Modify(const ecn::ExecutionReportMessage& msg) = 0;
  // Records the engine's order id once; false when the order is unknown or already has one.
  virtual bool SetOrderId(uint64_t originator_order_id, uint64_t order_id) = 0;
  // Removes every order of the engine (its target id and stream id) on `symbol`; false when a
  // removal failed. No match is success.
  virtual bool Remove(const IMatchingEngine& matching_engine, const ecn::Symbol& symbol) = 0;
  // Removes every order of the engine.
  virtual bool Remove(const IMatchingEngine& matching_engine) = 0;
  virtual bool Remove(uint64_t originator_order_id) = 0;
  // Calls `callback` with every stored order, under the store's mutex.
  virtual void Traverse(const std::function<void(const PlacedPendingOrder&)>& callback) = 0;
  // Copies the order into `out`; false when it is not stored.
  virtual bool Get(uint64_t originator_order_id, PlacedPendingOrder& out) = 0;
  // `now` in 100-ns ticks: makes every change durable when a second has passed since the last flush.
  virtual void OnTimer(int64_t now) = 0;
};

using PlacedPendingOrder = IPlacedPendingOrderCollection::PlacedPendingOrder;

static_assert(sizeof(PlacedPendingOrder) == 384);
static_assert(offsetof(PlacedPendingOrder, order_id) == 8);
static_assert(offsetof(PlacedPendingOrder, client_id) == 16);
static_assert(offsetof(PlacedPendingOrder, price) == 24);
static_assert(offsetof(PlacedPendingOrder, target_id) == 32);
static_assert(offsetof(PlacedPendingOrder, total_quantity) == 40);
static_assert(offsetof(PlacedPendingOrder, abook_quantity) == 48);
static_assert(offsetof(PlacedPendingOrder, min_quantity) == 56);
static_assert(offsetof(PlacedPendingOrder, ecn_symbol) == 64);
static_assert(offsetof(PlacedPendingOrder, mt5_ecn_symbol) == 80);
static_assert(offsetof(PlacedPendingOrder, stream_id) == 96);
static_assert(offsetof(PlacedPendingOrder, expiration) == 104);
static_assert(offsetof(PlacedPendingOrder, mt5_order_id) == 112);
static_assert(offsetof(PlacedPendingOrder, contract_size) == 120);
static_assert(offsetof(PlacedPendingOrder, side) == 128);
static_assert(offsetof(PlacedPendingOrder, time_in_force) == 132);
static_assert(offsetof(PlacedPendingOrder, virtual_liquidity_pool) == 136);
static_assert(offsetof(PlacedPendingOrder, originator_pair) == 144);
static_assert(offsetof(PlacedPendingOrder, reserved) == 160);

// The store over `filename`, created when missing. A file that cannot be opened leaves the store
// invalid, says so in an error line written whatever the verbosity, and stays on the disk untouched
// (a file this call created is removed again).
std::shared_ptr<IPlacedPendingOrderCollection> CreatePlacedPendingOrderCollection(std::string filename);

}  // namespace oxel::metatrader
