/*
 * Checks the gateway configuration as a whole JSON document, once for what it accepts and once for
 * what it refuses. The first test takes a complete document through load, save and reload, and
 * compares the order of the keys and the resulting model. The second runs a table of broken
 * documents, each paired with a piece of the log line that must explain the refusal, and makes
 * sure that loading leaves the file untouched. Both go through OpenConfiguration on a path in a
 * temporary directory, so the text has to be written before the configuration is opened.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "configuration_test_support.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::metatrader {
namespace {

using test_support::OpenConfiguration;
using testing::ReadFile;
using testing::WriteFile;

// Lists the member names of the outermost object in the order in which they stand in the text,
// because RapidJSON keeps members in document order. That makes the result fit for checking the
// order of writing and not just the presence of keys. Names inside nested objects are not visited.
std::vector<std::string> TopLevelKeys(const std::string& json) {
  rapidjson::Document document;
  document.Parse(json.c_str());
  // A failed EXPECT records the error and lets the function run on, so the code below still has to
  // cope with a document that did not parse.
  EXPECT_FALSE(document.HasParseError());
  std::vector<std::string> keys;
  // RapidJSON asserts when members are asked of a value that is not an object. An array or a
  // failed parse therefore gives an empty list here, and the caller's comparison fails instead of
  // the process.
  if (!document.IsObject()) return keys;
  for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
    keys.emplace_back(member->name.GetString());
  }
  return keys;
}

// The whole document: the fixture with an STP endpoint besides (its passwords are salted afresh on
// every save, so the byte-for-byte round trip of the fixture leaves it out). It loads, saves every key
// in the order of writing, drops the key nobody reads, and loads again to the same document.
TEST(ConfigurationDocument, TheWholeDocumentSavesInKeyOrderAndLoadsBackTheSame) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  // Works on a copy in memory, so the fixture on disk, which other tests load too, stays as it is.
  std::string fixture = testing::ReadFile(test_support::kFixture);
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // test for the opening brace and its line break. The insertion below counts on those two
  // characters.
  ASSERT_EQ(fixture.rfind("{\n", 0), 0u);
  // Position 2 is just behind the brace and the line break, which makes Stp the first key. The
  // inserted text ends in a comma because the fixture's own first key follows it.
  fixture.insert(2, R"(  "Stp": [{"TargetId": 77, "RemoteHost": "10.1.2.3", "RemotePort": 7001, "Token": "stp-secret"}],)"
                    "\n");
  testing::WriteFile(path, fixture);

  // Declared outside the block because it has to outlive the first configuration, which is
  // destroyed at the closing brace. From there on the file is the one link between the two models.
  std::string saved;
  {
    auto config = OpenConfiguration(path);
    ASSERT_TRUE(config->IsValid());
    // Setting the verbosity to the value it already has changes nothing in the model but still
    // writes the file, which makes it a plain way to ask for a save.
    ASSERT_TRUE(config->SetVerbosity(config->GetVerbosity()));
    saved = config->GetJsonConfiguration();
  }
  // The whole list is compared, so a key that is missing, left over or out of place fails alike.
  // The unread key of the fixture is caught in this way: it must not appear.
  EXPECT_EQ(TopLevelKeys(testing::ReadFile(path)),
            (std::vector<std::string>{"Stp", "SenderId", "ThrottlingInterval", "Token", "GatewayHostname",
                                      "GatewayPort", "GatewayIpVersion", "Verbosity", "MatchingEngines", "Symbols",
                                      "Parameters", "HedgingMultipliers", "ExternalCommandManagerCredentials",
                                      "FloatingLeverageRules", "FloatingLeverageSymbolGroups"}));

  auto reloaded = OpenConfiguration(path);
  ASSERT_TRUE(reloaded->IsValid());
  // The models are compared through their JSON text and not through the bytes of the file, since
  // the salted passwords in the file differ from one save to the next.
  EXPECT_EQ(reloaded->GetJsonConfiguration(), saved);
  uint64_t last_target_id = 0;
  const std::vector<ecn::StpEndpoint> endpoints = reloaded->GetStpEndpoints(last_target_id);
  // Stops the test if the count is wrong, as the lines below index the first element.
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].target_id, 77u);
  // The Token of the Stp entry arrives as the endpoint's password, and it reads the same as before
  // although the file held it in salted form.
  EXPECT_EQ(endpoints[0].password, "stp-secret");
}

// An engine object with target id 11, stream id 1 and one symbol pattern, and the fields a case gives.
std::string Engine(const std::string& fields) {
  // The fixed part ends in a comma and the closing brace is added here, so the argument must hold
  // at least one field and no brace of its own. A case breaks the engine by leaving a field out or
  // giving it a bad value.
  return R"({"TargetId": 11, "StreamId": 1, "Symbols": ["+A"], )" + fields + "}";
}
// The counterpart of Engine(): a complete set of the remaining fields, for cases that spoil
// TargetId, StreamId or Symbols instead. The cases wrap it in std::string because two character
// pointers cannot be joined with a plus sign.
const char* kEngineFields = R"("Name": "LD4", "RemoteHost": "h", "RemotePort": 1, "Password": "p", "Priority": 1)";

// Each broken document is refused with its line, the model is invalid and the file stays as it was.
// (The sibling table in configuration_test.cpp holds the value checks of the identity, engine,
// parameter and hedging sections; this one the structure and the missing keys.)
TEST(ConfigurationDocument, EveryStructuralErrorIsRefusedWithItsLine) {
  // Each pair is a document and a text its log must contain. Positions in the messages count from
  // 0, so 'MatchingEngines.0.Symbols.0.' is the first pattern of the first engine, and the path
  // ends in a dot because an array element has no key. An engine is named as #11 once its TargetId
  // has been read. Priority 4294967297 is 2^32 + 1: cut to 32 bits it would pass as 1, so it must
  // be refused. The hedging intervals 1 to 2 and 2 to 3 share the volume 2 and count as
  // overlapping. Type names are case sensitive, hence 'Int' is unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ThrottlingInterval": "fast"})", "ThrottlingInterval"},
      {R"({"Token": 5})", "Invalid configuration: cannot load token at 'Token'"},
      {R"({"GatewayHostname": "h", "GatewayPort": "x"})", "Invalid configuration: cannot load gateway port at 'GatewayPort'"},
      {R"({"GatewayHostname": "h", "GatewayPort": 1, "GatewayIpVersion": 4})",
       "Invalid configuration: cannot load gateway IP version at 'GatewayIpVersion'"},
      {R"({"Symbols": {}})", "Invalid configuration: cannot get the number of symbols"},
      {R"({"Symbols": [{"Parameters": []}]})", "Invalid configuration: cannot get symbol name"},
      {R"({"Symbols": [{"Name": "", "Parameters": []}]})", "Invalid configuration: empty symbol name"},
      {R"({"Symbols": [{"Name": "S"}]})", "Invalid configuration: cannot get the number of parameters for symbol 'S'"},
      {R"({"Symbols": [{"Name": "S", "Parameters": [{"Type": "int", "Value": 1}]}]})",
       "Invalid configuration: cannot get parameter name for symbol 'S'"},
      {R"({"Symbols": [{"Name": "S", "Parameters": [{"Name": "a", "Value": 1}]}]})",
       "Invalid configuration: cannot get parameter 'a' type for symbol 'S'"},
      {R"({"Symbols": [{"Name": "S", "Parameters": [{"Name": "a", "Type": "Int", "Value": 1}]}]})",
       "Invalid configuration: unknown type 'Int' for parameter 'a' for symbol 'S'"},
      {R"({"Symbols": [{"Name": "S", "Parameters": [{"Name": "a", "Type": "bool", "Value": 1}]}]})",
       "Invalid configuration: invalid value for parameter 'a' for symbol 'S'"},
      {R"({"Symbols": [{"Name": "S", "Parameters": [{"Name": "a", "Type": "bool"}]}]})",
       "cannot load parameter for symbol 'S'"},
      {R"({"Parameters": {}})", "Invalid configuration: cannot get the number of parameters"},
      {R"({"Parameters": [{"Type": "int", "Value": 1}]})", "Invalid configuration: cannot get parameter name for symbol ''"},
      {R"({"Parameters": [{"Name": "a", "Value": 1}]})", "Invalid configuration: cannot get parameter 'a' type"},
      {R"({"Parameters": [{"Name": "a", "Type": "string", "Value": 1}]})", "LoadParameter() failed"},
      {R"({"Parameters": [{"Name": "VirtualLiquidityPoolsToGroupsMapping", "Type": "string", "Value": "5:"}]})",
       "ParseVirtualLiquidityPoolToGroupsMappings() failed"},
      {R"({"Parameters": [{"Name": "VirtualLiquidityPoolsToAccountsMapping", "Type": "string", "Value": "x:1"}]})",
       "ParseVirtualLiquidityPoolToAccountsMappings() failed"},
      {R"({"MatchingEngines": {}})",
       "Invalid configuration: cannot get the number of matching engines in the 'MatchingEngines' section"},
      {R"({"MatchingEngines": [{"StreamId": 1}]})",
       "Invalid configuration: cannot get parameter 'TargetId' for matching engine at 'MatchingEngines.0.TargetId'"},
      {R"({"MatchingEngines": [{"TargetId": 11}]})",
       "Invalid configuration: cannot get parameter 'StreamId' for matching engine at 'MatchingEngines.0.StreamId'"},
      {"{\"MatchingEngines\": [" + Engine(R"("RemoteHost": "h", "RemotePort": 1, "Password": "p", "Priority": 1)") + "]}",
       "Invalid configuration: cannot get parameter 'Name' for matching engine #11 at 'MatchingEngines.0.Name'"},
      {"{\"MatchingEngines\": [" + Engine(R"("Name": "", "RemoteHost": "h", "RemotePort": 1, "Password": "p", "Priority": 1)") +
           "]}",
       "Invalid configuration: empty parameter 'Name' for matching engine #11 at 'MatchingEngines.0.Name'"},
      {"{\"MatchingEngines\": [" + Engine(R"("Name": "LD4", "RemoteHost": "", "RemotePort": 1, "Password": "p", "Priority": 1)") +
           "]}",
       "Invalid configuration: empty parameter 'RemoteHost' for matching engine #11 at 'MatchingEngines.0.RemoteHost'"},
      {"{\"MatchingEngines\": [" + Engine(R"("Name": "LD4", "RemoteHost": "h", "Password": "p", "Priority": 1)") + "]}",
       "Invalid configuration: cannot get parameter 'RemotePort' for matching engine #11 at 'MatchingEngines.0.RemotePort'"},
      {"{\"MatchingEngines\": [" + Engine(R"("Name": "LD4", "RemoteHost": "h", "RemotePort": 1, "Password": "", "Priority": 1)") +
           "]}",
       "Invalid configuration: empty password for matching engine #11"},
      {"{\"MatchingEngines\": [" + Engine(R"("Name": "LD4", "RemoteHost": "h", "RemotePort": 1, "Password": "p")") + "]}",
       "Invalid configuration: cannot get parameter 'Priority' for matching engine #11 at 'MatchingEngines.0.Priority'"},
      {"{\"MatchingEngines\": [" +
           Engine(R"("Name": "LD4", "RemoteHost": "h", "RemotePort": 1, "Password": "p", "Priority": 4294967297)") + "]}",
       "Invalid configuration: cannot get parameter 'Priority' for matching engine #11 at 'MatchingEngines.0.Priority'"},
      {R"({"MatchingEngines": [{"TargetId": 11, "StreamId": 1, )" + std::string(kEngineFields) + "}]}",
       "Invalid configuration: cannot get the number of symbols for matching engine #11 in the "
       "'MatchingEngines.0.Symbols' section"},
      {R"({"MatchingEngines": [{"TargetId": 11, "StreamId": 1, "Symbols": [1], )" + std::string(kEngineFields) + "}]}",
       "Invalid configuration: cannot get symbol pattern for matching engine #11 at 'MatchingEngines.0.Symbols.0.'"},
      {R"({"MatchingEngines": [{"TargetId": 11, "StreamId": 1, "Symbols": [""], )" + std::string(kEngineFields) + "}]}",
       "Invalid configuration: invalid symbol pattern '' for matching engine #11 at 'MatchingEngines.0.Symbols.0.'"},
      {R"({"MatchingEngines": [{"TargetId": 0, "StreamId": 1, "Symbols": ["+A"], )" + std::string(kEngineFields) + "}]}",
       "Invalid configuration for matching engine 'LD4'"},
      {R"({"HedgingMultipliers": {"Colours": {}}})",
       "Invalid configuration: cannot get the number of colours in the 'HedgingMultipliers.Colours' section"},
      {R"({"HedgingMultipliers": {"Colours": [{"Colour": 1}]}})",
       "Invalid configuration: cannot get parameter 'Multiplier' at 'HedgingMultipliers.Colours.0.Multiplier'"},
      {R"({"HedgingMultipliers": {"Configs": {}}})",
       "Invalid configuration: cannot get the number of constraints in the 'HedgingMultipliers.Configs' section"},
      {R"({"HedgingMultipliers": {"Configs": [{"MinVolumeExt": 1, "MaxVolumeExt": 2, "Groups": "+a", "Multiplier": 1}]}})",
       "Invalid configuration: cannot get parameter 'Symbol' at 'HedgingMultipliers.Configs.0.Symbol'"},
      {R"({"HedgingMultipliers": {"Configs": [{"Symbol": "A", "MinVolumeExt": 1, "MaxVolumeExt": 2, "Multiplier": 1}]}})",
       "Invalid configuration: cannot get parameter 'Groups' at 'HedgingMultipliers.Configs.0.Groups'"},
      {R"({"HedgingMultipliers": {"Configs": [{"Symbol": "A", "MinVolumeExt": 1, "MaxVolumeExt": 2, "Groups": "+a",
          "Multiplier": 1}, {"Symbol": "A", "MinVolumeExt": 2, "MaxVolumeExt": 3, "Groups": "+a", "Multiplier": 2}]}})",
       "Invalid configuration: cannot add hedging multiplier 2for symbol A, min volume: 2, max volume: 3"},
      {R"({"HedgingMultipliers": {"Logins": {}}})",
       "Invalid configuration: cannot get the number of hedging multipliers per login"},
      {R"({"HedgingMultipliers": {"Logins": [{"Login": 5, "HedgingMultiplier": 1}, {"Login": 5, "HedgingMultiplier": 2}]}})",
       "Invalid configuration: login 5 already exists"},
      {R"({"ExternalCommandManagerCredentials": {}})",
       "Invalid configuration: cannot get the number of external command manager credentials in the "
       "'ExternalCommandManagerCredentials' section"},
      {R"({"ExternalCommandManagerCredentials": [{"ManagerLogin": 0, "MagicHeader": 2, "Password": "p"}]})",
       "Invalid configuration: cannot get parameter 'ManagerLogin' at 'ExternalCommandManagerCredentials.0.ManagerLogin'"},
      {R"({"ExternalCommandManagerCredentials": [{"ManagerLogin": 1, "Password": "p"}]})",
       "Invalid configuration: cannot get parameter 'MagicHeader' at 'ExternalCommandManagerCredentials.0.MagicHeader'"},
      {R"({"ExternalCommandManagerCredentials": [{"ManagerLogin": 1, "MagicHeader": 2, "Password": ""}]})",
       "Invalid configuration: cannot get parameter 'Password' at 'ExternalCommandManagerCredentials.0.Password'"},
      {R"({"ExternalCommandManagerCredentials": [{"ManagerLogin": 1, "MagicHeader": 2, "Password": "p",
          "SecurityContext": -1}]})",
       "Invalid configuration: cannot get parameter 'SecurityContext' at "
       "'ExternalCommandManagerCredentials.0.SecurityContext'"},
      {R"({"ExternalCommandManagerCredentials": [{"ManagerLogin": 1, "MagicHeader": 2, "Password": "p", "IpAddresses": 1}]})",
       "Invalid configuration: cannot get the number of IP addresses in the "
       "'ExternalCommandManagerCredentials.0.IpAddresses' section"},
      {R"({"ExternalCommandManagerCredentials": [{"ManagerLogin": 1, "MagicHeader": 2, "Password": "p", "IpAddresses": [""]}]})",
       "Invalid configuration: cannot get parameter 'IpAddresses' at 'ExternalCommandManagerCredentials.0.IpAddresses.0.'"},
      {R"({"FloatingLeverageRules": {}})", "Invalid configuration: cannot load floating leverage configuration"},
  };
  // One directory and one file name serve the whole table; each round overwrites the document of
  // the round before.
  testing::TempDir dir;
  for (const auto& [document, line] : cases) {
    const std::string path = dir.File("bad.json");
    testing::WriteFile(path, document);
    // A new capture per round, begun before the load, so a line logged for an earlier document
    // cannot satisfy a later case.
    testing::ScopedLogCapture capture;
    EXPECT_FALSE(OpenConfiguration(path)->IsValid()) << document;
    // Looks for the text anywhere in the log, so a case may give a fragment, as the first one does
    // with the bare key name. The document is printed on failure because the cases have no names.
    EXPECT_TRUE(capture->Contains(line)) << document << "\nwanted: " << line;
    // The configuration was a temporary and is already destroyed here, so the comparison would
    // also notice a write made while it was being torn down.
    EXPECT_EQ(testing::ReadFile(path), document);
  }
}

}  // namespace
}  // namespace oxel::metatrader
