/*
 * Checks the text helpers through tables of inputs and expected answers: wildcard matching,
 * pattern lists, splitting, replacing, trimming and number conversion. IsMatch decides a single
 * pattern, while IsMatchAny and StringUtils::Match each take a comma-separated list with "!"
 * exclusions and differ in how order and spaces count. Tests of refused input hold a
 * ScopedLogCapture, so they can also check what was logged, or that nothing was.
 */
#include "oxel/core/string_utils.h"
#include "oxel/support/wildcard_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::string {
namespace {


// The pattern must cover the whole text, and case counts. A star may take nothing, while a
// question mark takes exactly one character. "*ab" against "aab" needs a second try: with the star
// empty, "b" meets the second "a", so the star has to take one character first.
TEST(IsMatch, MatchesWildcardsLikeTheRule) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"EUR*", "EURUSD", true},   {"EUR*", "EU", false},      {"*", "", true},           {"?", "", false},
      {"A?C", "ABC", true},       {"*?", "", false},          {"", "", true},            {"", "A", false},
      {"A", "", false},           {"*USD", "EURUSD", true},   {"E?RUSD", "EURUSD", true}, {"GBP*", "EURUSD", false},
      {"A*B", "AB", true},        {"A*B", "AXYB", true},      {"A*B", "AXYBC", false},   {"**", "X", true},
      {"*?*?", "A", false},       {"*?*?", "AB", true},       {"?*", "", false},         {"A?C", "AC", false},
      {"A?C", "ABBC", false},     {"eur*", "EURUSD", false},  {"*ab", "aab", true},      {"a*b*c", "abcbc", true},
      {"*a*b", "xaxbxa", false},  {"EUR*USD", "EURUSD", true}, {"*.m", "EURUSD.m", true}, {"??????", "EURUSD", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMatch(c.pattern, c.text, 0), c.match) << c.pattern << " ~ " << c.text;
}

// The fixed seed gives the same 20000 pairs on every run, so a disagreement can be reproduced. Two
// letters and short lengths (patterns 0 to 7, texts 0 to 9) make real matches and empty strings
// frequent.
TEST(IsMatch, AgreesWithTheReferenceOnRandomPatterns) {
  std::mt19937 random(12345);
  const char pattern_chars[] = {'a', 'b', '*', '?'};
  const char text_chars[] = {'a', 'b'};
  for (int round = 0; round < 20000; ++round) {
    std::string pattern(random() % 8, ' ');
    for (auto& c : pattern) c = pattern_chars[random() % 4];
    std::string text(random() % 10, ' ');
    for (auto& c : text) c = text_chars[random() % 2];
    ASSERT_EQ(IsMatch(pattern.c_str(), text.c_str()), testing::ReferenceWildcardMatch(pattern, text)) << pattern << " ~ " << text;
  }
}

TEST(IsMatch, RefusesANullPatternOrText) {
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(IsMatch(nullptr, "EURUSD"));
  EXPECT_FALSE(IsMatch("*", nullptr));
  EXPECT_EQ(capture->Count("checks failed ['!pattern || !str']"), 2u);
}

// The limit itself is still accepted. One level more is refused although "*" matches "x", so
// callers cannot tell this false from a plain mismatch except by the log.
TEST(IsMatch, RefusesALevelAboveTheLimit) {
  testing::ScopedLogCapture capture;
  EXPECT_TRUE(IsMatch("*", "x", kMaxMatchLevel));
  EXPECT_FALSE(capture->Contains("maximum recursion level"));
  EXPECT_FALSE(IsMatch("*", "x", kMaxMatchLevel + 1));
  EXPECT_TRUE(capture->Contains("maximum recursion level (256) has been reached"));
}

// The matcher does not recurse, so a text that needs many tries of one star is still answered
// truthfully and nothing about recursion is logged.
TEST(IsMatch, AnswersStarRunsOfAnyLengthWithoutARecursionLimit) {
  testing::ScopedLogCapture capture;
  // For "*xz" the star must take all but the last "x" before the rest fits: 39 characters for a
  // count of 40. The counts 300 and 100000 lie beyond the level limit of 256.
  for (size_t count : {40u, 300u, 100000u}) {
    const std::string text = std::string(count, 'x') + "z";
    EXPECT_TRUE(IsMatch("*xz", text.c_str())) << count;
    EXPECT_FALSE(IsMatch("*xy", text.c_str())) << count;
  }
  EXPECT_FALSE(capture->Contains("maximum recursion level"));
}

// A matcher that retried every earlier star after each mismatch would need a runaway number of
// tries here. No time is measured, so such a matcher shows up as a test that does not end.
TEST(IsMatch, FinishesOnPathologicalPatternsAgainstLongTexts) {
  const std::string text(200000, 'a');
  EXPECT_FALSE(IsMatch("*a*a*a*a*a*a*a*a*a*a*b", text.c_str()));
  EXPECT_TRUE(IsMatch("*a*a*a*a*a*a*a*a*a*a*b", (text + "b").c_str()));
  std::string many_stars;
  for (int i = 0; i < 500; ++i) many_stars += "*a";
  EXPECT_FALSE(IsMatch((many_stars + "*b").c_str(), std::string(20000, 'a').c_str()));
  EXPECT_TRUE(IsMatch((many_stars + "*").c_str(), std::string(20000, 'a').c_str()));
}

// An exclusion wins wherever it stands in the list, and at least one plain pattern must match:
// "!EURUSD" alone does not admit "EURJPY". Spaces around an item are dropped but inner ones kept,
// and empty items are skipped, so " ,, " does not match even an empty text.
TEST(IsMatchAny, IncludesAndExcludesLikeTheRule) {
  struct Case {
    const char* list;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"EUR*, !EURUSD", "EURUSD", false}, {"!EURUSD, EUR*", "EURJPY", true}, {" , EURUSD ,", "EURUSD", true},
      {"!EURUSD, EUR*", "EURUSD", false}, {"GBP*,USD*", "EURUSD", false},    {"GBP*,EUR*", "EURUSD", true},
      {"", "EURUSD", false},              {"!EURUSD", "EURJPY", false},      {" ,, ", "", false},
      {"EUR USD", "EUR USD", true},       {"EURUSD  ", "EURUSD", true},      {"'1001','1002'", "'1002'", true},
      {"*", "", true},                    {"!", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMatchAny(c.list, c.text), c.match) << c.list << " ~ " << c.text;
}

TEST(IsMatchAny, RefusesANullListOrTextQuietly) {
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(IsMatchAny(nullptr, "EURUSD"));
  EXPECT_FALSE(IsMatchAny("*", nullptr));
  EXPECT_TRUE(capture->Texts().empty());
}

// A pattern of any length is matched whole: the tail of a long exclusion must not become a pattern
// that includes.
TEST(IsMatchAny, KeepsALongPatternWhole) {
  const std::string long_exclusion = "!" + std::string(300, 'x') + "*";
  EXPECT_FALSE(IsMatchAny(long_exclusion.c_str(), std::string(50, 'x').c_str()));
  const std::string list = "EUR*, " + long_exclusion;
  // Cut in two, the exclusion would lose its star in the first part and its "!" in the second, and
  // that second part could then admit this text.
  EXPECT_FALSE(IsMatchAny(list.c_str(), (std::string(300, 'x') + "EUR").c_str()));
  EXPECT_TRUE(IsMatchAny(list.c_str(), "EURUSD"));
  const std::string long_inclusion = std::string(300, 'y') + "*";
  EXPECT_TRUE(IsMatchAny(long_inclusion.c_str(), (std::string(300, 'y') + "z").c_str()));
  EXPECT_FALSE(IsMatchAny(long_inclusion.c_str(), std::string(50, 'y').c_str()));
}

// Order matters here, unlike in IsMatchAny: "EUR*,!EURUSD" admits "EURUSD" because the first item
// already decides. Spaces are part of the pattern, so "EUR* " fails. Empty items are skipped, and
// a text that no item matches is refused.
TEST(StringUtilsMatch, LetsTheFirstMatchingPatternDecide) {
  struct Case {
    const char* text;
    const char* patterns;
    bool match;
  };
  const Case cases[] = {
      {"EURUSD", "!EURUSD,EUR*", false}, {"EURUSD", "EUR*,!EURUSD", true}, {"EURUSD", "EUR* ", false},
      {"EURUSD", " EURUSD", false},      {"EURUSD", ",,EURUSD", true},     {"EURUSD", "GBP*", false},
      {"EURJPY", "!EURUSD,EUR*", true},  {"EURUSD", "", false},            {"EURUSD", "!GBP*", false},
      {"EURUSD", "*,", true},            {"EURUSD", ",", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::Match(c.text, c.patterns), c.match) << c.text << " ~ " << c.patterns;
  }
  EXPECT_FALSE(StringUtils::Match("EURUSD", nullptr));
}

// An empty text is refused before the patterns count, although IsMatch accepts it for "*".
TEST(StringUtilsMatch, RefusesAnEmptyText) {
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(StringUtils::Match("", "*"));
  EXPECT_FALSE(StringUtils::Match(nullptr, "*"));
  EXPECT_EQ(capture->Count("checks failed ['!str || !*str']"), 2u);
}

TEST(StringUtilsMatch, FailsOnAPatternLongerThanTheLimit) {
  testing::ScopedLogCapture capture;
  const std::string text(5000, 'x');
  // Exactly kMaxPatternLength characters long, the longest pattern still accepted.
  const std::string longest = std::string(StringUtils::kMaxPatternLength - 1, '?') + "*";
  EXPECT_TRUE(StringUtils::Match(text.c_str(), longest.c_str()));
  EXPECT_TRUE(capture->Texts().empty());

  // The added "*" would match the text by itself, so the false result shows that an overlong item
  // fails the whole call instead of being skipped.
  const std::string too_long = "?" + longest + ",*";
  EXPECT_FALSE(StringUtils::Match(text.c_str(), too_long.c_str()));
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "pattern has too many characters");
  EXPECT_EQ(lines[0].severity, log::Severity::kError);
  EXPECT_FALSE(lines[0].verbose);
}

// A delimiter ends a piece, so a trailing one adds no empty piece: "a," gives one piece and "a,,"
// gives "a" and an empty one.
TEST(StringUtilsSplit, AppendsThePiecesBetweenDelimiters) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}}, {"a,", {"a"}},       {",", {""}},          {",a", {"", "a"}},
      {"abc", {"abc"}},         {"a,,", {"a", ""}},  {"a,b,c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    // The entry already present shows that Split appends and does not clear the list.
    std::vector<std::string> list = {"kept"};
    EXPECT_TRUE(StringUtils::Split(c.text, list, ','));
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(list, expected) << c.text;
  }
}

TEST(StringUtilsSplit, RefusesAnEmptyText) {
  std::vector<std::string> list = {"kept"};
  EXPECT_FALSE(StringUtils::Split("", list, ','));
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
}

// The search goes on after the inserted text; otherwise replacing "a" by "aa" would never end.
// Matches are taken from the left without overlap, so "aaa" with "aa" to "b" gives "ba". An empty
// search text changes nothing.
TEST(StringUtilsReplaceAll, ReplacesWithoutRescanningInsertedText) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* result;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"}, {"abc", "", "x", "abc"},       {"abcabc", "bc", "", "aa"},
      {"aaaa", "aa", "b", "bb"},    {"aaa", "aa", "b", "ba"},      {"x^^y^^", "^^", "\x01", "x\x01y\x01"},
      {"", "a", "b", ""},           {"abc", "abcd", "x", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringUtils::ReplaceAll(c.text, c.from, c.to), c.result) << c.text << ": " << c.from << " -> " << c.to;
  }
}

// Bytes above 0x7f must survive: where char is signed they are negative, and a bare comparison
// with the space would strip the UTF-8 letter. The last case passes its length because its zero
// bytes belong to the text.
TEST(StringUtilsTrim, RemovesSpacesTabsAndControlCharactersAtBothEnds) {
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"}, {"\x01x\x7f", "x"}, {"", ""},           {" \t ", ""},
      {"x", "x"},              {"\xc3\xa9", "\xc3\xa9"}, {std::string("\0a\0", 3), "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::Trim(c.text), c.result) << c.text;
}

TEST(ConvertUIntToStr, PadsToTheDigitCount) {
  struct Case {
    uint32_t value;
    int digits;
    const char* result;
  };
  const Case cases[] = {
      {7, 3, "007"}, {0, 1, "0"}, {4294967295u, 10, "4294967295"}, {5, 15, "000000000000005"}, {123, 3, "123"},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert::UIntToStr(c.value, c.digits), c.result) << c.value;
}

// A number wider than the count is refused, not cut or widened: 1234 does not fit 3 digits. Each
// refusal gives an empty string and exactly one log line.
TEST(ConvertUIntToStr, RefusesCountsThatDoNotFit) {
  struct Case {
    uint32_t value;
    int digits;
    const char* line;
  };
  const Case cases[] = {
      {1234, 3, "Sprintf() failed"},
      {5, 0, "Sprintf() failed"},
      {5, -3, "Sprintf() failed"},
      {5, 16, "checks failed ['digits <= 0 || digits >= static_cast<int>(sizeof(buffer))']"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the count of one from including earlier lines.
    testing::ScopedLogCapture capture;
    EXPECT_EQ(Convert::UIntToStr(c.value, c.digits), "") << c.digits;
    EXPECT_EQ(capture->Texts().size(), 1u) << c.digits;
    EXPECT_TRUE(capture->Contains(c.line)) << c.digits;
  }
}

TEST(ConvertUInt64ToStr, GivesTheDecimalText) {
  EXPECT_EQ(Convert::UInt64ToStr(0), "0");
  EXPECT_EQ(Convert::UInt64ToStr(42), "42");
  EXPECT_EQ(Convert::UInt64ToStr(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

// Leading white space and one plus sign are skipped, and reading stops at the first character that
// is not a digit, so "0x10" gives 0. Unlike a standard stream, which wraps "-1" to a large
// unsigned value, a minus sign is refused, even in "-0". One past the largest 64-bit value fails
// too.
TEST(FromString, ReadsADecimalLikeAStream) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"42", true, 42},
      {"  42", true, 42},
      {"\t\n\v\f\r7", true, 7},
      {"42abc", true, 42},
      {"007", true, 7},
      {"+5", true, 5},
      {"0x10", true, 0},
      {"1 2", true, 1},
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"", false, 0},
      {" ", false, 0},
      {"abc", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"+", false, 0},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects 99, so finding it afterwards proves that a failed read leaves the output
    // untouched.
    uint64_t value = 99;
    EXPECT_EQ(FromString(value, c.text), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 99u) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace oxel::string
