/*
 * Checks a client link's settings, stopping at the first bad one: service id 1023 passes but the
 * unset id 1024 fails, and a reconnect timeout of 0 is accepted.
 */
#include "oxel/transport/client_socket_options.h"

#include "oxel/core/logger.h"
#include "oxel/transport/ip_address.h"
#include "oxel/transport/transport_limits.h"

namespace oxel::sockets {

bool ClientSocketOptions::IsValid() const {
  if (OXEL_CHECK_FAILED(service_id_ > transport::kMaxServiceId)) return false;
  if (OXEL_CHECK_FAILED(remote_host_.empty())) return false;
  if (OXEL_CHECK_FAILED(!remote_port_ || remote_port_ > sockets::IpEndpoint::kMaxPort)) return false;
  if (OXEL_CHECK_FAILED(reconnect_timeout_ < 0)) return false;
  return true;
}

}  // namespace oxel::sockets
