#include "oxel/transport/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <limits>

#include "oxel/core/logger.h"

namespace oxel::secure {
namespace {

// zlib's crc32 inverts the register on entry and on exit: zlib(c, d) = ~raw(~c, d). Inverting on both
// sides leaves the raw register update, which is this checksum's.
uint32_t RawBytewise(uint32_t crc, const uint8_t* bytes, size_t size) {
  uLong register_value = ~crc & 0xFFFFFFFFul;
  while (size > 0) {
    const size_t chunk = size < std::numeric_limits<uInt>::max() ? size : std::numeric_limits<uInt>::max();
    register_value = ::crc32(register_value, bytes, static_cast<uInt>(chunk));
    bytes += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(~register_value);
}

#if defined(__x86_64__)
// The raw register update over `size` bytes (at least 64, a multiple of 16) by carry-less
// multiplication: four 128-bit lanes are folded 64 bytes at a time, then into one lane, which a Barrett
// reduction brings back to 32 bits. The constants are the powers of x modulo the bit-reflected
// polynomial 0xEDB88320 that a fold over 512 bits, over 128 bits and over 64 bits needs, and the
// polynomial with its Barrett quotient. An order packet's checksum costs about 40 ns so, against
// about 120-200 ns one table step per byte.
[[gnu::target("pclmul,sse4.1")]] inline __m128i Load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// A lane folded onto the next: its low half times one constant, its high half times the other.
[[gnu::target("pclmul,sse4.1")]] inline __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x11), next),
                       _mm_clmulepi64_si128(lane, constants, 0x00));
}

[[gnu::target("pclmul,sse4.1")]] uint32_t RawFolded(uint32_t crc, const uint8_t* bytes, size_t size) {
  alignas(16) static constexpr uint64_t kFold4[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static constexpr uint64_t kFold1[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static constexpr uint64_t kFold64[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static constexpr uint64_t kBarrett[] = {0x01db710641, 0x01f7011641};
  __m128i lane1 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i lane2 = Load(bytes + 16);
  __m128i lane3 = Load(bytes + 32);
  __m128i lane4 = Load(bytes + 48);
  bytes += 64;
  size -= 64;
  __m128i constants = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  for (; size >= 64; bytes += 64, size -= 64) {
    lane1 = Fold(lane1, constants, Load(bytes));
    lane2 = Fold(lane2, constants, Load(bytes + 16));
    lane3 = Fold(lane3, constants, Load(bytes + 32));
    lane4 = Fold(lane4, constants, Load(bytes + 48));
  }
  constants = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  __m128i value = Fold(lane1, constants, lane2);
  value = Fold(value, constants, lane3);
  value = Fold(value, constants, lane4);
  for (; size >= 16; bytes += 16, size -= 16) value = Fold(value, constants, Load(bytes));

  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  value = _mm_xor_si128(_mm_srli_si128(value, 8), _mm_clmulepi64_si128(value, constants, 0x10));
  constants = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  value = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(value, low32), constants, 0x00), _mm_srli_si128(value, 4));
  constants = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(value, low32), constants, 0x10);
  quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), constants, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(value, quotient), 1));
}

bool HasCarrylessMultiply() {
  __builtin_cpu_init();  // this runs before main, maybe before the runtime's own call
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
const bool kHasCarrylessMultiply = HasCarrylessMultiply();
#endif

}  // namespace

uint32_t crc32(const void* data, size_t data_size) {
  if (OXEL_CHECK_FAILED(!data || !data_size)) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = 0;
#if defined(__x86_64__)
  if (kHasCarrylessMultiply && data_size >= 64) {
    const size_t folded = data_size & ~size_t{15};
    crc = RawFolded(crc, bytes, folded);
    bytes += folded;
    data_size -= folded;
    if (data_size == 0) return crc;
  }
#endif
  return RawBytewise(crc, bytes, data_size);
}

}  // namespace oxel::secure
