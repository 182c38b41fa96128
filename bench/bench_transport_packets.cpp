// Transport packets: PacketWriter::Write and PacketReader::OnBytesRead per packet, for empty, order-sized
// (352 B), snapshot-sized (11,552 and 17,728 B) and 1 MiB payloads, plain, LZ4, AES and LZ4+AES.
// Beside them, in the same program, the raw cost of the codecs on the same bytes: OpenSSL AES-128-CFB
// through EVP, LZ4 block compression and decompression, and zlib's crc32.
//
// Counters: `allocs_per_op` (heap allocations per packet, 0 expected), `ratio_vs_raw_codecs` (our time
// per packet over the time of the bare codec calls a packet of this mode needs: compress, encrypt and
// checksum on write; checksum, decrypt and decompress on read), and bytes per second of payload.

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "oxel/core/encryption.h"
#include "oxel/transport/packet_reader.h"
#include "oxel/transport/packet_writer.h"
#include "side_by_side.h"

namespace {

using oxel::secure::Encryption;
using oxel::sockets::IRawChannel;
using oxel::sockets::PacketCommand;
using oxel::sockets::PacketReader;
using oxel::sockets::PacketWriter;

constexpr char kKey[] = "0123456789abcdef";
constexpr char kSalt[] = "fedcba9876543210";

enum Mode { kPlain = 0, kLz4 = 1, kAes = 2, kLz4Aes = 3 };
bool Compressed(int64_t mode) { return mode == kLz4 || mode == kLz4Aes; }
bool Encrypted(int64_t mode) { return mode == kAes || mode == kLz4Aes; }

// Payloads shaped like the engine's messages: fixed records, mostly zero padding, with counters and
// prices that change from record to record.
std::vector<uint8_t> Payload(size_t size) {
  std::vector<uint8_t> payload(size, 0);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t at = 0; at + 16 <= size; at += 88) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(&payload[at], "EURUSD", 6);
    std::memcpy(&payload[at + 8], &state, 8);
  }
  return payload;
}

// Takes each packet and keeps nothing, as a TCP client with room in its write buffer would.
class NullChannel final : public IRawChannel {
 public:
  bool Send(const void* bytes, size_t count) override {
    benchmark::DoNotOptimize(bytes);
    last_ = static_cast<const uint8_t*>(bytes);
    bytes_ += count;
    return true;
  }
  void Disconnect() override {}
  std::string GetRemoteEndpoint() const override { return {}; }
  std::string GetLocalEndpoint() const override { return {}; }
  const uint8_t* last_ = nullptr;
  size_t bytes_ = 0;
};

// The bare codec calls: AES-128-CFB keyed alike, LZ4 and the checksum.
class RawCodecs {
 public:
  RawCodecs() : aes_(kKey, kSalt) {}

  // `iv` null: a fixed IV.
  void Aes(const uint8_t* in, size_t size, uint8_t* out, bool encrypt, const uint8_t* iv = nullptr) {
    if (encrypt) {
      aes_.Encrypt(in, size, out, iv);
    } else {
      aes_.Decrypt(in, size, out, iv);
    }
  }
  static size_t Lz4Compress(const uint8_t* in, size_t size, uint8_t* out, size_t room) {
    return static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                                    static_cast<int>(size), static_cast<int>(room)));
  }
  static void Lz4Decompress(const uint8_t* in, size_t size, uint8_t* out, size_t room) {
    benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                                 static_cast<int>(size), static_cast<int>(room)));
  }
  static void Crc(const uint8_t* in, size_t size) { benchmark::DoNotOptimize(crc32(0xFFFFFFFFul, in, static_cast<uInt>(size))); }

 private:
  oxel::bench::RawAesCfb aes_;
};

using oxel::bench::RatioVsBaseline;
using oxel::bench::RoundOperations;

void BM_Write(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int64_t mode = state.range(1);
  const std::vector<uint8_t> payload = Payload(size);
  Encryption cipher;
  if (!cipher.SetKey(kKey, kSalt)) std::abort();
  PacketWriter writer(cipher);
  NullChannel channel;
  const void* data = size > 0 ? payload.data() : nullptr;
  auto write = [&] {
    if (!writer.Write(channel, Encrypted(mode), Compressed(mode), PacketCommand::kData, data, size)) std::abort();
  };
  write();  // first touch of the buffers
  const uint64_t allocations_before = oxel::bench::Allocations();
  for (auto _ : state) write();
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(oxel::bench::Allocations() - allocations_before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));

  RawCodecs raw;
  std::vector<uint8_t> spare(size + 1024 + size / 200), out(size + 1024 + size / 200);
  auto baseline = [&] {
    if (size == 0) return;
    const uint8_t* bytes = payload.data();
    size_t length = size;
    if (Compressed(mode)) {
      const size_t packed = RawCodecs::Lz4Compress(bytes, length, spare.data(), spare.size());
      if (packed > 0 && packed + 4 < length) bytes = spare.data(), length = packed + 4;
    }
    if (Encrypted(mode)) {
      raw.Aes(bytes, length, out.data(), true);
      bytes = out.data(), length += 16;
    }
    RawCodecs::Crc(bytes, length);
  };
  if (size > 0) state.counters["ratio_vs_raw_codecs"] = RatioVsBaseline(write, baseline, RoundOperations(state));
}

void BM_Read(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int64_t mode = state.range(1);
  const std::vector<uint8_t> payload = Payload(size);
  Encryption cipher;
  if (!cipher.SetKey(kKey, kSalt)) std::abort();
  // A run of consecutive packets, read again and again from sequence number 1.
  const size_t packets = std::clamp<size_t>((4u << 20) / (size + 32), 1, 256);
  std::vector<uint8_t> stream;
  {
    PacketWriter writer(cipher);
    struct Collect final : IRawChannel {
      std::vector<uint8_t>* out;
      bool Send(const void* bytes, size_t count) override {
        const auto* begin = static_cast<const uint8_t*>(bytes);
        out->insert(out->end(), begin, begin + count);
        return true;
      }
      void Disconnect() override {}
      std::string GetRemoteEndpoint() const override { return {}; }
      std::string GetLocalEndpoint() const override { return {}; }
    } collect;
    collect.out = &stream;
    for (size_t i = 0; i < packets; ++i) {
      writer.Write(collect, Encrypted(mode), Compressed(mode), PacketCommand::kData, size > 0 ? payload.data() : nullptr,
                   size);
    }
  }
  PacketReader reader(cipher);
  const PacketReader::OnPacketReadCallback on_packet = [](PacketCommand, uint32_t, const uint8_t* data, uint32_t) {
    benchmark::DoNotOptimize(data);
    return true;
  };
  size_t next = 0;
  std::vector<size_t> offsets;
  for (size_t at = 0; at < stream.size();) {
    offsets.push_back(at);
    uint32_t data_size = 0;
    std::memcpy(&data_size, &stream[at + 8], 4);
    at += 32 + data_size;
  }
  offsets.push_back(stream.size());
  auto read = [&] {
    if (next == packets) {
      reader.Reset();
      next = 0;
    }
    if (!reader.OnBytesRead(stream.data() + offsets[next], offsets[next + 1] - offsets[next], on_packet)) std::abort();
    ++next;
  };
  read();
  const uint64_t allocations_before = oxel::bench::Allocations();
  for (auto _ : state) read();
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(oxel::bench::Allocations() - allocations_before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));

  RawCodecs raw;
  std::vector<uint8_t> plain(size + 1024), restored(size + 1024);
  // The same packets in the same turn, so that both sides meet the same cache.
  size_t next_raw = 0;
  auto baseline = [&] {
    if (size == 0) return;
    const uint8_t* wire = stream.data() + offsets[next_raw] + 32;
    const size_t wire_size = offsets[next_raw + 1] - offsets[next_raw] - 32;
    next_raw = next_raw + 1 == packets ? 0 : next_raw + 1;
    RawCodecs::Crc(wire, wire_size);
    const uint8_t* bytes = wire;
    size_t length = wire_size;
    if (Encrypted(mode)) {
      // With the packet's own IV, so that what LZ4 gets next is the real compressed block.
      raw.Aes(bytes + 16, length - 16, plain.data(), false, bytes);
      bytes = plain.data(), length -= 16;
    }
    if (Compressed(mode) && length < size) RawCodecs::Lz4Decompress(bytes + 4, length - 4, restored.data(), size);
  };
  if (size > 0) state.counters["ratio_vs_raw_codecs"] = RatioVsBaseline(read, baseline, RoundOperations(state));
}

// The bare codecs alone on the payload bytes.
void BM_RawAes128Cfb(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> payload = Payload(size);
  std::vector<uint8_t> out(size + 16);
  RawCodecs raw;
  for (auto _ : state) raw.Aes(payload.data(), size, out.data(), true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_RawLz4Compress(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> payload = Payload(size);
  std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(size)));
  size_t packed = 0;
  for (auto _ : state) packed = RawCodecs::Lz4Compress(payload.data(), size, out.data(), out.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["compressed_ratio"] = static_cast<double>(packed) / static_cast<double>(size);
}

void BM_RawLz4Decompress(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> payload = Payload(size);
  std::vector<uint8_t> packed(LZ4_compressBound(static_cast<int>(size))), out(size);
  const size_t packed_size = RawCodecs::Lz4Compress(payload.data(), size, packed.data(), packed.size());
  for (auto _ : state) RawCodecs::Lz4Decompress(packed.data(), packed_size, out.data(), out.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_RawZlibCrc32(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> payload = Payload(size);
  for (auto _ : state) RawCodecs::Crc(payload.data(), size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void PacketArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"bytes", "mode"});
  for (int64_t size : {0, 352, 11552, 17728, 1 << 20}) {
    for (int64_t mode : {kPlain, kLz4, kAes, kLz4Aes}) benchmark->Args({size, mode});
  }
}

void CodecArgs(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("bytes");
  for (int64_t size : {352, 11552, 17728, 1 << 20}) benchmark->Arg(size);
}

BENCHMARK(BM_Write)->Apply(PacketArgs);
BENCHMARK(BM_Read)->Apply(PacketArgs);
BENCHMARK(BM_RawAes128Cfb)->Apply(CodecArgs);
BENCHMARK(BM_RawLz4Compress)->Apply(CodecArgs);
BENCHMARK(BM_RawLz4Decompress)->Apply(CodecArgs);
BENCHMARK(BM_RawZlibCrc32)->Apply(CodecArgs);

}  // namespace
