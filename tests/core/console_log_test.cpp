// A console run whose program logs through a manager with a file logger leaves its lines in the log
// file: the frame, the file logger and the process-wide manager working together.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxel/core/application.h"
#include "oxel/core/file_logger.h"
#include "oxel/core/file_name_provider.h"
#include "oxel/core/logger.h"
#include "oxel/support/fake_process_table.h"
#include "oxel/support/fake_service_control_manager.h"
#include "oxel/support/temp_dir.h"

namespace oxel {
namespace {

// Formats each line once and hands it to its sinks, as the gateway's manager does.
class FanOutManager final : public log::ILoggerManager {
 public:
  // Shares its mutex with Deliver, so the list cannot grow while a line is being handed round.
  bool AddLogger(std::shared_ptr<log::LoggerBase> logger) override {
    std::lock_guard lock(mutex_);
    loggers_.push_back(std::move(logger));
    return true;
  }
  void SetVerbosity(bool verbose) override { verbose_ = verbose; }
  void LogV(const log::LogContext& context, bool verbose, const void*, log::Severity severity, const char* format,
            va_list args) override {
    if (verbose && !verbose_) return;
    // Deliver puts a line feed and a terminator behind the formatted text, so the formatted length
    // plus two must fit in this buffer.
    char line[log::kLineBufferSize];
    Deliver(context, severity, verbose, line, log::FormatLine(line, format, args));
  }
  void LogWithPrefixV(const log::LogContext& context, bool verbose, const char* prefix_format, int32_t process_id,
                      int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                      const void*, log::Severity severity, const char* format, va_list args) override {
    if (verbose && !verbose_) return;
    char line[log::kLineBufferSize];
    Deliver(context, severity, verbose, line,
            log::FormatPrefixedLine(line, prefix_format, process_id, thread_id, source_file, source_line, function,
                                    format, args));
  }

 private:
  void Deliver(const log::LogContext& context, log::Severity severity, bool verbose, char* line, int length) {
    // A zero or negative length reaches no sink, so it leaves no blank line either.
    if (length <= 0) return;
    // The line feed takes the terminator's place: "gateway stopped" has 15 characters, so the feed
    // goes to index 15, the new terminator to index 16, and the sinks are told 16 bytes.
    line[length] = '\n';
    line[length + 1] = '\0';
    // Held over the whole loop, which keeps lines from two threads in the same order in each sink.
    // A sink must not log through this manager from LogMessage, because the mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    for (const auto& logger : loggers_)
      logger->LogMessage(context, severity, verbose, nullptr, nullptr, nullptr, nullptr, line,
                         static_cast<size_t>(length) + 1, true);
  }

  std::mutex mutex_;
  // Atomic because LogV and LogWithPrefixV read it without taking the mutex.
  std::atomic<bool> verbose_{false};
  std::vector<std::shared_ptr<log::LoggerBase>> loggers_;
};

// Installs a manager that writes to `log_path` for the length of its run, as the gateway does.
class LoggingProgram final : public core::IExecutable {
 public:
  explicit LoggingProgram(std::string log_path) : log_path_(std::move(log_path)) {}
  bool Start(core::IApplicationHelper*) override {
    auto manager = std::make_shared<FanOutManager>();
    log::FileLoggerOptions options;
    // The option is a format and the test's path holds "{gateway}", so the path is escaped to keep
    // its braces as plain text.
    options.filename_format = filesystem::FileNameFormatter::EscapeLiteral(log_path_);
    auto file_logger = std::make_shared<log::FileLogger>(options, false);
    // A logger that cannot start ends the run here, before the process-wide manager has been
    // changed.
    if (!file_logger->Start()) return false;
    manager->AddLogger(file_logger);
    auto previous = log::SetLoggerManager(manager);
    log::Log(log::Severity::kInfo, "gateway '%s' started", "demo{1}");
    log::Log(log::Severity::kInfo, "gateway stopped");
    // The earlier manager goes back after the last line, so this one does not stay installed past
    // the run.
    log::SetLoggerManager(previous);
    return true;
  }
  void Stop(core::IApplicationHelper*) override {}

 private:
  std::string log_path_;
};

TEST(ConsoleRun, WritesTheProgramsLinesToItsLogFile) {
  testing::TempDir dir;
  const std::string log_path = dir.File("mt5_{gateway}.log");
  core::ApplicationSeams seams;
  seams.service_control_manager = std::make_shared<testing::FakeServiceControlManager>();
  seams.process_table = std::make_shared<testing::FakeProcessTable>("bash");
  seams.executable_path = [] { return std::string("/opt/gateway/mt5_gateway"); };
  core::Application application(std::make_unique<LoggingProgram>(log_path), "mt5_quorvane", "Quorvane MT5 Gateway",
                                "MT5 Gateway for Quorvane's Sendrik", seams);
  char program[] = "mt5_gateway";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(application.Main(1, argv), 0);
  // The whole text is compared, so an extra line sent through this manager fails the test just as
  // a missing one does. The braces of "demo{1}" must come out unchanged.
  EXPECT_EQ(testing::ReadFile(log_path), "gateway 'demo{1}' started\ngateway stopped\n");
}

}  // namespace
}  // namespace oxel
