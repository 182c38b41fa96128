// Loading and saving the floating leverage store's part of the configuration document:
// "FloatingLeverageRules" and "FloatingLeverageSymbolGroups".

#include <cinttypes>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "oxel/config_store/local_configuration.h"
#include "oxel/core/logger.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"

namespace oxel::floating_leverage {

namespace {

// The reader and the writer share these constants, and their texts are part of the stored
// document. Changing one makes existing documents fail on a required key or silently lose an
// optional one.
constexpr const char* kRulesKey = "FloatingLeverageRules";
constexpr const char* kSymbolGroupsKey = "FloatingLeverageSymbolGroups";
constexpr const char* kNameKey = "Name";
constexpr const char* kSymbolsKey = "Symbols";
constexpr const char* kGroupsKey = "Groups";
constexpr const char* kCurrencyKey = "Currency";
constexpr const char* kStartKey = "Start";
constexpr const char* kEndKey = "End";
constexpr const char* kChangeOnIntervalEndKey = "ChangeOnIntervalEnd";
constexpr const char* kApplyToNewPositionsKey = "ApplyToNewPositions";
constexpr const char* kIsDisabledKey = "IsDisabled";
constexpr const char* kPriorityKey = "Priority";
constexpr const char* kTypeKey = "Type";
constexpr const char* kPositionRangeTypeKey = "PositionRangeType";
constexpr const char* kPositionTiersKey = "PositionTiers";
constexpr const char* kPositionKey = "Position";
// This text and the next two serve twice: as the value of "Type" and as the name of the member
// that holds a tier's value. A rule with "Type" set to "Leverage" therefore has tiers with
// "Position" and "Leverage".
constexpr const char* kLeverageKey = "Leverage";
constexpr const char* kMarginMultiplierKey = "MarginMultiplier";
constexpr const char* kMarginPercentageKey = "MarginPercentage";
// Values of "PositionRangeType", not keys.
constexpr const char* kNotional = "Notional";
constexpr const char* kLots = "Lots";

using configuration::ILocalConfiguration;
using ull = unsigned long long;

// The closing point lets a key be appended directly. ("FloatingLeverageRules", 0) gives
// "FloatingLeverageRules.0.", and adding "PositionTiers" to that gives the array path from which
// the tier paths are made in the same way.
std::string ElementPath(const std::string& array_path, uint64_t index) {
  return array_path + "." + std::to_string(index) + ".";
}

// The text of a rule type, or null outside the three.
const char* RuleTypeText(RuleType type) {
  switch (type) {
    case RuleType::kLeverage:
      return kLeverageKey;
    case RuleType::kMarginMultiplier:
      return kMarginMultiplierKey;
    case RuleType::kMarginPercentage:
      return kMarginPercentageKey;
  }
  return nullptr;
}

// Null for a value outside the two, which RuleWriter::Write() turns into a failed save.
const char* PositionRangeTypeText(PositionRangeType type) {
  switch (type) {
    case PositionRangeType::kNotional:
      return kNotional;
    case PositionRangeType::kLots:
      return kLots;
  }
  return nullptr;
}

void LogMemberFailed(const char* key) {
  log::Log(log::Severity::kFatal, "Invalid configuration: cannot get parameter '%s'", key);
}

// One rule object. Every failure logs its own lines and the "cannot get parameter" line of its key.
class RuleReader {
 public:
  // `path` must end with a point, as ElementPath() makes it. The configuration is held by
  // reference and has to outlive the reader.
  RuleReader(ILocalConfiguration& configuration, std::string path)
      : configuration_(configuration), path_(std::move(path)) {}

  // Fills the rule member by member and stops at the first failure, which leaves the rule partly
  // filled; the caller must then drop it. The order matters: the tiers need the value type, and
  // the currency test needs the position range type.
  bool Read(FloatingLeverageRule& rule) {
    if (!ReadPatternOrName(kNameKey, rule.name, false)) return Failed(kNameKey);
    if (!ReadPatternOrName(kSymbolsKey, rule.symbols, true)) return Failed(kSymbolsKey);
    if (!ReadPatternOrName(kGroupsKey, rule.groups, true)) return Failed(kGroupsKey);
    // The currency must be readable but may still be empty here. Whether that is acceptable
    // depends on the range type read below: "Lots" with an empty currency loads, "Notional" with
    // an empty currency fails.
    if (!configuration_.GetStringParameter(path_, kCurrencyKey, rule.currency)) return Failed(kCurrencyKey);
    if (!ReadTime(kStartKey, rule.start)) return Failed(kStartKey);
    if (!ReadTime(kEndKey, rule.end)) return Failed(kEndKey);
    if (!ReadType(rule.value_type)) return Failed(kTypeKey);
    if (!ReadPositionRangeType(rule.position_range_type)) return Failed(kPositionRangeTypeKey);
    if (rule.position_range_type == PositionRangeType::kNotional && rule.currency.empty()) return Failed(kCurrencyKey);
    if (!ReadTiers(rule)) return Failed(kPositionTiersKey);
    if (!ReadOptionalBool(kChangeOnIntervalEndKey, rule.change_on_interval_end)) {
      return Failed(kChangeOnIntervalEndKey);
    }
    if (!ReadOptionalBool(kApplyToNewPositionsKey, rule.apply_to_new_positions)) {
      return Failed(kApplyToNewPositionsKey);
    }
    if (!ReadPriority(rule.priority)) return Failed(kPriorityKey);
    // rule.is_disabled is an optional, while ReadOptionalBool() fills a plain bool, hence the
    // local. An absent key becomes an explicit false, so a loaded rule always has a value here.
    bool is_disabled = false;
    if (!ReadOptionalBool(kIsDisabledKey, is_disabled)) return Failed(kIsDisabledKey);
    rule.is_disabled = is_disabled;
    return true;
  }

 private:
  // Returns false so that Read() can log the key and leave in one statement.
  static bool Failed(const char* key) {
    LogMemberFailed(key);
    return false;
  }

  // A required, non-empty text; pattern lists are normalised and must stay non-empty, or the next
  // save would write what the next load refuses.
  bool ReadPatternOrName(const char* key, std::string& value, bool is_pattern_list) {
    std::string text;
    if (!configuration_.GetStringParameter(path_, key, text) || text.empty()) return false;
    if (is_pattern_list) text = Configuration::NormalisePatterns(text);
    if (text.empty()) return false;
    // Assigned only after both emptiness tests, so a refused text never reaches the rule.
    value = std::move(text);
    return true;
  }

  // The text is split by Configuration::ParseTime(); the writer produces it with
  // Configuration::FormatTime(), so the two formats must stay in step.
  bool ReadTime(const char* key, RuleTime& time) {
    std::string text;
    if (!configuration_.GetStringParameter(path_, key, text) || text.empty()) {
      OXEL_LOG_ERROR("GetStringParameter() failed");
      return false;
    }
    return Configuration::ParseTime(text, time.weekday, time.hour, time.minute);
  }

  bool ReadType(RuleType& type) {
    std::string text;
    if (!configuration_.GetStringParameter(path_, kTypeKey, text)) {
      OXEL_LOG_ERROR("GetStringParameter() failed");
      return false;
    }
    // Comparing with RuleTypeText() makes the reader accept the same texts that the writer
    // produces. The match is exact, so "leverage" in lower case is refused. A new rule type has to
    // be added to this list as well as to RuleTypeText().
    for (const RuleType candidate : {RuleType::kLeverage, RuleType::kMarginMultiplier, RuleType::kMarginPercentage}) {
      if (text == RuleTypeText(candidate)) {
        type = candidate;
        return true;
      }
    }
    OXEL_LOG_ERROR("invalid parameter value: '%s'", text.c_str());
    return false;
  }

  bool ReadPositionRangeType(PositionRangeType& type) {
    // The default for an absent key. Such a rule counts as notional and so needs a non-empty
    // currency in Read().
    type = PositionRangeType::kNotional;
    if (!configuration_.ParameterExists(path_, kPositionRangeTypeKey)) return true;
    std::string text;
    if (!configuration_.GetStringParameter(path_, kPositionRangeTypeKey, text)) {
      OXEL_LOG_ERROR("GetStringParameter() failed");
      return false;
    }
    if (text == kNotional) return true;
    if (text == kLots) {
      type = PositionRangeType::kLots;
      return true;
    }
    OXEL_LOG_ERROR("invalid parameter value: '%s'", text.c_str());
    return false;
  }

  // An absent array is no failure and leaves the rule's tiers as they are. Otherwise the tiers are
  // gathered aside and moved into the rule only when each one has been read.
  bool ReadTiers(FloatingLeverageRule& rule) {
    if (!configuration_.ParameterExists(path_, kPositionTiersKey)) return true;
    const std::string tiers_path = path_ + kPositionTiersKey;
    uint64_t count = 0;
    if (!configuration_.GetArraySize(tiers_path, count)) {
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot get the number of floating leverage position tiers");
      return false;
    }
    std::vector<PositionTier> tiers;
    for (uint64_t index = 0; index < count; ++index) {
      const std::string tier_path = ElementPath(tiers_path, index);
      PositionTier tier;
      if (!ReadDouble(tier_path, kPositionKey, tier.position)) return false;
      if (rule.value_type == RuleType::kLeverage) {
        uint64_t leverage = 0;
        // Leverage is a whole number from 1 to 4294967295. The upper limit protects the cast
        // below: 4294967296 would be cut to 0, the very value refused here.
        if (!configuration_.GetUIntParameter(tier_path, kLeverageKey, leverage) || leverage == 0 ||
            leverage > UINT32_MAX) {
          OXEL_LOG_ERROR("GetUIntParameter() failed");
          return false;
        }
        // The cast also decides which alternative tier.value holds: uint32_t for leverage, double
        // for the margin types. WriteTiers() relies on this pairing.
        tier.value = static_cast<uint32_t>(leverage);
      } else {
        double value = 0;
        // The member's name follows the rule type, so a "MarginMultiplier" rule whose tier has
        // only "MarginPercentage" fails to load.
        if (!ReadDouble(tier_path, RuleTypeText(rule.value_type), value)) return false;
        tier.value = value;
      }
      tiers.push_back(tier);
    }
    rule.position_tiers = std::move(tiers);
    return true;
  }

  bool ReadDouble(const std::string& path, const char* key, double& value) {
    // NaN is refused because it compares false with every number, itself included, so a tier
    // holding it could not be placed in order.
    if (!configuration_.GetDoubleParameter(path, key, value) || std::isnan(value)) {
      OXEL_LOG_ERROR("GetDoubleParameter() failed");
      return false;
    }
    return true;
  }

  bool ReadOptionalBool(const char* key, bool& value) {
    // An absent key leaves the caller's value as the default; a key that is present but cannot be
    // read as a bool is a failure.
    if (!configuration_.ParameterExists(path_, key)) return true;
    return configuration_.GetBoolParameter(path_, key, value);
  }

  // Optional, 1 when absent. A value beyond 32 bits is refused rather than cut to its low bits, which
  // would turn a very low priority into a very high one.
  bool ReadPriority(std::optional<uint32_t>& priority) {
    uint64_t value = 1;
    if (configuration_.ParameterExists(path_, kPriorityKey)) {
      if (!configuration_.GetUIntParameter(path_, kPriorityKey, value)) return false;
      // The full 64-bit value is tested before the cast: 4294967297 cut to 32 bits would become 1,
      // the same as the default.
      if (OXEL_CHECK_FAILED(value > UINT32_MAX)) return false;
    }
    priority = static_cast<uint32_t>(value);
    return true;
  }

  ILocalConfiguration& configuration_;
  const std::string path_;
};

// One rule object written at `index` of the rules array.
class RuleWriter {
 public:
  // The object at `index` must already have been added to the rules array. The index is kept
  // beside the path for use in the error messages.
  RuleWriter(ILocalConfiguration& configuration, uint64_t index)
      : configuration_(configuration), index_(index), path_(ElementPath(kRulesKey, index)) {}

  // Both enum texts are looked up before anything is set, so an unsupported type fails with the
  // rule object still untouched. A later failure leaves the object partly written; nothing is
  // undone here.
  bool Write(const FloatingLeverageRule& rule) {
    const char* type = RuleTypeText(rule.value_type);
    if (!type) {
      OXEL_LOG_ERROR("Unsupported %s parameter with value: %d", kTypeKey, static_cast<int>(rule.value_type));
      return false;
    }
    const char* range_type = PositionRangeTypeText(rule.position_range_type);
    if (!range_type) {
      OXEL_LOG_ERROR("Unsupported %s parameter with value: %d", kPositionRangeTypeKey,
                     static_cast<int>(rule.position_range_type));
      return false;
    }
    if (!SetString(kNameKey, rule.name) || !SetString(kSymbolsKey, rule.symbols) ||
        !SetString(kGroupsKey, rule.groups) || !SetString(kCurrencyKey, rule.currency) ||
        !SetString(kStartKey, Configuration::FormatTime(rule.start)) ||
        !SetString(kEndKey, Configuration::FormatTime(rule.end))) {
      return false;
    }
    // These two flags are written only when true. On load, an absent key keeps the value a new
    // rule starts with.
    if (rule.change_on_interval_end && !SetBool(kChangeOnIntervalEndKey, true)) return false;
    if (rule.apply_to_new_positions && !SetBool(kApplyToNewPositionsKey, true)) return false;
    // Always written, with an empty optional stored as false.
    if (!SetBool(kIsDisabledKey, rule.is_disabled.value_or(false))) return false;
    // An empty priority is stored as 1, the value ReadPriority() also gives for an absent key, so
    // both ways of leaving it out end in the same rule.
    if (!configuration_.SetUIntParameter(path_, kPriorityKey, rule.priority.value_or(1))) {
      OXEL_LOG_ERROR("SetUIntParameter() failed [%s.%llu.%s]", kRulesKey, static_cast<ull>(index_), kPriorityKey);
      return false;
    }
    if (!SetString(kTypeKey, type) || !SetString(kPositionRangeTypeKey, range_type)) return false;
    return WriteTiers(rule);
  }

 private:
  bool SetString(const char* key, const std::string& value) {
    if (configuration_.SetStringParameter(path_, key, value)) return true;
    // %llu expects unsigned long long, which uint64_t is not on every platform, hence the cast.
    OXEL_LOG_ERROR("SetStringParameter() failed [%s.%llu.%s]", kRulesKey, static_cast<ull>(index_), key);
    return false;
  }

  bool SetBool(const char* key, bool value) {
    if (configuration_.SetBoolParameter(path_, key, value)) return true;
    OXEL_LOG_ERROR("SetBoolParameter() failed [%s.%llu.%s]", kRulesKey, static_cast<ull>(index_), key);
    return false;
  }

  bool WriteTiers(const FloatingLeverageRule& rule) {
    // The array is added even for a rule without tiers; such a rule loads back with a count of 0.
    if (!configuration_.AddArray(path_, kPositionTiersKey)) {
      OXEL_LOG_ERROR("AddArray() failed [%s.%llu.%s]", kRulesKey, static_cast<ull>(index_), kPositionTiersKey);
      return false;
    }
    const std::string tiers_path = path_ + kPositionTiersKey;
    for (uint64_t tier_index = 0; tier_index < rule.position_tiers.size(); ++tier_index) {
      const PositionTier& tier = rule.position_tiers[tier_index];
      // The object is appended first and then addressed by tier_index. One object per pass,
      // starting from an empty array, keeps the index equal to the object's place.
      if (!configuration_.AddObjectToArray(tiers_path)) {
        OXEL_LOG_ERROR("AddObjectToArray() failed [%s.%llu.%s]", kRulesKey, static_cast<ull>(index_),
                       kPositionTiersKey);
        return false;
      }
      const std::string tier_path = ElementPath(tiers_path, tier_index);
      // The tier path without its closing point, for the messages.
      const std::string shown_path = tier_path.substr(0, tier_path.size() - 1);
      if (!configuration_.SetDoubleParameter(tier_path, kPositionKey, tier.position)) {
        OXEL_LOG_ERROR("SetDoubleParameter() failed [%s.%s]", shown_path.c_str(), kPositionKey);
        return false;
      }
      const char* value_key = RuleTypeText(rule.value_type);
      // std::get_if gives null when the variant holds another type. The held type must match the
      // rule type: a leverage rule whose tier holds a double ends in the last branch and fails the
      // save instead of writing a converted number.
      const uint32_t* leverage = std::get_if<uint32_t>(&tier.value);
      const double* margin = std::get_if<double>(&tier.value);
      if (rule.value_type == RuleType::kLeverage && leverage) {
        if (!configuration_.SetUIntParameter(tier_path, value_key, *leverage)) {
          OXEL_LOG_ERROR("SetUIntParameter() failed [%s.%s]", shown_path.c_str(), value_key);
          return false;
        }
      } else if (rule.value_type != RuleType::kLeverage && margin) {
        if (!configuration_.SetDoubleParameter(tier_path, value_key, *margin)) {
          OXEL_LOG_ERROR("SetDoubleParameter() failed [%s.%s]", shown_path.c_str(), value_key);
          return false;
        }
      } else {
        OXEL_LOG_ERROR("Unsupported value_type: %d", static_cast<int>(rule.value_type));
        return false;
      }
    }
    return true;
  }

  ILocalConfiguration& configuration_;
  const uint64_t index_;
  const std::string path_;
};

}  // namespace

bool Configuration::LoadConfiguration(ILocalConfiguration& configuration) {
  // Everything is read aside first: a failed load leaves the store as it was.
  RuleList rules(Resource());
  // A document without rules is valid: the list stays empty and, if the rest loads, replaces the
  // rules held before.
  if (configuration.ParameterExists(kRulesKey, "")) {
    uint64_t count = 0;
    if (!configuration.GetArraySize(kRulesKey, count)) {
      log::Log(log::Severity::kFatal, "Invalid configuration: cannot get the number of floating leverage rules");
      return false;
    }
    for (uint64_t index = 0; index < count; ++index) {
      auto rule = std::make_shared<FloatingLeverageRule>();
      // One unreadable rule ends the whole load; no rule is skipped. The half-filled rule and
      // those read before it are dropped with the local list.
      if (!RuleReader(configuration, ElementPath(kRulesKey, index)).Read(*rule)) return false;
      rules.push_back(std::move(rule));
    }
  }
  // The symbol groups are read also without rules: a document may hold groups alone, and they must
  // not be lost at the next save.
  std::pmr::vector<std::pmr::string> patterns(Resource());
  if (configuration.ParameterExists("", kSymbolGroupsKey)) {
    uint64_t count = 0;
    if (!configuration.GetArraySize(kSymbolGroupsKey, count)) {
      log::Log(log::Severity::kFatal,
               "Invalid configuration: cannot get the number of floating leverage symbol groups");
      return false;
    }
    for (uint64_t index = 0; index < count; ++index) {
      const std::string path = ElementPath(kSymbolGroupsKey, index);
      std::string text;
      // The elements are bare texts rather than objects, so the element's path is enough and no
      // member key is given. An empty pattern fails the load.
      if (!configuration.GetStringParameter(path, "", text) || text.empty()) {
        log::Log(log::Severity::kFatal,
                 "Invalid configuration: cannot get floating leverage symbol group patterns at %s", path.c_str());
        return false;
      }
      patterns.emplace_back(text);
    }
  }
  // Taken before this store's lock: the document's lock comes first.
  std::string json_configuration = configuration.ToJsonString();
  // Taken only for the swap and the index rebuild, so threads using the store do not wait while
  // the document is read.
  std::unique_lock lock(lock_);
  // Both local lists were built on Resource() because a pmr container can take over another's
  // storage in a move assignment only when their memory resources compare equal; otherwise the
  // elements are moved one by one.
  rules_ = std::move(rules);
  symbol_group_patterns_ = std::move(patterns);
  json_configuration_ = std::move(json_configuration);
  // The full symbol names given to Init stay: the index follows the new rules at once.
  RebuildLocked();
  return true;
}

// Writes the rules and then the symbol groups into the given document. The shared lock is held to
// the end, so both come from the same state of the store while other readers can continue. On
// failure the document is left partly written, and the caller must not use it.
bool Configuration::SaveConfiguration(ILocalConfiguration& configuration) {
  std::shared_lock lock(lock_);
  if (!configuration.AddArray("", kRulesKey)) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", kRulesKey);
    return false;
  }
  // Counts the rules written, not the places in rules_. For the list A, null, B the null is
  // skipped and B is written at index 1, where AddObjectToArray() has just put its object;
  // counting the null would address a missing index 2.
  uint64_t index = 0;
  for (const auto& rule : rules_) {
    if (OXEL_CHECK_FAILED(!rule)) continue;
    if (!configuration.AddObjectToArray(kRulesKey)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", kRulesKey);
      return false;
    }
    if (!RuleWriter(configuration, index).Write(*rule)) return false;
    ++index;
  }
  // Without groups the key is left out, which LoadConfiguration() reads as an empty list. The
  // rules array, in contrast, is written even when empty.
  if (symbol_group_patterns_.empty()) return true;
  if (!configuration.AddArray("", kSymbolGroupsKey)) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", kSymbolGroupsKey);
    return false;
  }
  for (const auto& pattern : symbol_group_patterns_) {
    // std::pmr::string and std::string are different types because their allocators differ, so the
    // pattern has to be copied explicitly.
    if (!configuration.AddStringToArray(kSymbolGroupsKey, std::string(pattern))) {
      OXEL_LOG_ERROR("AddStringToArray() failed [%s]", kSymbolGroupsKey);
      return false;
    }
  }
  return true;
}

}  // namespace oxel::floating_leverage
