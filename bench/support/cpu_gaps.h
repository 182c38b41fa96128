#pragma once

// The machine's own interruptions, as a thread that never sleeps meets them: timer ticks, interrupts
// and, on a virtual machine, the host taking the virtual CPU away. No code of the process can avoid
// them, and a path that runs for a few microseconds meets one in about (their rate x its length) of
// its runs: the floor under its tail figures. A benchmark that measures them in rounds alternating
// with its own prints that floor beside its tail, from the same run.

#include <algorithm>
#include <cstdint>

#include "oxel/core/time.h"

namespace oxel::bench {

class CpuGaps {
 public:
  // Spins for `ns` on the calling thread, counting the gaps between two readings of the clock.
  void Measure(int64_t ns) {
    const int64_t start = core::MonotonicNanoseconds();
    int64_t last = start;
    for (int64_t now = start; now - start < ns; now = core::MonotonicNanoseconds()) {
      const int64_t gap = now - last;
      last = now;
      if (gap > kShortGapNs) ++over_short_;
      if (gap > kLongGapNs) ++over_long_;
      longest_ = std::max(longest_, gap);
    }
    spun_ns_ += last - start;
  }

  // Gaps over 10 us and over 25 us a second, and the longest gap.
  double Over10usPerSecond() const { return PerSecond(over_short_); }
  double Over25usPerSecond() const { return PerSecond(over_long_); }
  int64_t LongestNs() const { return longest_; }

 private:
  static constexpr int64_t kShortGapNs = 10'000;
  static constexpr int64_t kLongGapNs = 25'000;

  double PerSecond(uint64_t count) const {
    return spun_ns_ > 0 ? static_cast<double>(count) * 1e9 / static_cast<double>(spun_ns_) : 0.0;
  }

  int64_t spun_ns_ = 0;
  uint64_t over_short_ = 0;
  uint64_t over_long_ = 0;
  int64_t longest_ = 0;
};

}  // namespace oxel::bench
