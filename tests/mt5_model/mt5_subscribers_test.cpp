#include "oxel/mt5_model/mt5_subscribers.h"

#include <gtest/gtest.h>

#include "mt5_model_test_support.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;
using oxel::testing::ScopedLogCapture;
using testing::Owned;
using testing::RecordingGateway;
using Calls = std::vector<std::string>;

class Mt5SubscribersTest : public testing::StandInTest {
 protected:
  // Settings serving EURUSD, GBPUSD, and EURUSD.pro and EURUSD.ecn fed from EURUSD.
  std::shared_ptr<const IMt5GatewayConfig> Settings(std::vector<mt5server::TranslateSpec> extra = {}) {
    mt5server::GatewayConfigSpec spec;
    spec.login = u"7";
    spec.password = u"token";
    spec.server = u"cfg:443";
    spec.symbols = {u"EURUSD", u"GBPUSD"};
    spec.translations = {{u"EURUSD.pro", u"EURUSD"}, {u"EURUSD.ecn", u"EURUSD"}};
    // Extra translations only add to the fixed ones, so EURUSD.pro and EURUSD.ecn stay mapped in
    // the tests that pass some.
    for (auto& translation : extra) spec.translations.push_back(translation);
    Owned<mt5api::IMTConGateway> object(Control().NewGatewayConfig(spec));
    return std::make_shared<Mt5GatewayConfig>(object.get(), api_);
  }

  // Used before Subscribe() this prepares what gets loaded; used afterwards it produces change
  // notifications. The fixed path matters to the test that sends an update from another path.
  void AddSymbols(std::initializer_list<const char16_t*> names) {
    for (const char16_t* name : names) Control().AddSymbol(testing::SymbolSpec(name, u"Forex\\Majors"));
  }
};

TEST_F(Mt5SubscribersTest, LoadEverythingAtStartThenFollowTheServersChanges) {
  ScopedLogCapture log;
  const auto settings = Settings();
  AddSymbols({u"EURUSD", u"EURUSD.pro", u"USDJPY"});
  Control().AddGroup(testing::GroupSpec(u"real"));
  Control().AddGroup(testing::GroupSpec(u"demo"));
  Control().AddUser(testing::UserSpec(1001));
  Control().AddUser(testing::UserSpec(1002, u"demo"));
  auto gateway = std::make_shared<RecordingGateway>(settings);

  Mt5GroupSubscriber groups(gateway, api_);
  Mt5SymbolSubscriber symbols(gateway, api_);
  Mt5UserSubscriber users(gateway, api_);
  // The order of these three calls fixes the order of the expected list: groups, then symbols,
  // then users. Within a kind the items come in the order they were added to the server.
  ASSERT_TRUE(groups.Subscribe());
  ASSERT_TRUE(symbols.Subscribe(settings));
  ASSERT_TRUE(users.Subscribe());
  EXPECT_EQ(gateway->Calls(), (Calls{"group real", "group demo", "symbol EURUSD <- EURUSD",
                                     "symbol EURUSD.pro <- EURUSD", "user 1001", "user 1002"}));
  // At load a symbol without a configured mapping is skipped with a line, so USDJPY is missing
  // from the calls above.
  EXPECT_TRUE(log->Contains("USDJPY will not be processed (source USDJPY)"));

  gateway->ClearCalls();
  Control().AddSymbol(testing::SymbolSpec(u"GBPUSD", u"Forex\\Majors"));
  Control().AddSymbol(testing::SymbolSpec(u"USDJPY", u"Forex\\Majors"));  // an update now: mapped to itself
  Control().DeleteSymbol(u"EURUSD.pro");
  Control().AddGroup(testing::GroupSpec(u"vip"));
  Control().DeleteGroup(u"demo");
  Control().AddUser(testing::UserSpec(1003));
  // User 1001 is already known, so this is an update. It writes the same "user 1001" line as an
  // addition would, and only the stored group "vip" further down shows that the new data arrived.
  Control().AddUser(testing::UserSpec(1001, u"vip"));
  Control().DeleteUser(1002);
  // Comparing before the notifications are through could find a list that is still too short.
  Control().WaitIdle();
  EXPECT_EQ(gateway->Calls(),
            (Calls{"symbol GBPUSD <- GBPUSD", "symbol USDJPY <- USDJPY", "symbol- EURUSD.pro <- EURUSD", "group vip",
                   "group- demo", "user 1003", "user 1001", "user- 1002"}));
  // The load skipped USDJPY, but the later change stored it, so the load's skip does not bar a
  // symbol for good.
  EXPECT_NE(gateway->symbols.GetByName("USDJPY"), nullptr);
  EXPECT_EQ(gateway->symbols.GetByName("EURUSD.pro"), nullptr);
  EXPECT_EQ(gateway->groups.GetByName("demo"), nullptr);
  EXPECT_EQ(gateway->users.Get(1001)->GetGroupName(), "vip");
  EXPECT_EQ(gateway->users.Get(1002), nullptr);
}

TEST_F(Mt5SubscribersTest, EcnNamesLongerThan15CharactersAreRefusedAtLoadAndOnChange) {
  ScopedLogCapture log;
  // The two sources sit on either side of the limit: ABCDEFGHIJKLMNO has 15 characters and is
  // accepted, and one more letter makes 16, which is refused.
  const auto settings = Settings({{u"FIFTEEN", u"ABCDEFGHIJKLMNO"}, {u"SIXTEEN", u"ABCDEFGHIJKLMNOP"}});
  AddSymbols({u"FIFTEEN", u"SIXTEEN"});
  auto gateway = std::make_shared<RecordingGateway>(settings);
  Mt5SymbolSubscriber symbols(gateway, api_);
  ASSERT_TRUE(symbols.Subscribe(settings));
  EXPECT_EQ(gateway->Calls(), (Calls{"symbol FIFTEEN <- ABCDEFGHIJKLMNO"}));
  EXPECT_EQ(log->Count("Symbol name 'ABCDEFGHIJKLMNOP' is too long (length: 16, max length: 15)"), 1u);

  gateway->ClearCalls();
  AddSymbols({u"FIFTEEN", u"SIXTEEN", u"UNMAPPED_SIXTEEN"});
  Control().WaitIdle();
  EXPECT_EQ(gateway->Calls(), (Calls{"symbol FIFTEEN <- ABCDEFGHIJKLMNO"}));
  // The log is not cleared between load and change, so the count is one refusal from each.
  EXPECT_EQ(log->Count("Symbol name 'ABCDEFGHIJKLMNOP' is too long (length: 16, max length: 15)"), 2u);
  // On a change an unmapped symbol is mapped to itself, so its own 16-character name is what fails
  // the length check.
  EXPECT_EQ(log->Count("Symbol name 'UNMAPPED_SIXTEEN' is too long (length: 16, max length: 15)"), 1u);
}

TEST_F(Mt5SubscribersTest, AnUpdateFromAnotherPathRefreshesTheSymbolsFedFromIt) {
  const auto settings = Settings();
  AddSymbols({u"EURUSD", u"EURUSD.pro", u"EURUSD.ecn"});
  auto gateway = std::make_shared<RecordingGateway>(settings);
  Mt5SymbolSubscriber symbols(gateway, api_);
  ASSERT_TRUE(symbols.Subscribe(settings));

  gateway->ClearCalls();
  // The path equals the one the server holds for EURUSD, so this is an ordinary update and only
  // EURUSD is reported.
  Control().NotifySymbol(mt5server::Change::kUpdate, testing::SymbolSpec(u"EURUSD", u"Forex\\Majors"));
  Control().WaitIdle();
  EXPECT_EQ(gateway->Calls(), (Calls{"symbol EURUSD <- EURUSD"}));

  gateway->ClearCalls();
  Control().NotifySymbol(mt5server::Change::kUpdate, testing::SymbolSpec(u"EURUSD", u"Custom\\EURUSD"));
  Control().WaitIdle();
  // With a path other than the server's, EURUSD itself is not reported, only the two symbols fed
  // from it. They come in name order, .ecn before .pro, although .pro was added first.
  EXPECT_EQ(gateway->Calls(), (Calls{"symbol EURUSD.ecn <- EURUSD", "symbol EURUSD.pro <- EURUSD"}));

  // An update of a symbol the server does not have also refreshes what is fed from it.
  gateway->ClearCalls();
  Control().DeleteSymbol(u"EURUSD");
  // The deletion has to arrive before the list is cleared again; otherwise its line could land
  // among those of the update under test.
  Control().WaitIdle();
  gateway->ClearCalls();
  Control().NotifySymbol(mt5server::Change::kUpdate, testing::SymbolSpec(u"EURUSD", u"Forex\\Majors"));
  Control().WaitIdle();
  EXPECT_EQ(gateway->Calls(), (Calls{"symbol EURUSD.ecn <- EURUSD", "symbol EURUSD.pro <- EURUSD"}));
}

TEST_F(Mt5SubscribersTest, LoadFailuresEndSubscribeWithTheirLines) {
  ScopedLogCapture log;
  // Built before the loop, so the injected failures cannot fall on the making of the config.
  const auto settings = Settings();
  AddSymbols({u"EURUSD", u"GBPUSD"});
  Control().AddGroup(testing::GroupSpec(u"real"));
  Control().AddUser(testing::UserSpec(1001));
  struct Case {
    const char* kind;
    const char* call;
    std::vector<const char*> lines;
  };
  // A failure during the load leaves two lines, the failing call's and that of the Init step
  // around it. A failure of the final subscription leaves one, because the load had already
  // succeeded.
  const Case cases[] = {
      {"group", "GroupCreate", {"checks failed ['!mt5_group']", "InitGroups() failed"}},
      {"group", "GroupNext", {"GroupNext() failed with error 1", "InitGroups() failed"}},
      {"group", "GroupSubscribe", {"GroupSubscribe() failed with error 1"}},
      {"symbol", "SymbolCreate", {"checks failed ['!mt_con_symbol']", "InitSymbols() failed"}},
      {"symbol", "SymbolNext", {"SymbolNext() failed with error 1", "InitSymbols() failed"}},
      {"symbol", "Assign", {"checks failed ['!mt5_symbol->IsValid()']", "InitSymbols() failed"}},
      {"symbol", "SymbolSubscribe", {"SymbolSubscribe() failed with error 1"}},
      {"user", "UserLogins", {"UserLogins() failed with error 1", "InitUsers() failed"}},
      {"user", "UserCreate", {"checks failed ['!mt5_user']", "InitUsers() failed"}},
      {"user", "UserGet", {"UserGet() failed with error 1 for login '1001'", "InitUsers() failed"}},
      {"user", "UserSubscribe", {"UserSubscribe() failed with error 1"}},
  };
  for (const auto& c : cases) {
    // The counts below are exact, so lines from the previous case must go.
    log->Clear();
    auto gateway = std::make_shared<RecordingGateway>(settings);
    // Armed for a single failure just before the subscriber is made, so the first matching call is
    // the one that fails.
    Control().InjectFailure(c.call, mt5api::MT_RET_ERROR, 1);
    const std::string kind = c.kind;
    if (kind == "group") {
      Mt5GroupSubscriber subscriber(gateway, api_);
      EXPECT_FALSE(subscriber.Subscribe()) << c.call;
    } else if (kind == "symbol") {
      Mt5SymbolSubscriber subscriber(gateway, api_);
      EXPECT_FALSE(subscriber.Subscribe(settings)) << c.call;
    } else {
      Mt5UserSubscriber subscriber(gateway, api_);
      EXPECT_FALSE(subscriber.Subscribe()) << c.call;
    }
    // The subscriber's scope has closed by now, so the log also holds what its destructor wrote.
    for (const char* line : c.lines) EXPECT_EQ(log->Count(line), 1u) << c.call << ": " << line;
    // Never subscribed, so dropping it fails to unsubscribe, and says so.
    EXPECT_EQ(log->Count("Unsubscribe() failed with error 13"), 1u) << c.call;
  }
}

TEST_F(Mt5SubscribersTest, OneFailingUserReadEndsTheLoadAfterWhatWasPassedOn) {
  ScopedLogCapture log;
  for (uint64_t login : {1001, 1002, 1003}) Control().AddUser(testing::UserSpec(login));
  auto gateway = std::make_shared<RecordingGateway>();
  // Arms the failure while user 1001 is being passed on, so the next read, that of 1002, is the
  // one that fails. User 1003 is not reached, and 1001 is not taken back from the gateway.
  gateway->on_user = [](const IMt5User& user) {
    if (user.GetLogin() == 1001) Control().InjectFailure("UserGet", mt5api::MT_RET_ERROR, 1);
  };
  Mt5UserSubscriber users(gateway, api_);
  EXPECT_FALSE(users.Subscribe());
  EXPECT_EQ(gateway->Calls(), (Calls{"user 1001"}));
  EXPECT_TRUE(log->Contains("UserGet() failed with error 1 for login '1002'"));
}

TEST_F(Mt5SubscribersTest, SymbolsWithoutAMappingOrANameAreSkippedAtLoad) {
  ScopedLogCapture log;
  const auto settings = Settings();
  mt5server::SymbolSpec no_source = testing::SymbolSpec(u"USDJPY");
  // A symbol without a source is printed as "(null)" in the skip line, unlike the unmapped one in
  // the first test, whose source is its own name.
  no_source.source = std::nullopt;
  Control().AddSymbol(no_source);
  AddSymbols({u"GBPUSD"});
  auto gateway = std::make_shared<RecordingGateway>(settings);
  Mt5SymbolSubscriber symbols(gateway, api_);
  // A refused Subscribe() leaves the subscriber usable: the same object loads normally once it is
  // given settings.
  EXPECT_FALSE(symbols.Subscribe(nullptr));
  EXPECT_TRUE(log->Contains("checks failed ['!mt5_gateway_config']"));
  ASSERT_TRUE(symbols.Subscribe(settings));
  EXPECT_EQ(gateway->Calls(), (Calls{"symbol GBPUSD <- GBPUSD"}));
  EXPECT_TRUE(log->Contains("USDJPY will not be processed (source (null))"));
}

TEST_F(Mt5SubscribersTest, CallbacksRefuseMissingObjectsWithTheirLines) {
  ScopedLogCapture log;
  auto gateway = std::make_shared<RecordingGateway>();
  // The callbacks are called directly on subscribers that were not subscribed, so the null and
  // nameless objects reach them without going through the server.
  Mt5GroupSubscriber groups(gateway, api_);
  Mt5SymbolSubscriber symbols(gateway, api_);
  Mt5UserSubscriber users(gateway, api_);
  Owned<mt5api::IMTConGroup> nameless_group(Control().NewGroup(mt5server::GroupSpec{}));
  Owned<mt5api::IMTConSymbol> nameless_symbol(Control().NewSymbol(mt5server::SymbolSpec{}));
  Owned<mt5api::IMTUser> no_login(Control().NewUser(mt5server::UserSpec{}));
  struct Case {
    std::function<void()> call;
    const char* line;
  };
  // Deletion needs only a key, so a missing object and one without a name or login share a check.
  // Adding a nameless symbol gets further and is refused by the validity of the built Mt5Symbol.
  const Case cases[] = {
      {[&] { groups.OnGroupAdd(nullptr); }, "checks failed ['!mt5_group']"},
      {[&] { groups.OnGroupUpdate(nullptr); }, "checks failed ['!mt5_group']"},
      {[&] { groups.OnGroupDelete(nullptr); }, "checks failed ['!mt5_group || !mt5_group->Group()']"},
      {[&] { groups.OnGroupDelete(nameless_group.get()); }, "checks failed ['!mt5_group || !mt5_group->Group()']"},
      {[&] { symbols.OnSymbolAdd(nullptr); }, "checks failed ['!mt_con_symbol']"},
      {[&] { symbols.OnSymbolAdd(nameless_symbol.get()); }, "checks failed ['!mt5_symbol->IsValid()']"},
      {[&] { symbols.OnSymbolUpdate(nullptr); }, "checks failed ['!updated_symbol']"},
      {[&] { symbols.OnSymbolDelete(nullptr); }, "checks failed ['!mt_con_symbol || !mt_con_symbol->Symbol()']"},
      {[&] { symbols.OnSymbolDelete(nameless_symbol.get()); },
       "checks failed ['!mt_con_symbol || !mt_con_symbol->Symbol()']"},
      {[&] { users.OnUserAdd(nullptr); }, "checks failed ['!mt5_user']"},
      {[&] { users.OnUserUpdate(nullptr); }, "checks failed ['!mt5_user']"},
      {[&] { users.OnUserDelete(nullptr); }, "checks failed ['!mt5_user || !mt5_user->Login()']"},
      {[&] { users.OnUserDelete(no_login.get()); }, "checks failed ['!mt5_user || !mt5_user->Login()']"},
  };
  for (const auto& c : cases) {
    log->Clear();
    c.call();
    EXPECT_EQ(log->Count(c.line), 1u) << c.line;
  }
  EXPECT_TRUE(gateway->Calls().empty());
}

TEST_F(Mt5SubscribersTest, NothingReachesAGatewayThatIsNotValid) {
  ScopedLogCapture log;
  const char* line = "checks failed ['!mt5_gateway_ || !mt5_gateway_->IsValid()']";
  Control().AddGroup(testing::GroupSpec(u"real"));
  Control().AddUser(testing::UserSpec(1001));
  // The gateway exists and has full settings but reports itself invalid; no_gateway below covers
  // the other half of the same check.
  auto gateway = std::make_shared<RecordingGateway>(Settings(), false);
  {
    Mt5GroupSubscriber groups(gateway, api_);
    Mt5UserSubscriber users(gateway, api_);
    Mt5GroupSubscriber no_gateway(nullptr, api_);
    // One line from each of the three constructors.
    EXPECT_EQ(log->Count(line), 3u);
    EXPECT_FALSE(groups.Subscribe());
    EXPECT_FALSE(users.Subscribe());
    Owned<mt5api::IMTConGroup> group(Control().NewGroup(testing::GroupSpec(u"vip")));
    groups.OnGroupAdd(group.get());
    no_gateway.OnGroupAdd(group.get());
    // Four more lines: two from the refused Subscribe() calls and two from the direct callbacks, 3
    // + 4 = 7. The count is taken inside the block, before the destructors can log.
    EXPECT_EQ(log->Count(line), 7u);
  }
  EXPECT_TRUE(gateway->Calls().empty());
}

TEST_F(Mt5SubscribersTest, DroppingASubscriberUnsubscribesIt) {
  ScopedLogCapture log;
  auto gateway = std::make_shared<RecordingGateway>(Settings());
  {
    Mt5GroupSubscriber groups(gateway, api_);
    ASSERT_TRUE(groups.Subscribe());
  }
  // A normal unsubscribe leaves no line, so an empty log shows that the drop succeeded.
  EXPECT_TRUE(log->Lines().empty());
  Control().AddGroup(testing::GroupSpec(u"late"));
  Control().WaitIdle();
  EXPECT_TRUE(gateway->Calls().empty());

  {
    Mt5UserSubscriber users(gateway, api_);
    ASSERT_TRUE(users.Subscribe());
    // Armed only after Subscribe() has succeeded, so the failure falls on the unsubscribe made
    // when the block ends.
    Control().InjectFailure("UserUnsubscribe", mt5api::MT_RET_ERROR, 1);
  }
  EXPECT_TRUE(log->Contains("UserUnsubscribe() failed with error 1"));
}

}  // namespace
}  // namespace oxel::mt5
