/*
 * Runs the TCP client against a loopback server in its different modes and checks what the client
 * reports through its callbacks, return values and log lines. Connecting and closing finish on
 * pool threads, so a test starts an action and then waits for a counter in its events object to
 * move. Reconnection is driven by hand: the tests call OnTimer with times in the future instead of
 * waiting for them. The events object has to outlive the client whose callbacks write to it, which
 * decides the order of declarations throughout.
 */
#include "oxel/transport/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oxel/peers/tcp_loopback_server.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "tcp_test_support.h"

namespace oxel::tcp {
namespace {

using oxel::testing::ScopedLogCapture;
using peers::TcpLoopbackServer;
using namespace test_support;

// A port on 127.0.0.1 that nobody listens on.
std::string ClosedPort() {
  // The address is zeroed, so bind asks for port 0 and the system picks a free one, which
  // getsockname then reads back. The socket never listens and is closed at once, so a connection
  // to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

class TcpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<ITcpThreadPool> pool_ = CreateTcpThreadPool(2);
  // Clients are locals of the test bodies and so are destroyed before this member, to which their
  // callbacks hold a pointer.
  ClientEvents events_;
};

TEST_F(TcpClientTest, InvalidOptionsNameTheirFirstFailedCheck) {
  struct Case {
    const char* expected_line;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(TcpClientOptions&);
  };
  const Case cases[] = {
      {"checks failed ['host.empty()']", [](TcpClientOptions& o) { o.host.clear(); }},
      {"checks failed ['port.empty()']", [](TcpClientOptions& o) { o.port.clear(); }},
      {"checks failed ['ssl != Ssl::kDisabled && ssl != Ssl::kEnabled']",
       [](TcpClientOptions& o) { o.ssl = static_cast<Ssl>(2); }},
      {"checks failed ['!send_buffer_size']", [](TcpClientOptions& o) { o.send_buffer_size = 0; }},
      {"checks failed ['!receive_buffer_size']", [](TcpClientOptions& o) { o.receive_buffer_size = 0; }},
      {"checks failed ['!write_queue_limit']", [](TcpClientOptions& o) { o.write_queue_limit = 0; }},
  };
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    // The options start out valid and each case spoils one field, so the line logged belongs to
    // that field. Port 1 is never contacted, since a client with invalid options gets no
    // connection.
    TcpClientOptions options = ClientEvents::Options("127.0.0.1", "1");
    EXPECT_TRUE(options.IsValid());
    c.spoil(options);
    EXPECT_FALSE(options.IsValid());
    EXPECT_TRUE(capture->Contains(c.expected_line)) << c.expected_line;

    // Invalid options do not stop the constructor. They leave a client without a connection, on
    // which each call has to answer with a failure or an empty value.
    TcpClient client(options, &events_, pool_);
    EXPECT_TRUE(capture->Contains("checks failed ['!options_.IsValid()']"));
    EXPECT_FALSE(client.Connect());
    EXPECT_TRUE(capture->Contains("checks failed ['!connection_']"));
    uint8_t byte = 0;
    EXPECT_EQ(client.Write(&byte, 1), kWriteFailed);
    EXPECT_EQ(client.GetRemoteEndpoint(), "");
    EXPECT_EQ(client.GetUserDataSize(), 0u);
  }
}

TEST(TcpClientOptions, WriteQueueLimitSettingTakesOnlyADecimalNumberOfAtLeast64KiB) {
  struct Case {
    const char* text;
    uint64_t limit;
  };
  // This is 268435456, the number in the expected log line. The lower bound is inclusive: 65536 is
  // taken, and 65535 falls back to this default. So do a sign, a suffix, a leading space and a
  // number too large for 64 bits.
  constexpr uint64_t kDefault = 256ull * 1024 * 1024;
  const Case cases[] = {
      {nullptr, kDefault},  {"", kDefault},           {"65536", 65536},   {"1073741824", 1073741824},
      {"65535", kDefault},  {"-1", kDefault},         {"64k", kDefault},  {" 100000", kDefault},
      {"0", kDefault},      {"99999999999999999999999", kDefault},
  };
  ScopedLogCapture capture;
  for (const auto& c : cases) EXPECT_EQ(ParseWriteQueueLimit(c.text), c.limit) << (c.text ? c.text : "(none)");
  EXPECT_TRUE(capture->Contains("OXEL_TCP_WRITE_QUEUE_LIMIT='64k' is not a number of at least 65536 - using 268435456"));
}

// The option wins over the variable; either is checked as the variable always was, and the result
// becomes the default of every client made afterwards.
TEST(TcpClientOptions, WriteQueueLimitOptionWinsOverTheVariableAndBecomesTheDefault) {
  // The default is shared by the whole process, so it is saved here and put back at the end;
  // otherwise the last case would decide the limit for tests that run later.
  const uint64_t before = DefaultWriteQueueLimit();
  constexpr uint64_t kDefault = 256ull * 1024 * 1024;
  struct Case {
    std::vector<std::string> args;
    const char* variable;
    uint64_t limit;
  };
  // An option that is present but unusable does not hand over to the variable: with '1k' or no
  // value at all, 131072 is ignored and the built-in default applies. Of two options the last one
  // counts, and a longer name that merely begins the same way is not a match.
  const Case cases[] = {
      {{}, nullptr, kDefault},
      {{}, "131072", 131072},
      {{"--tcp-write-queue-limit=65536"}, "131072", 65536},
      {{"--tcp-write-queue-limit", "200000", "/name:x"}, nullptr, 200000},
      {{"--tcp-write-queue-limit=70000", "--tcp-write-queue-limit=80000"}, nullptr, 80000},
      {{"--tcp-write-queue-limit=1k"}, "131072", kDefault},
      {{"--tcp-write-queue-limit"}, "131072", kDefault},
      {{"--tcp-write-queue-limit", "--slack-token-pass-phrase=S3cret"}, "131072", kDefault},
      {{"--tcp-write-queue-limit-x=70000"}, nullptr, kDefault},
  };
  ScopedLogCapture capture;
  for (const Case& c : cases) {
    // The lookup is passed in as a function, so the cases need not change the real environment of
    // the process.
    const auto environment = [&](const char* name) {
      return std::string(name) == "OXEL_TCP_WRITE_QUEUE_LIMIT" ? c.variable : nullptr;
    };
    EXPECT_EQ(ApplyWriteQueueLimitSetting(c.args, environment), c.limit) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(DefaultWriteQueueLimit(), c.limit);
    // Options made from now on pick up the new limit when they are constructed.
    EXPECT_EQ(TcpClientOptions{}.write_queue_limit, c.limit);
  }
  EXPECT_TRUE(capture->Contains("--tcp-write-queue-limit='1k' is not a number of at least 65536 - using 268435456"));
  EXPECT_FALSE(capture->Contains("S3cret")) << "the option after a forgotten value was taken for it";
  // Restored by the same route as the cases, so the saved value passes through the same check for
  // at least 65536.
  ApplyWriteQueueLimitSetting({"--tcp-write-queue-limit=" + std::to_string(before)});
}

TEST_F(TcpClientTest, ExchangesBytesWithTheServerAndKnowsBothEndpoints) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho);
  ASSERT_TRUE(server.IsListening());
  TcpClient client(ClientEvents::Options("127.0.0.1", server.PortText()), &events_, pool_);
  EXPECT_EQ(client.Write("x", 1), kWriteFailed) << "nothing is queued before the connection is open";

  ASSERT_TRUE(client.Connect());
  // A true result from Connect only means that the attempt has begun. The connection can be used
  // once the open callback has run.
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.GetRemoteEndpoint(), "127.0.0.1:" + server.PortText());
  // The local port is chosen by the system, so only the address is compared: rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(client.GetLocalEndpoint().rfind("127.0.0.1:", 0), 0u) << client.GetLocalEndpoint();

  ScopedLogCapture capture;
  EXPECT_FALSE(client.Connect());
  EXPECT_TRUE(capture->Contains("checks failed ['IsConnected()']"));

  std::string sent;
  for (int i = 0; i < 100; ++i) {
    const std::string message = "message " + std::to_string(i) + ";";
    ASSERT_EQ(client.Write(message.data(), message.size()), kWriteQueued);
    sent += message;
  }
  // TCP keeps no message boundaries, so the echo is compared as one string rather than message by
  // message. Waiting for at least the sent size lets surplus bytes show up as a mismatch instead
  // of a time-out.
  ASSERT_TRUE(WaitUntil([&] { return events_.Received().size() >= sent.size(); }));
  EXPECT_EQ(events_.Received(), sent);
  EXPECT_GE(events_.writable, 1);
  EXPECT_EQ(events_.closed, 0);
}

TEST_F(TcpClientTest, FixedWriteBufferRefusesAWriteLargerThanItsRoom) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kNoRead);
  TcpClientOptions options = ClientEvents::Options("127.0.0.1", server.PortText());
  // A size other than 0 selects the fixed buffer. The 100 bytes could not fit even when it is
  // empty and are refused as a whole, while 64 fill it exactly.
  options.write_buffer_size = 64;
  TcpClient client(options, &events_, pool_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));

  const std::string bytes(100, 'b');
  EXPECT_EQ(client.Write(bytes.data(), bytes.size()), kWriteNoRoom);
  EXPECT_EQ(client.Write(bytes.data(), 64), kWriteQueued);
  EXPECT_TRUE(client.IsConnected()) << "a full fixed buffer refuses, it does not close";
}

TEST_F(TcpClientTest, ReconnectsOnTheFirstTimerStepAfterTheIntervalSinceTheClose) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho);
  TcpClient client(ClientEvents::Options("127.0.0.1", server.PortText()), &events_, pool_);
  ASSERT_TRUE(client.Connect());
  // The server can close only what it has accepted, so this wait must come before CloseAll.
  ASSERT_TRUE(server.WaitForAccepted(1, kGenerousWait));
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));

  // The times given to OnTimer below are offsets from the moment of each call, slightly after the
  // close. 5001 ms from then is therefore certainly past the 5 s interval, without the test having
  // to wait for it.
  server.CloseAll(/*reset=*/false);
  ASSERT_TRUE(WaitUntil([&] { return events_.closed == 1; }));
  EXPECT_FALSE(client.IsConnected());

  // Before 5 s nothing happens, whatever the number of steps.
  for (int i = 0; i < 3; ++i) client.OnTimer(MillisecondsFromNow(4000));
  // The first step at or after 5 s drops the finished connection; the next one connects anew.
  client.OnTimer(MillisecondsFromNow(5001));
  EXPECT_EQ(client.GetRemoteEndpoint(), "") << "the finished connection is dropped";
  client.OnTimer(MillisecondsFromNow(5001));
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 2; }));
  EXPECT_TRUE(server.WaitForAccepted(2, kGenerousWait));

  const std::string message = "after the reconnection";
  ASSERT_EQ(client.Write(message.data(), message.size()), kWriteQueued);
  ASSERT_TRUE(WaitUntil([&] { return events_.Received() == message; }));
  EXPECT_EQ(events_.closed, 1);
}

TEST_F(TcpClientTest, WithoutAnIntervalReconnectsOnlyOnceOneIsSet) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho);
  TcpClientOptions options = ClientEvents::Options("127.0.0.1", server.PortText());
  options.reconnect_interval_ms = 0;
  TcpClient client(options, &events_, pool_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));

  // Changing the interval while connected only changes the interval.
  client.SetReconnectInterval(0);
  // The client may see its connection open before the server has taken it in.
  ASSERT_TRUE(server.WaitForAccepted(1, kGenerousWait));
  server.CloseAll(/*reset=*/true);
  ASSERT_TRUE(WaitUntil([&] { return events_.closed == 1; }));
  // The LL suffix matters: a year is 31,536,000,000 ms, more than a 32-bit int can hold. Even that
  // far ahead, an interval of 0 leads to no attempt.
  for (int i = 0; i < 3; ++i) client.OnTimer(MillisecondsFromNow(365LL * 24 * 3600 * 1000));
  EXPECT_EQ(server.AcceptedCount(), 1u);

  // The new interval applies to the close that has already happened. The first step at 1001 ms
  // clears away the finished connection and the second opens a new one, so both are needed.
  client.SetReconnectInterval(1000);
  client.OnTimer(MillisecondsFromNow(900));
  client.OnTimer(MillisecondsFromNow(1001));
  client.OnTimer(MillisecondsFromNow(1001));
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 2; }));
}

TEST_F(TcpClientTest, DisconnectClosesAndTheCloseSchedulesTheNextAttempt) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho);
  TcpClient client(ClientEvents::Options("127.0.0.1", server.PortText()), &events_, pool_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));

  // A close asked for by the client is reported through the same callback as one made by the peer,
  // and the reconnection interval runs from it in the same way.
  client.Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return events_.closed == 1; }));
  ASSERT_TRUE(server.WaitForClosed(1, kGenerousWait)) << "the server sees the end";
  client.OnTimer(MillisecondsFromNow(5001));
  client.OnTimer(MillisecondsFromNow(5001));
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 2; }));
}

TEST_F(TcpClientTest, RefusedAttemptReportsAConnectErrorAndIsRetriedAfterTheInterval) {
  const std::string port = ClosedPort();
  TcpClient client(ClientEvents::Options("127.0.0.1", port), &events_, pool_);
  // Connect succeeds even though the port refuses: the refusal arrives later, through the error
  // callback.
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.connect_errors == 1; }));
  EXPECT_EQ(events_.opened, 0);
  EXPECT_EQ(events_.closed, 0) << "a connection that never opened owes no close";

  // The step at 4000 ms is too early. Of the two at 5001 ms, one drops the failed connection and
  // the other tries again, which brings the second error.
  client.OnTimer(MillisecondsFromNow(4000));
  client.OnTimer(MillisecondsFromNow(5001));
  client.OnTimer(MillisecondsFromNow(5001));
  ASSERT_TRUE(WaitUntil([&] { return events_.connect_errors == 2; }));
}

TEST_F(TcpClientTest, UnknownHostReportsAConnectError) {
  // The .invalid domain is reserved and never resolves, so the attempt fails in the name lookup.
  // That failure also reaches the error callback and is not returned by Connect.
  TcpClient client(ClientEvents::Options("no-such-host.invalid", "80"), &events_, pool_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.connect_errors == 1; }));
  EXPECT_EQ(events_.opened, 0);
}

TEST_F(TcpClientTest, SilentPeerIsDisconnectedAfterTheReadTimeout) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kDiscard);
  TcpClientOptions options = ClientEvents::Options("127.0.0.1", server.PortText());
  options.read_timeout_seconds = 1;
  TcpClient client(options, &events_, pool_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));
  // No OnTimer call is made in this test, so the read time-out must work without the timer steps
  // that reconnection depends on.
  ASSERT_TRUE(WaitUntil([&] { return events_.closed == 1; }));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(server.WaitForClosed(1, kGenerousWait));
}

// The time-out runs from the start of each read: a peer that answers within it keeps the connection
// for many time-outs over (reads complete before, across and after the moments the limit is checked),
// and the limit still ends it once the peer falls silent.
TEST_F(TcpClientTest, ReadTimeoutRunsFromEachReadAndEndsTheConnectionOnceThePeerFallsSilent) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho);
  TcpClientOptions options = ClientEvents::Options("127.0.0.1", server.PortText());
  options.read_timeout_seconds = 1;
  TcpClient client(options, &events_, pool_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));

  // 2600 ms is more than two and a half time-outs of 1 s, so a limit counted from the opening of
  // the connection would end it within the loop.
  const auto talk_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2600);
  size_t echoed = 0;
  while (std::chrono::steady_clock::now() < talk_until) {
    ASSERT_EQ(client.Write("x", 1), kWriteQueued);
    ++echoed;
    // One byte is under way at a time, so the total received has to equal the number sent before
    // the next gap begins.
    ASSERT_TRUE(WaitUntil([&] { return events_.Received().size() == echoed; }));
    // Gaps of a good part of the time-out, so that reads are pending when the limit is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Up to here the exchange kept the connection open. Nothing is written from now on, so the close
  // awaited next can come only from the silence.
  EXPECT_EQ(events_.closed, 0);
  ASSERT_TRUE(WaitUntil([&] { return events_.closed == 1; }));
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(TcpClientTest, PeerThatStopsReadingFillsTheQueueToItsLimitAndIsDisconnected) {
  ScopedLogCapture capture;
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kNoRead);
  TcpClientOptions options = ClientEvents::Options("127.0.0.1", server.PortText());
  // With 0 there is no fixed buffer: writes go to a queue that grows up to write_queue_limit. The
  // limit of 1 MiB is 16 of the chunks below, on top of what the sockets take.
  options.write_buffer_size = 0;
  options.write_queue_limit = 1024 * 1024;
  TcpClient client(options, &events_, pool_);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(WaitUntil([&] { return events_.opened == 1; }));

  const std::string chunk(64 * 1024, 'q');
  int32_t result = kWriteQueued;
  uint64_t queued = 0;
  // Socket buffers hold a few MiB at most; far less than this many bytes fit before the limit.
  while (result == kWriteQueued && queued < 512ull * 1024 * 1024) {
    result = client.Write(chunk.data(), chunk.size());
    if (result == kWriteQueued) queued += chunk.size();
  }
  // Had the limit never applied, the loop would have stopped at 512 MiB with kWriteQueued and this
  // line would fail. The result is the same as for a full fixed buffer, but here the connection is
  // closed as well, so later writes give kWriteFailed.
  EXPECT_EQ(result, kWriteNoRoom);
  ASSERT_TRUE(WaitUntil([&] { return events_.closed == 1; }));
  EXPECT_TRUE(capture->Contains("the peer is not reading - closing the connection"));
  EXPECT_EQ(client.Write(chunk.data(), chunk.size()), kWriteFailed);
}

// Whatever ends a connection (the peer's reset, a failed send, the read time-out, a local close), and
// however those race, an open connection reports its close exactly once and never a connect error.
TEST_F(TcpClientTest, ReportsTheCloseExactlyOnceWhateverRacesToEndTheConnection) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kDiscard);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    ClientEvents events;
    TcpClientOptions options = ClientEvents::Options("127.0.0.1", server.PortText());
    options.reconnect_interval_ms = 0;
    options.write_buffer_size = 0;
    options.write_queue_limit = 1024 * 1024;
    // Every eighth round the read time-out ends the connection while the writer floods it.
    const bool timed_out = round % 8 == 7;
    if (timed_out) options.read_timeout_seconds = 1;
    {
      TcpClient client(options, &events, pool_);
      ASSERT_TRUE(client.Connect());
      ASSERT_TRUE(WaitUntil([&] { return events.opened == 1; }));
      // One server serves all rounds and its count of accepted connections keeps growing, so round
      // 0 waits for 1 and round 39 for 40.
      ASSERT_TRUE(server.WaitForAccepted(static_cast<size_t>(round) + 1, kGenerousWait));

      // Three parties meet here: the writer, the closer and this thread. Each must arrive or the
      // others wait for ever, which is why the closer arrives even in the rounds where it then
      // does nothing.
      std::barrier start(3);
      std::thread writer([&] {
        const std::string chunk(16 * 1024, 'w');
        start.arrive_and_wait();
        // Results are ignored because the connection may end at any point of the loop. The 200
        // chunks come to 3200 KiB, more than the 1 MiB queue limit, so a slow peer can add a
        // further cause for the close.
        for (int i = 0; i < 200; ++i) client.Write(chunk.data(), chunk.size());
      });
      std::thread closer([&] {
        start.arrive_and_wait();
        if (timed_out) return;
        // The round number mixes the causes. Round 4 has a Disconnect and a Reconnect here against
        // a reset by the server, round 2 a Disconnect against a reset, and round 3 has neither, so
        // its close is requested below once both threads have finished.
        if (round % 3 != 0) client.Disconnect();
        if (round % 3 == 1) client.Reconnect();
      });
      start.arrive_and_wait();
      if (!timed_out && round % 2 == 0) server.CloseAll(/*reset=*/true);
      writer.join();
      closer.join();
      if (!timed_out && round % 3 == 0) client.Disconnect();
      // Waiting for at least one close only shows that it came. That there was no second one is
      // checked after the block, when the client has been destroyed.
      ASSERT_TRUE(WaitUntil([&] { return events.closed >= 1; })) << "round " << round;
    }
    // The client is gone: every callback that will ever come has come.
    EXPECT_EQ(events.closed, 1) << "round " << round;
    EXPECT_EQ(events.connect_errors, 0) << "round " << round;
  }
}

TEST_F(TcpClientTest, DestructionWaitsAtMostTheShutdownWaitForAConnectionThatDoesNotFinish) {
  // An open callback that does not return keeps the connection from finishing.
  struct Blocker {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
  } blocker;
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho);
  TcpClientOptions options;
  options.host = "127.0.0.1";
  options.port = server.PortText();
  options.on_open = [](void* context) {
    auto* b = static_cast<Blocker*>(context);
    b->entered = true;
    while (!b->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ScopedLogCapture capture;
  // The client is held by pointer so that its destruction happens at a chosen point, the reset
  // below, while the open callback is still blocked.
  auto client = std::make_unique<TcpClient>(options, &blocker, pool_);
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(WaitUntil([&] { return blocker.entered.load(); }));

  // The release has to come from another thread because this one is stuck in the destructor. It
  // waits for the time-out message first, so the destructor must have given up by itself. After 60
  // seconds it lets go anyway, so that a missing message fails the test instead of hanging it.
  std::thread releaser([&] {
    WaitUntil([&] { return capture->Contains("shutdown timeout 5000 milliseconds"); }, std::chrono::seconds(60));
    blocker.release = true;
  });
  client.reset();
  releaser.join();
  EXPECT_TRUE(capture->Contains("shutdown timeout 5000 milliseconds"));
}

TEST_F(TcpClientTest, UserDataAreaIsAnnouncedForEveryConnectionAndReleased) {
  struct Hooks {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
  } hooks;
  TcpClientOptions options = ClientEvents::Options("127.0.0.1", ClosedPort());
  options.user_data_size = 100;
  // The context is the pointer given to the client's constructor, here the Hooks object, so the
  // casts in both hooks must match it.
  options.on_user_data_created = [](void* context, void* area, uint64_t size) {
    EXPECT_NE(area, nullptr);
    EXPECT_EQ(size, 100u);
    ++static_cast<Hooks*>(context)->created;
  };
  options.on_user_data_destroyed = [](void* context, void*, uint64_t) { ++static_cast<Hooks*>(context)->destroyed; };
  options.on_connect_error = nullptr;
  {
    TcpClient client(options, &hooks, pool_);
    // The area exists as soon as the client is constructed: Connect is not called in this test.
    EXPECT_EQ(hooks.created, 1);
    EXPECT_NE(client.GetUserData(), nullptr);
    EXPECT_EQ(client.GetUserDataSize(), 100u);
  }
  // The area goes with the last reference to the connection, which an I/O thread may still hold for a
  // moment after the client is gone.
  EXPECT_TRUE(WaitUntil([&] { return hooks.destroyed == 1; }));
  EXPECT_EQ(hooks.destroyed, 1);
}

// This test does without the fixture, whose pool would add threads of its own. The server is
// created before the counts are taken, so what it holds by then belongs to the baseline.
TEST(TcpClientResources, LeavesNoThreadOrSocketBehind) {
  TcpLoopbackServer server(TcpLoopbackServer::Mode::kEcho);
  const size_t descriptors_before = OpenDescriptorCount();
  const size_t threads_before = BaselineThreadCount();
  {
    std::shared_ptr<ITcpThreadPool> pool = CreateTcpThreadPool(3);
    // The events are declared before the clients, so they outlive them even if a failed assertion
    // leaves the block early.
    std::vector<std::unique_ptr<ClientEvents>> events;
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 4; ++i) {
      events.push_back(std::make_unique<ClientEvents>());
      clients.push_back(
          std::make_unique<TcpClient>(ClientEvents::Options("127.0.0.1", server.PortText()), events.back().get(), pool));
      ASSERT_TRUE(clients.back()->Connect());
    }
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(WaitUntil([&] { return events[i]->opened == 1; }));
      ASSERT_EQ(clients[i]->Write("ping", 4), kWriteQueued);
      ASSERT_TRUE(WaitUntil([&] { return events[i]->Received() == "ping"; }));
    }
    // The count must rise while the pool is alive, otherwise the equality at the end would prove
    // nothing.
    EXPECT_GT(ThreadCount(), threads_before);
    // The clients go first, while the pool can still finish their connections; the pool's last
    // reference goes with the end of the block.
    clients.clear();
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
  EXPECT_EQ(ThreadCount(), threads_before);
}

}  // namespace
}  // namespace oxel::tcp
