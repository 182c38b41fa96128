/*
 * Keeps, for each registered group, the hedging multiplier rules that apply to it and answers
 * which multiplier fits a symbol and volume. AddGroup must come first: it copies the matching
 * rules out of the configuration, and AddConfig and RemoveConfig then adjust the groups already
 * held. Within one rule set the volume intervals stay disjoint, because each insertion is preceded
 * by an overlap test, and lookups rely on that. A separate small map holds multipliers by colour.
 * None of these methods takes a lock, so callers sharing an object between threads must serialise
 * their calls.
 */
#include "oxel/gateway_config/hedging_multipliers.h"

#include <utility>
#include <vector>

#include "log_number.h"
#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"

namespace oxel::metatrader {

namespace {

// Divides stored volumes for the log text in AddGroup only; rule matching compares the integers. A
// stored 150000000 prints as 1.50000000.
constexpr double kExtendedVolumePerLot = 1e8;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// HedgingMultiplierByColour

bool HedgingMultiplierByColour::AddOrUpdate(uint32_t colour, int32_t multiplier) {
  multipliers_.insert_or_assign(colour, multiplier);
  return true;
}

std::optional<int32_t> HedgingMultiplierByColour::Get(uint32_t colour) const {
  // An absent colour gives nullopt, which keeps it distinct from a colour stored with multiplier
  // 0.
  const auto iter = multipliers_.find(colour);
  if (iter == multipliers_.end()) return std::nullopt;
  return iter->second;
}

bool HedgingMultiplierByColour::Remove(uint32_t colour) {
  if (multipliers_.erase(colour) == 0) {
    OXEL_LOG_ERROR("color %u is not found", colour);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// HedgingMultiplierConfigCollection

HedgingMultiplierConfigCollection::HedgingMultiplierConfigCollection(
    std::shared_ptr<const IConfiguration> configuration)
    : configuration_(std::move(configuration)) {
  if (OXEL_CHECK_FAILED(!configuration_)) return;
}

// A matching '-' pattern ends the scan with false, while a matching '+' only sets the flag, so
// exclusion wins in either order. If one '+' and one '-' pattern both match the group, the result
// is false whichever comes first. A group that no pattern matches is unsupported.
bool HedgingMultiplierConfigCollection::IsGroupSupported(const char* group, const std::string& groups) {
  if (OXEL_CHECK_FAILED(!group || !*group)) return false;
  if (OXEL_CHECK_FAILED(groups.empty())) return false;
  std::vector<std::string> patterns;
  if (!string::StringUtils::Split(groups, patterns, ',')) {
    OXEL_LOG_ERROR("cannot split group patterns: '%s'", groups.c_str());
    return false;
  }
  bool supported = false;
  for (const std::string& pattern : patterns) {
    // A lone sign has no text to match, so it is passed over and the remaining patterns still
    // count.
    if (OXEL_CHECK_FAILED(pattern.size() <= 1)) continue;
    if (pattern[0] == '+') {
      if (string::IsMatch(pattern.c_str() + 1, group, 0)) supported = true;
    } else if (pattern[0] == '-') {
      if (string::IsMatch(pattern.c_str() + 1, group, 0)) return false;
    } else {
      OXEL_LOG_ERROR("invalid pattern: '%s' [should start with '+' or '-']", pattern.c_str());
    }
  }
  return supported;
}

HedgingMultiplierConfigCollection::KeySet::const_iterator HedgingMultiplierConfigCollection::FindOverlap(
    const KeySet& set, const ecn::HedgingMultiplierConfigKey& key) {
  // The keys that start at or below the new maximum end with the candidate; since the held intervals
  // are disjoint, it also ends last, so only it can reach the new minimum.
  ecn::HedgingMultiplierConfigKey probe;
  // With 100-200 and 300-400 held and 150-250 asked for, the probe starts at 250, upper_bound
  // lands on 300-400, and the step back gives 100-200, which overlaps. For 220-250 the same
  // candidate is reached but does not overlap, so the result is end().
  probe.symbol = key.symbol;
  probe.min_volume_ext = key.max_volume_ext;
  auto iter = set.upper_bound(probe);
  if (iter == set.begin()) return set.end();
  --iter;
  return iter->key.Overlaps(key) ? iter : set.end();
}

std::optional<int32_t> HedgingMultiplierConfigCollection::Find(const KeySet& set, const ecn::Symbol& symbol,
                                                               uint64_t volume_ext) {
  ecn::HedgingMultiplierConfigKey probe;
  // A single volume is looked up as an interval whose two ends are equal, so the overlap search
  // serves here too. Disjoint intervals mean that at most one rule can answer.
  probe.symbol = symbol;
  probe.min_volume_ext = volume_ext;
  probe.max_volume_ext = volume_ext;
  const auto found = FindOverlap(set, probe);
  if (found == set.end()) return std::nullopt;
  return found->key.multiplier;
}

bool HedgingMultiplierConfigCollection::AddGroup(const std::string& group_name) {
  if (OXEL_CHECK_FAILED(group_name.empty())) return false;
  if (OXEL_CHECK_FAILED(!configuration_)) return false;
  // A group that is already held keeps its rules as they are, and the call still succeeds. To read
  // the configuration afresh, the group has to be removed first.
  const auto [iter, inserted] = group_configs_.try_emplace(group_name);
  if (!inserted) return true;
  GroupEntry& entry = iter->second;
  for (const auto& [key, groups] : configuration_->GetHedgingMultiplierConfigs()) {
    if (!IsGroupSupported(group_name.c_str(), groups)) continue;
    KeySet& set = SetOf(entry, key);
    // Rules are offered in configuration order, so on an overlap the earlier rule stays and the
    // later one is left out of this group.
    if (FindOverlap(set, key) != set.end()) {
      log::Log(log::Severity::kError,
               "Multiple A/B-Book rules for group '%s' for %s: applying hedging multiplier %d (min volume: %.8f, "
               "max volume: %.8f, group pattern: '%s')",
               group_name.c_str(), key.SymbolText(), key.multiplier,
               static_cast<double>(key.min_volume_ext) / kExtendedVolumePerLot,
               static_cast<double>(key.max_volume_ext) / kExtendedVolumePerLot, groups.c_str());
      continue;
    }
    // The pattern text is stored with the rule because RemoveConfig compares it to tell apart two
    // rules with the same interval.
    set.insert(Rule{key, groups});
  }
  return true;
}

bool HedgingMultiplierConfigCollection::RemoveGroup(const std::string& group) {
  if (OXEL_CHECK_FAILED(group.empty())) return false;
  if (group_configs_.erase(group) == 0) {
    OXEL_LOG_ERROR("group '%s' is not found", group.c_str());
    return false;
  }
  return true;
}

bool HedgingMultiplierConfigCollection::AddConfig(const ecn::HedgingMultiplierConfigKey& key,
                                                  const std::string& groups) {
  if (OXEL_CHECK_FAILED(key.min_volume_ext > key.max_volume_ext)) return false;
  // Turns false once any matching group refuses the rule. Groups that accepted it keep it: if the
  // second of three overlaps, the first and third hold the rule and the result is false. With no
  // matching group the result is true.
  bool taken_everywhere = true;
  for (auto& [group, entry] : group_configs_) {
    if (!IsGroupSupported(group.c_str(), groups)) continue;
    KeySet& set = SetOf(entry, key);
    if (FindOverlap(set, key) != set.end()) {
      // The flag is still true only at the first refusal, so the error is logged once per call and
      // not once per group.
      if (taken_everywhere) {
        OXEL_LOG_ERROR("overlapping interval %llu - %llu for %s", Ull(key.min_volume_ext), Ull(key.max_volume_ext),
                       key.SymbolText());
      }
      taken_everywhere = false;
      continue;
    }
    set.insert(Rule{key, groups});
  }
  return taken_everywhere;
}

bool HedgingMultiplierConfigCollection::RemoveConfig(const ecn::HedgingMultiplierConfigKey& key,
                                                     const std::string& groups) {
  for (auto& [group, entry] : group_configs_) {
    if (!IsGroupSupported(group.c_str(), groups)) continue;
    KeySet& set = SetOf(entry, key);
    const auto found = FindOverlap(set, key);
    if (found == set.end()) continue;
    // Held intervals are disjoint: when this rule is held, it is the only overlap. Another rule held
    // in its place (the one that reached the group first) stays.
    if (found->key.SameInterval(key) && found->groups == groups) {
      set.erase(found);
      // Refill reads the configuration, so the removed rule must already be gone from there;
      // otherwise it would be inserted again here.
      Refill(group, set, key);
    } else {
      OXEL_LOG_ERROR("cannot remove hedging multiplier configuration");
    }
  }
  return true;
}

void HedgingMultiplierConfigCollection::Refill(const std::string& group, KeySet& set,
                                               const ecn::HedgingMultiplierConfigKey& removed) {
  // A rule that this group refused because it overlapped the removed one would otherwise stay out
  // until the group is added again, and the group's orders would miss a configured multiplier. The
  // configuration's rules are offered again in its order, so the first one to reach the group wins,
  // as when the group was added.
  for (const auto& [key, groups] : configuration_->GetHedgingMultiplierConfigs()) {
    // Only a rule that overlaps the removed interval can have been kept out by it, so the others
    // need no second attempt.
    if (key.symbol != removed.symbol || !key.Overlaps(removed)) continue;
    if (!IsGroupSupported(group.c_str(), groups)) continue;
    // This also sees rules inserted earlier in this loop. If 0-100 is removed and the
    // configuration lists 50-150 before 80-120, the first goes in and the second then overlaps it
    // and stays out.
    if (FindOverlap(set, key) != set.end()) continue;
    set.insert(Rule{key, groups});
  }
}

std::optional<int32_t> HedgingMultiplierConfigCollection::GetHedgingMultiplier(std::string_view group,
                                                                               const ecn::Symbol& symbol,
                                                                               uint64_t volume_ext) const {
  if (OXEL_CHECK_FAILED(group.empty())) return std::nullopt;
  if (OXEL_CHECK_FAILED(!volume_ext)) return std::nullopt;
  const auto iter = group_configs_.find(group);
  if (iter == group_configs_.end()) {
    // A string_view need not end in a null character, so the length is passed along with the
    // pointer.
    OXEL_LOG_ERROR("group '%.*s' is not found", static_cast<int>(group.size()), group.data());
    return std::nullopt;
  }
  if (!symbol.IsEmpty()) {
    // A rule for the symbol itself takes precedence, and the general rules fill the volumes it
    // does not cover. With symbol rule 1-100 giving 2 and general rule 1-1000 giving 5, volume 50
    // yields 2 and volume 500 yields 5.
    if (const auto multiplier = Find(iter->second.per_symbol, symbol, volume_ext)) return multiplier;
  }
  return Find(iter->second.all_symbols, ecn::Symbol(), volume_ext);
}

}  // namespace oxel::metatrader
