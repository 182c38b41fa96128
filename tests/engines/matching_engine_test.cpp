// The engine session's state machine, its send rules and its pending-execution count, over a fake link.

#include "oxel/engines/matching_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using engines_testing::Bytes;
using engines_testing::FakeTransportClient;
using engines_testing::FakeTransportClientFactory;
using engines_testing::OpenGate;
using engines_testing::RecordingPublishPort;
using State = MatchingEngineState;

// Reads the low byte of the 32-bit type at byte 32, enough for the types used here, which are all
// below 256. A message too short to hold the field gives 0.
uint32_t TypeOf(const Bytes& message) { return message.size() >= 36 ? message[32] : 0; }

std::vector<uint32_t> Types(const std::vector<Bytes>& messages) {
  std::vector<uint32_t> types;
  for (const Bytes& message : messages) types.push_back(TypeOf(message));
  return types;
}

// Drives one engine session by calling its event methods directly and reads the result from the
// fake link and the recording port. Types 9 and 10 in the expectations are the logon and the
// logout.
class EngineSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // After the endpoint come priority 5, target id 42, sender id 9 and stream id 33, all
    // different so that a swapped argument shows in the getters.
    engine_ = CreateMatchingEngine(factory_, sockets::ClientSocketOptions(1, "engine.example", 7001, 3), 5, 42, 9, 33,
                                   OpenGate(port_));
    ASSERT_TRUE(engine_);
    link_ = factory_->Last();
    // Lets the link accept messages but does not tell the engine, which stays in kDisconnected
    // until a test calls OnConnected.
    link_->SetConnected(true);
  }
  // Brings the session to kLoggedOn and clears the logon message, so tests count from zero. It
  // returns void because ASSERT_EQ cannot be used in a function that returns a value.
  void LogOn() {
    engine_->OnConnected();
    ASSERT_EQ(engine_->GetState(), State::kLoggedOn);
    link_->ClearSent();
  }
  bool Subscribe(const char* symbol) {
    // SendSubscriptionRequest returns nothing, so whether it sent is seen from the link's message
    // count.
    const size_t before = link_->SentCount();
    engine_->SendSubscriptionRequest(ecn::Symbol(symbol), 33, 0, ecn::SubscriptionRequestAction::kSubscribe);
    return link_->SentCount() > before;
  }
  bool SendMarketOrder(int64_t login) {
    // A valid order except for the login under test. It has no api_data: a null pointer with size
    // 0 is accepted, while a buffer must have the exact size of the message field.
    return engine_->SendOrder(100000000, 0, 0, ecn::Symbol("EURUSD"), ecn::Price(), 1, ecn::OrderSide::kBuy, 33, login,
                              ecn::ExpirationType::kIoc, 0, nullptr, 0, 0, {});
  }

  std::shared_ptr<FakeTransportClientFactory> factory_ = std::make_shared<FakeTransportClientFactory>();
  RecordingPublishPort port_;
  std::shared_ptr<IMatchingEngine> engine_;
  std::shared_ptr<FakeTransportClient> link_;
};

TEST_F(EngineSession, MakesItsLinkFromTheConfiguredEndpoint) {
  const auto made = factory_->MadeClients();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].service_id, 1u);
  EXPECT_EQ(made[0].host, "engine.example");
  // The options hold the port as a number; the factory receives it as text.
  EXPECT_EQ(made[0].port, "7001");
  EXPECT_FALSE(made[0].plain_session_allowed);
  EXPECT_EQ(engine_->GetTransportOptions(), sockets::ClientSocketOptions(1, "engine.example", 7001, 3));
  EXPECT_EQ(engine_->GetPriority(), 5u);
  EXPECT_EQ(engine_->GetTargetId(), 42u);
  EXPECT_EQ(engine_->GetSenderId(), 9u);
  EXPECT_EQ(engine_->GetStreamId(), 33u);
  EXPECT_EQ(engine_->GetState(), State::kDisconnected);
  // A session that has not connected yet counts as stopped, although its state is kDisconnected
  // and not kStopped.
  EXPECT_TRUE(engine_->IsStopped());
}

TEST(EngineSessionCreate, WithoutALinkThereIsNoEngine) {
  testing::ScopedLogCapture capture;
  auto factory = std::make_shared<FakeTransportClientFactory>();
  // The factory returns no link. The engine logs the missing transport while it is built, and
  // CreateMatchingEngine then finds it invalid and returns null, which gives the two lines below.
  factory->Refuse(true);
  RecordingPublishPort port;
  EXPECT_FALSE(CreateMatchingEngine(factory, sockets::ClientSocketOptions(1, "h", 1, 3), 0, 1, 1, 1, OpenGate(port)));
  EXPECT_TRUE(capture->Contains("checks failed ['!transport_']"));
  EXPECT_TRUE(capture->Contains("checks failed ['!matching_engine->IsValid()']"));
}

TEST_F(EngineSession, ConnectionLogsOnThroughThePortAndDisconnectionIsAnnounced) {
  testing::ScopedLogCapture capture;
  engine_->OnConnected();
  EXPECT_TRUE(capture->Contains("connected to matching engine at engine.example:7001"));
  EXPECT_EQ(engine_->GetState(), State::kLoggedOn);
  // One message, the logon, goes out during OnConnected, so the session is logged on by the time
  // the call returns.
  EXPECT_EQ(Types(link_->Sent()), std::vector<uint32_t>{9});
  engine_->OnDisconnected();
  EXPECT_TRUE(capture->Contains("disconnected from matching engine at engine.example:7001"));
  EXPECT_EQ(engine_->GetState(), State::kDisconnected);
  EXPECT_EQ(port_.Events(), (std::vector<std::string>{"OnMatchingEngineConnected(42)",
                                                      "OnMatchingEngineDisconnected(42)"}));
}

// Logon sends only on the step from kConnected; every other state stays as it is, silent.
TEST_F(EngineSession, LogonSendsOnlyFromConnected) {
  // The function `reach` takes a fresh engine to the state the case is about; `state` confirms
  // that it got there before Logon is tried.
  struct Case {
    const char* name;
    std::function<void(IMatchingEngine&)> reach;
    State state;
  };
  const Case cases[] = {
      {"disconnected", [](IMatchingEngine&) {}, State::kDisconnected},
      {"logged on", [](IMatchingEngine& e) { e.OnConnected(); }, State::kLoggedOn},
      {"logout sent",
       [](IMatchingEngine& e) {
         // With nothing pending, Stop sends the logout at once and the state skips kLogoutPending.
         e.OnConnected();
         e.Stop();
       },
       State::kLogoutSent},
      {"stopped",
       [](IMatchingEngine& e) {
         // The engine's logout is answered at once here, since no execution is pending.
         e.OnConnected();
         e.OnLogoutMessage();
       },
       State::kStopped},
  };
  for (const Case& c : cases) {
    // Run by hand to give each case a new engine and link; the framework calls it once per test,
    // not per loop pass. The factory and the port are kept.
    SetUp();
    c.reach(*engine_);
    ASSERT_EQ(engine_->GetState(), c.state) << c.name;
    // Reaching the state may have sent a logon or a logout, which must not be counted against
    // Logon.
    link_->ClearSent();
    engine_->Logon();
    EXPECT_EQ(engine_->GetState(), c.state) << c.name;
    EXPECT_EQ(link_->SentCount(), 0u) << c.name;
  }
}

TEST_F(EngineSession, SubscribesASymbolOncePerConnection) {
  EXPECT_FALSE(Subscribe("EURUSD")) << "not logged on";
  LogOn();
  // The request refused before the logon does not stand in the way of this one.
  EXPECT_TRUE(Subscribe("EURUSD"));
  EXPECT_FALSE(Subscribe("EURUSD"));
  EXPECT_TRUE(Subscribe("GBPUSD"));
  engine_->SendSubscriptionRequest(ecn::Symbol("EURUSD"), 33, 0, ecn::SubscriptionRequestAction::kUnsubscribe);
  engine_->SendSubscriptionRequest(ecn::Symbol("EURUSD"), 33, 0, ecn::SubscriptionRequestAction::kUnsubscribe);
  // The three messages are the subscriptions to EURUSD and GBPUSD and one unsubscription; the
  // repeated requests sent nothing.
  EXPECT_EQ(link_->SentCount(), 3u) << "the second unsubscription has nothing to remove";

  // GBPUSD is still subscribed when the link is lost, so it would be skipped below if the old set
  // survived the reconnection.
  engine_->OnDisconnected();
  engine_->OnConnected();
  link_->ClearSent();
  EXPECT_TRUE(Subscribe("GBPUSD")) << "a new connection starts with nothing subscribed";
}

TEST_F(EngineSession, RefusesAnUnknownSubscriptionAction) {
  LogOn();
  testing::ScopedLogCapture capture;
  // The value 2 is neither of the two actions. What is not a subscription has to be an
  // unsubscription, or the request is refused.
  engine_->SendSubscriptionRequest(ecn::Symbol("EURUSD"), 33, 0, static_cast<ecn::SubscriptionRequestAction>(2));
  EXPECT_EQ(link_->SentCount(), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['action != ecn::SubscriptionRequestAction::kUnsubscribe']"));
}

TEST_F(EngineSession, RefusesOrdersItMustNotSend) {
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(SendMarketOrder(0)) << "login 0, before the state is looked at";
  EXPECT_TRUE(capture->Contains("checks failed ['mt_login <= 0']"));
  EXPECT_FALSE(SendMarketOrder(7)) << "not logged on";
  LogOn();
  // The array takes 64 bytes, but the call below gives its size as 32, so the order is refused
  // instead of being sent with part of the data.
  const int64_t api_data[8] = {};
  EXPECT_FALSE(engine_->SendOrder(1, 0, 0, ecn::Symbol("EURUSD"), ecn::Price(), 1, ecn::OrderSide::kBuy, 33, 7,
                                  ecn::ExpirationType::kIoc, 0, api_data, 32, 0, {}));
  EXPECT_TRUE(capture->Contains("checks failed ['api_data_size != sizeof(add_order_message.api_data)']"));
  EXPECT_EQ(link_->SentCount(), 0u);
  EXPECT_TRUE(SendMarketOrder(7));

  // Nothing is pending, so the logout goes out now. ClearSent then removes it, and the count of 0
  // below covers the four refused calls.
  engine_->Stop();
  link_->ClearSent();
  const auto update = ecn::MakeUpdateOrderMessage(1, 7, ecn::Symbol("EURUSD"), 1, 1, 0, 0, ecn::OrderSide::kBuy);
  const auto cancel = ecn::MakeCancelOrderMessage(1, 7, ecn::Symbol("EURUSD"), ecn::OrderSide::kBuy);
  auto ack = std::make_unique<ecn::TradeRequestAckMessage>();
  EXPECT_FALSE(SendMarketOrder(7));
  EXPECT_FALSE(engine_->UpdateOrder(update));
  EXPECT_FALSE(engine_->CancelOrder(cancel));
  EXPECT_FALSE(engine_->SendTradeRequestAck(*ack));
  EXPECT_EQ(link_->SentCount(), 0u) << "nothing goes out once the logout has begun";
}

TEST_F(EngineSession, ReportsWhatTheLinkReportsOnSend) {
  LogOn();
  // The engine is not told, so its state is still kLoggedOn; the false below comes from the link's
  // send and not from the state check.
  link_->SetConnected(false);
  EXPECT_FALSE(SendMarketOrder(7));
}

// The gateway ends the session: the logout waits for the pending executions, the engine's answer makes
// the link close, and only then does Stop release the transport.
TEST_F(EngineSession, GatewayLogoutWaitsForPendingExecutions) {
  LogOn();
  engine_->StartPendingExecution();
  engine_->StartPendingExecution();
  // False means that the stop is not finished and has to be asked for again.
  EXPECT_FALSE(engine_->Stop());
  EXPECT_EQ(engine_->GetState(), State::kLogoutPending);
  EXPECT_EQ(link_->SentCount(), 0u);
  // Two executions are still pending, so the timer step must leave the logout waiting.
  engine_->OnTimer();
  EXPECT_EQ(link_->SentCount(), 0u);

  engine_->StopPendingExecution();
  engine_->StopPendingExecution();
  engine_->OnTimer();
  EXPECT_EQ(engine_->GetState(), State::kLogoutSent);
  EXPECT_EQ(Types(link_->Sent()), std::vector<uint32_t>{10});
  // The logout is out but unanswered: Stop neither sends a second one nor releases the transport
  // yet.
  EXPECT_FALSE(engine_->Stop());

  engine_->OnLogoutMessage();
  EXPECT_EQ(engine_->GetState(), State::kLogoutReceived);
  EXPECT_EQ(link_->DisconnectRequests(), 1);
  engine_->OnDisconnected();
  // The session ends in kStopped and not in kDisconnected because the gateway began the logout,
  // and for the same reason no disconnection is published.
  EXPECT_EQ(engine_->GetState(), State::kStopped);
  EXPECT_EQ(port_.Count("OnMatchingEngineDisconnected"), 0u);

  EXPECT_TRUE(engine_->Stop());
  // The transport is released by this last Stop. The fixture's own pointer keeps the fake link
  // alive, so its messages can still be read below.
  EXPECT_FALSE(engine_->GetTransport());
  EXPECT_EQ(Types(link_->Sent()), std::vector<uint32_t>{10}) << "one logout only";
}

// A removed engine is stopped by repeated Stop calls alone: the waiting logout goes out on the first
// call after the last pending execution ended.
TEST_F(EngineSession, RepeatedStopSendsTheWaitingLogout) {
  LogOn();
  engine_->StartPendingExecution();
  EXPECT_FALSE(engine_->Stop());
  // A second call while the execution is pending changes nothing and sends nothing.
  EXPECT_FALSE(engine_->Stop());
  EXPECT_EQ(link_->SentCount(), 0u);
  engine_->StopPendingExecution();
  // This call sends the logout but still returns false, because the engine has not answered yet.
  EXPECT_FALSE(engine_->Stop());
  EXPECT_EQ(engine_->GetState(), State::kLogoutSent);
  EXPECT_EQ(Types(link_->Sent()), std::vector<uint32_t>{10});
}

// The engine's logout ends the session, not the link: once answered, the engine closes the link (the
// gateway does not cut its answer short), the close is announced like any lost connection, and the
// reconnection logs on again.
TEST_F(EngineSession, EngineLogoutIsAnsweredOnceNoExecutionIsPendingAndTheReconnectionLogsOnAgain) {
  struct Case {
    const char* name;
    int pending;
  };
  // Without a pending execution the answer goes out inside OnLogoutMessage; with two it waits for
  // the timer step after the last one has ended.
  for (const Case c : {Case{"idle", 0}, Case{"two pending", 2}}) {
    SetUp();
    LogOn();
    for (int i = 0; i < c.pending; ++i) engine_->StartPendingExecution();
    engine_->OnLogoutMessage();
    if (c.pending > 0) {
      EXPECT_EQ(engine_->GetState(), State::kLogoutReceived) << c.name;
      EXPECT_EQ(link_->SentCount(), 0u) << c.name;
      for (int i = 0; i < c.pending; ++i) engine_->StopPendingExecution();
      // The count has dropped to 0, but the answer is sent by this step and not by
      // StopPendingExecution.
      engine_->OnTimer();
    }
    EXPECT_EQ(engine_->GetState(), State::kStopped) << c.name;
    EXPECT_EQ(Types(link_->Sent()), std::vector<uint32_t>{10}) << c.name;
    // The session is over but the link is still open. A timer step right after the answer must not
    // force a reconnection.
    engine_->OnTimer();
    EXPECT_EQ(link_->ReconnectRequests(), 0) << c.name << ": the engine has its time to close the link";
    port_.Clear();
    engine_->OnDisconnected();
    // The closed link turns kStopped back into kDisconnected, which lets the next connection log
    // on. After a logout begun by the gateway the state would stay kStopped.
    EXPECT_EQ(engine_->GetState(), State::kDisconnected) << c.name;
    EXPECT_EQ(port_.Count("OnMatchingEngineDisconnected"), 1u) << c.name;
    link_->ClearSent();
    engine_->OnConnected();
    EXPECT_EQ(engine_->GetState(), State::kLoggedOn) << c.name;
    EXPECT_EQ(Types(link_->Sent()), std::vector<uint32_t>{9}) << c.name;
    EXPECT_EQ(port_.Count("OnMatchingEngineConnected"), 1u) << c.name;
  }
}

// A link that closes while the engine's logout waits for the pending executions is a lost
// connection: announced, and logged on again on the reconnection.
TEST_F(EngineSession, ALinkClosedBeforeTheLogoutIsAnsweredLogsOnAgain) {
  LogOn();
  engine_->StartPendingExecution();
  engine_->OnLogoutMessage();
  ASSERT_EQ(engine_->GetState(), State::kLogoutReceived);
  // Drops the connected event of LogOn, so the counts below belong to the lost link and the
  // reconnection.
  port_.Clear();
  engine_->OnDisconnected();
  EXPECT_EQ(engine_->GetState(), State::kDisconnected);
  EXPECT_EQ(port_.Count("OnMatchingEngineDisconnected"), 1u);
  engine_->OnConnected();
  EXPECT_EQ(engine_->GetState(), State::kLoggedOn);
  EXPECT_EQ(port_.Count("OnMatchingEngineConnected"), 1u);
  // The execution began in the old session and ends in the new one, so the pending count outlives
  // the disconnection. The timer then finds nothing to answer, because the reconnection has
  // replaced kLogoutReceived.
  engine_->StopPendingExecution();
  engine_->OnTimer();
  EXPECT_EQ(engine_->GetState(), State::kLoggedOn) << "the old logout is not answered on the new session";
}

TEST_F(EngineSession, StopWhileTheEngineLogoutWaitsAnswersAndReleasesAtOnce) {
  LogOn();
  engine_->StartPendingExecution();
  engine_->OnLogoutMessage();
  ASSERT_EQ(engine_->GetState(), State::kLogoutReceived);
  // Once the engine has asked for the logout, Stop does not wait for the pending execution: it
  // sends the answer, releases the transport and is finished in one call. Compare kLogoutPending,
  // where Stop waits.
  EXPECT_TRUE(engine_->Stop());
  EXPECT_EQ(engine_->GetState(), State::kStopped);
  EXPECT_EQ(Types(link_->Sent()), std::vector<uint32_t>{10});
  EXPECT_FALSE(engine_->GetTransport());
}

TEST_F(EngineSession, LogoutInStatesThatExpectNoneIsACheckLine) {
  testing::ScopedLogCapture capture;
  // There is no session to end in kDisconnected, so the logout is logged and changes nothing.
  engine_->OnLogoutMessage();
  EXPECT_TRUE(capture->Contains(
      "checks failed ['expected_state == State::kLogoutReceived || expected_state == State::kDisconnected']"));
  EXPECT_EQ(engine_->GetState(), State::kDisconnected);
}

TEST_F(EngineSession, ADisconnectedEngineStopsAtOnce) {
  // Without a session there is no logout to send or wait for, so the first call already returns
  // true.
  EXPECT_TRUE(engine_->Stop());
  EXPECT_FALSE(engine_->GetTransport());
  // Events of the released link change nothing.
  engine_->OnConnected();
  EXPECT_EQ(engine_->GetState(), State::kDisconnected);
  EXPECT_EQ(port_.Count("OnMatchingEngineConnected"), 0u);
}

// A connection while the state is not kDisconnected (here a second one while logged on, whose close
// was never reported) publishes nothing; the next disconnection and reconnection log on again.
TEST_F(EngineSession, AConnectionOutsideDisconnectedPublishesNothingUntilTheNextOne) {
  LogOn();
  testing::ScopedLogCapture capture;
  port_.Clear();
  engine_->OnConnected();
  // The exchange stores kConnected before the old state is checked, so the state has left
  // kLoggedOn even though the check failed. No event is published and no logon follows, which
  // leaves the session at this step.
  EXPECT_EQ(engine_->GetState(), State::kConnected);
  EXPECT_TRUE(capture->Contains("checks failed ['state_.exchange(State::kConnected) != State::kDisconnected']"));
  EXPECT_EQ(port_.Count("OnMatchingEngineConnected"), 0u);
  // Sets the state back to kDisconnected, the one from which a connection is published and logged
  // on.
  engine_->OnDisconnected();
  engine_->OnConnected();
  EXPECT_EQ(engine_->GetState(), State::kLoggedOn);
}

TEST_F(EngineSession, PendingExecutionCountNeverGoesBelowZero) {
  testing::ScopedLogCapture capture;
  engine_->StartPendingExecution();
  engine_->StopPendingExecution();
  // The check reads the old value as it counts down: the first stop finds 1 and passes, this one
  // finds 0, logs the line and leaves the count at 0.
  engine_->StopPendingExecution();
  EXPECT_EQ(engine_->GetPendingExecutionCount(), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['!pending_execution_count_--']"));
}

TEST_F(EngineSession, ServedSymbolsAreASetWithItsLines) {
  testing::ScopedLogCapture capture;
  engine_->AddSymbol(ecn::Symbol("EURUSD"));
  // Adding a symbol twice or removing one that is not served is logged and otherwise harmless; the
  // set keeps the single EURUSD.
  engine_->AddSymbol(ecn::Symbol("EURUSD"));
  engine_->RemoveSymbol(ecn::Symbol("GBPUSD"));
  EXPECT_EQ(engine_->GetSymbols(), std::set<ecn::Symbol>{ecn::Symbol("EURUSD")});
  EXPECT_TRUE(capture->Contains("symbol 'EURUSD' already exists"));
  EXPECT_TRUE(capture->Contains("symbol 'GBPUSD' does not exist"));
}

TEST(EngineSessionPlain, TheChoiceReachesTheLink) {
  auto factory = std::make_shared<FakeTransportClientFactory>();
  RecordingPublishPort port;
  // The last argument allows a plain session. Leaving it out means false, as the fixture's engine
  // shows.
  ASSERT_TRUE(CreateMatchingEngine(factory, sockets::ClientSocketOptions(1, "h", 1, 3), 0, 1, 1, 1, OpenGate(port), true));
  EXPECT_TRUE(factory->MadeClients().at(0).plain_session_allowed);
}

}  // namespace
}  // namespace oxel::metatrader
