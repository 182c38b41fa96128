#include "oxel/core/slack_logger.h"

#include <curl/curl.h>

#include <cinttypes>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "oxel/core/thread.h"
#include "oxel/platform/utf.h"

namespace oxel::log {
namespace {

// How long the sender sleeps on an empty queue before it looks at its token again.
constexpr std::chrono::milliseconds kIdleWait{100};

// libcurl's global set-up is not safe to run while other threads use libcurl, and its clean-up would
// pull the ground from under them: it runs once per process and is never undone.
bool InitialiseCurl() {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
  return initialised;
}

size_t DiscardResponse(char*, size_t size, size_t count, void*) { return size * count; }

// Non-zero aborts the transfer: a post under way must not hold up a logger that is being stopped.
int AbortWhenCancelled(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const threading::CancellationToken*>(token)->load() != 0 ? 1 : 0;
}

// `text` as the contents of a JSON string: quotes, backslashes and control characters escaped, and
// bytes that are no UTF-8 replaced by U+FFFD, so that the body is valid JSON whatever the line holds.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string utf8 = platform::Utf16ToUtf8(platform::Utf8ToUtf16(text));
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace

struct SlackLogger::State {
  State(std::string header, std::string hook, const SlackLoggerLimits& limits)
      : message_header(std::move(header)), webhook(std::move(hook)), limits(limits) {}

  void SenderLoop(const threading::CancellationToken& token);
  void Post(const std::string& text, const threading::CancellationToken& token) const;

  const std::string message_header;
  const std::string webhook;
  const SlackLoggerLimits limits;

  std::mutex mutex;
  std::condition_variable queue_changed;
  std::deque<std::string> queue;
  uint64_t dropped_lines = 0;  // pushed out of a full queue since the sender last reported
  bool cancelled = false;      // the logger is being stopped; set under the mutex, so no wake-up is lost
};

SlackLogger::SlackLogger(bool verbosity, Severity min_severity, std::string message_header, std::string webhook,
                         const SlackLoggerLimits& limits)
    : verbosity_(verbosity),
      min_severity_(static_cast<int32_t>(min_severity)),
      state_(std::make_shared<State>(std::move(message_header), std::move(webhook), limits)) {
  if (state_->message_header.empty() || state_->webhook.empty()) return;
  if (!InitialiseCurl()) {
    OXEL_LOG_ERROR("curl_global_init() failed");
    return;
  }
  try {
    sender_thread_ = std::make_unique<threading::Thread>(
        [state = state_](void*, const threading::CancellationToken* token) { state->SenderLoop(*token); }, nullptr);
  } catch (const std::system_error& error) {
    OXEL_LOG_ERROR("Failed to create the sender thread: %s", error.what());
    return;
  }
  sender_thread_->Start();
}

SlackLogger::~SlackLogger() {
  if (!sender_thread_) return;
  sender_thread_->Cancel();
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->queue.clear();
  }
  state_->queue_changed.notify_all();
  // The sender itself may hold the last owner of this logger; it cannot wait for itself and lets go
  // of its thread instead (the Thread object does so on its own thread), running on shared state.
  if (!sender_thread_->IsCurrentThread()) sender_thread_->Join();
  sender_thread_.reset();
}

void SlackLogger::LogMessage(const LogContext&, Severity severity, bool verbose, const void*, const void*,
                             const void*, const void*, const char* text, size_t, bool) {
  if (!text) return;
  if (verbose && !verbosity_) return;
  if (static_cast<int32_t>(severity) > min_severity_) return;
  // Without a sender nothing would ever take the line.
  if (!sender_thread_) return;

  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.cancelled) return;
    const size_t capacity = state.limits.max_queued_lines > 0 ? state.limits.max_queued_lines : 1;
    while (state.queue.size() >= capacity) {
      state.queue.pop_front();
      ++state.dropped_lines;
    }
    state.queue.emplace_back(text);
  }
  state.queue_changed.notify_one();
}

void SlackLogger::State::SenderLoop(const threading::CancellationToken& token) {
  std::deque<std::string> batch;
  while (token.load() == 0) {
    uint64_t dropped = 0;
    {
      std::unique_lock lock(mutex);
      const auto deadline = std::chrono::steady_clock::now() + kIdleWait;
      queue_changed.wait_until(lock, deadline, [&] { return !queue.empty() || cancelled; });
      if (cancelled) break;
      batch.swap(queue);
      dropped = std::exchange(dropped_lines, 0);
    }
    // Reported from here, never from LogMessage: the line goes through the logger manager, which may
    // hand it back to this very logger.
    if (dropped > 0) {
      OXEL_LOG_WARNING("Slack logger dropped %" PRIu64 " lines: the queue of unsent lines was full", dropped);
    }
    for (const std::string& text : batch) {
      if (token.load() != 0) break;
      Post(text, token);
    }
    batch.clear();
  }
}

void SlackLogger::State::Post(const std::string& text, const threading::CancellationToken& token) const {
  if (text.empty()) return;
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = curl_slist_append(nullptr, "Content-type: application/json");
  if (!headers) {
    curl_easy_cleanup(curl);
    return;
  }
  const std::string body = BuildBody(message_header, text);

  curl_easy_setopt(curl, CURLOPT_URL, webhook.c_str());
  // The address comes from the configuration: it may name a web server, nothing else.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardResponse);
  // Signals cannot time out name resolution on a thread of a multithreaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<threading::CancellationToken*>(&token));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  // The outcome is of no use: a line that could not be posted is lost, and reporting it here would
  // only queue another line for the same failing webhook.
  curl_easy_perform(curl);

  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
}

std::string SlackLogger::BuildBody(std::string_view message_header, std::string_view text) {
  std::string body;
  body.reserve(message_header.size() + text.size() + 64);
  body.append("{ \"pretext\": \"");
  AppendJsonString(body, message_header);
  body.append("\", \"text\":\"");
  AppendJsonString(body, text);
  body.append("\", \"color\": \"#142954\"}");
  return body;
}

}  // namespace oxel::log
