#include "oxel/ecn_model/dom.h"

#include <memory_resource>

#include "node_collection.h"
#include "order_map.h"
#include "oxel/core/logger.h"
#include "oxel/ecn_model/ecn_enums.h"
#include "price_range.h"

namespace oxel::dom {
namespace {

// The order map draws its storage from the book's own pools.
const std::pmr::pool_options kOrderPoolOptions{1024, 128};
constexpr size_t kOrderPriceTextSize = 21;

}  // namespace

// All the work of a book. The order map's memory comes from the book's unsynchronized pools; ranges,
// their levels and their trees from the general heap, once per range. The best level is remembered
// between changes, so that reading the top of the book after an update rarely walks a tree.
class DOM::Impl : core::NonCopyable {
 public:
  Impl(uint64_t price_levels, uint64_t decimal_places, ecn::OrderSide side,
       std::shared_ptr<ecn::IOrderDeleter> order_deleter, bool best_first);
  ~Impl();

  bool IsValid() const { return valid_; }
  ecn::OrderSide GetSide() const { return side_; }
  uint64_t GetDecimalPlaces() const { return decimal_places_; }
  size_t GetOrderCount() const { return orders_.size(); }
  size_t GetPriceRangeCount() const { return price_range_factory_.GetPriceRangeCount(); }

  bool AddOrder(ecn::IOrder& order);
  ecn::IOrder* RemoveAndGetOrder(uint64_t order_id);
  bool RemoveOrder(uint64_t order_id);
  ecn::IOrder* FindOrder(uint64_t order_id) const;
  void SetCachedTop(CachedTop& top) { top_ = &top; }
  PriceLevel FindTopOfBook() const;
  PriceLevel End() const { return PriceLevel(nullptr, price_ranges_.End(), price_ranges_.End()); }

 private:
  void SetPriceComparers(bool best_first);
  // Whether `ticks` lie before (on the better side of) or after the range in the book's order.
  bool IsBefore(int64_t ticks, const PriceRange& price_range) const {
    return descending_ ? ticks > price_range.GetLastTicks() : ticks < price_range.GetFirstTicks();
  }
  bool IsAfter(int64_t ticks, const PriceRange& price_range) const {
    return descending_ ? ticks < price_range.GetFirstTicks() : ticks > price_range.GetLastTicks();
  }
  // Places `order` in the range of its price, making the range when no active one covers it.
  PriceRange* InsertOrder(ecn::IOrder& order, const ecn::Price& price, uint64_t quantity,
                          uint64_t& price_level_index);
  PriceRange* CreatePriceRangeWithInsertedOrder(ecn::IOrder& order, const ecn::Price& price, uint64_t quantity,
                                                uint64_t& price_level_index);
  // Keeps the remembered best level right after `order` went to `price_level_index` of `price_range`.
  void OnOrderInserted(const PriceRange& price_range, uint64_t price_level_index);

  // Declaration order matters: the pools outlive the order map that draws on them.
  std::pmr::unsynchronized_pool_resource pool_;
  memory::List price_ranges_;
  OrderMap orders_;
  // The best level (with its range) and its index in the first range; the level is null when it has
  // to be found again. The cache is the DOM's, which reads it without a call.
  CachedTop* top_ = nullptr;
  mutable uint64_t top_level_index_ = 0;
  const int64_t range_mask_;
  const ecn::OrderSide side_;
  const uint64_t decimal_places_;
  // Ranges run from high prices to low ones (bids), or from low to high (asks).
  bool descending_ = false;
  std::shared_ptr<ecn::IOrderDeleter> order_deleter_;
  PriceRangeFactory price_range_factory_;
  bool valid_ = false;
};

DOM::Impl::Impl(uint64_t price_levels, uint64_t decimal_places, ecn::OrderSide side,
                std::shared_ptr<ecn::IOrderDeleter> order_deleter, bool best_first)
    : pool_(kOrderPoolOptions, std::pmr::get_default_resource()),
      orders_(&pool_),
      range_mask_(-static_cast<int64_t>(price_levels)),
      side_(side),
      decimal_places_(decimal_places),
      order_deleter_(order_deleter),
      price_range_factory_(price_levels, decimal_places, side, std::move(order_deleter), best_first) {
  if (OXEL_CHECK_FAILED(!price_levels || !IsPowerOfTwo(price_levels))) return;
  if (OXEL_CHECK_FAILED(!order_deleter_)) return;
  SetPriceComparers(best_first);
  valid_ = true;
}

DOM::Impl::~Impl() {
  while (memory::List::Entry* entry = price_ranges_.PopFront()) static_cast<PriceRange*>(entry)->ReleaseOrders();
}

void DOM::Impl::SetPriceComparers(bool best_first) { descending_ = (side_ == ecn::OrderSide::kBuy) == best_first; }

bool DOM::Impl::AddOrder(ecn::IOrder& order) {
  if (OXEL_CHECK_FAILED(order.GetSide() != side_)) return false;
  // An order without a price or quantity would sit at a level it does not belong to, or count as a
  // level that holds nothing.
  const ecn::Price price = order.GetPrice();
  if (OXEL_CHECK_FAILED(!price.IsValid())) return false;
  const uint64_t quantity = order.GetTotalQuantity();
  if (OXEL_CHECK_FAILED(!quantity)) return false;
  // The id is registered before the order is linked into a level, so that a duplicate leaves the
  // book exactly as it was.
  const uint64_t order_id = order.GetId();
  const auto [entry, inserted] = orders_.try_emplace(order_id, &order);
  if (OXEL_CHECK_FAILED(!entry)) return false;
  if (!inserted) {
    char price_text[kOrderPriceTextSize];
    price.ToString(price_text, sizeof(price_text));
    OXEL_LOG_ERROR("emplace() failed [#%llu, %s at %s]", static_cast<unsigned long long>(order_id),
                   ecn::OrderSideToString(order.GetSide()), price_text);
    return false;
  }
  uint64_t price_level_index = 0;
  PriceRange* price_range = InsertOrder(order, price, quantity, price_level_index);
  // Linking into a level adds no entry, so the one found above still stands.
  if (!price_range) {
    orders_.erase(entry);
    return false;
  }
  entry->price_level_index = price_level_index;
  entry->price_range = price_range;
  entry->quantity = quantity;
  OnOrderInserted(*price_range, price_level_index);
  return true;
}

PriceRange* DOM::Impl::InsertOrder(ecn::IOrder& order, const ecn::Price& price, uint64_t quantity,
                                   uint64_t& price_level_index) {
  const int64_t ticks = price.GetTicks();
  for (memory::List::Entry* entry = price_ranges_.Front(); entry && entry != price_ranges_.End();
       entry = entry->Next()) {
    auto* price_range = static_cast<PriceRange*>(entry);
    if (IsBefore(ticks, *price_range)) {
      PriceRange* new_price_range = CreatePriceRangeWithInsertedOrder(order, price, quantity, price_level_index);
      if (OXEL_CHECK_FAILED(!new_price_range)) return nullptr;
      price_ranges_.InsertBefore(*price_range, *new_price_range);
      return new_price_range;
    }
    if (IsAfter(ticks, *price_range)) continue;
    if (!price_range->AddOrder(order, price, quantity, price_level_index)) return nullptr;
    return price_range;
  }
  PriceRange* new_price_range = CreatePriceRangeWithInsertedOrder(order, price, quantity, price_level_index);
  if (OXEL_CHECK_FAILED(!new_price_range)) return nullptr;
  price_ranges_.PushBack(*new_price_range);
  return new_price_range;
}

PriceRange* DOM::Impl::CreatePriceRangeWithInsertedOrder(ecn::IOrder& order, const ecn::Price& price,
                                                         uint64_t quantity, uint64_t& price_level_index) {
  PriceRange* price_range = price_range_factory_.GetPriceRange();
  if (!price_range) return nullptr;
  price_range->SetPrices(price.GetTicks() & range_mask_);
  const bool result = price_range->AddOrder(order, price, quantity, price_level_index);
  if (OXEL_CHECK_FAILED(!result)) {
    price_range_factory_.ReturnPriceRange(*price_range);
    return nullptr;
  }
  return price_range;
}

void DOM::Impl::OnOrderInserted(const PriceRange& price_range, uint64_t price_level_index) {
  if (&price_range != price_ranges_.Front()) return;
  // A range that holds only this order (a new first range) has it as its best level.
  if (price_range.GetOrderCount() == 1 ||
      (top_->level && price_level_index < top_level_index_)) {
    *top_ = {price_range.GetLevel(price_level_index), &price_range, price_ranges_.End()};
    top_level_index_ = price_level_index;
  }
}

ecn::IOrder* DOM::Impl::RemoveAndGetOrder(uint64_t order_id) {
  const auto it = orders_.find(order_id);
  if (OXEL_CHECK_FAILED(it == orders_.end())) return nullptr;
  ecn::IOrder* order = it->order;
  PriceRange* price_range = it->price_range;
  const uint64_t price_level_index = it->price_level_index;
  const uint64_t quantity = it->quantity;
  orders_.erase(it);
  if (OXEL_CHECK_FAILED(!order)) return nullptr;
  if (price_range->RemoveOrder(*order, quantity, price_level_index) &&
      price_range->GetLevel(price_level_index) == top_->level) {
    top_->level = nullptr;  // the best level emptied
  }
  if (price_range->IsEmpty()) {
    price_range->Unlink();
    price_range_factory_.ReturnPriceRange(*price_range);
  }
  return order;
}

bool DOM::Impl::RemoveOrder(uint64_t order_id) {
  ecn::IOrder* order = RemoveAndGetOrder(order_id);
  if (OXEL_CHECK_FAILED(!order)) return false;
  order_deleter_->DeleteOrder(order);
  return true;
}

ecn::IOrder* DOM::Impl::FindOrder(uint64_t order_id) const {
  const OrderMap::Entry* entry = orders_.find(order_id);
  return entry ? entry->order : nullptr;
}

PriceLevel DOM::Impl::FindTopOfBook() const {
  if (price_ranges_.IsEmpty()) return End();
  const auto* price_range = static_cast<const PriceRange*>(price_ranges_.Front());
  if (!top_->level) {
    const PriceLevelImpl* price_level = price_range->GetTopOfBook();
    if (OXEL_CHECK_FAILED(!price_level)) return End();
    *top_ = {price_level, price_range, price_ranges_.End()};
    top_level_index_ = price_range->IndexOf(*price_level);
  }
  return PriceLevel(top_->level, top_->range, top_->end);
}

std::shared_ptr<DOM> DOM::Create(uint64_t decimal_places, ecn::OrderSide side,
                                 std::shared_ptr<ecn::IOrderDeleter> order_deleter) {
  if (OXEL_CHECK_FAILED(decimal_places > ecn::Price::MaxDigits())) return nullptr;
  if (OXEL_CHECK_FAILED(!order_deleter)) return nullptr;
  std::shared_ptr<DOM> dom(new DOM(
      std::make_unique<Impl>(kPriceLevelsPerRange, decimal_places, side, std::move(order_deleter), true)));
  if (OXEL_CHECK_FAILED(!dom->IsValid())) return nullptr;
  return dom;
}

DOM::DOM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->SetCachedTop(top_); }
DOM::~DOM() = default;

bool DOM::IsValid() const { return impl_->IsValid(); }
ecn::OrderSide DOM::GetSide() const { return impl_->GetSide(); }
uint64_t DOM::GetDecimalPlaces() const { return impl_->GetDecimalPlaces(); }
size_t DOM::GetOrderCount() const { return impl_->GetOrderCount(); }
size_t DOM::GetPriceRangeCount() const { return impl_->GetPriceRangeCount(); }
bool DOM::AddOrder(ecn::IOrder& order) { return impl_->AddOrder(order); }
ecn::IOrder* DOM::RemoveAndGetOrder(uint64_t order_id) { return impl_->RemoveAndGetOrder(order_id); }
bool DOM::RemoveOrder(uint64_t order_id) { return impl_->RemoveOrder(order_id); }
ecn::IOrder* DOM::FindOrder(uint64_t order_id) const { return impl_->FindOrder(order_id); }
PriceLevel DOM::FindTopOfBook() const { return impl_->FindTopOfBook(); }
PriceLevel DOM::End() const { return impl_->End(); }

ecn::Price PriceLevel::GetPriceAtEnd() const {
  OXEL_CHECK_FAILED(!price_level_);
  return ecn::Price();
}

uint64_t PriceLevel::GetAggregatedQuantityAtEnd() const {
  OXEL_CHECK_FAILED(!price_level_);
  return 0;
}

LevelOrders PriceLevel::GetOrders() const {
  return price_level_ ? LevelOrders(&static_cast<const PriceLevelImpl*>(price_level_)->orders_) : LevelOrders();
}

PriceLevel& PriceLevel::operator++() {
  if (OXEL_CHECK_FAILED(!price_level_)) return *this;
  const PriceLevelImpl* next =
      static_cast<const PriceRange*>(price_range_)->GetNextBest(*static_cast<const PriceLevelImpl*>(price_level_));
  // The range is exhausted: the best level of the next one, or the end after the last.
  while (!next) {
    price_range_ = price_range_->Next();
    if (price_range_ == end_) {
      price_level_ = nullptr;
      return *this;
    }
    next = static_cast<const PriceRange*>(price_range_)->GetTopOfBook();
  }
  price_level_ = next;
  return *this;
}

}  // namespace oxel::dom
