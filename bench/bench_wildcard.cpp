// Wildcard matching of configured patterns: typical symbol and group patterns, side by side with a
// matcher that tries every position of a star recursively (the baseline), and star-heavy patterns
// against long texts, where the baseline's work grows with a power of the text length.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "oxel/core/string_utils.h"

namespace {

// Tries each text position for the character after a star, recursing on the rest.
bool BaselineMatch(const char* pattern, const char* str) {
  while (*pattern) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      // A star that ends the pattern accepts whatever text is left, an empty rest included.
      if (!*pattern) return true;
      for (; *str; ++str) {
        // "*USD" on "EURUSD": the first U leads to "SD" against "RUSD" and fails, the second to
        // "SD" against "SD" and matches.
        if ((*pattern == '?' || *pattern == *str) && BaselineMatch(pattern + 1, str + 1)) return true;
      }
      // The recursion covers the whole pattern after the star, so once no position works there is
      // nothing left to try.
      return false;
    }
    // The end of the text fails here even for '?', which needs a character to stand for.
    if (!*str || (*pattern != '?' && *pattern != *str)) return false;
    ++pattern;
    ++str;
  }
  // The pattern must use up the text: "EUR" does not match "EURUSD".
  return !*str;
}

struct Case {
  const char* pattern;
  const char* text;
};

const Case kTypical[] = {
    {"EUR*", "EURUSD"},       {"*USD", "EURUSD"},       {"E?RUSD", "EURUSD"},       {"GBP*", "EURUSD"},
    {"*.m", "EURUSD.m"},      {"real\\*", "real\\pro"}, {"demo\\*\\usd", "demo\\forex\\usd"},
    {"*", "XAUUSD"},          {"*JPY*", "USDJPY.ecn"},  {"manager*", "real\\managers"},
};

template <typename Clock = std::chrono::steady_clock>
double NanosecondsSince(typename Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void BM_TypicalPatterns(benchmark::State& state) {
  // Ten cases in 64 rounds put 640 calls between two clock readings, so reading the clock adds
  // little to the time per match.
  constexpr int kRounds = 64;
  double ours_ns = 0;
  double baseline_ns = 0;
  size_t matches = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round)
      for (const auto& c : kTypical) matches += oxel::string::IsMatch(c.pattern, c.text);
    ours_ns += NanosecondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round)
      for (const auto& c : kTypical) matches += BaselineMatch(c.pattern, c.text);
    baseline_ns += NanosecondsSince(start);
  }
  benchmark::DoNotOptimize(matches);
  const double calls = static_cast<double>(state.iterations()) * kRounds * std::size(kTypical);
  state.counters["ns_per_match"] = ours_ns / calls;
  state.counters["baseline_ns_per_match"] = baseline_ns / calls;
  state.counters["ratio_vs_baseline"] = baseline_ns > 0 ? ours_ns / baseline_ns : 0;
}
BENCHMARK(BM_TypicalPatterns);

// Run against a text of a's alone, it can't match, and the baseline tries each placement of the
// four a's first: about n^5/120 comparisons at the deepest level, 7.6 million for 64 characters
// and 8.8 billion for 256.
const char* const kStarHeavy = "*a*a*a*a*b";

void BM_StarHeavyPattern(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(oxel::string::IsMatch(kStarHeavy, text.c_str()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StarHeavyPattern)->Arg(64)->Arg(1024)->Arg(65536);

void BM_StarHeavyPatternBaseline(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(BaselineMatch(kStarHeavy, text.c_str()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Doubling the text multiplies the baseline's work by about 32, hence far shorter texts than
// above.
BENCHMARK(BM_StarHeavyPatternBaseline)->Arg(64)->Arg(128)->Arg(256);

}  // namespace
