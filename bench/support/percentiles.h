#pragma once

// Latency percentiles of a run's samples, reported as the benchmark's counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "loopback.h"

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

// The bare loopback round trip of `rounds` records of `record_size` bytes as a benchmark of its own
// (run it with one iteration), the baseline of the benchmarks of a whole path: reported as above and
// kept in `summary`.
inline void BareLoopbackRoundTrip(benchmark::State& state, size_t record_size, int rounds, Percentiles& summary) {
  std::vector<int64_t> samples;
  for (auto _ : state) samples = LoopbackRoundTrips(record_size, rounds);
  if (samples.empty()) {
    state.SkipWithError("no loopback pair");
    return;
  }
  summary = Summarise(samples);
  Report(state, summary);
}

}  // namespace oxel::bench
