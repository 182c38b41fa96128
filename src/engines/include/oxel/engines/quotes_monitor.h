#pragma once

// The stale-quote watchdog. It is told of every market-data record the engines send and, on the
// gateway's timer, finds symbols whose quotes stopped while their trading session is open, and a feed
// that stopped as a whole; it reports them in the log and, when configured, to a Slack channel of its
// own. A symbol may stay silent for its stale-symbol timeout, stretched for slowly quoting symbols by
// a smoothed average of their quote intervals times a multiplier.
//
// Times given in are 100-nanosecond ticks of the system clock; times in seconds are those ticks
// divided by 10^7 (Unix seconds).
//
// Thread safety: OnQuote runs on the network threads, several at once; it takes the monitor's lock
// shared (a counter of the caller's own) and the symbol's small lock, so records of different symbols
// never wait for each other and the periodic check, which also holds the lock shared, never blocks
// them. OnTimer runs on the timer thread; parameter operations on any thread, exclusively.

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oxel/core/read_mostly_shared_mutex.h"
#include "oxel/core/spin_lock.h"
#include "oxel/ecn_model/parameter_value.h"

namespace oxel::log {
class SlackLogger;
}  // namespace oxel::log

namespace oxel::metatrader {

class IStaleSymbolTimeoutCollection;

class IQuotesMonitor {
 public:
  virtual ~IQuotesMonitor() = default;

  // A quote of `symbol_name` arrived at `time`. Names not monitored are ignored.
  virtual void OnQuote(std::string_view symbol_name, int64_t time) = 0;
  // The periodic check; runs at most every 30 s whatever the caller's period.
  virtual void OnTimer(int64_t time) = 0;
  // The monitor's own settings; other names are ignored, refused values logged and dropped.
  virtual void AddOrUpdateParameter(const std::string& name, const ecn::ParameterValue& value) = 0;
  virtual void RemoveParameter(const std::string& name) = 0;
  virtual void AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& name,
                                          const ecn::ParameterValue& value) = 0;
  virtual void RemoveSymbolParameter(const std::string& symbol_name, const std::string& name) = 0;
  // The platform's answers: the symbol's trading session at `server_time` (seconds), whether that is a
  // working hour, and the server's time in seconds.
  virtual bool IsSessionOpen(const std::string& symbol_name, int64_t server_time) const = 0;
  virtual bool IsWorkingHour(int64_t server_time) const = 0;
  virtual int64_t MtServerTime() const = 0;
};

class QuotesMonitor : public IQuotesMonitor {
 public:
  static constexpr int64_t kTicksPerSecond = 10'000'000;
  static constexpr int64_t kCheckPeriodTicks = 30 * kTicksPerSecond;
  static constexpr int64_t kSessionCacheSeconds = 60;
  static constexpr double kDefaultQuoteIntervalMultiplier = 1.2;
  // Names listed in a report before the rest is counted.
  static constexpr size_t kMaxNamesPerReport = 10;

  // `symbol_names` are the monitored names (an empty or repeated name is logged and skipped),
  // `time` the current time, `slack_token_pass_phrase` the secret that decrypts "QuotesMonitoring".
  QuotesMonitor(const std::vector<std::string>& symbol_names, int64_t time,
                std::shared_ptr<IStaleSymbolTimeoutCollection> stale_symbol_timeout_collection,
                std::string slack_token_pass_phrase);
  ~QuotesMonitor() override;
  QuotesMonitor(const QuotesMonitor&) = delete;
  QuotesMonitor& operator=(const QuotesMonitor&) = delete;

  void OnQuote(std::string_view symbol_name, int64_t time) override;
  void OnTimer(int64_t time) override;
  void AddOrUpdateParameter(const std::string& name, const ecn::ParameterValue& value) override;
  void RemoveParameter(const std::string& name) override;
  void AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& name,
                                  const ecn::ParameterValue& value) override;
  void RemoveSymbolParameter(const std::string& symbol_name, const std::string& name) override;

  // The text of one report of stale symbols; `minutes` -1 for symbols that never quoted.
  static std::string FormatStaleSymbols(const std::vector<std::string>& names, int64_t minutes);
  // The next alert time of a symbol (seconds; 0 when none is due); for tests and diagnostics.
  std::optional<int64_t> GetNextAlertTime(const std::string& symbol_name) const;

 private:
  struct SymbolContext {
    // Guards the quote history; the settings below it change only under the monitor's exclusive lock.
    mutable threading::SpinLock lock;
    std::atomic<int64_t> next_alert_time{0};
    std::optional<uint64_t> ema_period;
    std::optional<double> interval_multiplier;
    std::string symbol_name;
    int64_t smoothed_interval = 0;
    int64_t previous_quote = 0;
    std::optional<int64_t> last_quote;
    double factor = 1;
    double complement = 0;

    // The quote steps; `timeout` is the symbol's stale timeout at `seconds`.
    void OnQuote(int64_t seconds, int64_t timeout, uint64_t global_ema_period, double global_multiplier);
    void ResetSmoothing(uint64_t global_ema_period);
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Contexts = std::unordered_map<std::string, SymbolContext, TextHash, std::equal_to<>>;

  void Report(const std::string& text, bool feed_alert, int64_t feed_seconds);
  // Re-arms from the last timer step's time; under the exclusive lock.
  void RearmAll();
  void Rearm(SymbolContext& context, int64_t seconds);
  int64_t LastTimerSeconds() const { return last_timer_time_.load(std::memory_order_relaxed) / kTicksPerSecond; }

  mutable threading::ReadMostlySharedMutex mutex_;
  std::pmr::synchronized_pool_resource pool_;
  std::unique_ptr<log::SlackLogger> slack_logger_;
  std::shared_ptr<IStaleSymbolTimeoutCollection> stale_symbol_timeout_collection_;
  const std::string slack_token_pass_phrase_;
  // Used by the periodic check only, which runs one at a time.
  std::mutex check_mutex_;
  std::unordered_map<std::string, std::pair<int64_t, bool>> session_cache_;
  uint64_t ema_period_ = 0;
  double quote_interval_multiplier_ = kDefaultQuoteIntervalMultiplier;
  int64_t stale_feed_timeout_ = 0;
  Contexts contexts_;
  std::atomic<int64_t> next_check_time_;
  std::atomic<int64_t> last_timer_time_;
  std::atomic<int64_t> last_quote_;
};

}  // namespace oxel::metatrader
