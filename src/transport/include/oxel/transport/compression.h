#pragma once

#include <cstddef>
#include <cstdint>

namespace oxel {

// LZ4 block compression of transport payloads. A compressed payload is the length of the original as
// a little-endian u32, then one LZ4 block (default compression, acceleration 1).
// Pure functions, callable from any thread; no allocation.
class Compression {
 public:
  using decompressed_data_size_t = uint32_t;
  static constexpr size_t kMaxDecompressedDataSize = 0xFFFFFFFE;

  // Length of the compressed payload (size prefix included), or 0 (logged) on failure. `out_buffer_size`
  // must be at least GetCompressionResultBufferSize(in_buffer_size); inputs of 0 or 1 byte are refused.
  static size_t Compress(const void* in_buffer, size_t in_buffer_size, void* out_buffer, size_t out_buffer_size);
  // Length of the restored data, or 0 (logged) on failure; the restored length must equal the size prefix.
  static size_t Decompress(const void* in_buffer, size_t in_buffer_size, void* out_buffer, size_t out_buffer_size);
  // The size prefix of a compressed payload; 0 (logged) when there is none.
  static size_t GetDecompressionResultBufferSize(const void* compressed_data, size_t compressed_data_size);
};

// The room Compress demands for `in_buffer_size` bytes: the LZ4 bound plus the size prefix.
size_t GetCompressionResultBufferSize(size_t in_buffer_size);

}  // namespace oxel
