#pragma once

// A queue of fixed-size commands from any number of producer threads to one consumer thread, in the
// order in which their slots were reserved. Commands are built in place in the queue's own memory,
// which comes in large blocks that are recycled, so that steady operation allocates nothing.
//
// Calling order: a producer calls Reserve, builds one command at Get() of each slot of the range and
// calls Publish with the same range; every reserved slot must be published. The consumer calls
// GetPublished, runs (and destroys) the commands of the range in order and calls Remove with the same
// range. Any number of threads may produce; exactly one thread consumes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "oxel/core/list.h"
#include "oxel/core/non_copyable.h"
#include "oxel/core/spin_lock.h"

namespace oxel::memory {

class ICommandQueueMemoryBlock;

// The header at the start of every command slot of a block. The command itself starts
// kCommandSlotHeaderSize bytes after the start of its slot; the header bytes past `committed` stay zero.
struct CommandSlotHeader {
  int64_t timestamp;      // performance counter when the slot was reserved
  uint8_t* next;          // the following slot of the block; null only in the block's last slot
  uint32_t command_size;  // the block's command size
  uint32_t slot_size;     // the block's slot size
  uint32_t committed;     // 0 while reserved; 1 once published out of turn
};
inline constexpr size_t kCommandSlotHeaderSize = 64;
static_assert(offsetof(CommandSlotHeader, timestamp) == 0);
static_assert(offsetof(CommandSlotHeader, next) == 8);
static_assert(offsetof(CommandSlotHeader, command_size) == 16);
static_assert(offsetof(CommandSlotHeader, slot_size) == 20);
static_assert(offsetof(CommandSlotHeader, committed) == 24);
static_assert(sizeof(CommandSlotHeader) <= kCommandSlotHeaderSize);

// The largest command size a queue accepts: its slot size (command + header, rounded up to 64 bytes)
// must still fit the header's 32-bit field.
inline constexpr uint64_t kMaxCommandSize = uint64_t{UINT32_MAX} - 127;

// A position in one block: a slot and the block that owns it. A value type; copying is free.
class CommandIterator {
 public:
  // The null iterator: no slot, no block.
  CommandIterator() = default;
  CommandIterator(uint8_t* slot, ICommandQueueMemoryBlock* block) : slot_(slot), block_(block) {}

  // The command's address (slot + 64); null for the null iterator.
  void* Get() const { return slot_ ? slot_ + kCommandSlotHeaderSize : nullptr; }
  ICommandQueueMemoryBlock* GetMemoryBlock() const { return block_; }
  uint8_t* GetSlot() const { return slot_; }
  // The command size from the slot's header; 0 for the null iterator.
  uint32_t GetCommandSize() const { return slot_ ? Header().command_size : 0; }

  // Steps to the next slot of the block; throws std::bad_cast at the block's last slot (and for the
  // null iterator), which callers that keep to the calling order never reach.
  CommandIterator& operator++() {
    if (!slot_ || !Header().next) throw std::bad_cast();
    slot_ = Header().next;
    return *this;
  }

  // Positions of two different blocks cannot be compared: std::bad_cast. Two null iterators are equal.
  bool operator==(const CommandIterator& other) const {
    if (block_ != other.block_) throw std::bad_cast();
    return slot_ == other.slot_;
  }
  bool operator!=(const CommandIterator& other) const { return !(*this == other); }

 private:
  const CommandSlotHeader& Header() const { return *reinterpret_cast<const CommandSlotHeader*>(slot_); }

  uint8_t* slot_ = nullptr;
  ICommandQueueMemoryBlock* block_ = nullptr;
};

// A run of slots of one block, [first, second); first == second is the empty range.
using CommandRange = std::pair<CommandIterator, CommandIterator>;

struct CommandQueueStatistics {
  uint64_t average_latency_ns = 0;  // reservation to removal, over the removed commands
  uint64_t max_latency_ns = 0;
  uint64_t removed_commands = 0;
  uint64_t used_memory = 0;  // bytes of the blocks that hold commands or are being filled
  uint64_t free_memory = 0;  // bytes of the blocks kept for reuse
};

// One block of slots: begin <= read <= committed <= write <= end, in slot order. The last slot is a
// sentinel that never holds a command. Only its queue calls it: Reserve and Commit from any producer
// without a lock, the rest under the queue's lock.
class ICommandQueueMemoryBlock : public List::Entry {
 public:
  ~ICommandQueueMemoryBlock() override = default;

  // Puts the read, committed and write positions back at the first slot.
  virtual void Reset() = 0;
  // True when the read and write positions are both at the first slot.
  virtual bool IsEmpty() const = 0;
  // True when the write position is not at the sentinel.
  virtual bool HasSpace() const = 0;
  // Bytes of the block's buffer.
  virtual uint64_t GetSize() const = 0;
  // Up to `count` slots from the write position, stamped with `timestamp`; never past the sentinel.
  // (end, end) for a count of 0; an empty range on a full block.
  virtual CommandRange Reserve(uint64_t count, int64_t timestamp) = 0;
  // Marks each slot of a reserved range as published.
  virtual void Commit(const CommandIterator& begin, const CommandIterator& end) = 0;
  // From the read position to the first slot not yet known to be published.
  virtual CommandRange GetCommitted() = 0;
  // Releases a consumed range and adds its commands' latencies (ns) to the three figures.
  virtual void Remove(const CommandIterator& begin, const CommandIterator& end, uint64_t& max_latency,
                      uint64_t& total_latency, uint64_t& removed_count) = 0;
};

// Thread safety: every operation may be called from any thread (GetPublished and Remove only from the
// one consumer).
class ICommandQueue {
 public:
  virtual ~ICommandQueue() = default;

  // Latency figures over the commands removed since the last reset; `reset` starts them again from
  // zero. The memory figures are never reset.
  virtual CommandQueueStatistics GetStatistics(bool reset) = 0;
  // Drops every pending command without running or destroying it; all blocks go to the free list.
  virtual void Clear() = 0;
  // Up to `count` slots, all in one block: fewer when the current block fills up, at least one for a
  // count of one or more. Empty for a count of 0 and on a queue that refused its command size.
  virtual CommandRange Reserve(uint64_t count) = 0;
  // Makes a reserved range visible to the consumer, once every slot reserved before it is published.
  virtual void Publish(const CommandIterator& begin, const CommandIterator& end) = 0;
  // The published commands the consumer has not removed yet, in reservation order.
  virtual CommandRange GetPublished() = 0;
  // Gives the slots of a range returned by GetPublished back to the queue. The commands are neither
  // run nor destroyed here: the consumer has done both.
  virtual void Remove(const CommandIterator& begin, const CommandIterator& end) = 0;
  // Frees all free blocks but one.
  virtual void ReleaseFreeBlocks() = 0;
};

class CommandQueueMemoryBlock;

// The queue of the gateway's command processors. Blocks of 16 MiB are allocated when needed, recycled
// most recently freed first, and given back only by ReleaseFreeBlocks and destruction. Destruction
// does not destroy pending commands.
//
// Producers claim their slots with one atomic step on the current block and publish them by flagging
// each slot, so neither takes a lock; the order of the claims is the order of the commands. The lock
// is taken by the consumer, by the producer that finds the current block full and moves everyone on to
// the next one, and by the other operations.
class CommandQueue final : public ICommandQueue, core::NonCopyable {
 public:
  // A performance counter that ticks kCounterFrequency times per second.
  using PerformanceCounter = int64_t (*)();
  static constexpr int64_t kCounterFrequency = 1'000'000'000;
  static constexpr uint64_t kMemoryBlockSize = 16 * 1024 * 1024;

  // `command_size` must be between 1 and kMaxCommandSize; any other size is logged and the queue
  // then hands out no slots. The reservations are stamped with the processor's time-stamp counter
  // where it runs at a constant rate, and with the monotonic clock in nanoseconds elsewhere; the
  // first queue of a process measures the counter's rate, which takes it about 5 ms.
  explicit CommandQueue(uint64_t command_size);
  // With another counter (tests); it must tick kCounterFrequency times per second.
  CommandQueue(uint64_t command_size, PerformanceCounter counter);
  ~CommandQueue() override;

  CommandQueueStatistics GetStatistics(bool reset) override;
  void Clear() override;
  CommandRange Reserve(uint64_t count) override;
  void Publish(const CommandIterator& begin, const CommandIterator& end) override;
  CommandRange GetPublished() override;
  void Remove(const CommandIterator& begin, const CommandIterator& end) override;
  void ReleaseFreeBlocks() override;
  // Builds one more free block now. The queue's first wrap would otherwise build it on the thread that
  // publishes then, which waits for a fresh block's pages (milliseconds, tens of them on a virtual
  // machine): an owner whose producers must not wait calls this before they start.
  void AddFreeBlock();

 private:
  CommandQueue(uint64_t command_size, PerformanceCounter counter, int64_t counter_frequency);

  // A list of blocks, named like a standard container; it owns none of them.
  class BlockList {
   public:
    bool empty() const { return list_.IsEmpty(); }
    // Null when the list is empty.
    CommandQueueMemoryBlock* front() const { return Cast(list_.Front()); }
    CommandQueueMemoryBlock* back() const { return Cast(list_.Back()); }
    void push_back(ICommandQueueMemoryBlock& block) { list_.PushBack(block); }
    CommandQueueMemoryBlock* pop_front() { return Cast(list_.PopFront()); }
    CommandQueueMemoryBlock* pop_back() { return Cast(list_.PopBack()); }

   private:
    static CommandQueueMemoryBlock* Cast(List::Entry* entry);
    List list_;
  };

  // Moves a free block (or a new one) to the back of the used list and hands it to the producers;
  // under the lock.
  CommandQueueMemoryBlock& AcquireBlock();
  // A new block, or `released` given a buffer again.
  CommandQueueMemoryBlock* CreateBlock(CommandQueueMemoryBlock* released = nullptr) const;
  // Reserve's way when the current block is full (or there is none, or nothing was asked for).
  CommandRange ReserveInNextBlock(uint64_t count, int64_t timestamp);

  // What every reservation reads, on a line that only block changes write.
  // The block producers claim slots in: the last used block, or one they will find full.
  alignas(64) std::atomic<CommandQueueMemoryBlock*> current_block_{nullptr};
  const PerformanceCounter counter_;
  const int64_t counter_frequency_;  // ticks of counter_ per second
  bool accepts_commands_ = false;  // false when the command size was refused
  const uint64_t command_size_;
  const uint64_t memory_block_size_ = kMemoryBlockSize;

  // The rest is written by the consumer on every run.
  alignas(64) threading::SpinLock mutex_;  // held for a few pointer moves at a time
  BlockList used_memory_blocks_;  // oldest first: producers fill the last, the consumer reads the first
  BlockList free_memory_blocks_;  // the most recently freed last
  BlockList released_memory_blocks_;  // blocks without a buffer, kept for producers that still hold them
  uint64_t max_latency_ = 0;
  uint64_t total_latency_ = 0;
  uint64_t removed_commands_ = 0;
  uint64_t used_block_count_ = 0;
  uint64_t free_block_count_ = 0;
  uint64_t memory_per_block_ = 0;
};

}  // namespace oxel::memory
