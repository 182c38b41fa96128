#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "oxel/core/command_queue.h"

namespace oxel::memory {

// A block of command slots over one page-aligned, zero-filled buffer. The slot size is the command
// size plus the 64-byte header, rounded up to a multiple of 64; the block has the requested size's
// worth of slots but never fewer than 128, the last of which is the sentinel. A block built with a
// command size of 0 or above kMaxCommandSize allocates nothing and offers no slots.
//
// Thread safety: producers claim slots (Reserve) and publish them (Commit) without a lock, one atomic
// claim of the write position per reservation and one flag per published slot; everything else runs
// under the queue's lock. A block's write position is below the sentinel only while the block is the
// one its queue hands to producers: a block leaves that role full, is closed by Clear and reopened
// only by Reset, under the lock, when the queue takes it up again. A producer that still holds the
// block from an earlier round therefore finds it full, unless the block is the current one again.
class CommandQueueMemoryBlock final : public ICommandQueueMemoryBlock {
 public:
  // `counter` ticks `counter_frequency` times per second.
  CommandQueueMemoryBlock(uint64_t block_size, uint64_t command_size, CommandQueue::PerformanceCounter counter,
                          int64_t counter_frequency = CommandQueue::kCounterFrequency);
  ~CommandQueueMemoryBlock() override = default;

  // Under the queue's lock, while no producer can claim slots of the block.
  void Reset() override;
  bool IsEmpty() const override;
  bool HasSpace() const override;
  uint64_t GetSize() const override { return buffer_size_; }
  // Any thread, no lock.
  CommandRange Reserve(uint64_t count, int64_t timestamp) override;
  // Any thread, no lock.
  void Commit(const CommandIterator& begin, const CommandIterator& end) override;
  CommandRange GetCommitted() override;
  void Remove(const CommandIterator& begin, const CommandIterator& end, uint64_t& max_latency, uint64_t& total_latency,
              uint64_t& removed_count) override;

  // True once the consumer has removed the block's last command: the block was full and is done.
  bool IsConsumed() const { return read_ == end_ && begin_ != end_; }
  // Drops the published commands not yet removed and closes the block to producers until Reset.
  void Close();
  // Gives the buffer back to the system and closes the block. The block object itself stays, so that
  // a producer that still holds it finds it full; Map gives it a buffer again.
  void Unmap();
  void Map();

 private:
  struct Unmapper {
    uint64_t size = 0;
    void operator()(uint8_t* buffer) const;
  };

  void MakeEndIterator();
  void MakeBeginIterator();
  // Writes the sizes and link of every slot before the sentinel.
  void MakeSlotHeaders();
  uint8_t* SlotAt(uint64_t index) const { return begin_.GetSlot() + index * command_buffer_size_; }
  // The first slot not yet reserved, at most the sentinel.
  CommandIterator WriteIterator() const;
  // Gives the block a round number no block of the process had before.
  void NewRound();
  // Counter ticks to nanoseconds; no intermediate product can overflow. Exact for a counter in
  // nanoseconds; for any other the rate is rounded to 2^-32 ns per tick.
  uint64_t ToNanoseconds(int64_t from, int64_t to) const;

  const uint64_t command_size_;
  const uint64_t command_buffer_size_;
  const uint64_t buffer_size_;
  const uint64_t capacity_;  // commands the block holds: its slots less the sentinel
  std::unique_ptr<uint8_t[], Unmapper> buffer_;
  CommandIterator end_;
  CommandIterator begin_;
  int64_t counter_frequency_ = 0;
  // Nanoseconds per tick in units of 2^-32, for a counter that does not tick in nanoseconds: a
  // multiplication per removed command instead of a division.
  uint64_t nanoseconds_per_tick_ = 0;
  const CommandQueue::PerformanceCounter counter_;
  // The number of the block's current round as the producers' block (0 before the first), so that
  // a producer can tell its last claim from one of an earlier round. Set when the block is reset,
  // closed or unmapped: read-mostly.
  std::atomic<uint64_t> round_{0};
  // The consumer's positions, written on every run: away from what the producers read.
  alignas(64) CommandIterator read_;
  CommandIterator committed_;
  // Slots claimed so far; may run past capacity_ when producers race for the last slots. Written by
  // every reservation: a cache line of its own, away from the consumer's positions.
  alignas(64) std::atomic<uint64_t> write_{0};
  [[maybe_unused]] char write_line_padding_[64 - sizeof(std::atomic<uint64_t>)] = {};
};

}  // namespace oxel::memory
