/*
 * Checks how a matching engine's configuration is validated and how its symbol patterns decide
 * which symbols are supported. The tests start from MakeEngine, whose result passes IsValid when
 * it is given a usable pattern, so a test changes one thing and sees its effect alone. Refusals
 * are observed twice, through the returned bool and through the exact log line, which makes the
 * wording of those lines part of what is tested.
 */
#include "oxel/gateway_config/matching_engine_config.h"

#include <gtest/gtest.h>

#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

MatchingEngineConfig MakeEngine(std::vector<std::string> patterns) {
  MatchingEngineConfig config("LD4", 7, 11, "secret", 2, 1, "me.example.test", 5001);
  // The constructor takes no patterns, so they are set afterwards; left empty, they would make
  // IsValid fail.
  config.symbol_patterns = std::move(patterns);
  return config;
}

TEST(MatchingEngineConfig, BuildsTransportOptionsFromHostAndPort) {
  const auto config = MakeEngine({"+EURUSD"});
  EXPECT_EQ(config.transport_options, sockets::ClientSocketOptions(1, "me.example.test", 5001, 3));
  // The host is held both here and inside transport_options, and IsValid checks each one
  // separately.
  EXPECT_EQ(config.remote_host, "me.example.test");
  EXPECT_TRUE(config.IsValid());
}

TEST(MatchingEngineConfig, ValidityChecksReportTheFirstFailure) {
  struct Case {
    const char* what;
    void (*spoil)(MatchingEngineConfig&);
    const char* line;
  };
  const Case cases[] = {
      {"no name", [](MatchingEngineConfig& c) { c.name.clear(); }, "checks failed ['name.empty()']"},
      {"no password", [](MatchingEngineConfig& c) { c.password.clear(); }, "checks failed ['password.empty()']"},
      {"no patterns", [](MatchingEngineConfig& c) { c.symbol_patterns.clear(); },
       "checks failed ['symbol_patterns.empty()']"},
      {"no target", [](MatchingEngineConfig& c) { c.target_id = 0; }, "checks failed ['!target_id']"},
      {"bad port",
       [](MatchingEngineConfig& c) {
         c.transport_options = {1, "h", 0, 3};
       },
       "checks failed ['!transport_options.IsValid()']"},
      {"all streams", [](MatchingEngineConfig& c) { c.stream_id = 0; },
       "checks failed ['stream_id == ecn::kAllStreams']"},
      {"no host", [](MatchingEngineConfig& c) { c.remote_host.clear(); }, "checks failed ['remote_host.empty()']"},
      {"empty pattern", [](MatchingEngineConfig& c) { c.symbol_patterns.push_back(""); },
       "checks failed ['pattern.empty()']"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a line logged by an earlier case from satisfying this
    // one.
    testing::ScopedLogCapture capture;
    auto config = MakeEngine({"+EURUSD"});
    c.spoil(config);
    EXPECT_FALSE(config.IsValid()) << c.what;
    EXPECT_TRUE(capture->Contains(c.line)) << c.what;
  }
}

TEST(MatchingEngineConfig, AnExclusionWinsWhereverItStands) {
  struct Case {
    std::vector<std::string> patterns;
    const char* symbol;
    bool supported;
  };
  // The first two rows hold the same patterns in both orders: EURUSD matches "+EUR*" and "-EURUSD"
  // and is refused either way. XAUUSD matches neither exclusion in its list, yet is refused
  // because no inclusion names it.
  const Case cases[] = {
      {{"+EUR*", "-EURUSD"}, "EURGBP", true},  {{"+EUR*", "-EURUSD"}, "EURUSD", false},
      {{"-EURUSD", "+EUR*"}, "EURGBP", true},  {{"-EURUSD", "+EUR*"}, "EURUSD", false},
      {{"-EURUSD", "-GBP*"}, "XAUUSD", false}, {{"+EUR?SD"}, "EURUSD", true},
      {{"+EURUSD"}, "GBPUSD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeEngine(c.patterns).IsSymbolSupported(c.symbol), c.supported) << c.symbol;
  }
}

TEST(MatchingEngineConfig, MalformedPatternsAreSkippedWithTheirLine) {
  testing::ScopedLogCapture capture;
  EXPECT_TRUE(MakeEngine({"+", "-", "EURUSD", "+EURUSD"}).IsSymbolSupported("EURUSD"));
  // "+" and "-" are one character each, which gives the two lines. "EURUSD" is long enough but has
  // no sign, so it gets its own line, and the scan still reaches "+EURUSD".
  EXPECT_EQ(capture->Count("checks failed ['pattern.size() <= 1']"), 2u);
  EXPECT_TRUE(capture->Contains("invalid pattern: 'EURUSD' [should start with '+' or '-']"));
  // "+*" shows that an empty or null symbol is refused before the patterns matter.
  EXPECT_FALSE(MakeEngine({"+*"}).IsSymbolSupported(""));
  EXPECT_FALSE(MakeEngine({"+*"}).IsSymbolSupported(nullptr));
  EXPECT_TRUE(capture->Contains("checks failed ['!symbol_name || !symbol_name[0]']"));
}

}  // namespace
}  // namespace oxel::metatrader
