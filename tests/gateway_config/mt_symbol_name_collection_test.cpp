/*
 * Checks the two-way mapping between ECN symbols and the MT symbol names listed for them, together
 * with the markups and spread limits kept for each name. Lists and values arrive as '^'-separated
 * text through separate calls; Route reads the mapping from MT name to ECN symbol, and
 * GetMtSymbols reads the names of one ECN symbol with their values. Many tests overlap the lists
 * of two symbols, since both directions must stay consistent when a name changes hands. Log lines
 * are checked as well, both for their presence on refusals and for their absence on normal
 * changes.
 */
#include "oxel/gateway_config/mt_symbol_name_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using MtSymbols = std::unordered_map<std::string, MappedSymbolParameters>;

ecn::Symbol Sym(const char* name) { return ecn::Symbol(name); }

// Gives the ECN name as a string; a name on no list comes back as itself, so an unrouted "A"
// yields "A".
std::string Route(const MtSymbolNameCollection& collection, const char* mt_symbol_name) {
  return collection.GetEcnSymbolName(mt_symbol_name).GetName();
}

MtSymbols GetMtSymbols(const MtSymbolNameCollection& collection, const char* ecn_symbol) {
  // The "stale" entry proves that GetMtSymbols clears the caller's map, even for an ECN symbol
  // that has no list: the tests that expect an empty result would otherwise find it.
  MtSymbols mt_symbols{{"stale", {}}};
  collection.GetMtSymbols(Sym(ecn_symbol), mt_symbols);
  return mt_symbols;
}

class CollectionWithMapping : public ::testing::Test {
 protected:
  // Declared before the collection so that it is constructed first and destroyed last, and
  // captures for the collection's whole life.
  testing::ScopedLogCapture capture_;
  MtSymbolNameCollection collection_;
};

TEST_F(CollectionWithMapping, RoutesListedNamesToTheirEcnSymbolAndOthersToTheirOwnName) {
  EXPECT_EQ(Route(collection_, "XAUUSD"), "XAUUSD");
  collection_.AddOrUpdate(Sym("GOLD"), "XAUUSD");
  collection_.AddOrUpdate(Sym("EURUSD"), "EURUSD.a^EURUSD.b");
  EXPECT_EQ(Route(collection_, "XAUUSD"), "GOLD");
  EXPECT_EQ(Route(collection_, "EURUSD.a"), "EURUSD");
  EXPECT_EQ(Route(collection_, "EURUSD.b"), "EURUSD");
  EXPECT_EQ(Route(collection_, "EURUSD.c"), "EURUSD.c");
  EXPECT_EQ(Route(collection_, ""), "");
  // A doubled separator stands for a literal '^', so "A^^B" is one name, "A^B", and not two names
  // with an empty one between them.
  collection_.AddOrUpdate(Sym("CARET"), "A^^B");
  EXPECT_EQ(Route(collection_, "A^B"), "CARET");
  // Looking up an unlisted or empty name is normal use and logs nothing.
  EXPECT_EQ(capture_->Lines().size(), 0U);
}

TEST_F(CollectionWithMapping, RefusesANullName) {
  // Null gives an empty symbol and a log line, while the empty string above passes silently.
  EXPECT_TRUE(collection_.GetEcnSymbolName(nullptr).IsEmpty());
  EXPECT_TRUE(capture_->Contains("checks failed ['mt_symbol_name == nullptr']"));
}

TEST_F(CollectionWithMapping, RefusesNamesLongerThanASymbolInListsAndLookups) {
  collection_.AddOrUpdate(Sym("X"), "EURUSD.abcdefgh");  // 15 characters: fits
  EXPECT_EQ(Route(collection_, "EURUSD.abcdefgh"), "X");

  // A longer name never reaches the symbol of a name it begins with.
  EXPECT_TRUE(collection_.GetEcnSymbolName("EURUSD.abcdefghZ").IsEmpty());
  EXPECT_TRUE(capture_->Contains("mt symbol name 'EURUSD.abcdefghZ' is longer than 15 characters"));

  // A list with such a name is refused as a whole; the old list stays in force.
  capture_->Clear();
  collection_.AddOrUpdate(Sym("Y"), "GBPUSD^EURUSD.abcdefghZ");
  EXPECT_TRUE(capture_->Contains("ParseMappedSymbols() failed"));
  EXPECT_EQ(Route(collection_, "EURUSD.abcdefgh"), "X");
  // GBPUSD stands before the bad name in the refused list and is still unrouted, so no route is
  // set until the whole list has parsed.
  EXPECT_EQ(Route(collection_, "GBPUSD"), "GBPUSD");
  EXPECT_TRUE(GetMtSymbols(collection_, "Y").empty());
}

TEST_F(CollectionWithMapping, NamesDroppedFromTheListStopBeingRouted) {
  collection_.AddOrUpdate(Sym("X"), "A^B");
  // The new list replaces the old one: B is missing from it and loses its route, while A keeps its
  // own.
  collection_.AddOrUpdate(Sym("X"), "A");
  EXPECT_EQ(Route(collection_, "A"), "X");
  EXPECT_EQ(Route(collection_, "B"), "B");
  collection_.Remove(Sym("X"));
  EXPECT_EQ(Route(collection_, "A"), "A");
  EXPECT_EQ(capture_->Lines().size(), 0U);
}

TEST_F(CollectionWithMapping, DroppingANameKeepsTheRouteAnotherListHasTaken) {
  collection_.AddOrUpdate(Sym("X"), "A^B");
  collection_.AddOrUpdate(Sym("Y"), "A");
  // X drops A from its list, but A's route has belonged to Y since the line before. Erasing the
  // route without checking its owner would take it away from Y.
  collection_.AddOrUpdate(Sym("X"), "B");
  EXPECT_EQ(Route(collection_, "A"), "Y");
}

TEST_F(CollectionWithMapping, TheLatestListToNameASymbolWinsAndRemovingTheOtherKeepsIt) {
  collection_.AddOrUpdate(Sym("X"), "A^C");
  collection_.AddOrUpdate(Sym("Y"), "A");
  EXPECT_EQ(Route(collection_, "A"), "Y");

  // X still lists both A and C. Only C's route still points to X, so only that one is erased, and
  // leaving A to Y is not logged as a failure.
  collection_.Remove(Sym("X"));
  EXPECT_EQ(Route(collection_, "A"), "Y");
  EXPECT_EQ(Route(collection_, "C"), "C");
  EXPECT_EQ(capture_->Lines().size(), 0U);

  collection_.Remove(Sym("Y"));
  EXPECT_EQ(Route(collection_, "A"), "A");
  EXPECT_EQ(capture_->Lines().size(), 0U);
}

TEST_F(CollectionWithMapping, RemovingAListedNameWhoseRouteIsGoneLogsTheFailedErase) {
  collection_.AddOrUpdate(Sym("X"), "A");
  collection_.AddOrUpdate(Sym("Y"), "A");
  // This erases A's route. It does not pass back to X, although X still lists A, so the next
  // removal finds no route to erase and logs that once.
  collection_.Remove(Sym("Y"));
  collection_.Remove(Sym("X"));
  EXPECT_EQ(capture_->Count("checks failed ['mt_to_ecn_symbol_map_.erase(ecn::Symbol(s.c_str())) != 1']"), 1U);
}

TEST_F(CollectionWithMapping, RemovingAnUnknownEcnSymbolChangesNothing) {
  collection_.AddOrUpdate(Sym("X"), "A");
  collection_.Remove(Sym("Z"));
  EXPECT_TRUE(capture_->Contains("checks failed ['iterator == ecn_to_mt_symbol_map_.end()']"));
  EXPECT_EQ(Route(collection_, "A"), "X");
}

TEST_F(CollectionWithMapping, RefusesEmptyEcnSymbolsAndBadLists) {
  collection_.AddOrUpdate(Sym(""), "A");
  EXPECT_TRUE(capture_->Contains("checks failed ['symbol.IsEmpty()']"));
  collection_.AddOrUpdate(Sym("X"), "A");
  // An empty text is a parse failure and keeps the old list, unlike a lone "^", which is accepted
  // as a list without names.
  collection_.AddOrUpdate(Sym("X"), "");
  EXPECT_TRUE(capture_->Contains("ParseMappedSymbols() failed"));
  EXPECT_EQ(Route(collection_, "A"), "X");

  capture_->Clear();
  collection_.OnMappedSymbolMarkupAddedOrUpdated(Sym(""), "1^A");
  collection_.OnMappedSymbolMinSpreadAddedOrUpdated(Sym(""), "1^A");
  collection_.OnMappedSymbolMaxSpreadAddedOrUpdated(Sym(""), "1^A");
  collection_.OnMappedSymbolMarkupRemoved(Sym(""));
  collection_.OnMappedSymbolMinSpreadRemoved(Sym(""));
  collection_.OnMappedSymbolMaxSpreadRemoved(Sym(""));
  // Three updates and three removals each check the symbol, which gives six lines.
  EXPECT_EQ(capture_->Count("checks failed ['ecn_symbol.IsEmpty()']"), 6U);
}

TEST_F(CollectionWithMapping, AValueOfOnlySeparatorsEmptiesTheList) {
  collection_.AddOrUpdate(Sym("X"), "A");
  // The separator yields only empty names, which are logged and skipped. The list that results is
  // empty but valid, so it replaces the old one and A loses its route.
  collection_.AddOrUpdate(Sym("X"), "^");
  EXPECT_TRUE(capture_->Contains("empty mt symbol name"));
  EXPECT_EQ(Route(collection_, "A"), "A");
  EXPECT_TRUE(GetMtSymbols(collection_, "X").empty());
}

TEST_F(CollectionWithMapping, ListsEveryMappedNameWithDefaultsWhenItHasNoValues) {
  EXPECT_TRUE(GetMtSymbols(collection_, "X").empty());
  collection_.AddOrUpdate(Sym("X"), "A^B");
  // Without values a name gets markups of 0 and 0, a minimum spread of 1 and a maximum of
  // 4294967295, the largest unsigned 32-bit number.
  const MtSymbols expected{{"A", {{0, 0}, 1, 4294967295U}}, {"B", {{0, 0}, 1, 4294967295U}}};
  EXPECT_EQ(GetMtSymbols(collection_, "X"), expected);
}

TEST_F(CollectionWithMapping, KeepsPerNameMarkupsAndSpreads) {
  collection_.AddOrUpdate(Sym("X"), "EURUSD.a^EURUSD.b^EURUSD.c");
  // The text alternates value and name. "10|12" sets the two markups separately, while the single
  // "-3" fills both.
  collection_.OnMappedSymbolMarkupAddedOrUpdated(Sym("X"), "10|12^EURUSD.a^-3^EURUSD.b");
  collection_.OnMappedSymbolMinSpreadAddedOrUpdated(Sym("X"), "5^EURUSD.a^7^EURUSD.b");
  // EURUSD.b is left out and keeps the default maximum, whereas EURUSD.c is given 0, which is
  // stored as a real value and not taken to mean unset.
  collection_.OnMappedSymbolMaxSpreadAddedOrUpdated(Sym("X"), "4294967295^EURUSD.a^0^EURUSD.c");
  const MtSymbols expected{{"EURUSD.a", {{10, 12}, 5, 4294967295U}},
                           {"EURUSD.b", {{-3, -3}, 7, 4294967295U}},
                           {"EURUSD.c", {{0, 0}, 1, 0}}};
  EXPECT_EQ(GetMtSymbols(collection_, "X"), expected);
  EXPECT_EQ(capture_->Lines().size(), 0U);

  // A new value replaces the old one as a whole.
  collection_.OnMappedSymbolMinSpreadAddedOrUpdated(Sym("X"), "9^EURUSD.c");
  // EURUSD.a had 5 and is not named in the new text, so it falls back to the default of 1.
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("EURUSD.a").min_spread, 1U);
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("EURUSD.c").min_spread, 9U);

  // Removal clears one kind and keeps the entry, its list and the other kinds.
  collection_.OnMappedSymbolMarkupRemoved(Sym("X"));
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("EURUSD.a"), (MappedSymbolParameters{{0, 0}, 1, 4294967295U}));
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("EURUSD.c"), (MappedSymbolParameters{{0, 0}, 9, 0}));
  EXPECT_EQ(Route(collection_, "EURUSD.a"), "X");
}

TEST_F(CollectionWithMapping, ValuesArriveBeforeTheListAndLeaveWithTheEcnSymbol) {
  // A value is stored even while the symbol has no list, but GetMtSymbols shows nothing until a
  // list names A. Values and lists may therefore arrive in either order.
  collection_.OnMappedSymbolMinSpreadAddedOrUpdated(Sym("X"), "5^A");
  EXPECT_TRUE(GetMtSymbols(collection_, "X").empty());
  collection_.AddOrUpdate(Sym("X"), "A");
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("A").min_spread, 5U);
  // Removing the ECN symbol discards its values along with its list; otherwise the 5 would
  // reappear when A is listed again.
  collection_.Remove(Sym("X"));
  collection_.AddOrUpdate(Sym("X"), "A");
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("A").min_spread, 1U);
  // Clearing values for an unknown symbol is silent, while Remove logs a line for an unknown one.
  collection_.OnMappedSymbolMaxSpreadRemoved(Sym("Unknown"));
  EXPECT_EQ(capture_->Lines().size(), 0U);
}

TEST_F(CollectionWithMapping, RefusedValuesKeepTheOldOnes) {
  struct Case {
    const char* kind;
    const char* value;
    const char* line;
  };
  // Numbers must be in their plainest form: a plus sign, a leading zero, a leading space and "-0"
  // are refused. 2147483648 is one above the signed 32-bit maximum that bounds markups, and
  // 4294967296 one above the unsigned maximum that bounds spreads. "A^5" has value and name
  // swapped, "5^A^6" leaves a value without a name, and "5^A^6^A" names A twice.
  const Case cases[] = {
      {"markups", "+3^A", "SimpleAtoi(+3) failed"},
      {"markups", "03^A", "SimpleAtoi(03) failed"},
      {"markups", "3|4|5^A", "SimpleAtoi(3|4|5) failed"},
      {"markups", "5|^A", "SimpleAtoi(5|) failed"},
      {"markups", "|5^A", "SimpleAtoi() failed"},
      {"markups", "-0^A", "SimpleAtoi(-0) failed"},
      {"markups", "2147483648^A", "SimpleAtoi(2147483648) failed"},
      {"markups", "5^A^6", "ParseMappedSymbolParameters() failed"},
      {"min", "A^5", "SimpleAtoi(A) failed"},
      {"min", "4294967296^A", "SimpleAtoi(4294967296) failed"},
      {"min", "-1^A", "SimpleAtoi(-1) failed"},
      {"min", "^A", "SimpleAtoi() failed"},
      {"min", " 5^A", "SimpleAtoi( 5) failed"},
      {"min", "5^A^6^A", "symbol A already exists"},
      {"min", "", "checks failed ['parameter_value.empty()']"},
      {"max", "5^A^6", "checks failed ['tokens.empty() || !is_power_of_two']"},
      {"max", "05^A", "SimpleAtoi(05) failed"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    // Each case gets its own collection and capture in place of the fixture's, so that no earlier
    // value or line carries over.
    MtSymbolNameCollection collection;
    collection.AddOrUpdate(Sym("X"), "A");
    collection.OnMappedSymbolMarkupAddedOrUpdated(Sym("X"), "1|2^A");
    collection.OnMappedSymbolMinSpreadAddedOrUpdated(Sym("X"), "3^A");
    collection.OnMappedSymbolMaxSpreadAddedOrUpdated(Sym("X"), "4^A");
    const std::string kind = c.kind;
    if (kind == "markups") collection.OnMappedSymbolMarkupAddedOrUpdated(Sym("X"), c.value);
    if (kind == "min") collection.OnMappedSymbolMinSpreadAddedOrUpdated(Sym("X"), c.value);
    if (kind == "max") collection.OnMappedSymbolMaxSpreadAddedOrUpdated(Sym("X"), c.value);
    EXPECT_TRUE(capture->Contains(c.line)) << c.kind << " " << c.value;
    // The starting values all differ from the defaults, so both a partial write and a reset to
    // defaults would show up. Checking all three kinds also shows that a refused value does not
    // disturb the other two.
    EXPECT_EQ(GetMtSymbols(collection, "X").at("A"), (MappedSymbolParameters{{1, 2}, 3, 4})) << c.kind << " " << c.value;
  }
}

TEST_F(CollectionWithMapping, AnEmptyMarkupTextSkipsOnlyItsName) {
  collection_.AddOrUpdate(Sym("X"), "A^B");
  collection_.OnMappedSymbolMarkupAddedOrUpdated(Sym("X"), "1^A^2^B");
  // An empty markup skips one pair and does not refuse the text, unlike an empty spread such as
  // "^A". The rest still replaces the old value as a whole, so A drops from 1 to the default 0 and
  // B goes from 2 to 7.
  collection_.OnMappedSymbolMarkupAddedOrUpdated(Sym("X"), "^A^7^B");
  EXPECT_TRUE(capture_->Contains("Split() failed []"));
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("A").markups, (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("B").markups, (std::pair<int32_t, int32_t>{7, 7}));
}

TEST_F(CollectionWithMapping, InitAppliesTheThreeMappedParametersInOrder) {
  collection_.AddOrUpdate(Sym("X"), "A");
  const std::map<std::string, ecn::ParameterValue> values{
      {"MappedSymbolMarkups", ecn::ParameterValue("1|2^A")},
      {"MappedSymbolMinSpreads", ecn::ParameterValue("")},
      {"MappedSymbolMaxSpreads", ecn::ParameterValue("9^A")},
  };
  collection_.OnMappedSymbolMinSpreadAddedOrUpdated(Sym("X"), "3^A");
  // Init fetches the values by name through the callable. The empty minimum text is passed over
  // without failing Init, so the 3 set just before survives between the new markups and the new
  // maximum.
  EXPECT_TRUE(collection_.Init([&](const char* name) { return values.at(name); }, Sym("X")));
  EXPECT_EQ(GetMtSymbols(collection_, "X").at("A"), (MappedSymbolParameters{{1, 2}, 3, 9}));
}

TEST_F(CollectionWithMapping, InitStopsAtTheFirstValueThatIsNotText) {
  struct Case {
    const char* bad_key;
    const char* line;
    MappedSymbolParameters applied;
  };
  // Init applies markups, then minimum, then maximum, and does not roll back. With a bad minimum
  // the markups of 1 are already in force; with a bad maximum the minimum of 2 is too.
  const Case cases[] = {
      {"MappedSymbolMarkups", "checks failed ['!mapped_symbol_markups.IsString()']", {{0, 0}, 1, 4294967295U}},
      {"MappedSymbolMinSpreads", "checks failed ['!mapped_symbol_min_spread.IsString()']", {{1, 1}, 1, 4294967295U}},
      {"MappedSymbolMaxSpreads", "checks failed ['!mapped_symbol_max_spread.IsString()']", {{1, 1}, 2, 4294967295U}},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    MtSymbolNameCollection collection;
    collection.AddOrUpdate(Sym("X"), "A");
    std::map<std::string, ecn::ParameterValue> values{
        {"MappedSymbolMarkups", ecn::ParameterValue("1^A")},
        {"MappedSymbolMinSpreads", ecn::ParameterValue("2^A")},
        {"MappedSymbolMaxSpreads", ecn::ParameterValue("3^A")},
    };
    // A number is stored where text is expected, which is what the IsString checks refuse.
    values[c.bad_key] = ecn::ParameterValue(int64_t{5});
    EXPECT_FALSE(collection.Init([&](const char* name) { return values.at(name); }, Sym("X"))) << c.bad_key;
    EXPECT_TRUE(capture->Contains(c.line)) << c.bad_key;
    EXPECT_EQ(GetMtSymbols(collection, "X").at("A"), c.applied) << c.bad_key;
  }
}

TEST_F(CollectionWithMapping, InitFromCopiesTheOtherCollection) {
  MtSymbolNameCollection other;
  other.AddOrUpdate(Sym("GOLD"), "XAUUSD");
  other.OnMappedSymbolMinSpreadAddedOrUpdated(Sym("GOLD"), "4^XAUUSD");
  collection_.AddOrUpdate(Sym("X"), "A");
  // The copy replaces what was there: A was routed to X before and is now unlisted. Routes and
  // per-name values both come across.
  collection_.InitFrom(other);
  EXPECT_EQ(Route(collection_, "A"), "A");
  EXPECT_EQ(Route(collection_, "XAUUSD"), "GOLD");
  EXPECT_EQ(GetMtSymbols(collection_, "GOLD").at("XAUUSD").min_spread, 4U);
  // Changing the source afterwards must not reach the copy, so the two share no state.
  other.Remove(Sym("GOLD"));
  EXPECT_EQ(Route(collection_, "XAUUSD"), "GOLD");

  // Copying a collection onto itself must keep its contents; clearing the target before reading
  // the source would lose them.
  collection_.InitFrom(collection_);
  EXPECT_EQ(Route(collection_, "XAUUSD"), "GOLD");
}

TEST_F(CollectionWithMapping, InitFromRefusesAnotherKindOfCollection) {
  // The empty overrides exist only to make the class concrete. InitFrom accepts the interface type
  // but can copy only from its own kind, so this source is refused and the current mapping stays
  // as it was.
  class OtherCollection final : public IMtSymbolNameCollection {
   public:
    void AddOrUpdate(const ecn::Symbol&, const std::string&) override {}
    void Remove(const ecn::Symbol&) override {}
    void GetMtSymbols(const ecn::Symbol&, MtSymbols&) const override {}
    ecn::Symbol GetEcnSymbolName(const char*) const override { return {}; }
    void OnMappedSymbolMarkupAddedOrUpdated(const ecn::Symbol&, const std::string&) override {}
    void OnMappedSymbolMarkupRemoved(const ecn::Symbol&) override {}
    void OnMappedSymbolMinSpreadAddedOrUpdated(const ecn::Symbol&, const std::string&) override {}
    void OnMappedSymbolMinSpreadRemoved(const ecn::Symbol&) override {}
    void OnMappedSymbolMaxSpreadAddedOrUpdated(const ecn::Symbol&, const std::string&) override {}
    void OnMappedSymbolMaxSpreadRemoved(const ecn::Symbol&) override {}
    void InitFrom(const IMtSymbolNameCollection&) override {}
  };
  collection_.AddOrUpdate(Sym("X"), "A");
  collection_.InitFrom(OtherCollection());
  EXPECT_TRUE(capture_->Contains("checks failed ['!mt_symbol_name_collection']"));
  EXPECT_EQ(Route(collection_, "A"), "X");
}

// Workers look names up while others change their own ECN symbols' lists; a name is only ever
// routed to the ECN symbol whose list named it.
TEST(MtSymbolNameCollectionThreads, LookupsRaceWithChangesOfOtherSymbols) {
  MtSymbolNameCollection collection;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  // Counts four writers and four readers, so that no thread starts its rounds before all eight are
  // running.
  std::barrier start(kThreads * 2);
  std::atomic<int> wrong_routes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const std::string ecn = "ECN" + std::to_string(t);
    const std::string mt = "MT" + std::to_string(t);
    // The names are captured by copy because they are locals of a loop pass that ends while the
    // thread still runs.
    threads.emplace_back([&, ecn, mt] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Each writer uses its own ECN symbol and MT names, so no two writers compete for a route,
        // though they all change the same collection.
        collection.AddOrUpdate(Sym(ecn.c_str()), mt + "^" + mt + ".b");
        collection.OnMappedSymbolMarkupAddedOrUpdated(Sym(ecn.c_str()), "1^" + mt);
        MtSymbols mt_symbols;
        collection.GetMtSymbols(Sym(ecn.c_str()), mt_symbols);
        collection.Remove(Sym(ecn.c_str()));
      }
    });
    threads.emplace_back([&, ecn, mt] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string route = collection.GetEcnSymbolName(mt.c_str()).GetName();
        // Both answers are right, depending on the moment: for MT0, ECN0 while the list is in
        // force and MT0 before it is added or after it is removed. A result such as ECN1 counts as
        // wrong.
        if (route != ecn && route != mt) ++wrong_routes;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong_routes.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    const std::string mt = "MT" + std::to_string(t);
    // Every writer's last step is Remove, so each name must end up routed to itself.
    EXPECT_EQ(Route(collection, mt.c_str()), mt);
  }
}

}  // namespace
}  // namespace oxel::metatrader
