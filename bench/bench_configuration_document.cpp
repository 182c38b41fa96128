// Reading and saving a large configuration document: 4,000 symbols of fourteen members each, ten of them
// numbers (prices, markups and volumes as shortest round-trip texts, up to 17 digits), 1.4 MB in all.
//   BM_ParseText      the text into a document, numbers read exactly from their texts, beside the JSON
//                     library's own conversions on the same text in the same run:
//                       exact_ms            numbers read as texts and converted with std::from_chars
//                       full_precision_ms   the library's full-precision conversion (wrong for long
//                                           significands and large exponents: the baseline it replaced)
//                       default_ms          the library's fast conversion (off by units in the last place)
//                       ratio_vs_baseline   exact_ms / full_precision_ms
//   BM_LoadFile       the whole load of the document from its file (a parse and the walk that checks it)
//   BM_SaveFile       one change committed: the document written to its file as pretty text
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#if __has_include("oxel/core/json_numbers.h")
#include "oxel/core/json_numbers.h"
#define OXEL_BENCH_EXACT_NUMBERS 1
#endif
#include "oxel/config_store/local_configuration.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSymbols = 4000;

std::string Shortest(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  std::string result(text, end);
  if (result.find_first_of(".e") == std::string::npos) result += ".0";  // stays a double
  return result;
}

const std::string& LargeConfiguration() {
  static const std::string text = [] {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> price(0.5, 2000.0);
    std::uniform_real_distribution<double> small(0.0, 0.001);
    std::string json = "{\n  \"Server\": {\"Port\": 1123, \"ThrottlingInterval\": 100},\n  \"Symbols\": [\n";
    for (int i = 0; i < kSymbols; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "SYM%04d", i);
      json += std::string(i ? ",\n" : "") + "    {\"Name\": \"" + name + "\", \"EngineSymbol\": \"" + name +
              ".x\", \"Digits\": " + std::to_string(2 + i % 4) + ", \"Bid\": " + Shortest(price(random)) +
              ", \"Ask\": " + Shortest(price(random)) + ", \"MarkupBid\": " + Shortest(small(random)) +
              ", \"MarkupAsk\": " + Shortest(small(random)) + ", \"MinSpread\": " + Shortest(small(random)) +
              ", \"MaxSpread\": " + Shortest(price(random) / 100) + ", \"ContractSize\": 100000.0" +
              ", \"MinVolume\": 0.01, \"Enabled\": true, \"Priority\": " + std::to_string(i % 7) +
              ", \"Group\": \"real\\\\*\"}";
    }
    json += "\n  ]\n}\n";
    return json;
  }();
  return text;
}

#ifdef OXEL_BENCH_EXACT_NUMBERS
template <typename Parse>
double ParseMilliseconds(Parse parse) {
  const auto start = std::chrono::steady_clock::now();
  parse();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseText(benchmark::State& state) {
  const std::string& text = LargeConfiguration();
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag;
  double exact = 0;
  double full_precision = 0;
  double fast = 0;
  for (auto _ : state) {
    // The three one after another in every round, so that a slow moment of the machine hits each alike.
    exact += ParseMilliseconds([&] {
      rapidjson::Document document;
      if (oxel::core::ParseJsonDocumentExactly<kFlags>(document, text.data(), text.size()).IsError()) {
        state.SkipWithError("the exact parse failed");
      }
      benchmark::DoNotOptimize(document);
    });
    full_precision += ParseMilliseconds([&] {
      rapidjson::Document document;
      document.Parse<kFlags | rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
      benchmark::DoNotOptimize(document);
    });
    fast += ParseMilliseconds([&] {
      rapidjson::Document document;
      document.Parse<kFlags>(text.data(), text.size());
      benchmark::DoNotOptimize(document);
    });
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["exact_ms"] = exact / rounds;
  state.counters["full_precision_ms"] = full_precision / rounds;
  state.counters["default_ms"] = fast / rounds;
  state.counters["ratio_vs_baseline"] = exact / full_precision;
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);
#endif

// A folder of the run's own with the large configuration in it.
class DocumentFile {
 public:
  DocumentFile() : folder_(fs::temp_directory_path() / ("bench_configuration_document." + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
    std::ofstream(path()) << LargeConfiguration();
  }
  ~DocumentFile() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string path() const { return (folder_ / "configuration.json").string(); }

 private:
  fs::path folder_;
};

void BM_LoadFile(benchmark::State& state) {
  DocumentFile file;
  for (auto _ : state) {
    oxel::configuration::LocalConfiguration document(file.path());
    if (!document.InitFromFile(nullptr)) state.SkipWithError("the load failed");
  }
  state.counters["text_bytes"] = static_cast<double>(LargeConfiguration().size());
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond);

void BM_SaveFile(benchmark::State& state) {
  DocumentFile file;
  oxel::configuration::LocalConfiguration document(file.path());
  if (!document.InitFromFile(nullptr)) state.SkipWithError("the load failed");
  double bid = 1.0;
  for (auto _ : state) {
    bid += 0.125;
    if (!document.BeginChanges(document.GetVersion()) || !document.SetDoubleParameter("Symbols.0", "Bid", bid) ||
        !document.CommitChanges()) {
      state.SkipWithError("the change failed");
      break;
    }
  }
}
BENCHMARK(BM_SaveFile)->Unit(benchmark::kMillisecond);

}  // namespace
