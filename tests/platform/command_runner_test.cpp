/*
 * Runs real programs through the command runner and checks what comes back. Run's return value is
 * 0 or an errno code for a program that could not be started, while the program's own exit status
 * and output land in CommandResult.
 */
#include "oxel/platform/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace oxel::platform {
namespace {

TEST(CommandRunner, PassesEachArgumentUnchangedWithoutAShell) {
  auto runner = CreateCommandRunner();
  CommandResult result;
  // printf repeats its format for each remaining argument, so the brackets show where one ends. A
  // shell would expand or split most of these.
  const std::vector<std::string> argv = {"printf", "[%s]", "a b", "$(id)", "`id`; echo x", "*", "'\"", ""};
  ASSERT_EQ(runner->Run(argv, &result), 0u);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "[a b][$(id)][`id`; echo x][*]['\"][]");
}

TEST(CommandRunner, ReportsTheExitStatusAndCollectsStandardError) {
  auto runner = CreateCommandRunner();
  CommandResult result;
  ASSERT_EQ(runner->Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, &result), 0u);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.output, "out\nerr\n");
}

TEST(CommandRunner, AProgramEndedByASignalReportsTheSignal) {
  CommandResult result;
  ASSERT_EQ(CreateCommandRunner()->Run({"sh", "-c", "kill -TERM $$"}, &result), 0u);
  // The shell convention: SIGTERM is 15, so the status is 143.
  EXPECT_EQ(result.exit_status, 128 + SIGTERM);
}

TEST(CommandRunner, KeepsOnlyTheFirstBytesOfALongOutput) {
  CommandResult result;
  ASSERT_EQ(CreateCommandRunner()->Run({"head", "-c", "1000000", "/dev/zero"}, &result), 0u);
  // Status 0 means head wrote its whole million bytes, so the pipe was drained beyond the part
  // that was kept.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output.size(), kMaxCommandOutput);
}

TEST(CommandRunner, AMissingProgramOrAnEmptyVectorIsAnError) {
  CommandResult result;
  EXPECT_EQ(CreateCommandRunner()->Run({"oxel-no-such-program"}, &result), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(CreateCommandRunner()->Run({}, &result), static_cast<uint32_t>(EINVAL));
}

TEST(CommandRunner, StandardInputIsEmpty) {
  CommandResult result;
  ASSERT_EQ(CreateCommandRunner()->Run({"wc", "-c"}, &result), 0u);
  EXPECT_EQ(result.output, "0\n");
}

}  // namespace
}  // namespace oxel::platform
