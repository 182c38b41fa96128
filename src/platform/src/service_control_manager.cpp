#include "oxel/platform/service_control_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace oxel::platform {
namespace {

bool IsControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (IsControlCharacter(c)) return true;
  }
  return false;
}

bool EndsWithBackslash(std::string_view text) { return !text.empty() && text.back() == '\\'; }

// The words of a command line: white space separates words outside double quotes; a double quote
// opens or closes a quoted run; 2n backslashes before a double quote stand for n backslashes and the
// quote still opens or closes, 2n+1 for n backslashes and a literal quote; other backslashes are
// literal.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          word.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

// One word of an ExecStart= line that systemd hands to the program unchanged: quoted (so that no word
// is taken for a separator or a prefix), with its own escapes for backslash and quote, and "%%" and
// "$$" so that no specifier or variable is expanded.
std::string QuoteExecWord(std::string_view word) {
  std::string quoted = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '%': quoted += "%%"; break;
      case '$': quoted += "$$"; break;
      default: quoted += c; break;
    }
  }
  quoted += '"';
  return quoted;
}

std::string EscapeSpecifiers(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

std::string UnitFileText(const ServiceUnit& unit) {
  std::string exec_start = QuoteExecWord(unit.executable_path);
  for (const std::string& word : SplitCommandLine(unit.parameters)) {
    exec_start += ' ';
    exec_start += QuoteExecWord(word);
  }
  std::string text;
  text += "# " + unit.description + "\n";
  text += "[Unit]\n";
  text += "Description=" + EscapeSpecifiers(unit.display_name) + "\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + exec_start + "\n";
  return text;
}

uint32_t WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return static_cast<uint32_t>(errno);
    }
    text.remove_prefix(static_cast<size_t>(count));
  }
  return 0;
}

std::string Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// How long a service in a changing state is expected to take before the next look.
constexpr uint32_t kChangingStateWaitHintMs = 1000;

// The notify protocol's message for a status report.
std::string NotifyMessage(const ServiceStatus& status) {
  std::string message;
  switch (status.current_state) {
    case kServiceStartPending: message = "STATUS=start pending"; break;
    case kServiceRunning: message = "READY=1\nSTATUS=running"; break;
    case kServiceStopPending: message = "STOPPING=1\nSTATUS=stop pending"; break;
    case kServiceStopped: message = "STATUS=stopped"; break;
    default: message = "STATUS=state " + std::to_string(status.current_state); break;
  }
  if (status.wait_hint != 0 &&
      (status.current_state == kServiceStartPending || status.current_state == kServiceStopPending)) {
    message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.wait_hint} * 1000);
  }
  return message;
}

// Stop signals reach the control thread by two roads. The service's threads block SIGTERM and SIGINT
// (the dispatcher blocks them before the service starts any thread, and threads inherit the mask), so a
// stop sent to the process stays pending until the control thread reads it from a signalfd, whatever
// thread is running or waiting at that moment. A thread that does not block them (one started before the
// dispatcher) takes the signal in a handler that writes it to a pipe made once per process and never
// closed, so a handler running late never writes to a closed or reused descriptor.
std::atomic<int> g_signal_write_fd{-1};
std::atomic<bool> g_control_handler_registered{false};

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

extern "C" void OnStopSignal(int signal_number) {
  const int saved_errno = errno;
  const int fd = g_signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

struct SignalPipe {
  int read_fd = -1;
  int write_fd = -1;
  int error = 0;
};

const SignalPipe& GetSignalPipe() {
  static const SignalPipe signal_pipe = [] {
    SignalPipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.error = errno;
      return p;
    }
    p.read_fd = fds[0];
    p.write_fd = fds[1];
    g_signal_write_fd.store(p.write_fd);
    return p;
  }();
  return signal_pipe;
}

void DrainSignalPipe(int fd) {
  unsigned char bytes[64];
  while (::read(fd, bytes, sizeof(bytes)) > 0) {
  }
}

class SystemdStatusHandle final : public IServiceStatusHandle {
 public:
  SystemdStatusHandle(std::string notify_socket, ServiceControlHandler handler)
      : notify_socket_(std::move(notify_socket)), handler_(std::move(handler)) {}

  ~SystemdStatusHandle() override {
    if (term_installed_) ::sigaction(SIGTERM, &previous_term_, nullptr);
    if (int_installed_) ::sigaction(SIGINT, &previous_int_, nullptr);
    if (thread_.joinable()) {
      const unsigned char quit = 0;
      while (::write(quit_write_, &quit, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (quit_read_ >= 0) ::close(quit_read_);
    if (quit_write_ >= 0) ::close(quit_write_);
    if (signal_fd_ >= 0) ::close(signal_fd_);
    g_control_handler_registered.store(false);
  }

  SystemdStatusHandle(const SystemdStatusHandle&) = delete;
  SystemdStatusHandle& operator=(const SystemdStatusHandle&) = delete;

  // 0 once the control thread runs and the signal handlers are in place.
  uint32_t Setup() {
    const SignalPipe& signal_pipe = GetSignalPipe();
    if (signal_pipe.error != 0) return static_cast<uint32_t>(signal_pipe.error);
    signal_read_fd_ = signal_pipe.read_fd;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return static_cast<uint32_t>(errno);
    quit_read_ = fds[0];
    quit_write_ = fds[1];
    // Signals left over in the pipe from an earlier registration are not controls of this run. A stop
    // still pending on the blocked signals was sent to this service before it got here, and is read.
    DrainSignalPipe(signal_read_fd_);
    const sigset_t stop_signals = StopSignals();
    signal_fd_ = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) return static_cast<uint32_t>(errno);
    try {
      thread_ = std::thread([this] { ControlLoop(); });
    } catch (const std::system_error& e) {
      return static_cast<uint32_t>(e.code().value());
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &previous_term_) != 0) return static_cast<uint32_t>(errno);
    term_installed_ = true;
    if (::sigaction(SIGINT, &action, &previous_int_) != 0) return static_cast<uint32_t>(errno);
    int_installed_ = true;
    return 0;
  }

  uint32_t SetServiceStatus(const ServiceStatus& status) override {
    if (notify_socket_.empty()) return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (notify_socket_.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
    if (notify_socket_[0] != '/' && notify_socket_[0] != '@') return EAFNOSUPPORT;
    std::memcpy(address.sun_path, notify_socket_.data(), notify_socket_.size());
    socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notify_socket_.size());
    if (notify_socket_[0] == '@') {
      address.sun_path[0] = '\0';  // an abstract socket
    } else {
      ++address_length;
    }

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return static_cast<uint32_t>(errno);
    const std::string message = NotifyMessage(status);
    uint32_t error = 0;
    if (::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 address_length) < 0) {
      error = static_cast<uint32_t>(errno);
    }
    ::close(fd);
    return error;
  }

 private:
  void ControlLoop() {
    for (;;) {
      pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {signal_read_fd_, POLLIN, 0}, {quit_read_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      // Signals that arrived together are one stop control.
      bool stop = false;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info[8];
        const ssize_t count = ::read(signal_fd_, info, sizeof(info));
        for (ssize_t i = 0; count > 0 && i < count / static_cast<ssize_t>(sizeof(info[0])); ++i) {
          stop = stop || info[i].ssi_signo == SIGTERM || info[i].ssi_signo == SIGINT;
        }
      }
      if (fds[1].revents & POLLIN) {
        unsigned char bytes[64];
        const ssize_t count = ::read(signal_read_fd_, bytes, sizeof(bytes));
        for (ssize_t i = 0; i < count; ++i) stop = stop || bytes[i] == SIGTERM || bytes[i] == SIGINT;
      }
      if (stop) handler_(kServiceControlStop);
    }
  }

  const std::string notify_socket_;
  const ServiceControlHandler handler_;
  int signal_fd_ = -1;
  int signal_read_fd_ = -1;
  int quit_read_ = -1;
  int quit_write_ = -1;
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};
  bool term_installed_ = false;
  bool int_installed_ = false;
  std::thread thread_;
};

class SystemdServiceControlManager final : public IServiceControlManager {
 public:
  SystemdServiceControlManager(std::string unit_folder, std::shared_ptr<ICommandRunner> runner,
                               std::string notify_socket)
      : unit_folder_(std::move(unit_folder)), runner_(std::move(runner)), notify_socket_(std::move(notify_socket)) {}

  uint32_t Open() override {
    struct stat info {};
    if (::stat(unit_folder_.c_str(), &info) != 0) return static_cast<uint32_t>(errno);
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (::access(unit_folder_.c_str(), W_OK | X_OK) != 0) return static_cast<uint32_t>(errno);
    return 0;
  }

  uint32_t CreateService(const ServiceUnit& unit) override {
    if (ServiceUnitRefusal(unit)) return EINVAL;
    const std::string path = UnitPath(unit.name);
    // The parameters may hold a password: the file is its owner's alone from its first byte on,
    // whatever the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return static_cast<uint32_t>(errno);
    uint32_t error = ::fchmod(fd, 0600) == 0 ? 0 : static_cast<uint32_t>(errno);
    if (error == 0) error = WriteAll(fd, UnitFileText(unit));
    if (error == 0 && ::fsync(fd) != 0) error = static_cast<uint32_t>(errno);
    if (::close(fd) != 0 && error == 0) error = static_cast<uint32_t>(errno);
    if (error == 0) error = Systemctl({"daemon-reload"});
    if (error != 0) ::unlink(path.c_str());
    return error;
  }

  uint32_t OpenService(std::string_view name) override {
    if (!IsValidServiceName(name)) return EINVAL;
    struct stat info {};
    if (::lstat(UnitPath(name).c_str(), &info) != 0) return static_cast<uint32_t>(errno);
    return 0;
  }

  uint32_t ControlStop(std::string_view name, ServiceStatus* status) override {
    if (!IsValidServiceName(name) || !status) return EINVAL;
    ServiceStatus current;
    const uint32_t error = QueryStatus(name, &current);
    if (error != 0) return error;
    if (current.current_state == kServiceStopped) {
      *status = current;
      return kErrorServiceNotActive;
    }
    const uint32_t stop_error = Systemctl({"stop", "--", UnitName(name)});
    if (stop_error != 0) return stop_error;
    // systemctl stop returns once the unit has stopped.
    *status = ServiceStatus{};
    status->service_type = kServiceWin32OwnProcess;
    status->current_state = kServiceStopped;
    return 0;
  }

  uint32_t QueryStatus(std::string_view name, ServiceStatus* status) override {
    if (!IsValidServiceName(name) || !status) return EINVAL;
    std::string output;
    const uint32_t error = Systemctl({"show", "-p", "ActiveState", "--value", "--", UnitName(name)}, &output);
    if (error != 0) return error;
    const std::string state = Trim(output);
    *status = ServiceStatus{};
    status->service_type = kServiceWin32OwnProcess;
    if (state == "inactive" || state == "failed") {
      status->current_state = kServiceStopped;
    } else if (state == "activating") {
      status->current_state = kServiceStartPending;
      status->wait_hint = kChangingStateWaitHintMs;
    } else if (state == "deactivating") {
      status->current_state = kServiceStopPending;
      status->wait_hint = kChangingStateWaitHintMs;
    } else if (state == "active" || state == "reloading" || state == "refreshing") {
      status->current_state = kServiceRunning;
    } else {
      return EPROTO;
    }
    status->controls_accepted =
        status->current_state == kServiceRunning ? kServiceAcceptStop | kServiceAcceptShutdown : 0;
    return 0;
  }

  uint32_t DeleteService(std::string_view name) override {
    if (!IsValidServiceName(name)) return EINVAL;
    if (::unlink(UnitPath(name).c_str()) != 0) return static_cast<uint32_t>(errno);
    return Systemctl({"daemon-reload"});
  }

  // The stop signals are blocked while the service runs, so that every thread it starts inherits the
  // mask and a stop is read by the control thread alone (see the status handle). Stops still pending
  // when the service has ended are consumed before the caller's mask comes back: the service has
  // already stopped, and the default action would kill the process on its way out.
  uint32_t StartDispatcher(std::string_view, void (*service_main)()) override {
    if (!service_main) return EINVAL;
    const sigset_t stop_signals = StopSignals();
    sigset_t previous;
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous); error != 0) {
      return static_cast<uint32_t>(error);
    }
    service_main();
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&stop_signals, nullptr, &no_wait) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 0;
  }

  std::unique_ptr<IServiceStatusHandle> RegisterControlHandler(std::string_view, ServiceControlHandler handler,
                                                               uint32_t* error) override {
    uint32_t ignored = 0;
    if (!error) error = &ignored;
    if (!handler) {
      *error = EINVAL;
      return nullptr;
    }
    if (g_control_handler_registered.exchange(true)) {
      *error = EBUSY;
      return nullptr;
    }
    // From here on the handle's destructor gives the registration back.
    auto handle = std::make_unique<SystemdStatusHandle>(notify_socket_, std::move(handler));
    *error = handle->Setup();
    if (*error != 0) return nullptr;
    return handle;
  }

 private:
  static std::string UnitName(std::string_view name) { return std::string(name) + ".service"; }
  std::string UnitPath(std::string_view name) const { return unit_folder_ + "/" + UnitName(name); }

  // systemctl's failure is its exit status.
  uint32_t Systemctl(std::vector<std::string> arguments, std::string* output = nullptr) {
    arguments.insert(arguments.begin(), "systemctl");
    CommandResult result;
    const uint32_t error = runner_->Run(arguments, &result);
    if (error != 0) return error;
    if (output) *output = std::move(result.output);
    if (result.exit_status == 0) return 0;
    return result.exit_status > 0 ? static_cast<uint32_t>(result.exit_status) : EIO;
  }

  const std::string unit_folder_;
  const std::shared_ptr<ICommandRunner> runner_;
  const std::string notify_socket_;
};

}  // namespace

bool IsValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                         c == '_' || c == '.' || c == '-' || c == '@';
    if (!allowed) return false;
  }
  return true;
}

const char* ServiceUnitRefusal(const ServiceUnit& unit) {
  if (!IsValidServiceName(unit.name)) {
    return "the service name must be 1 to 247 letters, digits or \":_.-@\"";
  }
  if (HasControlCharacter(unit.display_name) || EndsWithBackslash(unit.display_name)) {
    return "the display name must hold no control character and must not end in a backslash";
  }
  if (HasControlCharacter(unit.description) || EndsWithBackslash(unit.description)) {
    return "the description must hold no control character and must not end in a backslash";
  }
  if (HasControlCharacter(unit.parameters)) return "the parameters must hold no control character";
  if (unit.executable_path.empty() || HasControlCharacter(unit.executable_path)) {
    return "the executable path must not be empty and must hold no control character";
  }
  return nullptr;
}

std::shared_ptr<IServiceControlManager> CreateServiceControlManager(std::string unit_folder,
                                                                    std::shared_ptr<ICommandRunner> runner) {
  if (!runner) runner = CreateCommandRunner();
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  return std::make_shared<SystemdServiceControlManager>(std::move(unit_folder), std::move(runner),
                                                        notify_socket ? notify_socket : "");
}

}  // namespace oxel::platform
