/*
 * Checks the values kept for one connection's session, and the client side of the handshake that
 * reads them. The setters mostly return nothing, so the tests learn of a refusal from the captured
 * log line and from the getter still giving the old value. The handler tests fill a holder, pass
 * it to the handler together with a connection that records packets, then look at what was sent
 * and at the state left in the holder. Values carry over within a test, so the order of the setter
 * calls matters.
 */
#include "oxel/transport/protocol_data_holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"
#include "oxel/transport/protocol_handler.h"
#include "transport_test_keys.h"

namespace oxel::sockets {
namespace {

using transport_testing::Keys;

TEST(ProtocolDataHolder, SetsEachValueOnceAndWithinItsLimits) {
  oxel::testing::ScopedLogCapture capture;
  ProtocolDataHolder holder;
  // A new holder answers 1024, which counts as not set. That same number is refused by the range
  // check, 1023 is the highest one accepted, and the later 7 fails because a value is already
  // there.
  EXPECT_EQ(holder.GetServiceId(), 1024u);
  holder.SetServiceId(1024);
  EXPECT_TRUE(capture->Contains("checks failed ['service_id > transport::kMaxServiceId']"));
  holder.SetServiceId(1023);
  holder.SetServiceId(7);
  EXPECT_TRUE(capture->Contains("checks failed ['service_id_ != transport::kInvalidServiceId']"));
  EXPECT_EQ(holder.GetServiceId(), 1023u);

  // The limit itself is refused: 32 characters fail and 31 pass. The second call can succeed only
  // because the refused one left the login empty.
  holder.SetLogin(std::string(32, 'L'));
  EXPECT_TRUE(capture->Contains("checks failed ['login.empty() || login.size() >= kMaxLoginSize']"));
  holder.SetLogin(std::string(31, 'L'));
  holder.SetLogin("other");
  EXPECT_TRUE(capture->Contains("checks failed ['!login_.empty()']"));
  EXPECT_EQ(holder.GetLogin(), std::string(31, 'L'));
  holder.SetPassword("");
  EXPECT_TRUE(capture->Contains("checks failed ['password.empty() || password.size() >= kPasswordMaxLength']"));
  holder.SetPassword("secret");
  holder.SetPassword("again");
  EXPECT_TRUE(capture->Contains("checks failed ['!password_.empty()']"));

  holder.SetClientKeyPair(nullptr);
  EXPECT_TRUE(capture->Contains("checks failed ['keypair == nullptr']"));
  holder.SetClientKeyPair(Keys().client);
  holder.SetClientKeyPair(Keys().client);
  EXPECT_TRUE(capture->Contains("checks failed ['client_keypair_ != nullptr']"));

  // Each failing call has just one wrong size, 15 for the key or 17 for the salt where 16 is
  // needed, so the log line shows which check stopped it. Neither failure may switch encryption
  // on.
  EXPECT_FALSE(holder.SetSessionKey(std::string(15, 'k'), std::string(16, 's')));
  EXPECT_TRUE(capture->Contains("checks failed ['session_key.size() != kSessionKeySize']"));
  EXPECT_FALSE(holder.SetSessionKey(std::string(16, 'k'), std::string(17, 's')));
  EXPECT_TRUE(capture->Contains("checks failed ['session_salt.size() != oxel::secure::Encryption::kSaltSize']"));
  EXPECT_FALSE(holder.IsEncryptionEnabled());
  EXPECT_TRUE(holder.SetSessionKey(std::string(16, 'k'), std::string(16, 's')));
  EXPECT_TRUE(holder.IsEncryptionEnabled());

  // Each of the three calls breaks one rule, and a count of exactly 1 shows that no call also
  // trips a check meant for another. An allowance of 0 is wrong only together with a positive
  // interval, as in (10, 0).
  holder.SetHeartbeatOptions(-1, 3);
  holder.SetHeartbeatOptions(5, -1);
  holder.SetHeartbeatOptions(10, 0);
  EXPECT_EQ(capture->Count("checks failed ['heartbeat_interval_seconds < 0']"), 1u);
  EXPECT_EQ(capture->Count("checks failed ['max_missed_heartbeats_allowed < 0']"), 1u);
  EXPECT_EQ(capture->Count("checks failed ['max_missed_heartbeats_allowed == 0 && heartbeat_interval_seconds > 0']"),
            1u);
  EXPECT_EQ(holder.GetHeartbeatIntervalSeconds(), 0);
  // Unlike the login or the password, these options can be set again: (0, 0) does not block the
  // (5, 3) that follows.
  holder.SetHeartbeatOptions(0, 0);
  holder.SetHeartbeatOptions(5, 3);
  EXPECT_EQ(holder.GetHeartbeatIntervalSeconds(), 5);

  // A reset empties the session and keeps what belongs to the connection.
  holder.SetState(8);
  holder.SetReady();
  holder.Reset();
  EXPECT_EQ(holder.GetLogin(), "");
  EXPECT_EQ(holder.GetPassword(), "");
  EXPECT_FALSE(holder.IsEncryptionEnabled());
  EXPECT_EQ(holder.GetState(), 0u);
  EXPECT_FALSE(holder.IsReady());
  EXPECT_EQ(holder.GetHeartbeatIntervalSeconds(), 0);
  EXPECT_EQ(holder.GetServiceId(), 1023u);
  EXPECT_EQ(holder.GetClientKeyPair(), Keys().client);
  // The cipher still reports itself initialised although encryption was switched off above, so the
  // two questions are not interchangeable after a reset.
  EXPECT_TRUE(holder.GetEncryption().IsInitialised());
}

// A connection that records the packets a handler sends.
class RecordingConnection final : public ITcpTransportConnection {
 public:
  std::string GetRemoteEndpoint() const override { return "10.0.0.2:7001"; }
  std::string GetLocalEndpoint() const override { return "10.0.0.1:50000"; }
  void OnPassword(std::string& login, std::string& password) override {
    login = "gateway";
    password = "secret";
  }
  void OnReady() override {}
  // The bytes are copied, so a test can read them after the handler's own buffer is gone. With
  // size 0 the range is empty and the payload is recorded as an empty vector.
  bool SendPacket(PacketCommand command, const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    sent.push_back({command, std::vector<uint8_t>(bytes, bytes + size)});
    return true;
  }
  void OnDataReceived(const void*, size_t) override {}
  // The returned lock owns the mutex until the caller lets it go. The mutex is recursive, so a
  // thread that already holds it can take it again without blocking itself.
  std::unique_lock<std::recursive_mutex> LockPacketWriter() override { return std::unique_lock(mutex); }

  struct Sent {
    PacketCommand command;
    std::vector<uint8_t> payload;
  };
  std::vector<Sent> sent;
  std::recursive_mutex mutex;
};

TEST(ProtocolHandlerClient, SendsTheServiceIdWithTheProtocolVersionAndThePemKeyZeroFilled) {
  ProtocolDataHolder holder;
  holder.SetServiceId(0x123);
  holder.SetClientKeyPair(Keys().client);
  holder.SetServerKeyPair(Keys().trusted_server);
  RecordingConnection connection;
  ProtocolHandlerClient handler;
  ASSERT_TRUE(handler.Init(holder, connection));
  EXPECT_EQ(holder.GetState(), 3u);
  ASSERT_EQ(connection.sent.size(), 1u);
  EXPECT_EQ(connection.sent[0].command, PacketCommand::kServiceId);
  const std::string pem = Keys().client->PublicKeyToString();
  // The payload has a fixed size of 480 bytes: two 4-byte little-endian numbers, then the key
  // text, then zeros. 0x123 becomes 23 01 00 00, and 64 00 00 00 is 100. That leaves 472 bytes for
  // the key, which is asserted before the copy so that a longer one cannot run past the vector.
  std::vector<uint8_t> expected(480, 0);
  const uint8_t head[] = {0x23, 0x01, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00};
  std::copy(std::begin(head), std::end(head), expected.begin());
  ASSERT_LE(sizeof(head) + pem.size(), expected.size());
  std::copy(pem.begin(), pem.end(), expected.begin() + sizeof(head));
  EXPECT_EQ(connection.sent[0].payload, expected);
}

TEST(ProtocolHandlerClient, CannotStartWithoutKeysOrAValidServiceId) {
  struct Case {
    bool service_id, client_key, server_key;
    const char* line;
  };
  const Case cases[] = {
      {false, true, true,
       "checks failed ['service_id_data.service_id == transport::kInvalidServiceId || service_id_data.service_id > "
       "transport::kMaxServiceId']"},
      {true, false, true, "checks failed ['!client_key_pair']"},
      {true, true, false, "checks failed ['!server_key_pair']"},
  };
  // Each case leaves out one of the three values. The capture is made anew for each, so a line
  // logged by one case cannot satisfy the next.
  for (const auto& c : cases) {
    oxel::testing::ScopedLogCapture capture;
    ProtocolDataHolder holder;
    if (c.service_id) holder.SetServiceId(1);
    if (c.client_key) holder.SetClientKeyPair(Keys().client);
    if (c.server_key) holder.SetServerKeyPair(Keys().trusted_server);
    RecordingConnection connection;
    ProtocolHandlerClient handler;
    EXPECT_FALSE(handler.Init(holder, connection)) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
    EXPECT_TRUE(capture->Contains("SendServiceId() failed [10.0.0.1:50000 -> 10.0.0.2:7001, service id = ")) << c.line;
    // A failed start leaves no trace: the state has not moved from 0 and no packet went out.
    EXPECT_EQ(holder.GetState(), 0u);
    EXPECT_TRUE(connection.sent.empty());
  }
}

TEST(ProtocolHandlerClient, AcceptsHeartbeatsInEveryStateAndOnlyTheExpectedCommandBesides) {
  oxel::testing::ScopedLogCapture capture;
  ProtocolDataHolder holder;
  holder.SetServiceId(1);
  RecordingConnection connection;
  ProtocolHandlerClient handler;
  // Init is not called here, so the holder is still in state 0. A heartbeat passes there, but only
  // with no payload; the same command with one byte is refused below.
  EXPECT_TRUE(handler.OnPacketRead(holder, connection, PacketCommand::kHeartbeat, 0, nullptr, 0));
  EXPECT_FALSE(handler.OnPacketRead(holder, connection, PacketCommand::kReady, 0, nullptr, 0));
  // This message names the remote endpoint first, while the failed-check message below names the
  // local one first.
  EXPECT_TRUE(capture->Contains("invalid protocol command [login '', 10.0.0.2:7001 -> 10.0.0.1:50000, service id = 1]"));
  const uint8_t byte = 1;
  EXPECT_FALSE(handler.OnPacketRead(holder, connection, PacketCommand::kHeartbeat, 0, &byte, 1));
  EXPECT_TRUE(capture->Contains("checks failed [data != nullptr || data_size != 0] [10.0.0.1:50000 -> 10.0.0.2:7001"));
  // In state 8 a data packet is an expected command, so the refusal comes from the check on its
  // empty payload. The failure also takes the state back to 0, which the last line can show
  // because it was 8 just before.
  holder.SetState(8);
  EXPECT_FALSE(handler.OnPacketRead(holder, connection, PacketCommand::kData, 0, nullptr, 0));
  EXPECT_TRUE(capture->Contains("checks failed [data == nullptr || data_size == 0]"));
  EXPECT_EQ(holder.GetState(), 0u);
}

}  // namespace
}  // namespace oxel::sockets
