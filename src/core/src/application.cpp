/*
 * Runs one program object either in the console or as a service under the process's service
 * manager, and installs or removes that service on request. Main picks the path from the parent
 * process's name and the first command-line argument. In a service run three parties meet: the
 * service run itself, a worker that sits inside the program's Start, and the control handler. The
 * handler and the worker post packets to one queue, and the service run takes them to learn when
 * to stop the program. The status record is shared under a recursive lock, and the final status
 * also decides the process's exit code. The handler may post as soon as it is registered, so the
 * queue must be made first.
 */
#include "oxel/core/application.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/core/thread.h"
#include "oxel/platform/process.h"

namespace oxel::core {
namespace {

// These carry the numeric values of the Windows error codes of the same names. All are nonzero, so
// callers can test a result against 0 for success and still tell a timeout from an error.
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorCallNotImplemented = 120;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kErrorServiceSpecificError = 1066;

constexpr uint32_t kStartPendingWaitHint = 3000;
// Length of one timed wait on the queue. It also sets the pace of repeated stops: with
// kWaitsBetweenStops at 4, Stop is called again after every 4 * 500 ms = 2 seconds without a
// packet.
constexpr uint32_t kDispatchWaitMs = 500;
// Executable paths of this length or longer are refused, so 4095 characters is the longest
// accepted.
constexpr size_t kMaxPath = 4096;
// Compared exactly with the parent process's name; a match is what makes this a service run.
constexpr const char* kServiceManagerProcessName = "systemd";

// Key of the packet that the service run's worker posts when the program object's Start has returned;
// no control has this code.
constexpr uintptr_t kProgramEndedKey = ~uintptr_t{0};
// While the program has not ended after Stop, Stop is repeated after this many dispatch waits: a stop
// that reached the program before it had begun its run is not lost.
constexpr int kWaitsBetweenStops = 4;
// A service being stopped by someone else is waited for at most this long before it is removed.
constexpr auto kUninstallStopWaitLimit = std::chrono::seconds(60);
// Keeps the polling loop from spinning when the service gives a wait hint of 0.
constexpr auto kUninstallMinimumPoll = std::chrono::milliseconds(100);

}  // namespace

// Not in the anonymous namespace: Application::Impl, which has linkage, holds a CompletionPort.
namespace detail {

// The key alone steers the loops that take packets: it holds either a control code or
// kProgramEndedKey. The other two fields are carried along but not read there.
struct CompletionPacket {
  uint32_t bytes = 0;
  uintptr_t key = 0;
  void* overlapped = nullptr;
};

// The queue between the control handler and the service run: packets in the order posted, taken in
// timed waits. Control packets are bounded; the program-ended packet always gets in.
// Thread safety: any thread may post and take at once.
class CompletionPort {
 public:
  static constexpr size_t kMaxControlPackets = 1024;

  // False when the queue already holds kMaxControlPackets packets and this one is a control. The
  // program-ended packet skips the limit because WaitForProgramEnd returns only on that packet:
  // dropping it would leave the service run waiting forever.
  bool Post(uint32_t bytes, uintptr_t key, void* overlapped) {
    {
      std::lock_guard lock(mutex_);
      if (key != kProgramEndedKey && packets_.size() >= kMaxControlPackets) return false;
      packets_.push_back({bytes, key, overlapped});
    }
    // Notified after the lock is released, so the woken thread does not run straight into a mutex
    // still held here.
    condition_.notify_one();
    return true;
  }

  // 0 and the first packet, or kWaitTimeout when none came within `timeout_ms`.
  uint32_t GetQueuedCompletionStatus(CompletionPacket* packet, uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping and after each wake-up, so a packet posted before
    // the wait is taken at once and a spurious wake-up does not count as a packet. On a timeout
    // `packet` is left untouched.
    if (!condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !packets_.empty(); })) {
      return kWaitTimeout;
    }
    *packet = packets_.front();
    packets_.pop_front();
    return 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<CompletionPacket> packets_;
};

}  // namespace detail

// The whole argument must equal a switch, in any letter case: "/Install" gives kInstall, while
// "/install2" gives kNone, which Main treats as an ordinary start.
FrameSwitch GetFrameSwitch(std::string_view argument) {
  std::string command(argument);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold for bytes above 127.
  for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (command == "/i" || command == "/install") return FrameSwitch::kInstall;
  if (command == "/u" || command == "/uninstall") return FrameSwitch::kUninstall;
  if (command == "/h" || command == "/help" || command == "/?") return FrameSwitch::kHelp;
  return FrameSwitch::kNone;
}

// The options printed here are the ones that ParseArguments accepts, so a change to either must be
// made in both.
void IExecutable::PrintHelp(const char* filename) {
  std::printf("\nTo install as a Windows service:\n");
  std::printf("  %s /i [ --name \"service name\" ] [ --display_name \"display name\" ] [ --description "
              "\"description\"] [ --parameters \"parameters\"]\n\n",
              filename);
  std::printf("To uninstall Windows service:\n");
  std::printf("  %s /u [ --name \"service name\" ]\n\n", filename);
  std::printf("To print this help:\n");
  std::printf("  %s /h \n", filename);
}

// Holds everything behind Application and is also the helper passed to the program in a service
// run. The strings are set by the constructor and by ParseArguments before a run begins. The
// status fields may be touched by several threads and need status_mutex_, which is recursive
// because methods holding it call ReportStatusToScManager, which locks it again.
class Application::Impl final : public IApplicationHelper {
 public:
  Impl(std::unique_ptr<IExecutable> executable, std::string service_name, std::string display_name,
       std::string description, ApplicationSeams seams);
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int Main(int argc, char** argv);
  void RequestAdditionalTime(uint32_t wait_hint) override;

 private:
  int RunInConsole();
  bool IsLaunchedAsService();
  bool InstallWindowsService(const char* name, const char* display_name, const char* description,
                             const char* parameters);
  bool UninstallWindowsService(const char* service_name);
  bool StartWindowsService(const char* name);
  static void ServiceMain();
  void RunAsWindowsService();
  static uint32_t HandlerEx(uint32_t control, uint32_t event_type, void* event_data, void* context);
  void ReportStatusToScManager(uint32_t current_state, uint32_t win32_exit_code, uint32_t wait_hint);
  uint32_t DispatchMessages();
  void WaitForProgramEnd();
  void PrintHelp();
  std::string GetExeFileName();
  bool ParseArguments(int argc, char** argv);

  std::string service_name_;
  std::string display_name_;
  std::string description_;
  std::string parameters_;

  // The status record, the check point counter and the status handle are shared by the service run
  // and the control thread.
  std::recursive_mutex status_mutex_;
  platform::ServiceStatus service_status_;
  // Number for the next report of a pending state. It only counts up over the life of the object,
  // so successive pending reports show progress: 1, 2, 3 and so on.
  uint32_t check_point_ = 1;
  std::unique_ptr<platform::IServiceStatusHandle> service_status_handle_;

  // Made once by the service run and kept until destruction, since the handler and the worker post
  // to it through this pointer.
  std::unique_ptr<detail::CompletionPort> completion_port_handle_;
  std::unique_ptr<IExecutable> executable_;

  std::shared_ptr<platform::IServiceControlManager> service_control_manager_;
  std::shared_ptr<platform::IProcessTable> process_table_;
  std::function<std::string()> executable_path_;

  // How the service run ended: its program's Start result, and whether it stopped with exit code 0.
  std::atomic<bool> program_ended_{false};
  std::atomic<bool> program_succeeded_{false};
  // Stays false on every early return of RunAsWindowsService, so a run that never got going ends
  // with process exit code 1.
  bool service_stopped_cleanly_ = false;
};

namespace {
// The service whose main function the dispatcher runs.
std::atomic<Application::Impl*> g_service_application{nullptr};
}  // namespace

// Each seam left empty is replaced by the platform's own implementation, so the other methods use
// all three without testing them. The status record starts as stopped, before any handle exists to
// report it to.
Application::Impl::Impl(std::unique_ptr<IExecutable> executable, std::string service_name, std::string display_name,
                        std::string description, ApplicationSeams seams)
    : service_name_(std::move(service_name)),
      display_name_(std::move(display_name)),
      description_(std::move(description)),
      executable_(std::move(executable)),
      service_control_manager_(std::move(seams.service_control_manager)),
      process_table_(std::move(seams.process_table)),
      executable_path_(std::move(seams.executable_path)) {
  service_status_.service_type = platform::kServiceWin32OwnProcess;
  service_status_.current_state = platform::kServiceStopped;
  service_status_.controls_accepted = platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
  if (!service_control_manager_) service_control_manager_ = platform::CreateServiceControlManager();
  if (!process_table_) process_table_ = platform::CreateProcessTable();
  if (!executable_path_) executable_path_ = [] { return platform::ExecutablePath(); };
}

Application::Impl::~Impl() {
  Impl* self = this;
  // Clears the global pointer only if it still names this object; another instance registered
  // since then stays. The exchange overwrites its first argument on failure, hence the local copy
  // of `this`.
  g_service_application.compare_exchange_strong(self, nullptr);
  // The control thread ends before anything it reaches goes away.
  std::unique_ptr<platform::IServiceStatusHandle> status_handle;
  {
    std::lock_guard lock(status_mutex_);
    status_handle = std::move(service_status_handle_);
  }
  // Destroyed outside the lock: a handler still running may need status_mutex_ to report, and
  // waiting for it with the lock held would deadlock. The queue and the program follow only
  // afterwards, because the handler posts to the queue.
  status_handle.reset();
  completion_port_handle_.reset();
  executable_.reset();
}

// Returns the process's exit code, 0 or 1. Install, uninstall and help are accepted in a console
// only. A first argument that is none of the switches is ignored here, and the program starts as
// if it had not been given.
int Application::Impl::Main(int argc, char** argv) {
  if (OXEL_CHECK_FAILED(argc <= 0 || !argv || !argv[0])) return 1;

  const bool start_in_console = !IsLaunchedAsService();

  if (argc > 1) {
    if (OXEL_CHECK_FAILED(!argv[1])) return 1;
    const FrameSwitch command = GetFrameSwitch(argv[1]);
    if (command == FrameSwitch::kInstall) {
      if (OXEL_CHECK_FAILED(!start_in_console)) return 1;
      if (!ParseArguments(argc, argv)) return 1;
      if (InstallWindowsService(service_name_.c_str(), display_name_.c_str(), description_.c_str(),
                                parameters_.c_str())) {
        std::printf("Installed as windows service - OK!\n");
        return 0;
      }
      std::printf("Error: unable to install windows service! Do you have administrator permissions?..\n");
      return 1;
    }
    if (command == FrameSwitch::kUninstall) {
      if (OXEL_CHECK_FAILED(!start_in_console)) return 1;
      if (!ParseArguments(argc, argv)) return 1;
      if (UninstallWindowsService(service_name_.c_str())) {
        std::printf("Uninstalled as windows service - OK!\n");
        return 0;
      }
      std::printf(
          "Error: unable to uninstall windows service! Do you have administrator permissions? Maybe service '%s' "
          "does not exist?\n\n",
          service_name_.c_str());
      return 1;
    }
    if (command == FrameSwitch::kHelp) {
      if (OXEL_CHECK_FAILED(!start_in_console)) return 1;
      PrintHelp();
      return 0;
    }
  }

  if (!start_in_console) return StartWindowsService(service_name_.c_str()) ? 0 : 1;
  return RunInConsole();
}

// Start returns when the program has ended, so Stop here follows the run rather than interrupting
// it, and is skipped after a failed Start. The null argument tells the program that no service
// helper exists.
int Application::Impl::RunInConsole() {
  if (OXEL_CHECK_FAILED(!executable_)) return 1;
  if (!executable_->Start(nullptr)) {
    OXEL_LOG_ERROR("Start() failed");
    return 1;
  }
  executable_->Stop(nullptr);
  return 0;
}

// Every failure to learn the parent's name falls back to the console; only errors other than ESRCH
// are logged.
bool Application::Impl::IsLaunchedAsService() {
  std::string parent_name;
  const uint32_t error = process_table_->GetParentProcessName(&parent_name);
  // A process without a parent to be found runs in the console.
  if (error == ESRCH) return false;
  if (error != 0) {
    OXEL_LOG_ERROR("CreateToolhelp32Snapshot() failed with error %u", error);
    return false;
  }
  return parent_name == kServiceManagerProcessName;
}

bool Application::Impl::InstallWindowsService(const char* name, const char* display_name, const char* description,
                                              const char* parameters) {
  if (OXEL_CHECK_FAILED(!name || !name[0])) return false;
  if (OXEL_CHECK_FAILED(!display_name || !display_name[0])) return false;
  if (OXEL_CHECK_FAILED(!description || !description[0])) return false;

  // Cleared first so that a nonzero errno after the path lookup belongs to that lookup. If the
  // lookup fails without setting it, ENOENT is logged instead.
  errno = 0;
  platform::ServiceUnit unit{name, display_name, description, executable_path_(), parameters ? parameters : ""};
  const size_t length = unit.executable_path.size();
  if (length == 0) {
    OXEL_LOG_ERROR("GetModuleFileName() failed with error %u", errno != 0 ? static_cast<uint32_t>(errno) : ENOENT);
    return false;
  }
  if (length >= kMaxPath) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "length >= _countof(filename)");
    return false;
  }
  // The texts end up in a unit file and on the service's command line: refuse what would change
  // either beyond the one value it stands for.
  if (const char* refusal = platform::ServiceUnitRefusal(unit)) {
    OXEL_LOG_ERROR("service refused: %s", refusal);
    return false;
  }

  uint32_t error = service_control_manager_->Open();
  if (error != 0) {
    OXEL_LOG_ERROR("OpenSCManager() failed with error %u", error);
    return false;
  }
  error = service_control_manager_->CreateService(unit);
  if (error != 0) {
    OXEL_LOG_ERROR("CreateService() failed with error %u", error);
    return false;
  }
  return true;
}

// The name is checked before the service manager is opened, so an invalid one never reaches it.
bool Application::Impl::UninstallWindowsService(const char* service_name) {
  if (OXEL_CHECK_FAILED(!service_name || !service_name[0])) return false;
  if (!platform::IsValidServiceName(service_name)) {
    OXEL_LOG_ERROR("service refused: the service name must be 1 to %zu letters, digits or \":_.-@\"",
                   platform::kMaxServiceNameLength);
    return false;
  }

  uint32_t error = service_control_manager_->Open();
  if (error != 0) {
    OXEL_LOG_ERROR("OpenSCManager() failed with error %u", error);
    return false;
  }
  error = service_control_manager_->OpenService(service_name);
  if (error != 0) {
    OXEL_LOG_ERROR("OpenService(%s) failed with error %u", service_name, error);
    return false;
  }

  platform::ServiceStatus status;
  error = service_control_manager_->ControlStop(service_name, &status);
  if (error == platform::kErrorServiceNotActive || error == platform::kErrorShutdownInProgress) {
    // The deadline uses the monotonic clock, so a change of the wall clock cannot stretch or
    // shorten the wait.
    const auto deadline = std::chrono::steady_clock::now() + kUninstallStopWaitLimit;
    const auto wait_hint = std::chrono::milliseconds(status.wait_hint);
    std::this_thread::sleep_for(wait_hint);
    for (;;) {
      error = service_control_manager_->QueryStatus(service_name, &status);
      if (error != 0) {
        OXEL_LOG_ERROR("QueryServiceStatusEx(%s) failed with error %u", service_name, error);
        break;
      }
      if (status.current_state == platform::kServiceStopped) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        OXEL_LOG_ERROR("service '%s' has not stopped within %lld seconds", service_name,
                       static_cast<long long>(kUninstallStopWaitLimit.count()));
        break;
      }
      // Uses the hint from the first status throughout: a hint of 0 polls every 100 ms, one of
      // 3000 every 3 seconds. Whichever way the loop ends, by a stop, a failed query or the
      // deadline, control goes on to DeleteService.
      std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(wait_hint, kUninstallMinimumPoll));
    }
  } else if (error != 0) {
    log::Log(log::Severity::kError, "ControlService(SERVICE_CONTROL_STOP) failed with error code %u", error);
    return false;
  }

  error = service_control_manager_->DeleteService(service_name);
  if (error != 0) {
    OXEL_LOG_ERROR("DeleteService(%s) failed with error %u", service_name, error);
    return false;
  }
  return true;
}

bool Application::Impl::StartWindowsService(const char* name) {
  if (OXEL_CHECK_FAILED(!name || !name[0])) return false;
  service_name_ = name;
  // Stored before the dispatcher starts, because ServiceMain takes no arguments and finds its
  // object only through this pointer.
  g_service_application.store(this);
  const uint32_t error = service_control_manager_->StartDispatcher(service_name_, &Impl::ServiceMain);
  if (error != 0) {
    OXEL_LOG_ERROR("StartServiceCtrlDispatcher() failed with error %u [%s]", error, service_name_.c_str());
    return false;
  }
  // The service manager learns how the service ended from the exit code.
  return service_stopped_cleanly_;
}

// Static so that it can be passed as a plain function; does nothing when no application is
// registered.
void Application::Impl::ServiceMain() {
  Impl* const application = g_service_application.load();
  if (application) application->RunAsWindowsService();
}

// One complete service run: register the handler, start the program on a worker, wait for a reason
// to stop, stop the program, join the worker and report the end. A second run on the same object
// is refused, because the status handle is kept until destruction.
void Application::Impl::RunAsWindowsService() {
  if (OXEL_CHECK_FAILED(service_name_.empty())) return;
  {
    std::lock_guard lock(status_mutex_);
    if (OXEL_CHECK_FAILED(service_status_handle_ != nullptr)) return;
  }

  // The port exists before the control handler does, so that a stop arriving at once is kept.
  if (!completion_port_handle_) completion_port_handle_ = std::make_unique<detail::CompletionPort>();

  uint32_t error = 0;
  auto status_handle = service_control_manager_->RegisterControlHandler(
      service_name_, [this](uint32_t control) { return HandlerEx(control, 0, nullptr, this); }, &error);
  if (!status_handle) {
    OXEL_LOG_ERROR("RegisterServiceCtrlHandlerEx() failed with error %u [%s]", error, service_name_.c_str());
    return;
  }
  {
    std::lock_guard lock(status_mutex_);
    service_status_handle_ = std::move(status_handle);
  }

  // Can be sent only now, since reporting needs the status handle stored just above.
  ReportStatusToScManager(platform::kServiceStartPending, 0, kStartPendingWaitHint);

  if (OXEL_CHECK_FAILED(!executable_)) return;

  // The program object's Start lasts as long as the program runs: it runs on a worker, so that the
  // service reports running meanwhile and a stop control can reach the program through its Stop.
  program_ended_ = false;
  program_succeeded_ = false;
  std::unique_ptr<threading::Thread> worker;
  try {
    worker = std::make_unique<threading::Thread>(
        [this](void*, const threading::CancellationToken*) {
          const bool succeeded = executable_->Start(this);
          if (!succeeded) OXEL_LOG_ERROR("Start() failed");
          // The order matters: the result is stored before program_ended_, so whoever sees the
          // program ended also sees its result, and the packet comes last, so whoever takes it
          // finds both set.
          program_succeeded_ = succeeded;
          program_ended_ = true;
          completion_port_handle_->Post(0, kProgramEndedKey, nullptr);
        },
        nullptr);
  } catch (const std::system_error& e) {
    OXEL_LOG_ERROR("the program's thread could not be created: %s", e.what());
    return;
  }
  if (!worker->Start()) return;

  ReportStatusToScManager(platform::kServiceRunning, 0, 0);
  log::Log(log::Severity::kInfo, "Service '%s' has started", service_name_.c_str());

  const uint32_t result = DispatchMessages();

  // If the program still runs, a control ended the dispatch and Stop has to end the program. If it
  // ended by itself successfully, Stop is called once afterwards, as in the console. After a
  // failed Start that has already returned, Stop is not called.
  if (!program_ended_) {
    executable_->Stop(this);
    WaitForProgramEnd();
  } else if (program_succeeded_) {
    executable_->Stop(this);
  }
  // Joined before the stopped state is reported, so that the service manager is not told of the
  // end while the program's thread still runs.
  worker->Join();

  log::Log(log::Severity::kInfo, "Service '%s' has stopped", service_name_.c_str());
  uint32_t exit_code = result;
  // A failed program reports 1066, which means that the real code is in the service-specific
  // field, set to 1 here. Otherwise the dispatch result stands, 0 after a normal stop.
  if (!program_succeeded_) {
    exit_code = kErrorServiceSpecificError;
    std::lock_guard lock(status_mutex_);
    service_status_.service_specific_exit_code = 1;
  }
  ReportStatusToScManager(platform::kServiceStopped, exit_code, 0);
  service_stopped_cleanly_ = exit_code == 0;
}

// Entered from the registered control handler, possibly while the service run waits in the queue.
// It does no stopping itself: it reports and posts, and the service run does the rest.
uint32_t Application::Impl::HandlerEx(uint32_t control, uint32_t /*event_type*/, void* event_data, void* context) {
  if (OXEL_CHECK_FAILED(context == nullptr)) return kErrorInvalidParameter;
  Impl* const self = static_cast<Impl*>(context);

  switch (control) {
    case platform::kServiceControlInterrogate: {
      // Held across both the read of the state and the report, so that no other thread can change
      // the state in between and have it overwritten by the old one.
      std::lock_guard lock(self->status_mutex_);
      self->ReportStatusToScManager(self->service_status_.current_state, 0, 0);
      return 0;
    }
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      // Reported before the packet is posted. The other way round, the service run could finish
      // and report stopped first, and this would then put the service back to stop-pending.
      self->ReportStatusToScManager(platform::kServiceStopPending, 0, 0);
      if (!self->completion_port_handle_ || !self->completion_port_handle_->Post(0, control, event_data)) {
        return kErrorCallNotImplemented;
      }
      return 0;
    default:
      return kErrorCallNotImplemented;
  }
}

// Updates the shared record and sends it as one step under the lock, so reports reach the manager
// in the order in which the record changed. The record is updated even when there is no handle to
// send it to.
void Application::Impl::ReportStatusToScManager(uint32_t current_state, uint32_t win32_exit_code,
                                                uint32_t wait_hint) {
  std::lock_guard lock(status_mutex_);
  service_status_.current_state = current_state;
  service_status_.win32_exit_code = win32_exit_code;
  service_status_.wait_hint = wait_hint;
  const bool pending =
      current_state == platform::kServiceStartPending || current_state == platform::kServiceStopPending;
  // No controls are accepted while starting or stopping; in the running and stopped states stop
  // and shutdown are.
  service_status_.controls_accepted = pending ? 0 : platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
  // Settled states carry check point 0, pending ones the next number of the counter. A
  // start-pending report with 1 and running with 0 are thus followed by stop-pending with 2.
  if (current_state == platform::kServiceRunning || current_state == platform::kServiceStopped) {
    service_status_.check_point = 0;
  } else {
    service_status_.check_point = check_point_++;
  }

  if (OXEL_CHECK_FAILED(!service_status_handle_)) return;
  const uint32_t error = service_status_handle_->SetServiceStatus(service_status_);
  if (error != 0) OXEL_LOG_ERROR("SetServiceStatus() failed with error %u", error);
}

// Blocks until a stop, a shutdown or the end of the program, and returns 0 for all three; the
// caller tells them apart by program_ended_. Timeouts and packets with other keys just continue
// the loop.
uint32_t Application::Impl::DispatchMessages() {
  if (OXEL_CHECK_FAILED(completion_port_handle_ == NULL)) return kErrorInvalidHandle;
  for (;;) {
    detail::CompletionPacket packet;
    const uint32_t error = completion_port_handle_->GetQueuedCompletionStatus(&packet, kDispatchWaitMs);
    if (error == kWaitTimeout) continue;
    if (error != 0) {
      OXEL_LOG_ERROR("GetQueuedCompletionStatus() failed with error %u [%s]", error, service_name_.c_str());
      return error;
    }
    if (packet.key == platform::kServiceControlStop || packet.key == platform::kServiceControlShutdown ||
        packet.key == kProgramEndedKey) {
      return 0;
    }
  }
}

// Takes packets until the program-ended one arrives. Further stop controls still in the queue are
// discarded without calling Stop again.
void Application::Impl::WaitForProgramEnd() {
  int waits = 0;
  for (;;) {
    detail::CompletionPacket packet;
    const uint32_t error = completion_port_handle_->GetQueuedCompletionStatus(&packet, kDispatchWaitMs);
    if (error == 0 && packet.key == kProgramEndedKey) return;
    // Only timeouts are counted, since the increment is skipped when a packet came. Testing
    // program_ended_ avoids a needless Stop when the worker has finished but its packet has not
    // been taken yet.
    if (error == kWaitTimeout && ++waits % kWaitsBetweenStops == 0 && !program_ended_) executable_->Stop(this);
  }
}

// Lets the program ask for more time while a start or stop is pending: the same state is reported
// again with the new hint and the next check point. Without a status handle the call does nothing;
// in the running or stopped state it logs an error and changes nothing.
void Application::Impl::RequestAdditionalTime(uint32_t wait_hint) {
  std::lock_guard lock(status_mutex_);
  if (!service_status_handle_) return;
  const uint32_t state = service_status_.current_state;
  if (state == platform::kServiceRunning || state == platform::kServiceStopped) {
    OXEL_LOG_ERROR("invalid state: %u", state);
    return;
  }
  ReportStatusToScManager(state, 0, wait_hint);
}

void Application::Impl::PrintHelp() {
  if (OXEL_CHECK_FAILED(!executable_)) return;
  const std::string filename = GetExeFileName();
  if (OXEL_CHECK_FAILED(filename.empty())) return;
  executable_->PrintHelp(filename.c_str());
}

// The last component of the executable's path, split at either kind of slash: "/opt/app/server"
// gives "server", and a path without a slash is returned whole. Empty after an error, which
// PrintHelp checks for.
std::string Application::Impl::GetExeFileName() {
  errno = 0;
  const std::string filename = executable_path_();
  if (filename.empty() || filename.size() >= kMaxPath) {
    const uint32_t error = errno != 0 ? static_cast<uint32_t>(errno) : (filename.empty() ? ENOENT : ENAMETOOLONG);
    OXEL_LOG_ERROR("GetModuleFileName() failed with error %u", error);
    return {};
  }
  const size_t separator = filename.find_last_of("\\/");
  return separator == std::string::npos ? filename : filename.substr(separator + 1);
}

bool Application::Impl::ParseArguments(int argc, char** argv) {
  // The program name and the switch take the first two places, and the rest must be key and value
  // pairs. With argc 4 one pair remains, with 2 none, and both are valid; with 5 a key lacks its
  // value and the whole line is refused.
  bool valid = (argc - 2) % 2 == 0;
  // Values are stored as they are read, so a repeated key takes its last value, and keys before an
  // invalid one have already been stored. Main gives up on a false result, so such a half-read set
  // is not used.
  for (int i = 2; valid && i + 1 < argc; i += 2) {
    const char* key = argv[i];
    const char* value = argv[i + 1];
    if (!key || !value) {
      valid = false;
    } else if (std::strcmp(key, "--name") == 0) {
      service_name_ = value;
    } else if (std::strcmp(key, "--display_name") == 0) {
      display_name_ = value;
    } else if (std::strcmp(key, "--description") == 0) {
      description_ = value;
    } else if (std::strcmp(key, "--parameters") == 0) {
      parameters_ = value;
    } else {
      valid = false;
    }
  }
  if (!valid) {
    std::printf("Error: invalid parameters...\n");
    PrintHelp();
  }
  return valid;
}

Application::Application(std::unique_ptr<IExecutable> executable, std::string service_name, std::string display_name,
                         std::string description, ApplicationSeams seams)
    : impl_(std::make_unique<Impl>(std::move(executable), std::move(service_name), std::move(display_name),
                                   std::move(description), std::move(seams))) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
Application::~Application() = default;

int Application::Main(int argc, char** argv) {
  if (OXEL_CHECK_FAILED(!impl_)) return 1;
  return impl_->Main(argc, argv);
}

}  // namespace oxel::core
