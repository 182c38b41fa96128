/*
 * Finds the engine key that the program trusts, looking at the command-line option, then the
 * environment variable, then the built-in key. The first source that is present decides alone: if
 * its value cannot be used, the result is empty and no later source is tried. ValueToPem turns an
 * option or variable value into key text, either directly or by reading the file it names.
 */
#include "oxel/transport/engine_key_settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "oxel/core/logger.h"
#include "oxel/transport/options.h"

namespace oxel::transport {
namespace {

#include "oxel_engine_server_key_default.inc"

std::optional<std::string> ValueToPem(const std::string& value, const char* source) {
  if (value.empty()) {
    log::LogOnConsole(log::Severity::kError, "the trusted engine server key given by %s is empty", source);
    return std::nullopt;
  }
  // Key text is never taken for a path, also with something before its first line (a line break or
  // spaces a paste left): a failed open would print it.
  if (value.find("-----BEGIN") != std::string::npos) return value;
  // Cleared first because a failed stream open need not set errno; an old value would then be
  // reported as the reason.
  errno = 0;
  std::ifstream file(value, std::ios::binary);
  if (!file) {
    const int error = errno != 0 ? errno : ENOENT;
    log::LogOnConsole(log::Severity::kError, "cannot open the trusted engine server key file '%s' given by %s: %s",
                      value.c_str(), source, std::strerror(error));
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  // The last read usually fails for want of a full buffer yet still delivers bytes, hence the
  // gcount test. A file of 5000 bytes gives 4096, then 904, then 0, which ends the loop.
  while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(file.gcount()));
    // Checked after every chunk, so an endless or huge file is dropped at most one chunk past the
    // limit.
    if (text.size() > kMaxServerKeyFileSize) {
      log::LogOnConsole(log::Severity::kError,
                        "the trusted engine server key file '%s' given by %s is larger than %zu bytes", value.c_str(),
                        source, kMaxServerKeyFileSize);
      return std::nullopt;
    }
  }
  if (text.empty()) {
    log::LogOnConsole(log::Severity::kError, "the trusted engine server key file '%s' given by %s is empty",
                      value.c_str(), source);
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string_view BuiltInServerKey() { return kBuiltInServerKey; }

std::optional<std::string> GetTrustedServerKey(const std::vector<std::string>& args,
                                               const EnvironmentLookup& environment) {
  bool missing_value = false;
  const std::optional<std::string> from_option = FindOptionValue(args, kEngineServerKeyOption, &missing_value);
  if (missing_value) {
    log::LogOnConsole(log::Severity::kError, "the option %s needs a value", kEngineServerKeyOption);
    return std::nullopt;
  }
  if (from_option) return ValueToPem(*from_option, kEngineServerKeyOption);

  const char* variable = LookupVariable(kEngineServerKeyVariable, environment);
  // A variable that is found but empty is an error here and does not fall through to the built-in
  // key.
  if (variable != nullptr) return ValueToPem(variable, kEngineServerKeyVariable);

  if (!BuiltInServerKey().empty()) return std::string(BuiltInServerKey());
  log::LogOnConsole(log::Severity::kError, "no trusted engine server key: set %s or the option %s",
                    kEngineServerKeyVariable, kEngineServerKeyOption);
  return std::nullopt;
}

}  // namespace oxel::transport
