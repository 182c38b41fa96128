/*
 * Keeps the gateway's TLS link to the configuration server and turns its socket events into calls
 * on the configuration API handler. The TCP client calls the static OnOpen, OnData and OnClose
 * with the Impl as context, and these pass the event on to the socket event handler, which
 * announces the gateway, forwards bytes or resets. Outgoing data goes straight through Send to the
 * client. OnTimer has to be called regularly for a lost link to come back. Close is final: closed_
 * is not cleared again, and later Connect, Reconnect and OnTimer calls do nothing.
 */
#include "oxel/config_api/gateway_connection.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "oxel/config_api/frame.h"
#include "oxel/config_api/gateway_configuration_api_handler.h"
#include "oxel/core/logger.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/transport/ip_address.h"
#include "oxel/transport/tcp_client.h"
#include "oxel/transport/tcp_thread_pool.h"

namespace oxel::metatrader {

namespace {
constexpr char kInvalidEndpoint[] = "<invalid ip endpoint>";
}  // namespace

// An unset option and one set to an empty value both give an empty string, so the caller cannot
// tell them apart. A file that does not load is reported on the console, yet its path is still
// returned.
std::string GetConfigServerCaFile(const std::vector<std::string>& args, const transport::EnvironmentLookup& environment) {
  const char* source = nullptr;
  const std::optional<std::string> value = transport::GetSettingValue(
      args, kConfigServerCaFileOption, kConfigServerCaFileVariable, environment, &source);
  if (!value) return {};
  // Said now, naming the setting: the TLS context that fails on it is made only when the gateway
  // connects, and refuses the start then.
  if (!value->empty()) {
    const std::string error = tcp::CaFileError(*value);
    if (!error.empty()) {
      log::LogOnConsole(log::Severity::kError,
                        "the configuration server's CA file '%s' given by %s does not load: %s", value->c_str(),
                        source, error.c_str());
    }
  }
  return *value;
}

// ---------------------------------------------------------------------------------------------------

GatewaySocketEventHandler::GatewaySocketEventHandler(
    std::shared_ptr<IConfiguration> configuration,
    std::shared_ptr<IGatewayConfigurationApiHandler> configuration_api_handler)
    : configuration_(std::move(configuration)), configuration_api_handler_(std::move(configuration_api_handler)) {}

// The Impl constructor asks this before it marks the connection valid, so a handler lacking either
// part makes the whole connection invalid.
bool GatewaySocketEventHandler::IsValid() const { return configuration_ && configuration_api_handler_; }

void GatewaySocketEventHandler::OnConnected() {
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  if (OXEL_CHECK_FAILED(!configuration_api_handler_)) return;
  // A sender id of 0 means that none is assigned yet, so the gateway asks for one. With an id it
  // sends its whole configuration unprompted, under a fresh request id.
  if (configuration_->GetSenderId() != 0) {
    configuration_api_handler_->SendConfiguration(protobuf::NewRequestId());
  } else {
    configuration_api_handler_->SendSenderIdRequest();
  }
}

// A frame cut off by the loss cannot continue on the next connection, which starts a new byte
// stream, so the handler is reset on every close.
void GatewaySocketEventHandler::OnDisconnected() {
  if (OXEL_CHECK_FAILED(!configuration_api_handler_)) return;
  configuration_api_handler_->Reset();
}

// The bytes come as the socket delivers them: a call may hold part of a frame or several frames,
// and nothing is reassembled here.
void GatewaySocketEventHandler::OnDataReceived(const void* data, size_t data_len) {
  if (OXEL_CHECK_FAILED(!configuration_api_handler_)) return;
  configuration_api_handler_->OnDataReceived(data, data_len);
}

// ---------------------------------------------------------------------------------------------------

class GatewayConnection::Impl {
 public:
  // Failed checks do not throw: they leave tcp_client_ null or valid_ false, so the owner has to
  // ask IsValid. The client is made before the event handler is checked, which means that a client
  // can exist in an invalid connection.
  Impl(std::shared_ptr<tcp::ITcpThreadPool> tcp_thread_pool, const std::string& remote_host, uint32_t remote_port,
       std::shared_ptr<IGatewaySocketEventHandler> event_handler, const GatewayConnectionOptions& options)
      : tcp_thread_pool_(std::move(tcp_thread_pool)), event_handler_(std::move(event_handler)) {
    if (OXEL_CHECK_FAILED(remote_host.empty())) {
    } else if (OXEL_CHECK_FAILED(!remote_port || remote_port > sockets::IpEndpoint::kMaxPort)) {
    } else if (OXEL_CHECK_FAILED(!tcp_thread_pool_)) {
    } else {
      tcp::TcpClientOptions client_options;
      client_options.host = remote_host;
      client_options.port = std::to_string(remote_port);
      client_options.on_open = &Impl::OnOpen;
      client_options.on_data = &Impl::OnData;
      client_options.on_close = &Impl::OnClose;
      client_options.ssl = tcp::Ssl::kEnabled;
      client_options.ca_file = options.ca_file;
      client_options.write_buffer_size = 0;
      client_options.receive_buffer_size = 4194304;
      client_options.send_buffer_size = 4194304;
      // Keep-alive lets the loss of a silent peer be noticed without traffic: probing begins after
      // 15 idle seconds and repeats every 3.
      client_options.keep_alive = true;
      client_options.keep_alive_time_seconds = 15;
      client_options.keep_alive_interval_seconds = 3;
      client_options.reconnect_interval_ms = options.reconnect_interval_ms;
      // The client keeps this as the callback context, so the Impl must stay at one address for as
      // long as the client lives; the owner's unique_ptr provides that.
      tcp_client_ = std::make_shared<tcp::TcpClient>(client_options, this, tcp_thread_pool_);
    }
    if (OXEL_CHECK_FAILED(!tcp_thread_pool_)) return;
    if (OXEL_CHECK_FAILED(!event_handler_ || !event_handler_->IsValid())) return;
    if (OXEL_CHECK_FAILED(!tcp_client_)) return;
    valid_ = true;
  }

  // The order matters. closed_ stops open and data events from going further, the zero interval
  // keeps Disconnect from scheduling a new attempt, and the client is released in the body, while
  // the mutex, the strings and the handler that its last events use still exist.
  ~Impl() {
    if (tcp_client_) {
      closed_.store(true);
      tcp_client_->SetReconnectInterval(0);
      tcp_client_->Disconnect();
      tcp_client_.reset();  // waits for the connection's events to end
    }
  }

  static void OnOpen(void* context) {
    if (OXEL_CHECK_FAILED(!context)) return;
    auto* self = static_cast<Impl*>(context);
    if (OXEL_CHECK_FAILED(!self->event_handler_)) return;
    std::string remote;
    {
      // The lock covers just the endpoint strings. It is released before OnConnected runs, because
      // the handler may call back into this connection and the mutex is not recursive.
      std::lock_guard lock(self->mutex_);
      if (self->tcp_client_) {
        self->remote_endpoint_ = self->tcp_client_->GetRemoteEndpoint();
        self->local_endpoint_ = self->tcp_client_->GetLocalEndpoint();
      } else {
        self->remote_endpoint_.clear();
        self->local_endpoint_.clear();
      }
      remote = self->remote_endpoint_;
    }
    if (remote.empty()) {
      log::Log(log::Severity::kWarning, "connected to configuration server");
    } else {
      log::Log(log::Severity::kWarning, "connected to configuration server %s", remote.c_str());
    }
    // Tested after the endpoints are stored and logged: an open that races with Close still shows
    // in the log but is not announced to the handler.
    if (self->closed_.load()) return;
    self->event_handler_->OnConnected();
  }

  static void OnData(void* context, const void* data, uint64_t data_length) {
    if (OXEL_CHECK_FAILED(!data || !data_length)) return;
    if (OXEL_CHECK_FAILED(!context)) return;
    auto* gateway_connection = static_cast<Impl*>(context);
    if (OXEL_CHECK_FAILED(!gateway_connection->event_handler_)) return;
    if (gateway_connection->closed_.load()) return;
    gateway_connection->event_handler_->OnDataReceived(data, static_cast<size_t>(data_length));
  }

  // closed_ is not consulted here, so OnDisconnected also follows a disconnect that Close or the
  // destructor caused.
  static void OnClose(void* context) {
    if (OXEL_CHECK_FAILED(!context)) return;
    auto* self = static_cast<Impl*>(context);
    if (OXEL_CHECK_FAILED(!self->event_handler_)) return;
    std::string remote;
    {
      std::lock_guard lock(self->mutex_);
      remote = self->remote_endpoint_;
    }
    if (remote.empty()) {
      log::Log(log::Severity::kWarning, "disconnected from configuration server");
    } else {
      log::Log(log::Severity::kWarning, "disconnected from configuration server %s", remote.c_str());
    }
    self->event_handler_->OnDisconnected();
    // Cleared after OnDisconnected, so the handler can still read the endpoints of the lost link
    // during that call.
    std::lock_guard lock(self->mutex_);
    self->remote_endpoint_.clear();
    self->local_endpoint_.clear();
  }

  std::shared_ptr<tcp::ITcpThreadPool> tcp_thread_pool_;
  std::shared_ptr<IGatewaySocketEventHandler> event_handler_;
  mutable std::mutex mutex_;
  // Both endpoint strings are empty until a connection opens and again once its close has been
  // handled.
  std::string local_endpoint_;
  std::string remote_endpoint_;
  // Null when the host, port or thread pool was refused; the methods that use it test for that
  // first.
  std::shared_ptr<tcp::TcpClient> tcp_client_;
  // Set by Close: no attempt, no event reaches the handler afterwards.
  std::atomic<bool> closed_{false};
  // Set as the last act of the constructor, so an early return leaves it false.
  bool valid_ = false;
};

GatewayConnection::GatewayConnection(std::shared_ptr<tcp::ITcpThreadPool> tcp_thread_pool, const std::string& host,
                                     uint32_t port, std::shared_ptr<IGatewaySocketEventHandler> event_handler,
                                     const GatewayConnectionOptions& options)
    : impl_(std::make_unique<Impl>(std::move(tcp_thread_pool), host, port, std::move(event_handler), options)) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the type is complete
// only in this source.
GatewayConnection::~GatewayConnection() = default;

bool GatewayConnection::IsValid() const {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  return impl_->valid_;
}

// Returns false after Close: a closed connection cannot be reopened, so a new object is needed.
bool GatewayConnection::Connect() {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  if (OXEL_CHECK_FAILED(!impl_->tcp_client_)) return false;
  if (impl_->closed_.load()) return false;
  return impl_->tcp_client_->Connect();
}

bool GatewayConnection::Send(const void* data, size_t data_len) {
  if (OXEL_CHECK_FAILED(!impl_)) return false;
  if (OXEL_CHECK_FAILED(!impl_->tcp_client_)) return false;
  // The client's Write reports success as 0, which becomes true here.
  return impl_->tcp_client_->Write(data, data_len) == 0;
}

void GatewayConnection::Close() {
  if (OXEL_CHECK_FAILED(!impl_)) return;
  // Stored before the client is touched, so that events arriving during the disconnect already see
  // it.
  impl_->closed_.store(true);
  if (!impl_->tcp_client_) return;
  // The client schedules an attempt after every close, its own Disconnect included: without an
  // interval it schedules none.
  impl_->tcp_client_->SetReconnectInterval(0);
  impl_->tcp_client_->Disconnect();
}

void GatewayConnection::Reconnect() {
  if (OXEL_CHECK_FAILED(!impl_)) return;
  if (!impl_->tcp_client_ || impl_->closed_.load()) return;
  impl_->tcp_client_->Reconnect();
}

// An empty result means not connected; the invalid-endpoint text appears only when there is no
// Impl at all.
std::string GatewayConnection::GetLocalEndpoint() const {
  if (!impl_) return kInvalidEndpoint;
  std::lock_guard lock(impl_->mutex_);
  return impl_->local_endpoint_;
}

std::string GatewayConnection::GetRemoteEndpoint() const {
  if (!impl_) return kInvalidEndpoint;
  std::lock_guard lock(impl_->mutex_);
  return impl_->remote_endpoint_;
}

void GatewayConnection::OnTimer(core::TimePoint now) {
  if (OXEL_CHECK_FAILED(!impl_)) return;
  if (!impl_->tcp_client_ || impl_->closed_.load()) return;
  // The client spends one step dropping a finished connection and connects on the next one; the
  // link promises the attempt on the first step at or after the reconnect time (1.0 to 1.1 s after
  // a loss with steps of 100 ms), so a step that dropped one goes straight on to connect. Otherwise
  // the second call finds nothing due and does nothing.
  impl_->tcp_client_->OnTimer(now);
  impl_->tcp_client_->OnTimer(now);
}

bool GatewayConnection::IsConnected() const {
  if (!impl_ || !impl_->tcp_client_) return false;
  return impl_->tcp_client_->IsConnected();
}

}  // namespace oxel::metatrader
