#include "oxel/memory/command_queue.h"

#include "command_queue_memory_block.h"
#include "oxel/core/time.h"
#include "oxel/log/logger.h"

namespace oxel::memory {

CommandQueueMemoryBlock* CommandQueue::BlockList::Cast(List::Entry* entry) {
  return static_cast<CommandQueueMemoryBlock*>(entry);
}

CommandQueue::CommandQueue(uint64_t command_size) : CommandQueue(command_size, &core::MonotonicNanoseconds) {}

CommandQueue::CommandQueue(uint64_t command_size, PerformanceCounter counter)
    : command_size_(command_size), counter_(counter ? counter : &core::MonotonicNanoseconds) {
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
  while (CommandQueueMemoryBlock* block = used_memory_blocks_.pop_back()) delete block;
  while (CommandQueueMemoryBlock* block = free_memory_blocks_.pop_back()) delete block;
}

CommandQueueMemoryBlock* CommandQueue::CreateBlock() const {
  return new CommandQueueMemoryBlock(memory_block_size_, command_size_, counter_);
}

CommandQueueMemoryBlock& CommandQueue::AcquireBlock() {
  CommandQueueMemoryBlock* block = free_memory_blocks_.pop_back();
  if (block) {
    --free_block_count_;
  } else {
    block = CreateBlock();
  }
  used_memory_blocks_.push_back(*block);
  ++used_block_count_;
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
  while (CommandQueueMemoryBlock* block = used_memory_blocks_.pop_back()) {
    block->Reset();
    free_memory_blocks_.push_back(*block);
    --used_block_count_;
    ++free_block_count_;
  }
}

CommandRange CommandQueue::Reserve(uint64_t count) {
  if (!accepts_commands_) return {};
  // Read before the lock, so that the latency includes the wait for it.
  const int64_t timestamp = counter_();
  std::unique_lock lock(mutex_);
  CommandQueueMemoryBlock* block = used_memory_blocks_.back();
  if (!block || !block->HasSpace()) {
    if (free_memory_blocks_.empty()) {
      // A new block takes a while to map: build it without holding up the others, then file it as
      // free and acquire as usual (another producer may have moved on to a block meanwhile).
      lock.unlock();
      CommandQueueMemoryBlock* fresh = CreateBlock();
      lock.lock();
      free_memory_blocks_.push_back(*fresh);
      ++free_block_count_;
      block = used_memory_blocks_.back();
    }
    if (!block || !block->HasSpace()) block = &AcquireBlock();
  }
  return block->Reserve(count, timestamp);
}

void CommandQueue::Publish(const CommandIterator& begin, const CommandIterator& end) {
  std::lock_guard lock(mutex_);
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
  if (block->IsEmpty()) {
    used_memory_blocks_.pop_front();
    free_memory_blocks_.push_back(*block);
    --used_block_count_;
    ++free_block_count_;
  }
}

void CommandQueue::ReleaseFreeBlocks() {
  // Unmapping takes a while: the blocks leave the list under the lock and are freed after it.
  BlockList released;
  {
    std::lock_guard lock(mutex_);
    while (free_block_count_ > 1) {
      released.push_back(*free_memory_blocks_.pop_back());
      --free_block_count_;
    }
  }
  while (CommandQueueMemoryBlock* block = released.pop_back()) delete block;
}

}  // namespace oxel::memory
