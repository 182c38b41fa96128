#pragma once

// The dealer-request intake: which gateway operation serves each MT5 request action, the gateway's
// record of a request, and the rejection that answers a request no operation takes.
//
// Thread safety: no state; dealer threads call these at once.

#include <cstdint>

#include "oxel/gateway_app/mt5_gateway.h"
#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/mt5_model/mt5_request.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

// MT5's text of a request action ("price request", ...); "unknown request action" for others.
const char* RequestActionDescription(uint32_t action);

using Mt5RequestOperation = void (IMt5Gateway::*)(Mt5Request request);
// The gateway operation of an action; null for the actions the gateway does not serve (0, 1, 2, 9,
// 206 and unknown values).
Mt5RequestOperation FindMt5RequestOperation(uint32_t action);

// The record of a request with the order and the position that came with it (each may be null);
// API data is read at the locations `settings` names, and the configuration's "ReturnFillPolicyAsIOC"
// and "RequestABookVolumeExtApiDataLocation" are read for each request.
Mt5Request CreateMt5Request(const mt5api::IMTRequest& request, const mt5api::IMTOrder* order,
                            const mt5api::IMTPosition* position, const RequestIntakeSettings& settings);

// Answers request `request_id` with the rejection code (10006); false when the answer could not be
// made or sent (logged by the sender).
bool RejectMt5Request(mt5api::IMTGatewayAPI* api, uint32_t request_id);

}  // namespace oxel::mt5
