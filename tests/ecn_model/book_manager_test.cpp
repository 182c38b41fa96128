/*
 * Checks how a hedging multiplier is chosen for an order: the login's own value first, then the
 * colour table, then the group rules, with no value when none of them answers. Two fakes stand
 * behind the manager and are shared with the tests, which preset their answers and read back what
 * the manager handed over. Separate table tests cover how a rule's key is built from two kinds of
 * volume and when two keys overlap. Log lines are captured to tell which check refused a call.
 */
#include "oxel/ecn_model/book_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::ecn {
namespace {

// A colour table over a plain map.
class FakeColours final : public IHedgingMultiplierByColour {
 public:
  // Accepts whatever it is given, so a false seen by a test comes from the manager's own checks.
  bool AddOrUpdate(uint32_t colour, int32_t multiplier) override {
    multipliers[colour] = multiplier;
    return true;
  }
  // An absent colour gives nullopt, which is not the same as a stored 0: the first lets the lookup
  // go on to the group rules, the second would be an answer.
  std::optional<int32_t> Get(uint32_t colour) const override {
    const auto iter = multipliers.find(colour);
    return iter == multipliers.end() ? std::nullopt : std::optional<int32_t>(iter->second);
  }
  bool Remove(uint32_t colour) override { return multipliers.erase(colour) > 0; }

  std::map<uint32_t, int32_t> multipliers;
};

// A group-rule table that answers one fixed multiplier and records what it was handed.
class FakeRules final : public IHedgingMultiplierConfigCollection {
 public:
  bool AddGroup(const std::string& group_name) override {
    groups_added.push_back(group_name);
    return true;
  }
  bool RemoveGroup(const std::string&) override { return false; }
  bool AddConfig(const HedgingMultiplierConfigKey& key, const std::string& groups) override {
    added.emplace_back(key, groups);
    return true;
  }
  bool RemoveConfig(const HedgingMultiplierConfigKey& key, const std::string& groups) override {
    removed.emplace_back(key, groups);
    return true;
  }
  // Keeps the arguments of the latest call only. The group is copied into a string, because the
  // view may not outlive the call.
  std::optional<int32_t> GetHedgingMultiplier(std::string_view group, const Symbol& symbol,
                                              uint64_t volume_ext) const override {
    asked = {std::string(group), symbol, volume_ext};
    return answer;
  }

  // Empty until a test sets it, which stands for no rule matching.
  std::optional<int32_t> answer;
  // Mutable because the lookup that records into it is const.
  mutable std::tuple<std::string, Symbol, uint64_t> asked;
  std::vector<std::string> groups_added;
  std::vector<std::pair<HedgingMultiplierConfigKey, std::string>> added;
  std::vector<std::pair<HedgingMultiplierConfigKey, std::string>> removed;
};

// Builds the expected key directly, without the checks of MakeHedgingMultiplierConfigKey, so it
// can hold any interval.
HedgingMultiplierConfigKey Key(const char* symbol, int32_t multiplier, uint64_t min, uint64_t max) {
  return {Symbol(symbol), multiplier, min, max};
}

TEST(HedgingMultiplierConfigKey, IsBuiltFromExtendedOrLegacyVolumes) {
  struct Case {
    const char* what;
    uint64_t min_volume, max_volume, min_volume_ext, max_volume_ext;
    // The resulting interval in extended volumes; nullopt when the key must be refused, and then
    // the line below is the log text expected.
    std::optional<std::pair<uint64_t, uint64_t>> interval;
    const char* line;
  };
  // An extended maximum other than 0 selects the extended pair; otherwise the legacy pair is used
  // and the extended minimum is ignored. In the second case 7 is dropped and 2 to 5 become
  // 2'000'000 to 5'000'000. The last case is refused with the text of the extended check, so
  // legacy volumes are converted before minimum and maximum are compared.
  const Case cases[] = {
      {"extended volumes win", 1, 2, 10, 20, std::pair<uint64_t, uint64_t>{10, 20}, nullptr},
      {"legacy volumes when the extended maximum is 0", 2, 5, 7, 0, std::pair<uint64_t, uint64_t>{2'000'000, 5'000'000},
       nullptr},
      {"a single volume", 0, 0, 30, 30, std::pair<uint64_t, uint64_t>{30, 30}, nullptr},
      {"all zero gives [0, 0]", 0, 0, 0, 0, std::pair<uint64_t, uint64_t>{0, 0}, nullptr},
      {"largest legacy volume", 0, kMaxLegacyVolume, 0, 0,
       std::pair<uint64_t, uint64_t>{0, kMaxLegacyVolume * kExtendedVolumePerLegacyVolume}, nullptr},
      {"legacy volume that would wrap", 0, kMaxLegacyVolume + 1, 0, 0, std::nullopt,
       "checks failed ['min_volume > kMaxLegacyVolume || max_volume > kMaxLegacyVolume']"},
      {"extended minimum above maximum", 0, 0, 21, 20, std::nullopt,
       "checks failed ['key.min_volume_ext > key.max_volume_ext']"},
      {"legacy minimum above maximum", 3, 2, 0, 0, std::nullopt,
       "checks failed ['key.min_volume_ext > key.max_volume_ext']"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a line logged by an earlier one cannot satisfy the
    // check.
    testing::ScopedLogCapture capture;
    HedgingMultiplierConfigKey key;
    const bool built = MakeHedgingMultiplierConfigKey(Symbol("EURUSD"), c.min_volume, c.max_volume, c.min_volume_ext,
                                                      c.max_volume_ext, -7, key);
    ASSERT_EQ(built, c.interval.has_value()) << c.what;
    if (built) {
      EXPECT_EQ(key, Key("EURUSD", -7, c.interval->first, c.interval->second)) << c.what;
    } else {
      EXPECT_TRUE(capture->Contains(c.line)) << c.what;
    }
  }
}

TEST(HedgingMultiplierConfigKey, OverlapsWhenTheInclusiveIntervalsOfOneSymbolShareAVolume) {
  struct Case {
    HedgingMultiplierConfigKey a, b;
    bool overlaps;
  };
  // Both ends belong to the interval: 0-100 and 100-200 share volume 100, while 0-100 and 101-200
  // share none. The multiplier plays no part, as the first pair shows with 1 and 2, and keys of
  // different symbols do not overlap whatever their volumes.
  const Case cases[] = {
      {Key("A", 1, 0, 100), Key("A", 2, 50, 200), true},   {Key("A", 1, 0, 100), Key("A", 1, 100, 200), true},
      {Key("A", 1, 0, 100), Key("A", 1, 101, 200), false}, {Key("A", 1, 10, 20), Key("A", 1, 0, 100), true},
      {Key("A", 1, 0, 100), Key("B", 1, 0, 100), false},   {Key("", 1, 0, 100), Key("A", 1, 0, 100), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps) << c.a.min_volume_ext << "-" << c.a.max_volume_ext;
    EXPECT_EQ(c.b.Overlaps(c.a), c.overlaps) << "symmetric";
  }
}

class BookManagerTest : public ::testing::Test {
 protected:
  // The tables are declared before the manager because members are initialised in that order and
  // the manager is built from them.
  std::shared_ptr<FakeColours> colours_ = std::make_shared<FakeColours>();
  std::shared_ptr<FakeRules> rules_ = std::make_shared<FakeRules>();
  BookManager manager_{colours_, rules_};
};

// All three sources are set up at once. Login 1001 stops at its own 0, login 1002 has no rule and
// gets 20 from colour 5, and with the unknown colour 6 it falls through to the group rules and
// gets 30.
TEST_F(BookManagerTest, AsksLoginThenColourThenTheGroupRules) {
  rules_->answer = 30;
  colours_->multipliers[5] = 20;
  ASSERT_TRUE(manager_.AddOrUpdateHedgingMultiplierPerLogin(1001, 0));
  const Symbol eurusd("EURUSD");
  EXPECT_EQ(manager_.GetHedgingMultiplier(1001, 5, eurusd, 100, "real"), 0) << "a login's 0 is an answer";
  EXPECT_EQ(manager_.GetHedgingMultiplier(1002, 5, eurusd, 100, "real"), 20);
  EXPECT_EQ(manager_.GetHedgingMultiplier(1002, 6, eurusd, 100, "real"), 30);
  EXPECT_EQ(rules_->asked, std::make_tuple(std::string("real"), eurusd, uint64_t{100}));
  // With the last source silent too, the result is no value rather than 0.
  rules_->answer.reset();
  EXPECT_EQ(manager_.GetHedgingMultiplier(1002, 6, eurusd, 100, "real"), std::nullopt);
}

TEST_F(BookManagerTest, LoginRulesRefuseLoginZeroAndAnAbsentLogin) {
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(manager_.AddOrUpdateHedgingMultiplierPerLogin(0, 1));
  EXPECT_FALSE(manager_.RemoveHedgingMultiplierPerLogin(0));
  // One line for each of the two refused calls: login 0 is no valid key for adding or for
  // removing.
  EXPECT_EQ(capture->Count("checks failed ['!login']"), 2u);
  ASSERT_TRUE(manager_.AddOrUpdateHedgingMultiplierPerLogin(7, 1));
  ASSERT_TRUE(manager_.AddOrUpdateHedgingMultiplierPerLogin(7, 2));
  EXPECT_EQ(manager_.GetHedgingMultiplier(7, 0, Symbol("A"), 1, "g"), 2) << "overwritten";
  EXPECT_TRUE(manager_.RemoveHedgingMultiplierPerLogin(7));
  EXPECT_FALSE(manager_.RemoveHedgingMultiplierPerLogin(7));
  EXPECT_TRUE(capture->Contains("login '7' is not found"));
}

TEST_F(BookManagerTest, PassesRuleChangesOnWithTheVolumeRule) {
  // The manager turns volumes into a key before it calls the table. The addition has no extended
  // volumes, so 1 to 5 are scaled by a million; the deletion has both kinds, and its extended 9 to
  // 10 win.
  ASSERT_TRUE(manager_.Add(Symbol("EURUSD"), 1, 5, 0, 0, "+real*", 40));
  ASSERT_TRUE(manager_.Delete(Symbol("EURUSD"), 1, 5, 9, 10, "+real*"));
  ASSERT_EQ(rules_->added.size(), 1u);
  EXPECT_EQ(rules_->added[0].first, Key("EURUSD", 40, 1'000'000, 5'000'000));
  EXPECT_EQ(rules_->added[0].second, "+real*");
  ASSERT_EQ(rules_->removed.size(), 1u);
  EXPECT_EQ(rules_->removed[0].first, Key("EURUSD", 0, 9, 10)) << "a removal carries multiplier 0";

  testing::ScopedLogCapture capture;
  EXPECT_FALSE(manager_.Add(Symbol("EURUSD"), 0, 0, 10, 9, "+real*", 40)) << "minimum above maximum";
  // Still one entry: the refused rule did not reach the table.
  EXPECT_EQ(rules_->added.size(), 1u);

  // These overloads take a colour and go to the colour table, unlike the longer Add and Delete
  // above, which go to the group rules.
  ASSERT_TRUE(manager_.AddOrUpdate(3, 11));
  EXPECT_EQ(colours_->multipliers.at(3), 11);
  ASSERT_TRUE(manager_.Delete(3));
  EXPECT_TRUE(colours_->multipliers.empty());
  ASSERT_TRUE(manager_.AddOrUpdateGroup("real1"));
  EXPECT_EQ(rules_->groups_added, std::vector<std::string>{"real1"});
}

TEST(BookManager, MissingTablesAreRefusedOrPassedOver) {
  testing::ScopedLogCapture capture;
  BookManager without_colours(nullptr, std::make_shared<FakeRules>());
  // The missing colour table is passed over and the rules are asked; their fake has no answer set,
  // hence no value.
  EXPECT_EQ(without_colours.GetHedgingMultiplier(1, 1, Symbol("A"), 1, "g"), std::nullopt);
  EXPECT_FALSE(without_colours.AddOrUpdate(1, 1));
  EXPECT_TRUE(capture->Contains("checks failed ['!hedging_multipliers_by_colours_']"));
  BookManager without_rules(std::make_shared<FakeColours>(), nullptr);
  EXPECT_EQ(without_rules.GetHedgingMultiplier(1, 1, Symbol("A"), 1, "g"), std::nullopt);
  EXPECT_FALSE(without_rules.AddOrUpdateGroup("g"));
  EXPECT_FALSE(without_rules.Add(Symbol("A"), 0, 0, 1, 2, "+g", 1));
  // One line for each of the three calls above, so a lookup that reaches the missing rules logs as
  // well as answering nothing.
  EXPECT_EQ(capture->Count("checks failed ['!hedging_multiplier_configs_']"), 3u);
  EXPECT_TRUE(without_rules.AddOrUpdateHedgingMultiplierPerLogin(1, 9)) << "the login table is its own";
  // The login's value is found first, so the missing rules no longer matter to this lookup.
  EXPECT_EQ(without_rules.GetHedgingMultiplier(1, 1, Symbol("A"), 1, "g"), 9);
}

}  // namespace
}  // namespace oxel::ecn
