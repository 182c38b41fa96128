#include "oxel/transport/compression.h"

#include <lz4.h>

#include <cstring>
#include <memory>

#include "oxel/core/logger.h"

namespace oxel {

namespace {

// The compression state of the calling thread. A fresh state is 16 KiB that LZ4's one-shot call
// clears for every block, a third of the time of an order-sized block; this one is cleared once and
// then only marked as holding no earlier data before each block, so every block stands alone (no
// reference to data before it) as the one-shot call's would, in the same block format.
LZ4_stream_t* ThreadState() {
  thread_local const std::unique_ptr<LZ4_stream_t> state = [] {
    auto fresh = std::make_unique<LZ4_stream_t>();
    LZ4_initStream(fresh.get(), sizeof(LZ4_stream_t));
    return fresh;
  }();
  LZ4_resetStream_fast(state.get());
  return state.get();
}

}  // namespace

size_t GetCompressionResultBufferSize(size_t in_buffer_size) {
  // LZ4 bounds inputs up to LZ4_MAX_INPUT_SIZE; beyond that nothing can be compressed, and the bound
  // of 0 makes every caller's room check fail.
  if (in_buffer_size > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return 0;
  return static_cast<size_t>(LZ4_compressBound(static_cast<int>(in_buffer_size))) +
         sizeof(Compression::decompressed_data_size_t);
}

size_t Compression::Compress(const void* in_buffer, size_t in_buffer_size, void* out_buffer, size_t out_buffer_size) {
  if (OXEL_CHECK_FAILED(in_buffer == nullptr)) return 0;
  if (OXEL_CHECK_FAILED(in_buffer_size <= 1)) return 0;
  if (OXEL_CHECK_FAILED(in_buffer_size > kMaxDecompressedDataSize)) return 0;
  if (OXEL_CHECK_FAILED(out_buffer == nullptr)) return 0;
  if (OXEL_CHECK_FAILED(out_buffer_size < GetCompressionResultBufferSize(in_buffer_size))) return 0;
  // Inputs past LZ4's limit have a bound of 0 and were refused above, so every length fits an int.
  auto* out = static_cast<uint8_t*>(out_buffer);
  const size_t room = out_buffer_size - sizeof(decompressed_data_size_t);
  const int capacity = room > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(room);
  const int compressed_size = LZ4_compress_fast_continue(
      ThreadState(), static_cast<const char*>(in_buffer), reinterpret_cast<char*>(out + sizeof(decompressed_data_size_t)),
      static_cast<int>(in_buffer_size), capacity, 1);
  if (OXEL_CHECK_FAILED(compressed_size <= 0)) return 0;
  if (OXEL_CHECK_FAILED(static_cast<size_t>(compressed_size) > out_buffer_size - sizeof(decompressed_data_size_t))) {
    return 0;
  }
  const auto prefix = static_cast<decompressed_data_size_t>(in_buffer_size);
  std::memcpy(out, &prefix, sizeof(prefix));
  return static_cast<size_t>(compressed_size) + sizeof(decompressed_data_size_t);
}

size_t Compression::GetDecompressionResultBufferSize(const void* compressed_data, size_t compressed_data_size) {
  if (OXEL_CHECK_FAILED(compressed_data == nullptr || compressed_data_size < sizeof(decompressed_data_size_t))) {
    return 0;
  }
  decompressed_data_size_t size = 0;
  std::memcpy(&size, compressed_data, sizeof(size));
  return size;
}

size_t Compression::Decompress(const void* in_buffer, size_t in_buffer_size, void* out_buffer,
                               size_t out_buffer_size) {
  if (OXEL_CHECK_FAILED(in_buffer == nullptr)) return 0;
  if (OXEL_CHECK_FAILED(in_buffer_size <= sizeof(decompressed_data_size_t))) return 0;
  if (OXEL_CHECK_FAILED(out_buffer == nullptr)) return 0;
  decompressed_data_size_t original_data_size = 0;
  std::memcpy(&original_data_size, in_buffer, sizeof(original_data_size));
  if (OXEL_CHECK_FAILED(original_data_size == 0)) return 0;
  if (OXEL_CHECK_FAILED(out_buffer_size < original_data_size)) return 0;
  const size_t block_size = in_buffer_size - sizeof(decompressed_data_size_t);
  if (block_size > static_cast<size_t>(INT32_MAX)) {
    OXEL_LOG_ERROR("compressed block of %zu bytes is too large", block_size);
    return 0;
  }
  const size_t room = out_buffer_size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : out_buffer_size;
  const int result = LZ4_decompress_safe(static_cast<const char*>(in_buffer) + sizeof(decompressed_data_size_t),
                                         static_cast<char*>(out_buffer), static_cast<int>(block_size),
                                         static_cast<int>(room));
  if (OXEL_CHECK_FAILED(result <= 0)) return 0;
  const size_t decompressed_size = static_cast<size_t>(result);
  if (OXEL_CHECK_FAILED(decompressed_size != GetDecompressionResultBufferSize(in_buffer, in_buffer_size))) return 0;
  return decompressed_size;
}

}  // namespace oxel
