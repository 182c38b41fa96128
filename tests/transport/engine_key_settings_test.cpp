#include "oxel/transport/engine_key_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::transport {
namespace {

constexpr char kPemA[] = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
constexpr char kPemB[] = "-----BEGIN PUBLIC KEY-----\nBBBB\n-----END PUBLIC KEY-----\n";

EnvironmentLookup Environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> const char* {
    const auto found = values.find(name);
    return found == values.end() ? nullptr : found->second.c_str();
  };
}

TEST(TrustedServerKeySetting, TheOptionWinsOverTheVariableWhichWinsOverTheBuild) {
  const auto env = Environment({{kEngineServerKeyVariable, kPemB}});
  EXPECT_EQ(GetTrustedServerKey({"/name:gw", std::string("--engine-server-key=") + kPemA}, env), kPemA);
  EXPECT_EQ(GetTrustedServerKey({"--engine-server-key", kPemA}, env), kPemA);
  EXPECT_EQ(GetTrustedServerKey({"/name:gw"}, env), kPemB);
  const auto fallback = GetTrustedServerKey({}, Environment({}));
  if (BuiltInServerKey().empty()) {
    EXPECT_FALSE(fallback);
  } else {
    EXPECT_EQ(fallback, std::string(BuiltInServerKey()));
  }
}

TEST(TrustedServerKeySetting, AValueThatIsNotPemTextNamesAFileHoldingTheKey) {
  oxel::testing::TempDir folder;
  const std::string path = folder.File("engine.pem");
  std::ofstream(path) << kPemA;
  EXPECT_EQ(GetTrustedServerKey({}, Environment({{kEngineServerKeyVariable, path}})), kPemA);
  EXPECT_EQ(GetTrustedServerKey({"--engine-server-key=" + path}, Environment({})), kPemA);
}

TEST(TrustedServerKeySetting, RefusesWhatCannotBeAKeyWithALineThatNamesTheSetting) {
  oxel::testing::TempDir folder;
  const std::string large = folder.File("large.pem");
  std::ofstream(large) << std::string(kMaxServerKeyFileSize + 1, 'x');
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* line;
  };
  const Case cases[] = {
      {{}, {}, "no trusted engine server key: set OXEL_ENGINE_SERVER_KEY or the option --engine-server-key"},
      {{"--engine-server-key"}, {}, "the option --engine-server-key needs a value"},
      {{"--engine-server-key="}, {}, "given by --engine-server-key is empty"},
      {{}, {{kEngineServerKeyVariable, folder.File("missing.pem")}}, "given by OXEL_ENGINE_SERVER_KEY"},
      {{}, {{kEngineServerKeyVariable, large}}, "is larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    if (c.args.empty() && c.env.empty() && !BuiltInServerKey().empty()) continue;
    oxel::testing::ScopedLogCapture capture;
    EXPECT_FALSE(GetTrustedServerKey(c.args, Environment(c.env))) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
  }
}

TEST(SettingValue, TheLastOptionWinsOverTheVariableAndAnOptionWithoutValueGivesWayToIt) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"--colour=red"}, {{"OXEL_COLOUR", "blue"}}, "red"},
      {{"--colour", "red"}, {{"OXEL_COLOUR", "blue"}}, "red"},
      {{"--colour=red", "--colour", "green"}, {}, "green"},
      {{"--colour="}, {{"OXEL_COLOUR", "blue"}}, ""},
      {{"--colours=red"}, {{"OXEL_COLOUR", "blue"}}, "blue"},
      {{"--colour"}, {{"OXEL_COLOUR", "blue"}}, "blue"},
      {{"--colour"}, {}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetSettingValue(c.args, "--colour", "OXEL_COLOUR", Environment(c.env)), c.expected)
        << (c.args.empty() ? std::string("(no args)") : c.args.front());
  }
}

}  // namespace
}  // namespace oxel::transport
