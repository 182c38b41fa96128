#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "node_collection.h"
#include "oxel/core/list.h"
#include "oxel/core/non_copyable.h"
#include "oxel/ecn_model/dom.h"
#include "oxel/ecn_model/ecn_orders.h"

namespace oxel::dom {

// One tick of a price range: the orders resting at that price, oldest first, threaded through the
// orders' own list links, and their summed quantity. Its range keeps the counter tree.
class PriceLevelImpl : public PriceLevelSummary, core::NonCopyable {
 public:
  memory::List orders_;

  // `price` and `quantity` are the order's.
  void AddOrder(ecn::IOrder& order, const ecn::Price& price, uint64_t quantity) {
    orders_.PushBack(order);
    aggregated_quantity_ += quantity;
    price_ = price;
  }
  // Takes `order`, added with `quantity`, out of the level.
  void RemoveOrder(ecn::IOrder& order, uint64_t quantity);
  // Gives every order, in list order, to `order_deleter`.
  void ReleaseOrders(ecn::IOrderDeleter* order_deleter);
};

// 2^k consecutive ticks of one side of a book, one PriceLevelImpl per tick, with the counter tree
// over them. Level 0 is the range's best price: with `best_first` set (as every book sets it) the
// highest tick for bids and the lowest for asks; a cleared flag reverses both orders. Orders still in
// a range when it is destroyed go to the order deleter.
// Thread safety: none.
class PriceRange : public memory::List::Entry {
 public:
  // A range of `price_level_count` levels (a power of two, 4 to 65536); null, with check lines, when
  // the arguments are refused or memory runs out.
  static std::unique_ptr<PriceRange> Create(uint64_t price_level_count, uint64_t decimal_places, ecn::OrderSide side,
                                            ecn::IOrderDeleter* order_deleter, bool best_first);
  ~PriceRange() override { ReleaseOrders(); }

  bool IsValid() const { return valid_; }
  bool IsEmpty() const { return order_count_ == 0; }
  size_t GetOrderCount() const { return order_count_; }

  // Places the range over the ticks of `price`: from its ticks with the low bits cleared (from 1 tick
  // when that is 0) over price_level_count ticks.
  void SetPrices(int64_t price_ticks);
  int64_t GetFirstTicks() const { return first_price_.GetTicks(); }
  int64_t GetLastTicks() const { return last_price_.GetTicks(); }

  // Rests `order` (of `price` and `quantity`) at the back of its level; false with a check line when
  // its price lies outside the range. `price_level_index` receives the level's index.
  bool AddOrder(ecn::IOrder& order, const ecn::Price& price, uint64_t quantity, uint64_t& price_level_index);
  // Takes `order`, added with `quantity`, out of the level at `price_level_index`, where AddOrder
  // placed it; true when that level is empty afterwards.
  bool RemoveOrder(ecn::IOrder& order, uint64_t quantity, uint64_t price_level_index);
  // Gives every order still in the range to the order deleter.
  void ReleaseOrders();

  const PriceLevelImpl* GetLevel(uint64_t price_level_index) const { return &price_levels_[price_level_index]; }
  uint64_t IndexOf(const PriceLevelImpl& price_level) const {
    return static_cast<uint64_t>(&price_level - price_levels_.data());
  }
  // The best non-empty level, or null when the range is empty.
  const PriceLevelImpl* GetTopOfBook() const { return LevelOf(node_collection_.GetTopOfBook()); }
  // The next non-empty level after `price_level`, or null when none follows in this range. In a dense
  // book the next level is most often the neighbour, which needs no walk of the tree.
  const PriceLevelImpl* GetNextBest(const PriceLevelImpl& price_level) const {
    const uint64_t index = IndexOf(price_level);
    if (index + 1 < price_levels_.size() && node_collection_.GetOrderCount(index + 1) != 0) {
      return &price_levels_[index + 1];
    }
    return LevelOf(node_collection_.GetNextBest(index));
  }

  // Ownership chain of the range factory, apart from the active and spare lists.
  std::unique_ptr<PriceRange> next_owned_;

 private:
  PriceRange(uint64_t price_level_count, uint64_t decimal_places, bool index_from_last,
             ecn::IOrderDeleter* order_deleter);
  bool OnLeafNode(uint64_t offset);
  const PriceLevelImpl* LevelOf(uint64_t price_level_index) const {
    return price_level_index == NodeCollection::kNone ? nullptr : &price_levels_[price_level_index];
  }

  // Declaration order matters: the tree is built last, and its leaf callback reads the levels.
  std::unique_ptr<PriceLevelImpl[]> level_storage_;
  std::span<PriceLevelImpl> price_levels_;
  ecn::IOrderDeleter* const order_deleter_;
  // Level index from the last price (highest first) rather than from the first.
  const bool index_from_last_;
  const uint64_t decimal_places_;
  ecn::Price first_price_;
  ecn::Price last_price_;
  NodeCollection node_collection_;
  size_t order_count_ = 0;
  bool valid_ = false;
};

// Keeps the ranges of one book: spare ones are reused last in, first out, and none is freed while the
// book lives. Thread safety: none.
class PriceRangeFactory : core::NonCopyable {
 public:
  static constexpr int kPrecreatedRanges = 2;

  PriceRangeFactory(uint64_t price_level_count, uint64_t decimal_places, ecn::OrderSide side,
                    std::shared_ptr<ecn::IOrderDeleter> order_deleter, bool best_first);
  ~PriceRangeFactory();

  // A spare range, or a new one; null with a check line when none can be made.
  PriceRange* GetPriceRange();
  // Takes back an empty range that is in no list.
  void ReturnPriceRange(PriceRange& price_range);
  // Ranges made so far, spare or in use.
  size_t GetPriceRangeCount() const { return price_range_count_; }

 private:
  PriceRange* CreatePriceRange();

  memory::List spare_ranges_;
  std::unique_ptr<PriceRange> owned_ranges_;
  size_t price_range_count_ = 0;
  const uint64_t price_level_count_;
  const uint64_t decimal_places_;
  const ecn::OrderSide side_;
  const std::shared_ptr<ecn::IOrderDeleter> order_deleter_;
  const bool best_first_;
};

}  // namespace oxel::dom
