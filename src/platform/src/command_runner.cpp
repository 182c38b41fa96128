/*
 * Runs a program without a shell, waits for it to end and captures its standard output and error
 * together. Run prepares a pipe, the child's descriptors and its signal state, spawns, drains the
 * pipe and then reaps the child. Its return value is an errno for a failure to run or wait; how
 * the program itself ended goes into result->exit_status, so a caller has to check both. The small
 * wrapper classes release their resource on each early return.
 */
#include "oxel/platform/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace oxel::platform {
namespace {

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The init error is kept because a constructor cannot return it; destroy runs only on an object
// that init accepted.
class SpawnActions {
 public:
  SpawnActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  int error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int error() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

class SystemCommandRunner final : public ICommandRunner {
 public:
  uint32_t Run(const std::vector<std::string>& argv, CommandResult* result) override {
    if (argv.empty() || argv[0].empty() || !result) return EINVAL;
    *result = CommandResult{};

    int pipe_fds[2];
    // Close-on-exec keeps both ends out of programs that other threads spawn meanwhile; a stray
    // copy of the write end would delay the end of output. The dup2 copies below do not carry the
    // flag, so the child keeps those.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return static_cast<uint32_t>(errno);
    ScopedFd read_end(pipe_fds[0]);
    ScopedFd write_end(pipe_fds[1]);

    SpawnActions actions;
    if (actions.error() != 0) return static_cast<uint32_t>(actions.error());
    int error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
    if (error != 0) return static_cast<uint32_t>(error);

    // A caller may block or ignore signals (a service blocks nothing, but a network thread ignores
    // SIGPIPE); the program starts with none of that.
    SpawnAttributes attributes;
    if (attributes.error() != 0) return static_cast<uint32_t>(attributes.error());
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    error = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
    if (error == 0) error = ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
    if (error == 0) error = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error != 0) return static_cast<uint32_t>(error);

    // The pointers borrow the strings in argv, which outlive the spawn. The array must end in a
    // null pointer.
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    pid_t child = -1;
    // A name without a slash is looked up in PATH.
    error = ::posix_spawnp(&child, arguments[0], actions.get(), attributes.get(), arguments.data(), environ);
    if (error != 0) return static_cast<uint32_t>(error);
    // The parent's copy must be closed before reading: while it is open, read would never report
    // the end of the output and the loop would hang.
    write_end.Reset();

    // Read to the end so that the program never blocks on a full pipe; keep only the first bytes.
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(read_end.get(), buffer, sizeof(buffer));
      if (count > 0) {
        // Never underflows, because output grows by at most room. With 100 bytes left, a read of
        // 4096 appends 100, and later reads append nothing.
        const size_t room = kMaxCommandOutput - result->output.size();
        result->output.append(buffer, static_cast<size_t>(count) < room ? static_cast<size_t>(count) : room);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      break;
    }

    int status = 0;
    // Reaps the child so that it does not stay a zombie; a signal that interrupts the wait only
    // restarts it.
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return static_cast<uint32_t>(errno);
    }
    if (WIFEXITED(status)) {
      result->exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // Follows the shell's convention: a program killed by SIGKILL (9) reports 137.
      result->exit_status = 128 + WTERMSIG(status);
    }
    return 0;
  }
};

}  // namespace

std::shared_ptr<ICommandRunner> CreateCommandRunner() { return std::make_shared<SystemCommandRunner>(); }

}  // namespace oxel::platform
