// The floating leverage lookup by symbol, MT5 group and time, with 1,000 rules over 1,000 symbols.
//   ns_per_lookup      wall time per lookup, averaged over the threads
//   cpu_ns_per_lookup  the calling thread's CPU time per lookup: on a loaded machine the threads of
//                      the 8-thread runs wait for a core, which the wall time counts and this does not
//   allocs_per_lookup  heap allocations per lookup
//   rules_per_symbol   rules the index holds for each looked-up symbol (the walk of one lookup)
//
// Each of the 1,000 rules covers the ten symbols of one prefix ("S07*"), has a weekly window of its
// own, a priority and a group list with an exclusion, so a lookup walks ten candidate rules. The
// queries cycle through 256 symbols, groups and times of the week.
//   BM_StoreLookupByTime   the store alone (what GetFloatingLeverageConfiguration hands out)
//   BM_FrontLookupByTime   through the thread-safe front of the gateway configuration, as loaded
//                          from a file with the same 1,000 rules
//   BM_FrontLookupByName   the lookup by symbol, group and rule name through the front
//   BM_StoreLookupAllRulesCoverTheSymbol
//                          the worst case: every rule covers every symbol, so one lookup walks all
//                          1,000 rules (reported for scale; no configuration in use looks like it)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"

namespace {

using oxel::datetime::UtcTime;
using oxel::floating_leverage::Configuration;
using oxel::floating_leverage::FloatingLeverageRule;
using oxel::floating_leverage::FloatingLeverageRulePtr;
using oxel::floating_leverage::PositionRangeType;
using oxel::floating_leverage::RuleTime;
using oxel::floating_leverage::WeekDay;
namespace fs = std::filesystem;

constexpr int kRules = 1000;
constexpr int kSymbols = 1000;
constexpr int kQueries = 256;
constexpr int kChunk = 64;

std::string SymbolName(int index) {
  char name[16];
  std::snprintf(name, sizeof(name), "S%02d%02d", index / 10 % 100, index % 10);
  return name;
}

std::string Prefix(int rule) {
  char prefix[8];
  std::snprintf(prefix, sizeof(prefix), "S%02d*", rule % 100);
  return prefix;
}

RuleTime WindowStart(int rule) { return {static_cast<WeekDay>(rule % 7), static_cast<uint32_t>(rule % 24), 0}; }
RuleTime WindowEnd(int rule) {
  return {static_cast<WeekDay>((rule + 3) % 7), static_cast<uint32_t>((rule * 7) % 24), 30};
}

FloatingLeverageRulePtr MakeRule(int rule, const std::string& symbols) {
  auto made = std::make_shared<FloatingLeverageRule>();
  made->name = "Rule" + std::to_string(rule);
  made->symbols = symbols;
  made->groups = "!real\\vip*,demo*,real\\*";
  made->currency = "USD";
  made->start = WindowStart(rule);
  made->end = WindowEnd(rule);
  made->position_range_type = PositionRangeType::kNotional;
  made->position_tiers = {{0.0, uint32_t{500}}, {100000.0, uint32_t{200}}, {1000000.0, uint32_t{50}}};
  made->priority = static_cast<uint32_t>(1 + rule % 5);
  return made;
}

std::set<std::string> AllSymbols() {
  std::set<std::string> names;
  for (int i = 0; i < kSymbols; ++i) names.insert(SymbolName(i));
  return names;
}

struct Query {
  std::string symbol;
  std::string group;
  UtcTime time;
  std::string rule_name;  // the last rule that covers the symbol: a walk over its whole entry
};

// Symbols spread over the prefixes, groups that match, miss and are excluded, times over the week
// of 2026-12-14 (a Monday).
const std::vector<Query>& Queries() {
  static const std::vector<Query> queries = [] {
    const char* groups[] = {"demo\\a", "real\\standard", "real\\vip1", "other"};
    std::vector<Query> made;
    for (int i = 0; i < kQueries; ++i) {
      const uint32_t day = 14 + static_cast<uint32_t>(i % 7);
      const int symbol = (i * 37) % kSymbols;
      made.push_back({SymbolName(symbol), groups[i % 4],
                      UtcTime{2026, 12, day, static_cast<uint32_t>((i * 5) % 24), static_cast<uint32_t>(i % 60), 0, 0},
                      "Rule" + std::to_string(900 + symbol / 10 % 100)});
    }
    return made;
  }();
  return queries;
}

std::shared_ptr<Configuration> MakeStore(bool every_rule_covers_every_symbol) {
  auto store = std::make_shared<Configuration>(nullptr, nullptr, std::make_shared<oxel::memory::SynchronizedMemoryResource>());
  for (int rule = 0; rule < kRules; ++rule) {
    if (!store->AddRule(MakeRule(rule, every_rule_covers_every_symbol ? "*" : Prefix(rule)))) std::abort();
  }
  if (!store->Init(AllSymbols())) std::abort();
  return store;
}

Configuration& Store() {
  static const std::shared_ptr<Configuration> store = MakeStore(false);
  return *store;
}

Configuration& WideStore() {
  static const std::shared_ptr<Configuration> store = MakeStore(true);
  return *store;
}

// The gateway configuration front on a file in a temporary folder holding the same rules.
class LoadedConfiguration {
 public:
  LoadedConfiguration() {
    std::string pattern = (fs::temp_directory_path() / "oxel-flbench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    const fs::path file = folder_ / "gateway.json";
    {
      std::ofstream out(file);
      out << "{\"FloatingLeverageRules\": [";
      for (int rule = 0; rule < kRules; ++rule) {
        const auto made = MakeRule(rule, Prefix(rule));
        out << (rule ? "," : "") << "{\"Name\": \"" << made->name << "\", \"Symbols\": \"" << made->symbols
            << "\", \"Groups\": \"!real\\\\vip*,demo*,real\\\\*\", \"Currency\": \"USD\", \"Start\": \""
            << Configuration::FormatTime(made->start) << "\", \"End\": \"" << Configuration::FormatTime(made->end)
            << "\", \"Type\": \"Leverage\", \"Priority\": " << *made->priority
            << ", \"PositionTiers\": [{\"Position\": 0.0, \"Leverage\": 500}, {\"Position\": 100000.0, "
               "\"Leverage\": 200}, {\"Position\": 1000000.0, \"Leverage\": 50}]}";
      }
      out << "]}";
    }
    config_ = std::make_unique<oxel::mt4::ConfigurationThreadSafe>(
        file.string(), std::make_shared<oxel::memory::SynchronizedMemoryResource>(),
        oxel::metatrader::ConfigurationSettings{"bench configuration key phrase", "default.example.test", ""});
    if (!config_->IsValid() || config_->GetFloatingLeverageRules().size() != kRules) std::abort();
    if (!config_->InitFloatingLeverageConfiguration(AllSymbols())) std::abort();
  }
  ~LoadedConfiguration() {
    config_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  oxel::mt4::ConfigurationThreadSafe& operator*() { return *config_; }

 private:
  fs::path folder_;
  std::unique_ptr<oxel::mt4::ConfigurationThreadSafe> config_;
};

oxel::mt4::ConfigurationThreadSafe& Front() {
  static LoadedConfiguration loaded;
  return *loaded;
}

double ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double NanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

template <typename Lookup>
void RunLookups(benchmark::State& state, Lookup lookup, double rules_per_symbol) {
  const auto& queries = Queries();
  double elapsed_ns = 0;
  uint64_t allocations = 0;
  uint64_t found = 0;
  size_t next = static_cast<size_t>(state.thread_index()) * 17;
  const double cpu_start = ThreadCpuNanoseconds();
  for (auto _ : state) {
    const uint64_t before = oxel::bench::ThreadAllocations();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunk; ++i) {
      const Query& query = queries[next++ % queries.size()];
      found += lookup(query) ? 1 : 0;
    }
    elapsed_ns += NanosecondsSince(start);
    allocations += oxel::bench::ThreadAllocations() - before;
  }
  const double cpu_ns = ThreadCpuNanoseconds() - cpu_start;
  benchmark::DoNotOptimize(found);
  const double calls = static_cast<double>(state.iterations()) * kChunk;
  using benchmark::Counter;
  state.counters["ns_per_lookup"] = Counter(elapsed_ns / calls, Counter::kAvgThreads);
  state.counters["cpu_ns_per_lookup"] = Counter(cpu_ns / calls, Counter::kAvgThreads);
  state.counters["allocs_per_lookup"] = Counter(static_cast<double>(allocations) / calls, Counter::kAvgThreads);
  state.counters["found_pct"] = Counter(100.0 * static_cast<double>(found) / calls, Counter::kAvgThreads);
  state.counters["rules_per_symbol"] = Counter(rules_per_symbol, Counter::kAvgThreads);
}

void BM_StoreLookupByTime(benchmark::State& state) {
  Configuration& store = Store();
  RunLookups(state, [&](const Query& q) { return store.Get(q.symbol, q.group, q.time) != nullptr; },
             static_cast<double>(kRules) / 100);
}
BENCHMARK(BM_StoreLookupByTime)->Threads(1)->Threads(8)->UseRealTime();

void BM_FrontLookupByTime(benchmark::State& state) {
  auto& front = Front();
  RunLookups(state, [&](const Query& q) { return front.Get(q.symbol, q.group, q.time) != nullptr; },
             static_cast<double>(kRules) / 100);
}
BENCHMARK(BM_FrontLookupByTime)->Threads(1)->Threads(8)->UseRealTime();

void BM_FrontLookupByName(benchmark::State& state) {
  auto& front = Front();
  RunLookups(state, [&](const Query& q) { return front.Get(q.symbol, q.group, q.rule_name) != nullptr; },
             static_cast<double>(kRules) / 100);
}
BENCHMARK(BM_FrontLookupByName)->Threads(1)->Threads(8)->UseRealTime();

void BM_StoreLookupAllRulesCoverTheSymbol(benchmark::State& state) {
  Configuration& store = WideStore();
  RunLookups(state, [&](const Query& q) { return store.Get(q.symbol, q.group, q.time) != nullptr; }, kRules);
}
BENCHMARK(BM_StoreLookupAllRulesCoverTheSymbol)->Threads(1)->UseRealTime();

}  // namespace
