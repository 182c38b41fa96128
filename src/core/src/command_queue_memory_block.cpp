#include "command_queue_memory_block.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "oxel/log/logger.h"

namespace oxel::memory {
namespace {

constexpr uint64_t kMinimumSlotCount = 128;
constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

uint64_t SlotSize(uint64_t command_size) {
  return command_size <= kMaxCommandSize ? (command_size + 127) & ~uint64_t{63} : 0;
}

uint64_t BufferSize(uint64_t block_size, uint64_t command_size, uint64_t slot_size) {
  if (!command_size || !slot_size) return 0;
  return std::max(block_size / slot_size, kMinimumSlotCount) * slot_size;
}

// Fresh anonymous pages: zero-filled by the system and page aligned, so that every slot and every
// command starts on a cache line. Huge pages, where the system grants them, spare the TLB a miss per
// slot. The pages are faulted in here, once, rather than by the first reservation that touches each
// of them while it holds the queue's lock. An allocation failure propagates as std::bad_alloc.
uint8_t* AllocateZeroed(uint64_t size) {
  if (!size) return nullptr;
  void* buffer = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) throw std::bad_alloc();
  ::madvise(buffer, size, MADV_HUGEPAGE);
  if (::madvise(buffer, size, MADV_POPULATE_WRITE) != 0) {
    // Older kernels: touch every page instead.
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* bytes = static_cast<volatile uint8_t*>(buffer);
    for (uint64_t offset = 0; offset < size; offset += static_cast<uint64_t>(page > 0 ? page : 4096)) bytes[offset] = 0;
  }
  return static_cast<uint8_t*>(buffer);
}

CommandSlotHeader& HeaderOf(uint8_t* slot) { return *reinterpret_cast<CommandSlotHeader*>(slot); }

}  // namespace

void CommandQueueMemoryBlock::Unmap::operator()(uint8_t* buffer) const { ::munmap(buffer, size); }

CommandQueueMemoryBlock::CommandQueueMemoryBlock(uint64_t block_size, uint64_t command_size,
                                                 CommandQueue::PerformanceCounter counter)
    : command_size_(command_size),
      command_buffer_size_(SlotSize(command_size)),
      buffer_size_(BufferSize(block_size, command_size_, command_buffer_size_)),
      buffer_(AllocateZeroed(buffer_size_), Unmap{buffer_size_}),
      counter_(counter) {
  MakeEndIterator();
  MakeBeginIterator();
  read_ = committed_ = write_ = begin_;
  counter_frequency_ = CommandQueue::kCounterFrequency;
  OXEL_CHECK_FAILED(!command_size_);
}

void CommandQueueMemoryBlock::MakeEndIterator() {
  if (OXEL_CHECK_FAILED(!buffer_ || buffer_size_ < command_buffer_size_ || !command_buffer_size_ || !command_size_)) {
    return;
  }
  uint8_t* sentinel = buffer_.get() + buffer_size_ - command_buffer_size_;
  CommandSlotHeader& header = HeaderOf(sentinel);
  header.timestamp = 0;
  header.next = nullptr;
  header.command_size = static_cast<uint32_t>(command_size_);
  header.slot_size = static_cast<uint32_t>(command_buffer_size_);
  end_ = CommandIterator(sentinel, this);
}

void CommandQueueMemoryBlock::MakeBeginIterator() {
  if (OXEL_CHECK_FAILED(!buffer_ || !command_buffer_size_ || !command_size_)) return;
  uint8_t* first = buffer_.get();
  CommandSlotHeader& header = HeaderOf(first);
  header.timestamp = 0;
  header.next = first + command_buffer_size_;
  header.command_size = static_cast<uint32_t>(command_size_);
  header.slot_size = static_cast<uint32_t>(command_buffer_size_);
  begin_ = CommandIterator(first, this);
}

void CommandQueueMemoryBlock::Reset() { read_ = committed_ = write_ = begin_; }

bool CommandQueueMemoryBlock::IsEmpty() const { return read_ == begin_ && write_ == begin_; }

bool CommandQueueMemoryBlock::HasSpace() const { return write_ != end_; }

CommandRange CommandQueueMemoryBlock::Reserve(uint64_t count, int64_t timestamp) {
  if (count == 0 || write_ == end_) return {end_, end_};
  const CommandIterator first = write_;
  uint8_t* slot = write_.GetSlot();
  uint8_t* const stop = end_.GetSlot();
  for (uint64_t reserved = 0; reserved < count && slot != stop; ++reserved) {
    CommandSlotHeader& header = HeaderOf(slot);
    header.command_size = static_cast<uint32_t>(command_size_);
    header.slot_size = static_cast<uint32_t>(command_buffer_size_);
    header.next = slot + command_buffer_size_;
    header.timestamp = timestamp;
    header.committed = 0;
    slot = header.next;
  }
  write_ = CommandIterator(slot, this);
  // The next reservation writes that slot's header and its command's first line: fetch them now,
  // while the caller builds its command, instead of stalling on them then.
  if (slot != stop) {
    __builtin_prefetch(slot, 1);
    __builtin_prefetch(slot + kCommandSlotHeaderSize, 1);
  }
  return {first, write_};
}

void CommandQueueMemoryBlock::Commit(const CommandIterator& begin, const CommandIterator& end) {
  // A reversed range, or one reaching past the reserved slots, would run the flag loop past the
  // sentinel or move the frontier over slots that hold no command.
  if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) < reinterpret_cast<uintptr_t>(begin.Get()))) return;
  if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(write_.Get()))) return;
  if (begin == committed_) {
    committed_ = end;
    return;
  }
  for (uint8_t* slot = begin.GetSlot(); slot != end.GetSlot(); slot = HeaderOf(slot).next) {
    HeaderOf(slot).committed = 1;
  }
}

CommandRange CommandQueueMemoryBlock::GetCommitted() {
  if (committed_ == end_) return {read_, end_};
  uint8_t* slot = committed_.GetSlot();
  uint8_t* const stop = write_.GetSlot();
  while (slot != stop && HeaderOf(slot).committed == 1) slot = HeaderOf(slot).next;
  committed_ = CommandIterator(slot, this);
  return {read_, committed_};
}

void CommandQueueMemoryBlock::Remove(const CommandIterator& begin, const CommandIterator& end, uint64_t& max_latency,
                                     uint64_t& total_latency, uint64_t& removed_count) {
  if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) < reinterpret_cast<uintptr_t>(begin.Get()))) return;
  if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(write_.Get()))) return;
  // Only what GetPublished handed out may go: a range that does not start at the read position would
  // replay removed commands or skip unrun ones, and one past the frontier would hand slots that a
  // producer is still building back for reuse.
  if (OXEL_CHECK_FAILED(begin != read_)) return;
  if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(committed_.Get()))) {
    return;
  }

  const int64_t now = counter_();
  for (uint8_t* slot = begin.GetSlot(); slot != end.GetSlot(); slot = HeaderOf(slot).next) {
    ++removed_count;
    const uint64_t latency = ToNanoseconds(HeaderOf(slot).timestamp, now);
    max_latency = std::max(max_latency, latency);
    total_latency += latency;
  }
  read_ = end;
  if (read_ == end_ && write_ == end_) Reset();
}

uint64_t CommandQueueMemoryBlock::ToNanoseconds(int64_t from, int64_t to) const {
  if (to <= from || counter_frequency_ <= 0) return 0;
  const uint64_t ticks = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  const auto frequency = static_cast<uint64_t>(counter_frequency_);
  if (frequency == kNanosecondsPerSecond) return ticks;
  const unsigned __int128 nanoseconds = static_cast<unsigned __int128>(ticks) * kNanosecondsPerSecond / frequency;
  return nanoseconds > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(nanoseconds);
}

}  // namespace oxel::memory
