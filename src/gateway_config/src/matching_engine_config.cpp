/*
 * Holds the connection settings of one matching engine, tells whether they are complete, and
 * decides by signed patterns which symbols it serves. The constructor does not take the symbol
 * patterns, so they must be filled in before IsValid can succeed.
 */
#include "oxel/gateway_config/matching_engine_config.h"

#include <utility>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"

namespace oxel::metatrader {

namespace {
constexpr uint32_t kServiceId = 1;
constexpr int32_t kReconnectTimeout = 3;
}  // namespace

// The transport options read the host parameter before it is moved from. Members are initialised
// in the order the class declares them, so transport_options has to stay declared ahead of
// remote_host.
MatchingEngineConfig::MatchingEngineConfig(std::string name, uint64_t sender_id, uint64_t target_id,
                                           std::string password, uint64_t stream_id, uint32_t priority,
                                           std::string remote_host, uint32_t remote_port)
    : name(std::move(name)),
      sender_id(sender_id),
      target_id(target_id),
      transport_options(kServiceId, remote_host, remote_port, kReconnectTimeout),
      password(std::move(password)),
      stream_id(stream_id),
      priority(priority),
      remote_host(std::move(remote_host)) {}

bool MatchingEngineConfig::IsValid() const {
  if (OXEL_CHECK_FAILED(name.empty())) return false;
  if (OXEL_CHECK_FAILED(password.empty())) return false;
  if (OXEL_CHECK_FAILED(symbol_patterns.empty())) return false;
  if (OXEL_CHECK_FAILED(!target_id)) return false;
  if (OXEL_CHECK_FAILED(!transport_options.IsValid())) return false;
  // The value for all streams is refused, so a valid configuration names a particular stream.
  if (stream_id == kAllStreams) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "stream_id == ecn::kAllStreams");
    return false;
  }
  if (OXEL_CHECK_FAILED(remote_host.empty())) return false;
  for (const auto& pattern : symbol_patterns) {
    if (OXEL_CHECK_FAILED(pattern.empty())) return false;
  }
  return true;
}

// One matching '-' pattern rejects the symbol even after a '+' has matched, and a symbol that
// nothing matches is not supported.
bool MatchingEngineConfig::IsSymbolSupported(const char* symbol_name) const {
  if (OXEL_CHECK_FAILED(!symbol_name || !symbol_name[0])) return false;
  bool supported = false;
  for (const auto& pattern : symbol_patterns) {
    if (OXEL_CHECK_FAILED(pattern.size() <= 1)) continue;
    const char* rest = pattern.c_str() + 1;
    if (pattern[0] == '+') {
      if (string::IsMatch(rest, symbol_name, 0)) supported = true;
    } else if (pattern[0] == '-') {
      if (string::IsMatch(rest, symbol_name, 0)) return false;
    } else {
      OXEL_LOG_ERROR("invalid pattern: '%s' [should start with '+' or '-']", pattern.c_str());
    }
  }
  return supported;
}

}  // namespace oxel::metatrader
