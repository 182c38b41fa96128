#include "oxel/peers/engine_loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "oxel/core/thread.h"

namespace oxel::peers {

struct EngineLoopbackServer::Impl {
  // One accepted connection: its socket and the protocol half that runs on it.
  struct Connection final : IPeerChannel {
    Connection(int fd_, uint64_t id_, const EngineTransportPeerOptions& options)
        : fd(fd_), id(id_), peer(options, *this) {}
    // Blocking: the client reads on its own threads, so a full socket buffer drains.
    void Write(const uint8_t* bytes, size_t count) override {
      // send may take only part of the bytes, so the rest is retried from where it stopped. Once
      // closing is set, by a failed send or by Close, remaining and later writes are dropped
      // silently.
      while (count > 0 && !closing) {
        const ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno == EINTR) continue;
          closing = true;
          return;
        }
        bytes += sent;
        count -= static_cast<size_t>(sent);
      }
    }
    // Only shuts the socket down. The descriptor has to stay open because the loop may be polling
    // it, and a closed number could be handed to a new socket; the sweep in Run closes it.
    void Close() override {
      closing = true;
      shutdown(fd, SHUT_RDWR);
    }

    int fd;
    uint64_t id;
    bool closing = false;
    bool counted_started = false;
    bool counted_ready = false;
    size_t heartbeats_seen = 0;
    EngineTransportPeer peer;
  };

  explicit Impl(EngineLoopbackOptions options_) : options(std::move(options_)) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options.port);
    // On failure no thread starts, port stays 0 and listen_fd is -1, which is what IsListening
    // reports.
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listen_fd, 16) != 0) {
      close(listen_fd);
      listen_fd = -1;
      return;
    }
    // With options.port 0 the kernel picks a free port at bind, so the real number has to be read
    // back.
    socklen_t length = sizeof(address);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread = std::thread([this] { Run(); });
  }

  // The thread must be joined before the members go, since it uses them and destroying a joinable
  // std::thread ends the process.
  ~Impl() { Stop(); }

  void Stop() {
    {
      // The lock covers only the flag here: Run needs the mutex to see stopped, so holding it
      // through the join would deadlock. A second call returns at once.
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
    }
    Wake();
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex);
    // The thread is gone by now, so what is left in the list is closed here. These connections add
    // to closed, but on_close is not called for them.
    for (auto& connection : connections) {
      connection.peer.OnClose();
      close(connection.fd);
      ++closed;
    }
    connections.clear();
    if (listen_fd >= 0) close(listen_fd);
    listen_fd = -1;
    for (int& fd : wake) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    changed.notify_all();
  }

  void Wake() {
    if (wake[1] < 0) return;
    const char byte = 0;
    // The pipe is non-blocking, and a write that fails because it is full can be ignored: unread
    // bytes already guarantee a wakeup.
    [[maybe_unused]] const ssize_t written = write(wake[1], &byte, 1);
  }

  void Run() {
    const threading::ThreadCryptoStateRelease crypto_state_release;
    std::vector<uint8_t> buffer(65536);
    auto next_heartbeat = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<Connection*> owners;
      int timeout_ms = -1;
      {
        std::lock_guard lock(mutex);
        if (stopped) return;
        fds.push_back({listen_fd, POLLIN, 0});
        fds.push_back({wake[0], POLLIN, 0});
        for (auto& connection : connections) {
          fds.push_back({connection.fd, POLLIN, 0});
          // These pointers outlive the lock. That holds because std::list keeps its elements in
          // place and only this thread erases them while it runs.
          owners.push_back(&connection);
        }
        if (options.heartbeat_period.count() > 0) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= next_heartbeat) {
            for (auto& connection : connections) connection.peer.SendHeartbeat();
            next_heartbeat = now + options.heartbeat_period;
          }
          // The cast rounds down, so one millisecond is added: with 1.4 ms left, poll waits 2 ms
          // and wakes after the heartbeat is due instead of spinning just before it.
          timeout_ms = static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(next_heartbeat - now).count() + 1);
        }
      }
      if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
      std::lock_guard lock(mutex);
      if (stopped) return;
      // Emptied until read fails on the non-blocking pipe; a byte left behind would make each
      // following poll return at once.
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (read(wake[0], drain, sizeof(drain)) > 0) {
        }
      }
      // A connection accepted here is not in owners, so fds[i + 2] still matches owners[i] below;
      // it is first polled on the next pass.
      if (fds[0].revents & POLLIN) Accept();
      for (size_t i = 0; i < owners.size(); ++i) {
        Connection& connection = *owners[i];
        // Hangups and errors count as well as input: recv then returns 0 or fails, and the
        // connection is marked closing. Input beyond the buffer is reported again by the next
        // poll.
        if (fds[i + 2].revents == 0 || connection.closing) continue;
        const ssize_t received = recv(connection.fd, buffer.data(), buffer.size(), 0);
        if (received <= 0) {
          if (received < 0 && errno == EINTR) continue;
          connection.closing = true;
          continue;
        }
        connection.peer.OnBytes(buffer.data(), static_cast<size_t>(received));
        CollectReceived(connection);
      }
      // Removal waits until owners is no longer used. The refusal is copied out before erase
      // destroys the peer, and on_close runs with the mutex held, so it must not call the server's
      // locking methods.
      for (auto it = connections.begin(); it != connections.end();) {
        if (!it->closing) {
          ++it;
          continue;
        }
        if (!it->peer.GetRefusal().empty()) last_refusal = it->peer.GetRefusal();
        it->peer.OnClose();
        close(it->fd);
        ++closed;
        if (options.on_close) options.on_close(it->id);
        it = connections.erase(it);
      }
      changed.notify_all();
    }
  }

  void Accept() {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ++accepted;
    auto& connection = connections.emplace_back(fd, ++last_connection_id, options.peer);
    connection.peer.OnOpen();
  }

  void CollectReceived(Connection& connection) {
    EngineTransportPeer& peer = connection.peer;
    // State is sampled once after each read. A peer already refused and closed still counts as
    // started, while one that reaches kReady and closes within the same read does not count as
    // ready.
    if (!connection.counted_started && peer.GetState() != EngineTransportPeer::State::kAwaitServiceId) {
      connection.counted_started = true;
      ++started;
    }
    if (!connection.counted_ready && peer.GetState() == EngineTransportPeer::State::kReady) {
      connection.counted_ready = true;
      ++ready;
    }
    // The peer keeps a running total, so only the growth is added: going from 3 to 5 adds 2.
    heartbeats += peer.GetReceivedHeartbeats() - connection.heartbeats_seen;
    connection.heartbeats_seen = peer.GetReceivedHeartbeats();
    // The answers to one read leave together (with coalesce_writes), as an engine under load sends them.
    peer.HoldWrites();
    for (const auto& payload : peer.GetReceivedData()) {
      ++data_count;
      if (options.keep_received_data) data.push_back(payload);
      if (options.echo_data) peer.SendData(payload);
      if (options.on_data) {
        EngineReplies replies;
        options.on_data(connection.id, payload, replies);
        for (const auto& reply : replies.packets) peer.SendData(reply);
        if (replies.close) {
          // What was answered before goes out before the connection closes.
          peer.ReleaseWrites();
          connection.Close();
          // Takes the hold again for the rest of the loop. Further payloads of this read are still
          // counted and passed to on_data, but Write drops the answers because the connection is
          // closing.
          peer.HoldWrites();
        }
      }
    }
    peer.ReleaseWrites();
    peer.ClearReceivedData();
  }

  EngineLoopbackOptions options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  // Written only in the constructor, which is why Port reads it without the mutex.
  uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopped = false;
  std::list<Connection> connections;
  uint64_t last_connection_id = 0;
  size_t accepted = 0;
  size_t closed = 0;
  size_t started = 0;
  size_t ready = 0;
  size_t data_count = 0;
  size_t heartbeats = 0;
  std::vector<std::vector<uint8_t>> data;
  std::string last_refusal;
};

EngineLoopbackServer::EngineLoopbackServer(EngineLoopbackOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
EngineLoopbackServer::~EngineLoopbackServer() = default;

bool EngineLoopbackServer::IsListening() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->listen_fd >= 0 && !impl_->stopped;
}
uint16_t EngineLoopbackServer::Port() const { return impl_->port; }
// Callbacks and echo settings apply from the next use, but existing connections keep the peer
// options they were built with. The wake lets a loop blocked without a timeout notice a new
// heartbeat_period.
void EngineLoopbackServer::SetOptions(EngineLoopbackOptions options) {
  std::lock_guard lock(impl_->mutex);
  impl_->options = std::move(options);
  impl_->Wake();
}
size_t EngineLoopbackServer::AcceptedCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}
size_t EngineLoopbackServer::ClosedCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}
// Includes connections marked closing until the loop erases them, so under the mutex accepted
// equals closed plus open.
size_t EngineLoopbackServer::OpenCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}
size_t EngineLoopbackServer::HandshakeStartedCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started;
}
size_t EngineLoopbackServer::ReadyCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ready;
}
size_t EngineLoopbackServer::ReceivedDataCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->data_count;
}
std::vector<std::vector<uint8_t>> EngineLoopbackServer::ReceivedData() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->data;
}
size_t EngineLoopbackServer::ReceivedHeartbeats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heartbeats;
}
std::string EngineLoopbackServer::LastRefusal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_refusal;
}

// The predicate runs without the mutex so that it can call the locking getters. A change may then
// be signalled before the wait begins, and the 5 ms limit bounds the delay that causes. With a
// zero timeout the predicate is still tried once.
bool EngineLoopbackServer::WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

// Writes on the caller's thread; the mutex keeps these packets from mixing with those the loop
// sends. Peers that have not reached kReady, and empty payloads, are not counted.
size_t EngineLoopbackServer::SendDataToAll(const std::vector<uint8_t>& payload) {
  std::lock_guard lock(impl_->mutex);
  size_t count = 0;
  for (auto& connection : impl_->connections) count += connection.peer.SendData(payload) ? 1 : 0;
  return count;
}

bool EngineLoopbackServer::SendDataTo(uint64_t connection_id, const std::vector<uint8_t>& payload) {
  std::lock_guard lock(impl_->mutex);
  for (auto& connection : impl_->connections) {
    if (connection.id == connection_id) return !connection.closing && connection.peer.SendData(payload);
  }
  return false;
}

void EngineLoopbackServer::Close(uint64_t connection_id) {
  std::lock_guard lock(impl_->mutex);
  for (auto& connection : impl_->connections) {
    if (connection.id == connection_id) connection.Close();
  }
  impl_->Wake();
}

size_t EngineLoopbackServer::SendHeartbeatToAll() {
  std::lock_guard lock(impl_->mutex);
  size_t count = 0;
  for (auto& connection : impl_->connections) count += connection.peer.SendHeartbeat() ? 1 : 0;
  return count;
}

void EngineLoopbackServer::CloseAll() {
  std::lock_guard lock(impl_->mutex);
  for (auto& connection : impl_->connections) connection.Close();
  impl_->Wake();
}

void EngineLoopbackServer::Stop() { impl_->Stop(); }

}  // namespace oxel::peers
