#pragma once

// The trusted matching-engine server key: every engine must prove, in the handshake, that it holds the
// private half of this RSA-2048 public key. It is a deployment setting, not a constant of the code:
//   command-line option  --engine-server-key=<value>  (or --engine-server-key <value>)
//   environment variable OXEL_ENGINE_SERVER_KEY=<value>
// The option wins over the variable, the variable over the build's default (CMake cache variable
// OXEL_ENGINE_SERVER_KEY_FILE, none unless the build names a PEM file). A value is the PEM text of the
// key itself (it holds "-----BEGIN") or the path of a file that holds it. No line prints key text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxel/transport/options.h"

namespace oxel::transport {

inline constexpr char kEngineServerKeyVariable[] = "OXEL_ENGINE_SERVER_KEY";
inline constexpr char kEngineServerKeyOption[] = "--engine-server-key";
// A key file longer than this is not a public key.
inline constexpr size_t kMaxServerKeyFileSize = 16 * 1024;

// The PEM text the build carries as its default; empty when the build names none.
std::string_view BuiltInServerKey();

// The trusted key's PEM text from `args` (the program's arguments), the environment or the build's
// default, in that order. Empty when none is set or a named file cannot be read: said on the console
// and logged (log::LogOnConsole), naming the option or the variable. The text is not checked here: the transport client factory parses it.
std::optional<std::string> GetTrustedServerKey(const std::vector<std::string>& args,
                                               const EnvironmentLookup& environment = {});

}  // namespace oxel::transport
