/*
 * Reads the gateway's two stores from disk into maps, so that the restart test can compare them
 * with the engine's account. Each reader loads the whole file, checks its size against its header,
 * then decodes fixed-size records at fixed offsets. A failure gives nullopt and a message in
 * `error`; a store without records gives an empty map.
 */
#include "store_files.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace oxel::restart {
namespace {

std::optional<std::vector<uint8_t>> ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Copies with memcpy because an offset need not be aligned for T. It checks no bounds: the caller
// must compare the file's size first.
template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// A text that fills its field needs no terminating zero: "EURUSD" in 16 bytes gives 6 characters,
// a full field gives 16.
std::string Text(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data() + offset);
  return std::string(begin, ::strnlen(begin, width));
}

}  // namespace

std::optional<std::map<uint64_t, StoredContext>> ReadTradeContexts(const std::string& path, std::string& error) {
  const auto bytes = ReadAll(path);
  if (!bytes) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  // The first test must come first: the sizes are unsigned, so subtracting the header from a
  // shorter file would wrap.
  if (bytes->size() < kContextHeaderSize || (bytes->size() - kContextHeaderSize) % kContextSize != 0) {
    error = path + ": a size of " + std::to_string(bytes->size()) + " bytes is no whole number of records";
    return std::nullopt;
  }
  const size_t capacity = (bytes->size() - kContextHeaderSize) / kContextSize;
  const uint32_t count = Get<uint32_t>(*bytes, 0);
  // The file may have room for more records than are in use; those past `count` are ignored.
  if (count > capacity) {
    error = path + ": " + std::to_string(count) + " records in a file of " + std::to_string(capacity);
    return std::nullopt;
  }
  std::map<uint64_t, StoredContext> contexts;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kContextHeaderSize + i * kContextSize;
    // If an id occurs twice, the later record wins.
    contexts[Get<uint64_t>(*bytes, at)] = {Get<uint32_t>(*bytes, at + 8), Get<uint64_t>(*bytes, at + 16)};
  }
  return contexts;
}

std::optional<std::map<uint64_t, StoredOrder>> ReadRestingOrders(const std::string& path, std::string& error) {
  const auto bytes = ReadAll(path);
  if (!bytes) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  if (bytes->size() < kOrderHeaderSize || Get<uint64_t>(*bytes, 0) != kOrderMagic) {
    error = path + ": not a store of resting orders";
    return std::nullopt;
  }
  const uint64_t total = Get<uint64_t>(*bytes, 16);
  if (bytes->size() != kOrderHeaderSize + total * kOrderSize) {
    error = path + ": " + std::to_string(total) + " slots in " + std::to_string(bytes->size()) + " bytes";
    return std::nullopt;
  }
  std::map<uint64_t, StoredOrder> orders;
  for (size_t i = 0; i < total; ++i) {
    const size_t at = kOrderHeaderSize + i * kOrderSize;
    StoredOrder order;
    order.originator_order_id = Get<uint64_t>(*bytes, at);
    // Originator id 0 marks an unused slot, so `total` counts slots, not orders, and gaps may lie
    // anywhere.
    if (order.originator_order_id == 0) continue;
    order.order_id = Get<uint64_t>(*bytes, at + 8);
    order.client_id = Get<uint64_t>(*bytes, at + 16);
    order.price = Get<int64_t>(*bytes, at + 24);
    order.target_id = Get<uint64_t>(*bytes, at + 32);
    order.total_quantity = Get<uint64_t>(*bytes, at + 40);
    order.abook_quantity = Get<uint64_t>(*bytes, at + 48);
    order.ecn_symbol = Text(*bytes, at + 64, 16);
    order.stream_id = Get<uint64_t>(*bytes, at + 96);
    order.mt5_order_id = Get<uint64_t>(*bytes, at + 112);
    order.side = Get<uint32_t>(*bytes, at + 128);
    // Unlike a repeated trade context, a repeated order id fails the whole read.
    if (!orders.emplace(order.originator_order_id, order).second) {
      error = path + ": two slots hold order " + std::to_string(order.originator_order_id);
      return std::nullopt;
    }
  }
  return orders;
}

}  // namespace oxel::restart
