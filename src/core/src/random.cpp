/*
 * Fills a caller's buffer with random bytes from the kernel, turning to the crypto library only
 * when the kernel call fails.
 */
#include "oxel/core/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "oxel/core/logger.h"

namespace oxel::secure {
namespace {

// The kernel's generator; false when it cannot be used at all.
bool FillFromKernel(uint8_t* buffer, size_t length) {
  size_t filled = 0;
  while (filled < length) {
    const ssize_t count = getrandom(buffer + filled, length - filled, 0);
    if (count > 0) {
      // One call may deliver fewer bytes than asked, so the next continues after them; an
      // interrupted call is simply repeated.
      filled += static_cast<size_t>(count);
    } else if (count < 0 && errno != EINTR) {
      // Copied first, since logging may change errno.
      const int error = errno;
      OXEL_LOG_WARNING("getrandom() failed [%d: %s]", error, std::strerror(error));
      return false;
    }
  }
  return true;
}

// The crypto library's generator, which seeds itself from the system.
bool FillFromCryptoLibrary(uint8_t* buffer, size_t length) {
  while (length > 0) {
    // RAND_bytes takes an int length: 3221225472 bytes go as 2147483647, then 1073741825.
    const size_t chunk = std::min<size_t>(length, INT_MAX);
    if (RAND_bytes(buffer, static_cast<int>(chunk)) != 1) {
      OXEL_LOG_ERROR("RAND_bytes() failed");
      return false;
    }
    buffer += chunk;
    length -= chunk;
  }
  return true;
}

}  // namespace

bool SecureRandom::Get(void* buffer, size_t buffer_len) {
  if (OXEL_CHECK_FAILED(!buffer || !buffer_len)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The fallback refills the whole buffer, overwriting whatever the kernel had already delivered.
  return FillFromKernel(bytes, buffer_len) || FillFromCryptoLibrary(bytes, buffer_len);
}

}  // namespace oxel::secure
