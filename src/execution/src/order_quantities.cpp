/*
 * Converts between MT5 volumes and engine quantities, splits off the A-book part of an order, and
 * moves prices between what the client sees and what the engine is sent. For a new order the
 * execution manager takes the total quantity first, then the A-book quantity, then the engine
 * price; an execution report later goes the other way, to a client price and an MT5 volume. The
 * functions keep no state of their own: settings and quotes come from the price stream and the
 * order parameters passed in. Failure is reported by value, as a quantity of 0 or an empty price,
 * so callers must test for these.
 */
#include "oxel/execution/order_quantities.h"

#include <algorithm>
#include <cmath>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/compare.h"
#include "oxel/ecn_model/dom_builder.h"
#include "oxel/engines/ecn_order_builder.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_order.h"
#include "oxel/mt5_model/mt5_symbol.h"

namespace oxel::mt5 {

using ecn::LessOrEqual;
using metatrader::kUnitMultiplier;

namespace {

dom::IDOMBuilder::MarkupMode ExecutionMarkupMode(const metatrader::IPriceStream& price_stream) {
  return static_cast<dom::IDOMBuilder::MarkupMode>(price_stream.GetExecutionPriceBandMarkupMode());
}

// (share / 100) x total cut toward zero; 0 for no share, the total for all of it. The shares are whole
// percents, so the share is taken exactly: in doubles 29% of 100 is 28.999..., which the cut and an
// A-book increment after it would turn into a whole unit or increment less.
uint64_t Share(double percent, uint64_t total) {
  if (std::fabs(percent) < 1e-9) return 0;
  if (std::fabs(percent - 100.0) < 1e-9) return total;
  // Percent must lie between 0 and 100, which CalculateABookQuantity ensures before it calls. For
  // 29% of 250, q is 2 and r is 50: 58 plus 14 (14.5 cut) gives 72.
  const auto whole_percent = static_cast<uint64_t>(std::lround(percent));
  // total = 100 q + r: the share is q x percent plus the cut share of r, without overflow.
  return total / 100 * whole_percent + total % 100 * whole_percent / 100;
}

}  // namespace

// Rounds to the nearest whole number, halves upward. What cannot be represented becomes 0 and is
// not capped, so an overflow looks like "no quantity" to the caller and not like a huge order.
uint64_t RoundToQuantity(double value) {
  // 2^64 as a double; anything from there on does not fit.
  constexpr double kLimit = 18446744073709551616.0;
  // Written as a negated comparison so that NaN, which fails every ordered comparison, also ends
  // here.
  if (!(value >= 0.0)) return 0;
  const double rounded = std::round(value);
  // The limit is tested before the cast because converting a double outside the range of uint64_t
  // is undefined.
  return rounded < kLimit ? static_cast<uint64_t>(rounded) : 0;
}

uint64_t VolumeExtToOrderQuantity(uint64_t volume_ext, double contract_size) {
  return RoundToQuantity(static_cast<double>(volume_ext) * contract_size);
}

// The inverse of VolumeExtToOrderQuantity. It rounds to the nearest unit, so a division that lands
// just below a whole number does not lose one.
uint64_t OrderQuantityToVolumeExt(uint64_t quantity, double contract_size) {
  if (OXEL_CHECK_FAILED(LessOrEqual(contract_size, 0.0))) return 0;
  return RoundToQuantity(static_cast<double>(quantity) / contract_size);
}

// A trade context with a multiplier of its own fixes the ratio of engine quantity to MT5 quantity,
// so later orders of a position keep the ratio recorded when its first order was sent. Without a
// context, or with a multiplier of 0 or exactly one unit, the order builder works the total out
// from the settings and the currency rate.
uint64_t CalculateTotalOrderQuantity(const Mt5Order& mt5_order, const metatrader::Mt5TradeContext* trade_context,
                                     const metatrader::IOrderParameterCollection& order_parameters,
                                     ecn::ICurrencyConverter* currency_converter) {
  if (OXEL_CHECK_FAILED(!mt5_order.mt5_symbol || !mt5_order.mt5_group)) return 0;
  const double contract_size = mt5_order.mt5_symbol->ContractSize();
  double quantity = static_cast<double>(VolumeExtToOrderQuantity(mt5_order.mt5_volume_ext, contract_size));
  const std::string& name = mt5_order.mt5_symbol->GetEcnSymbol();

  if (trade_context != nullptr && trade_context->multiplier != 0 && trade_context->multiplier != kUnitMultiplier) {
    quantity = quantity * trade_context->multiplier / static_cast<double>(kUnitMultiplier);
    const uint64_t increment = RoundToQuantity(
        static_cast<double>(order_parameters.GetTotalVolumeIncrement(name)) * contract_size);
    // Guards the division below; the order sender refuses an order whose total is 0.
    if (increment == 0) return 0;
    // Rounds to the nearest multiple of the increment, but never down to nothing: with an
    // increment of 1,000, a scaled quantity of 1,560 becomes 2,000, and one of 400 rounds to 0 and
    // is raised to 1,000.
    const uint64_t total = RoundToQuantity(std::round(quantity / static_cast<double>(increment)) *
                                           static_cast<double>(increment));
    return total == 0 ? increment : total;
  }

  const std::string& account_currency = mt5_order.mt5_group->GetCurrency();
  // Captures locals by reference, so it must not be used after this call returns. When a currency
  // or the converter is missing, or the conversion fails, it answers 1.0, and the order is then
  // sized as if both currencies were equal.
  const metatrader::CalcRateFunc calc_rate_func = [&, currency_converter_ = currency_converter](
                                                      const std::string& reference_currency) {
    if (OXEL_CHECK_FAILED(account_currency.empty())) return 1.0;
    if (OXEL_CHECK_FAILED(reference_currency.empty())) return 1.0;
    if (OXEL_CHECK_FAILED(!currency_converter_)) return 1.0;
    double rate = 0.0;
    // Converting an amount of 1.0 makes the result the rate itself.
    if (OXEL_CHECK_FAILED(!currency_converter_->Convert(account_currency.c_str(), reference_currency.c_str(), 1.0, rate))) {
      return 1.0;
    }
    return rate;
  };
  return metatrader::EcnOrderBuilder::CalculateTotalOrderQuantity(quantity, name, contract_size, order_parameters,
                                                                  calc_rate_func);
}

uint64_t CalculateABookQuantity(uint64_t total_quantity, int32_t hedging_multiplier,
                                const metatrader::IOrderParameterCollection& order_parameters, double contract_size,
                                const std::string& mt_symbol_ecn_name, uint64_t position_quantity,
                                bool use_recorded_abook, bool closes_whole_position, uint64_t recorded_abook_quantity) {
  if (OXEL_CHECK_FAILED(hedging_multiplier < 0)) hedging_multiplier = 0;
  if (OXEL_CHECK_FAILED(hedging_multiplier > 100)) hedging_multiplier = 100;
  uint64_t abook_quantity = Share(hedging_multiplier, total_quantity);

  // An order that reduces a position takes its A-book part from what the position recorded, not
  // from today's hedging multiplier.
  if (order_parameters.GetUseStoredAbookVolume() && use_recorded_abook) {
    double share = hedging_multiplier;
    // The recorded share is rounded to a whole percent: 300 of a position of 900 is 33%, so a
    // partial close of 450 takes 148. With nothing recorded, a partial close keeps the hedging
    // multiplier.
    if (recorded_abook_quantity != 0) {
      // A position of no quantity leaves the share of the hedging multiplier.
      share = position_quantity == 0
                  ? hedging_multiplier
                  : std::round(static_cast<double>(recorded_abook_quantity) / static_cast<double>(position_quantity) *
                               100.0);
    }
    if (share - 100.0 > 1e-9) {
      log::Log(log::Severity::kWarning, "Total quantity: %llu recorded position abook quantity: %llu multiplier: %.5f",
               static_cast<unsigned long long>(total_quantity / 100000000),
               static_cast<unsigned long long>(recorded_abook_quantity / 100000000), share);
      share = 100.0;
    }
    abook_quantity = Share(share, total_quantity);
    // A full close takes the recorded quantity itself, since 33% of 900 would be 297 and leave 3
    // behind. A recorded 0 therefore gives 0 here.
    if (closes_whole_position) abook_quantity = recorded_abook_quantity;
  }

  const uint64_t increment = order_parameters.GetABookVolumeIncrement(mt_symbol_ecn_name);
  if (increment != 0 && !LessOrEqual(contract_size, 0.0)) {
    const uint64_t abook_quantity_increment = RoundToQuantity(static_cast<double>(increment) * contract_size);
    // A tiny increment can round to 0 units, and the remainder below would then divide by zero.
    if (!OXEL_CHECK_FAILED(!abook_quantity_increment)) {
      // Cuts down, never up, so the A-book part cannot grow here: 148 with an increment of 50
      // becomes 100. This applies to a full close too.
      abook_quantity -= abook_quantity % abook_quantity_increment;
    }
  }
  return abook_quantity;
}

// Shifts a price by signed points, one point being one unit of the last MT5 decimal place. The
// result may carry more digits than the input, so callers that need the old precision must
// normalize it again.
ecn::Price MovedByMt5Points(const ecn::Price& price, int64_t points, const metatrader::IPriceStream& price_stream) {
  if (points == 0 || !price.IsValid()) return price;
  const uint64_t mt_places = price_stream.GetMtDecimalPlaces();
  if (OXEL_CHECK_FAILED(mt_places > ecn::Price::MaxDigits())) return ecn::Price();
  // Working at the finer of the two precisions keeps the shift exact: 1.2345 moved by 7 points at
  // 5 MT5 places becomes 123450 + 7 ticks, or 1.23457.
  const uint64_t places = std::max(price.GetDigits(), mt_places);
  const ecn::Price base = ecn::Normalize(price, places, false);
  if (!base.IsValid()) return base;
  int64_t moved = 0;
  // The addition runs only if the multiplication fitted. An overflow, or a result at or below
  // zero, gives an empty price.
  const bool fits = !__builtin_mul_overflow(points, ecn::kPowerOf10[places - mt_places], &moved) &&
                    !__builtin_add_overflow(base.GetTicks(), moved, &moved);
  if (OXEL_CHECK_FAILED(!fits || moved <= 0)) return ecn::Price();
  return ecn::Price(moved, places);
}

ecn::Price CalculateEcnPrice(uint64_t login, const std::string& group_name, ecn::OrderSide side,
                             const ecn::Price& base_price, const metatrader::IPriceStream& price_stream,
                             uint64_t quantity, bool skip_price_band_markup) {
  // Zero ticks means an order without a limit, which must stay so: a markup would turn it into a
  // limit order.
  if (base_price.GetTicks() == 0) return base_price;
  // The skip flag drops only the band markup; the bid or ask markup still applies.
  const int32_t band_markup =
      skip_price_band_markup ? 0
                             : price_stream.GetExecutionPriceBandMarkup(side, quantity, login, group_name.c_str(),
                                                                        ExecutionMarkupMode(price_stream));
  const bool is_buy = side == ecn::OrderSide::kBuy;
  const int64_t markup = static_cast<int64_t>(is_buy ? price_stream.GetAskMarkup() : price_stream.GetBidMarkup()) +
                         band_markup;
  // The markup is taken off a buy limit and added to a sell limit, leaving room for
  // CalculateClientPrice to put it back on the fill. With 3 points at 5 MT5 places, a buy at
  // 1.2345 becomes 1.23447 and then 1.2344 at 4 digits; a sell becomes 1.23453 and then 1.2346.
  const ecn::Price price = MovedByMt5Points(base_price, is_buy ? -markup : markup, price_stream);
  if (!price.IsValid()) return price;
  // Back to the engine's places: a buy never above, a sell never below the marked-up price.
  return ecn::Normalize(price, base_price.GetDigits(), !is_buy);
}

ecn::Price CalculateClientPrice(const ClientPriceInput& input, const metatrader::IPriceStream& price_stream,
                                const metatrader::IOrderParameterCollection& order_parameters) {
  const uint64_t digits = price_stream.GetEcnDecimalPlaces();
  const ecn::OrderSide side = input.side;
  const bool is_buy = side == ecn::OrderSide::kBuy;
  int32_t markup = 0;
  // Unlike in CalculateEcnPrice, the flag here also drops the bid, ask and target-spread markups.
  if (!input.disable_price_band_markup) {
    markup = price_stream.GetExecutionPriceBandMarkup(input.side, input.quantity, input.login,
                                                      input.group_name.c_str(), ExecutionMarkupMode(price_stream));
    if (markup == 0) {
      markup = price_stream.CalculatePriceBandMarkup(!is_buy, input.quantity, ExecutionMarkupMode(price_stream));
    }
    // Where the quote carries the target (percentage) spread, it carries it instead of the bid and
    // ask markups: a trade gets the side's share of that spread. The bands are already in `markup`.
    const auto& last = price_stream.GetLastPriceBandMarkups();
    const int32_t last_bid = last[static_cast<size_t>(metatrader::LastMarkup::kPercentageBid)];
    const int32_t last_ask = last[static_cast<size_t>(metatrader::LastMarkup::kPercentageAsk)];
    // One positive side is enough to choose the target spread; the trade's own side may then add
    // 0.
    if (order_parameters.GetApplyTargetSpreadToTrades() && (last_bid > 0 || last_ask > 0)) {
      markup += is_buy ? last_ask : last_bid;
    } else {
      markup += is_buy ? price_stream.GetAskMarkup() : price_stream.GetBidMarkup();
    }
  }

  // Returning here bypasses the markups gathered above as well as the random markup and the
  // maximum-spread bound below.
  if (!input.is_market_report && input.requested_price.GetTicks() != 0 &&
      (input.is_abook ? order_parameters.GetConfirmABookLimitOrdersWithRequestedPrice()
                      : order_parameters.GetConfirmBBookLimitOrdersWithRequestedPrice())) {
    return input.requested_price;
  }

  if (order_parameters.GetEnableNegativeSpreadMarkup()) {
    const auto [bid, ask] = price_stream.GetTopOfBook();
    // A crossed book adds the crossed distance for both sides: a bid of 123460 and an ask of
    // 123450 ticks add 10.
    if (bid.IsValid() && ask.IsValid() && bid.GetTicks() > ask.GetTicks()) {
      markup += static_cast<int32_t>(bid.GetTicks() - ask.GetTicks());
    }
  }

  ecn::Price price;
  // Best execution prefers the gateway price even when the limit price is worse for the client,
  // and returns before the random markup and the maximum-spread bound.
  if (order_parameters.IsBestExecution(input.login, input.group_name.c_str())) {
    price = ecn::Price(input.gateway_price != 0 ? input.gateway_price : input.limit_price, digits);
    return MovedByMt5Points(price, is_buy ? markup : -int64_t{markup}, price_stream);
  }

  if (!price_stream.GetForcePercentageSpread()) {
    markup += static_cast<int32_t>(order_parameters.GetRandomMarkup(input.login, input.group_name.c_str()));
  }
  if (is_buy) {
    // A buy starts from the higher of the two prices; a missing gateway price is 0 and loses by
    // itself.
    price = MovedByMt5Points(ecn::Price(std::max(input.limit_price, input.gateway_price), digits), markup, price_stream);
  } else if (!OXEL_CHECK_FAILED(side != ecn::OrderSide::kSell)) {
    // A sell starts from the lower price, so a missing gateway price must be ruled out first, or 0
    // would win.
    const bool gateway_is_better = input.gateway_price != 0 && input.gateway_price <= input.limit_price;
    price = MovedByMt5Points(ecn::Price(gateway_is_better ? input.gateway_price : input.limit_price, digits),
                             -int64_t{markup}, price_stream);
  } else {
    return ecn::Price();
  }

  // A maximum spread of -1 switches the bound off. Otherwise a buy is capped at the ask of the
  // client's request and a sell is held at or above its bid.
  if (order_parameters.GetApplyMaxSpreadToTrades() && price_stream.GetMaxSpread() != -1) {
    // A bound of 0 is no bound: the client price is never pinned to nothing.
    if (is_buy && input.request_ask > 0.0) {
      // Built with the digits of the price, which the markup may have changed, so that the two
      // tick counts can be compared.
      const ecn::Price bound(input.request_ask, price.GetDigits());
      if (bound.IsValid() && price.GetTicks() > bound.GetTicks()) price = bound;
    } else if (!is_buy && input.request_bid > 0.0) {
      const ecn::Price bound(input.request_bid, price.GetDigits());
      if (bound.IsValid() && price.GetTicks() < bound.GetTicks()) price = bound;
    }
  }
  return price;
}

}  // namespace oxel::mt5
