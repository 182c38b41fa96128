#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "oxel/core/spin_lock.h"

namespace oxel::threading {

// A reader-writer lock for data that many threads read at once and that changes rarely.
//
// A shared acquisition touches only a counter of the caller's own (one cache line per thread slot),
// so readers on different cores never write the same line; std::shared_mutex keeps one reader count
// that every reader writes, and under many readers that line bouncing costs more than the read it
// guards. The price is paid by writers, which look at every slot.
//
// Turns alternate: once a writer is waiting, new readers wait until it is done, so a steady stream of
// readers cannot starve it; and the readers a writer held back get in before the next writer (for a
// moment at most, should they not be running), so a burst of writes does not shut readers out. As with
// std::shared_mutex, a thread that takes the shared lock again while holding it can deadlock against
// a waiting writer.
//
// Meets the standard SharedMutex requirements, with one more rule: a shared lock is released on the
// thread that took it (std::shared_lock used in one scope does that).
class ReadMostlySharedMutex {
 public:
  ReadMostlySharedMutex() = default;
  ReadMostlySharedMutex(const ReadMostlySharedMutex&) = delete;
  ReadMostlySharedMutex& operator=(const ReadMostlySharedMutex&) = delete;

  void lock_shared() noexcept {
    Slot& slot = slots_[ThisThreadSlot()];
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
    slot.readers.fetch_sub(1, std::memory_order_release);
    LockSharedAfterWriter(slot);
  }
  bool try_lock_shared() noexcept {
    Slot& slot = slots_[ThisThreadSlot()];
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return true;
    slot.readers.fetch_sub(1, std::memory_order_release);
    return false;
  }
  void unlock_shared() noexcept { slots_[ThisThreadSlot()].readers.fetch_sub(1, std::memory_order_release); }

  void lock();
  bool try_lock();
  void unlock() noexcept;

  // Shared holders at the moment of the look, for a line that says what a writer waits for; a reader
  // passing through a failed try_lock_shared may be counted.
  int32_t CountReaders() const noexcept;

 private:
  // How long the next writer lets the readers that the previous one held back get in first.
  static constexpr std::chrono::microseconds kHeldBackReadersTurn{200};
  struct alignas(64) Slot {
    std::atomic<int32_t> readers{0};
  };

  bool AnyReader() const noexcept;
  void WaitForWriter() noexcept;
  void LockSharedAfterWriter(Slot& slot) noexcept;

  Slot slots_[kThreadSlots];
  // 1 while a writer holds or waits for the lock; readers sleep on it.
  std::atomic<uint32_t> writer_{0};
  // Readers that a writer held back and that have not got the lock yet: the next writer lets them in
  // first.
  std::atomic<uint32_t> held_back_readers_{0};
  // Orders writers among themselves.
  std::mutex writers_;
};

}  // namespace oxel::threading
