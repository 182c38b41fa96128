/*
 * Maps an order type to its side: even numbers buy, odd ones sell, and those above kSellStopLimit
 * are logged and refused.
 */
#include "oxel/mt5_model/mt5_order.h"

#include "oxel/core/logger.h"

namespace oxel::mt5 {

std::optional<ecn::OrderSide> OrderSideOf(Mt5OrderType order_type) {
  const auto type = static_cast<uint32_t>(order_type);
  if (type > static_cast<uint32_t>(Mt5OrderType::kSellStopLimit)) {
    OXEL_LOG_ERROR("invalid order type: %u", type);
    return std::nullopt;
  }
  return type % 2 == 0 ? ecn::OrderSide::kBuy : ecn::OrderSide::kSell;
}

}  // namespace oxel::mt5
