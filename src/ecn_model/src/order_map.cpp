/*
 * Stores entries in a flat power-of-two table that is probed slot by slot from an id's hashed
 * position until the id or a free slot turns up. Growing in try_emplace keeps at least half the
 * slots free, so each probe loop ends. erase closes the gap it makes, and Grow puts the entries
 * into a table twice as large.
 */
#include "order_map.h"

#include <bit>
#include <new>

namespace oxel::dom {

OrderMap::~OrderMap() {
  if (slots_) memory_resource_->deallocate(slots_, capacity_ * sizeof(Entry), alignof(Entry));
}

OrderMap::Entry* OrderMap::find(uint64_t id) const {
  if (capacity_ == 0) return nullptr;
  const size_t mask = capacity_ - 1;
  for (size_t slot = SlotOf(id);; slot = (slot + 1) & mask) {
    Entry& entry = slots_[slot];
    if (!entry.order) return nullptr;
    if (entry.id == id) return &entry;
  }
}

std::pair<OrderMap::Entry*, bool> OrderMap::try_emplace(uint64_t id, ecn::IOrder* order) {
  // With 256 slots the 129th order triggers growth, since (128 + 1) * 2 = 258. On the empty map
  // this also allocates the table before SlotOf runs, whose shift by 64 would be undefined.
  if ((size_ + 1) * 2 > capacity_ && !Grow()) return {nullptr, false};
  const size_t mask = capacity_ - 1;
  for (size_t slot = SlotOf(id);; slot = (slot + 1) & mask) {
    Entry& entry = slots_[slot];
    if (!entry.order) {
      entry = Entry{id, order, nullptr, 0, 0};
      ++size_;
      return {&entry, true};
    }
    if (entry.id == id) return {&entry, false};
  }
}

void OrderMap::erase(Entry* entry) {
  const size_t mask = capacity_ - 1;
  auto hole = static_cast<size_t>(entry - slots_);
  // Backward shift: entries after the hole that may live there move into it, so no probe sequence is
  // ever broken by a free slot and no tombstones pile up.
  for (size_t slot = (hole + 1) & mask; slots_[slot].order; slot = (slot + 1) & mask) {
    const size_t home = SlotOf(slots_[slot].id);
    // True when the entry's home lies after the hole, going round the table. With hole 5 and slot
    // 7, home 6 stays and home 4 moves.
    const bool stays = hole <= slot ? (hole < home && home <= slot) : (hole < home || home <= slot);
    if (stays) continue;
    slots_[hole] = slots_[slot];
    hole = slot;
  }
  slots_[hole].order = nullptr;
  --size_;
}

bool OrderMap::Grow() {
  const size_t capacity = capacity_ ? capacity_ * 2 : kInitialCapacity;
  void* memory = nullptr;
  try {
    memory = memory_resource_->allocate(capacity * sizeof(Entry), alignof(Entry));
  } catch (const std::bad_alloc&) {
    return false;
  }
  Entry* const old_slots = slots_;
  const size_t old_capacity = capacity_;
  slots_ = static_cast<Entry*>(memory);
  for (size_t slot = 0; slot < capacity; ++slot) new (&slots_[slot]) Entry{0, nullptr, nullptr, 0, 0};
  capacity_ = capacity;
  // Keeps the top bits of the hash: 256 slots give a shift of 56, so slots 0 to 255.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  // try_emplace counts each moved entry again.
  size_ = 0;
  for (size_t slot = 0; slot < old_capacity; ++slot) {
    const Entry& entry = old_slots[slot];
    if (!entry.order) continue;
    *try_emplace(entry.id, entry.order).first = entry;
  }
  if (old_slots) memory_resource_->deallocate(old_slots, old_capacity * sizeof(Entry), alignof(Entry));
  return true;
}

}  // namespace oxel::dom
