/*
 * Checks how Mt5Group answers spread, volume step and fill type questions from a group's list of
 * symbol entries. A question carries a symbol path; the entries are tried in order, the first one
 * whose mask covers the path answers, and a spread answer found this way is cached under that
 * path. A setting equal to its default counts as no override. Make() and Symbol() build the
 * objects under test from specs, and failures armed through Control() show when the entries are
 * really read. The last test puts one group and its cache under several threads.
 */
#include "oxel/mt5_model/mt5_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mt5_model_test_support.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;
using mt5server::GroupSymbolSpec;
using oxel::testing::ScopedLogCapture;
using testing::Owned;

GroupSymbolSpec Entry(const std::u16string& path) {
  GroupSymbolSpec entry;
  entry.path = path;
  return entry;
}

class Mt5GroupTest : public testing::StandInTest {
 protected:
  std::unique_ptr<Mt5Group> Make(const mt5server::GroupSpec& spec) {
    Owned<mt5api::IMTConGroup> object(Control().NewGroup(spec));
    return std::make_unique<Mt5Group>(object.get(), api_);
  }
  // Flag value 1 grants FOK without IOC; the default 3 grants both.
  std::unique_ptr<Mt5Symbol> Symbol(const std::u16string& name, const std::u16string& path, uint32_t fill_flags = 3) {
    auto spec = testing::SymbolSpec(name, path);
    spec.fill_flags = fill_flags;
    Owned<mt5api::IMTConSymbol> object(Control().NewSymbol(spec));
    return std::make_unique<Mt5Symbol>(object.get(), api_);
  }
};

TEST(Mt5GroupSymbolCheck, MatchesWhenOnePrefixBeginsWithTheOther) {
  struct Case {
    const char16_t* path;
    const char16_t* mask;
    bool match;
  };
  // Text is compared without regard to case, up to the end of the shorter side. Path Forex\EUR
  // matches mask Forex\EURUSD because its nine characters agree, while Forex\GBP differs at the
  // seventh. A star on either side ends the comparison with a match, so *USD takes Metals\XAUUSD
  // without looking at USD. The first argument may be a comma list, of which one matching part is
  // enough. Case is folded beyond ASCII too, as the Cyrillic and accented rows show.
  const Case cases[] = {
      {u"Forex\\EURUSD", u"*", true},
      {u"", u"*", true},
      {u"Forex\\EURUSD", u"Forex\\*", true},
      {u"forex\\eurusd", u"Forex\\*", true},
      {u"Metals\\XAUUSD", u"Forex\\*", false},
      {u"Forex\\EURUSD.pro", u"Forex\\EURUSD", true},
      {u"Forex\\EUR", u"Forex\\EURUSD", true},
      {u"Forex\\GBP", u"Forex\\EURUSD", false},
      {u"Metals\\XAUUSD", u"*USD", true},
      {u"A,Forex\\EURUSD", u"Forex\\*", true},
      {u"A,B", u"Forex\\*", false},
      {u"A,*", u"Forex\\*", true},
      {u"*Anything", u"Forex\\*", true},
      {u"\u0414\u0435\u043d\u044c\\X", u"\u0434\u0415\u041d\u042c\\*", true},
      {u"\u00c9T\u00c9\\X", u"\u00e9t\u00e9\\*", true},
      {u"Forex\\EURUSD", u"!Forex\\*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mt5Group::SymbolCheck(c.path, c.mask), c.match)
        << Convert::FromUnicodeString(c.path) << " ~ " << Convert::FromUnicodeString(c.mask);
  }
}

TEST(Mt5GroupSymbolCheck, ComparesAtMost259CharactersAndRefusesNull) {
  ScopedLogCapture log;
  const std::u16string long_a = std::u16string(259, u'a');
  // The strings first differ at character 260, past the limit, so they match. With 258 leading
  // letters the difference falls on character 259 and counts.
  EXPECT_TRUE(Mt5Group::SymbolCheck((long_a + u"X").c_str(), (long_a + u"Y").c_str()));
  EXPECT_FALSE(Mt5Group::SymbolCheck((std::u16string(258, u'a') + u"X").c_str(), (long_a + u"Y").c_str()));
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_FALSE(Mt5Group::SymbolCheck(nullptr, u"*"));
  EXPECT_FALSE(Mt5Group::SymbolCheck(u"Forex", nullptr));
  EXPECT_EQ(log->Count("checks failed ['!mask || !group_mask']"), 2u);
}

TEST_F(Mt5GroupTest, KeepsNamesCurrencyAndThePatternFlag) {
  auto spec = testing::GroupSpec(u"real\\pro");
  spec.currency = u"EUR";
  auto group = Make(spec);
  ASSERT_TRUE(group->IsValid());
  EXPECT_EQ(group->GetName(), "real\\pro");
  EXPECT_EQ(group->GetUnicodeName(), u"real\\pro");
  EXPECT_EQ(group->GetCurrency(), "EUR");
  EXPECT_FALSE(group->IsPatternMatched());
  group->SetPatternMatched(true);
  EXPECT_TRUE(group->IsPatternMatched());

  spec.currency = std::nullopt;
  EXPECT_EQ(Make(spec)->GetCurrency(), "");
}

TEST_F(Mt5GroupTest, RefusesWhatItCannotReadWithItsLine) {
  ScopedLogCapture log;
  struct Case {
    const char* name;
    const char* call;
    mt5server::Text group;
    const char* line;
  };
  const Case cases[] = {
      {"no object from the maker", "GroupCreate", u"real", "checks failed ['!mt5_group_']"},
      {"copy refused", "Assign", u"real", "Assign() failed with error 3"},
      {"no name", nullptr, std::nullopt, "checks failed ['!unicode_group_name']"},
      {"empty name", nullptr, u"", "checks failed ['unicode_group_name_.empty()']"},
  };
  for (const auto& c : cases) {
    log->Clear();
    auto spec = testing::GroupSpec(u"x");
    spec.name = c.group;
    Owned<mt5api::IMTConGroup> object(Control().NewGroup(spec));
    // Armed after the source object exists, so that the Mt5Group constructor is the one to meet
    // it.
    if (c.call) Control().InjectFailure(c.call, mt5api::MT_RET_ERR_PARAMS, 1);
    Mt5Group group(object.get(), api_);
    EXPECT_FALSE(group.IsValid()) << c.name;
    EXPECT_EQ(log->Count(c.line), 1u) << c.name;
  }
}

TEST_F(Mt5GroupTest, AnswersFromTheFirstEntryThatCoversThePath) {
  ScopedLogCapture log;
  GroupSymbolSpec forex = Entry(u"Forex\\*");
  forex.spread_diff = 5;
  forex.volume_step_ext = 200;
  forex.volume_step_ext_default = 100;
  GroupSymbolSpec majors = Entry(u"Forex\\Majors\\*");  // more specific, but later
  majors.spread_diff = 9;
  GroupSymbolSpec metals = Entry(u"Metals\\*");
  metals.spread_diff = 3;
  metals.spread_diff_default = 3;  // equal to its default: changes nothing
  metals.volume_step_ext = 100;
  metals.volume_step_ext_default = 100;
  auto group = Make(testing::GroupSpec(u"real", {forex, majors, metals}));

  // Entry order beats precision: 5 comes from Forex\*, which covers the path first, not 9 from
  // Forex\Majors\*.
  EXPECT_EQ(group->SpreadDiff(u"Forex\\Majors\\EURUSD"), 5);
  EXPECT_EQ(group->VolumeStep(u"Forex\\Majors\\EURUSD"), 200u);
  // Spread 3 against default 3 and step 100 against default 100 are no override and are reported
  // as 0. An uncovered path answers 0 as well; the log line is the difference.
  EXPECT_EQ(group->SpreadDiff(u"Metals\\XAUUSD"), 0);
  EXPECT_EQ(group->VolumeStep(u"Metals\\XAUUSD"), 0u);
  EXPECT_TRUE(log->Lines().empty());

  EXPECT_EQ(group->SpreadDiff(u"Indices\\US30"), 0);
  EXPECT_EQ(group->VolumeStep(u"Indices\\US30"), 0u);
  // Nothing is cached for a path no entry covers: each question searches and says so.
  EXPECT_EQ(log->Count("symbol Indices\\US30 is not found"), 2u);
}

TEST_F(Mt5GroupTest, FillTypesDeferToTheSymbolWhereTheGroupKeepsTheDefault) {
  GroupSymbolSpec forex = Entry(u"Forex\\*");
  forex.fill_flags = mt5api::kFillFlagIOC;
  forex.fill_flags_default = mt5api::kFillFlagFOK | mt5api::kFillFlagIOC;
  GroupSymbolSpec metals = Entry(u"Metals\\*");
  metals.fill_flags = metals.fill_flags_default = mt5api::kFillFlagFOK | mt5api::kFillFlagIOC;
  auto group = Make(testing::GroupSpec(u"real", {forex, metals}));

  struct Case {
    const char* name;
    std::u16string path;
    uint32_t symbol_flags;
    Mt5FillType type;
    bool supported;
  };
  // The Forex entry allows IOC against a default of both, so the group alone decides and the
  // symbol's flags 1 are ignored: IOC yes, FOK no. The Metals entry equals its default, so the
  // symbol's flags decide: FOK yes, IOC no. Without a covering entry the answer is no, even for a
  // symbol that allows both.
  const Case cases[] = {
      {"group allows IOC only: IOC", u"Forex\\EURUSD", 1, Mt5FillType::kIOC, true},
      {"group allows IOC only: not FOK though the symbol does", u"Forex\\EURUSD", 1, Mt5FillType::kFOK, false},
      {"group changes nothing: the symbol's FOK", u"Metals\\XAUUSD", 1, Mt5FillType::kFOK, true},
      {"group changes nothing: the symbol has no IOC", u"Metals\\XAUUSD", 1, Mt5FillType::kIOC, false},
      {"return policy never", u"Forex\\EURUSD", 3, Mt5FillType::kReturn, false},
      {"no entry covers the path", u"Indices\\US30", 3, Mt5FillType::kFOK, false},
  };
  for (const auto& c : cases) {
    auto symbol = Symbol(u"S", c.path, c.symbol_flags);
    EXPECT_EQ(group->IsFillTypeSupported(c.type, *symbol), c.supported) << c.name;
  }
}

TEST_F(Mt5GroupTest, ASymbolThatMovesIsAnsweredForItsNewPath) {
  GroupSymbolSpec forex = Entry(u"Forex\\*");
  forex.fill_flags = mt5api::kFillFlagFOK;
  forex.fill_flags_default = 3;
  GroupSymbolSpec metals = Entry(u"Metals\\*");
  metals.fill_flags = mt5api::kFillFlagIOC;
  metals.fill_flags_default = 3;
  auto group = Make(testing::GroupSpec(u"real", {forex, metals}));

  auto before = Symbol(u"XAUUSD", u"Forex\\XAUUSD");
  EXPECT_TRUE(group->IsFillTypeSupported(Mt5FillType::kFOK, *before));
  EXPECT_FALSE(group->IsFillTypeSupported(Mt5FillType::kIOC, *before));
  // Same name, new path: an answer remembered under the name XAUUSD would still say FOK here, so
  // nothing about a symbol may be kept by name alone.
  auto after = Symbol(u"XAUUSD", u"Metals\\XAUUSD");
  EXPECT_FALSE(group->IsFillTypeSupported(Mt5FillType::kFOK, *after));
  EXPECT_TRUE(group->IsFillTypeSupported(Mt5FillType::kIOC, *after));
}

TEST_F(Mt5GroupTest, SearchesOncePerPathAndSkipsAnEntryItCannotRead) {
  ScopedLogCapture log;
  GroupSymbolSpec first = Entry(u"Forex\\*");
  first.spread_diff = 1;
  GroupSymbolSpec second = Entry(u"Forex\\*");
  second.spread_diff = 2;
  auto group = Make(testing::GroupSpec(u"real", {first, second}));

  Control().InjectFailure("SymbolNext", mt5api::MT_RET_ERROR, 1);
  // The first entry, with spread 1, could not be read, so the search went on to the second. That 2
  // is what gets cached for the path.
  EXPECT_EQ(group->SpreadDiff(u"Forex\\EURUSD"), 2);
  EXPECT_TRUE(log->Contains("SymbolNext() failed [1]"));
  // Answered from the cache now: a failing search would not be noticed.
  Control().InjectFailure("SymbolNext", mt5api::MT_RET_ERROR);
  Control().InjectFailure("GroupSymbolCreate", mt5api::MT_RET_ERROR);
  log->Clear();
  EXPECT_EQ(group->SpreadDiff(u"Forex\\EURUSD"), 2);
  EXPECT_TRUE(log->Lines().empty());
  // GBPUSD is a new path and needs a search of its own, which fails because the object to read
  // entries into cannot be created; the default 0 comes back.
  EXPECT_EQ(group->SpreadDiff(u"Forex\\GBPUSD"), 0);
  EXPECT_TRUE(log->Contains("checks failed ['!symbol_config']"));
}

TEST_F(Mt5GroupTest, QuestionsWithoutAPathOrAGroupGetTheDefault) {
  ScopedLogCapture log;
  auto group = Make(testing::GroupSpec(u"real", {Entry(u"*")}));
  EXPECT_EQ(group->SpreadDiff(u""), 0);
  EXPECT_EQ(group->VolumeStep(u""), 0u);
  EXPECT_EQ(log->Count("checks failed ['!mt5_group_ || symbol_path.empty()']"), 2u);

  // Leaves the group without its own object, so the questions below meet the null check on
  // mt5_group_ although the path and the symbol are good.
  Control().InjectFailure("GroupCreate", mt5api::MT_RET_ERROR, 1);
  auto broken = Make(testing::GroupSpec(u"real", {Entry(u"*")}));
  auto symbol = Symbol(u"EURUSD", u"Forex\\EURUSD");
  // Drops the lines logged while building, leaving those of the two questions.
  log->Clear();
  EXPECT_EQ(broken->SpreadDiff(u"Forex\\EURUSD"), 0);
  EXPECT_FALSE(broken->IsFillTypeSupported(Mt5FillType::kFOK, *symbol));
  EXPECT_TRUE(log->Contains("checks failed ['!mt5_group_ || symbol_path.empty()']"));
  EXPECT_TRUE(log->Contains("checks failed ['!mt5_group_ || mt5_symbol.GetUnicodeName().empty()']"));
}

TEST_F(Mt5GroupTest, WorkersShareOneGroupAndItsCache) {
  std::vector<GroupSymbolSpec> entries;
  for (int i = 0; i < 20; ++i) {
    GroupSymbolSpec entry = Entry(u"P" + Convert::ToUnicodeString(std::to_string(i).c_str()) + u"\\*");
    // Spreads run from 1 to 20 because 0 is also the answer for a path not found. The backslash in
    // each mask keeps P1\* from covering P10\S: they differ at the third character.
    entry.spread_diff = i + 1;
    entries.push_back(entry);
  }
  auto group = Make(testing::GroupSpec(u"real", entries));
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread waits until all four have arrived, so that the first lookups meet an empty
      // cache together.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // 20 distinct paths asked 50 times by 4 threads make 4000 questions: early ones fill the
      // cache while others may be reading it, later ones are answered from it.
      for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 20; ++i) {
          const std::u16string path = u"P" + Convert::ToUnicodeString(std::to_string(i).c_str()) + u"\\S";
          if (group->SpreadDiff(path) != i + 1) wrong.fetch_add(1);
        }
      }
    });
  }
  // The lambda captures locals by reference, so the threads have to end before those go out of
  // scope and before the final count is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace oxel::mt5
