#pragma once

// Deployment settings of the engine sessions.
//
// Plain sessions: an engine that asks for an unencrypted session is refused unless it is named here.
//   command-line option  --engine-plain-sessions=<name>[,<name>...]
//   environment variable OXEL_ENGINE_PLAIN_SESSIONS=<name>[,<name>...]
// The option wins over the variable; names are the engines' configured names, compared exactly, and
// white space around a name is ignored. None by default.

#include <set>
#include <string>
#include <vector>

#include "oxel/transport/options.h"

namespace oxel::metatrader {

inline constexpr char kEnginePlainSessionsVariable[] = "OXEL_ENGINE_PLAIN_SESSIONS";
inline constexpr char kEnginePlainSessionsOption[] = "--engine-plain-sessions";

// The engines allowed an unencrypted session, from `args` (the program's arguments) or the
// environment. The names are logged once as a warning line when any are given.
std::set<std::string> GetPlainSessionEngines(const std::vector<std::string>& args,
                                             const transport::EnvironmentLookup& environment = {});

}  // namespace oxel::metatrader
