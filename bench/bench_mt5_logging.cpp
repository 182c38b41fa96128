// Lines through the MT5 logger manager (format once, UTF-16 copy for the journal, append to the log
// file), from 1 and 8 threads, beside a baseline manager that formats and appends the same line
// without the journal's conversion; and the cost of a verbose line while verbosity is off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "allocation_counter.h"
#include "oxel/core/logger.h"
#include "oxel/mt5_common/mt5_logger_manager.h"

namespace {

using oxel::log::LogContext;
using oxel::log::Severity;

// The journal of the benchmark: takes the text and keeps only its length, as a cheap stand-in for the
// API call.
class CountingJournalManager final : public oxel::mt5::MT5LoggerManager {
 public:
  using MT5LoggerManager::MT5LoggerManager;
  void WriteToJournal(uint32_t, const std::u16string& text) override {
    benchmark::DoNotOptimize(text.size());
  }
};

std::string BenchFile(const char* name) { return std::string("/tmp/oxel_bench_mt5_") + name + ".log"; }

std::unique_ptr<CountingJournalManager> g_manager;
// The baseline: the same line formatted on the stack and appended through the core's file logger,
// without the manager's UTF-16 copy for the journal.
std::unique_ptr<oxel::log::FileLogger> g_baseline_file;

void SetUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  std::remove(BenchFile("manager").c_str());
  std::remove(BenchFile("baseline").c_str());
  g_manager = std::make_unique<CountingJournalManager>(BenchFile("manager"), oxel::log::SlackLoggerConfiguration());
  oxel::log::FileLoggerOptions options;
  options.filename_format = BenchFile("baseline");
  g_baseline_file = std::make_unique<oxel::log::FileLogger>(options, true);
  g_baseline_file->Start();
}

void TearDown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_manager.reset();
  g_baseline_file.reset();
  std::remove(BenchFile("manager").c_str());
  std::remove(BenchFile("baseline").c_str());
}

void BaselineLine(uint64_t n) {
  char buffer[oxel::log::kLineBufferSize];
  const int length = std::snprintf(buffer, sizeof(buffer), "'%llu': market execution, request id 7, #0 buy 0.10000000 in EURUSD\n",
                                   static_cast<unsigned long long>(n));
  g_baseline_file->LogMessage(LogContext{}, Severity::kInfo, false, nullptr, nullptr, nullptr, nullptr, buffer,
                              static_cast<size_t>(length), true);
}

void ManagerLine(uint64_t n) {
  g_manager->Log(LogContext{}, false, nullptr, Severity::kInfo,
                 "'%llu': market execution, request id 7, #0 buy 0.10000000 in EURUSD", static_cast<unsigned long long>(n));
}

void BM_Mt5ManagerPlainLine(benchmark::State& state) {
  double baseline_ns = 0;
  if (state.thread_index() == 0 && state.threads() == 1) {
    constexpr int kBaselineLines = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBaselineLines; ++i) BaselineLine(static_cast<uint64_t>(i));
    baseline_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                  kBaselineLines;
  }
  const uint64_t allocations = oxel::bench::ThreadAllocations();
  const auto start = std::chrono::steady_clock::now();
  uint64_t n = 0;
  for (auto _ : state) ManagerLine(++n);
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(oxel::bench::ThreadAllocations() - allocations) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
  if (baseline_ns > 0) state.counters["ratio_vs_baseline"] = ns / baseline_ns;
}
BENCHMARK(BM_Mt5ManagerPlainLine)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(8)->UseRealTime();

void BM_Mt5ManagerVerboseLineWhileQuiet(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) {
    g_manager->LogWithPrefix(LogContext{}, true, oxel::log::kErrorPrefixFormat, 1, 2, "file.cpp", 3, "oxel::F", nullptr,
                             Severity::kError, "Send() failed for order #%llu", static_cast<unsigned long long>(++n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mt5ManagerVerboseLineWhileQuiet)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
