/*
 * Answers which hedging multiplier applies to a client order and keeps the rules behind that
 * answer up to date. BookManager passes its calls to Impl, which owns the per-login table and
 * shares the colour and group-configuration tables with whoever supplied them. A lookup tries
 * login, then colour, then group configuration, and the first table with an entry decides. Changes
 * go to one table each, so removing a login's entry lets the colour or group rule show through
 * again. Nothing here locks, so one manager and its tables belong on one thread.
 */
#include "oxel/ecn_model/book_manager.h"

#include <unordered_map>
#include <utility>

#include "oxel/core/logger.h"

namespace oxel::ecn {

class BookManager::Impl {
 public:
  static std::unique_ptr<Impl> Create(std::shared_ptr<IHedgingMultiplierByColour> hedging_multipliers_by_colours,
                                      std::shared_ptr<IHedgingMultiplierConfigCollection> hedging_multiplier_configs) {
    // The constructor is private, which std::make_unique could not reach, hence the plain new.
    return std::unique_ptr<Impl>(
        new Impl(std::move(hedging_multipliers_by_colours), std::move(hedging_multiplier_configs)));
  }

  // A stored 0 is an answer, not a gap: with login 7 set to 0 and its colour set to 50, the result
  // is 0. The group, symbol and volume matter only when neither login nor colour has an entry.
  std::optional<int32_t> GetHedgingMultiplier(uint64_t login, uint32_t colour, const Symbol& symbol,
                                              uint64_t volume_ext, std::string_view group) const {
    if (const auto iter = hedging_multipliers_per_login_.find(login); iter != hedging_multipliers_per_login_.end()) {
      return iter->second;
    }
    // A null colour table is skipped silently here, whereas changing a colour without one fails
    // the check.
    if (hedging_multipliers_by_colours_) {
      if (const auto multiplier = hedging_multipliers_by_colours_->Get(colour)) return multiplier;
    }
    if (OXEL_CHECK_FAILED(!hedging_multiplier_configs_)) return std::nullopt;
    return hedging_multiplier_configs_->GetHedgingMultiplier(group, symbol, volume_ext);
  }

  bool AddOrUpdateGroup(const std::string& group) {
    if (OXEL_CHECK_FAILED(!hedging_multiplier_configs_)) return false;
    return hedging_multiplier_configs_->AddGroup(group);
  }

  bool DeleteGroup(const std::string& group) {
    if (OXEL_CHECK_FAILED(!hedging_multiplier_configs_)) return false;
    return hedging_multiplier_configs_->RemoveGroup(group);
  }

  bool AddOrUpdate(uint32_t colour, int32_t multiplier) {
    if (OXEL_CHECK_FAILED(!hedging_multipliers_by_colours_)) return false;
    return hedging_multipliers_by_colours_->AddOrUpdate(colour, multiplier);
  }

  bool Delete(uint32_t colour) {
    if (OXEL_CHECK_FAILED(!hedging_multipliers_by_colours_)) return false;
    return hedging_multipliers_by_colours_->Remove(colour);
  }

  // With both extended volumes 0, legacy volumes 100 to 200 become the interval [100'000'000,
  // 200'000'000]. False does not always mean that nothing changed: on an overlap in one group, the
  // other matching groups still take the rule.
  bool Add(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
           uint64_t max_volume_ext, const std::string& groups, int32_t multiplier) {
    if (OXEL_CHECK_FAILED(!hedging_multiplier_configs_)) return false;
    HedgingMultiplierConfigKey key;
    if (!MakeHedgingMultiplierConfigKey(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, multiplier,
                                        key)) {
      return false;
    }
    return hedging_multiplier_configs_->AddConfig(key, groups);
  }

  bool Delete(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
              uint64_t max_volume_ext, const std::string& groups) {
    if (OXEL_CHECK_FAILED(!hedging_multiplier_configs_)) return false;
    HedgingMultiplierConfigKey key;
    // The 0 only fills the multiplier field; RemoveConfig finds the rule by symbol, interval and
    // patterns. The volumes go through the same conversion as in Add, so a rule added in legacy
    // units can be removed in either unit.
    if (!MakeHedgingMultiplierConfigKey(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, 0, key)) {
      return false;
    }
    return hedging_multiplier_configs_->RemoveConfig(key, groups);
  }

  bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) {
    // Login 0 never enters the table, so a lookup with login 0 always falls through to colour and
    // group.
    if (OXEL_CHECK_FAILED(!login)) return false;
    hedging_multipliers_per_login_.insert_or_assign(login, multiplier);
    return true;
  }

  bool RemoveHedgingMultiplierPerLogin(uint64_t login) {
    if (OXEL_CHECK_FAILED(!login)) return false;
    // erase returns the number of entries removed, so 0 means the login had no multiplier; that is
    // logged and reported as false.
    if (hedging_multipliers_per_login_.erase(login) == 0) {
      OXEL_LOG_ERROR("login '%llu' is not found", static_cast<unsigned long long>(login));
      return false;
    }
    return true;
  }

 private:
  Impl(std::shared_ptr<IHedgingMultiplierByColour> hedging_multipliers_by_colours,
       std::shared_ptr<IHedgingMultiplierConfigCollection> hedging_multiplier_configs)
      : hedging_multipliers_by_colours_(std::move(hedging_multipliers_by_colours)),
        hedging_multiplier_configs_(std::move(hedging_multiplier_configs)) {}

  // Either pointer may be null: construction accepts it, and the methods that need the table check
  // it on each call.
  std::shared_ptr<IHedgingMultiplierByColour> hedging_multipliers_by_colours_;
  std::shared_ptr<IHedgingMultiplierConfigCollection> hedging_multiplier_configs_;
  std::unordered_map<uint64_t, int32_t> hedging_multipliers_per_login_;
};

BookManager::BookManager(std::shared_ptr<IHedgingMultiplierByColour> hedging_multipliers_by_colours,
                         std::shared_ptr<IHedgingMultiplierConfigCollection> hedging_multiplier_configs)
    : impl_(Impl::Create(std::move(hedging_multipliers_by_colours), std::move(hedging_multiplier_configs))) {}

// Defined after Impl because a std::unique_ptr can destroy its object only where the type is
// complete.
BookManager::~BookManager() = default;

std::optional<int32_t> BookManager::GetHedgingMultiplier(uint64_t login, uint32_t colour, const Symbol& symbol,
                                                         uint64_t volume_ext, std::string_view group) const {
  if (OXEL_CHECK_FAILED(!impl_)) return std::nullopt;
  return impl_->GetHedgingMultiplier(login, colour, symbol, volume_ext, group);
}

bool BookManager::AddOrUpdateGroup(const std::string& group) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->AddOrUpdateGroup(group);
}

bool BookManager::DeleteGroup(const std::string& group) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->DeleteGroup(group);
}

bool BookManager::AddOrUpdate(uint32_t colour, int32_t multiplier) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->AddOrUpdate(colour, multiplier);
}

// Removes a group-configuration rule; the overload taking only a colour removes that colour's
// multiplier instead.
bool BookManager::Delete(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
                         uint64_t max_volume_ext, const std::string& groups) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->Delete(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, groups);
}

bool BookManager::Delete(uint32_t colour) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->Delete(colour);
}

bool BookManager::AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->AddOrUpdateHedgingMultiplierPerLogin(login, multiplier);
}

bool BookManager::RemoveHedgingMultiplierPerLogin(uint64_t login) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->RemoveHedgingMultiplierPerLogin(login);
}

bool BookManager::Add(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
                      uint64_t max_volume_ext, const std::string& groups, int32_t multiplier) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->Add(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, groups, multiplier);
}

std::shared_ptr<IBookManager> CreateBookManager(
    std::shared_ptr<IHedgingMultiplierByColour> hedging_multipliers_by_colours,
    std::shared_ptr<IHedgingMultiplierConfigCollection> hedging_multiplier_configs) {
  // Null tables are not refused here; they show up only later, as failed checks in the calls that
  // need them.
  return std::make_shared<BookManager>(std::move(hedging_multipliers_by_colours),
                                       std::move(hedging_multiplier_configs));
}

}  // namespace oxel::ecn
