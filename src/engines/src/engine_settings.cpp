/*
 * Reads the names of the engines allowed an unencrypted session from the arguments or environment,
 * as a comma-separated list, and warns on the console when there are any.
 */
#include "oxel/engines/engine_settings.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "oxel/core/logger.h"

namespace oxel::metatrader {
namespace {

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // A non-blank character was found above, so this search cannot fail.
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::set<std::string> SplitNames(std::string_view list) {
  std::set<std::string> names;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma the position is npos and substr takes the rest. Blank items are dropped and
    // repeats merge: "A, ,B,A" gives A and B.
    const std::string_view name = Trim(list.substr(0, comma));
    if (!name.empty()) names.emplace(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace

std::set<std::string> GetPlainSessionEngines(const std::vector<std::string>& args,
                                             const transport::EnvironmentLookup& environment) {
  const std::optional<std::string> value =
      transport::GetSettingValue(args, kEnginePlainSessionsOption, kEnginePlainSessionsVariable, environment);
  // An absent setting allows no engine, and no warning is printed.
  if (!value) return {};
  std::set<std::string> names = SplitNames(*value);
  if (!names.empty()) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    log::LogOnConsole(log::Severity::kWarning, "matching engines allowed an unencrypted session: %s",
                      joined.c_str());
  }
  return names;
}

}  // namespace oxel::metatrader
