// The floating leverage store: rules, symbol group pattern lists, the index by full symbol name, the
// lookups and the changes. Loading and saving are in floating_leverage_persistence.cpp.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"

namespace oxel::floating_leverage {

namespace {

// The position is the numeric value of WeekDay, Monday being 0. WeekDayToString() indexes this
// table and ToWeekDay() casts a position back, so the order must follow the enum.
constexpr const char* kWeekDayTexts[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr uint32_t kMinutesPerDay = 24 * 60;
// Used for a rule stored without a priority, and as the fallback wherever an unset priority is
// compared.
constexpr uint32_t kDefaultPriority = 1;

// The six ASCII white space characters, tested directly so that the result does not depend on the
// locale.
bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An unsigned decimal number as scanf's %u reads it (leading white space and a '+' allowed), refused
// when it does not fit 32 bits. `cursor` moves past the number.
bool ReadUnsigned(const char*& cursor, uint32_t& value) {
  while (IsAsciiSpace(*cursor)) ++cursor;
  // At most one sign is skipped. A '-' is left in place and fails the digit test below.
  if (*cursor == '+') ++cursor;
  if (!std::isdigit(static_cast<unsigned char>(*cursor))) return false;
  uint64_t number = 0;
  while (std::isdigit(static_cast<unsigned char>(*cursor))) {
    number = number * 10 + static_cast<uint64_t>(*cursor - '0');
    // Tested after each digit, so `number` stays below 43 thousand million and cannot overflow its
    // 64 bits however long the text is. 4294967295 is accepted, 4294967296 is not.
    if (number > UINT32_MAX) return false;
    ++cursor;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

// Monday 00:00 is 0, Wednesday 09:30 is 2 * 1440 + 570 = 3450 and Sunday 23:59 is 10079, the
// highest value for a valid time.
uint32_t MinuteOfWeek(const RuleTime& time) {
  return static_cast<uint32_t>(time.weekday) * kMinutesPerDay + time.hour * 60 + time.minute;
}

// False also when the variant holds the integer, so this checks the kind of the value and its
// range in one go.
bool IsFiniteDouble(const std::variant<uint32_t, double>& value) {
  const double* number = std::get_if<double>(&value);
  return number && std::isfinite(*number);
}

}  // namespace

// A value outside the enum gives an empty text. IsValidRule() uses that as its test for a valid
// weekday.
std::string WeekDayToString(WeekDay weekday) {
  const auto index = static_cast<int32_t>(weekday);
  if (index < 0 || index > 6) return {};
  return kWeekDayTexts[index];
}

// The containers get their allocator from Resource(), which reads memory_resource_. That member
// must therefore be declared before them, as members are initialised in the order of declaration.
Configuration::Configuration(SenderIdProvider get_sender_id, TokenProvider get_token,
                             std::shared_ptr<std::pmr::memory_resource> memory_resource)
    : memory_resource_(std::move(memory_resource)),
      symbol_to_rules_(Resource()),
      symbol_to_enabled_rules_by_priority_(Resource()),
      rules_(Resource()),
      symbol_group_patterns_(Resource()),
      full_symbol_names_(Resource()),
      get_sender_id_(std::move(get_sender_id)),
      get_token_(std::move(get_token)) {}

Configuration::~Configuration() = default;

// The result is not owning; the shared pointer in memory_resource_ keeps a given resource alive
// for as long as the containers use it.
std::pmr::memory_resource* Configuration::Resource() const {
  return memory_resource_ ? memory_resource_.get() : std::pmr::get_default_resource();
}

// Asks the provider on each call, so a changed id is seen at once. Without a provider the id is 0.
uint64_t Configuration::GetSenderId() const { return get_sender_id_ ? get_sender_id_() : 0; }

std::string Configuration::GetToken() const { return get_token_ ? get_token_() : std::string(); }

// Reads without the lock. The acquire pairs with the release in RebuildLocked(). True means that
// at least one rule is stored, even if it is disabled or matches no symbol.
bool Configuration::IsEnabled() const { return enabled_.load(std::memory_order_acquire); }

// Replaces the known symbol names and keeps the rules. Both indexes are keyed by these names, so
// they must be built anew; until names are given, the lookups by symbol find nothing.
bool Configuration::Init(const std::set<std::string>& full_symbol_names) {
  std::unique_lock lock(lock_);
  full_symbol_names_.clear();
  for (const auto& name : full_symbol_names) full_symbol_names_.emplace(name);
  RebuildLocked();
  return true;
}

std::set<std::string> Configuration::GetFullSymbolNames() const {
  std::shared_lock lock(lock_);
  std::set<std::string> names;
  // The hint affects only the speed: a name that does not belong at the end is still put in its
  // right place.
  for (const auto& name : full_symbol_names_) names.emplace_hint(names.end(), name);
  return names;
}

std::string Configuration::GetJsonConfiguration() const {
  std::shared_lock lock(lock_);
  return json_configuration_;
}

// Returns deep copies in stored order, disabled rules included. The lookups below hand out the
// stored objects themselves.
std::vector<FloatingLeverageRulePtr> Configuration::Get() const {
  std::shared_lock lock(lock_);
  std::vector<FloatingLeverageRulePtr> copies;
  copies.reserve(rules_.size());
  for (const auto& rule : rules_) {
    if (OXEL_CHECK_FAILED(!rule)) break;
    copies.push_back(std::make_shared<FloatingLeverageRule>(*rule));
  }
  return copies;
}

// Finds a rule by name for a symbol and a group. Time window and priority play no part, but a
// disabled rule is passed over.
FloatingLeverageRulePtr Configuration::Get(const std::string& full_symbol_name, const std::string& group_name,
                                           const std::string& rule_name) const {
  if (OXEL_CHECK_FAILED(full_symbol_name.empty())) return nullptr;
  if (OXEL_CHECK_FAILED(group_name.empty())) return nullptr;
  if (OXEL_CHECK_FAILED(rule_name.empty())) return nullptr;
  std::shared_lock lock(lock_);
  // The key is looked up as a view, so that no string has to be allocated from the memory resource
  // for a search.
  const auto entry = symbol_to_rules_.find(std::string_view(full_symbol_name));
  if (entry == symbol_to_rules_.end()) return nullptr;
  // The name is compared first: it is the cheapest test and the order of the tests does not change
  // which rule is the first to pass them all.
  for (const auto& rule : entry->second) {
    if (!rule || rule->name != rule_name || rule->is_disabled.value_or(false)) continue;
    if (string::StringUtils::Match(group_name.c_str(), rule->groups.c_str())) return rule;
  }
  return nullptr;
}

FloatingLeverageRulePtr Configuration::Get(const std::string& full_symbol_name, const std::string& group_name,
                                           const datetime::UtcTime& time) const {
  if (OXEL_CHECK_FAILED(full_symbol_name.empty())) return nullptr;
  if (OXEL_CHECK_FAILED(group_name .empty())) return nullptr;
  // Needs only the argument, so it is worked out before the lock is taken.
  const uint32_t minute_of_week = MinuteOfWeek(time);
  std::shared_lock lock(lock_);
  const auto entry = symbol_to_enabled_rules_by_priority_.find(std::string_view(full_symbol_name));
  if (entry == symbol_to_enabled_rules_by_priority_.end()) return nullptr;
  // The lowest priority wins and the first stored of equals: the first rule of this order that
  // passes. Rules often share one group list, so the last list's answer is kept.
  const std::string* last_groups = nullptr;
  // Points into a stored rule, which stays alive because the shared lock is held until the search
  // ends.
  for (const auto& rule : entry->second) {
    if (!IsWithinWindow(*rule, minute_of_week)) continue;
    // Only the list matched last is remembered. For rules in the window with lists A, A, B, A the
    // match runs three times: the second rule is skipped, the fourth is tested again.
    if (last_groups && *last_groups == rule->groups) continue;  // that list did not match
    if (string::StringUtils::Match(group_name.c_str(), rule->groups.c_str())) return rule;
    last_groups = &rule->groups;
  }
  return nullptr;
}

// Searches the stored rules directly, so it also finds a disabled rule and one that matches no
// known symbol.
FloatingLeverageRulePtr Configuration::GetRule(const char* name) const {
  if (OXEL_CHECK_FAILED(!name)) return nullptr;
  std::shared_lock lock(lock_);
  const auto iter = FindLocked(name);
  return iter == rules_.end() ? nullptr : *iter;
}

std::vector<std::string> Configuration::GetSymbolGroupPatterns() const {
  std::shared_lock lock(lock_);
  return {symbol_group_patterns_.begin(), symbol_group_patterns_.end()};
}

bool Configuration::AddRule(const FloatingLeverageRulePtr& new_rule) {
  if (OXEL_CHECK_FAILED(!new_rule)) return false;
  // Normalising comes before the check, so that a list of nothing but blanks has become empty and
  // is refused.
  FloatingLeverageRulePtr rule = MakeStoredRule(*new_rule);
  if (!IsValidRule(*rule)) return false;
  // Stored as a load of the saved file would give it back.
  rule->priority = rule->priority.value_or(kDefaultPriority);
  rule->is_disabled = rule->is_disabled.value_or(false);
  // The caller's rule is copied and checked without the lock. The test for the name and the
  // insertion share one lock, so two calls with the same name cannot both succeed.
  std::unique_lock lock(lock_);
  if (FindLocked(rule->name) != rules_.end()) {
    OXEL_LOG_ERROR("rule '%s' already exists", rule->name.c_str());
    return false;
  }
  rules_.push_back(std::move(rule));
  RebuildLocked();
  return true;
}

// Replaces the rule called `name`, which may also give it a new name. All tests come before the
// first change, so a refused update leaves the rules and the indexes as they were.
bool Configuration::UpdateRule(const char* name, const FloatingLeverageRulePtr& new_rule) {
  if (OXEL_CHECK_FAILED(!new_rule)) return false;
  if (OXEL_CHECK_FAILED(!name)) return false;
  FloatingLeverageRulePtr rule = MakeStoredRule(*new_rule);
  if (!IsValidRule(*rule)) return false;
  std::unique_lock lock(lock_);
  auto target = rules_.end();
  // The loop goes on after the target is found, so that each entry is known to be non-null before
  // the rename test below reads the names without a test of its own.
  for (auto iter = rules_.begin(); iter != rules_.end(); ++iter) {
    if (OXEL_CHECK_FAILED(!*iter)) return false;
    if (target == rules_.end() && (*iter)->name == name) target = iter;
  }
  if (target == rules_.end()) {
    OXEL_LOG_ERROR("rule '%s' is not found", rule->name.c_str());
    return false;
  }
  // A rename must not take the name of another rule: two rules of one name could not be told apart.
  if (rule->name != name) {
    for (auto iter = rules_.begin(); iter != rules_.end(); ++iter) {
      if (iter != target && (*iter)->name == rule->name) {
        OXEL_LOG_ERROR("rule '%s' already exists", rule->name.c_str());
        return false;
      }
    }
  }
  // A reference into the rule that is about to be replaced, so its values must be taken before the
  // pointer is overwritten. An update without a priority keeps the old one: 3 stays 3 and does not
  // fall back to 1.
  const FloatingLeverageRule& old_rule = **target;
  rule->priority = rule->priority.value_or(old_rule.priority.value_or(kDefaultPriority));
  rule->is_disabled = rule->is_disabled.value_or(old_rule.is_disabled.value_or(false));
  *target = std::move(rule);
  // The new rule has taken the old one's place in the list, which decides between equal
  // priorities. The old object was not modified, so a caller still holding it sees the old values.
  RebuildLocked();
  return true;
}

// Removes the rule from the list and the indexes. A pointer handed out earlier stays usable,
// because the rules are shared.
bool Configuration::DeleteRule(const char* name) {
  if (OXEL_CHECK_FAILED(!name || !name[0])) return false;
  std::unique_lock lock(lock_);
  const auto removed =
      std::erase_if(rules_, [name](const FloatingLeverageRulePtr& rule) { return rule && rule->name == name; });
  if (removed == 0) {
    OXEL_LOG_ERROR("rule '%s' is not found", name);
    return false;
  }
  RebuildLocked();
  return true;
}

// The text is stored as given: it is not normalised and not compared with the existing entries.
// The indexes are built from the rules and symbol names alone, so no rebuild follows.
bool Configuration::AddSymbolGroup(const char* symbol_group) {
  if (OXEL_CHECK_FAILED(!symbol_group || !symbol_group[0])) return false;
  std::unique_lock lock(lock_);
  symbol_group_patterns_.emplace_back(symbol_group);
  return true;
}

bool Configuration::DeleteSymbolGroup(const char* symbol_group) {
  if (OXEL_CHECK_FAILED(!symbol_group || !symbol_group[0])) return false;
  std::unique_lock lock(lock_);
  // Removes all entries with exactly this text, including repeated ones. Unlike DeleteRule(),
  // finding none is also a success.
  std::erase_if(symbol_group_patterns_, [symbol_group](const std::pmr::string& text) { return text == symbol_group; });
  return true;
}

// The copy shares the rule objects and the providers but has its own lists. Adding, replacing or
// deleting rules in one does not show in the other, since UpdateRule() swaps the pointer and
// leaves the object alone.
std::shared_ptr<Configuration> Configuration::Copy() const {
  auto copy = std::make_shared<Configuration>(get_sender_id_, get_token_, memory_resource_);
  std::shared_lock lock(lock_);
  // No other thread can know the new object yet; the lock is taken because RebuildLocked() expects
  // its caller to hold it.
  std::unique_lock copy_lock(copy->lock_);
  copy->rules_.assign(rules_.begin(), rules_.end());
  copy->symbol_group_patterns_.assign(symbol_group_patterns_.begin(), symbol_group_patterns_.end());
  copy->full_symbol_names_.insert(full_symbol_names_.begin(), full_symbol_names_.end());
  copy->json_configuration_ = json_configuration_;
  copy->RebuildLocked();
  return copy;
}

bool Configuration::ToWeekDay(const std::string& text, WeekDay& weekday) {
  // The length must be exactly 3 before the comparison, which reads as many characters from the
  // table text as `text` has. Case is ignored, so "fri" and "FRI" both give position 4.
  if (text.size() == 3) {
    for (int32_t day = 0; day < 7; ++day) {
      const char* expected = kWeekDayTexts[day];
      if (std::equal(text.begin(), text.end(), expected, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        weekday = static_cast<WeekDay>(day);
        return true;
      }
    }
  }
  OXEL_LOG_ERROR("invalid value: %s", text.c_str());
  return false;
}

bool Configuration::ParseTime(const std::string& text, WeekDay& weekday_out, uint32_t& hour_out,
                              uint32_t& minute_out) {
  // "<day> <hour>:<minute>" read like "%31s %u:%u": a word of at most 31 characters, then the numbers.
  constexpr size_t kMaxDayLength = 31;
  // Works on the terminated text, so each loop below stops at the terminator without a separate
  // test of the length.
  const char* cursor = text.c_str();
  while (IsAsciiSpace(*cursor)) ++cursor;
  const char* day_begin = cursor;
  while (*cursor && !IsAsciiSpace(*cursor) && static_cast<size_t>(cursor - day_begin) < kMaxDayLength) ++cursor;
  const std::string day(day_begin, cursor);
  uint32_t hour = 0;
  uint32_t minute = 0;
  // The order of the tests moves the cursor through the text. If the text ends before the colon,
  // the cursor steps past the terminator, but the comparison has then failed and nothing reads on
  // from there.
  if (day.empty() || !ReadUnsigned(cursor, hour) || *cursor++ != ':' || !ReadUnsigned(cursor, minute)) {
    OXEL_LOG_ERROR("invalid value: '%s'", text.c_str());
    return false;
  }
  WeekDay weekday = WeekDay::kMonday;
  if (!ToWeekDay(day, weekday)) return false;
  if (OXEL_CHECK_FAILED(hour >= 24)) return false;
  if (OXEL_CHECK_FAILED(minute >= 60)) return false;
  // The results are written only when all parts are good, so a failed call leaves the caller's
  // values alone. "Fri 17:05" gives Friday, 17 and 5.
  weekday_out = weekday;
  hour_out = hour;
  minute_out = minute;
  return true;
}

// Writes the form that ParseTime() reads, with two digits each for hour and minute: Monday, 9 and
// 5 become "Mon 09:05".
std::string Configuration::FormatTime(const RuleTime& time) {
  char text[64];
  log::Sprintf(text, sizeof(text), log::kTruncate, "%s %02d:%02d", WeekDayToString(time.weekday).c_str(),
               static_cast<int>(time.hour), static_cast<int>(time.minute));
  return text;
}

bool Configuration::IsWithinWindow(const FloatingLeverageRule& rule, uint32_t minute_of_week) {
  const uint32_t start = floating_leverage::MinuteOfWeek(rule.start);
  const uint32_t end = floating_leverage::MinuteOfWeek(rule.end);
  // Equal ends mean the whole week, not a single minute.
  if (start == end) return true;
  // Both ends belong to the window, so a rule ending at 17:00 still applies throughout the minute
  // 17:00.
  if (start < end) return start <= minute_of_week && minute_of_week <= end;
  // The window runs over the end of the week. From Friday 22:00 (7080) to Monday 06:00 (360),
  // minute 8000 passes the first test and minute 100 the second, while 3000 passes neither.
  return minute_of_week >= start || minute_of_week <= end;
}

uint32_t Configuration::MinuteOfWeek(const datetime::UtcTime& time) {
  // Days since 1970-01-01 by the Gregorian calendar. The calendar repeats every 400 years, which are a
  // whole number of weeks, so the year is first brought into 2000..2399: no overflow for any year.
  int64_t year = time.year % 400;
  // The remainder of a negative year is negative in C++: -1 stays -1 and becomes 399 here.
  if (year < 0) year += 400;
  year += 2000;
  const int64_t month = time.month;
  const int64_t day = time.day;
  // Years are counted from March, so that a leap day is the last day of its year and does not
  // shift the months after it. January and February belong to the year before.
  if (month <= 2) --year;
  const int64_t era = year / 400;
  const int64_t year_of_era = year - era * 400;
  // 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306. The integer division produces
  // the alternation of 30 and 31 days.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1 March 2000 the era is 5 and the day of the era 0, so the result is 5 * 146097 - 719468 =
  // 11017. The weekday below is then 11020 % 7 = 2, a Wednesday.
  const int64_t days = era * 146097 + day_of_era - 719468;
  // 1970-01-01 was a Thursday (3 with Monday 0).
  const int64_t weekday = ((days + 3) % 7 + 7) % 7;
  return static_cast<uint32_t>(weekday) * kMinutesPerDay + time.hour * 60 + time.minute;
}

// Trims the white space around each item and leaves the blanks inside it: " a b , c" becomes "a
// b,c". Empty items and the number of commas are kept.
std::string Configuration::NormalisePatterns(const std::string& patterns) {
  std::string normalised;
  normalised.reserve(patterns.size());
  size_t begin = 0;
  while (true) {
    const size_t comma = patterns.find(',', begin);
    // The last item has no comma after it and ends with the text, so it is trimmed and appended
    // like the others before the return.
    const size_t item_end = comma == std::string::npos ? patterns.size() : comma;
    size_t first = begin;
    size_t last = item_end;
    while (first < last && IsAsciiSpace(patterns[first])) ++first;
    while (last > first && IsAsciiSpace(patterns[last - 1])) --last;
    normalised.append(patterns, first, last - first);
    if (comma == std::string::npos) return normalised;
    normalised.push_back(',');
    begin = comma + 1;
  }
}

// Expects the normalised copy made by MakeStoredRule(). Priority and the disabled flag are not
// checked, as both may be unset and are filled in by the callers afterwards.
bool Configuration::IsValidRule(const FloatingLeverageRule& rule) {
  if (OXEL_CHECK_FAILED(rule.name.empty())) return false;
  if (OXEL_CHECK_FAILED(rule.symbols.empty())) return false;
  if (OXEL_CHECK_FAILED(rule.groups.empty())) return false;
  for (const RuleTime* time : {&rule.start, &rule.end}) {
    if (OXEL_CHECK_FAILED(WeekDayToString(time->weekday).empty())) return false;
    if (OXEL_CHECK_FAILED(time->hour >= 24)) return false;
    if (OXEL_CHECK_FAILED(time->minute >= 60)) return false;
  }
  const auto type = rule.value_type;
  if (OXEL_CHECK_FAILED(type != RuleType::kLeverage && type != RuleType::kMarginMultiplier &&
                        type != RuleType::kMarginPercentage)) {
    return false;
  }
  const auto range_type = rule.position_range_type;
  if (OXEL_CHECK_FAILED(range_type != PositionRangeType::kNotional && range_type != PositionRangeType::kLots)) {
    return false;
  }
  // A currency is needed only for tiers measured by notional; for lots it may be empty.
  if (OXEL_CHECK_FAILED(range_type == PositionRangeType::kNotional && rule.currency.empty())) return false;
  for (const auto& tier : rule.position_tiers) {
    if (OXEL_CHECK_FAILED(!std::isfinite(tier.position))) return false;
    // The kind of number must fit the rule type: leverage needs the integer form and must not be
    // 0, while the margin types need a finite floating point value. An integer in a margin rule is
    // refused. A rule without tiers passes.
    if (type == RuleType::kLeverage) {
      const uint32_t* leverage = std::get_if<uint32_t>(&tier.value);
      if (OXEL_CHECK_FAILED(!leverage || *leverage == 0)) return false;
    } else if (OXEL_CHECK_FAILED(!IsFiniteDouble(tier.value))) {
      return false;
    }
  }
  return true;
}

// Works on a copy, so the caller's rule is not changed and later changes to it do not reach the
// store.
FloatingLeverageRulePtr Configuration::MakeStoredRule(const FloatingLeverageRule& rule) {
  auto stored = std::make_shared<FloatingLeverageRule>(rule);
  stored->symbols = NormalisePatterns(stored->symbols);
  stored->groups = NormalisePatterns(stored->groups);
  return stored;
}

// Appends the rule to the list of each symbol its patterns match. Since RebuildLocked() calls this
// in stored order, each list keeps that order.
void Configuration::SetupSymbolToRulesMap(const FloatingLeverageRulePtr& rule, const NameSet& full_symbol_names,
                                          SymbolToRules& symbol_to_rules) {
  if (OXEL_CHECK_FAILED(!rule)) return;
  for (const auto& full_symbol_name : full_symbol_names) {
    if (OXEL_CHECK_FAILED(full_symbol_name.empty())) continue;
    if (!string::StringUtils::Match(full_symbol_name.c_str(), rule->symbols.c_str())) continue;
    auto entry = symbol_to_rules.find(std::string_view(full_symbol_name));
    // An entry is made only on the first match, so a symbol without rules has none and its lookup
    // ends at once.
    if (entry == symbol_to_rules.end()) entry = symbol_to_rules.try_emplace(full_symbol_name).first;
    entry->second.push_back(rule);
  }
}

// The caller must hold the lock exclusively. Each change to the rules or the symbol names has to
// end with this call, as the lookups by symbol read only the two indexes built here.
void Configuration::RebuildLocked() {
  SymbolToRules symbol_to_rules(Resource());
  for (const auto& rule : rules_) SetupSymbolToRulesMap(rule, full_symbol_names_, symbol_to_rules);
  SymbolToRules by_priority(Resource());
  for (const auto& [name, rules] : symbol_to_rules) {
    // The entry exists even if all rules of the symbol are disabled; the lookup by time then runs
    // over an empty list and finds nothing.
    RuleList& enabled = by_priority.try_emplace(name).first->second;
    for (const auto& rule : rules) {
      if (rule && !rule->is_disabled.value_or(false)) enabled.push_back(rule);
    }
    // The sort must be stable: among equal priorities the rule stored first has to stay first.
    // Stored priorities 2, 1, 1 give the second rule, then the third, then the first.
    std::stable_sort(enabled.begin(), enabled.end(), [](const auto& a, const auto& b) {
      return a->priority.value_or(kDefaultPriority) < b->priority.value_or(kDefaultPriority);
    });
  }
  // Both indexes are complete before they replace the old ones, so an exception during the build
  // leaves the old pair in use.
  symbol_to_rules_ = std::move(symbol_to_rules);
  symbol_to_enabled_rules_by_priority_ = std::move(by_priority);
  enabled_.store(!rules_.empty(), std::memory_order_release);
}

// The caller must hold the lock, and may use the iterator only while holding it. Null entries are
// passed over, and the first rule with the name is returned.
Configuration::RuleList::const_iterator Configuration::FindLocked(std::string_view name) const {
  return std::find_if(rules_.begin(), rules_.end(),
                      [name](const FloatingLeverageRulePtr& rule) { return rule && rule->name == name; });
}

}  // namespace oxel::floating_leverage
