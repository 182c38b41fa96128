#pragma once

// The gateway's two stores as a later start finds them on disk, read by the byte offsets of their
// file layouts (not through the stores' own code, so a fault shared by writer and reader cannot
// hide): the trade contexts ("pos") and the resting limit orders ("dat").

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace oxel::restart {

// The layouts: a "pos" file is a header and whole records, growing by a step of records at a time; a
// "dat" file is a header with a magic number and a slot count, then the slots, growing by a step of
// slots at a time.
inline constexpr size_t kContextHeaderSize = 16;
inline constexpr size_t kContextSize = 128;
inline constexpr size_t kContextsPerStep = 512;
inline constexpr size_t kOrderHeaderSize = 288;
inline constexpr size_t kOrderSize = 384;
inline constexpr uint64_t kOrderMagic = 0x530A0ED5;
inline constexpr size_t kOrderSlotsPerStep = 4096;

// One trade context: the MT5 position (or order) id, the quantity multiplier (100000 = 1.0) and the
// A-book quantity hedged so far.
struct StoredContext {
  uint32_t multiplier = 0;
  uint64_t abook_quantity = 0;
  bool operator==(const StoredContext&) const = default;
};

// One resting limit order, by the fields a restart places it again with.
struct StoredOrder {
  uint64_t originator_order_id = 0;
  uint64_t order_id = 0;  // the engine's, 0 until the engine confirmed the order
  uint64_t client_id = 0;
  int64_t price = 0;
  uint64_t target_id = 0;
  uint64_t total_quantity = 0;
  uint64_t abook_quantity = 0;
  std::string ecn_symbol;
  uint64_t stream_id = 0;
  uint64_t mt5_order_id = 0;
  uint32_t side = 0;
};

// The live records of a "pos" file by id (of two records with one id the later, as a start keeps it);
// absent when the file is missing or its header and size do not agree.
std::optional<std::map<uint64_t, StoredContext>> ReadTradeContexts(const std::string& path, std::string& error);
// The used slots of a "dat" file by originator order id; absent when the file is missing or not a
// store of resting orders.
std::optional<std::map<uint64_t, StoredOrder>> ReadRestingOrders(const std::string& path, std::string& error);

}  // namespace oxel::restart
