#pragma once

// The bare baseline of the round-trip benchmarks: a connected pair of loopback TCP sockets with
// TCP_NODELAY on both ends and one blocking thread that echoes what it reads. A benchmark that
// alternates rounds of its own round trips with rounds of this pair's gets both figures under the
// same load, which on a shared machine moves the figures more than anything measured.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "loopback.h"
#include "oxel/core/time.h"

namespace oxel::bench {

class BareEchoPair {
 public:
  BareEchoPair() {
    uint16_t port = 0;
    const int listen_fd = ListenOnLoopback(port, 1);
    if (listen_fd < 0) return;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    client_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      server_fd_ = accept(listen_fd, nullptr, nullptr);
    close(listen_fd);
    if (server_fd_ < 0) return;
    const int one = 1;
    setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(server_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    echo_ = std::thread([this] { Echo(); });
  }
  ~BareEchoPair() {
    if (client_fd_ >= 0) shutdown(client_fd_, SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
    if (client_fd_ >= 0) close(client_fd_);
    if (server_fd_ >= 0) close(server_fd_);
  }
  BareEchoPair(const BareEchoPair&) = delete;
  BareEchoPair& operator=(const BareEchoPair&) = delete;

  bool Ready() const { return server_fd_ >= 0; }

  // `count` round trips of `size` bytes, one at a time; each one's time goes into `samples`.
  void RoundTrips(int count, size_t size, std::vector<int64_t>& samples) {
    payload_.assign(size, 'p');
    reply_.resize(size);
    for (int i = 0; i < count; ++i) {
      const int64_t start = core::MonotonicNanoseconds();
      if (send(client_fd_, payload_.data(), payload_.size(), MSG_NOSIGNAL) <= 0) return;
      for (size_t got = 0; got < reply_.size();) {
        const ssize_t n = recv(client_fd_, reply_.data() + got, reply_.size() - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      samples.push_back(core::MonotonicNanoseconds() - start);
    }
  }

 private:
  void Echo() {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = recv(server_fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t m = send(server_fd_, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
    }
  }

  int client_fd_ = -1;
  int server_fd_ = -1;
  std::thread echo_;
  std::vector<char> payload_;
  std::vector<char> reply_;
};

}  // namespace oxel::bench
