#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "oxel/core/logger.h"

namespace oxel::testing {

// A logger manager that keeps every line that passes its verbose flag (on by default), formatted as
// the gateway's managers format them. Thread safe.
class CapturingLoggerManager final : public log::ILoggerManager {
 public:
  struct Line {
    log::Severity severity;
    bool verbose;
    std::string text;
  };

  bool AddLogger(std::shared_ptr<log::LoggerBase>) override { return false; }
  void SetVerbosity(bool verbose) override;
  void LogV(const log::LogContext& context, bool verbose, const void* reserved, log::Severity severity,
            const char* format, va_list args) override;
  void LogWithPrefixV(const log::LogContext& context, bool verbose, const char* prefix_format, int32_t process_id,
                      int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                      const void* reserved, log::Severity severity, const char* format, va_list args) override;

  std::vector<Line> Lines() const;
  std::vector<std::string> Texts() const;
  // Lines whose text contains `fragment`.
  size_t Count(std::string_view fragment) const;
  bool Contains(std::string_view fragment) const { return Count(fragment) > 0; }
  void Clear();
  // Called with each line kept, on the thread that logged it, after the line is kept and outside the
  // manager's lock (a test may hold the logging thread there). Null: nothing is called.
  void SetOnLine(std::function<void(std::string_view text)> on_line);

 private:
  void Add(log::Severity severity, bool verbose, const char* text, int length);

  mutable std::mutex mutex_;
  bool verbose_ = true;
  std::vector<Line> lines_;
  std::shared_ptr<const std::function<void(std::string_view)>> on_line_;
};

// Installs a CapturingLoggerManager for the life of the object and puts the previous manager back.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CapturingLoggerManager& operator*() const { return *manager_; }
  CapturingLoggerManager* operator->() const { return manager_.get(); }

 private:
  std::shared_ptr<CapturingLoggerManager> manager_;
  std::shared_ptr<log::ILoggerManager> previous_;
};

}  // namespace oxel::testing
