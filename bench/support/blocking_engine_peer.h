#pragma once

// The engine's side of one transport session, answered from one blocking thread as the bare socket
// pair of the benchmarks answers: accept one connection, then read, frame and echo every data packet
// on that thread, with no poll loop and no lock. The peer also times its own framing (reading,
// checking, decrypting the packet and building the encrypted echo), so that a benchmark can tell the
// gateway's share of a round trip from the peer's.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "oxel/core/time.h"
#include "oxel/peers/engine_transport_peer.h"

namespace oxel::bench {

class BlockingEnginePeer final : peers::IPeerChannel {
 public:
  explicit BlockingEnginePeer(const peers::EngineTransportPeerOptions& options) : peer_(options, *this) {
    listen_fd_ = ListenOnLoopback(port_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BlockingEnginePeer() override {
    Stop();
    close(listen_fd_);
    if (fd_ >= 0) close(fd_);
  }
  BlockingEnginePeer(const BlockingEnginePeer&) = delete;
  BlockingEnginePeer& operator=(const BlockingEnginePeer&) = delete;

  std::string PortText() const { return std::to_string(port_); }
  // Ends the connection and the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    shutdown(listen_fd_, SHUT_RDWR);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  // Framing time of each echoed packet, in nanoseconds; read after Stop.
  std::vector<int64_t>& FramingSamples() { return framing_; }
  void Reserve(size_t samples) { framing_.reserve(samples); }

 private:
  void Serve() {
    fd_ = accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) return;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    peer_.OnOpen();
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      const int64_t start = core::MonotonicNanoseconds();
      socket_ns_ = 0;
      peer_.OnBytes(buffer.data(), static_cast<size_t>(n));
      bool echoed = false;
      for (const auto& payload : peer_.GetReceivedData()) {
        peer_.SendData(payload);
        echoed = true;
      }
      peer_.ClearReceivedData();
      if (echoed && framing_.size() < framing_.capacity()) {
        framing_.push_back(core::MonotonicNanoseconds() - start - socket_ns_);
      }
    }
    peer_.OnClose();
  }

  // The socket's share of an echo is the bare pair's too: it is left out of the framing time.
  void Write(const uint8_t* bytes, size_t count) override {
    const int64_t start = core::MonotonicNanoseconds();
    while (count > 0) {
      const ssize_t sent = send(fd_, bytes, count, MSG_NOSIGNAL);
      if (sent <= 0) break;
      bytes += sent;
      count -= static_cast<size_t>(sent);
    }
    socket_ns_ += core::MonotonicNanoseconds() - start;
  }
  void Close() override { shutdown(fd_, SHUT_RDWR); }

  peers::EngineTransportPeer peer_;
  int listen_fd_ = -1;
  std::atomic<int> fd_{-1};
  uint16_t port_ = 0;
  int64_t socket_ns_ = 0;
  std::vector<int64_t> framing_;
  std::thread thread_;
};

}  // namespace oxel::bench
