#pragma once

// The order execution's record of one order in flight, keyed by its trade request id.
//
// Thread safety: a plain value; it belongs to the worker that made it.

#include <cstdint>
#include <optional>
#include <string>

#include "oxel/ecn_model/symbol.h"
#include "oxel/mt5_model/mt5_order.h"

namespace oxel::mt5 {

// One order in flight. Made zeroed with empty texts by SendOrder; shared between the manager's table
// and the steps that answer it.
struct PendingExecution {
  uint32_t mt5_request_id = 0;
  Mt5OrderType order_type = Mt5OrderType::kBuy;
  uint64_t mt5_volume_ext = 0;
  uint64_t mt5_order_id = 0;
  uint64_t trade_context_id = 0;  // the position id, or the order id without a position
  uint64_t mt5_login = 0;
  uint64_t remaining_volume_ext = 0;
  int64_t ecn_price = 0;       // ticks handed to the engine; 0 for a market order
  int64_t override_price = 0;  // ticks of a dealer's override price; 0 for none
  int64_t gateway_price = 0;   // ticks of the last fill's gateway price
  uint64_t ecn_price_digits = 0;
  ecn::Symbol ecn_symbol;
  std::u16string mt5_symbol;
  std::u16string mt5_symbol_path;
  int64_t expiry = 0;  // 100-ns ticks of the system clock
  uint64_t filled_quantity = 0;
  uint64_t filled_abook_quantity = 0;
  uint64_t remaining_quantity = 0;
  uint64_t remaining_abook_quantity = 0;
  uint64_t remaining_min_quantity = 0;
  uint64_t abook_quantity = 0;
  uint64_t total_quantity = 0;
  uint64_t unallocated_quantity = 0;  // volume-step carry between reports
  double mt5_contract_size = 0.0;
  uint64_t matching_engine_id = 0;  // the engine's target id
  int32_t markup = 0;
  Mt5Order::Mt5OrderTriggerMode mt5_order_trigger_mode = Mt5Order::Mt5OrderTriggerMode::kNone;
  uint64_t trade_request_id = 0;
  uint64_t mt5_order_volume_ext = 0;
  std::string mt5_group;
  bool disable_price_band_markup = false;
  double request_bid = 0.0;
  double request_ask = 0.0;
  bool closes_whole_position = false;
  std::optional<uint32_t> position_type;
};

}  // namespace oxel::mt5
