// The engine sessions against the engine peer over loopback: the real transport client, the real
// collection and dispatch, and the peer reading every record by the protocol's offsets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "oxel/core/time.h"
#include "oxel/engines/mt5_matching_engine_collection.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/poll.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/tcp_transport_client.h"
#include "oxel/transport/transport_client_factory.h"

namespace oxel::mt5 {
namespace {

using engines_testing::OpenGate;
using engines_testing::RecordingPublishPort;
using metatrader::IMatchingEngine;
using metatrader::MatchingEngineConfig;
using metatrader::MatchingEngineState;
using peers::EcnEnginePeer;
using peers::EcnEnginePeerOptions;
using peers::EcnReceived;
using peers::MalformedMessage;
using peers::OrderAnswer;
using Bytes = std::vector<uint8_t>;
namespace wire = peers::ecn_wire;
using namespace std::chrono_literals;

// Generous: only to keep a broken build from hanging.
constexpr auto kDeadline = 20s;

// The key is generated on the first call and shared by each test of the process, since making an
// RSA key is slow. The peer gets the whole key and the client factory its public half, so both
// sides must take it from here.
const std::shared_ptr<peers::PeerRsaKey>& EngineKey() {
  static const auto key = peers::PeerRsaKey::Generate();
  return key;
}

// XAUUSD is listed although StartLoggedOn filters it out, so that a test still has a known symbol
// it can subscribe by hand.
class FixedSymbols final : public IMt5EngineSymbolSource {
 public:
  std::vector<Mt5EngineSymbol> GetAll() const override {
    return {{"EURUSD", "EURUSD", 5}, {"GBPUSD", "GBPUSD", 5}, {"XAUUSD", "XAUUSD", 2}};
  }
};

// Polls a state the test cannot be told of by an event of its own (the engine's state after a close).
template <typename Predicate>
bool Eventually(Predicate predicate) {
  // The predicate runs repeatedly, and some tests rely on that: they call the collection's OnTimer
  // inside it, so each poll also drives the link forward.
  return ::oxel::testing::PollUntil(predicate, kDeadline);
}

// Each test gets its own peer, collection and port. SetUp connects nothing: the link starts only
// when a test adds engine "A", so a test can first change how the peer behaves.
class EngineLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    EcnEnginePeerOptions options;
    options.transport.peer.server_key = EngineKey();
    options.transport.peer.number_of_hashes = 50;
    options.transport.peer.login = "77";
    options.transport.peer.password = "pw";
    // GBPUSD gets a status and prices of its own, 4 and 12500/12502, while the other symbols keep
    // the peer's defaults, 5 and 110000/110002. An event routed under the wrong symbol therefore
    // shows in the expected texts.
    options.symbols["GBPUSD"] = {4, 12500, 12502, 100000000};
    // The member is read once, here. A derived fixture has to set it before it calls this SetUp; a
    // later change would not reach the peer.
    options.close_after_logout_answer = close_after_logout_answer_;
    peer_ = std::make_unique<EcnEnginePeer>(options);
    ASSERT_TRUE(peer_->Server().IsListening());

    factory_ = std::make_shared<ecn::TransportClientFactory>(EngineKey()->PublicKeyPem(), pool_, 1);
    ASSERT_TRUE(factory_->IsValid());
    collection_ = std::make_unique<Mt5MatchingEngineCollection>(factory_, std::make_shared<FixedSymbols>(), OpenGate(port_));
    collection_->SetSenderId(77);
    // StartLoggedOn depends on this setting: it waits for two subscriptions that it never sends
    // itself.
    port_.SubscribeOnConnect(true);
    port_.AcknowledgeTradeRequests(true);
  }
  // The port must outlive every event of the engines: one may still be under way on an I/O thread,
  // holding its engine, when the test lets go of it.
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and the collection may not exist then.
    // In that case the weak pointer below is empty and the wait ends at once.
    if (collection_) collection_->Clear(port_);
    // The weak pointer has to be taken before the fixture drops its own reference. After Clear and
    // the reset, whatever still holds the engine is an event under way, and the wait lasts until
    // that has let go.
    const std::weak_ptr<IMatchingEngine> engine = engine_;
    engine_.reset();
    EXPECT_TRUE(Eventually([&] { return engine.expired(); }));
  }

  // Adds engine "A" serving EURUSD and GBPUSD and waits until it has logged on and subscribed both.
  void StartLoggedOn() {
    MatchingEngineConfig config("A", 77, 42, "pw", 33, 1, "127.0.0.1", peer_->Port());
    // The first pattern admits all three names of FixedSymbols and the second takes XAUUSD out
    // again, which leaves the two symbols waited for below.
    config.symbol_patterns = {"+*USD", "-XAU*"};
    ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", config, port_));
    engine_ = collection_->Get("A");
    ASSERT_TRUE(peer_->WaitForReceived(wire::kSubscription, 2, kDeadline)) << peer_->Server().LastRefusal();
    // The text is only the start of an event, so it matches any update with two entries, here the
    // bid and ask of a snapshot. Waiting for both snapshots means that no event of the start-up is
    // still to come when the test goes on.
    ASSERT_TRUE(port_.WaitForCount("OnMarketDataUpdate(2", 2, kDeadline));
  }

  // Drives the link's timer past its reconnect interval until the peer has accepted `connections`.
  void ReconnectNow(size_t connections) {
    // `connections` counts from the start of the test, the first logon included, so the first
    // reconnection is awaited with 2. The timer is handed a time one second beyond the reconnect
    // interval, which spares the test the real wait. The call is repeated every 10 ms because one
    // made before the link is ready to reconnect may have no effect.
    const auto transport = engine_->GetTransport();
    ASSERT_TRUE(transport);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (peer_->Server().AcceptedCount() < connections && std::chrono::steady_clock::now() < deadline) {
      transport->OnTimer(core::Now() + std::chrono::milliseconds(sockets::kTransportReconnectIntervalMs + 1000));
      peer_->Server().WaitFor([&] { return peer_->Server().AcceptedCount() >= connections; }, 10ms);
    }
    ASSERT_GE(peer_->Server().AcceptedCount(), connections);
  }

  // Sends a sell order of 150000000. A `limit_ticks` of 0 makes it a market order; 109950 with 5
  // digits is a limit of 1.09950. The eight distinct values of `api_data` let a test recognise
  // them in the bytes the peer read.
  bool SendOrder(uint64_t id, int64_t login, int64_t limit_ticks) {
    const int64_t api_data[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    return engine_->SendOrder(150000000, 50000000, 0, ecn::Symbol("EURUSD"), ecn::Price(limit_ticks, 5), id,
                              ecn::OrderSide::kSell, 33, login, ecn::ExpirationType::kGtc, 0, api_data,
                              sizeof(api_data), 0, {});
  }

  // Members are destroyed in reverse order, so the engine and the collection go before the port
  // they report to, and the thread pool goes last.
  bool close_after_logout_answer_ = true;
  std::shared_ptr<tcp::ITcpThreadPool> pool_ = tcp::CreateTcpThreadPool(2);
  std::unique_ptr<EcnEnginePeer> peer_;
  std::shared_ptr<ecn::TransportClientFactory> factory_;
  RecordingPublishPort port_;
  std::unique_ptr<Mt5MatchingEngineCollection> collection_;
  std::shared_ptr<IMatchingEngine> engine_;
};

TEST_F(EngineLoopback, LogsOnAndSubscribesEachSymbolOnceWithStatusBeforeSnapshot) {
  StartLoggedOn();
  const auto logons = peer_->Received(wire::kLogon);
  ASSERT_EQ(logons.size(), 1u);
  // Every message starts with a header of 128 bytes. Offsets below 128 lie in the header, and body
  // fields are written as 128 plus their offset in the body.
  EXPECT_EQ(logons[0].bytes.size(), 128u + 1024u);
  EXPECT_EQ(wire::GetU64(logons[0].bytes, 0), 77u) << "sender id";
  EXPECT_EQ(wire::GetU64(logons[0].bytes, 8), 42u) << "target id";
  EXPECT_EQ(wire::GetU64(logons[0].bytes, 128), 7u);
  EXPECT_EQ(wire::GetU64(logons[0].bytes, 136), 33u) << "stream id";

  const auto subscriptions = peer_->Received(wire::kSubscription);
  ASSERT_EQ(subscriptions.size(), 2u);
  EXPECT_EQ(wire::GetText(subscriptions[0].bytes, 128, 16), "GBPUSD");
  EXPECT_EQ(wire::GetText(subscriptions[1].bytes, 128, 16), "EURUSD");
  // A second subscription of a symbol on the same connection sends nothing.
  engine_->SendSubscriptionRequest(ecn::Symbol("EURUSD"), 33, 0, ecn::SubscriptionRequestAction::kSubscribe);
  // XAUUSD serves as a marker: messages on one connection keep their order, so a repeated EURUSD
  // subscription would have arrived third, ahead of it. It also shows that a symbol left out by
  // the patterns can still be subscribed explicitly.
  engine_->SendSubscriptionRequest(ecn::Symbol("XAUUSD"), 33, 0, ecn::SubscriptionRequestAction::kSubscribe);
  ASSERT_TRUE(peer_->WaitForReceived(wire::kSubscription, 3, kDeadline));
  EXPECT_EQ(wire::GetText(peer_->Received(wire::kSubscription).back().bytes, 128, 16), "XAUUSD");
  ASSERT_TRUE(port_.WaitForCount("OnMarketDataUpdate(2", 3, kDeadline));

  // The whole list is compared, so an extra, missing or reordered event fails the test. For each
  // symbol the status must come before the snapshot.
  EXPECT_EQ(port_.Events(), (std::vector<std::string>{
                                "OnSymbolAdded(GBPUSD,33,5,42)",
                                "OnSymbolAdded(EURUSD,33,5,42)",
                                "OnMatchingEngineConnected(42)",
                                "OnTradingSessionStatus(GBPUSD,4)",
                                "OnMarketDataUpdate(2,GBPUSD:12500,GBPUSD:12502)",
                                "OnTradingSessionStatus(EURUSD,5)",
                                "OnMarketDataUpdate(2,EURUSD:110000,EURUSD:110002)",
                                "OnTradingSessionStatus(XAUUSD,5)",
                                "OnMarketDataUpdate(2,XAUUSD:110000,XAUUSD:110002)",
                            }));
}

// Every answer policy of the peer reaches the port as the reports it sends; a silent one sends none.
TEST_F(EngineLoopback, OrdersCrossByteExactAndTheirAnswersComeBack) {
  StartLoggedOn();
  // `results` holds the numeric result of each report expected for the order, in order of arrival.
  // It has two entries when the peer answers twice and none when it stays silent.
  struct Case {
    OrderAnswer answer;
    std::vector<uint32_t> results;
  };
  const Case cases[] = {
      {OrderAnswer::kRestAsNew, {0}}, {OrderAnswer::kFill, {2}},   {OrderAnswer::kPartialFill, {3}},
      {OrderAnswer::kReject, {1}},    {OrderAnswer::kExpire, {9}}, {OrderAnswer::kTwice, {2, 2}},
      {OrderAnswer::kSilent, {}},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    ++id;
    // The login equals the order id, so each case sets a policy for a login no other order uses.
    // The order that follows uses login 1, for which no policy is set.
    const int64_t login = static_cast<int64_t>(id);
    peer_->SetAnswerForLogin(login, c.answer);
    port_.Clear();
    ASSERT_TRUE(SendOrder(id, login, 109950)) << id;
    // A market order with the default answer follows, so that a silent answer shows as none.
    ASSERT_TRUE(SendOrder(id + 1000, 1, 0));
    // The second order's report comes over the same connection after any answer to the first, so
    // once it is here nothing more is expected for `id`. For id 107 the wait is for order 1107.
    ASSERT_TRUE(port_.WaitForCount("OnExecutionReport(EURUSD," + std::to_string(id + 1000), 1, kDeadline));
    std::vector<uint32_t> results;
    for (const auto& report : port_.Reports()) {
      // The port also holds the report of the following market order, which must not count towards
      // this case.
      if (report.originator_order_id == id) results.push_back(static_cast<uint32_t>(report.result));
    }
    EXPECT_EQ(results, c.results) << "order " << id;
  }

  // What the peer read of the last limit order, at the offsets of the table.
  std::vector<EcnReceived> adds = peer_->Received(wire::kAddOrder);
  // Each case sent a limit order and then a market order, so the last entry is the market order
  // and the one before it the limit order. After seven cases that is index 12 of 14, order 107.
  const EcnReceived& add = adds[adds.size() - 2];
  ASSERT_EQ(add.bytes.size(), 128u + 224u);
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 0), id);
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 8), id);
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 16), 109950u);
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 32), 150000000u);
  // The visible quantity is the full 150000000, not the 50000000 that SendOrder passes as its
  // second argument.
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 56), 150000000u) << "visible quantity of a limit order";
  EXPECT_EQ(wire::GetText(add.bytes, 128 + 64, 16), "EURUSD");
  EXPECT_EQ(wire::GetU32(add.bytes, 128 + 104), 1u) << "limit order";
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 128), 77u) << "reference sender";
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 136), id) << "reference order";
  // The first and last of the eight `api_data` values are checked. The last lies at 160 + 7 * 8 =
  // 216 and ends at 224, exactly the end of the body.
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 160), 11u);
  EXPECT_EQ(wire::GetU64(add.bytes, 128 + 216), 18u);
}

TEST_F(EngineLoopback, LateAnswersArriveWhenTheEngineSendsThem) {
  StartLoggedOn();
  peer_->SetAnswer(OrderAnswer::kLate);
  ASSERT_TRUE(SendOrder(5, 9, 0));
  ASSERT_TRUE(peer_->WaitForReceived(wire::kAddOrder, 1, kDeadline));
  // The peer has already read the order at this point, so the missing report means that the answer
  // is being held back, not that the order is still on its way.
  EXPECT_EQ(port_.Count("OnExecutionReport"), 0u);
  EXPECT_EQ(peer_->ReleaseLateAnswers(), 1u);
  ASSERT_TRUE(port_.WaitForCount("OnExecutionReport(EURUSD,5,2)", 1, kDeadline));
}

TEST_F(EngineLoopback, UpdatesAndCancelsCarryTheStreamIdAndAreAnswered) {
  StartLoggedOn();
  ASSERT_TRUE(SendOrder(7, 9, 109950));
  // Neither this message nor the cancel below is given a stream id. The 33 that the peer reads
  // further down is therefore put in by the engine, at offset 88 of an update and at 40 of a
  // cancel.
  auto update = ecn::MakeUpdateOrderMessage(7, 9, ecn::Symbol("EURUSD"), 109960, 150000000, 0, 0,
                                            ecn::OrderSide::kSell);
  ASSERT_TRUE(engine_->UpdateOrder(update));
  ASSERT_TRUE(engine_->CancelOrder(ecn::MakeCancelOrderMessage(7, 9, ecn::Symbol("EURUSD"), ecn::OrderSide::kSell)));
  ASSERT_TRUE(port_.WaitForCount("OnExecutionReport(EURUSD,7,", 3, kDeadline));
  std::vector<uint32_t> results;
  for (const auto& report : port_.Reports()) results.push_back(static_cast<uint32_t>(report.result));
  // One report for each step: 0 for the new order, 4 for the update and 6 for the cancel.
  EXPECT_EQ(results, (std::vector<uint32_t>{0, 4, 6}));

  const EcnReceived updated = peer_->Received(wire::kUpdateOrder).at(0);
  ASSERT_EQ(updated.bytes.size(), 128u + 224u);
  EXPECT_EQ(wire::GetU64(updated.bytes, 128 + 40), 109960u);
  EXPECT_EQ(wire::GetU64(updated.bytes, 128 + 88), 33u) << "stream id";
  const EcnReceived cancelled = peer_->Received(wire::kCancelOrder).at(0);
  ASSERT_EQ(cancelled.bytes.size(), 128u + 160u);
  EXPECT_EQ(wire::GetU64(cancelled.bytes, 128 + 40), 33u) << "stream id";
  EXPECT_EQ(wire::GetU32(cancelled.bytes, 128 + 52), 1u);
  EXPECT_EQ(wire::GetU32(cancelled.bytes, 128 + 60), 1u);
}

// The demo's engine answers as an exchange would: a market or immediate-or-cancel order fills, a
// good-till-cancelled limit order rests until it is cancelled.
TEST_F(EngineLoopback, ByOrderTypeFillsMarketAndIocOrdersAndRestsLimitOrders) {
  StartLoggedOn();
  peer_->SetAnswer(OrderAnswer::kByOrderType);
  // Order 21 is good-till-cancelled and fills all the same, because its price of 0 makes it a
  // market order. Orders 22 and 23 differ only in their expiration, so that alone decides between
  // filling and resting.
  const struct {
    uint64_t id;
    int64_t limit_ticks;
    ecn::ExpirationType expiration;
    uint32_t result;
  } cases[] = {
      {21, 0, ecn::ExpirationType::kGtc, 2},       // market: Filled
      {22, 109950, ecn::ExpirationType::kIoc, 2},  // immediate or cancel: Filled
      {23, 109950, ecn::ExpirationType::kGtc, 0},  // resting limit: New
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(engine_->SendOrder(100000000, 0, 0, ecn::Symbol("EURUSD"), ecn::Price(c.limit_ticks, 5), c.id,
                                   ecn::OrderSide::kBuy, 33, 9, c.expiration, 0, nullptr, 0, 0, {}));
    // The comma after the id ends the number, so a longer id that starts with the same digits does
    // not match. Waiting here also keeps one order's answer ahead of the next order.
    ASSERT_TRUE(port_.WaitForCount("OnExecutionReport(EURUSD," + std::to_string(c.id) + ",", 1, kDeadline));
  }
  ASSERT_TRUE(engine_->CancelOrder(ecn::MakeCancelOrderMessage(23, 9, ecn::Symbol("EURUSD"), ecn::OrderSide::kBuy)));
  ASSERT_TRUE(port_.WaitForCount("OnExecutionReport(EURUSD,23,", 2, kDeadline));
  std::map<uint64_t, std::vector<uint32_t>> results;
  for (const auto& report : port_.Reports()) {
    results[report.originator_order_id].push_back(static_cast<uint32_t>(report.result));
  }
  // Only the first report is compared, as order 23 has a second one from its cancel.
  for (const auto& c : cases) EXPECT_EQ(results[c.id].front(), c.result) << "order " << c.id;
  EXPECT_EQ(results[23], (std::vector<uint32_t>{0, 6})) << "rested, then Cancelled";
}

// The acknowledgement the peer receives, checked by the table against the request the peer sent.
TEST_F(EngineLoopback, TradeRequestsAreAcknowledgedByEcho) {
  StartLoggedOn();
  // Three fills are the ordinary case, 33 are one more than the 32 an acknowledgement has room
  // for, and 0 is the empty one. All three requests reach the port, but only ids 5 and 7 are
  // acknowledged.
  ASSERT_TRUE(peer_->SendTradeRequest("EURUSD", 5, 3));
  ASSERT_TRUE(peer_->SendTradeRequest("EURUSD", 6, 33));
  ASSERT_TRUE(peer_->SendTradeRequest("EURUSD", 7, 0));
  ASSERT_TRUE(peer_->WaitForReceived(wire::kTradeRequestAck, 2, kDeadline));
  ASSERT_TRUE(port_.WaitForCount("OnTradeRequest", 3, kDeadline));

  Bytes request;
  for (const auto& sent : peer_->Sent()) {
    // The message type is at offset 32 of the header and the request id at offset 16 of the body.
    // This picks the request with id 5 out of everything the peer has sent, snapshots included.
    if (wire::GetU32(sent, 32) == wire::kTradeRequest && wire::GetU64(sent, 128 + 16) == 5) request = sent;
  }
  ASSERT_EQ(request.size(), 128u + 5776u);
  const auto acks = peer_->Received(wire::kTradeRequestAck);
  ASSERT_EQ(acks.size(), 2u) << "33 fills are not acknowledged";
  const Bytes& ack = acks[0].bytes;
  // Both bodies have 32 bytes in front of 32 fixed slots. A request slot has 176 bytes, so its
  // slots end at 32 + 32 * 176 = 5664; an acknowledgement slot has 352, so they end at 32 + 32 *
  // 352 = 11296. The checks after the loop use these two ends.
  ASSERT_EQ(ack.size(), 128u + 11424u);
  const uint8_t* r = request.data() + 128;
  const uint8_t* a = ack.data() + 128;
  EXPECT_EQ(std::memcmp(a, r, 32), 0) << "symbol, request id, fill count, the value at 28";
  for (size_t i = 0; i < 3; ++i) {
    // Fill i is compared with entry i, whose slot is twice as large: for i = 2 they start at 384
    // and 736.
    const uint8_t* fill = r + 32 + i * 176;
    const uint8_t* entry = a + 32 + i * 352;
    EXPECT_EQ(std::memcmp(entry, fill, 32), 0) << i;
    EXPECT_EQ(std::memcmp(entry + 32, fill + 32, 8), 0) << i;
    // The eight bytes at 32 of the fill appear twice in the entry, at 32 and 40. The fields after
    // them are therefore shifted by eight: 40 goes to 48 and 56 to 64. From 96 on the offsets
    // agree again.
    EXPECT_EQ(std::memcmp(entry + 40, fill + 32, 8), 0) << i;
    EXPECT_EQ(std::memcmp(entry + 48, fill + 40, 16), 0) << i;
    EXPECT_EQ(std::memcmp(entry + 64, fill + 56, 8), 0) << i;
    EXPECT_EQ(wire::GetU64(ack, 128 + 32 + i * 352 + 72), 1u) << i;
    EXPECT_EQ(Bytes(entry + 80, entry + 96), Bytes(16, 0)) << i;
    EXPECT_EQ(std::memcmp(entry + 96, fill + 96, 80), 0) << i;
    EXPECT_EQ(Bytes(entry + 176, entry + 352), Bytes(176, 0)) << i;
  }
  // Slots 3 to 31 are unused, and all their 29 * 352 bytes must be zero, so no leftover memory
  // goes out to the peer.
  EXPECT_EQ(Bytes(a + 32 + 3 * 352, a + 11296), Bytes(29 * 352, 0));
  EXPECT_EQ(std::memcmp(a + 11296, r + 5664, 8), 0);
  EXPECT_EQ(Bytes(a + 11304, a + 11424), Bytes(120, 0));
  // The second acknowledgement belongs to the request without fills, which shows that an empty
  // request is still answered.
  EXPECT_EQ(wire::GetU64(acks[1].bytes, 128 + 16), 7u);
}

TEST_F(EngineLoopback, GatewayLogoutIsAnsweredAndTheLinkClosed) {
  StartLoggedOn();
  // The first Stop only starts the logout and returns false. The engine reaches kStopped once the
  // logout has been completed, and only the second Stop returns true and leaves the engine without
  // a transport.
  EXPECT_FALSE(engine_->Stop());
  ASSERT_TRUE(peer_->WaitForReceived(wire::kLogout, 1, kDeadline));
  EXPECT_EQ(peer_->Received(wire::kLogout)[0].bytes.size(), 128u);
  ASSERT_TRUE(Eventually([&] { return engine_->GetState() == MatchingEngineState::kStopped; }));
  EXPECT_TRUE(engine_->Stop());
  EXPECT_FALSE(engine_->GetTransport());
  ASSERT_TRUE(peer_->WaitFor([&] { return peer_->ClosedConnections() == 1; }, kDeadline));
  // A stop that the gateway asked for itself is not reported to the port as a lost engine.
  EXPECT_EQ(port_.Count("OnMatchingEngineDisconnected"), 0u);
}

// An engine that logs the gateway out ends that session, not the link: whether the engine closes the
// connection after the answer or leaves it open (the parameter), the gateway answers, the link closes,
// and the reconnection logs on again, so that subscriptions and orders flow as before.
class EngineLogoutLoopback : public EngineLoopback, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // This must come before the base SetUp, which copies the value into the peer's options.
    close_after_logout_answer_ = GetParam();
    EngineLoopback::SetUp();
  }
};

TEST_P(EngineLogoutLoopback, TheReconnectionLogsOnAgain) {
  StartLoggedOn();
  // The capture starts before the peer sends its logout, so the line written in response cannot be
  // missed.
  testing::ScopedLogCapture capture;
  ASSERT_TRUE(peer_->SendLogout());
  ASSERT_TRUE(peer_->WaitForReceived(wire::kLogout, 1, kDeadline)) << "the logout is answered at once";
  // The gateway's timer closes a link the engine left open.
  ASSERT_TRUE(Eventually([&] {
    collection_->OnTimer();
    return peer_->ClosedConnections() == 1;
  }));
  ASSERT_TRUE(port_.WaitForCount("OnMatchingEngineDisconnected", 1, kDeadline))
      << "the workers learn that the engine is gone";
  EXPECT_TRUE(capture->Contains("matching engine at 127.0.0.1:" + peer_->PortText() +
                                " logged the gateway out - logging on again after the reconnection"));
  // Between the disconnect and the next logon an order is refused at once, not queued. Order 1 is
  // not sent later either: the test goes on with order 2.
  EXPECT_FALSE(SendOrder(1, 9, 0));

  ReconnectNow(2);
  ASSERT_TRUE(port_.WaitForCount("OnMatchingEngineConnected", 2, kDeadline));
  // The peer's counts run on across connections: two subscriptions from the first logon and two
  // from the second make four.
  ASSERT_TRUE(peer_->WaitForReceived(wire::kSubscription, 4, kDeadline)) << peer_->Server().LastRefusal();
  EXPECT_EQ(peer_->CountReceived(wire::kLogon), 2u);
  EXPECT_EQ(engine_->GetState(), MatchingEngineState::kLoggedOn);
  ASSERT_TRUE(SendOrder(2, 9, 0));
  ASSERT_TRUE(port_.WaitForCount("OnExecutionReport(EURUSD,2,", 1, kDeadline));
}

INSTANTIATE_TEST_SUITE_P(EngineClosesOrNot, EngineLogoutLoopback, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EngineCloses" : "EngineLeavesTheLinkOpen";
                         });

TEST_F(EngineLoopback, LogsOnAgainAfterTheEngineDropsTheLink) {
  StartLoggedOn();
  // The peer drops the connection without a logout. The outcome for the port is the same as after
  // one: a disconnect, refused orders, then a new logon with both symbols subscribed again.
  peer_->Server().CloseAll();
  ASSERT_TRUE(port_.WaitForCount("OnMatchingEngineDisconnected", 1, kDeadline));
  EXPECT_FALSE(SendOrder(1, 9, 0));
  ReconnectNow(2);
  ASSERT_TRUE(peer_->WaitForReceived(wire::kSubscription, 4, kDeadline)) << peer_->Server().LastRefusal();
  EXPECT_EQ(peer_->CountReceived(wire::kLogon), 2u);
  ASSERT_TRUE(port_.WaitForCount("OnMatchingEngineConnected", 2, kDeadline));
  ASSERT_TRUE(SendOrder(2, 9, 0));
  ASSERT_TRUE(port_.WaitForCount("OnExecutionReport(EURUSD,2,", 1, kDeadline));
}

// Each malformed message is dropped with its line; the link stays and the next update is routed.
TEST_F(EngineLoopback, MalformedMessagesAreDroppedAndTheLinkGoesOn) {
  StartLoggedOn();
  struct Case {
    MalformedMessage kind;
    const char* line;
  };
  const Case cases[] = {
      {MalformedMessage::kShortHeader, "checks failed ['!buffer || buffer_len < sizeof(ecn::EcnMessageHeader)']"},
      {MalformedMessage::kWrongVersion, "checks failed ['header->api_version != ecn::kApiVersion']"},
      {MalformedMessage::kUnknownType, "Unsupported message type: 4"},
      {MalformedMessage::kLengthMismatch, "sizeof(ecn::ExecutionReportMessage)']"},
      {MalformedMessage::kUnterminatedSymbol, "checks failed ['!HasTerminatedSymbols(records, header->count)']"},
  };
  int64_t price = 120000;
  for (const Case& c : cases) {
    // A fresh capture for each case ensures that the line found was written for this message and
    // not for an earlier one.
    testing::ScopedLogCapture capture;
    ASSERT_TRUE(peer_->SendMalformed(c.kind));
    // The valid update follows on the same link, so its arrival shows that the malformed message
    // has been dealt with and its line can be looked for. Each case has its own price, from 120001
    // to 120005, so an earlier update cannot satisfy the wait.
    ASSERT_TRUE(peer_->SendMarketDataUpdate("EURUSD", 0, ++price, 100000000));
    ASSERT_TRUE(port_.WaitForCount("OnMarketDataUpdate(1,EURUSD:" + std::to_string(price), 1, kDeadline));
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
  }
  EXPECT_EQ(port_.Count("OnExecutionReport"), 0u);
  EXPECT_EQ(peer_->Server().ClosedCount(), 0u);
  EXPECT_TRUE(engine_->IsLoggedOn());
}

// An engine that answers the logon with a logout (and leaves the link open) is answered, the link is
// closed, and every reconnection tries the logon again, as it would after any lost connection.
TEST_F(EngineLoopback, ALogonTheEngineRefusesIsAnsweredAndTriedAgainOnTheNextConnection) {
  // The refusal is set before the engine is added, as adding it starts the connection.
  // StartLoggedOn cannot be used here: it waits for subscriptions, and those come only after a
  // logon that succeeds.
  peer_->SetRefuseLogon(true);
  MatchingEngineConfig config("A", 77, 42, "pw", 33, 1, "127.0.0.1", peer_->Port());
  config.symbol_patterns = {"+EURUSD"};
  ASSERT_TRUE(collection_->AddOrUpdateMatchingEngine("", config, port_));
  engine_ = collection_->Get("A");
  ASSERT_TRUE(peer_->WaitForReceived(wire::kLogout, 1, kDeadline)) << "the gateway answers the engine's logout";
  // The same predicate runs the timer that closes the link and checks that the port has heard of
  // it. ReconnectNow follows only then, so it starts from a link that is already down.
  ASSERT_TRUE(Eventually([&] {
    collection_->OnTimer();
    return port_.Count("OnMatchingEngineDisconnected") == 1;
  }));
  ReconnectNow(2);
  ASSERT_TRUE(peer_->WaitForReceived(wire::kLogout, 2, kDeadline));
  EXPECT_GE(peer_->CountReceived(wire::kLogon), 2u);
}

}  // namespace
}  // namespace oxel::mt5
