#pragma once

// The MT5 dealer logins that may override the execution price of the orders they execute, read from
// the global parameter "DealersOverridingPrices" (decimal logins separated by ','). The parameter's
// changes apply at once: a dealer taken off the list loses the right with the change.
//
// Thread safety: none. One collection per worker, used on that worker's thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "oxel/publish_port/order_execution.h"

namespace oxel::ecn {
class ParameterValue;
}  // namespace oxel::ecn
namespace oxel::metatrader {
class IConfiguration;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

inline constexpr const char* kDealersOverridingPrices = "DealersOverridingPrices";

class DealerPermissionCollection final : public IDealerPermissionCollection {
 public:
  // Reads the parameter; a malformed value leaves the collection empty and not valid.
  explicit DealerPermissionCollection(const metatrader::IConfiguration& configuration);

  // The parameter was read without error.
  bool IsValid() const { return is_valid_; }
  bool CanOverridePrices(uint64_t login) const override { return dealers_.contains(login); }

  // A change of a global parameter; only "DealersOverridingPrices" matters. A malformed new value
  // leaves no dealer with the right (and the collection not valid) until a sound value arrives.
  void OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue& value) override;
  void OnParameterRemoved(const std::string& name) override;

 private:
  bool InitDealerOverridingPrices(const std::string& text);
  void Load(const std::string& text);

  absl::flat_hash_set<uint64_t> dealers_;
  bool is_valid_ = false;
};

}  // namespace oxel::mt5
