// The gateway sizes its workers to the processors it may run on, so a gateway confined to a few of the
// machine's CPUs does not start a worker for each CPU online.

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "oxel/core/system_info.h"

namespace oxel::core {
namespace {

TEST(PlatformSystemInfo, CountsTheProcessorsTheProcessMayRunOn) {
  uint32_t counted = 0;
  // The affinity is the calling thread's: a thread of its own keeps the test runner's untouched.
  std::thread confined([&counted] {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(set), &set), 0);
    counted = PlatformSystemInfo().GetNumberOfProcessors();
  });
  confined.join();
  EXPECT_EQ(counted, 1u);
  EXPECT_GE(PlatformSystemInfo().GetNumberOfProcessors(), 1u);
}

}  // namespace
}  // namespace oxel::core
