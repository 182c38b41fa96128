// The publish port on the trading path, beside the bare command processor in the same run:
//   BM_HopLatency/port|processor    one producer, one event at a time: time from the producer's call
//                                   (an engine's execution report through the port, or a bare
//                                   64-byte command) to the start of its processing on the worker;
//                                   p50_ns, p99_ns, and added_p50_ns (port minus processor, port row)
//   BM_MarketData/producers/workers one-record market-data updates of 64 symbols spread over the
//                                   workers, published as fast as the producers can:
//                                   records_per_second (first call to last record run),
//                                   allocs_per_op (heap allocations per record, all threads)
//   BM_InboundMarketData/producers  the I/O threads' call into the port for one market-data record,
//                                   through the port's gate (as every engine event goes) beside the
//                                   bare call, in alternating rounds of the same run: bare_ns and
//                                   gated_ns (each producer's time per call), added_ns (their
//                                   difference), over 2 workers; pass_ns, a pass alone (taken and
//                                   given back around no call), as sharp a figure of the gate's
//                                   share as the queue's noise hides in added_ns
//   BM_UserLoad/workers             100,000 MT5 users broadcast at start as the gateway loads them:
//                                   peak_queue_bytes (largest queue memory seen while loading)
//   BM_ReportBehindTimerStep/symbols/sliced
//                                   an execution report queued just after a timer tick, on a worker
//                                   whose symbols all quote: wait_p50_ns, wait_p99_ns (until it runs),
//                                   step_ns (the whole step); the step in slices (sliced:1, as the
//                                   gateway runs it) beside the same step whole (sliced:0)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <limits>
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
#include "oxel/engines/publish_port_gate.h"
#include "oxel/mt5_model/mt5_user.h"
#include "publish_port_fakes.h"

namespace {

using namespace oxel;
using oxel::core::MonotonicNanoseconds;
using publish_port_testing::Journal;

// Order execution of one worker as the benchmark sees it: the report carries its send time in its
// execution id, and the worker notes when it ran and which timer step it ended last.
class TimingManager final : public publish_port_testing::NullPendingExecutionManager {
 public:
  void OnExecutionReport(const ecn::ExecutionReportMessage& report, mt5::SymbolDataMap&, metatrader::IMatchingEngine&,
                         mt5::IMt5GroupCollection&, mt5::IMt5SymbolCollection&) override {
    latency_ns = MonotonicNanoseconds() - static_cast<int64_t>(report.execution_id);
    done.store(true, std::memory_order_release);
  }
  void OnTimer(int64_t time) override { last_step.store(time, std::memory_order_release); }

  int64_t latency_ns = 0;
  std::atomic<bool> done{false};
  std::atomic<int64_t> last_step{0};  // the tick of the last timer step that ended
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

// A port over `workers` contexts with `symbol_count` symbols bound, its engine and its workers'
// managers; `subscriber`, when given, takes the books the workers' timer steps hand over, and
// `timer_slice_ns`, when not negative, is the slice of their timer steps.
struct Rig {
  explicit Rig(size_t workers, int symbol_count = 64,
               std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> subscriber = nullptr,
               int64_t timer_slice_ns = -1)
      : setup(journal) {
    std::vector<std::shared_ptr<mt5::Mt5PublishPortContext>> contexts;
    for (size_t i = 0; i < workers; ++i) {
      managers.push_back(std::make_shared<TimingManager>());
      auto parts = setup.Context(i);
      contexts.push_back(mt5::Mt5PublishPortContext::Create(
          parts->configuration_ptr, parts->book_manager_ptr, parts->mt5_gateway_api_ptr,
          parts->mt5_group_collection_ptr, parts->mt5_symbol_collection_ptr, parts->mt5_user_collection_ptr,
          subscriber ? subscriber : parts->market_data_update_subscriber, parts->mt_symbol_name_collection_ptr,
          parts->mt5_confirm_ptr,
          parts->mt5_execution_ptr, managers.back(), parts->plugin_configuration,
          parts->dealer_permission_collection_ptr_, parts->api_data_transformer_collection_ptr_,
          parts->currency_converter));
      if (timer_slice_ns >= 0) contexts.back()->timer_slice_ns = timer_slice_ns;
    }
    for (int i = 0; i < symbol_count; ++i) symbols.insert(ecn::Symbol(("SYM" + std::to_string(i)).c_str()));
    port = std::make_unique<mt5::Mt5PublishPortImpl>(contexts, symbols, nullptr, monitor);
    engine = std::make_shared<publish_port_testing::FakeEngine>("e", journal);
  }
  // Every event published before the call has run, and every timer step has ended: the workers have
  // ended the step of a tick made after the call began (a tick that comes during a step waits for it).
  void Drain() {
    const int64_t after = core::NowTicks();
    port->OnTimer();
    for (const auto& manager : managers) {
      while (manager->last_step.load(std::memory_order_acquire) < after) std::this_thread::yield();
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

// Takes each book a timer step hands over in about the time the gateway's own hand-over to MT5 takes
// (building the levels and diffing them against MT5's: 8 us a symbol in bench_capacity's steps).
class BusySubscriber final : public metatrader::IMarketDataUpdateSubscriber {
 public:
  void OnMarketDataSnapshot(metatrader::IPriceStream&) override {
    const int64_t until = MonotonicNanoseconds() + kBookNs;
    while (MonotonicNanoseconds() < until) {
    }
  }
  void ClearPrices(const std::string&) override {}
  static constexpr int64_t kBookNs = 8'000;
};

// An execution report queued just after a timer tick, on a worker whose symbols all quote: how long it
// waits for the worker's timer step. The step runs in slices, each queued behind what came during
// the one before (sliced:1, the gateway), or whole, as one slice longer than any step (sliced:0, for
// comparison in the same run). wait_p50_ns, wait_p99_ns; step_ns, the whole step's time (tick to the
// step's end, nothing else queued).
void BM_ReportBehindTimerStep(benchmark::State& state) {
  const int symbol_count = static_cast<int>(state.range(0));
  const bool sliced = state.range(1) == 1;
  Rig rig(1, symbol_count, std::make_shared<BusySubscriber>(), sliced ? -1 : std::numeric_limits<int64_t>::max() / 2);
  auto& manager = *rig.managers[0];
  // Every symbol served by the engine, its session open and a two-sided book in its stream.
  uint64_t stream = 1;
  for (const auto& symbol : rig.symbols) {
    rig.port->OnSymbolAdded(symbol, rig.engine, stream, 5);
    ecn::TradingSessionStatusMessage status{};
    status.symbol = symbol;
    status.session_state = ecn::TradingSessionState::kReady;
    status.decimal_places = 5;
    rig.port->OnTradingSessionStatus(status, *rig.engine);
    const ecn::MarketDataUpdate book[] = {
        publish_port_testing::BookRecord(symbol, ecn::OrderSide::kBuy, 1, 110000, stream),
        publish_port_testing::BookRecord(symbol, ecn::OrderSide::kSell, 2, 110010, stream)};
    rig.port->OnMarketDataUpdate(book, 2, *rig.engine);
    ++stream;
  }
  rig.Drain();
  rig.Drain();
  constexpr int kRounds = 200;
  std::vector<int64_t> waits;
  std::vector<int64_t> steps;
  ecn::ExecutionReportMessage report{};
  report.symbol = *rig.symbols.begin();
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      int64_t start = MonotonicNanoseconds();
      rig.Drain();
      steps.push_back(MonotonicNanoseconds() - start);
      manager.done.store(false, std::memory_order_relaxed);
      rig.port->OnTimer();
      report.execution_id = static_cast<uint64_t>(MonotonicNanoseconds());
      rig.port->OnExecutionReport(report, *rig.engine);
      while (!manager.done.load(std::memory_order_acquire)) {
      }
      waits.push_back(manager.latency_ns);
      rig.Drain();
    }
  }
  Percentiles(state, waits, "wait_");
  std::sort(steps.begin(), steps.end());
  state.counters["step_ns"] = static_cast<double>(steps[steps.size() / 2]);
}
BENCHMARK(BM_ReportBehindTimerStep)
    ->ArgsProduct({{25, 400}, {0, 1}})
    ->ArgNames({"symbols", "sliced"})
    ->Iterations(1)
    ->UseRealTime();

// Runs `produce(p)` for p = 0 .. producers - 1, each on a thread of its own, all let go together when
// every thread is up (`before_go` runs just before); returns when all have ended.
template <typename Produce, typename BeforeGo = void (*)()>
void RunProducers(int producers, Produce produce, BeforeGo before_go = [] {}) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) {
      }
      produce(p);
    });
  }
  while (ready < producers) {
  }
  before_go();
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
}

void BM_MarketData(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Rig rig(static_cast<size_t>(state.range(1)));
  constexpr int kRecordsPerProducer = 100000;
  const std::vector<ecn::Symbol> symbols(rig.symbols.begin(), rig.symbols.end());
  double seconds = 0;
  uint64_t allocations = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    uint64_t allocations_before = 0;
    int64_t start = 0;
    RunProducers(
        producers,
        [&](int p) {
          ecn::MarketDataUpdate update{};
          for (int i = 0; i < kRecordsPerProducer; ++i) {
            update.symbol = symbols[static_cast<size_t>(i + p) % symbols.size()];
            rig.port->OnMarketDataUpdate(&update, 1, *rig.engine);
          }
        },
        [&] {
          allocations_before = bench::Allocations();
          start = MonotonicNanoseconds();
        });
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

void BM_InboundMarketData(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Rig rig(2);
  metatrader::PublishPortGate gate(*rig.port);
  constexpr int kRecordsPerRound = 50000;
  const std::vector<ecn::Symbol> symbols(rig.symbols.begin(), rig.symbols.end());
  enum class Call { kBare, kGated, kPassOnly };
  // Each producer's nanoseconds for one round of calls.
  const auto round = [&](Call call) {
    std::atomic<int64_t> total_ns{0};
    RunProducers(producers, [&](int p) {
      ecn::MarketDataUpdate update{};
      const int64_t start = MonotonicNanoseconds();
      for (int i = 0; i < kRecordsPerRound; ++i) {
        update.symbol = symbols[static_cast<size_t>(i + p) % symbols.size()];
        switch (call) {
          case Call::kBare:
            rig.port->OnMarketDataUpdate(&update, 1, *rig.engine);
            break;
          case Call::kGated:
            if (const auto pass = gate.Enter()) pass->OnMarketDataUpdate(&update, 1, *rig.engine);
            break;
          case Call::kPassOnly:
            if (const auto pass = gate.Enter()) benchmark::DoNotOptimize(&*pass);
            break;
        }
      }
      total_ns += MonotonicNanoseconds() - start;
    });
    rig.Drain();
    return static_cast<double>(total_ns.load()) / producers;
  };
  double bare_ns = 0;
  double gated_ns = 0;
  double pass_ns = 0;
  for (auto _ : state) {
    bare_ns += round(Call::kBare);
    gated_ns += round(Call::kGated);
    pass_ns += round(Call::kPassOnly);
  }
  const double calls = static_cast<double>(state.iterations()) * kRecordsPerRound;
  state.counters["bare_ns"] = bare_ns / calls;
  state.counters["gated_ns"] = gated_ns / calls;
  state.counters["added_ns"] = (gated_ns - bare_ns) / calls;
  state.counters["pass_ns"] = pass_ns / calls;
  gate.Close();
}
BENCHMARK(BM_InboundMarketData)->Arg(1)->Arg(4)->ArgName("producers")->Iterations(6)->UseRealTime();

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
