// The central gateway object over a recording publish port, the stand-in MT5 server, the real
// configuration and engine collection (over fake engine connections).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../publish_port/publish_port_test_support.h"
#include "gateway_fakes.h"
#include "mt5_gateway_impl.h"
#include "oxel/core/logger.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_request.h"
#include "oxel/peers/config_server_peer.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::gateway_app_testing {
namespace {

using publish_port_testing::Control;
using Calls = std::vector<std::string>;

// Builds one engine entry that is reached on the loopback address. The third value follows from
// the port: 7001 gives 41 and 7003 gives 43, so engines whose ports differ in the last two digits
// do not share it. `stream_id` is the number by which the recorded port calls tell the engines
// apart, such as the 33 in "OnSymbolAdded S 33 5".
metatrader::MatchingEngineConfig Engine(const std::string& name, uint32_t port, std::vector<std::string> patterns,
                                        uint64_t stream_id) {
  metatrader::MatchingEngineConfig config(name, 77, 40 + port % 100, "pw", stream_id, 5, "127.0.0.1", port);
  config.symbol_patterns = std::move(patterns);
  return config;
}

// The digits come back as the last number of a recorded "OnSymbolAdded", so a test that gives its
// symbols different digits can see which MT5 symbol an announcement was made from.
mt5server::SymbolSpec Symbol(const std::u16string& name, uint32_t digits) {
  mt5server::SymbolSpec spec = publish_port_testing::SymbolSpec(name);
  spec.digits = digits;
  return spec;
}

// The engines are walked in the configuration's order, which these tests leave open.
Calls Sorted(Calls calls) {
  // Works on a copy, the parameter being taken by value, so the recorded order stays as it was for
  // the caller.
  std::sort(calls.begin(), calls.end());
  return calls;
}

// Each test prepares the members (configuration, factory, API wrapper, port) and then calls
// `Make`, which hands over what they hold at that moment. A test changes a collaborator by
// replacing or resetting its member before `Make`; a replacement made afterwards does not reach a
// gateway that already exists.
class GatewayTest : public publish_port_testing::StandInTest {
 public:
  void SetUp() override {
    // The base comes first: the wrapper made below is built over its `api_`.
    StandInTest::SetUp();
    NewConfiguration();
    api_wrapper_ = std::make_shared<mt5::Mt5GatewayApi>(api_);
  }
  void TearDown() override {
    gateway_.reset();
    StandInTest::TearDown();
  }

  // An empty configuration in a file of its own.
  void NewConfiguration() {
    // The counter gives a new name at each call, gateway1.cfg and then gateway2.cfg, so a test
    // that calls this again starts without the token, sender id and engines stored before.
    const std::string path = dir_.File("gateway" + std::to_string(++files_) + ".cfg");
    // The stream is a temporary, closed and written out at the end of this statement, so the
    // configuration made next finds the complete file.
    std::ofstream(path) << "{}";
    configuration_ = std::make_shared<mt4::ConfigurationThreadSafe>(
        path, std::make_shared<memory::SynchronizedMemoryResource>(),
        metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
    // A failed ASSERT leaves this helper and not the test that called it; the same holds for the
    // other helpers here that assert.
    ASSERT_TRUE(configuration_->IsValid());
  }
  // The ports of the configured engines in the configuration's order.
  std::vector<std::string> ConfiguredPorts() const {
    // Ports are returned as text so that the list compares directly with the factory's
    // `MadePorts`.
    std::vector<std::string> ports;
    for (const auto& engine : configuration_->GetMatchingEngines()) {
      ports.push_back(std::to_string(engine.transport_options.GetRemotePort()));
    }
    return ports;
  }
  // Both halves are needed before a gateway is made: its constructor adds the configured engines
  // when it finds a token and a sender id, and adds none when either is missing.
  void GiveIdentity() {
    ASSERT_TRUE(configuration_->SetToken("token"));
    ASSERT_TRUE(configuration_->SetSenderId(42));
  }
  void AddEngine(const metatrader::MatchingEngineConfig& config) {
    ASSERT_TRUE(configuration_->AddOrUpdateMatchingEngine("", config));
  }

  mt5::Mt5GatewaySeams Seams() {
    mt5::Mt5GatewaySeams seams;
    // Captures the fixture and reads `port_` when the gateway calls the seam, not when the seams
    // are made. A test may therefore replace `port_` between `Seams()` and `Make()` and still get
    // the new one.
    seams.make_publish_port = [this](const auto&, const auto&, auto, auto&) { return port_; };
    return seams;
  }
  // The context list and the symbol set can stay empty because the seam supplies the port. Passing
  // a null `logger` is allowed and is itself a tested case.
  std::shared_ptr<mt5::Mt5Gateway> Make(mt5::Mt5GatewaySeams seams,
                                        std::shared_ptr<log::ILoggerManager> logger =
                                            std::make_shared<log::NullLoggerManager>()) {
    return std::make_shared<mt5::Mt5Gateway>(api_wrapper_, std::move(logger), configuration_, factory_,
                                             std::vector<std::shared_ptr<mt5::Mt5PublishPortContext>>{},
                                             std::set<ecn::Symbol>{}, mt5::Mt5GatewayOptions{}, std::move(seams));
  }
  // A valid gateway with identity, over the recording port.
  void Start() {
    // Identity has to precede `Make`, as the engines are loaded during construction. `OnStarted`
    // is not called here; a test that needs it calls it itself.
    GiveIdentity();
    gateway_ = Make(Seams());
    ASSERT_TRUE(gateway_->IsValid());
  }

  // Declared before the members that use files in it: members are destroyed in reverse order, so
  // the directory outlives the configuration.
  testing::TempDir dir_;
  int files_ = 0;
  std::shared_ptr<metatrader::IConfiguration> configuration_;
  std::shared_ptr<mt5::IMt5GatewayApi> api_wrapper_;
  // Refuses the engine on port 7002 and takes the others used here, so tests that want their
  // engines added keep to ports such as 7001 and 7003.
  std::shared_ptr<RefusingTransportClientFactory> factory_ = std::make_shared<RefusingTransportClientFactory>("7002");
  std::shared_ptr<RecordingPublishPort> port_ = std::make_shared<RecordingPublishPort>();
  std::shared_ptr<mt5::Mt5Gateway> gateway_;
};

// Each case spoils one collaborator, builds a gateway and looks for the log line of the check that
// caught it. No identity is set, so no engine is loaded and a failure comes from the spoiled part
// alone.
TEST_F(GatewayTest, ConstructionChecksTheCollaboratorsInOrder) {
  struct Case {
    const char* name;
    // Gets the fixture and the seams because a collaborator is spoiled in one of two ways: by
    // changing a fixture member, or by replacing the seam that makes the port.
    std::function<void(GatewayTest&, mt5::Mt5GatewaySeams&)> spoil;
    const char* line;
  };
  const Case cases[] = {
      {"no configuration", [](GatewayTest& t, auto&) { t.configuration_.reset(); },
       "checks failed ['!configuration_ || !configuration_->IsValid()']"},
      {"no engine connections", [](GatewayTest& t, auto&) { t.factory_.reset(); },
       "checks failed ['!matching_engines_.IsValid()']"},
      // The configuration API handler needs the port too, and is checked first.
      {"no publish port", [](GatewayTest&, auto& seams) {
         // A null port makes the configuration API handler invalid as well, and it is the
         // handler's line this case expects, not the one about the port.
         seams.make_publish_port = [](const auto&, const auto&, auto, auto&) { return nullptr; };
       },
       "checks failed ['!gw_configuration_api_handler_->IsValid()']"},
      {"publish port not started", [](GatewayTest& t, auto&) { t.port_->valid = false; },
       "checks failed ['!mt5_publish_port_ || !mt5_publish_port_->IsValid()']"},
      {"no API", [](GatewayTest& t, auto&) { t.api_wrapper_.reset(); },
       "checks failed ['!mt5_gateway_api_ || !mt5_gateway_api_->IsValid()']"},
  };
  for (const Case& c : cases) {
    // These copies keep the collaborators alive while `spoil` resets the members; they are put
    // back at the end of the round so that the next case starts whole.
    const auto configuration = configuration_;
    const auto factory = factory_;
    const auto api_wrapper = api_wrapper_;
    mt5::Mt5GatewaySeams seams = Seams();
    // Must run before `Make`, which reads the members and consumes the seams.
    c.spoil(*this, seams);
    testing::ScopedLogCapture capture;
    const auto gateway = Make(std::move(seams));
    EXPECT_FALSE(gateway->IsValid()) << c.name;
    EXPECT_TRUE(capture->Contains(c.line)) << c.name;
    configuration_ = configuration;
    factory_ = factory;
    api_wrapper_ = api_wrapper;
    // The port is spoiled in place through its flag, not by resetting the pointer, so it is the
    // flag that has to be restored.
    port_->valid = true;
  }
}

// Identity and an engine are present on purpose: with a logger manager this setup would add engine
// A, so an empty `MadePorts` shows that loading was skipped.
TEST_F(GatewayTest, WithoutALoggerManagerNothingIsCheckedOrStarted) {
  GiveIdentity();
  AddEngine(Engine("A", 7001, {"+*"}, 33));
  testing::ScopedLogCapture capture;
  const auto gateway = Make(Seams(), nullptr);
  EXPECT_FALSE(gateway->IsValid());
  // Only the configuration API handler, made with the gateway, reports the missing manager.
  EXPECT_EQ(capture->Count("checks failed"), 1u);
  EXPECT_TRUE(capture->Contains("checks failed ['!logger_manager_']"));
  EXPECT_TRUE(factory_->MadePorts().empty()) << "no engine added";
}

TEST_F(GatewayTest, WithoutIdentityTheGatewayIsValidAndAddsNoEngine) {
  struct Case {
    const char* name;
    const char* token;
    uint64_t sender_id;
  };
  // All three cases give a valid gateway without engines, but the start line differs: "neither"
  // expects none, while "no token" and "no sender id" each expect "Started - OK!".
  const Case cases[] = {{"neither", "", 0}, {"no token", "", 42}, {"no sender id", "token", 0}};
  for (const Case& c : cases) {
    // A new file for each round; otherwise the sender id 42 stored by the second case would
    // complete the identity of the third, and its engine would be added.
    NewConfiguration();
    AddEngine(Engine("A", 7001, {"+*"}, 33));
    if (c.token[0] != '\0') {
      ASSERT_TRUE(configuration_->SetToken(c.token));
    }
    if (c.sender_id != 0) {
      ASSERT_TRUE(configuration_->SetSenderId(c.sender_id));
    }
    testing::ScopedLogCapture capture;
    const auto gateway = Make(Seams());
    EXPECT_TRUE(gateway->IsValid()) << c.name;
    EXPECT_TRUE(factory_->MadePorts().empty()) << c.name;
    gateway->OnStarted();
    // Only a gateway without any identity stays quiet.
    EXPECT_EQ(capture->Contains("Started - OK!"), c.sender_id != 0 || c.token[0] != '\0') << c.name;
  }
}

TEST_F(GatewayTest, WithIdentityTheConfiguredEnginesAreAddedInOrder) {
  GiveIdentity();
  AddEngine(Engine("A", 7001, {"+*"}, 33));
  AddEngine(Engine("B", 7003, {"+EUR*"}, 34));
  testing::ScopedLogCapture capture;
  gateway_ = Make(Seams());
  EXPECT_TRUE(gateway_->IsValid());
  // Checked before `OnStarted`, which shows that the engines are added by the constructor.
  EXPECT_EQ(factory_->MadePorts(), ConfiguredPorts());
  gateway_->OnStarted();
  EXPECT_TRUE(capture->Contains("Started - OK!"));
}

// What a clear from the configuration server leaves in the file: the token, no sender id. Started
// again, the gateway reaches its server, asks for a sender id, says that it waits for one, and takes
// the one the server gives.
TEST_F(GatewayTest, ATokenWithoutSenderIdAsksTheConfigurationServerForOne) {
  peers::ConfigServerPeer peer;
  ASSERT_TRUE(peer.IsListening());
  const std::string ca_file = dir_.File("ca.pem");
  // The gateway gets this file through its options, so it has to be written before the gateway is
  // made.
  ASSERT_TRUE(peer.WriteCaFile(ca_file));
  ASSERT_TRUE(configuration_->SetToken("token"));
  ASSERT_TRUE(configuration_->SetGatewayEndpoint("localhost", peer.Port(), 2));
  // This engine is here to be held back: without a sender id it must not reach the factory, which
  // the `MadePorts` check below confirms.
  AddEngine(Engine("A", 7001, {"+*"}, 33));
  mt5::Mt5GatewayOptions options;
  options.config_server_ca_file = ca_file;
  testing::ScopedLogCapture capture;
  // Built directly because `Make` passes default options and this gateway needs the CA file.
  // `OnStarted` is not called: the request to the configuration server follows from construction.
  gateway_ = std::make_shared<mt5::Mt5Gateway>(api_wrapper_, std::make_shared<log::NullLoggerManager>(),
                                               configuration_, factory_,
                                               std::vector<std::shared_ptr<mt5::Mt5PublishPortContext>>{},
                                               std::set<ecn::Symbol>{}, options, Seams());
  ASSERT_TRUE(gateway_->IsValid());
  EXPECT_TRUE(capture->Contains("no sender id: waiting for the configuration server localhost:" +
                                std::to_string(peer.Port()) + " to assign one"));
  EXPECT_TRUE(factory_->MadePorts().empty()) << "engines log on with the sender id: they wait for it";

  constexpr auto kWait = std::chrono::seconds(20);
  // Picks the frame by its type, so other messages the gateway may send are passed over. The
  // request carries the token and a sender id of 0, which stands for none.
  const auto request = peer.WaitForFrame(
      [](const peers::ConfigFrame& f) { return f.message_type == api::mt_gateway::SENDER_ID_REQUEST; }, 0, kWait);
  ASSERT_TRUE(request) << "the gateway asks its server for a sender id";
  EXPECT_EQ(request->sender_id, 0u);
  EXPECT_EQ(request->token, "token");
  const auto ack = peer.Exchange(peers::ConfigRequestBuilder::SetSenderIdResponse(5151, "token"), kWait);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->message_type, api::mt_gateway::SENDER_ID_RESPONSE_ACK);
  // Read without a further wait, so the check relies on the id being stored by the time the
  // acknowledgement has arrived.
  EXPECT_EQ(configuration_->GetSenderId(), 5151u);
}

// MT5's settings that cannot be saved are never served: the start says so instead of claiming it.
TEST_F(GatewayTest, SettingsThatCannotBeSavedAreReportedInsteadOfAStart) {
  GiveIdentity();
  gateway_ = Make(Seams());
  // The gateway has to be valid before the directory is removed, so that the failure below belongs
  // to saving the settings and not to construction.
  ASSERT_TRUE(gateway_->IsValid());
  std::filesystem::remove_all(dir_.path());  // every save now fails, for any user
  testing::ScopedLogCapture capture;
  gateway_->OnConfigChanged(std::make_shared<FakeGatewayConfig>(
      std::vector<std::pair<std::string, std::string>>{{"EURUSD", "EURUSD"}}));
  // The save fails in `OnConfigChanged`, but the result is reported here, so the gateway has to
  // carry the failure over from one call to the other.
  gateway_->OnStarted();
  EXPECT_TRUE(capture->Contains("Started - FAILED: MT5's gateway settings could not be saved; no symbol is served"));
  EXPECT_FALSE(capture->Contains("Started - OK!"));
}

TEST_F(GatewayTest, AnEngineThatCannotBeAddedStopsTheLoadAndInvalidatesTheGateway) {
  GiveIdentity();
  AddEngine(Engine("A", 7001, {"+*"}, 33));
  AddEngine(Engine("B", 7002, {"+*"}, 34));  // refused by the factory
  AddEngine(Engine("C", 7003, {"+*"}, 35));
  testing::ScopedLogCapture capture;
  gateway_ = Make(Seams());
  EXPECT_FALSE(gateway_->IsValid());
  // The engines before B stay, the ones after it are never tried.
  std::vector<std::string> before_b = ConfiguredPorts();
  // Keeps the ports that come before 7002 in the configuration's own order. With A, B, C that
  // leaves 7001; with C, B, A it would leave 7003. The refused port is not expected in
  // `MadePorts`.
  before_b.erase(std::find(before_b.begin(), before_b.end(), "7002"), before_b.end());
  EXPECT_EQ(factory_->MadePorts(), before_b);
  EXPECT_TRUE(capture->Contains("AddMatchingEngine() failed for matching engine 'B'"));
  EXPECT_TRUE(capture->Contains("LoadConfiguration() failed"));
}

// `GetSymbolNames` is static, so the test needs neither a gateway nor an identity, just the
// configured patterns.
TEST_F(GatewayTest, TheQuotesMonitorWatchesEachSymbolOncePerEngineThatServesIt) {
  AddEngine(Engine("dollar", 7001, {"+*USD"}, 33));
  AddEngine(Engine("euro", 7003, {"+EUR*"}, 34));
  AddEngine(Engine("none", 7004, {"-*"}, 35));
  const auto names = mt5::Mt5Gateway::GetSymbolNames(
      configuration_, {ecn::Symbol("EURUSD"), ecn::Symbol("GBPUSD"), ecn::Symbol("XAUCHF")});
  // EURUSD matches both "+*USD" and "+EUR*" and so appears twice, GBPUSD matches the first pattern
  // alone, and XAUCHF matches neither. The "-*" engine contributes nothing.
  EXPECT_EQ(Sorted(names), (Calls{"EURUSD", "EURUSD", "GBPUSD"}));
  testing::ScopedLogCapture capture;
  EXPECT_TRUE(mt5::Mt5Gateway::GetSymbolNames(nullptr, {ecn::Symbol("EURUSD")}).empty());
  EXPECT_TRUE(capture->Contains("checks failed ['!configuration']"));
}

TEST_F(GatewayTest, TheTimerTicksThePublishPort) {
  Start();
  // Two ticks show that the timer repeats. `Start` does not call `OnStarted`, so the timer already
  // runs once the gateway is made.
  port_->WaitForTimerTicks(2);
}

// Runs the drain on a made-up clock that moves when the gateway pauses, so thirty seconds pass
// without real waiting and the number of pauses is exact.
TEST_F(GatewayTest, StoppingWaitsForTheWorkersAtMostThirtySeconds) {
  struct Case {
    const char* name;
    // The first poll at which the port says it can be disposed of. With 4, three polls are refused
    // and each is followed by one pause; with UINT64_MAX the drain runs into its limit.
    uint64_t disposable_from_poll;
    uint64_t pauses;
    bool timeout;
    // Lines of the drain that say what it waits for (one every 5 s).
    size_t wait_lines;
  };
  // The last case fixes the pause length as well: 3000 pauses in 30 s are 10 ms each. Its five
  // waiting lines fall at 5, 10, 15, 20 and 25 s; at 30 s the timeout is reported instead.
  const Case cases[] = {
      {"at once", 1, 0, false, 0},
      {"after three pauses", 4, 3, false, 0},
      {"never", UINT64_MAX, 3000, true, 5},
  };
  for (const Case& c : cases) {
    GiveIdentity();
    int64_t now = 1'000'000;
    uint64_t pauses = 0;
    mt5::Mt5GatewaySeams seams = Seams();
    // The seams hold `now` and `pauses` by reference. Both are declared before the gateway in the
    // loop body, so they outlive it.
    seams.monotonic_now = [&now] { return now; };
    seams.sleep = [&](std::chrono::milliseconds pause) {
      ++pauses;
      now += std::chrono::nanoseconds(pause).count();
    };
    // A new port for each round, so polls and calls are counted from zero. The seams made above
    // still pick it up, as they read `port_` when the gateway is built.
    port_ = std::make_shared<RecordingPublishPort>();
    port_->disposable_from_poll = c.disposable_from_poll;
    const auto gateway = Make(std::move(seams));
    ASSERT_TRUE(gateway->IsValid());
    // Gives the gateway settings to release. Without them the lookup after the stop would fail
    // anyway and would prove nothing about the stop.
    gateway->OnConfigChanged(std::make_shared<FakeGatewayConfig>(std::vector<std::pair<std::string, std::string>>{}));
    testing::ScopedLogCapture capture;
    gateway->OnStopped();
    EXPECT_TRUE(capture->Contains("Stopped - OK!")) << c.name;
    const auto calls = port_->Calls();
    ASSERT_GE(calls.size(), 2u) << c.name;
    // The order matters: the port is shut down first and the executions still open are answered
    // last, also when the drain timed out. The size check above keeps this index in range.
    EXPECT_EQ(calls[calls.size() - 2], "Shutdown") << c.name;
    EXPECT_EQ(calls.back(), "AnswerOpenExecutions") << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_EQ(capture->Contains("timeout 30 seconds"), c.timeout) << c.name;
    EXPECT_EQ(capture->Count("stop: the drain has waited "), c.wait_lines) << c.name;
    EXPECT_EQ(capture->Contains("stop: the drain has waited 25 s"), c.wait_lines != 0) << c.name;
    // The settings are released: the lookups fail from now on.
    EXPECT_EQ(gateway->GetEcnSymbolName(u"EURUSD"), "") << c.name;
    EXPECT_TRUE(capture->Contains("checks failed ['!config_']")) << c.name;
  }
}

// Starts from a gateway with two engines: "all" (stream 33) serves any symbol and "euro" (stream
// 34) those that begin with EUR. A source such as S is therefore announced once, for 33, while
// EURUSD is announced for both.
class SymbolChanges : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // Digits tell which MT5 symbol announced a source.
    Control().AddSymbol(Symbol(u"A", 5));
    Control().AddSymbol(Symbol(u"B", 3));
    Control().AddSymbol(Symbol(u"C", 2));
    Control().AddSymbol(Symbol(u"D", 4));
    Control().AddSymbol(Symbol(u"E", 1));
    Control().AddSymbol(Symbol(u"EURUSD", 5));
    AddEngine(Engine("all", 7001, {"+*"}, 33));
    AddEngine(Engine("euro", 7003, {"+EUR*"}, 34));
    Start();
    // Drops what construction recorded, so the tests compare against the calls they caused
    // themselves.
    port_->ClearCalls();
  }

  // Each pair maps an MT5 symbol to its source name. The default sender id matches the one
  // `GiveIdentity` stores; 0 makes the settings not valid.
  static std::shared_ptr<FakeGatewayConfig> Settings(const std::vector<std::pair<std::string, std::string>>& map,
                                                     uint64_t sender_id = 42) {
    return std::make_shared<FakeGatewayConfig>(map, sender_id);
  }
};

TEST_F(SymbolChanges, FirstSettingsAnnounceEachSourceOnceAndLaterOnesOnlyTheDifference) {
  // A and B share the source S, which is announced once, with the 5 digits of A, the first symbol
  // mapped to it. C has a source of its own and 2 digits.
  gateway_->OnConfigChanged(Settings({{"A", "S"}, {"B", "S"}, {"C", "C"}}));
  EXPECT_EQ(port_->Calls(), (Calls{"OnPluginConfigurationUpdate 1234", "OnSymbolAdded S 33 5", "OnSymbolAdded C 33 2",
                                   "OnGroupPatternsChanged real* demo*"}));
  port_->ClearCalls();
  // C is gone, so its source is withdrawn, and before the additions. S was known already, but D is
  // newly mapped to it, so S is announced again with D's 4 digits. E is new as well, yet adds no
  // second announcement with its 1 digit.
  gateway_->OnConfigChanged(Settings({{"A", "S"}, {"B", "S"}, {"D", "S"}, {"E", "S"}}));
  EXPECT_EQ(port_->Calls(), (Calls{"OnPluginConfigurationUpdate 1234", "OnSymbolRemoved C 33", "OnSymbolAdded S 33 4",
                                   "OnGroupPatternsChanged real* demo*"}));
  EXPECT_EQ(gateway_->GetEcnSymbolName(u"E"), "S");
  EXPECT_EQ(gateway_->GetMt5SymbolsMappedToSource("S"), (std::vector<std::string>{"A", "B", "D", "E"}));
  EXPECT_EQ(gateway_->GetEcnSymbolName(u"C"), "") << "no longer mapped";
}

TEST_F(SymbolChanges, SettingsThatAreNotValidChangeNothingSilently) {
  testing::ScopedLogCapture capture;
  // The mapping itself would announce S, so an empty call list shows that the sender id of 0 stops
  // the settings before anything is forwarded.
  gateway_->OnConfigChanged(Settings({{"A", "S"}}, 0));
  EXPECT_TRUE(port_->Calls().empty());
  EXPECT_TRUE(capture->Texts().empty());
}

TEST_F(SymbolChanges, AddingASymbolFollowsTheEnginePatterns) {
  struct Case {
    const char* name;
    std::u16string mt5_name;
    std::string ecn_name;
    Calls calls;
    const char* line;
  };
  // Patterns are matched against the ECN name and digits come from the MT5 symbol: A, sent as
  // EURGBP, reaches the "euro" engine with A's 5 digits. An empty ECN name falls back to the MT5
  // name. A name of 16 characters is one over the limit, and a symbol MT5 does not know gives no
  // call.
  const Case cases[] = {
      {"served by both", u"EURUSD", "EURUSD", {"OnSymbolAdded EURUSD 33 5", "OnSymbolAdded EURUSD 34 5"}, nullptr},
      {"empty ECN name", u"EURUSD", "", {"OnSymbolAdded EURUSD 33 5", "OnSymbolAdded EURUSD 34 5"}, nullptr},
      {"translated", u"A", "EURGBP", {"OnSymbolAdded EURGBP 33 5", "OnSymbolAdded EURGBP 34 5"}, nullptr},
      {"too long", u"A", "ABCDEFGHIJKLMNOP", {},
       "Symbol name 'ABCDEFGHIJKLMNOP' is too long (length: 16, max length: 15)"},
      {"unknown to MT5", u"GBPUSD", "GBPUSD", {}, nullptr},
      {"no name", u"", "X", {}, "checks failed ['!unicode_mt5_symbol_name || !unicode_mt5_symbol_name[0]']"},
  };
  for (const Case& c : cases) {
    port_->ClearCalls();
    testing::ScopedLogCapture capture;
    gateway_->OnSymbolAdded(c.mt5_name.c_str(), c.ecn_name);
    EXPECT_EQ(Sorted(port_->Calls()), c.calls) << c.name;
    // A null `line` means the case makes no claim about the log.
    if (c.line) {
      EXPECT_TRUE(capture->Contains(c.line)) << c.name;
    }
  }
}

TEST_F(SymbolChanges, DeletingASymbolWithdrawsItFromEveryEngineThatServesIt) {
  // No settings were given before this, so withdrawing a symbol depends on the engines' patterns
  // and not on the mapping.
  gateway_->OnSymbolDeleted(u"EURUSD");
  EXPECT_EQ(Sorted(port_->Calls()), (Calls{"OnSymbolRemoved EURUSD 33", "OnSymbolRemoved EURUSD 34"}));
}

TEST_F(SymbolChanges, SettingsFillAnEmptyIdentityAndStoreTheEndpoint) {
  // A gateway without identity: the settings give it one, which takes effect at the next start.
  NewConfiguration();
  // The fixture's `gateway_` still holds the configuration made in `SetUp`. The checks below read
  // the new one, which the local gateway uses.
  AddEngine(Engine("all", 7001, {"+*"}, 33));
  const auto gateway = Make(Seams());
  ASSERT_TRUE(gateway->IsValid());
  testing::ScopedLogCapture capture;
  gateway->OnConfigChanged(Settings({{"EURUSD", "EURUSD"}}));
  EXPECT_EQ(configuration_->GetToken(), "token");
  EXPECT_EQ(configuration_->GetSenderId(), 42u);
  EXPECT_EQ(configuration_->GetGatewayTransportOptions().GetRemoteHost(), "cfg.test");
  EXPECT_TRUE(capture->Contains("checks failed ['!matching_engine']")) << "its engines start at the next start";
  // A configuration that has an identity keeps it.
  ASSERT_TRUE(configuration_->SetSenderId(7));
  // The settings offer 99 while 7 is stored; reading 7 back shows that a sender id is filled in
  // when missing but not replaced.
  gateway->OnConfigChanged(Settings({{"EURUSD", "EURUSD"}}, 99));
  EXPECT_EQ(configuration_->GetSenderId(), 7u);
}

TEST_F(SymbolChanges, Mt5ChangesAreCheckedAndForwarded) {
  // Valid and invalid changes alternate below. The four valid ones must appear at the port in the
  // order sent, and the four with an empty name, a login of 0 or a null pointer must each end in a
  // check line instead.
  auto symbol = publish_port_testing::StandIn::MakeSymbol(Symbol(u"EURUSD", 5), api_);
  testing::ScopedLogCapture capture;
  gateway_->OnMt5SymbolAddedOrUpdated(symbol);
  gateway_->OnMt5SymbolDeleted(u"EURUSD", "EURUSD");
  gateway_->OnMt5GroupDeleted(u"real");
  gateway_->OnMt5GroupDeleted(u"");
  gateway_->OnMt5UserDeleted(1001);
  gateway_->OnMt5UserDeleted(0);
  gateway_->OnMt5GroupAddedOrUpdated(nullptr);
  gateway_->OnMt5UserAddedOrUpdated(nullptr);
  EXPECT_EQ(port_->Calls(), (Calls{"OnMt5SymbolAddedOrUpdated EURUSD", "OnMt5SymbolDeleted EURUSD EURUSD",
                                   "OnMt5GroupDeleted real", "OnMt5UserDeleted 1001"}));
  EXPECT_TRUE(capture->Contains("checks failed ['group_name.empty()']"));
  EXPECT_TRUE(capture->Contains("checks failed ['!login']"));
  EXPECT_TRUE(capture->Contains("checks failed ['!mt5_group || !mt5_group->IsValid()']"));
  EXPECT_TRUE(capture->Contains("checks failed ['!mt5_user || !mt5_user->IsValid()']"));
}

TEST_F(SymbolChanges, LookupsNeedSettings) {
  testing::ScopedLogCapture capture;
  EXPECT_EQ(gateway_->GetEcnSymbolName(u"A"), "");
  EXPECT_TRUE(gateway_->GetMt5SymbolsMappedToSource("S").empty());
  // One line from each of the two lookups. Once settings are present, an unmapped name such as Z
  // gives an empty result too, so callers cannot tell the two situations apart by the result
  // alone.
  EXPECT_EQ(capture->Count("checks failed ['!config_']"), 2u);
  gateway_->OnConfigChanged(Settings({{"A", "S"}}));
  EXPECT_EQ(gateway_->GetEcnSymbolName(u"A"), "S");
  EXPECT_EQ(gateway_->GetEcnSymbolName(u"Z"), "") << "not mapped";
  EXPECT_TRUE(gateway_->GetMt5SymbolsMappedToSource("Z").empty());
}

// Each dealer request reaches the port operation of its own name; the delayable ones go through the
// queue (and so arrive on its thread) when the configuration asks for a delay.
struct Route {
  const char* name;
  // Points into the interface, so the call in `SendAll` is dispatched to the gateway's own
  // implementation.
  void (mt5::IMt5Gateway::*operation)(mt5::Mt5Request);
  bool delayable;
};
// `name` is also the text the recording port must report, so it has to match the port operation
// exactly. A new request kind needs a row here to be covered, with `delayable` saying whether it
// may go through the queue.
const Route kRoutes[] = {
    {"PlacePendingOrder", &mt5::IMt5Gateway::PlacePendingOrder, false},
    {"DeletePendingOrder", &mt5::IMt5Gateway::DeletePendingOrder, true},
    {"OrderExpiration", &mt5::IMt5Gateway::OrderExpiration, false},
    {"ActivatePendingOrder", &mt5::IMt5Gateway::ActivatePendingOrder, true},
    {"ActivateStopLimit", &mt5::IMt5Gateway::ActivateStopLimit, true},
    {"ActivateStopLoss", &mt5::IMt5Gateway::ActivateStopLoss, true},
    {"ActivateTakeProfit", &mt5::IMt5Gateway::ActivateTakeProfit, true},
    {"StopoutOrder", &mt5::IMt5Gateway::StopoutOrder, true},
    {"StopoutPosition", &mt5::IMt5Gateway::StopoutPosition, true},
    {"MarketOrder", &mt5::IMt5Gateway::MarketOrder, true},
    {"CloseBy", &mt5::IMt5Gateway::CloseBy, false},
    {"ModifySLTP", &mt5::IMt5Gateway::ModifySLTP, false},
    {"ModifyPendingOrder", &mt5::IMt5Gateway::ModifyPendingOrder, true},
    {"DealerCloseBy", &mt5::IMt5Gateway::DealerCloseBy, false},
    {"DealerPlacePendingOrder", &mt5::IMt5Gateway::DealerPlacePendingOrder, false},
    {"DealerDeletePendingOrder", &mt5::IMt5Gateway::DealerDeletePendingOrder, false},
    {"DealerActivateStopLimit", &mt5::IMt5Gateway::DealerActivateStopLimit, false},
    {"DealerActivatePendingOrder", &mt5::IMt5Gateway::DealerActivatePendingOrder, false},
    {"DealerModifySLTP", &mt5::IMt5Gateway::DealerModifySLTP, false},
    {"DealerModifyPendingOrder", &mt5::IMt5Gateway::DealerModifyPendingOrder, false},
    {"DealerPositionExecute", &mt5::IMt5Gateway::DealerPositionExecute, false},
};

// Requests differ in their id alone. The symbol is EURUSD, which is what lets a delay set for that
// symbol apply to them.
mt5::Mt5Request Request(uint32_t request_id) {
  mt5::Mt5Request request;
  request.request_id = request_id;
  request.login = 1001;
  request.group = u"real";
  request.symbol = u"EURUSD";
  request.mt5_symbol = u"EURUSD";
  return request;
}

class RequestRouting : public GatewayTest {
 protected:
  // Sends every kind once; checks where each arrives.
  void SendAll(bool delayed) {
    // The id is raised before use, so the first request carries 101 and `id - 100` gives 1, its
    // position among the requests the port has received.
    uint32_t id = 100;
    for (const Route& route : kRoutes) {
      (gateway_.get()->*route.operation)(Request(++id));
      // Waiting for each request before sending the next keeps positions and routes in step even
      // when the queue delivers on another thread.
      const ReceivedRequest received = port_->WaitForRequest(id - 100);
      EXPECT_EQ(received.operation, route.name);
      EXPECT_EQ(received.request_id, id) << route.name;
      // A direct request is handed to the port inside the gateway call and so on this thread; a
      // different thread means that it came through the queue.
      const bool queued = received.thread != std::this_thread::get_id();
      EXPECT_EQ(queued, delayed && route.delayable) << route.name;
    }
  }
};

TEST_F(RequestRouting, WithoutDelayEveryRequestGoesStraightToThePort) {
  Start();
  SendAll(false);
}

TEST_F(RequestRouting, WithADelayTheDelayableRequestsGoThroughTheQueue) {
  ASSERT_TRUE(configuration_->AddOrUpdateParameter("ExecutionDelay", ecn::ParameterValue("1-1:*")));
  Start();
  SendAll(true);
}

// A delay set or removed while the gateway runs, for the request's symbol or for all, holds from the
// next request on: what the gateway keeps of the configuration follows its changes.
TEST_F(RequestRouting, ADelaySetOrRemovedWhileRunningHoldsFromTheNextRequest) {
  Start();
  uint32_t id = 0;
  // Sends one request and tells whether it arrived on another thread. It waits for the arrival, so
  // a request is finished before the configuration changes again; `id` serves as both request id
  // and position, as both count from 1.
  const auto queued = [&] {
    gateway_->MarketOrder(Request(++id));
    return port_->WaitForRequest(id).thread != std::this_thread::get_id();
  };
  EXPECT_FALSE(queued());
  // Set for EURUSD, the symbol `Request` fills in. It is removed again before the global delay is
  // tried, so each of the two is seen to work by itself.
  ASSERT_TRUE(configuration_->AddOrUpdateSymbolParameter("EURUSD", "ExecutionDelay", ecn::ParameterValue("1-1:*")));
  EXPECT_TRUE(queued()) << "the symbol's delay";
  ASSERT_TRUE(configuration_->RemoveSymbolParameter("EURUSD", "ExecutionDelay"));
  EXPECT_FALSE(queued());
  ASSERT_TRUE(configuration_->AddOrUpdateParameter("ExecutionDelay", ecn::ParameterValue("1-1:*")));
  EXPECT_TRUE(queued()) << "the global delay";
  ASSERT_TRUE(configuration_->RemoveParameter("ExecutionDelay"));
  EXPECT_FALSE(queued());
}

TEST_F(RequestRouting, ARequestTheQueueRefusesIsSentAtOnce) {
  // The delay is what makes the gateway try the queue at all; without it the request would go
  // straight to the port and the refusal would not be exercised.
  ASSERT_TRUE(configuration_->AddOrUpdateParameter("ExecutionDelay", ecn::ParameterValue("1-1:*")));
  GiveIdentity();
  mt5::Mt5GatewaySeams seams = Seams();
  // Replaces the queue with one that refuses what it is given. `Start` cannot be used here because
  // it builds the gateway with the plain seams.
  seams.make_delayed_transactions = [](auto, auto) { return std::make_unique<RefusingDelayedTransactions>(); };
  gateway_ = Make(std::move(seams));
  ASSERT_TRUE(gateway_->IsValid());
  testing::ScopedLogCapture capture;
  gateway_->ActivateStopLoss(Request(7));
  const ReceivedRequest received = port_->WaitForRequest(1);
  EXPECT_EQ(received.operation, "ActivateStopLoss");
  // The fallback runs inside the gateway call, on the caller's thread, so a refused request is
  // sent without its delay rather than lost.
  EXPECT_EQ(received.thread, std::this_thread::get_id());
  EXPECT_TRUE(capture->Contains("Queue() failed"));
}

}  // namespace
}  // namespace oxel::gateway_app_testing
