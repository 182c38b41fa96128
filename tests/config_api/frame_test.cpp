/*
 * Checks the writing side of the frame format. AppendFrame must add a size prefix, a header and a
 * body to the end of a string, or refuse and leave the string as it was. Expected frames are
 * spelled out in hex, so the writer is measured against the wire and not against the parser.
 */
#include "oxel/config_api/frame.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "oxel/support/capturing_logger.h"
#include "oxel/support/wire_bytes.h"

namespace oxel::protobuf {
namespace {

using testing::Hex;

TEST(FramePrefix, IsTheEncodedSizeOfAHeaderSize) { EXPECT_EQ(CalculateHeaderSizeMessageSize(), kFramePrefixSize); }

TEST(FrameWriter, WritesPrefixHeaderAndBodyAsTheLayoutSays) {
  struct Case { const char* name; FrameHeaderFields fields; std::string body; const char* bytes; };
  // In the second row the header takes 11 bytes, hence the prefix 0B. It carries the body size as
  // 20 02, which the writer takes from the body itself.
  const Case cases[] = {
      {"heartbeat answer", {.message_type = 1, .request_id = 7}, "", "0D 04 00 00 00 08 01 18 07"},
      {"response with body",
       {.message_type = 16, .sender_id = 5, .request_id = 9, .token = "t"},
       std::string("\x08\x01", 2),
       "0D 0B 00 00 00 08 10 10 05 18 09 20 02 2A 01 74 08 01"},
      {"request that omits the snapshot",
       {.message_type = 17, .request_id = 1, .omit_configuration = true},
       "",
       "0D 06 00 00 00 08 11 18 01 30 01"},
      {"omit flag set to false is written", {.message_type = 5, .omit_configuration = false}, "",
       "0D 04 00 00 00 08 05 30 00"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer shows that frames are appended, not written over it.
    std::string frame = "before";
    EXPECT_TRUE(AppendFrame(c.fields, c.body, frame)) << c.name;
    EXPECT_EQ(frame.substr(0, 6), "before") << c.name;
    EXPECT_EQ(Hex(frame.substr(6)), c.bytes) << c.name;
  }
}

TEST(FrameWriter, RefusesAFrameThatNoReaderWouldTake) {
  testing::ScopedLogCapture log;
  std::string frame = "kept";
  EXPECT_FALSE(AppendFrame({}, "", frame));  // every header field at its default: header size 0
  EXPECT_TRUE(log->Contains("checks failed ['header_size == 0']"));
  EXPECT_FALSE(AppendFrame({.message_type = 1}, std::string(11, 'b'), frame, {.max_body_size = 10}));
  EXPECT_TRUE(log->Contains("frame body of 11 bytes exceeds the limit of 10 bytes"));
  EXPECT_FALSE(AppendFrame({.message_type = 1, .token = std::string(100, 't')}, "", frame, {.max_header_size = 64}));
  EXPECT_TRUE(log->Contains("exceeds the limit of 64 bytes"));
  EXPECT_EQ(frame, "kept");
}

TEST(FreshRequestIds, CarryTheSecondsAboveADistinctCounter) {
  // The clock is read on both sides of the calls because a second may pass between them.
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  const uint64_t first = NewRequestId();
  const uint64_t second = NewRequestId();
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  for (const uint64_t id : {first, second}) {
    EXPECT_GE(id >> 32, before);
    EXPECT_LE(id >> 32, after);
  }
  // Two ids of the same second differ only in the low half.
  EXPECT_NE(static_cast<uint32_t>(first), static_cast<uint32_t>(second));
}

}  // namespace
}  // namespace oxel::protobuf
