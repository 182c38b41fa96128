/*
 * Answers each request in ProcessInternal, where the handlers differ mainly in how they treat an
 * execution in flight and missing prices. With an execution in flight, a stops change and an
 * expiry are refused, the two stop-outs return a success-like result without acting, and "close
 * by" does not ask. Quotes matter to the stops changes and the position stop-out; the others never
 * read them. The dealer classes inherit the client's processing and replace the rejection line,
 * and for stops also the answer to missing prices.
 */
#pragma once

// Changes of a position's stops (MT5 actions 6 and 202), the expiry of a pending order (106), the two
// stop-outs (104 and 105) and "close by" (10 and 208). Only the stop-out of a position sends an order
// (a market order that closes it); the expiry and stop-out of a limit order resting on the engine
// cancel it there; everything else is checked and confirmed at once.

#include "oxel/publish_port/mt_event_mt5_request_base.h"
#include "oxel/publish_port/mt_event_pending_order.h"

namespace oxel::mt5 {

template <typename Context>
class MtEventModifySLTP : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    // Precedes the price checks, so a position with an execution in flight keeps its stops for
    // dealers and clients alike.
    if (this->IsPending(context)) return Mt5RequestResult::kExecutionInProgress;
    if (!target.prices) {
      // The one point where client and dealer part: the virtual call lets a dealer's request fall
      // through to ConfirmDone.
      if (!ConfirmsWithoutPrices()) return Mt5RequestResult::kNoPrices;
    } else {
      const Mt5Request& r = this->mt5_request;
      // Runs even when the symbol has no stops level, and takes both stops as they stand in the
      // request, changed or not.
      if (!CheckFreeze(r, *target.prices, target.mt5_symbol)) return Mt5RequestResult::kFreezeLevel;
      if (target.mt5_symbol.StopsLevel() > 0) {
        // Only flagged stops are checked. If just the take profit is flagged, stop loss 1.0950 and
        // take profit 1.1050 go in as 0.0 and 1.1050.
        const double stop_loss = (r.flags & kMt5RequestFlagStopLossChanged) != 0 ? r.stop_loss : 0.0;
        const double take_profit = (r.flags & kMt5RequestFlagTakeProfitChanged) != 0 ? r.take_profit : 0.0;
        // Close to CheckChangedStops but not the same: the current price is always 0.0 here and
        // the price flag is not read. That helper would pass the order price whenever the flag is
        // clear.
        if (!CheckStopsLevel(r.order_type, r.order_price, stop_loss, take_profit, r.trigger_price, *target.prices, 0.0,
                             target.mt5_symbol)) {
          return Mt5RequestResult::kInvalidStops;
        }
      }
    }
    return this->ConfirmDone(context);
  }

  // A dealer's change is confirmed without the level checks when no prices are known.
  virtual bool ConfirmsWithoutPrices() const { return false; }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request to modify #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

template <typename Context>
class MtEventDealerModifySLTP : public MtEventModifySLTP<Context> {
 public:
  using MtEventModifySLTP<Context>::MtEventModifySLTP;

 protected:
  // Matters only while prices are missing; with prices a dealer's change still has to pass the
  // freeze and stops checks.
  bool ConfirmsWithoutPrices() const override { return true; }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request by dealer '%llu' to modify #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kDealerOrder};
    return kLine;
  }
};

template <typename Context>
class MtEventOrderExpiration : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  typename Base::HeldOrderStep StepOnHeldOrder() const override { return Base::HeldOrderStep::kDelete; }

  // Has no freeze or price check, so an order close to the market still expires, with or without
  // quotes.
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    if (this->IsPending(context)) return Mt5RequestResult::kExecutionInProgress;
    // The expiry of a held order is not confirmed here: the cancellation goes to the engine and
    // its answer decides.
    if (this->IsHeldOnEngine(target)) return this->CancelHeldOrder(context, target);
    return this->ConfirmDone(context);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request to expire #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

// The stop-out of an order with a market execution in flight is left to that execution.
template <typename Context>
class MtEventStopoutOrder : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  typename Base::HeldOrderStep StepOnHeldOrder() const override { return Base::HeldOrderStep::kDelete; }

  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    // Nothing is sent by this call: kSent reports the execution already under way, where an expiry
    // in the same state is refused with kExecutionInProgress.
    if (this->IsPending(context)) return Mt5RequestResult::kSent;
    // No level or price check comes before this, so a stop-out is not held back by the freeze
    // level or by missing quotes.
    if (this->IsHeldOnEngine(target)) return this->CancelHeldOrder(context, target);
    return this->ConfirmDone(context);
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': stopout request to delete #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

template <typename Context>
class MtEventStopoutPosition : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) override {
    // Returns before SendPlacedOrder, so a repeated stop-out does not send a second closing order
    // while the first execution is in flight. ConfirmDone is not called either.
    if (this->IsPending(context)) return Mt5RequestResult::kDone;
    // Unlike the stop-out of an order, this one trades, and it is refused while no quotes are
    // known.
    if (!target.prices) return Mt5RequestResult::kNoPrices;
    // The default-built price and TriggerMode::kNone give the closing order neither a price nor a
    // trigger. The GetStopoutFOK value comes from the order parameters of the target, not from the
    // request.
    return this->SendPlacedOrder(context, target, target.order_parameters.GetStopoutFOK(), TriggerMode::kNone,
                                 ecn::Price());
  }

  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': stopout request to close #%llu %s %.8lf in %s at %.5lf sl: %.5lf tp: %.5lf is rejected - %s "
        "(%.5lf / %.5lf)",
        RejectionLine::Fields::kOrder};
    return kLine;
  }
};

template <typename Context>
class MtEventCloseBy : public MtEventMt5RequestBase<Context> {
  using Base = MtEventMt5RequestBase<Context>;

 public:
  using Base::Base;

 protected:
  // Confirms unconditionally: no pending, price or engine check, which is why the target is
  // unused.
  Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& /*target*/) override { return this->ConfirmDone(context); }

  const RejectionLine& Rejection() const override {
    // Names two tickets and leaves out side, volume and stops, so it needs its own field set;
    // kOrder would not match these placeholders.
    static constexpr RejectionLine kLine{"'%llu': request to close #%llu by #%llu in %s is rejected - %s (%.5lf / %.5lf)",
                                         RejectionLine::Fields::kCloseBy};
    return kLine;
  }
};

// Confirms just as the client's class does; the rejection line adds the dealer in second place,
// which kDealerCloseBy has to match.
template <typename Context>
class MtEventDealerCloseBy : public MtEventCloseBy<Context> {
 public:
  using MtEventCloseBy<Context>::MtEventCloseBy;

 protected:
  const RejectionLine& Rejection() const override {
    static constexpr RejectionLine kLine{
        "'%llu': request by dealer '%llu' to close #%llu by #%llu in %s is rejected - %s (%.5lf / %.5lf)",
        RejectionLine::Fields::kDealerCloseBy};
    return kLine;
  }
};

}  // namespace oxel::mt5
