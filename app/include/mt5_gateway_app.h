#pragma once

#include <atomic>

// The gateway application object. This build does not hold the gateway yet: a run says so and fails.
// Thread safety: DoOnGatewayShutdown may be called from any thread while Run runs.
class Mt5GatewayApp {
 public:
  Mt5GatewayApp() = default;
  Mt5GatewayApp(const Mt5GatewayApp&) = delete;
  Mt5GatewayApp& operator=(const Mt5GatewayApp&) = delete;

  // Runs the gateway on the process's wide arguments until it is told to shut down; true after such an
  // orderly end, false when the gateway cannot run.
  bool Run(int argc, char16_t** argv);
  // Tells a run in progress to end.
  void DoOnGatewayShutdown(int reason);

 private:
  std::atomic<bool> is_running_{false};
};
