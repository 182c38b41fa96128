/*
 * Holds the state of one order behind the IOrder interface, with a final class per order type that
 * supplies just the price. From construction on, the total equals remaining plus reserved, and the
 * same holds for the A-book quantities; each method that changes one term has to keep the sum. The
 * order type is a field apart from the C++ class, which lets Trigger change it while the object
 * stays in its slot. The factory pointer is used on release, so the factory must outlive its
 * orders.
 */
#pragma once

#include <cstdint>

#include "oxel/ecn_model/ecn_orders.h"

namespace oxel::ecn {

// The values an order is made from; the create operations of a factory fill them.
struct OrderValues {
  OrderSide side = OrderSide::kBuy;
  OrderType order_type = OrderType::kLimit;
  Price limit_price;
  // For stop orders only: IsValid refuses a limit or market order in which this price is valid.
  Price stop_price;
  uint64_t total_quantity = 0;
  uint64_t abook_quantity = 0;
  uint64_t min_quantity = 0;
  // Zero passes IsValid with any minimum; another value must lie between the minimum and the total
  // for limit and stop-limit orders.
  uint64_t visible_quantity = 0;
  ExpirationType expiration_type = ExpirationType::kGtc;
  uint64_t sender_id = 0;
  Symbol symbol;
  SenderType sender_type = SenderType::kTaker;
  uint64_t originator_id = 0;
  uint64_t client_id = 0;
  // Read according to the expiration type: an absolute time in milliseconds for kGtd, a duration
  // in milliseconds for kGoodForMilliseconds.
  int64_t expiration_time = 0;
};

// The one implementation of IOrder. The concrete types below differ only in the price at which the
// order rests. Orders live in the slots of the factory that made them.
class Order : public IOrder {
 public:
  // Applies until SetReservationTimeout replaces it.
  static constexpr uint64_t kDefaultReservationTimeoutMs = 15000;
  // The largest duration IsValid accepts, itself included.
  static constexpr int64_t kMaxGoodForMilliseconds = 15000;

  Order(const OrderValues& values, IOrderFactory* factory);
  // Unlinks the leg.
  ~Order() override;

  uint64_t GetId() const override { return id_; }
  uint64_t GetTotalQuantity() const override { return total_quantity_; }
  OrderSide GetSide() const override { return side_; }
  // Replaces the fresh id that the constructor drew.
  void SetId(uint64_t id) override { id_ = id; }
  bool IsValid() const override;
  // The count is a plain integer, so threads that share an order must serialise AddRef and Release
  // themselves.
  void AddRef() override { ++reference_count_; }
  void Release() override;
  uint64_t GetOriginatorId() const override { return originator_id_; }
  uint64_t GetClientId() const override { return client_id_; }
  Price GetLimitPrice() const override { return limit_price_; }
  Price GetStopPrice() const override { return stop_price_; }
  uint64_t GetMinQuantity() const override { return min_quantity_; }
  uint64_t GetVisibleQuantity() const override { return visible_quantity_; }
  ExpirationType GetExpirationType() const override { return expiration_type_; }
  OrderType GetOrderType() const override { return order_type_; }
  uint64_t GetSenderId() const override { return sender_id_; }
  IOrder* GetOcoLeg() const override { return oco_leg_; }
  const Symbol& GetSymbol() const override { return symbol_; }
  SenderType GetSenderType() const override { return sender_type_; }
  uint64_t GetABookQuantity() const override { return abook_quantity_; }
  int64_t GetExpirationTime() const override { return expiration_time_; }
  // The B-book part is tested as well because a maker's reserved quantity covers only its A-book
  // part: a maker that reserves 5 with 0 A-book has a reserved quantity of 0 but is still
  // reserved. The test is for non-zero, since the B-book part is signed.
  bool IsReserved() const override { return reserved_quantity_ > 0 || reserved_bbook_quantity_ != 0; }
  bool CanUpdateQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                           uint64_t visible_quantity, bool is_updating_oco_leg) const override;
  bool UpdateQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                        uint64_t visible_quantity) override;
  bool SetLimitPrice(const Price& limit_price) override;
  void SetStopPrice(const Price& stop_price) override { stop_price_ = stop_price; }
  // The two values are set together because the type decides how the time is read.
  void SetExpiration(ExpirationType expiration_type, int64_t expiration_time) override {
    expiration_type_ = expiration_type;
    expiration_time_ = expiration_time;
  }
  uint64_t GetRemainingQuantity() const override { return remaining_quantity_; }
  uint64_t GetRemainingABookQuantity() const override { return remaining_abook_quantity_; }
  uint64_t GetReservedQuantity() const override { return reserved_quantity_; }
  uint64_t GetReservedABookQuantity() const override { return reserved_abook_quantity_; }
  bool IsReservationTimedOut(int64_t now) const override;
  bool IsMaker() const override { return sender_type_ == SenderType::kMaker; }
  bool IsTaker() const override { return sender_type_ == SenderType::kTaker; }
  bool HasNoRemainingABookQuantity() const override { return remaining_abook_quantity_ == 0; }
  bool HasRemainingABookQuantity() const override { return remaining_abook_quantity_ != 0; }
  bool Fill(uint64_t total_quantity, uint64_t abook_quantity, bool is_updating_oco_leg) override;
  bool Reserve(uint64_t quantity, uint64_t abook_quantity, bool is_updating_oco_leg) override;
  bool Unreserve(uint64_t quantity, uint64_t abook_quantity, bool is_updating_oco_leg) override;
  bool SetOcoLeg(IOrder* oco_leg, bool is_updating_oco_leg) override;
  size_t ToString(char* buffer, size_t buffer_size) const override;
  bool IsMarkA() const override { return mark_a_ != 0; }
  void SetMarkA(bool is_updating_oco_leg) override;
  bool IsMarkB() const override { return mark_b_ != 0; }
  void SetMarkB(bool is_updating_oco_leg) override;
  bool Trigger() override;
  void SetMarkC() override { mark_c_ = true; }
  // Either state is enough. Enable undoes Disable but does not clear the mark.
  bool IsMarkedCOrDisabled() const override { return mark_c_ || !enabled_; }
  void Enable() override { enabled_ = true; }
  void Disable() override { enabled_ = false; }
  // Points into the order itself, so it must not be used after the order is released.
  uint8_t* GetApiData() override { return api_data_; }
  const uint8_t* GetApiData() const override { return api_data_; }
  size_t GetApiDataSize() const override { return sizeof(api_data_); }
  const AuxValue& GetAuxValue() const override { return aux_value_; }
  void SetAuxValue(const AuxValue& aux_value) override { aux_value_ = aux_value; }
  void SetContext(void* context) override { context_ = context; }
  void* GetContext() const override { return context_; }
  // Also affects a reservation that is already open, since the deadline is worked out from its
  // start time at each check.
  void SetReservationTimeout(uint64_t reservation_timeout_ms) override {
    reservation_timeout_ = reservation_timeout_ms;
  }
  // Part of the public interface because an order reaches its leg through an IOrder pointer. Other
  // callers should use UpdateQuantities, which checks first.
  void SetQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                     uint64_t visible_quantity) override;

 protected:
  // What takes part of a reservation, fill or release: the whole quantity for a taker, the A-book part
  // for a maker.
  uint64_t OwnPart(uint64_t quantity, uint64_t abook_quantity) const {
    // For Reserve(5, 3) this gives 5 on a taker and 3 on a maker. Reserve, Unreserve and Fill must
    // all use it, or what one adds would not match what another subtracts.
    return sender_type_ == SenderType::kTaker ? quantity : abook_quantity;
  }
  void AddToReservedBBook(uint64_t added, uint64_t removed);

  // What a book reads of a resting order comes first, within the order's first cache lines.
  uint64_t id_;
  OrderSide side_;
  OrderType order_type_;
  uint64_t total_quantity_;
  Price limit_price_;
  Price stop_price_;
  uint64_t originator_id_;
  uint64_t abook_quantity_;
  // Taken out of the remaining quantity but still counted in the total until Fill removes it.
  uint64_t reserved_quantity_ = 0;
  uint64_t reserved_abook_quantity_ = 0;
  uint64_t remaining_quantity_;
  uint64_t remaining_abook_quantity_;
  // The share of the reserved quantity that came through the leg. When it equals the whole, the
  // order has no reservation of its own and its limit price may still change.
  uint64_t oco_reserved_quantity_ = 0;
  uint64_t sender_id_;
  uint64_t min_quantity_;
  uint64_t visible_quantity_;
  Symbol symbol_;
  uint64_t client_id_;
  int64_t expiration_time_;
  // Not owned and not counted as a reference; the destructor of either order clears both sides.
  IOrder* oco_leg_ = nullptr;
  ExpirationType expiration_type_;
  SenderType sender_type_;
  uint32_t mark_a_ = 0;
  uint32_t mark_b_ = 0;
  int32_t reference_count_ = 0;
  bool enabled_ = true;
  // Reserved quantity less its A-book part, signed because it may dip below zero between calls.
  int64_t reserved_bbook_quantity_ = 0;
  uint64_t reservation_timeout_ = kDefaultReservationTimeoutMs;
  IOrderFactory* factory_;
  bool mark_c_ = false;
  // Monotonic nanoseconds, so IsReservationTimedOut must be given a time from the same clock.
  int64_t reservation_time_ = 0;
  uint8_t api_data_[kApiDataSize] = {};
  void* context_ = nullptr;
  AuxValue aux_value_ = {};
};

class LimitOrder final : public Order {
 public:
  using Order::Order;
  Price GetPrice() const override { return limit_price_; }
};

class MarketOrder final : public Order {
 public:
  using Order::Order;
  // A market order has no price to rest at, so a default one is returned.
  Price GetPrice() const override { return Price(); }
};

class StopLossOrder final : public Order {
 public:
  using Order::Order;
  // After Trigger the stop price is a default one, so a triggered order answers just as a
  // MarketOrder does.
  Price GetPrice() const override { return stop_price_; }
};

class StopLimitOrder final : public Order {
 public:
  using Order::Order;
  // The stop price until Trigger makes it a limit order.
  Price GetPrice() const override { return order_type_ == OrderType::kStopLimit ? stop_price_ : limit_price_; }
};

}  // namespace oxel::ecn
