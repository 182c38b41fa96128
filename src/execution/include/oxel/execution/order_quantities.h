#pragma once

// The arithmetic of order execution: MT5 volumes and engine quantities, the total quantity of an order
// (with a position's quantity multiplier or the symbol's spread-betting rules), its A-book share, the
// price handed to the engine and the price the client is given for a fill or a confirmation.
//
// Units: engine quantities count 1e-8 units, MT5 extended volumes 1e-8 lots; prices are ticks in the
// engine's decimal places (those of the symbol's stream on the engine); markups and spreads are MT5
// points, ticks of the stream's MT5 decimal places, which may be other places than the engine's.
// Rounding is half away from zero; a quantity that does not fit an unsigned 64-bit count (or is not a
// number) rounds to 0, the caller's "no quantity".
//
// Thread safety: pure functions of their arguments; the objects they read belong to the caller's
// worker (the currency converter locks itself).

#include <cstdint>
#include <optional>
#include <string>

#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/price.h"

namespace oxel::ecn {
class ICurrencyConverter;
}  // namespace oxel::ecn
namespace oxel::metatrader {
class IOrderParameterCollection;
class IPriceStream;
struct Mt5TradeContext;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

struct Mt5Order;

// A non-negative double rounded half away from zero to a count; 0 for NaN, negative values and values
// beyond 64 bits.
uint64_t RoundToQuantity(double value);

// round(volume x contract size).
uint64_t VolumeExtToOrderQuantity(uint64_t volume_ext, double contract_size);
// round(quantity / contract size); 0 with a check line for a contract size not above 1e-9.
uint64_t OrderQuantityToVolumeExt(uint64_t quantity, double contract_size);

// The total quantity of `mt5_order`: scaled by the trade context's multiplier (1.0 = 100000) and
// rounded to the symbol's total volume increment (never below one increment), or, without a context or
// with a multiplier of 0 or 1.0, sized by the engine order builder with the group currency's rate from
// `currency_converter`. The order's symbol and group must be set.
uint64_t CalculateTotalOrderQuantity(const Mt5Order& mt5_order, const metatrader::Mt5TradeContext* trade_context,
                                     const metatrader::IOrderParameterCollection& order_parameters,
                                     ecn::ICurrencyConverter* currency_converter);

// The A-book part of `total_quantity` for a hedging multiplier in percent (clamped to 0..100), or the
// recorded share of the position under "UseStoredAbookVolume", rounded down to the A-book increment.
uint64_t CalculateABookQuantity(uint64_t total_quantity, int32_t hedging_multiplier,
                                const metatrader::IOrderParameterCollection& order_parameters, double contract_size,
                                const std::string& mt_symbol_ecn_name, uint64_t position_quantity,
                                bool use_recorded_abook, bool closes_whole_position, uint64_t recorded_abook_quantity);

// `price` moved by `points` MT5 points, exactly: at the finer of its own and the stream's MT5 places.
// Invalid (with a check line) when the move leaves no price.
ecn::Price MovedByMt5Points(const ecn::Price& price, int64_t points, const metatrader::IPriceStream& price_stream);

// The engine price of a limit order at `base_price` (engine places): the side's markup and the
// execution price-band markup taken off (BUY) or added (SELL), at the engine's places again, a buy's
// rounded down and a sell's up where those places cannot hold the marked-up price. A market order (no
// ticks) is given back unchanged.
ecn::Price CalculateEcnPrice(uint64_t login, const std::string& group_name, ecn::OrderSide side,
                             const ecn::Price& base_price, const metatrader::IPriceStream& price_stream,
                             uint64_t quantity, bool skip_price_band_markup);

// What the client is given for a fill or confirmation at the report's limit price and gateway price
// (ticks in the stream's engine places; gateway 0 = none). With a markup the price has the finer of
// the engine's and MT5's places, so that neither is rounded away.
struct ClientPriceInput {
  uint64_t login = 0;
  std::string group_name;
  int64_t limit_price = 0;
  int64_t gateway_price = 0;
  double request_bid = 0.0;
  double request_ask = 0.0;
  ecn::OrderSide side = ecn::OrderSide::kBuy;
  uint64_t quantity = 0;
  bool disable_price_band_markup = false;
  ecn::Price requested_price;
  bool is_market_report = false;
  bool is_abook = false;
};
ecn::Price CalculateClientPrice(const ClientPriceInput& input, const metatrader::IPriceStream& price_stream,
                                const metatrader::IOrderParameterCollection& order_parameters);

}  // namespace oxel::mt5
