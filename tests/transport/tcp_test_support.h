#pragma once

// What the TCP tests share: a recorder of a client's callbacks, bounded waits, and counts of the
// process's open descriptors and threads.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "oxel/core/time.h"
#include "oxel/support/poll.h"
#include "oxel/transport/tcp_client.h"

namespace oxel::tcp::test_support {

inline constexpr std::chrono::seconds kGenerousWait{20};

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = kGenerousWait) {
  return ::oxel::testing::PollUntil(predicate, timeout);
}

// Counts every callback of one client and keeps the bytes it received. Hand it to the client as context.
struct ClientEvents {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> connect_errors{0};
  std::atomic<int> writable{0};
  mutable std::mutex mutex;
  std::string received;

  std::string Received() const {
    std::lock_guard lock(mutex);
    return received;
  }

  // Options for `host`:`port` with every callback pointing here.
  static TcpClientOptions Options(const std::string& host, const std::string& port) {
    TcpClientOptions options;
    options.host = host;
    options.port = port;
    options.on_open = [](void* context) { ++static_cast<ClientEvents*>(context)->opened; };
    options.on_close = [](void* context) { ++static_cast<ClientEvents*>(context)->closed; };
    options.on_connect_error = [](void* context) { ++static_cast<ClientEvents*>(context)->connect_errors; };
    options.on_writable = [](void* context) { ++static_cast<ClientEvents*>(context)->writable; };
    options.on_data = [](void* context, const void* data, uint64_t length) {
      auto* events = static_cast<ClientEvents*>(context);
      std::lock_guard lock(events->mutex);
      events->received.append(static_cast<const char*>(data), length);
    };
    return options;
  }
};

// A time `ms` milliseconds from now, as the owner's timer would pass it.
inline core::TimePoint MillisecondsFromNow(int64_t ms) { return core::Now() + std::chrono::milliseconds(ms); }

inline size_t CountEntries(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}
inline size_t OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }
inline size_t ThreadCount() { return CountEntries("/proc/self/task"); }
// The thread count before a test starts threads of its own; a sanitizer may start a helper thread
// of its own at the first thread the process creates, so one is made and joined first.
inline size_t BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

}  // namespace oxel::tcp::test_support
