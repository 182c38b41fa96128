#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace oxel::threading {

// Tells the processor that the caller is busy-waiting.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One round of waiting for another thread's short hold (a reader's lookup, a writer's swap), `round`
// counting from 0: spins first, then yields, then sleeps, so that the waiter does not take a core
// from a holder that is not running.
inline void BackOff(int round) {
  if (round < 64) {
    CpuRelax();
  } else if (round < 256) {
    ::sched_yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// The slots of the read-mostly structures, where readers count themselves: threads take them in turn,
// each once for its life, so that readers on different threads write different cache lines (threads
// that share a slot share that line only).
inline constexpr size_t kThreadSlots = 64;
inline size_t ThisThreadSlot() noexcept {
  static std::atomic<size_t> next_slot{0};
  thread_local const size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
  return slot;
}

// A lock for critical sections of a few dozen instructions, taken by threads that would otherwise
// trade a system call for every contended acquisition. Spins briefly, then yields the processor, so a
// holder that was preempted gets to finish. Meets the standard Lockable requirements.
class SpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpinsBeforeYield) {
          CpuRelax();
        } else {
          ::sched_yield();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 100;
  std::atomic<bool> locked_{false};
};

}  // namespace oxel::threading
