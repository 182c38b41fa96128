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

#include "oxel/secure/encryption.h"

namespace {

using oxel::secure::Encryption;

constexpr char kPhrase[] = "twenty-char-phrase!!";
constexpr char kSalt[] = "0123456789abcdef";

std::vector<uint8_t> Text(size_t length) {
  std::vector<uint8_t> text(length);
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>(i * 31 + 7);
  return text;
}

// The crypto library alone, keyed with the same key.
class RawCipher {
 public:
  RawCipher() : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    uint8_t key[Encryption::kKeySize];
    if (!Encryption::StringToKey(std::string(kPhrase) + kSalt, key, sizeof(key)) ||
        EVP_EncryptInit_ex(encrypt_, EVP_aes_128_cfb128(), nullptr, key, iv_) != 1 ||
        EVP_DecryptInit_ex(decrypt_, EVP_aes_128_cfb128(), nullptr, key, iv_) != 1) {
      std::abort();
    }
  }
  ~RawCipher() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
  }
  RawCipher(const RawCipher&) = delete;
  RawCipher& operator=(const RawCipher&) = delete;

  void Encrypt(const uint8_t* in, size_t length, uint8_t* out) {
    int update = 0, final = 0;
    EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, iv_);
    EVP_EncryptUpdate(encrypt_, out, &update, in, static_cast<int>(length));
    EVP_EncryptFinal_ex(encrypt_, out + update, &final);
  }
  void Decrypt(const uint8_t* in, size_t length, uint8_t* out) {
    int update = 0, final = 0;
    EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, iv_);
    EVP_DecryptUpdate(decrypt_, out, &update, in, static_cast<int>(length));
    EVP_DecryptFinal_ex(decrypt_, out + update, &final);
  }

 private:
  EVP_CIPHER_CTX* encrypt_;
  EVP_CIPHER_CTX* decrypt_;
  uint8_t iv_[Encryption::kIvSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

// Best time per message of `ours` over that of `baseline`, each run `operations` times per round.
template <typename Ours, typename Baseline>
double RatioVsBaseline(Ours&& ours, Baseline&& baseline, int64_t operations) {
  using Clock = std::chrono::steady_clock;
  auto time = [operations](auto& run) {
    const auto start = Clock::now();
    for (int64_t i = 0; i < operations; ++i) run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double best_ours = 1e300, best_baseline = 1e300;
  for (int round = 0; round < 5; ++round) {
    best_ours = std::min(best_ours, time(ours));
    best_baseline = std::min(best_baseline, time(baseline));
  }
  return best_ours / best_baseline;
}

int64_t RoundOperations(const benchmark::State& state) {
  return std::max<int64_t>(1, static_cast<int64_t>(state.iterations()) / 5);
}

void BM_RawEvpEncrypt(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> text = Text(length);
  std::vector<uint8_t> out(length + 32);
  RawCipher raw;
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
  RawCipher raw;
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

  RawCipher raw;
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

  RawCipher raw;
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
