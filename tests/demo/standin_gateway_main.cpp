// A stand-in for mt5_gateway, so that scripts/demo can be run and tested whole while the program's
// gateway application is not built: it loads the MT5 Gateway API library the way the gateway does
// (the stand-in MT5 server), checks the configuration file the demo wrote with the gateway's own
// configuration model, then quotes and answers the stand-in's requests itself, without engines.
// It ends when the stand-in shuts it down: 0 then, 1 when something it needs is missing.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "answering_gateway.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/mt5api/library.h"
#include "oxel/platform/utf.h"

namespace {

using oxel::mt5server::testing::AnsweringGateway;

class DemoGateway final : public AnsweringGateway {
 public:
  DemoGateway(oxel::mt5api::IMTGatewayAPI* api, std::filesystem::path executable)
      : AnsweringGateway(api, {u"EURUSD", u"GBPUSD", u"XAUUSD", u"EURUSD.a"},
                         {{oxel::mt5api::kActionMarket, oxel::mt5api::kTradeRetPlaced},
                          {oxel::mt5api::kActionPendingPlace, oxel::mt5api::kTradeRetDone},
                          {oxel::mt5api::kActionPendingDelete, oxel::mt5api::kTradeRetDone}}),
        executable_(std::move(executable)) {}

  // The configuration file where the gateway reads it: {exe dir}/{gateway name}/{exe stem}.cfg.
  void OnGatewayConfig(const oxel::mt5api::IMTConGateway* config) override {
    AnsweringGateway::OnGatewayConfig(config);
    const std::string name = oxel::mt5server::testing::Narrow(config->Name());
    const auto path = executable_.parent_path() / name / (executable_.stem().string() + ".cfg");
    if (!std::filesystem::exists(path)) {
      std::fprintf(stderr, "standin_gateway: no configuration file %s\n", path.c_str());
      return;
    }
    oxel::metatrader::Configuration configuration(path.string(),
                                                  std::make_shared<oxel::memory::SynchronizedMemoryResource>(),
                                                  {}, nullptr);
    const auto engines = configuration.GetMatchingEngines();
    if (!configuration.IsValid() || engines.empty()) {
      std::fprintf(stderr, "standin_gateway: the configuration file %s is not valid or names no engine\n",
                   path.c_str());
      return;
    }
    for (const auto& engine : engines) {
      std::printf("standin_gateway: engine %s at %s:%u\n", engine.name.c_str(), engine.remote_host.c_str(),
                  engine.transport_options.GetRemotePort());
    }
    std::fflush(stdout);
  }

 private:
  std::filesystem::path executable_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
  oxel::mt5api::Mt5ApiLibrary library;
  if (library.Load() != oxel::mt5api::MT_RET_OK) {
    std::fprintf(stderr, "standin_gateway: cannot load the MT5 Gateway API library\n");
    return 1;
  }
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(oxel::platform::Utf8ToUtf16(argv[i]));
  std::vector<char16_t*> wide;
  for (auto& argument : arguments) wide.push_back(argument.data());
  oxel::mt5api::MTGatewayInfo info{};
  oxel::mt5api::IMTGatewayAPI* api = nullptr;
  if (library.create_local()(&info, &api, argc, wide.data()) != oxel::mt5api::MT_RET_OK || !api) {
    std::fprintf(stderr, "standin_gateway: cannot create the API object\n");
    return 1;
  }
  int exit_code = 0;
  {
    DemoGateway gateway(api, executable);
    if (api->Start(&gateway, 0) != oxel::mt5api::MT_RET_OK) {
      exit_code = 1;
    } else if (!gateway.WaitForShutdown()) {
      std::fprintf(stderr, "standin_gateway: no shutdown within a minute\n");
      exit_code = 1;
    }
    api->Release();
  }
  library.Free();
  return exit_code;
}
