/*
 * Refuses each run with an error line; a shutdown request clears an atomic flag.
 */
#include "mt5_gateway_app.h"

#include "oxel/log/logger.h"

bool Mt5GatewayApp::Run(int /*argc*/, char16_t** /*argv*/) {
  OXEL_LOG_ERROR("the gateway application is not part of this build");
  return false;
}

void Mt5GatewayApp::DoOnGatewayShutdown(int /*reason*/) { is_running_ = false; }
