#pragma once

// What every MT5 request event asks before it answers or sends an order: the client prices of a
// symbol's stream, the stops-level and freeze-level checks, the rounding of MT5 prices, and the one
// conversion of an MT5 price into the price an engine takes.
//
// Thread safety: no state; the functions read the stream, group and symbol they are given and may run
// on any worker thread.

#include <cstdint>
#include <string>

#include "oxel/ecn_model/price.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_request.h"

namespace oxel::metatrader {
class IPriceStream;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

class IMt5GatewayApi;
class IMt5Group;
class IMt5Symbol;

// A bid and an ask at the MT5 symbol's places.
struct Mt5Prices {
  double bid = 0.0;
  double ask = 0.0;
};

// `value` rounded to `decimal_places` (0 to 12): half away from zero at 0 places, otherwise to the
// nearest step with a tolerance of 1e-9 of a step toward the larger magnitude. More than 12 places are
// taken as 12.
double RoundPrice(double value, int32_t decimal_places);

// The client prices of a stream: the stream's top of book with its markups taken back and the group's
// spread difference for the symbol's path added (bid lowered by half of it, cut toward zero, the ask
// raised by the rest), at the stream's MT5 places. A stream without a two-sided top of book gives
// MT5's last prices of `symbol_name` instead (false when MT5 has none or `api` is null).
bool GetPrices(const metatrader::IPriceStream& price_stream, const IMt5Group& group, Mt5Prices& prices,
               std::u16string_view symbol_name, const std::u16string& symbol_path, const IMt5GatewayApi* api);

// Whether the stops of an order keep the symbol's stops level from the market. `current_price` equal
// to `order_price` skips the check of a pending order's price; 0 forces it. A level of 0 or less
// accepts everything. An order type outside 0..7 logs "invalid order type: %d" and is refused.
bool CheckStopsLevel(Mt5OrderType order_type, double order_price, double stop_loss, double take_profit,
                     double trigger_price, const Mt5Prices& prices, double current_price, const IMt5Symbol& symbol);

// Whether an order (and its stops) keeps the symbol's freeze level from the market, so that it may be
// changed or deleted. A stop-limit order is judged by its stop price, as a stop order is.
bool CheckFreezeLevel(Mt5OrderType order_type, double order_price, double stop_loss, double take_profit,
                      const Mt5Prices& prices, const IMt5Symbol& symbol);

// What to do with an MT5 price that the engine's decimal places cannot hold exactly.
enum class EnginePriceRounding {
  kExact,  // refuse it: the order would rest or trade at a price the client did not ask for
  kDown,   // take the engine tick below
  kUp,     // take the engine tick above
};

// An MT5 price as an engine takes it, or why it cannot be sent.
struct EnginePrice {
  Mt5RequestResult result = Mt5RequestResult::kInternalError;  // kDone when `price` holds the price
  ecn::Price price;
};

// `mt5_price`, a price at the MT5 symbol's `mt5_decimal_places`, as ticks in the decimal places of the
// symbol's stream on the engine (`engine_decimal_places`): every price that leaves for an engine is
// made here. More engine places hold every MT5 price; fewer hold only the prices whose dropped digits
// are zeros (1.26000 on a 4-place stream, not 1.26005): another is refused with kInvalidPrice under
// kExact, or moved to the neighbouring engine tick as `rounding` says, with a line either way. A price
// not above zero, or one beyond the ticks' range, is refused with kInternalError.
EnginePrice ToEnginePrice(double mt5_price, uint64_t mt5_decimal_places, uint64_t engine_decimal_places,
                          EnginePriceRounding rounding);

}  // namespace oxel::mt5
