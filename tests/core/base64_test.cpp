/*
 * Checks base64 encoding and decoding against fixed pairs, malformed texts and a round trip.
 * Decoding comes in two forms: one fills a byte vector and returns whether it worked, the other
 * returns the bytes as a string and gives an empty one on failure. Tests of the vector form start
 * with a filled vector, to show that old content never survives.
 */
#include "oxel/core/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::string {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case { std::string_view bytes; std::string_view text; };
  // The last pair needs its explicit length, as its final byte is zero. Its bits split into 62,
  // 63, 60 and 0, giving "+/8A" and so covering both symbols of the alphabet.
  const Case cases[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string_view("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(base64_encode(""), "");
  // A null pointer yields an empty text even with a non-zero length; it is not read.
  EXPECT_EQ(base64_encode(nullptr, 3), "");
}

TEST(Base64, DecodesGroupsPaddingAndShortTails) {
  struct Case { std::string_view text; std::string_view bytes; };
  // In "Zh==" the second character supplies only its top two bits, which are the same for "g" and
  // "h", so both decode to "f".
  const Case cases[] = {
      {"Zm9v", "foo"},        // four characters, three bytes
      {"Zm8=", "fo"},         // three characters and one '=', two bytes
      {"Zm9vYg", "foob"},     // padding may be left out
      {"Zg=====", "f"},       // the number of '=' is not limited
      {"Zm9vY", "foo"},       // a single leftover character gives nothing
      {"=", ""},              // padding alone decodes to nothing
      {"Zh==", "f"},          // unused low bits are ignored
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(base64_decode(c.text, bytes)) << c.text;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
  }
}

TEST(Base64, RefusesWhatIsNotBase64WithItsCheckLine) {
  // The expected lines tell the two refusals apart: a character outside the alphabet, and anything
  // but "=" once padding has begun.
  const char* const kAlphabetLine = "checks failed ['!is_base64(encoded_string[in])']";
  const char* const kPaddingLine = "checks failed ['encoded_string[++in] != '='']";
  struct Case { std::string_view text; const char* line; };
  const Case cases[] = {
      {"", "checks failed ['encoded_string.empty()']"},
      {"Zm9v Yg==", kAlphabetLine},
      {"Zm9v\nYg==", kAlphabetLine},
      {"Zm9v\r\n", kAlphabetLine},
      {"Zm9-", kAlphabetLine},                          // the URL-safe alphabet is not this one
      {std::string_view("Zm\0v", 4), kAlphabetLine},
      {"Zm9v\xC3\xA9", kAlphabetLine},                   // bytes above 127
      {"\xFF", kAlphabetLine},
      {"Zg==A", kPaddingLine},
      {"Zm=9", kPaddingLine},
      {"Zg= =", kPaddingLine},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(base64_decode(c.text, bytes)) << c.text;
    // A refusal also clears bytes decoded before the error, such as the "foo" in front of a line
    // break.
    EXPECT_TRUE(bytes.empty()) << c.text;
    EXPECT_TRUE(capture->Contains(c.line)) << c.text;
    EXPECT_EQ(base64_decode(c.text), "") << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  // Starts at 1 because the decoder refuses empty text.
  for (size_t length = 1; length <= bytes.size(); ++length) {
    const std::string_view part(bytes.data(), length);
    const std::string text = base64_encode(part);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 = 2
    // groups, so 8 characters.
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), part) << length;
  }
}

}  // namespace
}  // namespace oxel::string
