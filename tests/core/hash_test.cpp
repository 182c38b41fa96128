/*
 * Checks the digest functions and the secure random source through their return values, the bytes
 * they write and the log lines they leave on refusal. Digests are compared with known SHA-256
 * values, and the iterated form with a chain of single calls built by hand. Refusals are read from
 * a log capture that must be alive before the failing call is made. Random output can't be
 * compared with fixed values, so those tests look for differences between draws, positions and
 * threads.
 */
#include "oxel/core/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oxel/core/random.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::secure {
namespace {

using Digest = std::array<uint8_t, Hash::kHashLength>;

// Zero rounds picks the overload without a count, so this helper can't reach the iterated form's
// own check for zero. A failed call marks the test as failed but doesn't stop it, and the digest
// is returned all the same.
Digest Sha256(std::string_view text, uint32_t rounds = 0) {
  Digest digest{};
  const bool done = rounds == 0 ? Hash::Get(text.data(), text.size(), digest.data())
                                : Hash::Get(text.data(), text.size(), digest.data(), rounds);
  EXPECT_TRUE(done) << text;
  return digest;
}

TEST(Hash, GivesTheSha256DigestAsUpperCaseHex) {
  struct Case { const char* text; const char* digest; };
  const Case cases[] = {
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
  };
  for (const auto& c : cases) {
    const Digest digest = Sha256(c.text);
    EXPECT_EQ(Hash::ToString(digest.data(), digest.size()), c.digest) << c.text;
  }
}

TEST(Hash, IteratedFormChainsPlainDigests) {
  // The two adjacent literals join into one text of 8 + 16 = 24 characters; no zero byte lies
  // between them.
  const Digest once = Sha256("password" "0123456789abcdef");
  EXPECT_EQ(Sha256("password" "0123456789abcdef", 1), once);
  Digest twice{};
  ASSERT_TRUE(Hash::Get(once.data(), once.size(), twice.data()));
  EXPECT_EQ(Sha256("password" "0123456789abcdef", 2), twice);
  Digest expected = once;
  // Input and output are the same buffer here, so this also needs Get to work in place. The count
  // starts at 1 because the first round is already in expected: 999 more calls make 1000.
  for (int round = 1; round < 1000; ++round) ASSERT_TRUE(Hash::Get(expected.data(), expected.size(), expected.data()));
  EXPECT_EQ(Sha256("password" "0123456789abcdef", 1000), expected);
}

TEST(Hash, RefusesBadArgumentsWithTheirCheckLines) {
  Digest digest{};
  const char data[] = "x";
  // Every row breaks one argument and keeps the other two valid, so the logged line shows which
  // check refused the call.
  struct Case { const void* data; size_t length; uint8_t* hash; const char* line; };
  const Case cases[] = {
      {nullptr, 1, digest.data(), "checks failed ['data == nullptr']"},
      {data, 0, digest.data(), "checks failed ['data_length == 0']"},
      {data, 1, nullptr, "checks failed ['hash == nullptr']"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps a line logged by an earlier row from satisfying this one.
    testing::ScopedLogCapture capture;
    EXPECT_FALSE(Hash::Get(c.data, c.length, c.hash)) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
    // The iterated form reports its failed first round as well.
    capture->Clear();
    EXPECT_FALSE(Hash::Get(c.data, c.length, c.hash, 3)) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
    EXPECT_TRUE(capture->Contains("Hash::Get() failed")) << c.line;
  }
  testing::ScopedLogCapture capture;
  // Called directly because the helper above would turn zero rounds into a plain single hash.
  EXPECT_FALSE(Hash::Get(data, 1, digest.data(), 0));
  EXPECT_TRUE(capture->Contains("checks failed ['number_of_hashes == 0']"));
}

TEST(Hash, ToStringIsSixtyFourHexDigitsOrEmpty) {
  for (int i = 0; i < 20; ++i) {
    Digest digest{};
    ASSERT_TRUE(SecureRandom::Get(digest.data(), digest.size()));
    const std::string text = Hash::ToString(digest.data(), digest.size());
    ASSERT_EQ(text.size(), 64u);
    const auto is_upper_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), is_upper_hex)) << text;
  }
  Digest digest{};
  // A first byte of 0x0F must print as "0F", which fails if leading zeros are lost; 0xA0 at the
  // end shows that the high digit comes first.
  digest[0] = 0x0F;
  digest[31] = 0xA0;
  EXPECT_EQ(Hash::ToString(digest.data(), digest.size()),
            "0F000000000000000000000000000000000000000000000000000000000000A0");

  testing::ScopedLogCapture capture;
  EXPECT_EQ(Hash::ToString(nullptr, 32), "");
  EXPECT_TRUE(capture->Contains("checks failed ['hash == nullptr']"));
  // The pointer is valid and the length is one short of 32, so the length check alone can refuse
  // this call.
  EXPECT_EQ(Hash::ToString(digest.data(), 31), "");
  EXPECT_TRUE(capture->Contains("checks failed ['hash_length != kHashLength']"));
}

TEST(SecureRandom, RefusesAMissingOrEmptyBuffer) {
  testing::ScopedLogCapture capture;
  uint8_t byte = 0;
  EXPECT_FALSE(SecureRandom::Get(nullptr, 16));
  EXPECT_FALSE(SecureRandom::Get(&byte, 0));
  // One combined check covers both bad arguments, so the same line has to appear twice.
  EXPECT_EQ(capture->Count("checks failed ['!buffer || !buffer_len']"), 2u);
}

TEST(SecureRandom, FillsEveryByteWithFreshValues) {
  // Odd lengths, an exactly sized heap buffer (so a write past it is caught), and a buffer larger than
  // one kernel read returns at once.
  for (size_t length : {1u, 12u, 33u, 100000u}) {
    std::vector<uint8_t> first(length), second(length);
    ASSERT_TRUE(SecureRandom::Get(first.data(), length));
    ASSERT_TRUE(SecureRandom::Get(second.data(), length));
    // A single byte would match by chance once in 256 runs, so length 1 is checked for success
    // alone.
    if (length >= 12) {
      EXPECT_NE(first, second) << length;
    }
  }
  // No byte position is left untouched: over a few draws each position takes several values.
  constexpr size_t kLength = 12;
  std::vector<std::set<uint8_t>> seen(kLength);
  for (int draw = 0; draw < 8; ++draw) {
    // Zeroed again for each draw: a position that Get skipped would add 0 every time and its set
    // would stay at one value.
    uint8_t buffer[kLength] = {};
    ASSERT_TRUE(SecureRandom::Get(buffer, kLength));
    for (size_t i = 0; i < kLength; ++i) seen[i].insert(buffer[i]);
  }
  for (size_t i = 0; i < kLength; ++i) EXPECT_GT(seen[i].size(), 1u) << i;
}

TEST(SecureRandom, ThreadsStartedTogetherDrawDifferentBytes) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so the references they hold stay valid and no two threads
  // write to the same element.
  std::vector<std::array<uint8_t, 16>> draws(kThreads);
  std::vector<std::thread> threads;
  for (auto& draw : draws) threads.emplace_back([&draw] { EXPECT_TRUE(SecureRandom::Get(draw.data(), draw.size())); });
  for (auto& thread : threads) thread.join();
  const std::set<std::array<uint8_t, 16>> distinct(draws.begin(), draws.end());
  EXPECT_EQ(distinct.size(), draws.size());
}

}  // namespace
}  // namespace oxel::secure
