#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxel/transport/client_socket_options.h"

namespace oxel::metatrader {

// One configured matching engine: how to reach it, how to log in, and which
// symbols it serves. A plain value, copied and assigned field by field;
// `password` is plain text and is never logged.
struct MatchingEngineConfig {
  // The stream id that stands for every stream; an engine entry never carries
  // it.
  static constexpr uint64_t kAllStreams = 0;

  MatchingEngineConfig() = default;
  // Transport options {1, remote_host, remote_port, 3}; no symbol patterns (the
  // caller appends them).
  MatchingEngineConfig(std::string name, uint64_t sender_id, uint64_t target_id, std::string password,
                       uint64_t stream_id, uint32_t priority, std::string remote_host, uint32_t remote_port);

  // The first failed check is logged as a check line; false then.
  bool IsValid() const;
  // True when a "+" pattern matches `symbol_name` and no "-" pattern does; a
  // malformed pattern is logged and skipped. A null or empty name is refused
  // (check line).
  bool IsSymbolSupported(const char* symbol_name) const;

  bool operator==(const MatchingEngineConfig& other) const = default;

  std::string name;
  uint64_t sender_id = 0;
  uint64_t target_id = 0;
  sockets::ClientSocketOptions transport_options;
  std::string password;
  std::vector<std::string> symbol_patterns;
  uint64_t stream_id = 0;
  uint32_t priority = 0;
  std::string remote_host;
};

}  // namespace oxel::metatrader
