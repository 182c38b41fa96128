/*
 * Exercises the LZ4 wrapper that puts the original length, as four little-endian bytes, in front
 * of one compressed block. Callers size the output with one of the two buffer-size functions, then
 * call Compress or Decompress, which return the bytes written or 0 on refusal. The tests cover
 * round trips, independence of blocks packed on one thread, a block built by hand, and the log
 * line that belongs to each refusal.
 */
#include "oxel/transport/compression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel {
namespace {

TEST(Compression, RoundTripsAndPrefixesTheOriginalLength) {
  std::vector<uint8_t> text(5000);
  // The 11-byte phrase repeats some 450 times, so the packed form must come out smaller than the
  // 5000 bytes put in, even with the length prefix.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("order book "[i % 11]);
  std::vector<uint8_t> packed(GetCompressionResultBufferSize(text.size()));
  const size_t packed_size = Compression::Compress(text.data(), text.size(), packed.data(), packed.size());
  ASSERT_GT(packed_size, 4u);
  ASSERT_LT(packed_size, text.size());
  EXPECT_EQ(Compression::GetDecompressionResultBufferSize(packed.data(), packed_size), 5000u);
  std::vector<uint8_t> restored(text.size());
  EXPECT_EQ(Compression::Decompress(packed.data(), packed_size, restored.data(), restored.size()), text.size());
  EXPECT_EQ(restored, text);
}

// The thread's compression state is reused: each block must still stand alone. The same payload
// twice in a row packs to the same bytes (the second refers to nothing of the first), and blocks of
// one thread decompress one by one in any order.
TEST(Compression, EveryBlockStandsAloneThoughTheThreadsStateIsReused) {
  const auto payload = [](char seed) {
    std::vector<uint8_t> text(224);
    // Every 13th byte gets its index added, the rest stay at the seed. With 'a' (97), byte 13
    // becomes 110, and byte 221 becomes 318, which the cast wraps to 62.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(seed + (i % 13 == 0 ? i : 0));
    return text;
  };
  const std::vector<std::vector<uint8_t>> texts = {payload('a'), payload('a'), payload('q'), payload('a')};
  std::vector<std::vector<uint8_t>> packed;
  for (const auto& text : texts) {
    std::vector<uint8_t> out(GetCompressionResultBufferSize(text.size()));
    out.resize(Compression::Compress(text.data(), text.size(), out.data(), out.size()));
    ASSERT_GT(out.size(), 4u);
    packed.push_back(out);
  }
  EXPECT_EQ(packed[1], packed[0]);
  EXPECT_EQ(packed[3], packed[0]);
  // Counts 3, 2, 1, 0. The decrement sits inside the condition because an unsigned index can't go
  // below zero to end the loop.
  for (size_t i = packed.size(); i-- > 0;) {
    std::vector<uint8_t> restored(texts[i].size());
    ASSERT_EQ(Compression::Decompress(packed[i].data(), packed[i].size(), restored.data(), restored.size()),
              texts[i].size());
    EXPECT_EQ(restored, texts[i]);
  }
}

// A hand-made payload: prefix 64, then one LZ4 block of a literal 'A', a 58-byte match at offset 1 and
// five closing literals.
TEST(Compression, ReadsAHandMadeLz4Block) {
  // The token 0x1F means one literal and a match length of 15 or more. The match is 15 + 4 (LZ4's
  // minimum) + 0x27 (39) = 58 bytes, copied from offset 0x0001. The token 0x50 brings the last
  // five literals, so 1 + 58 + 5 = 64, which is the prefix 0x40.
  const uint8_t packed[] = {0x40, 0x00, 0x00, 0x00, 0x1F, 'A', 0x01, 0x00, 0x27, 0x50, 'A', 'A', 'A', 'A', 'A'};
  std::vector<uint8_t> restored(64);
  ASSERT_EQ(Compression::Decompress(packed, sizeof(packed), restored.data(), restored.size()), 64u);
  EXPECT_EQ(restored, std::vector<uint8_t>(64, 'A'));
}

TEST(Compression, RefusesWhatItCannotDoWithTheCheckThatFailed) {
  testing::ScopedLogCapture capture;
  uint8_t out[64] = {};
  const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    size_t result;
    const char* line;
  };
  // The calls run while this table is being initialised, so all their lines are in the capture
  // before the loop starts. An output of 8 bytes for 8 bytes of input is refused because the
  // worst-case packed size is larger than the input.
  const Case cases[] = {
      {Compression::Compress(nullptr, 8, out, sizeof(out)), "['in_buffer == nullptr']"},
      {Compression::Compress(in, 1, out, sizeof(out)), "['in_buffer_size <= 1']"},
      {Compression::Compress(in, 8, nullptr, 64), "['out_buffer == nullptr']"},
      {Compression::Compress(in, 8, out, 8), "['out_buffer_size < GetCompressionResultBufferSize(in_buffer_size)']"},
      {Compression::Decompress(nullptr, 8, out, sizeof(out)), "['in_buffer == nullptr']"},
      {Compression::Decompress(in, 4, out, sizeof(out)), "['in_buffer_size <= sizeof(decompressed_data_size_t)']"},
      {Compression::Decompress(in, 8, nullptr, 8), "['out_buffer == nullptr']"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, 0u) << c.line;
    EXPECT_TRUE(capture->Contains(std::string("checks failed ") + c.line)) << c.line;
  }
  const uint8_t zero_prefix[] = {0, 0, 0, 0, 0x10, 'A'};
  EXPECT_EQ(Compression::Decompress(zero_prefix, sizeof(zero_prefix), out, sizeof(out)), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['original_data_size == 0']"));
  // Read as little-endian, this prefix is 256, more than the 64 bytes of out. The size check has
  // to come before LZ4 gets to write anything.
  const uint8_t big_prefix[] = {0x00, 0x01, 0x00, 0x00, 0x10, 'A'};
  EXPECT_EQ(Compression::Decompress(big_prefix, sizeof(big_prefix), out, sizeof(out)), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['out_buffer_size < original_data_size']"));
  EXPECT_EQ(Compression::GetDecompressionResultBufferSize(in, 3), 0u);
  EXPECT_TRUE(capture->Contains(
      "checks failed ['compressed_data == nullptr || compressed_data_size < sizeof(decompressed_data_size_t)']"));
}

TEST(Compression, RefusesAPayloadWhosePrefixDiffersFromWhatLz4Restores) {
  testing::ScopedLogCapture capture;
  // The hand-made block restores 64 bytes; the prefix claims 63, then 65.
  uint8_t packed[] = {0x3F, 0x00, 0x00, 0x00, 0x1F, 'A', 0x01, 0x00, 0x27, 0x50, 'A', 'A', 'A', 'A', 'A'};
  std::vector<uint8_t> out(128);
  // The two wrong prefixes fail at different points. With room for 63 bytes LZ4 itself gives up on
  // the 64-byte block. With prefix 65 and 128 bytes of room LZ4 succeeds, and only the comparison
  // of 64 with 65 catches the mismatch.
  EXPECT_EQ(Compression::Decompress(packed, sizeof(packed), out.data(), 63), 0u);
  EXPECT_TRUE(capture->Contains("checks failed ['result <= 0']"));
  packed[0] = 0x41;
  EXPECT_EQ(Compression::Decompress(packed, sizeof(packed), out.data(), out.size()), 0u);
  EXPECT_TRUE(capture->Contains(
      "checks failed ['decompressed_size != GetDecompressionResultBufferSize(in_buffer, in_buffer_size)']"));
}

}  // namespace
}  // namespace oxel
