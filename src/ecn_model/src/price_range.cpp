/*
 * Keeps one side of a book in ranges of consecutive ticks. PriceRange turns a price into a level
 * index by subtraction, then updates the level's list and sum, the counter tree and its own order
 * count together. SetPrices must place a range before orders are added, and RemoveOrder needs the
 * index AddOrder reported. PriceRangeFactory owns the ranges it makes and recycles returned ones
 * through a spare list.
 */
#include "price_range.h"

#include <new>

#include "oxel/core/logger.h"

namespace oxel::dom {

void PriceLevelImpl::RemoveOrder(ecn::IOrder& order, uint64_t quantity) {
  // A price changed while the order rested is the caller's fault; the order is still taken out of the
  // level that holds it, so that it leaves the book whole and is not handed back still linked.
  OXEL_CHECK_FAILED(price_ != order.GetPrice());
  // Must be the amount AddOrder counted for this order: the sum is unsigned, and a larger amount
  // could wrap it below zero.
  aggregated_quantity_ -= quantity;
  order.Unlink();
}

void PriceLevelImpl::ReleaseOrders(ecn::IOrderDeleter* order_deleter) {
  // Popping unlinks the order before the deleter sees it; the order factory refuses to take back a
  // linked one. Without a deleter the orders are just unlinked.
  while (memory::List::Entry* entry = orders_.PopFront()) {
    if (order_deleter) order_deleter->DeleteOrder(static_cast<ecn::IOrder*>(entry));
  }
  aggregated_quantity_ = 0;
}

std::unique_ptr<PriceRange> PriceRange::Create(uint64_t price_level_count, uint64_t decimal_places,
                                               ecn::OrderSide side, ecn::IOrderDeleter* order_deleter,
                                               bool best_first) {
  // SetPrices finds the start of a range by masking, which works for powers of two alone.
  if (OXEL_CHECK_FAILED(!price_level_count || !IsPowerOfTwo(price_level_count))) return nullptr;
  if (OXEL_CHECK_FAILED(!order_deleter)) return nullptr;
  // Bids run from the highest price down, asks from the lowest up.
  const bool index_from_last = (side == ecn::OrderSide::kBuy) == best_first;
  std::unique_ptr<PriceRange> price_range(
      new (std::nothrow) PriceRange(price_level_count, decimal_places, index_from_last, order_deleter));
  if (OXEL_CHECK_FAILED(!price_range)) return nullptr;
  // The constructor cannot return an error, so it reports through valid_, and a half-built range
  // is dropped here.
  if (OXEL_CHECK_FAILED(!price_range->IsValid())) return nullptr;
  return price_range;
}

PriceRange::PriceRange(uint64_t price_level_count, uint64_t decimal_places, bool index_from_last,
                       ecn::IOrderDeleter* order_deleter)
    : level_storage_(new (std::nothrow) PriceLevelImpl[price_level_count]),
      price_levels_(level_storage_ ? std::span<PriceLevelImpl>(level_storage_.get(), price_level_count)
                                   : std::span<PriceLevelImpl>()),
      order_deleter_(order_deleter),
      index_from_last_(index_from_last),
      decimal_places_(decimal_places),
      node_collection_(GetTreeDepth(price_level_count), [this](uint64_t offset) { return OnLeafNode(offset); }) {
  // If the level array could not be allocated, the span is empty and OnLeafNode turns down each
  // offset.
  if (OXEL_CHECK_FAILED(!node_collection_.IsValid())) return;
  valid_ = true;
}

// Leaf i counts level i: every leaf needs its level.
bool PriceRange::OnLeafNode(uint64_t offset) {
  if (OXEL_CHECK_FAILED(offset >= price_levels_.size())) return false;
  return true;
}

void PriceRange::SetPrices(int64_t price_ticks) {
  const auto price_level_count = static_cast<int64_t>(price_levels_.size());
  // Negating a power of two gives a mask for the low bits. With 256 levels, tick 1000 gives first
  // 768 and last 1023.
  int64_t first = price_ticks & -price_level_count;
  // Tick 0 is no price: the lowest range starts at 1 tick.
  const int64_t last = first + price_level_count - 1;
  // Moved after last is computed, so the lowest of 256-level ranges covers ticks 1 to 255 and
  // leaves its final level unused.
  if (first == 0) first = 1;
  first_price_ = ecn::Price(first, decimal_places_);
  last_price_ = ecn::Price(last, decimal_places_);
}

bool PriceRange::AddOrder(ecn::IOrder& order, const ecn::Price& price, uint64_t quantity,
                          uint64_t& price_level_index) {
  const int64_t ticks = price.GetTicks();
  // In the range 768 to 1023, tick 1000 has index 23 counted from the last price and 232 counted
  // from the first.
  const int64_t offset = index_from_last_ ? GetLastTicks() - ticks : ticks - GetFirstTicks();
  // A negative offset wraps to a large index and is refused with the rest.
  const auto index = static_cast<uint64_t>(offset);
  // Refused before anything changes, so list, tree and count still agree.
  if (OXEL_CHECK_FAILED(index >= price_levels_.size())) return false;
  price_levels_[index].AddOrder(order, price, quantity);
  node_collection_.OnOrderAdded(index);
  ++order_count_;
  price_level_index = index;
  return true;
}

bool PriceRange::RemoveOrder(ecn::IOrder& order, uint64_t quantity, uint64_t price_level_index) {
  if (OXEL_CHECK_FAILED(price_level_index >= price_levels_.size())) return false;
  price_levels_[price_level_index].RemoveOrder(order, quantity);
  node_collection_.OnOrderRemoved(price_level_index);
  --order_count_;
  // The tree's leaf counter decides whether the level is empty, so it has to be lowered first.
  return node_collection_.GetOrderCount(price_level_index) == 0;
}

void PriceRange::ReleaseOrders() {
  for (uint64_t index = 0; index < price_levels_.size(); ++index) {
    PriceLevelImpl& price_level = price_levels_[index];
    // Below, the tree is told of each order singly, which brings its counters back to zero and
    // lets the range be used again.
    if (price_level.orders_.IsEmpty()) continue;
    while (node_collection_.GetOrderCount(index) != 0) node_collection_.OnOrderRemoved(index);
    price_level.ReleaseOrders(order_deleter_);
  }
  order_count_ = 0;
}

PriceRangeFactory::PriceRangeFactory(uint64_t price_level_count, uint64_t decimal_places, ecn::OrderSide side,
                                     std::shared_ptr<ecn::IOrderDeleter> order_deleter, bool best_first)
    : price_level_count_(price_level_count),
      decimal_places_(decimal_places),
      side_(side),
      order_deleter_(std::move(order_deleter)),
      best_first_(best_first) {
  for (int i = 0; i < kPrecreatedRanges; ++i) {
    PriceRange* price_range = CreatePriceRange();
    // A failure here does not stop construction; GetPriceRange tries again when a range is needed.
    if (OXEL_CHECK_FAILED(!price_range)) break;
    spare_ranges_.PushBack(*price_range);
  }
}

PriceRangeFactory::~PriceRangeFactory() {
  // The spare list runs through the ranges themselves, so it is emptied before they go. They are
  // destroyed in this body because a range hands leftover orders to order_deleter_, a member that
  // would otherwise be gone before owned_ranges_.
  spare_ranges_.Clear();
  // One by one: a long chain of owners would otherwise be destroyed recursively.
  while (owned_ranges_) owned_ranges_ = std::move(owned_ranges_->next_owned_);
}

PriceRange* PriceRangeFactory::CreatePriceRange() {
  std::unique_ptr<PriceRange> price_range =
      PriceRange::Create(price_level_count_, decimal_places_, side_, order_deleter_.get(), best_first_);
  if (!price_range) return nullptr;
  // The old chain moves into the new range first; overwriting the head before that would destroy
  // every range behind it.
  price_range->next_owned_ = std::move(owned_ranges_);
  owned_ranges_ = std::move(price_range);
  ++price_range_count_;
  // The caller gets a plain pointer, and the factory stays the owner.
  return owned_ranges_.get();
}

PriceRange* PriceRangeFactory::GetPriceRange() {
  if (memory::List::Entry* spare = spare_ranges_.PopFront()) return static_cast<PriceRange*>(spare);
  PriceRange* price_range = CreatePriceRange();
  if (OXEL_CHECK_FAILED(!price_range)) return nullptr;
  return price_range;
}

// The range keeps its former prices, so it needs SetPrices before it takes orders again.
void PriceRangeFactory::ReturnPriceRange(PriceRange& price_range) { spare_ranges_.PushFront(price_range); }

}  // namespace oxel::dom
