// The command queue and its processor against a baseline queue (std::mutex + std::condition_variable +
// std::deque carrying the commands by copy), with 1, 2, 4 and 8 producers and commands of 64 and 5,792
// bytes. Each figure comes from bursts that the producers publish as fast as they can:
//   events_per_second   commands run per second of wall time, first publication to last run, in the
//                       median burst
//   p50_ns ... max_ns   time from a command's reservation (or, in the baseline, the start of its push)
//                       to the start of its run on the consumer
//   allocs_per_op       heap allocations per command while the bursts run, after warm-up bursts
//   memory_after_burst  bytes the queue holds once a burst has been consumed
//   publish_ns          the producers' side: start of the burst to the last publication, per command
//                       of one producer; publish_cpu_ns the same in the producer thread's CPU time, so
//                       that the gap between the two is the time the producer spent preempted
//   events_per_run      commands the worker took per run (processor runs only)
//   ratio_vs_baseline   events_per_second over the baseline's, same producers and size (processor runs only)
// BM_HopLatency paces one producer below the consumer's speed and reports the hop latency alone: one
// command every 5 and 20 us (within the worker's short watch after a run) and every 200 us (a trading
// worker's pace: within its long watch, where it would otherwise have gone to sleep).
// BM_WatchSharesOneCpu runs the worker and its one producer on the same CPU: the producer publishes a
// command, then does about 20 us of work of its own, and again. A worker that watches for the next
// command on that CPU takes it from the producer unless the watch gives way: producer_ns_per_command
// (wall time per command and its work) beside work_alone_ns (the same work without a worker, measured
// in the same run) gives slowdown_vs_alone; p50_ns/p99_ns are the hops, wakeups_per_op the
// publications that had to wake the worker.
// BM_IdleCpu holds an idle gateway-shaped process (four workers, each with its queue, the TCP I/O
// pool and the process timer at the gateway's 100 ms) for two seconds after each worker has run one
// command, and reports the CPU it used as idle_cpu_percent of one core; next to it, as
// timed_wait_cpu_us, what one 50 ms condition-variable wait that times out costs this machine (a
// thread alone doing nothing else), since an idle process spends its CPU on such wake-ups.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <time.h>

#include "allocation_counter.h"
#include "oxel/core/command_processor.h"
#include "oxel/core/command_queue.h"
#include "oxel/core/time.h"
#include "oxel/core/timer.h"
#include "oxel/transport/tcp_thread_pool.h"

namespace {

using oxel::core::MonotonicNanoseconds;

int64_t ProcessCpuNanoseconds() {
  timespec now = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int64_t ThreadCpuNanoseconds() {
  timespec now = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

constexpr int kEventsPerBurst = 16384;
constexpr int kWarmUpBursts = 4;

// A command of `Size` bytes: the reservation time and a sequence number up front, the rest payload.
// The payload is left as it is: building a command writes its header, as an event writes its fields.
template <size_t Size>
struct Command {
  Command(int64_t reserved, uint64_t number) : reserved_ns(reserved), sequence(number) {}
  int64_t reserved_ns;
  uint64_t sequence;
  char payload[Size - 16];
};
static_assert(sizeof(Command<64>) == 64 && sizeof(Command<5792>) == 5792);

// Latencies recorded by the consumer into storage sized before the run, so recording allocates nothing.
// The consumer writes it on every command: a cache line of its own, so that it does not share one
// with what the producers read (the processor, the queue) and charge them a miss per command.
class alignas(64) LatencyLog {
 public:
  explicit LatencyLog(size_t capacity) { samples_.reserve(capacity); }
  // Forgets the warm-up; only while the consumer is idle.
  void Clear() { samples_.clear(); }
  void Add(int64_t ns) {
    if (samples_.size() < samples_.capacity()) samples_.push_back(ns);
  }
  void Report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) { return static_cast<double>(samples_[static_cast<size_t>(q * double(samples_.size() - 1))]); };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["p999_ns"] = at(0.999);
    state.counters["max_ns"] = static_cast<double>(samples_.back());
  }

 private:
  std::vector<int64_t> samples_;
};

std::map<std::pair<int, size_t>, double>& BaselineRates() {
  static std::map<std::pair<int, size_t>, double> rates;
  return rates;
}

// What the measured bursts gave: the median burst's rate (the machines are shared, and one burst
// that meets a busy neighbour says little) and the allocations per command.
struct BurstFigures {
  double events_per_second = 0;
  double allocs_per_op = 0;
  // The producers' side alone: the median burst's time from the start to the last producer's last
  // publication, per command of one producer (what one publication costs its thread).
  double publish_ns = 0;
  // The same in CPU time of the producer's thread: without the time it spent preempted.
  double publish_cpu_ns = 0;
};

// What the consumer has run so far and when it finished its latest run. The consumer takes the time
// itself, so the waiting thread can sleep meanwhile instead of taking a core from the threads measured.
// Written by the consumer: a cache line of its own, like LatencyLog.
class alignas(64) ConsumerProgress {
 public:
  // On the consumer, at the end of a run.
  void Store(int64_t consumed) {
    at_ns_.store(MonotonicNanoseconds(), std::memory_order_relaxed);
    consumed_.store(consumed, std::memory_order_release);
  }
  // Until `target` commands have run; returns when the run that reached it ended.
  int64_t WaitFor(int64_t target) const {
    while (consumed_.load(std::memory_order_acquire) < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return at_ns_.load(std::memory_order_relaxed);
  }
  int64_t Consumed() const { return consumed_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> consumed_{0};
  std::atomic<int64_t> at_ns_{0};
};

// Runs one burst per benchmark iteration: `producers` threads each call `produce(events_each)` at
// once, and the burst ends with the consumer's run that reaches the running total. The first bursts
// grow the queue to its working size and are not measured.
template <typename Produce>
BurstFigures RunBursts(benchmark::State& state, int producers, int events_each, Produce produce,
                       const ConsumerProgress& consumed, LatencyLog& latencies) {
  const int events_per_burst = events_each * producers;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(producers));
  std::vector<double> rates;
  rates.reserve(state.max_iterations);
  std::vector<double> publish_times;
  publish_times.reserve(state.max_iterations);
  std::vector<double> publish_cpu_times;
  publish_cpu_times.reserve(state.max_iterations);
  uint64_t allocations = 0;
  int64_t events = 0;
  int64_t target = 0;
  int warm_up = kWarmUpBursts;
  for (auto _ : state) {
    std::atomic<bool> go{false};
    std::atomic<int64_t> produced_at{0};  // when the last producer finished
    std::atomic<int64_t> produce_cpu{0};  // the longest CPU time a producer took
    threads.clear();
    auto raise = [](std::atomic<int64_t>& to, int64_t value) {
      int64_t seen = to.load(std::memory_order_relaxed);
      while (seen < value && !to.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
      }
    };
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        const int64_t cpu_before = ThreadCpuNanoseconds();
        produce(events_each);
        raise(produced_at, MonotonicNanoseconds());
        raise(produce_cpu, ThreadCpuNanoseconds() - cpu_before);
      });
    target += events_per_burst;
    const uint64_t allocations_before = oxel::bench::Allocations();
    const int64_t start = MonotonicNanoseconds();
    go.store(true, std::memory_order_release);
    const int64_t end = consumed.WaitFor(target);
    const uint64_t burst_allocations = oxel::bench::Allocations() - allocations_before;
    for (auto& t : threads) t.join();
    if (warm_up > 0) {
      if (--warm_up == 0) latencies.Clear();
      continue;
    }
    allocations += burst_allocations;
    events += events_per_burst;
    rates.push_back(static_cast<double>(events_per_burst) * 1e9 / static_cast<double>(end - start));
    publish_times.push_back(static_cast<double>(produced_at.load() - start) / static_cast<double>(events_each));
    publish_cpu_times.push_back(static_cast<double>(produce_cpu.load()) / static_cast<double>(events_each));
  }
  BurstFigures figures;
  if (!rates.empty()) {
    std::nth_element(rates.begin(), rates.begin() + static_cast<long>(rates.size() / 2), rates.end());
    figures.events_per_second = rates[rates.size() / 2];
    figures.allocs_per_op = static_cast<double>(allocations) / static_cast<double>(events);
    std::nth_element(publish_times.begin(), publish_times.begin() + static_cast<long>(publish_times.size() / 2),
                     publish_times.end());
    figures.publish_ns = publish_times[publish_times.size() / 2];
    std::nth_element(publish_cpu_times.begin(),
                     publish_cpu_times.begin() + static_cast<long>(publish_cpu_times.size() / 2),
                     publish_cpu_times.end());
    figures.publish_cpu_ns = publish_cpu_times[publish_cpu_times.size() / 2];
  }
  return figures;
}

template <size_t Size>
void BM_Processor(benchmark::State& state) {
  using Cmd = Command<Size>;
  const int producers = static_cast<int>(state.range(0));
  const int events_each = kEventsPerBurst / producers;

  LatencyLog latencies(static_cast<size_t>(kEventsPerBurst) * static_cast<size_t>(state.max_iterations));
  ConsumerProgress consumed;
  // The worker's own counts, on a line of their own (see LatencyLog).
  struct alignas(64) {
    int64_t run = 0;  // commands run, shown to the waiting thread once per run
    int64_t runs = 0;  // runs: ranges taken in one go
  } worker;
  auto queue = std::make_shared<oxel::memory::CommandQueue>(sizeof(Cmd));
  oxel::threading::CommandProcessor processor(queue, [&](void* command, uint64_t, bool last) {
    auto* c = static_cast<Cmd*>(command);
    latencies.Add(MonotonicNanoseconds() - c->reserved_ns);
    benchmark::DoNotOptimize(c->payload[c->sequence % sizeof(c->payload)]);
    c->~Cmd();
    ++worker.run;
    if (last) {
      ++worker.runs;
      consumed.Store(worker.run);
    }
  });
  processor.Start();
  const BurstFigures figures = RunBursts(
      state, producers, events_each,
      [&](int n) {
        for (int i = 0; i < n; ++i) processor.Publish<Cmd>(MonotonicNanoseconds(), static_cast<uint64_t>(i));
      },
      consumed, latencies);
  processor.Stop();

  const auto statistics = queue->GetStatistics(false);
  state.counters["events_per_second"] = figures.events_per_second;
  state.counters["allocs_per_op"] = figures.allocs_per_op;
  state.counters["publish_ns"] = figures.publish_ns;
  state.counters["publish_cpu_ns"] = figures.publish_cpu_ns;
  state.counters["events_per_run"] =
      worker.runs > 0 ? static_cast<double>(worker.run) / static_cast<double>(worker.runs) : 0.0;
  state.counters["memory_after_burst"] = static_cast<double>(statistics.used_memory + statistics.free_memory);
  latencies.Report(state);
  const auto baseline = BaselineRates().find({producers, Size});
  if (baseline != BaselineRates().end() && baseline->second > 0)
    state.counters["ratio_vs_baseline"] = figures.events_per_second / baseline->second;
}

// The baseline: commands copied into a locked deque; the consumer swaps the deque out under the lock
// and runs the batch, as the processor runs a whole published range per lock.
template <size_t Size>
void BM_Baseline(benchmark::State& state) {
  using Cmd = Command<Size>;
  const int producers = static_cast<int>(state.range(0));
  const int events_each = kEventsPerBurst / producers;

  LatencyLog latencies(static_cast<size_t>(kEventsPerBurst) * static_cast<size_t>(state.max_iterations));
  std::mutex mutex;
  std::condition_variable condition;
  std::deque<Cmd> queue;
  bool stop = false;
  ConsumerProgress consumed;
  int64_t memory_after_burst = 0;
  const int64_t live_before = oxel::bench::LiveBytes();
  std::thread consumer([&] {
    std::deque<Cmd> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        batch.swap(queue);
      }
      for (const Cmd& c : batch) {
        latencies.Add(MonotonicNanoseconds() - c.reserved_ns);
        benchmark::DoNotOptimize(c.payload[c.sequence % sizeof(c.payload)]);
      }
      const int64_t total = consumed.Consumed() + static_cast<int64_t>(batch.size());
      batch.clear();
      memory_after_burst = oxel::bench::LiveBytes() - live_before;
      consumed.Store(total);
    }
  });
  const BurstFigures figures = RunBursts(
      state, producers, events_each,
      [&](int n) {
        for (int i = 0; i < n; ++i) {
          Cmd command(MonotonicNanoseconds(), static_cast<uint64_t>(i));
          std::lock_guard lock(mutex);
          queue.push_back(command);
          condition.notify_all();
        }
      },
      consumed, latencies);
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  condition.notify_all();
  consumer.join();

  BaselineRates()[{producers, Size}] = figures.events_per_second;
  state.counters["events_per_second"] = figures.events_per_second;
  state.counters["allocs_per_op"] = figures.allocs_per_op;
  state.counters["publish_ns"] = figures.publish_ns;
  state.counters["publish_cpu_ns"] = figures.publish_cpu_ns;
  state.counters["memory_after_burst"] = static_cast<double>(std::max<int64_t>(0, memory_after_burst));
  latencies.Report(state);
}

// One producer paced at one command every `gap` ns, a consumer that keeps up: the hop alone.
void BM_HopLatency(benchmark::State& state) {
  using Cmd = Command<5792>;
  const int64_t gap_ns = state.range(0);
  constexpr int kEvents = 20000;
  LatencyLog latencies(kEvents * 16);
  std::atomic<int64_t> consumed{0};
  auto queue = std::make_shared<oxel::memory::CommandQueue>(sizeof(Cmd));
  oxel::threading::CommandProcessor processor(queue, [&](void* command, uint64_t, bool) {
    auto* c = static_cast<Cmd*>(command);
    latencies.Add(MonotonicNanoseconds() - c->reserved_ns);
    consumed.fetch_add(1, std::memory_order_release);
  });
  processor.Start();
  // Warm-up: fill and recycle a few blocks, so that no block is created or first touched while the
  // hops are measured.
  int64_t target = 3 * 2848;
  for (int64_t i = 0; i < target; ++i) processor.Publish<Cmd>(MonotonicNanoseconds(), static_cast<uint64_t>(i));
  while (consumed.load(std::memory_order_acquire) < target) std::this_thread::yield();
  latencies.Clear();
  for (auto _ : state) {
    int64_t next = MonotonicNanoseconds();
    for (int i = 0; i < kEvents; ++i) {
      while (MonotonicNanoseconds() < next) {
      }
      processor.Publish<Cmd>(MonotonicNanoseconds(), static_cast<uint64_t>(i));
      next += gap_ns;
    }
    target += kEvents;
    while (consumed.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  processor.Stop();
  latencies.Report(state);
}

// About `units` units of the producer's own work; the result keeps the compiler from dropping it.
uint64_t ProducerWork(int units) {
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < units; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

void BM_WatchSharesOneCpu(benchmark::State& state) {
  using Cmd = Command<5792>;
  constexpr int kEvents = 2000;
  constexpr int64_t kWorkNs = 20'000;
  cpu_set_t original;
  CPU_ZERO(&original);
  if (::sched_getaffinity(0, sizeof(original), &original) != 0) {
    state.SkipWithError("no affinity");
    return;
  }
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &original)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::sched_setaffinity(0, sizeof(one), &one);  // the worker made below inherits it
  // The work's size: units that take kWorkNs alone on this CPU (the least of a few tries).
  int units = 1000;
  int64_t best = INT64_MAX;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int64_t begin = MonotonicNanoseconds();
    benchmark::DoNotOptimize(ProducerWork(units));
    best = std::min(best, MonotonicNanoseconds() - begin);
  }
  units = static_cast<int>(static_cast<double>(units) * static_cast<double>(kWorkNs) / static_cast<double>(std::max<int64_t>(best, 1)));
  const auto measure_alone = [&] {
    const int64_t begin = MonotonicNanoseconds();
    for (int i = 0; i < kEvents; ++i) benchmark::DoNotOptimize(ProducerWork(units));
    return static_cast<double>(MonotonicNanoseconds() - begin) / kEvents;
  };
  LatencyLog latencies(kEvents * 16);
  std::atomic<int64_t> consumed{0};
  auto processor = std::make_unique<oxel::threading::CommandProcessor>(
      std::make_shared<oxel::memory::CommandQueue>(sizeof(Cmd)), [&](void* command, uint64_t, bool) {
        auto* c = static_cast<Cmd*>(command);
        latencies.Add(MonotonicNanoseconds() - c->reserved_ns);
        consumed.fetch_add(1, std::memory_order_release);
      });
  processor->Start();
  double alone = 0;
  double shared = 0;
  int64_t target = 0;
  for (auto _ : state) {
    alone += measure_alone();
    const int64_t begin = MonotonicNanoseconds();
    for (int i = 0; i < kEvents; ++i) {
      processor->Publish<Cmd>(MonotonicNanoseconds(), static_cast<uint64_t>(i));
      benchmark::DoNotOptimize(ProducerWork(units));
    }
    shared += static_cast<double>(MonotonicNanoseconds() - begin) / kEvents;
    target += kEvents;
    while (consumed.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  const uint64_t wake_ups = processor->GetWakeUps();
  processor->Stop();
  processor.reset();
  ::sched_setaffinity(0, sizeof(original), &original);
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["work_alone_ns"] = alone / rounds;
  state.counters["producer_ns_per_command"] = shared / rounds;
  state.counters["slowdown_vs_alone"] = shared / alone;
  state.counters["wakeups_per_op"] = static_cast<double>(wake_ups) / static_cast<double>(target);
  latencies.Report(state);
}

// CPU of one timed-out 50 ms wait on a condition variable, in microseconds, over ten of them.
double TimedWaitCpuMicroseconds() {
  std::mutex mutex;
  std::condition_variable condition;
  constexpr int kWaits = 10;
  const int64_t before = ThreadCpuNanoseconds();
  for (int i = 0; i < kWaits; ++i) {
    std::unique_lock lock(mutex);
    condition.wait_for(lock, std::chrono::milliseconds(50));
  }
  return static_cast<double>(ThreadCpuNanoseconds() - before) / 1e3 / kWaits;
}

void BM_IdleCpu(benchmark::State& state) {
  constexpr int kWorkers = 4;
  constexpr int64_t kIdleNs = 2'000'000'000;
  std::atomic<int> ran{0};
  std::vector<std::unique_ptr<oxel::threading::CommandProcessor>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<oxel::threading::CommandProcessor>(
        std::make_shared<oxel::memory::CommandQueue>(5792), [&](void* command, uint64_t, bool) {
          static_cast<Command<5792>*>(command)->~Command<5792>();
          ran.fetch_add(1, std::memory_order_release);
        }));
    workers.back()->Start();
  }
  auto pool = oxel::tcp::CreateTcpThreadPool(0);
  oxel::core::Timer timer([](oxel::core::TimePoint) {}, 100);
  for (auto _ : state) {
    // Each worker has just run a command, as after the last event of a busy spell; the spin that
    // follows it lies within the measured time.
    // The threads just started fault in their stacks for a while: that is start-up, not idling.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t cpu_before = ProcessCpuNanoseconds();
    const int64_t wall_before = MonotonicNanoseconds();
    const int target = ran.load() + kWorkers;
    for (auto& worker : workers) worker->Publish<Command<5792>>(MonotonicNanoseconds(), uint64_t{0});
    while (ran.load(std::memory_order_acquire) < target) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::nanoseconds(kIdleNs));
    const int64_t cpu = ProcessCpuNanoseconds() - cpu_before;
    const int64_t wall = MonotonicNanoseconds() - wall_before;
    state.counters["idle_cpu_percent"] = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
  }
  state.counters["io_threads"] = static_cast<double>(pool->GetThreadCount());
  state.counters["timed_wait_cpu_us"] = TimedWaitCpuMicroseconds();
  for (auto& worker : workers) worker->Stop();
}

}  // namespace

// Each baseline runs before the processor with the same arguments, so the ratio can be taken.
BENCHMARK_TEMPLATE(BM_Baseline, 64)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Iterations(kWarmUpBursts + 20);
BENCHMARK_TEMPLATE(BM_Processor, 64)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Iterations(kWarmUpBursts + 20);
BENCHMARK_TEMPLATE(BM_Baseline, 5792)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Iterations(kWarmUpBursts + 20);
BENCHMARK_TEMPLATE(BM_Processor, 5792)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Iterations(kWarmUpBursts + 20);
BENCHMARK(BM_HopLatency)->Arg(5000)->Arg(20000)->Arg(200000)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WatchSharesOneCpu)->UseRealTime()->Iterations(5);
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
