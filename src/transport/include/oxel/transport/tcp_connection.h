#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace oxel::tcp {

// Results of ITcpConnection::Write (and of the TCP client's Write).
inline constexpr int32_t kWriteQueued = 0;
inline constexpr int32_t kWriteFailed = 1;
inline constexpr int32_t kWriteNoRoom = 2;

// One attempt to reach one endpoint and, once open, the byte stream over it. A connection is used
// once: after it has ended its owner drops it and makes a new one.
//
// Callbacks, raised on the connection's strand (an I/O thread of the pool), never two at a time, and
// never with the connection's lock held, so they may call Write and Close: for a connection that
// opens, opened (before the first read), then any number of data and writable, then closed exactly
// once, after every outstanding operation has completed, whatever mix of read error, send error,
// time-out and local close ended it. For one that does not open: connect error, once.
// Thread safety: Write, Close, Connect and the queries may be called from any thread.
class ITcpConnection {
 public:
  virtual ~ITcpConnection() = default;
  virtual std::shared_ptr<ITcpConnection> GetShared() = 0;
  // The owner's context pointer given at creation.
  virtual void* GetContext() const = 0;
  // The user data area, or none; and its size.
  virtual void* GetUserData() const = 0;
  virtual uint64_t GetUserDataSize() const = 0;
  // "address:port" of the peer and of the local side (IPv6 without brackets); empty until the
  // connection is established.
  virtual std::string GetRemoteEndpoint() const = 0;
  virtual std::string GetLocalEndpoint() const = 0;
  // Queues all `data_length` bytes for sending or none: kWriteQueued, kWriteFailed (not open, bad
  // arguments, no block to be had), kWriteNoRoom (a fixed write buffer without room, or a growing one
  // at its limit: a peer that stopped reading; the connection is then closed with an error line).
  virtual int32_t Write(const void* data, uint64_t data_length) = 0;
  // True once nothing is running any more and every callback that will ever come has returned.
  virtual bool IsClosed() const = 0;
  // Starts the end of the connection; outstanding operations complete with an aborted error and the
  // closed callback follows when the connection had opened. A second call does nothing.
  virtual void Close() = 0;
};

// The operations the TCP client uses besides those of ITcpConnection.
class ITcpClientConnection : public ITcpConnection {
 public:
  // Socket options; they act only on an open socket and do nothing otherwise. A buffer size above the
  // kernel's cap is not applied: Linux would cut it to the cap and turn off its own tuning, which
  // grows the buffers further than the cap.
  virtual void SetSendBufferSize(uint32_t size) = 0;
  virtual void SetReceiveBufferSize(uint32_t size) = 0;
  virtual void SetKeepAlive(bool keep_alive, uint32_t keep_alive_time_seconds,
                            uint32_t keep_alive_interval_seconds) = 0;
  virtual void EnsureTcpNoDelay() = 0;
  // Resolves `host`, connects to each address in turn (30 s each), for TLS verifies the server and
  // runs the handshake (30 s), then opens. False for an empty host or port; true otherwise, also when
  // the connection is busy or has been closed, where the request does nothing.
  virtual bool Connect(const std::string& host, const std::string& port) = 0;
  // No callback starts after this returns, and one that is running has returned. For an owner that
  // goes away before the connection has finished.
  virtual void Detach() = 0;
};

using TcpDataCallback = void (*)(ITcpConnection* connection, const void* data, uint64_t data_length);
using TcpEventCallback = void (*)(ITcpConnection* connection);
using TcpUserDataHook = void (*)(void* context, void* user_data, uint64_t user_data_size);

struct TcpConnectionSettings {
  // Capacity of a fixed write buffer; 0 = a buffer that grows in blocks up to `write_queue_limit`.
  uint64_t write_buffer_size = 0;
  // The most a growing write buffer holds; a write beyond it closes the connection.
  uint64_t write_queue_limit = 0;
  // Size of the read buffer (raised to a multiple of 64; 0 means 1 MiB).
  uint64_t receive_size = 0;
  uint64_t user_data_size = 0;
  void* context = nullptr;
  TcpDataCallback on_data = nullptr;
  TcpEventCallback on_closed = nullptr;
  TcpEventCallback on_writable = nullptr;
  TcpEventCallback on_opened = nullptr;
  TcpEventCallback on_connect_error = nullptr;
  // A connection that receives nothing for this long is closed; 0 = no limit.
  uint32_t read_timeout_seconds = 0;
  // Called with (hook_context, area, size) once the area exists and once before its memory is freed,
  // which may come after the owner has let go of the connection.
  void* hook_context = nullptr;
  TcpUserDataHook on_user_data_created = nullptr;
  TcpUserDataHook on_user_data_destroyed = nullptr;
};

// A plain TCP client connection on its own strand of `io_context`; none when its memory cannot be had.
std::shared_ptr<ITcpClientConnection> CreateTcpConnection(boost::asio::io_context& io_context,
                                                          const TcpConnectionSettings& settings);
// The same over TLS with `ssl_context`, which must verify the peer.
std::shared_ptr<ITcpClientConnection> CreateTcpSslConnection(boost::asio::io_context& io_context,
                                                             std::shared_ptr<boost::asio::ssl::context> ssl_context,
                                                             const TcpConnectionSettings& settings);

}  // namespace oxel::tcp
