/*
 * Does the price arithmetic and the level checks for MT5 requests. GetPrices fills an Mt5Prices
 * with the bid and ask as a client group sees them, and CheckStopsLevel and CheckFreezeLevel
 * measure an order's distances against that type, both through LevelDistance and KeepsDistance.
 * ToEnginePrice stands apart: it converts a price to the decimal places of the engine's stream and
 * reports a result code. Nothing is kept between calls.
 */
#include "oxel/publish_port/mt5_request_checks.h"

#include <cmath>
#include <cstdlib>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/price.h"
#include "oxel/engines/price_stream.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_symbol.h"

namespace oxel::mt5 {

namespace {

constexpr double kEpsilon = 1e-9;
constexpr int32_t kMaxDecimalPlaces = 12;
// Indexed by the number of decimal places, 0 to kMaxDecimalPlaces; RoundPrice caps its index to
// stay inside.
constexpr double kPowersOfTen[kMaxDecimalPlaces + 1] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,  1e6,
                                                        1e7, 1e8, 1e9, 1e10, 1e11, 1e12};

// The symbol's `level` in points as a price distance at its places; 0 when the level is off.
double LevelDistance(int32_t level, const IMt5Symbol& symbol) {
  if (level <= 0) return 0.0;
  return RoundPrice(level * symbol.Point(), symbol.GetDecimalPlaces());
}

// `distance` lies more than `level_distance` away.
bool IsBeyond(double distance, double level_distance) {
  // A distance equal to the level is not enough: with a level of 0.0010, a stop 0.0010 away fails
  // and one 0.0011 away passes.
  return distance - level_distance > kEpsilon && distance != level_distance;
}

bool IsSet(double stop) { return stop > kEpsilon; }

// The level rules of the market and the plain pending types; `type` is checked by the caller.
bool KeepsDistance(Mt5OrderType type, double order_price, double stop_loss, double take_profit,
                   const Mt5Prices& prices, double distance) {
  // Market types test only the stops that are set, against the side that would close the position:
  // with a bid of 1.1000 and a distance of 0.0010, a buy's stop loss passes at 1.0985 and fails at
  // 1.0995. Pending types test only the order price and ignore both stops. A stop on the wrong
  // side gives a negative difference and fails too.
  switch (type) {
    case Mt5OrderType::kBuy:
      return (!IsSet(stop_loss) || IsBeyond(prices.bid - stop_loss, distance)) &&
             (!IsSet(take_profit) || IsBeyond(take_profit - prices.bid, distance));
    case Mt5OrderType::kSell:
      return (!IsSet(stop_loss) || IsBeyond(stop_loss - prices.ask, distance)) &&
             (!IsSet(take_profit) || IsBeyond(prices.ask - take_profit, distance));
    case Mt5OrderType::kBuyLimit:
      return prices.ask - order_price - distance > kEpsilon;
    case Mt5OrderType::kSellLimit:
      return order_price - prices.bid - distance > kEpsilon;
    case Mt5OrderType::kBuyStop:
    case Mt5OrderType::kBuyStopLimit:
      return order_price - prices.ask - distance > kEpsilon;
    case Mt5OrderType::kSellStop:
    case Mt5OrderType::kSellStopLimit:
      return prices.bid - order_price - distance > kEpsilon;
    default:
      return false;
  }
}

bool IsKnownType(Mt5OrderType type) {
  // The unsigned cast turns a negative value into a very large one, so a single comparison refuses
  // both ends.
  if (static_cast<uint32_t>(type) <= static_cast<uint32_t>(Mt5OrderType::kSellStopLimit)) return true;
  OXEL_LOG_ERROR("invalid order type: %d", static_cast<int>(type));
  return false;
}

bool IsPendingType(Mt5OrderType type) {
  // Whatever is not a market type counts as pending, so IsKnownType has to run first.
  return type != Mt5OrderType::kBuy && type != Mt5OrderType::kSell;
}

}  // namespace

double RoundPrice(double value, int32_t decimal_places) {
  if (decimal_places <= 0) return std::round(value);
  const double factor = kPowersOfTen[decimal_places > kMaxDecimalPlaces ? kMaxDecimalPlaces : decimal_places];
  // Rounds halves away from zero. The extra 0.000000001 lifts products that land just under a half
  // in binary: 1.00005 at 4 places scales to about 10000.5, truncates to 10001 after the addition
  // and gives 1.0001.
  const double scaled = value > 0 ? value * factor + 0.500000001 : value * factor - 0.500000001;
  return std::trunc(scaled) / factor;
}

bool GetPrices(const metatrader::IPriceStream& price_stream, const IMt5Group& group, Mt5Prices& prices,
               std::u16string_view symbol_name, const std::u16string& symbol_path, const IMt5GatewayApi* api) {
  auto [bid, ask] = price_stream.GetTopOfBook();
  if (!bid.IsValid() || !ask.IsValid()) {
    // With either side of the book missing, the gateway's last price is taken as it is, without
    // the markups and group spread applied below; without a gateway the call fails.
    return api != nullptr && api->GetLastPrice(std::u16string(symbol_name), prices.bid, prices.ask);
  }

  const int32_t spread_diff = group.SpreadDiff(symbol_path);
  // Integer division leaves the odd point to the ask: a difference of 5 lowers the bid by 2 points
  // and raises the ask by 3.
  const int32_t bid_share = spread_diff / 2;
  const uint64_t mt_decimal_places = price_stream.GetMtDecimalPlaces();
  const double point = price_stream.GetPoint();

  bid -= price_stream.GetBidMarkup();
  ask += price_stream.GetAskMarkup();
  // The bid is normalised down and the ask up, so digits beyond the MT5 places widen the spread
  // rather than narrow it. The RoundPrice calls below then remove the noise of the double
  // arithmetic.
  const double client_bid = ecn::Normalize(bid, mt_decimal_places, false).AsDouble() - point * bid_share;
  const double client_ask = ecn::Normalize(ask, mt_decimal_places, true).AsDouble() + point * (spread_diff - bid_share);
  prices.bid = RoundPrice(client_bid, static_cast<int32_t>(mt_decimal_places));
  prices.ask = RoundPrice(client_ask, static_cast<int32_t>(mt_decimal_places));
  return true;
}

bool CheckStopsLevel(Mt5OrderType order_type, double order_price, double stop_loss, double take_profit,
                     double trigger_price, const Mt5Prices& prices, double current_price, const IMt5Symbol& symbol) {
  const double distance = LevelDistance(symbol.StopsLevel(), symbol);
  // A level that is off accepts the order before its type is even looked at.
  if (distance <= 0.0) return true;
  if (!IsKnownType(order_type)) return false;
  // A pending order whose price stays at current_price passes without any distance test, including
  // the trigger price rule further down.
  if (IsPendingType(order_type) &&
      (current_price == order_price || std::fabs(current_price - order_price) <= kEpsilon)) {
    return true;
  }
  if (!KeepsDistance(order_type, order_price, stop_loss, take_profit, prices, distance)) return false;
  // The limit price of a triggered stop-limit order must lie the level beyond its stop price.
  if (order_type == Mt5OrderType::kBuyStopLimit) {
    // Unlike the tests in KeepsDistance, the bound itself is allowed: with an order price of
    // 1.1000 and a distance of 0.0020, a trigger price of 1.0980 or lower passes.
    const double bound = order_price - distance;
    return trigger_price == bound || bound - trigger_price >= -kEpsilon;
  }
  if (order_type == Mt5OrderType::kSellStopLimit) {
    const double bound = order_price + distance;
    return trigger_price == bound || trigger_price - bound >= -kEpsilon;
  }
  return true;
}

bool CheckFreezeLevel(Mt5OrderType order_type, double order_price, double stop_loss, double take_profit,
                      const Mt5Prices& prices, const IMt5Symbol& symbol) {
  const double distance = LevelDistance(symbol.FreezeLevel(), symbol);
  if (distance <= 0.0) return true;
  if (!IsKnownType(order_type)) return false;
  // The freeze level has neither the exemption for an unchanged price nor the trigger price rule
  // of CheckStopsLevel.
  return KeepsDistance(order_type, order_price, stop_loss, take_profit, prices, distance);
}

EnginePrice ToEnginePrice(double value, uint64_t mt5_decimal_places, uint64_t engine_decimal_places,
                          EnginePriceRounding rounding) {
  EnginePrice result;
  const ecn::Price mt5_price(value, mt5_decimal_places);
  if (OXEL_CHECK_FAILED(!mt5_price.IsValid())) return result;
  const ecn::Price below = ecn::Normalize(mt5_price, engine_decimal_places, false);
  const ecn::Price above = ecn::Normalize(mt5_price, engine_decimal_places, true);
  // Rounding down and up meet only when no digit is lost. For 1.23456 at 4 places they give 1.2345
  // and 1.2346: kExact refuses the price, kDown takes 1.2345, and any other mode takes 1.2346.
  const bool exact = below == above;
  char text[64];
  mt5_price.ToString(text, sizeof(text));
  const auto places = static_cast<unsigned long long>(engine_decimal_places);
  if (!exact && rounding == EnginePriceRounding::kExact) {
    OXEL_LOG_ERROR("price %s cannot be sent to the engine: its stream has %llu decimal places", text, places);
    result.result = Mt5RequestResult::kInvalidPrice;
    return result;
  }
  const ecn::Price ecn_price = exact || rounding == EnginePriceRounding::kDown ? below : above;
  if (OXEL_CHECK_FAILED(!ecn_price.IsValid())) return result;
  if (!exact) {
    char sent[64];
    ecn_price.ToString(sent, sizeof(sent));
    log::Log(log::Severity::kWarning, "price %s sent to the engine as %s: its stream has %llu decimal places", text,
             sent, places);
  }
  result.result = Mt5RequestResult::kDone;
  result.price = ecn_price;
  return result;
}

}  // namespace oxel::mt5
