/*
 * Checks how settings are looked up in command-line arguments and environment variables, and how
 * the engine's public key is obtained through that lookup. An option is tried first, then its
 * variable, and for the key a built-in value last. Key values are either PEM text or the path of a
 * file that holds it. The environment is passed in as a function, so the tests supply their own
 * variables and leave those of the process alone. Several tests also check that log lines don't
 * show key text or secrets.
 */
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

// The map moves into the returned function and lives as long as it does. The pointers handed out
// point into that map, so they must not outlive the function object. A name that isn't in the map
// gives null, as getenv does.
EnvironmentLookup Environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> const char* {
    const auto found = values.find(name);
    return found == values.end() ? nullptr : found->second.c_str();
  };
}

TEST(TrustedServerKeySetting, TheOptionWinsOverTheVariableWhichWinsOverTheBuild) {
  // The variable holds key B throughout, so getting key A back proves that the option won, in both
  // its "=value" and its two-argument form.
  const auto env = Environment({{kEngineServerKeyVariable, kPemB}});
  EXPECT_EQ(GetTrustedServerKey({"/name:gw", std::string("--engine-server-key=") + kPemA}, env), kPemA);
  EXPECT_EQ(GetTrustedServerKey({"--engine-server-key", kPemA}, env), kPemA);
  EXPECT_EQ(GetTrustedServerKey({"/name:gw"}, env), kPemB);
  // The outcome without option or variable depends on whether this build carries a key, so both
  // cases are accepted here.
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
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // lookup opens the file.
  std::ofstream(path) << kPemA;
  EXPECT_EQ(GetTrustedServerKey({}, Environment({{kEngineServerKeyVariable, path}})), kPemA);
  EXPECT_EQ(GetTrustedServerKey({"--engine-server-key=" + path}, Environment({})), kPemA);
}

TEST(TrustedServerKeySetting, RefusesWhatCannotBeAKeyWithALineThatNamesTheSetting) {
  oxel::testing::TempDir folder;
  const std::string large = folder.File("large.pem");
  // One byte over the limit, 16385 bytes, is the smallest file that must be refused.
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
    // The row with no arguments and no variables expects a failure, which can't happen in a build
    // that has a key of its own to fall back on.
    if (c.args.empty() && c.env.empty() && !BuiltInServerKey().empty()) continue;
    oxel::testing::ScopedLogCapture capture;
    EXPECT_FALSE(GetTrustedServerKey(c.args, Environment(c.env))) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
  }
}

// Key text is never taken for a file, whose failed open would print it: also with something before its
// first line, as a paste leaves. An option without its value takes no option after it (which may hold
// a secret), and no line names what follows it.
TEST(TrustedServerKeySetting, NoLinePrintsKeyTextOrTheOptionAfterAForgottenValue) {
  // The text begins with a newline and two spaces, so a test for the PEM header at position 0
  // would miss it. The value comes back unchanged, with its leading blanks.
  const std::string pasted = std::string("\n  ") + kPemA;
  {
    oxel::testing::ScopedLogCapture capture;
    EXPECT_EQ(GetTrustedServerKey({}, Environment({{kEngineServerKeyVariable, pasted}})), pasted);
    EXPECT_EQ(GetTrustedServerKey({"--engine-server-key", pasted}, Environment({})), pasted);
    EXPECT_FALSE(capture->Contains("AAAA"));
  }
  oxel::testing::ScopedLogCapture capture;
  // A forgotten key value is an error here even though the variable holds a usable key. That is
  // stricter than GetSettingValue, which falls back to the variable in the same situation.
  EXPECT_FALSE(GetTrustedServerKey({"/name:gw", "--engine-server-key", "--config-key-phrase=S3cret"},
                                   Environment({{kEngineServerKeyVariable, kPemB}})));
  EXPECT_TRUE(capture->Contains("the option --engine-server-key needs a value"));
  EXPECT_FALSE(capture->Contains("S3cret"));
}

// "--name", "--name=...", MT5's "/name:value" and the switches that take no value (MT5's and the
// frame's, in any case) are option arguments, never values; other text that begins with dashes (PEM
// text) or a slash (a path) is a value.
TEST(OptionArgument, OptionsAndMt5ArgumentsAreNoValuesButOtherDashedTextIs) {
  struct Case {
    const char* argument;
    bool option;
  };
  // The near misses mark the edges of the rule. A name after "--" must start with a letter
  // ("--1st" is a value) and hold no blank. "/name:" needs a name without a slash, so "/etc/a:b"
  // and "/:x" are values. A bare switch must match as a whole, so "/standalone.pem" is a path.
  const Case cases[] = {
      {"--config-key-phrase", true},  {"--config-key-phrase=S3cret", true}, {"--no-such-setting", true},
      {"--display_name", true},       {"--x=", true},                       {"--Help2", true},
      {"/name:gw1", true},            {"/scenario:/tmp/s.json", true},      {"/address:", true},
      {"-----BEGIN PUBLIC KEY-----", false}, {"--", false},                 {"--=x", false},
      {"--1st", false},               {"--two words", false},               {"-h", false},
      {"/etc/engine.pem", false},     {"/etc/a:b", false},                  {"/:x", false},
      {"/standalone", true},          {"/TimeCorrect", true},               {"/install", true},
      {"/?", true},                   {"/standalone.pem", false},           {"/help/x", false},
      {"S3cret", false},              {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOptionArgument(c.argument), c.option) << c.argument;
}

// The option after an option whose value was forgotten is read as an option, never as that value;
// the forgotten one gives way to its variable.
TEST(SettingValue, AnOptionWithoutItsValueTakesNoOptionAfterIt) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"--colour", "--config-key-phrase=S3cret"}, std::nullopt},
      {{"--colour", "--shade", "dark"}, std::nullopt},
      {{"--colour", "/name:gw1"}, std::nullopt},
      {{"--colour", kPemA}, kPemA},
      {{"--colour", "/etc/colour"}, "/etc/colour"},
  };
  for (const Case& c : cases) {
    bool missing = false;
    EXPECT_EQ(FindOptionValue(c.args, "--colour", &missing), c.value) << c.args[1];
    // The flag separates "option given without a value" from "option absent", which the empty
    // result alone can't tell apart. Reading args[1] is fine because each row has at least two
    // arguments.
    EXPECT_EQ(missing, !c.value) << c.args[1];
    EXPECT_EQ(GetSettingValue(c.args, "--colour", "OXEL_COLOUR", Environment({{"OXEL_COLOUR", "blue"}})),
              c.value.value_or("blue"))
        << c.args[1];
  }
}

TEST(SettingValue, TheLastOptionWinsOverTheVariableAndAnOptionWithoutValueGivesWayToIt) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  // "--colour=" is a value, the empty string, and so beats the variable, while a bare "--colour"
  // has none and gives way. "--colours=red" must not match "--colour" by its common beginning.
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
