/*
 * Recognises command-line options and finds a setting's value, first in the arguments and then in
 * the environment. The test for what looks like an option also keeps one option from being taken
 * as the value of the option before it.
 */
#include "oxel/transport/options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "oxel/core/application.h"

namespace oxel::transport {
namespace {

// A name begins with a letter; letters, digits and the characters of `others` follow.
bool IsName(std::string_view name, std::string_view others) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !name.empty() && letter(name.front()) && std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || digit(c) || others.find(c) != std::string_view::npos;
  });
}

// MT5's gateway switches that take no value, as the usage text lists them.
constexpr std::string_view kMt5Switches[] = {"/standalone", "/timecorrect"};

bool IsSwitch(std::string_view argument) {
  std::string lower(argument);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kMt5Switches), std::end(kMt5Switches), lower) != std::end(kMt5Switches) ||
         core::GetFrameSwitch(argument) != core::FrameSwitch::kNone;
}

}  // namespace

bool IsOptionArgument(std::string_view argument) {
  if (argument.starts_with("--")) {
    const std::string_view name = argument.substr(2);
    // "--log-file=x" is tested as "log-file"; a bare "--" has an empty name and is no option.
    return IsName(name.substr(0, name.find('=')), "-_");
  }
  if (argument.starts_with('/')) {
    const size_t colon = argument.find(':');
    // "/config:x" has its colon at 7, so the six characters "config" are tested. A path such as
    // "/a/b:c" fails on its second slash.
    return colon != std::string_view::npos ? IsName(argument.substr(1, colon - 1), "_") : IsSwitch(argument);
  }
  return false;
}

// The last occurrence with a value wins, and "--x=" yields an empty string. missing_value is set
// if some occurrence had no value, even when another one had.
std::optional<std::string> FindOptionValue(const std::vector<std::string>& args, std::string_view option,
                                           bool* missing_value) {
  const std::string option_with_value = std::string(option) + "=";
  std::optional<std::string> value;
  if (missing_value) *missing_value = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind(option_with_value, 0) == 0) {
      value = args[i].substr(option_with_value.size());
    } else if (args[i] == option) {
      if (i + 1 < args.size() && !IsOptionArgument(args[i + 1])) {
        // Steps over the value so that it is not examined as an argument of its own.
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

// An option without a value falls through to the variable, and a variable set to empty text still
// counts. *source is written on success alone.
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
