#include "oxel/execution/mt_trade_context_collection.h"

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "oxel/core/logger.h"
#include "oxel/core/time.h"
#include "store_file.h"

namespace oxel::metatrader {

namespace {

using TradeContextType = Mt5TradeContext;

struct TradeContextFileHeader {
  uint32_t count;
  uint8_t reserved[12];
};
static_assert(sizeof(TradeContextFileHeader) == 16);

constexpr int64_t kTradeContextHeaderSize = sizeof(TradeContextFileHeader);
constexpr int64_t kRecordSize = sizeof(TradeContextType);
// One view and one growth step: 512 records.
constexpr int64_t kViewSize = 65'536;
constexpr size_t kRecordsPerView = kViewSize / kRecordSize;

// One mapped 64 KiB window of records: view k holds records 512·k to 512·k + 511 and maps file bytes
// 16 + 65,536·k onwards.
class MtTradeContextView {
 public:
  MtTradeContextView(const memory::WinFileMapping& mapping, int64_t offset, uint64_t view_size) : view_(mapping) {
    if (OXEL_CHECK_FAILED(!view_size)) return;
    if (!view_.Open(offset, view_size)) {
      OXEL_LOG_ERROR("Open() failed");
      return;
    }
    count_ = view_size / sizeof(TradeContextType);
    if (OXEL_CHECK_FAILED(count_ * sizeof(TradeContextType) != view_size)) return;
    mt_trade_contexts_ = static_cast<TradeContextType*>(view_.GetData());
    if (OXEL_CHECK_FAILED(!mt_trade_contexts_)) return;
    valid_ = true;
  }

  bool IsValid() const { return valid_; }
  TradeContextType* Get(size_t index) const {
    if (OXEL_CHECK_FAILED(!mt_trade_contexts_ || index >= count_)) return nullptr;
    return mt_trade_contexts_ + index;
  }

 private:
  memory::WinFileMapping::View view_;
  TradeContextType* mt_trade_contexts_ = nullptr;
  size_t count_ = 0;
  bool valid_ = false;
};

// The views of the open file, mapped on first use and kept until the store closes. A growth never
// unmaps them, so record addresses stay valid for as long as the store is open.
class MtTradeContextViewCollection {
 public:
  MtTradeContextViewCollection(const memory::WinFileMapping& mapping, std::pmr::memory_resource* memory_resource)
      : mapping_(mapping), views_(memory_resource) {}

  // The address of record `index`, or null when its view cannot be mapped.
  TradeContextType* Get(size_t index) {
    const size_t view_index = index / kRecordsPerView;
    if (view_index >= views_.size()) views_.resize(view_index + 1);
    std::unique_ptr<MtTradeContextView>& cached = views_[view_index];
    if (!cached) {
      auto view = std::make_unique<MtTradeContextView>(
          mapping_, kTradeContextHeaderSize + static_cast<int64_t>(view_index) * kViewSize, kViewSize);
      if (OXEL_CHECK_FAILED(!view->IsValid())) return nullptr;
      cached = std::move(view);
    }
    return cached->Get(index % kRecordsPerView);
  }

  void Clear() { views_.clear(); }

 private:
  const memory::WinFileMapping& mapping_;
  std::pmr::vector<std::unique_ptr<MtTradeContextView>> views_;
};

class MtTradeContextPersistentCollection final : public IMtTradeContextCollection {
 public:
  MtTradeContextPersistentCollection(std::string filename, std::shared_ptr<memory::IMemoryResource> memory_resource)
      : memory_resource_(std::move(memory_resource)),
        file_(std::move(filename)),
        views_(file_.GetMapping(), Resource()),
        index_(Resource()),
        flush_schedule_(core::NowTicks()) {
    if (OXEL_CHECK_FAILED(file_.GetName().empty())) {
      detail::ReportStoreFailure("trade-context store has no file name: trade contexts are not kept");
      return;
    }
    bool created = false;
    if (!file_.Exists()) {
      const TradeContextFileHeader header{};
      if (!file_.Create(&header, sizeof(header), sizeof(header))) {
        OXEL_LOG_ERROR("Create() failed");
        detail::ReportStoreFailure("trade-context store '%s' cannot be created: trade contexts are not kept",
                                   file_.GetName().c_str());
        return;
      }
      created = true;
    }
    if (!Open()) {
      OXEL_LOG_ERROR("Open() failed");
      detail::ReportStoreFailure("trade-context store '%s' cannot be opened: trade contexts are not kept",
                                 file_.GetName().c_str());
      if (created) file_.Delete();
      return;
    }
    valid_ = true;
  }

  ~MtTradeContextPersistentCollection() override { Close(); }

  bool IsValid() const override { return valid_; }

  bool Get(uint64_t mt_id, Mt5TradeContext& out) override {
    if (OXEL_CHECK_FAILED(mt_id <= 0)) return false;
    std::lock_guard lock(mutex_);
    const auto iter = index_.find(mt_id);
    if (iter == index_.end()) return false;
    std::memcpy(&out, iter->second, sizeof(out));
    return true;
  }

  void Add(const Mt5TradeContext& mt_trade_context) override {
    if (OXEL_CHECK_FAILED(mt_trade_context.GetId() <= 0)) return;
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!header_)) return;
    if (index_.contains(mt_trade_context.GetId())) {
      OXEL_LOG_ERROR("context for #%llu already exists", static_cast<unsigned long long>(mt_trade_context.GetId()));
      return;
    }
    if (header_->count >= capacity_ && !IncreaseCapacity()) {
      OXEL_LOG_ERROR("IncreaseCapacity() failed");
      detail::ReportStoreFailure("trade-context store '%s' cannot grow: context for #%llu is not kept",
                                 file_.GetName().c_str(), static_cast<unsigned long long>(mt_trade_context.GetId()));
      return;
    }
    TradeContextType* mt_trade_context_ptr = views_.Get(header_->count);
    if (OXEL_CHECK_FAILED(!mt_trade_context_ptr)) return;
    // The record is whole in its slot before the count takes it in.
    std::memcpy(mt_trade_context_ptr, &mt_trade_context, sizeof(TradeContextType));
    index_.emplace(mt_trade_context.GetId(), mt_trade_context_ptr);
    ++header_->count;
  }

  void Update(const Mt5TradeContext& mt_trade_context) override {
    if (OXEL_CHECK_FAILED(mt_trade_context.GetId() <= 0)) return;
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!header_)) return;
    const auto iter = index_.find(mt_trade_context.GetId());
    if (iter == index_.end()) {
      OXEL_LOG_ERROR("context for #%llu does not exist", static_cast<unsigned long long>(mt_trade_context.GetId()));
      return;
    }
    std::memcpy(iter->second, &mt_trade_context, sizeof(TradeContextType));
  }

  void Remove(uint64_t mt_id) override {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!header_)) return;
    const auto iter = index_.find(mt_id);
    if (iter == index_.end()) return;
    TradeContextType* removed = iter->second;
    index_.erase(iter);
    RemoveSlot(removed);
  }

  void OnTimer(int64_t now) override {
    detail::FlushWhenDue(mutex_, [this] { return header_ != nullptr; }, flush_schedule_, sync_, now);
  }

 private:
  std::pmr::memory_resource* Resource() const {
    return memory_resource_ ? memory_resource_.get() : std::pmr::get_default_resource();
  }

  // Fills `slot` with the last live record and then drops the last from the count, so that a crash
  // in between leaves the moved record twice (which the next open resolves), never lost.
  void RemoveSlot(TradeContextType* slot) {
    const uint32_t last_index = header_->count - 1;
    TradeContextType* last_mt_trade_context = views_.Get(last_index);
    if (OXEL_CHECK_FAILED(!last_mt_trade_context)) return;
    if (last_mt_trade_context != slot) {
      std::memcpy(slot, last_mt_trade_context, sizeof(TradeContextType));
      index_[slot->GetId()] = slot;
    }
    header_->count = last_index;
  }

  // What an open found the file to be, before anything is written to it.
  struct Layout {
    int64_t file_size = 0;    // the size the file is brought to
    int64_t repair_from = 0;  // the size it has, when that differs
    uint32_t count = 0;
  };

  // Decides from the file's bytes alone whether they are a store this store could have left behind,
  // crashed or not, and what has to be repaired; a file that is not is refused with a line that names
  // the check, and nothing is written to it.
  //  - a tail of zeros past the last whole growth step that is not a whole record is an interrupted
  //    growth and is cut back;
  //  - a size of whole records that ends inside a step is extended to the step, so that every view
  //    lies inside the file;
  //  - a count above the capacity of a file of whole growth steps keeps every record the file holds
  //    (the size did not survive a power loss that the header did); any other count above what the
  //    file holds is a file cut short, and is refused;
  //  - but a header or a live record whose reserved bytes are not zero was never written by a store:
  //    the file holds something else.
  bool ReadLayout(Layout& layout) {
    const std::string& name = file_.GetName();
    const int64_t file_size = file_.GetSize();
    TradeContextFileHeader header{};
    if (file_size < kTradeContextHeaderSize || !file_.ReadAt(0, &header, sizeof(header))) {
      OXEL_CHECK_FAILED(capacity_ * sizeof(TradeContextType) + sizeof(TradeContextFileHeader) !=
                        static_cast<size_t>(file_size));
      detail::ReportStoreFailure("trade-context store '%s' refused: %lld bytes are shorter than its 16-byte header",
                                 name.c_str(), static_cast<long long>(file_size));
      return false;
    }
    if (!detail::IsZero(header.reserved, sizeof(header.reserved))) {
      detail::ReportStoreFailure("trade-context store '%s' refused: its header's reserved bytes are not zero",
                                 name.c_str());
      return false;
    }
    const int64_t records_size = file_size - kTradeContextHeaderSize;
    const int64_t whole_steps_size = kTradeContextHeaderSize + records_size / kViewSize * kViewSize;
    layout.file_size = file_size;
    if (records_size % kRecordSize != 0) {
      const bool interrupted_growth =
          whole_steps_size >= kTradeContextHeaderSize + static_cast<int64_t>(header.count) * kRecordSize &&
          file_.IsZero(whole_steps_size, file_size - whole_steps_size);
      if (!interrupted_growth) {
        OXEL_CHECK_FAILED(capacity_ * sizeof(TradeContextType) + sizeof(TradeContextFileHeader) !=
                          static_cast<size_t>(file_size));
        detail::ReportStoreFailure(
            "trade-context store '%s' refused: %lld bytes are not a 16-byte header and whole 128-byte records",
            name.c_str(), static_cast<long long>(file_size));
        return false;
      }
      layout.file_size = whole_steps_size;
    } else if (whole_steps_size != file_size) {
      layout.file_size = whole_steps_size + kViewSize;
    }
    const int64_t file_records = (std::min(file_size, layout.file_size) - kTradeContextHeaderSize) / kRecordSize;
    if (header.count > file_records && (layout.file_size != file_size || file_records == 0)) {
      detail::ReportStoreFailure("trade-context store '%s' refused: count %u is above the %lld records it holds",
                                 name.c_str(), header.count, static_cast<long long>(file_records));
      return false;
    }
    const auto records = static_cast<uint32_t>(std::min<int64_t>(header.count, file_records));
    std::vector<TradeContextType> chunk(kRecordsPerView);
    for (uint32_t first = 0; first < records; first += kRecordsPerView) {
      const uint32_t in_chunk = std::min<uint32_t>(records - first, kRecordsPerView);
      if (!file_.ReadAt(kTradeContextHeaderSize + static_cast<int64_t>(first) * kRecordSize, chunk.data(),
                        in_chunk * sizeof(TradeContextType))) {
        detail::ReportStoreFailure("trade-context store '%s' refused: records from %u cannot be read", name.c_str(),
                                   first);
        return false;
      }
      for (uint32_t i = 0; i < in_chunk; ++i) {
        if (chunk[i].reserved1 != 0 || !detail::IsZero(chunk[i].reserved2, sizeof(chunk[i].reserved2))) {
          detail::ReportStoreFailure(
              "trade-context store '%s' refused: record %u is not a trade context (its reserved bytes are not zero)",
              name.c_str(), first + i);
          return false;
        }
      }
    }
    if (layout.file_size != file_size) layout.repair_from = file_size;
    layout.count = header.count;
    return true;
  }

  bool Open() {
    if (OXEL_CHECK_FAILED(file_.IsOpen())) return false;
    if (!file_.Open()) return false;
    if (!OpenMapped()) {
      Close();
      return false;
    }
    return true;
  }

  bool OpenMapped() {
    Layout layout;
    if (!ReadLayout(layout)) return false;
    if (layout.repair_from != 0) {
      if (layout.file_size < layout.repair_from) {
        detail::ReportStoreFailure("trade-context store '%s': interrupted growth cut back from %lld to %lld bytes",
                                   file_.GetName().c_str(), static_cast<long long>(layout.repair_from),
                                   static_cast<long long>(layout.file_size));
      }
      if (!file_.Resize(layout.file_size)) return false;
    }
    if (!file_.Map(layout.file_size)) return false;
    if (!header_view_.Open(0, sizeof(TradeContextFileHeader))) {
      OXEL_LOG_ERROR("Open() failed [%s]", file_.GetName().c_str());
      return false;
    }
    header_ = static_cast<TradeContextFileHeader*>(header_view_.GetData());
    if (OXEL_CHECK_FAILED(!header_)) return false;
    capacity_ = static_cast<size_t>((layout.file_size - kTradeContextHeaderSize) / kRecordSize);

    if (static_cast<size_t>(header_->count) > capacity_) {
      detail::ReportStoreFailure("trade-context store '%s': count %u above capacity %zu, %zu records lost",
                                 file_.GetName().c_str(), header_->count, capacity_, header_->count - capacity_);
      header_->count = static_cast<uint32_t>(capacity_);
    }
    return LoadIndex();
  }

  // Indexes the live records. A record with id 0 can never be asked for, and of two records with one
  // id only the later is found: both are taken out of the live range (the later record wins), so a
  // removal cannot bring a hidden copy back at the next start.
  bool LoadIndex() {
    absl::flat_hash_map<uint64_t, uint32_t> positions;
    std::vector<uint32_t> dropped;
    for (uint32_t i = 0; i < header_->count; ++i) {
      const TradeContextType* mt_trade_context = views_.Get(i);
      if (OXEL_CHECK_FAILED(!mt_trade_context)) return false;
      const uint64_t id = mt_trade_context->GetId();
      if (id == 0) {
        OXEL_LOG_ERROR("context in record %u has no id: dropped", i);
        dropped.push_back(i);
        continue;
      }
      const auto [iter, inserted] = positions.try_emplace(id, i);
      if (!inserted) {
        OXEL_LOG_ERROR("context for #%llu stored twice: the later record is kept", static_cast<unsigned long long>(id));
        dropped.push_back(iter->second);
        iter->second = i;
      }
    }
    for (const auto& [id, i] : positions) index_.emplace(id, views_.Get(i));
    // From the highest down, so that the last live record moved into each hole is never one to drop.
    std::sort(dropped.rbegin(), dropped.rend());
    for (const uint32_t i : dropped) RemoveSlot(views_.Get(i));
    return true;
  }

  bool IncreaseCapacity() {
    if (OXEL_CHECK_FAILED(!header_ || !file_.IsOpen())) return false;
    const int64_t new_size = kTradeContextHeaderSize + static_cast<int64_t>(capacity_ + kRecordsPerView) * kRecordSize;
    if (!file_.Grow(new_size)) return false;
    capacity_ += kRecordsPerView;
    return true;
  }

  void Close() {
    index_.clear();
    const auto no_sync = sync_.Hold();
    if (header_) detail::StoreFile::DataSync(file_.GetHandle(), file_.GetName());
    header_ = nullptr;
    views_.Clear();
    header_view_.Close(false);
    file_.Close();
  }

  std::mutex mutex_;
  std::shared_ptr<memory::IMemoryResource> memory_resource_;
  detail::StoreFile file_;
  memory::WinFileMapping::View header_view_{file_.GetMapping()};
  TradeContextFileHeader* header_ = nullptr;
  size_t capacity_ = 0;
  MtTradeContextViewCollection views_;
  absl::flat_hash_map<uint64_t, TradeContextType*, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                      std::pmr::polymorphic_allocator<std::pair<const uint64_t, TradeContextType*>>>
      index_;
  detail::FlushSchedule flush_schedule_;
  // After file_: stopped before the file goes.
  detail::BackgroundSync sync_{file_};
  bool valid_ = false;
};

}  // namespace

std::shared_ptr<IMtTradeContextCollection> CreateMtTradeContextCollection(
    std::string filename, std::shared_ptr<memory::IMemoryResource> memory_resource) {
  return std::make_shared<MtTradeContextPersistentCollection>(std::move(filename), std::move(memory_resource));
}

}  // namespace oxel::metatrader
