// One transport client of the gateway (handshake done, packets framed, on a TCP pool I/O thread) against
// the engine peer over loopback, next to a bare TCP socket pair in the same run:
//   BM_RoundTripBareSocket      a 352-byte payload sent and echoed back by a blocking echo thread:
//                               p50_ns, p99_ns, p999_ns, max_ns
//   BM_RoundTripTransport/0|1   a 352-byte data packet to an engine peer that answers from one blocking
//                               thread (bench/support/blocking_engine_peer.h) and echoes it as a data
//                               packet (0: plain session, 1: LZ4 + AES-128-CFB both ways); the client
//                               sends each next packet from its data callback. The run alternates
//                               rounds of these with rounds of a bare socket pair's round trips
//                               (bench/support/bare_echo_pair.h), so that both meet the same load.
//                               The same percentiles, bare_p50_ns / bare_p99_ns,
//                               added_p50_ns / added_p99_ns over the bare round trips, the peer's own
//                               framing time per echo (peer_framing_p50_ns) and, without it, the
//                               gateway's share: client_added_p50_ns / client_added_p99_ns;
//                               client_allocs_per_op, what the client's I/O thread allocates per message.
//   BM_ThroughputTransport/N    N-byte data packets (352 and 17,728) sent as fast as the peer reads them,
//                               encrypted and compressed: packets_per_second, mb_per_second
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "bare_echo_pair.h"
#include "blocking_engine_peer.h"
#include "oxel/core/time.h"
#include "oxel/peers/engine_loopback_server.h"
#include "oxel/transport/key_pair.h"
#include "oxel/transport/tcp_thread_pool.h"
#include "oxel/transport/tcp_transport_client.h"
#include "percentiles.h"

namespace {

using oxel::core::MonotonicNanoseconds;
using namespace std::chrono_literals;

constexpr int kMessages = 20000;
// Rounds of a round-trip run, each followed by as many round trips of the bare pair.
constexpr int kRounds = 20;
constexpr size_t kRoundTripPayload = 352;
// Packets the throughput runs let run ahead of what the peer has read.
constexpr size_t kMaxInFlight = 2000;

using oxel::bench::Percentiles;
using oxel::bench::Report;
using oxel::bench::Summarise;

// An order-like record: a few fields, the rest zero, as the engine messages are.
std::vector<uint8_t> Payload(size_t size) {
  std::vector<uint8_t> payload(size, 0);
  for (size_t i = 0; i < size; i += 64) payload[i] = static_cast<uint8_t>(i / 64 + 1);
  return payload;
}

const std::shared_ptr<oxel::peers::PeerRsaKey>& ServerKey() {
  static const auto key = oxel::peers::PeerRsaKey::Generate();
  return key;
}

// The owner's side: counts sessions and data packets.
class Counter final : public oxel::sockets::ITcpTransportClientEventHandler {
 public:
  void OnConnected(oxel::transport::ITransportClient*) override { connected.store(true); }
  void OnDataReceived(oxel::transport::ITransportClient*, const void*, size_t) override {
    received.fetch_add(1, std::memory_order_release);
  }
  void OnDisconnected(oxel::transport::ITransportClient*) override { connected.store(false); }
  void OnPassword(std::string& login, std::string& password) override {
    login = "gateway";
    password = "secret";
  }
  std::atomic<bool> connected{false};
  std::atomic<uint64_t> received{0};
};

// A client in a ready session with the engine peer.
struct Session {
  Session(bool secure, bool echo) {
    oxel::peers::EngineLoopbackOptions options;
    options.peer.server_key = ServerKey();
    options.peer.number_of_hashes = 50;
    options.peer.encryption_required = secure;
    options.peer.authentication_required = secure;
    options.peer.compression_enabled = secure;
    options.echo_data = echo;
    options.keep_received_data = false;
    server = std::make_unique<oxel::peers::EngineLoopbackServer>(options);
    client = oxel::sockets::TcpTransportClientFactory::Create(
        1, "127.0.0.1", server->PortText(), pool, oxel::secure::KeyPair::CreateFromPublicKey(ServerKey()->PublicKeyPem()),
        oxel::sockets::ClientSessionPolicy{.plain_session_allowed = !secure});
    if (!client) return;
    client->SetEventHandler(counter);
    client->Connect();
    const int64_t deadline = MonotonicNanoseconds() + 10'000'000'000;
    while (!counter->connected.load() && MonotonicNanoseconds() < deadline) std::this_thread::sleep_for(1ms);
  }
  bool Ready() const { return client && counter->connected.load(); }

  std::shared_ptr<oxel::tcp::ITcpThreadPool> pool = oxel::tcp::CreateTcpThreadPool(1);
  std::unique_ptr<oxel::peers::EngineLoopbackServer> server;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::shared_ptr<oxel::sockets::ITcpTransportClient> client;
};

void BM_RoundTripBareSocket(benchmark::State& state) {
  oxel::bench::BareEchoPair bare;
  if (!bare.Ready()) {
    state.SkipWithError("no bare pair");
    return;
  }
  std::vector<int64_t> samples;
  samples.reserve(kMessages);
  for (auto _ : state) bare.RoundTrips(1, kRoundTripPayload, samples);
  Report(state, Summarise(samples));
}
BENCHMARK(BM_RoundTripBareSocket)->Iterations(kMessages)->UseRealTime();

// The owner's side of a round-trip run: each echoed data packet ends its sample and sends the next
// one from the client's own callback, on the I/O thread, so that no hand-off to a thread of the
// benchmark lies inside the figure (the bare pair has none either). It also counts what that thread
// allocates between the first echo of a round and the last.
class PingPong final : public oxel::sockets::ITcpTransportClientEventHandler {
 public:
  explicit PingPong(int messages) { samples_.reserve(static_cast<size_t>(messages)); }

  // One round of `messages` round trips; Wait for its end before the next.
  void Start(oxel::transport::ITransportClient* client, int messages) {
    client_ = client;
    remaining_ = messages;
    round_start_ = samples_.size();
    done_.store(false);
    Send();
  }
  void Wait() { done_.wait(false, std::memory_order_acquire); }
  std::vector<int64_t>& Samples() { return samples_; }
  double ClientAllocationsPerMessage() const {
    return counted_messages_ > 0 ? static_cast<double>(allocations_) / static_cast<double>(counted_messages_) : 0.0;
  }
  bool Refused() const { return refused_; }

  void OnConnected(oxel::transport::ITransportClient*) override { connected.store(true); }
  void OnDataReceived(oxel::transport::ITransportClient*, const void*, size_t) override {
    if (done_.load(std::memory_order_relaxed)) return;
    samples_.push_back(MonotonicNanoseconds() - start_);
    if (samples_.size() == round_start_ + 1) allocations_at_first_ = oxel::bench::ThreadAllocations();
    if (--remaining_ > 0) {
      Send();
      return;
    }
    allocations_ += oxel::bench::ThreadAllocations() - allocations_at_first_;
    counted_messages_ += samples_.size() - round_start_ - 1;
    Finish();
  }
  void OnDisconnected(oxel::transport::ITransportClient*) override { connected.store(false); }
  void OnPassword(std::string& login, std::string& password) override {
    login = "gateway";
    password = "secret";
  }

  std::atomic<bool> connected{false};

 private:
  void Send() {
    start_ = MonotonicNanoseconds();
    if (!client_->Send(payload_.data(), payload_.size(), true)) {
      refused_ = true;
      Finish();
    }
  }
  void Finish() {
    done_.store(true, std::memory_order_release);
    done_.notify_all();
  }

  const std::vector<uint8_t> payload_ = Payload(kRoundTripPayload);
  oxel::transport::ITransportClient* client_ = nullptr;
  int remaining_ = 0;
  int64_t start_ = 0;
  std::vector<int64_t> samples_;
  size_t round_start_ = 0;  // the round's first sample
  uint64_t allocations_at_first_ = 0;
  uint64_t allocations_ = 0;  // over the counted messages
  uint64_t counted_messages_ = 0;
  bool refused_ = false;
  std::atomic<bool> done_{false};
};

void BM_RoundTripTransport(benchmark::State& state) {
  const bool secure = state.range(0) != 0;
  oxel::peers::EngineTransportPeerOptions options;
  options.server_key = ServerKey();
  options.number_of_hashes = 50;
  options.encryption_required = secure;
  options.authentication_required = secure;
  options.compression_enabled = secure;
  auto peer = std::make_unique<oxel::bench::BlockingEnginePeer>(options);
  peer->Reserve(kMessages);
  auto ping_pong = std::make_shared<PingPong>(kMessages);
  std::vector<int64_t> bare_samples;
  {
    auto pool = oxel::tcp::CreateTcpThreadPool(1);
    auto client = oxel::sockets::TcpTransportClientFactory::Create(
        1, "127.0.0.1", peer->PortText(), pool, oxel::secure::KeyPair::CreateFromPublicKey(ServerKey()->PublicKeyPem()),
        oxel::sockets::ClientSessionPolicy{.plain_session_allowed = !secure});
    if (!client) {
      state.SkipWithError("no client");
      return;
    }
    client->SetEventHandler(ping_pong);
    client->Connect();
    const int64_t deadline = MonotonicNanoseconds() + 10'000'000'000;
    while (!ping_pong->connected.load() && MonotonicNanoseconds() < deadline) std::this_thread::sleep_for(1ms);
    if (!ping_pong->connected.load()) {
      state.SkipWithError("no session");
      return;
    }
    oxel::bench::BareEchoPair bare;
    if (!bare.Ready()) {
      state.SkipWithError("no bare pair");
      return;
    }
    bare_samples.reserve(kMessages);
    for (auto _ : state) {
      for (int round = 0; round < kRounds && !ping_pong->Refused(); ++round) {
        ping_pong->Start(client.get(), kMessages / kRounds);
        ping_pong->Wait();
        bare.RoundTrips(kMessages / kRounds, kRoundTripPayload, bare_samples);
      }
    }
    client->Disconnect();
  }
  peer->Stop();  // its thread has ended: its figures can be read
  std::vector<int64_t> framing_samples = std::move(peer->FramingSamples());
  if (ping_pong->Refused()) {
    state.SkipWithError("send refused");
    return;
  }
  state.counters["client_allocs_per_op"] = ping_pong->ClientAllocationsPerMessage();
  const Percentiles p = Summarise(ping_pong->Samples());
  Report(state, p);
  const Percentiles peer_framing = Summarise(framing_samples);
  state.counters["peer_framing_p50_ns"] = peer_framing.p50;
  const Percentiles bare = Summarise(bare_samples);
  state.counters["bare_p50_ns"] = bare.p50;
  state.counters["bare_p99_ns"] = bare.p99;
  if (bare.p50 > 0) {
    state.counters["added_p50_ns"] = p.p50 - bare.p50;
    state.counters["added_p99_ns"] = p.p99 - bare.p99;
    state.counters["client_added_p50_ns"] = p.p50 - bare.p50 - peer_framing.p50;
    state.counters["client_added_p99_ns"] = p.p99 - bare.p99 - peer_framing.p99;
    state.counters["ratio_p50_vs_bare"] = p.p50 / bare.p50;
  }
}
BENCHMARK(BM_RoundTripTransport)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

void BM_ThroughputTransport(benchmark::State& state) {
  const size_t payload_size = static_cast<size_t>(state.range(0));
  const size_t packets = payload_size <= kRoundTripPayload ? 200000 : 10000;
  const std::vector<uint8_t> payload = Payload(payload_size);
  for (auto _ : state) {
    Session session(/*secure=*/true, /*echo=*/false);
    if (!session.Ready()) {
      state.SkipWithError("no session");
      return;
    }
    const int64_t start = MonotonicNanoseconds();
    size_t read = 0;
    for (size_t i = 0; i < packets; ++i) {
      // Keep what the peer has not read within bounds, as a sender that watches its queue would.
      while (i - read > kMaxInFlight) {
        read = session.server->ReceivedDataCount();
        if (i - read > kMaxInFlight) std::this_thread::sleep_for(50us);
      }
      if (!session.client->Send(payload.data(), payload.size(), true)) {
        state.SkipWithError("send refused");
        return;
      }
    }
    while (session.server->ReceivedDataCount() < packets) std::this_thread::sleep_for(50us);
    const double seconds = static_cast<double>(MonotonicNanoseconds() - start) / 1e9;
    state.counters["packets_per_second"] = static_cast<double>(packets) / seconds;
    state.counters["mb_per_second"] = static_cast<double>(packets * payload_size) / seconds / 1e6;
  }
}
BENCHMARK(BM_ThroughputTransport)->Arg(352)->Arg(17728)->Iterations(1)->UseRealTime();

}  // namespace
