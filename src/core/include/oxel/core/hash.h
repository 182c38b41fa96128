#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace oxel::secure {

// SHA-256 digests, plain and iterated, and their text form. Pure functions, callable from any thread.
class Hash {
 public:
  static constexpr size_t kHashLength = 32;

  // The SHA-256 digest of `data_length` (> 0) bytes into `hash` (kHashLength bytes).
  static bool Get(const void* data, size_t data_length, uint8_t* hash);
  // `number_of_hashes` (> 0) rounds: the digest of the data, then the digest of each previous digest.
  // One round is the plain digest.
  static bool Get(const void* data, size_t data_length, uint8_t* hash, uint32_t number_of_hashes);

  // Two upper-case hexadecimal digits per byte, high nibble first; empty unless `hash_length` is
  // kHashLength.
  static std::string ToString(const uint8_t* hash, size_t hash_length);
};

}  // namespace oxel::secure
