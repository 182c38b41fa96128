#pragma once

#include "mt5_gateway_app.h"
#include "oxel/core/application.h"

// The program object of the gateway: the application frame runs the gateway application through it.
// One per process, owned by the frame.
class Executable final : public oxel::core::IExecutable {
 public:
  // Keeps the wide arguments (borrowed: they live as long as the process) for the gateway's run.
  Executable(int argc, char16_t** argv);
  ~Executable() override = default;
  Executable(const Executable&) = delete;
  Executable& operator=(const Executable&) = delete;

  // Runs the gateway on the wide arguments; returns when it has shut down (true) or could not start
  // (false).
  bool Start(oxel::core::IApplicationHelper* helper) override;
  // Tells the gateway to shut down, which ends a Start in progress.
  void Stop(oxel::core::IApplicationHelper* helper) override;
  // The full usage text: the gateway's options and the service switches.
  void PrintHelp(const char* filename) override;

 private:
  int argc_;
  char16_t** argv_;
  Mt5GatewayApp mt5_gateway_app_;
};
