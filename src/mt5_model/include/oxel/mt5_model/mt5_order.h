#pragma once

// The order a request event builds and hands to its worker's order execution.
//
// Thread safety: a plain value; it belongs to the worker that made it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/mt5_model/mt5_request.h"

namespace oxel::mt5 {

class IMt5Symbol;
class IMt5Group;

// Bit of Mt5Order::request_flags: the request closes a position.
inline constexpr uint64_t kMt5OrderFlagClose = 0x01;

struct Mt5Order {
  // What set the order off.
  enum class Mt5OrderTriggerMode : uint32_t {
    kNone = 0,          // a client's request
    kPendingOrder = 1,  // activation of a pending order
    kStopLoss = 2,
    kTakeProfit = 3,
  };

  uint32_t mt5_request_id = 0;  // answered by a dealer confirmation when not 0 (pending-order placement)
  uint64_t mt5_order_id = 0;
  Mt5OrderType order_type = Mt5OrderType::kBuy;
  uint32_t fill_type = 0;  // 0 fill or kill, any other value immediate or cancel
  uint64_t mt5_volume_ext = 0;
  uint64_t mt5_position_volume_ext = 0;  // 0 without a position
  const IMt5Symbol* mt5_symbol = nullptr;  // not owned
  const IMt5Group* mt5_group = nullptr;    // not owned
  uint64_t mt5_login = 0;
  double request_bid = 0.0;  // lowest client price of a SELL under the maximum-spread rule
  double request_ask = 0.0;  // highest client price of a BUY
  Mt5OrderTriggerMode trigger_mode = Mt5OrderTriggerMode::kNone;
  std::array<int64_t, 8> api_data{};
  uint64_t mt5_order_volume_ext = 0;  // the order volume the executions report
  uint64_t trade_request_id = 0;      // 0: generate one
  std::array<uint64_t, 2> external_originator{};  // {sender id, originator order id} for the engine
  uint64_t mt5_position_id = 0;
  uint64_t request_flags = 0;
  std::optional<uint64_t> requested_abook_volume_ext;
  std::optional<uint32_t> position_type;  // 0 buy, 1 sell
};

// The side of an order of MT5 type `order_type`: buy for 0, 2, 4 and 6, sell for 1, 3, 5 and 7;
// absent (with an error line) for close-by and any other value.
std::optional<ecn::OrderSide> OrderSideOf(Mt5OrderType order_type);

}  // namespace oxel::mt5
