#pragma once

// The sizing rule of engine orders: the total quantity sent to a matching engine for the quantity of
// an MT5 order, after the symbol's spread-betting conversion and the rounding to its total volume
// increment. Stateless; may run on any thread.

#include <cstdint>
#include <functional>
#include <string>

namespace oxel::metatrader {

class IOrderParameterCollection;

// A currency's conversion rate; a rate whose magnitude is below 1e-9 means no conversion.
using CalcRateFunc = std::function<double(const std::string& currency)>;

class EcnOrderBuilder {
 public:
  EcnOrderBuilder() = delete;

  // The total quantity (units of 1e-8) for `quantity` (MT5 extended volume times contract size), or 0,
  // the caller's "no order", when an argument is refused or the result is no sensible quantity: a
  // total volume increment of 0, or a scaled quantity that is not finite or beyond 64 bits.
  static uint64_t CalculateTotalOrderQuantity(double quantity, const std::string& mt_symbol_name,
                                              double contract_size, const IOrderParameterCollection& parameters,
                                              const CalcRateFunc& calc_rate_func);
};

}  // namespace oxel::metatrader
