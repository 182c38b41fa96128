#pragma once

// How fast the machine runs the gateway's kind of work right now, as a thread of the process meets
// it: a fixed chain of stores and reloads of one memory word (each addition reads what the one before
// stored), timed. On this kind of virtual machine it is not fixed: from one run to the next some
// virtual CPUs run such chains half as fast again or slower (while plain arithmetic and copies run as
// fast as ever), and every stage of the gateway that only computes slows with them. A benchmark that
// measures it in rounds alternating with its own prints it beside its figures, so that those stages
// can be read against the speed they met.

#include <sched.h>

#include <algorithm>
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

  // The median time of the chain on each CPU the calling thread may run on, `count` timings each, the
  // thread moved to each in turn and given its CPUs back afterwards; empty when it cannot be moved.
  static std::vector<int64_t> MedianPerCpu(int count) {
    std::vector<int64_t> medians;
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return medians;
    std::vector<int64_t> samples;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (::sched_setaffinity(0, sizeof(one), &one) != 0) continue;
      samples.clear();
      Measure(count, samples);
      std::nth_element(samples.begin(), samples.begin() + count / 2, samples.end());
      medians.push_back(samples[static_cast<size_t>(count / 2)]);
    }
    ::sched_setaffinity(0, sizeof(allowed), &allowed);
    return medians;
  }

 private:
  static void Chain() {
    volatile uint64_t word = 0;
    for (uint64_t i = 0; i < kLinks; ++i) word = word + i;
  }
  static constexpr uint64_t kLinks = 1000;
};

}  // namespace oxel::bench
