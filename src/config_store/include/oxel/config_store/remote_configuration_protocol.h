#pragma once

// The remote configuration protocol: a document serves its configuration to remote sources and sends
// them the changes of every commit; a component that reads its configuration from a remote source
// applies what it receives to its own document. Packets are those of remote_configuration_packets.h.
//
// In the gateway no document is given a transport server, so no source connects: the handler of every
// document has no subscribers and its commits build no packet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxel/config_store/configuration_change.h"
#include "oxel/config_store/local_configuration.h"
#include "oxel/config_store/remote_configuration_packets.h"
#include "oxel/core/non_copyable.h"
#include "oxel/transport/end_point.h"
#include "oxel/transport/service_provider.h"

namespace oxel::configuration {

// Remote sources that receive a document's updates; not owned. A source is listed once for each
// configuration it was sent.
using EndPointList = std::vector<transport::IEndPoint*>;

class IProtocolHandler {
 public:
  virtual ~IProtocolHandler() = default;
  virtual bool IsValid() const = 0;
  // Every entry of `end_point` leaves the subscriber list: it is not sent to again.
  virtual void RemoveSubscriber(transport::IEndPoint* end_point) = 0;
  // Source side: applies a configuration packet (replaces `configuration`) or an update packet (one
  // transaction on `configuration`). A refused packet is logged and dropped.
  virtual void OnDataReceived(transport::IEndPoint* end_point, const void* data, size_t length,
                              ILocalConfiguration& configuration) = 0;
  // Document side: answers a get-configuration request from `end_point` with the section it names
  // and subscribes the source. A refused request is logged and gets no answer.
  virtual void OnRequestReceived(transport::IEndPoint* end_point, const void* data, size_t length,
                                 ILocalConfiguration& configuration) = 0;
  // Sends a get-configuration request for the whole configuration.
  virtual bool RequestConfiguration(transport::IEndPoint* end_point) = 0;
  // Sends `configuration` with its version and, once sent, subscribes `end_point` to the updates.
  virtual bool SendConfiguration(transport::IEndPoint* end_point, const std::string& configuration,
                                 uint64_t version) = 0;
  // Sends the pending update packet, stamped with `version`, to every subscriber; the packet is empty
  // afterwards. A failed send is logged and does not stop the others.
  virtual void SendConfigurationUpdates(uint64_t version, const EndPointList& subscribers) = 0;
  // Appends one change record to the pending update packet, and sends the packet when `last` is set.
  // Nothing is recorded while `subscribers` is empty. False when the record is refused (it would make
  // the packet larger than transport::kMaxDataSize, or `value` is null with a non-zero length).
  virtual bool SendConfigurationUpdates(const std::string& path, const std::string& name, const void* value,
                                        uint64_t value_length, ConfigurationValueType value_type,
                                        ConfigurationOperation operation, uint64_t version,
                                        const EndPointList& subscribers, bool last) = 0;
  virtual const EndPointList& GetSubscribers() const = 0;
};

// The protocol handler of one document. It keeps one update packet buffer of transport::kMaxDataSize
// bytes for its whole life.
// Thread safety: the document calls the update sends under its own lock, and a service provider calls
// the rest under the provider's lock; the subscriber list is guarded by the handler's own lock, so
// the two may run at once. A transport must not call back into the provider from within Send.
class ProtocolHandler final : public IProtocolHandler,
                              public IRemoteConfigurationPublisher,
                              public std::enable_shared_from_this<ProtocolHandler>,
                              core::NonCopyable {
 public:
  ProtocolHandler();
  ~ProtocolHandler() override;

  bool IsValid() const override { return true; }
  void RemoveSubscriber(transport::IEndPoint* end_point) override;
  void OnDataReceived(transport::IEndPoint* end_point, const void* data, size_t length,
                      ILocalConfiguration& configuration) override;
  void OnRequestReceived(transport::IEndPoint* end_point, const void* data, size_t length,
                         ILocalConfiguration& configuration) override;
  bool RequestConfiguration(transport::IEndPoint* end_point) override;
  bool SendConfiguration(transport::IEndPoint* end_point, const std::string& configuration,
                         uint64_t version) override;
  void SendConfigurationUpdates(uint64_t version, const EndPointList& subscribers) override;
  bool SendConfigurationUpdates(const std::string& path, const std::string& name, const void* value,
                                uint64_t value_length, ConfigurationValueType value_type,
                                ConfigurationOperation operation, uint64_t version, const EndPointList& subscribers,
                                bool last) override;
  const EndPointList& GetSubscribers() const override { return subscribers_; }

  // IRemoteConfigurationPublisher: a committed change for this handler's own subscribers.
  bool SendConfigurationUpdates(const ConfigurationChange& change, uint64_t version, bool last) override;
  // Registers a ConfigurationServiceProvider of this handler and `facade` with `server` and makes the
  // server listen. The handler must be held by a shared_ptr.
  bool StartServing(ITransportServer& server, ILocalConfiguration& facade) override;

  // Applies `count` records of an update packet to the open transaction of `configuration`; false at
  // the first refused record or when bytes are left after the last. Changes applied before a refusal
  // stay in the transaction.
  bool ProcessConfigurationUpdates(uint32_t count, uint64_t version, std::span<const uint8_t> records,
                                   ILocalConfiguration& configuration);
  // Applies one change record; `value` is null when `value_len` is 0.
  bool ProcessConfigurationUpdate(const std::string& path, const std::string& name, uint32_t operation,
                                  uint32_t value_type, const uint8_t* value, size_t value_len,
                                  ILocalConfiguration& configuration);

  // The pending update packet: header and records (32 bytes when empty).
  std::span<const uint8_t> PendingPacket() const;

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  PacketHeader* header_ = nullptr;
  uint64_t packet_length_ = sizeof(PacketHeader);
  EndPointList subscribers_;
  // Guards `subscribers_` (and any list being sent to). Recursive: a subscriber list may be the
  // handler's own while its sends run.
  mutable std::recursive_mutex subscribers_mutex_;
};

class ConfigurationServiceProviderImpl;

// Joins the connections of a transport server to a protocol handler and a document: requests are
// answered by the handler, a closed connection leaves its subscriber list.
// Thread safety: every operation may be called from any thread; one lock serialises them.
class ConfigurationServiceProvider final : public transport::IServiceProvider, core::NonCopyable {
 public:
  ConfigurationServiceProvider();
  // A provider registered at birth, before any other thread can reach it, so without taking its lock:
  // a document that starts serving does so under its own lock, and a registered provider takes the
  // document's lock under the provider's.
  ConfigurationServiceProvider(std::shared_ptr<IProtocolHandler> protocol_handler,
                               ILocalConfiguration& local_configuration);
  ~ConfigurationServiceProvider() override;

  // Succeeds once per provider; `local_configuration` must outlive the provider.
  bool Register(std::shared_ptr<IProtocolHandler> protocol_handler, ILocalConfiguration* local_configuration);

  void OnConnected(transport::IEndPoint* end_point) override;
  void OnDataReceived(transport::IEndPoint* end_point, const void* data, size_t length) override;
  void OnDisconnected(transport::IEndPoint* end_point) override;

 private:
  std::unique_ptr<ConfigurationServiceProviderImpl> impl_;
};

}  // namespace oxel::configuration
