// The publish port on the trading path, beside the bare command processor in the same run:
//   BM_HopLatency/port|processor    one producer, one event at a time: time from the producer's call
//                                   (an engine's execution report through the port, or a bare
//                                   64-byte command) to the start of its processing on the worker;
//                                   p50_ns, p99_ns, and added_p50_ns (port minus processor, port row)
//   BM_MarketData/producers/workers one-record market-data updates of 64 symbols spread over the
//                                   workers, published as fast as the producers can:
//                                   records_per_second (first call to last record run),
//                                   allocs_per_op (heap allocations per record, all threads)
//   BM_UserLoad/workers             100,000 MT5 users broadcast at start as the gateway loads them:
//                                   peak_queue_bytes (largest queue memory seen while loading)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "mt5_publish_port_impl.h"
#include "oxel/core/command_processor.h"
#include "oxel/core/logger.h"
#include "oxel/core/time.h"
#include "oxel/mt5_model/mt5_user.h"
#include "publish_port_fakes.h"

namespace {

using namespace oxel;
using oxel::core::MonotonicNanoseconds;
using publish_port_testing::Journal;

// Order execution of one worker as the benchmark sees it: the report carries its send time in its
// execution id, and the worker notes when it ran.
class TimingManager final : public publish_port_testing::NullPendingExecutionManager {
 public:
  void OnExecutionReport(const ecn::ExecutionReportMessage& report, mt5::SymbolDataMap&, metatrader::IMatchingEngine&,
                         mt5::IMt5GroupCollection&, mt5::IMt5SymbolCollection&) override {
    latency_ns = MonotonicNanoseconds() - static_cast<int64_t>(report.execution_id);
    done.store(true, std::memory_order_release);
  }
  void OnTimer(int64_t) override { ticks.fetch_add(1, std::memory_order_release); }

  int64_t latency_ns = 0;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> ticks{0};
};

class SilentMonitor final : public metatrader::IQuotesMonitor {
 public:
  void OnQuote(std::string_view, int64_t) override {}
  void OnTimer(int64_t) override {}
  void AddOrUpdateParameter(const std::string&, const ecn::ParameterValue&) override {}
  void RemoveParameter(const std::string&) override {}
  void AddOrUpdateSymbolParameter(const std::string&, const std::string&, const ecn::ParameterValue&) override {}
  void RemoveSymbolParameter(const std::string&, const std::string&) override {}
  bool IsSessionOpen(const std::string&, int64_t) const override { return true; }
  bool IsWorkingHour(int64_t) const override { return true; }
  int64_t MtServerTime() const override { return 0; }
};

class User final : public mt5::IMt5User {
 public:
  explicit User(uint64_t login) : login_(login) {}
  bool IsValid() const override { return true; }
  uint64_t GetLogin() const override { return login_; }
  const std::string& GetGroupName() const override { return group_; }
  const std::u16string& GetUnicodeGroupName() const override { return unicode_group_; }
  uint32_t GetColour() const override { return 0; }

 private:
  uint64_t login_;
  std::string group_ = "real";
  std::u16string unicode_group_ = u"real";
};

// A port over `workers` contexts with 64 symbols bound, its engine and its workers' managers.
struct Rig {
  explicit Rig(size_t workers) : setup(journal) {
    std::vector<std::shared_ptr<mt5::Mt5PublishPortContext>> contexts;
    for (size_t i = 0; i < workers; ++i) {
      managers.push_back(std::make_shared<TimingManager>());
      auto parts = setup.Context(i);
      contexts.push_back(mt5::Mt5PublishPortContext::Create(
          parts->configuration_ptr, parts->book_manager_ptr, parts->mt5_gateway_api_ptr,
          parts->mt5_group_collection_ptr, parts->mt5_symbol_collection_ptr, parts->mt5_user_collection_ptr,
          parts->market_data_update_subscriber, parts->mt_symbol_name_collection_ptr, parts->mt5_confirm_ptr,
          parts->mt5_execution_ptr, managers.back(), parts->plugin_configuration,
          parts->dealer_permission_collection_ptr_, parts->api_data_transformer_collection_ptr_,
          parts->currency_converter));
    }
    for (int i = 0; i < 64; ++i) symbols.insert(ecn::Symbol(("SYM" + std::to_string(i)).c_str()));
    port = std::make_unique<mt5::Mt5PublishPortImpl>(contexts, symbols, nullptr, monitor);
    engine = std::make_shared<publish_port_testing::FakeEngine>("e", journal);
  }
  // Every event published before the call has run.
  void Drain() {
    std::vector<uint64_t> before;
    for (const auto& manager : managers) before.push_back(manager->ticks.load(std::memory_order_acquire));
    port->OnTimer();
    for (size_t i = 0; i < managers.size(); ++i) {
      while (managers[i]->ticks.load(std::memory_order_acquire) == before[i]) std::this_thread::yield();
    }
  }

  Journal journal;
  publish_port_testing::Workers setup;
  SilentMonitor monitor;
  std::vector<std::shared_ptr<TimingManager>> managers;
  std::set<ecn::Symbol> symbols;
  std::unique_ptr<mt5::Mt5PublishPortImpl> port;
  std::shared_ptr<publish_port_testing::FakeEngine> engine;
};

void Percentiles(benchmark::State& state, std::vector<int64_t>& samples, const char* prefix = "") {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[std::string(prefix) + "p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
  state.counters[std::string(prefix) + "p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
}

// The bare processor's hop: a 64-byte command carrying its publication time.
struct TimedCommand {
  int64_t published_ns;
  char payload[56];
};

int64_t ProcessorHopP50(int rounds, std::vector<int64_t>& samples) {
  std::atomic<int64_t> latency{-1};
  threading::CommandProcessor processor(
      std::make_shared<memory::CommandQueue>(sizeof(TimedCommand)), [&](void* command, uint64_t, bool) {
        latency.store(MonotonicNanoseconds() - static_cast<TimedCommand*>(command)->published_ns,
                      std::memory_order_release);
      });
  processor.Start();
  for (int i = 0; i < rounds; ++i) {
    latency.store(-1, std::memory_order_relaxed);
    const auto [begin, end] = processor.Reserve(1);
    new (begin.Get()) TimedCommand{MonotonicNanoseconds(), {}};
    processor.Publish(begin, end);
    int64_t value;
    while ((value = latency.load(std::memory_order_acquire)) < 0) {
    }
    samples.push_back(value);
  }
  processor.Stop();
  std::vector<int64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

void BM_HopLatency(benchmark::State& state) {
  const bool through_port = state.range(0) == 1;
  constexpr int kRounds = 2000;
  std::vector<int64_t> samples;
  std::vector<int64_t> baseline;
  samples.reserve(kRounds * 64);
  baseline.reserve(kRounds * 64);
  Rig rig(1);
  auto& manager = *rig.managers[0];
  ecn::ExecutionReportMessage report{};
  report.symbol = *rig.symbols.begin();
  for (auto _ : state) {
    if (!through_port) {
      ProcessorHopP50(kRounds, samples);
      continue;
    }
    ProcessorHopP50(kRounds, baseline);
    for (int i = 0; i < kRounds; ++i) {
      manager.done.store(false, std::memory_order_relaxed);
      report.execution_id = static_cast<uint64_t>(MonotonicNanoseconds());
      rig.port->OnExecutionReport(report, *rig.engine);
      while (!manager.done.load(std::memory_order_acquire)) {
      }
      samples.push_back(manager.latency_ns);
    }
  }
  Percentiles(state, samples);
  if (through_port) {
    std::sort(baseline.begin(), baseline.end());
    state.counters["processor_p50_ns"] = static_cast<double>(baseline[baseline.size() / 2]);
    state.counters["added_p50_ns"] = state.counters["p50_ns"] - state.counters["processor_p50_ns"];
  }
}
BENCHMARK(BM_HopLatency)->Arg(0)->Arg(1)->ArgName("port")->Iterations(3)->UseRealTime();

void BM_MarketData(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Rig rig(static_cast<size_t>(state.range(1)));
  constexpr int kRecordsPerProducer = 100000;
  const std::vector<ecn::Symbol> symbols(rig.symbols.begin(), rig.symbols.end());
  double seconds = 0;
  uint64_t allocations = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        ecn::MarketDataUpdate update{};
        ++ready;
        while (!go.load(std::memory_order_acquire)) {
        }
        for (int i = 0; i < kRecordsPerProducer; ++i) {
          update.symbol = symbols[static_cast<size_t>(i + p) % symbols.size()];
          rig.port->OnMarketDataUpdate(&update, 1, *rig.engine);
        }
      });
    }
    while (ready < producers) {
    }
    const uint64_t allocations_before = bench::Allocations();
    const int64_t start = MonotonicNanoseconds();
    go.store(true, std::memory_order_release);
    for (auto& thread : threads) thread.join();
    rig.Drain();
    seconds += static_cast<double>(MonotonicNanoseconds() - start) / 1e9;
    allocations += bench::Allocations() - allocations_before;
    records += static_cast<uint64_t>(producers) * kRecordsPerProducer;
  }
  state.counters["records_per_second"] = static_cast<double>(records) / seconds;
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / static_cast<double>(records);
}
BENCHMARK(BM_MarketData)
    ->ArgsProduct({{1, 2, 4}, {2, 4}})
    ->ArgNames({"producers", "workers"})
    ->Iterations(3)
    ->UseRealTime();

void BM_UserLoad(benchmark::State& state) {
  Rig rig(static_cast<size_t>(state.range(0)));
  constexpr uint64_t kUsers = 100000;
  std::vector<std::shared_ptr<mt5::IMt5User>> users;
  for (uint64_t login = 1; login <= kUsers; ++login) users.push_back(std::make_shared<User>(login));
  uint64_t peak = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < users.size(); ++i) {
      rig.port->OnMt5UserAddedOrUpdated(users[i]);
      if (i % 1000 == 0) {
        uint64_t used = 0;
        for (const auto& processor : rig.port->GetCommandProcessors())
          used += processor->GetStatistics(false).used_memory;
        peak = std::max(peak, used);
      }
    }
    rig.Drain();
  }
  state.counters["peak_queue_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_UserLoad)->Arg(2)->Arg(4)->ArgName("workers")->Iterations(1)->UseRealTime();

}  // namespace
