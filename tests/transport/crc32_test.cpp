#include "oxel/transport/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "oxel/peers/engine_transport_peer.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::secure {
namespace {

TEST(Crc32, IsTheTableCrcStartedAtZeroWithoutFinalInversion) {
  EXPECT_EQ(crc32("abc", 3), 0xCA6598D0u);
  EXPECT_EQ(peers::ReferenceCrc32("abc", 3), 0xCA6598D0u);
  // One zero byte leaves a zero register: table[0] is 0.
  const uint8_t zero = 0;
  EXPECT_EQ(crc32(&zero, 1), 0u);
}

TEST(Crc32, RefusesAMissingOrEmptyBuffer) {
  testing::ScopedLogCapture capture;
  EXPECT_EQ(crc32(nullptr, 4), 0u);
  EXPECT_EQ(crc32("abc", 0), 0u);
  EXPECT_EQ(capture->Count("checks failed ['!data || !data_size']"), 2u);
}

// The fast routine must give exactly what the byte-table rule gives, at every length and alignment
// (word-at-a-time code has separate paths for heads, bodies and tails).
TEST(Crc32, MatchesTheByteTableRuleOnRandomDataOfManyLengthsAndAlignments) {
  std::mt19937_64 random(20261214);
  std::vector<uint8_t> data(70000 + 8);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  std::vector<size_t> lengths;
  for (size_t length = 1; length <= 600; ++length) lengths.push_back(length);
  for (size_t length : {1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 65535u, 65536u, 70000u}) lengths.push_back(length);
  for (size_t length : lengths) {
    for (size_t offset = 0; offset < 8; ++offset) {
      ASSERT_EQ(crc32(data.data() + offset, length), peers::ReferenceCrc32(data.data() + offset, length))
          << "length " << length << " offset " << offset;
    }
  }
}

}  // namespace
}  // namespace oxel::secure
