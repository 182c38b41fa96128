// The client side of the handshake against the engine peer, joined in memory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxel/peers/transport_link.h"
#include "oxel/support/capturing_logger.h"
#include "transport_test_keys.h"

namespace oxel::sockets {
namespace {

using peers::EngineFault;
using peers::EngineTransportPeer;
using peers::EngineTransportPeerOptions;
using peers::InMemoryTransportLink;
using peers::TransportClientSetup;
using transport_testing::Keys;
using Bytes = std::vector<uint8_t>;

// The two endings differ in more than the login: the second names the endpoints in the opposite
// order. Both are compared as exact text, so a change to the log format has to be made here as
// well.
constexpr char kClientSuffix[] = " [127.0.0.1:50000 -> 127.0.0.1:7001, service id = 1]";
constexpr char kDispatchSuffix[] = " [login 'gateway', 127.0.0.1:7001 -> 127.0.0.1:50000, service id = 1]";

// Login and password stay at the defaults of the setup, which must match those of the engine
// options. The tests rely on the default login being "gateway".
TransportClientSetup Client() {
  TransportClientSetup setup;
  setup.client_key_pair = Keys().client;
  setup.trusted_server_key = Keys().trusted_server;
  return setup;
}

EngineTransportPeerOptions Engine(EngineFault fault = EngineFault::kNone) {
  EngineTransportPeerOptions options;
  options.server_key = Keys().server;
  // The second key is only needed by the faults that sign with or encrypt for somebody else, so
  // other engines are built without it.
  if (fault == EngineFault::kWrongSignature || fault == EngineFault::kSessionKeyForAnotherClient) {
    options.untrusted_key = transport_testing::Untrusted();
  }
  // 50 rounds lie between the two counts the client refuses: zero, and more than 1000000.
  options.number_of_hashes = 50;
  options.fault = fault;
  return options;
}

// The content depends only on the index, so two messages of the same size are equal. The 17-byte
// phrase repeats, which gives the compression something to do in the larger messages.
Bytes Message(size_t size) {
  Bytes message(size);
  for (size_t i = 0; i < size; ++i) message[i] = static_cast<uint8_t>("execution report "[i % 17]);
  return message;
}

// Data both ways over a ready session.
void ExpectDataFlowsBothWays(InMemoryTransportLink& link, const std::string& label) {
  // A failed ASSERT leaves this helper but not the test that called it, so statements after the
  // call still run.
  ASSERT_TRUE(link.IsClientReady()) << label;
  // The single byte is an edge case of its own: Compress refuses inputs of one byte or less, so
  // such a message has to arrive intact in a compressed session too.
  const Bytes order = Message(352), snapshot = Message(17728), tiny = {0x2A};
  EXPECT_TRUE(link.SendFromClient(order)) << label;
  EXPECT_TRUE(link.SendFromClient(tiny)) << label;
  // The peer must have received nothing before this helper runs, since its list is expected to
  // hold these two messages and no more.
  ASSERT_EQ(link.GetPeer().GetReceivedData().size(), 2u) << label << ": " << link.GetPeer().GetRefusal();
  EXPECT_EQ(link.GetPeer().GetReceivedData()[0], order) << label;
  EXPECT_EQ(link.GetPeer().GetReceivedData()[1], tiny) << label;
  // The client may already hold data that the engine sent right behind its ready packet, so the
  // check is relative to this count.
  const size_t before = link.GetClientReceivedData().size();
  EXPECT_TRUE(link.GetPeer().SendData(snapshot)) << label;
  // The heartbeat travels behind the snapshot, yet the count below may grow by one only:
  // heartbeats are not handed to the owner as data.
  EXPECT_TRUE(link.GetPeer().SendHeartbeat()) << label;
  // What the peer queued reaches the client in this call, so the checks on the client's side have
  // to come after it.
  link.Pump();
  ASSERT_EQ(link.GetClientReceivedData().size(), before + 1) << label;
  EXPECT_EQ(link.GetClientReceivedData().back(), snapshot) << label;
  EXPECT_TRUE(link.IsClientReady()) << label;
}

TEST(TransportHandshake, LogsOnWithAProvenEngineKeyAndCarriesEncryptedCompressedData) {
  oxel::testing::ScopedLogCapture capture;
  InMemoryTransportLink link(Client(), Engine());
  link.Connect();
  ASSERT_TRUE(link.IsClientReady()) << link.GetPeer().GetRefusal();
  EXPECT_EQ(link.GetPeer().GetClientLogin(), "gateway");
  EXPECT_TRUE(link.GetPeer().IsKeyed());
  EXPECT_TRUE(link.GetClientHolder().IsEncryptionEnabled());
  EXPECT_TRUE(link.GetClientHolder().IsCompressionEnabled());
  EXPECT_TRUE(link.GetClientHolder().IsReady());
  // 8 is the state that goes with a ready session. After a disconnection the tests below expect 0.
  EXPECT_EQ(link.GetClientHolder().GetState(), 8u);
  ExpectDataFlowsBothWays(link, "default");
  // A good session must log nothing at all. The streamed front() is evaluated only when the check
  // fails, so it is not called on an empty list.
  EXPECT_TRUE(capture->Lines().empty()) << capture->Texts().front();
}

// However the engine cuts or bunches its writes, and whatever it may leave out, the session comes up.
TEST(TransportHandshake, ComesUpWhateverTheWritesAndOptionsOfTheEngine) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each gets both
    // sides, since some settings, such as the login, must be changed on both together.
    void (*adjust)(EngineTransportPeerOptions&, TransportClientSetup&);
  };
  const Case cases[] = {
      {"no compression", [](EngineTransportPeerOptions& e, TransportClientSetup&) { e.compression_enabled = false; }},
      {"no authentication", [](EngineTransportPeerOptions& e, TransportClientSetup&) {
         e.authentication_required = false;
       }},
      {"one hash round", [](EngineTransportPeerOptions& e, TransportClientSetup&) { e.number_of_hashes = 1; }},
      {"31-character login", [](EngineTransportPeerOptions& e, TransportClientSetup& c) {
         // 31 characters is the longest login the client accepts; 32 are refused in a later test.
         // Both sides get the same string, or the engine would not know the client.
         e.login = c.login = std::string(31, 'L');
       }},
      {"engine writes byte by byte", [](EngineTransportPeerOptions& e, TransportClientSetup&) {
         // With one byte per write, headers and payloads arrive in pieces, so the reader has to
         // keep an incomplete packet until the rest is there.
         e.write_chunk_size = 1;
       }},
      {"client writes byte by byte", [](EngineTransportPeerOptions&, TransportClientSetup& c) {
         c.write_chunk_size = 1;
       }},
      {"engine coalesces: heartbeat before the session key, data behind ready",
       [](EngineTransportPeerOptions& e, TransportClientSetup&) {
         // Here the opposite is tested: one read can hold several packets, and the data behind
         // ready must be delivered rather than dropped with the end of the handshake.
         e.coalesce_writes = true;
         e.data_after_ready = {Message(100), Message(11552)};
       }},
      {"coalesced and cut in 7-byte pieces", [](EngineTransportPeerOptions& e, TransportClientSetup&) {
         e.coalesce_writes = true;
         // Seven-byte cuts of a joined stream let one piece hold the end of one packet and the
         // start of the next.
         e.write_chunk_size = 7;
         e.data_after_ready = {Message(5)};
       }},
  };
  for (const auto& c : cases) {
    oxel::testing::ScopedLogCapture capture;
    EngineTransportPeerOptions engine = Engine();
    TransportClientSetup client = Client();
    c.adjust(engine, client);
    // Taken after adjust() has run: 2 for the first coalescing row, 1 for the second and 0 for the
    // others. These messages must be with the client by the time Connect() returns.
    const size_t data_after_ready = engine.data_after_ready.size();
    InMemoryTransportLink link(client, engine);
    link.Connect();
    ASSERT_TRUE(link.IsClientReady()) << c.name << ": " << link.GetPeer().GetRefusal();
    EXPECT_EQ(link.GetClientReceivedData().size(), data_after_ready) << c.name;
    ExpectDataFlowsBothWays(link, c.name);
    EXPECT_TRUE(capture->Lines().empty()) << c.name;
  }
}

// Every handshake and framing fault of the engine ends the session with its line; nothing of it reaches
// the owner as data, and the client never reports the session ready.
TEST(TransportHandshake, RefusesEveryEngineFaultWithItsLine) {
  struct Case {
    EngineFault fault;
    std::string line;
  };
  // A fault may have two rows, one for the inner cause and one for the line of the caller that
  // gave up, so both have to be logged. Limits are tested one step beyond: 1000001 hashes against
  // 1000000, and key or salt data one byte off. In the sequence gap the engine jumps from 1 to 3
  // where 2 is due.
  const Case cases[] = {
      {EngineFault::kWrongSignature, "AsymmetricEncryption::Decrypt(kPublicKey) failed"},
      {EngineFault::kWrongSignature, std::string("failed to extract session key and/or salt") + kClientSuffix},
      {EngineFault::kSignatureOverOtherBytes, "Invalid server key (cannot verify signature)"},
      {EngineFault::kSessionKeyOneByteShort,
       std::string("checks failed [data == nullptr || data_size != sizeof(SessionKeyData)]") + kClientSuffix},
      {EngineFault::kSessionKeyOneByteLong,
       std::string("checks failed [data == nullptr || data_size != sizeof(SessionKeyData)]") + kClientSuffix},
      {EngineFault::kSessionKeyForAnotherClient, "AsymmetricEncryption::Decrypt(kPrivateKey) failed"},
      {EngineFault::kAuthenticationWithoutEncryption,
       std::string("checks failed [!session_key_data.encryption_required && session_key_data.authentication_required]") +
           kClientSuffix},
      {EngineFault::kSaltOneByteShort,
       std::string("checks failed [data == nullptr || data_size != sizeof(SaltData)]") + kClientSuffix},
      {EngineFault::kSaltOneByteShort, "ProcessSaltData() failed"},
      {EngineFault::kSaltWithZeroByte, std::string("invalid salt size") + kClientSuffix},
      {EngineFault::kZeroHashes, std::string("number of hashes is zero") + kClientSuffix},
      {EngineFault::kTooManyHashes, std::string("number of hashes 1000001 is above the limit of 1000000") + kClientSuffix},
      {EngineFault::kReadyWithPayload, std::string("checks failed [data != nullptr || data_size != 0]") + kClientSuffix},
      {EngineFault::kDataBeforeReady, std::string("invalid protocol command") + kDispatchSuffix},
      {EngineFault::kBadCrc, "Packet header CRC is not valid (sequence number = 1)"},
      {EngineFault::kSequenceGap, "Packet sequence number 3 is not valid (expected 2)"},
      {EngineFault::kWrongHeaderVersion,
       "checks failed ['packet_header_.header_version != PacketHeader::kCurrentVersion']"},
      {EngineFault::kInvalidCommand, "packet_header_.command >= PacketCommand::kCommandsCount']"},
      {EngineFault::kOversizedPlainLength,
       "checks failed ['static_cast<size_t>(packet_header_.data_size) > kMaxDataSize']"},
      {EngineFault::kOversizedEncryptedLength,
       "checks failed ['static_cast<size_t>(packet_header_.data_size) > kMaxEncryptedDataSize']"},
      {EngineFault::kShortEncryptedPayload, "Encrypted packet of 16 bytes is too short (sequence number = 2)"},
      {EngineFault::kPlainPacketInEncryptedSession,
       std::string("unencrypted packet in an encrypted session") + kDispatchSuffix},
  };
  for (const auto& c : cases) {
    oxel::testing::ScopedLogCapture capture;
    // Each row gets a new link, so a session broken by one fault can't influence the next row.
    InMemoryTransportLink link(Client(), Engine(c.fault));
    link.Connect();
    const std::string label = std::to_string(static_cast<int>(c.fault)) + ": " + c.line;
    EXPECT_FALSE(link.IsClientReady()) << label;
    EXPECT_FALSE(link.IsConnected()) << label;
    // A refusal must end in one disconnection, not in one per layer that reports the failure.
    EXPECT_EQ(link.GetDisconnections(), 1u) << label;
    EXPECT_TRUE(link.GetClientReceivedData().empty()) << label;
    EXPECT_TRUE(capture->Contains(c.line)) << label;
    // Whatever layer finds the fault, the failure has to travel up to the read handler, which adds
    // this common line and ends the session.
    EXPECT_TRUE(capture->Contains("OnBytesRead() failed")) << label;
    // The state goes back to 0, so nothing of the failed handshake is carried into a later
    // connection.
    EXPECT_EQ(link.GetClientHolder().GetState(), 0u) << label;
  }
}

TEST(TransportHandshake, AnEngineThatClosesInAnyStateLeavesTheSessionDown) {
  // The closing points run through the handshake in order, from the service id to just after
  // ready. The last one shows that a session that was complete also falls back to the same state.
  const EngineFault faults[] = {EngineFault::kCloseOnServiceId, EngineFault::kCloseInsideSessionKey,
                                EngineFault::kCloseAfterSessionKey, EngineFault::kCloseOnLogin,
                                EngineFault::kCloseAfterSalt,      EngineFault::kCloseOnPassword,
                                EngineFault::kCloseAfterReady};
  for (EngineFault fault : faults) {
    InMemoryTransportLink link(Client(), Engine(fault));
    link.Connect();
    EXPECT_FALSE(link.IsClientReady()) << static_cast<int>(fault);
    EXPECT_EQ(link.GetDisconnections(), 1u) << static_cast<int>(fault);
    // For the closes after the session key, encryption may already have been set up, so this
    // checks that it is switched off again.
    EXPECT_FALSE(link.GetClientHolder().IsEncryptionEnabled()) << static_cast<int>(fault);
    EXPECT_EQ(link.GetClientHolder().GetState(), 0u) << static_cast<int>(fault);
  }
}

TEST(TransportHandshake, ANewConnectionRunsTheHandshakeAfreshFromSequenceOne) {
  InMemoryTransportLink link(Client(), Engine());
  link.Connect();
  ASSERT_TRUE(link.IsClientReady());
  // This message moves the sequence numbers past those of the handshake. If either side kept its
  // counter over the reconnect, the first packets of the second handshake would be refused.
  ASSERT_TRUE(link.SendFromClient(Message(40)));
  link.Connect();
  ASSERT_TRUE(link.IsClientReady()) << link.GetPeer().GetRefusal();
  // The helper expects just two messages at the peer, so the 40-byte message of the first
  // connection must no longer be in its list.
  ExpectDataFlowsBothWays(link, "second connection");
}

// The engine asks for no encryption: refused unless this engine's setting allows it, and its identity
// is proven even then.
TEST(TransportHandshake, APlainSessionIsRefusedUnlessAllowedAndTheEngineKeyIsProvenEitherWay) {
  EngineTransportPeerOptions plain = Engine();
  // Both flags are cleared together because authentication without encryption is a fault in
  // itself, refused with a line of its own.
  plain.encryption_required = false;
  plain.authentication_required = false;
  {
    oxel::testing::ScopedLogCapture capture;
    InMemoryTransportLink link(Client(), plain);
    link.Connect();
    EXPECT_FALSE(link.IsClientReady());
    EXPECT_TRUE(capture->Contains(
        std::string("the server asks for an unencrypted session, which is not allowed for this engine") +
        kClientSuffix));
  }
  TransportClientSetup allowing = Client();
  // The permission is part of the client's policy and off by default: the engine's request alone
  // can't turn encryption off.
  allowing.policy.plain_session_allowed = true;
  {
    InMemoryTransportLink link(allowing, plain);
    link.Connect();
    ASSERT_TRUE(link.IsClientReady()) << link.GetPeer().GetRefusal();
    // Neither side may hold a session key now, and data must flow all the same.
    EXPECT_FALSE(link.GetClientHolder().IsEncryptionEnabled());
    EXPECT_FALSE(link.GetPeer().IsKeyed());
    ExpectDataFlowsBothWays(link, "plain session");
  }
  {
    oxel::testing::ScopedLogCapture capture;
    // The client still allows plain sessions here, so the refusal can come only from the
    // signature, which is checked whether or not a session key follows.
    EngineTransportPeerOptions impostor = plain;
    impostor.fault = EngineFault::kWrongSignature;
    impostor.untrusted_key = transport_testing::Untrusted();
    InMemoryTransportLink link(allowing, impostor);
    link.Connect();
    EXPECT_FALSE(link.IsClientReady());
    EXPECT_TRUE(capture->Contains("AsymmetricEncryption::Decrypt(kPublicKey) failed"));
  }
}

TEST(TransportHandshake, RefusesCredentialsOfTheWrongLengthBeforeSendingThem) {
  // The lengths 0 and 32 lie just outside the accepted range of 1 to 31.
  const std::string logins[] = {"", std::string(32, 'L')};
  for (const auto& login : logins) {
    oxel::testing::ScopedLogCapture capture;
    TransportClientSetup client = Client();
    client.login = login;
    InMemoryTransportLink link(client, Engine());
    link.Connect();
    EXPECT_FALSE(link.IsClientReady());
    EXPECT_TRUE(capture->Contains(std::string("invalid login or password size") + kClientSuffix)) << login;
    EXPECT_TRUE(capture->Contains(std::string("SendLogin() failed") + kClientSuffix)) << login;
    // The empty login at the peer shows that the refusal came before anything was sent.
    EXPECT_EQ(link.GetPeer().GetClientLogin(), "");
  }
}

TEST(TransportHandshake, AWrongPasswordIsRefusedByTheEngine) {
  TransportClientSetup client = Client();
  client.password = "not the secret";
  InMemoryTransportLink link(client, Engine());
  link.Connect();
  EXPECT_FALSE(link.IsClientReady());
  // The client sends a digest of the password, so the mismatch is found by the engine. The reason
  // is therefore read from the peer; the client just sees its session end.
  EXPECT_EQ(link.GetPeer().GetRefusal(), "password digest does not match");
}

TEST(TransportHandshake, HeartbeatOptionsTheClientRefusesLeaveHeartbeatsOffAndTheHandshakeGoesOn) {
  oxel::testing::ScopedLogCapture capture;
  EngineTransportPeerOptions engine = Engine();
  engine.heartbeat_interval_seconds = 10;
  // An interval of 10 seconds with no missed heartbeat allowed is contradictory. The client drops
  // both values, so its interval stays 0, but goes on with the handshake.
  engine.max_missed_heartbeats_allowed = 0;
  InMemoryTransportLink link(Client(), engine);
  link.Connect();
  ASSERT_TRUE(link.IsClientReady());
  EXPECT_TRUE(capture->Contains("checks failed ['max_missed_heartbeats_allowed == 0 && heartbeat_interval_seconds > 0']"));
  EXPECT_EQ(link.GetClientHolder().GetHeartbeatIntervalSeconds(), 0);

  // The same engine options are changed and given to a second link, which shows that a valid pair,
  // 5 seconds and 3 misses, is taken over as sent.
  engine.heartbeat_interval_seconds = 5;
  engine.max_missed_heartbeats_allowed = 3;
  InMemoryTransportLink accepted(Client(), engine);
  accepted.Connect();
  ASSERT_TRUE(accepted.IsClientReady());
  EXPECT_EQ(accepted.GetClientHolder().GetHeartbeatIntervalSeconds(), 5);
  EXPECT_EQ(accepted.GetClientHolder().GetMaxMissedHeartbeats(), 3);
}

}  // namespace
}  // namespace oxel::sockets
