#include "mt5_publish_port_impl.h"

// The MT5 trade requests. Their events are not built yet: each request is refused with an error line.
// A request is routed with GetRequestCommandProcessor, to the worker of the ECN symbol that serves it.

namespace oxel::mt5 {

void Mt5PublishPortImpl::PlacePendingOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DeletePendingOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::OrderExpiration(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::ActivatePendingOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::ActivateStopLimit(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::ActivateTakeProfit(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::ActivateStopLoss(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::StopoutOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::StopoutPosition(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::MarketOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::ModifySLTP(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::ModifyPendingOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::CloseBy(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DealerCloseBy(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DealerPlacePendingOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DealerDeletePendingOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DealerActivateStopLimit(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DealerActivatePendingOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DealerPositionExecute(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DealerModifySLTP(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }
void Mt5PublishPortImpl::DealerModifyPendingOrder(Mt5Request, IMt5GatewayApi*) { OXEL_LOG_ERROR("not implemented"); }

}  // namespace oxel::mt5
