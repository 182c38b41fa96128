#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "oxel/mt5/mt5_gateway_app.h"
#include "oxel/transport/engine_key_settings.h"

namespace oxel::mt5 {
namespace {

struct TextSetting {
  const char* option;
  const char* variable;
  std::string metatrader::ConfigurationSettings::*field;
};

constexpr TextSetting kTextSettings[] = {
    {"--config-key-phrase", "OXEL_CONFIG_KEY_PHRASE", &metatrader::ConfigurationSettings::key_phrase},
    {"--config-server-host", "OXEL_CONFIG_SERVER_HOST", &metatrader::ConfigurationSettings::default_gateway_host},
    {"--slack-token-pass-phrase", "OXEL_SLACK_TOKEN_PASS_PHRASE",
     &metatrader::ConfigurationSettings::slack_token_pass_phrase},
};

// The option's last value ("--name=value" or "--name value"), else the variable's, else empty.
std::string TextValue(const std::vector<std::string>& args, const TextSetting& setting,
                      const std::function<const char*(const char*)>& environment) {
  const std::string option = setting.option;
  const std::string option_with_value = option + "=";
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind(option_with_value, 0) == 0) {
      value = args[i].substr(option_with_value.size());
    } else if (args[i] == option && i + 1 < args.size()) {
      value = args[++i];
    }
  }
  if (value) return *value;
  const char* variable = environment ? environment(setting.variable) : std::getenv(setting.variable);
  return variable ? std::string(variable) : std::string();
}

}  // namespace

Mt5GatewayAppSettings ReadMt5GatewayAppSettings(const std::vector<std::string>& args,
                                                const std::function<const char*(const char*)>& environment) {
  Mt5GatewayAppSettings settings;
  for (const TextSetting& setting : kTextSettings) {
    settings.configuration.*setting.field = TextValue(args, setting, environment);
  }
  settings.engine_server_key = transport::GetTrustedServerKey(args, environment).value_or(std::string());
  return settings;
}

}  // namespace oxel::mt5
