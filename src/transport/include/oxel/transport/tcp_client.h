#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxel/core/non_copyable.h"
#include "oxel/core/time.h"
#include "oxel/transport/tcp_connection.h"
#include "oxel/transport/tcp_thread_pool.h"

namespace oxel::tcp {

enum class Ssl : int32_t {
  kDisabled = 0,
  kEnabled = 1,
};

inline constexpr char kWriteQueueLimitVariable[] = "OXEL_TCP_WRITE_QUEUE_LIMIT";
inline constexpr char kWriteQueueLimitOption[] = "--tcp-write-queue-limit";

// The default of TcpClientOptions::write_queue_limit: the value ApplyWriteQueueLimitSetting made the
// process's, else OXEL_TCP_WRITE_QUEUE_LIMIT (bytes, decimal) when it is set to a number of at least
// 64 KiB, otherwise 256 MiB. The variable is read once per process.
uint64_t DefaultWriteQueueLimit();
// The limit that OXEL_TCP_WRITE_QUEUE_LIMIT=`text` gives: the number, or (warned) 256 MiB when the text
// is not a decimal number of at least 64 KiB; 256 MiB without a text.
uint64_t ParseWriteQueueLimit(const char* text);
// The write queue limit of the program's arguments (`args`: --tcp-write-queue-limit=N or
// --tcp-write-queue-limit N, the last one winning) or else of the environment (the variable above;
// `environment` null reads the process's), checked as ParseWriteQueueLimit checks; made the process's
// default and returned. The program calls it once, before it makes its first client.
uint64_t ApplyWriteQueueLimitSetting(const std::vector<std::string>& args,
                                     const std::function<const char*(const char*)>& environment = {});

// Why the TLS library cannot take the PEM file at `path` as trusted certificate authorities, in its
// own words ("No such file or directory", "no certificate or crl found"); empty when it can.
std::string CaFileError(const std::string& path);

// What a TcpClient is built from. The callbacks are plain functions that receive the context pointer
// given to the client, never the client; an unset callback is skipped.
struct TcpClientOptions {
  using UserDataCallback = void (*)(void* context, void* user_data, uint64_t user_data_size);
  using EventCallback = void (*)(void* context);
  using DataCallback = void (*)(void* context, const void* data, uint64_t data_length);

  // Once when a connection with a user data area has been made, and once before it is freed.
  UserDataCallback on_user_data_created = nullptr;
  UserDataCallback on_user_data_destroyed = nullptr;
  // The connection is open (TLS: after the handshake).
  EventCallback on_open = nullptr;
  // Bytes have been received; `data` is valid during the call only.
  DataCallback on_data = nullptr;
  // An open connection has ended.
  EventCallback on_close = nullptr;
  // A send completed and its bytes have left the write buffer.
  EventCallback on_writable = nullptr;
  // A connection attempt failed or was cut short.
  EventCallback on_connect_error = nullptr;

  // Host name or address text, and the port as decimal text (a service name is also resolved).
  std::string host;
  std::string port;
  // OpenSSL cipher list; empty leaves the library's list.
  std::string cipher_list;
  // A PEM file of certificate authorities trusted besides the system's roots; empty for none. A file
  // that does not load fails every TLS attempt (logged).
  std::string ca_file;
  // OpenSSL context options: the library's interoperability workarounds (SSL_OP_ALL), no SSLv3, no TLS 1.0.
  uint64_t ssl_options = 0x86000850;
  // Boost.Asio's TLS context method; 22 is the version-flexible TLS client method.
  int32_t ssl_method = 22;
  // Bytes of a per-connection user data area; 0 = none.
  uint64_t user_data_size = 0;
  // Capacity of a fixed write buffer; 0 = a buffer that grows in 64 MiB blocks up to write_queue_limit.
  uint64_t write_buffer_size = 67108864;
  // SO_RCVBUF and the size of the connection's read buffer; SO_SNDBUF. A size above the kernel's cap
  // is not applied and the kernel tunes the buffer itself.
  uint64_t receive_buffer_size = 4194304;
  uint64_t send_buffer_size = 4194304;
  // A connection that receives nothing for this long is closed; 0 = no limit.
  uint32_t read_timeout_seconds = 0;
  bool keep_alive = true;
  uint32_t keep_alive_time_seconds = 15;
  uint32_t keep_alive_interval_seconds = 3;
  // Delay from a close or a failed attempt to the next attempt; 0 = no automatic reconnection.
  uint32_t reconnect_interval_ms = 5000;
  Ssl ssl = Ssl::kDisabled;
  // The most a growing write buffer (write_buffer_size 0) may hold. A peer that stops reading makes
  // it fill up; the write that would pass the limit is refused and the connection closed with an
  // error line, so memory stays bounded. Below 64 MiB, the blocks are this size.
  uint64_t write_queue_limit = DefaultWriteQueueLimit();

  // Host and port set, ssl 0 or 1, buffer sizes and the write queue limit not 0; the first failed
  // check is logged.
  bool IsValid() const;
};

// A reconnecting client of one TCP endpoint, plain or TLS, reporting through the option's callbacks.
// It owns at most one connection at a time and makes a fresh one for every attempt; all its network
// work runs on one I/O context taken from the pool when it is built (the pool must outlive it).
// Reconnection is driven by the owner's OnTimer steps: an attempt starts on the first step at or after
// the reconnect interval has passed since a close or a failed attempt.
// Threads: callbacks run on an I/O thread of the pool, one at a time, without the client's lock held,
// so they may call Write or Disconnect; every other operation may be called from any thread. The
// destructor must not run inside a callback of this client.
class ITcpClient {
 public:
  // Closes the connection and waits for it to finish (at most 5 s); no callback runs after it returns.
  virtual ~ITcpClient() = default;
  // Starts connecting the current connection; false while connected or without a connection.
  virtual bool Connect() = 0;
  // Closes the current connection; the timer steps connect again after the reconnect interval.
  virtual void Reconnect() = 0;
  // "address:port" of the peer and of the local side of the current connection; empty without one.
  virtual std::string GetRemoteEndpoint() = 0;
  virtual std::string GetLocalEndpoint() = 0;
  virtual void* GetUserData() = 0;
  virtual uint64_t GetUserDataSize() = 0;
  // kWriteQueued, kWriteFailed (no open connection, bad arguments) or kWriteNoRoom. Nothing is kept
  // for a later connection: bytes still queued when a connection ends are discarded with it.
  virtual int32_t Write(const void* data, uint64_t data_length) = 0;
  // Schedules no reconnection and closes the current connection. The close itself schedules the next
  // attempt after the reconnect interval, as any close does.
  virtual void Disconnect() = 0;
  // One step of the reconnection cycle at `now`.
  virtual void OnTimer(core::TimePoint now) = 0;
  virtual bool IsConnected() = 0;
  // Replaces the reconnect interval; while not connected, the next attempt comes that long from now
  // (never for 0).
  virtual void SetReconnectInterval(uint32_t reconnect_interval_ms) = 0;
};

class TcpClient final : public ITcpClient, core::NonCopyable {
 public:
  static constexpr int64_t kShutdownWaitMs = 5000;

  // Takes one I/O context from `thread_pool` and makes the first connection without connecting it.
  // Invalid options or a pool without threads are logged; the client then has no connection and its
  // operations fail.
  TcpClient(const TcpClientOptions& options, void* context, const std::shared_ptr<ITcpThreadPool>& thread_pool);
  ~TcpClient() override;

  bool Connect() override;
  void Reconnect() override;
  std::string GetRemoteEndpoint() override;
  std::string GetLocalEndpoint() override;
  void* GetUserData() override;
  uint64_t GetUserDataSize() override;
  int32_t Write(const void* data, uint64_t data_length) override;
  void Disconnect() override;
  void OnTimer(core::TimePoint now) override;
  bool IsConnected() override;
  void SetReconnectInterval(uint32_t reconnect_interval_ms) override;

 private:
  std::shared_ptr<ITcpClientConnection> MakeConnection();
  void ScheduleAfterEnd();
  static TcpClient* FromConnection(ITcpConnection* connection);
  static void OnOpen(ITcpConnection* connection);
  static void OnData(ITcpConnection* connection, const void* data, uint64_t data_length);
  static void OnClose(ITcpConnection* connection);
  static void OnConnectError(ITcpConnection* connection);
  static void OnWritable(ITcpConnection* connection);

  TcpClientOptions options_;
  void* const context_;
  boost::asio::io_context* io_context_ = nullptr;
  std::recursive_mutex mutex_;
  std::shared_ptr<ITcpClientConnection> connection_;
  // The TLS context of every connection the client makes, built with the first of them: loading the
  // system's trusted roots takes tens of milliseconds of CPU, which a client that reconnects every
  // second while its server is away would otherwise spend on every attempt. Guarded by mutex_.
  std::shared_ptr<boost::asio::ssl::context> ssl_context_;
  int64_t next_connection_time_ = 0;
  bool connected_ = false;
};

}  // namespace oxel::tcp
