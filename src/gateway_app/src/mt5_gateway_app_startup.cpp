#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "gateway_files.h"
#include "oxel/core/logger.h"
#include "oxel/core/system_info.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_common/mt5_logger_manager.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/mt5_model/mt5_subscribers.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/transport_client_factory.h"
#include "worker_contexts.h"

namespace oxel::mt5 {
namespace {

constexpr uint32_t kBuild = 322;
constexpr uint32_t kRevision = 222;
constexpr const char* kBuildConstant = "23749";
constexpr const char* kBuildDateTime = "03.05.2024 11:58:49";
constexpr size_t kEngineThreadPoolSize = 4;
constexpr size_t kEngineIoEventProcessorThreads = 2;
constexpr uint32_t kDealerStartFlags = 89;
constexpr int32_t kIpv4 = 2;

// A gateway name as a log line can show it: control characters as \xNN.
std::string Printable(std::u16string_view name) {
  std::string text;
  for (const char16_t c : name) {
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[(c >> 4) & 0xF];
      text += kHex[c & 0xF];
    } else {
      text += Convert::FromUnicodeString(std::u16string_view(&c, 1));
    }
  }
  return text;
}

// The application id the MT5 settings give, or 2943.
uint16_t AppIdOf(const IMt5GatewayConfig& config) {
  const std::shared_ptr<IPluginConfiguration> plugin = config.GetPluginConfiguration();
  return plugin ? plugin->GetAppId() : kDefaultMt5GatewayAppId;
}

}  // namespace

void Mt5GatewayApp::DoOnGatewayConfig(const mt5api::IMTConGateway* config) {
  if (OXEL_CHECK_FAILED(!config)) return;
  std::unique_lock lock(lock_);
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return;
  if (OXEL_CHECK_FAILED(!config->Name())) return;
  const std::u16string_view name(config->Name());
  if (!IsPlainGatewayName(name)) {
    OXEL_LOG_ERROR(
        "the gateway name '%s' is refused: it names the gateway's folder, so it must not hold '/', '\\', "
        "control characters, or be '.' or '..' (at most 255 bytes)",
        Printable(name).c_str());
    return;
  }
  gateway_name_ = Convert::FromUnicodeString(name);

  {
    // What happens to the gateway's files here is written whatever the verbosity.
    log::ReportScope report;
    // The older layout's files move only before anything of the gateway has opened them: the
    // manager opens the log file, and a start opens the configuration and the stores. Once there
    // is a manager, a file of the older layout stays the one in use until the next process.
    if (!logger_manager_) MoveFilesFromObsoleteLocation(gateway_name_);
    // The log file lies in the gateway's folder: made here, so that the first lines reach it.
    MakeGatewayFolder(gateway_name_);
    logger_manager_ = CreateLoggerManager(gateway_name_);
  }
  if (!logger_manager_) return;

  if (mt5_gateway_) {
    auto mt5_gateway_config = std::make_shared<Mt5GatewayConfig>(config, mt5_gateway_api_);
    app_id_ = AppIdOf(*mt5_gateway_config);
    mt5_gateway_->OnConfigChanged(mt5_gateway_config);
    if (intake_settings_) {
      PublishIntakeSettings(app_id_, intake_settings_->api_data_locations, intake_settings_->configuration);
    }
    return;
  }
  if (gateway_config_) {
    gateway_config_->Release();
    gateway_config_ = nullptr;
  }
  gateway_config_ = mt5_gateway_api_->GatewayCreate();
  if (!gateway_config_) {
    OXEL_LOG_ERROR("GatewayCreate() failed");
    return;
  }
  const mt5api::MTAPIRES rc = gateway_config_->Assign(config);
  if (rc != mt5api::MT_RET_OK) {
    OXEL_LOG_ERROR("Assign() failed with error %u", rc);
    gateway_config_->Release();
    gateway_config_ = nullptr;
  }
}

void Mt5GatewayApp::MoveFilesFromObsoleteLocation(const std::string& gateway_name) {
  mt5::MoveFilesFromObsoleteLocation(gateway_name);
}

std::shared_ptr<MT5GatewayLoggerManager> Mt5GatewayApp::CreateLoggerManager(const std::string& gateway_name) {
  if (!mt5_gateway_api_) return nullptr;
  // One manager for the whole run: the central gateway and its configuration link hold it, and its
  // verbosity is theirs. A new configuration gives it new sinks.
  const std::string log_file_name = MT5GatewayLoggerManager::GetFileLoggerFileName(gateway_name);
  const auto slack_configuration = [&] {
    const metatrader::Configuration configuration(
        GetConfigurationFileName(gateway_name), memory_resource_,
        settings_ ? settings_->configuration : metatrader::ConfigurationSettings{});
    return configuration.IsValid() ? configuration.GetSlackLoggerConfiguration() : log::SlackLoggerConfiguration{};
  };
  if (held_lines_) {
    // The run's first manager, made while what is said before the log exists is held: the
    // configuration file's read (its Slack settings) reports a restore from the backup into the held
    // lines too, and the manager gets every held line with all of its sinks, Slack's included, so
    // that a start refused for a setting reaches the alerting.
    auto manager = std::make_shared<MT5GatewayLoggerManager>(log_file_name, slack_configuration(), mt5_gateway_api_);
    held_lines_->HandOver(manager);
    held_lines_.reset();
    log::SetLoggerManager(manager);
    return manager;
  }
  std::shared_ptr<MT5GatewayLoggerManager> manager = logger_manager_;
  if (!manager) {
    // Installed before the configuration file is read for its Slack settings, so that what the
    // read reports reaches the journal and the log file.
    manager = std::make_shared<MT5GatewayLoggerManager>(log_file_name, log::SlackLoggerConfiguration{},
                                                        mt5_gateway_api_);
  }
  if (log::GetLoggerManager() != manager) log::SetLoggerManager(manager);
  manager->SetSinks(log_file_name, slack_configuration());
  return manager;
}

bool Mt5GatewayApp::LockConfigurationFolder(const std::string& configuration_file_name) {
  const std::string lock_file_name = CompanionFileName(configuration_file_name, "lock");
  std::lock_guard guard(folder_lock_mutex_);
  if (folder_lock_ && folder_lock_->file_name() == lock_file_name) return true;
  std::unique_ptr<FolderLock> lock = FolderLock::Acquire(lock_file_name);
  if (!lock) return false;
  folder_lock_ = std::move(lock);
  return true;
}

void Mt5GatewayApp::PublishIntakeSettings(uint16_t app_id, ApiDataLocations locations,
                                          std::shared_ptr<metatrader::IConfiguration> configuration) {
  auto settings = std::make_shared<RequestIntakeSettings>();
  settings->app_id = app_id;
  settings->api_data_locations = locations;
  settings->configuration = std::move(configuration);
  intake_settings_ = std::move(settings);
}

void Mt5GatewayApp::DoOnGatewayStart() {
  log::Log(log::Severity::kInfo, "Version 5.0 build %u (revision %u.%s), %s", kBuild, kRevision, kBuildConstant,
           kBuildDateTime);
  // Why a start is refused, and what was restored or repaired on the way, is written whatever the
  // verbosity.
  log::ReportScope report;
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return;
  {
    // A start while a gateway runs, or while another start builds one, changes nothing. It is found
    // before anything is opened: opening the stores again would reset what the running ones hold.
    std::unique_lock lock(lock_);
    if (shutdown_requested_.load()) return RefuseStartWhileStopping();
    if (OXEL_CHECK_FAILED(mt5_gateway_ != nullptr)) return;
    if (OXEL_CHECK_FAILED(mt5_group_subscriber_ != nullptr)) return;
    if (OXEL_CHECK_FAILED(mt5_symbol_subscriber_ != nullptr)) return;
    if (OXEL_CHECK_FAILED(mt5_user_subscriber_ != nullptr)) return;
    if (OXEL_CHECK_FAILED(start_in_progress_)) return;
    start_in_progress_ = true;
  }
  const StartOutcome outcome = StartGateway();
  {
    std::unique_lock lock(lock_);
    start_in_progress_ = false;
  }
  if (outcome == StartOutcome::kRefused) RefuseStart();
  if (outcome == StartOutcome::kStopping) RefuseStartWhileStopping();
}

void Mt5GatewayApp::RefuseStart() {
  // An operator sees a refused start as an ended process, not as one that idles and answers nothing.
  log::Log(log::Severity::kError, "Start refused: the gateway ends");
  start_refused_.store(true);
  shutdown_requested_.store(true);
}

void Mt5GatewayApp::RefuseStartWhileStopping() {
  // The stop under way has taken out the gateway it stops: one started now would outlive it.
  log::Log(log::Severity::kWarning, "Start refused: the gateway is stopping");
}

Mt5GatewayApp::StartOutcome Mt5GatewayApp::StartGateway() {
  mt5api::IMTGatewayAPI* const api = mt5_gateway_api_;

  // What the configuration callback keeps is read under the lock it writes it under.
  std::shared_lock read_lock(lock_);
  const std::string configuration_file_name = GetConfigurationFileName(gateway_name_);
  if (configuration_file_name.empty()) return StartOutcome::kRefused;
  const std::filesystem::path folder = std::filesystem::path(configuration_file_name).parent_path();
  {
    // A fresh gateway's folder is made here; the files of an older layout have had their chance.
    std::error_code error;
    std::filesystem::create_directory(folder, error);
  }
  // The configuration is saved by replacing its file, and the stores grow in place: a folder the
  // gateway cannot write would let it start and then fail every save.
  if (!CanWriteInFolder(folder)) return StartOutcome::kRefused;
  if (!LockConfigurationFolder(configuration_file_name)) return StartOutcome::kRefused;

  const metatrader::ConfigurationSettings configuration_settings =
      settings_ ? settings_->configuration : metatrader::ConfigurationSettings{};
  std::shared_ptr<metatrader::IConfiguration> configuration =
      std::make_shared<mt4::ConfigurationThreadSafe>(configuration_file_name, memory_resource_, configuration_settings);
  if (!configuration->IsValid()) {
    log::Log(log::Severity::kError, "Configuration is invalid");
    return StartOutcome::kRefused;
  }
  log::Log(log::Severity::kInfo, "Configuration is valid");

  std::shared_ptr<Mt5GatewayConfig> mt5_gateway_config =
      gateway_config_ ? std::make_shared<Mt5GatewayConfig>(gateway_config_, api) : nullptr;

  if (configuration->GetToken().empty() && configuration->GetSenderId() == 0 && mt5_gateway_config) {
    if (!configuration->SetToken(mt5_gateway_config->GetToken())) {
      OXEL_LOG_ERROR("SetToken() failed");
      return StartOutcome::kRefused;
    }
    if (!configuration->SetSenderId(mt5_gateway_config->GetSenderId())) {
      OXEL_LOG_ERROR("SetSenderId() failed");
      return StartOutcome::kRefused;
    }
    if (!configuration->SetGatewayEndpoint(mt5_gateway_config->GetGatewayHost(), mt5_gateway_config->GetGatewayPort(),
                                           kIpv4)) {
      OXEL_LOG_ERROR("SetGatewayEndpoint() failed");
      return StartOutcome::kRefused;
    }
  }

  std::shared_ptr<ecn::ICurrencyConverter> currency_converter = CreateCurrencyConverter();
  InitialiseCurrencyConverter(api, gateway_config_, *currency_converter);

  auto symbol_name_collection = std::make_shared<metatrader::MtSymbolNameCollection>();
  WorkerContextsInput input;
  input.configuration = configuration;
  input.currency_converter = currency_converter;
  input.api = api;
  input.symbol_name_collection = symbol_name_collection;
  input.configuration_file_name = configuration_file_name;
  input.memory_resource = memory_resource_;
  input.worker_count = WorkerCount(core::PlatformSystemInfo::Instance()->GetNumberOfProcessors());
  std::vector<std::shared_ptr<Mt5PublishPortContext>> contexts = GetContexts(input);
  // A gateway without workers could deal with nothing; GetContexts said why.
  if (contexts.empty()) return StartOutcome::kRefused;
  const std::set<ecn::Symbol> symbols = GetSymbols(api, gateway_config_);

  // What dealer threads read with the gateway is made before it is published, never after.
  const uint16_t app_id = mt5_gateway_config ? AppIdOf(*mt5_gateway_config) : app_id_;
  const ApiDataLocations api_data_locations = InitApiDataLocations(*configuration);
  read_lock.unlock();

  std::unique_lock lock(lock_);
  // Found where the gateway is published: a shutdown asked for before finds no gateway to stop, and
  // one asked for after stops this one.
  if (shutdown_requested_.load()) return StartOutcome::kStopping;
  symbol_name_collection_ = std::move(symbol_name_collection);

  std::shared_ptr<tcp::ITcpThreadPool> thread_pool = tcp::CreateTcpThreadPool(kEngineThreadPoolSize);
  std::shared_ptr<ecn::ITransportClientFactory> transport_client_factory =
      std::make_shared<ecn::TransportClientFactory>(settings_ ? settings_->engine_server_key : std::string(),
                                                    thread_pool, kEngineIoEventProcessorThreads);

  std::shared_ptr<IMt5GatewayApi> mt5_gateway_api = std::make_shared<Mt5GatewayApi>(api);
  Mt5GatewayOptions gateway_options;
  if (settings_) {
    gateway_options.plain_session_engines = settings_->plain_session_engines;
    gateway_options.slack_token_pass_phrase = settings_->configuration.slack_token_pass_phrase;
    gateway_options.config_server_ca_file = settings_->config_server_ca_file;
  }
  std::shared_ptr<IMt5Gateway> mt5_gateway =
      gateway_factory_(mt5_gateway_api, logger_manager_, configuration, transport_client_factory, contexts, symbols,
                       gateway_options);
  if (OXEL_CHECK_FAILED(!mt5_gateway)) return StartOutcome::kRefused;
  mt5_gateway_ = mt5_gateway;
  if (OXEL_CHECK_FAILED(!mt5_gateway_->IsValid())) {
    mt5_gateway_.reset();
    return StartOutcome::kRefused;
  }

  mt5_group_subscriber_ = std::make_shared<Mt5GroupSubscriber>(mt5_gateway_, api);
  mt5_symbol_subscriber_ = std::make_shared<Mt5SymbolSubscriber>(mt5_gateway_, api);
  mt5_user_subscriber_ = std::make_shared<Mt5UserSubscriber>(mt5_gateway_, api);
  if (!mt5_group_subscriber_->Subscribe() || !mt5_symbol_subscriber_->Subscribe(mt5_gateway_config) ||
      !mt5_user_subscriber_->Subscribe()) {
    OXEL_LOG_ERROR("Subscribe() failed");
    mt5_user_subscriber_.reset();
    mt5_group_subscriber_.reset();
    mt5_symbol_subscriber_.reset();
    mt5_gateway_.reset();
    return StartOutcome::kRefused;
  }

  if (mt5_gateway_config) mt5_gateway_->OnConfigChanged(mt5_gateway_config);
  app_id_ = app_id;
  api_data_locations_ = api_data_locations;
  configuration_ = configuration;
  PublishIntakeSettings(app_id_, api_data_locations_, configuration_);
  lock.unlock();

  mt5_gateway->OnStarted();
  const mt5api::MTAPIRES rc = api->DealerStart(kDealerStartFlags);
  if (rc != mt5api::MT_RET_OK) OXEL_LOG_ERROR("DealerStart() failed with error %u", rc);
  return StartOutcome::kStarted;
}

}  // namespace oxel::mt5
