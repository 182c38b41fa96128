/*
 * Collects the gateway's start settings from the command line arguments and an environment lookup
 * the caller supplies. Plain text settings come from a table whose rows pair an option and a
 * variable with the field they fill, so one loop reads them all. The engine key and the remaining
 * settings go through readers of their own, and a text setting or key that yields no value becomes
 * an empty string.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "oxel/config_api/gateway_connection.h"
#include "oxel/engines/engine_settings.h"
#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/transport/engine_key_settings.h"

namespace oxel::mt5 {
namespace {

struct TextSetting {
  const char* option;
  const char* variable;
  // A pointer to member: each row names its target field, and a new text setting needs only a new
  // row.
  std::string metatrader::ConfigurationSettings::*field;
};

constexpr TextSetting kTextSettings[] = {
    {"--config-key-phrase", "OXEL_CONFIG_KEY_PHRASE", &metatrader::ConfigurationSettings::key_phrase},
    {"--config-server-host", "OXEL_CONFIG_SERVER_HOST", &metatrader::ConfigurationSettings::default_gateway_host},
    {"--slack-token-pass-phrase", "OXEL_SLACK_TOKEN_PASS_PHRASE",
     &metatrader::ConfigurationSettings::slack_token_pass_phrase},
};

}  // namespace

Mt5GatewayAppSettings ReadMt5GatewayAppSettings(const std::vector<std::string>& args,
                                                const std::function<const char*(const char*)>& environment) {
  Mt5GatewayAppSettings settings;
  for (const TextSetting& setting : kTextSettings) {
    settings.configuration.*setting.field =
        transport::GetSettingValue(args, setting.option, setting.variable, environment).value_or(std::string());
  }
  settings.engine_server_key = transport::GetTrustedServerKey(args, environment).value_or(std::string());
  settings.plain_session_engines = metatrader::GetPlainSessionEngines(args, environment);
  settings.config_server_ca_file = metatrader::GetConfigServerCaFile(args, environment);
  return settings;
}

}  // namespace oxel::mt5
