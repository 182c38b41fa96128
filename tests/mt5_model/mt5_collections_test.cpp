#include "oxel/mt5_model/mt5_collections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mt5_model_test_support.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;
using oxel::testing::ScopedLogCapture;
using testing::Owned;

// The helpers' Owned handle goes out of scope on return, so a wrapper cannot count on it to keep
// the API object alive afterwards.
class Mt5CollectionsTest : public testing::StandInTest {
 protected:
  std::shared_ptr<IMt5Symbol> Symbol(const std::u16string& name, const std::u16string& path = u"Forex") {
    Owned<mt5api::IMTConSymbol> object(Control().NewSymbol(testing::SymbolSpec(name, path)));
    return std::make_shared<Mt5Symbol>(object.get(), api_);
  }
  std::shared_ptr<IMt5Group> Group(const std::u16string& name) {
    Owned<mt5api::IMTConGroup> object(Control().NewGroup(testing::GroupSpec(name)));
    return std::make_shared<Mt5Group>(object.get(), api_);
  }
  // Needs no api_, hence static. Passing std::nullopt as the group models one that cannot be read,
  // which is a different case from an empty string.
  static std::shared_ptr<IMt5User> User(uint64_t login, mt5server::Text group = u"real") {
    mt5server::UserSpec spec = testing::UserSpec(login);
    spec.group = std::move(group);
    Owned<mt5api::IMTUser> object(Control().NewUser(spec));
    return std::make_shared<Mt5User>(object.get());
  }
};

TEST_F(Mt5CollectionsTest, SymbolsAreFoundByBothNamesAndReplacedInBoth) {
  ScopedLogCapture log;
  for (auto collection : std::vector<std::shared_ptr<IMt5SymbolCollection>>{
           std::make_shared<Mt5SymbolCollection>(), std::make_shared<Mt5SymbolCollectionThreadSafe>()}) {
    // The differing paths, A here and B below, tell the two EURUSD objects apart.
    const auto first = Symbol(u"EURUSD", u"Forex\\A");
    EXPECT_TRUE(collection->AddOrUpdate(first));
    EXPECT_TRUE(collection->AddOrUpdate(Symbol(u"GBPUSD")));
    EXPECT_EQ(collection->GetByName("EURUSD"), first);
    EXPECT_EQ(collection->GetByUnicodeName(u"EURUSD"), first);
    EXPECT_EQ(collection->GetByName("USDJPY"), nullptr);

    const auto second = Symbol(u"EURUSD", u"Forex\\B");
    EXPECT_TRUE(collection->AddOrUpdate(second));
    EXPECT_EQ(collection->GetByName("EURUSD"), second);
    EXPECT_EQ(collection->GetByUnicodeName(u"EURUSD"), second);
    // EURUSD and GBPUSD: the second EURUSD replaced the first instead of adding a third entry.
    EXPECT_EQ(collection->Count(), 2u);
    EXPECT_EQ(collection->GetAll().size(), 2u);

    EXPECT_TRUE(collection->Delete(u"EURUSD"));
    EXPECT_EQ(collection->GetByName("EURUSD"), nullptr);
    EXPECT_EQ(collection->GetByUnicodeName(u"EURUSD"), nullptr);
    EXPECT_EQ(second->GetPath(), "Forex\\B");  // a holder keeps what the collection dropped
  }
  // Looking up a name that is absent returns null without logging; it is not treated as an error.
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(Mt5CollectionsTest, RefusalsLeaveTheCollectionsAsTheyWere) {
  ScopedLogCapture log;
  Mt5SymbolCollection symbols;
  Mt5GroupCollection groups;
  ASSERT_TRUE(symbols.AddOrUpdate(Symbol(u"EURUSD")));
  ASSERT_TRUE(groups.AddOrUpdate(Group(u"real")));

  mt5server::SymbolSpec no_path = testing::SymbolSpec(u"GBPUSD");
  // A symbol without a readable path makes an invalid wrapper, which the collection must refuse
  // just like a null pointer. Together they account for the two messages counted below.
  no_path.path = std::nullopt;
  Owned<mt5api::IMTConSymbol> object(Control().NewSymbol(no_path));
  log->Clear();
  EXPECT_FALSE(symbols.AddOrUpdate(nullptr));
  EXPECT_FALSE(symbols.AddOrUpdate(std::make_shared<Mt5Symbol>(object.get(), api_)));
  EXPECT_EQ(log->Count("checks failed ['!mt5_symbol || !mt5_symbol->IsValid()']"), 2u);
  // Deleting an unknown name, unlike looking one up, is a logged failure.
  EXPECT_FALSE(symbols.Delete(u"USDJPY"));
  EXPECT_TRUE(log->Contains("checks failed ['iter1 == symbols_by_unicode_name_map_.cend()']"));
  EXPECT_EQ(symbols.Count(), 1u);

  EXPECT_FALSE(groups.AddOrUpdate(nullptr));
  EXPECT_TRUE(log->Contains("checks failed ['!mt5_group || !mt5_group->IsValid()']"));
  EXPECT_FALSE(groups.Delete(u"demo"));
  EXPECT_TRUE(log->Contains("checks failed ['iter1 == groups_by_unicode_name_map_.cend()']"));
  EXPECT_EQ(groups.Count(), 1u);
}

TEST_F(Mt5CollectionsTest, GroupsAreMarkedByTheGatewaysMasks) {
  Mt5GroupCollectionThreadSafe groups;
  const auto before = Group(u"RealEUR");
  groups.AddOrUpdate(before);
  EXPECT_FALSE(before->IsPatternMatched());  // no masks yet

  // Setting masks marks the groups already stored again, and it does so on the shared object, so
  // the pointer held by the test sees the change.
  groups.SetGroupPatterns({"Real*", "Demo?"});
  EXPECT_TRUE(before->IsPatternMatched());
  struct Case {
    std::u16string name;
    bool matched;
  };
  // Matching is case-sensitive and covers the whole name. "Demo?" wants exactly one more
  // character, so Demo1 passes and Demo12 does not; "Real*" also accepts nothing after the prefix,
  // so Real passes, while XRealEUR fails at its first letter.
  for (const Case& c : {Case{u"Demo1", true}, Case{u"demo1", false}, Case{u"Demo12", false}, Case{u"Real", true},
                        Case{u"XRealEUR", false}}) {
    const auto group = Group(c.name);
    groups.AddOrUpdate(group);
    EXPECT_EQ(group->IsPatternMatched(), c.matched) << Convert::FromUnicodeString(c.name);
    EXPECT_EQ(groups.GetByUnicodeName(c.name), group);
  }

  // The new list replaces the old one: RealEUR and Real lose their mark, and Demo12, too long for
  // "Demo?", gains one.
  groups.SetGroupPatterns({"Demo*"});
  EXPECT_FALSE(before->IsPatternMatched());
  EXPECT_FALSE(groups.GetByName("Real")->IsPatternMatched());
  EXPECT_TRUE(groups.GetByName("Demo12")->IsPatternMatched());
}

TEST_F(Mt5CollectionsTest, UsersAreKeptByLoginEvenWhenTheirGroupIsUnreadable) {
  ScopedLogCapture log;
  for (auto users : std::vector<std::shared_ptr<IMt5UserCollection>>{std::make_shared<Mt5UserCollection>(),
                                                                     std::make_shared<Mt5UserCollectionThreadSafe>()}) {
    // One capture serves both collections, so without this the second pass would count four
    // refusals instead of two.
    log->Clear();
    const auto first = User(1001);
    EXPECT_TRUE(users->AddOrUpdate(first));
    EXPECT_EQ(users->Get(1001), first);
    const auto second = User(1001, u"demo");
    EXPECT_TRUE(users->AddOrUpdate(second));
    EXPECT_EQ(users->Get(1001)->GetGroupName(), "demo");
    EXPECT_EQ(users->Get(1002), nullptr);
    EXPECT_TRUE(log->Lines().empty());

    EXPECT_FALSE(users->AddOrUpdate(nullptr));
    EXPECT_FALSE(users->AddOrUpdate(User(0)));
    EXPECT_EQ(log->Count("checks failed ['!mt5_user || !mt5_user->GetLogin()']"), 2u);

    // Stored, since only login 0 is refused, but not handed out.
    EXPECT_TRUE(users->AddOrUpdate(User(1003, std::nullopt)));
    // Get() hides an invalid user behind null and logs it, so null does not prove that the login
    // is absent.
    EXPECT_EQ(users->Get(1003), nullptr);
    EXPECT_TRUE(log->Contains("checks failed ['!iter->second || !iter->second->IsValid()']"));

    EXPECT_TRUE(users->Delete(1001));
    EXPECT_FALSE(users->Delete(1001));
    EXPECT_TRUE(log->Contains("checks failed ['iter == mt5_users_.cend()']"));
    // The remaining entry is login 1003: Count() includes users that Get() will not return.
    EXPECT_EQ(users->Count(), 1u);
  }
}

TEST_F(Mt5CollectionsTest, AUserWithoutAReadableGroupIsInvalidButKeepsItsLogin) {
  ScopedLogCapture log;
  const auto no_group = User(7, std::nullopt);
  EXPECT_FALSE(no_group->IsValid());
  // The login has to survive an unreadable group because the user collection keys and accepts
  // users by login alone.
  EXPECT_EQ(no_group->GetLogin(), 7u);
  EXPECT_TRUE(log->Contains("checks failed ['!unicode_group_name']"));
  const auto empty_group = User(7, u"");
  EXPECT_FALSE(empty_group->IsValid());
  EXPECT_TRUE(log->Contains("checks failed ['unicode_group_name_.empty()']"));
  EXPECT_FALSE(User(0)->IsValid());
  EXPECT_TRUE(log->Contains("checks failed ['!login_']"));
  const auto good = User(8, u"real\\\u00e9t\u00e9");
  EXPECT_TRUE(good->IsValid());
  // U+00E9 is one UTF-16 unit but two bytes in UTF-8, C3 A9. The hex escape ends before the t,
  // which is not a hex digit.
  EXPECT_EQ(good->GetGroupName(), "real\\\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(good->GetUnicodeGroupName(), u"real\\\u00e9t\u00e9");
  EXPECT_EQ(good->GetColour(), 0x00FF00u);
}

// Readers hold what they looked up while a writer replaces and deletes the same entries: the object
// a reader got must stay alive however the collection changes (AddressSanitizer would report a use
// after free otherwise).
TEST_F(Mt5CollectionsTest, LookupsRacingDeletionsKeepTheirObjectsAlive) {
  Mt5SymbolCollectionThreadSafe symbols;
  Mt5UserCollectionThreadSafe users;
  const std::u16string names[] = {u"EURUSD", u"GBPUSD", u"USDJPY", u"XAUUSD"};
  constexpr int kReaders = 3;
  constexpr int kRounds = 2000;
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> hits{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // The writer waits until all three readers have counted in; otherwise it could finish its
      // rounds before any lookup started.
      ready.fetch_add(1);
      while (!done.load()) {
        for (const auto& name : names) {
          if (const auto symbol = symbols.GetByUnicodeName(name)) {
            // Every path written is "Forex\" plus one letter, six characters and one, so a size
            // other than 7 would mean a damaged object.
            if (symbol->GetUnicodeName() == name && symbol->GetPath().size() == 7) hits.fetch_add(1);
          }
          // All the names are six characters long, so this looks up login 6, the one the writer
          // keeps adding and deleting.
          if (const auto user = users.Get(name.size())) hits.fetch_add(user->GetGroupName().size() > 0);
        }
      }
    });
  }
  while (ready.load() < kReaders) std::this_thread::yield();
  for (int round = 0; round < kRounds; ++round) {
    // Hand the collection the only reference, so that a delete or replacement frees the object unless
    // a reader holds it.
    Owned<mt5api::IMTConSymbol> object(Control().NewSymbol(
        testing::SymbolSpec(names[round % 4], u"Forex\\" + std::u16string(1, u'A' + round % 4))));
    symbols.AddOrUpdate(std::make_shared<Mt5Symbol>(object.get(), api_));
    users.AddOrUpdate(User(6));
    // Deletes the name that the next round writes again: round 3 stores XAUUSD and removes EURUSD,
    // stored in round 0.
    if (round % 3 == 0) symbols.Delete(names[(round + 1) % 4]);
    if (round % 2 == 0) users.Delete(6);
  }
  // The readers use this function's locals by reference, so they must be stopped and joined before
  // it returns.
  done.store(true);
  for (auto& reader : readers) reader.join();
  // Guards against an empty success in which no reader ever found an entry.
  EXPECT_GT(hits.load(), 0u);
}

}  // namespace
}  // namespace oxel::mt5
