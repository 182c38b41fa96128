#pragma once

// The maker of every matching-engine link: holds what all links share (the trusted engine key, the TCP
// thread pool, an I/O event processor) and builds one transport client per engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/transport/io_event_processor.h"
#include "oxel/transport/key_pair.h"
#include "oxel/transport/protocol_handler.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/transport_client.h"

namespace oxel::ecn {

// Thread safety: Create and the queries may run on any thread; the members do not change after
// construction.
class ITransportClientFactory {
 public:
  virtual ~ITransportClientFactory() = default;
  // The trusted key was read, the pool given and the I/O event processor started.
  virtual bool IsValid() const = 0;
  // A new, unconnected client of `host`:`port` (decimal text) for `service_id`; empty (logged) on bad
  // arguments. `policy` is the engine's own setting of what it may ask for (plain sessions refused
  // unless its configuration allows them).
  virtual std::shared_ptr<transport::ITransportClient> Create(uint32_t service_id, const std::string& host,
                                                              const std::string& port,
                                                              sockets::ClientSessionPolicy policy) = 0;
  std::shared_ptr<transport::ITransportClient> Create(uint32_t service_id, const std::string& host,
                                                      const std::string& port) {
    return Create(service_id, host, port, sockets::ClientSessionPolicy{});
  }
  virtual std::shared_ptr<io::IIoEventProcessor> GetIoEventProcessor() const = 0;
};

class TransportClientFactory final : public ITransportClientFactory {
 public:
  // `server_public_key` is the PEM text of the trusted engine key (RSA-2048, SubjectPublicKeyInfo).
  TransportClientFactory(const std::string& server_public_key, std::shared_ptr<tcp::ITcpThreadPool> thread_pool,
                         size_t io_event_processor_threads);
  ~TransportClientFactory() override;

  bool IsValid() const override { return valid_; }
  using ITransportClientFactory::Create;
  std::shared_ptr<transport::ITransportClient> Create(uint32_t service_id, const std::string& host,
                                                      const std::string& port,
                                                      sockets::ClientSessionPolicy policy) override;
  std::shared_ptr<io::IIoEventProcessor> GetIoEventProcessor() const override { return io_event_processor_; }

 private:
  std::shared_ptr<secure::KeyPair> server_public_key_;
  std::shared_ptr<tcp::ITcpThreadPool> thread_pool_;
  std::shared_ptr<io::IIoEventProcessor> io_event_processor_;
  bool valid_ = false;
};

}  // namespace oxel::ecn
