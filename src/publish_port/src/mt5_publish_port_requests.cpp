/*
 * Hands MT5 trade requests over to workers as typed events, and answers on the spot those that
 * cannot be handed over. The Mt5PublishPortImpl methods differ only in the event template they
 * name: PublishRequest looks up a worker by the request's symbol, queues the event there, and
 * calls RefuseRequest when either step fails. On success no confirm is sent from this code, so the
 * answer is left to the queued event. The api pointer serves both paths: it travels with the
 * event, and it creates the confirm of a refusal.
 */
#include "mt5_publish_port_impl.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/publish_port/mt_event_activation.h"
#include "oxel/publish_port/mt_event_market_order.h"
#include "oxel/publish_port/mt_event_pending_order.h"
#include "oxel/publish_port/mt_event_position_change.h"
#include "oxel/transport/path_stages.h"

// The MT5 trade requests. Each is routed with GetRequestCommandProcessor, to the worker that holds the
// ECN symbol serving the request's MT5 symbol, and runs there as the event of its kind; the request
// record is moved into the event. A request that no worker can take is refused to MT5 here, so that
// every request gets its one answer.

namespace oxel::mt5 {

namespace {

using Context = Mt5PublishPortContext;

// Answers a request that was not queued. The rejection is logged before anything can fail, so it
// leaves a trace even when no confirm can be built or sent. The caller is not told of such a
// failure.
void RefuseRequest(const Mt5Request& request, IMt5GatewayApi* mt5_gateway_api, Mt5RequestResult result) {
  log::Log(log::Severity::kError, "request %u of '%llu' is rejected - %s", request.request_id,
           static_cast<unsigned long long>(request.login), RequestResultToString(result));
  // Without a gateway there is nothing to create a confirm from; the refusal then exists only in
  // the log.
  if (OXEL_CHECK_FAILED(!mt5_gateway_api)) return;
  const std::shared_ptr<IMt5Confirm> confirm = CreateMt5Confirm(mt5_gateway_api->Api());
  if (!confirm->IsValid()) return;
  // The order matters: Clear runs before the fields are filled, and the short-circuit lets Send
  // run only once both the id and the result code were accepted. Whichever step fails, the outcome
  // is one logged error and no retry.
  if (!confirm->Clear() || !confirm->SetID(request.request_id) || !confirm->SetErrorCode(result) || !confirm->Send()) {
    OXEL_LOG_ERROR("cannot refuse request %u [login '%llu']", request.request_id,
                   static_cast<unsigned long long>(request.login));
  }
}

// Event is a class template, so callers name just the kind of event and the context type is filled
// in here. The request stays with the caller's rvalue reference until PublishTo takes it, which is
// why both refusals below can still read its id and login.
template <template <typename> class Event>
void PublishRequest(const Mt5PublishPortImpl& port, Mt5Request&& request, IMt5GatewayApi* mt5_gateway_api) {
  // The symbol alone picks the worker; neither the login nor the kind of request plays a part.
  threading::ICommandProcessor* command_processor = port.GetRequestCommandProcessor(request.symbol);
  if (command_processor == nullptr) {
    RefuseRequest(request, mt5_gateway_api, Mt5RequestResult::kSymbolNotFound);
    return;
  }
  // PublishTo moves the record into the event only once it has a slot: a request that got none is
  // still whole here and can be answered.
  metatrader::MarkPathStage(metatrader::PathStage::kRequestQueued);
  // The event gets a const view of the gateway, while the refusal below goes on using the
  // non-const pointer.
  if (!Mt5PublishPortImpl::PublishTo<Event<Context>>(*command_processor, std::move(request),
                                                     static_cast<const IMt5GatewayApi*>(mt5_gateway_api))) {
    // A worker exists for the symbol but did not take the event, hence a different code from the
    // kSymbolNotFound above.
    RefuseRequest(request, mt5_gateway_api, Mt5RequestResult::kInternalError);
  }
}

}  // namespace

// The request is taken by value, so this method owns the record and can move it on without copying
// it or touching the caller's object. A further kind of request needs only an event template and a
// forwarder of this shape.
void Mt5PublishPortImpl::PlacePendingOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventPlacePendingOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::DeletePendingOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDeletePendingOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::OrderExpiration(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventOrderExpiration>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::ActivatePendingOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventActivatePendingOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::ActivateStopLimit(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventActivateStopLimit>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::ActivateTakeProfit(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventActivateTakeProfit>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::ActivateStopLoss(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventActivateStopLoss>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::StopoutOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventStopoutOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::StopoutPosition(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventStopoutPosition>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::MarketOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventMarketOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::ModifySLTP(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventModifySLTP>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::ModifyPendingOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventModifyPendingOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::CloseBy(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventCloseBy>(*this, std::move(request), api);
}
// The dealer requests are routed and refused exactly like the ones above. They are told apart by
// their event type alone; nothing in the record is tested here.
void Mt5PublishPortImpl::DealerCloseBy(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDealerCloseBy>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::DealerPlacePendingOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDealerPlacePendingOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::DealerDeletePendingOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDealerDeletePendingOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::DealerActivateStopLimit(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDealerActivateStopLimit>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::DealerActivatePendingOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDealerActivatePendingOrder>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::DealerPositionExecute(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDealerPositionExecute>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::DealerModifySLTP(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDealerModifySLTP>(*this, std::move(request), api);
}
void Mt5PublishPortImpl::DealerModifyPendingOrder(Mt5Request request, IMt5GatewayApi* api) {
  PublishRequest<MtEventDealerModifyPendingOrder>(*this, std::move(request), api);
}

}  // namespace oxel::mt5
