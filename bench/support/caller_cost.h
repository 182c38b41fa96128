#pragma once

// The caller's cost of a log line, ours beside a synchronous baseline timed in the same run, reported
// as ns_per_line, baseline_ns_per_line, ratio_vs_baseline and allocs_per_line (per thread, averaged
// over the threads).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "allocation_counter.h"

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

// One iteration a batch of `lines_per_batch` lines of ours (`ours()` returns the batch's nanoseconds,
// the iteration's time; its allocations on this thread are counted), then `drain()` to let them be
// written out, then the baseline's batch (`baseline()`, its nanoseconds), so that the two never write
// at the same time. Reports as ReportCallerCost.
template <typename Ours, typename Drain, typename Baseline>
void TimeCallerCost(benchmark::State& state, int lines_per_batch, Ours ours, Drain drain, Baseline baseline) {
  int64_t ours_ns = 0;
  int64_t baseline_ns = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t allocations_before = ThreadAllocations();
    const int64_t batch_ns = ours();
    allocations += ThreadAllocations() - allocations_before;
    ours_ns += batch_ns;
    state.SetIterationTime(static_cast<double>(batch_ns) * 1e-9);
    drain();
    baseline_ns += baseline();
  }
  const double lines = static_cast<double>(state.iterations()) * lines_per_batch;
  ReportCallerCost(state, lines, ours_ns, baseline_ns, allocations);
}

}  // namespace oxel::bench
