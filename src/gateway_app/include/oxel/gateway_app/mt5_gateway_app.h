#pragma once

// The gateway application: the one object the MT5 Gateway API drives. Run loads the API library,
// creates and starts the API object with this object as its sink and then polls, every 50 ms, until
// a shutdown is asked for (MT5's shutdown callback, or the program's stop); it then stops the
// gateway, releases the API object and unloads the library, in that order. Between start and
// shutdown the API calls the sink: the configuration and start callbacks build the central gateway
// with its worker contexts and MT5 change subscribers, the stop callback drops them, and every
// dealer request is handed to the gateway or answered with a rejection. Once a shutdown is asked
// for nothing new is taken on: a start callback builds nothing (the stop under way would not stop
// it) and every dealer request is answered with a rejection.
//
// Thread safety: Run runs on one thread (the main thread, or the service's worker); the sink entries
// come on MT5 API threads, several at once; DoOnGatewayShutdown and RequestShutdown may be called
// from any thread. The gateway and what dealer threads read with it are published together under
// one reader-writer lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "oxel/ecn_model/symbol.h"
#include "oxel/gateway_app/mt5_gateway.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/mt5_model/mt5_request.h"
#include "oxel/mt5api/library.h"
#include "oxel/mt5api/sinks.h"

namespace oxel::ecn {
class ICurrencyConverter;
class ITransportClientFactory;
}  // namespace oxel::ecn

namespace oxel::log {
class HoldingLoggerManager;
class ILoggerManager;
}  // namespace oxel::log

namespace oxel::memory {
class IMemoryResource;
}  // namespace oxel::memory

namespace oxel::metatrader {
class MtSymbolNameCollection;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

class IMt5GroupSubscriber;
class MT5GatewayLoggerManager;
class IMt5SymbolSubscriber;
class IMt5UserSubscriber;
class FolderLock;
struct Mt5PublishPortContext;

// Deployment settings of the gateway (environment variables and options, see the README).
struct Mt5GatewayAppSettings {
  // The configuration key phrase, the default configuration-server host, the Slack token pass phrase.
  metatrader::ConfigurationSettings configuration;
  // PEM text of the trusted matching-engine key; empty when none is set (a start then builds no gateway).
  std::string engine_server_key;
  // The matching engines allowed an unencrypted session.
  std::set<std::string> plain_session_engines;
  // Trusted roots of the configuration server in addition to the system's.
  std::string config_server_ca_file;
};

// The settings from the program's arguments (UTF-8) and the environment; an option wins over its
// variable. `environment` null: the process environment.
Mt5GatewayAppSettings ReadMt5GatewayAppSettings(const std::vector<std::string>& args,
                                                const std::function<const char*(const char*)>& environment = {});

// Makes the central gateway; the default is CreateMt5Gateway.
using Mt5GatewayFactory = std::function<std::shared_ptr<IMt5Gateway>(
    std::shared_ptr<IMt5GatewayApi> mt5_gateway_api, std::shared_ptr<log::ILoggerManager> logger_manager,
    std::shared_ptr<metatrader::IConfiguration> configuration,
    const std::shared_ptr<ecn::ITransportClientFactory>& factory,
    const std::vector<std::shared_ptr<Mt5PublishPortContext>>& contexts, const std::set<ecn::Symbol>& symbols,
    const Mt5GatewayOptions& options)>;

// The API-data locations of the eight request values (index n: the parameter "ApiData_<n>_FromApiData").
using ApiDataLocations = std::array<std::optional<ApiDataLocation>, kMt5RequestApiDataCount>;

// What a dealer thread reads besides the gateway: made at start (and again when MT5's settings
// change while the gateway runs), never changed once published.
struct RequestIntakeSettings {
  uint16_t app_id = kDefaultMt5GatewayAppId;
  ApiDataLocations api_data_locations{};
  std::shared_ptr<metatrader::IConfiguration> configuration;
};

class Mt5GatewayApp final : public mt5api::IMTGatewaySink {
 public:
  struct Options {
    // Null: CreateMt5Gateway.
    Mt5GatewayFactory gateway_factory;
    // Absent: read from the arguments of Run and the environment.
    std::optional<Mt5GatewayAppSettings> settings;
    // Called on Run's thread as a run begins, before it counts as running (a test holds a run's
    // start there). Null: nothing.
    std::function<void()> run_starting;
  };

  Mt5GatewayApp();
  explicit Mt5GatewayApp(Options options);
  virtual ~Mt5GatewayApp();
  Mt5GatewayApp(const Mt5GatewayApp&) = delete;
  Mt5GatewayApp& operator=(const Mt5GatewayApp&) = delete;

  // Runs the gateway on the process's wide arguments (passed to the API unchanged when `argc` is
  // not 0) until a shutdown is asked for; true after such an end, false when it could not start.
  bool Run(int argc, char16_t** argv);
  // Ends the run in progress within 50 ms; asked for while no run is in progress, it ends the next
  // one as soon as it has begun.
  void DoOnGatewayShutdown();
  // The same, async-signal-safe: for a signal handler.
  void RequestShutdown() noexcept { shutdown_requested_.store(true); }

  // The sink.
  mt5api::MTAPIRES OnServerConnect(const char16_t* address, uint32_t kind, uint64_t login) override;
  void OnServerDisconnect(const char16_t* address, uint32_t kind, uint64_t login) override;
  void OnServerSwitch(const char16_t* address) override;
  void OnGatewayConfig(const mt5api::IMTConGateway* config) override;
  void OnGatewayStart() override;
  void OnGatewayStop() override;
  void OnGatewayShutdown(uint32_t reason) override;
  void OnDealerLock(mt5api::MTAPIRES retcode, const mt5api::IMTRequest* request, const mt5api::IMTUser* user,
                    const mt5api::IMTConGroup* group, const mt5api::IMTOrder* order,
                    const mt5api::IMTPosition* position) override;
  void OnDealerAnswer(mt5api::MTAPIRES retcode, const mt5api::IMTConfirm* confirm) override;
  void OnDealerExecute(mt5api::MTAPIRES retcode, const mt5api::IMTExecution* execution) override;
  mt5api::MTAPIRES OnQueryBalance(uint64_t login) override;
  mt5api::MTAPIRES OnQueryOrders(uint64_t login) override;
  mt5api::MTAPIRES OnQueryPositions(uint64_t login) override;
  mt5api::MTAPIRES OnQueryHistory(uint64_t login, int64_t from, int64_t to) override;
  void OnOrderNotice(const mt5api::IMTOrder* order) override;
  void OnPositionNotice(const mt5api::IMTPosition* position) override;
  void OnServerSymbolAdd(const char16_t* symbol) override;
  void OnServerSymbolDelete(const char16_t* symbol) override;
  void OnTimeUpdate() override;

 private:
  bool DoRun(int argc, char16_t** argv);
  mt5api::IMTGatewayAPI* CreateGatewayApi(int argc, char16_t** argv);
  void Shutdown();
  // Puts the default manager back when the lines held for the log never got one (the run ended first).
  void DropHeldLines();
  // Drops the gateway and the subscribers after telling the gateway it stopped.
  void StopGateway();

  void DoOnServerDisconnect(const char16_t* address, uint32_t kind, uint64_t login);
  void DoOnGatewayConfig(const mt5api::IMTConGateway* config);
  void DoOnGatewayStart();
  enum class StartOutcome { kStarted, kRefused, kStopping };
  // Builds and starts the gateway; kRefused (logged) when the start is refused, kStopping when a
  // shutdown was asked for before the gateway could be published.
  StartOutcome StartGateway();
  // Ends the run: a start that builds no gateway leaves nothing to serve.
  void RefuseStart();
  // A start once a shutdown was asked for builds nothing; the run ends as asked.
  void RefuseStartWhileStopping();
  void DoOnDealerLock(mt5api::MTAPIRES retcode, const mt5api::IMTRequest* request, const mt5api::IMTOrder* order,
                      const mt5api::IMTPosition* position);
  void DoOnServerSymbolAdd(const char16_t* mt5_symbol_name);
  void DoOnServerSymbolDelete(const char16_t* mt5_symbol_name);

  void MoveFilesFromObsoleteLocation(const std::string& gateway_name);
  // The application's one logger manager, made on the first call and given new sinks on every call;
  // installed process-wide.
  std::shared_ptr<MT5GatewayLoggerManager> CreateLoggerManager(const std::string& gateway_name);
  // Holds the lock of the configuration's folder for the rest of the process; false (logged) when
  // another process holds it.
  bool LockConfigurationFolder(const std::string& configuration_file_name);
  // Publishes what dealer threads read with the gateway; under `lock_` held exclusively.
  void PublishIntakeSettings(uint16_t app_id, ApiDataLocations locations,
                             std::shared_ptr<metatrader::IConfiguration> configuration);

  std::shared_ptr<memory::IMemoryResource> memory_resource_;
  Mt5GatewayFactory gateway_factory_;
  std::optional<Mt5GatewayAppSettings> settings_;
  std::function<void()> run_starting_;
  std::string gateway_name_;
  std::shared_mutex lock_;
  std::shared_ptr<metatrader::IConfiguration> configuration_;
  mt5api::Mt5ApiLibrary api_library_;
  mt5api::IMTGatewayAPI* mt5_gateway_api_ = nullptr;
  std::shared_ptr<MT5GatewayLoggerManager> logger_manager_;
  // Installed from the start of a run until the first manager of ours takes what it holds.
  std::shared_ptr<log::HoldingLoggerManager> held_lines_;
  // From the start of a run until it has shut down (a second run meanwhile is refused).
  std::atomic<bool> is_running_{false};
  // A shutdown was asked for: the run ends, and meanwhile nothing new is started or taken. A run's
  // start leaves it as it is (a stop signal may come before), its end clears it.
  std::atomic<bool> shutdown_requested_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
  // A start callback refused to build the gateway: Run reports the failure.
  std::atomic<bool> start_refused_{false};
  // A start callback is building the gateway (under `lock_`).
  bool start_in_progress_ = false;
  std::shared_ptr<metatrader::MtSymbolNameCollection> symbol_name_collection_;
  std::shared_ptr<IMt5Gateway> mt5_gateway_;
  std::shared_ptr<IMt5GroupSubscriber> mt5_group_subscriber_;
  std::shared_ptr<IMt5SymbolSubscriber> mt5_symbol_subscriber_;
  std::shared_ptr<IMt5UserSubscriber> mt5_user_subscriber_;
  // A copy of the configuration MT5 passed last while no gateway ran (released with Release).
  mt5api::IMTConGateway* gateway_config_ = nullptr;
  uint16_t app_id_ = kDefaultMt5GatewayAppId;
  ApiDataLocations api_data_locations_{};
  // Published with `mt5_gateway_`; empty while no gateway runs.
  std::shared_ptr<const RequestIntakeSettings> intake_settings_;
  std::mutex folder_lock_mutex_;
  std::unique_ptr<FolderLock> folder_lock_;
};

}  // namespace oxel::mt5
