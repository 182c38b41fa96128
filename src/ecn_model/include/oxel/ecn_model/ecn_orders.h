#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxel/core/list.h"
#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/price.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::ecn {

class IOrder;

// Takes back orders that their holder (an order book) discards.
class IOrderDeleter {
 public:
  virtual ~IOrderDeleter() = default;
  // Gives `order` back to the factory that made it; the order must not be used afterwards.
  virtual void DeleteOrder(IOrder* order) = 0;
};

// One order of the matching-engine side: id, side, type, prices, quantities in units of 1e-8, symbol,
// sender and expiration, with the bookkeeping of reservations, fills and an optional one-cancels-other
// leg. An order carries its own list links (the List::Entry base), so that a factory's free list or
// an order book's price level can hold it without allocating; an order is in at most one list.
//
// Orders are made by an IOrderFactory and given back to it (IOrderFactory::ReleaseOrder, an
// IOrderDeleter, or Release reaching a count of 0). Refusals are logged as check lines and leave the
// order as it was, except that Unreserve and Fill stamp the reservation time before their last check.
// Thread safety: none; an order belongs to the thread of its factory.
class IOrder : public memory::List::Entry {
 public:
  static constexpr size_t kApiDataSize = 64;
  using AuxValue = std::array<uint64_t, 2>;

  ~IOrder() override = default;

  virtual uint64_t GetId() const = 0;
  // The price at which the order rests: a limit order's limit price, none for a market order, a stop
  // order's stop price (a stop-limit order's limit price once triggered).
  virtual Price GetPrice() const = 0;
  virtual uint64_t GetTotalQuantity() const = 0;
  virtual OrderSide GetSide() const = 0;
  virtual void SetId(uint64_t id) = 0;
  // Whether the values make a sound order of its type; an order made by a factory always is.
  virtual bool IsValid() const = 0;
  virtual void AddRef() = 0;
  // At a count of 0 or below the order goes back to its factory.
  virtual void Release() = 0;
  virtual uint64_t GetOriginatorId() const = 0;
  virtual uint64_t GetClientId() const = 0;
  virtual Price GetLimitPrice() const = 0;
  virtual Price GetStopPrice() const = 0;
  virtual uint64_t GetMinQuantity() const = 0;
  virtual uint64_t GetVisibleQuantity() const = 0;
  virtual ExpirationType GetExpirationType() const = 0;
  virtual OrderType GetOrderType() const = 0;
  virtual uint64_t GetSenderId() const = 0;
  virtual IOrder* GetOcoLeg() const = 0;
  virtual const Symbol& GetSymbol() const = 0;
  virtual SenderType GetSenderType() const = 0;
  virtual uint64_t GetABookQuantity() const = 0;
  // kGtd: milliseconds since 1970 (UTC); kGoodForMilliseconds: a duration in milliseconds.
  virtual int64_t GetExpirationTime() const = 0;
  virtual bool IsReserved() const = 0;
  // Whether the quantities may become these: none below what is reserved, and none above the total.
  // A leg, unless the call comes from it, must agree as well.
  virtual bool CanUpdateQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                                   uint64_t visible_quantity, bool is_updating_oco_leg) const = 0;
  // SetQuantities on this order and its leg when CanUpdateQuantities holds.
  virtual bool UpdateQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                                uint64_t visible_quantity) = 0;
  // Refuses an invalid price; stores the price only while the order holds no reservation of its own.
  virtual bool SetLimitPrice(const Price& limit_price) = 0;
  virtual void SetStopPrice(const Price& stop_price) = 0;
  virtual void SetExpiration(ExpirationType expiration_type, int64_t expiration_time) = 0;
  virtual uint64_t GetRemainingQuantity() const = 0;
  virtual uint64_t GetRemainingABookQuantity() const = 0;
  virtual uint64_t GetReservedQuantity() const = 0;
  virtual uint64_t GetReservedABookQuantity() const = 0;
  // `now` in steady-clock nanoseconds (core::MonotonicNanoseconds).
  virtual bool IsReservationTimedOut(int64_t now) const = 0;
  virtual bool IsMaker() const = 0;
  virtual bool IsTaker() const = 0;
  virtual bool HasNoRemainingABookQuantity() const = 0;
  virtual bool HasRemainingABookQuantity() const = 0;
  virtual bool Fill(uint64_t total_quantity, uint64_t abook_quantity, bool is_updating_oco_leg) = 0;
  virtual bool Reserve(uint64_t quantity, uint64_t abook_quantity, bool is_updating_oco_leg) = 0;
  virtual bool Unreserve(uint64_t quantity, uint64_t abook_quantity, bool is_updating_oco_leg) = 0;
  // Links (or, with null, unlinks) the one-cancels-other leg, both ways unless the call comes from
  // the leg.
  virtual bool SetOcoLeg(IOrder* oco_leg, bool is_updating_oco_leg) = 0;
  // One line of log text into `buffer`; returns the number of characters written (0 when it did not
  // fit, which leaves an empty text).
  virtual size_t ToString(char* buffer, size_t buffer_size) const = 0;
  virtual bool IsMarkA() const = 0;
  // Also marks the leg, unless the call comes from it.
  virtual void SetMarkA(bool is_updating_oco_leg) = 0;
  virtual bool IsMarkB() const = 0;
  virtual void SetMarkB(bool is_updating_oco_leg) = 0;
  // A stop-limit order becomes a limit order, a stop-loss order a market order; the stop price is
  // cleared. Any other type is refused.
  virtual bool Trigger() = 0;
  virtual void SetMarkC() = 0;
  virtual bool IsMarkedCOrDisabled() const = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  // kApiDataSize bytes kept for the owner, zero when the order is made.
  virtual uint8_t* GetApiData() = 0;
  virtual const uint8_t* GetApiData() const = 0;
  virtual size_t GetApiDataSize() const = 0;
  virtual const AuxValue& GetAuxValue() const = 0;
  virtual void SetAuxValue(const AuxValue& aux_value) = 0;
  virtual void SetContext(void* context) = 0;
  virtual void* GetContext() const = 0;
  virtual void SetReservationTimeout(uint64_t reservation_timeout_ms) = 0;
  // Stores the quantities; the remaining quantities become the new ones less what is reserved.
  virtual void SetQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                             uint64_t visible_quantity) = 0;
};

// Makes orders and takes them back. Each create operation returns null, without a message, when the
// values do not make a valid order (IOrder::IsValid), and null with a check line when no memory can
// be had. Thread safety: that of the implementation.
class IOrderFactory {
 public:
  virtual ~IOrderFactory() = default;

  virtual IOrder* CreateLimitOrder(OrderSide side, const Price& limit_price, uint64_t total_quantity,
                                   uint64_t abook_quantity, uint64_t min_quantity, uint64_t visible_quantity,
                                   ExpirationType expiration_type, uint64_t sender_id, const Symbol& symbol,
                                   SenderType sender_type, uint64_t originator_id, uint64_t client_id,
                                   int64_t expiration_time) = 0;
  virtual IOrder* CreateMarketOrder(OrderSide side, uint64_t total_quantity, uint64_t abook_quantity,
                                    uint64_t min_quantity, ExpirationType expiration_type, uint64_t sender_id,
                                    const Symbol& symbol, uint64_t originator_id, uint64_t client_id,
                                    int64_t expiration_time) = 0;
  virtual IOrder* CreateStopLossOrder(OrderSide side, const Price& stop_price, uint64_t total_quantity,
                                      uint64_t abook_quantity, uint64_t min_quantity, ExpirationType expiration_type,
                                      uint64_t sender_id, const Symbol& symbol, uint64_t originator_id,
                                      uint64_t client_id, int64_t expiration_time) = 0;
  virtual IOrder* CreateStopLimitOrder(OrderSide side, const Price& stop_price, const Price& limit_price,
                                       uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                                       uint64_t visible_quantity, ExpirationType expiration_type,
                                       uint64_t sender_id, const Symbol& symbol, uint64_t originator_id,
                                       uint64_t client_id, int64_t expiration_time) = 0;
  // Destroys `order`, which this factory made and which is in no list, and keeps its memory for the
  // next order.
  virtual void ReleaseOrder(IOrder* order) = 0;
  // The deleter that gives orders back to this factory; it must not be used after the factory is gone.
  virtual std::shared_ptr<IOrderDeleter> GetOrderDeleter() const = 0;
};

}  // namespace oxel::ecn
