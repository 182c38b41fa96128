/*
 * Computes SHA-256 digests through OpenSSL, once or repeatedly, and turns a digest into
 * hexadecimal text. Both Get() forms create a context and pass the caller's arguments through
 * CheckedDigest(); the repeated form then feeds each digest back into Digest() with the same
 * context. The output buffer must have room for kHashLength bytes.
 */
#include "oxel/core/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "md_context.h"
#include "oxel/core/logger.h"

namespace oxel::secure {
namespace {

// The static is initialised once even when threads race for it, and the fetched object is kept for
// the life of the process. If the fetch fails, OpenSSL's built-in getter is used instead.
const EVP_MD* Sha256() {
  // Looked up once: the iterated form runs thousands of rounds.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

using detail::MdContext;

// One SHA-256 digest through `context`, which is reused from round to round.
bool Digest(EVP_MD_CTX* context, const void* data, size_t data_length, uint8_t* hash) {
  // Initialising also resets the context, which is what lets one context serve many rounds. A
  // failed allocation by the caller arrives here as null.
  if (context == nullptr || EVP_DigestInit_ex(context, Sha256(), nullptr) != 1) {
    OXEL_LOG_ERROR("SHA256_Init() failed");
    return false;
  }
  if (EVP_DigestUpdate(context, data, data_length) != 1) {
    OXEL_LOG_ERROR("SHA256_Update() failed");
    return false;
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, hash, &length) != 1 || length != Hash::kHashLength) {
    OXEL_LOG_ERROR("SHA256_Final() failed");
    return false;
  }
  return true;
}

// Refuses empty input as well as null pointers, so the digest of zero bytes cannot be obtained
// here.
bool CheckedDigest(EVP_MD_CTX* context, const void* data, size_t data_length, uint8_t* hash) {
  if (OXEL_CHECK_FAILED(data == nullptr)) return false;
  if (OXEL_CHECK_FAILED(data_length == 0)) return false;
  if (OXEL_CHECK_FAILED(hash == nullptr)) return false;
  return Digest(context, data, data_length, hash);
}

}  // namespace

bool Hash::Get(const void* data, size_t data_length, uint8_t* hash) {
  const MdContext context(EVP_MD_CTX_new());
  return CheckedDigest(context.get(), data, data_length, hash);
}

bool Hash::Get(const void* data, size_t data_length, uint8_t* hash, uint32_t number_of_hashes) {
  if (OXEL_CHECK_FAILED(number_of_hashes == 0)) return false;
  const MdContext context(EVP_MD_CTX_new());
  if (!CheckedDigest(context.get(), data, data_length, hash)) {
    OXEL_LOG_ERROR("Hash::Get() failed");
    return false;
  }
  // Starts at 1 because the first digest is already done: a count of 3 gives H(H(H(data))), and a
  // count of 1 equals the single form. If a round fails, the buffer may still hold an earlier
  // round's digest, so use it only after a true result.
  for (uint32_t round = 1; round < number_of_hashes; ++round) {
    // Digesting in place is safe: the input is consumed before the output is written.
    if (!Digest(context.get(), hash, kHashLength, hash)) {
      OXEL_LOG_ERROR("Hash::Get() failed");
      return false;
    }
  }
  return true;
}

std::string Hash::ToString(const uint8_t* hash, size_t hash_length) {
  if (OXEL_CHECK_FAILED(hash == nullptr)) return {};
  if (OXEL_CHECK_FAILED(hash_length != kHashLength)) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(2 * kHashLength, '\0');
  for (size_t i = 0; i < kHashLength; ++i) {
    // The high half of the byte comes first, so 0xAF becomes "AF" and leading zeros are kept.
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 0x0F];
  }
  return text;
}

}  // namespace oxel::secure
