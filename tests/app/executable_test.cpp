#include "executable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "oxel/mt5_server/control.h"
#include "oxel/platform/process.h"
#include "oxel/platform/utf.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/fake_process_table.h"
#include "oxel/support/poll.h"
#include "oxel/support/recording_command_runner.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/key_pair.h"
#include "oxel/transport/tcp_client.h"
#include "settings_help.h"
#include "wide_entry.h"

namespace {

constexpr const char* kUsage =
    "\nUsage:\n"
    "  /name:name                - gateway name\n"
    "  /address:ip1:port,ip2:port- gateway TCP address for listening server connection\n"
    "  /login:xxx                - gateway client login by default\n"
    "  /password:password        - gateway client password by default\n"
    "  /timezone:xxx             - gateway timezone in minutes\n"
    "  /timecorrect              - gateway using daylight saving\n"
    "  /standalone               - gateway not shutdown by History Server\n\n"
    "Settings (an option wins over its environment variable):\n"
    "  --engine-server-key=PEM|FILE     OXEL_ENGINE_SERVER_KEY        trusted matching-engine key\n"
    "  --engine-plain-sessions=NAMES    OXEL_ENGINE_PLAIN_SESSIONS    engines allowed a plain session\n"
    "  --config-key-phrase=TEXT         OXEL_CONFIG_KEY_PHRASE        key phrase of the configuration's secrets\n"
    "  --config-server-host=HOST        OXEL_CONFIG_SERVER_HOST       default configuration-server host\n"
    "  --config-server-ca-file=PATH     OXEL_CONFIG_SERVER_CA_FILE    CA file trusted for the configuration server\n"
    "  --slack-token-pass-phrase=TEXT   OXEL_SLACK_TOKEN_PASS_PHRASE  pass phrase of the Slack tokens\n"
    "  --tcp-write-queue-limit=BYTES    OXEL_TCP_WRITE_QUEUE_LIMIT    most bytes a link's write queue holds\n"
    "  A value that starts with --, looks like /name:... or is a switch such as /standalone is given\n"
    "  as --name=value: after --name alone it is no value, and the option lacks its value.\n"
    "\nTo install as a systemd service (as root; writes /etc/systemd/system/<name>.service, demand start):\n"
    "  mt5_gateway /install [ --name \"service name\" ] [ --display_name \"display name\" ] [ --description "
    "\"description\"] --parameters \"/name:name /address:ip:port /login:xxx /password:password /standalone\"\n\n"
    "To uninstall the systemd service (stops it, removes its unit):\n"
    "  mt5_gateway /uninstall [ --name \"service name\" ]\n\n"
    "To print this help:\n"
    "  mt5_gateway /help (or --help, -h)\n";

// The wide entry with its frame linked to a unit folder of its own, a recording systemctl, a parent
// that is no service manager and the executable at /opt/gateway/mt5_gateway.
struct Entry {
  oxel::testing::TempDir units;
  std::shared_ptr<oxel::testing::RecordingCommandRunner> runner =
      std::make_shared<oxel::testing::RecordingCommandRunner>();
  std::shared_ptr<oxel::testing::FakeProcessTable> process_table =
      std::make_shared<oxel::testing::FakeProcessTable>("bash");

  int Run(std::vector<std::u16string> arguments, std::string* out = nullptr) {
    std::vector<char16_t*> argv;
    for (std::u16string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return RunRaw(static_cast<int>(arguments.size()), argv.data(), out);
  }

  int RunRaw(int argc, char16_t** argv, std::string* out = nullptr) {
    oxel::core::ApplicationSeams seams;
    seams.service_control_manager = oxel::platform::CreateServiceControlManager(units.path().string(), runner);
    seams.process_table = process_table;
    seams.executable_path = [] { return std::string("/opt/gateway/mt5_gateway"); };
    ::testing::internal::CaptureStdout();
    const int exit_code = WMain(argc, argv, std::move(seams));
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return exit_code;
  }
};

TEST(Executable, PrintsTheFullUsageText) {
  Executable executable(0, nullptr);
  ::testing::internal::CaptureStdout();
  executable.PrintHelp("mt5_gateway");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kUsage);
}

// The usage text lists every setting of the gateway process that the README's settings table
// documents, and no other: each row whose variable is the gateway's (OXEL_...) and whose option is a
// "--" option of the program.
TEST(Executable, TheUsageListsEverySettingOfTheReadmeTable) {
  std::ifstream readme(OXEL_README_PATH);
  ASSERT_TRUE(readme) << OXEL_README_PATH;
  const auto name_of = [](std::string option) { return option.substr(0, option.find('=')); };
  std::set<std::pair<std::string, std::string>> documented;
  bool in_table = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| Environment variable | Option |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.rfind("|", 0) != 0) break;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 2) continue;
    const auto code = [](const std::string& cell) {
      const size_t open = cell.find('`');
      const size_t close = cell.find('`', open + 1);
      if (open == std::string::npos || close == std::string::npos) return std::string();
      return cell.substr(open + 1, close - open - 1);
    };
    const std::string variable = code(cells[0]);
    const std::string option = code(cells[1]);
    if (variable.rfind("OXEL_", 0) == 0 && option.rfind("--", 0) == 0) documented.insert({variable, name_of(option)});
  }
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& setting : oxel::app::kSettingsHelp) listed.insert({setting.variable, name_of(setting.option)});
  EXPECT_EQ(listed, documented);
  EXPECT_GE(listed.size(), 7u);

  Executable executable(0, nullptr);
  ::testing::internal::CaptureStdout();
  executable.PrintHelp("mt5_gateway");
  std::fflush(stdout);
  const std::string usage = ::testing::internal::GetCapturedStdout();
  for (const auto& [variable, option] : documented) {
    EXPECT_NE(usage.find(variable), std::string::npos) << variable;
    EXPECT_NE(usage.find(option + "="), std::string::npos) << option;
  }
}

// The check of the command line refuses every option the usage text's table lacks, so the table must
// hold every setting the gateway reads. A run reads them with ReadMt5GatewayAppSettings and
// ApplyWriteQueueLimitSetting: the variables they ask for (given no option) are the table's, and each
// table option is the one read for its variable (given, it wins, and its variable is not asked for).
TEST(Executable, TheUsageTableHoldsEverySettingTheGatewayReads) {
  std::set<std::string> asked;
  const auto recording = [&asked](const char* variable) -> const char* {
    asked.insert(variable);
    return nullptr;
  };
  const auto variables_asked = [&](const std::vector<std::string>& args) {
    asked.clear();
    oxel::testing::ScopedLogCapture capture;  // the lines of the settings left unset or unusable
    oxel::mt5::ReadMt5GatewayAppSettings(args, recording);
    oxel::tcp::ApplyWriteQueueLimitSetting(args, recording);
    return asked;
  };
  std::set<std::string> listed;
  for (const auto& setting : oxel::app::kSettingsHelp) listed.insert(setting.variable);
  EXPECT_EQ(variables_asked({"mt5_gateway"}), listed);
  for (const auto& setting : oxel::app::kSettingsHelp) {
    const std::string option(setting.option);
    std::set<std::string> others = listed;
    others.erase(setting.variable);
    EXPECT_EQ(variables_asked({"mt5_gateway", option.substr(0, option.find('=')) + "=1"}), others) << option;
  }
}

TEST(WideEntry, HelpPrintsTheUsageWithTheProgramsFileName) {
  for (const char16_t* help : {u"/Help", u"--help", u"-h", u"/h"}) {
    Entry entry;
    std::string out;
    EXPECT_EQ(entry.Run({u"/opt/gateway/mt5_gateway", help}, &out), 0);
    EXPECT_EQ(out, kUsage) << oxel::platform::Utf16ToUtf8(help);
  }
}

// "--help" anywhere asks for the usage text, whatever stands before or after it: an option without
// its value or unknown, MT5's arguments, a frame switch and its options.
TEST(WideEntry, HelpAnywhereOnTheCommandLinePrintsTheUsage) {
  const std::vector<std::u16string> command_lines[] = {
      {u"mt5_gateway", u"/name:gw1", u"--help"},
      {u"mt5_gateway", u"--engine-server-key", u"--help"},
      {u"mt5_gateway", u"--help", u"--no-such-setting=1"},
      {u"mt5_gateway", u"/install", u"--name", u"gw", u"--help"},
  };
  for (const auto& arguments : command_lines) {
    Entry entry;
    ::testing::internal::CaptureStderr();
    std::string out;
    EXPECT_EQ(entry.Run(arguments, &out), 0) << oxel::platform::Utf16ToUtf8(arguments[1]);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, kUsage) << oxel::platform::Utf16ToUtf8(arguments[1]);
    EXPECT_EQ(entry.runner->Commands().size(), 0u) << "nothing was installed";
  }
}

TEST(Executable, TheUsageSpeaksOfThisPlatformsService) {
  Executable executable(0, nullptr);
  ::testing::internal::CaptureStdout();
  executable.PrintHelp("mt5_gateway");
  std::fflush(stdout);
  const std::string usage = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(usage.find("systemd"), std::string::npos);
  EXPECT_EQ(usage.find("Windows"), std::string::npos);
}

TEST(WideEntry, ANullArgumentEndsWithMinusOneBeforeTheFrameLooks) {
  Entry entry;
  std::u16string program = u"/opt/gateway/mt5_gateway";
  std::u16string help = u"/h";
  char16_t* null_second[] = {program.data(), nullptr, help.data(), nullptr};
  std::string out;
  EXPECT_EQ(entry.RunRaw(3, null_second, &out), -1);
  char16_t* null_first[] = {nullptr, help.data(), nullptr};
  EXPECT_EQ(entry.RunRaw(2, null_first, &out), -1);
  EXPECT_EQ(entry.RunRaw(1, nullptr, &out), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(entry.process_table->calls(), 0);
}

// A "--name" option the settings table does not list, or one without its value, ends the program
// before anything starts: one line on standard error naming the option (never its value), exit 2.
// An option lacks its value also when the next argument is an option ("--name", "--name=...") or one
// of MT5's arguments ("/name:value", or a switch such as "/standalone"): taken for the value, a secret
// given next would reach the lines that name a bad value. So does a secret setting given "=" and
// nothing: its secret may follow as a word of its own. MT5's own arguments, the frame's switches and
// their options go on as before.
TEST(WideEntry, AnOptionThatIsNoSettingOrLacksItsValueIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::u16string> arguments;
    std::string line;  // empty: not refused
  };
  const auto needs_a_value = [](const std::string& option) {
    return "mt5_gateway: the option '" + option + "' needs a value (mt5_gateway --help lists the options)";
  };
  const Case cases[] = {
      {{u"/opt/gateway/mt5_gateway", u"--engine-server-keys=/etc/key.pem"},
       "mt5_gateway: unknown option '--engine-server-keys' (mt5_gateway --help lists the options)"},
      {{u"mt5_gateway", u"/name:gw1", u"--config-key-phrse", u"secret phrase"},
       "mt5_gateway: unknown option '--config-key-phrse' (mt5_gateway --help lists the options)"},
      {{u"mt5_gateway", u"/name:gw1", u"--engine-server-key"}, needs_a_value("--engine-server-key")},
      {{u"mt5_gateway", u"/name:gw1", u"--engine-server-key", u"--config-key-phrase=secret phrase"},
       needs_a_value("--engine-server-key")},
      {{u"mt5_gateway", u"--tcp-write-queue-limit", u"--slack-token-pass-phrase=secret of twenty", u"/name:gw1"},
       needs_a_value("--tcp-write-queue-limit")},
      {{u"mt5_gateway", u"--config-server-ca-file", u"--slack-token-pass-phrase", u"secret of twenty"},
       needs_a_value("--config-server-ca-file")},
      {{u"mt5_gateway", u"--config-key-phrase", u"/name:gw1"}, needs_a_value("--config-key-phrase")},
      // MT5's switches take no value, nor do the frame's, in any case (the refusal comes first).
      {{u"mt5_gateway", u"--engine-server-key", u"/standalone", u"--bogus"}, needs_a_value("--engine-server-key")},
      {{u"mt5_gateway", u"--config-server-host", u"/standalone", u"/name:gw1", u"--bogus"},
       needs_a_value("--config-server-host")},
      {{u"mt5_gateway", u"/name:gw1", u"--config-server-ca-file", u"/TimeCorrect", u"--bogus"},
       needs_a_value("--config-server-ca-file")},
      {{u"mt5_gateway", u"--config-server-host", u"/uninstall", u"--bogus"}, needs_a_value("--config-server-host")},
      // A secret setting given "=" and nothing: the secret that follows is no option to name.
      {{u"mt5_gateway", u"--config-key-phrase=", u"--secret-phrase"}, needs_a_value("--config-key-phrase")},
      {{u"mt5_gateway", u"--config-key-phrase= ", u"--secret-phrase"}, needs_a_value("--config-key-phrase")},
      {{u"mt5_gateway", u"--slack-token-pass-phrase=", u"--secret_of_twenty_ch", u"--bogus"},
       needs_a_value("--slack-token-pass-phrase")},
      // A mistyped option is no value either; a value that looks like an option goes after "=".
      {{u"mt5_gateway", u"--engine-server-key", u"--config-key-phrse=secret phrase"},
       needs_a_value("--engine-server-key")},
      {{u"mt5_gateway", u"--config-key-phrase", u"--secret-phrase"}, needs_a_value("--config-key-phrase")},
      // A value may begin with dashes, as a PEM key does: the argument after "--name" is its value.
      {{u"mt5_gateway", u"--engine-server-key", u"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
        u"--config-key-phrase=--secret-phrase", u"--bogus"},
       "mt5_gateway: unknown option '--bogus' (mt5_gateway --help lists the options)"},
      {{u"mt5_gateway", u"--engine-server-key=", u"-----BEGIN PUBLIC KEY-----\nsecret\n-----END PUBLIC KEY-----\n"},
       needs_a_value("--engine-server-key")},
      // Key text given without its option is named by its first word only.
      {{u"mt5_gateway", u"/name:gw1", u"-----BEGIN PUBLIC KEY-----\nsecret\n-----END PUBLIC KEY-----\n"},
       "mt5_gateway: unknown option '-----BEGIN' (mt5_gateway --help lists the options)"},
      {{u"mt5_gateway", u"/help", u"--whatever"}, ""},
      {{u"mt5_gateway", u"/uninstall", u"--name", u"gw"}, ""},
  };
  for (const Case& c : cases) {
    Entry entry;
    ::testing::internal::CaptureStderr();
    std::string out;
    const int exit_code = entry.Run(c.arguments, &out);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string shown = oxel::platform::Utf16ToUtf8(c.arguments.back());
    if (c.line.empty()) {
      EXPECT_NE(exit_code, 2) << shown;
      EXPECT_EQ(err.find("unknown option"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(exit_code, 2) << shown;
    EXPECT_EQ(err, c.line + "\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.find("secret"), std::string::npos);
    EXPECT_EQ(entry.process_table->calls(), 0) << "the frame never looked";
  }
}

TEST(WideEntry, WithoutArgumentsTheFrameRefusesToRun) {
  oxel::testing::ScopedLogCapture capture;
  Entry entry;
  EXPECT_EQ(entry.Run({}), 1);
  EXPECT_TRUE(capture->Contains("checks failed ['argc <= 0 || !argv || !argv[0]']"));
}

// The stand-in plays MT5's configuration, start and (when asked) shutdown; the program lives in a
// folder of its own.
struct StandInRun {
  explicit StandInRun(bool shutdown_step = true) {
    previous_path = oxel::platform::SetExecutablePathForTests((folder.path() / "mt5_gateway").string());
    oxel::mt5server::Control().Reset();
    oxel::mt5server::Scenario scenario;
    scenario.gateway.name = u"gw1";
    scenario.gateway.server = u"127.0.0.1:9";
    scenario.gateway.login = u"1001";
    scenario.gateway.password = u"demo-token";
    // What a start needs to build the gateway: MT5's identity, the key phrase it is stored under and
    // a trusted engine key. A start that cannot build it ends the run as a failure.
    ::setenv("OXEL_CONFIG_KEY_PHRASE", "key phrase of the test", 1);
    ::setenv("OXEL_ENGINE_SERVER_KEY", oxel::secure::KeyPair::GenerateRandom()->PublicKeyToString().c_str(), 1);
    for (const auto kind : {oxel::mt5server::Step::Kind::kConfig, oxel::mt5server::Step::Kind::kStart,
                            oxel::mt5server::Step::Kind::kShutdown}) {
      if (kind == oxel::mt5server::Step::Kind::kShutdown && !shutdown_step) continue;
      oxel::mt5server::Step step;
      step.kind = kind;
      scenario.steps.push_back(step);
    }
    oxel::mt5server::Control().SetScenario(scenario);
  }
  ~StandInRun() {
    ::unsetenv("OXEL_CONFIG_KEY_PHRASE");
    ::unsetenv("OXEL_ENGINE_SERVER_KEY");
    oxel::mt5server::Control().Reset();
    oxel::platform::SetExecutablePathForTests(previous_path);
  }
  oxel::testing::TempDir folder;
  std::string previous_path;
};

TEST(WideEntry, GatewayOptionsRunTheGatewayApplicationUntilMT5ShutsItDown) {
  StandInRun stand_in;
  Entry entry;
  EXPECT_EQ(entry.Run({u"/opt/gateway/mt5_gateway", u"/name:gw1", u"/standalone"}), 0);
  EXPECT_EQ(oxel::mt5server::Control().CommandLine(),
            (std::vector<std::u16string>{u"/opt/gateway/mt5_gateway", u"/name:gw1", u"/standalone"}))
      << "the command line reaches the API unchanged";
  EXPECT_TRUE(std::filesystem::exists(stand_in.folder.path() / "gw1")) << "the gateway's folder was made";
}

TEST(Executable, AStopSignalEndsAConsoleRunInOrder) {
  StandInRun stand_in(false);
  std::u16string program = u"mt5_gateway";
  char16_t* argv[] = {program.data(), nullptr};
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  Executable executable(1, argv);
  std::atomic<bool> result{false};
  std::thread run([&] { result = executable.Start(nullptr); });
  while (oxel::mt5server::Control().CallCount("Start") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // What the kernel would run on SIGTERM: the handler the console run installed (called here, since a
  // signal sent to this process could land on any thread of the test).
  struct sigaction during {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &during), 0);
  ASSERT_NE(during.sa_handler, before.sa_handler);
  during.sa_handler(SIGTERM);
  run.join();
  EXPECT_TRUE(result.load());
  EXPECT_GE(oxel::mt5server::Control().CallCount("Stop"), 1u) << "the API object was stopped and released";
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "the handler in force before is back";
}

// The console run's handler is installed before the run begins: a stop signal in between, before
// the run counts as running, still ends it.
TEST(Executable, AStopSignalAsTheRunBeginsEndsIt) {
  StandInRun stand_in(false);
  std::u16string program = u"mt5_gateway";
  char16_t* argv[] = {program.data(), nullptr};
  // What the kernel would run on SIGTERM: the handler in force.
  const auto signal_stop = [] {
    struct sigaction installed {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &installed), 0);
    installed.sa_handler(SIGTERM);
  };
  oxel::mt5::Mt5GatewayApp::Options options;
  options.run_starting = signal_stop;
  Executable executable(1, argv, std::move(options));
  std::atomic<bool> result{false};
  std::atomic<bool> ended{false};
  std::thread run([&] {
    result = executable.Start(nullptr);
    ended = true;
  });
  const bool ended_by_the_signal = oxel::testing::PollUntil([&] { return ended.load(); }, std::chrono::seconds(60));
  if (!ended_by_the_signal) signal_stop();  // a second one
  run.join();
  EXPECT_TRUE(ended_by_the_signal) << "the run went on after the stop signal";
  EXPECT_TRUE(result.load());
}

TEST(WideEntry, ArgumentsReachTheFrameAsUtf8) {
  Entry entry;
  std::string out;
  EXPECT_EQ(entry.Run({u"/opt/gateway/mt5_gateway", u"/INSTALL", u"--display_name", u"Passerelle \u00e9t\u00e9 \U0001F680"},
                      &out),
            0);
  EXPECT_EQ(out, "Installed as windows service - OK!\n");
  const std::string unit = oxel::testing::ReadFile(entry.units.File("mt5_quorvane.service"));
  EXPECT_NE(unit.find("\nDescription=Passerelle \xc3\xa9t\xc3\xa9 \xf0\x9f\x9a\x80\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("# MT5 Gateway for Quorvane's Sendrik\n"), std::string::npos) << unit;
}

}  // namespace
