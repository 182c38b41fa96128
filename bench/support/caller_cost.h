#pragma once

// The caller's cost of a log line, ours beside a synchronous baseline timed in the same run, reported
// as ns_per_line, baseline_ns_per_line, ratio_vs_baseline and allocs_per_line (per thread, averaged
// over the threads).

#include <benchmark/benchmark.h>

#include <cstdint>

namespace oxel::bench {

inline void ReportCallerCost(benchmark::State& state, double lines, int64_t ours_ns, int64_t baseline_ns,
                             uint64_t allocations) {
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  const auto per_thread = [](double value) { return benchmark::Counter(value, benchmark::Counter::kAvgThreads); };
  state.counters["ns_per_line"] = per_thread(static_cast<double>(ours_ns) / lines);
  state.counters["baseline_ns_per_line"] = per_thread(static_cast<double>(baseline_ns) / lines);
  state.counters["ratio_vs_baseline"] = per_thread(static_cast<double>(ours_ns) / static_cast<double>(baseline_ns));
  state.counters["allocs_per_line"] = per_thread(static_cast<double>(allocations) / lines);
}

}  // namespace oxel::bench
