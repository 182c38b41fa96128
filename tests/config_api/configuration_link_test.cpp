// The configuration link end to end: the real handler, configuration and engine collection on the
// gateway's side, the configuration-server peer on the other, over TLS on loopback.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "config_link_fixture.h"
#include "oxel/config_api/gateway_configuration_api_handler.h"
#include "oxel/config_api_msgs/mt_gateway.pb.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/tcp_client.h"

namespace oxel {
namespace {

namespace mtg = api::mt_gateway;
using config_api_testing::GatewaySide;
using config_api_testing::IsType;
using config_api_testing::kSenderId;
using config_api_testing::kToken;
using config_api_testing::kWait;
using peers::CheckAnswer;
using peers::ConfigAnswer;
using peers::ConfigFrame;
using peers::ConfigRequest;
using peers::ConfigRequestBuilder;
using peers::ConfigServerPeer;

// A complete engine that is accepted as it stands. Tests vary the name or port, or clear one
// field, so that a refusal has one cause.
mtg::MatchingEngine Engine(const std::string& name, uint32_t port, uint64_t target_id = 11) {
  mtg::MatchingEngine engine;
  engine.set_name(name);
  engine.set_target_id(target_id);
  engine.set_stream_id(1);
  engine.set_remote_host("127.0.0.1");
  engine.set_remote_port(port);
  engine.set_ipv4(true);
  // The logging test looks for exactly this text in the captured lines; change both together.
  engine.set_password("engine-password-9");
  engine.set_priority(1);
  engine.add_symbol_patterns("+EURUSD");
  return engine;
}

// The volumes are passed on unchecked, which lets a row send them in the wrong order, 500 to 100,
// and expect a refusal.
mtg::HedgingMultiplierConfig HedgingRule(uint32_t min_volume, uint32_t max_volume, const std::string& groups) {
  mtg::HedgingMultiplierConfig config;
  config.set_symbol("EURUSD");
  config.set_min_volume(min_volume);
  config.set_max_volume(max_volume);
  config.set_groups(groups);
  config.set_multiplier(50);
  return config;
}

// The start text is sent as given, so a row can try spellings such as "mon 9:5" or "Monday 9:05";
// the end and the single tier are fixed and valid.
mtg::FloatingLeverageRule LeverageRule(const std::string& name, const std::string& start) {
  mtg::FloatingLeverageRule rule;
  rule.set_name(name);
  rule.set_symbols("EURUSD");
  rule.set_groups("*");
  rule.set_start(start);
  rule.set_end("Fri 22:00");
  rule.set_type(mtg::RULE_LEVERAGE);
  rule.set_position_range_type(mtg::RANGE_TYPE_LOTS);
  mtg::PositionTier* tier = rule.add_position_tiers();
  tier->set_position(10);
  tier->set_leverage(100);
  return rule;
}

class ConfigurationLinkTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the gateway takes the peer's port and the CA file
  // the peer has written, and the test body may only begin once the link is up.
  void SetUp() override {
    ASSERT_TRUE(peer_.IsListening());
    ca_file_ = ca_dir_.File("ca.pem");
    ASSERT_TRUE(peer_.WriteCaFile(ca_file_));
    gateway_ = std::make_unique<GatewaySide>(peer_.Port(), ca_file_);
    ASSERT_TRUE(gateway_->Start());
    // Accepts a frame of whatever type from index 0 on, so first_ is really the first thing the
    // gateway said and its type can still be tested. Waiting for it also keeps this announcement
    // out of the frames later tests count from.
    const auto first = peer_.WaitForFrame([](const ConfigFrame&) { return true; }, 0, kWait);
    ASSERT_TRUE(first);
    first_ = *first;
  }

  // Stops the timer thread and drops the link while the peer is still there.
  void TearDown() override { gateway_.reset(); }

  // Sends `request` and returns the checked answer; fails the test when none came or it broke a rule.
  ConfigAnswer Answer(const ConfigRequest& request) {
    // Exchange fills in the id it sent the request with; CheckAnswer needs it to match the frame
    // to the request.
    uint64_t id = 0;
    const auto frame = peer_.Exchange(request, kWait, &id);
    if (!frame) {
      ADD_FAILURE() << "no answer to type " << request.message_type;
      return {};
    }
    ConfigAnswer answer;
    // An empty text means that no rule was broken; otherwise it names the problem and shows up in
    // the failure.
    const std::string problem = CheckAnswer(request, id, *frame, &answer);
    EXPECT_EQ(problem, "") << "type " << request.message_type;
    // Compared with the id the configuration holds now, not with kSenderId: after a successful
    // clear the answer carries 0, and after a new assignment the new id. The token is expected to
    // be the same throughout.
    EXPECT_EQ(frame->sender_id, gateway_->configuration_->GetSenderId());
    EXPECT_EQ(frame->token, kToken);
    return answer;
  }

  // True when no frame answers `request`: a heartbeat sent after it is answered first.
  bool Unanswered(const ConfigRequest& request) {
    // Needs no timeout to prove silence. Requests on one connection are handled in order, so once
    // the later heartbeat has its answer, an answer to this request would already be among the
    // frames.
    const uint64_t id = peer_.Send(request);
    const auto heartbeat = peer_.Exchange(ConfigRequestBuilder::Heartbeat(), kWait);
    EXPECT_TRUE(heartbeat);
    // Searches by request id, because frames that answer nothing, such as a sender id request, may
    // have come in between.
    for (const ConfigFrame& frame : peer_.Frames()) {
      if (frame.request_id == id) return false;
    }
    return true;
  }

  ConfigServerPeer peer_;
  testing::TempDir ca_dir_;
  std::string ca_file_;
  std::unique_ptr<GatewaySide> gateway_;
  ConfigFrame first_;
  // Addresses requests to the gateway as SetUp builds it. It does not follow a change of sender
  // id; a test that assigns a new one makes its own builder.
  ConfigRequestBuilder to_us_{kSenderId, kToken};
};

// No request is sent here: the frame was taken in SetUp and the gateway sent it by itself.
TEST_F(ConfigurationLinkTest, AnnouncesItsConfigurationOnConnecting) {
  EXPECT_EQ(first_.message_type, mtg::CONFIGURATION_RESPONSE);
  EXPECT_EQ(first_.sender_id, kSenderId);
  EXPECT_EQ(first_.token, kToken);
  mtg::ConfigurationResponse response;
  ASSERT_TRUE(response.ParseFromString(first_.body));
  EXPECT_EQ(response.result(), mtg::SUCCESS);
  EXPECT_EQ(response.configuration().sender_id(), kSenderId);
  // The hedging part is present although no multiplier was ever set.
  EXPECT_TRUE(response.configuration().has_hedging_multipliers());
  ASSERT_EQ(response.configuration().groups_size(), 1);
  // The one group that GatewaySide registers before the link is created.
  EXPECT_EQ(response.configuration().groups(0), "real\\standard");
}

// One row per request type: the result it is answered with (or none), and what must follow.
TEST_F(ConfigurationLinkTest, AnswersEveryRequestTypeAsTheProtocolSays) {
  // The rows share one gateway and run from top to bottom, so each finds the state the earlier
  // ones left. MaxSpread, for example, is added by one row and removed by a later one, and LD4 has
  // to exist before its name can be taken. Moving or deleting a row can change the results below
  // it.
  struct Row {
    const char* name;
    ConfigRequest request;
    int result;  // -1: not answered
    // Null when the result alone is enough. A failed ASSERT inside a check leaves only that check;
    // the remaining rows still run.
    std::function<void(const ConfigAnswer&)> check;
  };
  // Works on its own copy, so the builder's request stays as it was. The plain configuration
  // request still gets its configuration when omission is asked for, which the row using this
  // checks.
  auto omitted = [](ConfigRequest request) {
    request.omit_configuration = true;
    return request;
  };
  const auto& b = to_us_;
  const Row rows[] = {
      {"heartbeat", ConfigRequestBuilder::Heartbeat(), 0, nullptr},
      {"configuration", b.ConfigurationRequest(), mtg::SUCCESS,
       [](const ConfigAnswer& a) { EXPECT_EQ(a.configuration->sender_id(), kSenderId); }},
      {"configuration, omit asked", omitted(b.ConfigurationRequest()), mtg::SUCCESS,
       [](const ConfigAnswer& a) { EXPECT_TRUE(a.configuration); }},
      {"add parameter", b.AddOrUpdateParameter(ConfigRequestBuilder::DoubleParameter("StaleFeedTimeout", 1.5)),
       mtg::SUCCESS,
       [this](const ConfigAnswer& a) {
         // Exactly one, as this is the first row that stores a parameter.
         ASSERT_EQ(a.configuration->parameters_size(), 1);
         EXPECT_EQ(a.configuration->parameters(0).double_value(), 1.5);
         // Read without waiting: the monitor and the port have to be told before the answer is
         // sent. Both texts are the same because the fakes share one formatter.
         EXPECT_EQ(gateway_->quotes_monitor_->Changes().back(), "Parameter(StaleFeedTimeout=1.500000)");
         EXPECT_EQ(gateway_->port_->Changes().back(), "Parameter(StaleFeedTimeout=1.500000)");
       }},
      {"add parameter, omitted snapshot",
       omitted(b.AddOrUpdateParameter(ConfigRequestBuilder::IntegerParameter("MaxSpread", -5))), mtg::SUCCESS,
       nullptr},
      {"parameter of type string holding an integer",
       b.AddOrUpdateParameter([] {
         // The builder makes a consistent integer parameter; overwriting just the type leaves a
         // string without a string value, and that is refused.
         auto p = ConfigRequestBuilder::IntegerParameter("Text", 3);
         p.set_type(mtg::STRING);
         return p;
       }()),
       mtg::INVALID_PARAMETER, nullptr},
      {"parameter without a name", b.AddOrUpdateParameter(mtg::Parameter()), mtg::INVALID_PARAMETER, nullptr},
      {"remove parameter", b.RemoveParameter("MaxSpread"), mtg::SUCCESS,
       [this](const ConfigAnswer&) { EXPECT_EQ(gateway_->port_->Changes().back(), "ParameterRemoved(MaxSpread)"); }},
      {"remove parameter never set", b.RemoveParameter("Never"), mtg::INTERNAL_ERROR, nullptr},
      {"add symbol parameter",
       b.AddOrUpdateSymbolParameter("EURUSD", ConfigRequestBuilder::BooleanParameter("ApplyMaxSpreadToTrades", true)),
       mtg::SUCCESS,
       [](const ConfigAnswer& a) {
         // The symbol had no entry before, so its first parameter creates one.
         ASSERT_EQ(a.configuration->symbols_size(), 1);
         EXPECT_EQ(a.configuration->symbols(0).symbol_name(), "EURUSD");
       }},
      {"symbol parameter without a symbol",
       b.AddOrUpdateSymbolParameter("", ConfigRequestBuilder::BooleanParameter("X", true)), mtg::INVALID_PARAMETER,
       nullptr},
      {"remove symbol parameter", b.RemoveSymbolParameter("EURUSD", "ApplyMaxSpreadToTrades"), mtg::SUCCESS, nullptr},
      {"remove symbol parameter never set", b.RemoveSymbolParameter("EURUSD", "Never"), mtg::SUCCESS, nullptr},
      {"add engine", b.AddOrUpdateMatchingEngine("", Engine("LD4", 7001)), mtg::SUCCESS,
       [this](const ConfigAnswer& a) {
         ASSERT_EQ(a.configuration->matching_engines_size(), 1);
         EXPECT_TRUE(a.configuration->matching_engines(0).ipv4());
         // The request sets no reconnect timeout, so this 3 is filled in on the gateway's side.
         EXPECT_EQ(a.configuration->matching_engines(0).reconnect_timeout(), 3);
         // The engine has to run as well as be stored, so the collection is asked besides the
         // answer.
         EXPECT_TRUE(gateway_->engines_->Get("LD4"));
       }},
      {"add engine under a taken name", b.AddOrUpdateMatchingEngine("", Engine("LD4", 7001)), mtg::INTERNAL_ERROR,
       nullptr},
      {"engine without patterns",
       b.AddOrUpdateMatchingEngine("", [] {
         // Complete but for the patterns, so their absence is the only ground for refusal. NY4 is
         // therefore not stored, and the later row that removes it finds nothing.
         auto e = Engine("NY4", 7002);
         e.clear_symbol_patterns();
         return e;
       }()),
       mtg::INVALID_PARAMETER, nullptr},
      {"change of the engine's port (refused by the running engines, rolled back)",
       b.AddOrUpdateMatchingEngine("LD4", Engine("LD4", 7009)), mtg::INTERNAL_ERROR,
       [](const ConfigAnswer& a) { EXPECT_EQ(a.configuration->matching_engines(0).remote_port(), 7001u); }},
      {"remove engine never added", b.RemoveMatchingEngine("NY4"), mtg::INTERNAL_ERROR, nullptr},
      {"remove engine", b.RemoveMatchingEngine("LD4"), mtg::SUCCESS,
       [this](const ConfigAnswer& a) {
         // Removed from the stored configuration and from the running engines alike.
         EXPECT_EQ(a.configuration->matching_engines_size(), 0);
         EXPECT_FALSE(gateway_->engines_->Get("LD4"));
       }},
      {"verbosity", b.SetVerbosity(false), mtg::SUCCESS, nullptr},
      {"colour", b.AddOrUpdateHedgingMultiplierColour(0, -20), mtg::SUCCESS,
       [](const ConfigAnswer& a) { EXPECT_EQ(a.configuration->hedging_multipliers().colours_size(), 1); }},
      {"delete colour", b.DeleteHedgingMultiplierColour(0), mtg::SUCCESS, nullptr},
      {"delete colour never set", b.DeleteHedgingMultiplierColour(9), mtg::NOT_FOUND, nullptr},
      {"login", b.AddOrUpdateHedgingMultiplierPerLogin(1001, 75), mtg::SUCCESS, nullptr},
      {"login 0", b.AddOrUpdateHedgingMultiplierPerLogin(0, 75), mtg::INVALID_PARAMETER, nullptr},
      {"delete login", b.DeleteHedgingMultiplierPerLogin(1001), mtg::SUCCESS, nullptr},
      {"delete login never set", b.DeleteHedgingMultiplierPerLogin(1002), mtg::NOT_FOUND, nullptr},
      {"hedging rule", b.AddHedgingMultiplierConfig(HedgingRule(150, 250, "real\\*")), mtg::SUCCESS,
       [](const ConfigAnswer& a) {
         // The volumes come back as they were sent, 150 and 250. The rule is deleted further down
         // by sending the same values again.
         ASSERT_EQ(a.configuration->hedging_multipliers().configs_size(), 1);
         EXPECT_EQ(a.configuration->hedging_multipliers().configs(0).min_volume(), 150u);
         EXPECT_EQ(a.configuration->hedging_multipliers().configs(0).max_volume(), 250u);
       }},
      {"hedging rule with its volumes the wrong way round", b.AddHedgingMultiplierConfig(HedgingRule(500, 100, "a")),
       mtg::INVALID_PARAMETER, nullptr},
      {"delete hedging rule", b.DeleteHedgingMultiplierConfig(HedgingRule(150, 250, "real\\*")), mtg::SUCCESS, nullptr},
      {"delete hedging rule never added", b.DeleteHedgingMultiplierConfig(HedgingRule(1, 2, "x")),
       mtg::INVALID_PARAMETER, nullptr},
      {"leverage rule", b.AddOrUpdateFloatingLeverageRule("", LeverageRule("weekdays", "mon 9:5")), mtg::SUCCESS,
       [](const ConfigAnswer& a) {
         ASSERT_EQ(a.configuration->floating_leverage_rules_size(), 1);
         // The time is normalised when stored: "mon 9:5" becomes "Mon 09:05". The short day name
         // is accepted in lower case, while the full name in the next row is refused.
         EXPECT_EQ(a.configuration->floating_leverage_rules(0).start(), "Mon 09:05");
         // The request sets no priority; the first rule is given 1.
         EXPECT_EQ(a.configuration->floating_leverage_rules(0).priority(), 1u);
       }},
      {"leverage rule with a full day name", b.AddOrUpdateFloatingLeverageRule("", LeverageRule("x", "Monday 9:05")),
       mtg::INVALID_PARAMETER, nullptr},
      {"leverage rule under a taken name", b.AddOrUpdateFloatingLeverageRule("", LeverageRule("weekdays", "Tue 1:00")),
       mtg::INTERNAL_ERROR, nullptr},
      {"delete leverage rule", b.DeleteFloatingLeverageRule("weekdays"), mtg::SUCCESS, nullptr},
      {"leverage symbol group", b.AddFloatingLeverageSymbolGroup("EUR*"), mtg::SUCCESS, nullptr},
      {"delete leverage symbol group never added", b.DeleteFloatingLeverageSymbolGroup("GBP*"), mtg::SUCCESS, nullptr},
      {"force update (not served by this gateway)", b.ForceUpdateFloatingLeverageRule("weekdays"), -1, nullptr},
      {"configuration file", b.GetConfigFile(), mtg::SUCCESS,
       [](const ConfigAnswer& a) { EXPECT_NE(a.config_file.find("SenderId"), std::string::npos); }},
      {"MT4 symbols request", ConfigRequestBuilder::Mt4Request(mtg::GET_MT4_SYMBOLS_REQUEST), -1, nullptr},
      {"STP endpoint request", ConfigRequestBuilder::Mt4Request(mtg::SET_STP_ENDPOINT_REQUEST), -1, nullptr},
      {"already connected notice", ConfigRequestBuilder::AlreadyConnected(), -1, nullptr},
      {"sender id while the gateway has one", ConfigRequestBuilder::SetSenderIdResponse(77, "t"), -1, nullptr},
      {"engine request that does not parse", {mtg::ADD_OR_UPDATE_MATCHING_ENGINE_REQUEST, "\xff\xff", false}, -1,
       nullptr},
      {"parameter request that does not parse", {mtg::ADD_OR_UPDATE_PARAMETER_REQUEST, "\xff\xff", false},
       mtg::INTERNAL_ERROR, nullptr},
      {"verbosity request without a body", {mtg::SET_VERBOSITY_REQUEST, "", false}, -1, nullptr},
  };
  // Must exist before the first row is sent, since the checks after the loop are about what these
  // rows log.
  testing::ScopedLogCapture capture;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row with a negative result ends here, so a check given to such a row would not run.
    if (row.result < 0) {
      EXPECT_TRUE(Unanswered(row.request));
      continue;
    }
    const ConfigAnswer answer = Answer(row.request);
    // A heartbeat's answer has no result to compare; that it came and passed CheckAnswer in Answer
    // is the whole test, and the 0 in its row is not used.
    if (row.request.message_type != mtg::HEARTBEAT) {
      EXPECT_EQ(answer.result, row.result);
    }
    if (row.check) row.check(answer);
  }
  // Nothing logged carries the token or an engine's password.
  EXPECT_EQ(capture->Count(kToken), 0u);
  EXPECT_EQ(capture->Count("engine-password-9"), 0u);
  // These two lines also show that the capture was working, without which the zero counts above
  // would prove nothing. The log prints 1.5 with eight decimals, unlike the six of the recording
  // fakes.
  EXPECT_TRUE(capture->Contains("Configuration API: add or update parameter, 'StaleFeedTimeout' = 1.50000000"));
  EXPECT_TRUE(capture->Contains("symbols patterns:  [+EURUSD]"));
}

// Requests for another gateway, or with a token that differs in letter case only, change nothing and
// are not answered.
TEST_F(ConfigurationLinkTest, RequestsForAnotherGatewayGetNoAction) {
  // The whole file is compared at the end, so a stored change is noticed even if no notification
  // or answer gave it away.
  const std::string file_before = testing::ReadFile(gateway_->path_);
  // Each builder has just one thing wrong, the id or the token, so a gateway that checked only one
  // of the two would answer some of these.
  const ConfigRequestBuilder builders[] = {
      to_us_.WithRecipient(kSenderId + 1, kToken),
      to_us_.WithRecipient(kSenderId, "GATEWAY-TOKEN-7"),
      to_us_.WithRecipient(0, kToken),
      to_us_.WithRecipient(kSenderId, ""),
  };
  for (const ConfigRequestBuilder& b : builders) {
    // Reads and changes are mixed, as both have to be ignored. A clear that was obeyed would set
    // the sender id to 0, which the last check of the test would show.
    const ConfigRequest requests[] = {
        b.ConfigurationRequest(),
        b.AddOrUpdateParameter(ConfigRequestBuilder::IntegerParameter("MaxSpread", 5)),
        b.AddOrUpdateMatchingEngine("", Engine("LD4", 7001)),
        b.RemoveParameter("MaxSpread"),
        b.AddOrUpdateHedgingMultiplierColour(1, 2),
        b.AddFloatingLeverageSymbolGroup("EUR*"),
        b.SetVerbosity(true),
        b.ClearConfiguration(),
    };
    // Four builders with eight requests each make 32, and every one is followed by a heartbeat
    // that has to be answered, so the link itself stays usable.
    for (const ConfigRequest& request : requests) {
      SCOPED_TRACE(request.message_type);
      EXPECT_TRUE(Unanswered(request));
    }
  }
  // The configuration file request carries only the token.
  EXPECT_TRUE(Unanswered(to_us_.WithRecipient(kSenderId, "GATEWAY-TOKEN-7").GetConfigFile()));
  EXPECT_TRUE(Unanswered(to_us_.WithRecipient(kSenderId, "").GetConfigFile()));
  EXPECT_EQ(testing::ReadFile(gateway_->path_), file_before);
  // The port would have been told of a parameter or a multiplier that was accepted, so an empty
  // list is a second proof beside the file.
  EXPECT_TRUE(gateway_->port_->Changes().empty());
  EXPECT_FALSE(gateway_->engines_->Get("LD4"));
  EXPECT_EQ(gateway_->configuration_->GetSenderId(), kSenderId);
}

// The running engines refuse a rename that also changes the port; the stored entry goes back to the
// old name, and so does the running engine.
TEST_F(ConfigurationLinkTest, RefusedRenameLeavesRunningEnginesAndStoreAgreeing) {
  // An empty first argument adds an engine; a name there picks the stored entry that the given
  // engine replaces.
  ASSERT_EQ(Answer(to_us_.AddOrUpdateMatchingEngine("", Engine("LD4", 7001))).result, mtg::SUCCESS);
  // Changes the name and the port in one request, so that a refusal has two stored fields to put
  // back.
  const ConfigAnswer answer = Answer(to_us_.AddOrUpdateMatchingEngine("LD4", Engine("LD5", 7002)));
  EXPECT_EQ(answer.result, mtg::INTERNAL_ERROR);
  // The answer to a refused change still carries the stored configuration, which makes the
  // rolled-back entry visible here.
  ASSERT_EQ(answer.configuration->matching_engines_size(), 1);
  EXPECT_EQ(answer.configuration->matching_engines(0).name(), "LD4");
  EXPECT_TRUE(gateway_->engines_->Get("LD4"));
  EXPECT_FALSE(gateway_->engines_->Get("LD5"));
  // Both sides still agree: a plain rename now works.
  EXPECT_EQ(Answer(to_us_.AddOrUpdateMatchingEngine("LD4", Engine("LD5", 7001))).result, mtg::SUCCESS);
  // The port stayed 7001 this time, so the running engine takes the new name and no longer answers
  // to the old one.
  EXPECT_TRUE(gateway_->engines_->Get("LD5"));
  EXPECT_FALSE(gateway_->engines_->Get("LD4"));
}

// Compares four places after the failed clear: the answer, the file, the configuration in memory
// and the running engines. Emptying one of them before the write is known to succeed, without
// putting it back, would fail the test.
TEST_F(ConfigurationLinkTest, FailedClearKeepsMemoryFileAndEnginesAgreeing) {
  ASSERT_EQ(Answer(to_us_.AddOrUpdateMatchingEngine("", Engine("LD4", 7001))).result, mtg::SUCCESS);
  const std::string file_before = testing::ReadFile(gateway_->path_);
  // Switched on only now, because adding the engine above has to be written to the file.
  gateway_->file_operations_->fail_writes = true;
  // Taken before the clear is sent, so the sender id request is found even if it arrives before
  // the test starts to wait for it.
  const size_t from = peer_.FrameCount();
  const ConfigAnswer answer = Answer(to_us_.ClearConfiguration());
  gateway_->file_operations_->fail_writes = false;
  EXPECT_EQ(answer.result, mtg::INTERNAL_ERROR);
  EXPECT_EQ(answer.configuration->sender_id(), kSenderId);
  EXPECT_EQ(answer.configuration->matching_engines_size(), 1);
  EXPECT_EQ(testing::ReadFile(gateway_->path_), file_before);
  EXPECT_EQ(gateway_->configuration_->GetMatchingEngines().size(), 1u);
  EXPECT_TRUE(gateway_->engines_->Get("LD4"));
  // The answer is followed by a sender id request, whatever its result.
  EXPECT_TRUE(peer_.WaitForFrame([](const ConfigFrame& f) { return IsType(f, mtg::SENDER_ID_REQUEST); }, from, kWait));
}

// After a clear the gateway asks for a sender id and takes the one the server gives it; requests
// addressed to the new id are served again.
TEST_F(ConfigurationLinkTest, AfterAClearTheGatewayCanBeGivenASenderIdAgain) {
  // Gives the clear an engine to remove; without it the checks for an empty list would hold
  // anyway.
  ASSERT_EQ(Answer(to_us_.AddOrUpdateMatchingEngine("", Engine("LD4", 7001))).result, mtg::SUCCESS);
  const size_t from = peer_.FrameCount();
  const ConfigAnswer cleared = Answer(to_us_.ClearConfiguration());
  EXPECT_EQ(cleared.result, mtg::SUCCESS);
  // 0 stands for having no sender id.
  EXPECT_EQ(cleared.configuration->sender_id(), 0u);
  EXPECT_EQ(cleared.configuration->matching_engines_size(), 0);
  EXPECT_FALSE(gateway_->engines_->Get("LD4"));
  const auto request =
      peer_.WaitForFrame([](const ConfigFrame& f) { return IsType(f, mtg::SENDER_ID_REQUEST); }, from, kWait);
  ASSERT_TRUE(request);
  // The gateway has no id to put into the frame yet, so it asks with 0 and an empty body.
  EXPECT_EQ(request->sender_id, 0u);
  EXPECT_TRUE(request->body.empty());

  // This request is made without a recipient builder, since there is no sender id to address; the
  // id it carries is the one being handed out.
  const ConfigRequest assign = ConfigRequestBuilder::SetSenderIdResponse(5151, kToken);
  uint64_t id = 0;
  const auto ack = peer_.Exchange(assign, kWait, &id);
  ASSERT_TRUE(ack);
  ConfigAnswer acknowledged;
  EXPECT_EQ(CheckAnswer(assign, id, *ack, &acknowledged), "");
  // The acknowledgement already shows the new id, so the assignment is stored before the answer
  // goes out.
  EXPECT_EQ(acknowledged.result, mtg::SUCCESS);
  EXPECT_EQ(acknowledged.configuration->sender_id(), 5151u);
  EXPECT_EQ(gateway_->configuration_->GetSenderId(), 5151u);
  // A second assignment is refused: the gateway has a sender id.
  EXPECT_TRUE(Unanswered(ConfigRequestBuilder::SetSenderIdResponse(6262, kToken)));
  // to_us_ still names the old id 4242, which is no longer this gateway's.
  const ConfigRequestBuilder to_new_id(5151, kToken);
  EXPECT_EQ(Answer(to_new_id.AddOrUpdateMatchingEngine("", Engine("LD4", 7001))).result, mtg::SUCCESS);
  // The engine in the test's request names no sender id, yet the stored entry has the new one and
  // not the id from before the clear.
  EXPECT_EQ(gateway_->configuration_->GetMatchingEngines().front().sender_id, 5151u);
}

// Garbage that breaks the framing closes the connection; the next one is read from a frame boundary.
TEST_F(ConfigurationLinkTest, FramingErrorReconnectsAndTheNewLinkIsHeard) {
  // Counted before the bad bytes go out; the announcement from SetUp lies before this index and
  // cannot be mistaken for the new one.
  const size_t from = peer_.FrameCount();
  // The length 5 is given because a string made from the literal alone would stop at the first
  // zero byte.
  peer_.SendBytes(std::string("\x0D\x00\x00\x00\x00", 5));  // a zero header size
  // Two, because the connection made in SetUp counts as the first.
  ASSERT_TRUE(peer_.WaitForAccepted(2, kWait));
  // The new connection announces the configuration again, and is answered on.
  EXPECT_TRUE(
      peer_.WaitForFrame([](const ConfigFrame& f) { return IsType(f, mtg::CONFIGURATION_RESPONSE); }, from, kWait));
  // A request sent after the announcement shows that the new connection also reads, and that
  // nothing of the broken input was carried over.
  EXPECT_EQ(Answer(to_us_.ConfigurationRequest()).result, mtg::SUCCESS);
}

// Half a frame, then the server drops the link: the reconnection starts at a frame boundary.
TEST_F(ConfigurationLinkTest, ReconnectsAfterTheServerDropsTheLink) {
  // The whole heartbeat frame is nine bytes. Its first four are the leading byte and three of the
  // four size bytes, so the gateway is left waiting in the middle of the size. If they were kept,
  // the first frame of the next connection would be read shifted.
  const std::string frame = peers::EncodeConfigFrame({mtg::HEARTBEAT, 0, 9, "", std::nullopt, ""});
  peer_.SendBytes(frame.substr(0, 4));
  peer_.CloseAll();
  ASSERT_TRUE(peer_.WaitForAccepted(2, kWait));
  // Answer makes the checks itself; a heartbeat has no result to look at afterwards.
  Answer(ConfigRequestBuilder::Heartbeat());
  EXPECT_TRUE(gateway_->link_->IsConnected());
}

// Steps given by hand: the server drops the link, a step just short of the reconnect interval does
// nothing, and the first step at or after it connects again (with 100 ms steps, 1.0 to 1.1 s after
// the loss).
TEST(ConfigurationLinkReconnect, TheFirstDueStepConnectsAgain) {
  // Built by hand and not with the shared test class, whose SetUp starts the timer thread.
  ConfigServerPeer peer;
  ASSERT_TRUE(peer.IsListening());
  testing::TempDir dir;
  const std::string ca_file = dir.File("ca.pem");
  ASSERT_TRUE(peer.WriteCaFile(ca_file));
  GatewaySide gateway(peer.Port(), ca_file);
  ASSERT_TRUE(gateway.link_->IsValid());
  ASSERT_TRUE(gateway.link_->Start());  // no timer thread: this test gives every step
  ASSERT_TRUE(peer.WaitForFrame([](const ConfigFrame&) { return true; }, 0, kWait));

  const size_t frames_before_loss = peer.FrameCount();
  // The loss happens somewhere between this moment and after_loss, and the two steps below are
  // measured from the safe side of each. Say the readings are 0 ms and 8 ms and the loss is at 5
  // ms: the attempt is due at 1005 ms, the first step is 999 ms and the second 1008 ms.
  const core::TimePoint before_loss = core::Now();
  peer.CloseAll();
  // The limit uses the steady clock, so a change of the system time cannot shorten or stretch it.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (gateway.link_->IsConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(gateway.link_->IsConnected());
  // The close is reported from inside the connection's last handler, on an I/O thread: once a task
  // queued behind it on every I/O thread has run, the old connection has finished, as it long has
  // when a real step comes a second later.
  for (int round = 0; round < 2; ++round) {
    // One task is posted and waited for at a time, as many per round as the pool has threads.
    for (size_t thread = 0; thread < gateway.pool_->GetThreadCount(); ++thread) {
      std::promise<void> ran;
      boost::asio::post(*gateway.pool_->GetIoContext(), [&ran] { ran.set_value(); });
      ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
    }
  }
  const core::TimePoint after_loss = core::Now();

  // The link goes by the time it is handed, so the interval passes without the test having to wait
  // for it.
  gateway.link_->OnTimer(before_loss + std::chrono::milliseconds(999));
  gateway.link_->OnTimer(after_loss + std::chrono::milliseconds(1000));
  ASSERT_TRUE(peer.WaitForAccepted(2, kWait)) << "one due step connects";
  EXPECT_TRUE(
      peer.WaitForFrame([](const ConfigFrame& f) { return IsType(f, mtg::CONFIGURATION_RESPONSE); },
                        frames_before_loss, kWait));
  // The first connection and one reconnection: the two steps together started no third.
  EXPECT_EQ(peer.AcceptedCount(), 2u);
}

// The timer thread goes on stepping the link during this test, so the closed link has to stay
// quiet under real steps as well as under the ones given here.
TEST_F(ConfigurationLinkTest, NothingHappensAfterTheLinkIsClosed) {
  gateway_->link_->Close();
  // Waits until the peer has seen the close, so that what follows is about new connections only.
  ASSERT_TRUE(peer_.WaitForClosed(1, kWait));
  // Steps far past the reconnect interval: an attempt would be due at every one of them.
  for (int hours = 1; hours <= 3; ++hours) gateway_->link_->OnTimer(core::Now() + std::chrono::hours(hours));
  // This wait is meant to run out, so it has its own short limit in place of kWait.
  EXPECT_FALSE(peer_.WaitForAccepted(2, std::chrono::milliseconds(500)));
  // An attempt that broke off during the TLS handshake is not counted as accepted, so it has to be
  // ruled out separately.
  EXPECT_EQ(peer_.FailedHandshakeCount(), 0u);
  EXPECT_FALSE(gateway_->link_->IsConnected());
}

// ---------------------------------------------------------------------------------------------------
// TLS

TEST(ConfigurationLinkTls, RefusesAServerItCannotVerify) {
  // The certificate is a function because the authority that issues it is made anew inside the
  // loop.
  struct Case {
    const char* name;
    std::function<peers::TestCertificate(const peers::TestCertificateAuthority&)> certificate;
    bool trust_ca;
  };
  // Each case fails for one reason: the first certificate names localhost but its CA is not given
  // to the gateway; the second comes from a CA the gateway knows but names another host.
  const Case cases[] = {
      {"certificate of an untrusted CA",
       [](const peers::TestCertificateAuthority& ca) { return ca.Issue("localhost", {"localhost"}, {"127.0.0.1"}); },
       false},
      {"certificate for another name",
       [](const peers::TestCertificateAuthority& ca) { return ca.Issue("other.example", {"other.example"}, {}); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a line logged in the first cannot satisfy the second.
    testing::ScopedLogCapture capture;
    peers::TestCertificateAuthority authority("link test CA");
    ASSERT_TRUE(authority.IsValid());
    ConfigServerPeer peer(0, c.certificate(authority));
    testing::TempDir dir;
    const std::string ca_file = dir.File("ca.pem");
    ASSERT_TRUE(authority.WriteCertificateFile(ca_file));
    // The host is left at its default "localhost", the name the certificate has to match. An empty
    // path means the gateway is not told of the test's CA.
    GatewaySide gateway(peer.Port(), c.trust_ca ? ca_file : std::string());
    // Start succeeds all the same: it begins connecting, and the refusal comes later, in the
    // handshake.
    ASSERT_TRUE(gateway.Start());
    // Two refused attempts: the first, and the retry a reconnect interval later.
    ASSERT_TRUE(peer.WaitForFailedHandshakes(2, kWait));
    // The counts are read after the stop, when no further attempt can be started.
    gateway.Stop();
    // A refused server counts as a failed handshake and not as an accepted connection, and not one
    // frame, hence no token, has reached it.
    EXPECT_EQ(peer.AcceptedCount(), 0u);
    EXPECT_EQ(peer.FrameCount(), 0u);
    EXPECT_TRUE(capture->Contains("TLS handshake with localhost"));
  }
}

TEST(ConfigurationLinkTls, AnInvalidEndpointLeavesTheLinkUnbuilt) {
  testing::ScopedLogCapture capture;
  // The values just outside the valid range 1 to 65535. The type has to be wider than 16 bits, in
  // which 65536 would turn into 0 and test the same case twice.
  const uint32_t ports[] = {0, 65536};
  for (uint32_t port : ports) {
    auto pool = tcp::CreateTcpThreadPool(1);
    // Null arguments will do, since this test never opens a connection.
    auto handler = std::make_shared<metatrader::GatewaySocketEventHandler>(nullptr, nullptr);
    metatrader::GatewayConnection connection(pool, "localhost", port, handler);
    EXPECT_FALSE(connection.IsValid());
    // An endpoint that was refused is reported as an empty text, not as "localhost" with a bad
    // port.
    EXPECT_EQ(connection.GetRemoteEndpoint(), "");
  }
  // The logged text quotes the failed condition, so rewording that condition changes what has to
  // be expected here.
  EXPECT_TRUE(capture->Contains("checks failed ['!remote_port || remote_port > sockets::IpEndpoint::kMaxPort']"));
}

// The peer frames with its own code: pinned to the bytes the frame layout gives.
TEST(ConfigServerPeerFrames, AHeartbeatAnswerIsNineBytes) {
  // One leading byte, the header size 4 in four bytes with the lowest first, and four header bytes
  // that end with the request id 7: 1 + 4 + 4 = 9. The zero sender id, the empty texts and the
  // missing value add nothing. The length is given because of the zero bytes inside.
  const std::string bytes = peers::EncodeConfigFrame({mtg::HEARTBEAT, 0, 7, "", std::nullopt, ""});
  EXPECT_EQ(bytes, std::string("\x0D\x04\x00\x00\x00\x08\x01\x18\x07", 9));
}

// What the gateway's construction and start checks see of the link.
TEST(ConfigurationLinkEntry, ReportsAnIncompleteHandlerAndAnEndpointItCannotUse) {
  testing::ScopedLogCapture capture;
  {
    // Nothing needs to listen on this port: the gateway is never started, and being valid does not
    // require a connection.
    GatewaySide gateway(7443, "");
    EXPECT_TRUE(gateway.link_->IsValid());
  }
  {
    // No quotes monitor: the handler is not valid, so neither is the link.
    GatewaySide gateway(7443, "");
    // The gateway only lends its objects here. A second link is made from them, with one part left
    // out on purpose.
    mt5::Mt5ConfigurationLinkParts parts;
    parts.matching_engines = gateway.engines_;
    parts.configuration = gateway.configuration_;
    parts.logger_manager = gateway.logger_manager_;
    parts.publish_port = gateway.port_;
    parts.group_names = gateway.group_names_;
    parts.tcp_thread_pool = gateway.pool_;
    const auto link = mt5::CreateMt5ConfigurationLink(parts);
    // The three answers tell the caller which half is at fault: the handler lacks a part, while
    // the event handler is complete.
    EXPECT_FALSE(link->IsValid());
    EXPECT_FALSE(link->IsHandlerValid());
    EXPECT_TRUE(link->IsEventHandlerValid());
    EXPECT_TRUE(capture->Contains("checks failed ['!quotes_monitor_']"));
  }
  {
    // A configuration without a server endpoint: the connection cannot be built.
    testing::TempDir dir;
    // SetGatewayEndpoint is not called on this one, which is all that sets it apart from a usable
    // configuration.
    auto configuration = std::make_shared<mt4::ConfigurationThreadSafe>(
        dir.File("empty.json"), std::make_shared<memory::SynchronizedMemoryResource>(),
        config_api_testing::Settings());
    GatewaySide gateway(7443, "");
    mt5::Mt5ConfigurationLinkParts parts;
    parts.matching_engines = gateway.engines_;
    parts.configuration = configuration;
    parts.logger_manager = gateway.logger_manager_;
    parts.publish_port = gateway.port_;
    parts.group_names = gateway.group_names_;
    parts.quotes_monitor = gateway.quotes_monitor_;
    parts.tcp_thread_pool = gateway.pool_;
    auto link = mt5::CreateMt5ConfigurationLink(parts);
    // All parts are there, so the link counts as valid; the missing endpoint shows only when Start
    // tries to build the connection. A caller has to check both.
    ASSERT_TRUE(link->IsValid());
    EXPECT_FALSE(link->Start());
    EXPECT_TRUE(capture->Contains("checks failed ['!gw_connection_->IsValid()']"));
    link->OnTimer(core::Now());  // nothing to drive
    // Closing and asking for the state have to work on a link whose start failed and which has no
    // usable connection.
    link->Close();
    EXPECT_FALSE(link->IsConnected());
  }
}

TEST(ConfigServerCaFileSetting, OptionWinsOverVariable) {
  struct Case {
    std::vector<std::string> args;
    // Null stands for a variable that is not set.
    const char* variable;
    const char* expected;
  };
  // The option is accepted both as one argument with '=' and as two arguments, and an unknown
  // option is passed over. The third case sets both sources and expects the option's path.
  const Case cases[] = {
      {{}, nullptr, ""},
      {{}, "/etc/ca.pem", "/etc/ca.pem"},
      {{"--config-server-ca-file=/a.pem"}, "/etc/ca.pem", "/a.pem"},
      {{"--config-server-ca-file", "/b.pem"}, nullptr, "/b.pem"},
      {{"--other=1"}, nullptr, ""},
  };
  for (const Case& c : cases) {
    // The lookup is handed in as a function, so the test leaves the real environment alone; it
    // knows one name and returns null for others.
    const std::string value = metatrader::GetConfigServerCaFile(
        c.args, [&](const char* name) { return std::string(name) == "OXEL_CONFIG_SERVER_CA_FILE" ? c.variable : nullptr; });
    EXPECT_EQ(value, c.expected);
  }
}

// A CA file that cannot serve is said at once, with the setting that named it and the TLS library's
// reason; the path is kept, so the link fails as it would have.
TEST(ConfigServerCaFileSetting, AFileThatDoesNotLoadIsSaidWithItsSettingAndReason) {
  oxel::testing::TempDir dir;
  // Serves only to write a CA file that loads; no gateway connects to it.
  ConfigServerPeer peer;
  const std::string good = dir.File("ca.pem");
  ASSERT_TRUE(peer.WriteCaFile(good));
  // A file that exists but holds no certificate, so the reason differs from that of the missing
  // file.
  const std::string text = dir.File("notes.txt");
  oxel::testing::WriteFile(text, "not a certificate\n");
  const std::string missing = dir.File("missing.pem");
  struct Case {
    std::vector<std::string> args;
    const char* variable;
    std::string line;  // empty: none
  };
  // The cases cover a missing file named by the option, an unusable one named by the variable, and
  // one that loads. The c_str pointers stay valid because the strings outlive the loop.
  const Case cases[] = {
      {{"--config-server-ca-file=" + missing}, nullptr,
       "the configuration server's CA file '" + missing +
           "' given by --config-server-ca-file does not load: No such file or directory"},
      {{}, text.c_str(),
       "the configuration server's CA file '" + text +
           "' given by OXEL_CONFIG_SERVER_CA_FILE does not load: no certificate or crl found"},
      {{}, good.c_str(), ""},
  };
  for (const Case& c : cases) {
    // Made anew for each case, since exactly one captured line is expected below.
    oxel::testing::ScopedLogCapture capture;
    ::testing::internal::CaptureStderr();
    const std::string value = metatrader::GetConfigServerCaFile(
        c.args, [&](const char* name) { return std::string(name) == "OXEL_CONFIG_SERVER_CA_FILE" ? c.variable : nullptr; });
    // Ends the capture begun just before the call, so it holds what that call alone wrote to the
    // console.
    const std::string console = ::testing::internal::GetCapturedStderr();
    // The path comes back even when the file does not load, so a caller cannot take an empty
    // result as the sign of a bad file.
    EXPECT_FALSE(value.empty());
    if (c.line.empty()) {
      EXPECT_EQ(console, "");
      // Asks the loader directly as well, so the silence is known to come from a file that loads.
      EXPECT_EQ(tcp::CaFileError(value), "");
      continue;
    }
    // The message goes out twice, once to the console with a line end and once to the log without
    // it.
    EXPECT_EQ(console, c.line + "\n");
    // An ASSERT, because the next checks read element 0, which must exist.
    ASSERT_EQ(capture->Lines().size(), 1u);
    EXPECT_EQ(capture->Lines()[0].text, c.line);
    // Not verbose, so the line does not depend on verbose logging being switched on.
    EXPECT_FALSE(capture->Lines()[0].verbose);
  }
}

}  // namespace
}  // namespace oxel
