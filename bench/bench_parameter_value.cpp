// Copying parameter values, as every parameter event and configuration map does: integers and
// short texts, side by side with a copy of the whole object (the baseline a naive copy would pay),
// and long texts, which own a heap buffer.
//
// Counters:
//   ns_per_copy          one copy construction of a value
//   baseline_ns_per_copy one copy of all the object's bytes
//   ratio_vs_baseline    ns_per_copy / baseline_ns_per_copy
//   allocs_per_op        heap allocations per copy (0 for texts of up to 991 characters)

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "allocation_counter.h"
#include "oxel/ecn_model/parameter_value.h"

namespace {

using oxel::ecn::ParameterValue;

template <typename Clock = std::chrono::steady_clock>
double NanosecondsSince(typename Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void CopyAndReport(benchmark::State& state, const ParameterValue& source) {
  constexpr int kRounds = 256;
  alignas(ParameterValue) static unsigned char slot[sizeof(ParameterValue)];
  alignas(ParameterValue) static unsigned char baseline_slot[sizeof(ParameterValue)];
  double ours_ns = 0;
  double baseline_ns = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t allocations_before = oxel::bench::Allocations();
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      auto* copy = new (slot) ParameterValue(source);
      benchmark::DoNotOptimize(*copy);
      copy->~ParameterValue();
    }
    ours_ns += NanosecondsSince(start);
    allocations += oxel::bench::Allocations() - allocations_before;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      std::memcpy(baseline_slot, &source, sizeof(source));
      benchmark::DoNotOptimize(baseline_slot);
      benchmark::ClobberMemory();
    }
    baseline_ns += NanosecondsSince(start);
  }
  const double copies = static_cast<double>(state.iterations()) * kRounds;
  state.counters["ns_per_copy"] = ours_ns / copies;
  state.counters["baseline_ns_per_copy"] = baseline_ns / copies;
  state.counters["ratio_vs_baseline"] = baseline_ns > 0 ? ours_ns / baseline_ns : 0;
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / copies;
}

void BM_CopyInteger(benchmark::State& state) { CopyAndReport(state, ParameterValue(int64_t{42})); }
BENCHMARK(BM_CopyInteger);

void BM_CopyText(benchmark::State& state) {
  CopyAndReport(state, ParameterValue(std::string(static_cast<size_t>(state.range(0)), 'p')));
}
BENCHMARK(BM_CopyText)->Arg(16)->Arg(991)->Arg(4096);

}  // namespace
