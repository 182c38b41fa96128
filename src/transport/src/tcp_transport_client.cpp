#include "oxel/transport/tcp_transport_client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "oxel/core/logger.h"
#include "oxel/core/non_copyable.h"
#include "oxel/core/timer.h"
#include "oxel/transport/packet_reader.h"
#include "oxel/transport/packet_writer.h"
#include "oxel/transport/protocol_data_holder.h"
#include "oxel/transport/tcp_client.h"
#include "oxel/transport/transport_limits.h"

namespace oxel::sockets {
namespace {

constexpr char kInvalidEndpoint[] = "<invalid ip endpoint>";

// The process's own key pair, made by the first connection that needs it; a failed generation is not
// retried (every handshake of the process then fails on the missing pair).
std::shared_ptr<secure::KeyPair> ProcessClientKeyPair() {
  static const std::shared_ptr<secure::KeyPair> key_pair = secure::KeyPair::GenerateRandom();
  return key_pair;
}

}  // namespace

// The raw byte channel over a transport client's TCP client: bytes go out as they are.
class TcpTransportClientWrapper final : public ITcpTransportClient, public IRawChannel, core::NonCopyable {
 public:
  // The wrapper never owns the client: the owner detaches it once the client has been destroyed (the
  // client's destructor waits for its callbacks, which use this pointer).
  explicit TcpTransportClientWrapper(tcp::ITcpClient* tcp_client) : tcp_client_(tcp_client) {}
  void Detach() { tcp_client_ = nullptr; }

  bool Send(const void* data, size_t size, bool /*flag*/) override { return Send(data, size); }
  bool Send(const void* bytes, size_t count) override {
    if (OXEL_CHECK_FAILED(!tcp_client_)) return false;
    return tcp_client_->Write(bytes, count) == 0;
  }
  void Disconnect() override {
    if (tcp_client_) tcp_client_->Disconnect();
  }
  bool IsValid() const override { return tcp_client_ != nullptr; }
  void SetEventHandler(std::shared_ptr<transport::ITransportClientEventHandler>) override {
    OXEL_LOG_ERROR("not implemented");
  }
  bool Connect() override {
    if (OXEL_CHECK_FAILED(!tcp_client_)) return false;
    return tcp_client_->Connect();
  }
  std::string GetRemoteEndpoint() const override {
    return tcp_client_ ? tcp_client_->GetRemoteEndpoint() : kInvalidEndpoint;
  }
  std::string GetLocalEndpoint() const override {
    return tcp_client_ ? tcp_client_->GetLocalEndpoint() : kInvalidEndpoint;
  }
  void OnTimer(core::TimePoint now) override {
    if (tcp_client_) tcp_client_->OnTimer(now);
  }
  void Reconnect() override {
    if (OXEL_CHECK_FAILED(!tcp_client_)) return;
    tcp_client_->Reconnect();
  }

 private:
  tcp::ITcpClient* tcp_client_;
};

// The protocol state of one transport client: holder, packet writer and reader, handshake and the
// heartbeat clock. Everything but SendPacket and the endpoints runs under the front's lock.
class TcpTransportClientConnectionImpl final : public ITcpTransportConnection, core::NonCopyable {
 public:
  TcpTransportClientConnectionImpl(TcpTransportClientWrapper& raw_channel, uint32_t service_id,
                                   const std::shared_ptr<secure::KeyPair>& server_key_pair,
                                   ClientSessionPolicy policy)
      : raw_channel_(raw_channel),
        writer_(holder_.GetEncryption()),
        reader_(holder_.GetEncryption()),
        handler_(policy) {
    if (OXEL_CHECK_FAILED(!server_key_pair || !server_key_pair->GetPublicKey())) return;
    if (OXEL_CHECK_FAILED(service_id == transport::kInvalidServiceId || service_id > transport::kMaxServiceId)) return;
    holder_.SetServiceId(service_id);
    holder_.SetClientKeyPair(ProcessClientKeyPair());
    holder_.SetServerKeyPair(server_key_pair);
  }

  // The heartbeat timer; its callback must take the connection lock.
  void StartTimer(core::TimerCallback callback) {
    timer_ = std::make_unique<core::Timer>(std::move(callback), kTransportTimerPeriodMs);
  }
  void StopTimer() { timer_.reset(); }

  bool SetEventHandler(std::shared_ptr<transport::ITransportClientEventHandler> event_handler) {
    if (OXEL_CHECK_FAILED(!event_handler ||
                          dynamic_cast<ITcpTransportClientEventHandler*>(event_handler.get()) == nullptr)) {
      return false;
    }
    event_handler_ = std::move(event_handler);
    return true;
  }

  std::string GetRemoteEndpoint() const override { return raw_channel_.GetRemoteEndpoint(); }
  std::string GetLocalEndpoint() const override { return raw_channel_.GetLocalEndpoint(); }

  void OnPassword(std::string& login, std::string& password) override {
    if (OXEL_CHECK_FAILED(!event_handler_)) {
      login.clear();
      password.clear();
      return;
    }
    event_handler_->OnPassword(login, password);
  }

  void OnConnected() {
    ResetSession();
    if (!handler_.Init(holder_, *this)) {
      OXEL_LOG_ERROR("Init() failed");
      raw_channel_.Disconnect();
    }
  }

  void OnReady() override {
    if (OXEL_CHECK_FAILED(!event_handler_)) return;
    event_handler_->OnConnected(&raw_channel_);
    heartbeats_enabled_ = holder_.GetHeartbeatIntervalSeconds() > 0;
    if (heartbeats_enabled_) {
      heartbeat_deadline_ = core::Now() + HeartbeatInterval();
      missed_heartbeats_ = 0;
      data_received_ = false;
      stale_ = false;
    }
  }

  void OnDisconnected() {
    ResetSession();
    heartbeats_enabled_ = false;
    missed_heartbeats_ = 0;
    stale_ = false;
    if (OXEL_CHECK_FAILED(!event_handler_)) return;
    event_handler_->OnDisconnected(&raw_channel_);
  }

  bool SendPacket(PacketCommand command, const void* data, size_t size) override {
    return writer_.Write(raw_channel_, holder_.IsEncryptionEnabled(), holder_.IsCompressionEnabled(), command, data,
                         size);
  }

  void OnRawDataReceived(const void* data, size_t size) {
    data_received_ = true;
    stale_ = false;
    const bool read = reader_.OnBytesRead(
        data, size, [this](PacketCommand command, uint32_t flags, const uint8_t* payload, uint32_t payload_size) {
          const bool handled = handler_.OnPacketRead(holder_, *this, command, flags, payload, payload_size);
          if (!handled) OXEL_LOG_ERROR("OnPacketRead() failed");
          return handled;
        });
    if (!read) {
      OXEL_LOG_ERROR("OnBytesRead() failed");
      raw_channel_.Disconnect();
    }
  }

  void OnDataReceived(const void* data, size_t size) override {
    if (OXEL_CHECK_FAILED(!event_handler_)) return;
    event_handler_->OnDataReceived(&raw_channel_, data, size);
  }

  std::unique_lock<std::recursive_mutex> LockPacketWriter() override {
    return std::unique_lock<std::recursive_mutex>(writer_.GetMutex());
  }

  void OnTimer(core::TimePoint now) {
    raw_channel_.OnTimer(now);
    if (heartbeats_enabled_) {
      if (data_received_) {
        data_received_ = false;
        missed_heartbeats_ = 0;
      }
      if (now >= heartbeat_deadline_) {
        ++missed_heartbeats_;
        stale_ = missed_heartbeats_ > holder_.GetMaxMissedHeartbeats();
        heartbeat_deadline_ = now + HeartbeatInterval();
        if (!writer_.Write(raw_channel_, holder_.IsEncryptionEnabled(), holder_.IsCompressionEnabled(),
                           PacketCommand::kHeartbeat, nullptr, 0)) {
          return;
        }
      }
    }
    if (stale_) {
      log::Log(log::Severity::kError, "connection %s -> %s is stale (missed %d heartbeats) - disconnecting!",
               GetLocalEndpoint().c_str(), GetRemoteEndpoint().c_str(), holder_.GetMaxMissedHeartbeats());
      raw_channel_.Reconnect();
    }
  }

 private:
  core::Ticks HeartbeatInterval() const { return std::chrono::seconds(holder_.GetHeartbeatIntervalSeconds()); }

  void ResetSession() {
    holder_.Reset();
    reader_.Reset();
    writer_.Reset();
  }

  std::shared_ptr<transport::ITransportClientEventHandler> event_handler_;
  TcpTransportClientWrapper& raw_channel_;
  ProtocolDataHolder holder_;
  PacketWriter writer_;
  PacketReader reader_;
  ProtocolHandlerClient handler_;
  core::TimePoint heartbeat_deadline_{};
  int32_t missed_heartbeats_ = 0;
  bool heartbeats_enabled_ = false;
  bool data_received_ = false;
  bool stale_ = false;
  std::unique_ptr<core::Timer> timer_;
};

// Serialises the connection's events (handshake, reader, heartbeat clock, event handler calls and the
// timer step) with one recursive lock; sends bypass it.
class TcpTransportClientConnection final : core::NonCopyable {
 public:
  TcpTransportClientConnection(TcpTransportClientWrapper& raw_channel, uint32_t service_id,
                               const std::shared_ptr<secure::KeyPair>& server_key_pair, ClientSessionPolicy policy)
      : impl_(std::make_unique<TcpTransportClientConnectionImpl>(raw_channel, service_id, server_key_pair, policy)) {
    impl_->StartTimer([this](core::TimePoint) { OnTimerTick(); });
  }

  // Once it returns no tick comes and no step is owed any more.
  void StopTimer() {
    impl_->StopTimer();
    step_owed_.store(false);
  }
  void SetEventHandler(std::shared_ptr<transport::ITransportClientEventHandler> event_handler) {
    const Hold hold(*this);
    impl_->SetEventHandler(std::move(event_handler));
  }
  void OnConnected() {
    const Hold hold(*this);
    impl_->OnConnected();
  }
  void OnDisconnected() {
    const Hold hold(*this);
    impl_->OnDisconnected();
  }
  void OnRawDataReceived(const void* data, size_t size) {
    const Hold hold(*this);
    impl_->OnRawDataReceived(data, size);
  }
  bool SendPacket(PacketCommand command, const void* data, size_t size) {
    return impl_->SendPacket(command, data, size);
  }
  void OnTimer(core::TimePoint now) {
    const Hold hold(*this);
    impl_->OnTimer(now);
  }

 private:
  // The connection lock for one event (events nest on their thread). The outermost holder, once it has
  // let go, takes the timer step that a tick left owed meanwhile: one atomic load when none is.
  class Hold final : core::NonCopyable {
   public:
    explicit Hold(TcpTransportClientConnection& connection) : connection_(connection) {
      connection_.mutex_.lock();
      ++connection_.depth_;
    }
    ~Hold() {
      const bool outermost = --connection_.depth_ == 0;
      connection_.mutex_.unlock();
      if (outermost) connection_.TakeOwedStep();
    }

   private:
    TcpTransportClientConnection& connection_;
  };

  // The process timer's step. It runs on the process's one timer thread, which must not wait for an
  // event (its handler may take its time, in the publish port or in MT5's library): a tick that finds
  // the connection inside an event leaves its step owed, and the event takes it as it ends, so a link
  // that is never out of its events still beats.
  void OnTimerTick() {
    step_owed_.store(true);
    TakeOwedStep();
  }

  // Runs an owed step, with the time it runs at, whenever the lock is free; never waits for it. The
  // flag is looked at again after each release, so a tick that marks the step just after the holder
  // looked finds the lock free itself, or the next holder takes the step.
  void TakeOwedStep() {
    while (step_owed_.load() && mutex_.try_lock()) {
      ++depth_;
      if (step_owed_.exchange(false)) impl_->OnTimer(core::Now());
      --depth_;
      mutex_.unlock();
    }
  }

  std::recursive_mutex mutex_;
  // How deep the holding thread is in its events; read and written only under the lock.
  int depth_ = 0;
  std::atomic<bool> step_owed_{false};
  std::unique_ptr<TcpTransportClientConnectionImpl> impl_;
};

class TcpTransportClient final : public ITcpTransportClient, core::NonCopyable {
 public:
  TcpTransportClient(uint32_t service_id, const std::string& host, const std::string& port,
                     const std::shared_ptr<tcp::ITcpThreadPool>& thread_pool,
                     const std::shared_ptr<secure::KeyPair>& server_public_key, ClientSessionPolicy policy)
      : thread_pool_(thread_pool),
        tcp_client_(MakeTcpClient(host, port)),
        raw_channel_(tcp_client_.get()),
        connection_(raw_channel_, service_id, server_public_key, policy) {
    if (OXEL_CHECK_FAILED(service_id > transport::kMaxServiceId)) return;
    if (OXEL_CHECK_FAILED(!thread_pool_)) return;
    if (OXEL_CHECK_FAILED(!tcp_client_)) return;
    if (OXEL_CHECK_FAILED(!server_public_key)) return;
    if (OXEL_CHECK_FAILED(!server_public_key->GetPublicKey())) return;
    valid_ = true;
  }

  ~TcpTransportClient() override {
    connection_.StopTimer();
    if (tcp_client_) {
      tcp_client_->Disconnect();
      tcp_client_.reset();
      raw_channel_.Detach();
    }
  }

  bool Send(const void* data, size_t size, bool /*flag*/) override {
    return connection_.SendPacket(PacketCommand::kData, data, size);
  }
  void Disconnect() override {
    if (tcp_client_) tcp_client_->Disconnect();
  }
  bool IsValid() const override { return valid_; }
  void SetEventHandler(std::shared_ptr<transport::ITransportClientEventHandler> event_handler) override {
    connection_.SetEventHandler(std::move(event_handler));
  }
  bool Connect() override {
    if (OXEL_CHECK_FAILED(!tcp_client_)) return false;
    return tcp_client_->Connect();
  }
  std::string GetRemoteEndpoint() const override { return raw_channel_.GetRemoteEndpoint(); }
  std::string GetLocalEndpoint() const override { return raw_channel_.GetLocalEndpoint(); }
  void OnTimer(core::TimePoint now) override { connection_.OnTimer(now); }
  void Reconnect() override {
    if (tcp_client_) tcp_client_->Reconnect();
  }

 private:
  std::shared_ptr<tcp::ITcpClient> MakeTcpClient(const std::string& host, const std::string& port) {
    if (!thread_pool_) return nullptr;
    tcp::TcpClientOptions options;
    options.host = host;
    options.port = port;
    options.ssl = tcp::Ssl::kDisabled;
    options.read_timeout_seconds = kTransportReadTimeoutSeconds;
    options.write_buffer_size = 0;
    options.reconnect_interval_ms = kTransportReconnectIntervalMs;
    options.on_open = &TcpTransportClient::OnOpen;
    options.on_data = &TcpTransportClient::OnData;
    options.on_close = &TcpTransportClient::OnClose;
    return std::make_shared<tcp::TcpClient>(options, this, thread_pool_);
  }

  static void OnOpen(void* context) {
    if (OXEL_CHECK_FAILED(!context)) return;
    static_cast<TcpTransportClient*>(context)->connection_.OnConnected();
  }
  static void OnData(void* context, const void* bytes, uint64_t count) {
    if (OXEL_CHECK_FAILED(!context)) return;
    static_cast<TcpTransportClient*>(context)->connection_.OnRawDataReceived(bytes, count);
  }
  static void OnClose(void* context) {
    if (OXEL_CHECK_FAILED(!context)) return;
    static_cast<TcpTransportClient*>(context)->connection_.OnDisconnected();
  }

  std::shared_ptr<tcp::ITcpThreadPool> thread_pool_;
  std::shared_ptr<tcp::ITcpClient> tcp_client_;
  TcpTransportClientWrapper raw_channel_;
  TcpTransportClientConnection connection_;
  bool valid_ = false;
};

std::shared_ptr<ITcpTransportClient> TcpTransportClientFactory::Create(
    uint32_t service_id, const std::string& host, const std::string& port,
    const std::shared_ptr<tcp::ITcpThreadPool>& thread_pool, const std::shared_ptr<secure::KeyPair>& server_public_key,
    ClientSessionPolicy policy) {
  if (OXEL_CHECK_FAILED(service_id > transport::kMaxServiceId)) return nullptr;
  if (OXEL_CHECK_FAILED(host.empty())) return nullptr;
  if (OXEL_CHECK_FAILED(port.empty())) return nullptr;
  if (OXEL_CHECK_FAILED(!thread_pool)) return nullptr;
  if (OXEL_CHECK_FAILED(!server_public_key)) return nullptr;
  if (OXEL_CHECK_FAILED(!server_public_key->GetPublicKey())) return nullptr;
  auto transport_client =
      std::make_shared<TcpTransportClient>(service_id, host, port, thread_pool, server_public_key, policy);
  if (OXEL_CHECK_FAILED(!transport_client->IsValid())) return nullptr;
  return transport_client;
}

}  // namespace oxel::sockets
