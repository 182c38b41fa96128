/*
 * Checks the I/O thread pool from outside, by the contexts it hands out and by the number of
 * threads the process has, and then the socket helpers on raw descriptors. Thread counts are
 * compared with a baseline taken before the pool exists, so threads that were already running do
 * not matter. Log lines are captured where a failure shows itself, or must not show itself, only
 * there.
 */
#include "oxel/transport/tcp_thread_pool.h"

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "oxel/support/capturing_logger.h"
#include "oxel/transport/tcp_helpers.h"
#include "tcp_test_support.h"

namespace oxel::tcp {
namespace {

using oxel::testing::ScopedLogCapture;
using namespace test_support;

TEST(TcpThreadPool, CountZeroRunsOneThreadMoreThanTheHardwareHas) {
  const size_t threads_before = BaselineThreadCount();
  std::shared_ptr<ITcpThreadPool> pool = CreateTcpThreadPool(0);
  // On a machine with 8 hardware threads, a count of 0 gives 9 pool threads. The next check
  // compares that with the threads the process really gained.
  EXPECT_EQ(pool->GetThreadCount(), std::thread::hardware_concurrency() + 1);
  EXPECT_EQ(ThreadCount(), threads_before + std::thread::hardware_concurrency() + 1);
}

TEST(TcpThreadPool, HandsOutItsContextsInTurn) {
  std::shared_ptr<ITcpThreadPool> pool = CreateTcpThreadPool(2);
  std::vector<boost::asio::io_context*> contexts;
  // Five calls on two contexts must give first, second, first, second, first, so the turn wraps
  // around more than once.
  for (int i = 0; i < 5; ++i) contexts.push_back(pool->GetIoContext());
  ASSERT_NE(contexts[0], nullptr);
  ASSERT_NE(contexts[1], nullptr);
  EXPECT_NE(contexts[0], contexts[1]);
  EXPECT_EQ(contexts[2], contexts[0]);
  EXPECT_EQ(contexts[3], contexts[1]);
  EXPECT_EQ(contexts[4], contexts[0]);
}

TEST(TcpThreadPool, StopTwiceThenDestructionEndsTheThreadsOnce) {
  const size_t threads_before = BaselineThreadCount();
  std::shared_ptr<ITcpThreadPool> pool = CreateTcpThreadPool(3);
  EXPECT_EQ(ThreadCount(), threads_before + 3);
  pool->Stop();
  pool->Stop();
  // The count is polled because a thread that is ending can stay listed under /proc/self/task for
  // a moment.
  ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == threads_before; }));
  pool.reset();
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST(TcpThreadPool, AHandlerThatThrowsIsLoggedAndTheThreadRunsOn) {
  ScopedLogCapture capture;
  std::shared_ptr<ITcpThreadPool> pool = CreateTcpThreadPool(1);
  boost::asio::io_context* context = pool->GetIoContext();
  // Asio lets an exception from a handler leave run(), so the pool has to catch it and go back to
  // running the context. The pool has one thread, so the second handler can run only if that
  // thread survived the first.
  boost::asio::post(*context, [] { throw std::runtime_error("handler failure"); });
  std::promise<void> ran;
  boost::asio::post(*context, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_TRUE(capture->Contains("handler failure"));
}

TEST(TcpHelpers, KeepAliveOnWithoutATimeOrIntervalIsRefusedAndLeavesTheSocketUnchanged) {
  ScopedLogCapture capture;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Helpers::SetKeepAlive(fd, true, 0, 3));
  EXPECT_TRUE(capture->Contains(
      "checks failed ['keep_alive && (!keep_alive_time_seconds || !keep_alive_interval_seconds)']"));
  // Starting from -1 shows that the 0 checked below was written by getsockopt and is not left over
  // from the initial value.
  int value = -1;
  socklen_t length = sizeof(value);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_EQ(value, 0);

  EXPECT_TRUE(Helpers::SetKeepAlive(fd, true, 15, 3));
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length), 0);
  EXPECT_EQ(value, 15);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &length), 0);
  EXPECT_EQ(value, 3);
  close(fd);
}

TEST(TcpHelpers, FailuresOnADescriptorThatIsNoSocketAreNotLogged) {
  ScopedLogCapture capture;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe end is an open descriptor but no socket, a failure that returns false without a log
  // line. The call on -1 below fails as a bad descriptor instead, and that one is logged.
  EXPECT_FALSE(Helpers::SetOption(pipe_fds[0], SO_SNDBUF, 4096));
  EXPECT_FALSE(capture->Contains("setsockopt() failed"));
  EXPECT_FALSE(Helpers::SetOption(-1, SO_SNDBUF, 4096));
  EXPECT_TRUE(capture->Contains("setsockopt() failed with error 10009 [socket <"));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(TcpHelpers, ErrorsKeepTheirPortableNumbers) {
  struct Case {
    int error_number;
    int value;
    bool ordinary;
  };
  // Values are the portable number expected for each errno, and whether it counts as an ordinary
  // end. EACCES has no number of its own here: it passes through unchanged and is not ordinary.
  const Case cases[] = {
      {ECONNRESET, 10054, true}, {ECONNREFUSED, 10061, true}, {ETIMEDOUT, 10060, true},
      {EPIPE, 109, true},        {ECANCELED, 995, true},      {ENOTCONN, 10057, true},
      {EACCES, EACCES, false},
  };
  for (const auto& c : cases) {
    const boost::system::error_code error(c.error_number, boost::system::system_category());
    EXPECT_EQ(ToErrorValue(error), c.value) << c.error_number;
    EXPECT_EQ(IsOrdinaryEnd(error), c.ordinary) << c.error_number;
  }
  // Asio's end of stream belongs to a category of its own and is no errno, so it cannot go through
  // the table above.
  EXPECT_EQ(ToErrorValue(boost::asio::error::eof), error_value::kEndOfStream);
  EXPECT_TRUE(IsOrdinaryEnd(boost::asio::error::eof));
}

}  // namespace
}  // namespace oxel::tcp
