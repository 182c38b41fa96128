#pragma once

// A client's market order (MT5 actions 3 and 4) and a dealer's trade on a position (action 200). An
// order that passes its checks is confirmed to MT5 as placed (10008) and handed to order execution,
// which reports the outcome through dealer executions. Every check, those of an order whose price
// comes from API data included, runs before the placed confirmation, so a refused order gets one
// answer only.

#include "oxel/publish_port/mt_event_mt5_request_base.h"

namespace oxel::mt5 {

template <typename Context>
class MtEventMarketOrder : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    const Mt5Request& mt5_request = this->mt5_request;
    if (!target.prices) return Mt5RequestResult::kNoPrices;
    if (const Mt5RequestResult result = this->CheckMarketOrder(target); result != Mt5RequestResult::kDone) return result;
    if (Base::IsCrossed(target)) return Mt5RequestResult::kNegativeSpread;
    if (const Mt5RequestResult result = this->CheckOrderRecord(); result != Mt5RequestResult::kDone) return result;

    // Time in force: a price from API data makes an immediate-or-cancel order at that price.
    ecn::Price ecn_price;
    ecn::ExpirationType expiration_type = ecn::ExpirationType::kGoodForMilliseconds;
    int64_t expiration_ms = target.order_parameters.GetOrderExpirationMilliseconds();
    if (mt5_request.price_from_api_data) {
      if (OXEL_CHECK_FAILED((mt5_request.order_fill_type != Mt5FillType::kFOK) &&
                            (mt5_request.order_fill_type != Mt5FillType::kIOC))) {
        return Mt5RequestResult::kInternalError;
      }
      const EnginePrice price = Base::EnginePriceOf(mt5_request.order_price, target, EnginePriceRounding::kExact);
      if (price.result != Mt5RequestResult::kDone) return price.result;
      ecn_price = price.price;
      expiration_type = ecn::ExpirationType::kIoc;
      expiration_ms = 0;
    }
    // A dealer who may override prices gives the client the request's price (when it has one) for every
    // fill; order execution takes it, as every price of an order, in the engine's places.
    ecn::Price client_price;
    if (mt5_request.dealer != 0 && mt5_request.order_price > 0.0 &&
        context.dealer_permission_collection.CanOverridePrices(mt5_request.dealer)) {
      const EnginePrice price = Base::EnginePriceOf(mt5_request.order_price, target, EnginePriceRounding::kExact);
      if (price.result != Mt5RequestResult::kDone) return price.result;
      client_price = price.price;
    }

    if (this->SendPlacedConfirmation(context) != Mt5RequestResult::kSent) return Mt5RequestResult::kInternalError;

    const auto order = this->BuildOrder(target, 0, static_cast<uint32_t>(mt5_request.order_fill_type),
                                        TriggerMode::kNone, true);
    this->SendOrder(context, target, order, ecn_price, expiration_type, expiration_ms, client_price);
    return Mt5RequestResult::kSent;
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': market order #%llu to %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

// With auto-confirmation of dealer requests the dealer's trade is confirmed (10009) at the dealer's
// price and volume and nothing goes to the engine; otherwise it is a market order.
template <typename Context>
class MtEventDealerPositionExecute : public MtEventMarketOrder<Context> {
  using Base = MtEventMarketOrder<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    if (!target.order_parameters.GetAutoConfirmDealerRequests()) return Base::ProcessInternal(context, target);
    const Mt5Request& mt5_request = this->mt5_request;
    if (const Mt5RequestResult result = this->CheckMarketOrder(target); result != Mt5RequestResult::kDone) return result;
    return this->ConfirmRequest(Mt5RequestResult::kDone, context.mt5_confirm, mt5_request.order_price,
                                mt5_request.volume_ext)
               ? Mt5RequestResult::kDone
               : Mt5RequestResult::kInternalError;
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request by dealer '%llu' for new position #%llu to %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is "
        "rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kDealerOrder};
    return kLine;
  }
};

}  // namespace oxel::mt5
