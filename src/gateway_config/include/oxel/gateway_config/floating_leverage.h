#pragma once

// Floating leverage rules: how the leverage or margin of positions changes with the size of a
// position during a weekly time window, for the MT5 groups and symbols a rule names. The rules and a
// list of symbol group pattern lists live in the gateway configuration file
// ("FloatingLeverageRules", "FloatingLeverageSymbolGroups").

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "oxel/core/datetime.h"

namespace oxel::configuration {
class ILocalConfiguration;
}  // namespace oxel::configuration

namespace oxel::floating_leverage {

// 0 Monday to 6 Sunday; texts "Mon" to "Sun".
enum class WeekDay : int32_t {
  kMonday = 0,
  kTuesday = 1,
  kWednesday = 2,
  kThursday = 3,
  kFriday = 4,
  kSaturday = 5,
  kSunday = 6,
};

// The day's text, or an empty text outside Monday to Sunday.
std::string WeekDayToString(WeekDay weekday);

// A point in the week. Text form "Fri 22:30".
struct RuleTime {
  WeekDay weekday = WeekDay::kMonday;
  uint32_t hour = 0;    // 0 to 23
  uint32_t minute = 0;  // 0 to 59

  friend bool operator==(const RuleTime&, const RuleTime&) = default;
};

// The kind of value a rule's tiers set; texts "Leverage", "MarginMultiplier", "MarginPercentage".
enum class RuleType : int32_t {
  kLeverage = 0,
  kMarginMultiplier = 1,
  kMarginPercentage = 2,
};

// The unit of a rule's tier positions; texts "Notional" (amounts in the rule's currency), "Lots".
enum class PositionRangeType : int32_t {
  kNotional = 0,
  kLots = 1,
};

// One position threshold and the value that applies from it on: a leverage (unsigned 32-bit) for a
// Leverage rule, a multiplier or percentage (double) for the two margin types.
struct PositionTier {
  double position = 0;
  std::variant<uint32_t, double> value = uint32_t{0};

  friend bool operator==(const PositionTier&, const PositionTier&) = default;
};

// One floating leverage rule. `symbols` and `groups` are comma-separated wildcard pattern lists in
// which a leading '!' excludes and the first pattern that matches decides.
struct FloatingLeverageRule {
  std::string name;  // unique among the rules
  std::vector<PositionTier> position_tiers;
  RuleType value_type = RuleType::kLeverage;
  PositionRangeType position_range_type = PositionRangeType::kNotional;
  std::string symbols;
  std::string currency;  // may be empty for Lots
  std::string groups;
  RuleTime start;
  RuleTime end;
  bool change_on_interval_end = false;
  bool apply_to_new_positions = false;
  std::optional<uint32_t> priority;  // absent counts as 1; lower values win
  std::optional<bool> is_disabled;   // disabled only when present and true

  friend bool operator==(const FloatingLeverageRule&, const FloatingLeverageRule&) = default;
};

// Rules are shared between the store and its readers; a rule handed out by a lookup is read-only.
using FloatingLeverageRulePtr = std::shared_ptr<FloatingLeverageRule>;

// The floating leverage rules and symbol group pattern lists, their lookups and their changes.
// Thread safety: every operation may be called from any thread.
class IConfiguration {
 public:
  virtual ~IConfiguration() = default;

  // The gateway's sender id (0 when none) and token (empty when none).
  virtual uint64_t GetSenderId() const = 0;
  virtual std::string GetToken() const = 0;
  // True while at least one rule is stored.
  virtual bool IsEnabled() const = 0;
  // Builds the index of the rules by full symbol name; both lookups find nothing before.
  virtual bool Init(const std::set<std::string>& full_symbol_names) = 0;
  virtual std::set<std::string> GetFullSymbolNames() const = 0;
  // The JSON text of the whole configuration document as last loaded.
  virtual std::string GetJsonConfiguration() const = 0;
  // Read and write "FloatingLeverageRules" and "FloatingLeverageSymbolGroups" of the document. A
  // failed load leaves everything as it was.
  virtual bool LoadConfiguration(configuration::ILocalConfiguration& configuration) = 0;
  virtual bool SaveConfiguration(configuration::ILocalConfiguration& configuration) = 0;
  // Copies of every rule, in store order.
  virtual std::vector<FloatingLeverageRulePtr> Get() const = 0;
  // The first enabled rule of `rule_name` that covers the symbol and the group; null when none.
  virtual FloatingLeverageRulePtr Get(const std::string& full_symbol_name, const std::string& group_name,
                                      const std::string& rule_name) const = 0;
  // The enabled rule that covers the symbol and the group at `time` (a calendar time in the caller's
  // time zone) with the lowest priority, the first stored of equals; null when none.
  virtual FloatingLeverageRulePtr Get(const std::string& full_symbol_name, const std::string& group_name,
                                      const datetime::UtcTime& time) const = 0;
  virtual FloatingLeverageRulePtr GetRule(const char* name) const = 0;
  virtual std::vector<std::string> GetSymbolGroupPatterns() const = 0;
  // False for an invalid rule or a name already in use.
  virtual bool AddRule(const FloatingLeverageRulePtr& new_rule) = 0;
  // Replaces the rule `name` in place; `new_rule` may carry another name (a rename), which must not
  // be in use by another rule.
  virtual bool UpdateRule(const char* name, const FloatingLeverageRulePtr& new_rule) = 0;
  virtual bool DeleteRule(const char* name) = 0;
  // Duplicates are kept; deleting removes every equal entry and succeeds also when there is none.
  virtual bool AddSymbolGroup(const char* symbol_group) = 0;
  virtual bool DeleteSymbolGroup(const char* symbol_group) = 0;
};

}  // namespace oxel::floating_leverage
