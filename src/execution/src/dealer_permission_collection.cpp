/*
 * Keeps the set of dealer logins listed in the kDealersOverridingPrices parameter, loaded at
 * construction and read anew whenever that parameter changes. A missing or removed parameter
 * counts as an empty list, which is valid. A list with one bad login is refused as a whole,
 * leaving an empty set and is_valid_ false until a later load succeeds.
 */
#include "oxel/execution/dealer_permission_collection.h"

#include <string_view>

#include "absl/strings/str_split.h"
#include "canonical_number.h"
#include "oxel/core/logger.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/gateway_config/configuration.h"

namespace oxel::mt5 {

DealerPermissionCollection::DealerPermissionCollection(const metatrader::IConfiguration& configuration) {
  Load(configuration.GetParameter(kDealersOverridingPrices, ecn::ParameterValue("")).AsString());
}

void DealerPermissionCollection::OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue& value) {
  if (name == kDealersOverridingPrices) Load(value.AsString());
}

void DealerPermissionCollection::OnParameterRemoved(const std::string& name) {
  if (name == kDealersOverridingPrices) Load("");
}

void DealerPermissionCollection::Load(const std::string& text) {
  is_valid_ = InitDealerOverridingPrices(text);
  if (!is_valid_) OXEL_LOG_ERROR("InitDealerOverridingPrices() failed");
}

bool DealerPermissionCollection::InitDealerOverridingPrices(const std::string& text) {
  // Old logins go first, so a failed load never leaves earlier permissions in force.
  dealers_.clear();
  if (text.empty()) return true;
  std::vector<absl::string_view> pieces = absl::StrSplit(text, ',');
  // A comma at the very end closes the list rather than opening an empty piece.
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  for (const absl::string_view piece : pieces) {
    uint64_t login = 0;
    // "7,8," is accepted, but "7,,8", "07" and a login of 0 are refused.
    if (!detail::ParseCanonical(std::string_view(piece.data(), piece.size()), login) || login == 0) {
      OXEL_LOG_ERROR("SimpleAtoi(%.*s) failed", static_cast<int>(piece.size()), piece.data());
      dealers_.clear();
      return false;
    }
    if (!dealers_.insert(login).second) {
      OXEL_LOG_ERROR("'%llu' already exists", static_cast<unsigned long long>(login));
      dealers_.clear();
      return false;
    }
  }
  return true;
}

}  // namespace oxel::mt5
