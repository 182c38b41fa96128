#pragma once

// How fast the machine runs the gateway's kind of work right now, as a thread of the process meets
// it: a fixed chain of stores and reloads of one memory word (each addition reads what the one before
// stored), timed. On this kind of virtual machine it is not fixed: from one run to the next some
// virtual CPUs run such chains half as fast again or slower (while plain arithmetic and copies run as
// fast as ever), and every stage of the gateway that only computes slows with them. A benchmark that
// measures it in rounds alternating with its own prints it beside its figures, so that those stages
// can be read against the speed they met.

#include <cstdint>
#include <vector>

#include "oxel/core/time.h"

namespace oxel::bench {

class CpuSpeed {
 public:
  // `count` timings of the chain on the calling thread, each added to `samples` (ns).
  static void Measure(int count, std::vector<int64_t>& samples) {
    for (int i = 0; i < count; ++i) {
      const int64_t start = core::MonotonicNanoseconds();
      Chain();
      samples.push_back(core::MonotonicNanoseconds() - start);
    }
  }

 private:
  static void Chain() {
    volatile uint64_t word = 0;
    for (uint64_t i = 0; i < kLinks; ++i) word = word + i;
  }
  static constexpr uint64_t kLinks = 1000;
};

}  // namespace oxel::bench
