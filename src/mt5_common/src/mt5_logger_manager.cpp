#include "oxel/mt5_common/mt5_logger_manager.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "oxel/core/file_name_provider.h"
#include "oxel/platform/process.h"
#include "oxel/platform/utf.h"

namespace oxel::mt5 {

MT5LoggerManager::MT5LoggerManager(const std::string& log_file_name,
                                   const log::SlackLoggerConfiguration& slack_configuration)
    : queue_(log::CreateLogLineQueue(
          [this](log::QueuedLine& line) {
            Dispatch(log::LogContext{}, line.severity, line.verbose, line.text, line.length, true);
          },
          log::LogLineQueueOptions(), [this] { WriteFileBatch(); })) {
  file_batch_.reserve(kFileBatchLimit);
  verbose_ = false;
  SetSinks(log_file_name, slack_configuration);
}

MT5LoggerManager::~MT5LoggerManager() { Stop(); }

void MT5LoggerManager::Flush() { queue_->Flush(); }

void MT5LoggerManager::Stop() { queue_->Stop(); }

void MT5LoggerManager::SetSinks(const std::string& log_file_name,
                                const log::SlackLoggerConfiguration& slack_configuration) {
  queue_->Flush();
  auto sinks = std::make_shared<SinkSet>();
  sinks->log_file_name = log_file_name;
  const std::shared_ptr<const SinkSet> current = Sinks();
  if (current && current->file_logger && current->log_file_name == log_file_name) {
    sinks->file_logger = current->file_logger;
  } else if (!log_file_name.empty()) {
    log::FileLoggerOptions options;
    options.filename_format = filesystem::FileNameFormatter::EscapeLiteral(log_file_name);
    options.index_path.clear();
    options.initial_index = filesystem::IFileNameProvider::kInvalidIndex;
    options.flush_interval = kFileFlushInterval;
    sinks->file_logger = std::make_shared<log::FileLogger>(options, true);
  }
  if (slack_configuration.IsValid()) {
    sinks->slack_logger = std::make_shared<log::SlackLogger>(slack_configuration.GetVerbosity(),
                                                             slack_configuration.GetMinSeverity(),
                                                             slack_configuration.GetMessageHeader(),
                                                             slack_configuration.GetWebhook());
  }
  if (sinks->file_logger && sinks->file_logger != (current ? current->file_logger : nullptr)) {
    sinks->file_logger->Start();
  }
  queue_->SetCrashFile(sinks->file_logger ? sinks->file_logger->GetNativeHandle() : filesystem::kInvalidHandle);
  std::shared_ptr<const SinkSet> replaced;
  {
    std::lock_guard lock(sinks_mutex_);
    replaced = std::exchange(sinks_, std::move(sinks));
  }
  // The replaced sinks close here, or with the last line still writing through them.
}

std::shared_ptr<const MT5LoggerManager::SinkSet> MT5LoggerManager::Sinks() const {
  std::lock_guard lock(sinks_mutex_);
  return sinks_;
}

bool MT5LoggerManager::AddLogger(std::shared_ptr<log::LoggerBase> /*logger*/) {
  OXEL_LOG_ERROR("not implemented");
  return false;
}

void MT5LoggerManager::SetVerbosity(bool verbose) { verbose_ = verbose; }

uint32_t MT5LoggerManager::JournalCode(log::Severity severity) {
  switch (severity) {
    case log::Severity::kFatal: return mt5api::kJournalCritical;
    case log::Severity::kError: return mt5api::kJournalError;
    case log::Severity::kWarning: return mt5api::kJournalWarning;
    case log::Severity::kInfo: return mt5api::kJournalInfo;
    case log::Severity::kDebug: return mt5api::kJournalInfo;
  }
  return mt5api::kJournalError;
}

void MT5LoggerManager::LogV(const log::LogContext& context, bool verbose, const void* /*reserved*/,
                            log::Severity severity, const char* format, va_list args) {
  if ((verbose && !verbose_) || !format) return;
  if (queue_->Append(severity, verbose, nullptr, format, args)) return;
  char buffer[log::kLineBufferSize];
  const int length = log::FormatLine(buffer, format, args);
  if (length <= 0) return;
  Dispatch(context, severity, verbose, buffer, static_cast<size_t>(length));
}

void MT5LoggerManager::LogDeferred(const log::LogContext& context, bool verbose, log::Severity severity,
                                   const log::DeferredLine& line) {
  if (verbose && !verbose_) return;
  if (queue_->AppendDeferred(severity, verbose, line)) return;
  char buffer[log::kLineBufferSize];
  const size_t length = log::WriteDeferredLine(line, buffer, sizeof(buffer));
  if (length == 0) return;
  Dispatch(context, severity, verbose, buffer, length);
}

void MT5LoggerManager::LogWithPrefixV(const log::LogContext& context, bool verbose, const char* prefix_format,
                                      int32_t process_id, int32_t thread_id, const char* source_file,
                                      int32_t source_line, const char* function, const void* /*reserved*/,
                                      log::Severity severity, const char* format, va_list args) {
  if ((verbose && !verbose_) || !prefix_format || !source_file || !function || !format) return;
  const log::LinePrefix prefix{prefix_format, process_id, thread_id, source_file, source_line, function};
  if (queue_->Append(severity, verbose, &prefix, format, args)) return;
  char buffer[log::kLineBufferSize];
  const int length = log::FormatPrefixedLine(buffer, prefix_format, process_id, thread_id, source_file, source_line,
                                             function, format, args);
  if (length <= 0) return;
  Dispatch(context, severity, verbose, buffer, static_cast<size_t>(length));
}

// `text` holds `length` characters and room for two more (a line feed and the terminator).
void MT5LoggerManager::Dispatch(const log::LogContext& context, log::Severity severity, bool verbose, char* text,
                                size_t length, bool batched) {
  // Every line is converted for the journal, one after another on the log's thread: into a string that
  // keeps its room, unless a line logged from inside the journal's own call is using it.
  thread_local std::u16string kept;
  thread_local bool kept_in_use = false;
  std::u16string own;
  const bool use_kept = !kept_in_use;
  std::u16string& unicode = use_kept ? kept : own;
  platform::Utf8ToUtf16(text, unicode);
  if (unicode.empty()) return;
  kept_in_use = true;
  WriteToJournal(JournalCode(severity), unicode);
  kept_in_use = !use_kept;
  const std::shared_ptr<const SinkSet> sinks = Sinks();
  if (!sinks) return;
  if (sinks->slack_logger) {
    sinks->slack_logger->LogMessage(context, severity, verbose, nullptr, nullptr, nullptr, nullptr, text, length,
                                    true);
  }
  if (sinks->file_logger) {
    text[length] = '\n';
    text[length + 1] = '\0';
    if (!batched) {
      // On the queue's thread (a line a sink logs), after the lines of the run that came before it.
      if (log::IsLogLineQueueThread()) WriteFileBatch();
      sinks->file_logger->LogMessage(context, severity, verbose, nullptr, nullptr, nullptr, nullptr, text, length + 1,
                                     true);
      return;
    }
    std::unique_lock lock(file_batch_mutex_);
    // Each line goes to the file of the sinks it was dispatched with.
    if (!file_batch_.empty() && (file_batch_sinks_ != sinks || file_batch_.size() + length + 1 > kFileBatchLimit)) {
      lock.unlock();
      WriteFileBatch();
      lock.lock();
    }
    if (file_batch_sinks_ != sinks) file_batch_sinks_ = sinks;
    file_batch_.append(text, length + 1);
  }
}

// Written with no lock held: a failing write reports itself through the manager, on this thread. The
// batch's buffer is handed back for the next run, so that a run allocates nothing. The file logger
// takes every line (its verbosity is on): the verbose ones were sorted out when they were logged.
void MT5LoggerManager::WriteFileBatch() {
  std::string writing;
  std::shared_ptr<const SinkSet> sinks;
  {
    std::lock_guard lock(file_batch_mutex_);
    if (file_batch_.empty()) return;
    writing.swap(file_batch_);
    sinks = std::move(file_batch_sinks_);
    file_batch_sinks_.reset();
  }
  if (sinks && sinks->file_logger) {
    sinks->file_logger->LogMessage(log::LogContext{}, log::Severity::kInfo, false, nullptr, nullptr, nullptr, nullptr,
                                   writing.data(), writing.size(), true);
  }
  std::lock_guard lock(file_batch_mutex_);
  if (file_batch_.empty() && file_batch_.capacity() < writing.capacity()) {
    writing.clear();
    file_batch_.swap(writing);
  }
}

MT5GatewayLoggerManager::MT5GatewayLoggerManager(const std::string& log_file_name,
                                                 const log::SlackLoggerConfiguration& slack_configuration,
                                                 mt5api::IMTGatewayAPI* api)
    : MT5LoggerManager(log_file_name, slack_configuration), api_(api) {}

MT5GatewayLoggerManager::~MT5GatewayLoggerManager() { Stop(); }

void MT5GatewayLoggerManager::WriteToJournal(uint32_t code, const std::u16string& text) {
  if (api_) api_->JournalOut(code, text.c_str());
}

std::string MT5GatewayLoggerManager::GetFileLoggerFileName(const std::string& gateway_name) {
  const std::string executable = platform::ExecutablePath();
  if (executable.empty()) {
    OXEL_LOG_ERROR("GetModuleFileName() failed");
    return {};
  }
  const std::filesystem::path executable_path(executable);
  std::filesystem::path file_name = executable_path.filename();
  file_name.replace_extension("log");
  const std::filesystem::path old_log_location = executable_path.parent_path() / file_name;

  // A status query that fails for another reason than a missing file is logged and the old file
  // taken as absent, so the log goes to the gateway's folder instead of ending the process.
  std::error_code error;
  const bool old_exists = std::filesystem::exists(old_log_location, error);
  if (error) {
    OXEL_LOG_ERROR("exists(%s) failed: %s", old_log_location.c_str(), error.message().c_str());
  } else if (old_exists) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "std::filesystem::exists(old_log_location)");
    return old_log_location.string();
  }
  return (executable_path.parent_path() / gateway_name / file_name).string();
}

}  // namespace oxel::mt5
