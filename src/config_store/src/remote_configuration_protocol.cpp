/*
 * Carries configuration between processes over a transport. A client asks with a bare header; the
 * serving side answers with the whole text and from then on counts the endpoint as a subscriber.
 * Later changes are appended as records to one preallocated packet and go out together when a
 * change is marked as last. On the receiving side a whole text is saved to file, while a packet of
 * updates is applied inside one transaction that is either committed or discarded. The service
 * provider links transport callbacks to the handler and the local configuration, and serializes
 * them under its own mutex.
 */
#include "oxel/config_store/remote_configuration_protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "oxel/core/logger.h"

namespace oxel::configuration {
namespace {

// A length past the largest packet, so that adding a few of them cannot wrap 64 bits.
uint64_t ClampLength(uint64_t length) { return std::min<uint64_t>(length, transport::kMaxDataSize + 1); }

// Values sit at arbitrary offsets in a packet, so they are copied out instead of read through a
// cast pointer. The caller must already have checked that sizeof(T) bytes are there.
template <typename T>
T ReadValue(const uint8_t* value) {
  T result;
  std::memcpy(&result, value, sizeof(T));
  return result;
}

}  // namespace

// --- ProtocolHandler ------------------------------------------------------------------------------

ProtocolHandler::ProtocolHandler() : buffer_(new (std::nothrow) uint8_t[transport::kMaxDataSize]) {
  // The allocation does not throw. When it fails, buffer_ stays null and the update senders refuse
  // to work, because they check header_ and buffer_ first.
  if (!buffer_) return;
  // The header is laid down once at the start of the buffer, and header_ points at it. Count and
  // version are later changed in place while records are appended behind it, so the packet can be
  // sent without being assembled again.
  const PacketHeader empty{kApiVersion, PacketType::kConfigurationUpdates, kInvalidVersion, 0, 0, 0};
  WritePacketHeader(empty, buffer_.get());
  header_ = reinterpret_cast<PacketHeader*>(buffer_.get());
}

ProtocolHandler::~ProtocolHandler() = default;

// Removes every entry equal to the endpoint; an endpoint that was not listed is no error. The
// pointer is only compared, not followed.
void ProtocolHandler::RemoveSubscriber(transport::IEndPoint* end_point) {
  std::lock_guard lock(subscribers_mutex_);
  std::erase(subscribers_, end_point);
}

// Sends only a header. In this packet type count is the byte length of the section name that
// follows, so with count 0 the packet passes the exact length check in OnRequestReceived.
bool ProtocolHandler::RequestConfiguration(transport::IEndPoint* end_point) {
  if (OXEL_CHECK_FAILED(!end_point)) return false;
  const PacketHeader request{kApiVersion, PacketType::kGetConfiguration, kInvalidVersion, 0, 0, 0};
  uint8_t packet[sizeof(PacketHeader)];
  WritePacketHeader(request, packet);
  if (!end_point->Send(packet, sizeof(packet), true)) {
    OXEL_LOG_ERROR("Send() failed");
    return false;
  }
  return true;
}

// Builds its own packet and leaves buffer_ alone, so updates still being collected there are not
// disturbed. Here count is the length of the text in bytes, whereas in an update packet it is the
// number of records.
bool ProtocolHandler::SendConfiguration(transport::IEndPoint* end_point, const std::string& configuration,
                                        uint64_t version) {
  if (OXEL_CHECK_FAILED(!end_point)) return false;
  if (OXEL_CHECK_FAILED(configuration.empty())) return false;
  if (OXEL_CHECK_FAILED(configuration.size() > std::numeric_limits<uint32_t>::max())) return false;
  if (OXEL_CHECK_FAILED(version == kInvalidVersion)) return false;
  const size_t buffer_size = sizeof(PacketHeader) + configuration.size();
  if (OXEL_CHECK_FAILED(buffer_size > transport::kMaxDataSize)) return false;

  std::vector<uint8_t> packet(buffer_size);
  const PacketHeader header{kApiVersion, PacketType::kConfiguration, version,
                            static_cast<uint32_t>(configuration.size()), 0, 0};
  WritePacketHeader(header, packet.data());
  std::memcpy(packet.data() + sizeof(PacketHeader), configuration.data(), configuration.size());
  if (!end_point->Send(packet.data(), packet.size(), true)) {
    OXEL_LOG_ERROR("Send() failed");
    return false;
  }
  // The endpoint joins the list only after the text was sent, so one whose send failed gets no
  // updates.
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.push_back(end_point);
  return true;
}

// Sends the collected packet to the subscribers and starts a new one. The overload that appends
// records calls this with subscribers_mutex_ already held and it is locked again here, so the
// mutex must be one that the same thread can take twice.
void ProtocolHandler::SendConfigurationUpdates(uint64_t version, const EndPointList& subscribers) {
  if (OXEL_CHECK_FAILED(!header_)) return;
  if (OXEL_CHECK_FAILED(!buffer_)) return;
  if (OXEL_CHECK_FAILED(version == kInvalidVersion)) return;
  // With no records collected nothing is sent, and only the length is set back.
  if (header_->count != 0) {
    header_->configuration_version = version;
    std::lock_guard lock(subscribers_mutex_);
    // By index: the list may be this handler's own, and stays valid if an entry leaves meanwhile.
    for (size_t i = 0; i < subscribers.size(); ++i) {
      transport::IEndPoint* subscriber = subscribers[i];
      if (OXEL_CHECK_FAILED(!subscriber)) continue;
      // A failed send is logged and the loop goes on, so one broken connection does not keep the
      // packet from the other subscribers.
      if (!subscriber->Send(buffer_.get(), packet_length_, true)) OXEL_LOG_ERROR("Send() failed");
    }
    // Setting count and packet_length_ back is enough to empty the packet: the next record is
    // written directly behind the header, over the old bytes.
    header_->count = 0;
  }
  packet_length_ = sizeof(PacketHeader);
}

// Appends one change to the pending packet and sends the packet if last is set. With no
// subscribers it reports success without queuing anything, since a later subscriber receives the
// whole text first.
bool ProtocolHandler::SendConfigurationUpdates(const std::string& path, const std::string& name, const void* value,
                                               uint64_t value_length, ConfigurationValueType value_type,
                                               ConfigurationOperation operation, uint64_t version,
                                               const EndPointList& subscribers, bool last) {
  std::lock_guard lock(subscribers_mutex_);
  if (subscribers.empty()) return true;
  if (OXEL_CHECK_FAILED(!header_)) return false;
  if (OXEL_CHECK_FAILED(!buffer_)) return false;
  if (OXEL_CHECK_FAILED(version == kInvalidVersion)) return false;
  // Lengths are clamped before they are summed. A value_length of 2^64 - 1 counts as kMaxDataSize
  // + 1, so the sum stays above the limit and the next check refuses it instead of seeing a small,
  // wrapped number.
  const uint64_t new_packet_len = packet_length_ + ParameterChangeSize(ClampLength(path.size()), ClampLength(name.size()),
                                                                       ClampLength(value_length));
  if (OXEL_CHECK_FAILED(new_packet_len > transport::kMaxDataSize)) return false;
  const void* value_ptr = value;
  // A null value is accepted with length 0, the form in which the receiver expects new objects and
  // arrays.
  if (value_length != 0 && OXEL_CHECK_FAILED(!value_ptr)) return false;

  const ParameterChangeView change{
      static_cast<uint32_t>(operation), static_cast<uint32_t>(value_type), path, name,
      std::span<const uint8_t>(static_cast<const uint8_t*>(value_ptr), static_cast<size_t>(value_length))};
  const size_t written = WriteParameterChange(
      change, std::span<uint8_t>(buffer_.get() + packet_length_, transport::kMaxDataSize - packet_length_));
  if (OXEL_CHECK_FAILED(written != new_packet_len - packet_length_)) return false;
  // Count and length move only after the record is written in full. If an earlier check fails, the
  // packet still describes exactly the records it had before.
  ++header_->count;
  packet_length_ = new_packet_len;
  // Changes passed with last false wait in the buffer. Three calls of which only the third has
  // last set give one packet with count 3, stamped with the version of the third call.
  if (last) SendConfigurationUpdates(version, subscribers);
  return true;
}

bool ProtocolHandler::SendConfigurationUpdates(const ConfigurationChange& change, uint64_t version, bool last) {
  return SendConfigurationUpdates(change.path, change.name, change.value, change.value_size, change.value_type,
                                  change.operation, version, subscribers_, last);
}

bool ProtocolHandler::StartServing(ITransportServer& server, ILocalConfiguration& facade) {
  // Called under the document's lock: the provider is made registered rather than locked to register.
  std::shared_ptr<ProtocolHandler> protocol_handler = weak_from_this().lock();
  // lock() gives null unless a shared_ptr owns this handler, so a handler on the stack cannot
  // serve. The provider shares that ownership and keeps the handler alive.
  if (OXEL_CHECK_FAILED(!protocol_handler)) return false;
  auto provider = std::make_shared<ConfigurationServiceProvider>(std::move(protocol_handler), facade);
  // The provider is added before listening starts, so that it is in place for the first
  // connection.
  if (!server.AddServiceProvider(provider)) {
    OXEL_LOG_ERROR("AddServiceProvider() failed");
    return false;
  }
  if (!server.StartListening()) {
    OXEL_LOG_ERROR("StartListening() failed");
    return false;
  }
  return true;
}

// The span looks into buffer_ itself, so its contents change with later appends. When no records
// are pending it covers the header alone.
std::span<const uint8_t> ProtocolHandler::PendingPacket() const {
  if (!buffer_) return {};
  return std::span<const uint8_t>(buffer_.get(), packet_length_);
}

// Serving side: answers a request with the text of the section it names. Null data is treated as
// length 0 and so fails the header check.
void ProtocolHandler::OnRequestReceived(transport::IEndPoint* end_point, const void* data, size_t length,
                                        ILocalConfiguration& local_configuration) {
  const auto* buffer = static_cast<const uint8_t*>(data);
  const size_t buffer_len = buffer ? length : 0;
  PacketHeader received;
  if (!ReadPacketHeader(std::span<const uint8_t>(buffer, buffer_len), received)) return;
  const PacketHeader* header = &received;
  if (OXEL_CHECK_FAILED(header->api_version != kApiVersion)) return;
  if (OXEL_CHECK_FAILED(header->packet_type != PacketType::kGetConfiguration)) return;
  // The length must match exactly, since count bytes are read next. A two-letter section name
  // needs count 2 and a packet of sizeof(PacketHeader) + 2 bytes.
  if (OXEL_CHECK_FAILED(buffer_len != sizeof(PacketHeader) + static_cast<size_t>(header->count))) return;

  const std::string section(reinterpret_cast<const char*>(buffer) + sizeof(PacketHeader), header->count);
  // Starts as invalid, so a lookup that does not set a version is caught below like one that
  // returns no text.
  uint64_t version = kInvalidVersion;
  const std::string configuration = local_configuration.GetConfiguration(section, version);
  if (OXEL_CHECK_FAILED(configuration.empty() || version == kInvalidVersion)) return;
  if (!SendConfiguration(end_point, configuration, version)) OXEL_LOG_ERROR("SendConfiguration() failed");
}

// Client side: handles the two packet types a server sends. A whole text is handed to SaveToFile,
// and updates are applied record by record within a transaction.
void ProtocolHandler::OnDataReceived(transport::IEndPoint* /*end_point*/, const void* data, size_t length,
                                     ILocalConfiguration& configuration) {
  const auto* buffer = static_cast<const uint8_t*>(data);
  const size_t buffer_len = buffer ? length : 0;
  PacketHeader received;
  if (!ReadPacketHeader(std::span<const uint8_t>(buffer, buffer_len), received)) return;
  const PacketHeader* header = &received;
  if (OXEL_CHECK_FAILED(header->api_version != kApiVersion)) return;

  switch (header->packet_type) {
    case PacketType::kConfiguration: {
      if (OXEL_CHECK_FAILED(!header->count)) return;
      if (OXEL_CHECK_FAILED(header->configuration_version == kInvalidVersion)) return;
      if (OXEL_CHECK_FAILED(static_cast<size_t>(header->count) + sizeof(PacketHeader) != buffer_len)) return;
      // The text carries no terminator, so its end comes from count, which was matched against the
      // packet length above.
      const std::string text(reinterpret_cast<const char*>(buffer) + sizeof(PacketHeader), header->count);
      if (!configuration.SaveToFile(text)) {
        log::Log(log::Severity::kFatal, "Cannot save configuration from remote source to local cache");
      }
      return;
    }
    case PacketType::kConfigurationUpdates: {
      // Without its own transaction the records must not be applied: they would land in another
      // caller's open transaction, or fail one by one.
      if (!configuration.BeginChanges(configuration.GetVersion())) {
        OXEL_LOG_ERROR("BeginChanges() failed");
        return;
      }
      // The subtraction cannot wrap: ReadPacketHeader has already refused packets shorter than a
      // header.
      const std::span<const uint8_t> records(buffer + sizeof(PacketHeader), buffer_len - sizeof(PacketHeader));
      if (!ProcessConfigurationUpdates(header->count, header->configuration_version, records, configuration)) {
        log::Log(log::Severity::kFatal, "cannot process configuration updates from remote source");
        // Records before the failing one may already be applied in the transaction. Discarding it
        // drops them too, so a packet takes effect as a whole or not at all.
        configuration.DiscardChanges();
        return;
      }
      if (!configuration.CommitChanges()) {
        log::Log(log::Severity::kFatal, "cannot commit configuration updates from remote source");
        // A failed commit leaves the transaction open and holding the document's lock.
        configuration.DiscardChanges();
      }
      return;
    }
    default:
      OXEL_LOG_ERROR("invalid command: %d", static_cast<int>(header->packet_type));
      return;
  }
}

// Applies exactly count records and requires them to fill the packet. It neither opens nor closes
// the transaction; on false the caller must discard what was applied so far.
bool ProtocolHandler::ProcessConfigurationUpdates(uint32_t count, uint64_t version, std::span<const uint8_t> records,
                                                  ILocalConfiguration& configuration) {
  const uint8_t* buffer = records.data();
  if (OXEL_CHECK_FAILED(!count)) return false;
  if (OXEL_CHECK_FAILED(!buffer)) return false;
  if (OXEL_CHECK_FAILED(version == kInvalidVersion)) return false;

  std::span<const uint8_t> remaining = records;
  for (uint32_t i = 0; i < count; ++i) {
    ParameterChangeView change;
    // A count that is too high ends here: with count 3 and two records, the third read finds no
    // bytes left and fails.
    if (!ReadParameterChange(remaining, change)) return false;
    const std::string path(change.path);
    const std::string name(change.name);
    // An empty value becomes null, because the object and array cases below insist on a null
    // pointer.
    const uint8_t* value = change.value.empty() ? nullptr : change.value.data();
    if (!ProcessConfigurationUpdate(path, name, change.operation, change.type, value, change.value.size(),
                                    configuration)) {
      OXEL_LOG_ERROR("ProcessConfigurationUpdate() failed");
      return false;
    }
  }
  const size_t remaining_length = remaining.size();
  // Bytes left over mean that count was too low, and the packet is refused even though its records
  // were applied one by one without error.
  if (OXEL_CHECK_FAILED(remaining_length > 0)) return false;
  return true;
}

// Turns one record into one call on the configuration. Operation and type are raw numbers from the
// peer; values with no case of their own end in a default branch that logs and returns false.
bool ProtocolHandler::ProcessConfigurationUpdate(const std::string& path, const std::string& name,
                                                 uint32_t operation, uint32_t value_type, const uint8_t* value,
                                                 size_t value_len, ILocalConfiguration& configuration) {
  const auto type = static_cast<ConfigurationValueType>(value_type);
  switch (static_cast<ConfigurationOperation>(operation)) {
    case ConfigurationOperation::kSetParameter:
    case ConfigurationOperation::kAddToArray: {
      // Setting a member and adding an element share the decoding of the value, and to_array picks
      // the call. Elements are addressed by path alone, so name goes unused for them.
      const bool to_array = static_cast<ConfigurationOperation>(operation) == ConfigurationOperation::kAddToArray;
      switch (type) {
        case ConfigurationValueType::kBoolValue: {
          if (OXEL_CHECK_FAILED(!value || value_len != sizeof(bool))) return false;
          // The byte is compared with 0 instead of being copied into a bool, since a bool holding
          // a byte other than 0 or 1 would be undefined behaviour. A byte of 2 counts as true.
          const bool flag = value[0] != 0;
          return to_array ? configuration.AddBoolToArray(path, flag) : configuration.SetBoolParameter(path, name, flag);
        }
        case ConfigurationValueType::kIntValue: {
          if (OXEL_CHECK_FAILED(!value || value_len != sizeof(int64_t))) return false;
          const auto number = ReadValue<int64_t>(value);
          return to_array ? configuration.AddIntToArray(path, number) : configuration.SetIntParameter(path, name, number);
        }
        case ConfigurationValueType::kUIntValue: {
          if (OXEL_CHECK_FAILED(!value || value_len != sizeof(uint64_t))) return false;
          const auto number = ReadValue<uint64_t>(value);
          return to_array ? configuration.AddUIntToArray(path, number)
                          : configuration.SetUIntParameter(path, name, number);
        }
        case ConfigurationValueType::kDoubleValue: {
          if (OXEL_CHECK_FAILED(!value || value_len != sizeof(double))) return false;
          const auto number = ReadValue<double>(value);
          return to_array ? configuration.AddDoubleToArray(path, number)
                          : configuration.SetDoubleParameter(path, name, number);
        }
        case ConfigurationValueType::kStringValue: {
          if (OXEL_CHECK_FAILED(!value || !value_len)) return false;
          const std::string text(reinterpret_cast<const char*>(value), value_len);
          return to_array ? configuration.AddStringToArray(path, text)
                          : configuration.SetStringParameter(path, name, text);
        }
        case ConfigurationValueType::kObjectValue:
          if (to_array) return configuration.AddObjectToArray(path);
          if (OXEL_CHECK_FAILED(value != nullptr || value_len > 0)) return false;
          return configuration.AddObject(path, name);
        case ConfigurationValueType::kArrayValue:
          // An array cannot be added as an element of another: the break leads to the invalid type
          // error below.
          if (to_array) break;
          if (OXEL_CHECK_FAILED(value != nullptr || value_len > 0)) return false;
          return configuration.AddArray(path, name);
        default:
          break;
      }
      OXEL_LOG_ERROR("invalid parameter type: %d", static_cast<int>(value_type));
      return false;
    }
    case ConfigurationOperation::kRemoveFromArray: {
      // For a removal the value is the 32-bit index of the element; the record's value type is not
      // looked at.
      if (OXEL_CHECK_FAILED(!value || value_len != sizeof(uint32_t))) return false;
      return configuration.RemoveFromArray(path, ReadValue<uint32_t>(value));
    }
    default:
      OXEL_LOG_ERROR("invalid operation: %d", static_cast<int>(operation));
      return false;
  }
}

// --- ConfigurationServiceProvider ------------------------------------------------------------------

class ConfigurationServiceProviderImpl {
 public:
  // Leaves both links empty, so callbacks are refused until Register has set them.
  ConfigurationServiceProviderImpl() = default;
  ConfigurationServiceProviderImpl(std::shared_ptr<IProtocolHandler> protocol_handler,
                                   ILocalConfiguration* local_configuration)
      : protocol_handler_(std::move(protocol_handler)), local_configuration_(local_configuration) {}

  // Sets the links once. A second call fails, as does a call on an object built with both links,
  // so a handler in use is not swapped out. The arguments are checked before the lock because they
  // need no shared state.
  bool Register(std::shared_ptr<IProtocolHandler> protocol_handler, ILocalConfiguration* local_configuration) {
    if (OXEL_CHECK_FAILED(!protocol_handler || !protocol_handler->IsValid())) return false;
    if (OXEL_CHECK_FAILED(!local_configuration)) return false;
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(protocol_handler_ != nullptr)) return false;
    if (OXEL_CHECK_FAILED(local_configuration_ != nullptr)) return false;
    protocol_handler_ = std::move(protocol_handler);
    local_configuration_ = local_configuration;
    return true;
  }

  // The mutex stays held while the request is answered, so a disconnect reported on another thread
  // waits until the endpoint is no longer in use here.
  void OnDataReceived(transport::IEndPoint* end_point, const void* data, size_t length) {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!protocol_handler_)) return;
    if (OXEL_CHECK_FAILED(!local_configuration_)) return;
    protocol_handler_->OnRequestReceived(end_point, data, length, *local_configuration_);
  }

  // Takes the endpoint off the subscriber list, so that later updates no longer use its pointer.
  void OnDisconnected(transport::IEndPoint* end_point) {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!protocol_handler_)) return;
    protocol_handler_->RemoveSubscriber(end_point);
  }

 private:
  // Guards both links. It is recursive, so a callback that arrives on the same thread while a
  // request is being answered does not deadlock.
  std::recursive_mutex mutex_;
  std::shared_ptr<IProtocolHandler> protocol_handler_;
  // Not owned: the configuration must outlive this object.
  ILocalConfiguration* local_configuration_ = nullptr;
};

ConfigurationServiceProvider::ConfigurationServiceProvider()
    : impl_(std::make_unique<ConfigurationServiceProviderImpl>()) {}

ConfigurationServiceProvider::ConfigurationServiceProvider(std::shared_ptr<IProtocolHandler> protocol_handler,
                                                           ILocalConfiguration& local_configuration)
    : impl_(std::make_unique<ConfigurationServiceProviderImpl>(std::move(protocol_handler), &local_configuration)) {}

ConfigurationServiceProvider::~ConfigurationServiceProvider() = default;

bool ConfigurationServiceProvider::Register(std::shared_ptr<IProtocolHandler> protocol_handler,
                                            ILocalConfiguration* local_configuration) {
  return impl_->Register(std::move(protocol_handler), local_configuration);
}

// Connecting alone subscribes nobody; an endpoint is added once its request has been answered.
void ConfigurationServiceProvider::OnConnected(transport::IEndPoint* /*end_point*/) {}

void ConfigurationServiceProvider::OnDataReceived(transport::IEndPoint* end_point, const void* data, size_t length) {
  impl_->OnDataReceived(end_point, data, length);
}

void ConfigurationServiceProvider::OnDisconnected(transport::IEndPoint* end_point) {
  impl_->OnDisconnected(end_point);
}

}  // namespace oxel::configuration
