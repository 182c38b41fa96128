// The model's hedging-multiplier rules: per login, per colour and per group configuration. Every change
// saves the whole document; when the save fails the rule tables are put back exactly as they were, so
// memory and file agree.

#include <utility>

#include "configuration_impl.h"
#include "log_number.h"
#include "oxel/core/logger.h"

namespace oxel::metatrader {

// Upserts in memory first, then saves; the login's previous state is kept so that a failed save
// can be undone. Login 0 is refused. The multiplier itself is not range-checked here.
bool ConfigurationImpl::AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) {
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  if (OXEL_CHECK_FAILED(!login)) return false;
  // try_emplace leaves an existing entry untouched, so the exchange on the next line can still
  // read the old value. With 1001 stored at 100 and a call for 150, inserted is false,
  // old_multiplier becomes 100 and the entry 150. For a new login the exchange just rewrites the
  // same number.
  const auto [iter, inserted] = hedging_multipliers_per_login_.try_emplace(login, multiplier);
  const int32_t old_multiplier = std::exchange(iter->second, multiplier);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    // The undo depends on what happened above: a login that was new must vanish again, while an
    // existing one gets its old number back.
    if (inserted) {
      hedging_multipliers_per_login_.erase(login);
    } else {
      hedging_multipliers_per_login_[login] = old_multiplier;
    }
    return false;
  }
  return true;
}

// Removing a login that has no rule counts as a failed check and returns false without saving.
bool ConfigurationImpl::RemoveHedgingMultiplierPerLogin(uint64_t login) {
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  if (OXEL_CHECK_FAILED(!login)) return false;
  const auto iter = hedging_multipliers_per_login_.find(login);
  if (OXEL_CHECK_FAILED(iter == hedging_multipliers_per_login_.end())) return false;
  // Read before the erase, which invalidates iter; the rollback needs this value.
  const int32_t old_multiplier = iter->second;
  hedging_multipliers_per_login_.erase(iter);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    hedging_multipliers_per_login_.emplace(login, old_multiplier);
    return false;
  }
  return true;
}

// Same update and rollback scheme as for logins, except that colour 0 is accepted as a key.
bool ConfigurationImpl::AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier) {
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  const auto [iter, inserted] = hedging_multiplier_colours_.try_emplace(colour, multiplier);
  const int32_t old_multiplier = std::exchange(iter->second, multiplier);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    if (inserted) {
      hedging_multiplier_colours_.erase(colour);
    } else {
      hedging_multiplier_colours_[colour] = old_multiplier;
    }
    return false;
  }
  return true;
}

// An unknown colour returns false; after a failed save the erased pair is inserted again.
bool ConfigurationImpl::RemoveHedgingMultiplierColour(uint32_t colour) {
  if (OXEL_CHECK_FAILED(!IsValid())) return false;
  const auto iter = hedging_multiplier_colours_.find(colour);
  if (OXEL_CHECK_FAILED(iter == hedging_multiplier_colours_.end())) return false;
  const int32_t old_multiplier = iter->second;
  hedging_multiplier_colours_.erase(iter);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    hedging_multiplier_colours_.emplace(colour, old_multiplier);
    return false;
  }
  return true;
}

// Changes memory only, so the caller must save. Returns end() when the rule is refused, which a
// successful insert never does.
HedgingMultiplierConfigs::iterator ConfigurationImpl::AddHedgingMultiplierConfigEntry(
    const HedgingMultiplierConfigKey& key, const std::string& groups) {
  const auto [first, last] = hedging_multiplier_configs_.equal_range(key);
  for (auto iter = first; iter != last; ++iter) {
    // A clash needs both an overlap and identical groups text, so overlapping rules with different
    // groups strings can coexist.
    if (iter->first.Overlaps(key) && iter->second == groups) return hedging_multiplier_configs_.end();
  }
  // The hint places the new rule behind those with an equivalent key, so earlier rules keep their
  // order.
  return hedging_multiplier_configs_.emplace_hint(last, key, groups);
}

bool ConfigurationImpl::AddHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume, uint64_t max_volume,
                                                   uint64_t min_volume_ext, uint64_t max_volume_ext,
                                                   const std::string& groups, int32_t multiplier) {
  HedgingMultiplierConfigKey key;
  if (!ecn::MakeHedgingMultiplierConfigKey(ecn::Symbol(symbol.c_str()), min_volume, max_volume, min_volume_ext,
                                           max_volume_ext, multiplier, key)) {
    return false;
  }
  const auto entry = AddHedgingMultiplierConfigEntry(key, groups);
  if (entry == hedging_multiplier_configs_.end()) {
    OXEL_LOG_ERROR("cannot add hedging multiplier %d%% for symbol %s, min volume ext: %llu, max volume ext: %llu",
                   multiplier, symbol.c_str(), Ull(key.min_volume_ext), Ull(key.max_volume_ext));
    return false;
  }
  // The iterator from the insert is kept so that a failed save erases exactly this rule and not a
  // neighbour with an equivalent key.
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    hedging_multiplier_configs_.erase(entry);
    return false;
  }
  return true;
}

bool ConfigurationImpl::RemoveHedgingMultiplierConfig(const std::string& symbol, uint64_t min_volume,
                                                      uint64_t max_volume, uint64_t min_volume_ext,
                                                      uint64_t max_volume_ext, const std::string& groups) {
  HedgingMultiplierConfigKey key;
  // The multiplier is not among the arguments, so 0 fills its place; the rule is picked out by
  // interval and groups text.
  const bool built = ecn::MakeHedgingMultiplierConfigKey(ecn::Symbol(symbol.c_str()), min_volume, max_volume,
                                                         min_volume_ext, max_volume_ext, 0, key);
  auto [entry, last] = hedging_multiplier_configs_.equal_range(key);
  while (entry != last && !(entry->first.SameInterval(key) && entry->second == groups)) ++entry;
  // A key that could not be built and a rule that was not found end in the same log entry and
  // result.
  if (!built || entry == last) {
    OXEL_LOG_ERROR(
        "cannot remove hedging multiplier for symbol %s, min volume ext: %llu, max volume ext: %llu, "
        "groups: '%s'",
        symbol.c_str(), Ull(key.min_volume_ext), Ull(key.max_volume_ext), groups.c_str());
    return false;
  }
  // A full copy, since erase destroys the element and the rollback needs both key and groups.
  const auto removed = *entry;
  // erase returns the following element, which marks the old position. With rules A, B, C under
  // equivalent keys, removing B yields C, and inserting before C restores A, B, C; an insert
  // without the hint would give A, C, B.
  const auto next = hedging_multiplier_configs_.erase(entry);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    // Back at its old place among the rules of its symbol: the order decides which rule a group takes.
    hedging_multiplier_configs_.emplace_hint(next, removed);
    return false;
  }
  return true;
}

}  // namespace oxel::metatrader
