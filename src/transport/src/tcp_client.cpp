/*
 * Keeps a client connected to one host, plain or over TLS, with a fresh connection object for each
 * retry. The constructor builds the first, Connect() starts it, and callbacks from the connection
 * report how it went. When it ends, they set the time of the next attempt, and OnTimer(), which
 * has to be called regularly, replaces the connection once that time has come. mutex_ guards the
 * connection, the connected flag and that time; the user's open, close and error callbacks run
 * after it is released. The write queue limit is one value for the process, from an option, the
 * environment or a default.
 */
#include "oxel/transport/tcp_client.h"

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "oxel/core/logger.h"
#include "oxel/transport/options.h"

namespace oxel::tcp {
namespace {

namespace asio = boost::asio;

constexpr uint64_t kMinWriteQueueLimit = 64 * 1024;
constexpr uint64_t kDefaultWriteQueueLimit = 256ull * 1024 * 1024;
// About ten years. A time that far ahead stands for no attempt planned, so OnTimer() needs just
// one comparison and no special value.
constexpr int64_t kNeverOffsetTicks = int64_t{3650} * 24 * 3600 * core::kTicksPerSecond;

// The defaults of TcpClientOptions name these.
static_assert(asio::ssl::context::tls_client == 22, "ssl_method 22 is the version-flexible TLS client method");
static_assert((SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1) == 0x86000850, "ssl_options default");

int64_t Never() { return core::NowTicks() + kNeverOffsetTicks; }

// Adds the certificate authorities of the PEM file at `path` to `context`; on failure, the TLS
// library's reason (the first of its queue: the cause, not its consequences), with the queue emptied.
std::string LoadCaFile(SSL_CTX* context, const std::string& path) {
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(context, path.c_str(), nullptr) == 1) return {};
  const unsigned long error = ERR_peek_error();
  ERR_clear_error();
  if (error == 0) return "it does not load";
  // Errors of the operating system carry an errno as their reason, so a missing file gives the
  // system's own text for it.
  if (ERR_SYSTEM_ERROR(error)) return std::strerror(static_cast<int>(ERR_GET_REASON(error)));
  const char* reason = ERR_reason_error_string(error);
  return reason ? reason : "it does not load";
}

std::shared_ptr<asio::ssl::context> MakeSslContext(const TcpClientOptions& options) {
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(static_cast<asio::ssl::context::method>(options.ssl_method));
    context->set_options(static_cast<asio::ssl::context::options>(options.ssl_options));
    // The server must prove itself against the system's trusted roots; the connection adds the
    // check of the certificate's name against the host it connects to.
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  } catch (const std::exception& e) {
    OXEL_LOG_ERROR("cannot make a TLS context [%s]", e.what());
    return nullptr;
  }
  // The file's authorities are added to the default ones, not put in their place.
  if (!options.ca_file.empty()) {
    const std::string error = LoadCaFile(context->native_handle(), options.ca_file);
    if (!error.empty()) {
      OXEL_LOG_ERROR("cannot make a TLS context: the CA file '%s' does not load [%s]", options.ca_file.c_str(),
                     error.c_str());
      return nullptr;
    }
  }
  // An empty list keeps the library's default. The call governs the ciphers up to TLS 1.2; OpenSSL
  // sets those of TLS 1.3 through a separate function.
  if (!options.cipher_list.empty() &&
      SSL_CTX_set_cipher_list(context->native_handle(), options.cipher_list.c_str()) != 1) {
    ERR_clear_error();
    OXEL_LOG_ERROR("SSL_CTX_set_cipher_list() failed [%s]", options.cipher_list.c_str());
    return nullptr;
  }
  return context;
}

}  // namespace

namespace {

uint64_t ParseWriteQueueLimitFrom(const char* text, const char* source) {
  if (!text || !*text) return kDefaultWriteQueueLimit;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // The first character must be a digit because strtoull() also takes blanks and signs and would
  // turn "-1" into a huge number. "64k" stops at the k and "65535" is one below the minimum, so
  // both give the default of 268435456; "65536" passes.
  if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || value < kMinWriteQueueLimit) {
    log::LogOnConsole(log::Severity::kWarning, "%s='%s' is not a number of at least %llu - using %llu", source,
                      text, static_cast<unsigned long long>(kMinWriteQueueLimit),
                      static_cast<unsigned long long>(kDefaultWriteQueueLimit));
    return kDefaultWriteQueueLimit;
  }
  return static_cast<uint64_t>(value);
}

// 0 until the process's limit is known.
std::atomic<uint64_t> g_write_queue_limit{0};

}  // namespace

std::string CaFileError(const std::string& path) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return "no TLS context can be made";
  std::string error = LoadCaFile(context, path);
  SSL_CTX_free(context);
  return error;
}

uint64_t ParseWriteQueueLimit(const char* text) { return ParseWriteQueueLimitFrom(text, kWriteQueueLimitVariable); }

// Reads the environment on first use. Threads that race here may each parse it, but the exchange
// stores only over 0, so a value already set by another thread or by ApplyWriteQueueLimitSetting()
// is kept. The parser returns at least 65536 and so cannot leave the limit at 0.
uint64_t DefaultWriteQueueLimit() {
  uint64_t limit = g_write_queue_limit.load(std::memory_order_acquire);
  if (limit != 0) return limit;
  uint64_t unset = 0;
  g_write_queue_limit.compare_exchange_strong(unset, ParseWriteQueueLimit(std::getenv(kWriteQueueLimitVariable)),
                                              std::memory_order_acq_rel);
  return g_write_queue_limit.load(std::memory_order_acquire);
}

// The option wins over the environment even when its value is bad: that gives the default, not the
// variable's value. The store replaces an earlier limit, so call this before clients take theirs.
uint64_t ApplyWriteQueueLimitSetting(const std::vector<std::string>& args,
                                     const std::function<const char*(const char*)>& environment) {
  bool missing_value = false;
  const std::optional<std::string> from_option =
      transport::FindOptionValue(args, kWriteQueueLimitOption, &missing_value);
  uint64_t limit = 0;
  if (missing_value || from_option) {
    // An option without a value is as wrong as a bad one: warned, and the default.
    limit = ParseWriteQueueLimitFrom(missing_value ? "(none)" : from_option->c_str(), kWriteQueueLimitOption);
  } else {
    limit = ParseWriteQueueLimit(transport::LookupVariable(kWriteQueueLimitVariable, environment));
  }
  g_write_queue_limit.store(limit, std::memory_order_release);
  return limit;
}

bool TcpClientOptions::IsValid() const {
  if (OXEL_CHECK_FAILED(host.empty())) return false;
  if (OXEL_CHECK_FAILED(port.empty())) return false;
  if (OXEL_CHECK_FAILED(ssl != Ssl::kDisabled && ssl != Ssl::kEnabled)) return false;
  if (OXEL_CHECK_FAILED(!send_buffer_size)) return false;
  if (OXEL_CHECK_FAILED(!receive_buffer_size)) return false;
  if (OXEL_CHECK_FAILED(!write_queue_limit)) return false;
  return true;
}

// Nothing is connected yet. After bad options, a missing thread pool or a failed TLS setup,
// connection_ stays null, which makes Connect() return false.
TcpClient::TcpClient(const TcpClientOptions& options, void* context,
                     const std::shared_ptr<ITcpThreadPool>& thread_pool)
    : options_(options), context_(context) {
  if (thread_pool) io_context_ = thread_pool->GetIoContext();
  next_connection_time_ = Never();
  if (OXEL_CHECK_FAILED(!options_.IsValid())) return;
  connection_ = MakeConnection();
  if (OXEL_CHECK_FAILED(!connection_)) return;
}

TcpClient::~TcpClient() {
  std::shared_ptr<ITcpClientConnection> connection;
  {
    // The lock covers only the hand-over and the close. The wait below runs without it, because
    // OnClose() on a network thread needs mutex_ as well.
    std::lock_guard lock(mutex_);
    next_connection_time_ = Never();
    connection = std::move(connection_);
    if (connection) connection->Close();
  }
  if (!connection) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
  for (int polls = 0; !connection->IsClosed(); ++polls) {
    if (std::chrono::steady_clock::now() >= deadline) {
      OXEL_LOG_ERROR("shutdown timeout %d milliseconds", static_cast<int>(kShutdownWaitMs));
      break;
    }
    if (polls < 1000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Operations of a connection that outlives the wait must not reach this client once it is gone.
  connection->Detach();
}

// Each connection gets this client as its context, which FromConnection() turns back into the
// client, so the client must not move. Outside the constructor, the caller holds mutex_.
std::shared_ptr<ITcpClientConnection> TcpClient::MakeConnection() {
  if (OXEL_CHECK_FAILED(!io_context_)) return nullptr;
  TcpConnectionSettings settings;
  settings.write_buffer_size = options_.write_buffer_size;
  settings.write_queue_limit = options_.write_queue_limit;
  settings.receive_size = options_.receive_buffer_size;
  settings.user_data_size = options_.user_data_size;
  settings.context = this;
  settings.on_data = &TcpClient::OnData;
  settings.on_closed = &TcpClient::OnClose;
  // Without a user callback nothing needs to hear that sends have completed.
  settings.on_writable = options_.on_writable ? &TcpClient::OnWritable : nullptr;
  settings.on_opened = &TcpClient::OnOpen;
  settings.on_connect_error = &TcpClient::OnConnectError;
  settings.read_timeout_seconds = options_.read_timeout_seconds;
  settings.hook_context = context_;
  settings.on_user_data_created = options_.on_user_data_created;
  settings.on_user_data_destroyed = options_.on_user_data_destroyed;
  if (options_.ssl == Ssl::kEnabled) {
    // A context that could not be made is tried again with the next connection.
    if (!ssl_context_) ssl_context_ = MakeSslContext(options_);
    if (!ssl_context_) return nullptr;
    return CreateTcpSslConnection(*io_context_, ssl_context_, settings);
  }
  return CreateTcpConnection(*io_context_, settings);
}

// IsConnected() locks mutex_ again on the same thread, so the mutex has to be recursive.
bool TcpClient::Connect() {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(IsConnected())) return false;
  if (OXEL_CHECK_FAILED(!connection_)) return false;
  return connection_->Connect(options_.host, options_.port);
}

// Closes only; the new attempt comes from OnClose(), which plans it, and OnTimer(), which makes
// it. With a reconnect interval of 0 no attempt follows.
void TcpClient::Reconnect() {
  std::lock_guard lock(mutex_);
  if (connection_) connection_->Close();
}

void TcpClient::Disconnect() {
  std::lock_guard lock(mutex_);
  next_connection_time_ = Never();
  if (connection_) connection_->Close();
}

std::string TcpClient::GetRemoteEndpoint() {
  std::lock_guard lock(mutex_);
  return connection_ ? connection_->GetRemoteEndpoint() : std::string();
}

std::string TcpClient::GetLocalEndpoint() {
  std::lock_guard lock(mutex_);
  return connection_ ? connection_->GetLocalEndpoint() : std::string();
}

void* TcpClient::GetUserData() {
  std::lock_guard lock(mutex_);
  return connection_ ? connection_->GetUserData() : nullptr;
}

uint64_t TcpClient::GetUserDataSize() {
  std::lock_guard lock(mutex_);
  return connection_ ? connection_->GetUserDataSize() : 0;
}

// Holding the lock through the call puts writes from several threads in order. Between the two
// steps of OnTimer() there is no connection, and the write fails.
int32_t TcpClient::Write(const void* data, uint64_t data_length) {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!connection_)) return kWriteFailed;
  return connection_->Write(data, data_length);
}

// Replacing a connection takes two calls: one drops the closed connection, a later one builds and
// starts another. next_connection_time_ stays in the past until a start succeeds, so a failed
// start is followed up by later calls.
void TcpClient::OnTimer(core::TimePoint now) {
  std::shared_ptr<ITcpClientConnection> finished;
  {
    std::lock_guard lock(mutex_);
    if (connected_ || now.time_since_epoch().count() < next_connection_time_) return;
    if (connection_) {
      if (!connection_->IsClosed()) return;
      // Dropped here, released once the lock is left; the next step connects a new one.
      finished = std::move(connection_);
    } else {
      connection_ = MakeConnection();
      if (OXEL_CHECK_FAILED(!connection_)) return;
      if (!connection_->Connect(options_.host, options_.port)) {
        OXEL_LOG_ERROR("Connect() failed [%s:%s]", options_.host.c_str(), options_.port.c_str());
        return;
      }
      // No further attempt while this one runs. The lock is still held, so a callback on another
      // thread plans its retry after this line and is not overwritten.
      next_connection_time_ = Never();
    }
  }
}

bool TcpClient::IsConnected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

// While disconnected, the new interval counts from now and replaces the time already planned;
// while connected, it is used when the connection ends.
void TcpClient::SetReconnectInterval(uint32_t reconnect_interval_ms) {
  std::lock_guard lock(mutex_);
  options_.reconnect_interval_ms = reconnect_interval_ms;
  if (!connected_) ScheduleAfterEnd();
}

// Call with mutex_ held. The interval is widened to 64 bits before multiplying, so that a long one
// cannot overflow; 5000 gives now plus 5000 * kTicksPerMillisecond, and 0 turns retries off.
void TcpClient::ScheduleAfterEnd() {
  next_connection_time_ = options_.reconnect_interval_ms
                              ? core::NowTicks() + int64_t{options_.reconnect_interval_ms} * core::kTicksPerMillisecond
                              : Never();
}

TcpClient* TcpClient::FromConnection(ITcpConnection* connection) {
  return connection ? static_cast<TcpClient*>(connection->GetContext()) : nullptr;
}

void TcpClient::OnOpen(ITcpConnection* connection) {
  TcpClient* context = FromConnection(connection);
  if (OXEL_CHECK_FAILED(!context)) return;
  {
    std::lock_guard lock(context->mutex_);
    context->connected_ = true;
    context->next_connection_time_ = Never();
    auto* client_connection = static_cast<ITcpClientConnection*>(connection);
    const TcpClientOptions& options = context->options_;
    client_connection->EnsureTcpNoDelay();
    client_connection->SetSendBufferSize(static_cast<uint32_t>(std::min<uint64_t>(options.send_buffer_size, INT32_MAX)));
    client_connection->SetReceiveBufferSize(
        static_cast<uint32_t>(std::min<uint64_t>(options.receive_buffer_size, INT32_MAX)));
    client_connection->SetKeepAlive(options.keep_alive, options.keep_alive_time_seconds,
                                    options.keep_alive_interval_seconds);
  }
  // Called after the socket options are set and the lock is gone, so a slow callback does not
  // block calls from other threads. The callbacks in options_ can be read unlocked, as only its
  // reconnect interval changes after construction.
  if (context->options_.on_open) context->options_.on_open(context->context_);
}

// Runs without mutex_, so incoming data does not wait for a Write() on another thread.
void TcpClient::OnData(ITcpConnection* connection, const void* data, uint64_t data_length) {
  TcpClient* context = FromConnection(connection);
  if (OXEL_CHECK_FAILED(!context || !data || !data_length)) return;
  if (context->options_.on_data) context->options_.on_data(context->context_, data, data_length);
}

void TcpClient::OnClose(ITcpConnection* connection) {
  TcpClient* context = FromConnection(connection);
  if (OXEL_CHECK_FAILED(!context)) return;
  {
    std::lock_guard lock(context->mutex_);
    context->connected_ = false;
    // The time is planned before the user hears of the end, so a callback that calls
    // SetReconnectInterval() has the last word.
    context->ScheduleAfterEnd();
  }
  if (context->options_.on_close) context->options_.on_close(context->context_);
}

// The same bookkeeping as OnClose(), for a failed attempt; without it the time would stay at
// Never() and the retries would end.
void TcpClient::OnConnectError(ITcpConnection* connection) {
  TcpClient* context = FromConnection(connection);
  if (OXEL_CHECK_FAILED(!context)) return;
  {
    std::lock_guard lock(context->mutex_);
    context->connected_ = false;
    context->ScheduleAfterEnd();
  }
  if (context->options_.on_connect_error) context->options_.on_connect_error(context->context_);
}

void TcpClient::OnWritable(ITcpConnection* connection) {
  TcpClient* context = FromConnection(connection);
  if (OXEL_CHECK_FAILED(!context)) return;
  if (context->options_.on_writable) context->options_.on_writable(context->context_);
}

}  // namespace oxel::tcp
