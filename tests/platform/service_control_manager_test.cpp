/*
 * Checks a service manager built on systemd from two sides. The installing side writes unit files
 * into a temporary folder and calls systemctl through a recording runner, so no real service is
 * touched. The running side reports status to a datagram socket and turns real SIGTERM and SIGINT,
 * sent to the test process itself, into stop controls. Signal handling, the umask and
 * NOTIFY_SOCKET belong to the whole process, so the tests put them back or clear them, and a
 * signal is sent just when a handler is registered or the dispatcher blocks it.
 */
#include "oxel/platform/service_control_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel/support/recording_command_runner.h"
#include "oxel/support/temp_dir.h"

namespace oxel::platform {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// systemctl as the runner sees it: `show` answers with the given ActiveState, `stop` with the given
// exit status; everything else succeeds.
testing::RecordingCommandRunner::Responder Systemctl(std::string active_state, int stop_exit_status = 0) {
  // Captures by copy, since the responder is called long after Systemctl has returned. The
  // returned 0 means that systemctl could be run; how it ended goes into exit_status. The output
  // ends in a newline, which the manager has to strip before it compares the state.
  return [=](const std::vector<std::string>& argv, CommandResult* result) {
    result->exit_status = 0;
    if (argv.size() > 1 && argv[1] == "show") result->output = active_state + "\n";
    if (argv.size() > 1 && argv[1] == "stop") result->exit_status = stop_exit_status;
    return 0u;
  };
}

// The fields are given by position: unit name, display name, description, executable path,
// parameters. The display name becomes Description= in the unit, while the description becomes the
// comment on its first line.
ServiceUnit GatewayUnit(std::string parameters = "") {
  return ServiceUnit{"mt5_quorvane", "Quorvane MT5 Gateway", "MT5 Gateway for Quorvane's Sendrik",
                     "/opt/gateway/mt5_gateway", std::move(parameters)};
}

// Returns the line without its newline, or an empty string if there is none. On a last line
// without a newline, find gives npos, and substr cuts the huge length down to the rest of the
// text.
std::string ExecStartLine(const std::string& unit_file) {
  const size_t begin = unit_file.find("ExecStart=");
  if (begin == std::string::npos) return {};
  return unit_file.substr(begin, unit_file.find('\n', begin) - begin);
}

TEST(ServiceControlManager, InstallWritesADemandStartUnitReadableByItsOwnerOnlyAndReloads) {
  testing::TempDir units;
  auto runner = std::make_shared<testing::RecordingCommandRunner>();
  auto manager = CreateServiceControlManager(units.path().string(), runner);

  // With the umask cleared, the mode 0600 checked below has to come from the manager and not from
  // a strict umask of the environment. The old value returns before the first assertion, so a
  // failure cannot leak it into later tests.
  const mode_t previous_umask = ::umask(0);
  const uint32_t error = manager->CreateService(GatewayUnit("/name:gw1 /standalone"));
  ::umask(previous_umask);
  ASSERT_EQ(error, 0u);

  const std::string path = units.File("mt5_quorvane.service");
  EXPECT_EQ(testing::ReadFile(path),
            "# MT5 Gateway for Quorvane's Sendrik\n"
            "[Unit]\n"
            "Description=Quorvane MT5 Gateway\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/gateway/mt5_gateway\" \"/name:gw1\" \"/standalone\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of them may be set
  // either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A single reload and neither enable nor start: the unit becomes known to systemd but runs on
  // demand.
  EXPECT_EQ(runner->Commands(), (Commands{{"systemctl", "daemon-reload"}}));
}

TEST(ServiceControlManager, ParametersReachTheProgramAsTheWordsOfTheirCommandLine) {
  struct Case {
    const char* parameters;
    const char* exec_start;
  };
  // The words are then quoted again for systemd: backslash and quote get a backslash in front, and
  // % and $ are doubled, because systemd would otherwise expand them as a specifier or a variable.
  // So 50%off$HOME is written 50%%off$$HOME. Inside quotes the lone semicolon is an argument and
  // not a separator between commands.
  const Case cases[] = {
      {"", R"(ExecStart="/opt/gateway/mt5_gateway")"},
      {"/standalone", R"(ExecStart="/opt/gateway/mt5_gateway" "/standalone")"},
      {"  /a   /b  ", R"(ExecStart="/opt/gateway/mt5_gateway" "/a" "/b")"},
      {R"(/name:"My Gateway" /standalone)", R"(ExecStart="/opt/gateway/mt5_gateway" "/name:My Gateway" "/standalone")"},
      {R"(/password:a\"b)", R"(ExecStart="/opt/gateway/mt5_gateway" "/password:a\"b")"},
      {R"(C:\dir\ x)", R"(ExecStart="/opt/gateway/mt5_gateway" "C:\\dir\\" "x")"},
      {R"("a\\" b)", R"(ExecStart="/opt/gateway/mt5_gateway" "a\\" "b")"},
      {R"("")", R"(ExecStart="/opt/gateway/mt5_gateway" "")"},
      {"/password:50%off$HOME", R"(ExecStart="/opt/gateway/mt5_gateway" "/password:50%%off$$HOME")"},
      {"; -x @y", R"(ExecStart="/opt/gateway/mt5_gateway" ";" "-x" "@y")"},
  };
  for (const Case& c : cases) {
    // A new folder per case, since they share one unit name and a second install would end with
    // EEXIST.
    testing::TempDir units;
    auto manager = CreateServiceControlManager(units.path().string(), std::make_shared<testing::RecordingCommandRunner>());
    ASSERT_EQ(manager->CreateService(GatewayUnit(c.parameters)), 0u) << c.parameters;
    EXPECT_EQ(ExecStartLine(testing::ReadFile(units.File("mt5_quorvane.service"))), c.exec_start) << c.parameters;
  }
}

TEST(ServiceControlManager, SpecifiersInTheDisplayNameAndTheExecutablePathAreNotExpanded) {
  testing::TempDir units;
  auto manager = CreateServiceControlManager(units.path().string(), std::make_shared<testing::RecordingCommandRunner>());
  ServiceUnit unit = GatewayUnit();
  unit.display_name = "Gateway 100%";
  unit.executable_path = "/opt/my \"gw\"/$bin%n";
  ASSERT_EQ(manager->CreateService(unit), 0u);
  const std::string text = testing::ReadFile(units.File("mt5_quorvane.service"));
  // Description= is not a quoted command line, so doubling the percent sign is enough here. The
  // executable path below also needs its quotes escaped and its dollar sign doubled.
  EXPECT_NE(text.find("Description=Gateway 100%%\n"), std::string::npos) << text;
  EXPECT_EQ(ExecStartLine(text), R"(ExecStart="/opt/my \"gw\"/$$bin%%n")");
}

TEST(ServiceControlManager, ServiceNamesAreUnitNameCharactersOnly) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The longest name is 247 characters: with the 8 of ".service" it makes 255, the usual limit of
  // a file name. Letters beyond ASCII are refused, as the two UTF-8 bytes in the last case show.
  const Case cases[] = {
      {"mt5_quorvane", true}, {"gw-1.a:b@c", true}, {std::string(247, 'a'), true},
      {"", false},           {std::string(248, 'a'), false}, {"a/b", false},
      {"../etc", false},     {"a b", false},                 {"a\nb", false},
      {"gw$", false},        {"gw\\x", false},               {"g\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidServiceName(c.name), c.valid) << c.name;
}

TEST(ServiceControlManager, RefusesUnitsWhoseTextsWouldChangeTheUnitFile) {
  struct Case {
    const char* what;
    ServiceUnit unit;
  };
  // Starts from a unit that would be accepted and changes one text, so a refusal can come from
  // that text alone.
  auto with = [](auto change) {
    ServiceUnit unit = GatewayUnit("/standalone");
    change(unit);
    return unit;
  };
  // A unit file is read line by line, so a newline in a text could add a directive such as
  // ExecStartPre, and a backslash at the end of a Description= line would join the next line to
  // it.
  const Case cases[] = {
      {"name with a slash", with([](ServiceUnit& u) { u.name = "../../tmp/x"; })},
      {"display name with a newline", with([](ServiceUnit& u) { u.display_name = "gw\nExecStartPre=/bin/true"; })},
      {"display name ending in a backslash", with([](ServiceUnit& u) { u.display_name = "gw\\"; })},
      {"description with a carriage return", with([](ServiceUnit& u) { u.description = "a\rb"; })},
      {"description ending in a backslash", with([](ServiceUnit& u) { u.description = "ends\\"; })},
      {"parameters with a newline", with([](ServiceUnit& u) { u.parameters = "/a\n[Service]"; })},
      {"parameters with a delete", with([](ServiceUnit& u) { u.parameters = "/a\x7f"; })},
      {"executable path with a tab", with([](ServiceUnit& u) { u.executable_path = "/opt/a\tb"; })},
  };
  for (const Case& c : cases) {
    testing::TempDir units;
    auto runner = std::make_shared<testing::RecordingCommandRunner>();
    auto manager = CreateServiceControlManager(units.path().string(), runner);
    EXPECT_NE(ServiceUnitRefusal(c.unit), nullptr) << c.what;
    EXPECT_EQ(manager->CreateService(c.unit), static_cast<uint32_t>(EINVAL)) << c.what;
    // The refusal has to come before any effect: no file in the folder and no systemctl call.
    EXPECT_TRUE(std::filesystem::is_empty(units.path())) << c.what;
    EXPECT_TRUE(runner->Commands().empty()) << c.what;
  }
  // Quotes, backslashes and percent signs can be escaped, so they are no ground for refusal.
  EXPECT_EQ(ServiceUnitRefusal(GatewayUnit("/password:\"a\\b\" 100%")), nullptr);
}

TEST(ServiceControlManager, InstallLeavesAnExistingUnitAloneAndUndoesAFailedReload) {
  testing::TempDir units;
  const std::string path = units.File("mt5_quorvane.service");
  testing::WriteFile(path, "[Unit]\nDescription=someone else's\n");
  auto runner = std::make_shared<testing::RecordingCommandRunner>();
  auto manager = CreateServiceControlManager(units.path().string(), runner);
  // The name is taken, so the install stops before it writes or reloads, and the other unit keeps
  // its text.
  EXPECT_EQ(manager->CreateService(GatewayUnit()), static_cast<uint32_t>(EEXIST));
  EXPECT_EQ(testing::ReadFile(path), "[Unit]\nDescription=someone else's\n");
  EXPECT_TRUE(runner->Commands().empty());

  std::filesystem::remove(path);
  auto failing_runner = std::make_shared<testing::RecordingCommandRunner>(
      [](const std::vector<std::string>&, CommandResult* result) {
        // systemctl runs but ends with status 1. CreateService passes that status on as its error
        // and removes the file it has just written, so a later attempt does not meet EEXIST.
        result->exit_status = 1;
        return 0u;
      });
  auto failing_manager = CreateServiceControlManager(units.path().string(), failing_runner);
  EXPECT_EQ(failing_manager->CreateService(GatewayUnit()), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServiceControlManager, OpenChecksThatTheUnitFolderIsAWritableFolder) {
  testing::TempDir units;
  EXPECT_EQ(CreateServiceControlManager(units.path().string())->Open(), 0u);
  EXPECT_EQ(CreateServiceControlManager(units.File("missing"))->Open(), static_cast<uint32_t>(ENOENT));
  testing::WriteFile(units.File("file"), "x");
  // Something exists at this path but it is a plain file, which is told apart from a missing
  // folder.
  EXPECT_EQ(CreateServiceControlManager(units.File("file"))->Open(), static_cast<uint32_t>(ENOTDIR));
}

TEST(ServiceControlManager, StatesOfTheUnitMapToServiceStates) {
  struct Case {
    const char* active_state;
    uint32_t error;
    uint32_t state;
    uint32_t wait_hint;
  };
  // A failed unit counts as stopped, and a reloading one still counts as running. The two states
  // in transition carry a wait hint of 1000 milliseconds for a caller that polls. A word outside
  // the known set gives EPROTO, although systemctl itself succeeded.
  const Case cases[] = {
      {"inactive", 0, kServiceStopped, 0},          {"failed", 0, kServiceStopped, 0},
      {"activating", 0, kServiceStartPending, 1000}, {"deactivating", 0, kServiceStopPending, 1000},
      {"active", 0, kServiceRunning, 0},            {"reloading", 0, kServiceRunning, 0},
      {"bogus", EPROTO, 0, 0},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<testing::RecordingCommandRunner>(Systemctl(c.active_state));
    // A status query goes through the runner alone, so the unit folder need not exist.
    auto manager = CreateServiceControlManager("/nonexistent", runner);
    ServiceStatus status;
    EXPECT_EQ(manager->QueryStatus("gw", &status), c.error) << c.active_state;
    if (c.error != 0) continue;
    EXPECT_EQ(status.current_state, c.state) << c.active_state;
    EXPECT_EQ(status.wait_hint, c.wait_hint) << c.active_state;
    // The "--" ends the options, so a service name that starts with a dash is still read as a
    // unit.
    EXPECT_EQ(runner->Commands(),
              (Commands{{"systemctl", "show", "-p", "ActiveState", "--value", "--", "gw.service"}}));
  }
}

TEST(ServiceControlManager, StopControlStopsARunningServiceAndLeavesAStoppedOneAlone) {
  const std::vector<std::string> show = {"systemctl", "show", "-p", "ActiveState", "--value", "--", "gw.service"};
  const std::vector<std::string> stop = {"systemctl", "stop", "--", "gw.service"};
  {
    auto runner = std::make_shared<testing::RecordingCommandRunner>(Systemctl("active"));
    ServiceStatus status;
    EXPECT_EQ(CreateServiceControlManager("/nonexistent", runner)->ControlStop("gw", &status), 0u);
    // The responder would still answer "active", and no second show is recorded: a successful stop
    // is itself taken as proof that the service is stopped.
    EXPECT_EQ(status.current_state, kServiceStopped);
    EXPECT_EQ(runner->Commands(), (Commands{show, stop}));
  }
  {
    auto runner = std::make_shared<testing::RecordingCommandRunner>(Systemctl("inactive"));
    ServiceStatus status;
    // The call reports an error, yet the status is filled in, so a caller can see that the service
    // was already down. No stop is sent.
    EXPECT_EQ(CreateServiceControlManager("/nonexistent", runner)->ControlStop("gw", &status), kErrorServiceNotActive);
    EXPECT_EQ(status.current_state, kServiceStopped);
    EXPECT_EQ(runner->Commands(), (Commands{show}));
  }
  {
    auto runner = std::make_shared<testing::RecordingCommandRunner>(Systemctl("active", 4));
    ServiceStatus status;
    // The exit status of a failed stop becomes the error of ControlStop.
    EXPECT_EQ(CreateServiceControlManager("/nonexistent", runner)->ControlStop("gw", &status), 4u);
  }
  {
    auto runner = std::make_shared<testing::RecordingCommandRunner>(Systemctl("active"));
    ServiceStatus status;
    // A leading dash is valid in a service name; a space is not, and that name ends in EINVAL.
    EXPECT_EQ(CreateServiceControlManager("/nonexistent", runner)->ControlStop("-x", &status), 0u);
    EXPECT_EQ(runner->Commands().back(), (std::vector<std::string>{"systemctl", "stop", "--", "-x.service"}));
    EXPECT_EQ(CreateServiceControlManager("/nonexistent", runner)->ControlStop("a b", &status),
              static_cast<uint32_t>(EINVAL));
  }
}

TEST(ServiceControlManager, DeleteRemovesTheUnitFileAndReloads) {
  testing::TempDir units;
  auto runner = std::make_shared<testing::RecordingCommandRunner>();
  auto manager = CreateServiceControlManager(units.path().string(), runner);
  EXPECT_EQ(manager->OpenService("gw"), static_cast<uint32_t>(ENOENT));
  // Without a unit file there is nothing to remove, so systemd is not reloaded either.
  EXPECT_EQ(manager->DeleteService("gw"), static_cast<uint32_t>(ENOENT));
  EXPECT_TRUE(runner->Commands().empty());

  testing::WriteFile(units.File("gw.service"), "[Service]\n");
  EXPECT_EQ(manager->OpenService("gw"), 0u);
  EXPECT_EQ(manager->DeleteService("gw"), 0u);
  EXPECT_FALSE(std::filesystem::exists(units.File("gw.service")));
  // The reload makes systemd forget the removed unit; the runner saw no other command.
  EXPECT_EQ(runner->Commands(), (Commands{{"systemctl", "daemon-reload"}}));
}

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  // The address is zeroed and the copy stops one byte short of the field, so the path stays
  // terminated. Whether bind succeeded is kept in bound_, because a constructor cannot use gtest's
  // fatal assertions; the test asserts it instead.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // Limits the wait, so a report that does not come fails the comparison and does not hang the
    // run.
    const timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram; empty after 30 s without one.
  std::string Receive() {
    char buffer[1024];
    // A datagram socket keeps message borders, so one recv returns one whole report, with its
    // inner newlines.
    const ssize_t count = ::recv(fd_, buffer, sizeof(buffer), 0);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Sets NOTIFY_SOCKET for the life of the object.
class ScopedNotifySocketVariable {
 public:
  explicit ScopedNotifySocketVariable(const std::string& value) { ::setenv("NOTIFY_SOCKET", value.c_str(), 1); }
  ~ScopedNotifySocketVariable() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(ServiceControlManager, StatusReportsReachTheNotifySocket) {
  testing::TempDir folder;
  NotifySocket socket(folder.File("notify"));
  ASSERT_TRUE(socket.bound());
  std::shared_ptr<IServiceControlManager> manager;
  {
    // The variable exists just while the manager is created. The reports below still arrive, so
    // the manager has to take the socket path at creation and not at each report.
    ScopedNotifySocketVariable variable(folder.File("notify"));
    manager = CreateServiceControlManager(folder.path().string());
  }
  uint32_t error = 0;
  auto handle = manager->RegisterControlHandler("gw", [](uint32_t) { return 0u; }, &error);
  ASSERT_TRUE(handle) << error;

  struct Case {
    ServiceStatus status;
    const char* message;
  };
  // The last field is the wait hint in milliseconds, sent on in microseconds: 3000 becomes
  // EXTEND_TIMEOUT_USEC=3000000, and 0 leaves that line out. READY=1 goes with the running state
  // and STOPPING=1 with stop pending; start pending and stopped send a status text without either.
  const Case cases[] = {
      {{16, kServiceStartPending, 0, 0, 0, 1, 3000}, "STATUS=start pending\nEXTEND_TIMEOUT_USEC=3000000"},
      {{16, kServiceRunning, 5, 0, 0, 0, 0}, "READY=1\nSTATUS=running"},
      {{16, kServiceStopPending, 0, 0, 0, 2, 0}, "STOPPING=1\nSTATUS=stop pending"},
      {{16, kServiceStopPending, 0, 0, 0, 3, 7000}, "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=7000000"},
      {{16, kServiceStopped, 5, 0, 0, 0, 0}, "STATUS=stopped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handle->SetServiceStatus(c.status), 0u);
    // Reading after each report ties a message to its case, as nothing else is waiting in the
    // socket.
    EXPECT_EQ(socket.Receive(), c.message);
  }
}

TEST(ServiceControlManager, StatusReportsAreANoOpWithoutANotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  testing::TempDir folder;
  uint32_t error = 0;
  auto handle = CreateServiceControlManager(folder.path().string())
                    ->RegisterControlHandler("gw", [](uint32_t) { return 0u; }, &error);
  ASSERT_TRUE(handle);
  // A program started outside systemd has no notify socket, so a report that goes nowhere still
  // counts as success.
  EXPECT_EQ(handle->SetServiceStatus({16, kServiceRunning, 5, 0, 0, 0, 0}), 0u);
}

// Controls received by a handler, for a test thread to wait on.
class ControlLog {
 public:
  // Runs on whatever thread delivers the control, hence the mutex. The lock ends before
  // notify_all, so the woken thread does not run straight into a held mutex.
  uint32_t Handle(uint32_t control) {
    {
      std::lock_guard lock(mutex_);
      controls_.push_back(control);
    }
    changed_.notify_all();
    return 0;
  }
  bool WaitForCount(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so controls that came earlier count too. After 30
    // seconds without enough of them the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return controls_.size() >= count; });
  }
  // Returns a copy made under the lock, so the test can compare it while controls may still
  // arrive.
  std::vector<uint32_t> controls() {
    std::lock_guard lock(mutex_);
    return controls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> controls_;
};

TEST(ServiceControlManager, SigtermAndSigintArriveAsStopControlsWhileRegistered) {
  struct sigaction before {};
  // A null new action just reads the current one, which is compared with the state after the
  // handle is gone.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);

  testing::TempDir folder;
  auto manager = CreateServiceControlManager(folder.path().string());
  ControlLog log;
  uint32_t error = 0;
  auto handle = manager->RegisterControlHandler("gw", [&](uint32_t control) { return log.Handle(control); }, &error);
  ASSERT_TRUE(handle) << error;

  uint32_t second_error = 0;
  // The first handle is still held, so a second registration is refused with EBUSY and an empty
  // handle.
  EXPECT_FALSE(manager->RegisterControlHandler("gw", [](uint32_t) { return 0u; }, &second_error));
  EXPECT_EQ(second_error, static_cast<uint32_t>(EBUSY));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(log.WaitForCount(1));
  // Sent after the first control has arrived, so it also shows that the registration outlasts a
  // control. Both signals become the same stop control.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_EQ(log.controls(), (std::vector<uint32_t>{kServiceControlStop, kServiceControlStop}));

  // Destroying the handle ends the registration and gives SIGTERM its former action back.
  handle.reset();
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // The registration is free again.
  EXPECT_TRUE(manager->RegisterControlHandler("gw", [](uint32_t) { return 0u; }, &error));
}

// A service run by the dispatcher: the service main is a plain function, so it reaches the manager and
// the log through these.
struct DispatchedService {
  // A test sets both pointers before StartDispatcher. They point at its local objects, so they
  // hold good just while that test runs.
  static inline IServiceControlManager* manager = nullptr;
  static inline ControlLog* log = nullptr;
  static std::unique_ptr<IServiceStatusHandle> Register() {
    uint32_t error = 0;
    auto handle = manager->RegisterControlHandler("gw", [](uint32_t control) { return log->Handle(control); }, &error);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns a handle.
    EXPECT_TRUE(handle) << error;
    return handle;
  }
};

// systemd may send the stop right after the start, before the service has registered its handler: the
// stop waits, blocked, and is the first control the handler gets.
TEST(ServiceControlManager, AStopSentBeforeTheHandlerIsRegisteredIsItsFirstControl) {
  testing::TempDir folder;
  auto manager = CreateServiceControlManager(folder.path().string());
  ControlLog controls;
  DispatchedService::manager = manager.get();
  DispatchedService::log = &controls;
  ASSERT_EQ(manager->StartDispatcher("gw",
                                     [] {
                                       // No handler exists yet, so the signal has to be blocked
                                       // already when the service main starts: it then stays
                                       // pending, whereas SIGTERM's default action would end the
                                       // test process.
                                       ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
                                       auto handle = DispatchedService::Register();
                                       ASSERT_TRUE(handle);
                                       // Waits while the handle is alive, since returning from the
                                       // lambda destroys it and ends the registration.
                                       ASSERT_TRUE(DispatchedService::log->WaitForCount(1));
                                     }),
            0u);
  EXPECT_EQ(controls.controls(), std::vector<uint32_t>{kServiceControlStop});
}

// A stop the dispatcher's threads block is read by the control thread, whichever thread is busy or
// waiting when it is sent.
TEST(ServiceControlManager, StopsSentWhileEveryThreadBlocksThemArriveAsControls) {
  testing::TempDir folder;
  auto manager = CreateServiceControlManager(folder.path().string());
  ControlLog controls;
  DispatchedService::manager = manager.get();
  DispatchedService::log = &controls;
  ASSERT_EQ(manager->StartDispatcher("gw",
                                     [] {
                                       auto handle = DispatchedService::Register();
                                       ASSERT_TRUE(handle);
                                       // A second thread that just waits. It inherits the blocked
                                       // mask of the thread that creates it, so the kernel finds
                                       // no thread here on which the default action could run.
                                       std::thread waiter([] { ASSERT_TRUE(DispatchedService::log->WaitForCount(2)); });
                                       for (int i = 0; i < 2; ++i) {
                                         ASSERT_EQ(::kill(::getpid(), i == 0 ? SIGTERM : SIGINT), 0);
                                         // Waits for the first control before it sends the second
                                         // signal, so i = 0 expects one control and i = 1 expects
                                         // two.
                                         ASSERT_TRUE(DispatchedService::log->WaitForCount(static_cast<size_t>(i) + 1));
                                       }
                                       // A std::thread destroyed while still joinable terminates
                                       // the program.
                                       waiter.join();
                                     }),
            0u);
  EXPECT_EQ(controls.controls(), (std::vector<uint32_t>{kServiceControlStop, kServiceControlStop}));
  // The caller's mask is back, with nothing left pending.
  sigset_t mask;
  // With a null set the call changes nothing and just reads the mask of this thread.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGTERM), 0);
}

TEST(ServiceControlManager, TheDispatcherRunsTheServiceMainOnTheCallingThread) {
  static std::thread::id ran_on;
  // The variable is static so that a lambda without captures can write to it. It is reset here
  // because its initialization happens once, and a repeated run would otherwise start with the
  // earlier id.
  ran_on = {};
  auto manager = CreateServiceControlManager("/nonexistent");
  EXPECT_EQ(manager->StartDispatcher("gw", [] { ran_on = std::this_thread::get_id(); }), 0u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Without a service main there is nothing to run, so the call is refused.
  EXPECT_EQ(manager->StartDispatcher("gw", nullptr), static_cast<uint32_t>(EINVAL));
}

}  // namespace
}  // namespace oxel::platform
