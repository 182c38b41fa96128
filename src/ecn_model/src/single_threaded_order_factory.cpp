/*
 * Builds orders in equal slots cut from large memory blocks. Each Create method takes a slot,
 * constructs the order in it and passes it through Finish, which gives the slot back and returns
 * null if the order is invalid. ReleaseOrder destroys an order and puts its slot at the front of
 * the free list, whose links live in the unused slots. Blocks are freed by the destructor alone,
 * which does not destroy orders still in use, so those must be released before the factory goes.
 * Nothing here locks.
 */
#include "oxel/ecn_model/single_threaded_order_factory.h"

#include <algorithm>
#include <new>

#include "ecn_orders_impl.h"
#include "oxel/core/logger.h"

namespace oxel::ecn {
namespace {

// A slot on the free list: the list links live in the slot's memory while no order does.
struct FreeSlot final : memory::List::Entry {};

// The strictest alignment among everything that may occupy a slot, so that any slot can take any
// kind of order.
constexpr size_t kSlotAlignment = std::max({alignof(LimitOrder), alignof(MarketOrder), alignof(StopLossOrder),
                                            alignof(StopLimitOrder), alignof(FreeSlot)});
// Rounded up to a multiple of the alignment, so that each slot after the first is aligned too: 100
// bytes at alignment 8 would become 104. FreeSlot is included because its links must fit as well.
constexpr size_t kSlotSize = (std::max({sizeof(LimitOrder), sizeof(MarketOrder), sizeof(StopLossOrder),
                                        sizeof(StopLimitOrder), sizeof(FreeSlot)}) +
                              kSlotAlignment - 1) /
                             kSlotAlignment * kSlotAlignment;
// More than the one pointer needs, so that the first slot starts on a 16-byte step from the
// block's start.
constexpr size_t kBlockHeaderSize = 16;

// Alignments are powers of two, so one of at most 16 divides the header size. The second bound
// lets plain operator new supply the blocks without an alignment argument.
static_assert(kSlotAlignment <= kBlockHeaderSize && kSlotAlignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
              "order slots follow a 16-byte header in memory aligned by the default allocator");

}  // namespace

// A 16-byte header followed by the slots.
struct SingleThreadedOrderFactory::MemoryBlock {
  // The block allocated before this one, or null for the first; the destructor follows this chain
  // from the newest block.
  MemoryBlock* previous;
  std::byte* Slot(size_t index) { return reinterpret_cast<std::byte*>(this) + kBlockHeaderSize + index * kSlotSize; }
};

// The deleter is given this factory's address and is held by shared_ptr, so others may keep it
// longer. It must not be used once the factory is gone.
SingleThreadedOrderFactory::SingleThreadedOrderFactory()
    : order_deleter_(std::make_shared<SingleThreadedOrderFactoryOrderDeleter>(this)) {}

SingleThreadedOrderFactory::~SingleThreadedOrderFactory() {
  // The free list's links live inside the blocks: empty it before the blocks go.
  free_orders_.Clear();
  while (memory_blocks_) {
    // Read before the block is deleted, since the link is stored inside it.
    MemoryBlock* previous = memory_blocks_->previous;
    ::operator delete(memory_blocks_);
    memory_blocks_ = previous;
  }
}

// Adds one block to the chain and returns its first slot for immediate use, with the remaining
// slots placed on the free list.
void* SingleThreadedOrderFactory::AllocateMemoryBlock() {
  // The nothrow form gives null when memory runs out, which the Create methods pass on as a null
  // order.
  void* memory = ::operator new(kBlockHeaderSize + orders_per_block_ * kSlotSize, std::nothrow);
  auto* memory_block = static_cast<MemoryBlock*>(memory);
  if (OXEL_CHECK_FAILED(!memory_block)) return nullptr;
  memory_block->previous = memory_blocks_;
  memory_blocks_ = memory_block;
  // Starts at 1 because slot 0 goes to the caller; listing it too would hand the same memory out
  // twice. With 4 orders per block, slots 1 to 3 are listed and serve the next three orders in
  // that order.
  for (size_t i = 1; i < orders_per_block_; ++i) free_orders_.PushBack(*new (memory_block->Slot(i)) FreeSlot);
  return memory_block->Slot(0);
}

// Prefers a listed slot and allocates a block when the list is empty. The result is raw memory in
// which the caller must construct an order.
void* SingleThreadedOrderFactory::AllocateOrder() {
  if (memory::List::Entry* entry = free_orders_.PopFront()) {
    auto* slot = static_cast<FreeSlot*>(entry);
    // Ends the list entry's life before an order is built in the same bytes. PopFront has already
    // unlinked it.
    slot->~FreeSlot();
    return slot;
  }
  void* memory_block = AllocateMemoryBlock();
  if (OXEL_CHECK_FAILED(!memory_block)) return nullptr;
  return memory_block;
}

// An order can be judged only once it is constructed, so an invalid one is destroyed again here.
// Its slot returns to the free list, and a refused request uses up no memory.
IOrder* SingleThreadedOrderFactory::Finish(IOrder* order) {
  if (order->IsValid()) return order;
  ReleaseOrder(order);
  return nullptr;
}

// The one Create method whose caller chooses the sender type; the other three set kTaker.
IOrder* SingleThreadedOrderFactory::CreateLimitOrder(OrderSide side, const Price& limit_price, uint64_t total_quantity,
                                                     uint64_t abook_quantity, uint64_t min_quantity,
                                                     uint64_t visible_quantity, ExpirationType expiration_type,
                                                     uint64_t sender_id, const Symbol& symbol, SenderType sender_type,
                                                     uint64_t originator_id, uint64_t client_id,
                                                     int64_t expiration_time) {
  void* order = AllocateOrder();
  if (OXEL_CHECK_FAILED(!order)) return nullptr;
  // No stop price is named, so that field keeps whatever default OrderValues gives it. Named
  // initializers must follow the order in which the struct declares its fields.
  const OrderValues values{
      .side = side,
      .order_type = OrderType::kLimit,
      .limit_price = limit_price,
      .total_quantity = total_quantity,
      .abook_quantity = abook_quantity,
      .min_quantity = min_quantity,
      .visible_quantity = visible_quantity,
      .expiration_type = expiration_type,
      .sender_id = sender_id,
      .symbol = symbol,
      .sender_type = sender_type,
      .originator_id = originator_id,
      .client_id = client_id,
      .expiration_time = expiration_time};
  // Placement new builds the order in the slot itself, so the order's address is also the slot's,
  // which ReleaseOrder depends on.
  return Finish(new (order) LimitOrder(values, this));
}

IOrder* SingleThreadedOrderFactory::CreateMarketOrder(OrderSide side, uint64_t total_quantity, uint64_t abook_quantity,
                                                      uint64_t min_quantity, ExpirationType expiration_type,
                                                      uint64_t sender_id, const Symbol& symbol,
                                                      uint64_t originator_id, uint64_t client_id,
                                                      int64_t expiration_time) {
  void* order = AllocateOrder();
  if (OXEL_CHECK_FAILED(!order)) return nullptr;
  // Limit price, stop price and visible quantity are left at their defaults, as a market order is
  // given none of them.
  const OrderValues values{
      .side = side,
      .order_type = OrderType::kMarket,
      .total_quantity = total_quantity,
      .abook_quantity = abook_quantity,
      .min_quantity = min_quantity,
      .expiration_type = expiration_type,
      .sender_id = sender_id,
      .symbol = symbol,
      .sender_type = SenderType::kTaker,
      .originator_id = originator_id,
      .client_id = client_id,
      .expiration_time = expiration_time};
  return Finish(new (order) MarketOrder(values, this));
}

IOrder* SingleThreadedOrderFactory::CreateStopLossOrder(OrderSide side, const Price& stop_price,
                                                        uint64_t total_quantity, uint64_t abook_quantity,
                                                        uint64_t min_quantity, ExpirationType expiration_type,
                                                        uint64_t sender_id, const Symbol& symbol,
                                                        uint64_t originator_id, uint64_t client_id,
                                                        int64_t expiration_time) {
  void* order = AllocateOrder();
  if (OXEL_CHECK_FAILED(!order)) return nullptr;
  // Carries a stop price but neither a limit price nor a visible quantity.
  const OrderValues values{
      .side = side,
      .order_type = OrderType::kStopLoss,
      .stop_price = stop_price,
      .total_quantity = total_quantity,
      .abook_quantity = abook_quantity,
      .min_quantity = min_quantity,
      .expiration_type = expiration_type,
      .sender_id = sender_id,
      .symbol = symbol,
      .sender_type = SenderType::kTaker,
      .originator_id = originator_id,
      .client_id = client_id,
      .expiration_time = expiration_time};
  return Finish(new (order) StopLossOrder(values, this));
}

IOrder* SingleThreadedOrderFactory::CreateStopLimitOrder(OrderSide side, const Price& stop_price,
                                                         const Price& limit_price, uint64_t total_quantity,
                                                         uint64_t abook_quantity, uint64_t min_quantity,
                                                         uint64_t visible_quantity, ExpirationType expiration_type,
                                                         uint64_t sender_id, const Symbol& symbol,
                                                         uint64_t originator_id, uint64_t client_id,
                                                         int64_t expiration_time) {
  void* order = AllocateOrder();
  if (OXEL_CHECK_FAILED(!order)) return nullptr;
  // Sets both prices. They share a type and sit next to each other in the parameter list, so
  // swapped arguments would compile unnoticed.
  const OrderValues values{
      .side = side,
      .order_type = OrderType::kStopLimit,
      .limit_price = limit_price,
      .stop_price = stop_price,
      .total_quantity = total_quantity,
      .abook_quantity = abook_quantity,
      .min_quantity = min_quantity,
      .visible_quantity = visible_quantity,
      .expiration_type = expiration_type,
      .sender_id = sender_id,
      .symbol = symbol,
      .sender_type = SenderType::kTaker,
      .originator_id = originator_id,
      .client_id = client_id,
      .expiration_time = expiration_time};
  return Finish(new (order) StopLimitOrder(values, this));
}

// The order must come from this factory and be released once. Null and linked orders are refused
// with a check line, and a linked order stays alive and keeps its slot.
void SingleThreadedOrderFactory::ReleaseOrder(IOrder* order) {
  if (OXEL_CHECK_FAILED(!order)) return;
  // An order still held in a list (a book's price level) would take the list's links with it.
  if (OXEL_CHECK_FAILED(order->IsLinked())) return;
  // Every order of this factory is an Order in a slot of its own: the slot starts at the object.
  auto* concrete = static_cast<Order*>(order);
  // The slot's address is kept before the destructor runs, as the memory outlives the object and
  // is used again.
  void* slot = concrete;
  concrete->~Order();
  // Put at the front, so the slot freed last is reused first, while its memory is likely still in
  // the cache.
  free_orders_.PushFront(*new (slot) FreeSlot);
}

// The way back for orders held by a book: a price range that releases its orders calls the
// deleter, which forwards each one to the factory.
void SingleThreadedOrderFactoryOrderDeleter::DeleteOrder(IOrder* order) {
  if (OXEL_CHECK_FAILED(!order)) return;
  order_factory_->ReleaseOrder(order);
}

}  // namespace oxel::ecn
