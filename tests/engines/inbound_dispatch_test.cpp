// The inbound dispatch: every message is checked whole before any record of it is routed, and a
// malformed one is dropped with its line while the link goes on.

#include "oxel/engines/tcp_transport_client_event_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using engines_testing::Bytes;
using engines_testing::FakeTransportClientFactory;
using engines_testing::OpenGate;
using engines_testing::RecordingPublishPort;

// A message of `type` with `count` records of `record_size` bytes, each record's symbol "EURUSD" and a
// mark at byte 16 (the originator id of a report) telling the records apart.
Bytes Message(uint32_t type, uint32_t count, size_t record_size, uint32_t version = 200) {
  // The header takes 128 bytes and the records follow without gaps: Message(7, 2, 224) is 128 + 2
  // * 224 = 576 bytes long. Everything not written below stays zero, which also terminates the
  // six-letter symbols.
  Bytes bytes(128 + count * record_size, 0);
  std::memcpy(bytes.data() + 32, &type, 4);
  std::memcpy(bytes.data() + 36, &count, 4);
  std::memcpy(bytes.data() + 40, &version, 4);
  // Records too short for a 16-byte symbol are left blank. With a record size of 0 the header
  // still carries the count, as in Message(10, 5, 0), but no record bytes exist to be written.
  for (uint32_t i = 0; i < count && record_size >= 16; ++i) {
    std::memcpy(bytes.data() + 128 + i * record_size, "EURUSD", 6);
    // Marks start at 1, so a mark differs from the zero of an unwritten byte. In a 224-byte report
    // the second record's mark is 2 and lies at 128 + 224 + 16 = 368.
    if (record_size > 16) bytes[128 + i * record_size + 16] = static_cast<uint8_t>(i + 1);
  }
  return bytes;
}

// Runs a real engine session and a real event handler between a fake link and a recording port. A
// message goes in through Receive, and the test reads what reached the port or how the engine's
// state changed.
class InboundDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is never told of a connection here, so it starts in kDisconnected. Records are
    // routed all the same; a test that needs a session calls OnConnected itself.
    engine_ = CreateMatchingEngine(factory_, sockets::ClientSocketOptions(1, "h", 1, 3), 0, 42, 1, 1, OpenGate(port_));
    ASSERT_TRUE(engine_);
    handler_ = std::make_shared<TcpTransportClientEventHandler>("1", "pw", engine_, OpenGate(port_));
  }
  void Receive(const Bytes& message) { handler_->OnDataReceived(nullptr, message.data(), message.size()); }

  std::shared_ptr<FakeTransportClientFactory> factory_ = std::make_shared<FakeTransportClientFactory>();
  RecordingPublishPort port_;
  std::shared_ptr<IMatchingEngine> engine_;
  std::shared_ptr<TcpTransportClientEventHandler> handler_;
};

TEST_F(InboundDispatch, RoutesEachRecordInOrder) {
  // Reports are published one by one, while a market data message becomes a single event that
  // starts with its record count. A message with no records is still published, as the event with
  // count 0 shows.
  Receive(Message(7, 2, 224));
  Receive(Message(8, 0, 176));
  Receive(Message(8, 3, 176));
  Receive(Message(13, 1, 128));
  Receive(Message(5, 1, 5776));
  EXPECT_EQ(port_.Events(), (std::vector<std::string>{
                                "OnExecutionReport(EURUSD,1,0)",
                                "OnExecutionReport(EURUSD,2,0)",
                                "OnMarketDataUpdate(0)",
                                "OnMarketDataUpdate(3,EURUSD:0,EURUSD:0,EURUSD:0)",
                                "OnTradingSessionStatus(EURUSD,0)",
                                "OnTradeRequest(EURUSD,1)",
                            }));
}

TEST_F(InboundDispatch, HandsALogoutToTheEngineWhateverFollowsItsHeader) {
  // An engine takes a logout as a normal step only within a session, so the link is marked
  // connected and the engine logged on first.
  factory_->Last()->SetConnected(true);
  engine_->OnConnected();
  // The count says 5, yet 172 bytes of filler follow the 128-byte header. The length rule of the
  // record messages would refuse this; a logout is acted on by its header alone.
  Bytes logout = Message(10, 5, 0);
  logout.resize(300, 0xAB);
  Receive(logout);
  // No execution is pending, so the logout is answered at once and the state goes straight to
  // kStopped.
  EXPECT_EQ(engine_->GetState(), MatchingEngineState::kStopped);
}

// Each malformed message is dropped whole with its line, and the report that follows it is routed.
TEST_F(InboundDispatch, DropsAMalformedMessageWithItsLineAndGoesOn) {
  struct Case {
    const char* name;
    Bytes message;
    const char* line;
  };
  Bytes short_report = Message(7, 2, 224);
  // Leaves 575 bytes where two reports need 576. The first report is complete, so the case also
  // shows that it is not routed on its own.
  short_report.pop_back();
  Bytes unterminated = Message(7, 2, 224);
  // Fills the 16-byte symbol of the second record, at byte 352, leaving no zero in it. The first
  // record stays well formed and must still be held back.
  std::memset(unterminated.data() + 128 + 224, 'A', 16);
  Bytes unterminated_update = Message(8, 1, 176);
  std::memset(unterminated_update.data() + 128, 'B', 16);
  const Case cases[] = {
      {"empty", Bytes{}, "checks failed ['!buffer || buffer_len < sizeof(ecn::EcnMessageHeader)']"},
      {"shorter than a header", Bytes(127, 0), "checks failed ['!buffer || buffer_len < sizeof(ecn::EcnMessageHeader)']"},
      {"version 199", Message(7, 1, 224, 199), "checks failed ['header->api_version != ecn::kApiVersion']"},
      {"logout of version 199", Message(10, 0, 0, 199), "checks failed ['header->api_version != ecn::kApiVersion']"},
      {"reports one byte short", short_report,
       "checks failed ['buffer_len != sizeof(ecn::EcnMessageHeader) + header->count * "
       "sizeof(ecn::ExecutionReportMessage)']"},
      {"trade request count past the packet", Message(5, 0, 5776) /* count patched below */,
       "checks failed ['buffer_len != sizeof(ecn::EcnMessageHeader) + header->count * "
       "sizeof(ecn::TradeRequestMessage)']"},
      {"market data one record long", Message(8, 1, 177),
       "checks failed ['buffer_len != sizeof(ecn::EcnMessageHeader) + header->count * sizeof(ecn::MarketDataUpdate)']"},
      {"status with a spare byte", [] {
         Bytes b = Message(13, 1, 128);
         b.push_back(0);
         return b;
       }(),
       "checks failed ['buffer_len != sizeof(ecn::EcnMessageHeader) + header->count * "
       "sizeof(ecn::TradingSessionStatusMessage)']"},
      {"unused type 4", Message(4, 0, 0), "Unsupported message type: 4"},
      {"outbound type 1", Message(1, 1, 224), "Unsupported message type: 1"},
      {"second report without a symbol terminator", unterminated,
       "checks failed ['!HasTerminatedSymbols(records, header->count)']"},
      {"update without a symbol terminator", unterminated_update,
       "checks failed ['!HasTerminatedSymbols(records, header->count)']"},
  };
  // The case is copied because the table is const and one message is patched below.
  for (Case c : cases) {
    if (std::string(c.name) == "trade request count past the packet") {
      // The largest value the count field can hold, in a packet that is nothing but a header. The
      // length check has to refuse it before a record is read.
      const uint32_t huge = 0xFFFFFFFFu;
      std::memcpy(c.message.data() + 36, &huge, 4);
    }
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    testing::ScopedLogCapture capture;
    port_.Clear();
    Receive(c.message);
    EXPECT_TRUE(port_.Events().empty()) << c.name;
    EXPECT_TRUE(capture->Contains(c.line)) << c.name << ": " << ::testing::PrintToString(capture->Texts());
    // Exactly one report must arrive: more would mean records of the dropped message had come
    // through late, none that the handler had stopped working.
    Receive(Message(7, 1, 224));
    EXPECT_EQ(port_.Count("OnExecutionReport"), 1u) << c.name;
  }
}

TEST_F(InboundDispatch, GivesTheTransportItsCredentials) {
  std::string login = "old";
  std::string password = "old";
  // Both strings are passed by reference and overwritten, whatever they held before.
  handler_->OnPassword(login, password);
  EXPECT_EQ(login, "1");
  EXPECT_EQ(password, "pw");
  EXPECT_TRUE(handler_->IsValid());
}

TEST_F(InboundDispatch, EmptyCredentialsMakeTheHandlerInvalid) {
  testing::ScopedLogCapture capture;
  // The port and engine are usable, so the empty login alone makes the handler invalid. The
  // constructor logs the reason, and the caller has to ask IsValid.
  EXPECT_FALSE(TcpTransportClientEventHandler("", "pw", engine_, OpenGate(port_)).IsValid());
  EXPECT_TRUE(capture->Contains("checks failed ['login.empty()']"));
  EXPECT_FALSE(TcpTransportClientEventHandler("1", "", engine_, OpenGate(port_)).IsValid());
  EXPECT_TRUE(capture->Contains("checks failed ['password.empty()']"));
}

TEST_F(InboundDispatch, EventsAfterTheEngineIsGoneAreDropped) {
  // Drops the fixture's reference to the engine. The handler stays alive and must cope with
  // callbacks that arrive later; none of them may reach the port.
  engine_.reset();
  Receive(Message(7, 1, 224));
  handler_->OnConnected(nullptr);
  handler_->OnDisconnected(nullptr);
  EXPECT_TRUE(port_.Events().empty());
}

}  // namespace
}  // namespace oxel::metatrader
