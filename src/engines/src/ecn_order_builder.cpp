/*
 * Turns an order quantity into the whole number of units sent to the engine. With spread betting
 * off, the quantity is only rounded; otherwise it is scaled by a static or real-time rate and then
 * snapped to a multiple of the symbol's volume increment. Refusals are logged and give 0, so
 * callers must treat 0 as no order.
 */
#include "oxel/engines/ecn_order_builder.h"

#include <cmath>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/compare.h"
#include "oxel/engines/order_parameter_collection.h"

namespace oxel::metatrader {
namespace {

// 2^64 as a double: every finite value below it converts to uint64 exactly as rounded.
constexpr double kQuantityLimit = 18446744073709551616.0;

// Nearest integer, halves away from zero; false for a value that is no quantity.
bool RoundQuantity(double value, uint64_t& result) {
  if (!std::isfinite(value)) return false;
  const double rounded = std::round(value);
  // The range is checked before the cast, because converting a double outside uint64's range is
  // undefined. A value such as -0.4 rounds to minus zero, passes and gives 0.
  if (rounded < 0 || rounded >= kQuantityLimit) return false;
  result = static_cast<uint64_t>(rounded);
  return true;
}

// Rates are doubles, so anything within 1e-9 of zero counts as no rate.
bool IsZero(double value) { return std::fabs(value) < 1e-9; }

uint64_t Refuse(double value) {
  OXEL_LOG_ERROR("invalid order quantity: %.8f", value);
  return 0;
}

}  // namespace

uint64_t EcnOrderBuilder::CalculateTotalOrderQuantity(double quantity, const std::string& mt_symbol_name,
                                                      double contract_size,
                                                      const IOrderParameterCollection& parameters,
                                                      const CalcRateFunc& calc_rate_func) {
  using ecn::LessOrEqual;
  if (OXEL_CHECK_FAILED(LessOrEqual(quantity, 0))) return 0;
  if (OXEL_CHECK_FAILED(mt_symbol_name.empty())) return 0;
  if (OXEL_CHECK_FAILED(calc_rate_func == nullptr)) return 0;

  uint64_t result = 0;
  const SpreadBettingMode mode = parameters.GetSpreadBettingMode(mt_symbol_name);
  switch (mode) {
    case SpreadBettingMode::kOff:
      return RoundQuantity(quantity, result) ? result : Refuse(quantity);
    case SpreadBettingMode::kStaticRate:
      quantity *= parameters.GetSpreadBettingStaticRate(mt_symbol_name);
      break;
    case SpreadBettingMode::kRealtimeRate: {
      const std::string reference_currency = parameters.GetSpreadBettingReferenceCurrency(mt_symbol_name);
      if (OXEL_CHECK_FAILED(reference_currency.size() != 3)) break;
      const double conversion_rate = calc_rate_func(reference_currency);
      if (OXEL_CHECK_FAILED(IsZero(conversion_rate))) break;
      quantity *= conversion_rate;
      break;
    }
    default:
      OXEL_LOG_ERROR("invalid spread betting mode: %d", static_cast<int>(mode));
      return RoundQuantity(quantity, result) ? result : Refuse(quantity);
  }

  uint64_t increment = 0;
  // A zero increment must stop here, since it is the divisor below.
  if (!RoundQuantity(static_cast<double>(parameters.GetTotalVolumeIncrement(mt_symbol_name)) * contract_size,
                     increment) ||
      increment == 0) {
    OXEL_LOG_ERROR("invalid total volume increment for %s", mt_symbol_name.c_str());
    return 0;
  }
  // With an increment of 1000, a quantity of 2600 gives 2.6, rounds to 3 increments and yields
  // 3000.
  uint64_t increments = 0;
  if (!RoundQuantity(quantity / static_cast<double>(increment), increments)) return Refuse(quantity);
  if (!RoundQuantity(static_cast<double>(increments) * static_cast<double>(increment), result)) {
    return Refuse(quantity);
  }
  // A quantity under half an increment would round to nothing, so it is raised to one: 400 with an
  // increment of 1000 yields 1000.
  return result == 0 ? increment : result;
}

}  // namespace oxel::metatrader
