#include "oxel/transport/crc32.h"

#include <zlib.h>

#include <limits>

#include "oxel/core/logger.h"

namespace oxel::secure {

// zlib's crc32 inverts the register on entry and on exit: zlib(c, d) = ~raw(~c, d). Starting it at
// ~0 and inverting its result leaves the raw register update started at 0, which is this checksum,
// at the speed of zlib's word-at-a-time routine.
uint32_t crc32(const void* data, size_t data_size) {
  if (OXEL_CHECK_FAILED(!data || !data_size)) return 0;
  uLong crc = 0xFFFFFFFFul;
  const auto* bytes = static_cast<const Bytef*>(data);
  while (data_size > 0) {
    const size_t chunk = data_size < std::numeric_limits<uInt>::max() ? data_size : std::numeric_limits<uInt>::max();
    crc = ::crc32(crc, bytes, static_cast<uInt>(chunk));
    bytes += chunk;
    data_size -= chunk;
  }
  return static_cast<uint32_t>(~crc);
}

}  // namespace oxel::secure
