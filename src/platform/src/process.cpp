/*
 * Answers who the current process and thread are and where the executable lies. Ids are cached
 * with 0 meaning not yet asked, and a fork handler refreshes them in the child. The executable
 * path is read from /proc on each call unless an override, guarded by a mutex, is set.
 */
#include "oxel/platform/process.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace oxel::platform {
namespace {

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

// Access only with OverrideMutex held.
std::string& ExecutablePathOverride() {
  static std::string path;
  return path;
}

}  // namespace

// getpid() and gettid() are system calls: the ids are kept, and renewed in a forked child (whose only
// thread is the one that forked).
namespace {

std::atomic<int32_t> g_process_id{0};
thread_local int32_t t_thread_id = 0;

void RenewIdsInChild() {
  g_process_id.store(static_cast<int32_t>(::getpid()), std::memory_order_relaxed);
  t_thread_id = 0;
}

[[maybe_unused]] const bool g_renewal_registered = ::pthread_atfork(nullptr, nullptr, RenewIdsInChild) == 0;

}  // namespace

int32_t CurrentProcessId() {
  int32_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int32_t>(::getpid());
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

int32_t CurrentThreadId() {
  if (t_thread_id == 0) t_thread_id = static_cast<int32_t>(::gettid());
  return t_thread_id;
}

std::string ExecutablePath() {
  {
    std::lock_guard lock(OverrideMutex());
    if (!ExecutablePathOverride().empty()) return ExecutablePathOverride();
  }
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts silently and adds no terminator, so a result that fills all 4096 bytes may be
  // truncated and counts as a failure.
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
  path.resize(static_cast<size_t>(length));
  return path;
}

// Returns the previous override so that a test can put it back; an empty path restores the real
// lookup.
std::string SetExecutablePathForTests(std::string path) {
  std::lock_guard lock(OverrideMutex());
  return std::exchange(ExecutablePathOverride(), std::move(path));
}

}  // namespace oxel::platform
