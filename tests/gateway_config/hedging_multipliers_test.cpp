/*
 * Checks how hedging multipliers are chosen for trading groups, from group pattern matching up to
 * lookups through a book manager. RulesTest opens a configuration on a temporary file;
 * GroupRulesTest puts two rules in it and builds a collection, whose groups take their rules from
 * the configuration when they are added. Later tests change the configuration and the collection
 * by separate calls, so the order of those calls matters. Refusals are checked through both return
 * values and captured log text, which ties these tests to the exact wording of the messages. The
 * last test runs the whole chain on a copy of the fixture file.
 */
#include "oxel/gateway_config/hedging_multipliers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "configuration_test_support.h"
#include "oxel/gateway_config/book_manager.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::metatrader {
namespace {

using test_support::kEurUsd;
using test_support::kFixture;
using test_support::OpenConfiguration;
using testing::WriteFile;

using ecn::Symbol;

const Symbol kGbpUsd("GBPUSD");

// A configuration on a file of its own holding `document`.
class RulesTest : public ::testing::Test {
 protected:
  // Overwrites the file before opening it, so a second call in one test starts from the new
  // document and not from what the previous configuration left. The validity check is an EXPECT
  // because gtest's ASSERT macros need a function that returns void.
  std::shared_ptr<Configuration> OpenWith(const std::string& document) {
    WriteFile(path_, document);
    auto config = OpenConfiguration(path_);
    EXPECT_TRUE(config->IsValid());
    return config;
  }

  testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_.File("gateway.json");
};

// A minus match wins wherever it stands in the list: both "+*,-demo*" and "-demo*,+*" refuse
// demo1. An item without a sign grants nothing, so "real*" does not cover real1.
TEST(HedgingGroupPatterns, CoverAGroupWhenAPlusItemMatchesAndNoMinusItemDoes) {
  struct Case {
    const char* groups;
    const char* group;
    bool supported;
  };
  // Items are not trimmed: in "+real*, +demo*" the second item starts with a space, so demo1 is
  // not covered. An empty item or a lone "+" is passed over and the items after it still count. A
  // backslash in a pattern is a plain character, not an escape: the pattern +real\* covers
  // real\vip.
  const Case cases[] = {
      {"+real*", "real1", true},
      {"+real*", "demo1", false},
      {"+*,-demo*", "demo1", false},
      {"+*,-demo*", "real1", true},
      {"-demo*,+*", "demo1", false},
      {"-demo*,+*", "real1", true},
      {" +real*", "real1", false},
      {"+real*, +demo*", "demo1", false},
      {"+real*,,+demo*", "demo1", true},
      {"+,+real?", "real1", true},
      {"real*", "real1", false},
      {"+real\\*", "real\\vip", true},
      {"+real*,-real\\vip", "real\\vip", false},
  };
  testing::ScopedLogCapture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(HedgingMultiplierConfigCollection::IsGroupSupported(c.group, c.groups), c.supported)
        << c.groups << " ~ " << c.group;
  }
  EXPECT_TRUE(capture->Contains("invalid pattern: ' +real*' [should start with '+' or '-']"));
  EXPECT_TRUE(capture->Contains("checks failed ['pattern.size() <= 1']"));
  EXPECT_FALSE(HedgingMultiplierConfigCollection::IsGroupSupported("", "+*"));
  EXPECT_TRUE(capture->Contains("checks failed ['!group || !*group']"));
  EXPECT_FALSE(HedgingMultiplierConfigCollection::IsGroupSupported("real", ""));
  EXPECT_TRUE(capture->Contains("checks failed ['groups.empty()']"));
}

// A collection whose group "real1" holds EURUSD [100, 200] x10 and all symbols [1, 1000] x5, and
// whose group "demo1" holds nothing.
class GroupRulesTest : public RulesTest {
 protected:
  void SetUp() override { Build(); }
  // The rules go into the configuration before AddGroup, since a group picks up its matching rules
  // at that moment. Calling this again replaces both objects, which gives a test a fresh state
  // halfway through.
  void Build() {
    config_ = OpenWith("{}");
    ASSERT_TRUE(config_->AddHedgingMultiplierConfig("EURUSD", 0, 0, 100, 200, "+real*", 10));
    ASSERT_TRUE(config_->AddHedgingMultiplierConfig("", 0, 0, 1, 1000, "+real*", 5));
    rules_ = std::make_unique<HedgingMultiplierConfigCollection>(config_);
    ASSERT_TRUE(rules_->AddGroup("real1"));
    ASSERT_TRUE(rules_->AddGroup("demo1"));
  }

  std::shared_ptr<Configuration> config_;
  std::unique_ptr<HedgingMultiplierConfigCollection> rules_;
};

// The lookup tries the symbol's own rules first and falls back to the all-symbols rules when none
// of them contains the volume. Both ends of an interval are inclusive: EURUSD at 200 gives 10, at
// 201 it falls back to 5, and at 1001 neither rule answers.
TEST_F(GroupRulesTest, ASymbolRuleGoesBeforeTheAllSymbolsRule) {
  struct Case {
    const char* group;
    Symbol symbol;
    uint64_t volume;
    std::optional<int32_t> multiplier;
  };
  const Case cases[] = {
      {"real1", kEurUsd, 150, 10},
      {"real1", kEurUsd, 100, 10},
      {"real1", kEurUsd, 200, 10},
      {"real1", kEurUsd, 99, 5},
      {"real1", kEurUsd, 201, 5},
      {"real1", kGbpUsd, 150, 5},
      {"real1", kEurUsd, 1001, std::nullopt},
      {"demo1", kEurUsd, 150, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules_->GetHedgingMultiplier(c.group, c.symbol, c.volume), c.multiplier)
        << c.group << " " << c.symbol.GetName() << " " << c.volume;
  }
  testing::ScopedLogCapture capture;
  // Zero volume, an unknown group and an empty group name give the same empty result as a volume
  // without a rule; the log is what tells them apart.
  EXPECT_EQ(rules_->GetHedgingMultiplier("real1", kEurUsd, 0), std::nullopt);
  EXPECT_TRUE(capture->Contains("checks failed ['!volume_ext']"));
  EXPECT_EQ(rules_->GetHedgingMultiplier("other", kEurUsd, 150), std::nullopt);
  EXPECT_TRUE(capture->Contains("group 'other' is not found"));
  EXPECT_EQ(rules_->GetHedgingMultiplier("", kEurUsd, 150), std::nullopt);
  EXPECT_TRUE(capture->Contains("checks failed ['group.empty()']"));
}

// Overlap is judged per symbol, with the all-symbols rules as a set of their own. GBPUSD 100-200
// is therefore taken although all symbols hold 1-1000.
TEST_F(GroupRulesTest, ARuleIsRefusedOnlyWhereItOverlapsARuleOfItsSymbol) {
  struct Case {
    const char* symbol;
    uint64_t min, max;
    bool taken;
  };
  // A shared end point is already an overlap: EURUSD 0-100 meets 100-200 at 100 and is refused,
  // while 0-99 is taken. Likewise 0-1 for all symbols meets 1-1000 at 1.
  const Case cases[] = {
      {"EURUSD", 0, 99, true},     {"EURUSD", 201, 300, true}, {"EURUSD", 0, 100, false},  {"EURUSD", 200, 300, false},
      {"EURUSD", 150, 160, false}, {"EURUSD", 50, 250, false}, {"GBPUSD", 100, 200, true}, {"", 1001, 2000, true},
      {"", 1000, 2000, false},     {"", 0, 1, false},
  };
  for (const auto& c : cases) {
    // Rebuilds the rules so that an interval taken by one case cannot block the next.
    Build();
    testing::ScopedLogCapture capture;
    const ecn::HedgingMultiplierConfigKey key{Symbol(c.symbol), 77, c.min, c.max};
    EXPECT_EQ(rules_->AddConfig(key, "+real*"), c.taken) << c.symbol << " " << c.min << "-" << c.max;
    // The upper end lies inside the new interval, so 77 comes back exactly when the rule was
    // taken. A refused rule leaves the earlier answer: for 50-250, volume 250 still gives 5.
    EXPECT_EQ(rules_->GetHedgingMultiplier("real1", Symbol(c.symbol), c.max) == 77, c.taken)
        << c.symbol << " " << c.min << "-" << c.max;
    EXPECT_EQ(capture->Contains("overlapping interval"), !c.taken);
  }
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(rules_->AddConfig({kEurUsd, 1, 300, 299}, "+real*"));
  EXPECT_TRUE(capture->Contains("checks failed ['key.min_volume_ext > key.max_volume_ext']"));
}

// AddConfig returns false as soon as one covered group refuses, yet the groups without a conflict
// keep the new rule. False therefore does not mean that nothing changed.
TEST_F(GroupRulesTest, AConflictInOneGroupLeavesTheOtherGroupsTheRule) {
  ASSERT_TRUE(rules_->AddGroup("real2"));
  ASSERT_TRUE(rules_->AddGroup("demo2"));
  testing::ScopedLogCapture capture;
  // Covers real1, real2 (which hold EURUSD [100, 200]), demo1 and demo2 (which hold nothing).
  EXPECT_FALSE(rules_->AddConfig({kEurUsd, 40, 150, 300}, "+real*,+demo*"));
  // Two groups refuse the rule, but the message appears once.
  EXPECT_EQ(capture->Count("overlapping interval 150 - 300 for EURUSD"), 1u);
  for (const char* group : {"real1", "real2"}) {
    EXPECT_EQ(rules_->GetHedgingMultiplier(group, kEurUsd, 160), 10) << group << " keeps its rule";
    EXPECT_EQ(rules_->GetHedgingMultiplier(group, kEurUsd, 250), 5) << group;
  }
  for (const char* group : {"demo1", "demo2"}) {
    EXPECT_EQ(rules_->GetHedgingMultiplier(group, kEurUsd, 160), 40) << group << " takes the new rule";
  }
}

// Removal identifies a rule by symbol, interval and pattern text. The multiplier in the key plays
// no part: the keys here carry 0 while the rules hold 20 and 10.
TEST_F(GroupRulesTest, RemovingARuleTakesOutOnlyThatRule) {
  // A second rule for the same interval, but for real* and demo*: demo1 takes it, real1 keeps its own.
  ASSERT_TRUE(config_->AddHedgingMultiplierConfig("EURUSD", 0, 0, 100, 200, "+real*,+demo*", 20));
  EXPECT_FALSE(rules_->AddConfig({kEurUsd, 20, 100, 200}, "+real*,+demo*"));
  ASSERT_EQ(rules_->GetHedgingMultiplier("demo1", kEurUsd, 150), 20);

  // As in the gateway, the configuration drops a rule before the book managers hear of it.
  ASSERT_TRUE(config_->RemoveHedgingMultiplierConfig("EURUSD", 0, 0, 100, 200, "+real*,+demo*"));
  testing::ScopedLogCapture capture;
  // The pattern also covers real1, whose rule for this interval came from "+real*". That rule
  // stays and the mismatch is logged, without turning the result to false.
  EXPECT_TRUE(rules_->RemoveConfig({kEurUsd, 0, 100, 200}, "+real*,+demo*"));
  EXPECT_EQ(rules_->GetHedgingMultiplier("demo1", kEurUsd, 150), std::nullopt);
  EXPECT_EQ(rules_->GetHedgingMultiplier("real1", kEurUsd, 150), 10) << "the other rule of that interval stays";
  EXPECT_TRUE(capture->Contains("cannot remove hedging multiplier configuration"));

  // Without this the message from the previous removal would satisfy the check below.
  capture->Clear();
  EXPECT_TRUE(rules_->RemoveConfig({kEurUsd, 0, 100, 199}, "+real*")) << "another interval: logged, still true";
  EXPECT_EQ(rules_->GetHedgingMultiplier("real1", kEurUsd, 150), 10);
  EXPECT_TRUE(capture->Contains("cannot remove hedging multiplier configuration"));
  ASSERT_TRUE(config_->RemoveHedgingMultiplierConfig("EURUSD", 0, 0, 100, 200, "+real*"));
  EXPECT_TRUE(rules_->RemoveConfig({kEurUsd, 0, 100, 200}, "+real*"));
  EXPECT_EQ(rules_->GetHedgingMultiplier("real1", kEurUsd, 150), 5) << "the all-symbols rule answers now";
}

// A rule that a group kept out because an earlier rule overlapped it applies once that rule is gone:
// the group's orders do not go without a configured multiplier until a restart.
TEST_F(GroupRulesTest, ARuleKeptOutByAnOverlapAppliesOnceTheOverlappingRuleIsRemoved) {
  // Other pattern texts that also cover real1: the configuration holds overlapping rules only then.
  ASSERT_TRUE(config_->AddHedgingMultiplierConfig("EURUSD", 0, 0, 150, 300, "+real1", 30));
  // 180-190 lies inside both 100-200 and 150-300. Removing the first rule is not enough to let
  // this one in, because the x30 rule then takes the place and blocks it.
  ASSERT_TRUE(config_->AddHedgingMultiplierConfig("EURUSD", 0, 0, 180, 190, "+real?", 40));
  EXPECT_FALSE(rules_->AddConfig({kEurUsd, 30, 150, 300}, "+real1"));
  EXPECT_FALSE(rules_->AddConfig({kEurUsd, 40, 180, 190}, "+real?"));
  ASSERT_EQ(rules_->GetHedgingMultiplier("real1", kEurUsd, 250), 5);

  ASSERT_TRUE(config_->RemoveHedgingMultiplierConfig("EURUSD", 0, 0, 100, 200, "+real*"));
  EXPECT_TRUE(rules_->RemoveConfig({kEurUsd, 10, 100, 200}, "+real*"));
  EXPECT_EQ(rules_->GetHedgingMultiplier("real1", kEurUsd, 250), 30) << "the first rule kept out is taken";
  EXPECT_EQ(rules_->GetHedgingMultiplier("real1", kEurUsd, 185), 30) << "it still keeps out the later one";
  EXPECT_EQ(rules_->GetHedgingMultiplier("real1", kEurUsd, 120), 5);
}

// Rules are considered in the order they were added to the configuration. For real3, 50-120
// collides with the earlier 100-200 and is dropped whole, so volume 60 falls to the all-symbols
// rule, while 0-40 touches neither and applies. demo3 matches just the 50-120 rule and gets 20.
TEST_F(GroupRulesTest, AGroupTakesTheFirstOfOverlappingRulesAndSaysSo) {
  ASSERT_TRUE(config_->AddHedgingMultiplierConfig("EURUSD", 0, 0, 50, 120, "+real*,+demo*", 20));
  ASSERT_TRUE(config_->AddHedgingMultiplierConfig("EURUSD", 0, 0, 0, 40, "+real*", 30));
  testing::ScopedLogCapture capture;
  ASSERT_TRUE(rules_->AddGroup("real3"));
  // Volumes are printed with eight decimals: a stored 50 reads 0.00000050.
  EXPECT_TRUE(
      capture->Contains("Multiple A/B-Book rules for group 'real3' for EURUSD: applying hedging multiplier 20 "
                        "(min volume: 0.00000050, max volume: 0.00000120, group pattern: '+real*,+demo*')"));
  EXPECT_EQ(rules_->GetHedgingMultiplier("real3", kEurUsd, 110), 10) << "added first, so it applies";
  EXPECT_EQ(rules_->GetHedgingMultiplier("real3", kEurUsd, 60), 5) << "the later overlapping rule is left out";
  EXPECT_EQ(rules_->GetHedgingMultiplier("real3", kEurUsd, 40), 30) << "a later rule that overlaps nothing applies";
  ASSERT_TRUE(rules_->AddGroup("demo3"));
  EXPECT_EQ(rules_->GetHedgingMultiplier("demo3", kEurUsd, 60), 20);

  EXPECT_TRUE(rules_->AddGroup("real3")) << "a known group stays as it is";
  EXPECT_TRUE(rules_->RemoveGroup("real3"));
  EXPECT_FALSE(rules_->RemoveGroup("real3"));
  EXPECT_TRUE(capture->Contains("group 'real3' is not found"));
  EXPECT_FALSE(rules_->AddGroup(""));
  EXPECT_TRUE(capture->Contains("checks failed ['group_name.empty()']"));
}

// Construction and AddGroup together log the failed check twice.
TEST(HedgingMultiplierConfigCollection, WithoutAConfigurationRefusesEveryGroup) {
  testing::ScopedLogCapture capture;
  HedgingMultiplierConfigCollection rules(nullptr);
  EXPECT_FALSE(rules.AddGroup("real1"));
  EXPECT_EQ(capture->Count("checks failed ['!configuration_']"), 2u);
}

// A second AddOrUpdate for a colour replaces its value, and negative multipliers are accepted. A
// colour without an entry gives an empty result, not zero.
TEST(HedgingMultiplierByColour, KeepsOneMultiplierPerColour) {
  HedgingMultiplierByColour colours;
  EXPECT_TRUE(colours.AddOrUpdate(0, 3));
  EXPECT_TRUE(colours.AddOrUpdate(0, -4));
  EXPECT_EQ(colours.Get(0), -4);
  EXPECT_EQ(colours.Get(1), std::nullopt);
  testing::ScopedLogCapture capture;
  EXPECT_TRUE(colours.Remove(0));
  EXPECT_FALSE(colours.Remove(0));
  EXPECT_TRUE(capture->Contains("color 0 is not found"));
}

TEST(BookManagerFromConfiguration, AnswersTheFixturesRules) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  // Works on a copy, so changes made through the manager cannot reach the shared fixture.
  std::filesystem::copy_file(kFixture, path);
  auto config = OpenConfiguration(path);
  ASSERT_TRUE(config->IsValid());
  BookManager manager({"demo1", "real1", "real\\vip"}, config);
  struct Case {
    uint64_t login;
    uint32_t colour;
    const char* group;
    uint64_t volume;
    std::optional<int32_t> multiplier;
  };
  // The answers show the precedence. With colour 255, login 1001 gets 75 and login 7 gets 50, so a
  // login's multiplier goes before the colour's. Login 7 gets -20 for colour 16 but 30 for colour
  // 0, where the group's volume rules decide; these end at 2'000'000 for demo1.
  const Case cases[] = {
      {1001, 255, "demo1", 1'500'000, 75},
      {1002, 0, "demo1", 1'500'000, -1},
      {7, 255, "demo1", 1'500'000, 50},
      {7, 16, "demo1", 1'500'000, -20},
      {7, 0, "demo1", 1'500'000, 30},
      {7, 0, "demo1", 2'000'001, std::nullopt},
      {7, 0, "real1", 50, 60},
      {7, 0, "real\\vip", 50, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager.GetHedgingMultiplier(c.login, c.colour, kEurUsd, c.volume, c.group), c.multiplier)
        << c.login << " " << c.colour << " " << c.group << " " << c.volume;
  }
  // The first pair of volumes is in a coarser unit than lookups use: 3 to 4 covers 3'500'000. The
  // second pair, used by the configuration calls above, stays zero here.
  ASSERT_TRUE(manager.Add(kEurUsd, 3, 4, 0, 0, "+real*", 45));
  EXPECT_EQ(manager.GetHedgingMultiplier(7, 0, kEurUsd, 3'500'000, "real1"), 45);
  ASSERT_TRUE(manager.Delete(kEurUsd, 3, 4, 0, 0, "+real*"));
  EXPECT_EQ(manager.GetHedgingMultiplier(7, 0, kEurUsd, 3'500'000, "real1"), std::nullopt);

  testing::ScopedLogCapture capture;
  BookManager without_configuration({"demo1"}, nullptr);
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration']"));
  EXPECT_EQ(without_configuration.GetHedgingMultiplier(1001, 255, kEurUsd, 1, "demo1"), std::nullopt);
}

}  // namespace
}  // namespace oxel::metatrader
