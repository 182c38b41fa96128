// Lookups in the per-login and per-group value tables, as the execution delay makes them: under the
// configuration front's shared lock, on 1 and 8 threads, with the table cached by key. The baseline
// parses the text on every lookup (what the cache saves); both run side by side in the same loop.
//   ns_per_lookup           wall time per cached lookup, averaged over the threads
//   baseline_ns_per_lookup  the same for parse-per-lookup
//   ratio_vs_baseline       ns_per_lookup over baseline_ns_per_lookup
//   allocs_per_op           heap allocations per cached lookup
// BM_FrontLockOnly takes and drops the shared lock alone: the floor of a lookup on that many threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <shared_mutex>
#include <string>

#include "allocation_counter.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/gateway_config/parameter_value_config.h"

namespace {

using oxel::metatrader::RandomParameterValueConfig;

// A symbol's delays: two login lists and four group pattern lists.
const oxel::ecn::ParameterValue kDelayText(
    "100-200:'1001','1002','1003','1004'|0-50:'2001','2002'|10-20:demo*,test*|20-40:real\\vip*|"
    "30-60:real\\pro*|40-80:real\\*");

std::shared_mutex g_front_lock;
RandomParameterValueConfig g_config;

constexpr int kChunk = 64;

template <typename Clock = std::chrono::steady_clock>
double NanosecondsSince(typename Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void RunLookups(benchmark::State& state, uint64_t login, const char* group) {
  double cached_ns = 0;
  double baseline_ns = 0;
  uint64_t sum = 0;
  uint64_t cached_allocations = 0;
  for (auto _ : state) {
    const uint64_t before = oxel::bench::ThreadAllocations();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunk; ++i) {
      std::shared_lock lock(g_front_lock);
      sum += g_config.GetRandomValue(login, group, "EURUSD", kDelayText);
    }
    cached_ns += NanosecondsSince(start);
    cached_allocations += oxel::bench::ThreadAllocations() - before;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunk; ++i) {
      std::shared_lock lock(g_front_lock);
      const RandomParameterValueConfig::Config table(kDelayText.AsCString());
      sum += table.Find(login, group).value_or(0);
    }
    baseline_ns += NanosecondsSince(start);
  }
  benchmark::DoNotOptimize(sum);
  const double lookups = static_cast<double>(state.iterations()) * kChunk;
  using benchmark::Counter;
  state.counters["ns_per_lookup"] = Counter(cached_ns / lookups, Counter::kAvgThreads);
  state.counters["baseline_ns_per_lookup"] = Counter(baseline_ns / lookups, Counter::kAvgThreads);
  state.counters["ratio_vs_baseline"] = Counter(baseline_ns > 0 ? cached_ns / baseline_ns : 0, Counter::kAvgThreads);
  state.counters["allocs_per_op"] = Counter(static_cast<double>(cached_allocations) / lookups, Counter::kAvgThreads);
}

// A login of the first list: one hash lookup.
void BM_LookupByLogin(benchmark::State& state) { RunLookups(state, 1003, "real\\pro-usd"); }
BENCHMARK(BM_LookupByLogin)->Threads(1)->Threads(8)->UseRealTime();

// A login in no list whose group matches the last pattern list: the walk over all four.
void BM_LookupByGroup(benchmark::State& state) { RunLookups(state, 9999, "real\\standard"); }
BENCHMARK(BM_LookupByGroup)->Threads(1)->Threads(8)->UseRealTime();

// The floor that the front's shared lock alone sets for a lookup on this many threads.
void BM_FrontLockOnly(benchmark::State& state) {
  double lock_ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunk; ++i) {
      std::shared_lock lock(g_front_lock);
      benchmark::DoNotOptimize(&lock);
    }
    lock_ns += NanosecondsSince(start);
  }
  const double locks = static_cast<double>(state.iterations()) * kChunk;
  state.counters["ns_per_lock"] = benchmark::Counter(lock_ns / locks, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FrontLockOnly)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
