#pragma once

// Loopback sockets for the benchmarks' peers, and the bare loopback round trip that the benchmarks of
// a whole path measure beside it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "oxel/core/time.h"

namespace oxel::bench {

// A TCP socket listening on 127.0.0.1 at a port the system picks, which lands in `port`; -1 when the
// socket cannot be made.
inline int ListenOnLoopback(uint16_t& port, int backlog = 16) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// `rounds` round trips of a `record_size`-byte record over a bare loopback TCP pair (Nagle off), the
// far end echoing each whole record from a blocking thread: one sample (ns) per round trip. Empty
// when the pair cannot be made.
inline std::vector<int64_t> LoopbackRoundTrips(size_t record_size, int rounds) {
  std::vector<int64_t> samples;
  uint16_t port = 0;
  const int listener = ListenOnLoopback(port, 1);
  if (listener < 0) return samples;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int near_end = socket(AF_INET, SOCK_STREAM, 0);
  const bool connected = connect(near_end, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const int far_end = connected ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (far_end < 0) {
    close(near_end);
    return samples;
  }
  const int on = 1;
  for (const int fd : {near_end, far_end}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  const auto read_record = [record_size](int fd, char* record) {
    for (size_t got = 0; got < record_size;) {
      const ssize_t n = recv(fd, record + got, record_size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  std::thread mirror([&] {
    std::vector<char> record(record_size);
    while (read_record(far_end, record.data())) send(far_end, record.data(), record_size, MSG_NOSIGNAL);
  });
  std::vector<char> record(record_size, 1);
  samples.reserve(static_cast<size_t>(rounds));
  for (int round = 0; round < rounds; ++round) {
    const int64_t start = core::MonotonicNanoseconds();
    send(near_end, record.data(), record_size, MSG_NOSIGNAL);
    if (!read_record(near_end, record.data())) break;
    samples.push_back(core::MonotonicNanoseconds() - start);
  }
  shutdown(near_end, SHUT_RDWR);
  mirror.join();
  close(near_end);
  close(far_end);
  return samples;
}

}  // namespace oxel::bench
