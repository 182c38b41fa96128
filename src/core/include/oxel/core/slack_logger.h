#pragma once

// The Slack sink: log lines posted to a Slack incoming webhook, one HTTPS POST per line, from a sender
// thread of the logger's own; and the settings it is built from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "oxel/core/logger.h"
#include "oxel/core/non_copyable.h"

namespace oxel::threading {
class Thread;
}

namespace oxel::log {

// The settings of a Slack sink, read from a JSON object:
//   "MessageHeader" (string, not empty, required): the "pretext" of every message;
//   "Webhook" (string, not empty, required): the address messages are posted to; a secret;
//   "Verbosity" (unsigned, default 1): non-zero also posts verbose lines;
//   "MinSeverity" (unsigned, one of 0, 1, 2, 3, 5, default 2): the least severe severity posted.
// Only a configuration whose every step succeeded is valid; failures are logged (never with the
// webhook in them). Immutable once built; a value type.
class SlackLoggerConfiguration {
 public:
  // The invalid default: empty texts, verbosity on, minimum severity kWarning.
  SlackLoggerConfiguration() = default;
  explicit SlackLoggerConfiguration(std::string json);

  // A configuration from an encrypted token: 16 salt characters, then base64 of the 16-byte IV and the
  // AES-128-CFB cipher text of the JSON text, under the key MD5(`password` + salt). Invalid (logged)
  // on any failure, a wrong pass phrase included.
  static SlackLoggerConfiguration CreateFromEncryptedToken(std::string_view encrypted_token, std::string_view password);

  bool IsValid() const { return valid_; }
  const std::string& GetMessageHeader() const { return message_header_; }
  const std::string& GetWebhook() const { return webhook_; }
  bool GetVerbosity() const { return verbosity_; }
  Severity GetMinSeverity() const { return min_severity_; }

 private:
  std::string message_header_;
  std::string webhook_;
  bool verbosity_ = true;
  Severity min_severity_ = Severity::kWarning;
  std::string json_;
  bool valid_ = false;
};

// How long a post may take and how many lines may wait for the sender.
struct SlackLoggerLimits {
  static constexpr size_t kMaxQueuedLines = 1000;
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kTotalTimeout{10000};

  // When this many lines wait, a new line pushes the oldest out; the count of lines lost so is reported
  // as a warning line by the sender.
  size_t max_queued_lines = kMaxQueuedLines;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // The whole post, connecting included.
  std::chrono::milliseconds total_timeout = kTotalTimeout;
};

// A sink that queues lines on the logging threads and posts them, in order and one at a time, from a
// sender thread of its own. Each line is posted as the JSON object
//   { "pretext": "<header>", "text":"<line>", "color": "#142954"}
// with both texts escaped as JSON requires. Failed posts are lost silently.
//
// A logger built with an empty header or webhook has no sender and drops every line.
// Thread safety: LogMessage may be called from any thread at any time. The destructor stops the sender
// without waiting for the network (a post under way is abandoned) and drops the lines still queued; it
// may run on any thread, the sender's own included.
class SlackLogger final : public LoggerBase, private core::NonCopyable {
 public:
  SlackLogger(bool verbosity, Severity min_severity, std::string message_header, std::string webhook,
              const SlackLoggerLimits& limits = SlackLoggerLimits());
  ~SlackLogger() override;

  // Queues `text` (zero-terminated) unless it is null, verbose while the logger's verbosity is off, or
  // less severe than the minimum severity. Logs nothing.
  void LogMessage(const LogContext& context, Severity severity, bool verbose, const void* reserved1,
                  const void* reserved2, const void* reserved3, const void* reserved4, const char* text,
                  size_t length, bool formatted) override;
  void CheckAndFlush() override {}

  // The body posted for one line.
  static std::string BuildBody(std::string_view message_header, std::string_view text);

 private:
  // Shared by the logger and its sender thread, so that a sender that ends up destroying the logger
  // (by releasing the last owner of the logger manager that holds it) still has what it runs on.
  struct State;

  const bool verbosity_;
  const int32_t min_severity_;
  std::shared_ptr<State> state_;
  std::unique_ptr<threading::Thread> sender_thread_;
};

}  // namespace oxel::log
