// The two memory-mapped stores of order execution (trade contexts, placed pending orders) at 10,000
// and 1,000,000 records: add, lookup and remove in ns per operation, side by side with the least an
// in-memory table under a mutex costs for the same operation (ratio_vs_baseline), and how long the
// once-a-second flush keeps the store's lock: a reader calls Get without pause while the flush runs,
// and its slowest call during the flush is reported next to its slowest call without one.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "oxel/core/time.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "percentiles.h"

namespace {

using oxel::metatrader::IMtTradeContextCollection;
using oxel::metatrader::IPlacedPendingOrderCollection;
using oxel::metatrader::Mt5TradeContext;
using oxel::metatrader::PlacedPendingOrder;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1'000;

// The stores' files, removed when the program ends (the stores may still be open then: their mappings
// outlive the names).
const std::filesystem::path& Folder() {
  struct Workspace {
    Workspace() : path(std::filesystem::temp_directory_path() / ("bench_stores_" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Workspace() {
      std::error_code error;
      std::filesystem::remove_all(path, error);
    }
    std::filesystem::path path;
  };
  static const Workspace workspace;
  return workspace.path;
}

double NanosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

struct TradeContexts {
  using Record = Mt5TradeContext;
  static const char* Name() { return "trade_contexts"; }
  static Record Make(uint64_t id) {
    Record record;
    record.id = id;
    record.multiplier = 100'000;
    record.abook_quantity = id;
    return record;
  }
  explicit TradeContexts(const std::string& file)
      : store(oxel::metatrader::CreateMtTradeContextCollection(file, nullptr)) {}
  void Add(uint64_t id) { store->Add(Make(id)); }
  bool Get(uint64_t id, Record& out) { return store->Get(id, out); }
  void Remove(uint64_t id) { store->Remove(id); }
  void Touch(uint64_t id) { store->Update(Make(id)); }
  void Flush(int64_t now) { store->OnTimer(now); }
  std::shared_ptr<IMtTradeContextCollection> store;
};

struct PlacedOrders {
  using Record = PlacedPendingOrder;
  static const char* Name() { return "placed_orders"; }
  static Record Make(uint64_t id) {
    Record record;
    record.originator_order_id = id;
    record.client_id = 1001;
    record.total_quantity = 100'000'000;
    record.ecn_symbol = oxel::ecn::Symbol("EURUSD");
    return record;
  }
  explicit PlacedOrders(const std::string& file)
      : store(oxel::metatrader::CreatePlacedPendingOrderCollection(file)) {}
  void Add(uint64_t id) { store->Add(Make(id)); }
  bool Get(uint64_t id, Record& out) { return store->Get(id, out); }
  void Remove(uint64_t id) { store->Remove(id); }
  // A partial fill of one unit: rewrites the quantities of the record.
  void Touch(uint64_t id) {
    oxel::ecn::ExecutionReportMessage report{};
    report.originator_order_id = id;
    report.total_quantity = 1;
    report.result = oxel::ecn::ExecutionResult::kPartiallyFilled;
    store->Fill(report);
  }
  void Flush(int64_t now) { store->OnTimer(now); }
  std::shared_ptr<IPlacedPendingOrderCollection> store;
};

// The least a store's operation can cost: the record in a hash table in memory, under a mutex.
template <typename Record>
struct Baseline {
  void Add(uint64_t id, const Record& record) {
    std::lock_guard lock(mutex);
    records.emplace(id, record);
  }
  bool Get(uint64_t id, Record& out) {
    std::lock_guard lock(mutex);
    const auto it = records.find(id);
    if (it == records.end()) return false;
    out = it->second;
    return true;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mutex);
    records.erase(id);
  }
  std::mutex mutex;
  std::unordered_map<uint64_t, Record> records;
};

// One store and one baseline per kind and size, filled once with ids 1..size.
template <typename Store>
struct Filled {
  explicit Filled(int64_t size)
      : store((Folder() / (std::string(Store::Name()) + std::to_string(size))).string()), size(size) {
    baseline.records.reserve(static_cast<size_t>(size) + kBatch);
    for (int64_t id = 1; id <= size; ++id) {
      store.Add(static_cast<uint64_t>(id));
      baseline.Add(static_cast<uint64_t>(id), Store::Make(static_cast<uint64_t>(id)));
    }
  }
  Store store;
  Baseline<typename Store::Record> baseline;
  int64_t size;
};

template <typename Store>
Filled<Store>& GetFilled(int64_t size) {
  static std::map<int64_t, std::unique_ptr<Filled<Store>>> filled;
  auto& entry = filled[size];
  if (!entry) entry = std::make_unique<Filled<Store>>(size);
  return *entry;
}

// Adds a batch of new records and removes them again, so the store keeps its size; lookups of
// random stored ids in between.
template <typename Store>
void BM_Operations(benchmark::State& state) {
  Filled<Store>& filled = GetFilled<Store>(state.range(0));
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint64_t> stored(1, static_cast<uint64_t>(filled.size));
  std::vector<uint64_t> lookups(kBatch);
  typename Store::Record out;
  double add_ns = 0, get_ns = 0, remove_ns = 0;
  double base_add_ns = 0, base_get_ns = 0, base_remove_ns = 0;
  const uint64_t first_new = static_cast<uint64_t>(filled.size) + 1;
  for (auto _ : state) {
    for (auto& id : lookups) id = stored(random);
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) filled.store.Add(first_new + i);
    add_ns += NanosecondsSince(start);
    start = Clock::now();
    for (const uint64_t id : lookups) benchmark::DoNotOptimize(filled.store.Get(id, out));
    get_ns += NanosecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) filled.store.Remove(first_new + i);
    remove_ns += NanosecondsSince(start);

    const auto record = Store::Make(first_new);
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) filled.baseline.Add(first_new + i, record);
    base_add_ns += NanosecondsSince(start);
    start = Clock::now();
    for (const uint64_t id : lookups) benchmark::DoNotOptimize(filled.baseline.Get(id, out));
    base_get_ns += NanosecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) filled.baseline.Remove(first_new + i);
    base_remove_ns += NanosecondsSince(start);
  }
  const double operations = static_cast<double>(state.iterations()) * kBatch;
  state.counters["add_ns"] = add_ns / operations;
  state.counters["get_ns"] = get_ns / operations;
  state.counters["remove_ns"] = remove_ns / operations;
  state.counters["baseline_add_ns"] = base_add_ns / operations;
  state.counters["baseline_get_ns"] = base_get_ns / operations;
  state.counters["baseline_remove_ns"] = base_remove_ns / operations;
  state.counters["ratio_vs_baseline"] = (add_ns + get_ns + remove_ns) / (base_add_ns + base_get_ns + base_remove_ns);
}

// Calls `get` back to back on a thread of its own while `flush` runs on this one; the latencies of
// the calls made during the flush, and how many there were.
template <typename Get, typename Flush>
std::vector<int64_t> ReadDuring(Get get, Flush flush, double& flush_ms) {
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 24);
  std::atomic<int> phase{0};  // 0 reader starting, 1 flushing, 2 done
  std::thread reader([&] {
    phase.store(1, std::memory_order_release);
    while (phase.load(std::memory_order_acquire) == 1) {
      const auto start = Clock::now();
      get();
      if (latencies.size() < latencies.capacity()) latencies.push_back(static_cast<int64_t>(NanosecondsSince(start)));
    }
  });
  while (phase.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  const auto start = Clock::now();
  flush();
  flush_ms += NanosecondsSince(start) / 1e6;
  phase.store(2, std::memory_order_release);
  reader.join();
  return latencies;
}

// Dirties every record and flushes while a reader looks records up; the reader's slowest lookup during
// the flush bounds how long the flush kept the store's lock. The baseline holds a mutex across the
// same data sync of the same file while a reader looks records up in a table under that mutex: what
// a flush under the lock costs the workers.
template <typename Store>
void BM_FlushLockHold(benchmark::State& state) {
  Filled<Store>& filled = GetFilled<Store>(state.range(0));
  const std::string file = (Folder() / (std::string(Store::Name()) + std::to_string(filled.size))).string();
  const int handle = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  int64_t now = oxel::core::NowTicks();
  double flush_ms = 0, baseline_flush_ms = 0;
  std::vector<int64_t> during, baseline_during;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t id = 1; id <= filled.size; ++id) filled.store.Touch(static_cast<uint64_t>(id));
    state.ResumeTiming();
    uint64_t id = 0;
    typename Store::Record out;
    auto ours = ReadDuring([&] { filled.store.Get(id = id % static_cast<uint64_t>(filled.size) + 1, out); },
                           [&] { filled.store.Flush(now += 2 * oxel::core::kTicksPerSecond); }, flush_ms);
    during.insert(during.end(), ours.begin(), ours.end());

    state.PauseTiming();
    for (int64_t i = 1; i <= filled.size; ++i) filled.store.Touch(static_cast<uint64_t>(i));
    auto locked = ReadDuring([&] { filled.baseline.Get(id = id % static_cast<uint64_t>(filled.size) + 1, out); },
                             [&] {
                               std::lock_guard lock(filled.baseline.mutex);
                               ::fdatasync(handle);
                             },
                             baseline_flush_ms);
    baseline_during.insert(baseline_during.end(), locked.begin(), locked.end());
    state.ResumeTiming();
  }
  ::close(handle);
  const auto iterations = static_cast<double>(state.iterations());
  const oxel::bench::Percentiles p = oxel::bench::Summarise(during);
  const oxel::bench::Percentiles baseline = oxel::bench::Summarise(baseline_during);
  state.counters["flush_ms"] = flush_ms / iterations;
  state.counters["gets_during_flush"] = static_cast<double>(during.size()) / iterations;
  state.counters["get_p999_ns_during_flush"] = p.p999;
  state.counters["get_max_ns_during_flush"] = p.max;
  state.counters["baseline_flush_ms"] = baseline_flush_ms / iterations;
  state.counters["baseline_get_max_ns_during_flush"] = baseline.max;
  state.counters["ratio_vs_baseline"] = baseline.max > 0 ? p.max / baseline.max : 0.0;
}

// What the once-a-second timer costs every worker on the ticks between flushes: the store's lock taken
// to see that no flush is due. A due flush holds the lock for no longer: its data sync runs after it.
template <typename Store>
void BM_TimerTickWithoutFlush(benchmark::State& state) {
  Filled<Store>& filled = GetFilled<Store>(state.range(0));
  const int64_t now = oxel::core::NowTicks();
  filled.store.Flush(now + 4 * oxel::core::kTicksPerSecond);
  for (auto _ : state) filled.store.Flush(now);
}

BENCHMARK_TEMPLATE(BM_Operations, TradeContexts)->Arg(10'000)->Arg(1'000'000);
BENCHMARK_TEMPLATE(BM_Operations, PlacedOrders)->Arg(10'000)->Arg(1'000'000);
BENCHMARK_TEMPLATE(BM_FlushLockHold, TradeContexts)->Arg(10'000)->Arg(1'000'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_TimerTickWithoutFlush, TradeContexts)->Arg(1'000'000);
BENCHMARK_TEMPLATE(BM_TimerTickWithoutFlush, PlacedOrders)->Arg(1'000'000);
BENCHMARK_TEMPLATE(BM_FlushLockHold, PlacedOrders)->Arg(10'000)->Arg(1'000'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
