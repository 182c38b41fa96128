#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/transport/tcp_client.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "gateway_files.h"
#include "oxel/core/crash_dump.h"
#include "oxel/core/logger.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_common/mt5_logger_manager.h"
#include "oxel/mt5_model/mt5_subscribers.h"
#include "oxel/platform/utf.h"

// What the build says of its maker; each can be set with the CMake variable of the same name.
#ifndef OXEL_GATEWAY_NOTICE
#define OXEL_GATEWAY_NOTICE "Copyright Quorvane"
#endif
#ifndef OXEL_GATEWAY_DEFAULT_SERVER_HOST
#define OXEL_GATEWAY_DEFAULT_SERVER_HOST "localhost"
#endif
#ifndef OXEL_GATEWAY_CRASH_REPORT_ADDRESS
#define OXEL_GATEWAY_CRASH_REPORT_ADDRESS "crash-reports@localhost"
#endif

namespace oxel::mt5 {
namespace {

constexpr uint32_t kGatewayVersion = 322;
constexpr uint32_t kGatewayApiVersion = 3280;
constexpr uint32_t kGatewayRevision = 222;
constexpr uint32_t kGatewayMode = 5;
constexpr uint32_t kGatewayFields = 15;
constexpr uint32_t kExceptionHandlerMode = 500;
constexpr uint16_t kDefaultServerPort = 1123;
constexpr std::u16string_view kGatewayName = u"Quorvane MT5 Gateway";
constexpr std::u16string_view kGatewayDescription = u"MT5 Gateway to Quorvane's Sendrik";
constexpr std::u16string_view kModuleId = u"Quorvane";
constexpr std::u16string_view kBuildDate = u"03.05.2024 11:58:49";
constexpr std::u16string_view kApiBuildDate = u"29 Apr 2022";
constexpr const char* kCrashDumpVersion = "322.222.23749";
constexpr std::chrono::milliseconds kRunLoopPeriod{50};

// The pool behind the configuration objects and the trade-context store.
constexpr size_t kMemoryResourceInitialSize = 8 * 1024 * 1024;
constexpr size_t kMemoryResourceBlocksPerChunk = 128;
constexpr size_t kMemoryResourceLargestBlock = 512;

// Copies `text` into a fixed field of `capacity` characters, cut to leave its terminator.
void CopyText(char16_t* field, size_t capacity, std::u16string_view text) {
  const size_t length = text.size() < capacity ? text.size() : capacity - 1;
  text.copy(field, length);
  field[length] = u'\0';
}

const char* ServerKindText(uint32_t kind) {
  switch (kind) {
    case mt5api::kServerTrade:
      return "MT5 Trade server";
    case mt5api::kServerHistory:
      return "MT5 History server";
    case mt5api::kServerEcn:
      return "MT5 ECN";
    case mt5api::kServerBackup:
      return "MT5 Backup server";
    default:
      return "Unknown MT5 server";
  }
}

}  // namespace

Mt5GatewayApp::Mt5GatewayApp() : Mt5GatewayApp(Options{}) {}

Mt5GatewayApp::Mt5GatewayApp(Options options)
    : memory_resource_(std::make_shared<memory::PoolMemoryResource<>>(
          kMemoryResourceInitialSize,
          std::pmr::pool_options{kMemoryResourceBlocksPerChunk, kMemoryResourceLargestBlock})),
      gateway_factory_(options.gateway_factory ? std::move(options.gateway_factory)
                                               : Mt5GatewayFactory(CreateMt5Gateway)),
      settings_(std::move(options.settings)),
      run_starting_(std::move(options.run_starting)) {
  core::CrashDumpSettings& crash_dump = core::GetCrashDumpSettings();
  crash_dump.crash_dump_directory = platform::Utf16ToUtf8(GetCrashLogFolder());
  crash_dump.crash_dump_version = kCrashDumpVersion;
}

Mt5GatewayApp::~Mt5GatewayApp() {
  Shutdown();
  mt5_user_subscriber_.reset();
  mt5_symbol_subscriber_.reset();
  mt5_group_subscriber_.reset();
  mt5_gateway_.reset();
  symbol_name_collection_.reset();
  logger_manager_.reset();
  configuration_.reset();
}

bool Mt5GatewayApp::Run(int argc, char16_t** argv) {
  bool result = false;
  core::RunGuarded([&] { result = DoRun(argc, argv); });
  return result;
}

bool Mt5GatewayApp::DoRun(int argc, char16_t** argv) {
  if (run_starting_) run_starting_();
  if (OXEL_CHECK_FAILED(is_running_.exchange(true))) return false;
  // A shutdown asked for from here on, or before (a stop signal as the run begins), ends this run;
  // the next run starts without it.
  const auto end_run = [this] {
    shutdown_requested_.store(false);
    is_running_.store(false);
  };
  start_refused_.store(false);
  // What the settings and the library search say before the log exists is on the console at once and
  // held for the log: the manager the configuration callback makes receives it.
  if (!logger_manager_ && dynamic_cast<const log::NullLoggerManager*>(log::GetLoggerManager().get())) {
    held_lines_ = std::make_shared<log::HoldingLoggerManager>();
    log::SetLoggerManager(held_lines_);
  }
  if (argv && !settings_) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
      if (argv[i]) args.push_back(platform::Utf16ToUtf8(argv[i]));
    }
    settings_ = ReadMt5GatewayAppSettings(args);
    tcp::ApplyWriteQueueLimitSetting(args);
  }
  {
    std::unique_lock lock(lock_);
    mt5_gateway_api_ = CreateGatewayApi(argc, argv);
  }
  if (!mt5_gateway_api_) {
    DropHeldLines();
    end_run();
    return false;
  }
  const mt5api::MTAPIRES rc = mt5_gateway_api_->Start(this, 0);
  if (rc != mt5api::MT_RET_OK) {
    OXEL_LOG_ERROR("Start() failed with error %u", rc);
    DropHeldLines();
    end_run();
    return false;
  }
  while (!shutdown_requested_.load()) std::this_thread::sleep_for(kRunLoopPeriod);
  // Until the API object is released a start callback may still come: it finds the shutdown asked for.
  Shutdown();
  end_run();
  return !start_refused_.load();
}

mt5api::IMTGatewayAPI* Mt5GatewayApp::CreateGatewayApi(int argc, char16_t** argv) {
  if (!argv) return nullptr;

  mt5api::MTGatewayInfo info{};
  info.version = kGatewayVersion;
  info.version_api = kGatewayApiVersion;
  CopyText(info.name, std::size(info.name), kGatewayName);
  CopyText(info.copyright, std::size(info.copyright), platform::Utf8ToUtf16(OXEL_GATEWAY_NOTICE));
  const std::string default_server =
      std::string(OXEL_GATEWAY_DEFAULT_SERVER_HOST) + ":" + std::to_string(kDefaultServerPort);
  CopyText(info.server_default, std::size(info.server_default), platform::Utf8ToUtf16(default_server));
  info.mode = kGatewayMode;
  info.fields = kGatewayFields;
  CopyText(info.description, std::size(info.description), kGatewayDescription);
  CopyText(info.module_id, std::size(info.module_id), kModuleId);
  CopyText(info.build_date, std::size(info.build_date), kBuildDate);
  CopyText(info.build_date_api, std::size(info.build_date_api), kApiBuildDate);

  if (api_library_.Load() != mt5api::MT_RET_OK) {
    // Nothing of the gateway can start without it: the operator learns where it was looked for.
    log::LogOnConsole(log::Severity::kError, "cannot load the MT5 Gateway API library %s; looked for it here:",
                      mt5api::kLibraryName);
    for (const mt5api::LibraryAttempt& attempt : api_library_.attempts()) {
      const bool bare = attempt.path.find('/') == std::string::npos;
      log::LogOnConsole(log::Severity::kError, "  %s%s: %s", attempt.path.c_str(),
                        bare ? " (the system's library search)" : "", attempt.reason.c_str());
    }
    return nullptr;
  }

  if (mt5api::MTGatewayExceptionHandlerFn exception_handler = api_library_.exception_handler()) {
    const std::u16string crash_folder = GetCrashLogFolder();
    const std::u16string name(kGatewayName);
    const std::u16string build_date(kBuildDate);
    const std::u16string report_address = platform::Utf8ToUtf16(OXEL_GATEWAY_CRASH_REPORT_ADDRESS);
    exception_handler(crash_folder.c_str(), name.c_str(), kExceptionHandlerMode, kGatewayVersion, build_date.c_str(),
                      kGatewayRevision, report_address.c_str());
  }

  mt5api::IMTGatewayAPI* api = nullptr;
  const mt5api::MTAPIRES rc =
      argc != 0 ? api_library_.create_local()(&info, &api, argc, argv) : api_library_.create()(&info, &api);
  if (rc != mt5api::MT_RET_OK || !api) {
    log::LogOnConsole(log::Severity::kError, "%s() of %s failed with error %u",
                      argc != 0 ? mt5api::kExportCreateLocal : mt5api::kExportCreate, api_library_.path().c_str(),
                      rc);
    return nullptr;
  }
  return api;
}

void Mt5GatewayApp::Shutdown() {
  // The gateway and its subscribers go first, while the API object still carries their answers and
  // their journal lines; a stop MT5 has not delivered is made here. Once the API object has stopped
  // no callback runs, so a gateway started meanwhile is stopped then, still before the release.
  if (mt5_gateway_api_) {
    StopGateway();
    mt5_gateway_api_->Stop();
    StopGateway();
  }

  // Our manager writes to the API object's journal: it goes before the API object does. A manager
  // someone else installed stays.
  if (logger_manager_ && log::GetLoggerManager() == logger_manager_) log::SetLoggerManager(nullptr);
  DropHeldLines();
  // The lines it still holds reach the journal while the API object is there.
  if (logger_manager_) logger_manager_->Stop();
  logger_manager_.reset();

  if (gateway_config_) {
    gateway_config_->Release();
    gateway_config_ = nullptr;
  }
  if (mt5_gateway_api_) {
    mt5_gateway_api_->Release();
    mt5_gateway_api_ = nullptr;
  }
  api_library_.Free();
}

void Mt5GatewayApp::DropHeldLines() {
  if (held_lines_ && log::GetLoggerManager() == held_lines_) log::SetLoggerManager(nullptr);
  held_lines_.reset();
}

void Mt5GatewayApp::StopGateway() {
  // Taken out first, so that a dealer request meanwhile is refused instead of reaching a gateway
  // whose workers are shutting down, and so that one stop runs when two ways ask for it at once.
  std::shared_ptr<IMt5Gateway> mt5_gateway;
  {
    std::unique_lock lock(lock_);
    mt5_gateway = std::move(mt5_gateway_);
    intake_settings_.reset();
  }
  if (mt5_gateway) mt5_gateway->OnStopped();
  std::shared_ptr<IMt5SymbolSubscriber> symbol_subscriber;
  std::shared_ptr<IMt5UserSubscriber> user_subscriber;
  std::shared_ptr<IMt5GroupSubscriber> group_subscriber;
  {
    std::unique_lock lock(lock_);
    symbol_subscriber = std::move(mt5_symbol_subscriber_);
    user_subscriber = std::move(mt5_user_subscriber_);
    group_subscriber = std::move(mt5_group_subscriber_);
  }
  // Unsubscribed outside the lock: a change callback in flight may still be reaching the gateway.
  symbol_subscriber.reset();
  user_subscriber.reset();
  group_subscriber.reset();
  mt5_gateway.reset();
}

void Mt5GatewayApp::DoOnGatewayShutdown() {
  core::RunGuarded([this] { shutdown_requested_.store(true); });
}

mt5api::MTAPIRES Mt5GatewayApp::OnServerConnect(const char16_t*, uint32_t, uint64_t) { return mt5api::MT_RET_OK; }

void Mt5GatewayApp::OnServerDisconnect(const char16_t* address, uint32_t kind, uint64_t login) {
  core::RunGuarded([&] { DoOnServerDisconnect(address, kind, login); });
}

void Mt5GatewayApp::DoOnServerDisconnect(const char16_t* address, uint32_t kind, uint64_t login) {
  const std::string from = address ? "from " + Convert::FromUnicodeString(address) : std::string();
  log::Log(log::Severity::kInfo, "%s disconnected %s [login '%llu']", ServerKindText(kind), from.c_str(),
           static_cast<unsigned long long>(login));
}

void Mt5GatewayApp::OnServerSwitch(const char16_t*) {}

void Mt5GatewayApp::OnGatewayConfig(const mt5api::IMTConGateway* config) {
  core::RunGuarded([&] { DoOnGatewayConfig(config); });
}

void Mt5GatewayApp::OnGatewayStart() {
  core::RunGuarded([this] { DoOnGatewayStart(); });
}

void Mt5GatewayApp::OnGatewayStop() {
  core::RunGuarded([this] { StopGateway(); });
}

void Mt5GatewayApp::OnGatewayShutdown(uint32_t) { DoOnGatewayShutdown(); }

void Mt5GatewayApp::OnDealerLock(mt5api::MTAPIRES retcode, const mt5api::IMTRequest* request, const mt5api::IMTUser*,
                                 const mt5api::IMTConGroup*, const mt5api::IMTOrder* order,
                                 const mt5api::IMTPosition* position) {
  core::RunGuarded([&] { DoOnDealerLock(retcode, request, order, position); });
}

void Mt5GatewayApp::OnDealerAnswer(mt5api::MTAPIRES, const mt5api::IMTConfirm*) {}
void Mt5GatewayApp::OnDealerExecute(mt5api::MTAPIRES, const mt5api::IMTExecution*) {}
mt5api::MTAPIRES Mt5GatewayApp::OnQueryBalance(uint64_t) { return mt5api::MT_RET_ERR_NOTSUPPORTED; }
mt5api::MTAPIRES Mt5GatewayApp::OnQueryOrders(uint64_t) { return mt5api::MT_RET_ERR_NOTSUPPORTED; }
mt5api::MTAPIRES Mt5GatewayApp::OnQueryPositions(uint64_t) { return mt5api::MT_RET_ERR_NOTSUPPORTED; }
mt5api::MTAPIRES Mt5GatewayApp::OnQueryHistory(uint64_t, int64_t, int64_t) { return mt5api::MT_RET_ERR_NOTSUPPORTED; }
void Mt5GatewayApp::OnOrderNotice(const mt5api::IMTOrder*) {}
void Mt5GatewayApp::OnPositionNotice(const mt5api::IMTPosition*) {}

void Mt5GatewayApp::OnServerSymbolAdd(const char16_t* symbol) {
  core::RunGuarded([&] { DoOnServerSymbolAdd(symbol); });
}

void Mt5GatewayApp::OnServerSymbolDelete(const char16_t* symbol) {
  core::RunGuarded([&] { DoOnServerSymbolDelete(symbol); });
}

void Mt5GatewayApp::OnTimeUpdate() {}

}  // namespace oxel::mt5
