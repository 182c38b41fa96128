#pragma once

// The deployment settings, read the same way everywhere: a command-line option wins over the
// environment variable of the same setting.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxel::transport {

// Looks up an environment variable; the default reads the process environment.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// Whether `argument` is an option or an MT5 argument rather than a value: "--name" or "--name=..."
// (a name of letters, digits, '-' and '_' that begins with a letter), MT5's "/name:value" (a name of
// letters, digits and '_'), or a switch that takes no value, in any case: MT5's "/standalone" and
// "/timecorrect", and the frame's (core::GetFrameSwitch: "/install", "/help", ...). Such an argument is
// never taken as the value of the option before it, which then has none; an argument that merely
// begins with dashes, as PEM text does ("-----BEGIN"), or a slash, as a path does, is a value (a value
// that looks like an option argument is given as "--name=value"). The program's check of its command
// line and every setting reader hold to this rule.
bool IsOptionArgument(std::string_view argument);

// The value of the last occurrence of `option` in `args`, written "--option=value" or "--option value";
// nullopt when it does not occur. An occurrence without its value (at the end of the arguments, or
// followed by an option argument, see IsOptionArgument) gives none and sets `*missing_value` (when
// given).
std::optional<std::string> FindOptionValue(const std::vector<std::string>& args, std::string_view option,
                                           bool* missing_value = nullptr);

// The environment variable `variable` through `environment` (the process environment when it is
// empty); null when it is not set.
const char* LookupVariable(const char* variable, const EnvironmentLookup& environment = {});

// The value of a deployment setting: the last "--option=value" (or "--option value") of `args`, else
// the environment variable, else none. `*source` (when given) is set to `option` or `variable`, the
// one the value came from.
std::optional<std::string> GetSettingValue(const std::vector<std::string>& args, const char* option,
                                           const char* variable, const EnvironmentLookup& environment = {},
                                           const char** source = nullptr);

}  // namespace oxel::transport
