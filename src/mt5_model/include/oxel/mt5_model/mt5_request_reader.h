#pragma once

// Fills an Mt5Request from what the MT5 Gateway API hands the dealer: the request object and the
// order and position objects that may come with it. The record copies everything it keeps, so it
// outlives the callback. Thread safety: no state; any thread.

#include <array>
#include <cstdint>
#include <optional>

#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/mt5_model/mt5_request.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

// Where the gateway finds values in a request's API data, from its settings.
struct Mt5RequestApiDataSettings {
  // The gateway's own application id ("Mt5GatewayAppId"): index 8 an order price, index 10 a trade
  // request id, indexes 1 and 2 a reference pair.
  uint16_t app_id = kDefaultMt5GatewayAppId;
  // The eight configured API-data locations whose values the record carries.
  std::array<std::optional<ApiDataLocation>, kMt5RequestApiDataCount> locations{};
  // "RequestABookVolumeExtApiDataLocation", parsed.
  std::optional<ApiDataLocation> abook_volume_location;
  // "ReturnFillPolicyAsIOC" is a boolean true: the return fill type arrives as IOC, else as FOK.
  bool return_fill_policy_as_ioc = false;
};

// The API-data indexes of the gateway's own application id.
inline constexpr uint8_t kApiDataReferenceFirst = 1;
inline constexpr uint8_t kApiDataReferenceSecond = 2;
inline constexpr uint8_t kApiDataOrderPrice = 8;
inline constexpr uint8_t kApiDataTradeRequestId = 10;

Mt5Request ReadMt5Request(const mt5api::IMTRequest& request, const mt5api::IMTOrder* order,
                          const mt5api::IMTPosition* position, const Mt5RequestApiDataSettings& settings);

}  // namespace oxel::mt5
