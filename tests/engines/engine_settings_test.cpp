/*
 * Checks how the set of engine names allowed to run plain sessions is worked out from the command
 * line and the environment. The tests hand GetPlainSessionEngines both the arguments and a lookup
 * function, so the real environment of the process plays no part. The names come back as a set and
 * are also written to one log line.
 */
#include "oxel/engines/engine_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

TEST(PlainSessionEngines, ComeFromTheOptionOrElseTheVariable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* variable;  // null: not set
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"nothing set", {}, nullptr, {}},
      {"variable", {}, "lp1, lp2", {"lp1", "lp2"}},
      {"option wins", {"--engine-plain-sessions=lp3"}, "lp1", {"lp3"}},
      {"option with its value apart", {"--engine-plain-sessions", "lp4,,lp5 "}, nullptr, {"lp4", "lp5"}},
      {"last option wins", {"--engine-plain-sessions=a", "--engine-plain-sessions=b"}, nullptr, {"b"}},
      {"empty option clears the variable", {"--engine-plain-sessions="}, "lp1", {}},
      {"other options ignored", {"/name:gw", "--engine-server-key=x"}, nullptr, {}},
  };
  for (const Case& c : cases) {
    const auto environment = [&c](const char* name) -> const char* {
      // Answers for this one variable; a lookup under another name gets null, and the "variable"
      // case would then come out empty.
      return std::string(name) == kEnginePlainSessionsVariable ? c.variable : nullptr;
    };
    EXPECT_EQ(GetPlainSessionEngines(c.args, environment), c.expected) << c.name;
  }
}

TEST(PlainSessionEngines, AreNamedInAWarningLine) {
  testing::ScopedLogCapture capture;
  GetPlainSessionEngines({"--engine-plain-sessions=lp1,lp2"}, [](const char*) -> const char* { return nullptr; });
  EXPECT_TRUE(capture->Contains("matching engines allowed an unencrypted session: lp1, lp2"));
}

}  // namespace
}  // namespace oxel::metatrader
