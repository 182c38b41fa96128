#include "oxel/platform/process.h"

#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <utility>

namespace oxel::platform {
namespace {

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ExecutablePathOverride() {
  static std::string path;
  return path;
}

}  // namespace

int32_t CurrentProcessId() { return static_cast<int32_t>(::getpid()); }

int32_t CurrentThreadId() {
  thread_local const int32_t tid = static_cast<int32_t>(::gettid());
  return tid;
}

std::string ExecutablePath() {
  {
    std::lock_guard lock(OverrideMutex());
    if (!ExecutablePathOverride().empty()) return ExecutablePathOverride();
  }
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
  path.resize(static_cast<size_t>(length));
  return path;
}

std::string SetExecutablePathForTests(std::string path) {
  std::lock_guard lock(OverrideMutex());
  return std::exchange(ExecutablePathOverride(), std::move(path));
}

}  // namespace oxel::platform
