/*
 * Checks floating leverage rules from four sides: as keys of the gateway's JSON file, as an
 * in-memory store with lookups, behind a wrapper, and under concurrent readers. Tests that need a
 * file work on a copy of the fixture document or on a small document written on the spot; store
 * tests build rules in memory. The usual path is load or add rules, call Init with the full symbol
 * names, then ask for a rule by time or by name; before Init a lookup by time answers null. A
 * change made through the gateway configuration counts only once its file write succeeds, so many
 * tests compare the rules in memory with the file's text. Log lines are part of the contract here:
 * refusals are recognised by the exact text they log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "../config_store/fake_file_operations.h"
#include "configuration_test_support.h"
#include "oxel/config_store/local_configuration.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"
#include "oxel/gateway_config/floating_leverage_configuration_wrapper.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::floating_leverage {

// Failures print the rule's name and the values a reader compares.
void PrintTo(const FloatingLeverageRule& rule, std::ostream* out) {
  *out << "{" << rule.name << " symbols '" << rule.symbols << "' groups '" << rule.groups << "' currency '"
       << rule.currency << "' " << Configuration::FormatTime(rule.start) << " - " << Configuration::FormatTime(rule.end)
       << " type " << static_cast<int>(rule.value_type) << " range " << static_cast<int>(rule.position_range_type)
       << " tiers " << rule.position_tiers.size() << " priority "
       << (rule.priority ? std::to_string(*rule.priority) : "none") << " disabled "
       << (rule.is_disabled ? std::to_string(*rule.is_disabled) : "none") << "}";
}

namespace {

using metatrader::test_support::kFixture;
using metatrader::test_support::OpenConfiguration;
using metatrader::test_support::TestSettings;
using testing::ReadFile;
using testing::WriteFile;

using datetime::UtcTime;
using metatrader::ConfigurationSettings;

// 2026-12-14 is a Monday.
UtcTime At(int64_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second = 0) {
  // Seconds default to 0 because only the cases at the edge of a minute, such as 22:29:59 or
  // 02:00:59, need them.
  return {year, month, day, hour, minute, second, 0};
}

RuleTime Week(WeekDay weekday, uint32_t hour, uint32_t minute) { return {weekday, hour, minute}; }

// A valid Lots rule for every time of the week.
FloatingLeverageRulePtr MakeRule(const std::string& name, const std::string& symbols = "EURUSD",
                                 const std::string& groups = "*", std::optional<uint32_t> priority = std::nullopt) {
  // Start and end keep their equal defaults, which the store reads as the whole week. Lots is
  // chosen because a Lots rule may leave the currency empty, while a notional one is refused
  // without it. `is_disabled` stays unset, and so does `priority` unless given, so tests can watch
  // the store fill them in with false and 1.
  auto rule = std::make_shared<FloatingLeverageRule>();
  rule->name = name;
  rule->symbols = symbols;
  rule->groups = groups;
  rule->position_range_type = PositionRangeType::kLots;
  // The explicit uint32_t selects the integer form of the tier value. A leverage rule needs that
  // form: the same tier with a double such as 2.5 is refused.
  rule->position_tiers = {{0.0, uint32_t{100}}};
  rule->priority = priority;
  return rule;
}

// Copies the rules out of their pointers, so that EXPECT_EQ compares contents and not addresses,
// and so that a snapshot taken before a change cannot be altered by it.
std::vector<FloatingLeverageRule> Values(const std::vector<FloatingLeverageRulePtr>& rules) {
  std::vector<FloatingLeverageRule> values;
  for (const auto& rule : rules) values.push_back(*rule);
  return values;
}

// Lets a lookup without an answer be compared and printed like any other, where dereferencing a
// null pointer would end the test run.
std::string NameOf(const FloatingLeverageRulePtr& rule) { return rule ? rule->name : "(none)"; }

// Every floating leverage answer the fixture document gives. Calls Init.
void ExpectFixtureAnswers(metatrader::IConfiguration& config) {
  // Needs a configuration on which Init has not run yet, because it also checks that lookups by
  // time are empty before Init. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(config.IsValid());
  EXPECT_TRUE(config.IsEnabled());
  const auto rules = Values(config.GetFloatingLeverageRules());
  ASSERT_EQ(rules.size(), 3u);

  // The expected rules set just the fields that differ from a default-constructed rule. The whole
  // rule is compared, so a field left out here is checked to have its default after the load.
  FloatingLeverageRule weekend;
  weekend.name = "Weekend";
  weekend.symbols = "EURUSD,GBPUSD";
  weekend.groups = "!demo\\vip*,demo*,real*";
  weekend.currency = "USD";
  weekend.start = Week(WeekDay::kFriday, 22, 30);
  weekend.end = Week(WeekDay::kMonday, 2, 0);
  weekend.change_on_interval_end = true;
  weekend.position_tiers = {{0.0, uint32_t{500}}, {100000.0, uint32_t{200}}};
  weekend.priority = 2;
  weekend.is_disabled = false;
  EXPECT_EQ(rules[0], weekend);

  // The currency stays empty, which a Lots rule allows, and the tier values are doubles because
  // margin percentages are not integers. The tiers run from 10.5 down to 1.0 to show that loading
  // does not sort them. Priority 1 and the false `is_disabled` are what a load fills in when the
  // document leaves the key out.
  FloatingLeverageRule gold;
  gold.name = "GoldLots";
  gold.symbols = "XAU*";
  gold.groups = "*";
  gold.apply_to_new_positions = true;
  gold.value_type = RuleType::kMarginPercentage;
  gold.position_range_type = PositionRangeType::kLots;
  gold.position_tiers = {{10.5, 150.0}, {1.0, 100.0}};
  gold.priority = 1;
  gold.is_disabled = false;
  EXPECT_EQ(rules[1], gold) << "tiers keep their stored order";

  FloatingLeverageRule off;
  off.name = "Switched off";
  off.symbols = "EURUSD";
  off.groups = "*";
  off.currency = "EUR";
  off.end = Week(WeekDay::kSunday, 23, 59);
  off.value_type = RuleType::kMarginMultiplier;
  off.priority = 0;
  off.is_disabled = true;
  EXPECT_EQ(rules[2], off);

  // The first and third patterns are equal: a load keeps duplicates and their places, which later
  // tests rely on when they delete a doubled group.
  EXPECT_EQ(config.GetFloatingLeverageSymbolGroups(),
            (std::vector<std::string>{"Forex*,!Forex\\exotic*", "Metals*", "Forex*,!Forex\\exotic*"}));

  // Weekend runs from Friday 22:30 to Monday 02:00, so Saturday noon lies inside it and Wednesday
  // noon outside. On Wednesday the only other EURUSD rule is the disabled one, hence no answer.
  const UtcTime saturday = At(2026, 12, 19, 12, 0);
  const UtcTime wednesday = At(2026, 12, 16, 12, 0);
  EXPECT_EQ(config.Get("EURUSD", "demo\\a", saturday), nullptr) << "no index before Init";
  ASSERT_TRUE(config.InitFloatingLeverageConfiguration({"EURUSD", "GBPUSD", "XAUUSD", "USDJPY"}));
  // The names come back as an ordered set, so the order in which Init received them does not show.
  EXPECT_EQ(config.GetFullSymbolNames(), (std::set<std::string>{"EURUSD", "GBPUSD", "USDJPY", "XAUUSD"}));
  // The group list of Weekend holds an exclusion and two inclusions: demo\a matches demo*, real\x
  // matches real*, and demo\vip1 matches demo* too but is shut out by !demo\vip*.
  EXPECT_EQ(NameOf(config.Get("EURUSD", "demo\\a", saturday)), "Weekend");
  EXPECT_EQ(NameOf(config.Get("GBPUSD", "real\\x", saturday)), "Weekend");
  EXPECT_EQ(NameOf(config.Get("EURUSD", "demo\\vip1", saturday)), "(none)") << "excluded group";
  EXPECT_EQ(NameOf(config.Get("EURUSD", "demo\\a", wednesday)), "(none)") << "the disabled rule never answers";
  EXPECT_EQ(NameOf(config.Get("XAUUSD", "anyone", wednesday)), "GoldLots");
  EXPECT_EQ(NameOf(config.Get("USDJPY", "demo\\a", saturday)), "(none)");
  // A lookup by name takes no time, so Weekend answers here without regard to its window. Symbol,
  // group and the disabled flag still count, which is why "Switched off" gives nothing although
  // GetRule finds it.
  EXPECT_EQ(NameOf(config.Get("EURUSD", "demo\\a", std::string("Weekend"))), "Weekend");
  EXPECT_EQ(NameOf(config.Get("EURUSD", "demo\\a", std::string("Switched off"))), "(none)");
  EXPECT_EQ(NameOf(config.GetRule("Switched off")), "Switched off") << "GetRule returns disabled rules too";
}

// Gives each test its own copy of the fixture document, since saves rewrite the file and must not
// reach the shared original. googletest builds a new object of this class for every test, so
// nothing carries over between them.
class FloatingLeverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("gateway.json");
    std::filesystem::copy_file(kFixture, path_);
  }
  testing::TempDir dir_;
  std::string path_;
};

TEST_F(FloatingLeverageTest, FixtureSavesAndLoadsBackToTheSameRulesAndBytes) {
  {
    auto config = OpenConfiguration(path_);
    ExpectFixtureAnswers(*config);
    // Changing an unrelated setting is the way to have the whole document written again from
    // memory. The block then ends and drops the configuration, so that the checks below and the
    // reload depend on the file alone.
    ASSERT_TRUE(config->SetVerbosity(true));
  }
  const std::string first = ReadFile(path_);
  const size_t credentials = first.find("\"ExternalCommandManagerCredentials\"");
  const size_t rules = first.find("\"FloatingLeverageRules\"");
  const size_t groups = first.find("\"FloatingLeverageSymbolGroups\"");
  ASSERT_NE(groups, std::string::npos);
  // Text positions stand in for key order: each find gives the offset of a key's first occurrence.
  // Only `groups` needs its own check against npos, because npos is the largest size_t and a
  // missing `credentials` or `rules` would make one of the two comparisons fail.
  EXPECT_TRUE(credentials < rules && rules < groups) << "the floating leverage keys come last, in this order";
  EXPECT_NE(first.find("\"End\": \"Mon 02:00\""), std::string::npos);
  EXPECT_EQ(first.find("\"ChangeOnIntervalEnd\": false"), std::string::npos) << "false is not written";
  EXPECT_NE(first.find("\"PositionTiers\": []"), std::string::npos) << "an empty tier list is written";
  const size_t gold = first.find("\"GoldLots\"");
  // The search starts at the GoldLots name because each rule has a priority of its own. After that
  // point only "Switched off" follows, with priority 0, so the 1 found has to belong to GoldLots.
  EXPECT_NE(first.find("\"Priority\": 1", gold), std::string::npos) << "a rule without priority saves 1";

  auto reloaded = OpenConfiguration(path_);
  ExpectFixtureAnswers(*reloaded);
  // Sets the value the file already holds, so the document has the same content and the second
  // save must give the same bytes. A difference would mean that a load loses, reorders or
  // reformats something.
  ASSERT_TRUE(reloaded->SetVerbosity(true));
  EXPECT_EQ(ReadFile(path_), first);
}

TEST_F(FloatingLeverageTest, AFailedSaveLeavesRulesGroupsAndFileExactlyAsBefore) {
  // The file operations are handed in so that the test can make a save fail on demand while the
  // rest still works on the real copy.
  auto faulty = std::make_shared<testing::FaultyFileOperations>();
  auto config = OpenConfiguration(path_, faulty);
  ASSERT_TRUE(config->IsValid());
  ASSERT_TRUE(config->InitFloatingLeverageConfiguration({"EURUSD", "GBPUSD"}));
  const std::string before = ReadFile(path_);
  const auto rules_before = Values(config->GetFloatingLeverageRules());
  const auto groups_before = config->GetFloatingLeverageSymbolGroups();

  auto renamed = MakeRule("Renamed");
  // Keeps the name Weekend but has other symbols, groups and priority. If this update stayed in
  // memory after its failed save, the lookup by name of the answer could not tell; the comparison
  // of whole rules does.
  auto same_name = MakeRule("Weekend", "EURUSD", "*", 0);
  // One change of each kind, each with its own way to be undone. A renamed or deleted rule has to
  // return to its old place, and the doubled group has to return twice, at the first and third
  // place, so putting things back at the end would not pass.
  const std::pair<const char*, std::function<bool()>> changes[] = {
      {"add", [&] { return config->AddFloatingLeverageRule(MakeRule("New")); }},
      {"update in place", [&] { return config->UpdateFloatingLeverageRule("Weekend", same_name); }},
      {"rename", [&] { return config->UpdateFloatingLeverageRule("Weekend", renamed); }},
      {"delete", [&] { return config->DeleteFloatingLeverageRule("GoldLots"); }},
      {"add a duplicate group", [&] { return config->AddFloatingLeverageSymbolGroup("Metals*"); }},
      {"delete a doubled group", [&] { return config->DeleteFloatingLeverageSymbolGroup("Forex*,!Forex\\exotic*"); }},
  };
  for (const auto& [what, change] : changes) {
    testing::ScopedLogCapture capture;
    // The fault is armed for a single change and cleared straight after, so that a leftover fault
    // cannot reach the next case. The loop works on one configuration throughout, which also shows
    // that it stays usable after each failure.
    faulty->Arm(1, testing::FaultyFileOperations::Mode::kFail);
    EXPECT_FALSE(change()) << what;
    faulty->Arm(0, testing::FaultyFileOperations::Mode::kNone);
    EXPECT_TRUE(capture->Contains("SaveConfiguration() failed")) << what;
    EXPECT_EQ(ReadFile(path_), before) << what;
    EXPECT_EQ(Values(config->GetFloatingLeverageRules()), rules_before) << what << ": same rules in the same order";
    EXPECT_EQ(config->GetFloatingLeverageSymbolGroups(), groups_before) << what;
    // Catches a leaked change through the index as well as through the list. The added rule "New"
    // would get priority 1, which beats the 2 of Weekend, so if it were still indexed the answer
    // here would be "New".
    EXPECT_EQ(NameOf(config->Get("EURUSD", "demo\\a", At(2026, 12, 19, 12, 0))), "Weekend") << what;
    EXPECT_TRUE(config->IsValid()) << what;
  }
}

TEST_F(FloatingLeverageTest, ChangesAreSavedAndARenameOntoAUsedNameIsRefused) {
  auto config = OpenConfiguration(path_);
  ASSERT_TRUE(config->InitFloatingLeverageConfiguration({"EURUSD", "GBPUSD", "XAUUSD"}));
  {
    testing::ScopedLogCapture capture;
    const std::string before = ReadFile(path_);
    // A rename may not land on a name another rule holds, since names identify rules for update,
    // delete and lookup. The refusal comes before any save, which the comparison with the file's
    // earlier text confirms.
    EXPECT_FALSE(config->UpdateFloatingLeverageRule("GoldLots", MakeRule("Weekend")));
    EXPECT_TRUE(capture->Contains("rule 'Weekend' already exists"));
    EXPECT_FALSE(config->AddFloatingLeverageRule(MakeRule("Weekend")));
    EXPECT_FALSE(config->UpdateFloatingLeverageRule("Missing", MakeRule("Other")));
    // For an update of an unknown rule the expected text carries the new rule's name, Other; for a
    // delete it carries the name that was asked for, Missing.
    EXPECT_TRUE(capture->Contains("rule 'Other' is not found"));
    EXPECT_FALSE(config->DeleteFloatingLeverageRule("Missing"));
    EXPECT_TRUE(capture->Contains("rule 'Missing' is not found"));
    EXPECT_EQ(ReadFile(path_), before) << "refused changes save nothing";
  }
  // The replacement has no priority of its own, so it takes over the one stored with GoldLots. It
  // also takes over the position in the list, which matters because equal priorities are decided
  // by stored order.
  ASSERT_TRUE(config->UpdateFloatingLeverageRule("GoldLots", MakeRule("Gold", "XAU*")));
  ASSERT_TRUE(config->AddFloatingLeverageRule(MakeRule("Cheap", "EURUSD", "*", 7)));
  ASSERT_TRUE(config->DeleteFloatingLeverageRule("Switched off"));
  ASSERT_TRUE(config->AddFloatingLeverageSymbolGroup("Indices*"));
  ASSERT_TRUE(config->DeleteFloatingLeverageSymbolGroup("Metals*"));

  // Opens a second configuration on the same file, so the checks see what was saved and not what
  // the first one holds in memory.
  auto reloaded = OpenConfiguration(path_);
  const auto rules = reloaded->GetFloatingLeverageRules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]->name, "Weekend");
  EXPECT_EQ(rules[1]->name, "Gold") << "a rename keeps the rule's place";
  EXPECT_EQ(rules[1]->priority, std::optional<uint32_t>(1)) << "inherited from the replaced rule";
  EXPECT_EQ(rules[2]->name, "Cheap");
  EXPECT_EQ(reloaded->GetFloatingLeverageSymbolGroups(),
            (std::vector<std::string>{"Forex*,!Forex\\exotic*", "Forex*,!Forex\\exotic*", "Indices*"}));
  ASSERT_TRUE(reloaded->InitFloatingLeverageConfiguration({"EURUSD", "XAUUSD"}));
  // Wednesday noon is outside the Weekend window, so Cheap answers in spite of its high priority
  // number 7. On a Saturday Weekend with its 2 would come first.
  EXPECT_EQ(NameOf(reloaded->Get("EURUSD", "demo\\a", At(2026, 12, 16, 12, 0))), "Cheap");
  EXPECT_EQ(NameOf(reloaded->Get("XAUUSD", "demo\\a", At(2026, 12, 16, 12, 0))), "Gold");
}

TEST_F(FloatingLeverageTest, RollbackBringsBackTheRulesOfTheFileBeforeTheLastSave) {
  auto config = OpenConfiguration(path_);
  ASSERT_TRUE(config->InitFloatingLeverageConfiguration({"EURUSD"}));
  ASSERT_TRUE(config->AddFloatingLeverageRule(MakeRule("First", "EURUSD", "*", 0)));
  ASSERT_TRUE(config->AddFloatingLeverageSymbolGroup("Indices*"));
  // The snapshot is taken after both additions and just before the delete, so it describes the
  // file as it was before the last save. Rollback goes back by that one save: the rule First
  // returns and the added group stays.
  const auto rules = Values(config->GetFloatingLeverageRules());
  const auto groups = config->GetFloatingLeverageSymbolGroups();
  ASSERT_TRUE(config->DeleteFloatingLeverageRule("First"));
  config->Rollback();
  ASSERT_TRUE(config->IsValid());
  EXPECT_EQ(Values(config->GetFloatingLeverageRules()), rules);
  EXPECT_EQ(config->GetFloatingLeverageSymbolGroups(), groups);
  EXPECT_EQ(NameOf(config->Get("EURUSD", "demo", At(2026, 12, 16, 12, 0))), "First")
      << "the symbols given to Init still index the reloaded rules";
}

TEST_F(FloatingLeverageTest, AnInvalidRuleIsRefusedBeforeItCanReachTheFile) {
  auto config = OpenConfiguration(path_);
  // Read before any attempt, to prove at the end that the refused rules changed nothing on disk.
  const std::string before = ReadFile(path_);
  struct Case {
    const char* line;
    std::function<void(FloatingLeverageRule&)> spoil;
  };
  // Each case spoils one aspect of an otherwise valid rule and names the check that must catch it.
  // Symbols of two spaces count as empty because spaces are trimmed. A leverage tier is refused
  // both for 0 and for a double, a multiplier tier for an integer, and a position for being NaN,
  // which has no JSON number form.
  const Case cases[] = {
      {"checks failed ['rule.name.empty()']", [](auto& r) { r.name.clear(); }},
      {"checks failed ['rule.symbols.empty()']", [](auto& r) { r.symbols = "  "; }},
      {"checks failed ['rule.groups.empty()']", [](auto& r) { r.groups.clear(); }},
      {"checks failed ['time->hour >= 24']", [](auto& r) { r.end.hour = 24; }},
      {"checks failed ['time->minute >= 60']", [](auto& r) { r.start.minute = 60; }},
      {"checks failed ['WeekDayToString(time->weekday).empty()']", [](auto& r) { r.start.weekday = WeekDay(7); }},
      {"checks failed ['range_type == PositionRangeType::kNotional && rule.currency.empty()']",
       [](auto& r) { r.position_range_type = PositionRangeType::kNotional; }},
      {"checks failed ['!leverage || *leverage == 0']", [](auto& r) { r.position_tiers = {{1.0, uint32_t{0}}}; }},
      {"checks failed ['!leverage || *leverage == 0']", [](auto& r) { r.position_tiers = {{1.0, 2.5}}; }},
      {"checks failed ['!IsFiniteDouble(tier.value)']",
       [](auto& r) {
         // The value type and the tier's number form have to agree. With the multiplier type the
         // integer 2 holds no double, so the check for a finite double fails even though the
         // number itself would be fine.
         r.value_type = RuleType::kMarginMultiplier;
         r.position_tiers = {{1.0, uint32_t{2}}};
       }},
      {"checks failed ['!std::isfinite(tier.position)']",
       [](auto& r) { r.position_tiers = {{std::numeric_limits<double>::quiet_NaN(), uint32_t{2}}}; }},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    auto rule = MakeRule("Bad");
    // The rule is valid until this call, so the expected line can only come from the spoiled part.
    // The update targets the existing rule Weekend, so that it is refused for its content and not
    // for an unknown name.
    c.spoil(*rule);
    EXPECT_FALSE(config->AddFloatingLeverageRule(rule)) << c.line;
    EXPECT_FALSE(config->UpdateFloatingLeverageRule("Weekend", rule)) << c.line;
    // Two, because the add and the update each run the same check and log it once.
    EXPECT_EQ(capture->Count(c.line), 2u) << c.line;
  }
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(config->GetFloatingLeverageRules().size(), 3u);
}

TEST(FloatingLeverageDocument, ABadKeyRefusesTheLoadWithItsLines) {
  // The members that most cases share, valid by themselves. Cases that need one of these to be bad
  // or absent write out their whole document instead.
  const std::string rule =
      R"("Name": "R", "Symbols": "EURUSD", "Groups": "*", "Start": "Mon 00:00", "End": "Fri 23:59")";
  const auto doc = [&](const std::string& members) {
    return "{\"FloatingLeverageRules\": [{" + rule + ", " + members + "}]}";
  };
  struct Case {
    std::string document;
    std::vector<std::string> lines;
  };
  // Several cases sit right at a limit. 4294967296 is one more than a uint32_t holds, so it is
  // refused as leverage and as priority. A position of 1 is refused where 1.0 is accepted, since
  // doubles must be written as such. Enum names are case-sensitive: "leverage" fails. A Lots rule
  // may have an empty currency but may not leave the key out, and without Lots an empty currency
  // fails too.
  const Case cases[] = {
      {doc(R"("Currency": "USD", "Type": "leverage")"),
       {"invalid parameter value: 'leverage'", "Invalid configuration: cannot get parameter 'Type'"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "PositionRangeType": "lots")"),
       {"invalid parameter value: 'lots'", "Invalid configuration: cannot get parameter 'PositionRangeType'"}},
      {doc(R"("Currency": "", "Type": "Leverage")"), {"Invalid configuration: cannot get parameter 'Currency'"}},
      {doc(R"("Type": "Leverage", "PositionRangeType": "Lots")"),
       {"Invalid configuration: cannot get parameter 'Currency'"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "PositionTiers": [{"Position": 1.0, "Leverage": 0}])"),
       {"GetUIntParameter() failed", "Invalid configuration: cannot get parameter 'PositionTiers'"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "PositionTiers": [{"Position": 1.0, "Leverage": 4294967296}])"),
       {"GetUIntParameter() failed"}},
      {doc(R"("Currency": "USD", "Type": "MarginPercentage", "PositionTiers": [{"Position": 1.0, "Leverage": 5}])"),
       {"GetDoubleParameter() failed", "Invalid configuration: cannot get parameter 'PositionTiers'"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "PositionTiers": [{"Position": 1, "Leverage": 5}])"),
       {"GetDoubleParameter() failed"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "PositionTiers": {})"),
       {"Invalid configuration: cannot get the number of floating leverage position tiers"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "Priority": "1")"),
       {"Invalid configuration: cannot get parameter 'Priority'"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "Priority": 4294967296)"),
       {"checks failed ['value > UINT32_MAX']", "Invalid configuration: cannot get parameter 'Priority'"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "IsDisabled": 1)"),
       {"Invalid configuration: cannot get parameter 'IsDisabled'"}},
      {doc(R"("Currency": "USD", "Type": "Leverage", "ChangeOnIntervalEnd": "no")"),
       {"Invalid configuration: cannot get parameter 'ChangeOnIntervalEnd'"}},
      {R"({"FloatingLeverageRules": [{"Name": "R", "Groups": "*", "Currency": "USD", "Start": "Mon 00:00",
          "End": "Fri 23:59", "Type": "Leverage"}]})",
       {"Invalid configuration: cannot get parameter 'Symbols'"}},
      {R"({"FloatingLeverageRules": [{"Name": "R", "Symbols": " , ", "Groups": " ", "Currency": "USD",
          "Start": "Mon 00:00", "End": "Fri 23:59", "Type": "Leverage"}]})",
       {"Invalid configuration: cannot get parameter 'Groups'"}},
      {R"({"FloatingLeverageRules": [{"Name": "R", "Symbols": "A", "Groups": "*", "Currency": "USD",
          "Start": "Mon 24:00", "End": "Fri 23:59", "Type": "Leverage"}]})",
       {"checks failed ['hour >= 24']", "Invalid configuration: cannot get parameter 'Start'"}},
      {R"({"FloatingLeverageRules": [{"Name": "R", "Symbols": "A", "Groups": "*", "Currency": "USD",
          "Start": "Mon 00:00", "End": 5, "Type": "Leverage"}]})",
       {"GetStringParameter() failed", "Invalid configuration: cannot get parameter 'End'"}},
      {R"({"FloatingLeverageRules": {}})",
       {"Invalid configuration: cannot get the number of floating leverage rules"}},
      {R"({"FloatingLeverageSymbolGroups": "Forex*"})",
       {"Invalid configuration: cannot get the number of floating leverage symbol groups"}},
      {R"({"FloatingLeverageSymbolGroups": ["Forex*", ""]})",
       {"Invalid configuration: cannot get floating leverage symbol group patterns at FloatingLeverageSymbolGroups.1."}},
  };
  testing::TempDir dir;
  const std::string path = dir.File("bad.json");
  for (const auto& c : cases) {
    WriteFile(path, c.document);
    // The capture has to exist before the configuration is opened, because the load and its log
    // lines happen while it is being constructed.
    testing::ScopedLogCapture capture;
    auto config = OpenConfiguration(path);
    EXPECT_FALSE(config->IsValid()) << c.document;
    EXPECT_TRUE(capture->Contains("Invalid configuration: cannot load floating leverage configuration")) << c.document;
    // A case may list several lines: the inner one says which read or check failed, the outer one
    // which parameter it belonged to. Both are needed to find the bad key in a large document.
    for (const auto& line : c.lines) EXPECT_TRUE(capture->Contains(line)) << line << " in " << c.document;
  }
}

// A rule comes back from its own save however long the decimals it was read from: numbers are read
// to the nearest double, so the shortest text that the save writes for a double reads back as that
// double. The first document is the one the fuzzer found: a position of 250 digits, saved as
// 1.0888888888888886e251.
TEST(FloatingLeverageDocument, ARuleComesBackFromItsOwnSave) {
  // The literal is cut after the hex escapes because an escape takes in every hex digit that
  // follows: without the break, \xcb and the 0 of "0:00" would be read as one escape. The document
  // also gives Start and End twice and must load all the same.
  const std::string found =
      "{\"FloatingLeverageRules\": [{\"Name\": \"Weekend\", \"Symbols\": \"EURUSD , GBPUSD\", \"Groups"
      "\": \"!demo\\\\vip*,demo*\", \"Currency\": \"USD\", \"Start\": \"Fri 11:30\", \"End\": \"mon 2:0"
      "0\",  \"Start\": \"M\x91""\x91""\xdf""\xcb""0:00\", \"End\": \"Mon 00:00\", \"Type\": \"MarginPe"
      "rcentage\", \"PositionRangeType\": \"Lots\", \"PositionTiers\": [{\"Position\": 1088888888888888"
      "888888888888888888888888888888888222222222222222222222222222222222222222222222222222222222222222"
      "222222222222222222222222222222222222222222222222222222222222288888888888888888888888888888888888"
      "88888888888888888888888888888888888888888888.5, \"MarginPercentage\": 150.0}], \"IsDisabled\": f"
      "alse}], \"FloatingLeverageSymbolGroups\": [\"Forex*\", \"Metals*\"]}\n";
  // Must stay the same number as the position inside `found`, because the expected double is
  // computed from this text and not from the document.
  const std::string found_position = "108888888888888888888888888888888888888888888888822222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222228888888888888888888888888888888888888888888888888888888888888888888888888888888.5";
  // Puts the number in twice, as position and as multiplier, so the whole-rule comparison after
  // the reload covers both doubles. Equal start and end and an empty currency keep the rest of the
  // rule valid.
  const auto with_tier = [](const std::string& number) {
    return R"({"FloatingLeverageRules": [{"Name": "R", "Symbols": "*", "Groups": "*", "Currency": "",
        "Start": "Mon 00:00", "End": "Mon 00:00", "Type": "MarginMultiplier", "PositionRangeType": "Lots",
        "PositionTiers": [{"Position": )" +
           number + R"(, "MarginMultiplier": )" + number + "}]}]}";
  };
  struct Case {
    std::string document;
    std::string number;  // the position as written
  };
  // The numbers lie where decimal conversion tends to slip: the exact expansion of the double
  // nearest 0.1, a value next to the smallest normal double, the smallest subnormal, the largest
  // finite double, and more digits than a double can hold combined with an exponent.
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
  // 9007199254740992.
  const Case cases[] = {
      {found, found_position},
      {with_tier("0.1000000000000000055511151231257827021181583404541015625"),
       "0.1000000000000000055511151231257827021181583404541015625"},
      {with_tier("9007199254740993.0"), "9007199254740993.0"},  // half way between two doubles
      {with_tier("2.2250738585072011e-308"), "2.2250738585072011e-308"},
      {with_tier("4.9406564584124654e-324"), "4.9406564584124654e-324"},
      {with_tier("1.7976931348623157e308"), "1.7976931348623157e308"},
      {with_tier("123456789012345678901234567890.98765432109876543210e-7"),
       "123456789012345678901234567890.98765432109876543210e-7"},
  };
  testing::TempDir dir;
  const std::string path = dir.File("round_trip.json");
  for (const auto& c : cases) {
    WriteFile(path, c.document);
    auto config = OpenConfiguration(path);
    ASSERT_TRUE(config->IsValid()) << c.number;
    const auto rules = Values(config->GetFloatingLeverageRules());
    ASSERT_EQ(rules.size(), 1u) << c.number;
    ASSERT_EQ(rules[0].position_tiers.size(), 1u) << c.number;
    // Compared with exact equality on purpose: strtod gives the reference value, and a load that
    // is off by the last bit has to fail.
    EXPECT_EQ(rules[0].position_tiers[0].position, std::strtod(c.number.c_str(), nullptr))
        << c.number << ": read to the nearest double";
    ASSERT_TRUE(config->SetVerbosity(true)) << c.number;  // saves the whole document
    const std::string saved = ReadFile(path);
    // Lets go of the first configuration so that the comparison below is between the old snapshot
    // and what the file alone gives back.
    config.reset();

    auto reloaded = OpenConfiguration(path);
    ASSERT_TRUE(reloaded->IsValid()) << c.number;
    EXPECT_EQ(Values(reloaded->GetFloatingLeverageRules()), rules) << c.number << " saved as " << saved;
    // Verbosity goes off and on again so that it ends at the value it had when `saved` was read;
    // otherwise the two texts would differ in that key. Each call saves, so the rule's numbers are
    // written again from the reloaded doubles.
    ASSERT_TRUE(reloaded->SetVerbosity(false)) << c.number;
    ASSERT_TRUE(reloaded->SetVerbosity(true)) << c.number;
    EXPECT_EQ(ReadFile(path), saved) << c.number << ": a second save writes the same text";
  }
}

TEST(FloatingLeverageDocument, LoadsTheAcceptedVariants) {
  testing::TempDir dir;
  const std::string path = dir.File("variants.json");
  // Shows how far a load is lenient: the weekday in capitals, hour and minute with one digit, and
  // 4294967295, the largest uint32_t, as leverage. The tier also carries a MarginMultiplier of the
  // wrong type, which does no harm because a Leverage rule does not use that key.
  WriteFile(path, R"({"FloatingLeverageRules": [
      {"Name": "L", "Symbols": "A", "Groups": "*", "Currency": "", "Start": "TUE 9:5", "End": "Tue 10:00",
       "Type": "Leverage", "PositionRangeType": "Lots",
       "PositionTiers": [{"Position": 2.0, "Leverage": 4294967295, "MarginMultiplier": "ignored"}]}],
    "FloatingLeverageSymbolGroups": []})");
  auto config = OpenConfiguration(path);
  ASSERT_TRUE(config->IsValid());
  const auto rules = config->GetFloatingLeverageRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->start, Week(WeekDay::kTuesday, 9, 5));
  EXPECT_EQ(rules[0]->position_tiers, (std::vector<PositionTier>{{2.0, uint32_t{4294967295}}}));
  ASSERT_TRUE(config->SetVerbosity(true));
  const std::string saved = ReadFile(path);
  // The empty currency has to be written out, because a load refuses a rule without the key. The
  // unused MarginMultiplier is gone after the save, since the text is made from the stored rule
  // and not from the document read.
  EXPECT_NE(saved.find("\"Currency\": \"\""), std::string::npos);
  EXPECT_EQ(saved.find("FloatingLeverageSymbolGroups"), std::string::npos) << "no groups, no array";
  EXPECT_EQ(saved.find("ignored"), std::string::npos);

  // Symbol groups without any rule are kept, and survive the next save.
  WriteFile(path, R"({"FloatingLeverageSymbolGroups": ["Forex*"]})");
  auto groups_only = OpenConfiguration(path);
  ASSERT_TRUE(groups_only->IsValid());
  // Whether floating leverage is enabled depends on rules being present; symbol groups alone do
  // not switch it on.
  EXPECT_FALSE(groups_only->IsEnabled());
  EXPECT_EQ(groups_only->GetFloatingLeverageSymbolGroups(), std::vector<std::string>{"Forex*"});
  ASSERT_TRUE(groups_only->SetVerbosity(true));
  EXPECT_EQ(OpenConfiguration(path)->GetFloatingLeverageSymbolGroups(), std::vector<std::string>{"Forex*"});
  // With no rules the key is still written as an empty array, unlike the symbol groups, whose key
  // is left out when there are none.
  EXPECT_NE(ReadFile(path).find("\"FloatingLeverageRules\": []"), std::string::npos);
}

TEST(FloatingLeverageStore, AFailedLoadLeavesTheStoreAsItWasAndALoadKeepsTheIndex) {
  testing::TempDir dir;
  // Takes the text through a real file and document, then loads the store straight from that,
  // without the gateway configuration around it.
  const auto load = [&](Configuration& store, const std::string& text) {
    const std::string path = dir.File("doc.json");
    WriteFile(path, text);
    configuration::LocalConfiguration document(path);
    // EXPECT and not ASSERT, because ASSERT leaves with a plain return, which does not compile in
    // a lambda that returns bool.
    EXPECT_TRUE(document.InitFromFile(nullptr));
    return store.LoadConfiguration(document);
  };
  // In this namespace the bare name Configuration means the floating leverage store, not the
  // gateway configuration that OpenConfiguration returns. Its three constructor arguments may be
  // null for rule storage and lookups.
  Configuration store(nullptr, nullptr, nullptr);
  ASSERT_TRUE(load(store, R"({"FloatingLeverageRules": [{"Name": "R", "Symbols": "EURUSD", "Groups": "*",
      "Currency": "", "Start": "Mon 00:00", "End": "Mon 00:00", "Type": "Leverage", "PositionRangeType": "Lots"}],
      "FloatingLeverageSymbolGroups": ["G"]})"));
  ASSERT_TRUE(store.Init({"EURUSD"}));
  testing::ScopedLogCapture capture;
  // The rules part of this document is valid and empty; only the group is bad. A load that put the
  // rules in place before reading the groups would already have lost R, so the checks below prove
  // that nothing is taken over until everything has been read.
  EXPECT_FALSE(load(store, R"({"FloatingLeverageRules": [], "FloatingLeverageSymbolGroups": [""]})"));
  EXPECT_EQ(store.GetRule("R")->name, "R");
  EXPECT_EQ(store.GetSymbolGroupPatterns(), std::vector<std::string>{"G"});
  EXPECT_TRUE(store.IsEnabled());
  EXPECT_EQ(NameOf(store.Get("EURUSD", "g", At(2026, 12, 14, 0, 0))), "R");

  // Init is not called again. The store keeps the symbol names from the first call and matches the
  // new pattern EUR* against them, so S answers immediately. The document has no groups key, and
  // that empties the groups.
  ASSERT_TRUE(load(store, R"({"FloatingLeverageRules": [{"Name": "S", "Symbols": "EUR*", "Groups": "*",
      "Currency": "", "Start": "Mon 00:00", "End": "Mon 00:00", "Type": "Leverage", "PositionRangeType": "Lots"}]})"));
  EXPECT_EQ(NameOf(store.Get("EURUSD", "g", At(2026, 12, 14, 0, 0))), "S") << "the index follows a reload at once";
  EXPECT_TRUE(store.GetSymbolGroupPatterns().empty());
  // An empty document is a valid load and replaces the rules with none, rather than leaving the
  // old ones in place.
  ASSERT_TRUE(load(store, "{}"));
  EXPECT_FALSE(store.IsEnabled());
  EXPECT_EQ(store.Get("EURUSD", "g", At(2026, 12, 14, 0, 0)), nullptr);
}

TEST(FloatingLeverageStore, WeeklyWindowsAcrossWeekBoundariesAndTimeZones) {
  struct Case {
    const char* start;
    const char* end;
    UtcTime time;
    int utc_offset_minutes;  // the caller's time zone: the time is converted into it first
    bool inside;
  };
  // The cases fix the window's rules. Equal start and end mean the whole week. The end minute
  // belongs to the window: with an end of 02:00, 02:00:59 is inside and 02:01 outside. A start
  // later in the week than the end wraps over Sunday night. The far years check the weekday
  // computation across leap days, century years and years below 1; the Gregorian calendar repeats
  // its weekdays every 400 years.
  const Case cases[] = {
      {"Mon 00:00", "Mon 00:00", At(2026, 12, 16, 13, 17), 0, true},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 18, 22, 29, 59), 0, false},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 18, 22, 30), 0, true},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 20, 23, 59, 59), 0, true},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 21, 0, 0), 0, true},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 21, 2, 0, 59), 0, true},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 21, 2, 1), 0, false},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 16, 12, 0), 0, false},
      {"Mon 08:00", "Mon 10:00", At(2026, 12, 14, 10, 0), 0, true},
      {"Mon 08:00", "Mon 10:00", At(2026, 12, 14, 10, 1), 0, false},
      {"Mon 08:00", "Mon 10:00", At(2026, 12, 14, 7, 59), 0, false},
      // A start after the end on the same day runs over the end of the week, like any other.
      {"Mon 10:00", "Mon 08:00", At(2026, 12, 14, 9, 0), 0, false},
      {"Mon 10:00", "Mon 08:00", At(2026, 12, 14, 10, 0), 0, true},
      {"Mon 10:00", "Mon 08:00", At(2026, 12, 17, 3, 0), 0, true},
      {"Mon 10:00", "Mon 08:00", At(2026, 12, 21, 8, 0), 0, true},
      {"Sun 23:00", "Mon 01:00", At(2027, 1, 3, 23, 30), 0, true},  // over the year's end
      {"Sun 23:00", "Mon 01:00", At(2027, 1, 4, 0, 30), 0, true},
      {"Sun 23:00", "Mon 01:00", At(2027, 1, 4, 1, 1), 0, false},
      {"Tue 00:00", "Tue 23:59", At(2028, 2, 29, 12, 0), 0, true},  // leap day
      {"Sat 00:00", "Sat 23:59", At(2400, 1, 1, 12, 0), 0, true},
      {"Tue 00:00", "Tue 23:59", At(1600, 2, 29, 12, 0), 0, true},
      {"Thu 00:00", "Thu 23:59", At(1900, 3, 1, 12, 0), 0, true},
      {"Fri 00:00", "Fri 23:59", At(9999, 12, 31, 12, 0), 0, true},
      {"Mon 00:00", "Mon 23:59", At(-399, 1, 1, 12, 0), 0, true},  // 400 years before 0001-01-01, a Monday
      // Friday 21:30 UTC is Saturday 00:30 in UTC+3 and Friday 16:30 in UTC-5.
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 18, 21, 30), 0, false},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 18, 21, 30), 180, true},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 18, 21, 30), -300, false},
      // Monday 04:30 UTC is Sunday 23:30 in UTC-5 and Monday 18:30 in UTC+14.
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 21, 4, 30), -300, true},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 21, 4, 30), 840, false},
      // Sunday 20:00 UTC is Monday 01:30 in UTC+5:30 and Monday 06:00 in UTC+10.
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 20, 20, 0), 330, true},
      {"Fri 22:30", "Mon 02:00", At(2026, 12, 20, 20, 0), 600, false},
  };
  for (const auto& c : cases) {
    UtcTime local = c.time;
    // Times without an offset go to the store exactly as written, so the cases in far years test
    // the store's own calendar arithmetic and not a round trip through DateTime.
    if (c.utc_offset_minutes != 0) {
      const auto utc = datetime::DateTime::FromUtc(c.time);
      ASSERT_TRUE(utc.IsValid());
      // Shifts the instant by the offset in milliseconds and reads it back as if it were UTC,
      // which gives the caller's wall clock. For -300 that is 18,000,000 ms or five hours back:
      // Monday 04:30 becomes Sunday 23:30, inside the window that ends Monday 02:00.
      local = datetime::DateTime(utc.milliseconds() + int64_t{c.utc_offset_minutes} * 60000).ToUtc();
    }
    auto rule = MakeRule("Window");
    ASSERT_TRUE(Configuration::ParseTime(c.start, rule->start.weekday, rule->start.hour, rule->start.minute));
    ASSERT_TRUE(Configuration::ParseTime(c.end, rule->end.weekday, rule->end.hour, rule->end.minute));
    // A new store for each case, so exactly one rule can answer and a non-null result means that
    // this window contains the time.
    Configuration store(nullptr, nullptr, nullptr);
    ASSERT_TRUE(store.AddRule(rule));
    ASSERT_TRUE(store.Init({"EURUSD"}));
    EXPECT_EQ(store.Get("EURUSD", "demo", local) != nullptr, c.inside)
        << c.start << " - " << c.end << " at " << local.year << "-" << local.month << "-" << local.day << " "
        << local.hour << ":" << local.minute << " (offset " << c.utc_offset_minutes << ")";
  }
}

TEST(FloatingLeverageStore, TheLowestPriorityWinsAndTheFirstStoredOfEquals) {
  struct Case {
    const char* name;
    std::vector<FloatingLeverageRulePtr> rules;
    std::string expected;
  };
  // Has the best priority, 0, so it would win its case if the disabled flag were looked at only
  // after the choice was made.
  auto disabled = MakeRule("disabled", "EURUSD", "*", 0);
  disabled->is_disabled = true;
  // The lower number wins, whatever the order of storing. In "none counts as 1" rule b has no
  // priority, is stored with 1 and beats the 2 of a. "equals" keeps the first stored. The highest
  // value stands alone because a search that starts from that number as its best and accepts only
  // lower ones would miss the rule.
  const Case cases[] = {
      {"5 then 3", {MakeRule("a", "EURUSD", "*", 5), MakeRule("b", "EURUSD", "*", 3)}, "b"},
      {"equals", {MakeRule("a", "EURUSD", "*", 4), MakeRule("b", "EURUSD", "*", 4)}, "a"},
      {"none counts as 1", {MakeRule("a", "EURUSD", "*", 2), MakeRule("b")}, "b"},
      {"0 after 1 still wins", {MakeRule("a"), MakeRule("b", "EURUSD", "*", 0)}, "b"},
      {"the highest value alone", {MakeRule("a", "EURUSD", "*", 4294967295u)}, "a"},
      {"disabled", {disabled, MakeRule("b", "EURUSD", "*", 9)}, "b"},
      {"other group", {MakeRule("a", "EURUSD", "real*", 0), MakeRule("b", "EURUSD", "*", 9)}, "b"},
      {"excluded group", {MakeRule("a", "EURUSD", "!demo*,*", 0)}, "(none)"},
      {"other symbol", {MakeRule("a", "GBPUSD,!EURUSD", "*", 0)}, "(none)"},
  };
  for (const auto& c : cases) {
    Configuration store(nullptr, nullptr, nullptr);
    for (const auto& rule : c.rules) ASSERT_TRUE(store.AddRule(rule)) << c.name;
    // Adding rules does not make them answer by time: the index needs the symbol names that Init
    // supplies.
    EXPECT_EQ(store.Get("EURUSD", "demo", At(2026, 12, 16, 12, 0)), nullptr) << c.name << ": before Init";
    ASSERT_TRUE(store.Init({"EURUSD", "GBPUSD"}));
    EXPECT_EQ(NameOf(store.Get("EURUSD", "demo", At(2026, 12, 16, 12, 0))), c.expected) << c.name;
  }
}

TEST(FloatingLeverageStore, LookupsByNameAndTheirRefusals) {
  Configuration store(nullptr, nullptr, nullptr);
  auto disabled = MakeRule("off");
  disabled->is_disabled = true;
  ASSERT_TRUE(store.AddRule(MakeRule("a", "EURUSD", "real*")));
  ASSERT_TRUE(store.AddRule(disabled));
  // An empty symbol name in the list does not make Init fail, nor does it keep the other names
  // from being used.
  ASSERT_TRUE(store.Init({"EURUSD", "", "GBPUSD"}));
  // The third argument decides which lookup runs: a std::string asks by rule name, a UtcTime asks
  // for the best rule at that moment.
  EXPECT_EQ(NameOf(store.Get("EURUSD", "real1", std::string("a"))), "a");
  EXPECT_EQ(NameOf(store.Get("EURUSD", "demo", std::string("a"))), "(none)");
  EXPECT_EQ(NameOf(store.Get("EURUSD", "real1", std::string("off"))), "(none)");
  EXPECT_EQ(NameOf(store.GetRule("off")), "off");
  EXPECT_EQ(store.Get().size(), 2u);
  // Writes into a returned rule on purpose. If Get handed out the stored objects, a caller could
  // rename a rule without validation, without a save and behind the index.
  store.Get()[0]->name = "changed";
  EXPECT_EQ(NameOf(store.GetRule("a")), "a") << "Get hands out copies";

  testing::ScopedLogCapture capture;
  EXPECT_EQ(store.Get("", "g", std::string("a")), nullptr);
  EXPECT_EQ(store.Get("EURUSD", "", std::string("a")), nullptr);
  EXPECT_EQ(store.Get("EURUSD", "g", std::string()), nullptr);
  EXPECT_EQ(store.Get("EURUSD", "", At(2026, 12, 16, 0, 0)), nullptr);
  EXPECT_EQ(store.GetRule(nullptr), nullptr);
  // Each refused call above returns null and logs its failed check. The texts are matched as they
  // are logged: two of them differ by a single space before .empty(), and both have to appear.
  for (const char* line :
       {"checks failed ['full_symbol_name.empty()']", "checks failed ['group_name.empty()']",
        "checks failed ['rule_name.empty()']", "checks failed ['group_name .empty()']", "checks failed ['!name']"}) {
    EXPECT_TRUE(capture->Contains(line)) << line;
  }
}

TEST(FloatingLeverageStore, ChangesNormaliseKeepOrderAndOwnTheirCopy) {
  Configuration store(nullptr, nullptr, nullptr);
  auto rule = MakeRule("a", "EURUSD , GBPUSD,, USDJPY ", " demo* ,real*");
  ASSERT_TRUE(store.AddRule(rule));
  // Spaces around the commas go, but the empty item between two commas stays, so the text is
  // tidied and not reduced to its useful items.
  EXPECT_EQ(store.GetRule("a")->symbols, "EURUSD,GBPUSD,,USDJPY");
  EXPECT_EQ(store.GetRule("a")->groups, "demo*,real*");
  // Unset priority and flag are filled in when the rule is stored. Without this the rule in memory
  // would differ from the same rule read back from the file, where the missing values become 1 and
  // false.
  EXPECT_EQ(store.GetRule("a")->priority, std::optional<uint32_t>(1)) << "stored as a reload would give it";
  EXPECT_EQ(store.GetRule("a")->is_disabled, std::optional<bool>(false));
  EXPECT_EQ(rule->symbols, "EURUSD , GBPUSD,, USDJPY ") << "the caller's rule is not touched";
  // Changing the caller's object after the add must not reach the store, which would otherwise
  // hold a rule under a name it did not check.
  rule->name = "changed later";
  EXPECT_EQ(NameOf(store.GetRule("a")), "a");
  EXPECT_TRUE(store.IsEnabled());

  ASSERT_TRUE(store.AddRule(MakeRule("b", "EURUSD", "*", 3)));
  auto disabled = MakeRule("b2");
  disabled->is_disabled = true;
  // An update merges the optional fields: what the new rule sets is used, what it leaves unset
  // comes from the replaced rule. Here the flag is set to true and the priority 3 of b is kept,
  // while the name changes to b2.
  ASSERT_TRUE(store.UpdateRule("b", disabled));
  EXPECT_EQ(store.GetRule("b2")->priority, std::optional<uint32_t>(3)) << "kept from the replaced rule";
  EXPECT_EQ(store.GetRule("b2")->is_disabled, std::optional<bool>(true)) << "its own value wins";
  // This update sets neither field, so the rule stays disabled. A caller who wants to enable a
  // rule again has to set `is_disabled` to false; leaving it unset is not enough.
  ASSERT_TRUE(store.UpdateRule("b2", MakeRule("b2")));
  EXPECT_EQ(store.GetRule("b2")->is_disabled, std::optional<bool>(true)) << "kept from the replaced rule";
  ASSERT_TRUE(store.UpdateRule("a", MakeRule("a")));
  EXPECT_EQ(store.GetRule("a")->priority, std::optional<uint32_t>(1));
  EXPECT_EQ(store.GetRule("a")->is_disabled, std::optional<bool>(false));
  EXPECT_EQ(store.Get()[0]->name, "a");

  ASSERT_TRUE(store.DeleteRule("a"));
  ASSERT_TRUE(store.DeleteRule("b2"));
  EXPECT_FALSE(store.IsEnabled());

  ASSERT_TRUE(store.AddSymbolGroup("G"));
  // Storing a pattern twice keeps both copies, whereas one delete removes every copy of it.
  // Deleting a pattern that is not stored counts as success and changes nothing, unlike deleting
  // an unknown rule, which is refused.
  ASSERT_TRUE(store.AddSymbolGroup("G"));
  ASSERT_TRUE(store.DeleteSymbolGroup("not stored"));
  EXPECT_EQ(store.GetSymbolGroupPatterns(), (std::vector<std::string>{"G", "G"}));
  ASSERT_TRUE(store.DeleteSymbolGroup("G"));
  EXPECT_TRUE(store.GetSymbolGroupPatterns().empty());

  testing::ScopedLogCapture capture;
  EXPECT_FALSE(store.AddRule(nullptr));
  EXPECT_FALSE(store.UpdateRule("x", nullptr));
  EXPECT_FALSE(store.DeleteRule(""));
  EXPECT_FALSE(store.AddSymbolGroup(""));
  EXPECT_FALSE(store.DeleteSymbolGroup(nullptr));
  // Five refused calls share three texts, since the null and the empty argument are caught by the
  // same check.
  for (const char* line : {"checks failed ['!new_rule']", "checks failed ['!name || !name[0]']",
                           "checks failed ['!symbol_group || !symbol_group[0]']"}) {
    EXPECT_TRUE(capture->Contains(line)) << line;
  }
}

TEST(FloatingLeverageStore, WeekDaysAndWeeklyTimesReadAsTheirTextForms) {
  struct Case {
    const char* text;
    bool ok;
    RuleTime time;
    const char* line;
  };
  // Weekdays are the three-letter forms in either case, extra spaces are skipped, and text after
  // the minutes is ignored. A bad weekday, a missing part, a minus sign or an hour too large for
  // its integer gives "invalid value", while a number that reads well but is out of range fails
  // its own check, as 24 and 60 do. `line` is null for the accepted texts, where it is not used.
  const Case cases[] = {
      {"Tue 9:5", true, Week(WeekDay::kTuesday, 9, 5), nullptr},
      {"mon 00:00", true, Week(WeekDay::kMonday, 0, 0), nullptr},
      {"SUN 23:59 and more", true, Week(WeekDay::kSunday, 23, 59), nullptr},
      {"  Fri   22:30", true, Week(WeekDay::kFriday, 22, 30), nullptr},
      {"Tue 24:00", false, {}, "checks failed ['hour >= 24']"},
      {"Tue 10:60", false, {}, "checks failed ['minute >= 60']"},
      {"Monday 10:00", false, {}, "invalid value: Monday"},
      {"Mon", false, {}, "invalid value: 'Mon'"},
      {"Mon 10", false, {}, "invalid value: 'Mon 10'"},
      {"Mon -1:00", false, {}, "invalid value: 'Mon -1:00'"},
      {"Mon 99999999999:00", false, {}, "invalid value: 'Mon 99999999999:00'"},
      {"", false, {}, "invalid value: ''"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    // Starts from a time that no case expects, so a parse that reports success without filling in
    // its results is noticed. After a failure the results are not looked at.
    RuleTime time{WeekDay::kSunday, 7, 7};
    EXPECT_EQ(Configuration::ParseTime(c.text, time.weekday, time.hour, time.minute), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(time, c.time) << c.text;
    } else {
      EXPECT_TRUE(capture->Contains(c.line)) << c.text;
    }
  }
  // Output has two digits for hour and minute, so a time read as "Tue 9:5" is written as "Tue
  // 09:05".
  EXPECT_EQ(Configuration::FormatTime(Week(WeekDay::kFriday, 2, 5)), "Fri 02:05");
  // Values outside the seven days give an empty text instead of reading past a table. The rule
  // check depends on this: it recognises a bad weekday by the empty name.
  EXPECT_EQ(WeekDayToString(WeekDay(7)), "");
  EXPECT_EQ(WeekDayToString(WeekDay(-1)), "");
}

TEST_F(FloatingLeverageTest, TheWrapperChangesRulesThroughTheConfiguration) {
  auto config = std::make_shared<mt4::ConfigurationThreadSafe>(
      path_, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings());
  metatrader::FloatingLeverageConfigurationWrapper wrapper(config);
  // The sender id and the token are those of the fixture document, so these two lines show that
  // the wrapper asks the configuration it was given.
  EXPECT_EQ(wrapper.GetSenderId(), 4242u);
  EXPECT_EQ(wrapper.GetToken(), "plain-token-value");
  EXPECT_TRUE(wrapper.IsEnabled());
  ASSERT_TRUE(wrapper.AddRule(MakeRule("Via wrapper")));
  ASSERT_TRUE(wrapper.UpdateRule("Via wrapper", MakeRule("Renamed")));
  ASSERT_TRUE(wrapper.DeleteRule("Weekend"));
  ASSERT_TRUE(wrapper.AddSymbolGroup("Indices*"));
  ASSERT_TRUE(wrapper.DeleteSymbolGroup("Metals*"));
  // Init comes after the changes here, and the renamed rule is still found: the index covers the
  // rules present at the call, not only those loaded from the file.
  ASSERT_TRUE(wrapper.Init({"EURUSD"}));
  EXPECT_EQ(wrapper.GetFullSymbolNames(), std::set<std::string>{"EURUSD"});
  EXPECT_EQ(NameOf(wrapper.Get("EURUSD", "demo", At(2026, 12, 16, 12, 0))), "Renamed");
  EXPECT_EQ(NameOf(wrapper.Get("EURUSD", "demo", std::string("Renamed"))), "Renamed");
  EXPECT_EQ(NameOf(wrapper.GetRule("Renamed")), "Renamed");
  EXPECT_NE(wrapper.GetJsonConfiguration().find("Renamed"), std::string::npos) << "the text of the last save";

  // A separate configuration reads the file back, which proves that the wrapper's changes were
  // saved and not just applied in memory. The comparisons below then hold the wrapper's lists
  // against the reloaded ones.
  auto reloaded = OpenConfiguration(path_);
  EXPECT_EQ(NameOf(reloaded->GetRule("Renamed")), "Renamed");
  EXPECT_EQ(reloaded->GetRule("Weekend"), nullptr);
  EXPECT_EQ(reloaded->GetFloatingLeverageSymbolGroups(),
            (std::vector<std::string>{"Forex*,!Forex\\exotic*", "Forex*,!Forex\\exotic*", "Indices*"}));
  EXPECT_EQ(Values(wrapper.Get()), Values(reloaded->GetFloatingLeverageRules()));
  EXPECT_EQ(wrapper.GetSymbolGroupPatterns(), reloaded->GetFloatingLeverageSymbolGroups());

  testing::ScopedLogCapture capture;
  configuration::LocalConfiguration document(dir_.File("unused.json"));
  // Loading and saving belong to the configuration behind the wrapper, so the wrapper itself
  // answers false to both and logs it once per call.
  EXPECT_FALSE(wrapper.LoadConfiguration(document));
  EXPECT_FALSE(wrapper.SaveConfiguration(document));
  EXPECT_EQ(capture->Count("not implemented"), 2u);

  // A wrapper without a configuration must give neutral answers and not crash: false, 0, an empty
  // list or null. Five calls are made, and each logs the failed check once, hence the count of 5.
  metatrader::FloatingLeverageConfigurationWrapper empty(nullptr);
  EXPECT_FALSE(empty.IsEnabled());
  EXPECT_EQ(empty.GetSenderId(), 0u);
  EXPECT_FALSE(empty.AddRule(MakeRule("x")));
  EXPECT_TRUE(empty.Get().empty());
  EXPECT_EQ(empty.GetRule("x"), nullptr);
  EXPECT_EQ(capture->Count("checks failed ['!configuration_']"), 5u);
}

TEST_F(FloatingLeverageTest, TheStoreReadsTheIdentitySafelyAndOutlivesTheConfiguration) {
  // Declared outside the block so that it is still there when the configuration is destroyed at
  // the block's end.
  std::shared_ptr<IConfiguration> store;
  {
    auto config = std::make_shared<mt4::ConfigurationThreadSafe>(
        path_, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings());
    store = config->GetFloatingLeverageConfiguration();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->GetSenderId(), 4242u);
    EXPECT_EQ(store->GetToken(), "plain-token-value");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) {
        const uint64_t sender_id = store->GetSenderId();
        // The reader may see the fixture's id or one of the five being written, depending on
        // timing. Any other number would mean that a read had met a half-finished change.
        EXPECT_TRUE(sender_id == 4242 || (sender_id >= 1 && sender_id <= 5)) << sender_id;
        EXPECT_FALSE(store->GetToken().empty());
      }
    });
    for (uint64_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(config->SetSenderId(i));
      ASSERT_TRUE(config->SetToken("token-" + std::to_string(i)));
    }
    // The reader uses `stop` and `store` by reference, so it has to be stopped and joined before
    // the block ends and `stop` goes out of scope.
    stop = true;
    reader.join();
    EXPECT_EQ(store->GetToken(), "token-5");
  }
  // The identity comes from the configuration, so once that is gone the store answers 0 and an
  // empty token instead of following a dead object. The rules are the store's own and are all
  // still there.
  EXPECT_EQ(store->GetSenderId(), 0u) << "the configuration is gone";
  EXPECT_EQ(store->GetToken(), "");
  EXPECT_EQ(store->Get().size(), 3u);
}

// A rule change held inside its file write is not seen by lookups, nor by the store handed out
// before it; once saved it is seen through the configuration, and a change whose write fails never is.
TEST_F(FloatingLeverageTest, LookupsSeeARuleChangeOnlyOnceItIsSaved) {
  auto gate = std::make_shared<metatrader::test_support::GatedFileOperations>(path_);
  mt4::ConfigurationThreadSafe config(path_, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings(),
                                      gate);
  ASSERT_TRUE(config.InitFloatingLeverageConfiguration({"EURUSD", "GBPUSD", "XAUUSD"}));
  // Taken before the changes to show that a store once handed out keeps the rules it had. Code
  // that wants to see later rule changes has to ask the configuration again.
  const auto store_before = config.GetFloatingLeverageConfiguration();
  const UtcTime saturday = At(2026, 12, 19, 12, 0);
  struct Case {
    bool save_fails;
    const char* name;
    const char* answer_after;
  };
  // The failing change has to come first. While each save is held the lookups expect three rules,
  // and after the successful change there are four, so the other order would not fit. Both new
  // rules have priority 0 and would beat the 2 of Weekend the moment they became visible.
  for (const Case c : {Case{true, "Failed", "Weekend"}, Case{false, "Saved", "Saved"}}) {
    SCOPED_TRACE(c.name);
    const auto outcome = metatrader::test_support::LookUpWhileASaveIsHeld(
        *gate, c.save_fails, [&] { return config.AddFloatingLeverageRule(MakeRule(c.name, "EURUSD", "*", 0)); },
        [&] {
          return std::vector<std::string>{NameOf(config.Get("EURUSD", "demo\\a", saturday)),
                                          NameOf(config.GetRule(c.name)),
                                          std::to_string(config.GetFloatingLeverageRules().size())};
        });
    ASSERT_TRUE(outcome.looked_up) << "the save was never held, or a lookup waited for it";
    // The answers are gathered while the save waits inside its rename: Weekend still wins, the new
    // rule is not found by name, and the count is unchanged.
    EXPECT_EQ(*outcome.looked_up, (std::vector<std::string>{"Weekend", "(none)", "3"}))
        << "the unsaved rule is not seen";
    EXPECT_EQ(outcome.changed, !c.save_fails);
    EXPECT_EQ(NameOf(config.Get("EURUSD", "demo\\a", saturday)), c.answer_after);
    // The store from before stays at Weekend in both rounds, even after the second change has been
    // saved and the configuration itself answers "Saved".
    EXPECT_EQ(NameOf(store_before->Get("EURUSD", "demo\\a", saturday)), "Weekend");
  }
}

TEST_F(FloatingLeverageTest, ReadersLookUpRulesBesideAWriter) {
  mt4::ConfigurationThreadSafe config(path_, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings());
  ASSERT_TRUE(config.IsValid());
  ASSERT_TRUE(config.InitFloatingLeverageConfiguration({"EURUSD", "GBPUSD", "XAUUSD"}));
  const auto store = config.GetFloatingLeverageConfiguration();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      const UtcTime saturday = At(2026, 12, 19, 12, 0);
      while (!stop) {
        // Every round asks through the configuration, which picks up each change, and through the
        // earlier store, which does not. The rule count is checked with "at least" because a
        // reader may come by while Extra exists, giving 4, or while it does not, giving 3.
        EXPECT_EQ(NameOf(config.Get("EURUSD", "demo\\a", saturday)), "Weekend");
        EXPECT_EQ(NameOf(store->Get("GBPUSD", "real\\b", saturday)), "Weekend");
        EXPECT_EQ(NameOf(config.GetRule("GoldLots")), "GoldLots");
        EXPECT_GE(config.GetFloatingLeverageRules().size(), 3u);
        ++reads;
      }
    });
  }
  // The changing rule never beats "Weekend" (priority 2), so every reader sees the same answer.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(config.AddFloatingLeverageRule(MakeRule("Extra", "EURUSD,GBPUSD", "*", 5)));
    ASSERT_TRUE(config.UpdateFloatingLeverageRule("Extra", MakeRule("Extra", "*", "*", 6)));
    // Deleting Extra puts the rules back to the starting three. Without it the add in the next
    // round would be refused, because the name would already be in use.
    ASSERT_TRUE(config.DeleteFloatingLeverageRule("Extra"));
  }
  while (reads < 50) std::this_thread::yield();
  // Reached only after 50 rounds of lookups in total, so the test cannot pass with readers that
  // hardly ran because the writer was done first.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(config.GetFloatingLeverageRules().size(), 3u);
}

}  // namespace
}  // namespace oxel::floating_leverage
