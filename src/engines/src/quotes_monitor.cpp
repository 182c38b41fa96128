/*
 * Raises an alert when a symbol, or the feed as a whole, has been silent for longer than its
 * timeout. A quote for a known symbol pushes that symbol's alert time ahead; the timer compares
 * those times with the clock, groups late symbols by length of silence and reports them to Slack
 * or the local log. Quotes and checks share mutex_, while parameter changes take it exclusively.
 * Smoothing state has a lock per context, and alert times are atomics. Locks are taken in the
 * order check_mutex_, mutex_, context lock, and changes must keep to it.
 */
#include "oxel/engines/quotes_monitor.h"

#include <algorithm>
#include <limits>
#include <map>
#include <shared_mutex>

#include "oxel/core/logger.h"
#include "oxel/core/slack_logger.h"
#include "oxel/ecn_model/compare.h"
#include "oxel/engines/stale_symbol_timeout_collection.h"

namespace oxel::metatrader {
namespace {

// Parameter names, matched exactly; a name that matches none is ignored. The feed timeout and the
// Slack setting exist only globally, the other four also per symbol.
constexpr const char* kStaleSymbolTimeout = "StaleSymbolTimeout";
constexpr const char* kStaleSymbolTimeoutMultiplier = "StaleSymbolTimeoutMultiplier";
constexpr const char* kStaleFeedTimeout = "StaleFeedTimeout";
constexpr const char* kQuotesMonitorEmaPeriod = "QuotesMonitorEMAPeriod";
constexpr const char* kQuoteIntervalMultiplier = "QuoteIntervalMultiplier";
constexpr const char* kQuotesMonitoring = "QuotesMonitoring";

// The memory of the maps and of each check's alert lists: blocks of up to 128 bytes pooled, chunks of
// at most 1024 blocks.
std::pmr::pool_options PoolOptions() {
  std::pmr::pool_options options;
  options.max_blocks_per_chunk = 1024;
  options.largest_required_pool_block = 128;
  return options;
}

// `seconds` + `timeout`, kept from wrapping around for absurd timeouts.
int64_t AlertTime(int64_t seconds, int64_t timeout) {
  // Zero stands for "no alert armed": OnTimer skips alert times of 0 or less.
  if (timeout < 1) return 0;
  int64_t sum = 0;
  return __builtin_add_overflow(seconds, timeout, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// Zero passes because it switches a timeout or the smoothing off. The type is tested first, so
// AsInteger runs only on an integer.
bool IsValidInteger(const ecn::ParameterValue& value) {
  return !OXEL_CHECK_FAILED(!value.IsInteger() || value.AsInteger() < 0);
}
bool IsValidText(const ecn::ParameterValue& value) {
  return !OXEL_CHECK_FAILED(!value.IsString() || value.AsString().empty());
}
// The multiplier stretches the average gap between quotes; at 1 or less the stretched timeout
// would not exceed that average.
bool IsValidMultiplier(const ecn::ParameterValue& value) {
  using ecn::LessOrEqual;
  return !OXEL_CHECK_FAILED(!value.IsDouble() || LessOrEqual(value.AsDouble(), 1.0));
}

}  // namespace

// Moves the alert time to `seconds` plus the timeout. With smoothing on, the timeout becomes the
// larger of the configured one and the smoothed gap times the multiplier, so smoothing can only
// lengthen it. With timeout 60, factor 0.5 and multiplier 2, quotes at 1000 and 1100 give a
// smoothed gap of 100 * 0.5 + 60 * 0.5 = 80, a timeout of 160 and an alert time of 1260.
void QuotesMonitor::SymbolContext::OnQuote(int64_t seconds, int64_t timeout, uint64_t global_ema_period,
                                           double global_multiplier) {
  std::lock_guard guard(lock);
  last_quote = seconds;
  // The symbol's own period wins even when it is 0, which turns smoothing off for that symbol
  // alone.
  const uint64_t period = ema_period.value_or(global_ema_period);
  if (period != 0 && timeout > 0) {
    const int64_t previous = previous_quote;
    previous_quote = seconds;
    // The first quote after a reset has no gap to measure, so the average is seeded with the
    // timeout.
    if (previous == 0) {
      smoothed_interval = timeout;
      next_alert_time.store(AlertTime(seconds, timeout), std::memory_order_relaxed);
      return;
    }
    smoothed_interval = static_cast<int64_t>(static_cast<double>(seconds - previous) * factor +
                                             static_cast<double>(smoothed_interval) * complement);
    const double multiplier = interval_multiplier.value_or(global_multiplier);
    timeout = std::max(timeout, static_cast<int64_t>(static_cast<double>(smoothed_interval) * multiplier));
  }
  next_alert_time.store(AlertTime(seconds, timeout), std::memory_order_relaxed);
}

// Restarts the average after a period change, since old weights and gaps no longer fit;
// previous_quote = 0 makes the next quote seed it again. With a global period above 1, an
// effective period of 3 gives factor 2 / 4 = 0.5 and complement 0.5.
void QuotesMonitor::SymbolContext::ResetSmoothing(uint64_t global_ema_period) {
  std::lock_guard guard(lock);
  smoothed_interval = 0;
  previous_quote = 0;
  if (global_ema_period > 1) {
    const uint64_t period = ema_period.value_or(global_ema_period);
    factor = 2.0 / (static_cast<double>(period) + 1.0);
    complement = 1.0 - factor;
  } else {
    // With these weights the smoothed interval is just the latest gap.
    factor = 1;
    complement = 0;
  }
}

// The first check is due one period after `time`, and feed silence is counted from `time` until a
// first quote arrives.
QuotesMonitor::QuotesMonitor(const std::vector<std::string>& symbol_names, int64_t time,
                             std::shared_ptr<IStaleSymbolTimeoutCollection> stale_symbol_timeout_collection,
                             std::string slack_token_pass_phrase)
    : pool_(PoolOptions()),
      stale_symbol_timeout_collection_(std::move(stale_symbol_timeout_collection)),
      slack_token_pass_phrase_(std::move(slack_token_pass_phrase)),
      next_check_time_(time + kCheckPeriodTicks),
      last_timer_time_(time),
      last_quote_(time / kTicksPerSecond) {
  for (const std::string& symbol_name : symbol_names) {
    if (OXEL_CHECK_FAILED(symbol_name.empty())) continue;
    const auto insert_result = contexts_.try_emplace(symbol_name);
    // A repeated name keeps the context it already has.
    if (OXEL_CHECK_FAILED(!insert_result.second)) continue;
    insert_result.first->second.symbol_name = symbol_name;
  }
}

QuotesMonitor::~QuotesMonitor() = default;

// The lookup runs before the lock because contexts_ gets its entries in the constructor and the
// methods here change only what they hold. Unknown symbols return before last_quote_ is stored, so
// they do not count as feed activity.
void QuotesMonitor::OnQuote(std::string_view symbol_name, int64_t time) {
  const auto iter = contexts_.find(symbol_name);
  if (iter == contexts_.end()) return;
  const int64_t seconds = time / kTicksPerSecond;
  // Shared, so quotes for different symbols run in parallel, yet no parameter can change between
  // reading the timeout and using it.
  std::shared_lock lock(mutex_);
  last_quote_.store(seconds, std::memory_order_relaxed);
  const int64_t timeout =
      stale_symbol_timeout_collection_ ? stale_symbol_timeout_collection_->GetStaleSymbolTimeout(iter->first, seconds)
                                       : 0;
  iter->second.OnQuote(seconds, timeout, ema_period_, quote_interval_multiplier_);
}

// Restarts the countdown at `seconds` with the configured timeout, leaving the smoothed gap out
// until the next quote. Callers must have checked that the collection is not null and must hold
// mutex_.
void QuotesMonitor::Rearm(SymbolContext& context, int64_t seconds) {
  const int64_t timeout = stale_symbol_timeout_collection_->GetStaleSymbolTimeout(context.symbol_name, seconds);
  context.next_alert_time.store(AlertTime(seconds, timeout), std::memory_order_relaxed);
}

void QuotesMonitor::RearmAll() {
  // Counted from the last timer time rather than from each last quote, so a shortened timeout does
  // not make symbols late at once.
  const int64_t seconds = LastTimerSeconds();
  for (auto& [name, context] : contexts_) Rearm(context, seconds);
}

void QuotesMonitor::OnTimer(int64_t time) {
  if (OXEL_CHECK_FAILED(!stale_symbol_timeout_collection_)) return;
  // Lets one check run at a time; session_cache_ relies on this, as the shared lock below would
  // not protect it.
  std::lock_guard check(check_mutex_);
  last_timer_time_.store(time, std::memory_order_relaxed);
  if (time < next_check_time_.load(std::memory_order_relaxed)) return;
  next_check_time_.store(time + kCheckPeriodTicks, std::memory_order_relaxed);

  const int64_t server_time = MtServerTime();
  const int64_t seconds = time / kTicksPerSecond;
  std::shared_lock lock(mutex_);
  if (!IsWorkingHour(server_time) || contexts_.empty()) return;

  // Stale symbols by whole minutes of silence (-1: never quoted), in ascending order.
  std::pmr::map<int64_t, std::vector<std::string>> groups(&pool_);
  bool session_open = false;
  for (auto& [name, context] : contexts_) {
    auto& cached = session_cache_[name];
    bool open = cached.second;
    // Session state is asked for again only after kSessionCacheSeconds; a stored time of 0 means
    // it was never asked.
    if (cached.first == 0 || seconds - cached.first >= kSessionCacheSeconds) {
      open = IsSessionOpen(name, server_time);
      cached = {seconds, open};
    }
    const int64_t timeout = stale_symbol_timeout_collection_->GetStaleSymbolTimeout(name, seconds);
    // A closed session counts as a quote at each check, so a symbol gets its full timeout after
    // opening instead of being reported for the closed hours.
    if (!open) {
      context.OnQuote(seconds, timeout, ema_period_, quote_interval_multiplier_);
      continue;
    }
    session_open = true;
    const int64_t next_alert_time = context.next_alert_time.load(std::memory_order_relaxed);
    // The current timeout is tested too: a multiplier of 0 for this part of the week mutes a
    // symbol whose alert time was armed earlier.
    if (timeout == 0 || next_alert_time <= 0 || next_alert_time >= seconds) continue;
    std::optional<int64_t> last_quote;
    {
      std::lock_guard guard(context.lock);
      last_quote = context.last_quote;
    }
    // Whole minutes, rounded down: 59 seconds fall in group 0 and 119 in group 1.
    groups[last_quote ? (seconds - *last_quote) / 60 : -1].push_back(name);
    // Without this the symbol would be reported again at the next check instead of after another
    // full timeout.
    Rearm(context, seconds);
  }

  const int64_t silence = seconds - last_quote_.load(std::memory_order_relaxed);
  // One feed report replaces the symbol lists. Nothing is rearmed for the feed, so it repeats at
  // each check while the silence lasts.
  if (session_open && stale_feed_timeout_ > 0 && silence > stale_feed_timeout_) {
    Report("No quotes for " + std::to_string(silence) + " seconds", true, silence);
    return;
  }
  for (auto& [minutes, names] : groups) {
    // Sorted so that the text does not depend on the order of contexts_.
    std::sort(names.begin(), names.end());
    Report(FormatStaleSymbols(names, minutes), false, 0);
  }
}

// Two names and 5 minutes give "No quotes: A, B for 5 mins"; names beyond kMaxNamesPerReport are
// only counted.
std::string QuotesMonitor::FormatStaleSymbols(const std::vector<std::string>& names, int64_t minutes) {
  std::string text = "No quotes: ";
  for (size_t i = 0; i < names.size() && i < kMaxNamesPerReport; ++i) {
    if (i != 0) text += ", ";
    text += names[i];
  }
  if (names.size() > kMaxNamesPerReport) {
    text += " and " + std::to_string(names.size() - kMaxNamesPerReport) + " more symbols";
  }
  if (minutes < 0) {
    text += " for ever";
  } else if (minutes == 0) {
    text += " for less than 1 min";
  } else {
    text += " for " + std::to_string(minutes) + (minutes == 1 ? " min" : " mins");
  }
  return text;
}

// Reads slack_logger_, so the caller must hold mutex_ at least shared. When Slack takes the
// warning, the local log gets the text only as information.
void QuotesMonitor::Report(const std::string& text, bool feed_alert, int64_t feed_seconds) {
  if (slack_logger_) {
    log::Log(log::Severity::kInfo, "%s", text.c_str());
    slack_logger_->LogMessage(log::LogContext{}, log::Severity::kWarning, false, nullptr, nullptr, nullptr, nullptr,
                              text.c_str(), text.size(), true);
    return;
  }
  if (feed_alert) {
    log::Log(log::Severity::kWarning, "No quotes for %lld seconds", static_cast<long long>(feed_seconds));
  } else {
    log::Log(log::Severity::kWarning, "%s", text.c_str());
  }
}

void QuotesMonitor::AddOrUpdateParameter(const std::string& name, const ecn::ParameterValue& value) {
  if (name == kQuotesMonitoring) {
    if (OXEL_CHECK_FAILED(!value.IsString())) return;
    // Decrypted before the lock: the timer's check must not wait for it.
    const log::SlackLoggerConfiguration slack_logger_configuration =
        log::SlackLoggerConfiguration::CreateFromEncryptedToken(value.AsString(), slack_token_pass_phrase_);
    // A rejected configuration leaves the current logger in place.
    if (OXEL_CHECK_FAILED(!slack_logger_configuration.IsValid())) return;
    auto slack_logger = std::make_unique<log::SlackLogger>(
        slack_logger_configuration.GetVerbosity(), slack_logger_configuration.GetMinSeverity(),
        slack_logger_configuration.GetMessageHeader(), slack_logger_configuration.GetWebhook());
    {
      std::lock_guard lock(mutex_);
      slack_logger_.swap(slack_logger);
    }
    return;  // the previous logger stops here, outside the lock
  }
  // Exclusive from here on: the collection and the plain members below are read by quotes and
  // checks under the shared lock.
  std::lock_guard lock(mutex_);
  if (name == kStaleSymbolTimeout) {
    if (!IsValidInteger(value) || !stale_symbol_timeout_collection_) return;
    stale_symbol_timeout_collection_->SetDefaultSymbolTimeout(value.AsInteger());
    RearmAll();
  } else if (name == kStaleSymbolTimeoutMultiplier) {
    if (!IsValidText(value) || !stale_symbol_timeout_collection_) return;
    stale_symbol_timeout_collection_->SetTimeoutMultipliers(value);
    // Runs even if the text was rejected, in which case the old multipliers still apply.
    RearmAll();
  } else if (name == kStaleFeedTimeout) {
    if (!IsValidInteger(value)) return;
    stale_feed_timeout_ = value.AsInteger();
  } else if (name == kQuotesMonitorEmaPeriod) {
    if (!IsValidInteger(value)) return;
    ema_period_ = static_cast<uint64_t>(value.AsInteger());
    for (auto& [symbol_name, context] : contexts_) context.ResetSmoothing(ema_period_);
  } else if (name == kQuoteIntervalMultiplier) {
    if (!IsValidMultiplier(value)) return;
    quote_interval_multiplier_ = value.AsDouble();
  }
}

void QuotesMonitor::RemoveParameter(const std::string& name) {
  // Declared outside the locked scope so that the logger is destroyed after mutex_ is released.
  std::unique_ptr<log::SlackLogger> dropped;
  {
    std::lock_guard lock(mutex_);
    if (name == kStaleSymbolTimeout) {
      if (!stale_symbol_timeout_collection_) return;
      stale_symbol_timeout_collection_->SetDefaultSymbolTimeout(0);
      RearmAll();
    } else if (name == kStaleSymbolTimeoutMultiplier) {
      if (!stale_symbol_timeout_collection_) return;
      stale_symbol_timeout_collection_->ClearTimeoutMultipliers();
      RearmAll();
    } else if (name == kStaleFeedTimeout) {
      stale_feed_timeout_ = 0;
    } else if (name == kQuotesMonitorEmaPeriod) {
      ema_period_ = 0;
      for (auto& [symbol_name, context] : contexts_) context.ResetSmoothing(ema_period_);
    } else if (name == kQuoteIntervalMultiplier) {
      quote_interval_multiplier_ = kDefaultQuoteIntervalMultiplier;
    } else if (name == kQuotesMonitoring) {
      dropped = std::move(slack_logger_);
    }
  }
}

void QuotesMonitor::AddOrUpdateSymbolParameter(const std::string& symbol_name, const std::string& name,
                                               const ecn::ParameterValue& value) {
  const auto iter = contexts_.find(symbol_name);
  if (iter == contexts_.end()) return;
  SymbolContext& context = iter->second;
  std::lock_guard lock(mutex_);
  if (name == kStaleSymbolTimeout) {
    if (!IsValidInteger(value) || !stale_symbol_timeout_collection_) return;
    stale_symbol_timeout_collection_->SetSymbolTimeout(symbol_name, value.AsInteger());
    Rearm(context, LastTimerSeconds());
  } else if (name == kStaleSymbolTimeoutMultiplier) {
    if (!IsValidText(value) || !stale_symbol_timeout_collection_) return;
    stale_symbol_timeout_collection_->SetTimeoutMultipliers(symbol_name, value);
    Rearm(context, LastTimerSeconds());
  } else if (name == kQuotesMonitorEmaPeriod) {
    if (!IsValidInteger(value)) return;
    {
      // Released before ResetSmoothing, which takes the same lock; the exclusive mutex_ keeps
      // quotes out in between.
      std::lock_guard guard(context.lock);
      context.ema_period = static_cast<uint64_t>(value.AsInteger());
    }
    context.ResetSmoothing(ema_period_);
  } else if (name == kQuoteIntervalMultiplier) {
    if (!IsValidMultiplier(value)) return;
    std::lock_guard guard(context.lock);
    context.interval_multiplier = value.AsDouble();
  }
}

void QuotesMonitor::RemoveSymbolParameter(const std::string& symbol_name, const std::string& name) {
  const auto iter = contexts_.find(symbol_name);
  if (iter == contexts_.end()) return;
  SymbolContext& context = iter->second;
  std::lock_guard lock(mutex_);
  if (name == kStaleSymbolTimeout) {
    if (!stale_symbol_timeout_collection_) return;
    stale_symbol_timeout_collection_->SetSymbolTimeout(symbol_name, 0);
    Rearm(context, LastTimerSeconds());
  } else if (name == kStaleSymbolTimeoutMultiplier) {
    if (!stale_symbol_timeout_collection_) return;
    stale_symbol_timeout_collection_->ClearTimeoutMultipliers(symbol_name);
    Rearm(context, LastTimerSeconds());
  } else if (name == kQuotesMonitorEmaPeriod) {
    {
      std::lock_guard guard(context.lock);
      context.ema_period.reset();
    }
    context.ResetSmoothing(ema_period_);
  } else if (name == kQuoteIntervalMultiplier) {
    std::lock_guard guard(context.lock);
    context.interval_multiplier.reset();
  }
}

// Empty for an unknown symbol; 0 means that no alert is armed.
std::optional<int64_t> QuotesMonitor::GetNextAlertTime(const std::string& symbol_name) const {
  const auto iter = contexts_.find(symbol_name);
  if (iter == contexts_.end()) return std::nullopt;
  return iter->second.next_alert_time.load(std::memory_order_relaxed);
}

}  // namespace oxel::metatrader
