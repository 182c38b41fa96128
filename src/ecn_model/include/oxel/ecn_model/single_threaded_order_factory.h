#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxel/core/list.h"
#include "oxel/core/non_copyable.h"
#include "oxel/ecn_model/ecn_orders.h"

namespace oxel::ecn {

// An order factory that hands out orders from blocks of kOrdersPerBlock slots with a free list and no
// locking. Released slots are reused first (last in, first out); memory is requested from the system
// once per kOrdersPerBlock orders and given back only when the factory is destroyed. Destroying the
// factory frees every block whole without destroying orders still in use, so the factory must outlive
// its orders and every holder of its deleter (an order book gives its orders to the deleter when it is
// destroyed: destroy the books first).
// Thread safety: none; a factory and its orders are used on one thread.
class SingleThreadedOrderFactory final : public IOrderFactory, core::NonCopyable {
 public:
  static constexpr size_t kOrdersPerBlock = 1024;

  SingleThreadedOrderFactory();
  ~SingleThreadedOrderFactory() override;

  IOrder* CreateLimitOrder(OrderSide side, const Price& limit_price, uint64_t total_quantity, uint64_t abook_quantity,
                           uint64_t min_quantity, uint64_t visible_quantity, ExpirationType expiration_type,
                           uint64_t sender_id, const Symbol& symbol, SenderType sender_type, uint64_t originator_id,
                           uint64_t client_id, int64_t expiration_time) override;
  IOrder* CreateMarketOrder(OrderSide side, uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                            ExpirationType expiration_type, uint64_t sender_id, const Symbol& symbol,
                            uint64_t originator_id, uint64_t client_id, int64_t expiration_time) override;
  IOrder* CreateStopLossOrder(OrderSide side, const Price& stop_price, uint64_t total_quantity,
                              uint64_t abook_quantity, uint64_t min_quantity, ExpirationType expiration_type,
                              uint64_t sender_id, const Symbol& symbol, uint64_t originator_id, uint64_t client_id,
                              int64_t expiration_time) override;
  IOrder* CreateStopLimitOrder(OrderSide side, const Price& stop_price, const Price& limit_price,
                               uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                               uint64_t visible_quantity, ExpirationType expiration_type, uint64_t sender_id,
                               const Symbol& symbol, uint64_t originator_id, uint64_t client_id,
                               int64_t expiration_time) override;
  void ReleaseOrder(IOrder* order) override;
  std::shared_ptr<IOrderDeleter> GetOrderDeleter() const override { return order_deleter_; }

 private:
  struct MemoryBlock;

  // A free slot, or null with a check line when no block can be had.
  void* AllocateOrder();
  // Adds a block, puts its slots after the first on the free list and returns the first; null when the
  // system has no memory.
  void* AllocateMemoryBlock();
  // Validates the order just built in its slot; an invalid one goes straight back to the pool.
  IOrder* Finish(IOrder* order);

  memory::List free_orders_;
  MemoryBlock* memory_blocks_ = nullptr;
  const size_t orders_per_block_ = kOrdersPerBlock;
  std::shared_ptr<IOrderDeleter> order_deleter_;
};

// The deleter of a SingleThreadedOrderFactory: forwards DeleteOrder to the factory's ReleaseOrder.
class SingleThreadedOrderFactoryOrderDeleter final : public IOrderDeleter {
 public:
  explicit SingleThreadedOrderFactoryOrderDeleter(IOrderFactory* order_factory) : order_factory_(order_factory) {}
  void DeleteOrder(IOrder* order) override;

 private:
  IOrderFactory* const order_factory_;
};

}  // namespace oxel::ecn
