// Throughput of Encryption::Encrypt and Encryption::Decrypt for short, medium and large messages, next
// to the crypto library's own AES-128-CFB through EVP for the same sizes. The raw figure is one context
// restarted with an IV, one update and one final per message: the least any message of this layout
// can cost. `ratio_vs_baseline` is our time per message over the raw time, measured side by side in
// alternating rounds so that the noise of a shared machine hits both alike.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "oxel/core/encryption.h"
#include "side_by_side.h"

namespace {

using oxel::bench::RatioVsBaseline;
using oxel::bench::RawAesCfb;
using oxel::bench::RoundOperations;
using oxel::secure::Encryption;

constexpr char kPhrase[] = "twenty-char-phrase!!";
constexpr char kSalt[] = "0123456789abcdef";

std::vector<uint8_t> Text(size_t length) {
  std::vector<uint8_t> text(length);
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>(i * 31 + 7);
  return text;
}

void BM_RawEvpEncrypt(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> text = Text(length);
  std::vector<uint8_t> out(length + 32);
  RawAesCfb raw(kPhrase, kSalt);
  for (auto _ : state) {
    raw.Encrypt(text.data(), length, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_RawEvpDecrypt(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> cipher = Text(length);
  std::vector<uint8_t> out(length + 16);
  RawAesCfb raw(kPhrase, kSalt);
  for (auto _ : state) {
    raw.Decrypt(cipher.data(), length, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_Encrypt(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> text = Text(length);
  std::vector<uint8_t> message(length + 32);
  Encryption encryption;
  if (!encryption.SetKey(kPhrase, kSalt)) {
    state.SkipWithError("SetKey() failed");
    return;
  }
  auto encrypt = [&] {
    size_t message_length = message.size();
    if (!encryption.Encrypt(text.data(), length, message.data(), message_length)) std::abort();
    benchmark::DoNotOptimize(message.data());
  };
  for (auto _ : state) encrypt();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));

  RawAesCfb raw(kPhrase, kSalt);
  std::vector<uint8_t> out(length + 32);
  auto baseline = [&] {
    raw.Encrypt(text.data(), length, out.data());
    benchmark::DoNotOptimize(out.data());
  };
  state.counters["ratio_vs_baseline"] = RatioVsBaseline(encrypt, baseline, RoundOperations(state));
}

void BM_Decrypt(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> text = Text(length);
  Encryption encryption;
  if (!encryption.SetKey(kPhrase, kSalt)) {
    state.SkipWithError("SetKey() failed");
    return;
  }
  std::vector<uint8_t> message(length + 32);
  size_t message_length = message.size();
  if (!encryption.Encrypt(text.data(), length, message.data(), message_length)) {
    state.SkipWithError("Encrypt() failed");
    return;
  }
  message.resize(message_length);
  std::vector<uint8_t> plain(message_length + 16);
  auto decrypt = [&] {
    size_t plain_length = plain.size();
    if (!encryption.Decrypt(message.data(), message.size(), plain.data(), plain_length)) std::abort();
    benchmark::DoNotOptimize(plain.data());
  };
  for (auto _ : state) decrypt();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));

  RawAesCfb raw(kPhrase, kSalt);
  std::vector<uint8_t> out(length + 16);
  auto baseline = [&] {
    raw.Decrypt(message.data() + Encryption::kIvSize, length, out.data());
    benchmark::DoNotOptimize(out.data());
  };
  state.counters["ratio_vs_baseline"] = RatioVsBaseline(decrypt, baseline, RoundOperations(state));
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  for (int64_t size : {64, 1024, 1 << 20}) benchmark->Arg(size);
}

BENCHMARK(BM_RawEvpEncrypt)->Apply(Sizes);
BENCHMARK(BM_Encrypt)->Apply(Sizes);
BENCHMARK(BM_RawEvpDecrypt)->Apply(Sizes);
BENCHMARK(BM_Decrypt)->Apply(Sizes);

}  // namespace
