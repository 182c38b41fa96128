#include "price_range.h"

#include <new>

#include "oxel/log/logger.h"

namespace oxel::dom {

PriceLevelImpl::~PriceLevelImpl() { ReleaseOrders(); }

void PriceLevelImpl::AddOrder(ecn::IOrder& order) {
  orders_.PushBack(order);
  NodeCollection::OnOrderAdded(*leaf_);
  aggregated_quantity_ += order.GetTotalQuantity();
  price_ = order.GetPrice();
}

void PriceLevelImpl::RemoveOrder(ecn::IOrder& order) {
  // A price changed while the order rested is the caller's fault; the order is still taken out of the
  // level that holds it, so that it leaves the book whole and is not handed back still linked.
  OXEL_CHECK_FAILED(price_ != order.GetPrice());
  NodeCollection::OnOrderRemoved(*leaf_);
  aggregated_quantity_ -= order.GetTotalQuantity();
  order.Unlink();
}

void PriceLevelImpl::ReleaseOrders() {
  while (memory::List::Entry* entry = orders_.PopFront()) {
    if (order_deleter_) order_deleter_->DeleteOrder(static_cast<ecn::IOrder*>(entry));
  }
  aggregated_quantity_ = 0;
}

std::unique_ptr<PriceRange> PriceRange::Create(uint64_t price_level_count, uint64_t decimal_places,
                                               ecn::OrderSide side, ecn::IOrderDeleter* order_deleter,
                                               bool best_first) {
  if (OXEL_CHECK_FAILED(!price_level_count || !IsPowerOfTwo(price_level_count))) return nullptr;
  if (OXEL_CHECK_FAILED(!order_deleter)) return nullptr;
  // Bids run from the highest price down, asks from the lowest up.
  const bool index_from_last = (side == ecn::OrderSide::kBuy) == best_first;
  std::unique_ptr<PriceRange> price_range(
      new (std::nothrow) PriceRange(price_level_count, decimal_places, index_from_last, order_deleter));
  if (OXEL_CHECK_FAILED(!price_range)) return nullptr;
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
      node_collection_(GetTreeDepth(price_level_count),
                       [this](uint64_t offset, NodeCollection::Node& leaf) { return OnLeafNode(offset, leaf); }) {
  if (OXEL_CHECK_FAILED(!node_collection_.IsValid())) return;
  valid_ = true;
}

bool PriceRange::OnLeafNode(uint64_t offset, NodeCollection::Node& leaf) {
  if (OXEL_CHECK_FAILED(offset >= price_levels_.size())) return false;
  price_levels_[offset].leaf_ = &leaf;
  price_levels_[offset].order_deleter_ = order_deleter_;
  return true;
}

void PriceRange::SetPrices(int64_t price_ticks) {
  const auto price_level_count = static_cast<int64_t>(price_levels_.size());
  int64_t first = price_ticks & -price_level_count;
  // Tick 0 is no price: the lowest range starts at 1 tick.
  const int64_t last = first + price_level_count - 1;
  if (first == 0) first = 1;
  first_price_ = ecn::Price(first, decimal_places_);
  last_price_ = ecn::Price(last, decimal_places_);
}

bool PriceRange::AddOrder(ecn::IOrder& order, uint64_t& price_level_index) {
  const int64_t ticks = order.GetPrice().GetTicks();
  const int64_t offset = index_from_last_ ? GetLastTicks() - ticks : ticks - GetFirstTicks();
  // A negative offset wraps to a large index and is refused with the rest.
  const auto index = static_cast<uint64_t>(offset);
  if (OXEL_CHECK_FAILED(index >= price_levels_.size())) return false;
  price_levels_[index].AddOrder(order);
  price_level_index = index;
  return true;
}

void PriceRange::RemoveOrder(ecn::IOrder& order, uint64_t price_level_index) {
  if (OXEL_CHECK_FAILED(price_level_index >= price_levels_.size())) return;
  price_levels_[price_level_index].RemoveOrder(order);
}

void PriceRange::ReleaseOrders() {
  for (PriceLevelImpl& price_level : price_levels_) {
    if (price_level.orders_.IsEmpty()) continue;
    if (price_level.leaf_ && price_level.leaf_->count != 0) {
      for (NodeCollection::Node* node = price_level.leaf_; node; node = node->parent) {
        if (node == price_level.leaf_) continue;
        --node->count;
      }
      price_level.leaf_->count = 0;
    }
    price_level.ReleaseOrders();
  }
}

const PriceLevelImpl* PriceRange::GetTopOfBook() const { return LevelOf(node_collection_.GetTopOfBook()); }

const PriceLevelImpl* PriceRange::GetNextBest(const PriceLevelImpl& price_level) const {
  if (OXEL_CHECK_FAILED(!price_level.leaf_)) return nullptr;
  return LevelOf(NodeCollection::GetNextBest(*price_level.leaf_));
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
    if (OXEL_CHECK_FAILED(!price_range)) break;
    spare_ranges_.PushBack(*price_range);
  }
}

PriceRangeFactory::~PriceRangeFactory() {
  spare_ranges_.Clear();
  // One by one: a long chain of owners would otherwise be destroyed recursively.
  while (owned_ranges_) owned_ranges_ = std::move(owned_ranges_->next_owned_);
}

PriceRange* PriceRangeFactory::CreatePriceRange() {
  std::unique_ptr<PriceRange> price_range =
      PriceRange::Create(price_level_count_, decimal_places_, side_, order_deleter_.get(), best_first_);
  if (!price_range) return nullptr;
  price_range->next_owned_ = std::move(owned_ranges_);
  owned_ranges_ = std::move(price_range);
  ++price_range_count_;
  return owned_ranges_.get();
}

PriceRange* PriceRangeFactory::GetPriceRange() {
  if (memory::List::Entry* spare = spare_ranges_.PopFront()) return static_cast<PriceRange*>(spare);
  PriceRange* price_range = CreatePriceRange();
  if (OXEL_CHECK_FAILED(!price_range)) return nullptr;
  return price_range;
}

void PriceRangeFactory::ReturnPriceRange(PriceRange& price_range) { spare_ranges_.PushFront(price_range); }

}  // namespace oxel::dom
