// The frame header schema (package protobuf) against bytes worked out by hand from its field tables.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "oxel/config_api_msgs/header.pb.h"
#include "oxel/support/wire_bytes.h"

namespace {

using oxel::testing::Bytes;
using oxel::testing::Hex;

TEST(FrameHeaderSchema, HeaderSizeIsAlwaysFiveBytesOfFixed32) {
  struct Case { uint32_t header_size; const char* bytes; };
  // The tag 0D is field 1 with wire type 5, followed by four bytes with the lowest first, so
  // 0x01020304 is written as 04 03 02 01. A varint would change its length with the value and
  // could not serve as a prefix of constant size.
  const Case cases[] = {
      {4, "0D 04 00 00 00"},
      {0x01020304, "0D 04 03 02 01"},
      {0xFFFFFFFF, "0D FF FF FF FF"},
      {0, ""},  // a zero size vanishes, which is why a valid frame never has one
  };
  for (const auto& c : cases) {
    ::protobuf::HeaderSize message;
    message.set_header_size(c.header_size);
    EXPECT_EQ(Hex(message.SerializeAsString()), c.bytes) << c.header_size;
  }
}

TEST(FrameHeaderSchema, HeaderFieldsHaveTheirNumbersAndTypes) {
  struct Case { const char* name; std::function<void(::protobuf::Header&)> fill; const char* bytes; };
  // Varints carry seven bits a byte, lowest first: 300 is 0x2C with the continuation bit, AC,
  // followed by 300 >> 7 = 2. A negative int32 is extended to 64 bits, which takes ten bytes. Zero
  // numbers are left out, but omit_configuration tracks its presence and is written even when
  // false.
  const Case cases[] = {
      {"heartbeat answer", [](auto& h) { h.set_message_type(1); h.set_request_id(7); }, "08 01 18 07"},
      {"every field",
       [](auto& h) {
         h.set_message_type(6);
         h.set_sender_id(300);
         h.set_request_id(150);
         h.set_body_size(2);
         h.set_token("ab");
         h.set_omit_configuration(true);
       },
       "08 06 10 AC 02 18 96 01 20 02 2A 02 61 62 30 01"},
      {"omit_configuration set to false is written", [](auto& h) { h.set_omit_configuration(false); }, "30 00"},
      {"zero numbers and empty token vanish",
       [](auto& h) { h.set_message_type(0); h.set_sender_id(0); h.set_token(""); }, ""},
      {"negative type takes ten bytes", [](auto& h) { h.set_message_type(-1); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"body_size is a 32-bit varint", [](auto& h) { h.set_body_size(0xFFFFFFFF); }, "20 FF FF FF FF 0F"},
      {"request id of 64 bits", [](auto& h) { h.set_request_id(uint64_t{1} << 32 | 5); }, "18 85 80 80 80 10"},
  };
  for (const auto& c : cases) {
    ::protobuf::Header header;
    c.fill(header);
    EXPECT_EQ(Hex(header.SerializeAsString()), c.bytes) << c.name;
  }
}

TEST(FrameHeaderSchema, ReadsBackWhatTheTableSays) {
  ::protobuf::Header header;
  const std::string bytes = Bytes("08 06 10 AC 02 18 96 01 20 02 2A 02 61 62 30 00");
  ASSERT_TRUE(header.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(header.message_type(), 6);
  EXPECT_EQ(header.sender_id(), 300u);
  EXPECT_EQ(header.request_id(), 150u);
  EXPECT_EQ(header.body_size(), 2u);
  EXPECT_EQ(header.token(), "ab");
  // Presence lets a reader tell a flag sent as false from one that was not sent, as in the second
  // message below.
  EXPECT_TRUE(header.has_omit_configuration());
  EXPECT_FALSE(header.omit_configuration());

  ::protobuf::Header without_flag;
  ASSERT_TRUE(without_flag.ParseFromString(Bytes("08 01")));
  EXPECT_FALSE(without_flag.has_omit_configuration());
}

TEST(FrameHeaderSchema, RefusesATokenThatIsNotUtf8) {
  ::protobuf::Header header;
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, whereas A9 can. One bad string
  // fails the whole parse.
  EXPECT_FALSE(header.ParseFromString(Bytes("08 01 2A 02 C3 28")));
  EXPECT_TRUE(header.ParseFromString(Bytes("08 01 2A 02 C3 A9")));
}

TEST(FrameHeaderSchema, TypeNamesAreThoseOfThePackage) {
  // The package name is not part of the serialized bytes, so the tables above cannot check it.
  EXPECT_EQ(::protobuf::HeaderSize().GetTypeName(), "protobuf.HeaderSize");
  EXPECT_EQ(::protobuf::Header().GetTypeName(), "protobuf.Header");
}

}  // namespace
