// The gateway configuration's hot lookups through the front that the gateway shares between its
// threads, on a copy of the test fixture in a temporary folder, with 1 and 8 reader threads:
//   ns_per_call      wall time per lookup, averaged over the threads
//   allocs_per_call  heap allocations per lookup
// BM_FrontLockOnly and BM_StdSharedMutexOnly take and drop a shared lock alone, for comparison: the
// front's lookups take no lock, they read a published snapshot of the model.
//
// BM_LookupsWhileSaving times every single lookup of readers that run beside a thread that changes a
// global parameter in a loop, so that each change rewrites the whole file (built, written, synced and
// renamed, then published to the readers). The readers and the writer live through the whole run,
// which alternates windows without and with the writer: 4 rounds of two 50 ms windows, in the order
// AB BA AB BA, so that each side has 200 ms and a drift of the machine's speed weighs on both alike.
// Between two windows the readers' lookups are not recorded; the writer sleeps on an atomic through a
// window without it, and such a window opens only once the writer's last save has finished. The first
// window opens once the writer has saved a few times and the readers have touched the memory their
// samples go to. One row per reader count prints the two sides:
//   stalled_pts_over_no_writer  stalled_pct minus no_writer_stalled_pct (goal: at most 1)
//   max_wait_ratio_to_no_writer max_wait_ns over no_writer_max_wait_ns (goal: under 200 us, or at
//                               most 2 where the machine's own noise is larger)
//   meets_goal   1 when both goals hold (the goal is set for 1 reader; the 8 readers' row informs)
//   max_wait_ns  the longest lookup seen with the writer, i.e. the longest a reader waited
//   p99_ns       99th percentile of the lookups with the writer; p50_ns the median
//   saves        changes (each one a file save) the writer finished in its windows
//   ns_per_save  mean time of one change as the writer sees it; max_save_ns the longest
//   stalled_pct  share of the readers' time with the writer spent in lookups longer than 10 us: a
//                reader blocked behind a save counts as one sample only, so the percentiles alone
//                understate it
//   no_writer_stalled_pct, no_writer_max_wait_ns, no_writer_p99_ns  the same in the windows without
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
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
// distribution. Arg: reader threads.
constexpr int kRounds = 4;
constexpr auto kWindow = std::chrono::milliseconds(50);
// Room for every lookup of a reader on one side, kRounds windows (about 100 ns each, or more).
constexpr size_t kSamplesPerReader = size_t{1} << 22;
constexpr int kWarmUpSaves = 20;
const Lookup kMix[] = {GlobalParameter, SymbolParameter, PoolByLogin, PoolByGroup, ExecutionDelay};

// What the readers record: nothing between windows, else the side of the window they are in.
enum Phase { kBetween, kAlone, kSaving, kDone };

struct WaitFigures {
  double p50_ns = 0, p99_ns = 0, p999_ns = 0, max_ns = 0, stalled_pct = 0;
};

// `samples` is not empty; `reading_ns` is the readers' time in the windows the samples come from,
// summed over the readers.
WaitFigures Summarize(std::vector<uint32_t>& samples, double reading_ns) {
  WaitFigures figures;
  double stalled_ns = 0;
  for (const uint32_t wait : samples) {
    if (wait > 10'000) stalled_ns += wait;
  }
  const auto at = [&](double fraction) {
    auto nth = samples.begin() + static_cast<ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), nth, samples.end());
    return static_cast<double>(*nth);
  };
  figures.p50_ns = at(0.50);
  figures.p99_ns = at(0.99);
  figures.p999_ns = at(0.999);
  figures.max_ns = static_cast<double>(*std::max_element(samples.begin(), samples.end()));
  figures.stalled_pct = reading_ns > 0 ? 100 * stalled_ns / reading_ns : 0;
  return figures;
}

void BM_LookupsWhileSaving(benchmark::State& state) {
  ConfigurationThreadSafe& config = Config();
  const int readers = static_cast<int>(state.range(0));
  std::vector<uint32_t> alone_samples;
  std::vector<uint32_t> saving_samples;
  uint64_t saves = 0;
  double save_ns = 0;
  double max_save_ns = 0;
  double alone_ns = 0;
  double saving_ns = 0;
  for (auto _ : state) {
    std::atomic<int> phase{kBetween};
    std::atomic<int> started{0};
    // The writer saves while `save` holds and says by `parked` that it has stopped, no save in flight.
    std::atomic<bool> save{false};
    std::atomic<bool> parked{false};
    std::vector<std::vector<uint32_t>> alone(readers);
    std::vector<std::vector<uint32_t>> saving(readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&, r] {
        // Every sample's page is touched before the first window opens: a reader that faulted one in
        // while the writer changed the address space (a new thread's heap grows over its first saves)
        // would wait for the writer's system call, a wait of the benchmark's own recording, not of a
        // lookup.
        for (auto* mine : {&alone[r], &saving[r]}) {
          mine->assign(kSamplesPerReader, 0);
          mine->clear();
        }
        int64_t sum = 0;
        ++started;
        for (size_t i = 0;; ++i) {
          const int now = phase.load(std::memory_order_acquire);
          if (now == kDone) break;
          const auto start = std::chrono::steady_clock::now();
          sum += kMix[i % std::size(kMix)](config);
          const auto wait = static_cast<uint32_t>(std::min<double>(NanosecondsSince(start), UINT32_MAX));
          if (now == kBetween) continue;
          auto& mine = now == kAlone ? alone[r] : saving[r];
          if (mine.size() < mine.capacity()) mine.push_back(wait);
        }
        benchmark::DoNotOptimize(sum);
      });
    }
    // The saving thread of a gateway has run for a while: a few saves before the first window, so
    // that its heap has grown to what a save needs.
    threads.emplace_back([&] {
      for (int64_t i = 0;; ++i) {
        if (i >= kWarmUpSaves && !save.load(std::memory_order_acquire)) {
          parked.store(true, std::memory_order_release);
          parked.notify_one();
          save.wait(false, std::memory_order_acquire);
          if (phase.load(std::memory_order_relaxed) == kDone) return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!config.AddOrUpdateParameter("BenchCounter", ParameterValue(i))) std::abort();
        const double took = NanosecondsSince(start);
        if (i < kWarmUpSaves) continue;
        save_ns += took;
        max_save_ns = std::max(max_save_ns, took);
        ++saves;
      }
    });
    parked.wait(false, std::memory_order_acquire);
    while (started < readers) std::this_thread::yield();
    // AB BA AB BA, A a window without the writer and B one with it.
    for (int round = 0; round < kRounds; ++round) {
      for (const bool writing : {round % 2 == 1, round % 2 == 0}) {
        if (writing) {
          parked.store(false, std::memory_order_relaxed);
          save.store(true, std::memory_order_release);
          save.notify_one();
        }
        const auto opened = std::chrono::steady_clock::now();
        phase.store(writing ? kSaving : kAlone, std::memory_order_release);
        std::this_thread::sleep_for(kWindow);
        phase.store(kBetween, std::memory_order_release);
        (writing ? saving_ns : alone_ns) += NanosecondsSince(opened) * readers;
        if (writing) {
          save.store(false, std::memory_order_release);
          parked.wait(false, std::memory_order_acquire);
        }
      }
    }
    phase.store(kDone, std::memory_order_release);
    save.store(true, std::memory_order_release);
    save.notify_one();
    for (auto& thread : threads) thread.join();
    for (auto& mine : alone) alone_samples.insert(alone_samples.end(), mine.begin(), mine.end());
    for (auto& mine : saving) saving_samples.insert(saving_samples.end(), mine.begin(), mine.end());
  }
  if (alone_samples.empty() || saving_samples.empty()) return;
  const WaitFigures baseline = Summarize(alone_samples, alone_ns);
  const WaitFigures figures = Summarize(saving_samples, saving_ns);
  state.counters["p50_ns"] = figures.p50_ns;
  state.counters["p99_ns"] = figures.p99_ns;
  state.counters["p999_ns"] = figures.p999_ns;
  state.counters["max_wait_ns"] = figures.max_ns;
  state.counters["lookups"] = static_cast<double>(saving_samples.size());
  state.counters["saves"] = static_cast<double>(saves);
  state.counters["ns_per_save"] = saves > 0 ? save_ns / static_cast<double>(saves) : 0;
  state.counters["max_save_ns"] = max_save_ns;
  state.counters["stalled_pct"] = figures.stalled_pct;
  state.counters["no_writer_stalled_pct"] = baseline.stalled_pct;
  state.counters["no_writer_max_wait_ns"] = baseline.max_ns;
  state.counters["no_writer_p99_ns"] = baseline.p99_ns;
  const double stalled_pts = figures.stalled_pct - baseline.stalled_pct;
  const double max_wait_ratio = baseline.max_ns > 0 ? figures.max_ns / baseline.max_ns : 0;
  state.counters["stalled_pts_over_no_writer"] = stalled_pts;
  state.counters["max_wait_ratio_to_no_writer"] = max_wait_ratio;
  state.counters["meets_goal"] = stalled_pts <= 1 && (figures.max_ns < 200'000 || max_wait_ratio <= 2) ? 1 : 0;
}
BENCHMARK(BM_LookupsWhileSaving)
    ->ArgNames({"readers"})
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
