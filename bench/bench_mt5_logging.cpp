// Lines through the MT5 logger manager (format, UTF-16 copy for the journal, append to the log file).
//
// The caller's cost of a line: the manager as the gateway runs it (the caller formats into its own
// buffer, the manager's thread writes) beside the same manager stopped, which hands every line to the
// journal and the file on the calling thread as the synchronous manager did. Both are timed around the
// calls only, in alternating batches of kBatch lines; between batches the manager's thread catches up
// (Flush, not timed), as it does between the requests of a dealer thread. Counters: ns_per_line and its
// p50/p99 (each call timed on its own, clock reads included), baseline_ns_per_line (stopped manager,
// same run), ratio_vs_baseline, allocs_per_line on the calling thread.
//
// Also: lines back to back with no pause, to show what the manager's thread keeps up with and how many
// lines a full buffer drops (dropped_per_line); and the cost of a verbose line while verbosity is off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "caller_cost.h"
#include "oxel/core/logger.h"
#include "oxel/mt5_common/mt5_logger_manager.h"
#include "percentiles.h"

namespace {

using oxel::log::LogContext;
using oxel::log::Severity;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 32;

// The journal of the benchmark: takes the text and keeps only its length, as a cheap stand-in for the
// API call, and counts the lines the managers report dropped.
class CountingJournalManager final : public oxel::mt5::MT5LoggerManager {
 public:
  using MT5LoggerManager::MT5LoggerManager;
  ~CountingJournalManager() override { Stop(); }

  void WriteToJournal(uint32_t, const std::u16string& text) override {
    benchmark::DoNotOptimize(text.size());
    static constexpr std::u16string_view kDropped = u" log lines were dropped";
    const size_t at = text.find(kDropped);
    if (at == std::u16string::npos) return;
    uint64_t count = 0;
    for (size_t i = 0; i < at && text[i] >= u'0' && text[i] <= u'9'; ++i) count = count * 10 + (text[i] - u'0');
    dropped_.fetch_add(count, std::memory_order_relaxed);
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> dropped_{0};
};

std::string BenchFile(const char* name) { return std::string("/tmp/oxel_bench_mt5_") + name + ".log"; }

std::unique_ptr<CountingJournalManager> g_queued;
std::unique_ptr<CountingJournalManager> g_synchronous;

void SetUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  std::remove(BenchFile("queued").c_str());
  std::remove(BenchFile("synchronous").c_str());
  g_queued = std::make_unique<CountingJournalManager>(BenchFile("queued"), oxel::log::SlackLoggerConfiguration());
  g_synchronous =
      std::make_unique<CountingJournalManager>(BenchFile("synchronous"), oxel::log::SlackLoggerConfiguration());
  g_synchronous->Stop();
}

void TearDown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_queued.reset();
  g_synchronous.reset();
  std::remove(BenchFile("queued").c_str());
  std::remove(BenchFile("synchronous").c_str());
}

// The dealer thread's line of a market request.
void RequestLine(oxel::mt5::MT5LoggerManager& manager, uint64_t n) {
  manager.Log(LogContext{}, false, nullptr, Severity::kInfo,
              "'%llu': market execution, request id 7, #0 buy 0.10000000 in EURUSD at market, bid 1.08512 ask 1.08514",
              static_cast<unsigned long long>(n));
}

// Times each line of a batch; returns the batch's time.
int64_t TimedBatch(oxel::mt5::MT5LoggerManager& manager, uint64_t& n, std::vector<int64_t>& samples) {
  const auto batch_start = Clock::now();
  auto start = batch_start;
  for (int i = 0; i < kBatch; ++i) {
    RequestLine(manager, ++n);
    const auto end = Clock::now();
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    start = end;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(start - batch_start).count();
}

void BM_Mt5ManagerCallerCost(benchmark::State& state) {
  std::vector<int64_t> queued_samples;
  std::vector<int64_t> synchronous_samples;
  queued_samples.reserve(1 << 20);
  synchronous_samples.reserve(1 << 20);
  uint64_t n = 0;
  // The samples restart before they outgrow what was reserved, so that no batch allocates.
  const auto timed = [&n](oxel::mt5::MT5LoggerManager& manager, std::vector<int64_t>& samples) {
    if (samples.size() + kBatch > samples.capacity()) samples.clear();
    return TimedBatch(manager, n, samples);
  };
  oxel::bench::TimeCallerCost(
      state, kBatch, [&] { return timed(*g_queued, queued_samples); }, [] { g_queued->Flush(); },
      [&] { return timed(*g_synchronous, synchronous_samples); });
  if (state.thread_index() == 0) {
    const oxel::bench::Percentiles queued = oxel::bench::Summarise(queued_samples);
    const oxel::bench::Percentiles synchronous = oxel::bench::Summarise(synchronous_samples);
    state.counters["p50_ns"] = queued.p50;
    state.counters["p99_ns"] = queued.p99;
    state.counters["baseline_p50_ns"] = synchronous.p50;
    state.counters["baseline_p99_ns"] = synchronous.p99;
  }
}
BENCHMARK(BM_Mt5ManagerCallerCost)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(4)->UseManualTime();

// Lines back to back: the callers outrun the manager's thread, fill their buffers and drop. Counters:
// written_per_s, the lines the manager's thread wrote per second until the last one was written, and
// dropped_per_line.
std::atomic<int> g_threads_done{0};

void BM_Mt5ManagerBackToBack(benchmark::State& state) {
  const uint64_t dropped_before = g_queued->Dropped();
  if (state.thread_index() == 0) g_threads_done = 0;
  const auto start = Clock::now();
  uint64_t n = 0;
  for (auto _ : state) RequestLine(*g_queued, ++n);
  RequestLine(*g_queued, ++n);  // reports the drops of the loop's last lines
  g_threads_done.fetch_add(1);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    while (g_threads_done.load() < state.threads()) std::this_thread::yield();
    g_queued->Flush();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double lines = static_cast<double>(state.iterations()) * static_cast<double>(state.threads());
    const double dropped = static_cast<double>(g_queued->Dropped() - dropped_before);
    state.counters["dropped_per_line"] = dropped / lines;
    state.counters["written_per_s"] = (lines - dropped) / seconds;
  }
}
BENCHMARK(BM_Mt5ManagerBackToBack)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(4)->UseRealTime();

void BM_Mt5ManagerVerboseLineWhileQuiet(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) {
    g_queued->LogWithPrefix(LogContext{}, true, oxel::log::kErrorPrefixFormat, 1, 2, "file.cpp", 3, "oxel::F", nullptr,
                            Severity::kError, "Send() failed for order #%llu", static_cast<unsigned long long>(++n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mt5ManagerVerboseLineWhileQuiet)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
