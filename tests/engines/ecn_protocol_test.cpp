// Every record of the order protocol byte for byte. The expected bytes are written out by hand from the
// protocol's layout tables (little-endian, every unnamed byte zero), never produced by the code under
// test: engines written apart from ours read the same bytes.

#include "oxel/engines/ecn_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/tcp_transport_client_event_handler.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using engines_testing::Bytes;
using engines_testing::FakeTransportClientFactory;
using engines_testing::OpenGate;
using engines_testing::RecordingPublishPort;

// `size` zero bytes with the hex pieces ("88 77 ...") written at their offsets.
Bytes Golden(size_t size, std::initializer_list<std::pair<size_t, const char*>> pieces) {
  // Starting from all zeros makes each offset without a piece an assertion too: a stray nonzero
  // byte in padding or an unset field shows up in the comparison.
  Bytes bytes(size, 0);
  for (const auto& [offset, hex] : pieces) {
    size_t at = offset;
    // Spaces only separate bytes and do not move the write position. The piece {8, "0b 0a"}
    // therefore puts 0x0b at offset 8 and 0x0a at offset 9.
    for (const char* p = hex; *p != '\0';) {
      if (*p == ' ') {
        ++p;
        continue;
      }
      unsigned value = 0;
      std::sscanf(p, "%2x", &value);
      // at() throws std::out_of_range when a piece runs past `size`, so a mistyped offset fails
      // the test instead of writing outside the buffer. Pieces need two digits per byte, since p
      // moves on by two whatever sscanf read.
      bytes.at(at++) = static_cast<uint8_t>(value);
      p += 2;
    }
  }
  return bytes;
}

// A message on the wire is the 128-byte header with its record directly behind it, so joining the
// two needs no padding between them.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char piece[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(piece, sizeof(piece), "%02x", bytes[i]);
    text += piece;
    // Sixteen bytes to a row let a mismatch be traced back to an offset: row n, counted from zero,
    // starts at byte 16 * n. Byte 40, for instance, is the ninth of row 2.
    text += (i % 16 == 15) ? '\n' : ' ';
  }
  return text;
}

// The header the engine below writes: sender 0x1122334455667788, target 0x0A0B, the type, the count
// and version 200 (0xC8).
Bytes Header(const char* type, const char* count) {
  return Golden(128, {{0, "88 77 66 55 44 33 22 11"}, {8, "0b 0a 00 00 00 00 00 00"}, {32, type}, {36, count},
                      {40, "c8 00 00 00"}});
}

// "EURUSD" as a 16-byte symbol field.
constexpr const char* kEurUsd = "45 55 52 55 53 44";

// An engine on a fake link, logged on, stream id 0x33.
class EngineWire : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = CreateMatchingEngine(factory_, sockets::ClientSocketOptions(1, "127.0.0.1", 7001, 3), 5, 0x0A0B,
                                   0x1122334455667788ULL, 0x33, OpenGate(port_));
    ASSERT_TRUE(engine_);
    // The fake client refuses Send() until it is marked connected, and the recording port answers
    // the news of a connection with Logon(). Swapping these two lines would lose the logon record
    // that the first test reads.
    factory_->Last()->SetConnected(true);
    engine_->OnConnected();
    ASSERT_TRUE(engine_->IsLoggedOn());
  }
  Bytes LastSent() const {
    const auto sent = factory_->Last()->Sent();
    // back() on an empty vector is undefined, so with nothing sent the result is an empty message,
    // which then fails the comparison in the calling test.
    return sent.empty() ? Bytes{} : sent.back();
  }

  // The factory refers to its clients weakly: Last() finds one only while engine_ holds it.
  // Members are destroyed in reverse order, so the engine reference goes first, while the port and
  // the factory still exist.
  std::shared_ptr<FakeTransportClientFactory> factory_ = std::make_shared<FakeTransportClientFactory>();
  RecordingPublishPort port_;
  std::shared_ptr<IMatchingEngine> engine_;
};

TEST_F(EngineWire, LogonCarriesTheConstantSevenAndTheStreamId) {
  const auto sent = factory_->Last()->Sent();
  // SetUp has already logged the engine on. Exactly one message also shows that connecting sends
  // nothing besides the logon, because the port subscribes symbols only when asked to.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Hex(sent[0]), Hex(Concat(Header("09 00 00 00", "01 00 00 00"),
                                     Golden(1024, {{0, "07 00 00 00 00 00 00 00"}, {8, "33 00 00 00 00 00 00 00"}}))));
}

TEST_F(EngineWire, LogoutIsTheHeaderAloneWithCountZero) {
  engine_->Stop();
  // Count zero means that no record follows, so the message ends with the header. LastSent() still
  // finds the client after Stop() because engine_ is alive and holding it.
  const Bytes logout = LastSent();
  EXPECT_EQ(logout.size(), 128u);
  EXPECT_EQ(Hex(logout), Hex(Header("0a 00 00 00", "00 00 00 00")));
}

TEST_F(EngineWire, SubscriptionCarriesSymbolStreamActionAndPool) {
  // The eight bytes of the stream id all differ, so a wrong byte order cannot pass unnoticed. The
  // id on the wire is the argument and not the engine's own 0x33, unlike in updates and cancels.
  engine_->SendSubscriptionRequest(ecn::Symbol("EURUSD"), 0x0102030405060708ULL, 0x99,
                                   ecn::SubscriptionRequestAction::kSubscribe);
  EXPECT_EQ(Hex(LastSent()), Hex(Concat(Header("0b 00 00 00", "01 00 00 00"),
                                        Golden(128, {{0, kEurUsd},
                                                     {16, "08 07 06 05 04 03 02 01"},
                                                     {24, "00 00 00 00"},
                                                     {120, "99 00 00 00 00 00 00 00"}}))));
  // Only the action at offset 24 changes, from 0 to 1; the symbol, stream and pool have to be
  // repeated in full.
  engine_->SendSubscriptionRequest(ecn::Symbol("EURUSD"), 0x0102030405060708ULL, 0x99,
                                   ecn::SubscriptionRequestAction::kUnsubscribe);
  EXPECT_EQ(Hex(LastSent()), Hex(Concat(Header("0b 00 00 00", "01 00 00 00"),
                                        Golden(128, {{0, kEurUsd},
                                                     {16, "08 07 06 05 04 03 02 01"},
                                                     {24, "01 00 00 00"},
                                                     {120, "99 00 00 00 00 00 00 00"}}))));
}

// Quantities 1.5 (0x8F0D180), A-book 0.5 (0x2FAF080), minimum 0.01 (0xF4240); originator 0x1234; login
// 0x5566; stream 0x44; GTD (3); expiration 0x77; SELL; pool 0x88; API data 1..8.
TEST_F(EngineWire, AddOrderIsLaidOutAsTheTableSays) {
  // Holds the inputs that vary and the wire fields that depend on them. The fields that are the
  // same for each case are written once, in the expected record below.
  struct Case {
    const char* name;
    int64_t ticks;
    OrderReference reference;
    // What differs between the cases.
    const char* limit_price;
    const char* visible_quantity;
    const char* order_type;
    const char* reference_sender;
    const char* reference_order;
  };
  // Zero ticks make a market order: type 2 and visible quantity 0. Any other price here gives a
  // limit order of type 1 that shows its whole quantity, 150000000 or 0x08F0D180. The caller's
  // reference is used only when both halves are nonzero; {0xAB, 0} falls back as a whole to the
  // engine's sender id and the originator id 0x1234, so the 0xAB is dropped too.
  const Case cases[] = {
      {"market order, own reference", 0, {}, "00 00 00 00 00 00 00 00", "00 00 00 00 00 00 00 00", "02 00 00 00",
       "88 77 66 55 44 33 22 11", "34 12 00 00 00 00 00 00"},
      {"limit order, caller's reference", 0x1C9C38, {0xAB, 0xCD}, "38 9c 1c 00 00 00 00 00",
       "80 d1 f0 08 00 00 00 00", "01 00 00 00", "ab 00 00 00 00 00 00 00", "cd 00 00 00 00 00 00 00"},
      {"reference with a zero half", 0x1C9C38, {0xAB, 0}, "38 9c 1c 00 00 00 00 00", "80 d1 f0 08 00 00 00 00",
       "01 00 00 00", "88 77 66 55 44 33 22 11", "34 12 00 00 00 00 00 00"},
  };
  // Eight 8-byte values make 64 bytes, which fill offsets 160 to 223, the end of the 224-byte
  // record.
  const int64_t api_data[ecn::kApiDataCount] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    // If an order were refused, LastSent() would still return the message of the case before it,
    // so the assert ends the test ahead of a misleading comparison.
    ASSERT_TRUE(engine_->SendOrder(150000000, 50000000, 1000000, ecn::Symbol("EURUSD"), ecn::Price(c.ticks, 5),
                                   0x1234, ecn::OrderSide::kSell, 0x44, 0x5566, ecn::ExpirationType::kGtd, 0x77,
                                   api_data, sizeof(api_data), 0x88, c.reference))
        << c.name;
    // Offset 80 holds the stream id passed to SendOrder, 0x44, and not the 0x33 given to the
    // engine at creation. Updates and cancels behave the other way round.
    const Bytes expected = Concat(Header("01 00 00 00", "01 00 00 00"),
                                  Golden(224, {{0, "34 12 00 00 00 00 00 00"},
                                               {8, "66 55 00 00 00 00 00 00"},
                                               {16, c.limit_price},
                                               {32, "80 d1 f0 08 00 00 00 00"},
                                               {40, "80 f0 fa 02 00 00 00 00"},
                                               {48, "40 42 0f 00 00 00 00 00"},
                                               {56, c.visible_quantity},
                                               {64, kEurUsd},
                                               {80, "44 00 00 00 00 00 00 00"},
                                               {88, "77 00 00 00 00 00 00 00"},
                                               {96, "01 00 00 00"},
                                               {100, "03 00 00 00"},
                                               {104, c.order_type},
                                               {108, "01 00 00 00"},
                                               {128, c.reference_sender},
                                               {136, c.reference_order},
                                               {152, "88 00 00 00 00 00 00 00"},
                                               {160, "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
                                               {176, "03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00"},
                                               {192, "05 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00"},
                                               {208, "07 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00"}}));
    EXPECT_EQ(Hex(LastSent()), Hex(expected)) << c.name;
  }
}

TEST_F(EngineWire, AddOrderWithoutApiDataCarriesZeros) {
  ASSERT_TRUE(engine_->SendOrder(1, 0, 0, ecn::Symbol("EURUSD"), ecn::Price(), 9, ecn::OrderSide::kBuy, 0x44, 1,
                                 ecn::ExpirationType::kIoc, 0, nullptr, 0, 0, {}));
  const Bytes sent = LastSent();
  // The size is checked first because the next line computes iterators from it. The API data
  // starts at 128 + 160 = 288 and runs to the end at 352, which is the 64 bytes compared with
  // zeros.
  ASSERT_EQ(sent.size(), 128u + 224u);
  EXPECT_EQ(Bytes(sent.begin() + 128 + 160, sent.end()), Bytes(64, 0));
}

// The caller's update and cancel records go out as they are, with the engine's stream id (0x33) written
// in place of whatever the caller put there.
TEST_F(EngineWire, UpdateAndCancelCarryTheEnginesStreamId) {
  ecn::UpdateOrderMessage update = ecn::MakeUpdateOrderMessage(0x1234, 0x5566, ecn::Symbol("EURUSD"), 0x1C9C38,
                                                               150000000, 50000000, 1000000, ecn::OrderSide::kSell);
  // A value that is neither zero nor the engine's id proves that the field is overwritten, and not
  // merely filled in when empty. The record built above is otherwise sent as it is.
  update.stream_id = 0xDEAD;
  ASSERT_TRUE(engine_->UpdateOrder(update));
  // The builder is given one total quantity, 150000000, and the record carries it twice, at
  // offsets 56 and 80. Offset 88 must show 0x33 in place of 0xDEAD.
  EXPECT_EQ(Hex(LastSent()), Hex(Concat(Header("02 00 00 00", "01 00 00 00"),
                                        Golden(224, {{0, "34 12 00 00 00 00 00 00"},
                                                     {8, "66 55 00 00 00 00 00 00"},
                                                     {16, kEurUsd},
                                                     {40, "38 9c 1c 00 00 00 00 00"},
                                                     {56, "80 d1 f0 08 00 00 00 00"},
                                                     {64, "80 f0 fa 02 00 00 00 00"},
                                                     {72, "40 42 0f 00 00 00 00 00"},
                                                     {80, "80 d1 f0 08 00 00 00 00"},
                                                     {88, "33 00 00 00 00 00 00 00"},
                                                     {104, "01 00 00 00 01 00 00 00 01 00 00 00"},
                                                     {120, "01 00 00 00"}}))));

  ecn::CancelOrderMessage cancel = ecn::MakeCancelOrderMessage(0x1234, 0x5566, ecn::Symbol("EURUSD"),
                                                               ecn::OrderSide::kBuy);
  cancel.stream_id = 0xDEAD;
  ASSERT_TRUE(engine_->CancelOrder(cancel));
  // The last piece spans four 4-byte fields, at offsets 48, 52, 56 and 60, with the values 0, 1, 0
  // and 1. The stream id is at 40 here, while an update has it at 88.
  EXPECT_EQ(Hex(LastSent()), Hex(Concat(Header("03 00 00 00", "01 00 00 00"),
                                        Golden(160, {{0, "34 12 00 00 00 00 00 00"},
                                                     {8, "66 55 00 00 00 00 00 00"},
                                                     {16, kEurUsd},
                                                     {40, "33 00 00 00 00 00 00 00"},
                                                     {48, "00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00"}}))));
}

// A request whose every byte is set (fill i byte j = i * 7 + j + 1), so the acknowledgement shows what
// it took from where.
std::unique_ptr<ecn::TradeRequestMessage> FilledRequest(uint32_t fill_count) {
  // The request is a 32-byte head, 32 fills of 176 bytes (up to offset 5664), two 4-byte values
  // and a rest that stays 0xEE. If any of that rest reached the acknowledgement, it would differ
  // from the expected zeros.
  Bytes bytes(5776, 0xEE);
  std::memcpy(bytes.data(), "EURUSD", 6);
  std::memset(bytes.data() + 6, 0, 10);
  const Bytes head = Golden(16, {{0, "11 00 00 00 00 00 00 00"}, {12, "28 00 00 00"}});
  // The head is copied in two parts, bytes 0 to 7 and 12 to 15, because the fill count goes
  // between them at offset 24.
  std::memcpy(bytes.data() + 16, head.data(), 8);
  bytes[24] = static_cast<uint8_t>(fill_count);
  bytes[25] = bytes[26] = bytes[27] = 0;
  std::memcpy(bytes.data() + 28, head.data() + 12, 4);
  // All 32 fills are written whatever fill_count says, so an acknowledgement that copied beyond
  // the count would show nonzero bytes. Fill 2, byte 3 is 2 * 7 + 3 + 1 = 18. Larger sums keep
  // their low byte: the last byte of fill 31 is 393, stored as 137.
  for (size_t fill = 0; fill < 32; ++fill) {
    for (size_t j = 0; j < 176; ++j) bytes[32 + fill * 176 + j] = static_cast<uint8_t>(fill * 7 + j + 1);
  }
  // The two values follow the last fill, and their hex digits repeat their own decimal offsets in
  // the request: 0x5664 at 5664 and 0x5668 at 5668.
  const Bytes tail = Golden(8, {{0, "64 56 00 00 68 56 00 00"}});
  std::memcpy(bytes.data() + 5664, tail.data(), 8);
  auto request = std::make_unique<ecn::TradeRequestMessage>();
  // Copying raw bytes keeps the input independent of the field names and offsets that the test is
  // checking. The cast to void* avoids the compiler's warning about writing over a class object
  // with memcpy.
  std::memcpy(static_cast<void*>(request.get()), bytes.data(), bytes.size());
  return request;
}

// The acknowledgement of FilledRequest(fill_count) by the table: each entry from the request fill of
// its index; the rest zero.
Bytes ExpectedAck(uint32_t fill_count) {
  // 32 bytes of head and 32 entries of 352 bytes reach offset 11296, and another 128 bytes
  // complete the 11424.
  Bytes ack(11424, 0);
  std::memcpy(ack.data(), "EURUSD", 6);
  ack[16] = 0x11;
  ack[24] = static_cast<uint8_t>(fill_count);
  ack[28] = 0x28;
  for (size_t i = 0; i < fill_count; ++i) {
    Bytes fill(176);
    // Repeats the formula of FilledRequest so that the expected value does not pass through the
    // request object. A change to one formula has to be made in both.
    for (size_t j = 0; j < 176; ++j) fill[j] = static_cast<uint8_t>(i * 7 + j + 1);
    // An entry is twice as long as a request fill. Entry 1 starts at 32 + 352 = 384, while its
    // source fill starts at 32 + 176 = 208.
    uint8_t* entry = ack.data() + 32 + i * 352;
    std::memcpy(entry + 0, fill.data() + 0, 32);
    std::memcpy(entry + 32, fill.data() + 32, 8);
    // The eight bytes at 32 of the fill appear twice, at 32 and 40 of the entry. What follows is
    // therefore shifted by eight: fill bytes 40 to 63 land at 48 to 71.
    std::memcpy(entry + 40, fill.data() + 32, 8);
    std::memcpy(entry + 48, fill.data() + 40, 16);
    std::memcpy(entry + 64, fill.data() + 56, 8);
    // This 1 does not come from the request. Fill bytes 64 to 95 are not echoed, and from 96 on
    // both layouts use the same offsets again. Entry bytes 176 to 351 stay zero.
    entry[72] = 1;
    std::memcpy(entry + 96, fill.data() + 96, 80);
  }
  // The two values behind the fills move from 5664 and 5668 in the request to 11296 and 11300,
  // because the entries in front of them are twice as long.
  ack[11296] = 0x64;
  ack[11297] = 0x56;
  ack[11300] = 0x68;
  ack[11301] = 0x56;
  return ack;
}

TEST(TradeRequestAck, EchoesTheRequestEntryByEntryAndZeroesTheRest) {
  // No fills, a partly filled table and an exactly full one. With 0 and 3, the unused entries must
  // come out zero although the request holds data in its fills.
  for (const uint32_t fill_count : {0u, 3u, 32u}) {
    const auto request = FilledRequest(fill_count);
    auto ack = std::make_unique<ecn::TradeRequestAckMessage>();
    std::memset(static_cast<void*>(ack.get()), 0xA5, sizeof(*ack));  // what a reused buffer might hold
    ASSERT_TRUE(ecn::MakeTradeRequestAck(*request, *ack)) << fill_count;
    const auto* bytes = reinterpret_cast<const uint8_t*>(ack.get());
    // The whole object is compared, so this also ties its size to the 11424 bytes of the expected
    // record.
    EXPECT_EQ(Hex(Bytes(bytes, bytes + sizeof(*ack))), Hex(ExpectedAck(fill_count))) << fill_count << " fills";
  }
}

TEST(TradeRequestAck, RefusesMoreFillsThanTheAcknowledgementHolds) {
  // 33 is one more than the table's 32 entries. FilledRequest writes only the count here, as its
  // own fills also end at 32.
  const auto request = FilledRequest(33);
  auto ack = std::make_unique<ecn::TradeRequestAckMessage>();
  EXPECT_FALSE(ecn::MakeTradeRequestAck(*request, *ack));
}

TEST_F(EngineWire, TradeRequestAckGoesOutAsBuilt) {
  const auto request = FilledRequest(3);
  auto ack = std::make_unique<ecn::TradeRequestAckMessage>();
  ASSERT_TRUE(ecn::MakeTradeRequestAck(*request, *ack));
  ASSERT_TRUE(engine_->SendTradeRequestAck(*ack));
  EXPECT_EQ(Hex(LastSent()), Hex(Concat(Header("06 00 00 00", "01 00 00 00"), ExpectedAck(3))));
}

// Inbound records, read through the dispatch into the port: the fields each table names, at their
// offsets.
TEST(InboundRecords, AreReadAtTheOffsetsOfTheTables) {
  // Nothing connects in this test. Complete messages are handed straight to the handler, with a
  // null client, and the results are read from the port.
  auto factory = std::make_shared<FakeTransportClientFactory>();
  RecordingPublishPort port;
  auto engine = CreateMatchingEngine(factory, sockets::ClientSocketOptions(1, "h", 1, 3), 0, 1, 1, 1, OpenGate(port));
  ASSERT_TRUE(engine);
  TcpTransportClientEventHandler handler("1", "pw", engine, OpenGate(port));
  // Sender and target, at offsets 0 and 8, are left zero. The handler still publishes the records
  // that follow such a header.
  const Bytes inbound_header = Golden(128, {{32, "07 00 00 00"}, {36, "01 00 00 00"}, {40, "c8 00 00 00"}});

  // The 8-byte fields carry the numbers 1 to 10, each a different one, so a field read from its
  // neighbour's offset gives a wrong number.
  const Bytes report = Golden(224, {{0, kEurUsd},
                                    {16, "01 00 00 00 00 00 00 00"},
                                    {24, "02 00 00 00 00 00 00 00"},
                                    {32, "03 00 00 00 00 00 00 00"},
                                    {40, "04 00 00 00 00 00 00 00"},
                                    {48, "05 00 00 00 00 00 00 00"},
                                    {56, "06 00 00 00 00 00 00 00"},
                                    {64, "07 00 00 00 00 00 00 00"},
                                    {72, "08 00 00 00 00 00 00 00"},
                                    {80, "09 00 00 00 00 00 00 00"},
                                    {104, "03 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00"},
                                    {120, "0a 00 00 00 00 00 00 00"}});
  const Bytes message = Concat(inbound_header, report);
  handler.OnDataReceived(nullptr, message.data(), message.size());
  ASSERT_EQ(port.Reports().size(), 1u);
  // Reports() returns a copy of the list that is gone at the end of this statement, so the record
  // has to be taken by value.
  const ecn::ExecutionReportMessage r = port.Reports()[0];
  EXPECT_STREQ(r.symbol.GetName(), "EURUSD");
  EXPECT_EQ(r.originator_order_id, 1u);
  EXPECT_EQ(r.client_id, 2u);
  EXPECT_EQ(r.order_id, 3u);
  EXPECT_EQ(r.total_quantity, 4u);
  EXPECT_EQ(r.abook_quantity, 5u);
  EXPECT_EQ(r.limit_price, 6);
  EXPECT_EQ(r.stop_price, 7);
  EXPECT_EQ(r.execution_id, 8u);
  EXPECT_EQ(r.timestamp, 9);
  EXPECT_EQ(r.expiration_type, ecn::ExpirationType::kGtd);
  EXPECT_EQ(r.side, ecn::OrderSide::kSell);
  EXPECT_EQ(r.result, ecn::ExecutionResult::kFilled);
  EXPECT_EQ(r.order_type, ecn::OrderType::kLimit);
  EXPECT_EQ(r.gateway_price, 10);

  // Six 4-byte fields run from offset 88 to 111. The 3 at offset 96 is the order count.
  const Bytes update = Golden(176, {{0, kEurUsd},
                                    {16, "01 00 00 00 00 00 00 00"},
                                    {24, "02 00 00 00 00 00 00 00"},
                                    {32, "03 00 00 00 00 00 00 00"},
                                    {40, "04 00 00 00 00 00 00 00"},
                                    {48, "05 00 00 00 00 00 00 00"},
                                    {56, "06 00 00 00 00 00 00 00"},
                                    {64, "07 00 00 00 00 00 00 00"},
                                    {72, "08 00 00 00 00 00 00 00"},
                                    {80, "09 00 00 00 00 00 00 00"},
                                    {88, "01 00 00 00 01 00 00 00 03 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00"}});
  const Bytes md = Concat(Golden(128, {{32, "08 00 00 00"}, {36, "01 00 00 00"}, {40, "c8 00 00 00"}}), update);
  handler.OnDataReceived(nullptr, md.data(), md.size());
  // The port keeps reports, updates and statuses in separate lists, so the count is one again
  // although the same handler has already delivered a report. The record reaches the port at once
  // even though its batch_continuation is 1 and nothing follows it.
  ASSERT_EQ(port.Updates().size(), 1u);
  const ecn::MarketDataUpdate u = port.Updates()[0];
  EXPECT_EQ(u.quantity, 1u);
  EXPECT_EQ(u.abook_quantity, 2u);
  EXPECT_EQ(u.min_quantity, 3u);
  EXPECT_EQ(u.visible_quantity, 4u);
  EXPECT_EQ(u.price, 5);
  EXPECT_EQ(u.client_id, 6u);
  EXPECT_EQ(u.sender_id, 7u);
  EXPECT_EQ(u.order_id, 8u);
  EXPECT_EQ(u.stream_id, 9u);
  EXPECT_EQ(u.side, ecn::OrderSide::kSell);
  EXPECT_EQ(u.sender_type, ecn::SenderType::kTaker);
  EXPECT_EQ(u.order_count, 3u);
  EXPECT_EQ(u.action, ecn::MarketDataUpdateAction::kDelete);
  EXPECT_EQ(u.update_type, ecn::MarketDataUpdateType::kRealTime);
  EXPECT_EQ(u.batch_continuation, 1u);

  // A status record needs only three fields here: the symbol, the state 2 at offset 16 and the
  // five decimal places at offset 20.
  const Bytes status = Concat(Golden(128, {{32, "0d 00 00 00"}, {36, "01 00 00 00"}, {40, "c8 00 00 00"}}),
                              Golden(128, {{0, kEurUsd}, {16, "02 00 00 00 05 00 00 00"}}));
  handler.OnDataReceived(nullptr, status.data(), status.size());
  ASSERT_EQ(port.Statuses().size(), 1u);
  const ecn::TradingSessionStatusMessage s = port.Statuses()[0];
  EXPECT_STREQ(s.symbol.GetName(), "EURUSD");
  EXPECT_EQ(s.session_state, ecn::TradingSessionState::kReady);
  EXPECT_EQ(s.decimal_places, 5u);
}

}  // namespace
}  // namespace oxel::metatrader
