// The requests and responses of package api.mt_gateway, against bytes worked out by hand from their
// field tables. The recipient fields stand at different numbers in different requests.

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

// recipient_id 2 and recipient_token "t" in every request below.
TEST(RequestMessages, HaveTheirFieldNumbersAndTypes) {
  // The expected bytes are protobuf wire format: a key byte, which is the field number shifted
  // left by three plus the wire type, then the value. Here 08 is field 1 as a varint with value 1,
  // and 12 is field 2 as a length-delimited value, followed by its length 01 and 74, the letter t.
  ExpectGolden<SetSenderIdResponse>({{"", [](auto& m) { m.set_sender_id(1); m.set_token("t"); }, "08 01 12 01 74"}});
  // The recipient pair sits at fields 1 and 2 in this request, so its bytes have the same layout
  // as the sender id and token above although the fields mean something else.
  ExpectGolden<ConfigurationRequest>(
      {{"", [](auto& m) { m.set_recipient_id(2); m.set_recipient_token("t"); }, "08 02 12 01 74"}});
  // Two payload fields come first and push the recipient to 3 and 4, giving keys 18 and 22. The
  // nested engine is written as 12 02 08 01: field 2, two bytes long, holding target_id 1.
  ExpectGolden<AddOrUpdateMatchingEngineRequest>({{"",
                                                   [](auto& m) {
                                                     m.set_old_name("o");
                                                     m.mutable_matching_engine()->set_target_id(1);
                                                     m.set_recipient_id(2);
                                                     m.set_recipient_token("t");
                                                   },
                                                   "0A 01 6F 12 02 08 01 18 02 22 01 74"}});
  // With a single payload field in front, the recipient moves to 2 and 3, so its keys become 10
  // and 1A. Code that reads the recipient cannot assume one position for the different requests.
  ExpectGolden<RemoveMatchingEngineRequest>(
      {{"", [](auto& m) { m.set_name("n"); m.set_recipient_id(2); m.set_recipient_token("t"); }, "0A 01 6E 10 02 1A 01 74"}});
  // The parameter is a nested message: 12 03 announces three bytes, and 0A 01 70 inside them is
  // the parameter's own field 1 with the name p.
  ExpectGolden<AddOrUpdateSymbolParameterRequest>({{"",
                                                    [](auto& m) {
                                                      m.set_symbol_name("S");
                                                      m.mutable_parameter()->set_name("p");
                                                      m.set_recipient_id(2);
                                                      m.set_recipient_token("t");
                                                    },
                                                    "0A 01 53 12 03 0A 01 70 18 02 22 01 74"}});
  // Removal names the parameter by a plain string in field 2, so the bytes are 12 01 70, without
  // the inner key and length that the nested parameter of the add request has.
  ExpectGolden<RemoveSymbolParameterRequest>({{"",
                                               [](auto& m) {
                                                 m.set_symbol_name("S");
                                                 m.set_parameter_name("p");
                                                 m.set_recipient_id(2);
                                                 m.set_recipient_token("t");
                                               },
                                               "0A 01 53 12 01 70 18 02 22 01 74"}});
  // Field 1 is a whole Parameter here, hence 0A 03 0A 01 70: the outer length 3 covers the inner
  // key, the inner length and the letter p.
  ExpectGolden<AddOrUpdateParameterRequest>({{"",
                                              [](auto& m) {
                                                m.mutable_parameter()->set_name("p");
                                                m.set_recipient_id(2);
                                                m.set_recipient_token("t");
                                              },
                                              "0A 03 0A 01 70 10 02 1A 01 74"}});
  // Field 1 is the bare name, 0A 01 70. It shares its number and wire type with the nested
  // parameter of the add request, so the key byte alone cannot tell the two requests apart.
  ExpectGolden<RemoveParameterRequest>({{"",
                                         [](auto& m) {
                                           m.set_parameter_name("p");
                                           m.set_recipient_id(2);
                                           m.set_recipient_token("t");
                                         },
                                         "0A 01 70 10 02 1A 01 74"}});
  // A true bool is a varint with value 1, so it takes the bytes 08 01.
  ExpectGolden<SetVerbosityRequest>(
      {{"", [](auto& m) { m.set_verbose(true); m.set_recipient_id(2); m.set_recipient_token("t"); }, "08 01 10 02 1A 01 74"}});
  // The multiplier 50 is hexadecimal 32 and fits one varint byte because it is below 128. Colour
  // and multiplier are separate top-level fields here, not a nested message, which puts the
  // recipient at 3 and 4.
  ExpectGolden<AddOrUpdateHedgingMultiplierColourRequest>({{"",
                                                            [](auto& m) {
                                                              m.set_colour(1);
                                                              m.set_multiplier(50);
                                                              m.set_recipient_id(2);
                                                              m.set_recipient_token("t");
                                                            },
                                                            "08 01 10 32 18 02 22 01 74"}});
  // The bytes equal those of the SetVerbosityRequest case, with colour 1 in the place of verbose
  // true. A payload therefore does not identify its own type.
  ExpectGolden<DeleteHedgingMultiplierColourRequest>(
      {{"", [](auto& m) { m.set_colour(1); m.set_recipient_id(2); m.set_recipient_token("t"); }, "08 01 10 02 1A 01 74"}});
  // The config is nested in field 1: the outer length 3 covers 0A 01 45, its symbol E.
  ExpectGolden<AddHedgingMultiplierConfigRequest>({{"",
                                                    [](auto& m) {
                                                      m.mutable_config()->set_symbol("E");
                                                      m.set_recipient_id(2);
                                                      m.set_recipient_token("t");
                                                    },
                                                    "0A 03 0A 01 45 10 02 1A 01 74"}});
  // Deletion carries a config message in field 1 just as the add request does, not a name or an
  // index, so both cases expect identical bytes.
  ExpectGolden<DeleteHedgingMultiplierConfigRequest>({{"",
                                                       [](auto& m) {
                                                         m.mutable_config()->set_symbol("E");
                                                         m.set_recipient_id(2);
                                                         m.set_recipient_token("t");
                                                       },
                                                       "0A 03 0A 01 45 10 02 1A 01 74"}});
  // The recipient comes first here and the config is field 3, key 1A. Its four bytes are
  // multiplier 7 at field 1 and login 9 at field 2; swapping those two numbers would still parse,
  // but with the values exchanged.
  ExpectGolden<AddOrUpdateHedgingMultiplierPerLoginRequest>({{"",
                                                              [](auto& m) {
                                                                m.set_recipient_id(2);
                                                                m.set_recipient_token("t");
                                                                m.mutable_config()->set_multiplier(7);
                                                                m.mutable_config()->set_login(9);
                                                              },
                                                              "08 02 12 01 74 1A 04 08 07 10 09"}});
  // Only the login is needed to delete, so field 3 is a plain varint, 18 09, where the matching
  // add request has a nested message.
  ExpectGolden<DeleteHedgingMultiplierPerLoginRequest>(
      {{"", [](auto& m) { m.set_recipient_id(2); m.set_recipient_token("t"); m.set_login(9); }, "08 02 12 01 74 18 09"}});
  ExpectGolden<ClearConfigurationRequest>(
      {{"", [](auto& m) { m.set_recipient_id(2); m.set_recipient_token("t"); }, "08 02 12 01 74"}});
  // The token is field 1 in this request, and the case sets no recipient id.
  ExpectGolden<GetConfigFileRequest>({{"", [](auto& m) { m.set_recipient_token("t"); }, "0A 01 74"}});
  // old_name tracks presence: setting it to an empty string still writes 0A 00, while leaving it
  // unset writes nothing and the output starts at field 2. A reader can thus tell an empty old
  // name from none at all.
  ExpectGolden<AddOrUpdateFloatingLeverageRule>({
      {"empty old name is written",
       [](auto& m) {
         m.set_old_name("");
         m.mutable_rule()->set_name("r");
         m.set_recipient_id(2);
         m.set_recipient_token("t");
       },
       "0A 00 12 03 0A 01 72 18 02 22 01 74"},
      {"no old name", [](auto& m) { m.mutable_rule()->set_name("r"); }, "12 03 0A 01 72"},
  });
  ExpectGolden<DeleteFloatingLeverageRule>(
      {{"", [](auto& m) { m.set_name("r"); m.set_recipient_id(2); m.set_recipient_token("t"); }, "0A 01 72 10 02 1A 01 74"}});
  ExpectGolden<ForceUpdateFloatingLeverageRuleRequest>(
      {{"", [](auto& m) { m.set_name("r"); m.set_recipient_id(2); m.set_recipient_token("t"); }, "0A 01 72 10 02 1A 01 74"}});
  // The recipient occupies 1 and 2 and the group is field 3, a plain string: 1A 01 78. The delete
  // request below has the same layout.
  ExpectGolden<AddFloatingLeverageSymbolGroupRequest>({{"",
                                                        [](auto& m) {
                                                          m.set_recipient_id(2);
                                                          m.set_recipient_token("t");
                                                          m.set_symbol_group("x");
                                                        },
                                                        "08 02 12 01 74 1A 01 78"}});
  ExpectGolden<DeleteFloatingLeverageSymbolGroupRequest>({{"",
                                                           [](auto& m) {
                                                             m.set_recipient_id(2);
                                                             m.set_recipient_token("t");
                                                             m.set_symbol_group("x");
                                                           },
                                                           "08 02 12 01 74 1A 01 78"}});
}

// Every response of the common shape: `result` 1, optional `configuration` 2.
template <typename Response>
void ExpectCommonShape() {
  // The check is instantiated for many types, so the type name is put into the failure message to
  // show which one broke.
  const std::string name = Response().GetTypeName();
  // The three cases separate an absent snapshot from an empty one: with none set the output ends
  // after the result, while calling mutable_configuration() alone adds 12 00. In the last case
  // INVALID_PARAMETER is 3, and 12 02 08 01 wraps a configuration with sender_id 1.
  ExpectGolden<Response>({
      {"omitted snapshot", [](auto& m) { m.set_result(SUCCESS); }, "08 01"},
      {"empty snapshot", [](auto& m) { m.set_result(SUCCESS); m.mutable_configuration(); }, "08 01 12 00"},
      {"snapshot", [](auto& m) { m.set_result(INVALID_PARAMETER); m.mutable_configuration()->set_sender_id(1); },
       "08 03 12 02 08 01"},
  });
  // A fresh response must report no configuration. Presence has to be asked through
  // has_configuration(), because the plain getter returns a default message when none is set.
  Response response;
  EXPECT_FALSE(response.has_configuration()) << name;
}

// The fold over the comma operator calls the check once for each type in the list, from left to
// right.
template <typename... Responses>
void ExpectCommonShapes() {
  (ExpectCommonShape<Responses>(), ...);
}

// A response type that follows the common numbering is covered by adding it to this list; one with
// different numbers needs a test of its own, like those in the next test.
TEST(ResponseMessages, ShareTheCommonShape) {
  ExpectCommonShapes<SetSenderIdResponseAck, AddOrUpdateMatchingEngineResponse, RemoveMatchingEngineResponse,
                     AddOrUpdateSymbolParameterResponse, RemoveSymbolParameterResponse, AddOrUpdateParameterResponse,
                     RemoveParameterResponse, SetVerbosityResponse, AddOrUpdateHedgingMultiplierColourResponse,
                     DeleteHedgingMultiplierColourResponse, AddHedgingMultiplierConfigResponse,
                     DeleteHedgingMultiplierConfigResponse, ClearConfigurationResponse,
                     AddOrUpdateHedgingMultiplierPerLoginResponse, DeleteHedgingMultiplierPerLoginResponse,
                     AddOrUpdateFloatingLeverageRuleResponse, DeleteFloatingLeverageRuleResponse,
                     AddFloatingLeverageSymbolGroupResponse, DeleteFloatingLeverageSymbolGroupResponse,
                     ForceUpdateFloatingLeverageRuleResponse, SetStpEndpointResponse, SetMt4SymbolSwapsResponse,
                     SetMt4GroupMarginResponse, SetMt4SecurityGroupMarkupsResponse>();
}

// These two types depart from the common shape and would fail ExpectCommonShape.
TEST(ResponseMessages, ConfigurationResponseWritesTheSnapshotFirst) {
  // The configuration is field 1 and the result field 2, so the empty snapshot 0A 00 precedes 10
  // 01. The setter order in the lambda is not what decides this; the field numbers are.
  ExpectGolden<ConfigurationResponse>({
      {"empty snapshot", [](auto& m) { m.mutable_configuration(); m.set_result(SUCCESS); }, "0A 00 10 01"},
  });
  // The result keeps field 1, but field 2 is text instead of a configuration: 12 02 7B 7D is the
  // two characters of an empty JSON object.
  ExpectGolden<GetConfigFileResponse>({
      {"file text", [](auto& m) { m.set_result(SUCCESS); m.set_config_file("{}"); }, "08 01 12 02 7B 7D"},
  });
}

// The result enum is open: 7 lies past INVALID_PROTOCOL, which is 6, yet it is stored and written
// back unchanged. Code that switches on a result therefore has to cope with numbers outside the
// named ones.
TEST(ResponseMessages, KeepAResultCodeTheyDoNotKnow) {
  GetConfigFileResponse response;
  ASSERT_TRUE(response.ParseFromString(Bytes("08 07")));
  EXPECT_EQ(response.result(), 7);
  EXPECT_EQ(Hex(response.SerializeAsString()), "08 07");
}

// Parsing succeeds with the wrong type, so a successful parse is no proof that the type was right;
// the type has to be known before the payload is read.
TEST(RequestMessages, AreReadByTheTypeTheHeaderNames) {
  // A RemoveParameterRequest read as an AddOrUpdateParameterRequest: the numbers and wire types fit.
  RemoveParameterRequest remove;
  // parameter_name stays unset on purpose. Had it been p, the byte 70 would be read as the content
  // of a nested Parameter, where it is a key for field 14 without a value, and the parse would
  // fail.
  remove.set_recipient_id(2);
  remove.set_recipient_token("t");
  AddOrUpdateParameterRequest add;
  ASSERT_TRUE(add.ParseFromString(remove.SerializeAsString()));
  // Both types hold the recipient at 2 and 3, so its values come through intact.
  EXPECT_EQ(add.recipient_id(), 2u);
  EXPECT_EQ(add.recipient_token(), "t");
}

}  // namespace
}  // namespace api::mt_gateway
