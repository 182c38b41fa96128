#include "oxel/core/read_mostly_shared_mutex.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include "oxel/core/spin_lock.h"

namespace oxel::threading {

void ReadMostlySharedMutex::lock() {
  writers_.lock();
  // The readers the previous writer held back go first. A reader that is not running cannot take its
  // turn, so their turn is bounded: a writer never waits on the scheduler for more than a moment.
  const auto turn_ends = std::chrono::steady_clock::now() + kHeldBackReadersTurn;
  for (int round = 0; held_back_readers_.load(std::memory_order_seq_cst) != 0; ++round) {
    if (round < 64) {
      CpuRelax();
    } else if (std::chrono::steady_clock::now() < turn_ends) {
      ::sched_yield();
    } else {
      break;
    }
  }
  writer_.store(1, std::memory_order_seq_cst);
  // Readers that came in before the flag was seen leave soon.
  for (int round = 0; AnyReader(); ++round) BackOff(round);
}

bool ReadMostlySharedMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  if (held_back_readers_.load(std::memory_order_seq_cst) != 0) {
    writers_.unlock();
    return false;
  }
  writer_.store(1, std::memory_order_seq_cst);
  if (!AnyReader()) return true;
  unlock();
  return false;
}

void ReadMostlySharedMutex::unlock() noexcept {
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();
  writers_.unlock();
}

bool ReadMostlySharedMutex::AnyReader() const noexcept {
  for (const Slot& slot : slots_) {
    if (slot.readers.load(std::memory_order_seq_cst) != 0) return true;
  }
  return false;
}

int32_t ReadMostlySharedMutex::CountReaders() const noexcept {
  int32_t readers = 0;
  for (const Slot& slot : slots_) readers += slot.readers.load(std::memory_order_relaxed);
  return readers;
}

void ReadMostlySharedMutex::LockSharedAfterWriter(Slot& slot) noexcept {
  held_back_readers_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    WaitForWriter();
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) break;
    slot.readers.fetch_sub(1, std::memory_order_release);
  }
  held_back_readers_.fetch_sub(1, std::memory_order_seq_cst);
}

void ReadMostlySharedMutex::WaitForWriter() noexcept {
  for (int round = 0; round < 64; ++round) {
    if (writer_.load(std::memory_order_acquire) == 0) return;
    CpuRelax();
  }
  while (writer_.load(std::memory_order_acquire) != 0) writer_.wait(1, std::memory_order_acquire);
}

}  // namespace oxel::threading
