/*
 * Runs the gateway application against a fake MT5 and a fake gateway, and checks a run from its
 * arguments to its end. Control() plays MT5: it delivers settings, starts, stops and shutdowns,
 * makes chosen calls fail and counts calls. A GatewayFactoryRecord keeps what the application
 * handed to the gateway factory and the gateways made from it. RunningApp holds the run while a
 * test acts, and its Join gives the outcome. Deliveries are worked off apart from the test, so a
 * test waits with WaitIdle, WaitFor or Join before it looks at their effects.
 */
#include "oxel/gateway_app/mt5_gateway_app.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway_app_test_support.h"
#include "gateway_files.h"
#include "oxel/core/crash_dump.h"
#include "oxel/core/system_info.h"
#include "oxel/peers/http_sink.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/slack_token.h"

namespace oxel::mt5::testing {
namespace {

class Mt5GatewayAppTest : public ::testing::Test {
 protected:
  ExecutableFolder folder_;
  std::shared_ptr<GatewayFactoryRecord> record_ = std::make_shared<GatewayFactoryRecord>();
};

TEST_F(Mt5GatewayAppTest, ASecondRunWhileTheFirstRunsIsRefusedAtOnce) {
  oxel::testing::ScopedLogCapture capture;
  RunningApp running(FakeOptions(record_), World());
  std::u16string program = u"mt5_gateway";
  char16_t* argv[] = {program.data(), nullptr};
  // The refusal comes back on the test's own thread without waiting, because the flag of the first
  // run is already set. Join giving true at the end shows that the refused call left the first run
  // alone.
  EXPECT_FALSE(running.app().Run(1, argv));
  EXPECT_TRUE(capture->Contains("checks failed ['is_running_.exchange(true)']"));
  EXPECT_EQ(Control().CallCount("Start"), 1u) << "the second run changed nothing";
  running.app().DoOnGatewayShutdown();
  EXPECT_TRUE(running.Join());
}

TEST_F(Mt5GatewayAppTest, WithoutAnArgumentVectorNothingIsLoaded) {
  // No RunningApp is made here, so the counts and the gateway info are cleared by hand; otherwise
  // what an earlier test left could be read below.
  Control().Reset();
  Mt5GatewayApp app(FakeOptions(record_));
  EXPECT_FALSE(app.Run(0, nullptr));
  EXPECT_FALSE(Control().GatewayInfo().has_value());
  EXPECT_EQ(Control().CallCount("Start"), 0u);
}

TEST_F(Mt5GatewayAppTest, TheApiObjectIsMadeLocallyOnlyWithArguments) {
  struct Case {
    std::vector<std::u16string> args;
    int argc;
    std::vector<std::u16string> command_line;
  };
  // argc decides, not the vector: the first case passes a filled argv with a count of 0 and the
  // API sees no command line, the second passes 3 and all three arguments arrive in order.
  const Case cases[] = {
      {{u"mt5_gateway"}, 0, {}},
      {{u"mt5_gateway", u"/name:gw1", u"/standalone"}, 3, {u"mt5_gateway", u"/name:gw1", u"/standalone"}},
  };
  for (const Case& c : cases) {
    Control().Reset();
    // argv needs writable characters, and the cases are const. The copies live in this loop body,
    // which joins the run before it ends, so the pointers stay good for as long as Run may use
    // them.
    std::vector<std::u16string> args = c.args;
    std::vector<char16_t*> argv;
    for (std::u16string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Mt5GatewayApp app(FakeOptions(record_));
    // Run comes back when it is asked to stop, so it gets a thread of its own. The wait that
    // follows is needed because the command line can be read once the run has got as far as Start.
    std::thread run([&] { EXPECT_TRUE(app.Run(c.argc, argv.data())); });
    WaitFor([] { return Control().CallCount("Start") > 0; });
    EXPECT_EQ(Control().CommandLine(), c.command_line) << c.argc;
    app.DoOnGatewayShutdown();
    run.join();
  }
  Control().Reset();
}

TEST_F(Mt5GatewayAppTest, TheApiLearnsWhatTheGatewayIs) {
  RunningApp running(FakeOptions(record_), World());
  const std::optional<mt5api::MTGatewayInfo> info = Control().GatewayInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, 322u);
  EXPECT_EQ(info->version_api, 3280u);
  EXPECT_EQ(std::u16string(info->name), u"Quorvane MT5 Gateway");
  EXPECT_TRUE(std::u16string(info->server_default).ends_with(u":1123"));
  EXPECT_EQ(std::u16string(info->login_default), u"");
  EXPECT_EQ(info->mode, 5u);
  EXPECT_EQ(info->fields, 15u);
  EXPECT_EQ(std::u16string(info->description), u"MT5 Gateway to Quorvane's Sendrik");
  EXPECT_EQ(std::u16string(info->module_id), u"Quorvane");
  // The full text has 19 characters, as the exception handler gets it below; 15 of them and the
  // closing null fill the field.
  EXPECT_EQ(std::u16string(info->build_date), u"03.05.2024 11:5") << "cut to its 16-character field";
  EXPECT_EQ(std::u16string(info->build_date_api), u"29 Apr 2022");

  const std::optional<mt5server::ExceptionHandlerRecord> handler = Control().ExceptionHandler();
  ASSERT_TRUE(handler.has_value());
  EXPECT_EQ(handler->crash_folder, Convert::ToUnicodeString((folder_.path() / "crashlog").c_str()));
  EXPECT_EQ(handler->name, u"Quorvane MT5 Gateway");
  EXPECT_EQ(handler->mode, 500u);
  EXPECT_EQ(handler->version, 322u);
  EXPECT_EQ(handler->build_date, u"03.05.2024 11:58:49");
  EXPECT_EQ(handler->revision, 222u);

  EXPECT_EQ(core::GetCrashDumpSettings().crash_dump_directory, (folder_.path() / "crashlog").string());
  EXPECT_EQ(core::GetCrashDumpSettings().crash_dump_version, "322.222.23749");
}

TEST_F(Mt5GatewayAppTest, ARefusedStartEndsTheRunWithItsLine) {
  oxel::testing::ScopedLogCapture capture;
  Control().Reset();
  // Set before Run is called, which makes the start fail on the test's thread: no shutdown is
  // delivered and Run returns by itself. The failure is cleared afterwards, as it could also hit
  // the Start of later tests.
  Control().InjectFailure("Start", mt5api::MT_RET_ERR_STATE);
  std::u16string program = u"mt5_gateway";
  char16_t* argv[] = {program.data(), nullptr};
  Mt5GatewayApp app(FakeOptions(record_));
  EXPECT_FALSE(app.Run(1, argv));
  EXPECT_TRUE(capture->Contains("Start() failed with error 12"));
  Control().ClearFailures();
  Control().Reset();
}

// The ways a run is asked to end.
struct StopWay {
  const char* way;
  void (*stop)(Mt5GatewayApp& app);
};
const StopWay kStopWays[] = {
    {"MT5's shutdown", [](Mt5GatewayApp&) { Control().DeliverShutdown(0); }},
    {"the program's stop", [](Mt5GatewayApp& app) { app.DoOnGatewayShutdown(); }},
    {"a stop signal", [](Mt5GatewayApp& app) { app.RequestShutdown(); }},
};

TEST_F(Mt5GatewayAppTest, EveryWayOfStoppingStopsTheGatewayBeforeTheApiObject) {
  for (const StopWay& c : kStopWays) {
    auto record = std::make_shared<GatewayFactoryRecord>();
    // 99 is a value the hook does not leave in a good run: if the gateway is not stopped at all,
    // it stays and the comparison with 0 fails.
    std::atomic<uint64_t> api_stops_before_gateway_stop{99};
    record->prepare = [&](FakeGateway& gateway) {
      // Samples the API's Stop count at the moment the gateway is stopped; 0 then means the
      // gateway went first, while at least 1 is expected once the run has ended.
      gateway.on_stopped = [&] { api_stops_before_gateway_stop = Control().CallCount("Stop"); };
    };
    RunningApp running(FakeOptions(record), World());
    running.ConfigureAndStart();
    ASSERT_EQ(record->Made(), 1u) << c.way;
    c.stop(running.app());
    EXPECT_TRUE(running.Join()) << c.way;
    EXPECT_EQ(api_stops_before_gateway_stop.load(), 0u) << c.way << ": the gateway stopped while the API lived";
    EXPECT_EQ(record->Last()->Count("OnStopped"), 1u) << c.way << ": one stop, though the API's stop asks again";
    EXPECT_FALSE(record->LastHeld()) << c.way;
    EXPECT_GE(Control().CallCount("Stop"), 1u) << c.way;
  }
}

// MT5 stops and starts the gateway while the stop of a shutdown drains it: the start builds nothing
// and opens nothing (the configuration is not read again, the stores the draining gateway holds are
// not opened again), says why, and the run ends in order.
TEST_F(Mt5GatewayAppTest, AStartWhileTheShutdownStopsTheGatewayIsRefusedWithItsLine) {
  const std::filesystem::path stores[] = {folder_.path() / "gw1" / "mt5_gateway.dat",
                                          folder_.path() / "gw1" / "mt5_gateway.pos"};
  for (const StopWay& c : kStopWays) {
    auto record = std::make_shared<GatewayFactoryRecord>();
    std::atomic<bool> stores_made_again{false};
    record->prepare = [&record, &stores, &stores_made_again](FakeGateway& gateway) {
      // made is still empty while the first gateway is prepared, since a gateway is added to it
      // afterwards. A second one would get no hook, so the stop and start below are delivered
      // once.
      if (!record->made.empty()) return;  // the first gateway only (the factory holds the record's lock)
      gateway.on_stopped = [&stores, &stores_made_again] {
        // The draining gateway keeps its stores open without their names: a start that opened the
        // stores would make their files again.
        for (const auto& store : stores) std::filesystem::remove(store);
        // Delivered from within the gateway's own stop, so the start meets a shutdown that has not
        // finished. WaitIdle lets that start run to its refusal before the files are looked for; a
        // look taken earlier would prove nothing.
        Control().DeliverStop();
        Control().DeliverStart();
        Control().WaitIdle();
        for (const auto& store : stores) stores_made_again = stores_made_again || std::filesystem::exists(store);
      };
    };
    RunningApp running(FakeOptions(record), World());
    running.ConfigureAndStart();
    ASSERT_EQ(record->Made(), 1u) << c.way;
    // Without files here, the later finding that none came back would say nothing.
    for (const auto& store : stores) ASSERT_TRUE(std::filesystem::exists(store)) << c.way;
    c.stop(running.app());
    EXPECT_TRUE(running.Join()) << c.way << ": the run did not end in order";
    EXPECT_EQ(record->Made(), 1u) << c.way << ": a gateway was started while the shutdown stopped the first";
    EXPECT_EQ(JournalCount("Start refused: the gateway is stopping"), 1u) << c.way;
    EXPECT_EQ(JournalCount("Configuration is valid"), 1u) << c.way << ": the refused start read the configuration";
    EXPECT_FALSE(stores_made_again.load()) << c.way << ": the refused start opened the stores";
    EXPECT_EQ(record->Last()->Count("OnStopped"), 1u) << c.way;
  }
}

TEST(Mt5GatewayAppSettings, AnOptionWinsOverItsVariable) {
  // Plays the process environment, with null for a variable that is not set, so the test depends
  // on no real variable.
  const auto environment = [](const char* name) -> const char* {
    const std::string variable = name;
    if (variable == "OXEL_CONFIG_KEY_PHRASE") return "from the environment";
    if (variable == "OXEL_SLACK_TOKEN_PASS_PHRASE") return "slack phrase";
    if (variable == "OXEL_ENGINE_SERVER_KEY") return "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----\n";
    return nullptr;
  };
  // Both spellings of an option are used: --config-key-phrase=value in one argument, and
  // --config-server-host with its value in the next. The key phrase is given by option and by
  // variable, and the option's text must come out; the Slack phrase has no option here and comes
  // from its variable.
  const Mt5GatewayAppSettings settings = ReadMt5GatewayAppSettings(
      {"mt5_gateway", "--config-key-phrase=from the option", "--config-server-host", "config.example.test"},
      environment);
  EXPECT_EQ(settings.configuration.key_phrase, "from the option");
  EXPECT_EQ(settings.configuration.default_gateway_host, "config.example.test");
  EXPECT_EQ(settings.configuration.slack_token_pass_phrase, "slack phrase");
  EXPECT_TRUE(settings.engine_server_key.starts_with("-----BEGIN PUBLIC KEY-----"));
  EXPECT_EQ(ReadMt5GatewayAppSettings({}, [](const char*) -> const char* { return nullptr; }).configuration.key_phrase,
            "");
}

TEST_F(Mt5GatewayAppTest, DisconnectionNoticesNameTheServer) {
  struct Case {
    mt5server::Text address;
    uint32_t kind;
    const char* line;
  };
  // Kinds 1 to 4 have names of their own and 7 shows the fallback. Without an address the word
  // 'from' is left out with it, which leaves two blanks in a row before the bracket.
  const Case cases[] = {
      {u"10.0.0.1:443", 1, "MT5 Trade server disconnected from 10.0.0.1:443 [login '77']"},
      {u"h:1", 2, "MT5 History server disconnected from h:1 [login '77']"},
      {u"h:1", 3, "MT5 ECN disconnected from h:1 [login '77']"},
      {u"h:1", 4, "MT5 Backup server disconnected from h:1 [login '77']"},
      {u"h:1", 7, "Unknown MT5 server disconnected from h:1 [login '77']"},
      {std::nullopt, 1, "MT5 Trade server disconnected  [login '77']"},
  };
  oxel::testing::ScopedLogCapture capture;
  RunningApp running(FakeOptions(record_), World());
  for (const Case& c : cases) Control().DeliverDisconnect(c.address, c.kind, 77);
  Control().WaitIdle();
  for (const Case& c : cases) EXPECT_EQ(capture->Count(c.line), 1u) << c.line;
}

TEST_F(Mt5GatewayAppTest, QueriesOfTheGatewaysBooksAreNotServed) {
  // All four queries give the same return code on an app that has not been run, so the answer
  // needs no gateway.
  Mt5GatewayApp app(FakeOptions(record_));
  EXPECT_EQ(app.OnQueryBalance(1), 12000u);
  EXPECT_EQ(app.OnQueryOrders(1), 12000u);
  EXPECT_EQ(app.OnQueryPositions(1), 12000u);
  EXPECT_EQ(app.OnQueryHistory(1, 0, 10), 12000u);
}

TEST_F(Mt5GatewayAppTest, StartBuildsTheGatewayAndStopDropsIt) {
  RunningApp running(FakeOptions(record_), World());
  running.ConfigureAndStart();
  ASSERT_EQ(record_->Made(), 1u);
  std::shared_ptr<FakeGateway> gateway = record_->Last();
  EXPECT_EQ(Control().DealerStartFlags(), std::optional<uint32_t>(89u));
  // At least 2, and otherwise one per processor: 8 processors give 8 workers, 1 gives 2.
  EXPECT_EQ(record_->context_count, std::max<size_t>(2, core::PlatformSystemInfo::Instance()->GetNumberOfProcessors()));
  EXPECT_EQ(record_->symbols, (std::set<ecn::Symbol>{ecn::Symbol("EURUSD"), ecn::Symbol("XAUUSD")}))
      << "EURUSD.a is fed from EURUSD";
  // The subscribers loaded MT5's world into the gateway, then it heard its settings and started.
  EXPECT_EQ(gateway->Count("group"), 1u);
  EXPECT_EQ(gateway->Count("user"), 1u);
  ASSERT_EQ(gateway->Configs().size(), 1u);
  EXPECT_EQ(gateway->Configs()[0]->GetSenderId(), 1001u);
  const std::vector<std::string> operations = gateway->Operations();
  // The subscriptions fill the front of the list with entries whose number is not fixed here, so
  // the order is checked from the end: settings first, then the start.
  ASSERT_GE(operations.size(), 2u);
  EXPECT_EQ(operations[operations.size() - 2], "OnConfigChanged");
  EXPECT_EQ(operations.back(), "OnStarted");
  // The identity came from MT5 into the configuration file.
  EXPECT_EQ(record_->configuration->GetSenderId(), 1001u);
  EXPECT_EQ(record_->configuration->GetToken(), "demo-token");
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "gw1" / "mt5_gateway.cfg"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "gw1" / "mt5_gateway.dat"));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "gw1" / "mt5_gateway.pos"));
  // The test's own reference has to go before LastHeld is asked, which tells whether anyone
  // besides the record still holds the gateway.
  gateway.reset();

  Control().DeliverStop();
  Control().WaitIdle();
  EXPECT_EQ(record_->Last()->Count("OnStopped"), 1u);
  EXPECT_FALSE(record_->LastHeld());

  // A later start builds everything afresh.
  Control().DeliverStart();
  Control().WaitIdle();
  EXPECT_EQ(record_->Made(), 2u);
  EXPECT_TRUE(record_->LastHeld());
}

TEST_F(Mt5GatewayAppTest, ASecondStartWithoutAStopChangesNothing) {
  RunningApp running(FakeOptions(record_), World());
  running.ConfigureAndStart();
  log::GetLoggerManager()->SetVerbosity(true);
  Control().DeliverStart();
  Control().WaitIdle();
  EXPECT_EQ(record_->Made(), 1u);
  EXPECT_EQ(JournalCount("checks failed ['mt5_gateway_ != nullptr']"), 1u);
}

TEST_F(Mt5GatewayAppTest, AGatewayThatIsNotValidIsDroppedAndDealingDoesNotStart) {
  // Set before the start, because it has to be known when the gateway is made. The application
  // makes the gateway first and asks IsValid afterwards, so one is made, dropped again, and
  // DealerStart is not reached.
  record_->valid = false;
  RunningApp running(FakeOptions(record_), World());
  running.ConfigureVerboselyAndStart();
  EXPECT_EQ(JournalCount("checks failed ['!mt5_gateway_->IsValid()']"), 1u);
  EXPECT_FALSE(record_->LastHeld());
  EXPECT_FALSE(Control().DealerStartFlags().has_value());
}

TEST_F(Mt5GatewayAppTest, AFailedSubscriptionLeavesNoGatewayBehind) {
  RunningApp running(FakeOptions(record_), World());
  // The run is already up; the subscriptions belong to the start of a gateway, so a failure set
  // now still hits them. The gateway exists by then, hence one made, none held and no OnStarted.
  Control().InjectFailure("UserSubscribe", mt5api::MT_RET_ERROR);
  running.ConfigureVerboselyAndStart();
  EXPECT_EQ(JournalCount("] Subscribe() failed"), 1u);
  ASSERT_EQ(record_->Made(), 1u);
  EXPECT_FALSE(record_->LastHeld());
  EXPECT_EQ(record_->Last()->Count("OnStarted"), 0u);
}

TEST_F(Mt5GatewayAppTest, AStartThatCannotHaveItsConfigurationBuildsNothing) {
  struct Case {
    const char* name;
    const char* file;  // the configuration file's content; null: none
    bool key_phrase;
    const char* line;
  };
  // The first case fails on the file's content. The second has no file, so the token arrives with
  // MT5's settings and saving it is what fails. In both the start ends before the factory is
  // called.
  const Case cases[] = {
      {"a configuration file that does not load", R"({"SenderId": -1})", true, "Configuration is invalid"},
      {"MT5's token cannot be stored without a key phrase", nullptr, false, "] SetToken() failed"},
  };
  for (const Case& c : cases) {
    ExecutableFolder folder;
    if (c.file) {
      std::filesystem::create_directory(folder.path() / "gw1");
      oxel::testing::WriteFile(folder.File("gw1/mt5_gateway.cfg"), c.file);
    }
    auto record = std::make_shared<GatewayFactoryRecord>();
    Mt5GatewayApp::Options options = FakeOptions(record);
    if (!c.key_phrase) options.settings->configuration.key_phrase.clear();
    RunningApp running(std::move(options), World());
    running.ConfigureVerboselyAndStart();
    EXPECT_EQ(JournalCount(c.line), 1u) << c.name;
    EXPECT_EQ(record->Made(), 0u) << c.name;
    EXPECT_FALSE(Control().DealerStartFlags().has_value()) << c.name;
  }
}

// MT5's settings could not be copied (so its identity is not taken over) and the configuration file
// has no sender id of its own: no worker would name the gateway in its executions, so the start builds
// no gateway and dealing does not start.
TEST_F(Mt5GatewayAppTest, AStartWithoutASenderIdIsRefusedWithItsLine) {
  RunningApp running(FakeOptions(record_), World());
  // Has to be in place before the settings are delivered, for the copy is made while they are
  // handled.
  Control().InjectFailure("GatewayCreate", mt5api::MT_RET_ERROR, 1);
  running.ConfigureAndStart();
  EXPECT_EQ(JournalCount("Configuration has no sender id - the gateway does not start"), 1u);
  EXPECT_EQ(record_->Made(), 0u);
  EXPECT_FALSE(Control().DealerStartFlags().has_value());
}

TEST_F(Mt5GatewayAppTest, ARefusedDealerStartIsOnlyLogged) {
  RunningApp running(FakeOptions(record_), World());
  // DealerStart comes after the gateway has been made and started, and its refusal undoes none of
  // that: the gateway stays held, unlike after a failure in an earlier step.
  Control().InjectFailure("DealerStart", mt5api::MT_RET_ERR_STATE);
  running.ConfigureVerboselyAndStart();
  EXPECT_EQ(JournalCount("DealerStart() failed with error 12"), 1u);
  EXPECT_TRUE(record_->LastHeld()) << "the gateway stays started";
}

TEST_F(Mt5GatewayAppTest, OneHardwareThreadStillGetsTwoWorkers) {
  class OneProcessor final : public core::ISystemInfo {
   public:
    uint32_t GetAllocationGranularity() const override { return 4096; }
    uint32_t GetPageSize() const override { return 4096; }
    uint32_t GetNumberOfProcessors() const override { return 1; }
  };
  // The instance is process-wide, so the previous one is kept and put back. The inner block ends
  // the application first, which therefore sees one processor for its whole life: max(2, 1) gives
  // 2.
  const auto previous = core::PlatformSystemInfo::SetInstanceForTests(std::make_shared<OneProcessor>());
  {
    RunningApp running(FakeOptions(record_), World());
    running.ConfigureAndStart();
    EXPECT_EQ(record_->context_count, 2u);
  }
  core::PlatformSystemInfo::SetInstanceForTests(previous);
}

TEST_F(Mt5GatewayAppTest, AGatewayNameThatIsNoPlainFolderNameIsRefused) {
  const std::u16string names[] = {u"a/b", u"a\\b", u"..", u".", u"gw\t1", u"gw\x7f"};
  for (const std::u16string& name : names) {
    oxel::testing::ScopedLogCapture capture;
    RunningApp running(FakeOptions(record_), World(name));
    // Settings alone are enough: the name is refused when they arrive, before a start is asked
    // for.
    Control().DeliverConfig();
    Control().WaitIdle();
    EXPECT_EQ(capture->Count("is refused: it names the gateway's folder"), 1u) << Convert::FromUnicodeString(name);
    // A logger manager made by the application would have taken the place of the capturing one.
    EXPECT_EQ(log::GetLoggerManager().get(), &*capture) << "no logger manager was made for it";
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 0) << "no folder was made";
}

TEST_F(Mt5GatewayAppTest, ASecondProcessOnTheSameFolderIsRefusedAtStart) {
  std::filesystem::create_directory(folder_.path() / "gw1");
  // The test plays the other process. It takes the lock before the run begins and keeps it to the
  // end of the test, for a released lock would let the start through.
  std::unique_ptr<FolderLock> other = FolderLock::Acquire((folder_.path() / "gw1" / "mt5_gateway.lock").string());
  ASSERT_TRUE(other);
  RunningApp running(FakeOptions(record_), World());
  running.ConfigureVerboselyAndStart();
  EXPECT_EQ(JournalCount("another gateway process holds"), 1u);
  EXPECT_EQ(record_->Made(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "gw1" / "mt5_gateway.dat")) << "its stores untouched";
  // Nobody asks this run to stop; the refused start ends it, and Join then gives false, where a
  // run stopped in order gives true.
  ASSERT_TRUE(WaitFor([&] { return running.Ended(); })) << "the refused process ends";
  EXPECT_FALSE(running.Join());
}

// Whatever the verbosity, a start that builds no gateway says why and then ends the run as a
// failure: an operator finds the line and an ended process, never a silent one that idles.
TEST_F(Mt5GatewayAppTest, ARefusedStartSaysWhyWithoutVerbosityAndEndsTheRun) {
  struct Case {
    const char* name;
    std::function<void(ExecutableFolder&, GatewayFactoryRecord&)> prepare;
    std::function<std::string(ExecutableFolder&)> line;
  };
  // Declared outside the loop because the first case's prepare stores the lock here: it must
  // outlast that call and hold through the start, until the reset at the end of the loop body.
  std::unique_ptr<FolderLock> other;
  const Case cases[] = {
      {"another process holds the folder",
       [&](ExecutableFolder& folder, GatewayFactoryRecord&) {
         std::filesystem::create_directory(folder.path() / "gw1");
         other = FolderLock::Acquire(folder.File("gw1/mt5_gateway.lock"));
       },
       [](ExecutableFolder& folder) {
         return "another gateway process holds '" + folder.File("gw1/mt5_gateway.lock") +
                "': its configuration and stores are in use";
       }},
      {"the gateway's folder is a file",
       [](ExecutableFolder& folder, GatewayFactoryRecord&) { oxel::testing::WriteFile(folder.File("gw1"), ""); },
       [](ExecutableFolder& folder) {
         return "cannot write in the folder '" + folder.File("gw1") + "': Not a directory";
       }},
      {"a configuration file that does not load",
       [](ExecutableFolder& folder, GatewayFactoryRecord&) {
         std::filesystem::create_directory(folder.path() / "gw1");
         oxel::testing::WriteFile(folder.File("gw1/mt5_gateway.cfg"), R"({"SenderId": -1})");
       },
       [](ExecutableFolder&) { return std::string("Configuration is invalid"); }},
      {"a gateway that is not valid", [](ExecutableFolder&, GatewayFactoryRecord& record) { record.valid = false; },
       [](ExecutableFolder&) { return std::string("checks failed ['!mt5_gateway_->IsValid()']"); }},
  };
  for (const Case& c : cases) {
    ExecutableFolder folder;
    auto record = std::make_shared<GatewayFactoryRecord>();
    c.prepare(folder, *record);
    RunningApp running(FakeOptions(record), World());
    // Delivered directly, with verbosity left as it is. The end of the run is awaited here, not an
    // idle MT5, since the refused start itself brings that end about.
    Control().DeliverConfig();
    Control().DeliverStart();
    ASSERT_TRUE(WaitFor([&] { return running.Ended(); })) << c.name << ": the refused run stays up";
    EXPECT_FALSE(running.Join()) << c.name;
    EXPECT_EQ(JournalCount(c.line(folder)), 1u) << c.name;
    EXPECT_EQ(JournalCount("Start refused: the gateway ends"), 1u) << c.name;
    EXPECT_FALSE(record->LastHeld()) << c.name;
    EXPECT_FALSE(Control().DealerStartFlags().has_value()) << c.name;
    other.reset();
  }
}

// A file restored from its backup, and a store repaired, are reported with verbosity off, also when
// the restore happens before the gateway has a logger manager (MT5's first settings).
TEST_F(Mt5GatewayAppTest, RestoredAndRepairedFilesAreReportedWithoutVerbosity) {
  const std::string cfg = folder_.File("gw1/mt5_gateway.cfg");
  std::filesystem::create_directory(folder_.path() / "gw1");
  oxel::testing::WriteFile(cfg, "");
  oxel::testing::WriteFile(cfg + ".bak", "{\n}");
  // A store of free slots whose header counts 5.
  std::string dat(288 + 4096 * 384, '\0');
  const uint64_t header[] = {0x530A0ED5, 5, 4096};
  std::memcpy(dat.data(), header, sizeof(header));
  oxel::testing::WriteFile(folder_.File("gw1/mt5_gateway.dat"), dat);

  RunningApp running(FakeOptions(record_), World());
  running.ConfigureAndStart();
  const std::string restored = "configuration file '" + cfg + "' is empty; restoring it from '" + cfg + ".bak'";
  EXPECT_EQ(JournalCount(restored), 1u);
  EXPECT_NE(oxel::testing::ReadFile(folder_.File("gw1/mt5_gateway.log")).find(restored), std::string::npos)
      << "the log file has it too";
  EXPECT_EQ(JournalCount("count 5 corrected to 0 used slots"), 1u);
  EXPECT_TRUE(record_->LastHeld());
}

// The Slack settings of a configuration file: an encrypted token, as the monitoring tools write it, for
// warnings and errors to `webhook`.
std::string SlackParameters(const std::string& webhook, const std::string& pass_phrase) {
  // The webhook is pasted into the JSON as it is, so it must hold no quote or backslash. The pass
  // phrase must be the one in the application's settings, or the token cannot be decrypted.
  const std::string json = R"({"MessageHeader": "gw1", "Webhook": ")" + webhook + R"(", "MinSeverity": 2})";
  // The inner JSON travels as one string: encrypted first, then set as the value of the Monitoring
  // parameter. The line end is a separate literal, because \n inside a raw string would be two
  // characters.
  return R"({"Parameters": [{"Name": "Monitoring", "Type": "string", "Value": ")" +
         oxel::testing::MakeSlackToken(json, pass_phrase) + R"("}]})" "\n";
}

// What was said before the log existed (a setting that refuses the start, the library search) reaches
// every sink the log gets once it exists, Slack's among them: a refused start reaches the alerting.
TEST_F(Mt5GatewayAppTest, WhatWasSaidBeforeTheLogExistedReachesSlackToo) {
  // A listening HTTP server that takes the place of Slack. It is declared before the run, so it is
  // still there while the run shuts down and may post.
  peers::HttpSink slack;
  ASSERT_TRUE(slack.IsListening());
  std::filesystem::create_directory(folder_.path() / "gw1");
  oxel::testing::WriteFile(folder_.File("gw1/mt5_gateway.cfg"),
                           SlackParameters(slack.Url("/hook"), TestSettings().configuration.slack_token_pass_phrase));
  // A run that finds no manager of the process holds what is said until its own manager exists.
  log::SetLoggerManager(nullptr);
  RunningApp running(FakeOptions(record_), World());
  // Said while the run has no log yet, so it is held; the settings delivered next name the
  // gateway, and with it the log and its sinks can be made.
  log::LogOnConsole(log::Severity::kError, "said before the log existed");
  Control().DeliverConfig();
  Control().WaitIdle();
  // Serves as a marker: it is logged later, so once it has reached Slack the held line is expected
  // there too, without a wait of its own.
  log::Log(log::Severity::kError, "said once the log existed");
  const auto posted = [&](const std::string& line) {
    const std::vector<peers::HttpRequest> posts = slack.Requests();
    return std::any_of(posts.begin(), posts.end(),
                       [&](const peers::HttpRequest& post) { return post.body.find(line) != std::string::npos; });
  };
  ASSERT_TRUE(WaitFor([&] { return posted("said once the log existed"); }));
  EXPECT_TRUE(posted("said before the log existed")) << "the Slack sink came after the held lines were handed over";
  EXPECT_EQ(JournalCount("said before the log existed"), 1u);
}

// MT5 may send its settings again while the gateway runs. The gateway and its configuration link
// hold the logger manager, and the verbosity set on it (by the configuration, or the configuration
// server) stays in force.
TEST_F(Mt5GatewayAppTest, SettingsWhileTheGatewayRunsKeepItsLoggerManagerAndVerbosity) {
  RunningApp running(FakeOptions(record_), World());
  running.ConfigureAndStart();
  ASSERT_TRUE(record_->LastHeld());
  const std::shared_ptr<log::ILoggerManager> manager = record_->logger_manager;
  ASSERT_TRUE(manager);
  EXPECT_EQ(log::GetLoggerManager(), manager);
  manager->SetVerbosity(true);
  Control().DeliverConfig();
  Control().WaitIdle();
  EXPECT_EQ(log::GetLoggerManager(), manager) << "one manager for the whole run";
  // Logged with verbosity on and again with it off: counts of 1 and then 0 show that the macro
  // follows the flag of this manager, so the first line got through because the flag outlived the
  // second settings.
  OXEL_LOG_ERROR("a verbose line after MT5's settings");
  EXPECT_EQ(JournalCount("a verbose line after MT5's settings"), 1u);
  manager->SetVerbosity(false);
  OXEL_LOG_ERROR("a verbose line after verbosity went off");
  EXPECT_EQ(JournalCount("a verbose line after verbosity went off"), 0u);
}

// A gateway running on the older layout (its configuration beside the program) keeps its files
// where they are when MT5 sends its settings again, even with the gateway's folder there.
TEST_F(Mt5GatewayAppTest, FilesInUseOfTheOlderLayoutStayWhenMt5SendsItsSettingsAgain) {
  // Must be there before the settings arrive: a configuration in the old place decides where the
  // whole run keeps its files.
  oxel::testing::WriteFile(folder_.File("mt5_gateway.cfg"), "{}");
  RunningApp running(FakeOptions(record_), World());
  running.ConfigureAndStart();
  ASSERT_TRUE(record_->LastHeld());
  const char* const extensions[] = {"cfg", "dat", "pos"};
  for (const char* extension : extensions) {
    ASSERT_TRUE(std::filesystem::exists(folder_.File(std::string("mt5_gateway.") + extension))) << extension;
  }
  std::filesystem::create_directory(folder_.path() / "gw1");  // the files could move there now

  Control().DeliverConfig();
  Control().WaitIdle();
  for (const char* extension : extensions) {
    EXPECT_TRUE(std::filesystem::exists(folder_.File(std::string("mt5_gateway.") + extension))) << extension;
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "gw1" / (std::string("mt5_gateway.") + extension)))
        << extension;
  }
  // Saving after the second settings shows which path the configuration object writes to: 777 has
  // to turn up in the old file.
  EXPECT_TRUE(record_->configuration->SetSenderId(777)) << "saves still reach the file in use";
  EXPECT_NE(oxel::testing::ReadFile(folder_.File("mt5_gateway.cfg")).find("777"), std::string::npos);
}

// A second start while the gateway runs changes nothing: the stores in use are not opened again
// (opening the placed-pending-order store resets the engine order id of every record).
TEST_F(Mt5GatewayAppTest, ASecondStartLeavesTheStoresInUseAsTheyAre) {
  RunningApp running(FakeOptions(record_), World());
  running.ConfigureAndStart();
  ASSERT_TRUE(record_->LastHeld());
  const std::string dat = folder_.File("gw1/mt5_gateway.dat");
  {
    // One resting order with its engine order id, written into the file the running store maps.
    const int fd = ::open(dat.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint64_t count = 1;
    // Byte 8 is the count, the second 64-bit word of the header, so the store now claims one used
    // slot.
    ASSERT_EQ(::pwrite(fd, &count, sizeof(count), 8), static_cast<ssize_t>(sizeof(count)));
    const uint64_t slot[] = {9001, 4242, 5001, 110000, 41};
    // Slots begin after the 288 header bytes; the five words fill the first 40 of the 384 bytes of
    // the first slot and leave the rest as it was.
    ASSERT_EQ(::pwrite(fd, slot, sizeof(slot), 288), static_cast<ssize_t>(sizeof(slot)));
    ::close(fd);
  }
  // Read after the record was written, so that a store opened again would show as a difference:
  // its opening would reset the engine order id just stored.
  const std::string before = oxel::testing::ReadFile(dat);
  const std::string pos_before = oxel::testing::ReadFile(folder_.File("gw1/mt5_gateway.pos"));

  Control().DeliverStart();
  Control().WaitIdle();
  EXPECT_EQ(record_->Made(), 1u);
  EXPECT_EQ(JournalCount("checks failed ['mt5_gateway_ != nullptr']"), 1u) << "written whatever the verbosity";
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both files, about 1.5 million bytes
  // each, when they differ.
  EXPECT_TRUE(oxel::testing::ReadFile(dat) == before) << "the store's records are as they were";
  EXPECT_TRUE(oxel::testing::ReadFile(folder_.File("gw1/mt5_gateway.pos")) == pos_before);
  // A start refused because a gateway is running does not end the run, in contrast to a start that
  // could not build one.
  EXPECT_FALSE(running.Ended()) << "the running gateway goes on";
}

}  // namespace
}  // namespace oxel::mt5::testing
