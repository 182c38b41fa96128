/*
 * Installs a program and its library into a folder, spawns it there with a controlled environment
 * and output file, and later signals and reaps it. The constructor's success gates Start, and a
 * positive pid_ marks a child not yet reaped. HasExited, Kill and Terminate each set pid_ back to
 * -1 after the wait, which allows another Start and keeps later signals from reaching a process
 * that has since been given the same pid.
 */
#include "gateway_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "settings_help.h"

extern char** environ;

namespace oxel::restart {

namespace fs = std::filesystem;

namespace {

// A hard link where the file system allows one (the sanitizer builds are large), else a copy; never a
// symbolic link: the program finds its folder from /proc/self/exe, which resolves those.
bool Place(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // Already the same file, as when a second object uses the folder: nothing to do. When `to` does
  // not exist this is false, and the error it sets is overwritten by the next call.
  if (fs::equivalent(from, to, error)) return true;
  fs::create_hard_link(from, to, error);
  if (!error) return true;
  error.clear();
  // Reached also when a different file already has the name, since a hard link never replaces one;
  // the copy does.
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, error) && !error;
}

// Whether the environment entry `entry` ("NAME=VALUE") sets one of the gateway's settings.
bool IsGatewaySetting(std::string_view entry) {
  // Without a '=' find gives npos and the whole entry is the name. The match is on the full name,
  // so a variable that merely starts like a setting is kept.
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::any_of(std::begin(app::kSettingsHelp), std::end(app::kSettingsHelp),
                     [&](const app::SettingHelp& setting) { return name == setting.variable; });
}

}  // namespace

GatewayProcess::GatewayProcess(std::string folder, const std::string& program, const std::string& standin)
    : folder_(std::move(folder)) {
  std::error_code error;
  fs::create_directories(fs::path(folder_) / "libs", error);
  installed_ = !error && Place(program, fs::path(folder_) / "mt5_gateway") &&
               Place(standin, fs::path(folder_) / "libs" / "MT5APIGateway64.so");
}

GatewayProcess::~GatewayProcess() {
  if (IsRunning()) Kill();
}

bool GatewayProcess::Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const std::string& output) {
  if (IsRunning() || !installed_) return false;
  const std::string program = (fs::path(folder_) / "mt5_gateway").string();
  std::vector<std::string> argv_text = launcher_;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  // Pointers are taken only once argv_text is complete: a later push_back could move the strings
  // and leave them dangling. envp below follows the same order.
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!IsGatewaySetting(*entry)) env_text.emplace_back(*entry);
  }
  // Added after the inherited settings are dropped; otherwise a name could appear twice, and
  // getenv commonly returns the first.
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the child in the order added. The output is opened before the change of
  // folder, so a relative path is resolved against this process's directory.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of standard output, so that errors go to the same file and share its
  // append position.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv_text.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

bool GatewayProcess::HasExited() {
  if (!IsRunning()) return true;
  int status = 0;
  // WNOHANG makes this a poll: 0 means the child still runs, and pid_ stays set for the next call.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return false;
  pid_ = -1;
  // A child that calls exit(3) gives 3; one ended by a signal gives -1.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

void GatewayProcess::Kill() {
  if (!IsRunning()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal caught by this process can interrupt the wait, so it is repeated until the child is
  // reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int GatewayProcess::Terminate() {
  if (!IsRunning()) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_status_;
}

bool GatewayProcess::Signal(int signal) { return IsRunning() && ::kill(pid_, signal) == 0; }

std::string Tail(const std::string& path, size_t lines) {
  std::ifstream file(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(file, line);) all.push_back(line);
  std::string text;
  // With 10 lines read and 3 wanted it starts at index 7. The comparison comes first because the
  // sizes are unsigned: 2 minus 5 would wrap to a huge index. A file that cannot be opened gives
  // an empty text.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) text += all[i] + "\n";
  return text;
}

}  // namespace oxel::restart
