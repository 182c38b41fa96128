#pragma once

// The stand-in's running account of a scenario, for a demo to follow while it happens: one line per
// event, appended and flushed at once, "<milliseconds since the file was opened> <kind> <fields...>":
//   step config <gateway name> | step start | step stop | step shutdown
//   request <id> <action> <symbol> <order type> <volume ext> <price>
//   quote <symbol> <bid> <ask>              (the top of the book rebuilt from the gateway's diffs;
//                                            0 for an empty side; only when it changed)
//   confirm <id> <retcode> <price>
//   execution <login> <symbol> <action> <order> <deal price> <deal volume ext>
//   outcome quotes ok|failed <text>         (the end of a "wait_quotes" step)
//   outcome <request id> ok|failed <text>   (the end of a "wait_answer" step)
//   outcome journal ok|failed <text>        (the end of a "wait_journal" step)
//   end ok|failed <failed outcomes>         (written with the shutdown step)
// Fields hold no spaces, except the text that ends an outcome line.
//
// Thread safety: Write may be called from any thread.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace oxel::mt5server {

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Starts a new file at `path` (truncated); false when it cannot be opened. An empty path closes it.
  bool Open(const std::string& path);
  bool IsOpen() const;
  // One line; nothing while no file is open.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::chrono::steady_clock::time_point opened_{};
};

}  // namespace oxel::mt5server
