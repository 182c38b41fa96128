#pragma once

// The store of the floating leverage rules that the gateway configuration owns, and the text forms
// of week days and weekly times that the configuration API shares with it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oxel/core/read_mostly_shared_mutex.h"
#include "oxel/gateway_config/floating_leverage.h"

namespace oxel::floating_leverage {

// Keeps the rules, the symbol group pattern lists and an index from full symbol name to the rules
// whose symbol patterns match it, in rule order. Thread safety: lookups run in parallel under a
// shared lock (a read-mostly one: readers on many threads do not contend), changes take it
// exclusive; `IsEnabled`, `GetSenderId` and `GetToken` take no lock.
// Lock order: the document's lock before this store's (a save writes under both).
class Configuration final : public IConfiguration {
 public:
  using SenderIdProvider = std::function<uint64_t()>;
  using TokenProvider = std::function<std::string()>;

  // `memory_resource`: where the store's containers allocate; null for the default resource.
  Configuration(SenderIdProvider get_sender_id, TokenProvider get_token,
                std::shared_ptr<std::pmr::memory_resource> memory_resource);
  ~Configuration() override;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  uint64_t GetSenderId() const override;
  std::string GetToken() const override;
  bool IsEnabled() const override;
  bool Init(const std::set<std::string>& full_symbol_names) override;
  std::set<std::string> GetFullSymbolNames() const override;
  std::string GetJsonConfiguration() const override;
  bool LoadConfiguration(configuration::ILocalConfiguration& configuration) override;
  bool SaveConfiguration(configuration::ILocalConfiguration& configuration) override;
  std::vector<FloatingLeverageRulePtr> Get() const override;
  FloatingLeverageRulePtr Get(const std::string& full_symbol_name, const std::string& group_name,
                              const std::string& rule_name) const override;
  FloatingLeverageRulePtr Get(const std::string& full_symbol_name, const std::string& group_name,
                              const datetime::UtcTime& time) const override;
  FloatingLeverageRulePtr GetRule(const char* name) const override;
  std::vector<std::string> GetSymbolGroupPatterns() const override;
  bool AddRule(const FloatingLeverageRulePtr& new_rule) override;
  bool UpdateRule(const char* name, const FloatingLeverageRulePtr& new_rule) override;
  bool DeleteRule(const char* name) override;
  bool AddSymbolGroup(const char* symbol_group) override;
  bool DeleteSymbolGroup(const char* symbol_group) override;

  // A store of its own with this one's rules, pattern lists, full symbol names and providers (the
  // rules themselves are shared: a stored rule is never changed, only replaced). The gateway
  // configuration makes a change on a copy and puts the copy in place once the change is saved.
  std::shared_ptr<Configuration> Copy() const;

  // "mon", "MON" and "Mon" are Monday; anything but the seven three-letter day texts is refused
  // (logged "invalid value: %s").
  static bool ToWeekDay(const std::string& text, WeekDay& weekday);
  // "<day> <hour>:<minute>" ("Fri 22:30", "Tue 9:5"); text after the minute is ignored. Refuses
  // (logged) fewer than three fields, an unknown day, an hour of 24 or more, a minute of 60 or more.
  static bool ParseTime(const std::string& text, WeekDay& weekday, uint32_t& hour, uint32_t& minute);
  // "Fri 22:30": the day text, the hour and the minute in two digits each.
  static std::string FormatTime(const RuleTime& time);
  // Whether `minute_of_week` (0 = Monday 00:00) lies in the rule's weekly window, both ends included.
  // Equal start and end cover the whole week; a start after the end runs over the end of the week.
  static bool IsWithinWindow(const FloatingLeverageRule& rule, uint32_t minute_of_week);
  // The minute of the week of a calendar time (Gregorian weekday; seconds take no part).
  static uint32_t MinuteOfWeek(const datetime::UtcTime& time);
  // `patterns` split at ',', each item trimmed of ASCII white space, joined again with ','.
  static std::string NormalisePatterns(const std::string& patterns);
  // Whether the rule can be stored and loaded back: what a load of the file would refuse is refused
  // here (logged check lines).
  static bool IsValidRule(const FloatingLeverageRule& rule);

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using RuleList = std::pmr::vector<FloatingLeverageRulePtr>;
  using SymbolToRules = std::pmr::unordered_map<std::pmr::string, RuleList, TextHash, std::equal_to<>>;
  using NameSet = std::pmr::set<std::pmr::string, std::less<>>;

  // Where the containers allocate.
  std::pmr::memory_resource* Resource() const;
  // The copy of `rule` that the store keeps: patterns normalised.
  static FloatingLeverageRulePtr MakeStoredRule(const FloatingLeverageRule& rule);
  static void SetupSymbolToRulesMap(const FloatingLeverageRulePtr& rule, const NameSet& full_symbol_names,
                                    SymbolToRules& symbol_to_rules);
  // Rebuilds the index from `rules_` and `full_symbol_names_` and sets `enabled_`. Exclusive lock held.
  void RebuildLocked();
  RuleList::const_iterator FindLocked(std::string_view name) const;

  mutable threading::ReadMostlySharedMutex lock_;
  std::shared_ptr<std::pmr::memory_resource> memory_resource_;
  SymbolToRules symbol_to_rules_;
  // The same entries without disabled rules, ordered by priority (stored order among equals): the
  // first rule of an entry that passes the window and group tests is the answer of a lookup by time.
  SymbolToRules symbol_to_enabled_rules_by_priority_;
  RuleList rules_;
  std::pmr::vector<std::pmr::string> symbol_group_patterns_;
  NameSet full_symbol_names_;
  SenderIdProvider get_sender_id_;
  TokenProvider get_token_;
  std::string json_configuration_;
  std::atomic<bool> enabled_{false};
};

}  // namespace oxel::floating_leverage
