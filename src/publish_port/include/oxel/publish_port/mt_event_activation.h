#pragma once

// A pending order, stop loss, take profit or stop-limit order triggered in MT5 (actions 100 to 103,
// and the dealer's 205 and 207). An activation that goes to the engine is confirmed as placed (10008)
// and handed to order execution as a market order or, where the order parameters say so, a limit
// order at the triggered price; the record's trigger mode tells order execution in which terms to
// answer. A limit order that rests on the engine is executed by the engine itself.

#include "oxel/publish_port/mt_event_mt5_request_base.h"

namespace oxel::mt5 {

template <typename Context>
class MtEventActivatePendingOrder : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    const Mt5Request& r = this->mt5_request;
    if (this->IsPending(context)) return Mt5RequestResult::kExecutionInProgress;
    if (!target.prices) return Mt5RequestResult::kNoPrices;
    if (this->IsHeldOnEngine(target)) return Mt5RequestResult::kExecutionInProgress;

    const auto& parameters = target.order_parameters;
    const bool is_limit = r.order_type == Mt5OrderType::kBuyLimit || r.order_type == Mt5OrderType::kSellLimit;
    const bool is_stop = r.order_type == Mt5OrderType::kBuyStop || r.order_type == Mt5OrderType::kSellStop;
    ecn::Price ecn_price;
    if ((is_limit && !parameters.GetLimitPendingByMarketOrder()) || (is_stop && parameters.GetStopPendingByLimitOrder())) {
      // A buy limit goes to the engine tick below a price the engine's places cannot hold, every other
      // type to the tick above.
      const EnginePrice price = Base::EnginePriceOf(
          r.order_price, target,
          r.order_type == Mt5OrderType::kBuyLimit ? EnginePriceRounding::kDown : EnginePriceRounding::kUp);
      if (price.result != Mt5RequestResult::kDone) return price.result;
      ecn_price = price.price;
    }
    if (Base::IsCrossed(target)) return Mt5RequestResult::kNegativeSpread;
    return this->SendPlacedOrder(context, target, parameters.GetPendingOrderFOK(), TriggerMode::kPendingOrder,
                                 ecn_price);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request to activate pending #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

// With auto-confirmation of dealer requests the dealer's activation is confirmed (10009) without an
// order; otherwise it is the client's activation.
template <typename Context>
class MtEventDealerActivatePendingOrder : public MtEventActivatePendingOrder<Context> {
  using Base = MtEventActivatePendingOrder<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    if (!target.order_parameters.GetAutoConfirmDealerRequests()) return Base::ProcessInternal(context, target);
    if (this->IsPending(context) || this->IsHeldOnEngine(target)) return Mt5RequestResult::kExecutionInProgress;
    return this->ConfirmDone(context);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request by dealer '%llu' to activate pending #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is "
        "rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kDealerOrder};
    return kLine;
  }
};

// A stop loss or take profit whose position has a market execution in flight is left to that
// execution: MT5 is not answered here.
template <typename Context>
class MtEventActivateStopLoss : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    const Mt5Request& r = this->mt5_request;
    if (this->IsPending(context)) return Mt5RequestResult::kDone;
    if (!target.prices) return Mt5RequestResult::kNoPrices;
    const auto& parameters = target.order_parameters;
    ecn::Price ecn_price;
    if (parameters.GetStopLossByLimitOrder()) {
      // A buy goes to the engine tick below a price the engine's places cannot hold, a sell above.
      const EnginePrice price = Base::EnginePriceOf(
          r.order_price, target, r.order_type == Mt5OrderType::kBuy ? EnginePriceRounding::kDown : EnginePriceRounding::kUp);
      if (price.result != Mt5RequestResult::kDone) return price.result;
      ecn_price = price.price;
    }
    return this->SendPlacedOrder(context, target, parameters.GetStopLossFOK(), TriggerMode::kStopLoss, ecn_price);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request to activate stop loss #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

template <typename Context>
class MtEventActivateTakeProfit : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    const Mt5Request& mt5_request = this->mt5_request;
    if (this->IsPending(context)) return Mt5RequestResult::kDone;
    if (!target.prices) return Mt5RequestResult::kNoPrices;
    if (mt5_request.order_type != Mt5OrderType::kBuy &&
        OXEL_CHECK_FAILED(mt5_request.order_type != Mt5OrderType::kSell)) {
      return Mt5RequestResult::kInternalError;
    }
    // A buy goes to the engine tick above a price the engine's places cannot hold, a sell below.
    const EnginePrice ecn_price = Base::EnginePriceOf(
        mt5_request.order_price, target,
        mt5_request.order_type == Mt5OrderType::kBuy ? EnginePriceRounding::kUp : EnginePriceRounding::kDown);
    if (ecn_price.result != Mt5RequestResult::kDone) return ecn_price.result;
    const auto& parameters = target.order_parameters;
    return this->SendPlacedOrder(context, target, parameters.GetTakeProfitFOK(), TriggerMode::kTakeProfit,
                                 parameters.GetTakeProfitByMarketOrder() ? ecn::Price() : ecn_price.price);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request to activate take profit #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

// A triggered stop-limit order: confirmed at once while limit orders stay in MT5, otherwise a limit
// order at the trigger price rests on the engine and order execution confirms it when the engine
// answers. No prices are needed.
template <typename Context>
class MtEventActivateStopLimit : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    if (!target.order_parameters.GetShouldSendLimitOrderToMatchingEngine()) return this->ConfirmDone(context);
    return this->SendRestingOrder(context, target, this->mt5_request.trigger_price);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request to activate #%llu %s %.8lf in %s at %.5lf limit price: %.5lf sl: %.5lf tp: %.5lf is rejected "
        "- %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kStopLimit};
    return kLine;
  }
};

template <typename Context>
class MtEventDealerActivateStopLimit : public MtEventActivateStopLimit<Context> {
 public:
  using MtEventActivateStopLimit<Context>::MtEventActivateStopLimit;

 protected:
  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request by dealer '%llu' to activate #%llu %s %.8lf in %s at %.5lf limit price: %.5lf sl: %.5lf tp: "
        "%.5lf is rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kDealerStopLimit};
    return kLine;
  }
};

}  // namespace oxel::mt5
