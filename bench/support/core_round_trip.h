#pragma once

// What one cache line costs to go from one core to another and back, as two unpinned threads of the
// process meet it: the floor under every hand-off between threads. On a virtual machine it depends
// on where the host runs the virtual CPUs: two pinned to one pair of CPUs may take 0.1 us, to another
// pair 0.6 us, and the pairs change with the host's placement. A benchmark that measures it in rounds
// alternating with its own prints it beside its figures, from the same run.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "oxel/core/spin_lock.h"
#include "oxel/core/time.h"

namespace oxel::bench {

class CoreRoundTrip {
 public:
  // `count` round trips between this thread and one started for them, after as many unmeasured ones,
  // each added to `samples` (ns).
  static void Measure(int count, std::vector<int64_t>& samples) {
    alignas(64) std::atomic<int64_t> ping{0};
    alignas(64) std::atomic<int64_t> pong{0};
    const int64_t total = 2 * static_cast<int64_t>(count);
    std::thread partner([&] {
      for (int64_t i = 1; i <= total; ++i) {
        while (ping.load(std::memory_order_acquire) != i) threading::CpuRelax();
        pong.store(i, std::memory_order_release);
      }
    });
    for (int64_t i = 1; i <= total; ++i) {
      const int64_t start = core::MonotonicNanoseconds();
      ping.store(i, std::memory_order_release);
      while (pong.load(std::memory_order_acquire) != i) threading::CpuRelax();
      if (i > count) samples.push_back(core::MonotonicNanoseconds() - start);
    }
    partner.join();
  }
};

}  // namespace oxel::bench
