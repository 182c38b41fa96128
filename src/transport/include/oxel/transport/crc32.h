#pragma once

#include <cstddef>
#include <cstdint>

namespace oxel::secure {

// The payload checksum of transport packets: the reflected CRC-32 of the polynomial 0xEDB88320 (the
// byte table of the common CRC-32), started at 0 and without the final inversion. It therefore differs
// from zlib's CRC-32: "abc" gives 0xCA6598D0. A missing or empty buffer is logged and gives 0.
// Pure function, callable from any thread.
uint32_t crc32(const void* data, size_t data_size);

}  // namespace oxel::secure
