#include "worker_contexts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway_app_test_support.h"
#include "gateway_files.h"
#include "oxel/core/memory_resource.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5::testing {
namespace {

// An API object of the stand-in over a world of its own, for the listings.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Control() reaches one shared world, which could still hold symbols or armed failures of an
    // earlier test.
    Control().Reset();
    mt5api::MTGatewayInfo info{};
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks api_
    // before releasing it.
    ASSERT_EQ(MTGatewayCreate(&info, &api_), mt5api::MT_RET_OK);
  }
  void TearDown() override {
    Control().ClearFailures();
    // Released before the world is reset, because the API object was created over that world.
    if (api_) api_->Release();
    Control().Reset();
  }
  // The currencies are EUR and USD whatever the name, so GOLD differs from EURUSD in its
  // calculation mode and not in its currencies.
  static mt5server::SymbolSpec Symbol(const std::u16string& name, uint32_t calc_mode = mt5api::kCalcForex) {
    mt5server::SymbolSpec spec;
    spec.name = name;
    spec.path = u"Forex\\" + name;
    spec.currency_base = u"EUR";
    spec.currency_margin = u"EUR";
    spec.currency_profit = u"USD";
    spec.calc_mode = calc_mode;
    return spec;
  }
  // In a translation the first text is the symbol's name on the server and the second its source
  // name, as in EURUSD.a served as EURUSD. The returned holder owns the object, so a test keeps it
  // for as long as it passes get() on.
  Owned<mt5api::IMTConGateway> Translations(std::vector<mt5server::TranslateSpec> translations) {
    mt5server::GatewayConfigSpec spec;
    spec.name = u"gw1";
    spec.translations = std::move(translations);
    return Owned<mt5api::IMTConGateway>(Control().NewGatewayConfig(spec));
  }

  // Null until SetUp has created the object. The fixture releases it, so tests merely borrow the
  // pointer.
  mt5api::IMTGatewayAPI* api_ = nullptr;
};

class RecordingConverter final : public ecn::ICurrencyConverter {
 public:
  bool InitSymbol(const ecn::Symbol& symbol, const char* from, const char* to) override {
    // Keyed by symbol name, so a later registration under the same name replaces the earlier one.
    // The value reads "from/to", such as EUR/USD.
    registered[symbol.GetName()] = std::string(from) + "/" + to;
    return true;
  }
  void OnPriceUpdate(const ecn::Symbol&, double) override {}
  bool Convert(const char*, const char*, double, double&) override { return false; }
  std::map<std::string, std::string> registered;
};

TEST(WorkerCount, IsTheHardwareThreadsAndAtLeastTwo) {
  // Zero is what std::thread::hardware_concurrency() gives when the number is unknown, so it has
  // to lead to the minimum too.
  EXPECT_EQ(WorkerCount(0), 2u);
  EXPECT_EQ(WorkerCount(1), 2u);
  EXPECT_EQ(WorkerCount(2), 2u);
  EXPECT_EQ(WorkerCount(8), 8u);
}

TEST_F(ListingTest, SymbolsAreServedUnderTheirSourceNames) {
  oxel::testing::ScopedLogCapture capture;
  Control().AddSymbol(Symbol(u"EURUSD"));
  Control().AddSymbol(Symbol(u"EURUSD.a"));
  Control().AddSymbol(Symbol(u"EURUSD.b"));
  Control().AddSymbol(Symbol(u"GOLD", mt5api::kCalcCfd));
  Control().AddSymbol(Symbol(u"LONG"));
  Owned<mt5api::IMTConGateway> config =
      Translations({{u"EURUSD.a", u"EURUSD"}, {u"EURUSD.b", u"EURUSD"}, {u"LONG", u"SIXTEEN_CHARS_XX"}});
  // Three server symbols fall together as EURUSD: the plain one, which has no translation, and .a
  // and .b, which are translated to it. SIXTEEN_CHARS_XX is one character over the limit, so LONG
  // drops out and two names remain of five symbols.
  EXPECT_EQ(GetSymbols(api_, config.get()), (std::set<ecn::Symbol>{ecn::Symbol("EURUSD"), ecn::Symbol("GOLD")}));
  EXPECT_TRUE(capture->Contains("Symbol SIXTEEN_CHARS_XX has more than 15 characters and will not be processed"));

  // Without the gateway's settings every symbol is served under its own name.
  EXPECT_EQ(GetSymbols(api_, nullptr).size(), 5u);

  RecordingConverter converter;
  InitialiseCurrencyConverter(api_, config.get(), converter);
  EXPECT_EQ(converter.registered, (std::map<std::string, std::string>{{"EURUSD", "EUR/USD"}}))
      << "the CFD is not registered, the long name is left out, EURUSD once";
}

TEST_F(ListingTest, AFailedListingStepEndsTheListing) {
  oxel::testing::ScopedLogCapture capture;
  Control().AddSymbol(Symbol(u"EURUSD"));
  Control().AddSymbol(Symbol(u"GBPUSD"));
  Control().InjectFailure("SymbolNext", mt5api::MT_RET_ERROR, 1);
  // Two symbols exist, so an empty set shows that a failed step discards the listing instead of
  // returning what was read so far.
  EXPECT_TRUE(GetSymbols(api_, nullptr).empty());
  EXPECT_TRUE(capture->Contains("SymbolNext() failed with error 1"));
  Control().InjectFailure("SymbolCreate", mt5api::MT_RET_ERROR, 1);
  EXPECT_TRUE(GetSymbols(api_, nullptr).empty());
  EXPECT_TRUE(capture->Contains("checks failed ['!mt_con_symbol']"));
}

TEST_F(ListingTest, GroupsAreListedInOrderAndAnEmptyNameSpoilsTheList) {
  oxel::testing::ScopedLogCapture capture;
  mt5server::GroupSpec first;
  first.name = u"demo\\usd";
  mt5server::GroupSpec second;
  second.name = u"real\\eur";
  Control().AddGroup(first);
  Control().AddGroup(second);
  EXPECT_EQ(GetGroups(api_), (std::vector<std::string>{"demo\\usd", "real\\eur"}));

  mt5server::GroupSpec empty;
  empty.name = u"";
  Control().AddGroup(empty);
  // The two good groups go as well: one unnamed group empties the result rather than being
  // skipped.
  EXPECT_TRUE(GetGroups(api_).empty());
  EXPECT_TRUE(capture->Contains("checks failed ['groups.back().empty()']"));
}

TEST(ApiDataLocations, EachIndexReadsItsParameter) {
  oxel::testing::ScopedLogCapture capture;
  oxel::testing::TempDir dir;
  const std::string path = dir.File("gateway.cfg");
  std::ofstream(path) << R"({"Parameters": [
      {"Name": "ApiData_2_FromApiData", "Type": "string", "Value": "2943:4"},
      {"Name": "ApiData_7_FromApiData", "Type": "string", "Value": "1:15"},
      {"Name": "ApiData_8_FromApiData", "Type": "string", "Value": "1:1"},
      {"Name": "ApiData_3_FromApiData", "Type": "int", "Value": 5},
      {"Name": "ApiData_4_FromApiData", "Type": "string", "Value": "4096:1"}]})";
  metatrader::Configuration configuration(path, std::make_shared<memory::SynchronizedMemoryResource>());
  ASSERT_TRUE(configuration.IsValid());
  // Index 7 is still read although 3 and 4 are refused, so a bad parameter costs its own slot and
  // not the rest.
  const ApiDataLocations locations = InitApiDataLocations(configuration);
  EXPECT_EQ(locations[2], (ApiDataLocation{2943, 4}));
  EXPECT_EQ(locations[7], (ApiDataLocation{1, 15}));
  // Together with 2 and 7 these cover indexes 0 to 7: 3 has the wrong type, 4 holds a number that
  // does not convert, and the other four have no parameter.
  for (const size_t empty : {0u, 1u, 3u, 4u, 5u, 6u}) EXPECT_FALSE(locations[empty].has_value()) << empty;
  EXPECT_TRUE(capture->Contains("checks failed ['!parameter_value.IsString()']"));
  EXPECT_TRUE(capture->Contains("SimpleAtoi() failed [4096:1]"));
}

class ContextsTest : public ListingTest {
 protected:
  std::shared_ptr<metatrader::IConfiguration> Configuration(const char* document = R"({"SenderId": 1001})") {
    const std::string path = dir_.File("mt5_gateway.cfg");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // configuration opens the path.
    std::ofstream(path) << document;
    return std::make_shared<metatrader::Configuration>(path, std::make_shared<memory::SynchronizedMemoryResource>());
  }
  // Gives an input from which GetContexts succeeds when the configuration is good. The file name
  // is the path that Configuration() writes, so the .dat and .pos files land in the same temporary
  // directory.
  WorkerContextsInput Input(std::shared_ptr<metatrader::IConfiguration> configuration) {
    WorkerContextsInput input;
    input.configuration = std::move(configuration);
    input.currency_converter = CreateCurrencyConverter();
    input.api = api_;
    input.symbol_name_collection = std::make_shared<metatrader::MtSymbolNameCollection>();
    input.configuration_file_name = dir_.File("mt5_gateway.cfg");
    input.memory_resource = std::make_shared<memory::SynchronizedMemoryResource>();
    input.worker_count = 3;
    return input;
  }
  oxel::testing::TempDir dir_;
};

TEST_F(ContextsTest, EveryWorkerGetsItsOwnContextOverTheSharedStores) {
  const std::vector<std::shared_ptr<Mt5PublishPortContext>> contexts = GetContexts(Input(Configuration()));
  ASSERT_EQ(contexts.size(), 3u);
  // Addresses are compared, because the question is whether two workers share an object and not
  // whether their objects are equal.
  EXPECT_NE(&contexts[0]->pending_execution_manager, &contexts[1]->pending_execution_manager);
  EXPECT_NE(&contexts[0]->mt5_symbol_collection, &contexts[1]->mt5_symbol_collection);
  EXPECT_EQ(&contexts[0]->mt_symbol_name_collection, &contexts[2]->mt_symbol_name_collection);
  EXPECT_EQ(contexts[0]->currency_converter, contexts[2]->currency_converter);
  // The document holds nothing but a sender id, so this number is not read from it.
  EXPECT_EQ(contexts[1]->plugin_configuration->GetAppId(), 2943u);
  EXPECT_TRUE(std::filesystem::exists(dir_.File("mt5_gateway.dat")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("mt5_gateway.pos")));
}

TEST_F(ContextsTest, AFailureDiscardsEveryContext) {
  oxel::testing::ScopedLogCapture capture;
  EXPECT_TRUE(GetContexts(Input(nullptr)).empty());
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration || !configuration->IsValid()']"));

  WorkerContextsInput no_api = Input(Configuration());
  no_api.api = nullptr;
  EXPECT_TRUE(GetContexts(no_api).empty());
  EXPECT_TRUE(capture->Contains("checks failed ['!input.api']"));

  // The second worker's confirmation sender cannot be made.
  Control().InjectFailure("DealerConfirmCreate", mt5api::MT_RET_ERROR, 1);
  const WorkerContextsInput input = Input(Configuration());
  // The first worker's context exists by the time the second one fails, so the empty result shows
  // that finished contexts are dropped too.
  EXPECT_TRUE(GetContexts(input).empty());
  EXPECT_TRUE(capture->Contains("checks failed ['!mt5_confirm || !mt5_confirm->IsValid()']"));
}

// Every MT5 execution names the gateway by its sender id: without one, and without a token to ask
// the configuration server for one, no worker is built, nothing is opened, and the line says why.
TEST_F(ContextsTest, WithoutASenderIdNoWorkerIsBuilt) {
  oxel::testing::ScopedLogCapture capture;
  // An empty object loads as a valid configuration, so the refusal comes from the missing sender
  // id and not from a broken document.
  EXPECT_TRUE(GetContexts(Input(Configuration("{}"))).empty());
  EXPECT_TRUE(capture->Contains("Configuration has no sender id - the gateway does not start"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("mt5_gateway.dat")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("mt5_gateway.pos")));
}

// A token without a sender id is what a clear from the configuration server leaves: the workers are
// built, so the gateway can wait for the server to assign a sender id, and their execution senders
// refuse to send until there is one.
TEST_F(ContextsTest, ATokenWithoutASenderIdStillBuildsTheWorkers) {
  oxel::testing::ScopedLogCapture capture;
  const std::vector<std::shared_ptr<Mt5PublishPortContext>> contexts =
      GetContexts(Input(Configuration(R"({"Token": "b64token"})")));
  ASSERT_EQ(contexts.size(), 3u);
  EXPECT_FALSE(capture->Contains("Configuration has no sender id - the gateway does not start"));
  EXPECT_FALSE(contexts[0]->mt5_execution.Send());
  EXPECT_TRUE(capture->Contains("checks failed ['!mt5_gateway_id_']"));
}

TEST(CompanionFileName, ReplacesTheExtensionsThreeCharacters) {
  // Three characters are cut from the end and the dot stays. The new extension may be longer than
  // the old one, as with lock.
  EXPECT_EQ(CompanionFileName("/opt/gw/gw1/mt5_gateway.cfg", "dat"), "/opt/gw/gw1/mt5_gateway.dat");
  EXPECT_EQ(CompanionFileName("/opt/gw/gw1/mt5_gateway.cfg", "lock"), "/opt/gw/gw1/mt5_gateway.lock");
  // A name shorter than three characters has nothing cut off, so the two texts are simply joined.
  EXPECT_EQ(CompanionFileName("ab", "pos"), "abpos");
}

}  // namespace
}  // namespace oxel::mt5::testing
