#pragma once

// Baselines that several benchmark programs compare against, and how they are compared.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "oxel/core/encryption.h"

namespace oxel::bench {

// The crypto library's AES-128-CFB alone, keyed like secure::Encryption from a phrase and a salt: one
// context restarted with an IV, one update and one final per message, the least any message of our
// layouts can cost.
class RawAesCfb {
 public:
  RawAesCfb(const std::string& phrase, const std::string& salt)
      : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    uint8_t key[secure::Encryption::kKeySize];
    if (!secure::Encryption::StringToKey(phrase + salt, key, sizeof(key)) ||
        EVP_EncryptInit_ex(encrypt_, EVP_aes_128_cfb128(), nullptr, key, iv_) != 1 ||
        EVP_DecryptInit_ex(decrypt_, EVP_aes_128_cfb128(), nullptr, key, iv_) != 1) {
      std::abort();
    }
  }
  ~RawAesCfb() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
  }
  RawAesCfb(const RawAesCfb&) = delete;
  RawAesCfb& operator=(const RawAesCfb&) = delete;

  // `iv` null: a fixed IV.
  void Encrypt(const uint8_t* in, size_t length, uint8_t* out, const uint8_t* iv = nullptr) {
    int update = 0, final = 0;
    EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, iv != nullptr ? iv : iv_);
    EVP_EncryptUpdate(encrypt_, out, &update, in, static_cast<int>(length));
    EVP_EncryptFinal_ex(encrypt_, out + update, &final);
  }
  void Decrypt(const uint8_t* in, size_t length, uint8_t* out, const uint8_t* iv = nullptr) {
    int update = 0, final = 0;
    EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, iv != nullptr ? iv : iv_);
    EVP_DecryptUpdate(decrypt_, out, &update, in, static_cast<int>(length));
    EVP_DecryptFinal_ex(decrypt_, out + update, &final);
  }

 private:
  EVP_CIPHER_CTX* encrypt_;
  EVP_CIPHER_CTX* decrypt_;
  uint8_t iv_[secure::Encryption::kIvSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

// Best time per run of `ours` over that of `baseline`, each run `operations` times per round, in five
// alternating rounds, so that the noise of a shared machine hits both alike.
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
  return best_baseline > 0 ? best_ours / best_baseline : 0.0;
}

// Operations per round, so that the five rounds take about as long as the benchmark's iterations.
inline int64_t RoundOperations(const benchmark::State& state) {
  return std::max<int64_t>(1, static_cast<int64_t>(state.iterations()) / 5);
}

}  // namespace oxel::bench
