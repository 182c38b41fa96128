// One TCP client connection of the gateway's stack (TcpClient on a pool I/O thread) against a bare
// blocking TCP socket, both over loopback to the same kind of peer, in the same run:
//   BM_RoundTrip*     a 352-byte payload sent and echoed back, one at a time, kMessages times (the
//                     stack sends each next payload from its data callback, see PingPong):
//                     p50_ns, p99_ns, p999_ns, max_ns of the round trip; allocs_per_op (client side);
//                     the stack's run alternates rounds of its round trips with rounds of a bare
//                     socket pair's (bench/support/bare_echo_pair.h), so that both meet the same load:
//                     bare_p50_ns / bare_p99_ns, added_p50_ns / added_p99_ns over them and
//                     ratio_p50_vs_bare
//   BM_Throughput*    payloads of 352 and 17,728 bytes sent as fast as the peer takes them, counted
//                     when the peer has read the last byte: packets_per_second, mb_per_second;
//                     for the stack also ratio_vs_bare
// The peer is a plain blocking thread per connection (echo or discard), so both sides meet the same peer.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "bare_echo_pair.h"
#include "loopback.h"
#include "oxel/core/time.h"
#include "oxel/transport/tcp_client.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "percentiles.h"

namespace {

using oxel::core::MonotonicNanoseconds;

constexpr int kMessages = 100000;
// Rounds of the stack's run, each followed by as many round trips of the bare pair.
constexpr int kRounds = 20;
constexpr size_t kRoundTripPayload = 352;
// Bytes the throughput runs let run ahead of what the peer has read.
constexpr uint64_t kMaxInFlight = 2 * 1024 * 1024;

void SetNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A loopback peer: one blocking thread per accepted connection, echoing or discarding what it reads.
class Peer {
 public:
  explicit Peer(bool echo) : echo_(echo) {
    listen_fd_ = oxel::bench::ListenOnLoopback(port_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Peer() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
  }

  uint16_t Port() const { return port_; }
  uint64_t Received() const { return received_.load(std::memory_order_acquire); }
  void ResetReceived() { received_.store(0); }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      SetNoDelay(fd);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
      if (echo_) {
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = send(fd, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (m <= 0) break;
          sent += m;
        }
      }
    }
    close(fd);
  }

  bool echo_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> received_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

int ConnectBare(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  SetNoDelay(fd);
  return fd;
}

using oxel::bench::Percentiles;
using oxel::bench::Report;
using oxel::bench::Summarise;

// Figures of the bare socket runs, for the stack's runs that follow them.
std::map<int64_t, double> g_bare_packets_per_second;

// A client of the loopback peer at `port`, set up as the matching-engine link sets up its own.
oxel::tcp::TcpClientOptions ClientOptions(uint16_t port) {
  oxel::tcp::TcpClientOptions options;
  options.host = "127.0.0.1";
  options.port = std::to_string(port);
  options.write_buffer_size = 0;
  return options;
}

// The receiving side of a TcpClient for the benchmarks: counts the bytes that came back.
struct ClientSide {
  std::atomic<uint64_t> received{0};
  std::atomic<bool> open{false};

  static oxel::tcp::TcpClientOptions Options(uint16_t port) {
    oxel::tcp::TcpClientOptions options = ClientOptions(port);
    options.on_open = [](void* context) { static_cast<ClientSide*>(context)->open.store(true); };
    options.on_data = [](void* context, const void*, uint64_t length) {
      static_cast<ClientSide*>(context)->received.fetch_add(length, std::memory_order_release);
    };
    return options;
  }
};

bool WaitOpen(ClientSide& side) {
  const int64_t deadline = MonotonicNanoseconds() + 10'000'000'000;
  while (!side.open.load()) {
    if (MonotonicNanoseconds() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_RoundTripBareSocket(benchmark::State& state) {
  Peer peer(/*echo=*/true);
  const int fd = ConnectBare(peer.Port());
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<char> payload(kRoundTripPayload, 'p');
  std::vector<char> reply(kRoundTripPayload);
  std::vector<int64_t> samples;
  samples.reserve(kMessages);
  const uint64_t allocations_before = oxel::bench::Allocations();
  for (auto _ : state) {
    const int64_t start = MonotonicNanoseconds();
    send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    for (size_t got = 0; got < reply.size();) {
      const ssize_t n = recv(fd, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    samples.push_back(MonotonicNanoseconds() - start);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(oxel::bench::Allocations() - allocations_before) / static_cast<double>(samples.size());
  close(fd);
  Report(state, Summarise(samples));
}
BENCHMARK(BM_RoundTripBareSocket)->Iterations(kMessages)->UseRealTime();

// Drives the round trips from the client's own data callback: the echo of one payload, once whole,
// ends its sample and sends the next one from the I/O thread. So the figure holds what the gateway
// does per message (the I/O thread woken by the socket, the read completing through the strand, the
// callback, a send) and no hand-off to a thread of the benchmark, as the bare pair has none either.
struct PingPong {
  oxel::tcp::TcpClient* client = nullptr;
  std::vector<char> payload = std::vector<char>(kRoundTripPayload, 'p');
  size_t pending = 0;  // bytes of the current echo not yet back
  int remaining = 0;
  int64_t start = 0;
  std::vector<int64_t> samples;
  std::atomic<bool> open{false};
  std::atomic<bool> done{false};
  bool refused = false;

  void Send() {
    pending = payload.size();
    start = MonotonicNanoseconds();
    if (client->Write(payload.data(), payload.size()) != oxel::tcp::kWriteQueued) Finish(true);
  }
  void OnData(uint64_t length) {
    if (done.load(std::memory_order_relaxed)) return;
    pending -= std::min<uint64_t>(pending, length);
    if (pending > 0) return;
    samples.push_back(MonotonicNanoseconds() - start);
    if (--remaining > 0) {
      Send();
    } else {
      Finish(false);
    }
  }
  void Finish(bool write_refused) {
    refused = write_refused;
    done.store(true, std::memory_order_release);
    done.notify_all();
  }

  static oxel::tcp::TcpClientOptions Options(uint16_t port) {
    oxel::tcp::TcpClientOptions options = ClientOptions(port);
    options.on_open = [](void* context) { static_cast<PingPong*>(context)->open.store(true); };
    options.on_data = [](void* context, const void*, uint64_t length) { static_cast<PingPong*>(context)->OnData(length); };
    return options;
  }
};

void BM_RoundTripTcpClient(benchmark::State& state) {
  Peer peer(/*echo=*/true);
  auto pool = oxel::tcp::CreateTcpThreadPool(1);
  PingPong ping_pong;
  ping_pong.samples.reserve(kMessages);
  oxel::tcp::TcpClient client(PingPong::Options(peer.Port()), &ping_pong, pool);
  ping_pong.client = &client;
  const int64_t deadline = MonotonicNanoseconds() + 10'000'000'000;
  client.Connect();
  while (!ping_pong.open.load() && MonotonicNanoseconds() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!ping_pong.open.load()) {
    state.SkipWithError("connect failed");
    return;
  }
  oxel::bench::BareEchoPair bare;
  if (!bare.Ready()) {
    state.SkipWithError("no bare pair");
    return;
  }
  std::vector<int64_t> bare_samples;
  bare_samples.reserve(kMessages);
  uint64_t allocations = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && !ping_pong.refused; ++round) {
      ping_pong.remaining = kMessages / kRounds;
      ping_pong.done.store(false);
      const uint64_t allocations_before = oxel::bench::Allocations();
      ping_pong.Send();
      ping_pong.done.wait(false, std::memory_order_acquire);
      allocations += oxel::bench::Allocations() - allocations_before;
      bare.RoundTrips(kMessages / kRounds, kRoundTripPayload, bare_samples);
    }
  }
  if (ping_pong.refused) {
    state.SkipWithError("write refused");
    return;
  }
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / static_cast<double>(ping_pong.samples.size());
  const Percentiles p = Summarise(ping_pong.samples);
  const Percentiles b = Summarise(bare_samples);
  Report(state, p);
  state.counters["bare_p50_ns"] = b.p50;
  state.counters["bare_p99_ns"] = b.p99;
  if (b.p50 > 0) {
    state.counters["added_p50_ns"] = p.p50 - b.p50;
    state.counters["added_p99_ns"] = p.p99 - b.p99;
    state.counters["ratio_p50_vs_bare"] = p.p50 / b.p50;
  }
}
BENCHMARK(BM_RoundTripTcpClient)->Iterations(1)->UseRealTime();

void ReportThroughput(benchmark::State& state, int64_t packets, int64_t payload, int64_t elapsed_ns) {
  const double seconds = static_cast<double>(elapsed_ns) / 1e9;
  state.counters["packets_per_second"] = static_cast<double>(packets) / seconds;
  state.counters["mb_per_second"] = static_cast<double>(packets * payload) / seconds / 1e6;
}

int64_t PacketsFor(int64_t payload) { return payload <= 352 ? 500000 : 20000; }

void BM_ThroughputBareSocket(benchmark::State& state) {
  const int64_t payload_size = state.range(0);
  const int64_t packets = PacketsFor(payload_size);
  std::vector<char> payload(static_cast<size_t>(payload_size), 't');
  for (auto _ : state) {
    Peer peer(/*echo=*/false);
    const int fd = ConnectBare(peer.Port());
    const int64_t start = MonotonicNanoseconds();
    for (int64_t i = 0; i < packets; ++i) {
      for (size_t sent = 0; sent < payload.size();) {
        const ssize_t n = send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    const uint64_t total = static_cast<uint64_t>(packets * payload_size);
    while (peer.Received() < total) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const int64_t elapsed = MonotonicNanoseconds() - start;
    close(fd);
    ReportThroughput(state, packets, payload_size, elapsed);
    g_bare_packets_per_second[payload_size] = state.counters["packets_per_second"];
  }
}
BENCHMARK(BM_ThroughputBareSocket)->Arg(352)->Arg(17728)->Iterations(1)->UseRealTime();

void BM_ThroughputTcpClient(benchmark::State& state) {
  const int64_t payload_size = state.range(0);
  const int64_t packets = PacketsFor(payload_size);
  std::vector<char> payload(static_cast<size_t>(payload_size), 't');
  auto pool = oxel::tcp::CreateTcpThreadPool(1);
  for (auto _ : state) {
    Peer peer(/*echo=*/false);
    ClientSide side;
    oxel::tcp::TcpClient client(ClientSide::Options(peer.Port()), &side, pool);
    if (!client.Connect() || !WaitOpen(side)) {
      state.SkipWithError("connect failed");
      return;
    }
    const int64_t start = MonotonicNanoseconds();
    uint64_t written = 0;
    for (int64_t i = 0; i < packets; ++i) {
      // Keep what the peer has not read within bounds, as a sender that watches its queue would.
      while (written - peer.Received() > kMaxInFlight) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (client.Write(payload.data(), payload.size()) != oxel::tcp::kWriteQueued) {
        state.SkipWithError("write refused");
        return;
      }
      written += payload.size();
    }
    while (peer.Received() < written) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const int64_t elapsed = MonotonicNanoseconds() - start;
    ReportThroughput(state, packets, payload_size, elapsed);
    if (g_bare_packets_per_second.count(payload_size))
      state.counters["ratio_vs_bare"] = state.counters["packets_per_second"] / g_bare_packets_per_second[payload_size];
  }
}
BENCHMARK(BM_ThroughputTcpClient)->Arg(352)->Arg(17728)->Iterations(1)->UseRealTime();

}  // namespace
