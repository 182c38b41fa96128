// Lookups of MT5 symbols, groups and users by name and login in the gateway's thread-safe
// collections (10,000 symbols, 1,000 groups, 100,000 users), on 1 and 8 threads, while a writer
// replaces 1,000 objects a second; side by side with the same collections behind one plain mutex.
// Also the initial load of 100,000 users from the stand-in MT5 server, beside the bare reads of the
// same users through the API.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include "allocation_counter.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_subscribers.h"
#include "oxel/mt5_server/control.h"

namespace {

using namespace oxel::mt5;
using oxel::mt5server::Control;

constexpr int kSymbols = 10000;
constexpr int kGroups = 1000;
constexpr int kUsers = 100000;
constexpr uint64_t kFirstLogin = 100000;

std::u16string Wide(const std::string& text) { return Convert::ToUnicodeString(text.c_str()); }
std::string SymbolName(int i) { return "SYM" + std::to_string(i) + ".pro"; }
std::string GroupName(int i) { return "real\\group" + std::to_string(i); }

oxel::mt5api::IMTGatewayAPI* Api() {
  static oxel::mt5api::IMTGatewayAPI* api = [] {
    Control().Reset();
    oxel::mt5api::MTGatewayInfo info{};
    oxel::mt5api::IMTGatewayAPI* made = nullptr;
    if (MTGatewayCreate(&info, &made) != oxel::mt5api::MT_RET_OK) std::abort();
    return made;
  }();
  return api;
}

std::shared_ptr<IMt5Symbol> MakeSymbol(int i, int version) {
  oxel::mt5server::SymbolSpec spec;
  spec.name = Wide(SymbolName(i));
  spec.path = Wide("Forex\\v" + std::to_string(version));
  auto* object = Control().NewSymbol(spec);
  auto symbol = std::make_shared<Mt5Symbol>(object, Api());
  object->Release();
  return symbol;
}

std::shared_ptr<IMt5Group> MakeGroup(int i) {
  oxel::mt5server::GroupSpec spec;
  spec.name = Wide(GroupName(i));
  spec.currency = u"USD";
  auto* object = Control().NewGroup(spec);
  auto group = std::make_shared<Mt5Group>(object, Api());
  object->Release();
  return group;
}

std::shared_ptr<IMt5User> MakeUser(uint64_t login) {
  oxel::mt5server::UserSpec spec;
  spec.login = login;
  spec.group = u"real\\group1";
  auto* object = Control().NewUser(spec);
  auto user = std::make_shared<Mt5User>(object);
  object->Release();
  return user;
}

// The collections under test and, for the baseline, the same plain collections behind one mutex.
// A writer thread replaces one symbol, one group and one user every 3 ms (1,000 changes a second)
// for as long as the program runs.
struct World {
  World() {
    for (int i = 0; i < kSymbols; ++i) {
      auto symbol = MakeSymbol(i, 0);
      symbols.AddOrUpdate(symbol);
      baseline_symbols.AddOrUpdate(symbol);
      symbol_names.push_back(SymbolName(i));
    }
    for (int i = 0; i < kGroups; ++i) {
      auto group = MakeGroup(i);
      groups.AddOrUpdate(group);
      baseline_groups.AddOrUpdate(group);
      group_names.push_back(GroupName(i));
    }
    for (int i = 0; i < kUsers; ++i) {
      auto user = MakeUser(kFirstLogin + i);
      users.AddOrUpdate(user);
      baseline_users.AddOrUpdate(user);
    }
    writer = std::thread([this] { Write(); });
  }
  ~World() {
    stop.store(true);
    writer.join();
  }

  void Write() {
    std::mt19937 random(7);
    int version = 1;
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      const int symbol = static_cast<int>(random() % kSymbols);
      const int group = static_cast<int>(random() % kGroups);
      const uint64_t login = kFirstLogin + random() % kUsers;
      auto new_symbol = MakeSymbol(symbol, version++);
      auto new_group = MakeGroup(group);
      auto new_user = MakeUser(login);
      symbols.AddOrUpdate(new_symbol);
      groups.AddOrUpdate(new_group);
      users.AddOrUpdate(new_user);
      {
        std::lock_guard lock(baseline_mutex);
        baseline_symbols.AddOrUpdate(std::move(new_symbol));
        baseline_groups.AddOrUpdate(std::move(new_group));
        baseline_users.AddOrUpdate(std::move(new_user));
      }
      changes.fetch_add(3, std::memory_order_relaxed);
      next += std::chrono::milliseconds(3);
      std::this_thread::sleep_until(next);
    }
  }

  Mt5SymbolCollectionThreadSafe symbols;
  Mt5GroupCollectionThreadSafe groups;
  Mt5UserCollectionThreadSafe users;
  std::mutex baseline_mutex;
  Mt5SymbolCollection baseline_symbols;
  Mt5GroupCollection baseline_groups;
  Mt5UserCollection baseline_users;
  std::vector<std::string> symbol_names;
  std::vector<std::string> group_names;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> changes{0};
  std::thread writer;
};

World& GetWorld() {
  static World world;
  return world;
}

double NanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the calling thread: on a shared machine the wall time of 8 threads also counts the
// time they wait for a core, which this leaves out.
double ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Runs `ours` and `baseline` in alternating batches of lookups, the i-th lookup of a batch given
// i plus a per-thread offset, and reports the time and allocations per lookup.
template <typename Ours, typename Baseline>
void RunLookups(benchmark::State& state, Ours ours, Baseline baseline) {
  GetWorld();
  double ours_ns = 0;
  double ours_cpu_ns = 0;
  double baseline_ns = 0;
  uint64_t allocations = 0;
  uint64_t lookups = 0;
  uint64_t index = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    constexpr int kBatch = 256;
    const uint64_t allocations_before = oxel::bench::ThreadAllocations();
    const double cpu_start = ThreadCpuNanoseconds();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ours(index + i * 7));
    ours_ns += NanosecondsSince(start);
    ours_cpu_ns += ThreadCpuNanoseconds() - cpu_start;
    allocations += oxel::bench::ThreadAllocations() - allocations_before;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(baseline(index + i * 7));
    baseline_ns += NanosecondsSince(start);
    index += kBatch * 7;
    lookups += kBatch;
  }
  const auto average = benchmark::Counter::kAvgThreads;
  state.counters["ns_per_lookup"] = benchmark::Counter(lookups ? ours_ns / lookups : 0, average);
  state.counters["cpu_ns_per_lookup"] = benchmark::Counter(lookups ? ours_cpu_ns / lookups : 0, average);
  state.counters["baseline_ns_per_lookup"] = benchmark::Counter(lookups ? baseline_ns / lookups : 0, average);
  state.counters["ratio_vs_baseline"] = benchmark::Counter(baseline_ns > 0 ? ours_ns / baseline_ns : 0, average);
  state.counters["allocs_per_op"] =
      benchmark::Counter(lookups ? static_cast<double>(allocations) / lookups : 0, average);
  state.counters["writer_changes"] = static_cast<double>(GetWorld().changes.load());
}

void BM_SymbolByName(benchmark::State& state) {
  World& world = GetWorld();
  RunLookups(
      state, [&](uint64_t i) { return world.symbols.GetByName(world.symbol_names[i % kSymbols]) != nullptr; },
      [&](uint64_t i) {
        std::lock_guard lock(world.baseline_mutex);
        return world.baseline_symbols.GetByName(world.symbol_names[i % kSymbols]) != nullptr;
      });
}
BENCHMARK(BM_SymbolByName)->Threads(1)->Threads(8)->UseRealTime();

void BM_GroupByName(benchmark::State& state) {
  World& world = GetWorld();
  RunLookups(
      state, [&](uint64_t i) { return world.groups.GetByName(world.group_names[i % kGroups]) != nullptr; },
      [&](uint64_t i) {
        std::lock_guard lock(world.baseline_mutex);
        return world.baseline_groups.GetByName(world.group_names[i % kGroups]) != nullptr;
      });
}
BENCHMARK(BM_GroupByName)->Threads(1)->Threads(8)->UseRealTime();

void BM_UserByLogin(benchmark::State& state) {
  World& world = GetWorld();
  RunLookups(
      state, [&](uint64_t i) { return world.users.Get(kFirstLogin + i % kUsers) != nullptr; },
      [&](uint64_t i) {
        std::lock_guard lock(world.baseline_mutex);
        return world.baseline_users.Get(kFirstLogin + i % kUsers) != nullptr;
      });
}
BENCHMARK(BM_UserByLogin)->Threads(1)->Threads(8)->UseRealTime();

// Keeps what the user subscriber loads, as the gateway's collections would.
class UserSink final : public IMt5ChangeListener {
 public:
  bool IsValid() const override { return true; }
  void OnMt5GroupAddedOrUpdated(std::shared_ptr<IMt5Group>) override {}
  void OnMt5GroupDeleted(const std::u16string&) override {}
  void OnMt5SymbolAddedOrUpdated(std::shared_ptr<IMt5Symbol>) override {}
  void OnMt5SymbolDeleted(const std::u16string&, const std::string&) override {}
  void OnMt5UserAddedOrUpdated(std::shared_ptr<IMt5User> user) override { users.AddOrUpdate(std::move(user)); }
  void OnMt5UserDeleted(uint64_t login) override { users.Delete(login); }
  std::string GetEcnSymbolName(const std::u16string&) const override { return {}; }
  std::vector<std::string> GetMt5SymbolsMappedToSource(const std::string&) const override { return {}; }
  Mt5UserCollectionThreadSafe users;
};

void BM_LoadUsersAtStart(benchmark::State& state) {
  auto* api = Api();
  static const bool world = [] {
    for (int i = 0; i < kUsers; ++i) {
      oxel::mt5server::UserSpec spec;
      spec.login = kFirstLogin + i;
      spec.group = u"real\\group1";
      Control().AddUser(spec);
    }
    return true;
  }();
  benchmark::DoNotOptimize(world);
  double ours_ns = 0;
  double baseline_ns = 0;
  size_t loaded = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      auto sink = std::make_shared<UserSink>();
      Mt5UserSubscriber subscriber(sink, api);
      if (!subscriber.Subscribe()) state.SkipWithError("the user load failed");
      loaded = sink->users.Count();
    }
    ours_ns += NanosecondsSince(start);
    // The API's own share: list the logins and read every user, keeping nothing.
    start = std::chrono::steady_clock::now();
    uint64_t* logins = nullptr;
    uint32_t count = 0;
    api->UserLogins(logins, count);
    auto* user = api->UserCreate();
    for (uint32_t i = 0; i < count; ++i) api->UserGet(logins[i], user);
    user->Release();
    api->Free(logins);
    baseline_ns += NanosecondsSince(start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["ms_per_load"] = ours_ns / runs / 1e6;
  state.counters["api_reads_ms"] = baseline_ns / runs / 1e6;
  state.counters["ratio_vs_baseline"] = baseline_ns > 0 ? ours_ns / baseline_ns : 0;
  state.counters["users_loaded"] = static_cast<double>(loaded);
}
BENCHMARK(BM_LoadUsersAtStart)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
