#pragma once

// What the fuzz targets share: a logger manager that formats every line, and the quoted words of an
// input, which the targets use as paths and names so that their walks reach real members.

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "oxel/core/logger.h"

namespace oxel::fuzzing {

// Formats every line, verbose ones included, so that the lines' arguments are exercised too.
class FormattingLoggerManager final : public log::ILoggerManager {
 public:
  bool AddLogger(std::shared_ptr<log::LoggerBase>) override { return false; }
  void SetVerbosity(bool) override {}
  void LogV(const log::LogContext&, bool, const void*, log::Severity, const char* format, va_list args) override {
    char buffer[log::kLineBufferSize];
    log::FormatLine(buffer, format, args);
  }
  void LogWithPrefixV(const log::LogContext&, bool, const char* prefix_format, int32_t process_id, int32_t thread_id,
                      const char* source_file, int32_t source_line, const char* function, const void*, log::Severity,
                      const char* format, va_list args) override {
    char buffer[log::kLineBufferSize];
    log::FormatPrefixedLine(buffer, prefix_format, process_id, thread_id, source_file, source_line, function, format,
                            args);
  }
};

// Installs a FormattingLoggerManager once per process.
inline void InstallFormattingLoggerManager() {
  static const bool installed = [] {
    log::SetLoggerManager(std::make_shared<FormattingLoggerManager>());
    return true;
  }();
  (void)installed;
}

// Up to four texts between double quotes in `text`, each cut to 64 characters.
inline std::vector<std::string> QuotedWords(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < 4) {
    const size_t open = text.find('"', at);
    if (open == std::string::npos) break;
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos) break;
    words.push_back(text.substr(open + 1, close - open - 1 < 64 ? close - open - 1 : 64));
    at = close + 1;
  }
  return words;
}

}  // namespace oxel::fuzzing
