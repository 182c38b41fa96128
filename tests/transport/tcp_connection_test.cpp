/*
 * Takes single TCP connections through their life: built, connected, closed for good, and refusing
 * calls or bytes they cannot take. Connections are made straight on a pool's I/O context, with a
 * loopback server as peer where a real link is needed. Their callbacks only raise atomic counters,
 * because they can run on the pool's thread while the test thread polls those counters with a time
 * limit.
 */
#include "oxel/transport/tcp_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "oxel/peers/tcp_loopback_server.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "tcp_test_support.h"

namespace oxel::tcp {
namespace {

using oxel::testing::ScopedLogCapture;
using peers::TcpLoopbackServer;
using namespace test_support;

// The settings carry this object's address as context, so it must not move and must outlive the
// callbacks of a connection made from them. The lambdas capture nothing and find their counters
// again through GetContext().
struct ConnectionEvents {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> connect_errors{0};

  TcpConnectionSettings Settings() {
    TcpConnectionSettings settings;
    settings.context = this;
    settings.write_queue_limit = 1024 * 1024;
    settings.on_opened = [](ITcpConnection* c) { ++static_cast<ConnectionEvents*>(c->GetContext())->opened; };
    settings.on_closed = [](ITcpConnection* c) { ++static_cast<ConnectionEvents*>(c->GetContext())->closed; };
    settings.on_connect_error = [](ITcpConnection* c) {
      ++static_cast<ConnectionEvents*>(c->GetContext())->connect_errors;
    };
    return settings;
  }
};

class TcpConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<ITcpThreadPool> pool_ = CreateTcpThreadPool(1);
  ConnectionEvents events_;
};

TEST_F(TcpConnectionTest, CloseOfAConnectionThatNeverConnectedRaisesNothing) {
  std::shared_ptr<ITcpClientConnection> connection = CreateTcpConnection(*pool_->GetIoContext(), events_.Settings());
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->IsClosed()) << "a connection that was only built has nothing running";
  connection->Close();
  connection->Close();
  ASSERT_TRUE(WaitUntil([&] { return connection->IsClosed(); }));
  // No counter ever goes down, so a sum of zero proves that none of the three callbacks ran.
  EXPECT_EQ(events_.opened + events_.closed + events_.connect_errors, 0);
  EXPECT_EQ(connection->GetRemoteEndpoint(), "");
}

TEST_F(TcpConnectionTest, AClosedConnectionIsNotUsedAgain) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho);
  std::shared_ptr<ITcpClientConnection> connection = CreateTcpConnection(*pool_->GetIoContext(), events_.Settings());
  ASSERT_TRUE(connection->Connect("127.0.0.1", server.PortText()));
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));
  // The client can see its connect succeed before the server has taken the link from its listen
  // queue. Without this wait the later check for exactly one accepted link could read 0.
  ASSERT_TRUE(server.WaitForAccepted(1, kGenerousWait));
  EXPECT_FALSE(connection->IsClosed());

  connection->Close();
  connection->Close();
  ASSERT_TRUE(WaitUntil([&] { return connection->IsClosed(); }));
  EXPECT_EQ(events_.closed, 1);

  // Accepted, and nothing happens.
  EXPECT_TRUE(connection->Connect("127.0.0.1", server.PortText()));
  EXPECT_TRUE(connection->IsClosed());
  EXPECT_EQ(connection->Write("x", 1), kWriteFailed);
  EXPECT_EQ(server.AcceptedCount(), 1u);
  EXPECT_EQ(events_.opened, 1);
}

TEST_F(TcpConnectionTest, RefusesAConnectWithoutHostOrPortAndAnEmptyWrite) {
  ScopedLogCapture capture;
  std::shared_ptr<ITcpClientConnection> connection = CreateTcpConnection(*pool_->GetIoContext(), events_.Settings());
  EXPECT_FALSE(connection->Connect("", "80"));
  EXPECT_FALSE(connection->Connect("127.0.0.1", ""));
  EXPECT_TRUE(capture->Contains("checks failed ['host.empty() || port.empty()']"));
  EXPECT_EQ(connection->Write(nullptr, 1), kWriteFailed);
  EXPECT_EQ(connection->Write("x", 0), kWriteFailed);
  EXPECT_TRUE(capture->Contains("checks failed ['!data || !data_length']"));
}

TEST_F(TcpConnectionTest, FixedWriteBufferRefusesWhatExceedsItsFreeRoom) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kNoRead);
  TcpConnectionSettings settings = events_.Settings();
  // With 64 bytes of room one chunk fills the buffer exactly, so the next one fits only after the
  // first has drained into the socket.
  settings.write_buffer_size = 64;
  std::shared_ptr<ITcpClientConnection> connection = CreateTcpConnection(*pool_->GetIoContext(), settings);
  ASSERT_TRUE(connection->Connect("127.0.0.1", server.PortText()));
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));
  // Fill the peer's and our socket buffers so that bytes stay in the write buffer.
  const std::string chunk(64, 'f');
  while (connection->Write(chunk.data(), chunk.size()) == kWriteQueued) {
  }
  // 100 bytes exceed the whole 64-byte buffer, so the answer stays the same even if the buffer
  // drains after the loop. A refused write leaves the link open, hence no close is counted.
  EXPECT_EQ(connection->Write(chunk.data(), 100), kWriteNoRoom);
  EXPECT_EQ(events_.closed, 0);
}

}  // namespace
}  // namespace oxel::tcp
