#pragma once

#include <cstdint>
#include <memory>

#include "oxel/memory/command_queue.h"

namespace oxel::memory {

// A block of command slots over one page-aligned, zero-filled buffer. The slot size is the command
// size plus the 64-byte header, rounded up to a multiple of 64; the block has the requested size's
// worth of slots but never fewer than 128, the last of which is the sentinel. A block built with a
// command size of 0 or above kMaxCommandSize allocates nothing and offers no slots.
class CommandQueueMemoryBlock final : public ICommandQueueMemoryBlock {
 public:
  CommandQueueMemoryBlock(uint64_t block_size, uint64_t command_size, CommandQueue::PerformanceCounter counter);
  ~CommandQueueMemoryBlock() override = default;

  void Reset() override;
  bool IsEmpty() const override;
  bool HasSpace() const override;
  uint64_t GetSize() const override { return buffer_size_; }
  CommandRange Reserve(uint64_t count, int64_t timestamp) override;
  void Commit(const CommandIterator& begin, const CommandIterator& end) override;
  CommandRange GetCommitted() override;
  void Remove(const CommandIterator& begin, const CommandIterator& end, uint64_t& max_latency, uint64_t& total_latency,
              uint64_t& removed_count) override;

 private:
  struct Unmap {
    uint64_t size = 0;
    void operator()(uint8_t* buffer) const;
  };

  void MakeEndIterator();
  void MakeBeginIterator();
  // Counter ticks to nanoseconds, exact for any interval: no intermediate product can overflow.
  uint64_t ToNanoseconds(int64_t from, int64_t to) const;

  const uint64_t command_size_;
  const uint64_t command_buffer_size_;
  const uint64_t buffer_size_;
  const std::unique_ptr<uint8_t[], Unmap> buffer_;
  CommandIterator end_;
  CommandIterator begin_;
  CommandIterator read_;
  CommandIterator committed_;
  CommandIterator write_;
  int64_t counter_frequency_ = 0;
  const CommandQueue::PerformanceCounter counter_;
};

}  // namespace oxel::memory
