// The hedging-multiplier lookup that order execution makes for every client order, on a worker's book
// manager built from a configuration with 1,000 rules of each kind (logins, colours, group
// configurations over 100 symbols and 20 MT5 groups). Each lookup stops at a different step:
//   BM_LookupByLogin          the login has a multiplier
//   BM_LookupByColour         the login has none, the colour has one
//   BM_LookupByGroupRule      neither has one; the group's rule for the symbol and volume answers
//   BM_LookupByAllSymbolsRule no rule for the symbol; the group's rule for all symbols answers
// The queries cycle through 1,024 different logins, colours, symbols and volumes.
//   ns_per_lookup   wall time per lookup (goal: under 1,000)
//   allocs_per_op   heap allocations per lookup
// BM_BuildBookManager builds one worker's book manager (copying the rules out of the configuration):
//   ms_per_build    wall time per book manager
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "oxel/core/memory_resource.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/gateway_config/configuration.h"

namespace {

namespace fs = std::filesystem;
using oxel::ecn::Symbol;

constexpr int kRules = 1000;
constexpr int kSymbols = 100;
constexpr int kIntervalsPerSymbol = kRules / kSymbols;
constexpr uint64_t kIntervalWidth = 100'000'000;  // one lot
constexpr int kGroups = 20;
constexpr int kQueries = 1024;

std::string SymbolName(int index) { return "SYM" + std::to_string(1000 + index); }
std::string GroupName(int index) { return "real\\group" + std::to_string(index); }

// The configuration document: logins 1..1000, colours 1..1000, and for each of the 100 symbols ten
// disjoint one-lot intervals; one rule for all symbols above them.
std::string Document() {
  std::ostringstream logins, colours, configs;
  for (int i = 1; i <= kRules; ++i) {
    logins << (i > 1 ? "," : "") << R"({"Login": )" << i << R"(, "HedgingMultiplier": )" << i % 100 << "}";
    colours << (i > 1 ? "," : "") << R"({"Colour": )" << i << R"(, "Multiplier": )" << i % 100 << "}";
  }
  for (int s = 0; s < kSymbols; ++s) {
    for (int n = 0; n < kIntervalsPerSymbol; ++n) {
      const uint64_t min = n * kIntervalWidth + 1;
      configs << R"({"Symbol": ")" << SymbolName(s) << R"(", "MinVolumeExt": )" << min << R"(, "MaxVolumeExt": )"
              << min + kIntervalWidth - 1 << R"(, "Groups": "+real*,-real\\vip*", "Multiplier": )" << n * 10 << "},";
    }
  }
  configs << R"({"Symbol": "", "MinVolumeExt": 1, "MaxVolumeExt": 100000000000, "Groups": "+real*", "Multiplier": 7})";
  std::ostringstream document;
  document << R"({"HedgingMultipliers": {"Colours": [)" << colours.str() << R"(], "Configs": [)" << configs.str()
           << R"(], "Logins": [)" << logins.str() << "]}}";
  return document.str();
}

// The front on a document of its own in a temporary folder, which goes away at exit.
class LoadedConfiguration {
 public:
  LoadedConfiguration() {
    std::string pattern = (fs::temp_directory_path() / "oxel-hedgebench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder_ = pattern;
    const fs::path file = folder_ / "gateway.json";
    std::ofstream(file) << Document();
    config_ = std::make_shared<oxel::mt4::ConfigurationThreadSafe>(
        file.string(), std::make_shared<oxel::memory::SynchronizedMemoryResource>(),
        oxel::metatrader::ConfigurationSettings{"bench configuration key phrase", "default.example.test", ""});
    if (!config_->IsValid() || config_->GetHedgingMultiplierConfigs().size() != kRules + 1) std::abort();
    for (int g = 0; g < kGroups; ++g) groups_.push_back(GroupName(g));
  }
  ~LoadedConfiguration() {
    config_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  const std::shared_ptr<oxel::mt4::ConfigurationThreadSafe>& config() const { return config_; }
  const std::vector<std::string>& groups() const { return groups_; }

 private:
  fs::path folder_;
  std::shared_ptr<oxel::mt4::ConfigurationThreadSafe> config_;
  std::vector<std::string> groups_;
};

LoadedConfiguration& Loaded() {
  static LoadedConfiguration loaded;
  return loaded;
}

struct Query {
  uint64_t login;
  uint32_t colour;
  Symbol symbol;
  uint64_t volume_ext;
  std::string group;
};

enum class Step { kLogin, kColour, kGroupRule, kAllSymbolsRule };

std::vector<Query> Queries(Step step) {
  std::vector<Query> queries;
  for (int i = 0; i < kQueries; ++i) {
    Query q;
    q.login = step == Step::kLogin ? 1 + (i * 7) % kRules : 1'000'000 + i;
    q.colour = step == Step::kColour ? 1 + (i * 13) % kRules : 1'000'000 + i;
    q.symbol = Symbol(step == Step::kAllSymbolsRule ? "OTHER" : SymbolName((i * 31) % kSymbols).c_str());
    q.volume_ext = static_cast<uint64_t>((i * 17) % kIntervalsPerSymbol) * kIntervalWidth + 1 + i;
    q.group = GroupName(i % kGroups);
    queries.push_back(std::move(q));
  }
  return queries;
}

void RunLookups(benchmark::State& state, Step step) {
  LoadedConfiguration& loaded = Loaded();
  const oxel::metatrader::BookManager manager(loaded.groups(), loaded.config());
  const std::vector<Query> queries = Queries(step);
  for (const Query& q : queries) {
    if (!manager.GetHedgingMultiplier(q.login, q.colour, q.symbol, q.volume_ext, q.group)) std::abort();
  }
  int64_t sum = 0;
  size_t next = 0;
  const uint64_t allocations_before = oxel::bench::ThreadAllocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const Query& q = queries[next];
    next = (next + 1) % queries.size();
    sum += *manager.GetHedgingMultiplier(q.login, q.colour, q.symbol, q.volume_ext, q.group);
  }
  const double elapsed_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const uint64_t allocations = oxel::bench::ThreadAllocations() - allocations_before;
  benchmark::DoNotOptimize(sum);
  const double lookups = static_cast<double>(state.iterations());
  state.counters["ns_per_lookup"] = elapsed_ns / lookups;
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / lookups;
}

void BM_LookupByLogin(benchmark::State& state) { RunLookups(state, Step::kLogin); }
BENCHMARK(BM_LookupByLogin);

void BM_LookupByColour(benchmark::State& state) { RunLookups(state, Step::kColour); }
BENCHMARK(BM_LookupByColour);

void BM_LookupByGroupRule(benchmark::State& state) { RunLookups(state, Step::kGroupRule); }
BENCHMARK(BM_LookupByGroupRule);

void BM_LookupByAllSymbolsRule(benchmark::State& state) { RunLookups(state, Step::kAllSymbolsRule); }
BENCHMARK(BM_LookupByAllSymbolsRule);

void BM_BuildBookManager(benchmark::State& state) {
  LoadedConfiguration& loaded = Loaded();
  double elapsed_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    oxel::metatrader::BookManager manager(loaded.groups(), loaded.config());
    elapsed_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(&manager);
  }
  state.counters["ms_per_build"] = elapsed_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BuildBookManager)->Unit(benchmark::kMillisecond);

}  // namespace
