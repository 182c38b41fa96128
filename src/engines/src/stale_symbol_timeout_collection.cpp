/*
 * Works out how long a symbol may stay silent at a given moment: a base timeout times a multiplier
 * that depends on the time of week. Multipliers are parsed from text such as "Mon
 * 09:00-17:00=3,Tue 00:00-24:00=2" into ordered, non-overlapping intervals, and a lookup turns the
 * time into an offset from the start of the week to find its interval. Symbol settings take
 * precedence over the defaults. Nothing here locks, so callers must keep changes apart from
 * lookups, as QuotesMonitor does with mutex_.
 */
#include "oxel/engines/stale_symbol_timeout_collection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"

namespace oxel::metatrader {
namespace {

// Exactly the length of "Mon 00:00-24:00". The sscanf width below repeats this number and must
// change with it, or the day buffer no longer fits.
constexpr size_t kMaxIntervalLength = 15;

// A timeout so long that it never runs out, rather than one that wrapped around.
int64_t Scaled(int64_t timeout, int64_t multiplier) {
  int64_t product = 0;
  return __builtin_mul_overflow(timeout, multiplier, &product) ? std::numeric_limits<int64_t>::max() : product;
}

// Day names are case-sensitive, and Monday is offset 0, so "Tue" gives 86400. This fits
// GetSecondsSinceWeekStart only while kWeekStart falls on a Monday midnight.
bool ParseWeekdayOffset(const std::string& value, int32_t& offset) {
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  for (int32_t day = 0; day < 7; ++day) {
    if (value == kDays[day]) {
      offset = day * 86400;
      return true;
    }
  }
  OXEL_LOG_ERROR("invalid value: %s", value.c_str());
  return false;
}

// Turns "Tue 09:30-17:00" into begin 86400 + 34200 = 120600 and end 86400 + 61200 = 147600, where
// the end is exclusive. `interval` is written only on success.
bool ParseOffset(const std::string& value, StaleSymbolTimeoutCollection::MultiplierCollection::Interval& interval) {
  if (OXEL_CHECK_FAILED(value.size() > 15)) return false;
  char day[kMaxIntervalLength + 1] = {};
  int start_hour = 0;
  int start_minute = 0;
  int end_hour = 0;
  int end_minute = 0;
  if (std::sscanf(value.c_str(), "%15s %d:%d-%d:%d", day, &start_hour, &start_minute, &end_hour, &end_minute) != 5) {
    OXEL_LOG_ERROR("Sscanf(%s) failed", value.c_str());
    return false;
  }
  int32_t day_offset = 0;
  if (!ParseWeekdayOffset(day, day_offset)) {
    OXEL_LOG_ERROR("ParseWeekday() failed");
    return false;
  }
  if (OXEL_CHECK_FAILED(start_hour < 0 || start_hour > 23 || start_minute < 0 || start_minute > 59)) return false;
  // Hour 24 is accepted only as 24:00, which lets an interval reach the very end of the day.
  if (OXEL_CHECK_FAILED(end_hour < 0 || end_hour > 24 || end_minute < 0 || end_minute > 59 || (end_hour == 24 && end_minute != 0))) {
    return false;
  }
  const int32_t begin = day_offset + start_hour * 3600 + start_minute * 60;
  const int32_t end = day_offset + end_hour * 3600 + end_minute * 60;
  // An interval cannot be empty or cross midnight; a night needs two items, such as "Mon
  // 22:00-24:00" and "Tue 00:00-02:00".
  if (OXEL_CHECK_FAILED(begin >= end)) return false;
  interval = {begin, end};
  return true;
}

// One item "<interval>=<multiplier>".
bool Parse(const std::string& token, StaleSymbolTimeoutCollection::MultiplierCollection::Interval& interval,
           int64_t& multiplier) {
  const size_t equals = token.find('=');
  if (equals == std::string::npos || token.find('=', equals + 1) != std::string::npos) {
    OXEL_LOG_ERROR("invalid value: %s", token.c_str());
    return false;
  }
  const std::string right = token.substr(equals + 1);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an older error would otherwise reject
  // a good number.
  errno = 0;
  const long long value = std::strtoll(right.c_str(), &end, 10);
  // The empty text needs its own test, because strtoll then stops at the start, which is also the
  // end. A multiplier of 0 is accepted and makes the timeout 0 inside its interval.
  if (right.empty() || end != right.c_str() + right.size() || errno != 0 || value < 0 ||
      !ParseOffset(token.substr(0, equals), interval)) {
    OXEL_LOG_ERROR("invalid value: %s", token.c_str());
    return false;
  }
  multiplier = value;
  return true;
}

}  // namespace

// Inserts first and then compares with both neighbours, which is enough because the stored
// intervals never overlap. On a clash the new entry is taken out again, leaving the map as it was.
// Next to 100-200, the interval 200-300 fits, while 150-250 is refused.
bool StaleSymbolTimeoutCollection::MultiplierCollection::Add(const Interval& interval, int64_t multiplier) {
  const auto insert_result = multipliers_.emplace(interval, multiplier);
  if (OXEL_CHECK_FAILED(!insert_result.second || insert_result.first == multipliers_.cend())) return false;
  const auto iter = insert_result.first;
  if (iter != multipliers_.begin()) {
    const auto prev_iter = std::prev(iter);
    if (OXEL_CHECK_FAILED(prev_iter->first.end > interval.begin)) {
      multipliers_.erase(iter);
      return false;
    }
  }
  const auto next_iter = std::next(iter);
  if (next_iter != multipliers_.end() && OXEL_CHECK_FAILED(next_iter->first.begin < interval.end)) {
    multipliers_.erase(iter);
    return false;
  }
  return true;
}

// Outside the intervals the multiplier is 1. With 120600-147600 set to 3, offset 130000 gives 3
// and offset 147600 gives 1.
int64_t StaleSymbolTimeoutCollection::MultiplierCollection::GetMultiplier(int64_t seconds_since_week_start) const {
  // The last interval beginning at or before the offset is the only one that can hold it.
  auto iter = multipliers_.upper_bound(Interval{static_cast<int32_t>(seconds_since_week_start), 0});
  if (iter == multipliers_.begin()) return 1;
  --iter;
  return seconds_since_week_start < iter->first.end ? iter->second : 1;
}

StaleSymbolTimeoutCollection::StaleSymbolTimeoutCollection()
    : default_multipliers_(std::make_unique<MultiplierCollection>()) {}

void StaleSymbolTimeoutCollection::SetDefaultSymbolTimeout(int64_t timeout) {
  if (OXEL_CHECK_FAILED(timeout < 0)) return;
  default_timeout_ = timeout;
}

// An explicit 0 is a setting of its own: timeout_set makes the lookup return 0 for this symbol
// instead of falling back to the default.
void StaleSymbolTimeoutCollection::SetSymbolTimeout(const std::string& symbol_name, int64_t timeout) {
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return;
  if (OXEL_CHECK_FAILED(timeout < 0)) return;
  SymbolEntry& entry = symbols_[symbol_name];
  entry.timeout = timeout;
  entry.timeout_set = true;
}

// All or nothing: one bad, empty or overlapping item gives null, and the callers then keep the
// multipliers they had.
std::unique_ptr<StaleSymbolTimeoutCollection::MultiplierCollection> StaleSymbolTimeoutCollection::ParseMultipliers(
    const ecn::ParameterValue& value) {
  if (OXEL_CHECK_FAILED(!value.IsString() || value.AsString().empty())) return nullptr;
  const std::string text = value.AsString();
  std::vector<std::string> tokens;
  string::StringUtils::Split(text, tokens, ',');
  // Adds an empty item for a trailing comma, so that "a=1," is refused by the empty check below
  // whether or not Split reports it.
  if (!text.empty() && text.back() == ',') tokens.emplace_back();
  auto multipliers = std::make_unique<MultiplierCollection>();
  for (const std::string& token : tokens) {
    if (OXEL_CHECK_FAILED(token.empty())) return nullptr;
    MultiplierCollection::Interval interval;
    int64_t multiplier = 0;
    if (!Parse(token, interval, multiplier)) return nullptr;
    if (!multipliers->Add(interval, multiplier)) {
      OXEL_LOG_ERROR("invalid value: %s", text.c_str());
      return nullptr;
    }
  }
  return multipliers;
}

void StaleSymbolTimeoutCollection::SetTimeoutMultipliers(const std::string& symbol_name,
                                                         const ecn::ParameterValue& value) {
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return;
  auto multipliers = ParseMultipliers(value);
  if (!multipliers) {
    OXEL_LOG_ERROR("checks failed ['SetTimeoutMultipliers() failed']");
    return;
  }
  // May create the entry, but leaves timeout_set alone, so a symbol with only multipliers still
  // uses the default timeout.
  symbols_[symbol_name].multipliers = std::move(multipliers);
}

void StaleSymbolTimeoutCollection::SetTimeoutMultipliers(const ecn::ParameterValue& value) {
  auto multipliers = ParseMultipliers(value);
  if (!multipliers) {
    OXEL_LOG_ERROR("checks failed ['SetTimeoutMultipliers() failed']");
    return;
  }
  default_multipliers_ = std::move(multipliers);
}

void StaleSymbolTimeoutCollection::ClearTimeoutMultipliers(const std::string& symbol_name) {
  const auto iter = symbols_.find(symbol_name);
  if (OXEL_CHECK_FAILED(iter == symbols_.cend())) return;
  // The entry and its timeout stay; lookups go back to the default multipliers.
  iter->second.multipliers.reset();
}

void StaleSymbolTimeoutCollection::ClearTimeoutMultipliers() {
  // An empty collection, not null, because GetStaleSymbolTimeout dereferences it without a test.
  default_multipliers_ = std::make_unique<MultiplierCollection>();
}

// The result lies between 0 and kSecondsPerWeek - 1; a time before kWeekStart gives 0.
int64_t StaleSymbolTimeoutCollection::GetSecondsSinceWeekStart(int64_t time) {
  const int64_t seconds_elapsed = time - kWeekStart;
  if (OXEL_CHECK_FAILED(seconds_elapsed < 0)) return 0;
  return seconds_elapsed % kSecondsPerWeek;
}

// Timeout and multipliers fall back to the defaults separately: with a default timeout of 60, a
// symbol that has only its own multiplier of 3 gets 180. A symbol's own multipliers replace the
// default set entirely, so outside their intervals the factor is 1, whatever the default set says.
int64_t StaleSymbolTimeoutCollection::GetStaleSymbolTimeout(const std::string& symbol_name, int64_t time) const {
  const int64_t offset = GetSecondsSinceWeekStart(time);
  const auto iter = symbols_.find(symbol_name);
  if (iter == symbols_.cend()) return Scaled(default_timeout_, default_multipliers_->GetMultiplier(offset));
  const SymbolEntry& entry = iter->second;
  const int64_t timeout = entry.timeout_set ? entry.timeout : default_timeout_;
  const MultiplierCollection& multipliers = entry.multipliers ? *entry.multipliers : *default_multipliers_;
  return Scaled(timeout, multipliers.GetMultiplier(offset));
}

}  // namespace oxel::metatrader
