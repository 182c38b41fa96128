/*
 * Checks the three hedging rule tables of the configuration: multipliers per login, per colour,
 * and per symbol, volume interval and group patterns. Changes go through the configuration's add
 * and remove methods, which save at once, so the tests compare the model in memory with the file
 * and with a second configuration loaded from it. HedgingRules takes a snapshot of the tables for
 * such comparisons, and RuleTexts shows the interval rules as readable lines in their order.
 * Further tests cover refused changes, failed saves, broken documents, and book managers that are
 * built and asked while another thread edits the rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../config_store/fake_file_operations.h"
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
using test_support::TestSettings;
using testing::ReadFile;
using testing::WriteFile;

using ecn::Symbol;

// The three rule tables of a configuration, compared as a whole (the rules in their order).
struct HedgingRules {
  HedgingMultipliersPerLogin logins;
  HedgingMultiplierColours colours;
  // The part in which order matters: where intervals overlap, a book manager goes by the earlier
  // rule, so equal rules in another order would not be an equal configuration.
  HedgingMultiplierConfigs configs;

  // Copies the tables, so a snapshot taken before a change keeps the old values however the
  // configuration is edited afterwards.
  explicit HedgingRules(const IConfiguration& config)
      : logins(config.GetHedgingMultipliersPerLogin()),
        colours(config.GetHedgingMultipliersByColour()),
        configs(config.GetHedgingMultiplierConfigs()) {}
  friend bool operator==(const HedgingRules&, const HedgingRules&) = default;
};

// Writes a rule as symbol, interval, patterns and multiplier, such as "GBPUSD 10-20 +demo* x-5". A
// rule for all symbols has an empty name, so its text begins with a space, as in " 0-0 +real* x1".
std::vector<std::string> RuleTexts(const IConfiguration& config) {
  std::vector<std::string> texts;
  for (const auto& [key, groups] : config.GetHedgingMultiplierConfigs()) {
    texts.push_back(std::string(key.symbol.GetName()) + " " + std::to_string(key.min_volume_ext) + "-" +
                    std::to_string(key.max_volume_ext) + " " + groups + " x" + std::to_string(key.multiplier));
  }
  return texts;
}

class HedgingConfigurationTest : public ::testing::Test {
 protected:
  // Gives each test its own copy of the fixture, because the tests save over the file.
  void SetUp() override { std::filesystem::copy_file(kFixture, path_); }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string path_ = dir_.File("gateway.json");
};

TEST_F(HedgingConfigurationTest, ChangesAreSavedAndReloadToTheSameAnswers) {
  auto config = OpenConfiguration(path_);
  // Login 2001 is new while 1001 is already in the fixture, so the same method is seen both adding
  // and replacing.
  ASSERT_TRUE(config->AddOrUpdateHedgingMultiplierPerLogin(2001, 5));
  ASSERT_TRUE(config->AddOrUpdateHedgingMultiplierPerLogin(1001, 80));
  ASSERT_TRUE(config->RemoveHedgingMultiplierPerLogin(1002));
  ASSERT_TRUE(config->AddOrUpdateHedgingMultiplierColour(0, 1)) << "colour 0 is a colour";
  ASSERT_TRUE(config->AddOrUpdateHedgingMultiplierColour(255, 51));
  ASSERT_TRUE(config->RemoveHedgingMultiplierColour(16));
  // The first two numbers are the legacy volumes and the next two the extended ones. Zeros in the
  // legacy pair leave the extended pair to count, here 10 to 20. The negative multiplier is
  // accepted and kept.
  ASSERT_TRUE(config->AddHedgingMultiplierConfig("GBPUSD", 0, 0, 10, 20, "+demo*", -5));
  ASSERT_TRUE(config->RemoveHedgingMultiplierConfig("", 0, 0, 5, 100, "+real*,-real\\vip"));
  EXPECT_EQ(config->GetHedgingMultipliersPerLogin(), (HedgingMultipliersPerLogin{{1001, 80}, {2001, 5}}));
  EXPECT_EQ(config->GetHedgingMultipliersByColour(), (HedgingMultiplierColours{{0, 1}, {255, 51}}));
  // The GBPUSD rule was added last and yet comes first, so the order is that of the table and not
  // that of the calls.
  EXPECT_EQ(RuleTexts(*config),
            (std::vector<std::string>{"GBPUSD 10-20 +demo* x-5", "EURUSD 1000000-2000000 +demo* x30"}));

  const std::string saved = ReadFile(path_);
  EXPECT_NE(saved.find("\"MaxVolumeExt\": 2000000"), std::string::npos)
      << "legacy volumes are written as extended ones";
  auto reloaded = OpenConfiguration(path_);
  ASSERT_TRUE(reloaded->IsValid());
  EXPECT_EQ(HedgingRules(*reloaded), HedgingRules(*config));
  // Called for the save it triggers. The bytes can match only if the file already had the
  // verbosity set to true.
  ASSERT_TRUE(reloaded->SetVerbosity(true));
  EXPECT_EQ(ReadFile(path_), saved) << "saving what was loaded gives the same bytes";
}

TEST_F(HedgingConfigurationTest, RulesOfOneSymbolAndPatternTextMustNotOverlap) {
  // The arguments of one AddHedgingMultiplierConfig call, in the same order.
  struct Add {
    const char* symbol;
    uint64_t min_volume, max_volume, min_volume_ext, max_volume_ext;
    const char* groups;
    int32_t multiplier;
  };
  struct Case {
    const char* what;
    Add first, second;
    bool second_added;
    // Looked for only when the second rule is refused, so the accepted cases leave it empty.
    const char* line;
  };
  // Both ends of an interval belong to it: 0 to 100 and 100 to 200 meet at 100 and are refused,
  // while 101 to 200 is accepted. Patterns are compared as text, so "+real*" and "+real*,+demo*"
  // count as different although both take in the real groups. An empty symbol likewise differs
  // from EURUSD. Legacy volumes are converted before the comparison, so 2 to 5 becomes 2000000 to
  // 5000000 and touches the first rule at 2000000.
  const Case cases[] = {
      {"same patterns, overlapping",
       {"EURUSD", 0, 0, 0, 100, "+real*", 10},
       {"EURUSD", 0, 0, 50, 200, "+real*", 20},
       false,
       "cannot add hedging multiplier 20% for symbol EURUSD, min volume ext: 50, max volume ext: 200"},
      {"same patterns, touching ends",
       {"EURUSD", 0, 0, 0, 100, "+real*", 10},
       {"EURUSD", 0, 0, 100, 200, "+real*", 20},
       false,
       "cannot add hedging multiplier 20%"},
      {"same patterns, inside",
       {"EURUSD", 0, 0, 0, 100, "+real*", 10},
       {"EURUSD", 0, 0, 10, 20, "+real*", 20},
       false,
       "cannot add hedging multiplier 20%"},
      {"same patterns, apart",
       {"EURUSD", 0, 0, 0, 100, "+real*", 10},
       {"EURUSD", 0, 0, 101, 200, "+real*", 20},
       true,
       ""},
      {"other patterns",
       {"EURUSD", 0, 0, 0, 100, "+real*", 10},
       {"EURUSD", 0, 0, 50, 200, "+real*,+demo*", 20},
       true,
       ""},
      {"other symbol", {"EURUSD", 0, 0, 0, 100, "+real*", 10}, {"GBPUSD", 0, 0, 0, 100, "+real*", 20}, true, ""},
      {"all symbols beside one symbol",
       {"EURUSD", 0, 0, 0, 100, "+real*", 10},
       {"", 0, 0, 0, 100, "+real*", 20},
       true,
       ""},
      {"legacy volumes overlap extended ones",
       {"EURUSD", 0, 0, 0, 2'000'000, "+real*", 10},
       {"EURUSD", 2, 5, 0, 0, "+real*", 20},
       false,
       "min volume ext: 2000000, max volume ext: 5000000"},
      {"minimum above maximum",
       {"EURUSD", 0, 0, 0, 100, "+real*", 10},
       {"EURUSD", 0, 0, 300, 200, "+demo*", 20},
       false,
       "checks failed ['key.min_volume_ext > key.max_volume_ext']"},
      {"legacy volume too large",
       {"EURUSD", 0, 0, 0, 100, "+real*", 10},
       {"EURUSD", 1, ecn::kMaxLegacyVolume + 1, 0, 0, "+demo*", 20},
       false,
       "checks failed ['min_volume > kMaxLegacyVolume || max_volume > kMaxLegacyVolume']"},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's copy with an empty document, so the first rule of the case is the
    // only one in the table and the counts below hold.
    WriteFile(path_, "{}");
    auto config = OpenConfiguration(path_);
    const auto add = [&](const Add& a) {
      return config->AddHedgingMultiplierConfig(a.symbol, a.min_volume, a.max_volume, a.min_volume_ext,
                                                a.max_volume_ext, a.groups, a.multiplier);
    };
    ASSERT_TRUE(add(c.first)) << c.what;
    const std::string before = ReadFile(path_);
    // Begins after the first rule went in, so it holds the log of the second attempt alone.
    testing::ScopedLogCapture capture;
    EXPECT_EQ(add(c.second), c.second_added) << c.what;
    EXPECT_EQ(config->GetHedgingMultiplierConfigs().size(), c.second_added ? 2u : 1u) << c.what;
    if (!c.second_added) {
      EXPECT_TRUE(capture->Contains(c.line)) << c.what;
      EXPECT_EQ(ReadFile(path_), before) << c.what;
    }
    // Checked for accepted and refused rules alike: loading the file must give what the
    // configuration holds in memory.
    EXPECT_EQ(HedgingRules(*OpenConfiguration(path_)), HedgingRules(*config)) << c.what;
  }
}

TEST_F(HedgingConfigurationTest, ARuleKeepsTheFirst15CharactersOfItsSymbolAndConvertsLegacyVolumes) {
  auto config = OpenConfiguration(path_);
  ASSERT_TRUE(config->AddHedgingMultiplierConfig("ABCDEFGHIJKLMNOPQRST", 2, 5, 0, 0, "+x*", 7));
  const auto configs = config->GetHedgingMultiplierConfigs();
  // Found by its patterns, because the fixture's own rules are in the table too and the position
  // of the new one is not the point here.
  const auto rule = std::find_if(configs.begin(), configs.end(), [](const auto& e) { return e.second == "+x*"; });
  ASSERT_NE(rule, configs.end());
  EXPECT_STREQ(rule->first.symbol.GetName(), "ABCDEFGHIJKLMNO");
  // One legacy unit makes 1000000 extended ones, so 2 and 5 turn into 2000000 and 5000000.
  EXPECT_EQ(rule->first.min_volume_ext, 2'000'000u);
  EXPECT_EQ(rule->first.max_volume_ext, 5'000'000u);
  EXPECT_EQ(rule->first.multiplier, 7);
}

TEST_F(HedgingConfigurationTest, RemovingARuleNeedsItsIntervalAndPatterns) {
  auto config = OpenConfiguration(path_);
  const std::string before = ReadFile(path_);
  testing::ScopedLogCapture capture;
  // The stored rule runs from 1000000 to 2000000. An interval that merely covers it does not
  // match, nor do longer patterns or a reversed interval in the two calls that follow.
  EXPECT_FALSE(config->RemoveHedgingMultiplierConfig("EURUSD", 0, 0, 1'000'000, 3'000'000, "+demo*"));
  EXPECT_TRUE(
      capture->Contains("cannot remove hedging multiplier for symbol EURUSD, min volume ext: 1000000, max "
                        "volume ext: 3000000, groups: '+demo*'"));
  EXPECT_FALSE(config->RemoveHedgingMultiplierConfig("EURUSD", 0, 0, 1'000'000, 2'000'000, "+demo*,+real*"));
  EXPECT_FALSE(config->RemoveHedgingMultiplierConfig("EURUSD", 0, 0, 3, 2, "+demo*"));
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(config->GetHedgingMultiplierConfigs().size(), 2u);
  // Legacy 1 to 2 converts to 1000000 to 2000000, which is the stored interval, so the rule is
  // found.
  EXPECT_TRUE(config->RemoveHedgingMultiplierConfig("EURUSD", 1, 2, 0, 0, "+demo*")) << "in the legacy volumes";
  EXPECT_EQ(config->GetHedgingMultiplierConfigs().size(), 1u);
}

TEST_F(HedgingConfigurationTest, LoginAndColourRulesRefuseWhatTheyCannotStore) {
  auto config = OpenConfiguration(path_);
  // Kept for the whole table of cases: each refused change must leave the rules exactly as they
  // were before the first one.
  const HedgingRules before(*config);
  struct Case {
    const char* what;
    std::function<bool()> change;
    const char* line;
  };
  // Login 0 is refused both when adding and when removing. Colour 0 is a usable colour, so the
  // colour cases test a removal of something that is not there.
  const Case cases[] = {
      {"login 0", [&] { return config->AddOrUpdateHedgingMultiplierPerLogin(0, 1); }, "checks failed ['!login']"},
      {"remove login 0", [&] { return config->RemoveHedgingMultiplierPerLogin(0); }, "checks failed ['!login']"},
      {"absent login", [&] { return config->RemoveHedgingMultiplierPerLogin(5); },
       "checks failed ['iter == hedging_multipliers_per_login_.end()']"},
      {"absent colour", [&] { return config->RemoveHedgingMultiplierColour(5); },
       "checks failed ['iter == hedging_multiplier_colours_.end()']"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    EXPECT_FALSE(c.change()) << c.what;
    EXPECT_TRUE(capture->Contains(c.line)) << c.what;
    EXPECT_EQ(HedgingRules(*config), before) << c.what;
  }

  testing::ScopedLogCapture capture;
  // An empty path gives a configuration that is not valid. The changes must then be refused before
  // they touch the tables or try to save.
  auto invalid = OpenConfiguration("");
  EXPECT_FALSE(invalid->AddOrUpdateHedgingMultiplierPerLogin(1, 1));
  EXPECT_FALSE(invalid->AddOrUpdateHedgingMultiplierColour(1, 1));
  EXPECT_FALSE(invalid->RemoveHedgingMultiplierColour(1));
  // Three calls and three lines, so each refusal came from this check and none from a later one.
  EXPECT_EQ(capture->Count("checks failed ['!IsValid()']"), 3u);
}

TEST_F(HedgingConfigurationTest, AFailedSaveLeavesMemoryAndFileAgreeing) {
  // Held here as well as by the configuration, so the test can switch failures on and off while
  // the configuration is using it.
  auto faulty = std::make_shared<testing::FaultyFileOperations>();
  auto config = OpenConfiguration(path_, faulty);
  // Two overlapping EURUSD rules of other patterns, so a removal must put one back in its place.
  ASSERT_TRUE(config->AddHedgingMultiplierConfig("EURUSD", 0, 0, 1'500'000, 9'000'000, "+real*", 35));
  // Taken after the extra rule was saved, so that rule belongs to the state that has to come back.
  const std::string before = ReadFile(path_);
  const HedgingRules rules_before(*config);
  // Covers adding, changing and removing for logins and colours, and adding and removing for the
  // interval rules. The way back differs for each: a new entry has to go, a changed one needs its
  // old value, and a removed one must return, for interval rules at its old place. The cases run
  // on one configuration, so a change that was not taken back would also show in the cases after
  // it.
  const std::pair<const char*, std::function<bool()>> changes[] = {
      {"new login", [&] { return config->AddOrUpdateHedgingMultiplierPerLogin(3, 1); }},
      {"changed login", [&] { return config->AddOrUpdateHedgingMultiplierPerLogin(1001, 1); }},
      {"removed login", [&] { return config->RemoveHedgingMultiplierPerLogin(1001); }},
      {"new colour", [&] { return config->AddOrUpdateHedgingMultiplierColour(3, 1); }},
      {"changed colour", [&] { return config->AddOrUpdateHedgingMultiplierColour(255, 1); }},
      {"removed colour", [&] { return config->RemoveHedgingMultiplierColour(255); }},
      {"new rule", [&] { return config->AddHedgingMultiplierConfig("EURUSD", 0, 0, 1, 2, "+x*", 1); }},
      {"removed first rule", [&] { return config->RemoveHedgingMultiplierConfig("EURUSD", 1, 2, 0, 0, "+demo*"); }},
  };
  for (const auto& [what, change] : changes) {
    testing::ScopedLogCapture capture;
    // Armed around the change alone and disarmed right after it, so the checks below and the next
    // round begin with working file operations.
    faulty->Arm(1, testing::FaultyFileOperations::Mode::kFail);
    EXPECT_FALSE(change()) << what;
    faulty->Arm(0, testing::FaultyFileOperations::Mode::kNone);
    EXPECT_TRUE(capture->Contains("SaveConfiguration() failed")) << what;
    EXPECT_EQ(ReadFile(path_), before) << what;
    EXPECT_EQ(HedgingRules(*config), rules_before) << what << ": the rules and their order are back";
    // A failed save is no reason to give up the model, which must stay usable for the next change.
    EXPECT_TRUE(config->IsValid()) << what;
  }
  EXPECT_EQ(HedgingRules(*OpenConfiguration(path_)), rules_before);
}

TEST(HedgingConfigurationDocument, ABadRuleRefusesTheLoadWithItsLine) {
  // The numbers sit just past their limits: 4294967296 is 2^32, one more than 32 unsigned bits
  // hold, while 2147483648 and -2147483649 lie one above and one below the signed 32-bit range. In
  // the last case the legacy interval 0 to 1 becomes 0 to 1000000 and overlaps 0 to 100. The
  // messages quote the volumes as the document gives them and not as converted.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"HedgingMultipliers": {"Colours": [{"Colour": 4294967296, "Multiplier": 1}]}})",
       "Invalid configuration: cannot get parameter 'Colour' at 'HedgingMultipliers.Colours.0.Colour'"},
      {R"({"HedgingMultipliers": {"Colours": [{"Colour": 1, "Multiplier": 2147483648}]}})",
       "Invalid configuration: cannot get parameter 'Multiplier' at 'HedgingMultipliers.Colours.0.Multiplier'"},
      {R"({"HedgingMultipliers": {"Colours": [{"Colour": 1}]}})",
       "Invalid configuration: cannot get parameter 'Multiplier' at 'HedgingMultipliers.Colours.0.Multiplier'"},
      {R"({"HedgingMultipliers": {"Colours": {}}})",
       "Invalid configuration: cannot get the number of colours in the 'HedgingMultipliers.Colours' section"},
      {R"({"HedgingMultipliers": {"Configs": 1}})",
       "Invalid configuration: cannot get the number of constraints in the 'HedgingMultipliers.Configs' section"},
      {R"({"HedgingMultipliers": {"Configs": [{"Symbol": "A", "MinVolumeExt": 1, "MaxVolumeExt": 2, "Groups": "+a",
          "Multiplier": -2147483649}]}})",
       "Invalid configuration: cannot get parameter 'Multiplier' at 'HedgingMultipliers.Configs.0.Multiplier'"},
      {R"({"HedgingMultipliers": {"Configs": [{"Symbol": "A", "MinVolumeExt": 3, "MaxVolumeExt": 2, "Groups": "+a",
          "Multiplier": 1}]}})",
       "Invalid configuration: invalid volume interval for hedging multiplier at 'HedgingMultipliers.Configs.0.' "
       "(min volume: 3, max volume: 2)"},
      {R"({"HedgingMultipliers": {"Configs": [{"Symbol": "A", "MinVolume": 0, "MaxVolume": 18446744073709552,
          "Groups": "+a", "Multiplier": 1}]}})",
       "Invalid configuration: invalid volume interval for hedging multiplier at 'HedgingMultipliers.Configs.0.' "
       "(min volume: 0, max volume: 18446744073709552)"},
      {R"({"HedgingMultipliers": {"Configs": [
          {"Symbol": "A", "MinVolumeExt": 0, "MaxVolumeExt": 100, "Groups": "+a", "Multiplier": 1},
          {"Symbol": "A", "MinVolume": 0, "MaxVolume": 1, "Groups": "+a", "Multiplier": 2}]}})",
       "Invalid configuration: cannot add hedging multiplier 2for symbol A, min volume: 0, max volume: 1"},
  };
  testing::TempDir dir;
  for (const auto& [document, line] : cases) {
    const std::string path = dir.File("bad.json");
    WriteFile(path, document);
    // Begun before the load, since the line is logged while the configuration is being opened.
    testing::ScopedLogCapture capture;
    auto config = OpenConfiguration(path);
    EXPECT_FALSE(config->IsValid()) << document;
    EXPECT_TRUE(capture->Contains(line)) << document << "\nwanted: " << line;
    EXPECT_EQ(ReadFile(path), document);
  }
}

TEST(HedgingConfigurationDocument, OverlappingRulesKeepTheirOrderAcrossSaveAndLoad) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  // The rule for all symbols stands between the two EURUSD rules here but is expected first below,
  // while the two EURUSD rules keep their order: 50 to 200 before 0 to 100.
  WriteFile(path, R"({"HedgingMultipliers": {"Configs": [
      {"Symbol": "EURUSD", "MinVolumeExt": 50, "MaxVolumeExt": 200, "Groups": "+real*,+demo*", "Multiplier": 20},
      {"Symbol": "", "MinVolumeExt": 5, "MaxVolumeExt": 0, "Groups": "+real*", "Multiplier": 1},
      {"Symbol": "EURUSD", "MinVolumeExt": 0, "MaxVolumeExt": 100, "Groups": "+real*", "Multiplier": 10}]}})");
  // "MaxVolumeExt" 0 takes the legacy volumes, which are missing: [0, 0].
  const std::vector<std::string> order = {" 0-0 +real* x1", "EURUSD 50-200 +real*,+demo* x20",
                                          "EURUSD 0-100 +real* x10"};
  std::string saved;
  // The first round loads the handwritten document and saves it; the second loads that saved text
  // and must write the same bytes again. A change of order on either way would show in one of
  // them.
  for (int round = 0; round < 2; ++round) {
    auto config = OpenConfiguration(path);
    ASSERT_TRUE(config->IsValid()) << round;
    EXPECT_EQ(RuleTexts(*config), order) << round;
    BookManager manager({"real1"}, config);
    // Volume 60 lies in both EURUSD intervals and real1 matches the patterns of both, so the
    // answer 20 shows which rule won.
    EXPECT_EQ(manager.GetHedgingMultiplier(1, 0, kEurUsd, 60, "real1"), 20) << "the earlier rule applies, " << round;
    // Volume 10 lies outside 50 to 200 but inside 0 to 100. No answer therefore means that the
    // manager did not take the second rule at all, instead of using it where the first does not
    // reach.
    EXPECT_EQ(manager.GetHedgingMultiplier(1, 0, kEurUsd, 10, "real1"), std::nullopt)
        << "the later overlapping rule is left out, " << round;
    // Saves the document for the comparison, which the second round makes.
    ASSERT_TRUE(config->SetVerbosity(false));
    if (round == 1) {
      EXPECT_EQ(ReadFile(path), saved);
    }
    saved = ReadFile(path);
  }
}

// Each worker builds its own book manager from the shared front and asks it, while the configuration
// API thread changes the rules.
TEST(HedgingConfigurationThreads, BookManagersAreBuiltAndAskedBesideAWriter) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  std::filesystem::copy_file(kFixture, path);
  auto config = std::make_shared<mt4::ConfigurationThreadSafe>(
      path, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings());
  ASSERT_TRUE(config->IsValid());
  std::atomic<bool> stop{false};
  // Counts finished passes over all the workers, so the main thread can tell that the readers
  // really ran beside the writer.
  std::atomic<int> rounds{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    // Captures the locals by reference, which holds because the threads are joined before the
    // function ends.
    workers.emplace_back([&] {
      while (!stop) {
        BookManager manager({"demo1", "real1"}, config);
        // Login 1001 has a multiplier of its own, which the writer does not touch, so the answer
        // stays 75 throughout.
        EXPECT_EQ(manager.GetHedgingMultiplier(1001, 0, kEurUsd, 1'500'000, "demo1"), 75);
        // Login 7 has no rule of its own, so the EURUSD rule for 1000000 to 2000000 and the demo
        // groups decides, and the answer is 30.
        const auto multiplier = manager.GetHedgingMultiplier(7, 0, kEurUsd, 1'500'000, "demo1");
        EXPECT_TRUE(multiplier == 30) << multiplier.value_or(-999);
        // Volume 50 on real1 gets 60 from the fixture's rule for all symbols, and 61 while the
        // writer's EURUSD rule for 10 to 100 is in place. Either is right, depending on the
        // moment; no answer or another number would be a torn reading.
        const auto changing = manager.GetHedgingMultiplier(7, 0, kEurUsd, 50, "real1");
        EXPECT_TRUE(changing == 60 || changing == 61) << changing.value_or(-999);
        ++rounds;
      }
    });
  }
  // Each pass removes the interval rule it added, as the next pass adds the same one and would
  // otherwise be refused for overlapping. The logins from 3000 on stay, and none of them is asked
  // for by the workers.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(config->AddOrUpdateHedgingMultiplierPerLogin(3000 + i, i));
    ASSERT_TRUE(config->AddHedgingMultiplierConfig("EURUSD", 0, 0, 10, 100, "+real*", 61));
    ASSERT_TRUE(config->RemoveHedgingMultiplierConfig("EURUSD", 0, 0, 10, 100, "+real*"));
  }
  while (rounds < 30) std::this_thread::yield();
  // Set after at least 30 passes have been counted, so the workers are not stopped before they
  // have done their share, however fast the writer was.
  stop = true;
  for (auto& worker : workers) worker.join();
}

}  // namespace
}  // namespace oxel::metatrader
