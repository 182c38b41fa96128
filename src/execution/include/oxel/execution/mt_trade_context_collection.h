#pragma once

// The trade-context store: one 128-byte record per MT5 position (or, before the position exists, per
// MT5 order) with the quantity multiplier and the A-book quantity that order execution needs again
// when the position is added to, reduced or closed. The records live in a memory-mapped file (the
// "pos" file beside the configuration file) and survive restarts.
//
// File layout (little-endian, no padding):
//   bytes 0..3     count: live records, packed from record 0
//   bytes 4..15    reserved, zero
//   16 + 128 * i   record i, for i below the capacity = (file size - 16) / 128
// A new file is the 16-byte header alone; each growth appends 65,536 zero bytes (512 records).
//
// Durability: records are written in place in the mapping; OnTimer makes them durable at most once
// a second. A removal moves the last live record into the hole before the count shrinks, so a crash
// at any point leaves every record that was not removed in the live range.
//
// Thread safety: one store serves every worker; each operation takes the store's mutex. OnTimer
// holds it only to decide whether a flush is due: the flush itself runs outside it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/core/memory_resource.h"

namespace oxel::metatrader {

struct Mt5TradeContext {
  uint64_t id = 0;                // MT5 position id, or the order ticket while there is no position; 0 is no id
  uint32_t multiplier = 0;        // quantity multiplier in units of 1/100,000 (100,000 = 1.0)
  uint32_t reserved1 = 0;
  uint64_t abook_quantity = 0;    // hedged A-book quantity, 1e-8 units
  uint8_t reserved2[104] = {};

  uint64_t GetId() const { return id; }
};

static_assert(sizeof(Mt5TradeContext) == 128);
static_assert(offsetof(Mt5TradeContext, multiplier) == 8);
static_assert(offsetof(Mt5TradeContext, abook_quantity) == 16);
static_assert(offsetof(Mt5TradeContext, reserved2) == 24);

// The multiplier that leaves a quantity as it is (1.0).
inline constexpr uint32_t kUnitMultiplier = 100000;

class IMtTradeContextCollection {
 public:
  virtual ~IMtTradeContextCollection() = default;

  // The file was opened when the store was built.
  virtual bool IsValid() const = 0;
  // Copies the record with this id into `out`; false when the id is 0 or not stored.
  virtual bool Get(uint64_t id, Mt5TradeContext& out) = 0;
  // Appends a new record, growing the file when it is full. Refused with an error line when the id is
  // 0 or already stored, or when the file cannot grow (the store stays usable at its old size).
  virtual void Add(const Mt5TradeContext& mt_trade_context) = 0;
  // Overwrites the whole record that has the same id; an id not stored is an error line.
  virtual void Update(const Mt5TradeContext& mt_trade_context) = 0;
  // Removes the record with this id; an id not stored is ignored.
  virtual void Remove(uint64_t id) = 0;
  // `now` in 100-ns ticks: makes every change durable when a second has passed since the last flush.
  virtual void OnTimer(int64_t now) = 0;
};

// The store over `filename`, created when missing. The index allocates from `memory_resource` (the
// default resource when null). A file that cannot be opened leaves the store invalid, says so in an
// error line written whatever the verbosity, and stays on the disk untouched.
std::shared_ptr<IMtTradeContextCollection> CreateMtTradeContextCollection(
    std::string filename, std::shared_ptr<memory::IMemoryResource> memory_resource);

}  // namespace oxel::metatrader
