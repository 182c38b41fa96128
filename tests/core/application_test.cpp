/*
 * Exercises the application frame through its entry point and checks exit code, printed text, log
 * lines, unit files and the status reports it sends. A Frame builds an Application from
 * replaceable seams and a FakeProgram, and its Run method calls Main with a captured standard
 * output. The parent process name picks the path: a parent called "systemd" leads to a service
 * run, while other names lead to switches or a console run. FakeProgram writes what happened to it
 * into a shared ProgramRecord, which the tests read after Main has returned. Service tests that
 * must stop a running program do so from a second thread, because Main blocks meanwhile.
 */
#include "oxel/core/application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel/support/capturing_logger.h"
#include "oxel/support/fake_process_table.h"
#include "oxel/support/fake_service_control_manager.h"
#include "oxel/support/recording_command_runner.h"
#include "oxel/support/temp_dir.h"

namespace oxel::core {
namespace {

using Commands = std::vector<std::vector<std::string>>;
using platform::ServiceStatus;

constexpr const char* kExecutablePath = "/opt/gateway/mt5_gateway";
constexpr const char* kInstalled = "Installed as windows service - OK!\n";
constexpr const char* kInstallFailed =
    "Error: unable to install windows service! Do you have administrator permissions?..\n";
constexpr const char* kUninstalled = "Uninstalled as windows service - OK!\n";
constexpr const char* kUninstallFailed =
    "Error: unable to uninstall windows service! Do you have administrator permissions? Maybe service "
    "'mt5_quorvane' does not exist?\n\n";
// Must match what FakeProgram::PrintHelp prints when it is given the file name part of
// kExecutablePath.
constexpr const char* kHelp = "help for mt5_gateway\n";

// What the frame did with its program object.
struct ProgramRecord {
  // Guards the fields below while the program runs, since Start and Stop may come from different
  // threads. The tests read the fields without it, but only once Main has returned.
  std::mutex mutex;
  std::condition_variable stop_requested;
  int starts = 0;
  int stops = 0;
  int destructions = 0;
  // Stays true once set, so a Stop that arrives before Start begins to wait is not lost.
  bool stopped = false;
  // One entry per Start call, true when the helper was null. A console run passes null and a
  // service run passes a real helper.
  std::vector<bool> null_helpers;
};

// A program object. `Mode::kRunUntilStopped` makes Start last until Stop (30 s at most), as the
// gateway's does; `after_stop` runs inside Start once it has been told to stop.
class FakeProgram final : public IExecutable {
 public:
  enum class Mode { kReturnAtOnce, kRunUntilStopped };

  // The record is shared with the test, so the counters, including the one raised by the
  // destructor, can still be read after the frame has destroyed this object.
  FakeProgram(std::shared_ptr<ProgramRecord> record, bool start_result, Mode mode,
              std::function<void(IApplicationHelper*)> after_stop)
      : record_(std::move(record)), start_result_(start_result), mode_(mode), after_stop_(std::move(after_stop)) {}
  ~FakeProgram() override {
    std::lock_guard lock(record_->mutex);
    ++record_->destructions;
  }

  bool Start(IApplicationHelper* helper) override {
    // A unique_lock rather than a lock_guard, because the wait below has to release the mutex for
    // Stop to be able to set the flag.
    std::unique_lock lock(record_->mutex);
    ++record_->starts;
    record_->null_helpers.push_back(helper == nullptr);
    if (mode_ == Mode::kRunUntilStopped) {
      // The predicate covers both spurious wakeups and a Stop that came first. After 30 seconds
      // the wait gives up and Start goes on as if stopped, so a missing Stop shows up as a failed
      // expectation and not as a hanging test.
      record_->stop_requested.wait_for(lock, std::chrono::seconds(30), [&] { return record_->stopped; });
      // The callback calls back into the frame through the helper, so it must not run with the
      // record locked; a Stop or another call needing the mutex would block on it.
      lock.unlock();
      if (after_stop_) after_stop_(helper);
    }
    // Reached in both modes. With kRunUntilStopped the result is therefore delivered only after
    // the stop.
    return start_result_;
  }
  void Stop(IApplicationHelper*) override {
    {
      std::lock_guard lock(record_->mutex);
      ++record_->stops;
      record_->stopped = true;
    }
    // Sent after the inner scope has released the mutex, so the woken Start can take it at once.
    record_->stop_requested.notify_all();
  }
  void PrintHelp(const char* filename) override { std::printf("help for %s\n", filename); }

 private:
  const std::shared_ptr<ProgramRecord> record_;
  const bool start_result_;
  const Mode mode_;
  const std::function<void(IApplicationHelper*)> after_stop_;
};

// One frame with its seams: a unit folder of its own, a recording systemctl, and a process table
// whose parent has a given name.
struct FrameOptions {
  // Only the exact name "systemd" makes the frame act as a service; the default gives a console
  // run.
  std::string parent = "bash";
  // Answers the commands of the default manager. It has no effect when `manager` is set, because
  // the recording runner is then not connected to anything.
  testing::RecordingCommandRunner::Responder systemctl;
  std::shared_ptr<platform::IServiceControlManager> manager;  // the systemd manager on the unit folder when null
  // What the executable path seam returns; an empty string plays a failed lookup. It does not
  // change argv[0], which Run sets to kExecutablePath in every case.
  std::string executable_path = kExecutablePath;
  bool start_result = true;
  FakeProgram::Mode mode = FakeProgram::Mode::kReturnAtOnce;
  std::function<void(IApplicationHelper*)> after_stop;
};

// Each Frame has its own temporary folder, command recorder and program record, so tests do not
// see each other's units or counters. Run may be called repeatedly on one Frame, as the uninstall
// tests do to install first, and the recorded commands then add up.
class Frame {
 public:
  explicit Frame(FrameOptions options = {})
      : runner_(std::make_shared<testing::RecordingCommandRunner>(options.systemctl)),
        process_table_(std::make_shared<testing::FakeProcessTable>(options.parent)),
        record_(std::make_shared<ProgramRecord>()) {
    ApplicationSeams seams;
    // A manager given by the test replaces the default one. The default writes real unit files,
    // but into the temporary folder, and hands its systemctl commands to the recorder.
    seams.service_control_manager =
        options.manager ? options.manager : platform::CreateServiceControlManager(units_.path().string(), runner_);
    seams.process_table = process_table_;
    // The path is copied into the closure because `options` ends with the constructor while the
    // application keeps the seam.
    seams.executable_path = [path = options.executable_path] { return path; };
    application_ = std::make_unique<Application>(
        std::make_unique<FakeProgram>(record_, options.start_result, options.mode, options.after_stop), "mt5_quorvane",
        "Quorvane MT5 Gateway", "MT5 Gateway for Quorvane's Sendrik", std::move(seams));
  }

  // Runs Main on argv[0] = the executable's path and `arguments`; what it printed goes to `out`.
  int Run(std::vector<std::string> arguments, std::string* out = nullptr) {
    // Has to come before the pointers are collected: inserting may move the strings, which would
    // leave earlier pointers dangling.
    arguments.insert(arguments.begin(), kExecutablePath);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // The terminating null that C promises at argv[argc]. It is not counted, since argc is taken
    // from `arguments` and not from this vector.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    const int exit_code = application_->Main(static_cast<int>(arguments.size()), argv.data());
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return exit_code;
  }

  std::string UnitFile(const std::string& name = "mt5_quorvane") const {
    return units_.File(name + ".service");
  }
  // True only while the folder holds nothing at all, so a leftover temporary file would be noticed
  // as well as a finished unit.
  bool NoUnits() const { return std::filesystem::is_empty(units_.path()); }
  // The commands of the default manager in the order they were issued, from all Run calls so far.
  Commands commands() const { return runner_->Commands(); }
  ProgramRecord& program() const { return *record_; }
  // Ends the application, and with it the program object, before the Frame itself goes. Run must
  // not be called afterwards.
  void Destroy() { application_.reset(); }

 private:
  // Declared first and so destroyed last: the application is gone before its unit folder is
  // removed.
  testing::TempDir units_;
  std::shared_ptr<testing::RecordingCommandRunner> runner_;
  std::shared_ptr<testing::FakeProcessTable> process_table_;
  std::shared_ptr<ProgramRecord> record_;
  std::unique_ptr<Application> application_;
};

// systemctl for the uninstall tests: `show` answers with the unit's ActiveState, `stop` with an exit
// status.
testing::RecordingCommandRunner::Responder Systemctl(std::string active_state, int stop_exit_status = 0) {
  // Captures by value, as the responder outlives this call. Systemctl("active", 1), for example,
  // answers `show` with "active" and a newline at status 0, `stop` with status 1, and
  // `daemon-reload` with status 0 and no output.
  return [=](const std::vector<std::string>& argv, platform::CommandResult* result) {
    result->exit_status = 0;
    if (argv.size() > 1 && argv[1] == "show") result->output = active_state + "\n";
    if (argv.size() > 1 && argv[1] == "stop") result->exit_status = stop_exit_status;
    return 0u;
  };
}

// The exact command line expected, for comparison with the recorded ones. The "--" ends the
// options, so the unit name after it cannot be taken for one.
const std::vector<std::string> kShow = {"systemctl", "show", "-p", "ActiveState", "--value", "--",
                                        "mt5_quorvane.service"};
const std::vector<std::string> kStop = {"systemctl", "stop", "--", "mt5_quorvane.service"};
const std::vector<std::string> kReload = {"systemctl", "daemon-reload"};

// Full and one-letter switches work in any case, while a prefix such as "/inst", a longer word
// such as "/help2" or a dash form such as "-h" is no switch and lets the program run.
TEST(Application, SwitchesAreMatchedWholeAndInAnyCase) {
  enum class Effect { kInstall, kUninstall, kHelp, kRun };
  struct Case {
    const char* argument;
    Effect effect;
  };
  const Case cases[] = {
      {"/i", Effect::kInstall},     {"/install", Effect::kInstall}, {"/INSTALL", Effect::kInstall},
      {"/Install", Effect::kInstall}, {"/I", Effect::kInstall},     {"/u", Effect::kUninstall},
      {"/uninstall", Effect::kUninstall}, {"/UnInstall", Effect::kUninstall}, {"/h", Effect::kHelp},
      {"/help", Effect::kHelp},     {"/HELP", Effect::kHelp},       {"/?", Effect::kHelp},
      {"/inst", Effect::kRun},      {"/help2", Effect::kRun},       {"-h", Effect::kRun},
      {"/name:gw1", Effect::kRun},  {"/standalone", Effect::kRun},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    // A new frame for each case, because an installed unit would otherwise make the following
    // install fail and the uninstall succeed.
    Frame frame;
    std::string out;
    const int exit_code = frame.Run({c.argument}, &out);
    switch (c.effect) {
      case Effect::kInstall:
        EXPECT_EQ(exit_code, 0) << c.argument;
        EXPECT_EQ(out, kInstalled) << c.argument;
        EXPECT_TRUE(std::filesystem::exists(frame.UnitFile())) << c.argument;
        break;
      case Effect::kUninstall:  // nothing is installed
        EXPECT_EQ(exit_code, 1) << c.argument;
        EXPECT_EQ(out, kUninstallFailed) << c.argument;
        EXPECT_TRUE(capture->Contains("OpenService(mt5_quorvane) failed with error 2")) << c.argument;
        break;
      case Effect::kHelp:
        EXPECT_EQ(exit_code, 0) << c.argument;
        EXPECT_EQ(out, kHelp) << c.argument;
        break;
      case Effect::kRun:
        EXPECT_EQ(exit_code, 0) << c.argument;
        EXPECT_EQ(out, "") << c.argument;
        EXPECT_EQ(frame.program().starts, 1) << c.argument;
        EXPECT_EQ(frame.program().stops, 1) << c.argument;
        // Exactly one Start, and with a null helper, since there is no service manager to report
        // to in the console.
        EXPECT_EQ(frame.program().null_helpers, std::vector<bool>{true}) << c.argument;
        break;
    }
    if (c.effect != Effect::kRun) {
      EXPECT_EQ(frame.program().starts, 0) << c.argument;
    }
    // Only the install cases may leave a file behind.
    if (c.effect != Effect::kInstall) {
      EXPECT_TRUE(frame.NoUnits()) << c.argument;
    }
  }
}

TEST(Application, AStartWithoutArgumentsRunsTheProgramInTheConsole) {
  Frame frame;
  std::string out;
  EXPECT_EQ(frame.Run({}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(frame.program().starts, 1);
  // The fake returns from Start at once with success, and the frame still calls Stop once
  // afterwards.
  EXPECT_EQ(frame.program().stops, 1);
}

// Stop is paired only with a Start that succeeded. A failed one yields exit code 1 and a log line
// naming the console path.
TEST(Application, AProgramThatCannotStartInTheConsoleEndsWithOneAndIsNotStopped) {
  testing::ScopedLogCapture capture;
  FrameOptions options;
  options.start_result = false;
  Frame frame(options);
  EXPECT_EQ(frame.Run({"/name:gw1"}), 1);
  EXPECT_EQ(frame.program().stops, 0);
  EXPECT_TRUE(capture->Contains("oxel::core::Application::Impl::RunInConsole] Start() failed"));
}

TEST(Application, InvalidKeyValuePairsPrintTheErrorAndTheUsage) {
  // What is wrong in turn: a key without value, a key in capitals (keys are case-sensitive, unlike
  // switches), an unknown key after a valid pair, again a missing value, a key without dashes, and
  // the same kinds of error for uninstall.
  const std::vector<std::vector<std::string>> cases = {
      {"/i", "--name"},
      {"/install", "--NAME", "gw"},
      {"/i", "--name", "gw", "--bogus", "x"},
      {"/i", "--parameters"},
      {"/i", "name", "gw"},
      {"/u", "--Name", "gw"},
      {"/u", "--name", "gw", "--display_name"},
  };
  for (const auto& arguments : cases) {
    Frame frame;
    std::string out;
    EXPECT_EQ(frame.Run(arguments, &out), 1) << arguments[1];
    EXPECT_EQ(out, std::string("Error: invalid parameters...\n") + kHelp) << arguments[1];
    // The pairs are checked before the service manager is touched, so a bad pair at the end does
    // not leave half of the work done.
    EXPECT_TRUE(frame.commands().empty());
    EXPECT_TRUE(frame.NoUnits());
  }
}

TEST(Application, InstallWritesTheServiceWithTheGivenTextsAndParameters) {
  testing::ScopedLogCapture capture;
  Frame frame;
  std::string out;
  // With an empty umask the file mode checked below comes from the installer alone. The mask
  // belongs to the whole process, so it is put back before the first ASSERT, which could leave the
  // test early.
  const mode_t previous_umask = ::umask(0);
  const int exit_code =
      frame.Run({"/install", "--name", "gw_a", "--display_name", "Gateway A", "--description", "Gateway A of B",
                 "--parameters", "/name:gw_a /login:1001 /password:s3cr%t /standalone", "--name", "gw_b"},
                &out);
  ::umask(previous_umask);
  ASSERT_EQ(exit_code, 0);
  EXPECT_EQ(out, kInstalled);

  // A key given twice keeps its last value.
  EXPECT_FALSE(std::filesystem::exists(frame.UnitFile("gw_a")));
  // The parameter string is split at spaces and each part is quoted on its own. The percent sign
  // is doubled, "s3cr%t" becoming "s3cr%%t", because systemd expands single ones as specifiers.
  EXPECT_EQ(testing::ReadFile(frame.UnitFile("gw_b")),
            "# Gateway A of B\n"
            "[Unit]\n"
            "Description=Gateway A\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/gateway/mt5_gateway\" \"/name:gw_a\" \"/login:1001\" \"/password:s3cr%%t\" "
            "\"/standalone\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(frame.UnitFile("gw_b").c_str(), &info), 0);
  // Owner read and write only: the ExecStart line contains the password in plain text.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(frame.commands(), Commands{kReload});
  // The search uses the part before the percent sign, so it finds the password both as given and
  // in its doubled form.
  for (const std::string& line : capture->Texts()) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
}

TEST(Application, InstallWithoutParametersStartsTheProgramAlone) {
  Frame frame;
  ASSERT_EQ(frame.Run({"/i"}), 0);
  const std::string unit = testing::ReadFile(frame.UnitFile());
  // The newline directly after the closing quote shows that no empty argument was appended.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/gateway/mt5_gateway\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nDescription=Quorvane MT5 Gateway\n"), std::string::npos) << unit;
  // A reverse search limited to position 0 is a "starts with" test: the description comment must
  // be the very first line.
  EXPECT_EQ(unit.rfind("# MT5 Gateway for Quorvane's Sendrik\n", 0), 0u) << unit;
}

// Empty values are caught by the frame's own checks, the others are refused with a line saying
// which text was at fault. A line break would add lines of its own to the unit file, and a
// trailing backslash continues a line in systemd's syntax. The name of 248 letters becomes 248 + 8
// = 256 characters with ".service", one more than the 255 a Linux file name may have.
TEST(Application, InstallRefusesWhatWouldChangeTheUnitFileOrLeaveTheFolder) {
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
  };
  const Case cases[] = {
      {{"/i", "--name", ""}, "checks failed ['!name || !name[0]']"},
      {{"/i", "--display_name", ""}, "checks failed ['!display_name || !display_name[0]']"},
      {{"/i", "--description", ""}, "checks failed ['!description || !description[0]']"},
      {{"/i", "--name", "../../etc/x"}, "service refused: the service name"},
      {{"/i", "--name", "gw a"}, "service refused: the service name"},
      {{"/i", "--name", std::string(248, 'a')}, "service refused: the service name"},
      {{"/i", "--display_name", "gw\nExecStartPre=/bin/true"}, "service refused: the display name"},
      {{"/i", "--description", "ends\\"}, "service refused: the description"},
      {{"/i", "--parameters", "/name:gw\n[Service]"}, "service refused: the parameters"},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    Frame frame;
    std::string out;
    EXPECT_EQ(frame.Run(c.arguments, &out), 1) << c.line;
    EXPECT_EQ(out, kInstallFailed) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
    EXPECT_TRUE(capture->Contains("oxel::core::Application::Impl::InstallWindowsService")) << c.line;
    // A refusal must come before any writing, so there is neither a file nor a reload.
    EXPECT_TRUE(frame.NoUnits()) << c.line;
    EXPECT_TRUE(frame.commands().empty()) << c.line;
  }
}

TEST(Application, InstallFailuresOfTheSystemAreReported) {
  {
    testing::ScopedLogCapture capture;
    FrameOptions options;
    // A real manager on a folder that does not exist, so that opening it already fails.
    options.manager = platform::CreateServiceControlManager("/nonexistent/units");
    Frame frame(options);
    std::string out;
    EXPECT_EQ(frame.Run({"/i"}, &out), 1);
    EXPECT_EQ(out, kInstallFailed);
    EXPECT_TRUE(capture->Contains("OpenSCManager() failed with error 2"));
  }
  {
    testing::ScopedLogCapture capture;
    Frame frame;
    // Leaves the unit file in place. The second install under the same name must then fail and not
    // overwrite it.
    ASSERT_EQ(frame.Run({"/i"}), 0);
    std::string out;
    EXPECT_EQ(frame.Run({"/i"}, &out), 1);
    EXPECT_EQ(out, kInstallFailed);
    EXPECT_TRUE(capture->Contains("CreateService() failed with error 17"));
  }
  {
    testing::ScopedLogCapture capture;
    FrameOptions options;
    options.executable_path = "";
    Frame frame(options);
    EXPECT_EQ(frame.Run({"/i"}), 1);
    EXPECT_TRUE(capture->Contains("GetModuleFileName() failed with error"));
    EXPECT_TRUE(frame.NoUnits());
  }
  {
    testing::ScopedLogCapture capture;
    FrameOptions options;
    // A path of 1 + 4096 = 4097 characters, which trips the frame's length check instead of being
    // cut short.
    options.executable_path = "/" + std::string(4096, 'a');
    Frame frame(options);
    EXPECT_EQ(frame.Run({"/i"}), 1);
    EXPECT_TRUE(capture->Contains("checks failed ['length >= _countof(filename)']"));
    EXPECT_TRUE(frame.NoUnits());
  }
}

TEST(Application, UninstallStopsARunningServiceAndRemovesItRightAfter) {
  FrameOptions options;
  // The answer stays "active" even after the stop, so a successful uninstall shows that removal
  // does not wait for another state.
  options.systemctl = Systemctl("active");
  Frame frame(options);
  ASSERT_EQ(frame.Run({"/i"}), 0);
  std::string out;
  EXPECT_EQ(frame.Run({"/u"}, &out), 0);
  EXPECT_EQ(out, kUninstalled);
  EXPECT_FALSE(std::filesystem::exists(frame.UnitFile()));
  // The first reload belongs to the install. The uninstall adds one query, the stop and the reload
  // that follows the removal.
  EXPECT_EQ(frame.commands(), (Commands{kReload, kShow, kStop, kReload}));
}

TEST(Application, UninstallRemovesAStoppedServiceAfterOneStatusQuery) {
  FrameOptions options;
  options.systemctl = Systemctl("inactive");
  Frame frame(options);
  ASSERT_EQ(frame.Run({"/i", "--name", "gw2"}), 0);
  std::string out;
  EXPECT_EQ(frame.Run({"/uninstall", "--name", "gw2"}, &out), 0);
  EXPECT_EQ(out, kUninstalled);
  const std::vector<std::string> show = {"systemctl", "show", "-p", "ActiveState", "--value", "--", "gw2.service"};
  // After the install's reload come two identical queries and then the reload for the removal; no
  // `stop` is issued for an inactive unit.
  EXPECT_EQ(frame.commands(), (Commands{kReload, show, show, kReload}));
}

TEST(Application, UninstallKeepsAServiceThatCannotBeStopped) {
  testing::ScopedLogCapture capture;
  FrameOptions options;
  options.systemctl = Systemctl("active", 1);
  Frame frame(options);
  ASSERT_EQ(frame.Run({"/i"}), 0);
  std::string out;
  EXPECT_EQ(frame.Run({"/u"}, &out), 1);
  EXPECT_EQ(out, kUninstallFailed);
  // A service that is still running must keep its unit file, otherwise it could no longer be
  // managed by name.
  EXPECT_TRUE(std::filesystem::exists(frame.UnitFile()));
  // The lines are walked by hand because severity and verbosity matter here too. The flag makes
  // the test fail if no line matches, as the checks in the loop would then never run.
  bool found = false;
  for (const auto& line : capture->Lines()) {
    if (line.text == "ControlService(SERVICE_CONTROL_STOP) failed with error code 1") {
      found = true;
      EXPECT_EQ(line.severity, log::Severity::kError);
      EXPECT_FALSE(line.verbose);
    }
  }
  EXPECT_TRUE(found);
}

TEST(Application, UninstallRefusesANameOutsideTheUnitFolder) {
  testing::ScopedLogCapture capture;
  Frame frame;
  std::string out;
  EXPECT_EQ(frame.Run({"/u", "--name", "../x"}, &out), 1);
  // The message quotes the name that was asked for, not the default one.
  EXPECT_EQ(out,
            "Error: unable to uninstall windows service! Do you have administrator permissions? Maybe service '../x' "
            "does not exist?\n\n");
  EXPECT_TRUE(capture->Contains("service refused: the service name"));
  EXPECT_TRUE(frame.commands().empty());
}

// A service has no console user, so with "systemd" as parent every switch is refused, help
// included: nothing is printed, the manager is not called and the program does not start.
TEST(Application, SwitchesUnderTheServiceManagerEndWithOneAndDoNothing) {
  for (const char* argument : {"/i", "/install", "/u", "/UNINSTALL", "/h", "/?"}) {
    testing::ScopedLogCapture capture;
    auto manager = std::make_shared<testing::FakeServiceControlManager>();
    FrameOptions options;
    options.parent = "systemd";
    options.manager = manager;
    Frame frame(options);
    std::string out;
    EXPECT_EQ(frame.Run({argument, "--name", "gw"}, &out), 1) << argument;
    EXPECT_EQ(out, "") << argument;
    EXPECT_TRUE(capture->Contains("checks failed ['!start_in_console']")) << argument;
    EXPECT_TRUE(manager->Calls().empty()) << argument;
    EXPECT_EQ(frame.program().starts, 0) << argument;
  }
}

TEST(Application, OnlyAParentNamedExactlySystemdMakesAService) {
  // `error` is the failure the process table reports for the lookup, with 0 meaning success. A
  // failed lookup counts as a console start even if the name would have matched.
  struct Case {
    const char* parent;
    uint32_t error;
    bool service;
  };
  const Case cases[] = {
      {"systemd", 0, true},       {"Systemd", 0, false}, {"systemd-logind", 0, false}, {"systemd ", 0, false},
      {"bash", 0, false},         {"", 0, false},        {"systemd", ESRCH, false},    {"systemd", EACCES, false},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    // Built by hand because FrameOptions offers no way to make the process table fail.
    ApplicationSeams seams;
    seams.service_control_manager = std::make_shared<testing::FakeServiceControlManager>();
    seams.process_table = std::make_shared<testing::FakeProcessTable>(c.parent, c.error);
    seams.executable_path = [] { return std::string(kExecutablePath); };
    auto record = std::make_shared<ProgramRecord>();
    Application application(std::make_unique<FakeProgram>(record, true, FakeProgram::Mode::kReturnAtOnce, nullptr),
                            "mt5_quorvane", "d", "d", std::move(seams));
    std::string program = kExecutablePath;
    // The help switch serves as a probe: it returns 0 in the console and 1 under the service
    // manager, without running the program.
    std::string help = "/h";
    char* argv[] = {program.data(), help.data(), nullptr};
    ::testing::internal::CaptureStdout();
    const int exit_code = application.Main(2, argv);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(exit_code, c.service ? 1 : 0) << c.parent << " " << c.error;
    // Of the two lookup errors only EACCES, 13 on Linux, is logged; ESRCH passes silently.
    EXPECT_EQ(capture->Contains("CreateToolhelp32Snapshot() failed with error 13"), c.error == EACCES) << c.parent;
  }
}

TEST(Application, ServiceRunReportsItsStatesAndAnswersControls) {
  testing::ScopedLogCapture capture;
  auto manager = std::make_shared<testing::FakeServiceControlManager>();
  FrameOptions options;
  options.parent = "systemd";
  options.manager = manager;
  options.mode = FakeProgram::Mode::kRunUntilStopped;
  // A program that is slow to stop asks for more time.
  options.after_stop = [](IApplicationHelper* helper) { helper->RequestAdditionalTime(7000); };
  Frame frame(options);

  // Main blocks until the stop control arrives, so the controls need a thread of their own. They
  // wait for the running state, since the handler must be registered and the program started
  // first. Pause, continue and parameter change are turned down with 120.
  std::thread controller([&] {
    ASSERT_TRUE(manager->WaitForState(platform::kServiceRunning));
    EXPECT_EQ(manager->SendControl(platform::kServiceControlPause), 120u);
    EXPECT_EQ(manager->SendControl(platform::kServiceControlContinue), 120u);
    EXPECT_EQ(manager->SendControl(platform::kServiceControlParamChange), 120u);
    EXPECT_EQ(manager->SendControl(platform::kServiceControlInterrogate), 0u);
    EXPECT_EQ(manager->SendControl(platform::kServiceControlStop), 0u);
  });
  std::string out;
  EXPECT_EQ(frame.Run({"/name:gw1"}, &out), 0);
  // Has to precede the checks below, so that the controller no longer touches the manager.
  controller.join();

  EXPECT_EQ(out, "");
  EXPECT_EQ(manager->registered_name(), "mt5_quorvane");
  EXPECT_EQ(frame.program().starts, 1);
  EXPECT_EQ(frame.program().stops, 1);
  EXPECT_EQ(frame.program().null_helpers, std::vector<bool>{false});

  struct Report {
    uint32_t state, controls_accepted, exit_code, check_point, wait_hint;
  };
  // Traced: start pending with check point 1, running, running again as the answer to the
  // interrogation, stop pending with check point 2, check point 3 with the 7000 ms the program
  // asked for, and stopped. The check point counts on through pending reports and is 0 in the
  // others. No controls are accepted while a change is pending.
  const Report expected[] = {
      {platform::kServiceStartPending, 0, 0, 1, 3000}, {platform::kServiceRunning, 5, 0, 0, 0},
      {platform::kServiceRunning, 5, 0, 0, 0},         {platform::kServiceStopPending, 0, 0, 2, 0},
      {platform::kServiceStopPending, 0, 0, 3, 7000},  {platform::kServiceStopped, 5, 0, 0, 0},
  };
  const std::vector<ServiceStatus> reports = manager->Reports();
  // An ASSERT, because the loop indexes `expected` by the number of reports.
  ASSERT_EQ(reports.size(), std::size(expected));
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].service_type, 16u) << i;
    EXPECT_EQ(reports[i].current_state, expected[i].state) << i;
    EXPECT_EQ(reports[i].controls_accepted, expected[i].controls_accepted) << i;
    EXPECT_EQ(reports[i].win32_exit_code, expected[i].exit_code) << i;
    EXPECT_EQ(reports[i].check_point, expected[i].check_point) << i;
    EXPECT_EQ(reports[i].wait_hint, expected[i].wait_hint) << i;
  }
  EXPECT_TRUE(capture->Contains("Service 'mt5_quorvane' has started"));
  EXPECT_TRUE(capture->Contains("Service 'mt5_quorvane' has stopped"));
}

TEST(Application, ServiceRunEndsWhenTheProgramEndsByItself) {
  auto manager = std::make_shared<testing::FakeServiceControlManager>();
  FrameOptions options;
  options.parent = "systemd";
  options.manager = manager;
  Frame frame(options);
  EXPECT_EQ(frame.Run({}), 0);
  EXPECT_EQ(frame.program().starts, 1);
  EXPECT_EQ(frame.program().stops, 1);
  std::vector<uint32_t> states;
  for (const ServiceStatus& report : manager->Reports()) states.push_back(report.current_state);
  // No stop pending here: nobody sent a stop control, so the run goes from running straight to
  // stopped, though Stop is still called once.
  EXPECT_EQ(states, (std::vector<uint32_t>{platform::kServiceStartPending, platform::kServiceRunning,
                                           platform::kServiceStopped}));
  EXPECT_EQ(manager->Reports().back().win32_exit_code, 0u);
}

TEST(Application, ServiceRunOfAProgramThatCannotStartEndsWithOneAndAnErrorStatus) {
  testing::ScopedLogCapture capture;
  auto manager = std::make_shared<testing::FakeServiceControlManager>();
  FrameOptions options;
  options.parent = "systemd";
  options.manager = manager;
  options.start_result = false;
  Frame frame(options);
  EXPECT_EQ(frame.Run({}), 1);
  EXPECT_EQ(frame.program().stops, 0);
  EXPECT_TRUE(capture->Contains("oxel::core::Application::Impl::RunAsWindowsService] Start() failed"));
  // The last report has to tell a failed start from a normal end. The general exit code is then
  // 1066 and the program's own code 1, where a good run reports 0.
  const ServiceStatus last = manager->Reports().back();
  EXPECT_EQ(last.current_state, platform::kServiceStopped);
  EXPECT_EQ(last.win32_exit_code, 1066u);
  EXPECT_EQ(last.service_specific_exit_code, 1u);
}

TEST(Application, SigtermStopsTheServiceAndItsStatesReachTheNotifySocket) {
  testing::TempDir folder;
  const std::string socket_path = folder.File("notify");
  // A datagram socket keeps message borders, so each receive returns exactly one notification.
  const int socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the
  // terminator.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // Bounds each receive to 30 seconds. On a timeout `receive` returns an empty string, which ends
  // the controller's loop instead of blocking the join forever.
  const timeval timeout{30, 0};
  ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  auto receive = [&] {
    char buffer[512];
    const ssize_t count = ::recv(socket_fd, buffer, sizeof(buffer), 0);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
  };

  // As in the program, no thread but this one exists before the dispatcher blocks the stop signals: the
  // controller below is started with them blocked too, so the stop goes to the control thread alone.
  sigset_t stop_signals, previous_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask), 0);

  ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  // Created while NOTIFY_SOCKET is set, which is removed right after, so the manager has to pick
  // up the socket path during creation and the variable does not leak into other tests.
  auto manager = platform::CreateServiceControlManager(folder.path().string(),
                                                       std::make_shared<testing::RecordingCommandRunner>());
  ::unsetenv("NOTIFY_SOCKET");
  FrameOptions options;
  options.parent = "systemd";
  options.manager = manager;
  options.mode = FakeProgram::Mode::kRunUntilStopped;
  Frame frame(options);

  std::vector<std::string> messages;
  std::thread controller([&] {
    for (std::string message = receive(); !message.empty(); message = receive()) {
      messages.push_back(message);
      // Sent to the whole process, and only once the service has reported that it runs. Before
      // that the dispatcher might not be waiting for the signal yet.
      if (message == "READY=1\nSTATUS=running") ::kill(::getpid(), SIGTERM);
      if (message == "STATUS=stopped") break;
    }
  });
  EXPECT_EQ(frame.Run({}), 0);
  controller.join();
  ::close(socket_fd);

  // The start hint of 3000 milliseconds appears as 3000000, since systemd expects microseconds.
  // `messages` may be read without a lock because its writer has been joined.
  EXPECT_EQ(messages, (std::vector<std::string>{"STATUS=start pending\nEXTEND_TIMEOUT_USEC=3000000",
                                                "READY=1\nSTATUS=running", "STOPPING=1\nSTATUS=stop pending",
                                                "STATUS=stopped"}));
  EXPECT_EQ(frame.program().stops, 1);

  // The application goes first, then the signal mask is restored for later tests. SIGTERM must
  // still have its default action, which shows that the run left no handler behind.
  frame.Destroy();
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr), 0);
  struct sigaction action {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST(Application, UsageNamesTheProgramByItsFileNameAlone) {
  struct Case {
    const char* path;
    const char* printed;
  };
  // Both slash and backslash count as separators. A path ending in one leaves an empty name:
  // nothing is printed and a check line is logged, yet the exit code stays 0.
  const Case cases[] = {
      {"/opt/gateway/mt5_gateway", "help for mt5_gateway\n"},
      {"mt5_gateway", "help for mt5_gateway\n"},
      {"C:\\gateway\\mt5_gateway.exe", "help for mt5_gateway.exe\n"},
      {"/opt/gateway/", ""},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    FrameOptions options;
    options.executable_path = c.path;
    Frame frame(options);
    std::string out;
    EXPECT_EQ(frame.Run({"/help"}, &out), 0) << c.path;
    EXPECT_EQ(out, c.printed) << c.path;
    EXPECT_EQ(capture->Contains("checks failed ['filename.empty()']"), c.printed[0] == '\0') << c.path;
  }
}

TEST(Application, AnUnreadableExecutablePathPrintsNoUsage) {
  testing::ScopedLogCapture capture;
  FrameOptions options;
  options.executable_path = "";
  Frame frame(options);
  std::string out;
  EXPECT_EQ(frame.Run({"/h"}, &out), 0);
  EXPECT_EQ(out, "");
  // One failure gives two log lines: the lookup reports the cause, and the help printer then
  // refuses the empty name.
  EXPECT_TRUE(capture->Contains("oxel::core::Application::Impl::GetExeFileName] GetModuleFileName() failed with error"));
  EXPECT_TRUE(capture->Contains("oxel::core::Application::Impl::PrintHelp] checks failed ['filename.empty()']"));
}

TEST(Application, RefusesAnArgumentVectorWithoutTheProgramName) {
  testing::ScopedLogCapture capture;
  ApplicationSeams seams;
  auto table = std::make_shared<testing::FakeProcessTable>("bash");
  seams.process_table = table;
  seams.service_control_manager = std::make_shared<testing::FakeServiceControlManager>();
  auto record = std::make_shared<ProgramRecord>();
  Application application(std::make_unique<FakeProgram>(record, true, FakeProgram::Mode::kReturnAtOnce, nullptr),
                          "mt5_quorvane", "d", "d", std::move(seams));
  // An argument vector whose first entry is already the end marker. The four calls cover zero and
  // negative counts, a null vector and a null program name.
  char* null_name[] = {nullptr};
  EXPECT_EQ(application.Main(0, null_name), 1);
  EXPECT_EQ(application.Main(-1, null_name), 1);
  EXPECT_EQ(application.Main(1, nullptr), 1);
  EXPECT_EQ(application.Main(1, null_name), 1);
  EXPECT_EQ(capture->Count("oxel::core::Application::Impl::Main] checks failed ['argc <= 0 || !argv || !argv[0]']"),
            4u);
  // The refusal comes before the parent process is looked up and before the program starts.
  EXPECT_EQ(table->calls(), 0);
  EXPECT_EQ(record->starts, 0);
}

TEST(Application, DestroysTheProgramObjectOnceAlsoAfterAnError) {
  for (const bool fail : {false, true}) {
    testing::ScopedLogCapture capture;
    FrameOptions options;
    options.start_result = !fail;
    Frame frame(options);
    EXPECT_EQ(frame.Run({}), fail ? 1 : 0);
    // Main leaves the program object alive whether or not Start succeeded; only destroying the
    // application ends it. The counter can be read after that because the record is shared.
    EXPECT_EQ(frame.program().destructions, 0);
    frame.Destroy();
    EXPECT_EQ(frame.program().destructions, 1);
  }
}

// A program object that keeps the frame's own usage text.
class ProgramWithDefaultUsage final : public IExecutable {
 public:
  bool Start(IApplicationHelper*) override { return true; }
  void Stop(IApplicationHelper*) override {}
};

TEST(Application, TheDefaultUsageTextListsTheShortSwitches) {
  ProgramWithDefaultUsage program;
  ::testing::internal::CaptureStdout();
  // Called through the interface, whose own PrintHelp is used because the class above does not
  // override it.
  static_cast<IExecutable&>(program).PrintHelp("gw");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nTo install as a Windows service:\n"
            "  gw /i [ --name \"service name\" ] [ --display_name \"display name\" ] [ --description \"description\"] "
            "[ --parameters \"parameters\"]\n\n"
            "To uninstall Windows service:\n"
            "  gw /u [ --name \"service name\" ]\n\n"
            "To print this help:\n"
            "  gw /h \n");
}

}  // namespace
}  // namespace oxel::core
