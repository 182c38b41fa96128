/*
 * Renames the test process, forks, and lets the child look up its parent's name.
 */
#include "oxel/platform/process_table.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace oxel::platform {
namespace {

TEST(ProcessTable, NamesTheParentProcess) {
  // The child's parent is this process, renamed for the test.
  char old_name[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, old_name), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "oxel-parent"), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string name;
    // The child answers through its exit code, because a failed gtest check in the forked copy
    // would not reach the parent's results.
    const bool named = CreateProcessTable()->GetParentProcessName(&name) == 0 && name == "oxel-parent";
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  ::prctl(PR_SET_NAME, old_name);
  // Checked after the old name is restored, so a failure here does not leave the process renamed.
  ASSERT_EQ(waited, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace oxel::platform
