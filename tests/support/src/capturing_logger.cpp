/*
 * Turns log calls into stored lines that a test can read back. Both logging entry points drop
 * verbose lines unless verbosity is on, format into a stack buffer and hand the text to one append
 * step, which stores it and then passes it to an optional callback. A mutex guards the lines, the
 * callback and the verbosity flag. A scoped object installs such a manager for its lifetime and
 * then puts the previous one back.
 */
#include "oxel/support/capturing_logger.h"

#include <utility>

namespace oxel::testing {

void CapturingLoggerManager::SetVerbosity(bool verbose) {
  std::lock_guard lock(mutex_);
  verbose_ = verbose;
}

void CapturingLoggerManager::LogV(const log::LogContext&, bool verbose, const void*, log::Severity severity,
                                  const char* format, va_list args) {
  {
    // Held just for the flag and released before formatting, because Add locks mutex_ again.
    std::lock_guard lock(mutex_);
    if (verbose && !verbose_) return;
  }
  char buffer[log::kLineBufferSize];
  Add(severity, verbose, buffer, log::FormatLine(buffer, format, args));
}

void CapturingLoggerManager::LogWithPrefixV(const log::LogContext&, bool verbose, const char* prefix_format,
                                            int32_t process_id, int32_t thread_id, const char* source_file,
                                            int32_t source_line, const char* function, const void*,
                                            log::Severity severity, const char* format, va_list args) {
  {
    std::lock_guard lock(mutex_);
    if (verbose && !verbose_) return;
  }
  char buffer[log::kLineBufferSize];
  Add(severity, verbose, buffer,
      log::FormatPrefixedLine(buffer, prefix_format, process_id, thread_id, source_file, source_line, function,
                              format, args));
}

void CapturingLoggerManager::Add(log::Severity severity, bool verbose, const char* text, int length) {
  // A negative length would become a huge size_t in the casts below; an empty line is dropped as
  // well.
  if (length <= 0) return;
  std::shared_ptr<const std::function<void(std::string_view)>> on_line;
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{severity, verbose, std::string(text, static_cast<size_t>(length))});
    // The copied pointer keeps the callback alive while it runs outside the lock, even if
    // SetOnLine replaces it meanwhile. The callback can therefore call Lines() or Count() without
    // blocking on mutex_.
    on_line = on_line_;
  }
  if (on_line) (*on_line)(std::string_view(text, static_cast<size_t>(length)));
}

void CapturingLoggerManager::SetOnLine(std::function<void(std::string_view text)> on_line) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as a null pointer, which is what Add tests before it calls.
  on_line_ = on_line ? std::make_shared<const std::function<void(std::string_view)>>(std::move(on_line)) : nullptr;
}

std::vector<CapturingLoggerManager::Line> CapturingLoggerManager::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturingLoggerManager::Texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  texts.reserve(lines_.size());
  for (const auto& line : lines_) texts.push_back(line.text);
  return texts;
}

size_t CapturingLoggerManager::Count(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  // Adds one per line that contains the fragment, however often it occurs there; an empty fragment
  // matches every line.
  for (const auto& line : lines_) count += line.text.find(fragment) != std::string::npos;
  return count;
}

void CapturingLoggerManager::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

ScopedLogCapture::ScopedLogCapture()
    : manager_(std::make_shared<CapturingLoggerManager>()), previous_(log::SetLoggerManager(manager_)) {}

ScopedLogCapture::~ScopedLogCapture() { log::SetLoggerManager(std::move(previous_)); }

}  // namespace oxel::testing
