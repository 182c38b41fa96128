/*
 * Checks three text parsers: mapped symbol names, value and name pairs, and price bands. In the
 * first two, a single '^' separates tokens and a doubled one stands for a literal '^', held as a
 * byte of code 1 while the text is split. Both replace what the caller's container held, whereas
 * the band parser appends. All three report refusal through their return value and explain it in a
 * log line, so most tests check both.
 */
#include "oxel/gateway_config/symbol_parameter_names.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using Names = std::vector<std::string>;
using Pairs = std::unordered_map<std::string, std::string>;

TEST(ParseMappedSymbols, ReadsNamesWithDoubledSeparatorsAsCaret) {
  struct Case {
    const char* value;
    Names names;
  };
  // Doubled separators are paired from the left: "A^^^B" is an escaped '^' followed by a real
  // separator, giving "A^" and "B". The literal with code 1 is written in two pieces because a hex
  // escape would otherwise take the following B as another digit.
  const Case cases[] = {
      {"EURUSD.a^EURUSD.b", {"EURUSD.a", "EURUSD.b"}},
      {"A^^B", {"A^B"}},
      {"A^^^B", {"A^", "B"}},
      {"A^^", {"A^"}},
      {"A^", {"A"}},
      {"A^B^A", {"A", "B"}},
      {"^", {}},
      {"A^^B^A\x01" "B", {"A^B"}},  // a byte of code 1 reads as '^' as well
      {"123456789012345", {"123456789012345"}},
  };
  testing::ScopedLogCapture capture;
  for (const auto& c : cases) {
    // The leftover name must be gone afterwards, even for "^", which yields no names.
    Names names{"stale"};
    EXPECT_TRUE(SymbolParameterNames::ParseMappedSymbols(c.value, names)) << c.value;
    EXPECT_EQ(names, c.names) << c.value;
  }
}

TEST(ParseMappedSymbols, DropsEmptyNamesWithOneLine) {
  struct Case {
    const char* value;
    Names names;
    size_t empty_lines;
  };
  // A leading separator produces an empty name and one log line; a trailing one produces nothing.
  // "^A^^^C^" has both and therefore logs once. "^^^A" starts with an escaped '^', so none of its
  // names is empty.
  const Case cases[] = {
      {"^", {}, 1}, {"^A", {"A"}, 1}, {"^^^A", {"^", "A"}, 0}, {"A^^^^B", {"A^^B"}, 0}, {"^A^^^C^", {"A^", "C"}, 1},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    Names names;
    EXPECT_TRUE(SymbolParameterNames::ParseMappedSymbols(c.value, names)) << c.value;
    EXPECT_EQ(names, c.names) << c.value;
    EXPECT_EQ(capture->Count("empty mt symbol name"), c.empty_lines) << c.value;
  }
}

TEST(ParseMappedSymbols, LogsEachDuplicateOnceWithItsName) {
  testing::ScopedLogCapture capture;
  Names names;
  EXPECT_TRUE(SymbolParameterNames::ParseMappedSymbols("A^B^A", names));
  EXPECT_EQ(capture->Count("duplicated mt symbol 'A'"), 1U);
  EXPECT_EQ(capture->Count("duplicated mt symbol 'B'"), 0U);
}

TEST(ParseMappedSymbols, RefusesAnEmptyValueAndNamesLongerThanASymbol) {
  testing::ScopedLogCapture capture;
  Names names;
  EXPECT_FALSE(SymbolParameterNames::ParseMappedSymbols("", names));
  EXPECT_TRUE(capture->Contains("checks failed ['parameter_value.empty()']"));
  EXPECT_TRUE(names.empty());

  // Fifteen characters are the limit and this name has sixteen. The whole value is refused,
  // although EURUSD before it is valid.
  EXPECT_FALSE(SymbolParameterNames::ParseMappedSymbols("EURUSD^1234567890123456", names));
  EXPECT_TRUE(capture->Contains("mt symbol name '1234567890123456' is longer than 15 characters"));
}

TEST(ParseMappedSymbolParameters, ReadsValueNamePairs) {
  testing::ScopedLogCapture capture;
  Pairs pairs{{"stale", "1"}};
  // The value comes before the name, so "5^EURUSD.a" stores "5" under the key "EURUSD.a".
  EXPECT_TRUE(SymbolParameterNames::ParseMappedSymbolParameters("5^EURUSD.a^7^EURUSD.b", pairs));
  EXPECT_EQ(pairs, (Pairs{{"EURUSD.a", "5"}, {"EURUSD.b", "7"}}));
  // The value keeps its parked separator; only the name is turned back.
  EXPECT_TRUE(SymbolParameterNames::ParseMappedSymbolParameters("1^^2^A^^B", pairs));
  EXPECT_EQ(pairs, (Pairs{{"A^B", "1\x01" "2"}}));
  // An empty value in front of a name is accepted, unlike an empty name in a symbol list.
  EXPECT_TRUE(SymbolParameterNames::ParseMappedSymbolParameters("^A", pairs));
  EXPECT_EQ(pairs, (Pairs{{"A", ""}}));
}

TEST(ParseMappedSymbolParameters, RefusesMalformedLists) {
  struct Case {
    const char* value;
    const char* line;
  };
  // The cases refused for their token count leave an odd number once escapes are paired: "5^^A" is
  // one token, "5^A^6^^7" is three, and "5^^^A^6^" is also three because the trailing separator
  // adds none. "5^A^6^A" has complete pairs and fails on the repeated name instead.
  const Case cases[] = {
      {"", "checks failed ['parameter_value.empty()']"},
      {"5^A^6", "checks failed ['tokens.empty() || !is_power_of_two']"},
      {"5", "checks failed ['tokens.empty() || !is_power_of_two']"},
      {"5^A^6^A", "symbol A already exists"},
      {"5^^A", "checks failed ['tokens.empty() || !is_power_of_two']"},
      {"5^^^A^6^", "checks failed ['tokens.empty() || !is_power_of_two']"},
      {"5^A^6^^7", "checks failed ['tokens.empty() || !is_power_of_two']"},
      {"5^A^6^^^7^8", "checks failed ['tokens.empty() || !is_power_of_two']"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    Pairs pairs;
    EXPECT_FALSE(SymbolParameterNames::ParseMappedSymbolParameters(c.value, pairs)) << c.value;
    EXPECT_TRUE(capture->Contains(c.line)) << c.value;
  }
  testing::ScopedLogCapture capture;
  Pairs pairs;
  // An escaped '^' and a trailing separator leave the single token "5^", which has no name to go
  // with it.
  EXPECT_FALSE(SymbolParameterNames::ParseMappedSymbolParameters("5^^^", pairs));
}

TEST(ParsePriceBandsParam, ReadsBandsInTheOrderOfTheText) {
  struct Case {
    const char* text;
    dom::PriceBands bands;
  };
  // The first number is unsigned 64-bit and the second signed 32-bit, tested at their limits. A
  // missing second number reads as 0 and a third is ignored. Bands are not sorted: the largest
  // first number stays ahead of 1.
  const Case cases[] = {
      {"1000000,5|2000000,10", {{1000000, 5}, {2000000, 10}}},
      {"1000000", {{1000000, 0}}},
      {"1000000,5,9", {{1000000, 5}}},
      {"1,-3", {{1, -3}}},
      {"18446744073709551615,2147483647|1,-2147483648", {{UINT64_MAX, INT32_MAX}, {1, INT32_MIN}}},
  };
  for (const auto& c : cases) {
    dom::PriceBands bands;
    EXPECT_TRUE(SymbolParameterNames::ParsePriceBandsParam(ecn::ParameterValue(c.text), bands)) << c.text;
    EXPECT_EQ(bands, c.bands) << c.text;
  }
}

TEST(ParsePriceBandsParam, AppendsToWhatTheListHolds) {
  // A caller that wants only the new bands has to pass an empty list.
  dom::PriceBands bands{{7, 1}};
  EXPECT_TRUE(SymbolParameterNames::ParsePriceBandsParam(ecn::ParameterValue("8"), bands));
  EXPECT_EQ(bands, (dom::PriceBands{{7, 1}, {8, 0}}));
}

TEST(ParsePriceBandsParam, RefusesBadBandsAndNonCanonicalNumbers) {
  struct Case {
    const char* text;
    const char* line;
  };
  // One bad band refuses the whole text, and an empty piece beside a '|' counts as bad. "1000000,"
  // is refused although "1000000" alone is fine, because the comma announces a number. Values one
  // past a limit, such as 2147483648, are refused rather than wrapped.
  const Case cases[] = {
      {"", "checks failed ['price_band_config.empty()']"},
      {"1000000|", "checks failed ['price_band_config.empty()']"},
      {"|1000000", "checks failed ['price_band_config.empty()']"},
      {"0", "invalid token '0'"},
      {",5", "invalid token ''"},
      {"1000000,", "invalid token ''"},
      {"1000000,+5", "invalid token '+5'"},
      {"+1000000", "invalid token '+1000000'"},
      {"01000000", "invalid token '01000000'"},
      {" 1000000", "invalid token ' 1000000'"},
      {"1000000 ", "invalid token '1000000 '"},
      {"1000000,-0", "invalid token '-0'"},
      {"1000000,05", "invalid token '05'"},
      {"-1", "invalid token '-1'"},
      {"18446744073709551616", "invalid token '18446744073709551616'"},
      {"1,2147483648", "invalid token '2147483648'"},
      {"1,-2147483649", "invalid token '-2147483649'"},
      {"1e6", "invalid token '1e6'"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    dom::PriceBands bands;
    EXPECT_FALSE(SymbolParameterNames::ParsePriceBandsParam(ecn::ParameterValue(c.text), bands)) << c.text;
    EXPECT_TRUE(capture->Contains(c.line)) << c.text;
  }
}

TEST(ParsePriceBandsParam, RefusesAValueThatIsNotText) {
  testing::ScopedLogCapture capture;
  dom::PriceBands bands;
  // The same number written as text would be accepted; the parameter's type alone causes the
  // refusal.
  EXPECT_FALSE(SymbolParameterNames::ParsePriceBandsParam(ecn::ParameterValue(int64_t{1000000}), bands));
  EXPECT_TRUE(capture->Contains("checks failed ['!parameter_value.IsString()']"));
}

}  // namespace
}  // namespace oxel::metatrader
