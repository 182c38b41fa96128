// The dealer requests: each goes to the publish port operation of the same name, at once or, for the
// kinds the configuration may delay, through the delayed-transaction queue.

#include <utility>

#include "mt5_gateway_impl.h"
#include "oxel/core/logger.h"
#include "oxel/execution/delayed_transaction_collection.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/publish_port/mt5_publish_port.h"
#include "oxel/publish_port/utf8_name.h"

namespace oxel::mt5 {

namespace {

// Routes incoming trading requests to the publish port, taking either a direct path or a path that
// can wait in a queue. The public methods are thin: each names a port operation and hands its own
// copy of the request to Direct or Delayable. Delayable asks GetDelay how long to hold the request
// and, when it queues one, stores an integer target in place of the member pointer. Dispatch later
// turns that target back into a port call, so the operation and target paired in a Delayable call
// must agree with the matching case in Dispatch.
constexpr int32_t Target(DelayedTransactionTarget target) { return static_cast<int32_t>(target); }

}  // namespace

bool Mt5Gateway::Dispatch(IMt5PublishPort& port, IMt5GatewayApi* api, int32_t target, Mt5Request request) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at a
  // newly added target. A value matching no case falls out of the switch to the false below.
  switch (static_cast<DelayedTransactionTarget>(target)) {
    case DelayedTransactionTarget::kMarketOrder:
      port.MarketOrder(std::move(request), api);
      return true;
    case DelayedTransactionTarget::kActivatePendingOrder:
      port.ActivatePendingOrder(std::move(request), api);
      return true;
    case DelayedTransactionTarget::kModifyPendingOrder:
      port.ModifyPendingOrder(std::move(request), api);
      return true;
    case DelayedTransactionTarget::kDeletePendingOrder:
      port.DeletePendingOrder(std::move(request), api);
      return true;
    case DelayedTransactionTarget::kActivateStopLimit:
      port.ActivateStopLimit(std::move(request), api);
      return true;
    case DelayedTransactionTarget::kActivateStopLoss:
      port.ActivateStopLoss(std::move(request), api);
      return true;
    case DelayedTransactionTarget::kActivateTakeProfit:
      port.ActivateTakeProfit(std::move(request), api);
      return true;
    case DelayedTransactionTarget::kStopoutOrder:
      port.StopoutOrder(std::move(request), api);
      return true;
    case DelayedTransactionTarget::kStopoutPosition:
      port.StopoutPosition(std::move(request), api);
      return true;
  }
  return false;
}

// Needs a non-null configuration_, which Delayable checks before calling. A result of 0 means the
// request runs at once.
uint32_t Mt5Gateway::GetDelay(const Mt5Request& request) const {
  // A request the lookup would refuse still goes to it, for its line.
  const bool well_formed = request.login != 0 && !request.group.empty() && !request.symbol.empty();
  // With no delay configured, a well-formed request skips both name conversions and the lookup. A
  // request with login 0 fails the first test and goes on to the lookup even then.
  if (well_formed && !configuration_->HasExecutionDelay()) return 0;
  // The converted names are named locals so that the pointers from c_str() stay valid for the
  // whole lookup.
  const Utf8Name group(request.group);
  const Utf8Name symbol(request.symbol);
  return configuration_->GetExecutionDelay(request.login, group.c_str(), symbol.c_str());
}

// The request is a reference to the calling wrapper's own by-value parameter, so moving from it
// here takes nothing from the wrapper's caller.
void Mt5Gateway::Direct(PortOperation operation, Mt5Request& request) {
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return;
  ((*mt5_publish_port_).*operation)(std::move(request), mt5_gateway_api_.get());
}

void Mt5Gateway::Delayable(PortOperation operation, int32_t target, Mt5Request& request) {
  if (OXEL_CHECK_FAILED(!mt5_publish_port_)) return;
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return;
  // Without a configuration the delay is 0, so the request takes the immediate path.
  const uint32_t delay = configuration_ ? GetDelay(request) : 0;
  // For example, with a delay of 250 and a successful Queue, the port is not called here. If Queue
  // returns false, or there is no queue, the same request runs immediately instead of being lost.
  if (delay != 0 && delayed_transactions_) {
    // Passed without std::move because the fallback call below still needs the request.
    if (delayed_transactions_->Queue(request, delay, target)) return;
    OXEL_LOG_ERROR("Queue() failed");
  }
  ((*mt5_publish_port_).*operation)(std::move(request), mt5_gateway_api_.get());
}

void Mt5Gateway::PlacePendingOrder(Mt5Request request) { Direct(&IMt5PublishPort::PlacePendingOrder, request); }
void Mt5Gateway::DeletePendingOrder(Mt5Request request) {
  Delayable(&IMt5PublishPort::DeletePendingOrder, Target(DelayedTransactionTarget::kDeletePendingOrder), request);
}
// Expiration has no case in Dispatch; making it delayable would need a target and a case there
// first.
void Mt5Gateway::OrderExpiration(Mt5Request request) { Direct(&IMt5PublishPort::OrderExpiration, request); }
void Mt5Gateway::ActivatePendingOrder(Mt5Request request) {
  Delayable(&IMt5PublishPort::ActivatePendingOrder, Target(DelayedTransactionTarget::kActivatePendingOrder), request);
}
void Mt5Gateway::ActivateStopLimit(Mt5Request request) {
  Delayable(&IMt5PublishPort::ActivateStopLimit, Target(DelayedTransactionTarget::kActivateStopLimit), request);
}
void Mt5Gateway::ActivateStopLoss(Mt5Request request) {
  Delayable(&IMt5PublishPort::ActivateStopLoss, Target(DelayedTransactionTarget::kActivateStopLoss), request);
}
void Mt5Gateway::ActivateTakeProfit(Mt5Request request) {
  Delayable(&IMt5PublishPort::ActivateTakeProfit, Target(DelayedTransactionTarget::kActivateTakeProfit), request);
}
void Mt5Gateway::StopoutOrder(Mt5Request request) {
  Delayable(&IMt5PublishPort::StopoutOrder, Target(DelayedTransactionTarget::kStopoutOrder), request);
}
void Mt5Gateway::StopoutPosition(Mt5Request request) {
  Delayable(&IMt5PublishPort::StopoutPosition, Target(DelayedTransactionTarget::kStopoutPosition), request);
}
// Serves both the market and the exchange execution actions of the intake table, so both share one
// delay target.
void Mt5Gateway::MarketOrder(Mt5Request request) {
  Delayable(&IMt5PublishPort::MarketOrder, Target(DelayedTransactionTarget::kMarketOrder), request);
}
void Mt5Gateway::CloseBy(Mt5Request request) { Direct(&IMt5PublishPort::CloseBy, request); }
void Mt5Gateway::ModifySLTP(Mt5Request request) { Direct(&IMt5PublishPort::ModifySLTP, request); }
void Mt5Gateway::ModifyPendingOrder(Mt5Request request) {
  Delayable(&IMt5PublishPort::ModifyPendingOrder, Target(DelayedTransactionTarget::kModifyPendingOrder), request);
}
// From here on, the dealer variants all go through Direct, so a configured execution delay does
// not hold them, even where the client counterpart, such as DeletePendingOrder, can be delayed.
void Mt5Gateway::DealerCloseBy(Mt5Request request) { Direct(&IMt5PublishPort::DealerCloseBy, request); }
void Mt5Gateway::DealerPlacePendingOrder(Mt5Request request) {
  Direct(&IMt5PublishPort::DealerPlacePendingOrder, request);
}
void Mt5Gateway::DealerDeletePendingOrder(Mt5Request request) {
  Direct(&IMt5PublishPort::DealerDeletePendingOrder, request);
}
void Mt5Gateway::DealerActivateStopLimit(Mt5Request request) {
  Direct(&IMt5PublishPort::DealerActivateStopLimit, request);
}
void Mt5Gateway::DealerActivatePendingOrder(Mt5Request request) {
  Direct(&IMt5PublishPort::DealerActivatePendingOrder, request);
}
void Mt5Gateway::DealerModifySLTP(Mt5Request request) { Direct(&IMt5PublishPort::DealerModifySLTP, request); }
void Mt5Gateway::DealerModifyPendingOrder(Mt5Request request) {
  Direct(&IMt5PublishPort::DealerModifyPendingOrder, request);
}
void Mt5Gateway::DealerPositionExecute(Mt5Request request) {
  Direct(&IMt5PublishPort::DealerPositionExecute, request);
}

}  // namespace oxel::mt5
