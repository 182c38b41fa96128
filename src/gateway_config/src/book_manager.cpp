/*
 * Builds the hedging multiplier rules from the gateway configuration and answers multiplier
 * lookups from them. BookManager owns one Impl, which derives from ecn::BookManager, and each
 * public method forwards to it. Colour multipliers, per-login multipliers and group names are
 * copied in once, at construction; later changes come through the add, update and delete methods.
 * The configuration is held as const, so nothing changed here is written back to it.
 */
#include "oxel/gateway_config/book_manager.h"

#include <utility>

#include "oxel/core/logger.h"
#include "oxel/gateway_config/hedging_multipliers.h"

namespace oxel::metatrader {

// The rules of ecn::BookManager, loaded from the gateway configuration.
class BookManager::Impl final : public ecn::BookManager {
 public:
  Impl(const std::vector<std::string>& group_names, std::shared_ptr<const IConfiguration> configuration)
      : ecn::BookManager(std::make_shared<HedgingMultiplierByColour>(),
                         std::make_shared<HedgingMultiplierConfigCollection>(configuration)) {
    // The base class is already built at this point, so the check can only skip the loading. With
    // a null configuration the object still exists, but it gets no colours, no logins and none of
    // `group_names` either.
    if (OXEL_CHECK_FAILED(!configuration)) return;
    for (const auto& [colour, multiplier] : configuration->GetHedgingMultipliersByColour()) {
      // A refused entry is logged and the loop goes on, so one bad colour does not cost the
      // others.
      if (!AddOrUpdate(colour, multiplier)) OXEL_LOG_ERROR("AddOrUpdate() failed");
    }
    for (const auto& [login, multiplier] : configuration->GetHedgingMultipliersPerLogin()) {
      if (!AddOrUpdateHedgingMultiplierPerLogin(login, multiplier)) {
        OXEL_LOG_ERROR("login '%llu' already exists", static_cast<unsigned long long>(login));
      }
    }
    for (const std::string& group : group_names) AddOrUpdateGroup(group);
  }
};

BookManager::BookManager(const std::vector<std::string>& group_names,
                         std::shared_ptr<const IConfiguration> configuration)
    : impl_(std::make_unique<Impl>(group_names, std::move(configuration))) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl type to
// delete it.
BookManager::~BookManager() = default;

std::optional<int32_t> BookManager::GetHedgingMultiplier(uint64_t login, uint32_t colour, const ecn::Symbol& symbol,
                                                         uint64_t volume_ext, std::string_view group) const {
  return impl_->GetHedgingMultiplier(login, colour, symbol, volume_ext, group);
}
bool BookManager::AddOrUpdateGroup(const std::string& group) { return impl_->AddOrUpdateGroup(group); }
bool BookManager::DeleteGroup(const std::string& group) { return impl_->DeleteGroup(group); }
bool BookManager::AddOrUpdate(uint32_t colour, int32_t multiplier) { return impl_->AddOrUpdate(colour, multiplier); }
// A rule is named by its symbol, both volume ranges and its groups, the same key that Add takes;
// the multiplier is not needed to delete it.
bool BookManager::Delete(const ecn::Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
                         uint64_t max_volume_ext, const std::string& groups) {
  return impl_->Delete(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, groups);
}
bool BookManager::Delete(uint32_t colour) { return impl_->Delete(colour); }
bool BookManager::AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) {
  return impl_->AddOrUpdateHedgingMultiplierPerLogin(login, multiplier);
}
bool BookManager::RemoveHedgingMultiplierPerLogin(uint64_t login) {
  return impl_->RemoveHedgingMultiplierPerLogin(login);
}
bool BookManager::Add(const ecn::Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
                      uint64_t max_volume_ext, const std::string& groups, int32_t multiplier) {
  return impl_->Add(symbol, min_volume, max_volume, min_volume_ext, max_volume_ext, groups, multiplier);
}

}  // namespace oxel::metatrader
