#pragma once

// The process-wide logger manager while the gateway runs: each line is formatted once, on the calling
// thread, and handed to up to three sinks in this order: the MT5 server journal, the Slack logger, the
// log file. The gateway keeps one manager for its whole run: each configuration MT5 delivers replaces
// its log file and Slack logger (SetSinks), never the manager, so that its verbosity and everyone who
// holds it (the central gateway, the configuration API handler) stay with it.
//
// The sinks are called on the manager's own thread: a thread that logs formats its line into a buffer
// of its own and goes on (no allocation, no system call, no lock), and the manager's thread converts
// the line for the journal and writes it, in the order the lines were logged. A thread whose buffer
// is full waits a few microseconds at most, then drops the line and reports the count in a line of its
// own once it has room again. Nothing queued is lost: SetSinks, Flush, Stop and the destructor write
// what was queued before them, and the crash handler writes what is queued into the log file. Lines
// logged by the manager's own thread (a sink's failure) and after Stop are handed to the sinks on the
// calling thread, as they come.
//
// Thread safety: every operation may be called from any thread at once. Sinks replaced meanwhile stay
// alive until the lines that took them are written.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oxel/core/file_logger.h"
#include "oxel/core/log_line_queue.h"
#include "oxel/core/logger.h"
#include "oxel/core/slack_logger.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

class MT5LoggerManager : public log::ILoggerManager {
 public:
  // Seconds between forced flushes of the log file.
  static constexpr int64_t kFileFlushInterval = 5;
  // The most the log file's batch holds before it is written (a line more may go over by one line).
  static constexpr size_t kFileBatchLimit = 256 * 1024;

  // A log file when `log_file_name` is not empty (a plain path, never a name template), a Slack
  // logger when `slack_configuration` is valid. Verbosity starts off.
  MT5LoggerManager(const std::string& log_file_name, const log::SlackLoggerConfiguration& slack_configuration);
  // A derived class calls Stop in its own destructor: the manager's thread calls WriteToJournal.
  ~MT5LoggerManager() override;

  // Replaces the Slack logger (by one for `slack_configuration` when it is valid, else none) and the
  // log file (by `log_file_name`, none when empty; the open file is kept when the name is the same).
  // The lines logged before go to the sinks being replaced. The verbose flag stays.
  void SetSinks(const std::string& log_file_name, const log::SlackLoggerConfiguration& slack_configuration);

  // Refused with an error line: the sinks are the ones SetSinks gives.
  bool AddLogger(std::shared_ptr<log::LoggerBase> logger) override;
  void SetVerbosity(bool verbose) override;
  // Returns once the lines logged before the call are written.
  void Flush() override;
  // Writes the lines logged before the call and ends the manager's thread; later lines are handed to
  // the sinks on the thread that logs them. The gateway stops its manager before the MT5 Gateway API
  // object its journal writes to is released. Idempotent.
  void Stop();
  void LogV(const log::LogContext& context, bool verbose, const void* reserved, log::Severity severity,
            const char* format, va_list args) override;
  void LogDeferred(const log::LogContext& context, bool verbose, log::Severity severity,
                   const log::DeferredLine& line) override;
  void LogWithPrefixV(const log::LogContext& context, bool verbose, const char* prefix_format, int32_t process_id,
                      int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                      const void* reserved, log::Severity severity, const char* format, va_list args) override;

  // Writes one line to the MT5 server journal.
  virtual void WriteToJournal(uint32_t code, const std::u16string& text) = 0;

  // The journal code of a severity.
  static uint32_t JournalCode(log::Severity severity);

  bool HasFileLogger() const { return Sinks()->file_logger != nullptr; }
  bool HasSlackLogger() const { return Sinks()->slack_logger != nullptr; }

 private:
  struct SinkSet {
    std::string log_file_name;
    // Destroyed in reverse order: the Slack logger (stopping its sender) before the file logger.
    std::shared_ptr<log::FileLogger> file_logger;
    std::shared_ptr<log::SlackLogger> slack_logger;
  };

  std::shared_ptr<const SinkSet> Sinks() const;
  // Hands a line to every sink. `batched`: the log file's copy joins the batch that the queue's round
  // end writes (WriteFileBatch), so that one write carries a whole run of lines.
  void Dispatch(const log::LogContext& context, log::Severity severity, bool verbose, char* text, size_t length,
                bool batched = false);
  void WriteFileBatch();

  std::atomic<bool> verbose_{false};
  mutable std::mutex sinks_mutex_;
  std::shared_ptr<const SinkSet> sinks_;
  // Lines of the queue's current run for the log file of `file_batch_sinks_`. Filled by the queue's
  // thread, and by the threads that log after Stop began (each a run of one line).
  std::mutex file_batch_mutex_;
  std::string file_batch_;
  std::shared_ptr<const SinkSet> file_batch_sinks_;
  // Last: stopped before the sinks it writes to go.
  std::unique_ptr<log::ILogLineQueue> queue_;
};

// The manager of the gateway, whose journal is the one of the MT5 Gateway API object.
class MT5GatewayLoggerManager final : public MT5LoggerManager {
 public:
  // `api` is borrowed: the gateway keeps it alive while this manager is installed. A null `api`
  // leaves the journal out.
  MT5GatewayLoggerManager(const std::string& log_file_name, const log::SlackLoggerConfiguration& slack_configuration,
                          mt5api::IMTGatewayAPI* api);
  ~MT5GatewayLoggerManager() override;

  void WriteToJournal(uint32_t code, const std::u16string& text) override;

  // The log file's path: <exe folder>/<gateway name>/<exe stem>.log, or <exe folder>/<exe stem>.log
  // while a file of that older layout exists (then a check line says so). Empty on failure.
  static std::string GetFileLoggerFileName(const std::string& gateway_name);

 private:
  mt5api::IMTGatewayAPI* const api_;
};

}  // namespace oxel::mt5
