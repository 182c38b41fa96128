#include "oxel/transport/tcp_connection.h"

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "oxel/core/logger.h"
#include "oxel/transport/circular_write_buffer.h"
#include "oxel/transport/tcp_helpers.h"
#include "tcp_handler_memory.h"

namespace oxel::tcp {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
// The socket, resolver and timer name their executor's type: with the default type-erased executor,
// every operation they start and complete would allocate a copy of the strand.
using StrandSocket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
using StrandResolver = asio::ip::basic_resolver<asio::ip::tcp, Strand>;
using StrandTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kHandshakeTimeout{30};
constexpr std::chrono::seconds kShutdownTimeout{5};
constexpr uint64_t kDefaultReceiveSize = 1024 * 1024;
constexpr size_t kBlockAlignment = 64;

uint64_t RoundUp64(uint64_t size) { return (size + 63) / 64 * 64; }

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

bool IsIpLiteral(const std::string& host) {
  error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

std::string OpenSslErrorText() {
  const unsigned long error = ERR_get_error();
  if (error == 0) return "no error queued";
  char text[256] = {};
  ERR_error_string_n(error, text, sizeof(text));
  return text;
}

// One connection over a plain socket (kTls false) or a TLS stream (kTls true). Every handler runs on
// the connection's strand; `mutex_` guards the flags, the write buffer and the socket close against
// the callers of Write, Close and Connect on other threads. Callbacks are raised under
// `callback_mutex_` only, so that Detach can wait for one that is running.
template <bool kTls>
class BasicTcpConnection final : public ITcpClientConnection,
                                 public std::enable_shared_from_this<BasicTcpConnection<kTls>> {
 public:
  using Stream = std::conditional_t<kTls, asio::ssl::stream<StrandSocket>, StrandSocket>;

  BasicTcpConnection(asio::io_context& io_context, std::shared_ptr<asio::ssl::context> ssl_context,
                     const TcpConnectionSettings& settings, std::byte* read_buffer, uint64_t read_buffer_size,
                     std::byte* fixed_write_block, void* user_data)
      : strand_(asio::make_strand(io_context)),
        resolver_(strand_),
        ssl_context_(std::move(ssl_context)),
        stream_(MakeStream(strand_, ssl_context_.get())),
        deadline_(strand_),
        read_deadline_(strand_),
        settings_(settings),
        user_data_(user_data),
        read_buffer_(read_buffer),
        read_buffer_size_(read_buffer_size),
        write_buffer_(MakeWriteBuffer(settings, fixed_write_block)) {}

  ~BasicTcpConnection() override = default;

  std::shared_ptr<ITcpConnection> GetShared() override { return this->shared_from_this(); }
  void* GetContext() const override { return settings_.context; }
  void* GetUserData() const override { return user_data_; }
  uint64_t GetUserDataSize() const override { return user_data_ ? settings_.user_data_size : 0; }

  // The kernel may have established the connection before its completion reaches the strand: then
  // the socket already knows both ends.
  std::string GetRemoteEndpoint() const override {
    std::lock_guard lock(mutex_);
    if (remote_endpoint_.empty() && is_connecting_) const_cast<BasicTcpConnection*>(this)->FillEndpoints();
    return remote_endpoint_;
  }
  std::string GetLocalEndpoint() const override {
    std::lock_guard lock(mutex_);
    if (local_endpoint_.empty() && is_connecting_) const_cast<BasicTcpConnection*>(this)->FillEndpoints();
    return local_endpoint_;
  }

  int32_t Write(const void* data, uint64_t data_length) override {
    if (OXEL_CHECK_FAILED(!data || !data_length)) return kWriteFailed;
    bool limit_reached = false;
    {
      std::lock_guard lock(mutex_);
      if (!is_open_) return kWriteFailed;
      if (!is_writing_ && !is_closed_ && write_buffer_->Empty() && data_length <= write_buffer_->GetBlockSize() &&
          data_length <= write_buffer_->GetMaxSize() - write_buffer_->Size()) {
        const uint64_t sent = SendDirectly(data, data_length);
        if (sent == data_length) return kWriteQueued;
        // The rest fits the empty buffer: the checks above hold for it.
        data = static_cast<const std::byte*>(data) + sent;
        data_length -= sent;
      }
      switch (write_buffer_->Append(data, data_length)) {
        case memory::CircularBuffer::AppendResult::kAppended:
          break;
        case memory::CircularBuffer::AppendResult::kNoRoom:
          if (settings_.write_buffer_size != 0) return kWriteNoRoom;
          limit_reached = true;
          break;
        case memory::CircularBuffer::AppendResult::kFailed:
          OXEL_LOG_ERROR("circular buffer overflow");
          return kWriteFailed;
      }
      if (!limit_reached) {
        if (!is_writing_ && !is_closed_) {
          is_writing_ = true;
          AsyncWrite();
        }
        return kWriteQueued;
      }
      log::Log(log::Severity::kError,
               "write queue of %s => %s is full (%llu bytes unsent, limit %llu bytes): the peer is not reading - "
               "closing the connection",
               local_endpoint_.c_str(), remote_endpoint_.c_str(),
               static_cast<unsigned long long>(write_buffer_->Size()),
               static_cast<unsigned long long>(write_buffer_->GetMaxSize()));
    }
    Close();
    return kWriteNoRoom;
  }

  bool IsClosed() const override {
    std::lock_guard lock(mutex_);
    return !IsBusy() && is_finished_;
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    if (is_closed_ || is_closing_) return;
    is_closing_ = true;
    asio::post(strand_, [self = this->shared_from_this()] { self->OnCloseStep(); });
  }

  void SetSendBufferSize(uint32_t size) override {
    const uint64_t cap = Helpers::MaxSendBufferSize();
    if (cap != 0 && size > cap) return;
    std::lock_guard lock(mutex_);
    if (Socket().is_open()) Helpers::SetOption(Socket().native_handle(), SO_SNDBUF, static_cast<int32_t>(size));
  }
  void SetReceiveBufferSize(uint32_t size) override {
    const uint64_t cap = Helpers::MaxReceiveBufferSize();
    if (cap != 0 && size > cap) return;
    std::lock_guard lock(mutex_);
    if (Socket().is_open()) Helpers::SetOption(Socket().native_handle(), SO_RCVBUF, static_cast<int32_t>(size));
  }
  void SetKeepAlive(bool keep_alive, uint32_t keep_alive_time_seconds, uint32_t keep_alive_interval_seconds) override {
    std::lock_guard lock(mutex_);
    if (!Socket().is_open()) return;
    Helpers::SetKeepAlive(Socket().native_handle(), keep_alive, keep_alive_time_seconds, keep_alive_interval_seconds);
  }
  void EnsureTcpNoDelay() override {
    std::lock_guard lock(mutex_);
    if (Socket().is_open()) Helpers::EnsureTcpNoDelay(Socket().native_handle());
  }

  bool Connect(const std::string& host, const std::string& port) override {
    if (OXEL_CHECK_FAILED(host.empty() || port.empty())) return false;
    std::lock_guard lock(mutex_);
    if (IsBusy() || is_closed_) return true;
    write_buffer_->Reset();
    is_finished_ = false;
    is_resolving_ = true;
    host_ = host;
    asio::post(strand_, [self = this->shared_from_this(), port] { self->Resolve(port); });
    return true;
  }

  void Detach() override {
    std::lock_guard lock(callback_mutex_);
    detached_ = true;
  }

 private:
  static Stream MakeStream(Strand& strand, asio::ssl::context* ssl_context) {
    if constexpr (kTls) {
      return Stream(strand, *ssl_context);
    } else {
      return Stream(strand);
    }
  }

  static std::unique_ptr<memory::CircularBuffer> MakeWriteBuffer(const TcpConnectionSettings& settings,
                                                                 std::byte* fixed_write_block) {
    if (fixed_write_block)
      return std::make_unique<memory::CircularBuffer>(fixed_write_block, RoundUp64(settings.write_buffer_size));
    const uint64_t block_size = std::min(memory::CircularBuffer::kDefaultBlockSize, settings.write_queue_limit);
    return std::make_unique<memory::CircularBuffer>(block_size, settings.write_queue_limit);
  }

  StrandSocket::lowest_layer_type& Socket() {
    if constexpr (kTls) {
      return stream_.lowest_layer();
    } else {
      return stream_;
    }
  }

  bool IsBusy() const {
    return is_writing_ || is_reading_ || is_resolving_ || is_connecting_ || is_handshake_in_progress_ || is_closing_;
  }

  // ---- callbacks: raised without mutex_, one at a time on the strand ----

  void RaiseOpened() { Raise(settings_.on_opened); }
  void RaiseClosed() { Raise(settings_.on_closed); }
  void RaiseWritable() { Raise(settings_.on_writable); }
  void RaiseConnectError() { Raise(settings_.on_connect_error); }
  void RaiseData(uint64_t length) {
    std::lock_guard lock(callback_mutex_);
    if (!detached_ && settings_.on_data) settings_.on_data(this, read_buffer_, length);
  }
  void Raise(TcpEventCallback callback) {
    std::lock_guard lock(callback_mutex_);
    if (!detached_ && callback) callback(this);
  }

  // ---- deadlines ----

  // A deadline that fires closes the socket, which makes the pending operation fail. Each arming
  // gets a new generation, so a wait that completed just before it was re-armed or cancelled does nothing.
  void ArmDeadline(std::chrono::seconds timeout) {
    const uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(timeout);
    deadline_.async_wait(
        HandlerWith(timer_memory_, [self = this->shared_from_this(), generation](const error_code& error) {
          if (error) return;
          std::lock_guard lock(self->mutex_);
          if (generation != self->deadline_generation_) return;
          self->CloseSocket();
        }));
  }
  void CancelDeadline() {
    ++deadline_generation_;
    deadline_.cancel();
  }

  // The read time-out, under mutex_ on the strand. One timer stays armed across reads instead of one
  // armed and cancelled per read, which would cost the I/O thread a timer-queue update and a system
  // call on every message. Each read notes when it started; when the timer fires, a read that has
  // run for the whole time-out closes the socket, as a timer armed for it alone would have, and
  // otherwise the timer waits for what is left of the running read's time.
  void StartReadDeadline() {
    if (!settings_.read_timeout_seconds) return;
    read_started_ = std::chrono::steady_clock::now();
    read_pending_ = true;
    if (!read_deadline_armed_) ArmReadDeadline(read_started_ + std::chrono::seconds(settings_.read_timeout_seconds));
  }
  void EndReadDeadline() { read_pending_ = false; }
  void ArmReadDeadline(std::chrono::steady_clock::time_point at) {
    read_deadline_armed_ = true;
    read_deadline_.expires_at(at);
    read_deadline_.async_wait(HandlerWith(
        timer_memory_, [self = this->shared_from_this(), generation = read_deadline_generation_](const error_code&) {
          std::lock_guard lock(self->mutex_);
          if (generation != self->read_deadline_generation_) return;
          self->read_deadline_armed_ = false;
          if (!self->read_pending_ || self->is_closed_) return;
          const auto due = self->read_started_ + std::chrono::seconds(self->settings_.read_timeout_seconds);
          if (std::chrono::steady_clock::now() >= due) {
            self->CloseSocket();
          } else {
            self->ArmReadDeadline(due);
          }
        }));
  }
  // The timer's wait that is still out then finds itself outdated.
  void CancelReadDeadline() {
    read_pending_ = false;
    if (!read_deadline_armed_) return;
    read_deadline_armed_ = false;
    ++read_deadline_generation_;
    read_deadline_.cancel();
  }

  void CloseSocket() {
    error_code ignored;
    Socket().close(ignored);
  }

  // ---- the end of a connection ----

  // The finish rule, under mutex_: once nothing is running, the queued bytes are dropped and the
  // socket closed. True when the caller must raise closed (after leaving the mutex) and then
  // RaiseClosedAndFinish: exactly once, and only for a connection that opened.
  bool Finish() {
    if (IsBusy()) return false;
    write_buffer_->Reset();
    CancelDeadline();
    CancelReadDeadline();
    CloseSocket();
    const bool was_open = is_open_;
    is_open_ = false;
    return was_open;
  }

  void RaiseClosedAndFinish() {
    RaiseClosed();
    std::lock_guard lock(mutex_);
    is_finished_ = true;
  }

  // An attempt that ends before the connection opened: connect error, once.
  void FailAttempt() {
    {
      std::lock_guard lock(mutex_);
      is_closed_ = true;
      CancelDeadline();
      CloseSocket();
    }
    RaiseConnectError();
    std::lock_guard lock(mutex_);
    is_finished_ = true;
  }

  void OnCloseStep() {
    bool raise_closed = false;
    {
      std::lock_guard lock(mutex_);
      CancelDeadline();
      resolver_.cancel();
      CloseSocket();
      is_closing_ = false;
      is_closed_ = true;
      raise_closed = Finish();
    }
    if (raise_closed) RaiseClosedAndFinish();
  }

  // ---- connecting ----

  void Resolve(const std::string& port) {
    {
      std::lock_guard lock(mutex_);
      if (!is_closed_) {
        resolver_.async_resolve(host_, port,
                                HandlerWith(read_memory_, [self = this->shared_from_this()](
                                                              const error_code& error,
                                                              StrandResolver::results_type results) {
                                  self->OnResolve(error, std::move(results));
                                }));
        return;
      }
      is_resolving_ = false;
    }
    FailAttempt();
  }

  void OnResolve(const error_code& error, StrandResolver::results_type results) {
    {
      std::lock_guard lock(mutex_);
      is_resolving_ = false;
      if (!error && !is_closed_ && !OXEL_CHECK_FAILED(is_connecting_) && !results.empty()) {
        is_connecting_ = true;
        addresses_ = std::move(results);
        next_address_ = addresses_.begin();
        AsyncConnect();
        return;
      }
    }
    FailAttempt();
  }

  // Under mutex_: connects to the next resolved address within its own deadline.
  void AsyncConnect() {
    ArmDeadline(kConnectTimeout);
    const asio::ip::tcp::endpoint endpoint = *next_address_;
    ++next_address_;
    Socket().async_connect(endpoint, HandlerWith(read_memory_, [self = this->shared_from_this()](
                                                                   const error_code& error) { self->OnConnect(error); }));
  }

  void OnConnect(const error_code& error) {
    std::unique_lock lock(mutex_);
    if (error) {
      if (!is_closed_ && next_address_ != addresses_.end()) {
        CloseSocket();
        AsyncConnect();
        return;
      }
      is_connecting_ = false;
      lock.unlock();
      FailAttempt();
      return;
    }
    CancelDeadline();
    if (is_closed_) {
      is_connecting_ = false;
      lock.unlock();
      FailAttempt();
      return;
    }
    FillEndpoints();
    if constexpr (kTls) {
      if (!PrepareVerification()) {
        is_connecting_ = false;
        lock.unlock();
        FailAttempt();
        return;
      }
      is_connecting_ = false;
      if (OXEL_CHECK_FAILED(is_handshake_in_progress_)) {
        lock.unlock();
        FailAttempt();
        return;
      }
      is_handshake_in_progress_ = true;
      ArmDeadline(kHandshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::client,
                              HandlerWith(read_memory_, [self = this->shared_from_this()](const error_code& error) {
                                self->OnHandshake(error);
                              }));
    } else {
      is_connecting_ = false;
      lock.unlock();
      Open();
    }
  }

  // Under mutex_: both ends once the socket is connected; neither before.
  void FillEndpoints() {
    error_code error;
    const auto remote = Socket().remote_endpoint(error);
    if (error) return;
    const auto local = Socket().local_endpoint(error);
    if (error) return;
    remote_endpoint_ = EndpointText(remote);
    local_endpoint_ = EndpointText(local);
  }

  // Under mutex_, TLS only: the server name to send and the name the certificate must carry.
  bool PrepareVerification() {
    if constexpr (kTls) {
      SSL* ssl = stream_.native_handle();
      // A literal address is checked against the certificate's IP entries and, being no host name,
      // is not sent as server name indication.
      if (IsIpLiteral(host_)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) != 1) {
          OXEL_LOG_ERROR("X509_VERIFY_PARAM_set1_ip_asc() failed for %s [%s]", host_.c_str(),
                         OpenSslErrorText().c_str());
          return false;
        }
        return true;
      }
      if (SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
        OXEL_LOG_ERROR("SSL_set_tlsext_host_name() failed for %s [%s]", host_.c_str(), OpenSslErrorText().c_str());
        return false;
      }
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl, host_.c_str()) != 1) {
        OXEL_LOG_ERROR("SSL_set1_host() failed for %s [%s]", host_.c_str(), OpenSslErrorText().c_str());
        return false;
      }
    }
    return true;
  }

  void OnHandshake(const error_code& error) {
    if constexpr (kTls) {
      {
        std::lock_guard lock(mutex_);
        is_handshake_in_progress_ = false;
        CancelDeadline();
        if (error) {
          const long verify_result = SSL_get_verify_result(stream_.native_handle());
          OXEL_LOG_ERROR("TLS handshake with %s (%s) failed: %s [certificate check: %s]", host_.c_str(),
                         remote_endpoint_.c_str(), error.message().c_str(),
                         X509_verify_cert_error_string(verify_result));
        }
      }
      if (error) {
        FailAttempt();
        return;
      }
      Open();
    }
  }

  // The connection is established: opened, then the read loop. A close that came while connecting
  // turns it into a failed attempt, since closed is owed only by a connection that opened.
  void Open() {
    bool opened = false;
    {
      std::lock_guard lock(mutex_);
      if (!is_closed_ && !OXEL_CHECK_FAILED(is_reading_)) {
        is_open_ = true;
        is_reading_ = true;
        opened = true;
      }
    }
    if (!opened) {
      FailAttempt();
      return;
    }
    RaiseOpened();
    bool raise_closed = false;
    {
      std::lock_guard lock(mutex_);
      if (!DoRead()) raise_closed = Finish();
    }
    if (raise_closed) RaiseClosedAndFinish();
  }

  // ---- reading ----

  // Under mutex_: starts the next read; false (reading cleared) when the connection is closed.
  bool DoRead() {
    if (is_closed_) {
      is_reading_ = false;
      return false;
    }
    StartReadDeadline();
    stream_.async_read_some(asio::buffer(read_buffer_, read_buffer_size_),
                            HandlerWith(read_memory_, [self = this->shared_from_this()](const error_code& error,
                                                                                         size_t bytes) {
                              self->OnRead(error, bytes);
                            }));
    return true;
  }

  void OnRead(const error_code& error, size_t bytes) {
    bool raise_closed = false;
    if (!error && bytes > 0) {
      RaiseData(bytes);
      {
        std::lock_guard lock(mutex_);
        EndReadDeadline();
        if (!DoRead()) raise_closed = Finish();
      }
      if (raise_closed) RaiseClosedAndFinish();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (error && !IsOrdinaryEnd(error)) {
        log::LogVerbose(log::Severity::kInfo, "Read error for %s => %s: %s, error %d", local_endpoint_.c_str(),
                        remote_endpoint_.c_str(), error.message().c_str(), ToErrorValue(error));
      }
      CancelReadDeadline();
      is_reading_ = false;
      is_closed_ = true;
      // The TLS closing exchange shares the stream's output with a send, so it runs only when none does.
      if (error == asio::error::eof && !is_writing_) ShutdownSocket();
      // Nothing more will be read: a send still running must not keep the connection waiting.
      if (!is_closing_) CancelOperations();
      raise_closed = Finish();
    }
    if (raise_closed) RaiseClosedAndFinish();
  }

  // Under mutex_: the TLS closing exchange after the peer ended the stream, within 5 seconds.
  void ShutdownSocket() {
    if constexpr (kTls) {
      if (is_closing_) return;
      is_closing_ = true;
      ArmDeadline(kShutdownTimeout);
      stream_.async_shutdown(HandlerWith(read_memory_, [self = this->shared_from_this()](const error_code&) {
        bool raise_closed = false;
        {
          std::lock_guard lock(self->mutex_);
          self->CancelDeadline();
          self->CloseSocket();
          self->is_closing_ = false;
          raise_closed = self->Finish();
        }
        if (raise_closed) self->RaiseClosedAndFinish();
      }));
    }
  }

  // Under mutex_: outstanding operations complete at once with an aborted error.
  void CancelOperations() {
    if (!IsBusy()) return;
    error_code ignored;
    Socket().cancel(ignored);
  }

  // ---- sending ----

  // Under mutex_, with no send running and nothing queued: a plain socket takes what it can at once,
  // straight from the caller's bytes and on the caller's thread, without waking the I/O thread or
  // copying into the write buffer. Returns the bytes sent; the caller queues the rest, which goes the
  // ordinary way through the strand (as does any error, which that way is reported and ends the
  // connection as for any send).
  uint64_t SendDirectly(const void* data, uint64_t data_length) {
    if constexpr (kTls) {
      return 0;
    } else {
      const ssize_t sent =
          ::send(Socket().native_handle(), data, static_cast<size_t>(data_length), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) return 0;
      if (static_cast<uint64_t>(sent) == data_length && settings_.on_writable) {
        // Writable is a callback like any other: raised on the strand, and never after closed.
        asio::post(strand_, [self = this->shared_from_this()] {
          bool open = false;
          {
            std::lock_guard lock(self->mutex_);
            open = self->is_open_;
          }
          if (open) self->RaiseWritable();
        });
      }
      return static_cast<uint64_t>(sent);
    }
  }

  // Under mutex_, with is_writing_ set: sends the first contiguous piece of the write buffer.
  void AsyncWrite() {
    asio::post(strand_, [self = this->shared_from_this()] { self->SendFrontPiece(); });
  }

  void SendFrontPiece() {
    memory::CircularBuffer::Piece piece;
    bool raise_closed = false;
    {
      std::lock_guard lock(mutex_);
      piece = write_buffer_->FrontPiece();
      if (is_closed_ || OXEL_CHECK_FAILED(!piece.data || !piece.size)) {
        is_writing_ = false;
        raise_closed = Finish();
        piece = {};
      }
    }
    if (piece.data) StartSend(piece);
    if (raise_closed) RaiseClosedAndFinish();
  }

  void OnWrite(const error_code& error, size_t bytes) {
    memory::CircularBuffer::Piece next;
    bool raise_closed = false;
    {
      std::lock_guard lock(mutex_);
      if (error) {
        if (!IsOrdinaryEnd(error)) {
          log::LogVerbose(log::Severity::kInfo, "Write error for %s => %s: %s, error %d", local_endpoint_.c_str(),
                          remote_endpoint_.c_str(), error.message().c_str(), ToErrorValue(error));
        }
        is_writing_ = false;
        is_closed_ = true;
        // The read still pending would keep the connection from finishing until the peer sends.
        CancelOperations();
        raise_closed = Finish();
      } else {
        write_buffer_->Consume(bytes);
        is_writing_ = false;
        if (!write_buffer_->Empty() && !is_closed_) {
          is_writing_ = true;
          next = write_buffer_->FrontPiece();
        } else {
          raise_closed = Finish();
        }
      }
    }
    // The next piece goes out from here, without another trip through the queue.
    if (next.data) StartSend(next);
    if (!error) RaiseWritable();
    if (raise_closed) RaiseClosedAndFinish();
  }

  // On the strand, with is_writing_ set, outside mutex_ so that writers on other threads are not held
  // up by the send system call: the piece stays valid, since only OnWrite consumes the buffer and it
  // is emptied only when no send runs; sends and socket closes all run on the strand.
  void StartSend(const memory::CircularBuffer::Piece& piece) {
    asio::async_write(stream_, asio::buffer(piece.data, piece.size),
                      HandlerWith(write_memory_, [self = this->shared_from_this()](const error_code& error,
                                                                                    size_t bytes) {
                        self->OnWrite(error, bytes);
                      }));
  }

  mutable std::recursive_mutex mutex_;
  std::recursive_mutex callback_mutex_;
  bool detached_ = false;

  HandlerMemory read_memory_;
  HandlerMemory write_memory_;
  HandlerMemory timer_memory_;

  Strand strand_;
  StrandResolver resolver_;
  StrandResolver::results_type addresses_;
  StrandResolver::results_type::const_iterator next_address_;
  std::shared_ptr<asio::ssl::context> ssl_context_;
  Stream stream_;
  StrandTimer deadline_;
  uint64_t deadline_generation_ = 0;
  StrandTimer read_deadline_;
  uint64_t read_deadline_generation_ = 0;
  std::chrono::steady_clock::time_point read_started_;
  bool read_pending_ = false;
  bool read_deadline_armed_ = false;

  const TcpConnectionSettings settings_;
  void* const user_data_;
  std::byte* const read_buffer_;
  const uint64_t read_buffer_size_;
  std::unique_ptr<memory::CircularBuffer> write_buffer_;

  std::string host_;
  std::string remote_endpoint_;
  std::string local_endpoint_;

  bool is_writing_ = false;
  bool is_reading_ = false;
  bool is_resolving_ = false;
  bool is_connecting_ = false;
  bool is_handshake_in_progress_ = false;
  bool is_closing_ = false;
  bool is_closed_ = false;
  bool is_open_ = false;
  bool is_finished_ = true;
};

// The object, its read buffer, its fixed write block and its user data area live in one block of
// memory, in this order; the block goes back to the heap when the last reference is released.
template <bool kTls>
std::shared_ptr<ITcpClientConnection> Create(asio::io_context& io_context,
                                             std::shared_ptr<asio::ssl::context> ssl_context,
                                             const TcpConnectionSettings& settings) {
  using Connection = BasicTcpConnection<kTls>;
  const uint64_t object_size = RoundUp64(sizeof(Connection));
  const uint64_t read_size = settings.receive_size ? RoundUp64(settings.receive_size) : kDefaultReceiveSize;
  const uint64_t write_size = RoundUp64(settings.write_buffer_size);
  const uint64_t user_data_size = RoundUp64(settings.user_data_size);
  const uint64_t total = object_size + read_size + write_size + user_data_size;

  auto* p = static_cast<std::byte*>(::operator new(total, std::align_val_t{kBlockAlignment}, std::nothrow));
  if (OXEL_CHECK_FAILED(!p)) return nullptr;
  std::byte* read_buffer = p + object_size;
  std::byte* write_block = write_size ? read_buffer + read_size : nullptr;
  void* user_data = settings.user_data_size ? read_buffer + read_size + write_size : nullptr;
  if (user_data && settings.on_user_data_created)
    settings.on_user_data_created(settings.hook_context, user_data, settings.user_data_size);

  Connection* connection = nullptr;
  try {
    connection = new (p) Connection(io_context, std::move(ssl_context), settings, read_buffer, read_size, write_block,
                                    user_data);
  } catch (const std::exception& e) {
    OXEL_LOG_ERROR("cannot make a connection [%s]", e.what());
    if (user_data && settings.on_user_data_destroyed)
      settings.on_user_data_destroyed(settings.hook_context, user_data, settings.user_data_size);
    ::operator delete(p, std::align_val_t{kBlockAlignment});
    return nullptr;
  }
  const TcpUserDataHook destroyed = settings.on_user_data_destroyed;
  void* const context = settings.hook_context;
  const uint64_t area_size = settings.user_data_size;
  return std::shared_ptr<Connection>(connection, [destroyed, context, user_data, area_size](Connection* object) {
    if (user_data && destroyed) destroyed(context, user_data, area_size);
    object->~Connection();
    ::operator delete(static_cast<void*>(object), std::align_val_t{kBlockAlignment});
  });
}

}  // namespace

std::shared_ptr<ITcpClientConnection> CreateTcpConnection(asio::io_context& io_context,
                                                          const TcpConnectionSettings& settings) {
  return Create<false>(io_context, nullptr, settings);
}

std::shared_ptr<ITcpClientConnection> CreateTcpSslConnection(asio::io_context& io_context,
                                                             std::shared_ptr<asio::ssl::context> ssl_context,
                                                             const TcpConnectionSettings& settings) {
  if (OXEL_CHECK_FAILED(!ssl_context)) return nullptr;
  return Create<true>(io_context, std::move(ssl_context), settings);
}

}  // namespace oxel::tcp
