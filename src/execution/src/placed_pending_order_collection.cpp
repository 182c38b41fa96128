/*
 * Keeps pending orders across restarts in a memory-mapped file: a 288-byte header, then 384-byte
 * slots, one order each, where key 0 marks a free slot. A hash map leads from originator id to
 * slot and a queue lists free slots; both are rebuilt from the file at open. Changes are written
 * into the mapping under one mutex, with a data sync at close. Opening judges the file read-only,
 * maps and indexes it, and repairs it only once accepted. When no slot is free the file grows by a
 * fixed step, ordered so the next open can recognise an interrupted growth.
 */
#include "oxel/execution/placed_pending_order_collection.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "oxel/core/logger.h"
#include "oxel/core/time.h"
#include "oxel/engines/matching_engine.h"
#include "store_file.h"

namespace oxel::metatrader {

namespace {

// Mapped and written in place, so the field order and sizes are part of the file format.
struct PendingOrderFileHeader {
  uint64_t magic;
  // Derived from the index after an add or removal. A crash can leave it stale; OpenMapped() then
  // corrects it from the used slots.
  uint64_t count;
  // Slots the file should hold, used and free alike; ReadLayout() checks it against the file size.
  uint64_t total;
  uint8_t reserved[264];
};
// 8 + 8 + 8 + 264 = 288. Slots start right behind the header, so another size would shift them all
// in existing files.
static_assert(sizeof(PendingOrderFileHeader) == 288);

constexpr uint64_t kMagic = 0x530A0ED5;
// A new file takes 288 + 4,096 * 384 = 1,573,152 bytes. Keep this a multiple of kGrowthSlots:
// ReadLayout() accepts a lost extension only if the slots that remain are such a multiple.
constexpr uint64_t kInitialTotal = 4'096;
// ReadLayout() recognises an interrupted growth by this step, so changing it also changes which
// crashed files are accepted.
constexpr uint64_t kGrowthSlots = 4'096;
constexpr int64_t kPendingOrderHeaderSize = sizeof(PendingOrderFileHeader);
// Orders are stored as raw bytes, so changing the size or member layout of PlacedPendingOrder
// changes how existing files are read.
constexpr int64_t kSlotSize = sizeof(PlacedPendingOrder);
constexpr int64_t kGrowthSize = static_cast<int64_t>(kGrowthSlots) * kSlotSize;
// The most slots whose file size still fits a signed 64-bit offset.
constexpr uint64_t kMaxTotal =
    static_cast<uint64_t>((std::numeric_limits<int64_t>::max() - kPendingOrderHeaderSize) / kSlotSize);

class PlacedPendingOrderPersistentCollection final : public IPlacedPendingOrderCollection {
 public:
  // Does not throw for a store that cannot be opened: valid_ stays false and header_ and data_
  // stay null, which makes later calls such as Add() and Get() return false.
  explicit PlacedPendingOrderPersistentCollection(std::string filename)
      : file_(std::move(filename)), next_flush_(core::NowTicks()) {
    if (OXEL_CHECK_FAILED(file_.GetName().empty())) {
      detail::ReportStoreFailure("placed-pending-order store has no file name: pending orders are not kept");
      return;
    }
    if (!Open()) {
      OXEL_LOG_ERROR("Open() failed [%s]", file_.GetName().c_str());
      detail::ReportStoreFailure("placed-pending-order store '%s' cannot be opened: pending orders are not kept",
                                 file_.GetName().c_str());
      return;
    }
    valid_ = true;
  }

  ~PlacedPendingOrderPersistentCollection() override { Close(); }

  bool IsValid() const override { return valid_; }

  bool Add(const PlacedPendingOrder& placed_pending_order) override {
    // A free slot is one whose key is 0: such an order would vanish at the next load.
    if (OXEL_CHECK_FAILED(!placed_pending_order.originator_order_id)) return false;
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!header_ || !data_)) return false;
    // A duplicate is refused rather than overwritten: the same id in two slots would make the next
    // load refuse the whole file.
    if (OXEL_CHECK_FAILED(placed_pending_orders_.find(placed_pending_order.originator_order_id) !=
                          placed_pending_orders_.cend())) {
      return false;
    }
    // The file grows only when the last free slot is gone, so most adds touch just one slot and
    // the header.
    if (free_slots_.empty() && !IncreaseCapacity()) {
      OXEL_LOG_ERROR("IncreaseCapacity() failed");
      detail::ReportStoreFailure("placed-pending-order store '%s' cannot grow: order %llu is not kept",
                                 file_.GetName().c_str(),
                                 static_cast<unsigned long long>(placed_pending_order.originator_order_id));
      return false;
    }
    if (OXEL_CHECK_FAILED(!header_ || !data_ || free_slots_.empty())) return false;
    const uint64_t slot = free_slots_.front();
    free_slots_.pop_front();
    // Slot first, then index, then count. A crash before the count is written costs nothing, since
    // the next open recounts the used slots.
    WriteSlot(slot, placed_pending_order);
    placed_pending_orders_.emplace(placed_pending_order.originator_order_id, slot);
    header_->count = placed_pending_orders_.size();
    return true;
  }

  // Takes the executed quantity off the stored order, and frees its slot when nothing remains.
  bool Fill(const ecn::ExecutionReportMessage& msg) override {
    if (OXEL_CHECK_FAILED(msg.result != ecn::ExecutionResult::kPartiallyFilled &&
                          msg.result != ecn::ExecutionResult::kFilled)) {
      return false;
    }
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!data_)) return false;
    const auto iter = placed_pending_orders_.find(msg.originator_order_id);
    // An order that is not in the index has nothing to reduce, so this counts as success; Modify()
    // treats the same case as a failure.
    if (iter == placed_pending_orders_.cend()) return true;
    PlacedPendingOrder* placed_pending_order = Slot(iter->second);
    const uint64_t total_quantity = msg.total_quantity;
    const uint64_t abook_quantity = msg.abook_quantity;
    // The message's quantity is compared with what is still open, not with the original size:
    // after a fill of 40 out of 100, a fill of 60 removes the order.
    if (placed_pending_order->total_quantity == total_quantity) {
      RemoveSlot(iter);
      return true;
    }
    // Both checks come before the first write, so a fill larger than the remainder is refused with
    // the slot unchanged.
    if (OXEL_CHECK_FAILED(placed_pending_order->total_quantity < msg.total_quantity)) return false;
    if (OXEL_CHECK_FAILED(placed_pending_order->abook_quantity < msg.abook_quantity)) return false;
    placed_pending_order->total_quantity -= total_quantity;
    placed_pending_order->abook_quantity -= abook_quantity;
    // The minimum shrinks with the order but stops at 0. With 100 open and a minimum of 30, a fill
    // of 10 leaves 90 and 20, while a fill of 40 leaves 60 and 0.
    placed_pending_order->min_quantity = placed_pending_order->min_quantity < total_quantity
                                             ? 0
                                             : placed_pending_order->min_quantity - total_quantity;
    return true;
  }

  // Only the price is taken over. Client, symbol and side must match the stored order and the type
  // must be limit, otherwise nothing is changed.
  bool Modify(const ecn::ExecutionReportMessage& msg) override {
    if (OXEL_CHECK_FAILED(msg.result != ecn::ExecutionResult::kUpdated)) return false;
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!data_)) return false;
    const auto iter = placed_pending_orders_.find(msg.originator_order_id);
    if (OXEL_CHECK_FAILED(iter == placed_pending_orders_.cend())) return false;
    PlacedPendingOrder* placed_pending_order = Slot(iter->second);
    if (OXEL_CHECK_FAILED(placed_pending_order->client_id != msg.client_id)) return false;
    if (OXEL_CHECK_FAILED(placed_pending_order->ecn_symbol != msg.symbol)) return false;
    if (OXEL_CHECK_FAILED(placed_pending_order->side != msg.side)) return false;
    if (OXEL_CHECK_FAILED(msg.order_type != ecn::OrderType::kLimit)) return false;
    placed_pending_order->price = msg.limit_price;
    return true;
  }

  bool SetOrderId(uint64_t originator_order_id, uint64_t order_id) override {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!data_)) return false;
    const auto iter = placed_pending_orders_.find(originator_order_id);
    if (OXEL_CHECK_FAILED(iter == placed_pending_orders_.cend())) return false;
    PlacedPendingOrder* placed_pending_order = Slot(iter->second);
    // The id can be set once per open: a non-zero one is never replaced here, and OpenMapped()
    // resets it to 0 at the next start.
    if (OXEL_CHECK_FAILED(placed_pending_order->order_id != 0)) return false;
    placed_pending_order->order_id = order_id;
    return true;
  }

  bool Remove(const IMatchingEngine& matching_engine, const ecn::Symbol& symbol) override {
    return RemoveEngineOrders(matching_engine.GetTargetId(), matching_engine.GetStreamId(), &symbol);
  }

  bool Remove(const IMatchingEngine& matching_engine) override {
    return RemoveEngineOrders(matching_engine.GetTargetId(), matching_engine.GetStreamId(), nullptr);
  }

  // Unlike the engine-wide removals, which succeed even when nothing matches, an unknown id is a
  // failure here.
  bool Remove(uint64_t originator_order_id) override {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!header_ || !data_)) return false;
    const auto iter = placed_pending_orders_.find(originator_order_id);
    if (OXEL_CHECK_FAILED(iter == placed_pending_orders_.cend())) return false;
    RemoveSlot(iter);
    return true;
  }

  // The callback runs with mutex_ held, so it must not call back into this collection: std::mutex
  // is not recursive. Orders come in hash order, not slot order, and the reference points into the
  // mapping, so copy what has to outlive the call.
  void Traverse(const std::function<void(const PlacedPendingOrder&)>& callback) override {
    if (OXEL_CHECK_FAILED(!callback)) return;
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!data_)) return;
    for (const auto& [originator_order_id, slot] : placed_pending_orders_) callback(*Slot(slot));
  }

  // Copies the order out under the lock, so the caller holds no pointer into the mapping. A
  // missing id returns false and leaves `out` untouched.
  bool Get(uint64_t originator_order_id, PlacedPendingOrder& out) override {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!data_)) return false;
    const auto iter = placed_pending_orders_.find(originator_order_id);
    if (iter == placed_pending_orders_.cend()) return false;
    std::memcpy(&out, Slot(iter->second), sizeof(out));
    return true;
  }

  void OnTimer(int64_t now) override {
    detail::FlushWhenDue(mutex_, [this] { return header_ != nullptr; }, next_flush_, sync_, now);
  }

 private:
  using OrderMap = absl::flat_hash_map<uint64_t, uint64_t>;  // originator order id -> slot index

  // The index is not range-checked. The pointer goes stale when MapData() replaces the view or
  // Close() drops it, so it must not be kept across a growth.
  PlacedPendingOrder* Slot(uint64_t slot) const { return data_ + slot; }

  // The key goes in last, so a crash part-way leaves a slot that reads as free.
  void WriteSlot(uint64_t slot, const PlacedPendingOrder& placed_pending_order) {
    PlacedPendingOrder* target = Slot(slot);
    constexpr size_t kKeySize = sizeof(target->originator_order_id);
    // Copies everything behind the first 8 bytes, which relies on originator_order_id being the
    // first member of the struct.
    std::memcpy(reinterpret_cast<char*>(target) + kKeySize,
                reinterpret_cast<const char*>(&placed_pending_order) + kKeySize, sizeof(PlacedPendingOrder) - kKeySize);
    // Release order keeps the copy above from being moved behind this store, so a non-zero key
    // implies a complete order.
    std::atomic_ref<uint64_t>(target->originator_order_id)
        .store(placed_pending_order.originator_order_id, std::memory_order_release);
  }

  // The key goes out first, so a crash part-way leaves a slot that reads as free.
  void RemoveSlot(OrderMap::iterator iter) {
    PlacedPendingOrder* target = Slot(iter->second);
    std::atomic_ref<uint64_t>(target->originator_order_id).store(0, std::memory_order_release);
    std::memset(static_cast<void*>(target), 0, sizeof(PlacedPendingOrder));
    // The slot index is read from `iter` before the erase invalidates it. Freed slots join the
    // back of the queue and are reused after those already waiting.
    free_slots_.push_back(iter->second);
    placed_pending_orders_.erase(iter);
    header_->count = placed_pending_orders_.size();
  }

  // A null `symbol` matches every symbol of the given target and stream. The index has no key for
  // these fields, so all stored orders are scanned.
  bool RemoveEngineOrders(uint64_t target_id, uint64_t stream_id, const ecn::Symbol* symbol) {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!header_ || !data_)) return false;
    for (auto iter = placed_pending_orders_.begin(); iter != placed_pending_orders_.end();) {
      const PlacedPendingOrder* placed_pending_order = Slot(iter->second);
      const bool match = placed_pending_order->target_id == target_id && placed_pending_order->stream_id == stream_id &&
                         (!symbol || placed_pending_order->ecn_symbol == *symbol);
      // The successor is taken before RemoveSlot() erases `iter`; erasing from flat_hash_map
      // leaves iterators to other elements valid.
      auto next = std::next(iter);
      if (match) RemoveSlot(iter);
      iter = next;
    }
    return true;
  }

  bool Open() {
    if (OXEL_CHECK_FAILED(file_.GetName().empty())) return false;
    if (OXEL_CHECK_FAILED(file_.IsOpen() || header_view_.IsOpen() || (data_view_ && data_view_->IsOpen()))) {
      return false;
    }
    // Remembered because only a file made by this call may be deleted when opening fails; an
    // existing file is left in place.
    const bool created = !file_.Exists();
    if (created) {
      PendingOrderFileHeader header{};
      header.magic = kMagic;
      header.total = kInitialTotal;
      // Only the header has content, with a count of 0; the zeros behind it already read as 4,096
      // free slots.
      if (!file_.Create(&header, sizeof(header), kPendingOrderHeaderSize + kInitialTotal * kSlotSize)) {
        OXEL_LOG_ERROR("Create() failed [%s]", file_.GetName().c_str());
        return false;
      }
    }
    if (!file_.Open() || !OpenMapped()) {
      Close();
      if (created) file_.Delete();
      return false;
    }
    return true;
  }

  // What an open found the file to be, before anything is written to it.
  struct Layout {
    uint64_t total = 0;      // the slots the store works with
    int64_t cut_to = 0;      // the size an interrupted growth is cut back to, 0 when none
    bool total_lost = false;  // the header counts slots whose extension was lost
  };

  // Decides from the file's bytes alone whether they are a store this store could have left behind,
  // crashed or not; a file that is not is refused with a line that names the check, and nothing is
  // written to it. Of the sizes that disagree with the header's total, only those a crash leaves are
  // taken: zeros appended past the slots that the header never took in (an interrupted growth), or
  // one whole growth step that the header took in but whose extension did not survive.
  bool ReadLayout(Layout& layout) {
    const std::string& name = file_.GetName();
    const int64_t file_size = file_.GetSize();
    PendingOrderFileHeader header{};
    if (OXEL_CHECK_FAILED(file_size < kPendingOrderHeaderSize) || !file_.ReadAt(0, &header, sizeof(header))) {
      detail::ReportStoreFailure(
          "placed-pending-order store '%s' refused: %lld bytes are shorter than its 288-byte header", name.c_str(),
          static_cast<long long>(file_size));
      return false;
    }
    if (OXEL_CHECK_FAILED(header.magic != kMagic)) {
      detail::ReportStoreFailure("placed-pending-order store '%s' refused: magic 0x%llx is not 0x%llx", name.c_str(),
                                 static_cast<unsigned long long>(header.magic),
                                 static_cast<unsigned long long>(kMagic));
      return false;
    }
    // Called for each size mismatch that a crash of this store does not explain; returns false so
    // that callers can return its result directly.
    const auto refuse_size = [&] {
      detail::ReportStoreFailure(
          "placed-pending-order store '%s' refused: %lld bytes do not hold the header's %llu slots of 384 bytes",
          name.c_str(), static_cast<long long>(file_size), static_cast<unsigned long long>(header.total));
      return false;
    };
    // Checked before the multiplication below, which could otherwise overflow a signed 64-bit
    // offset for a damaged total.
    if (OXEL_CHECK_FAILED(header.total > kMaxTotal)) return refuse_size();
    const int64_t expected = kPendingOrderHeaderSize + static_cast<int64_t>(header.total) * kSlotSize;
    layout.total = header.total;
    // Example: the header counts 4,096 slots, so 1,573,152 bytes are expected, but the file has
    // 3,146,016. If the extra 1,572,864 bytes are all zero, they are marked for cutting; a single
    // non-zero byte leads to refusal.
    if (file_size > expected && file_size - expected <= kGrowthSize && file_.IsZero(expected, file_size - expected)) {
      layout.cut_to = expected;
    } else if (file_size < expected && (file_size - kPendingOrderHeaderSize) % kSlotSize == 0) {
      const auto file_total = static_cast<uint64_t>((file_size - kPendingOrderHeaderSize) / kSlotSize);
      // The subtraction cannot wrap: the file is shorter than expected, so file_total is below
      // header.total.
      if (file_total == 0 || file_total % kGrowthSlots != 0 || header.total - file_total != kGrowthSlots) {
        return refuse_size();
      }
      layout.total = file_total;
      layout.total_lost = true;
    } else if (OXEL_CHECK_FAILED(static_cast<int64_t>(header.total * sizeof(PlacedPendingOrder) +
                                                      sizeof(PendingOrderFileHeader)) != file_size)) {
      return refuse_size();
    }
    if (layout.total == 0) {
      detail::ReportStoreFailure("placed-pending-order store '%s' refused: it has no slots", name.c_str());
      return false;
    }
    return true;
  }

  // Each step needs the one before: the layout gives the mapping size, the mapping gives the
  // views, and the views are indexed before any repair is written. On failure Open() calls
  // Close(), which undoes a part-finished open.
  bool OpenMapped() {
    Layout layout;
    if (!ReadLayout(layout)) return false;
    // Maps only the accepted slots. With an interrupted growth the zero tail stays unmapped, so it
    // can be cut off below without pulling pages from under a view.
    if (!file_.Map(kPendingOrderHeaderSize + static_cast<int64_t>(layout.total) * kSlotSize)) return false;
    if (!header_view_.Open(0, sizeof(PendingOrderFileHeader))) {
      OXEL_LOG_ERROR("Open() failed");
      return false;
    }
    header_ = static_cast<PendingOrderFileHeader*>(header_view_.GetData());
    if (OXEL_CHECK_FAILED(!header_)) return false;
    if (!MapData(layout.total)) return false;
    if (!LoadPlacedPendingOrders(layout.total)) {
      OXEL_LOG_ERROR("LoadPlacedPendingOrders() failed");
      return false;
    }
    // Accepted: only now is the file brought into agreement with itself.
    if (layout.cut_to != 0) {
      detail::ReportStoreFailure("placed-pending-order store '%s': interrupted growth cut back from %lld to %lld bytes",
                                 file_.GetName().c_str(), static_cast<long long>(file_.GetSize()),
                                 static_cast<long long>(layout.cut_to));
      if (!file_.Resize(layout.cut_to)) return false;
    }
    if (layout.total_lost) {
      detail::ReportStoreFailure("placed-pending-order store '%s': %llu slots past the end of the file given up",
                                 file_.GetName().c_str(),
                                 static_cast<unsigned long long>(header_->total - layout.total));
      header_->total = layout.total;
    }
    // Order ids do not carry over from the previous run; clearing them lets SetOrderId() assign
    // new ones.
    for (const auto& [originator_order_id, slot] : placed_pending_orders_) Slot(slot)->order_id = 0;
    if (header_->count != placed_pending_orders_.size()) {
      OXEL_LOG_ERROR("count %llu corrected to %zu used slots", static_cast<unsigned long long>(header_->count),
                     placed_pending_orders_.size());
      header_->count = placed_pending_orders_.size();
    }
    return true;
  }

  // Opens the new view before giving up the old one, so a failure leaves data_ and its view as
  // they were.
  bool MapData(uint64_t total) {
    auto view = std::make_unique<memory::WinFileMapping::View>(file_.GetMapping());
    if (!view->Open(kPendingOrderHeaderSize, total * kSlotSize)) {
      OXEL_LOG_ERROR("Open() failed");
      return false;
    }
    auto* data = static_cast<PlacedPendingOrder*>(view->GetData());
    if (OXEL_CHECK_FAILED(!data)) return false;
    // This assignment destroys the previous view, and with it every pointer that Slot() returned
    // earlier.
    data_view_ = std::move(view);
    data_ = data;
    return true;
  }

  // Indexes the used slots of the `total` mapped ones and lists the free ones in slot order, reading
  // only: the file is changed once it is accepted.
  bool LoadPlacedPendingOrders(uint64_t total) {
    placed_pending_orders_.clear();
    free_slots_.clear();
    if (OXEL_CHECK_FAILED(!header_ || !data_)) return false;
    for (uint64_t slot = 0; slot < total; ++slot) {
      const PlacedPendingOrder* placed_pending_order = Slot(slot);
      const uint64_t originator_order_id = placed_pending_order->originator_order_id;
      if (originator_order_id == 0) {
        free_slots_.push_back(slot);
        continue;
      }
      const auto side = static_cast<uint32_t>(placed_pending_order->side);
      // The cast to unsigned makes a negative side a large number, so one comparison catches both
      // ends.
      if (side > static_cast<uint32_t>(ecn::OrderSide::kSell)) {
        // Kept in the file, out of every list: never placed again nor overwritten.
        OXEL_LOG_ERROR("order %llu in slot %llu has side %u: ignored", static_cast<unsigned long long>(originator_order_id),
                       static_cast<unsigned long long>(slot), side);
        continue;
      }
      // Neither copy can be told to be the right one, so the whole file is refused rather than one
      // of them picked.
      if (!placed_pending_orders_.emplace(originator_order_id, slot).second) {
        OXEL_LOG_ERROR("originator order id %llu already exists", static_cast<unsigned long long>(originator_order_id));
        detail::ReportStoreFailure("placed-pending-order store '%s' refused: originator order id %llu is in two slots",
                                   file_.GetName().c_str(), static_cast<unsigned long long>(originator_order_id));
        return false;
      }
    }
    return true;
  }

  // Extends the file by 4,096 zero slots and maps them. The new size is durable before the header
  // counts the slots; on any failure the store goes on at its old size.
  bool IncreaseCapacity() {
    if (OXEL_CHECK_FAILED(!header_ || !file_.IsOpen())) return false;
    const uint64_t old_total = header_->total;
    // Written as a subtraction on the limit so that the check itself cannot overflow.
    if (OXEL_CHECK_FAILED(old_total > kMaxTotal - kGrowthSlots)) return false;
    const uint64_t new_total = old_total + kGrowthSlots;
    if (!file_.Grow(kPendingOrderHeaderSize + static_cast<int64_t>(new_total) * kSlotSize)) return false;
    if (!MapData(new_total)) return false;
    // Counted only after the growth is flushed and mapped. A crash before this line leaves a zero
    // tail that the next open cuts off.
    header_->total = new_total;
    for (uint64_t slot = old_total; slot < new_total; ++slot) free_slots_.push_back(slot);
    return true;
  }

  // Also runs after an open that failed half-way, so each step has to cope with parts that were
  // never opened. It does not take mutex_; no other call may be running.
  void Close() {
    placed_pending_orders_.clear();
    free_slots_.clear();
    // Held until the function returns, so it covers the final sync as well as the closing of the
    // file.
    const auto no_sync = sync_.Hold();
    // Has to come before file_.Close(), as it needs the descriptor. A null header_ means the open
    // never got as far as the mapping.
    if (header_) detail::StoreFile::DataSync(file_.GetHandle(), file_.GetName());
    header_ = nullptr;
    data_ = nullptr;
    data_view_.reset();
    header_view_.Close(false);
    file_.Close();
  }

  std::mutex mutex_;
  detail::StoreFile file_;
  // Built from file_'s mapping, so it must stay declared after file_.
  memory::WinFileMapping::View header_view_{file_.GetMapping()};
  std::unique_ptr<memory::WinFileMapping::View> data_view_;
  PendingOrderFileHeader* header_ = nullptr;
  PlacedPendingOrder* data_ = nullptr;
  OrderMap placed_pending_orders_;
  // Slots with key 0, in slot order after a load. A slot skipped for its bad side is in neither
  // this queue nor the index.
  std::deque<uint64_t> free_slots_;
  detail::FlushSchedule next_flush_;
  // After file_: stopped before the file goes.
  detail::BackgroundSync sync_{file_};
  bool valid_ = false;
};

}  // namespace

// The result is not null even when the store could not be opened; callers have to ask IsValid().
std::shared_ptr<IPlacedPendingOrderCollection> CreatePlacedPendingOrderCollection(std::string filename) {
  return std::make_shared<PlacedPendingOrderPersistentCollection>(std::move(filename));
}

}  // namespace oxel::metatrader
