/*
 * Checks texts that give logins and groups a random number or a bool, from the parser of a single
 * value up to the cache of parsed tables. A text is split at '|' into entries and each entry at
 * ':' into value and target, where a quoted target lists logins and an unquoted one lists group
 * patterns. A table is parsed once, in its constructor, and then answers lookups; the cache keeps
 * a table per key and parses again when that key's text differs. Refused input shows up as a
 * missing value or 0 together with a log line, so a log capture has to exist before the table is
 * built.
 */
#include "oxel/gateway_config/parameter_value_config.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using Range = RandomParameterValueConfig::RandomParameterValueConverter::Range;
using RandomConfig = RandomParameterValueConfig::Config;
using BoolConfig = BoolParameterValueConfig::Config;

// Enough draws that missing one of ten equally likely values has practically no chance: each is
// missed with probability 0.9 to the power of 2000.
constexpr int kDraws = 2000;

// Every value a table draws for one login and group over many lookups.
std::set<uint32_t> Draws(const RandomConfig& config, uint64_t login, const char* group) {
  std::set<uint32_t> values;
  for (int i = 0; i < kDraws; ++i) {
    const std::optional<uint32_t> value = config.Find(login, group);
    // One failed lookup discards what was collected, so an empty set means "no answer". Callers
    // that read the first or last element assert that the set is not empty beforehand.
    if (!value) return {};
    values.insert(*value);
  }
  return values;
}

TEST(RandomParameterValueConverter, ReadsOnlyRangesWrittenAsDecimalFormattingWritesThem) {
  struct Case {
    const char* text;
    std::optional<Range> range;
  };
  // A range is accepted only in its canonical spelling, so leading zeros, signs and blanks are
  // refused. 4294967295 is the largest 32-bit value; 4294967296 is refused instead of wrapping to
  // 0.
  const Case cases[] = {
      {"10-20", Range{10, 20}},
      {"5-5", Range{5, 5}},
      {"0-0", Range{0, 0}},
      {"0-4294967295", Range{0, 4294967295u}},
      {"05-10", std::nullopt},
      {"5-010", std::nullopt},
      {"5 - 10", std::nullopt},
      {" 5-10", std::nullopt},
      {"5-10 ", std::nullopt},
      {"+5-10", std::nullopt},
      {"5-+10", std::nullopt},
      {"-5-10", std::nullopt},
      {"5--10", std::nullopt},
      {"5-10-15", std::nullopt},
      {"5-", std::nullopt},
      {"-10", std::nullopt},
      {"-", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {"a-b", std::nullopt},
      {"5-4294967296", std::nullopt},
      {"4294967296-4294967297", std::nullopt},
      {"5x-10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RandomParameterValueConfig::RandomParameterValueConverter::FromString(c.text), c.range) << c.text;
  }
}

TEST(RandomParameterValueConverter, TakesTheMaximumForBothEndsWhenItIsBelowTheMinimum) {
  testing::ScopedLogCapture log;
  // The ends are not swapped: 20-10 becomes 10-10, which yields 10 and never reaches 20.
  EXPECT_EQ(RandomParameterValueConfig::RandomParameterValueConverter::FromString("20-10"), (Range{10, 10}));
  EXPECT_EQ(log->Count("checks failed ['min_value > max_value']"), 1u);
}

TEST(BoolParameterValueConverter, ReadsExactlyTrueOrFalse) {
  struct Case {
    const char* text;
    std::optional<bool> value;
  };
  const Case cases[] = {{"true", true},   {"false", false},       {"True", std::nullopt}, {"1", std::nullopt},
                        {"", std::nullopt}, {"true ", std::nullopt}, {"falsey", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(BoolParameterValueConfig::BoolParameterValueConverter::FromString(c.text), c.value) << c.text;
  }
}

TEST(PseudoRandom, RepeatsItsSequenceForTheSameSeedAndStaysWithinFifteenBits) {
  SeedPseudoRandom(12345);
  std::vector<uint32_t> first;
  for (int i = 0; i < 100; ++i) first.push_back(NextPseudoRandom());
  // Seeding again on the same thread restarts the sequence, so the second hundred draws must equal
  // the first hundred one by one.
  SeedPseudoRandom(12345);
  for (int i = 0; i < 100; ++i) {
    const uint32_t value = NextPseudoRandom();
    EXPECT_EQ(value, first[i]);
    EXPECT_LE(value, kPseudoRandomMax);
  }
}

// Each thread steps its own sequence (no shared state on the lookup path); threads started from one
// seed must still not repeat each other's draws.
TEST(PseudoRandom, ThreadsStartedFromOneSeedDrawDifferentSequences) {
  // The seed is set before either thread starts, so both begin from it. Each vector is written by
  // one thread and read after the joins, which is why no lock is needed.
  SeedPseudoRandom(4242);
  std::vector<uint32_t> a;
  std::vector<uint32_t> b;
  std::thread first([&] {
    for (int i = 0; i < 32; ++i) a.push_back(NextPseudoRandom());
  });
  std::thread second([&] {
    for (int i = 0; i < 32; ++i) b.push_back(NextPseudoRandom());
  });
  first.join();
  second.join();
  EXPECT_NE(a, b);
}

TEST(RandomParameterValueTable, DrawsFromTheMinimumUpToButExcludingTheMaximumForAListedLogin) {
  SeedPseudoRandom(7);
  const RandomConfig config("10-20:'1001'");
  const std::set<uint32_t> values = Draws(config, 1001, "any");
  ASSERT_FALSE(values.empty());
  // The range is half open: 10-20 yields 10 to 19, ten distinct values, and 20 is never drawn.
  EXPECT_EQ(*values.begin(), 10u);
  EXPECT_EQ(*values.rbegin(), 19u);
  EXPECT_EQ(values.size(), 10u);
  EXPECT_EQ(config.Find(1002, "any"), std::nullopt);
}

TEST(RandomParameterValueTable, GivesTheOnlyValueOfAnEmptyOrReversedRange) {
  testing::ScopedLogCapture log;
  struct Case {
    const char* text;
    uint32_t value;
  };
  // Taken as half open, 5-5 would hold no value at all, yet it must yield its minimum. 20-10 is
  // first reduced to 10-10 and so yields 10.
  const Case cases[] = {{"5-5:'1'", 5}, {"20-10:'1'", 10}, {"0-0:'1'", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Draws(RandomConfig(c.text), 1, "g"), std::set<uint32_t>{c.value}) << c.text;
  }
  // Only the reversed range logs, and its 2000 lookups add no further lines because the check runs
  // while the text is parsed.
  EXPECT_EQ(log->Count("checks failed ['min_value > max_value']"), 1u);
}

TEST(RandomParameterValueTable, ReachesTheWholeOfARangeWiderThanOneFifteenBitDraw) {
  SeedPseudoRandom(99);
  const RandomConfig config("1000-101000:'1'");
  const std::set<uint32_t> values = Draws(config, 1, "g");
  ASSERT_FALSE(values.empty());
  EXPECT_GE(*values.begin(), 1000u);
  EXPECT_LT(*values.rbegin(), 101000u);
  // The minimum plus a single fifteen-bit draw ends at 1000 + kPseudoRandomMax. A larger value
  // shows that the range's full width of 100000 is used.
  EXPECT_GT(*values.rbegin(), 1000u + kPseudoRandomMax);
}

TEST(RandomParameterValueTable, SkipsBadValuePartsAndKeepsTheOtherEntries) {
  testing::ScopedLogCapture log;
  const RandomConfig config("05-10:'1'|5 - 10:'2'|1-1:'3'");
  EXPECT_EQ(config.Find(1, "g"), std::nullopt);
  EXPECT_EQ(config.Find(2, "g"), std::nullopt);
  EXPECT_EQ(config.Find(3, "g"), 1u);
  EXPECT_TRUE(log->Contains("Invalid value '05-10'"));
  EXPECT_TRUE(log->Contains("Invalid value '5 - 10'"));
}

TEST(RandomParameterValueTable, SkipsEntriesThatDoNotSplitIntoValueAndTarget) {
  testing::ScopedLogCapture log;
  // An entry needs exactly one ':'. The first has none and the second has two, so both are dropped
  // whole, and login 3 gets no value from either.
  const RandomConfig config("1-1'1'|2-2:'2':'3'|3-3:'4'");
  EXPECT_EQ(config.Find(1, "g"), std::nullopt);
  EXPECT_EQ(config.Find(2, "g"), std::nullopt);
  EXPECT_EQ(config.Find(3, "g"), std::nullopt);
  EXPECT_EQ(config.Find(4, "g"), 3u);
  EXPECT_TRUE(log->Contains("Invalid value '1-1'1''"));
  EXPECT_TRUE(log->Contains("Invalid value '2-2:'2':'3''"));
}

TEST(RandomParameterValueTable, RefusesAWholeLoginListAtItsFirstBadToken) {
  struct Case {
    const char* text;
    const char* target;
  };
  // Most lists start with the valid login 1001, which must be lost together with the bad token
  // after it. The bad tokens include a blank after the comma, login 0, a missing quote, a leading
  // zero, a sign, and 18446744073709551616, one above the largest 64-bit value.
  const Case cases[] = {
      {"1-1:'1001', '1002'", "'1001', '1002'"},
      {"1-1:'1001','0'", "'1001','0'"},
      {"1-1:'1001',''", "'1001',''"},
      {"1-1:'1001','1", "'1001','1"},
      {"1-1:'1001',1002'", "'1001',1002'"},
      {"1-1:'1001','01002'", "'1001','01002'"},
      {"1-1:'1001','+1002'", "'1001','+1002'"},
      {"1-1:'1001','1002 '", "'1001','1002 '"},
      {"1-1:'1001','18446744073709551616'", "'1001','18446744073709551616'"},
      {"1-1:'1001','abc'", "'1001','abc'"},
      {"1-1:'1001',", "'1001',"},
      {"1-1:'", "'"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a line logged by an earlier text from satisfying this
    // one.
    testing::ScopedLogCapture log;
    const RandomConfig config(c.text);
    EXPECT_EQ(config.Find(1001, "g"), std::nullopt) << c.text;
    EXPECT_EQ(config.Find(1002, "g"), std::nullopt) << c.text;
    EXPECT_TRUE(log->Contains(std::string("invalid login token: ") + c.target)) << c.text;
  }
}

TEST(RandomParameterValueTable, ReadsTheLargestLoginAndEveryLoginOfAList) {
  const RandomConfig config("7-7:'18446744073709551615','1','22'");
  EXPECT_EQ(config.Find(18446744073709551615ull, "g"), 7u);
  EXPECT_EQ(config.Find(1, "g"), 7u);
  EXPECT_EQ(config.Find(22, "g"), 7u);
}

TEST(RandomParameterValueTable, KeepsTheFirstValueOfALoginListedTwice) {
  testing::ScopedLogCapture log;
  const RandomConfig config("1-1:'7','8'|2-2:'9','7'");
  EXPECT_EQ(config.Find(7, "g"), 1u);
  EXPECT_EQ(config.Find(8, "g"), 1u);
  // A repeated login costs only itself: 7 keeps the value 1 from the first entry, while 9 from the
  // same second list is still stored. A malformed token, in contrast, drops its whole list.
  EXPECT_EQ(config.Find(9, "g"), 2u);
  EXPECT_EQ(log->Count("login '7' already exists"), 1u);
}

TEST(RandomParameterValueTable, AnswersAGroupFromTheFirstMatchingPatternListInTextOrder) {
  struct Case {
    const char* group;
    std::optional<uint32_t> value;
  };
  const RandomConfig config("1-1:demo*,test*|2-2:real*|3-3:de*");
  // "demo-a" matches both demo* and de* and takes 1 from the earlier entry; "dev" fails demo* and
  // falls through to de*. "test" shows that '*' also matches nothing.
  const Case cases[] = {{"demo-a", 1u}, {"test", 1u}, {"real-pro", 2u}, {"dev", 3u}, {"other", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(config.Find(1, c.group), c.value) << c.group;
  // A null group is a legal argument and matches no pattern.
  EXPECT_EQ(config.Find(1, nullptr), std::nullopt);
}

TEST(RandomParameterValueTable, PrefersTheLoginListToAnyGroupPattern) {
  // The pattern comes first in the text and matches every group, yet login 5 gets 2: text order
  // decides among patterns, not between patterns and logins.
  const RandomConfig config("1-1:*|2-2:'5'");
  EXPECT_EQ(config.Find(5, "real"), 2u);
  EXPECT_EQ(config.Find(6, "real"), 1u);
}

TEST(RandomParameterValueTable, KeepsTheFirstValueOfAGroupPatternListWrittenTwice) {
  testing::ScopedLogCapture log;
  const RandomConfig config("1-1:real*|2-2:real*");
  EXPECT_EQ(config.Find(1, "real-pro"), 1u);
  // The lookup alone would give 1 even if both entries were stored, since the first match wins.
  // The log line is what shows that the second was refused.
  EXPECT_EQ(log->Count("group pattern 'real*' already exists"), 1u);
}

TEST(RandomParameterValueTable, SkipsEmptyAndOverlongEntries) {
  testing::ScopedLogCapture log;
  // The four characters before the stars push the entry past the limit of 65536.
  const std::string overlong = "1-1:" + std::string(64 * 1024, '*');
  const RandomConfig config("||" + overlong + "|2-2:'2'|");
  EXPECT_EQ(config.Find(1, "g"), std::nullopt);
  EXPECT_EQ(config.Find(2, "g"), 2u);
  // Splitting at '|' gives two empty entries in front and one after the last bar, three in all.
  EXPECT_EQ(log->Count("checks failed ['one_value.empty()']"), 3u);
  EXPECT_EQ(log->Count("checks failed ['one_value.size() > (64 * 1024)']"), 1u);
}

TEST(RandomParameterValueTable, IsEmptyForAnEmptyTextAndLogsNothing) {
  testing::ScopedLogCapture log;
  const RandomConfig config("");
  EXPECT_EQ(config.Find(1, "g"), std::nullopt);
  EXPECT_TRUE(log->Lines().empty());
}

TEST(RandomParameterValueTable, LogsUnderTheNameOfTheTableConstructor) {
  testing::ScopedLogCapture log;
  const RandomConfig config("x:'1'");
  // The size is asserted before the first line is read. A bad value logs one line, and that line
  // must carry the constructor's name as spelled here.
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_NE(log->Lines()[0].text.find(", oxel::metatrader::GenericParameterValueConfig<ValueConverter>::Config::Config]"), std::string::npos)
      << log->Lines()[0].text;
}

TEST(BoolParameterValueTable, AnswersPerLoginAndPerGroup) {
  testing::ScopedLogCapture log;
  // Login 1 in group "real" matches two entries and gets true from its login list. The entry with
  // "yes" is dropped, so demo groups have no answer rather than false.
  const BoolConfig config("true:'1','2'|false:real*|yes:demo*");
  EXPECT_EQ(config.Find(1, "real"), true);
  EXPECT_EQ(config.Find(3, "real-pro"), false);
  EXPECT_EQ(config.Find(3, "demo"), std::nullopt);
  EXPECT_TRUE(log->Contains("Invalid value 'yes'"));
}

TEST(ParameterValueTableCache, RebuildsAKeysTableWhenItsTextChanges) {
  BoolParameterValueConfig cache;
  EXPECT_EQ(cache.GetOrAddValue(1, "g", "EURUSD", "true:'1'"), true);
  EXPECT_EQ(cache.GetOrAddValue(1, "g", "EURUSD", "false:'1'"), false);
  // The missing answer must come from the new table, which lists only login 2; the value false
  // from the previous text may not survive. The size stays at 1 because a changed text replaces
  // its key's table.
  EXPECT_EQ(cache.GetOrAddValue(1, "g", "EURUSD", "false:'2'"), std::nullopt);
  EXPECT_EQ(cache.GetSize(), 1u);
}

TEST(ParameterValueTableCache, KeepsOneTablePerKey) {
  BoolParameterValueConfig cache;
  EXPECT_EQ(cache.GetOrAddValue(1, "g", "", "true:*"), true);
  EXPECT_EQ(cache.GetOrAddValue(1, "g", "EURUSD", "false:*"), false);
  // Going back to the first key after using the second must still give true, so the keys do not
  // overwrite each other.
  EXPECT_EQ(cache.GetOrAddValue(1, "g", "", "true:*"), true);
  EXPECT_EQ(cache.GetSize(), 2u);
}

TEST(ParameterValueTableCache, ParsesAnUnchangedTextOnlyOnce) {
  testing::ScopedLogCapture log;
  BoolParameterValueConfig cache;
  // The bad entry serves as a parse counter, because it logs once each time the text is parsed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.GetOrAddValue(1, "g", "k", "bad:*|true:'1'"), true);
  EXPECT_EQ(log->Count("Invalid value 'bad'"), 1u);
}

TEST(ParameterValueTableCache, HoldsNoMoreTablesThanItsBoundAndStillAnswersEveryKey) {
  BoolParameterValueConfig cache(3);
  // Ten keys share room for three tables, so later rounds ask for keys already evicted, and these
  // must be parsed again with the same answer.
  for (int round = 0; round < 3; ++round) {
    for (int key = 0; key < 10; ++key) {
      // Key 0 gives "false:'1'" and is asked for login 1; key 1 gives "true:'2'" and is asked for
      // login 2. A table served for the wrong key would not list the login.
      const std::string text = (key % 2 ? "true:'" : "false:'") + std::to_string(key + 1) + "'";
      EXPECT_EQ(cache.GetOrAddValue(key + 1, "g", std::to_string(key), text), key % 2 == 1) << key;
      EXPECT_LE(cache.GetSize(), 3u);
    }
  }
}

TEST(RandomParameterValueConfig, DrawsFromTheTextOfAStringValue) {
  RandomParameterValueConfig config;
  EXPECT_EQ(config.GetRandomValue(1, "g", "", ecn::ParameterValue("5-5:'1'")), 5u);
  // A login without an entry gets 0, so callers cannot tell a miss from a drawn 0.
  EXPECT_EQ(config.GetRandomValue(2, "g", "", ecn::ParameterValue("5-5:'1'")), 0u);
  EXPECT_EQ(config.GetRandomValue(2, "g", "", ecn::ParameterValue("")), 0u);
}

TEST(RandomParameterValueConfig, TakesAChangedTextOnTheNextLookup) {
  RandomParameterValueConfig config;
  EXPECT_EQ(config.GetRandomValue(1, "g", "EURUSD", ecn::ParameterValue("5-5:'1'")), 5u);
  // The new text answers through a group target without a wildcard, which matches the group "g"
  // exactly.
  EXPECT_EQ(config.GetRandomValue(1, "g", "EURUSD", ecn::ParameterValue("9-9:g")), 9u);
}

TEST(RandomParameterValueConfig, RefusesAValueThatIsNotAText) {
  const ecn::ParameterValue values[] = {ecn::ParameterValue(int64_t{5}), ecn::ParameterValue(true),
                                        ecn::ParameterValue(1.5), ecn::ParameterValue()};
  for (const auto& value : values) {
    testing::ScopedLogCapture log;
    RandomParameterValueConfig config;
    EXPECT_EQ(config.GetRandomValue(1, "g", "", value), 0u);
    EXPECT_EQ(log->Count("checks failed ['!parameter_value.IsString()']"), 1u);
    // The type is checked before anything is stored, so a refused value leaves no table behind.
    EXPECT_EQ(config.GetSize(), 0u);
  }
}

// Readers under the front's shared lock insert, replace and evict tables at the same time.
TEST(RandomParameterValueConfig, ServesConcurrentReadersThatChangeTheCache) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::shared_mutex front_lock;
  // Nine keys, one shared and one per thread, compete for four tables, which forces evictions
  // throughout the run.
  RandomParameterValueConfig config(4);
  std::barrier start(kThreads);
  // Each thread counts in its own element and the totals are read after the joins, so plain ints
  // are enough. The expectations also stay on the main thread.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const ecn::ParameterValue low("10-20:'1'|10-20:g*");
      const ecn::ParameterValue high("100-200:'1'|100-200:g*");
      const std::string own_key = "SYM" + std::to_string(t);
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Shared holders do not exclude each other, so this lock gives the cache no protection;
        // the cache has to guard its own tables.
        std::shared_lock lock(front_lock);
        // In the same round, neighbouring threads carry different texts, so the shared key's table
        // is replaced again and again while others read it.
        const ecn::ParameterValue& value = (round + t) % 2 ? low : high;
        for (const std::string& key : {std::string("shared"), own_key}) {
          // The login alternates between 1, which is listed, and 2, which is answered by the
          // pattern g*. Both ways of lookup run under contention.
          const uint32_t delay = config.GetRandomValue(1 + round % 2, "group", key, value);
          // The two ranges do not overlap and neither contains 0, so a failed lookup counts as bad
          // too.
          if (!((delay >= 10 && delay < 20) || (delay >= 100 && delay < 200))) ++bad[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
  EXPECT_LE(config.GetSize(), 4u);
}

// Threads that ask for a new key together still parse its text once.
TEST(RandomParameterValueConfig, ParsesANewTextOnceWhenManyReadersAskForItTogether) {
  constexpr int kThreads = 8;
  testing::ScopedLogCapture log;
  for (int round = 0; round < 20; ++round) {
    // A new cache in each round makes the key unknown again, so every round repeats the race for
    // the first parse.
    RandomParameterValueConfig config;
    const ecn::ParameterValue value("bad:'1'|5-5:'1'");
    std::barrier start(kThreads);
    std::vector<uint32_t> delays(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        delays[t] = config.GetRandomValue(1, "g", "EURUSD", value);
      });
    }
    for (auto& thread : threads) thread.join();
    for (const uint32_t delay : delays) EXPECT_EQ(delay, 5u);
    // The capture outlives the rounds, so the count grows by one per round; a second parse in any
    // round would push it past round + 1.
    EXPECT_EQ(log->Count("Invalid value 'bad'"), static_cast<size_t>(round + 1)) << round;
  }
}

}  // namespace
}  // namespace oxel::metatrader
