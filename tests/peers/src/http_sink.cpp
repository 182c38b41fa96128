/*
 * Runs a small HTTP/1.1 server on a loopback port from one background thread, records each
 * complete request and answers it with a fixed 200. The thread sits in poll over a wake
 * descriptor, the listener and its connections; input goes through OnReadable to HandleBuffered,
 * and output leaves through Flush. Connections are touched by that thread alone and need no lock,
 * while the recorded requests, the closed count and the stalled and stopping flags are shared with
 * callers under mutex_. A caller sets its flag first and wakes the thread afterwards, so the
 * thread sees the new value.
 */
#include "oxel/peers/http_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "oxel/core/thread.h"

namespace oxel::peers {
namespace {

constexpr std::string_view kOkResponse = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

// The reply announces "Connection: close", so a caller that queues it also sets close_after_flush.
std::string ErrorResponse(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A Content-Length value: decimal digits only, no larger than `limit`.
bool ParseLength(std::string_view text, size_t limit, size_t& length) {
  // Without this check an empty value would pass the loop and count as length 0.
  if (text.empty()) return false;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<size_t>(c - '0');
    // Checking after each digit stops a long number before it can grow much past the limit. With a
    // limit of 100, "1234" goes 1, 12, 123 and fails at the third digit.
    if (length > limit) return false;
  }
  return true;
}

}  // namespace

// The first match in arrival order wins when a name is repeated. An absent header gives nullopt,
// which differs from a header with an empty value.
std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (EqualsIgnoringCase(header_name, name)) return value;
  }
  return std::nullopt;
}

// State of one client. It owns the descriptor, so erasing the entry from connections_ is what
// closes the socket.
struct HttpSink::Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::string in;
  std::string out;
  bool held = false;           // a request is recorded and waits for its answer
  bool continue_sent = false;  // "100 Continue" already sent for the request being read
  // Once set, no further request is parsed, and Flush reports the connection as finished when the
  // output is gone and no answer is held.
  bool close_after_flush = false;
  // Only a mark: Serve removes the entry after its loop, so that indices stay valid during the
  // round.
  bool closed = false;
};

HttpSink::HttpSink() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  socklen_t address_length = sizeof(address);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  // Started last, because the thread uses both descriptors without a lock.
  thread_ = std::thread([this] { Serve(); });
}

HttpSink::~HttpSink() {
  Stop();
  // The descriptors may be closed only after Stop has joined the thread that polls them.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HttpSink::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Turning stalling on affects requests parsed from then on. Turning it off also releases the held
// ones, which the server thread answers after the wake.
void HttpSink::SetStalled(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
  }
  Wake();
}

std::vector<HttpRequest> HttpSink::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t HttpSink::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool HttpSink::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is shared with connection closures, so the predicate checks the count on each
  // wake. The result is the predicate's value, also at the timeout.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t HttpSink::ClosedConnectionCount() const {
  std::lock_guard lock(mutex_);
  return closed_connections_;
}

bool HttpSink::WaitForClosedConnections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_connections_ >= count; });
}

// May be called again, since a joined thread is no longer joinable. The join has its own mutex
// because the server thread needs mutex_ to see stopping_ and to finish; holding mutex_ across the
// join would deadlock.
void HttpSink::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  Wake();
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void HttpSink::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // An eventfd adds up what is written, so several wakes before the next read merge into one.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof(one));
}

void HttpSink::Serve() {
  const threading::ThreadCryptoStateRelease crypto_state_release;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    // At the limit the listener's slot holds -1, which poll skips. The slot stays in place so that
    // connection i is still found at fds[i + 2]; new clients wait in the backlog.
    const bool accepting = connections_.size() < kMaxConnections;
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& connection : connections_) {
      // POLLOUT is asked for only with output pending; an idle socket is nearly always writable
      // and would make poll return at once, again and again.
      const short events = static_cast<short>(POLLIN | (connection->out.empty() ? 0 : POLLOUT));
      fds.push_back({connection->fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }

    if (fds[0].revents & POLLIN) {
      // Reading resets the counter; otherwise the descriptor would stay readable and the loop
      // would spin.
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof(count));
      bool stalled = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        stalled = stalled_;
      }
      if (!stalled) AnswerHeld();
    }

    // Connections accepted now are polled from the next round on.
    const size_t polled = connections_.size();
    if (fds[1].revents & POLLIN) {
      // One client is taken per round. Others waiting keep the listener readable, so the next poll
      // returns for them.
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) connections_.push_back(std::make_unique<Connection>(fd));
    }
    for (size_t i = 0; i < polled; ++i) {
      Connection& connection = *connections_[i];
      const short revents = fds[i + 2].revents;
      if (connection.closed) continue;
      // Hang-ups and errors also go through recv, whose result tells whether the connection is
      // over.
      if ((revents & (POLLIN | POLLHUP | POLLERR)) && !OnReadable(connection)) connection.closed = true;
      // Flush is tried without looking at POLLOUT, as a full socket only gives EAGAIN and leaves
      // the rest for a later round.
      if (!connection.closed && !connection.out.empty() && !Flush(connection)) connection.closed = true;
    }

    const auto closed_begin = std::stable_partition(connections_.begin(), connections_.end(),
                                                    [](const auto& connection) { return !connection->closed; });
    const size_t closed = static_cast<size_t>(connections_.end() - closed_begin);
    if (closed > 0) {
      // Erasing closes the sockets before the count rises, so a waiter that sees the new count
      // finds them closed.
      connections_.erase(closed_begin, connections_.end());
      std::lock_guard lock(mutex_);
      closed_connections_ += closed;
      changed_.notify_all();
    }
  }

  // Connections still open when the loop ends count as closed too, which also wakes those waiting
  // for closures.
  const size_t remaining = connections_.size();
  connections_.clear();
  std::lock_guard lock(mutex_);
  closed_connections_ += remaining;
  changed_.notify_all();
}

// Drains the socket into the input buffer, then parses it. It reads even while a request is held,
// so a peer that leaves is noticed during a stall. False tells the caller to drop the connection.
bool HttpSink::OnReadable(Connection& connection) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(connection.fd, buffer, sizeof(buffer), 0);
    if (got > 0) {
      connection.in.append(buffer, static_cast<size_t>(got));
      // A peer that keeps sending while its request is held cannot make the buffer grow for ever.
      if (connection.in.size() > kMaxHeadSize + kMaxBodySize) return false;
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  return HandleBuffered(connection);
}

// Takes as many complete pipelined requests from the buffer as it can. It stops at a held one,
// which keeps answers in request order. An incomplete request stays in the buffer and is parsed
// again from its start when more arrives.
bool HttpSink::HandleBuffered(Connection& connection) {
  while (!connection.held && !connection.close_after_flush) {
    const size_t head_end = connection.in.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      if (connection.in.size() > kMaxHeadSize) {
        connection.out += ErrorResponse(431, "Request Header Fields Too Large");
        connection.close_after_flush = true;
      }
      break;
    }
    if (head_end > kMaxHeadSize) {
      connection.out += ErrorResponse(431, "Request Header Fields Too Large");
      connection.close_after_flush = true;
      break;
    }

    HttpRequest request;
    const std::string_view head(connection.in.data(), head_end);
    size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const size_t first_space = request_line.find(' ');
    const size_t second_space =
        first_space == std::string_view::npos ? std::string_view::npos : request_line.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4. An
    // empty method or an empty path is refused.
    if (second_space == std::string_view::npos || first_space == 0 || second_space == first_space + 1 ||
        request_line.substr(second_space + 1).substr(0, 5) != "HTTP/") {
      connection.out += ErrorResponse(400, "Bad Request");
      connection.close_after_flush = true;
      break;
    }
    request.method = request_line.substr(0, first_space);
    request.path = request_line.substr(first_space + 1, second_space - first_space - 1);

    bool bad = false;
    // The head excludes the blank line, so the last header has no line break after it and ends the
    // loop with npos. A head without headers skips the loop.
    while (line_end != std::string_view::npos) {
      const size_t next = line_end + 2;
      line_end = head.find("\r\n", next);
      const std::string_view line = head.substr(next, line_end == std::string_view::npos ? head.npos : line_end - next);
      const size_t colon = line.find(':');
      // Only the first colon splits the line, so "Host: a:80" keeps "a:80" as its value.
      if (colon == std::string_view::npos || colon == 0) {
        bad = true;
        break;
      }
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    if (bad) {
      connection.out += ErrorResponse(400, "Bad Request");
      connection.close_after_flush = true;
      break;
    }
    // Bodies are measured by Content-Length alone, so any transfer coding is refused.
    if (request.Header("Transfer-Encoding")) {
      connection.out += ErrorResponse(411, "Length Required");
      connection.close_after_flush = true;
      break;
    }
    size_t body_length = 0;
    if (const auto length = request.Header("Content-Length");
        length && !ParseLength(*length, kMaxBodySize, body_length)) {
      connection.out += ErrorResponse(413, "Content Too Large");
      connection.close_after_flush = true;
      break;
    }

    const size_t body_begin = head_end + 4;
    // The subtraction cannot wrap, since the four bytes of the blank line were found in the
    // buffer. The head will be parsed again with the next data, and continue_sent keeps the
    // interim reply from going out twice.
    if (connection.in.size() - body_begin < body_length) {
      const auto expect = request.Header("Expect");
      if (expect && EqualsIgnoringCase(*expect, "100-continue") && !connection.continue_sent) {
        connection.out += kContinueResponse;
        connection.continue_sent = true;
      }
      break;
    }
    request.body = connection.in.substr(body_begin, body_length);
    // Removes exactly this request: with head_end 30 and a 5-byte body, 39 bytes go and a
    // pipelined successor moves to the front.
    connection.in.erase(0, body_begin + body_length);
    connection.continue_sent = false;
    const auto connection_header = request.Header("Connection");
    const bool close_after = connection_header && EqualsIgnoringCase(*connection_header, "close");

    bool stalled = false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      // Read under the same lock that records the request. If stalling ends just after this, the
      // wake is handled in a later round, when held is already set, so the answer is not lost.
      stalled = stalled_;
      changed_.notify_all();
    }
    if (stalled) {
      connection.held = true;
    } else {
      connection.out += kOkResponse;
    }
    connection.close_after_flush = close_after;
  }
  return connection.out.empty() || Flush(connection);
}

// Sends as much as the socket takes and keeps the rest. True means the connection stays; false
// means it failed or has finished.
bool HttpSink::Flush(Connection& connection) {
  while (!connection.out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t sent = ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      connection.out.erase(0, static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  // A held answer goes out later, so the connection stays open until then.
  return !(connection.close_after_flush && !connection.held);
}

void HttpSink::AnswerHeld() {
  for (auto& connection : connections_) {
    if (!connection->held || connection->closed) continue;
    // Cleared before HandleBuffered, which would otherwise skip the requests queued behind this
    // one. That call also flushes the answer, and may hold the next request if stalling was turned
    // on again.
    connection->held = false;
    connection->out += kOkResponse;
    if (!HandleBuffered(*connection)) connection->closed = true;
  }
}

}  // namespace oxel::peers
