#include "oxel/transport/tcp_transport_client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel/core/time.h"
#include "oxel/core/timer.h"
#include "oxel/peers/engine_loopback_server.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "transport_test_keys.h"

namespace oxel::sockets {
namespace {

using peers::EngineFault;
using peers::EngineLoopbackOptions;
using peers::EngineLoopbackServer;
using transport_testing::Keys;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Generous: only to keep a broken build from hanging.
constexpr auto kDeadline = 20s;

// What the owner of a transport client sees, for the test thread to wait on.
class RecordingHandler final : public ITcpTransportClientEventHandler {
 public:
  void OnConnected(transport::ITransportClient*) override { Record([this] { ++connected_; }); }
  void OnDataReceived(transport::ITransportClient*, const void* data, size_t size) override {
    if (on_data) on_data();
    const auto* bytes = static_cast<const uint8_t*>(data);
    Record([&] { data_.emplace_back(bytes, bytes + size); });
  }
  void OnDisconnected(transport::ITransportClient*) override { Record([this] { ++disconnected_; }); }
  void OnPassword(std::string& login, std::string& password) override {
    login = "gateway";
    password = "secret";
  }

  size_t Connected() const { return Read([this] { return connected_; }); }
  size_t Disconnected() const { return Read([this] { return disconnected_; }); }
  std::vector<Bytes> Data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  template <typename Predicate>
  bool WaitFor(Predicate predicate) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return predicate(connected_, disconnected_, data_.size()); });
  }
  bool WaitConnected(size_t count) const {
    return WaitFor([count](size_t c, size_t, size_t) { return c >= count; });
  }
  bool WaitDisconnected(size_t count) const {
    return WaitFor([count](size_t, size_t d, size_t) { return d >= count; });
  }
  bool WaitData(size_t count) const {
    return WaitFor([count](size_t, size_t, size_t n) { return n >= count; });
  }

  // Runs first in every data event, on the link's thread; set before the link starts.
  std::function<void()> on_data;

 private:
  template <typename F>
  void Record(F change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  template <typename F>
  size_t Read(F read) const {
    std::lock_guard lock(mutex_);
    return read();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t connected_ = 0;
  size_t disconnected_ = 0;
  std::vector<Bytes> data_;
};

// Only the base interface: a client refuses it.
class BaseOnlyHandler final : public transport::ITransportClientEventHandler {
 public:
  void OnConnected(transport::ITransportClient*) override {}
  void OnDataReceived(transport::ITransportClient*, const void*, size_t) override {}
  void OnDisconnected(transport::ITransportClient*) override {}
  void OnPassword(std::string&, std::string&) override {}
};

EngineLoopbackOptions Engine(EngineFault fault = EngineFault::kNone) {
  EngineLoopbackOptions options;
  options.peer.server_key = Keys().server;
  if (fault == EngineFault::kWrongSignature || fault == EngineFault::kSessionKeyForAnotherClient) {
    options.peer.untrusted_key = transport_testing::Untrusted();
  }
  options.peer.number_of_hashes = 50;
  options.peer.fault = fault;
  return options;
}

Bytes Message(size_t size, uint8_t seed = 0) {
  Bytes message(size);
  for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>("execution report "[i % 17] + seed);
  return message;
}

size_t CountEntries(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

class TransportClientTest : public ::testing::Test {
 protected:
  void Start(EngineLoopbackOptions options, ClientSessionPolicy policy = {}) {
    server_ = std::make_unique<EngineLoopbackServer>(std::move(options));
    ASSERT_TRUE(server_->IsListening());
    client_ = TcpTransportClientFactory::Create(1, "127.0.0.1", server_->PortText(), pool_, Keys().trusted_server,
                                                policy);
    ASSERT_TRUE(client_);
    client_->SetEventHandler(handler_);
    ASSERT_TRUE(client_->Connect());
  }
  void StartReady(EngineLoopbackOptions options) {
    Start(std::move(options));
    ASSERT_TRUE(handler_->WaitConnected(1)) << server_->LastRefusal();
    ready_ = core::Now();
  }
  // A timer step `offset` after the session became ready, as the process timer would give it then.
  void StepAt(std::chrono::seconds offset) { client_->OnTimer(ready_ + offset); }
  // Timer steps from a second after the reconnect interval on, until the server sees connection
  // number `accepted` (the client may still be finishing the close when the first step comes).
  void StepPastTheReconnectInterval(size_t accepted) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (server_->AcceptedCount() < accepted && std::chrono::steady_clock::now() < deadline) {
      client_->OnTimer(core::Now() + std::chrono::milliseconds(kTransportReconnectIntervalMs + 1000));
      server_->WaitFor([&] { return server_->AcceptedCount() >= accepted; }, 10ms);
    }
  }

  core::TimePoint ready_{};
  std::shared_ptr<tcp::ITcpThreadPool> pool_ = tcp::CreateTcpThreadPool(2);
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::unique_ptr<EngineLoopbackServer> server_;
  std::shared_ptr<ITcpTransportClient> client_;
};

TEST_F(TransportClientTest, ReportsTheSessionOnlyOnceTheHandshakeHasCompleted) {
  EngineLoopbackOptions silent = Engine();
  silent.peer.silent_from_state = static_cast<int>(peers::EngineTransportPeer::State::kAwaitPassword);
  Start(silent);
  // The client sends its service id only after its connect completion has recorded the endpoints.
  ASSERT_TRUE(server_->WaitFor([&] { return server_->HandshakeStartedCount() == 1; }, kDeadline));
  EXPECT_EQ(handler_->Connected(), 0u);
  EXPECT_FALSE(client_->GetLocalEndpoint().empty());
  EXPECT_EQ(client_->GetRemoteEndpoint(), "127.0.0.1:" + server_->PortText());
}

TEST_F(TransportClientTest, CarriesDataBothWaysInOrder) {
  StartReady(Engine());
  const std::vector<Bytes> sent = {Message(352, 0), Message(17728, 1), Message(1, 2), Message(352, 3)};
  for (const auto& message : sent) ASSERT_TRUE(client_->Send(message.data(), message.size(), true));
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ReceivedDataCount() == sent.size(); }, kDeadline));
  EXPECT_EQ(server_->ReceivedData(), sent);

  for (const auto& message : sent) ASSERT_EQ(server_->SendDataToAll(message), 1u);
  ASSERT_TRUE(handler_->WaitData(sent.size()));
  EXPECT_EQ(handler_->Data(), sent);
}

// Owner threads send while the network thread delivers the engine's packets and the timer steps run:
// every packet arrives whole, each sender's in its order.
TEST_F(TransportClientTest, SendersRunAlongsideReceivingAndTimerSteps) {
  EngineLoopbackOptions options = Engine();
  options.peer.heartbeat_interval_seconds = 30;
  options.peer.max_missed_heartbeats_allowed = 1000;
  StartReady(options);
  constexpr int kPerSender = 300;
  std::barrier start(3);
  auto sender = [&](uint8_t id) {
    start.arrive_and_wait();
    for (int i = 0; i < kPerSender; ++i) {
      Bytes message = Message(64, id);
      message[0] = id;
      message[1] = static_cast<uint8_t>(i);
      message[2] = static_cast<uint8_t>(i >> 8);
      ASSERT_TRUE(client_->Send(message.data(), message.size(), true));
    }
  };
  std::thread first(sender, uint8_t{1});
  std::thread second(sender, uint8_t{2});
  start.arrive_and_wait();
  for (int i = 0; i < 50; ++i) {
    server_->SendDataToAll(Message(100));
    StepAt(std::chrono::seconds(31 * (i + 1)));
  }
  first.join();
  second.join();
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ReceivedDataCount() == 2 * kPerSender; }, kDeadline));
  ASSERT_TRUE(handler_->WaitData(50));
  int next[3] = {0, 0, 0};
  for (const auto& message : server_->ReceivedData()) {
    ASSERT_EQ(message.size(), 64u);
    const uint8_t id = message[0];
    ASSERT_TRUE(id == 1 || id == 2);
    EXPECT_EQ(message[1] | (message[2] << 8), next[id]++);
  }
  EXPECT_TRUE(server_->WaitFor([&] { return server_->ReceivedHeartbeats() == 50; }, kDeadline));
  EXPECT_EQ(handler_->Disconnected(), 0u);
}

// A link event that takes its time (its handler waits on the publish port or on MT5) holds up no timer:
// the link's own timer step is left to a later tick, and the process's timer thread ticks on.
TEST_F(TransportClientTest, AnEventThatTakesItsTimeHoldsUpNoTimer) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool let_go = false;
  int ticks = 0;
  handler_->on_data = [&] {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return let_go; });
  };
  // Made first, it sets the period of every timer, the link's included.
  const core::Timer timer(
      [&](core::TimePoint) {
        std::lock_guard lock(mutex);
        ++ticks;
        changed.notify_all();
      },
      20);
  StartReady(Engine());
  ASSERT_EQ(server_->SendDataToAll(Message(352)), 1u);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return inside; }));
  // Enough ticks for the link's own step to have come at least twice meanwhile.
  const int before = ticks;
  EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] { return ticks >= before + 3; }));
  let_go = true;
  changed.notify_all();
  lock.unlock();
  EXPECT_TRUE(handler_->WaitData(1));
}

// An engine that never pauses (a burst, a catch-up after a stall) keeps the link inside its reads, each
// of which takes its time in the handler: the process timer's steps still run, and the heartbeat of every
// interval goes out.
TEST_F(TransportClientTest, ALinkFedBackToBackStillBeatsInEveryInterval) {
  constexpr auto kInterval = 1s;
  constexpr auto kRun = 5s;
  // Packets ahead of the handler: the socket never runs dry, and no one read holds the link for long.
  constexpr size_t kWindow = 512;
  EngineLoopbackOptions options = Engine();
  options.peer.heartbeat_interval_seconds = static_cast<int32_t>(kInterval.count());
  options.peer.max_missed_heartbeats_allowed = 3;
  handler_->on_data = [] {
    const auto until = std::chrono::steady_clock::now() + 50us;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  // Made first, it sets the period of every timer, the link's included, as the gateway's does.
  const core::Timer process_timer([](core::TimePoint) {}, 100);
  StartReady(options);
  const auto ready = std::chrono::steady_clock::now();
  const auto since_ready = [ready] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ready);
  };

  std::atomic<bool> stop{false};
  std::thread engine([&] {
    const Bytes message = Message(64);
    size_t sent = 0;
    while (!stop) {
      ASSERT_TRUE(handler_->WaitData(sent > kWindow / 2 ? sent - kWindow / 2 : 0));
      for (size_t i = 0; i < kWindow / 2; ++i) ASSERT_EQ(server_->SendDataToAll(message), 1u);
      sent += kWindow / 2;
    }
  });
  // When the engine had each heartbeat, from the session's start.
  std::vector<std::chrono::milliseconds> heartbeats;
  while (since_ready() < kRun) {
    server_->WaitFor([&] { return server_->ReceivedHeartbeats() > heartbeats.size() || since_ready() >= kRun; }, kRun);
    for (size_t n = server_->ReceivedHeartbeats(); heartbeats.size() < n;) heartbeats.push_back(since_ready());
  }
  stop = true;
  engine.join();

  // The first is due an interval after the session starts, and each deadline counts from the step that
  // met the last one, a tick late at most.
  EXPECT_GE(heartbeats.size(), static_cast<size_t>(kRun / kInterval) - 1);
  std::chrono::milliseconds last{0};
  for (const auto at : heartbeats) {
    EXPECT_LT(at - last, 2 * kInterval) << "none between " << last.count() << " ms and " << at.count() << " ms";
    last = at;
  }
  EXPECT_LT(kRun - last, 2 * kInterval) << "none after " << last.count() << " ms of " << heartbeats.size();
  EXPECT_EQ(handler_->Disconnected(), 0u);
}

TEST_F(TransportClientTest, SendWithoutAConnectionFailsAndQueuesNothing) {
  EngineLoopbackOptions options = Engine();
  server_ = std::make_unique<EngineLoopbackServer>(options);
  client_ = TcpTransportClientFactory::Create(1, "127.0.0.1", server_->PortText(), pool_, Keys().trusted_server);
  ASSERT_TRUE(client_);
  client_->SetEventHandler(handler_);
  const Bytes message = Message(352);
  EXPECT_FALSE(client_->Send(message.data(), message.size(), true));
  ASSERT_TRUE(client_->Connect());
  ASSERT_TRUE(handler_->WaitConnected(1));
  EXPECT_EQ(server_->ReceivedDataCount(), 0u);
}

// Interval 30 s, at most 2 missed: a heartbeat at every deadline, the link stale at the third deadline
// in a row without a byte from the engine, then dropped and made again.
TEST_F(TransportClientTest, DropsAndRemakesALinkWhoseEngineWentSilent) {
  EngineLoopbackOptions options = Engine();
  options.peer.heartbeat_interval_seconds = 30;
  options.peer.max_missed_heartbeats_allowed = 2;
  oxel::testing::ScopedLogCapture capture;
  StartReady(options);

  StepAt(31s);
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ReceivedHeartbeats() == 1; }, kDeadline));
  StepAt(62s);
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ReceivedHeartbeats() == 2; }, kDeadline));
  EXPECT_EQ(handler_->Disconnected(), 0u);
  EXPECT_FALSE(capture->Contains("is stale"));

  StepAt(93s);
  ASSERT_TRUE(handler_->WaitDisconnected(1));
  EXPECT_EQ(capture->Count("is stale (missed 2 heartbeats) - disconnecting!"), 1u);
  const auto lines = capture->Lines();
  for (const auto& line : lines) {
    if (line.text.find("is stale") == std::string::npos) continue;
    EXPECT_FALSE(line.verbose) << "the stale line is always written";
    EXPECT_EQ(line.text.rfind("connection 127.0.0.1:", 0), 0u) << line.text;
  }
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ClosedCount() == 1; }, kDeadline));

  // The reconnect interval counts from the close.
  StepPastTheReconnectInterval(2);
  ASSERT_TRUE(handler_->WaitConnected(2)) << server_->LastRefusal();
  EXPECT_EQ(server_->AcceptedCount(), 2u);
}

TEST_F(TransportClientTest, AnEngineThatKeepsTalkingIsNeverStale) {
  EngineLoopbackOptions options = Engine();
  options.peer.heartbeat_interval_seconds = 30;
  options.peer.max_missed_heartbeats_allowed = 1;
  oxel::testing::ScopedLogCapture capture;
  StartReady(options);
  for (int deadline = 1; deadline <= 6; ++deadline) {
    ASSERT_EQ(server_->SendDataToAll(Message(10)), 1u);
    ASSERT_TRUE(handler_->WaitData(static_cast<size_t>(deadline)));
    StepAt(std::chrono::seconds(31 * deadline));
  }
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ReceivedHeartbeats() == 6; }, kDeadline));
  EXPECT_FALSE(capture->Contains("is stale"));
  EXPECT_EQ(handler_->Disconnected(), 0u);
}

TEST_F(TransportClientTest, WithoutHeartbeatsTheClockNeverDeclaresTheLinkStale) {
  oxel::testing::ScopedLogCapture capture;
  StartReady(Engine());
  for (int step = 1; step <= 10; ++step) StepAt(std::chrono::seconds(100 * step));
  const Bytes message = Message(352);
  ASSERT_TRUE(client_->Send(message.data(), message.size(), true));
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ReceivedDataCount() == 1; }, kDeadline));
  EXPECT_EQ(server_->ReceivedHeartbeats(), 0u);
  EXPECT_FALSE(capture->Contains("is stale"));
}

TEST_F(TransportClientTest, ConnectsAgainAfterTheEngineDropsTheLink) {
  StartReady(Engine());
  server_->CloseAll();
  ASSERT_TRUE(handler_->WaitDisconnected(1));
  // Not before the reconnect interval has passed.
  client_->OnTimer(core::Now());
  EXPECT_EQ(server_->AcceptedCount(), 1u);
  StepPastTheReconnectInterval(2);
  ASSERT_TRUE(handler_->WaitConnected(2)) << server_->LastRefusal();

  const Bytes message = Message(352);
  ASSERT_TRUE(client_->Send(message.data(), message.size(), true));
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ReceivedDataCount() == 1; }, kDeadline));
}

// Every engine that breaks the handshake or the framing gets no session: the client names the fault,
// drops the link, never reports it connected, and tries again after the reconnect interval.
TEST_F(TransportClientTest, RefusesTheSessionOfAFaultyEngine) {
  struct Case {
    EngineFault fault;
    const char* line;
  };
  const Case cases[] = {
      {EngineFault::kWrongSignature, "AsymmetricEncryption::Decrypt(kPublicKey) failed"},
      {EngineFault::kSignatureOverOtherBytes, "Invalid server key (cannot verify signature)"},
      {EngineFault::kSessionKeyForAnotherClient, "AsymmetricEncryption::Decrypt(kPrivateKey) failed"},
      {EngineFault::kZeroHashes, "number of hashes is zero"},
      {EngineFault::kTooManyHashes, "number of hashes 1000001 is above the limit of 1000000"},
      {EngineFault::kDataBeforeReady, "invalid protocol command"},
      {EngineFault::kBadCrc, "Packet header CRC is not valid (sequence number = 1)"},
      {EngineFault::kSequenceGap, "Packet sequence number 3 is not valid (expected 2)"},
      {EngineFault::kOversizedPlainLength,
       "checks failed ['static_cast<size_t>(packet_header_.data_size) > kMaxDataSize']"},
      {EngineFault::kShortEncryptedPayload, "Encrypted packet of 16 bytes is too short (sequence number = 2)"},
      {EngineFault::kSessionKeyOneByteShort, "checks failed [data == nullptr || data_size != sizeof(SessionKeyData)]"},
      {EngineFault::kSessionKeyOneByteLong, "checks failed [data == nullptr || data_size != sizeof(SessionKeyData)]"},
      {EngineFault::kAuthenticationWithoutEncryption,
       "checks failed [!session_key_data.encryption_required && session_key_data.authentication_required]"},
      {EngineFault::kSaltOneByteShort, "checks failed [data == nullptr || data_size != sizeof(SaltData)]"},
      {EngineFault::kSaltWithZeroByte, "invalid salt size"},
      {EngineFault::kReadyWithPayload, "checks failed [data != nullptr || data_size != 0]"},
      {EngineFault::kWrongHeaderVersion,
       "checks failed ['packet_header_.header_version != PacketHeader::kCurrentVersion']"},
      {EngineFault::kInvalidCommand, "packet_header_.command >= PacketCommand::kCommandsCount']"},
      {EngineFault::kOversizedEncryptedLength,
       "checks failed ['static_cast<size_t>(packet_header_.data_size) > kMaxEncryptedDataSize']"},
      {EngineFault::kPlainPacketInEncryptedSession, "unencrypted packet in an encrypted session"},
      // An engine that closes in any state before the session is ready (after it, the session was
      // made: see ConnectsAgainAfterTheEngineDropsTheLink).
      {EngineFault::kCloseOnServiceId, nullptr},
      {EngineFault::kCloseInsideSessionKey, nullptr},
      {EngineFault::kCloseAfterSessionKey, nullptr},
      {EngineFault::kCloseOnLogin, nullptr},
      {EngineFault::kCloseAfterSalt, nullptr},
      {EngineFault::kCloseOnPassword, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    oxel::testing::ScopedLogCapture capture;
    handler_ = std::make_shared<RecordingHandler>();
    client_.reset();
    Start(Engine(c.fault));
    ASSERT_TRUE(handler_->WaitDisconnected(1));
    EXPECT_EQ(handler_->Connected(), 0u);
    EXPECT_TRUE(handler_->Data().empty());
    if (c.line != nullptr) {
      EXPECT_TRUE(capture->Contains(c.line));
      EXPECT_TRUE(capture->Contains("OnBytesRead() failed"));
    }
    StepPastTheReconnectInterval(2);
    ASSERT_TRUE(server_->WaitFor([&] { return server_->AcceptedCount() == 2; }, kDeadline));
  }
}

TEST_F(TransportClientTest, APlainSessionNeedsTheEnginesPermission) {
  EngineLoopbackOptions plain = Engine();
  plain.peer.encryption_required = false;
  plain.peer.authentication_required = false;
  {
    oxel::testing::ScopedLogCapture capture;
    Start(plain);
    ASSERT_TRUE(handler_->WaitDisconnected(1));
    EXPECT_EQ(handler_->Connected(), 0u);
    EXPECT_TRUE(capture->Contains("the server asks for an unencrypted session, which is not allowed for this engine"));
  }
  client_.reset();
  handler_ = std::make_shared<RecordingHandler>();
  Start(plain, ClientSessionPolicy{.plain_session_allowed = true});
  ASSERT_TRUE(handler_->WaitConnected(1));
  const Bytes message = Message(352);
  ASSERT_TRUE(client_->Send(message.data(), message.size(), true));
  ASSERT_TRUE(server_->WaitFor([&] { return server_->ReceivedDataCount() == 1; }, kDeadline));
}

TEST_F(TransportClientTest, KeepsItsHandlerWhenOfferedOneOfTheWrongKind) {
  oxel::testing::ScopedLogCapture capture;
  Start(Engine());
  client_->SetEventHandler(std::make_shared<BaseOnlyHandler>());
  client_->SetEventHandler(nullptr);
  EXPECT_EQ(capture->Count("checks failed ['!event_handler || dynamic_cast<ITcpTransportClientEventHandler*>"
                           "(event_handler.get()) == nullptr']"),
            2u);
  ASSERT_TRUE(handler_->WaitConnected(1));
}

TEST(TransportClientCreate, RefusesBadArgumentsWithTheirLine) {
  const auto pool = tcp::CreateTcpThreadPool(1);
  struct Case {
    uint32_t service_id;
    const char* host;
    const char* port;
    std::shared_ptr<tcp::ITcpThreadPool> pool;
    std::shared_ptr<secure::KeyPair> key;
    const char* line;
  };
  const Case cases[] = {
      {1024, "127.0.0.1", "7001", pool, Keys().trusted_server, "checks failed ['service_id > transport::kMaxServiceId']"},
      {1, "", "7001", pool, Keys().trusted_server, "checks failed ['host.empty()']"},
      {1, "127.0.0.1", "", pool, Keys().trusted_server, "checks failed ['port.empty()']"},
      {1, "127.0.0.1", "7001", nullptr, Keys().trusted_server, "checks failed ['!thread_pool']"},
      {1, "127.0.0.1", "7001", pool, nullptr, "checks failed ['!server_public_key']"},
  };
  for (const auto& c : cases) {
    oxel::testing::ScopedLogCapture capture;
    EXPECT_FALSE(TcpTransportClientFactory::Create(c.service_id, c.host, c.port, c.pool, c.key)) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
  }
  EXPECT_TRUE(TcpTransportClientFactory::Create(1023, "127.0.0.1", "7001", pool, Keys().trusted_server));
}

// Nothing of a client outlives it: no socket, no I/O or timer thread.
TEST(TransportClientLifetime, StopsCleanlyLeavingNoThreadOrSocketBehind) {
  Keys();
  // A thread started and joined first: a sanitizer's own helper thread starts with the first one.
  std::thread([] {}).join();
  const size_t fds_before = CountEntries("/proc/self/fd");
  const size_t threads_before = CountEntries("/proc/self/task");
  {
    EngineLoopbackServer server(Engine());
    auto pool = tcp::CreateTcpThreadPool(2);
    auto handler = std::make_shared<RecordingHandler>();
    auto client = TcpTransportClientFactory::Create(1, "127.0.0.1", server.PortText(), pool, Keys().trusted_server);
    ASSERT_TRUE(client);
    client->SetEventHandler(handler);
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(handler->WaitConnected(1));
    const Bytes message = Message(352);
    ASSERT_TRUE(client->Send(message.data(), message.size(), true));
    ASSERT_TRUE(server.WaitFor([&] { return server.ReceivedDataCount() == 1; }, kDeadline));
    client.reset();
    EXPECT_EQ(handler->Disconnected(), 1u);
    ASSERT_TRUE(server.WaitFor([&] { return server.ClosedCount() == 1; }, kDeadline));
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads_before);
}

}  // namespace
}  // namespace oxel::sockets
