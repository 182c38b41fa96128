// The MT5-to-ECN symbol lookup that every MT5 request makes first, on 1 and 8 threads at once, side
// by side with a baseline that keys the same routes by std::string under the same kind of lock.
// Half of the names looked up are mapped, half are served by the ECN symbol of their own name.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"

namespace {

using oxel::ecn::Symbol;
using oxel::metatrader::MtSymbolNameCollection;

constexpr int kEcnSymbols = 300;

// The names looked up: ".a" and ".b" names are mapped, ".x" names are not.
struct Routes {
  Routes() {
    for (int i = 0; i < kEcnSymbols; ++i) {
      const std::string ecn = "SYM" + std::to_string(i);
      collection.AddOrUpdate(Symbol(ecn.c_str()), ecn + ".a^" + ecn + ".b");
      baseline[ecn + ".a"] = Symbol(ecn.c_str());
      baseline[ecn + ".b"] = Symbol(ecn.c_str());
      lookups.push_back(ecn + ".a");
      lookups.push_back(ecn + ".x");
    }
  }

  // What the collection replaces: routes keyed by the whole name, the key built per lookup.
  Symbol BaselineLookup(const char* name) const {
    std::shared_lock lock(baseline_lock);
    const auto it = baseline.find(std::string(name));
    return it != baseline.end() ? it->second : Symbol(name);
  }

  MtSymbolNameCollection collection;
  mutable std::shared_mutex baseline_lock;
  std::map<std::string, Symbol> baseline;
  std::vector<std::string> lookups;
};

const Routes& GetRoutes() {
  static const Routes routes;
  return routes;
}

double NanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_GetEcnSymbolName(benchmark::State& state) {
  const Routes& routes = GetRoutes();
  const size_t count = routes.lookups.size();
  double ours_ns = 0;
  double baseline_ns = 0;
  uint64_t ours_allocations = 0;
  size_t index = static_cast<size_t>(state.thread_index()) * 37;
  uint64_t calls = 0;
  for (auto _ : state) {
    constexpr int kBatch = 256;
    const uint64_t allocations_before = oxel::bench::Allocations();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(routes.collection.GetEcnSymbolName(routes.lookups[(index + i) % count].c_str()));
    }
    ours_ns += NanosecondsSince(start);
    ours_allocations += oxel::bench::Allocations() - allocations_before;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(routes.BaselineLookup(routes.lookups[(index + i) % count].c_str()));
    }
    baseline_ns += NanosecondsSince(start);
    index += kBatch;
    calls += kBatch;
  }
  const auto average = benchmark::Counter::kAvgThreads;
  state.counters["ns_per_call"] = benchmark::Counter(calls ? ours_ns / calls : 0, average);
  state.counters["baseline_ns_per_call"] = benchmark::Counter(calls ? baseline_ns / calls : 0, average);
  state.counters["ratio_vs_baseline"] = benchmark::Counter(baseline_ns > 0 ? ours_ns / baseline_ns : 0, average);
  // Counted process-wide, so with several threads it also sees the other threads' baseline runs;
  // the single-threaded figure is the one that says whether a lookup allocates.
  state.counters["allocs_per_op"] =
      benchmark::Counter(calls ? static_cast<double>(ours_allocations) / calls : 0, average);
}
BENCHMARK(BM_GetEcnSymbolName)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
