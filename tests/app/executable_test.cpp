#include "executable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "oxel/testing/capturing_logger.h"
#include "oxel/testing/fake_process_table.h"
#include "oxel/testing/recording_command_runner.h"
#include "oxel/testing/temp_dir.h"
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
    "\nTo install as a Windows service:\n"
    "  mt5_gateway /install [ --name \"service name\" ] [ --display_name \"display name\" ] [ --description "
    "\"description\"] --parameters \"/name:name /address:ip:port /login:xxx /password:password /standalone\"\n\n"
    "To uninstall Windows service:\n"
    "  mt5_gateway /uninstall [ --name \"service name\" ]\n\n"
    "To print this help:\n"
    "  mt5_gateway /help\n";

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

TEST(WideEntry, HelpPrintsTheUsageWithTheProgramsFileName) {
  Entry entry;
  std::string out;
  EXPECT_EQ(entry.Run({u"/opt/gateway/mt5_gateway", u"/Help"}, &out), 0);
  EXPECT_EQ(out, kUsage);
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

TEST(WideEntry, WithoutArgumentsTheFrameRefusesToRun) {
  oxel::testing::ScopedLogCapture capture;
  Entry entry;
  EXPECT_EQ(entry.Run({}), 1);
  EXPECT_TRUE(capture->Contains("checks failed ['argc <= 0 || !argv || !argv[0]']"));
}

TEST(WideEntry, GatewayOptionsRunTheGatewayApplication) {
  oxel::testing::ScopedLogCapture capture;
  Entry entry;
  // This build has no gateway application: its run fails, and so does the console run.
  EXPECT_EQ(entry.Run({u"/opt/gateway/mt5_gateway", u"/name:gw1", u"/standalone"}), 1);
  const std::vector<std::string> lines = capture->Texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Mt5GatewayApp::Run] the gateway application is not part of this build"), std::string::npos);
  EXPECT_NE(lines[1].find("oxel::core::Application::Impl::RunInConsole] Start() failed"), std::string::npos);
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
