// The gateway configuration's hot lookups through the front that the gateway shares between its
// threads, on a copy of the test fixture in a temporary folder, with 1 and 8 reader threads:
//   ns_per_call      wall time per lookup, averaged over the threads
//   allocs_per_call  heap allocations per lookup
// BM_FrontLockOnly and BM_StdSharedMutexOnly take and drop a shared lock alone, for comparison: the
// front's lookups take no lock, they read a published snapshot of the model.
//
// BM_LookupsWhileSaving times every single lookup of readers that run beside a thread that changes a
// global parameter in a loop, so that each change rewrites the whole file (built, written, synced and
// renamed, then published to the readers). The 200 ms window opens once the writer has saved a few
// times and the readers have touched the memory their samples go to. The same readers without the
// writer are the baseline and run first; the writer's runs print how far they are from it:
//   stalled_pts_over_no_writer  stalled_pct minus that of the run without writer (goal: at most 1)
//   max_wait_ratio_to_no_writer max_wait_ns over that of the run without writer (goal: under 200 us,
//                               or at most 2 where the machine's own noise is larger)
//   max_wait_ns  the longest lookup seen, i.e. the longest a reader waited
//   p99_ns       99th percentile of the lookups; p50_ns the median
//   saves        changes (each one a file save) the writer finished while the readers ran
//   ns_per_save  mean time of one change as the writer sees it; max_save_ns the longest
//   stalled_pct  share of the readers' time spent in lookups longer than 10 us: a reader blocked
//                behind a save counts as one sample only, so the percentiles alone understate it
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "allocation_counter.h"
#include "oxel/core/memory_resource.h"
#include "oxel/core/read_mostly_shared_mutex.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/gateway_config/configuration.h"

namespace {

using oxel::ecn::ParameterValue;
using oxel::mt4::ConfigurationThreadSafe;
namespace fs = std::filesystem;

// The fixture the configuration tests load; OXEL_BENCH_GATEWAY_FIXTURE names another one.
fs::path FixturePath() {
  if (const char* path = std::getenv("OXEL_BENCH_GATEWAY_FIXTURE")) return path;
  return fs::path(__FILE__).parent_path().parent_path() / "tests" / "gateway_config" / "fixtures" / "gateway.json";
}

// The front on a private copy of the fixture, with the execution delays that the fixture lacks; the
// folder goes away at exit.
class LoadedConfiguration {
 public:
  LoadedConfiguration() {
    std::string pattern = (fs::temp_directory_path() / "oxel-gwbench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    const fs::path file = folder_ / "gateway.json";
    fs::copy_file(FixturePath(), file);
    config_ = std::make_unique<ConfigurationThreadSafe>(
        file.string(), std::make_shared<oxel::memory::SynchronizedMemoryResource>(),
        oxel::metatrader::ConfigurationSettings{"bench configuration key phrase", "default.example.test", ""});
    const bool ready =
        config_->IsValid() &&
        config_->AddOrUpdateParameter("ExecutionDelay", ParameterValue("10-20:demo*,real*")) &&
        config_->AddOrUpdateSymbolParameter(
            "EURUSD", "ExecutionDelay",
            ParameterValue("100-200:'1001','1002','1003','1004'|0-50:'2001','2002'|10-20:demo*,test*|"
                           "20-40:real\\vip*|30-60:real\\pro*|40-80:real\\*"));
    if (!ready) std::abort();
  }
  ~LoadedConfiguration() {
    config_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  ConfigurationThreadSafe& operator*() { return *config_; }

 private:
  fs::path folder_;
  std::unique_ptr<ConfigurationThreadSafe> config_;
};

ConfigurationThreadSafe& Config() {
  static LoadedConfiguration loaded;
  return *loaded;
}

// One lookup of each kind the gateway makes per request; each returns something to keep alive.
const ParameterValue kNoFlag(false);
const ParameterValue kNoVolume(int64_t{0});

int64_t GlobalParameter(ConfigurationThreadSafe& c) {
  return c.GetParameter("RejectPendingOrdersOnPriceGaps", kNoFlag).AsBoolean() ? 1 : 0;
}
int64_t SymbolParameter(ConfigurationThreadSafe& c) { return c.GetParameter("EURUSD", "MinVolume", kNoVolume).AsInteger(); }
// A login in the account mapping: one hash lookup.
int64_t PoolByLogin(ConfigurationThreadSafe& c) { return c.GetVirtualLiquidityPool("pool-a", 1001).value_or(-1); }
// A login in no mapping whose group matches only the last pattern: the walk over the group mapping.
int64_t PoolByGroup(ConfigurationThreadSafe& c) { return c.GetVirtualLiquidityPool("elsewhere", 3).value_or(-1); }
// A login in none of the symbol's lists whose group matches its last pattern list.
int64_t ExecutionDelay(ConfigurationThreadSafe& c) { return c.GetExecutionDelay(9999, "real\\standard", "EURUSD"); }

using Lookup = int64_t (*)(ConfigurationThreadSafe&);

constexpr int kChunk = 64;

double NanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void RunLookups(benchmark::State& state, Lookup lookup) {
  ConfigurationThreadSafe& config = Config();
  double elapsed_ns = 0;
  uint64_t allocations = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    const uint64_t before = oxel::bench::ThreadAllocations();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunk; ++i) sum += lookup(config);
    elapsed_ns += NanosecondsSince(start);
    allocations += oxel::bench::ThreadAllocations() - before;
  }
  benchmark::DoNotOptimize(sum);
  const double calls = static_cast<double>(state.iterations()) * kChunk;
  using benchmark::Counter;
  state.counters["ns_per_call"] = Counter(elapsed_ns / calls, Counter::kAvgThreads);
  state.counters["allocs_per_call"] = Counter(static_cast<double>(allocations) / calls, Counter::kAvgThreads);
}

void BM_GetGlobalParameter(benchmark::State& state) { RunLookups(state, GlobalParameter); }
BENCHMARK(BM_GetGlobalParameter)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetSymbolParameter(benchmark::State& state) { RunLookups(state, SymbolParameter); }
BENCHMARK(BM_GetSymbolParameter)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetVirtualLiquidityPoolByLogin(benchmark::State& state) { RunLookups(state, PoolByLogin); }
BENCHMARK(BM_GetVirtualLiquidityPoolByLogin)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetVirtualLiquidityPoolByGroup(benchmark::State& state) { RunLookups(state, PoolByGroup); }
BENCHMARK(BM_GetVirtualLiquidityPoolByGroup)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetExecutionDelay(benchmark::State& state) { RunLookups(state, ExecutionDelay); }
BENCHMARK(BM_GetExecutionDelay)->Threads(1)->Threads(8)->UseRealTime();

// The cost of taking the front's shared lock alone, and of std::shared_mutex in its place.
template <typename Mutex>
void RunLockOnly(benchmark::State& state, Mutex& mutex) {
  double elapsed_ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunk; ++i) {
      std::shared_lock lock(mutex);
      benchmark::DoNotOptimize(&lock);
    }
    elapsed_ns += NanosecondsSince(start);
  }
  const double calls = static_cast<double>(state.iterations()) * kChunk;
  state.counters["ns_per_call"] = benchmark::Counter(elapsed_ns / calls, benchmark::Counter::kAvgThreads);
}

oxel::threading::ReadMostlySharedMutex g_front_lock;
std::shared_mutex g_std_shared_mutex;

void BM_FrontLockOnly(benchmark::State& state) { RunLockOnly(state, g_front_lock); }
void BM_StdSharedMutexOnly(benchmark::State& state) { RunLockOnly(state, g_std_shared_mutex); }
BENCHMARK(BM_StdSharedMutexOnly)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FrontLockOnly)->Threads(1)->Threads(8)->UseRealTime();

// The readers and the writer are threads of their own, so that every reader's sample joins one
// distribution. Args: reader threads, whether the writer runs.
constexpr auto kReadingTime = std::chrono::milliseconds(200);
// Room for every lookup of a reader in the window (about 100 ns each, or more).
constexpr size_t kSamplesPerReader = size_t{1} << 22;
constexpr int kWarmUpSaves = 20;
const Lookup kMix[] = {GlobalParameter, SymbolParameter, PoolByLogin, PoolByGroup, ExecutionDelay};

void BM_LookupsWhileSaving(benchmark::State& state) {
  ConfigurationThreadSafe& config = Config();
  const int readers = static_cast<int>(state.range(0));
  const bool writing = state.range(1) != 0;
  std::vector<uint32_t> samples;
  uint64_t saves = 0;
  double save_ns = 0;
  double max_save_ns = 0;
  double reading_ns = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<bool> go{false};
    std::atomic<bool> warm{false};
    std::atomic<int> started{0};
    std::atomic<uint64_t> changes{0};
    std::vector<std::vector<uint32_t>> waits(readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        // Every sample's page is touched before the window opens: a reader that faulted one in while
        // the writer changed the address space (a new thread's heap grows over its first saves) would
        // wait for the writer's system call, a wait of the benchmark's own recording, not of a lookup.
        auto& mine = waits[r];
        mine.assign(kSamplesPerReader, 0);
        mine.clear();
        int64_t sum = 0;
        ++started;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          const auto start = std::chrono::steady_clock::now();
          sum += kMix[i % std::size(kMix)](config);
          const auto wait = static_cast<uint32_t>(std::min<double>(NanosecondsSince(start), UINT32_MAX));
          if (mine.size() < mine.capacity()) mine.push_back(wait);
        }
        benchmark::DoNotOptimize(sum);
      });
    }
    if (writing) {
      // The saving thread of a gateway has run for a while: a few saves before the window, so that
      // its heap has grown to what a save needs.
      threads.emplace_back([&] {
        for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          if (i == kWarmUpSaves) warm.store(true, std::memory_order_release);
          const auto start = std::chrono::steady_clock::now();
          if (!config.AddOrUpdateParameter("BenchCounter", ParameterValue(i))) std::abort();
          const double took = NanosecondsSince(start);
          if (i < kWarmUpSaves) continue;
          save_ns += took;
          max_save_ns = std::max(max_save_ns, took);
          ++changes;
        }
      });
      while (!warm.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    while (started < readers) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    const auto reading = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kReadingTime);
    reading_ns += NanosecondsSince(reading) * readers;
    stop = true;
    for (auto& thread : threads) thread.join();
    saves += changes;
    for (auto& mine : waits) samples.insert(samples.end(), mine.begin(), mine.end());
  }
  if (samples.empty()) return;
  double stalled_ns = 0;
  for (const uint32_t wait : samples) {
    if (wait > 10'000) stalled_ns += wait;
  }
  const auto at = [&](double fraction) {
    auto nth = samples.begin() + static_cast<ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), nth, samples.end());
    return static_cast<double>(*nth);
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.counters["p999_ns"] = at(0.999);
  state.counters["max_wait_ns"] = static_cast<double>(*std::max_element(samples.begin(), samples.end()));
  state.counters["lookups"] = static_cast<double>(samples.size());
  state.counters["saves"] = static_cast<double>(saves);
  state.counters["ns_per_save"] = saves > 0 ? save_ns / static_cast<double>(saves) : 0;
  state.counters["max_save_ns"] = max_save_ns;
  const double stalled_pct = reading_ns > 0 ? 100 * stalled_ns / reading_ns : 0;
  const double max_wait_ns = state.counters["max_wait_ns"];
  state.counters["stalled_pct"] = stalled_pct;
  // The run without writer for the same number of readers, measured just before in this process.
  static std::map<int, std::pair<double, double>> no_writer;
  if (!writing) {
    no_writer[readers] = {stalled_pct, max_wait_ns};
  } else if (const auto baseline = no_writer.find(readers); baseline != no_writer.end()) {
    state.counters["stalled_pts_over_no_writer"] = stalled_pct - baseline->second.first;
    state.counters["max_wait_ratio_to_no_writer"] =
        baseline->second.second > 0 ? max_wait_ns / baseline->second.second : 0;
  }
}
BENCHMARK(BM_LookupsWhileSaving)
    ->ArgNames({"readers", "writer"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
