#pragma once

#include <cstddef>

namespace oxel::secure {

// Random bytes for IVs, salts and seeds, drawn from the operating system's cryptographic generator.
// Callable from any thread.
class SecureRandom {
 public:
  // Fills `buffer_len` (> 0) bytes of `buffer`. False (logged) when the buffer is missing or empty or
  // the system cannot supply random bytes; the buffer's content is then not random.
  static bool Get(void* buffer, size_t buffer_len);
};

}  // namespace oxel::secure
