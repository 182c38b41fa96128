#pragma once

#include "oxel/core/application.h"
#include "oxel/gateway_app/mt5_gateway_app.h"

// The program object of the gateway: the application frame runs the gateway application through it.
// One per process, owned by the frame.
class Executable final : public oxel::core::IExecutable {
 public:
  // Keeps the wide arguments (borrowed: they live as long as the process) for the gateway's run.
  // `options`: the gateway application's seams (its defaults when empty).
  Executable(int argc, char16_t** argv, oxel::mt5::Mt5GatewayApp::Options options = {});
  ~Executable() override = default;
  Executable(const Executable&) = delete;
  Executable& operator=(const Executable&) = delete;

  // Runs the gateway on the wide arguments; returns when it has shut down (true) or could not start
  // (false). In the console (no helper) SIGTERM and SIGINT end the run in order while it lasts; as a
  // service the frame turns them into Stop.
  bool Start(oxel::core::IApplicationHelper* helper) override;
  // Tells the gateway to shut down, which ends a Start in progress.
  void Stop(oxel::core::IApplicationHelper* helper) override;
  // The full usage text: the gateway's options, its settings and the service switches.
  void PrintHelp(const char* filename) override;

 private:
  int argc_;
  char16_t** argv_;
  oxel::mt5::Mt5GatewayApp mt5_gateway_app_;
};
