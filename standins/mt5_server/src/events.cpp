/*
 * Writes lines to a file, each stamped with the milliseconds since that file was opened. One mutex
 * covers the file handle and the start time, so opening, closing and writing exclude one another.
 */
#include "events.h"

#include <cstdarg>

namespace oxel::mt5server {

EventLog::~EventLog() { Open(""); }

bool EventLog::Open(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  // The former file is already closed here, so a failed fopen leaves the log closed rather than
  // still on its old file.
  file_ = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
  opened_ = std::chrono::steady_clock::now();
  return path.empty() || file_ != nullptr;
}

bool EventLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

void EventLog::Write(const char* format, ...) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  const auto elapsed = std::chrono::steady_clock::now() - opened_;
  std::fprintf(file_, "%lld ",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(file_, format, arguments);
  va_end(arguments);
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace oxel::mt5server
