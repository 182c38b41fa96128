#include "oxel/core/command_queue.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <chrono>
#include <thread>

#include "command_queue_memory_block.h"
#include "oxel/core/logger.h"
#include "oxel/core/time.h"

namespace oxel::memory {
namespace {

// The counter every reservation reads: the processor's time-stamp counter costs a fraction of a
// clock read, and where it runs at a constant rate on every core (invariant TSC) its ticks are as good
// a measure of the latency. Its rate is measured once per process against the monotonic clock, when
// the first queue is built (about 5 ms). The counter only feeds the latency figures: should a virtual
// machine's counter jump (a move to another host), one maximum is off, and nothing else.
struct PlatformCounter {
  CommandQueue::PerformanceCounter counter = &core::MonotonicNanoseconds;
  int64_t frequency = CommandQueue::kCounterFrequency;
};

#if defined(__x86_64__)
int64_t ReadTimeStampCounter() { return static_cast<int64_t>(__rdtsc()); }

bool HasInvariantTimeStampCounter() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) || eax < 0x80000007) return false;
  if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx)) return false;
  return (edx & (1u << 8)) != 0;
}

// A counter value and the clock's time at the same moment, to within the tightest of a few tries.
struct CounterSample {
  int64_t ticks = 0;
  int64_t nanoseconds = 0;
};

CounterSample SampleCounter() {
  CounterSample best;
  int64_t best_spread = INT64_MAX;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int64_t before = core::MonotonicNanoseconds();
    const int64_t ticks = ReadTimeStampCounter();
    const int64_t after = core::MonotonicNanoseconds();
    if (after - before < best_spread) {
      best_spread = after - before;
      best = {ticks, before + (after - before) / 2};
    }
  }
  return best;
}

// Ticks per second over 5 ms: the samples are good to well under a microsecond, so the rate is good to
// a few parts in 10^5, plenty for latency figures.
int64_t MeasureTimeStampCounterFrequency() {
  const CounterSample first = SampleCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const CounterSample second = SampleCounter();
  const int64_t ticks = second.ticks - first.ticks;
  const int64_t nanoseconds = second.nanoseconds - first.nanoseconds;
  if (ticks <= 0 || nanoseconds <= 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(ticks) * CommandQueue::kCounterFrequency / nanoseconds);
}
#endif

PlatformCounter MakePlatformCounter() {
  PlatformCounter platform;
#if defined(__x86_64__)
  if (HasInvariantTimeStampCounter()) {
    // Below 1 MHz the measurement failed: keep the clock.
    const int64_t frequency = MeasureTimeStampCounterFrequency();
    if (frequency >= 1'000'000) platform = {&ReadTimeStampCounter, frequency};
  }
#endif
  return platform;
}

const PlatformCounter& GetPlatformCounter() {
  static const PlatformCounter platform = MakePlatformCounter();
  return platform;
}

}  // namespace

CommandQueueMemoryBlock* CommandQueue::BlockList::Cast(List::Entry* entry) {
  return static_cast<CommandQueueMemoryBlock*>(entry);
}

CommandQueue::CommandQueue(uint64_t command_size)
    : CommandQueue(command_size, GetPlatformCounter().counter, GetPlatformCounter().frequency) {}

CommandQueue::CommandQueue(uint64_t command_size, PerformanceCounter counter)
    : CommandQueue(command_size, counter ? counter : &core::MonotonicNanoseconds, kCounterFrequency) {}

CommandQueue::CommandQueue(uint64_t command_size, PerformanceCounter counter, int64_t counter_frequency)
    : counter_(counter), counter_frequency_(counter_frequency), command_size_(command_size) {
  OXEL_CHECK_FAILED(command_size_ > kMaxCommandSize);
  CommandQueueMemoryBlock* block = CreateBlock();
  free_memory_blocks_.push_back(*block);
  free_block_count_ = 1;
  memory_per_block_ = block->GetSize();
  // A block that offers no slots when fresh never will: without this, every Reserve would acquire
  // another useless block.
  accepts_commands_ = block->HasSpace();
}

CommandQueue::~CommandQueue() {
  for (BlockList* list : {&used_memory_blocks_, &free_memory_blocks_, &released_memory_blocks_}) {
    while (CommandQueueMemoryBlock* block = list->pop_back()) delete block;
  }
}

CommandQueueMemoryBlock* CommandQueue::CreateBlock(CommandQueueMemoryBlock* released) const {
  if (!released) return new CommandQueueMemoryBlock(memory_block_size_, command_size_, counter_, counter_frequency_);
  released->Map();
  return released;
}

CommandQueueMemoryBlock& CommandQueue::AcquireBlock() {
  CommandQueueMemoryBlock* block = free_memory_blocks_.pop_back();
  if (block) {
    --free_block_count_;
  } else {
    block = CreateBlock(released_memory_blocks_.pop_back());
  }
  block->Reset();
  used_memory_blocks_.push_back(*block);
  ++used_block_count_;
  current_block_.store(block, std::memory_order_release);
  return *block;
}

CommandQueueStatistics CommandQueue::GetStatistics(bool reset) {
  std::lock_guard lock(mutex_);
  CommandQueueStatistics statistics;
  if (removed_commands_ != 0) {
    statistics.average_latency_ns = total_latency_ / removed_commands_;
    statistics.max_latency_ns = max_latency_;
    statistics.removed_commands = removed_commands_;
  }
  if (reset) removed_commands_ = total_latency_ = max_latency_ = 0;
  statistics.used_memory = used_block_count_ * memory_per_block_;
  statistics.free_memory = free_block_count_ * memory_per_block_;
  return statistics;
}

void CommandQueue::Clear() {
  std::lock_guard lock(mutex_);
  current_block_.store(nullptr, std::memory_order_relaxed);
  while (CommandQueueMemoryBlock* block = used_memory_blocks_.pop_back()) {
    block->Close();
    free_memory_blocks_.push_back(*block);
    --used_block_count_;
    ++free_block_count_;
  }
}

CommandRange CommandQueue::Reserve(uint64_t count) {
  if (!accepts_commands_) return {};
  // Read before any waiting, so that the latency includes it.
  const int64_t timestamp = counter_();
  if (count != 0) {
    if (CommandQueueMemoryBlock* block = current_block_.load(std::memory_order_acquire)) {
      const CommandRange range = block->Reserve(count, timestamp);
      if (range.first.GetSlot() != range.second.GetSlot()) return range;
    }
  }
  return ReserveInNextBlock(count, timestamp);
}

CommandRange CommandQueue::ReserveInNextBlock(uint64_t count, int64_t timestamp) {
  std::unique_lock lock(mutex_);
  for (;;) {
    CommandQueueMemoryBlock* block = current_block_.load(std::memory_order_relaxed);
    if (block && block->HasSpace()) {
      const CommandRange range = block->Reserve(count, timestamp);
      if (count == 0 || range.first.GetSlot() != range.second.GetSlot()) return range;
      continue;  // producers on the lock-free path took the last slots meanwhile
    }
    if (free_memory_blocks_.empty()) {
      // A new block takes a while to map: build it without holding up the others, then file it as
      // free and look again (another producer may have moved on to a block meanwhile).
      CommandQueueMemoryBlock* released = released_memory_blocks_.pop_back();
      lock.unlock();
      CommandQueueMemoryBlock* fresh = nullptr;
      try {
        fresh = CreateBlock(released);
      } catch (...) {
        lock.lock();
        if (released) released_memory_blocks_.push_back(*released);
        throw;
      }
      lock.lock();
      free_memory_blocks_.push_back(*fresh);
      ++free_block_count_;
      continue;
    }
    AcquireBlock();
  }
}

void CommandQueue::Publish(const CommandIterator& begin, const CommandIterator& end) {
  ICommandQueueMemoryBlock* memory_block = begin.GetMemoryBlock();
  if (OXEL_CHECK_FAILED(!memory_block || memory_block != end.GetMemoryBlock())) return;
  memory_block->Commit(begin, end);
}

CommandRange CommandQueue::GetPublished() {
  if (!accepts_commands_) return {};
  std::lock_guard lock(mutex_);
  if (used_memory_blocks_.empty()) AcquireBlock();
  return used_memory_blocks_.front()->GetCommitted();
}

void CommandQueue::Remove(const CommandIterator& begin, const CommandIterator& end) {
  std::lock_guard lock(mutex_);
  ICommandQueueMemoryBlock* memory_block = begin.GetMemoryBlock();
  if (OXEL_CHECK_FAILED(!memory_block || memory_block != end.GetMemoryBlock() ||
                        memory_block != used_memory_blocks_.front())) {
    return;
  }
  CommandQueueMemoryBlock* block = used_memory_blocks_.front();
  block->Remove(begin, end, max_latency_, total_latency_, removed_commands_);
  if (block->IsConsumed()) {
    used_memory_blocks_.pop_front();
    free_memory_blocks_.push_back(*block);
    --used_block_count_;
    ++free_block_count_;
    if (used_memory_blocks_.empty()) current_block_.store(nullptr, std::memory_order_relaxed);
  }
}

void CommandQueue::AddFreeBlock() {
  if (!accepts_commands_) return;
  CommandQueueMemoryBlock* block = CreateBlock();
  std::lock_guard lock(mutex_);
  free_memory_blocks_.push_back(*block);
  ++free_block_count_;
}

// A producer may still hold a released block from an earlier round (it then finds the block full), so
// only the buffers go back to the system; the block objects are kept and given new buffers when the
// queue grows again.
void CommandQueue::ReleaseFreeBlocks() {
  BlockList released;
  {
    std::lock_guard lock(mutex_);
    while (free_block_count_ > 1) {
      released.push_back(*free_memory_blocks_.pop_back());
      --free_block_count_;
    }
  }
  if (released.empty()) return;
  BlockList unmapped;
  while (CommandQueueMemoryBlock* block = released.pop_front()) {
    block->Unmap();
    unmapped.push_back(*block);
  }
  std::lock_guard lock(mutex_);
  while (CommandQueueMemoryBlock* block = unmapped.pop_front()) released_memory_blocks_.push_back(*block);
}

}  // namespace oxel::memory
