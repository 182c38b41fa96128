#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oxel/core/file.h"
#include "oxel/core/file_name_provider.h"
#include "oxel/core/logger.h"
#include "oxel/core/rotatable_file.h"

namespace oxel::log {

struct FileLoggerOptions {
  // The file name template (filesystem::FileNameFormatter); must not be empty. A plain path goes
  // through FileNameFormatter::EscapeLiteral first, so that braces in it stay literal.
  std::string filename_format;
  // The index file of the {i}..{iiiiii} tokens; empty for none (the tokens then read 0).
  std::string index_path;
  // The index to start with when the index file does not exist yet.
  uint32_t initial_index = filesystem::IFileNameProvider::kInvalidIndex;
  // Seconds between forced flushes to the disk by CheckAndFlush, clamped to 0..60; 0 means never.
  int64_t flush_interval = 0;
};

// The sink that appends log lines to the log file. Each line is written as it comes, with one
// write to a file opened for appending; nothing is added to it and nothing is buffered. The logger
// creates no folders and never truncates the file.
//
// The logger reports its own failures through the process-wide logger manager that feeds it; such a
// report, arriving back at a file logger on the same thread while it is at work, is dropped there
// (other sinks of the manager still get it), so a failing write cannot recurse.
//
// Thread safety: LogMessage and CheckAndFlush may be called from any thread at once; lines are
// written one at a time, whole, in the order they get the file.
class FileLogger : public LoggerBase {
 public:
  // Drops verbose lines unless `verbosity` is set. The logger is usable (IsInitialized) when the
  // template was accepted.
  FileLogger(const FileLoggerOptions& options, bool verbosity);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Opens the log file for appending, creating it when missing.
  bool Start();

  void LogMessage(const LogContext& context, Severity severity, bool verbose, const void* reserved1,
                  const void* reserved2, const void* reserved3, const void* reserved4, const char* text,
                  size_t length, bool formatted) override;
  // Asks the rotation strategies whether to rotate, and flushes to the disk once the flush interval
  // has passed since the last flush.
  void CheckAndFlush() override;

  // The descriptor of the open log file (opened for appending), or kInvalidHandle while it is closed;
  // the crash handler writes the lines still queued for it there.
  filesystem::NativeHandle GetNativeHandle();

  bool IsInitialized() const { return is_initialized_; }
  int64_t flush_interval() const { return flush_interval_; }

 private:
  const bool verbosity_;
  std::shared_ptr<filesystem::FileNameProvider> name_provider_;
  std::shared_ptr<filesystem::File> file_;
  filesystem::RotatableFile rotatable_file_;
  int64_t flush_interval_ = 0;
  int64_t next_flush_time_ = 0;  // 100-ns ticks since 1970-01-01 UTC
  bool is_initialized_ = false;

  // Serializes the use of the file: writes, rotation, flushing, opening and closing.
  std::mutex mutex_;
};

}  // namespace oxel::log
