// What the stand-in serves from its world through the API's listings and lookups, and the scenarios
// that fill that world for a run of the gateway.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "oxel/mt5_server/control.h"
#include "oxel/mt5api/library.h"
#include "standin_test_support.h"

namespace oxel::mt5server {
namespace {

using testing::Narrow;
using testing::RecordingSink;
using testing::StandInTest;

using Listings = StandInTest;

// Fills the world through Control() first, then reads it back through the API object. One object
// per kind is created and refilled by the Next and Get calls, and released at the end, before
// TearDown releases the API itself.
TEST_F(Listings, SymbolsGroupsUsersTimeAndTicksComeFromTheWorld) {
  SymbolSpec eurusd{.name = u"EURUSD", .path = u"Forex\\EURUSD", .currency_margin = u"EUR", .digits = 5};
  // Only index 1 gets a session; the pair comes back below as Open 540 and Close 1020.
  eurusd.sessions[1] = {{540, 1020}};
  Control().AddSymbol(eurusd);
  Control().AddGroup({.name = u"real",
                      .currency = u"USD",
                      .symbols = {{.path = u"Forex\\*", .spread_diff = 3}, {.path = u"*", .fill_flags = 1}}});
  // The logins go in as 20, then 10, so that the listing below, which expects 10 before 20, proves
  // the order is by login and not by insertion.
  Control().AddUser({.login = 20, .group = u"real"});
  Control().AddUser({.login = 10, .group = u"real", .color = 0xFF});
  Control().SetServerTime(1704112200);
  // Changes a single cell of the table; its neighbour at 13 is read below to show that cells left
  // alone stay in work mode.
  Control().SetTimeTable(1, 12, mt5api::kTimeModeClosed);
  Control().AddTick(u"EURUSD", {.datetime = 100, .bid = 1.1, .ask = 1.2});
  Control().AddTick(u"EURUSD", {.datetime = 200, .bid = 1.3, .ask = 1.4});
  auto* api = CreateApi();

  mt5api::IMTConSymbol* symbol = api->SymbolCreate();
  ASSERT_EQ(api->SymbolTotal(), 1u);
  ASSERT_EQ(api->SymbolNext(0, symbol), mt5api::MT_RET_OK);
  EXPECT_EQ(Narrow(symbol->Path()), "Forex\\EURUSD");
  EXPECT_EQ(Narrow(symbol->CurrencyMargin()), "EUR");
  EXPECT_EQ(symbol->CurrencyProfit(), nullptr) << "an unset text reads as null";
  EXPECT_EQ(symbol->SessionTradeTotal(1), 1u);
  mt5api::IMTConSymbolSession* session = api->SymbolSessionCreate();
  ASSERT_EQ(symbol->SessionTradeNext(1, 0, session), mt5api::MT_RET_OK);
  EXPECT_EQ(session->Open(), 540u);
  EXPECT_EQ(session->Close(), 1020u);
  // With one symbol, index 1 is just past the end: a walk by index ends with not found.
  EXPECT_EQ(api->SymbolNext(1, symbol), mt5api::MT_RET_ERR_NOTFOUND);
  EXPECT_EQ(api->SymbolGet(u"GBPUSD", symbol), mt5api::MT_RET_ERR_NOTFOUND);

  mt5api::IMTConGroup* group = api->GroupCreate();
  mt5api::IMTConGroupSymbol* group_symbol = api->GroupSymbolCreate();
  ASSERT_EQ(api->GroupNext(0, group), mt5api::MT_RET_OK);
  EXPECT_EQ(Narrow(group->Currency()), "USD");
  ASSERT_EQ(group->SymbolTotal(), 2u);
  ASSERT_EQ(group->SymbolNext(0, group_symbol), mt5api::MT_RET_OK);
  EXPECT_EQ(group_symbol->SpreadDiff(), 3);
  ASSERT_EQ(group->SymbolNext(1, group_symbol), mt5api::MT_RET_OK);
  EXPECT_EQ(group_symbol->FillFlags(), 1u);

  uint64_t* logins = nullptr;
  uint32_t total = 0;
  // The API allocates the array and the caller gives it back with Free, as with the ticks further
  // down.
  ASSERT_EQ(api->UserLogins(logins, total), mt5api::MT_RET_OK);
  ASSERT_EQ(total, 2u);
  EXPECT_EQ(logins[0], 10u);
  EXPECT_EQ(logins[1], 20u);
  api->Free(logins);
  mt5api::IMTUser* user = api->UserCreate();
  ASSERT_EQ(api->UserGet(10, user), mt5api::MT_RET_OK);
  EXPECT_EQ(user->Color(), 0xFFu);
  EXPECT_EQ(api->UserGet(11, user), mt5api::MT_RET_ERR_NOTFOUND);

  EXPECT_EQ(api->TimeCurrent(), 1704112200);
  mt5api::IMTConTime* time = api->TimeCreate();
  ASSERT_EQ(api->TimeGet(time), mt5api::MT_RET_OK);
  uint32_t mode = 99;
  ASSERT_EQ(time->TimeTableGet(1, 12, mode), mt5api::MT_RET_OK);
  EXPECT_EQ(mode, mt5api::kTimeModeClosed);
  // mode still holds the closed value from the call before, so reading work here shows that the
  // call really wrote it.
  ASSERT_EQ(time->TimeTableGet(1, 13, mode), mt5api::MT_RET_OK);
  EXPECT_EQ(mode, mt5api::kTimeModeWork);

  mt5api::MTTickShort* ticks = nullptr;
  // Of the ticks at 100 and 200 only the second lies between 150 and 300, hence one tick with bid
  // 1.3.
  ASSERT_EQ(api->TickHistory(u"EURUSD", 150, 300, ticks, total), mt5api::MT_RET_OK);
  ASSERT_EQ(total, 1u);
  EXPECT_EQ(ticks[0].bid, 1.3);
  api->Free(ticks);
  // A range without ticks is a success, not an error: the total is 0 and the pointer is reset to
  // null. It held the array just freed, so the call must overwrite it, and there is nothing to
  // free afterwards.
  ASSERT_EQ(api->TickHistory(u"EURUSD", 300, 400, ticks, total), mt5api::MT_RET_OK);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(ticks, nullptr);

  time->Release();
  user->Release();
  group_symbol->Release();
  group->Release();
  session->Release();
  symbol->Release();
}

// The configuration comes from Control() and not from the API object, and the test owns it until
// its Release.
TEST_F(Listings, GatewayConfigurationCarriesItsListsAndTranslations) {
  mt5api::IMTConGateway* config = Control().NewGatewayConfig(
      {.name = u"gw",
       .server = u"host:8443",
       .login = u"1001",
       .password = std::nullopt,
       .symbols = {u"EURUSD", std::nullopt},
       .groups = {u"real*"},
       .translations = {{u"EURUSD.a", u"EURUSD"}},
       .params = {{.name = u"Mt5GatewayAppId", .type = mt5api::kParamString, .text_value = u"2943"},
                  {.name = u"Depth", .type = mt5api::kParamInt, .int_value = 5}}});
  auto* api = CreateApi();
  EXPECT_EQ(config->TradingPassword(), nullptr);
  EXPECT_EQ(config->SymbolTotal(), 2u);
  // Index 1 is an entry whose text is unset, index 2 is past the end, and both read as null. Only
  // SymbolTotal, here 2, tells them apart, so a null must not be taken as the end of the list.
  EXPECT_EQ(config->Symbol(1), nullptr);
  EXPECT_EQ(config->Symbol(2), nullptr);
  mt5api::IMTConGatewayTranslate* translate = api->GatewayTranslateCreate();
  // The lookup goes by the first name of the pair, and Source returns the second.
  ASSERT_EQ(config->TranslateGet(u"EURUSD.a", translate), mt5api::MT_RET_OK);
  EXPECT_EQ(Narrow(translate->Source()), "EURUSD");
  EXPECT_EQ(config->TranslateGet(u"GBPUSD", translate), mt5api::MT_RET_ERR_NOTFOUND);
  mt5api::IMTConParam* param = api->GatewayParamCreate();
  ASSERT_EQ(config->ParameterNext(1, param), mt5api::MT_RET_OK);
  EXPECT_EQ(param->Type(), mt5api::kParamInt);
  EXPECT_EQ(param->ValueInt(), 5);
  param->Release();
  translate->Release();
  config->Release();
}

// A value is found by its two numbers and its kind together. The type of the initializer sets the
// kind stored, which is why 7 and -1 are spelled with their integer types, and the type of the
// output variable picks the kind asked for.
TEST_F(Listings, RequestsKeepTheirApiDataByKind) {
  mt5api::IMTRequest* request = Control().NewRequest(
      {.id = 1, .api_data = {{2943, 8, 1.25}, {2943, 1, uint64_t{7}}, {2943, 3, int64_t{-1}}}});
  double price = 0;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  EXPECT_EQ(request->ApiDataGet(2943, 8, price), mt5api::MT_RET_OK);
  EXPECT_EQ(price, 1.25);
  EXPECT_EQ(request->ApiDataGet(2943, 1, unsigned_value), mt5api::MT_RET_OK);
  EXPECT_EQ(unsigned_value, 7u);
  EXPECT_EQ(request->ApiDataGet(2943, 3, signed_value), mt5api::MT_RET_OK);
  EXPECT_EQ(signed_value, -1);
  // Entry 8 holds the double 1.25; asking for it as unsigned finds nothing instead of converting
  // it.
  EXPECT_EQ(request->ApiDataGet(2943, 8, unsigned_value), mt5api::MT_RET_ERR_NOTFOUND) << "another kind";
  EXPECT_EQ(request->ApiDataGet(2943, 2, unsigned_value), mt5api::MT_RET_ERR_NOTFOUND) << "nothing there";
  request->Release();
}

using Scenarios = StandInTest;

TEST_F(Scenarios, TheBuiltInScenarioParsesAndStartsTheGateway) {
  Scenario scenario;
  std::string error;
  ASSERT_TRUE(ParseScenario(DefaultScenarioJson(), scenario, error)) << error;
  EXPECT_EQ(scenario.gateway.name, u"oxel-demo");
  // Asserted, not just expected, because the next lines index the first two steps.
  ASSERT_GE(scenario.steps.size(), 2u);
  EXPECT_EQ(scenario.steps[0].kind, Step::Kind::kConfig);
  EXPECT_EQ(scenario.steps[1].kind, Step::Kind::kStart);
  EXPECT_FALSE(scenario.symbols.empty());
  EXPECT_EQ(scenario.symbols[0].sessions[3].size(), 1u) << "a symbol without sessions trades all day";
}

// Each case is refused with a message that leads with the path to the offending element, so the
// author of a scenario can find it.
TEST_F(Scenarios, RefuseUnknownKeysAndWrongTypesWithTheirPath) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The expected texts are beginnings of the message, not all of it. For the JSON that breaks off,
  // only the leading word "offset" is fixed.
  const Case cases[] = {
      {R"({"symbol": []})", "scenario: unknown key 'symbol'"},
      {R"({"symbols": [{"name": 5}]})", "scenario.symbols[0].name: a string or null is expected"},
      {R"({"users": [{"login": -1}]})", "scenario.users[0].login: an unsigned integer is expected"},
      {R"({"steps": ["begin"]})", "scenario.steps[0]: unknown step 'begin'"},
      {R"({"steps": [{"dealer_request": {"api_data": [{"app_id": 1, "id": 2}]}}]})",
       "scenario.steps[0].dealer_request.api_data[0]: one of 'int', 'uint' or 'double' is expected"},
      {R"({"symbols": )", "offset"},
  };
  for (const auto& c : cases) {
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(ParseScenario(c.json, scenario, error)) << c.json;
    // rfind from position 0 can match only at the start, so 0 means that the message begins with
    // the expected text.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.json << " -> " << error;
  }
}

// Follows a scenario file from the command line into the world and then through its steps to the
// sink.
TEST_F(Scenarios, AScenarioFileOnTheCommandLineSetsTheWorldAndTheSteps) {
  const std::string path = ::testing::TempDir() + "standin_scenario_" + std::to_string(::getpid()) + ".json";
  // The raw string keeps both backslashes, so the file holds a JSON escape and the group's name
  // has a single one.
  std::ofstream(path) << R"({"gateway": {"name": "from-file"},
    "groups": [{"name": "real\\eur"}],
    "steps": ["config", {"server_symbol_add": "EURUSD"},
              {"dealer_request": {"id": 4, "action": 3, "login": 1}}]})";
  // argv points into these strings, so they must stay alive and unchanged through the call.
  std::u16string arg0 = u"mt5_gateway";
  std::u16string arg1 = u"/scenario:" + platform::Utf8ToUtf16(path);
  char16_t* argv[] = {arg0.data(), arg1.data()};
  mt5api::MTGatewayInfo info{};
  ASSERT_EQ(MTGatewayCreateLocal(&info, &api_, 2, argv), mt5api::MT_RET_OK);
  EXPECT_EQ(Control().CommandLine(), (std::vector<std::u16string>{arg0, arg1}));
  EXPECT_EQ(api_->GroupTotal(), 1u);

  RecordingSink sink;
  ASSERT_EQ(api_->Start(&sink, 0), mt5api::MT_RET_OK);
  Control().WaitIdle();
  // The dealer request is the third step but is missing here: it is delivered only after
  // DealerStart below.
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"config from-file", "server symbol+ EURUSD"}));
  ASSERT_EQ(api_->DealerStart(89), mt5api::MT_RET_OK);
  Control().WaitIdle();
  EXPECT_EQ(sink.Events().back(), "dealer 0 4 user - group - order - position -");

  // Only one API object may exist at a time, so this one goes before the next creation. Clearing
  // the pointer keeps TearDown from releasing it twice and makes the null check below meaningful.
  // The sink is still alive here, as it must be while the API can call it.
  api_->Release();
  api_ = nullptr;
  std::u16string missing = u"/scenario:/nonexistent/scenario.json";
  char16_t* bad_argv[] = {missing.data()};
  EXPECT_EQ(MTGatewayCreateLocal(&info, &api_, 1, bad_argv), mt5api::MT_RET_ERR_PARAMS);
  EXPECT_EQ(api_, nullptr);
  std::remove(path.c_str());
}

using SameInstance = StandInTest;

// The library found by the search must be the very instance linked into the test. Equal function
// addresses show it; a second copy would have a state of its own that Control() could not see.
TEST_F(SameInstance, TheGatewaysLibrarySearchFindsTheLinkedStandIn) {
  mt5api::Mt5ApiLibrary library;
  ASSERT_EQ(library.Load(), mt5api::MT_RET_OK);
  EXPECT_NE(library.path().find("/libs/MT5APIGateway64.so"), std::string::npos) << library.path();
  EXPECT_EQ(library.create(), &MTGatewayCreate);
  EXPECT_EQ(library.create_local(), &MTGatewayCreateLocal);
  EXPECT_NE(library.exception_handler(), nullptr);

  // An API object made through the loaded library is one the linked control sees.
  mt5api::MTGatewayInfo info{};
  info.version = 322;
  ASSERT_EQ(library.create()(&info, &api_), mt5api::MT_RET_OK);
  ASSERT_TRUE(Control().GatewayInfo().has_value());
  EXPECT_EQ(Control().GatewayInfo()->version, 322u);
  mt5api::IMTGatewayAPI* second = nullptr;
  EXPECT_EQ(MTGatewayCreate(&info, &second), mt5api::MT_RET_ERR_STATE) << "one API object at a time";

  ASSERT_NE(library.exception_handler(), nullptr);
  // The last argument, the report address, is null and must be recorded as absent, which the final
  // check reads.
  EXPECT_EQ(library.exception_handler()(u"/opt/crashlog", u"gw", 500, 322, u"03.05.2024 11:58:49", 222, nullptr),
            mt5api::MT_RET_OK);
  const auto registration = Control().ExceptionHandler();
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->crash_folder, u"/opt/crashlog");
  EXPECT_EQ(registration->mode, 500u);
  EXPECT_EQ(registration->revision, 222u);
  EXPECT_FALSE(registration->report_address.has_value());
}

// The injected failure is limited to one call, so the first creation fails and leaves the pointer
// null, and the second succeeds.
TEST_F(SameInstance, CreationCanBeMadeToFail) {
  Control().InjectFailure("MTGatewayCreate", mt5api::MT_RET_ERR_NOTFOUND, 1);
  mt5api::MTGatewayInfo info{};
  EXPECT_EQ(MTGatewayCreate(&info, &api_), mt5api::MT_RET_ERR_NOTFOUND);
  EXPECT_EQ(api_, nullptr);
  EXPECT_EQ(MTGatewayCreate(&info, &api_), mt5api::MT_RET_OK);
  // An API object exists by now, yet the answer is a parameter error and not the state error: the
  // null info is checked first.
  EXPECT_EQ(MTGatewayCreate(nullptr, &api_), mt5api::MT_RET_ERR_PARAMS);
}

}  // namespace
}  // namespace oxel::mt5server
