#pragma once

// The service that a transport server runs for each of its connections.

#include <cstddef>

#include "oxel/transport/end_point.h"

namespace oxel::transport {

// Called by a transport server with the events of its connections. The server decides on which
// threads it calls; an implementation serialises the calls itself when it needs to.
class IServiceProvider {
 public:
  virtual ~IServiceProvider() = default;
  virtual void OnConnected(IEndPoint* end_point) = 0;
  // One unit of data as the peer sent it.
  virtual void OnDataReceived(IEndPoint* end_point, const void* data, size_t length) = 0;
  // `end_point` is not used by the server after this call returns.
  virtual void OnDisconnected(IEndPoint* end_point) = 0;
};

}  // namespace oxel::transport
