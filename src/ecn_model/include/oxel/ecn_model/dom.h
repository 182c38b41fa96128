#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "oxel/core/list.h"
#include "oxel/core/non_copyable.h"
#include "oxel/ecn_model/ecn_orders.h"

namespace oxel::dom {

class PriceLevelImpl;

// What a level iterator reads of its level: the price and the summed quantity of the level's orders.
// Kept apart from the rest of the level so that reading the top of a book costs no call.
struct PriceLevelSummary {
  // The price of the order added last; kept after the level empties.
  ecn::Price price_;
  uint64_t aggregated_quantity_ = 0;
};

// The orders resting at one price level, oldest first.
class LevelOrders {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ecn::IOrder;
    using difference_type = std::ptrdiff_t;
    using pointer = const ecn::IOrder*;
    using reference = const ecn::IOrder&;

    Iterator() = default;
    explicit Iterator(const memory::List::Entry* entry) : entry_(entry) {}
    reference operator*() const { return *static_cast<const ecn::IOrder*>(entry_); }
    pointer operator->() const { return static_cast<const ecn::IOrder*>(entry_); }
    Iterator& operator++() {
      entry_ = entry_->Next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator previous = *this;
      ++*this;
      return previous;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const memory::List::Entry* entry_ = nullptr;
  };

  LevelOrders() = default;
  explicit LevelOrders(const memory::List* orders) : orders_(orders) {}
  Iterator begin() const { return Iterator(orders_ ? orders_->End()->Next() : nullptr); }
  Iterator end() const { return Iterator(orders_ ? orders_->End() : nullptr); }
  bool empty() const { return !orders_ || orders_->IsEmpty(); }

 private:
  const memory::List* orders_ = nullptr;
};

// A position in the walk over the non-empty price levels of a book, from the best price on (highest
// bid, lowest ask). A level iterator is invalidated by any change of its book.
class PriceLevel {
 public:
  // The end of no book.
  PriceLevel() = default;

  bool IsEnd() const { return price_level_ == nullptr; }
  // The level's price; an invalid price, with a check line, at the end.
  ecn::Price GetPrice() const {
    if (!price_level_) [[unlikely]] return GetPriceAtEnd();
    return price_level_->price_;
  }
  // The summed quantity of the level's orders; 0, with a check line, at the end.
  uint64_t GetAggregatedQuantity() const {
    if (!price_level_) [[unlikely]] return GetAggregatedQuantityAtEnd();
    return price_level_->aggregated_quantity_;
  }
  // The level's orders, oldest first; none at the end.
  LevelOrders GetOrders() const;
  // Moves to the next best non-empty level, or to the end after the last; at the end it logs a check
  // line and stays.
  PriceLevel& operator++();

  bool operator==(const PriceLevel&) const = default;

 private:
  friend class DOM;
  PriceLevel(const PriceLevelSummary* price_level, const memory::List::Entry* price_range,
             const memory::List::Entry* end)
      : price_level_(price_level), price_range_(price_range), end_(end) {}
  // The check line of a read at the end.
  ecn::Price GetPriceAtEnd() const;
  uint64_t GetAggregatedQuantityAtEnd() const;

  // A PriceLevelImpl.
  const PriceLevelSummary* price_level_ = nullptr;
  // The range holding the level; the end marker (the book's list head) at the end.
  const memory::List::Entry* price_range_ = nullptr;
  const memory::List::Entry* end_ = nullptr;
};

// One side of the order book of one symbol: the resting orders of the bid side (kBuy) or of the ask
// side (kSell), kept by order id and grouped into one price level per tick. Levels live in ranges of
// kPriceLevelsPerRange consecutive ticks, each with a counter tree that finds its best non-empty level
// in a few steps; ranges are made once and reused, so the steady path does not allocate.
//
// An order given to AddOrder belongs to the book until RemoveAndGetOrder hands it back; its price and
// quantity must not change while it rests (take it out, change it, add it again). Orders still in the
// book when it is destroyed go to the order deleter.
// Thread safety: none; a book is used on one thread.
class DOM : core::NonCopyable {
 public:
  class Impl;

  static constexpr uint64_t kPriceLevelsPerRange = 1024;

  // A book of prices with `decimal_places` places; empty, with a check line, for more than
  // ecn::Price::MaxDigits() places, a missing deleter, or a book that could not be built.
  static std::shared_ptr<DOM> Create(uint64_t decimal_places, ecn::OrderSide side,
                                     std::shared_ptr<ecn::IOrderDeleter> order_deleter);
  ~DOM();

  bool IsValid() const;
  ecn::OrderSide GetSide() const;
  uint64_t GetDecimalPlaces() const;
  size_t GetOrderCount() const;
  // Ranges made for this book so far, in use or spare.
  size_t GetPriceRangeCount() const;

  // Rests `order` at the back of the level of its price. Refused (false, a check or error line, the
  // book as it was) for an order of the other side, without a price or quantity, or whose id the book
  // already holds; the caller keeps the refused order.
  bool AddOrder(ecn::IOrder& order);
  // Takes the order out of the book and hands it back; null, with a check line, for an unknown id.
  ecn::IOrder* RemoveAndGetOrder(uint64_t order_id);
  // Takes the order out of the book and gives it to the order deleter; false for an unknown id.
  bool RemoveOrder(uint64_t order_id);
  // The resting order with this id, or null.
  ecn::IOrder* FindOrder(uint64_t order_id) const;

  // The best non-empty level, or End() for an empty book. The price streams read it after every
  // update, so the remembered best level is read here, without a call.
  PriceLevel GetTopOfBook() const {
    if (top_.level) return PriceLevel(top_.level, top_.range, top_.end);
    return FindTopOfBook();
  }
  PriceLevel End() const;

 private:
  // The best level as the book last knew it; `level` is null when it has to be found again.
  struct CachedTop {
    const PriceLevelSummary* level = nullptr;
    const memory::List::Entry* range = nullptr;
    const memory::List::Entry* end = nullptr;
  };

  explicit DOM(std::unique_ptr<Impl> impl);
  PriceLevel FindTopOfBook() const;

  std::unique_ptr<Impl> impl_;
  CachedTop top_;  // kept by the implementation
};

}  // namespace oxel::dom
