/*
 * Checks a gateway configuration that is loaded from a JSON document, answers lookups from memory
 * and writes the document back on a change. A shared set of expected answers is asked after a
 * load, after a save and reload, and after refused or failed changes, so a stray side effect shows
 * up as a wrong answer. The parameterised cases run on the plain model and on the thread-safe
 * front. The rest feed small documents to the model, or run the front with reader threads, a held
 * file write or an open traversal. Changes go to files in a temporary directory, and captured log
 * lines tell why a load or change was refused.
 */
#include "oxel/gateway_config/configuration.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../config_store/fake_file_operations.h"
#include "configuration_test_support.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/slack_token.h"
#include "oxel/support/temp_dir.h"

namespace oxel::metatrader {
namespace {

using test_support::GatedFileOperations;
using test_support::kFixture;
using test_support::OpenConfiguration;
using test_support::TestSettings;
using testing::ReadFile;
using testing::WriteFile;

using ecn::ParameterValue;

// Every answer the fixture document gives.
void ExpectFixtureAnswers(const IConfiguration& config) {
  // A fatal assertion leaves only this helper, not the test that called it, so a caller carries on
  // after a failure here. It comes first because the lookups below mean little on a model that did
  // not load.
  ASSERT_TRUE(config.IsValid());
  EXPECT_EQ(config.GetSenderId(), 4242u);
  EXPECT_EQ(config.GetThrottlingInterval(), 200u);
  EXPECT_EQ(config.GetToken(), "plain-token-value");
  EXPECT_TRUE(config.GetVerbosity());
  EXPECT_EQ(config.GetGatewayTransportOptions(), sockets::ClientSocketOptions(1, "config.example.test", 1443, 3));

  auto engines = config.GetMatchingEngines();
  ASSERT_EQ(engines.size(), 2u);
  // Sorting by name makes the comparison independent of the order in which engines are returned:
  // LD4 lands at index 0 and NY4 at index 1.
  std::sort(engines.begin(), engines.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // The expected engine carries the document's sender id, 4242. A sender id change that was only
  // half undone would therefore fail here as well as in GetSenderId().
  MatchingEngineConfig ld4("LD4", 4242, 11, "ld4-password", 2, 1, "ld4.example.test", 5001);
  ld4.symbol_patterns = {"+EURUSD", "+GBPUSD"};
  MatchingEngineConfig ny4("NY4", 4242, 12, "ny4-password", 3, 2, "ny4.example.test", 5002);
  ny4.symbol_patterns = {"+XAUUSD"};
  EXPECT_EQ(engines[0], ld4);
  EXPECT_EQ(engines[1], ny4);

  EXPECT_EQ(config.GetParameter("EURUSD", "MinVolume", ParameterValue(int64_t{0})).AsInteger(), 100);
  EXPECT_DOUBLE_EQ(config.GetParameter("EURUSD", "Markup", ParameterValue(0.0)).AsDouble(), 0.25);
  // XAUUSD has no parameters of its own, so this text comes from the global parameters. A lookup
  // tries the symbol first, then the global value, and returns the caller's fallback last, as the
  // 9 for "Missing" shows.
  EXPECT_EQ(config.GetParameter("XAUUSD", "IncludedGroups", ParameterValue("")).AsString(), "demo*,real*");
  EXPECT_EQ(config.GetParameter("XAUUSD", "Missing", ParameterValue(int64_t{9})).AsInteger(), 9);
  EXPECT_EQ(config.GetParameters().size(), 6u);
  EXPECT_EQ(config.GetSymbolParameters("EURUSD")->size(), 4u);
  // A symbol listed without parameters gives no value rather than an empty map, and the traversal
  // below skips it too: it visits only EURUSD and GBPUSD.
  EXPECT_FALSE(config.GetSymbolParameters("EMPTY").has_value());
  size_t symbols = 0;
  config.TraverseSymbolParameters([&](const std::string&, const ParameterMap&) { ++symbols; });
  EXPECT_EQ(symbols, 2u);

  // EURUSD has a MinVolume of 100 and the bound is inclusive: 100 passes and 99 does not. 501 is
  // refused at the upper end.
  EXPECT_TRUE(config.ShouldProcess("demo\\a", "EURUSD", 100));
  EXPECT_FALSE(config.ShouldProcess("demo\\a", "EURUSD", 99));
  EXPECT_FALSE(config.ShouldProcess("demo\\a", "EURUSD", 501));
  // GBPUSD excludes groups through its own ExcludedGroups parameter, so one group is refused while
  // another passes for the same symbol.
  EXPECT_FALSE(config.ShouldProcess("demo\\vip1", "GBPUSD"));
  EXPECT_TRUE(config.ShouldProcess("real\\a", "GBPUSD"));
  EXPECT_FALSE(config.ShouldProcess("demo\\a", "USDJPY")) << "not served by any engine";
  EXPECT_FALSE(config.ShouldProcess("other", "XAUUSD"));
  EXPECT_TRUE(config.IsManualHedgingGroup("manual\\1"));
  EXPECT_FALSE(config.IsManualHedgingGroup("demo"));
  EXPECT_FALSE(config.GetRejectPendingOrdersOnPriceGaps("EURUSD")) << "the symbol's false wins";
  // GBPUSD holds only ExcludedGroups, so this true is the global value, which EURUSD's own false
  // overrides in the line before.
  EXPECT_TRUE(config.GetRejectPendingOrdersOnPriceGaps("GBPUSD"));

  // An account mapping is tried before a group mapping. Logins 1001 and 1002 get pool 5 although
  // their group is pool-a, while login 3 has no account entry and gets 7 from its group. In
  // another group the same login gets 8, also from the group mapping.
  EXPECT_EQ(config.GetVirtualLiquidityPool("pool-a", 1001), std::optional<int64_t>(5));
  EXPECT_EQ(config.GetVirtualLiquidityPool("pool-a", 1002), std::optional<int64_t>(5));
  EXPECT_EQ(config.GetVirtualLiquidityPool("pool-a", 3), std::optional<int64_t>(7));
  EXPECT_EQ(config.GetVirtualLiquidityPool("elsewhere", 3), std::optional<int64_t>(8));

  EXPECT_EQ(config.GetHedgingMultipliersByColour(), (HedgingMultiplierColours{{255, 50}, {16, -20}}));
  EXPECT_EQ(config.GetHedgingMultipliersPerLogin(), (HedgingMultipliersPerLogin{{1001, 75}, {1002, -1}}));
  const auto rules = config.GetHedgingMultiplierConfigs();
  ASSERT_EQ(rules.size(), 2u);
  // The rules are kept in sorted order, and the one with an empty symbol comes first, which is why
  // begin() and std::next() can tell the two apart.
  EXPECT_TRUE(rules.begin()->first.symbol.IsEmpty());
  EXPECT_EQ(rules.begin()->first.min_volume_ext, 5u);
  EXPECT_EQ(rules.begin()->second, "+real*,-real\\vip");
  EXPECT_EQ(std::next(rules.begin())->first.min_volume_ext, 1000000u) << "the legacy volumes are in lots";
  EXPECT_EQ(std::next(rules.begin())->first.max_volume_ext, 2000000u);
  EXPECT_EQ(std::next(rules.begin())->first.multiplier, 30);
  const auto credentials = config.GetExternalCommandManagerCredentials();
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials[0].manager_login, 9u);
  EXPECT_EQ(credentials[0].magic_header, 77u);
  EXPECT_EQ(credentials[0].security_context, 3u);
  EXPECT_EQ(credentials[0].password, "manager-password");
  EXPECT_EQ(credentials[0].ip_addresses, (std::unordered_set<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(credentials[1].security_context, 0u);
  EXPECT_TRUE(credentials[1].ip_addresses.empty());

  std::string name;
  uint64_t hashes = 0;
  // The name and the hashes come back through the reference arguments, and the return value tells
  // whether the header is known: 77 is, 78 below is not.
  EXPECT_TRUE(config.GetExternalOrderSender(77, name, hashes));
  EXPECT_EQ(name, "bridge");
  EXPECT_EQ(hashes, 1u);
  const std::array<uint8_t, 32> zero_hash{};
  EXPECT_TRUE(config.ValidatePassword(77, "bridge", 1, zero_hash.data(), zero_hash.size()));
  EXPECT_FALSE(config.ValidatePassword(77, "other", 1, zero_hash.data(), zero_hash.size()));
  EXPECT_FALSE(config.GetExternalOrderSender(78, name, hashes));
}

// Each case runs on the model alone and on the front that the gateway shares between its threads,
// which must answer the same: its lookups read a copy of the model published after each change.
class ConfigurationTest : public ::testing::TestWithParam<bool> {
 protected:
  // The cases save to their file, so each works on its own copy. GoogleTest builds a new fixture
  // object for each case, hence a new directory, and no case sees another's changes.
  void SetUp() override {
    path_ = dir_.File("gateway.json");
    std::filesystem::copy_file(kFixture, path_);
  }
  // Builds the subject under test: the model when the parameter is false, the front when it is
  // true. Cases that need a second look at the file call OpenConfiguration() instead, which reads
  // it with a plain model in both runs.
  std::shared_ptr<IConfiguration> Open(const std::string& path,
                                       std::shared_ptr<configuration::IFileOperations> file_operations = nullptr,
                                       ConfigurationSettings settings = TestSettings()) {
    if (!GetParam()) return OpenConfiguration(path, std::move(file_operations), std::move(settings));
    return std::make_shared<mt4::ConfigurationThreadSafe>(path, std::make_shared<memory::SynchronizedMemoryResource>(),
                                                          std::move(settings), std::move(file_operations));
  }
  testing::TempDir dir_;
  std::string path_;
};

// Bool() yields false and then true, so a failing case is reported with the suffix Model or Front
// instead of an index.
INSTANTIATE_TEST_SUITE_P(ModelAndFront, ConfigurationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Front" : "Model"; });

TEST_P(ConfigurationTest, LoadsEveryKeyOfTheFixture) { ExpectFixtureAnswers(*Open(path_)); }

TEST_P(ConfigurationTest, SavedFileLoadsToTheSameAnswersAndSavesToTheSameBytes) {
  {
    auto config = Open(path_);
    // The fixture's verbosity is already true. Setting the same value still saves the file, and
    // the tests use this to force a save that changes no answer.
    ASSERT_TRUE(config->SetVerbosity(true));
    ExpectFixtureAnswers(*config);
  }
  const std::string first = ReadFile(path_);
  // Saving writes the document anew from the model, so a key the model does not know is lost with
  // the first save.
  EXPECT_EQ(first.find("UnknownTopLevelKey"), std::string::npos);
  EXPECT_EQ(first.find("\"IPv4\":"), std::string::npos) << "engines' IPv4 is not written";
  EXPECT_EQ(first.find("\"EMPTY\""), std::string::npos) << "symbols without parameters are not written";
  auto reloaded = OpenConfiguration(path_);
  ExpectFixtureAnswers(*reloaded);
  ASSERT_TRUE(reloaded->SetVerbosity(true));
  // A second save must give identical bytes, which requires a fixed order of the entries and
  // secrets that encrypt to the same text again.
  EXPECT_EQ(ReadFile(path_), first);
  EXPECT_EQ(reloaded->GetJsonConfiguration().empty(), false);
}

TEST_P(ConfigurationTest, SecretsAreStoredEncryptedAndReadBackWithTheKeyPhrase) {
  // The fixture holds its secrets in plain text. The first save is what turns them into encrypted
  // ones.
  ASSERT_TRUE(OpenConfiguration(path_)->SetVerbosity(true));
  const std::string saved = ReadFile(path_);
  for (const char* secret : {"plain-token-value", "ld4-password", "ny4-password", "manager-password"}) {
    EXPECT_EQ(saved.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(saved.find("\"enc:"), std::string::npos);

  testing::ScopedLogCapture capture;
  // The first setting is the key phrase. Only it differs from the usual settings as far as the
  // stored secrets are concerned, so the other token read below is due to the phrase.
  auto other_phrase = OpenConfiguration(path_, nullptr, {"another phrase", "default.example.test", ""});
  EXPECT_TRUE(other_phrase->IsValid()) << "a wrong phrase decrypts to other text without an error";
  EXPECT_NE(other_phrase->GetToken(), "plain-token-value");
  // An encrypted secret cannot be loaded without a phrase and fails the whole load, whereas a
  // plain one loads without it, as the next case shows.
  auto no_phrase = OpenConfiguration(path_, nullptr, {"", "default.example.test", ""});
  EXPECT_FALSE(no_phrase->IsValid());
  EXPECT_TRUE(capture->Contains("Invalid configuration: cannot load token at 'Token'"));
}

TEST_P(ConfigurationTest, WithoutAKeyPhraseASecretIsNeverWrittenInTheClear) {
  const std::string before = ReadFile(path_);
  testing::ScopedLogCapture capture;
  auto config = Open(path_, nullptr, {"", "default.example.test", ""});
  ASSERT_TRUE(config->IsValid()) << "plain secrets still load";
  // Loading needs no phrase here because the secrets are still plain, but saving would have to
  // encrypt them. The save fails as a whole, so even a change unrelated to secrets is refused and
  // undone.
  EXPECT_FALSE(config->SetVerbosity(false));
  EXPECT_TRUE(config->GetVerbosity()) << "the failed save put the old value back";
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_TRUE(capture->Contains("SaveConfiguration() failed"));
}

TEST(ConfigurationDocument, AnEmptyDocumentLoadsTheDefaultsAndSavesTheDefaultKeys) {
  testing::TempDir dir;
  const std::string path = dir.File("empty.json");
  // An empty object is a valid document. Each key may be absent and then takes its default, for
  // example 150 for the throttling interval.
  WriteFile(path, "{}");
  auto config = OpenConfiguration(path);
  ASSERT_TRUE(config->IsValid());
  EXPECT_EQ(config->GetSenderId(), 0u);
  EXPECT_EQ(config->GetThrottlingInterval(), 150u);
  EXPECT_EQ(config->GetToken(), "");
  // The host is the default one handed over in the settings, because the document names no
  // gateway.
  EXPECT_EQ(config->GetGatewayTransportOptions(), sockets::ClientSocketOptions(1, "default.example.test", 1123, 3));
  EXPECT_TRUE(config->GetMatchingEngines().empty());
  ASSERT_TRUE(config->SetVerbosity(false));
  // The gateway endpoint in use is a default and is not among the saved keys, so a later change of
  // the default host still reaches such a file. The string also fixes the order of the keys.
  EXPECT_EQ(config->GetJsonConfiguration(),
            "{\"SenderId\":0,\"ThrottlingInterval\":150,\"Token\":\"\",\"Verbosity\":0,\"MatchingEngines\":[],"
            "\"Symbols\":[],\"Parameters\":[],\"HedgingMultipliers\":{\"Colours\":[],\"Configs\":[],\"Logins\":[]},"
            "\"ExternalCommandManagerCredentials\":[],\"FloatingLeverageRules\":[]}");
}

TEST(ConfigurationDocument, ABadValueRefusesTheLoadWithItsLine) {
  struct Case {
    const char* document;
    const char* line;
  };
  // The part of an engine entry that is valid in each case using it. StreamId and Symbols are left
  // out so that a case can append its own, and the one bad value is then the only reason for the
  // refusal.
  const char* engine =
      R"("TargetId": 11, "Name": "LD4", "RemoteHost": "h", "RemotePort": 1, "Password": "p", "Priority": 1)";
  const std::string e(engine);
  // Each pair is a document and text that must be logged for it. A hostname without a port fails
  // on port 0, so the two belong together. A pool text of "5:1|" splits at the bar into "5:1" and
  // an empty piece, which does not have the two parts required. A HedgingMultiplier of 3000000000
  // is above 2147483647, the largest signed 32-bit value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"SenderId": -1})", "Invalid configuration: cannot load sender id at 'SenderId'"},
      {R"({"Verbosity": true})", "Invalid configuration: cannot load verbosity at 'Verbosity'"},
      {R"({"GatewayHostname": "h"})", "Invalid configuration: invalid gateway port 0 at 'GatewayPort'"},
      {R"({"GatewayHostname": ""})", "Invalid configuration: cannot load gateway hostname at 'GatewayHostname'"},
      {R"({"GatewayHostname": "h", "GatewayPort": 70000})", "Invalid configuration: invalid gateway port 70000"},
      {R"({"GatewayHostname": "h", "GatewayPort": 1, "GatewayIpVersion": "ipv4"})",
       "Invalid configuration: invalid gateway IP version 'ipv4' at 'GatewayIpVersion'"},
      {"{\"MatchingEngines\": [{" + e + R"(, "StreamId": 0, "Symbols": ["+A"]}]})",
       "checks failed ['matching_engine.stream_id == ecn::kAllStreams']"},
      {"{\"MatchingEngines\": [{" + e + R"(, "StreamId": 1, "Symbols": []}]})",
       "Invalid configuration for matching engine 'LD4'"},
      {"{\"MatchingEngines\": [{" + e + R"(, "StreamId": 1, "Symbols": ["EURUSD"]}]})",
       "Invalid configuration: invalid symbol pattern 'EURUSD' for matching engine #11 at 'MatchingEngines.0.Symbols.0.'"},
      {"{\"MatchingEngines\": [{" + e + R"(, "StreamId": 1, "ReconnectTimeout": "x", "Symbols": ["+A"]}]})",
       "Invalid configuration: cannot get parameter 'ReconnectTimeout' for matching engine #11 at "
       "'MatchingEngines.0.ReconnectTimeout'"},
      {"{\"MatchingEngines\": [{" + e + R"(, "StreamId": 1, "IPv4": "yes", "Symbols": ["+A"]}]})",
       "Invalid configuration: cannot get parameter 'IPv4'"},
      {"{\"MatchingEngines\": [{" + e + R"(, "StreamId": 1, "Symbols": ["+A"]}, {)" + e +
           R"(, "StreamId": 2, "Symbols": ["+B"]}]})",
       "Invalid configuration: matching engine 'LD4' already exists"},
      {R"({"MatchingEngines": [{"TargetId": 11, "StreamId": 1, "Name": "LD4", "RemoteHost": "h", "RemotePort": 0,
          "Password": "p", "Priority": 1, "Symbols": ["+A"]}]})",
       "Invalid configuration: invalid remote port 0 for matching engine #11 at 'MatchingEngines.0.RemotePort'"},
      {R"({"Parameters": [{"Name": "a", "Type": "Int", "Value": 1}]})",
       "Invalid configuration: unknown type 'Int' for parameter 'a'"},
      {R"({"Parameters": [{"Name": "a", "Type": "int", "Value": 1.5}]})",
       "Invalid configuration: invalid value for parameter 'a'"},
      {R"({"Parameters": [{"Name": "a", "Type": "int", "Value": 1}, {"Name": "a", "Type": "int", "Value": 2}]})",
       "AddOrUpdate() failed [parameter 'a']"},
      {R"({"Symbols": [{"Name": "S", "Parameters": [{"Name": "", "Type": "int", "Value": 1}]}]})",
       "AddOrUpdate() failed [symbol 'S', parameter '']"},
      {R"({"Parameters": [{"Name": "VirtualLiquidityPoolsToAccountsMapping", "Type": "string", "Value": "05:1"}]})",
       "cannot parse virtual liquidity pool '05' [05:1]"},
      {R"({"Parameters": [{"Name": "VirtualLiquidityPoolsToAccountsMapping", "Type": "string", "Value": "5:1|"}]})",
       "checks failed ['tokens.size() != 2']"},
      {R"({"Parameters": [{"Name": "VirtualLiquidityPoolsToGroupsMapping", "Type": "string", "Value": "5:"}]})",
       "checks failed ['tokens[1].empty()']"},
      {R"({"Parameters": [{"Name": "VirtualLiquidityPoolsToGroupsMapping", "Type": "int", "Value": 5}]})",
       "checks failed ['!value.IsString()']"},
      {R"({"HedgingMultipliers": {"Logins": [{"Login": 1, "HedgingMultiplier": 3000000000}]}})",
       "Invalid configuration: invalid or missing parameter 'HedgingMultiplier'"},
      {R"({"HedgingMultipliers": {"Logins": [{"Login": 0, "HedgingMultiplier": 1}]}})",
       "Invalid configuration: invalid or missing parameter 'Login'"},
      {R"({"HedgingMultipliers": {"Colours": [{"Colour": 1, "Multiplier": 1}, {"Colour": 1, "Multiplier": 2}]}})",
       "Invalid configuration: hedging multiplier for colour 1 already exists"},
      {R"({"HedgingMultipliers": {"Configs": [{"Symbol": "A", "MinVolume": 1, "Groups": "+a", "Multiplier": 1}]}})",
       "Invalid configuration: cannot get parameter 'MinVolumeExt' at 'HedgingMultipliers.Configs.0.MinVolumeExt'"},
      {R"({"ExternalCommandManagerCredentials": [{"ManagerLogin": 1, "MagicHeader": 2, "Password": "p",
          "IpAddresses": ["1.1.1.1", "1.1.1.1"]}]})",
       "IP address 1.1.1.1 already exists"},
  };
  testing::TempDir dir;
  for (const auto& [document, line] : cases) {
    const std::string path = dir.File("bad.json");
    WriteFile(path, document);
    // The capture must exist before the configuration is opened, because the refusal is logged
    // during the load.
    testing::ScopedLogCapture capture;
    auto config = OpenConfiguration(path);
    EXPECT_FALSE(config->IsValid()) << document;
    EXPECT_TRUE(capture->Contains(line)) << document << "\nwanted: " << line;
    EXPECT_FALSE(config->SetVerbosity(true)) << "a model that did not load never saves";
    // The refused document stays on disk byte for byte, so whoever wrote it can still correct it.
    EXPECT_EQ(ReadFile(path), document);
  }
}

TEST(ConfigurationDocument, LoadsTheAcceptedVariants) {
  testing::TempDir dir;
  const std::string path = dir.File("ok.json");
  // These are the accepted neighbours of refused values: 65535 is the top of the port range, and
  // "IPv6" is read where "ipv4" in lower case is not. A repeated name is allowed among a symbol's
  // parameters but refuses the load among the global ones. With an empty name it is the other way
  // round.
  WriteFile(path, R"({"GatewayHostname": "h", "GatewayPort": 65535, "GatewayIpVersion": "IPv6",
    "Symbols": [{"Name": "S", "Parameters": [{"Name": "p", "Type": "int", "Value": 1},
                                              {"Name": "p", "Type": "int", "Value": 2}]}],
    "Parameters": [{"Name": "", "Type": "bool", "Value": true},
                   {"Name": "VirtualLiquidityPoolsToAccountsMapping", "Type": "string", "Value": "5:1001,abc,0,1002"}]})");
  testing::ScopedLogCapture capture;
  auto config = OpenConfiguration(path);
  ASSERT_TRUE(config->IsValid());
  EXPECT_EQ(config->GetGatewayTransportOptions(), sockets::ClientSocketOptions(1, "h", 65535, 3));
  EXPECT_EQ(config->GetParameter("S", "p", ParameterValue(int64_t{0})).AsInteger(), 2) << "the later value wins";
  EXPECT_EQ(config->GetVirtualLiquidityPool("", 1001), std::optional<int64_t>(5));
  // Login 1002 stands after the unreadable "abc" and the refused 0. Finding it shows that bad
  // logins are logged and skipped one by one, while a bad pool number refuses the whole document.
  EXPECT_EQ(config->GetVirtualLiquidityPool("", 1002), std::optional<int64_t>(5));
  EXPECT_TRUE(capture->Contains("cannot parse login 'abc' [5:1001,abc,0,1002]"));
  EXPECT_TRUE(capture->Contains("cannot parse login '0' [5:1001,abc,0,1002]"));
}

// Whether an execution delay is set follows every change of the global delay and the symbols', and
// a configuration read from a file that sets one knows it from the start.
TEST_P(ConfigurationTest, HasExecutionDelayFollowsTheDelaysSet) {
  const auto config = Open(path_);
  ASSERT_TRUE(config->IsValid());
  EXPECT_FALSE(config->HasExecutionDelay());
  ASSERT_TRUE(config->AddOrUpdateSymbolParameter("EURUSD", "ExecutionDelay", ParameterValue("1-2:*")));
  EXPECT_TRUE(config->HasExecutionDelay());
  // The parameter is still there after this, with an empty text, so the answer has to come from
  // the content of the delay and not from the mere presence of the parameter.
  ASSERT_TRUE(config->AddOrUpdateSymbolParameter("EURUSD", "ExecutionDelay", ParameterValue("")));
  EXPECT_FALSE(config->HasExecutionDelay()) << "an empty text sets none";
  ASSERT_TRUE(config->AddOrUpdateParameter("ExecutionDelay", ParameterValue("1-2:*")));
  EXPECT_TRUE(config->HasExecutionDelay());
  // A second configuration reads the same file, which by now holds the global delay, so the answer
  // must be worked out on load as well as on a change.
  EXPECT_TRUE(Open(path_)->HasExecutionDelay());
  ASSERT_TRUE(config->RemoveParameter("ExecutionDelay"));
  EXPECT_FALSE(config->HasExecutionDelay());
}

TEST_P(ConfigurationTest, RefusedChangesLeaveModelAndFileAsTheyWere) {
  auto config = Open(path_);
  // The first save brings the file into its saved form, without unknown keys and with encrypted
  // secrets. From here on a difference in the bytes means a changed value and not just a first
  // rewrite.
  ASSERT_TRUE(config->SetVerbosity(true));
  const std::string before = ReadFile(path_);
  MatchingEngineConfig valid("NEW", 4242, 13, "pw", 4, 1, "new.example.test", 5003);
  valid.symbol_patterns = {"+USDJPY"};
  // Two variations of an acceptable engine, each with one thing wrong: a name that NY4 already
  // uses, and stream id 0, which a load refuses too.
  MatchingEngineConfig taken = valid;
  taken.name = "NY4";
  MatchingEngineConfig invalid = valid;
  invalid.stream_id = 0;
  struct Case {
    const char* what;
    std::function<bool()> change;
    const char* line;
  };
  // The first argument of AddOrUpdateMatchingEngine() selects the operation: empty adds an engine,
  // the engine's own name updates it, and another name renames that entry. So "NEW" with an engine
  // named NEW is an update and fails because there is nothing to update.
  const Case cases[] = {
      {"sender 0", [&] { return config->SetSenderId(0); }, "checks failed ['!sender_id']"},
      {"empty token", [&] { return config->SetToken(""); }, "checks failed ['token.empty()']"},
      {"port 65536", [&] { return config->SetGatewayEndpoint("h", 65536, 2); },
       "checks failed ['!port || port > sockets::IpEndpoint::kMaxPort']"},
      {"family 10", [&] { return config->SetGatewayEndpoint("h", 1, 10); },
       "checks failed ['ip_family != sockets::IpFamily::kIPv4 && ip_family != sockets::IpFamily::kIPv6']"},
      {"empty host", [&] { return config->SetGatewayEndpoint("", 1, 2); }, "checks failed ['hostname.empty()']"},
      {"unknown engine", [&] { return config->RemoveMatchingEngine("NOPE"); },
       "Invalid configuration: matching engine 'NOPE' does not exist"},
      {"new engine under a taken name", [&] { return config->AddOrUpdateMatchingEngine("", taken); },
       "Invalid configuration: matching engine 'NY4' already exists"},
      {"rename onto a taken name", [&] { return config->AddOrUpdateMatchingEngine("LD4", taken); },
       "Invalid configuration: matching engine 'NY4' already exists"},
      {"rename of an unknown engine", [&] { return config->AddOrUpdateMatchingEngine("NOPE", valid); },
       "Invalid configuration: matching engine 'NOPE' does not exist"},
      {"update of an unknown engine", [&] { return config->AddOrUpdateMatchingEngine("NEW", valid); },
       "checks failed ['iter == matching_engine_configs_.cend()']"},
      {"invalid engine", [&] { return config->AddOrUpdateMatchingEngine("", invalid); },
       "checks failed ['!config.IsValid()']"},
      {"unknown parameter", [&] { return config->RemoveParameter("Nope"); }, "parameter 'Nope' does not exist"},
      {"unknown value", [&] { return config->AddOrUpdateParameter("X", ParameterValue()); },
       "checks failed ['value.GetParameterType() == ecn::ParameterType::kUnknown']"},
      {"bad pool text",
       [&] { return config->AddOrUpdateParameter("VirtualLiquidityPoolsToAccountsMapping", ParameterValue("+5:9")); },
       "ParseVirtualLiquidityPoolToAccountsMappings() failed"},
      {"missing symbol parameter", [&] { return config->RemoveSymbolParameter("EURUSD", "Nope"); }, ""},
      {"empty symbol", [&] { return config->AddOrUpdateSymbolParameter("", "p", ParameterValue(1)); },
       "AddOrUpdate() failed"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    EXPECT_FALSE(c.change()) << c.what;
    // An empty text marks a change that is refused without a particular line to look for.
    if (*c.line) {
      EXPECT_TRUE(capture->Contains(c.line)) << c.what;
    }
    EXPECT_EQ(ReadFile(path_), before) << c.what;
    // Runs after each refusal on the same object, so a change that was half applied shows up at
    // the case that caused it.
    ExpectFixtureAnswers(*config);
  }
}

TEST_P(ConfigurationTest, AFailedSaveRestoresTheMemoryToWhatTheFileHolds) {
  // Kept in a variable of its own because the test has to arm and disarm it after the
  // configuration has taken its share of it.
  auto faulty = std::make_shared<testing::FaultyFileOperations>();
  auto config = Open(path_, faulty);
  // Nothing is armed yet, so this save succeeds and gives the reference bytes for the comparisons
  // below.
  ASSERT_TRUE(config->SetVerbosity(true));
  const std::string before = ReadFile(path_);
  // The new values are valid in themselves, so the failing write is the only thing that can stop
  // the rename.
  MatchingEngineConfig renamed("LD5", 4242, 11, "pw", 2, 1, "ld5.example.test", 5001);
  renamed.symbol_patterns = {"+EURUSD"};
  // The list reaches beyond plain fields. A sender id also changes the engine entries, a pool
  // parameter also changes the lookup tables, and Clear() empties several collections, so undoing
  // the field alone would not be enough.
  const std::pair<const char*, std::function<bool()>> changes[] = {
      {"SetToken", [&] { return config->SetToken("new-token"); }},
      {"SetSenderId", [&] { return config->SetSenderId(1); }},
      {"SetVerbosity", [&] { return config->SetVerbosity(false); }},
      {"SetGatewayEndpoint", [&] { return config->SetGatewayEndpoint("x.example.test", 99, 23); }},
      {"rename engine", [&] { return config->AddOrUpdateMatchingEngine("LD4", renamed); }},
      {"RemoveMatchingEngine", [&] { return config->RemoveMatchingEngine("NY4"); }},
      {"pool parameter",
       [&] { return config->AddOrUpdateParameter("VirtualLiquidityPoolsToAccountsMapping", ParameterValue("9:3")); }},
      {"RemoveParameter", [&] { return config->RemoveParameter("VirtualLiquidityPoolsToGroupsMapping"); }},
      {"new parameter", [&] { return config->AddOrUpdateParameter("New", ParameterValue(1)); }},
      {"symbol parameter", [&] { return config->AddOrUpdateSymbolParameter("EURUSD", "MinVolume", ParameterValue(1)); }},
      {"RemoveSymbolParameter", [&] { return config->RemoveSymbolParameter("GBPUSD", "ExcludedGroups"); }},
      {"Clear", [&] { return config->Clear(); }},
  };
  for (const auto& [what, change] : changes) {
    testing::ScopedLogCapture capture;
    // Fails the first file operation from here on. It is disarmed right after the change, so that
    // the fault stays within the one save and the loop can arm it afresh.
    faulty->Arm(1, testing::FaultyFileOperations::Mode::kFail);
    EXPECT_FALSE(change()) << what;
    faulty->Arm(0, testing::FaultyFileOperations::Mode::kNone);
    EXPECT_TRUE(capture->Contains("SaveConfiguration() failed")) << what;
    EXPECT_EQ(ReadFile(path_), before) << what;
    // Asks the memory, where the comparison above asks the file. After a failed save both must
    // still hold the old configuration.
    ExpectFixtureAnswers(*config);
  }
}

TEST_P(ConfigurationTest, ChangesAreSavedAndThePoolTablesFollowTheirParameters) {
  auto config = Open(path_);
  // The new text replaces the whole account mapping. Login 3 now gets 9, and 1001, no longer
  // listed, falls through to the group mapping's 8. Once that parameter is removed too, there is
  // no pool left for it.
  ASSERT_TRUE(config->AddOrUpdateParameter("VirtualLiquidityPoolsToAccountsMapping", ParameterValue("9:3")));
  EXPECT_EQ(config->GetVirtualLiquidityPool("elsewhere", 3), std::optional<int64_t>(9));
  EXPECT_EQ(config->GetVirtualLiquidityPool("elsewhere", 1001), std::optional<int64_t>(8));
  ASSERT_TRUE(config->RemoveParameter("VirtualLiquidityPoolsToGroupsMapping"));
  EXPECT_EQ(config->GetVirtualLiquidityPool("elsewhere", 1001), std::nullopt);
  ASSERT_TRUE(config->SetToken("new-token"));
  ASSERT_TRUE(config->SetSenderId(5));
  ASSERT_TRUE(config->SetGatewayEndpoint("x.example.test", 99, 23));
  // Built with sender id 5 to match the change just made. The name differs from the "LD4" passed
  // in, so this renames the entry, and its only pattern leaves GBPUSD without an engine.
  MatchingEngineConfig renamed("LD5", 5, 11, "pw", 2, 1, "ld5.example.test", 5001);
  renamed.symbol_patterns = {"+EURUSD"};
  ASSERT_TRUE(config->AddOrUpdateMatchingEngine("LD4", renamed));
  ASSERT_TRUE(config->RemoveSymbolParameter("GBPUSD", "ExcludedGroups"));
  // ExcludedGroups was the symbol's last parameter. Removing it drops the symbol entry itself
  // rather than leaving an empty map.
  EXPECT_FALSE(config->GetSymbolParameters("GBPUSD").has_value());

  // Reading the file with a separate model shows that the changes reached the disk and not only
  // the memory of the object that made them.
  auto reloaded = OpenConfiguration(path_);
  ASSERT_TRUE(reloaded->IsValid());
  EXPECT_EQ(reloaded->GetToken(), "new-token");
  EXPECT_EQ(reloaded->GetSenderId(), 5u);
  EXPECT_EQ(reloaded->GetGatewayTransportOptions(), sockets::ClientSocketOptions(1, "x.example.test", 99, 3));
  EXPECT_EQ(reloaded->GetVirtualLiquidityPool("elsewhere", 3), std::optional<int64_t>(9));
  EXPECT_EQ(reloaded->GetVirtualLiquidityPool("elsewhere", 1001), std::nullopt);
  const auto engines = reloaded->GetMatchingEngines();
  EXPECT_EQ(engines.size(), 2u);
  EXPECT_TRUE(std::any_of(engines.begin(), engines.end(), [](const auto& e) { return e.name == "LD5"; }));
  EXPECT_TRUE(reloaded->ShouldProcess("demo\\vip1", "GBPUSD") == false) << "GBPUSD is no longer served";

  ASSERT_TRUE(reloaded->Clear());
  EXPECT_EQ(reloaded->GetToken(), "new-token") << "Clear keeps the token";
  EXPECT_EQ(reloaded->GetSenderId(), 0u);
  EXPECT_TRUE(reloaded->GetMatchingEngines().empty());
  EXPECT_TRUE(reloaded->GetParameters().empty());
  // Clear() must empty the pool tables as well as the parameters they were built from, or login 3
  // would still find pool 9.
  EXPECT_EQ(reloaded->GetVirtualLiquidityPool("elsewhere", 3), std::nullopt);
}

TEST_P(ConfigurationTest, EnginesLogOnWithANewSenderIdAsAReloadWouldGiveThem) {
  auto config = Open(path_);
  const uint64_t loaded = config->GetSenderId();
  ASSERT_TRUE(config->SetSenderId(loaded + 100));
  auto reloaded = OpenConfiguration(path_);
  // Memory is checked first, then a fresh load. With the fixture's 4242 both must give 4342 for
  // the engines. If only the document's own sender id moved, the running gateway would differ from
  // a restarted one.
  for (const auto& engine : config->GetMatchingEngines()) {
    EXPECT_EQ(engine.sender_id, loaded + 100) << engine.name;
  }
  for (const auto& engine : reloaded->GetMatchingEngines()) {
    EXPECT_EQ(engine.sender_id, loaded + 100) << engine.name;
  }
}

TEST_P(ConfigurationTest, RollbackBringsBackTheFileFromBeforeTheLastSave) {
  auto config = Open(path_);
  ASSERT_TRUE(config->SetSenderId(5));
  // This is the state to return to. The next save, with 6, puts it one step back, and Rollback()
  // restores both the file and the values in memory.
  const std::string after_first = ReadFile(path_);
  ASSERT_TRUE(config->SetSenderId(6));
  config->Rollback();
  EXPECT_TRUE(config->IsValid());
  EXPECT_EQ(config->GetSenderId(), 5u);
  EXPECT_EQ(ReadFile(path_), after_first);
}

TEST_P(ConfigurationTest, MonitoringTokenIsKeptOnlyWhenItDecrypts) {
  auto config = Open(path_);
  EXPECT_FALSE(config->GetSlackLoggerConfiguration().IsValid());
  testing::ScopedLogCapture capture;
  // SetMonitoringToken() is used for its effect only, so the parameter lookup with the fallback
  // "none" tells whether a token was kept. The first text is no token at all, the second is a
  // proper one made with another phrase.
  config->SetMonitoringToken("0123456789abcdef");
  config->SetMonitoringToken(
      testing::MakeSlackToken(R"({"MessageHeader": "gw", "Webhook": "https://hooks.test/x"})", "wrong phrase"));
  EXPECT_EQ(config->GetParameter("Monitoring", ParameterValue("none")).AsString(), "none");
  const std::string token =
      testing::MakeSlackToken(R"({"MessageHeader": "gw", "Webhook": "https://hooks.test/x"})", "slack phrase");
  config->SetMonitoringToken(token);
  // The parameter keeps the token in its encrypted form. It is decrypted only when the logger
  // configuration is asked for, here from a freshly loaded file.
  EXPECT_EQ(config->GetParameter("Monitoring", ParameterValue("none")).AsString(), token);
  const auto slack = OpenConfiguration(path_)->GetSlackLoggerConfiguration();
  EXPECT_TRUE(slack.IsValid());
  EXPECT_EQ(slack.GetWebhook(), "https://hooks.test/x");
}

TEST(ConfigurationModel, AModelWithoutAFileNameIsInvalidAndRefusesParameters) {
  testing::ScopedLogCapture capture;
  auto config = OpenConfiguration("");
  EXPECT_FALSE(config->IsValid());
  EXPECT_TRUE(capture->Contains("checks failed ['configuration_filename.empty()']"));
  // An invalid model does not hand back the caller's fallback of 1 but a value of unknown type, so
  // a caller can tell it apart from a parameter that is just not set.
  EXPECT_EQ(config->GetParameter("x", ParameterValue(1)).GetParameterType(), ecn::ParameterType::kUnknown);
  EXPECT_FALSE(config->AddOrUpdateParameter("x", ParameterValue(1)));
  EXPECT_TRUE(capture->Contains("checks failed ['!IsValid()']"));
  EXPECT_FALSE(config->ShouldProcess("g", "s"));
}

TEST(ConfigurationModel, CheckGroupMatchesCommaSeparatedItemsUntrimmed) {
  testing::TempDir dir;
  const std::string path = dir.File("g.json");
  // As long as 512 characters, to try the matching with an oversized item before and after the one
  // that fits.
  const std::string long_item(512, 'x');
  struct Case {
    std::string patterns;
    const char* group;
    bool manual;
  };
  // A space after a comma belongs to the item, so " real*" does not match "real-pro". An empty
  // item matches nothing. Items are tried from left to right: "real*" is found when it stands
  // before the long item and not when it stands after it.
  const Case cases[] = {
      {"demo*,real*", "real-pro", true},   {"demo*, real*", "real-pro", false}, {"demo*,,real*", "x", false},
      {long_item + ",real*", "real", false}, {"real*," + long_item, "real", true},
  };
  for (const auto& c : cases) {
    WriteFile(path, R"({"Parameters": [{"Name": "ManualHedgingGroups", "Type": "string", "Value": ")" + c.patterns +
                        R"("}]})");
    testing::ScopedLogCapture capture;
    auto config = OpenConfiguration(path);
    ASSERT_TRUE(config->IsValid());
    // Cuts the pattern to 20 characters for the failure message, because two of the cases run to
    // more than 500.
    EXPECT_EQ(config->IsManualHedgingGroup(c.group), c.manual) << c.patterns.substr(0, 20);
  }
}

TEST_P(ConfigurationTest, ExecutionDelayPrefersASymbolsNonZeroDelayToTheGlobalOne) {
  auto config = Open(path_);
  // Equal bounds make the delay a fixed number, which allows an exact comparison. The part after
  // the colon selects groups here and the single login 1001 in the symbol's entry below.
  ASSERT_TRUE(config->AddOrUpdateParameter("ExecutionDelay", ParameterValue("40-40:demo*")));
  ASSERT_TRUE(config->AddOrUpdateSymbolParameter("EURUSD", "ExecutionDelay", ParameterValue("7-7:'1001'")));
  EXPECT_EQ(config->GetExecutionDelay(1001, "demo", "EURUSD"), 7u);
  EXPECT_EQ(config->GetExecutionDelay(1002, "demo", "EURUSD"), 40u) << "no symbol entry: the global one";
  // Neither entry covers this one: the login is not 1001 and the group does not match "demo*". The
  // result is 0, no delay.
  EXPECT_EQ(config->GetExecutionDelay(1002, "real", "EURUSD"), 0u);
  testing::ScopedLogCapture capture;
  // A login of 0 is refused with a log line before any entry is consulted. Otherwise the group
  // demo would have given the global 40.
  EXPECT_EQ(config->GetExecutionDelay(0, "demo", "EURUSD"), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['!login']"));
}

TEST_P(ConfigurationTest, SupportedSymbolsFollowEnginesAndMtSymbolNames) {
  auto config = Open(path_);
  EXPECT_FALSE(config->ShouldProcess("demo\\a", "USDJPY"));
  // The caret separates the names. Once they are set, GBPUSD.a and GBPUSD.b are looked up in place
  // of GBPUSD, whose plain name is no longer served.
  ASSERT_TRUE(config->AddOrUpdateSymbolParameter("GBPUSD", "MtSymbolNames", ParameterValue("GBPUSD.a^GBPUSD.b")));
  EXPECT_TRUE(config->ShouldProcess("demo\\a", "GBPUSD.b"));
  EXPECT_FALSE(config->ShouldProcess("real\\a", "GBPUSD")) << "a mapped symbol stands for its MT names only";

  MatchingEngineConfig wildcard("ALL", 4242, 20, "pw", 9, 1, "all.example.test", 5009);
  wildcard.symbol_patterns = {"+*"};
  testing::ScopedLogCapture capture;
  ASSERT_TRUE(config->AddOrUpdateMatchingEngine("", wildcard));
  // The count of one also holds for the front, so publishing the copy for its lookups must not log
  // the pattern a second time.
  EXPECT_EQ(capture->Count("Ignoring matching engine symbol pattern +* (will only check supported groups)"), 1u);
  EXPECT_TRUE(config->ShouldProcess("demo\\a", "USDJPY")) << "one wildcard pattern lifts the restriction";
  ASSERT_TRUE(config->RemoveMatchingEngine("ALL"));
  // The set of supported symbols is worked out again from the remaining engines. The wildcard must
  // leave nothing behind when its engine goes.
  EXPECT_FALSE(config->ShouldProcess("demo\\a", "USDJPY"));
}

TEST(ConfigurationThreadSafe, ReadersRunBesideAWriter) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  std::filesystem::copy_file(kFixture, path);
  mt4::ConfigurationThreadSafe config(path, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings());
  ASSERT_TRUE(config.IsValid());
  ASSERT_TRUE(config.AddOrUpdateParameter("ExecutionDelay", ParameterValue("10-20:demo*")));
  std::atomic<bool> stop{false};
  // Counts the readers' rounds. The main thread waits for 50 of them before it stops the readers,
  // so the test cannot pass just because the writer finished before any reader had started.
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        EXPECT_EQ(config.GetParameter("EURUSD", "MinVolume", ParameterValue(int64_t{0})).AsInteger(), 100);
        EXPECT_TRUE(config.ShouldProcess("demo\\a", "EURUSD", 100));
        // The delay varies within its range, so only the bounds are checked: from 10 up to, but
        // not including, 20.
        const uint32_t delay = config.GetExecutionDelay(1, "demo", "EURUSD");
        EXPECT_TRUE(delay >= 10 && delay < 20) << delay;
        ++reads;
      }
    });
  }
  for (int64_t i = 0; i < 20; ++i) ASSERT_TRUE(config.AddOrUpdateParameter("Counter", ParameterValue(i)));
  while (reads < 50) std::this_thread::yield();
  stop = true;
  for (auto& reader : readers) reader.join();
  // All 20 writes were made by one thread in the order 0 to 19, so the last one must be what
  // remains.
  EXPECT_EQ(config.GetParameter("Counter", ParameterValue(int64_t{-1})).AsInteger(), 19);
}


// A change that waits inside its file write must not hold up lookups, and they must not see it
// until its file is safe; one whose write fails is never seen at all.
TEST(ConfigurationThreadSafe, LookupsRunWhileASaveIsHeldAndSeeTheChangeOnlyOnceItIsSaved) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  std::filesystem::copy_file(kFixture, path);
  auto gate = std::make_shared<GatedFileOperations>(path);
  mt4::ConfigurationThreadSafe config(path, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings(),
                                      gate);
  ASSERT_TRUE(config.IsValid());
  // The fallback of -1 is never written by the cases below, so it stands for a parameter that has
  // not been saved yet.
  const auto held_value = [&] { return config.GetParameter("Held", ParameterValue(int64_t{-1})).AsInteger(); };
  struct Case {
    bool save_fails;
    int64_t value;
    int64_t expected_after;
  };
  // The cases build on each other. The first save leaves 1, the failing one tries 2 and must leave
  // 1, and the last leaves 3, which also shows that a failed save does not block the next one.
  for (const Case c : {Case{false, 1, 1}, Case{true, 2, 1}, Case{false, 3, 3}}) {
    SCOPED_TRACE(c.save_fails ? "failing save" : "good save");
    const std::string file_before = ReadFile(path);
    const int64_t before = held_value();
    const uint64_t version_before = config.GetVersion();
    // Runs the change with its file write held at the gate and does the lookups meanwhile,
    // collecting the answers to be compared afterwards in one go.
    const auto outcome = test_support::LookUpWhileASaveIsHeld(
        *gate, c.save_fails, [&] { return config.AddOrUpdateParameter("Held", ParameterValue(c.value)); },
        [&] {
          const ParameterValue min_volume = config.GetParameter("EURUSD", "MinVolume", ParameterValue(int64_t{0}));
          // EURUSD has no "Held" of its own: its lookup reads the held parameter through the global one.
          const ParameterValue symbol_held = config.GetParameter("EURUSD", "Held", ParameterValue(int64_t{-1}));
          // The answers are put into one vector of integers so that a single comparison covers
          // them. The last entry is a comparison of versions and becomes 1 or 0.
          return std::vector<int64_t>{held_value(), symbol_held.AsInteger(),
                                      static_cast<int64_t>(config.GetSenderId()), min_volume.AsInteger(),
                                      static_cast<int64_t>(config.GetMatchingEngines().size()),
                                      config.GetVersion() == version_before};
        });
    // Must stay a fatal check, because the next line dereferences looked_up, which holds nothing
    // when the lookups did not finish.
    ASSERT_TRUE(outcome.looked_up) << "the save was never held, or a lookup waited for it";
    // In the first case this is {-1, -1, 4242, 100, 2, 1}: the parameter is not there yet, neither
    // directly nor through EURUSD, and the version has not moved.
    EXPECT_EQ(*outcome.looked_up, (std::vector<int64_t>{before, before, 4242, 100, 2, true}))
        << "neither the unsaved change nor a new version is seen";
    EXPECT_EQ(outcome.changed, !c.save_fails);
    EXPECT_EQ(held_value(), c.expected_after);
    EXPECT_EQ(config.GetVersion() != version_before, !c.save_fails) << "the version moves with what lookups see";
    if (c.save_fails) {
      EXPECT_EQ(ReadFile(path), file_before);
    }
  }
}

// A change shows its snapshot to lookups as soon as its file is saved, then waits for the readers
// that still hold the one it replaced: a reader inside a traversal keeps reading its snapshot intact.
TEST(ConfigurationThreadSafe, AReaderKeepsItsSnapshotWhileAChangeIsPublishedBesideIt) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  std::filesystem::copy_file(kFixture, path);
  mt4::ConfigurationThreadSafe config(path, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings());
  ASSERT_TRUE(config.IsValid());
  const auto min_volume = [&] { return config.GetParameter("EURUSD", "MinVolume", ParameterValue(int64_t{0})); };
  // Declared outside the callback on purpose. The destructor of a future from std::async waits for
  // its task, and the task waits for this reader to leave, so a future local to the callback would
  // never let go.
  std::future<bool> change;
  config.TraverseSymbolParameters([&](const std::string& symbol, const ParameterMap& parameters) {
    if (symbol != "EURUSD") return;
    // The async policy is required. A deferred task would not start until get() is called after
    // the traversal, and the loop below would wait in vain for the new value.
    change = std::async(std::launch::async,
                        [&] { return config.AddOrUpdateSymbolParameter("EURUSD", "MinVolume", ParameterValue(int64_t{7})); });
    // Limits the wait to 30 seconds, so a change that is never published fails the test instead of
    // hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (min_volume().AsInteger() != 7 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(min_volume().AsInteger(), 7) << "lookups see the saved change while a reader still holds the old one";
    // The map passed to the callback belongs to the snapshot this traversal holds. It still gives
    // 100 while a new lookup, even from this very thread, gives 7.
    EXPECT_EQ(parameters.at("MinVolume").AsInteger(), 100) << "the snapshot held is alive and unchanged";
    // A wait of zero seconds only asks for the state. Timeout means the task is still running,
    // even though its change is already visible.
    EXPECT_EQ(change.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the change returns only once this reader has left";
  });
  // The future stays empty if the traversal never came to EURUSD, and get() must not be called on
  // an empty one.
  ASSERT_TRUE(change.valid());
  EXPECT_TRUE(change.get());
  EXPECT_EQ(min_volume().AsInteger(), 7);
}

// A change rewrites several values at once (a new sender id moves every engine entry that carried the
// old one; a rename swaps one entry for another): each lookup sees all of one change or none of it.
TEST(ConfigurationThreadSafe, EachLookupSeesOneWholeConfiguration) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  std::filesystem::copy_file(kFixture, path);
  mt4::ConfigurationThreadSafe config(path, std::make_shared<memory::SynchronizedMemoryResource>(), TestSettings());
  ASSERT_TRUE(config.IsValid());
  constexpr int kReaders = 3;
  constexpr int kChanges = 10;
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // Reports that this reader runs. The changes begin only when all three have done so,
      // otherwise the ten changes could be over before a reader looked.
      ++ready;
      while (!stop.load()) {
        // The checks below work on the result of this one call. Two separate calls could fall on
        // either side of a change and differ without any error.
        const auto engines = config.GetMatchingEngines();
        ASSERT_EQ(engines.size(), 2u);
        const uint64_t sender = engines[0].sender_id;
        EXPECT_TRUE(sender == 4242 || sender == 1111 || sender == 2222) << sender;
        // The first engine's sender may be any of the three values used, but the second must carry
        // the same one. A mixed pair would mean a sender id change was seen halfway.
        EXPECT_EQ(engines[1].sender_id, sender);
        // Either name is right, depending on when the lookup came. Finding neither would mean that
        // the old entry was gone before the new one was there.
        const bool ld4_or_ld5 = std::any_of(engines.begin(), engines.end(), [](const auto& engine) {
          return engine.name == "LD4" || engine.name == "LD5";
        });
        const bool ny4 = std::any_of(engines.begin(), engines.end(), [](const auto& e) { return e.name == "NY4"; });
        EXPECT_TRUE(ld4_or_ld5 && ny4);
        ++reads;
      }
    });
  }
  while (ready.load() < kReaders) std::this_thread::yield();
  for (int i = 0; i < kChanges; ++i) {
    // Alternates between 1111 for even and 2222 for odd rounds, so each round really changes the
    // value. The last round is 9, hence the 2222 expected at the end.
    ASSERT_TRUE(config.SetSenderId(i % 2 ? 2222 : 1111));
    const auto engines = config.GetMatchingEngines();
    // Picks the engine that is not NY4 by its name, since the order of the engines is not fixed.
    // The copy is fetched after the sender id change and so already carries the new sender.
    MatchingEngineConfig renamed = engines[0].name == "NY4" ? engines[1] : engines[0];
    const std::string old_name = renamed.name;
    renamed.name = old_name == "LD4" ? "LD5" : "LD4";
    ASSERT_TRUE(config.AddOrUpdateMatchingEngine(old_name, renamed));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  // Guards against an empty success: with no finished round, the checks inside the readers would
  // have proved nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(config.GetSenderId(), 2222u);
}

}  // namespace
}  // namespace oxel::metatrader
