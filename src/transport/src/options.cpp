#include "oxel/transport/options.h"

#include <cstdlib>

namespace oxel::transport {

std::optional<std::string> FindOptionValue(const std::vector<std::string>& args, std::string_view option,
                                           bool* missing_value) {
  const std::string option_with_value = std::string(option) + "=";
  std::optional<std::string> value;
  if (missing_value) *missing_value = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind(option_with_value, 0) == 0) {
      value = args[i].substr(option_with_value.size());
    } else if (args[i] == option) {
      if (i + 1 < args.size()) {
        value = args[++i];
      } else if (missing_value) {
        *missing_value = true;
      }
    }
  }
  return value;
}

const char* LookupVariable(const char* variable, const EnvironmentLookup& environment) {
  return environment ? environment(variable) : std::getenv(variable);
}

std::optional<std::string> GetSettingValue(const std::vector<std::string>& args, const char* option,
                                           const char* variable, const EnvironmentLookup& environment,
                                           const char** source) {
  std::optional<std::string> value = FindOptionValue(args, option);
  if (value) {
    if (source) *source = option;
    return value;
  }
  const char* text = LookupVariable(variable, environment);
  if (text == nullptr) return std::nullopt;
  if (source) *source = variable;
  return std::string(text);
}

}  // namespace oxel::transport
