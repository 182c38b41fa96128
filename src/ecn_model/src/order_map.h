#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>

#include "oxel/core/non_copyable.h"
#include "oxel/ecn_model/ecn_orders.h"

namespace oxel::dom {

class PriceRange;

// The orders of one book by id: an open-addressing table (linear probing, at most half full) whose
// slots hold the entries themselves, so finding, adding and erasing touch one or two cache lines and
// allocate nothing until the table has to grow. Its storage comes from the book's memory resource.
// Pointers to entries are valid until the next insertion or erasure. Thread safety: none.
class OrderMap : core::NonCopyable {
 public:
  struct Entry {
    uint64_t id;
    ecn::IOrder* order;  // null: the slot is free
    PriceRange* price_range;
    uint64_t price_level_index;
    // The order's quantity when it was added: what its level counts for it.
    uint64_t quantity;
  };

  explicit OrderMap(std::pmr::memory_resource* memory_resource) : memory_resource_(memory_resource) {}
  ~OrderMap();

  size_t size() const { return size_; }
  // What find returns for an id that is not in the map.
  Entry* end() const { return nullptr; }
  Entry* find(uint64_t id) const;
  // The entry of `id` and true when it was added for `order`; the existing entry and false when the id
  // is there already; null and false when the table could not grow.
  std::pair<Entry*, bool> try_emplace(uint64_t id, ecn::IOrder* order);
  // `entry` must be one of this map's.
  void erase(Entry* entry);

 private:
  static constexpr size_t kInitialCapacity = 256;

  size_t SlotOf(uint64_t id) const {
    // Fibonacci hashing: ids that differ in their low bits spread over the whole table.
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  bool Grow();

  std::pmr::memory_resource* const memory_resource_;
  Entry* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace oxel::dom
