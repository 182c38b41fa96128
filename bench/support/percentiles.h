#pragma once

// Latency percentiles of a run's samples, reported as the benchmark's counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace oxel::bench {

struct Percentiles {
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

// Sorts `samples` (nanoseconds) in place.
inline Percentiles Summarise(std::vector<int64_t>& samples) {
  Percentiles p;
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return static_cast<double>(samples[static_cast<size_t>(q * (samples.size() - 1))]); };
  p.p50 = at(0.5);
  p.p99 = at(0.99);
  p.p999 = at(0.999);
  p.max = static_cast<double>(samples.back());
  return p;
}

// As p50_ns, p99_ns, p999_ns and max_ns.
inline void Report(benchmark::State& state, const Percentiles& p) {
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["p999_ns"] = p.p999;
  state.counters["max_ns"] = p.max;
}

}  // namespace oxel::bench
