/*
 * Runs the checks of one pending-order request in ProcessInternal, then ends it in one of two
 * ways: a helper passes the order, change or cancellation to the engine when IsHeldOnEngine is
 * true, or ConfirmDone answers at once. The first check that fails gives the result, so the order
 * of the checks decides which reason is reported. Checks against quotes are skipped while
 * target.prices is empty; placing and a client's modification then still refuse an order that is
 * not held on the engine. The free check functions keep the client's and the dealer's modification
 * to the same rules.
 */
#pragma once

// Placing, modifying and deleting a pending order, by the client (MT5 actions 5, 7, 8) or by a dealer
// (actions 201, 203, 204). Pending orders live in MT5 and are checked and confirmed at once, except
// limit orders that rest on the matching engine (ShouldSendLimitOrderToMatchingEngine): those become
// an order, a change or a cancellation on the engine, and order execution confirms them when the
// engine answers. Such a request is refused while the engine is not logged on, since order execution
// could not answer it then.

#include "oxel/publish_port/mt_event_mt5_request_base.h"

namespace oxel::mt5 {

template <typename Context>
class MtEventPlacePendingOrder : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    const Mt5Request& r = this->mt5_request;
    // Needs no quotes, so an unsupported expiration type is refused even without prices, and is
    // reported ahead of bad stops.
    if (!target.mt5_symbol.IsOrderExpirationSupported(r.expiration_type)) return Mt5RequestResult::kInvalidOrderExpiration;
    // The 0.0 stands where CheckChangedStops passes the unchanged order price: a new order has no
    // earlier price.
    if (target.prices && !CheckStopsLevel(r.order_type, r.order_price, r.stop_loss, r.take_profit, r.trigger_price,
                                          *target.prices, 0.0, target.mt5_symbol)) {
      return Mt5RequestResult::kInvalidStops;
    }
    // Tested before the missing-prices refusal, so an order bound for the engine goes out even
    // when no quotes are known.
    if (!this->IsHeldOnEngine(target)) {
      if (!target.prices) return Mt5RequestResult::kNoPrices;
      return this->ConfirmDone(context);
    }
    return this->SendRestingOrder(context, target, r.order_price);
  }

  const RejectionLine& Rejection() const override {
    // The Fields value has to agree with the placeholders in number, order and type. Being static,
    // the line outlives the call that returns a reference to it.
    static constexpr RejectionLine kLine{
        "'%llu': request to place #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

// Inherits the client's processing whole, so a dealer's order is also refused with kNoPrices when
// it is not for the engine and no quotes are known.
template <typename Context>
class MtEventDealerPlacePendingOrder : public MtEventPlacePendingOrder<Context> {
 public:
  using MtEventPlacePendingOrder<Context>::MtEventPlacePendingOrder;

 protected:
  const RejectionLine& Rejection() const override {
    // Has one more %llu than the client's line, in second place for the dealer, hence kDealerOrder
    // instead of kOrder.
    static constexpr RejectionLine kLine{
        "'%llu': request by dealer '%llu' to place #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kDealerOrder};
    return kLine;
  }
};

// The stops check of a modification: only the stops and the price that the request changes.
inline bool CheckChangedStops(const Mt5Request& r, const Mt5Prices& prices, const IMt5Symbol& symbol) {
  // A symbol without a positive stops level skips the whole check, whatever the flags say.
  if (symbol.StopsLevel() <= 0) return true;
  // An unchanged stop is passed as 0.0, so an old stop cannot block an edit of the other one. With
  // only the stop loss flagged, stop loss 1.0950 and take profit 1.1050 go in as 1.0950 and 0.0.
  const double stop_loss = (r.flags & kMt5RequestFlagStopLossChanged) != 0 ? r.stop_loss : 0.0;
  const double take_profit = (r.flags & kMt5RequestFlagTakeProfitChanged) != 0 ? r.take_profit : 0.0;
  // The flag works the other way round here: an unchanged price is passed on and a changed one
  // becomes 0.0. An order at 1.1000 gives a current price of 1.1000 when only its stops change,
  // and 0.0 when the request moves the price.
  const double current_price = (r.flags & kMt5RequestFlagPriceChanged) != 0 ? 0.0 : r.order_price;
  return CheckStopsLevel(r.order_type, r.order_price, stop_loss, take_profit, r.trigger_price, prices, current_price,
                         symbol);
}

// Ignores the change flags, unlike CheckChangedStops: both stops and the price count even when the
// request changes only the expiration. True means the request may go on.
inline bool CheckFreeze(const Mt5Request& r, const Mt5Prices& prices, const IMt5Symbol& symbol) {
  return CheckFreezeLevel(r.order_type, r.order_price, r.stop_loss, r.take_profit, prices, symbol);
}

// An order whose expiration type is not supported can still have its price or stops changed, as
// the type is tested only when the request changes it. True means refusal, the opposite sense of
// the two checks above.
inline bool IsExpirationRefused(const Mt5Request& r, const IMt5Symbol& symbol) {
  return (r.flags & kMt5RequestFlagExpirationChanged) != 0 && !symbol.IsOrderExpirationSupported(r.expiration_type);
}

template <typename Context>
class MtEventModifyPendingOrder : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  // Goes with the UpdateHeldOrder call in ProcessInternal; the two must name the same kind of
  // step.
  typename Base::HeldOrderStep StepOnHeldOrder() const override { return Base::HeldOrderStep::kChange; }

  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    const Mt5Request& r = this->mt5_request;
    // Comes first, so an order with an execution in flight is neither changed on the engine nor
    // confirmed, whatever the other checks would say.
    if (this->IsPending(context)) return Mt5RequestResult::kExecutionInProgress;
    if (IsExpirationRefused(r, target.mt5_symbol)) return Mt5RequestResult::kInvalidOrderExpiration;
    if (target.prices) {
      // A request that breaks both levels is reported as kFreezeLevel.
      if (!CheckFreeze(r, *target.prices, target.mt5_symbol)) return Mt5RequestResult::kFreezeLevel;
      if (!CheckChangedStops(r, *target.prices, target.mt5_symbol)) return Mt5RequestResult::kInvalidStops;
    }
    // As in placing, the engine branch precedes the kNoPrices refusal, so a held order can be
    // changed without quotes.
    if (this->IsHeldOnEngine(target)) return this->UpdateHeldOrder(context, target);
    if (!target.prices) return Mt5RequestResult::kNoPrices;
    return this->ConfirmDone(context);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request to modify pending #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

// Not derived from the client's class, because the processing differs in two places: the freeze
// level is checked before the expiration, and missing prices do not refuse the request.
template <typename Context>
class MtEventDealerModifyPendingOrder : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  typename Base::HeldOrderStep StepOnHeldOrder() const override { return Base::HeldOrderStep::kChange; }

  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    const Mt5Request& r = this->mt5_request;
    if (this->IsPending(context)) return Mt5RequestResult::kExecutionInProgress;
    // A request that fails on both freeze level and expiration gets kFreezeLevel here, but
    // kInvalidOrderExpiration from the client's class.
    if (target.prices && !CheckFreeze(r, *target.prices, target.mt5_symbol)) return Mt5RequestResult::kFreezeLevel;
    if (IsExpirationRefused(r, target.mt5_symbol)) return Mt5RequestResult::kInvalidOrderExpiration;
    if (target.prices && !CheckChangedStops(r, *target.prices, target.mt5_symbol)) return Mt5RequestResult::kInvalidStops;
    if (this->IsHeldOnEngine(target)) return this->UpdateHeldOrder(context, target);
    // Reached without prices too: the freeze and stops checks were then skipped and the change is
    // confirmed unchecked against the market.
    return this->ConfirmDone(context);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request by dealer '%llu' to modify pending #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is "
        "rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kDealerOrder};
    return kLine;
  }
};

template <typename Context>
class MtEventDeletePendingOrder : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  typename Base::HeldOrderStep StepOnHeldOrder() const override { return Base::HeldOrderStep::kDelete; }

  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    if (this->IsPending(context)) return Mt5RequestResult::kExecutionInProgress;
    // Applies to orders held on the engine as well. Without prices the deletion goes ahead, since
    // removing an order has no kNoPrices refusal.
    if (target.prices && !CheckFreeze(this->mt5_request, *target.prices, target.mt5_symbol)) {
      return Mt5RequestResult::kFreezeLevel;
    }
    if (this->IsHeldOnEngine(target)) return this->CancelHeldOrder(context, target);
    return this->ConfirmDone(context);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request to delete #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

// A dealer's deletion passes through the same pending and freeze checks as a client's; only the
// rejection line differs.
template <typename Context>
class MtEventDealerDeletePendingOrder : public MtEventDeletePendingOrder<Context> {
 public:
  using MtEventDeletePendingOrder<Context>::MtEventDeletePendingOrder;

 protected:
  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request by dealer '%llu' to delete #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kDealerOrder};
    return kLine;
  }
};

}  // namespace oxel::mt5
