#pragma once

// The gateway application as the program runs it, on a thread of its own, between the stand-in MT5
// server and an engine peer on loopback: Start hands the stand-in its world, starts the application,
// delivers MT5's configuration and start, and returns once dealing has started and the engine peer
// has a logged-on session. The gateway's files are those the benchmark wrote beside the executable
// path it set.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/mt5_server/control.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/support/poll.h"

namespace oxel::bench {

class RunningGateway {
 public:
  RunningGateway() = default;
  RunningGateway(const RunningGateway&) = delete;
  RunningGateway& operator=(const RunningGateway&) = delete;
  ~RunningGateway() { Stop(); }

  // `before_start` runs after the stand-in has its world and before the application is made (to note
  // the test equipment's threads, say). False with `error` set when a step does not come within
  // `deadline`.
  bool Start(const std::string& engine_server_key_pem, mt5server::Scenario world, const peers::EcnEnginePeer& engine,
             std::chrono::milliseconds deadline, const std::function<void()>& before_start, std::string& error) {
    mt5::Mt5GatewayApp::Options options;
    mt5::Mt5GatewayAppSettings settings;
    settings.configuration = {"bench key phrase", "127.0.0.1", "bench slack pass phrase"};
    settings.engine_server_key = engine_server_key_pem;
    options.settings = std::move(settings);
    mt5server::Control().Reset();
    mt5server::Control().SetScenario(std::move(world));
    if (before_start) before_start();
    app_ = std::make_unique<mt5::Mt5GatewayApp>(std::move(options));
    args_ = {u"mt5_gateway"};
    for (std::u16string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    thread_ = std::thread([this] { app_->Run(static_cast<int>(args_.size()), argv_.data()); });

    using testing::PollUntil;
    if (!PollUntil([] { return mt5server::Control().CallCount("Start") > 0; }, deadline)) {
      return (error = "the API object never started"), false;
    }
    mt5server::Control().DeliverConfig();
    mt5server::Control().DeliverStart();
    mt5server::Control().WaitIdle();
    if (!PollUntil([] { return mt5server::Control().DealerStartFlags().has_value(); }, deadline)) {
      return (error = "dealing never started"), false;
    }
    if (!PollUntil([&engine] { return engine.LoggedOnConnection() != 0; }, deadline)) {
      return (error = "the engine was never logged on"), false;
    }
    return true;
  }

  // Shuts the gateway down as MT5 would and forgets the stand-in's state.
  void Stop() {
    if (thread_.joinable()) {
      app_->DoOnGatewayShutdown();
      thread_.join();
    }
    app_.reset();
    mt5server::Control().Reset();
  }

 private:
  std::unique_ptr<mt5::Mt5GatewayApp> app_;
  std::vector<std::u16string> args_;
  std::vector<char16_t*> argv_;
  std::thread thread_;
};

}  // namespace oxel::bench
