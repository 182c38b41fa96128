#include "oxel/threading/read_mostly_shared_mutex.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include "oxel/threading/spin_lock.h"

namespace oxel::threading {

void ReadMostlySharedMutex::lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  // Readers that came in before the flag was seen leave soon; a held shared lock guards a short read,
  // so spin first, then yield, then sleep so that a long reader does not cost a core.
  for (int round = 0; AnyReader(); ++round) {
    if (round < 64) {
      CpuRelax();
    } else if (round < 256) {
      ::sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

bool ReadMostlySharedMutex::try_lock() {
  if (!writers_.try_lock()) return false;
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

void ReadMostlySharedMutex::WaitForWriter() noexcept {
  for (int round = 0; round < 64; ++round) {
    if (writer_.load(std::memory_order_acquire) == 0) return;
    CpuRelax();
  }
  while (writer_.load(std::memory_order_acquire) != 0) writer_.wait(1, std::memory_order_acquire);
}

}  // namespace oxel::threading
