/*
 * Makes TCP transport clients that share one thread pool and one server public key. The
 * constructor builds the key and an event processor and sets valid_ only once both and the pool
 * have passed their checks. Create checks its own arguments, then leaves the building to
 * sockets::TcpTransportClientFactory.
 */
#include "oxel/transport/transport_client_factory.h"

#include <utility>

#include "oxel/core/logger.h"
#include "oxel/transport/tcp_transport_client.h"
#include "oxel/transport/transport_limits.h"

namespace oxel::ecn {

TransportClientFactory::TransportClientFactory(const std::string& server_public_key,
                                               std::shared_ptr<tcp::ITcpThreadPool> thread_pool,
                                               size_t io_event_processor_threads)
    : server_public_key_(secure::KeyPair::CreateFromPublicKey(server_public_key)),
      thread_pool_(std::move(thread_pool)),
      io_event_processor_(io::CreateIoEventProcessor(io_event_processor_threads)) {
  // The first failed check ends the constructor with valid_ unset; the object still exists, so
  // failure shows only through that flag.
  if (OXEL_CHECK_FAILED(!server_public_key_)) return;
  if (OXEL_CHECK_FAILED(!thread_pool_)) return;
  if (OXEL_CHECK_FAILED(!io_event_processor_->IsValid())) return;
  valid_ = true;
}

TransportClientFactory::~TransportClientFactory() {
  io_event_processor_.reset();
  // Gives up just this factory's share: a client made by Create holds its own reference to the
  // pool, which lives on until the last holder lets go.
  thread_pool_.reset();
  server_public_key_.reset();
}

std::shared_ptr<transport::ITransportClient> TransportClientFactory::Create(uint32_t service_id,
                                                                            const std::string& host,
                                                                            const std::string& port,
                                                                            sockets::ClientSessionPolicy policy) {
  if (OXEL_CHECK_FAILED(service_id > transport::kMaxServiceId)) return nullptr;
  if (OXEL_CHECK_FAILED(host.empty())) return nullptr;
  if (OXEL_CHECK_FAILED(port.empty())) return nullptr;
  // A missing pool or key is caught in this call, which then answers null.
  std::shared_ptr<transport::ITransportClient> transport_client = sockets::TcpTransportClientFactory::Create(
      service_id, host, port, thread_pool_, server_public_key_, policy);
  if (OXEL_CHECK_FAILED(!transport_client)) return nullptr;
  return transport_client;
}

}  // namespace oxel::ecn
