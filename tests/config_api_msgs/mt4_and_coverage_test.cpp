// The messages of package api.mt_gateway that this gateway never reads (MT4, STP endpoint, MT5
// coverage, contest stop-out, connected clients), kept byte-compatible with the configuration server.

#include <gtest/gtest.h>

#include <string>

#include "golden.h"
#include "oxel/config_api_msgs/mt_gateway.pb.h"
#include "oxel/support/wire_bytes.h"

namespace api::mt_gateway {
namespace {

using oxel::testing::Bytes;
using oxel::testing::ExpectGolden;
using oxel::testing::Hex;

TEST(Mt4Messages, HaveTheirFieldNumbersAndTypes) {
  // A double takes eight bytes with the lowest first, so 1.0 ends in F0 3F and 2.0 in 00 40. The
  // tags 11 and 19 are fields 2 and 3 with wire type 1.
  ExpectGolden<SetMt4SymbolSwapsRequest>({{"",
                                           [](auto& m) {
                                             m.set_symbol_name("S");
                                             m.set_swap_2(1.0);
                                             m.set_swap_3(2.0);
                                             m.set_recipient_token("t");
                                           },
                                           "0A 01 53 11 00 00 00 00 00 00 F0 3F 19 00 00 00 00 00 00 00 40 22 01 74"}});
  ExpectGolden<GetMt4SymbolsResponse>({{"",
                                        [](auto& m) {
                                          m.set_result(SUCCESS);
                                          m.add_mt4_symbols()->set_symbol("S");
                                          // Merely asking for the mutable submessage makes it
                                          // present, and it is written as 1A 00, a field of length
                                          // zero.
                                          m.mutable_configuration();
                                        },
                                        "08 01 12 03 0A 01 53 1A 00"}});
  ExpectGolden<Mt4Session>({{"all zero", [](auto&) {}, ""},
                            {"four values", [](auto& m) { m.set_value_1(1); m.set_value_2(2); m.set_value_3(3); m.set_value_4(4); },
                             "08 01 10 02 18 03 20 04"}});
  // The zero test looks at the bits of a double: -0.0 has its sign bit set and is written, 0.0 is
  // left out. Field numbers from 16 up need a tag of two bytes, such as 17 * 8 + 1 = 137, written
  // 89 01.
  ExpectGolden<Mt4Symbol>({
      {"negative zero is written", [](auto& m) { m.set_setting_17(-0.0); }, "89 01 00 00 00 00 00 00 00 80"},
      {"positive zero is not", [](auto& m) { m.set_setting_17(0.0); }, ""},
      {"sessions and the last field",
       [](auto& m) {
         // Two nested levels give two lengths: 04 covers the session with its inner tag and
         // length, 02 only the inner 08 01.
         m.add_sessions()->add_sessions_2()->set_value_1(1);
         m.set_setting_37(1.0);
       },
       "6A 04 12 02 08 01 A9 02 00 00 00 00 00 00 F0 3F"},
  });
  // The two extreme values tell int32 from uint32: both have all 32 bits set, but only the signed
  // one is extended to 64 bits and grows to ten bytes.
  ExpectGolden<Mt4SecurityGroup>({
      {"int32 -1 takes ten bytes", [](auto& m) { m.set_setting_9(-1); }, "48 FF FF FF FF FF FF FF FF FF 01"},
      {"uint32 max takes five", [](auto& m) { m.set_setting_10(4294967295u); }, "50 FF FF FF FF 0F"},
      {"field 17 after the gap", [](auto& m) { m.set_setting_17(true); }, "88 01 01"},
  });
  // Packed numbers share one tag and one length: 03 counts the bytes 01 and AC 02, not the
  // elements. An enumeration is encoded like an int32, so -1 takes ten bytes here too.
  ExpectGolden<Mt4Group>({
      {"packed setting_40", [](auto& m) { m.add_setting_40(1); m.add_setting_40(300); }, "C2 02 03 01 AC 02"},
      {"enumeration -1", [](auto& m) { m.set_setting_35(static_cast<Mt4CloseSequence>(-1)); },
       "98 02 FF FF FF FF FF FF FF FF FF 01"},
  });
  // The named enumeration values fix their numbers on the wire as well: USE_LOSS must be 3 here,
  // and CURRENCY must be 1 in the next table.
  ExpectGolden<SetMt4GroupMarginRequest>(
      {{"", [](auto& m) { m.set_group_name("g"); m.set_setting_4(USE_LOSS); m.set_recipient_token("t"); }, "0A 01 67 20 03 2A 01 74"}});
  ExpectGolden<SetMt4SecurityGroupMarkupsRequest>(
      {{"", [](auto& m) { m.set_group_name("g"); m.set_setting_9(CURRENCY); m.set_recipient_token("t"); }, "0A 01 67 48 01 52 01 74"}});
}

TEST(Mt4Messages, ReadSetting40PackedOrNotAndKeepUndeclaredFields) {
  Mt4Group unpacked;
  // Here each element has its own tag, C0 02, which is field 40 with wire type 0. A reader has to
  // accept this form although the message itself writes the packed one.
  ASSERT_TRUE(unpacked.ParseFromString(Bytes("C0 02 01 C0 02 AC 02")));
  ASSERT_EQ(unpacked.setting_40_size(), 2);
  EXPECT_EQ(unpacked.setting_40(0), 1u);
  EXPECT_EQ(unpacked.setting_40(1), 300u);

  Mt4Group with_field_29;
  ASSERT_TRUE(with_field_29.ParseFromString(Bytes("E8 01 05 0A 01 67")));
  // The undeclared field 29 came first in the input but is written after the declared ones. Its
  // survival matters when a message is read and sent on, since dropping it would lose the peer's
  // data.
  EXPECT_EQ(Hex(with_field_29.SerializeAsString()), "0A 01 67 E8 01 05");

  Mt4SecurityGroup with_field_16;
  ASSERT_TRUE(with_field_16.ParseFromString(Bytes("80 01 05 08 01")));
  // Field 16 is the gap between the declared fields of this message and is kept in the same way.
  EXPECT_EQ(Hex(with_field_16.SerializeAsString()), "08 01 80 01 05");
}

TEST(Mt4Messages, RefuseASymbolThatIsNotUtf8) {
  GetMt4SymbolsResponse response;
  // The bad string sits in a nested symbol, yet the parse of the outer response fails.
  EXPECT_FALSE(response.ParseFromString(Bytes("12 04 0A 02 C3 28")));
  EXPECT_TRUE(response.ParseFromString(Bytes("12 04 0A 02 C3 A9")));
  EXPECT_EQ(Mt4Symbol().GetTypeName(), "api.mt_gateway.Mt4Symbol");
}

TEST(OtherMessages, HaveTheirFieldNumbersAndTypes) {
  // Port 443 is 3 * 128 + 59, so it is written as BB 03: 59 with the continuation bit, then 3.
  ExpectGolden<SetStpEndpointRequest>({
      {"only the port", [](auto& m) { m.set_remote_port(443); }, "20 BB 03"},
      {"every field",
       [](auto& m) {
         m.set_target_id(1);
         m.set_password("p");
         m.set_remote_host("h");
         m.set_remote_port(443);
         m.set_ipv4(true);
         m.set_recipient_id(2);
         m.set_recipient_token("t");
       },
       "08 01 12 01 70 1A 01 68 20 BB 03 28 01 30 02 3A 01 74"},
  });
  ExpectGolden<Mt5CoverageConfiguration>({
      {"optional fields set to their defaults",
       [](auto& m) {
         // This field has no presence, so setting it to zero leaves no bytes. The other three do
         // track it and appear as 20 00, 2A 00 and 48 00; the empty string is a tag with length
         // zero.
         m.set_setting_1(0);
         m.set_setting_4(0);
         m.set_manual_hedging_groups("");
         m.set_setting_9(false);
       },
       "20 00 2A 00 48 00"},
      {"lists and the rest",
       [](auto& m) {
         m.set_setting_2(1);
         m.set_groups("g");
         m.add_symbol_mappings()->set_symbol_to("b");
         m.set_setting_7(3);
         // The rule's length is 0B: one tag byte and the ten bytes of -1.
         m.add_exposure_hedging_rules()->set_setting_3(-1);
       },
       "10 01 1A 01 67 32 03 12 01 62 38 03 42 0B 18 FF FF FF FF FF FF FF FF FF 01"},
  });
  ExpectGolden<SetMt5CoverageConfigurationRequest>({{"",
                                                     [](auto& m) {
                                                       m.set_recipient_id(2);
                                                       m.set_recipient_token("t");
                                                       // The two 1A tags belong to different messages: the
                                                       // first is the configuration within the request, the
                                                       // second the groups within the configuration.
                                                       m.mutable_configuration()->set_groups("g");
                                                     },
                                                     "08 02 12 01 74 1A 03 1A 01 67"}});
  // The two rows differ by 12 00 alone, which is how a reader tells an empty configuration from a
  // missing one.
  ExpectGolden<GetMt5CoverageConfigurationResponse>({
      {"empty configuration", [](auto& m) { m.set_result(SUCCESS); m.mutable_configuration(); }, "08 01 12 00"},
      {"no configuration", [](auto& m) { m.set_result(SUCCESS); }, "08 01"},
  });
  // An explicit zero costs nine bytes here, the tag and eight zero bytes, because setting_2 tracks
  // its presence.
  ExpectGolden<StopoutConfiguration>({
      {"zero set is written", [](auto& m) { m.set_setting_2(0.0); }, "11 00 00 00 00 00 00 00 00"},
      {"pattern and setting_3", [](auto& m) { m.set_group_patterns("g"); m.set_setting_3(1.0); },
       "0A 01 67 19 00 00 00 00 00 00 F0 3F"},
  });
  ExpectGolden<SetMt4ContestStopoutConfigurationResponse>({{"",
                                                            [](auto& m) {
                                                              m.set_result(SUCCESS);
                                                              // The lengths shrink inwards: 05 for the
                                                              // configuration, 03 for its one entry and 01 for the
                                                              // pattern.
                                                              m.mutable_configuration()->add_stopout_configurations()->set_group_patterns("g");
                                                            },
                                                            "08 01 12 05 0A 03 0A 01 67"}});
  ExpectGolden<SetMt4ContestStopoutMonitoringRequest>({{"",
                                                        [](auto& m) {
                                                          // The two tokens get different letters, so that
                                                          // swapped field numbers would change the bytes.
                                                          m.set_recipient_id(2);
                                                          m.set_recipient_token("t");
                                                          m.set_monitoring_token("m");
                                                        },
                                                        "08 02 12 01 74 1A 01 6D"}});
  ExpectGolden<ConnectedClient>({{"every field",
                                  [](auto& m) {
                                    // Each value equals its field number, so a swapped pair would
                                    // show up in the bytes.
                                    m.set_value_1(1);
                                    m.set_value_2(2);
                                    m.set_value_3(3);
                                    m.set_value_4(4);
                                    m.set_value_5(5);
                                    m.set_value_6(6);
                                  },
                                  "08 01 10 02 18 03 20 04 28 05 30 06"}});
  ExpectGolden<GetConnectedClientsResponse>(
      {{"", [](auto& m) { m.set_result(SUCCESS); m.add_clients()->set_value_1(1); }, "08 01 12 02 08 01"}});
}

TEST(OtherMessages, ConnectedClientsRequestIsEmptyAndKeepsWhatItIsSent) {
  GetConnectedClientsRequest request;
  EXPECT_EQ(request.SerializeAsString(), "");
  // The request declares no fields, so 08 01 is unknown to it. The parse must still succeed and
  // the bytes must come back unchanged, which lets a peer add fields without breaking this reader.
  ASSERT_TRUE(request.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(Hex(request.SerializeAsString()), "08 01");
}

}  // namespace
}  // namespace api::mt_gateway
