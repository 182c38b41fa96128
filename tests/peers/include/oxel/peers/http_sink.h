#pragma once

// A small HTTP/1.1 server on 127.0.0.1 that stands in for a webhook: it records every request it
// receives (method, path, headers, body) and answers each with 200 "ok". It can be told to stall:
// requests that arrive while it stalls are recorded but not answered until the stall is lifted, so
// tests can see what a client does when the far end never answers.
//
// Limits: a request head of at most kMaxHeadSize bytes, a body of at most kMaxBodySize bytes given by
// Content-Length (no chunked bodies); anything else is answered with an error status and the
// connection is closed. "Expect: 100-continue" is honoured.
//
// Thread safety: every public operation may be called from any thread. One thread of its own serves
// all connections; the destructor stops it and closes every connection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace oxel::peers {

struct HttpRequest {
  std::string method;
  std::string path;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpSink {
 public:
  static constexpr size_t kMaxHeadSize = 64 * 1024;
  static constexpr size_t kMaxBodySize = 4 * 1024 * 1024;
  static constexpr size_t kMaxConnections = 64;

  // Binds an ephemeral port on 127.0.0.1 and starts serving; IsListening tells whether that worked.
  HttpSink();
  ~HttpSink();
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  bool IsListening() const { return listen_fd_ >= 0; }
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string Url(std::string_view path = "/") const;

  // While stalled, complete requests are recorded but left unanswered; lifting the stall answers the
  // ones held on connections that are still open.
  void SetStalled(bool stalled);

  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `count` requests have been recorded or `timeout` has passed; true in the
  // first case.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Connections that the server has seen closed (by either side) since it started.
  size_t ClosedConnectionCount() const;
  bool WaitForClosedConnections(size_t count, std::chrono::milliseconds timeout) const;

  // Stops serving and closes every connection; idempotent. Recorded requests stay readable.
  void Stop();

 private:
  struct Connection;
  void Serve();
  // Reads what `connection` has sent; false when the connection is to be closed.
  bool OnReadable(Connection& connection);
  // Parses and handles every complete request in the connection's buffer; false to close.
  bool HandleBuffered(Connection& connection);
  bool Flush(Connection& connection);
  void AnswerHeld();
  void Wake();

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex join_mutex_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<HttpRequest> requests_;
  size_t closed_connections_ = 0;
  bool stalled_ = false;
  bool stopping_ = false;

  // Owned by the serving thread.
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace oxel::peers
