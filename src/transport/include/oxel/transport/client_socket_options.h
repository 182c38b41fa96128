#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace oxel::sockets {

// The endpoint of one transport client connection as the configuration keeps it: the service asked
// for in the handshake, the remote host and port, and the seconds to wait before reconnecting.
// A plain value, copied and compared field by field.
class ClientSocketOptions {
 public:
  ClientSocketOptions() = default;
  ClientSocketOptions(uint32_t service_id, std::string remote_host, uint32_t remote_port, int32_t reconnect_timeout)
      : service_id_(service_id),
        remote_host_(std::move(remote_host)),
        remote_port_(remote_port),
        reconnect_timeout_(reconnect_timeout) {}

  // True for a service id of at most transport::kMaxServiceId, a non-empty host, a port from 1 to
  // IpEndpoint::kMaxPort and a reconnect timeout that is not negative. The first failed check is logged.
  bool IsValid() const;

  uint32_t GetServiceId() const { return service_id_; }
  const std::string& GetRemoteHost() const { return remote_host_; }
  uint32_t GetRemotePort() const { return remote_port_; }
  int32_t GetReconnectTimeout() const { return reconnect_timeout_; }

  bool operator==(const ClientSocketOptions& other) const = default;

 private:
  uint32_t service_id_ = 0;
  std::string remote_host_;
  uint32_t remote_port_ = 0;
  int32_t reconnect_timeout_ = 0;
};

}  // namespace oxel::sockets
