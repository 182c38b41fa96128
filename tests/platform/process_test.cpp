/*
 * Compares the reported process and thread ids with the kernel's, on the main thread, on a second
 * thread and in a forked child.
 */
#include "oxel/platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace oxel::platform {
namespace {

TEST(ProcessIds, MatchTheKernelsIdsAlsoInAForkedChild) {
  EXPECT_EQ(CurrentProcessId(), ::getpid());
  EXPECT_EQ(CurrentThreadId(), ::gettid());
  int32_t other = 0;
  std::thread([&other] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, CurrentThreadId());

  // The ids were already read above, so a value remembered from before the fork would be wrong in
  // the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool renewed = CurrentProcessId() == ::getpid() && CurrentThreadId() == ::gettid();
    ::_exit(renewed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace oxel::platform
