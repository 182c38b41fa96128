#include "oxel/core/file_logger.h"

#include <algorithm>
#include <limits>

#include "oxel/core/time.h"

namespace oxel::log {
namespace {

// Set while this thread is at work inside a file logger. The failures a file logger reports go
// through the process-wide manager, which may hand them straight back to a file logger on this same
// thread; such a nested line is dropped there, so a failing write cannot feed itself and no thread
// waits for a file logger's lock that it already holds.
thread_local bool t_inside_file_logger = false;

class InsideFileLogger {
 public:
  InsideFileLogger() : nested_(t_inside_file_logger) { t_inside_file_logger = true; }
  ~InsideFileLogger() {
    if (!nested_) t_inside_file_logger = false;
  }
  InsideFileLogger(const InsideFileLogger&) = delete;
  InsideFileLogger& operator=(const InsideFileLogger&) = delete;

  bool nested() const { return nested_; }

 private:
  const bool nested_;
};

constexpr int64_t kMaxFlushInterval = 60;

}  // namespace

FileLogger::FileLogger(const FileLoggerOptions& options, bool verbosity)
    : verbosity_(verbosity),
      name_provider_(std::make_shared<filesystem::FileNameProvider>(
          std::make_unique<filesystem::FileNameFormatter>(), std::make_unique<filesystem::FileNameIndexStorage>())),
      file_(std::make_shared<filesystem::File>()),
      rotatable_file_(file_, name_provider_),
      flush_interval_(std::clamp<int64_t>(options.flush_interval, 0, kMaxFlushInterval)) {
  is_initialized_ = false;
  if (OXEL_CHECK_FAILED(!name_provider_)) return;
  if (OXEL_CHECK_FAILED(!file_)) return;
  if (OXEL_CHECK_FAILED(options.filename_format.empty())) return;

  next_flush_time_ = core::NowTicks() + flush_interval_ * core::kTicksPerSecond;
  if (name_provider_->SetFileNameFormat(options.filename_format.c_str(), options.index_path.c_str(),
                                        options.initial_index)) {
    is_initialized_ = true;
  } else {
    OXEL_LOG_ERROR("SetFileNameFormat() failed");
  }
}

FileLogger::~FileLogger() {
  InsideFileLogger inside;
  std::lock_guard lock(mutex_);
  rotatable_file_.Close();
}

bool FileLogger::Start() {
  InsideFileLogger inside;
  if (OXEL_CHECK_FAILED(!is_initialized_)) return false;
  std::lock_guard lock(mutex_);
  if (!rotatable_file_.OpenWrite(nullptr, filesystem::kOpenCreate | filesystem::kOpenAppend)) {
    OXEL_LOG_ERROR("OpenWrite() failed");
    return false;
  }
  return true;
}

void FileLogger::LogMessage(const LogContext& /*context*/, Severity /*severity*/, bool verbose,
                            const void* /*reserved1*/, const void* /*reserved2*/, const void* /*reserved3*/,
                            const void* /*reserved4*/, const char* text, size_t length, bool /*formatted*/) {
  if (verbose && !verbosity_) return;
  InsideFileLogger inside;
  if (inside.nested()) return;
  if (OXEL_CHECK_FAILED(!is_initialized_)) return;
  // A line is one write, and one write takes at most a 32-bit count.
  if (OXEL_CHECK_FAILED(length > std::numeric_limits<uint32_t>::max())) return;

  const uint32_t count = static_cast<uint32_t>(length);
  uint32_t ret;
  {
    std::lock_guard lock(mutex_);
    ret = rotatable_file_.Write(text, count);
  }
  // The line is lost; the next one is tried all the same.
  OXEL_CHECK_FAILED(ret != count);
}

filesystem::NativeHandle FileLogger::GetNativeHandle() {
  std::lock_guard lock(mutex_);
  return file_->GetNativeHandle();
}

void FileLogger::CheckAndFlush() {
  if (!is_initialized_) return;
  InsideFileLogger inside;
  if (inside.nested()) return;
  std::lock_guard lock(mutex_);
  rotatable_file_.CheckRotation();
  if (flush_interval_ == 0) return;
  const int64_t now = core::NowTicks();
  if (now < next_flush_time_) return;
  if (!file_->FlushBuffer()) OXEL_LOG_ERROR("FlushBuffer() failed");
  next_flush_time_ = now + flush_interval_ * core::kTicksPerSecond;
}

}  // namespace oxel::log
