// The enumerations and the configuration snapshot messages of package api.mt_gateway, against bytes
// worked out by hand from their field tables.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "golden.h"
#include "oxel/config_api_msgs/mt_gateway.pb.h"
#include "oxel/support/wire_bytes.h"

namespace api::mt_gateway {
namespace {

using oxel::testing::Bytes;
using oxel::testing::ExpectGolden;
using oxel::testing::Hex;

// The numbers are the protocol: a value that is renumbered or renamed breaks peers that already
// use it, and this test makes such a change visible.
TEST(MessageTypeEnumeration, HasTheSeventyTwoValuesWithTheirNames) {
  // The index in the table is the expected number, so entries must not be reordered and new ones
  // go at the end. Parity does not mark a request: from 5 to 19 requests are odd, then
  // ALREADY_CONNECTED_ERROR takes 21 without a partner, and from 22 on requests are even.
  const char* const names[] = {
      "INVALID_MESSAGE_TYPE",
      "HEARTBEAT",
      "SENDER_ID_REQUEST",
      "SENDER_ID_RESPONSE",
      "SENDER_ID_RESPONSE_ACK",
      "CONFIGURATION_REQUEST",
      "CONFIGURATION_RESPONSE",
      "ADD_OR_UPDATE_MATCHING_ENGINE_REQUEST",
      "ADD_OR_UPDATE_MATCHING_ENGINE_RESPONSE",
      "REMOVE_MATCHING_ENGINE_REQUEST",
      "REMOVE_MATCHING_ENGINE_RESPONSE",
      "ADD_OR_UPDATE_SYMBOL_PARAMETER_REQUEST",
      "ADD_OR_UPDATE_SYMBOL_PARAMETER_RESPONSE",
      "REMOVE_SYMBOL_PARAMETER_REQUEST",
      "REMOVE_SYMBOL_PARAMETER_RESPONSE",
      "SET_VERBOSITY_REQUEST",
      "SET_VERBOSITY_RESPONSE",
      "ADD_OR_UPDATE_PARAMETER_REQUEST",
      "ADD_OR_UPDATE_PARAMETER_RESPONSE",
      "REMOVE_PARAMETER_REQUEST",
      "REMOVE_PARAMETER_RESPONSE",
      "ALREADY_CONNECTED_ERROR",
      "ADD_OR_UPDATE_HEDGING_MULTIPLIER_COLOUR_REQUEST",
      "ADD_OR_UPDATE_HEDGING_MULTIPLIER_COLOUR_RESPONSE",
      "DELETE_HEDGING_MULTIPLIER_COLOUR_REQUEST",
      "DELETE_HEDGING_MULTIPLIER_COLOUR_RESPONSE",
      "ADD_HEDGING_MULTIPLIER_CONFIG_REQUEST",
      "ADD_HEDGING_MULTIPLIER_CONFIG_RESPONSE",
      "DELETE_HEDGING_MULTIPLIER_CONFIG_REQUEST",
      "DELETE_HEDGING_MULTIPLIER_CONFIG_RESPONSE",
      "SET_STP_ENDPOINT_REQUEST",
      "SET_STP_ENDPOINT_RESPONSE",
      "CLEAR_CONFIGURATION_REQUEST",
      "CLEAR_CONFIGURATION_RESPONSE",
      "SET_MT4_SYMBOL_SWAPS_REQUEST",
      "SET_MT4_SYMBOLS_SWAPS_RESPONSE",
      "GET_MT4_SYMBOLS_REQUEST",
      "GET_MT4_SYMBOLS_RESPONSE",
      "GET_MT4_GROUPS_REQUEST",
      "GET_MT4_GROUPS_RESPONSE",
      "SET_MT4_SECURITY_GROUP_MARKUPS_REQUEST",
      "SET_MT4_SECURITY_GROUP_MARKUPS_RESPONSE",
      "SET_MT4_GROUP_MARGIN_REQUEST",
      "SET_MT4_GROUP_MARGIN_RESPONSE",
      "GET_CONFIG_FILE_REQUEST",
      "GET_CONFIG_FILE_RESPONSE",
      "ADD_OR_UPDATE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_REQUEST",
      "ADD_OR_UPDATE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_RESPONSE",
      "DELETE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_REQUEST",
      "DELETE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_RESPONSE",
      "ADD_OR_UPDATE_FLOATING_LEVERAGE_RULE_REQUEST",
      "ADD_OR_UPDATE_FLOATING_LEVERAGE_RULE_RESPONSE",
      "DELETE_FLOATING_LEVERAGE_RULE_REQUEST",
      "DELETE_FLOATING_LEVERAGE_RULE_RESPONSE",
      "ADD_FLOATING_LEVERAGE_SYMBOL_GROUP_REQUEST",
      "ADD_FLOATING_LEVERAGE_SYMBOL_GROUP_RESPONSE",
      "DELETE_FLOATING_LEVERAGE_SYMBOL_GROUP_REQUEST",
      "DELETE_FLOATING_LEVERAGE_SYMBOL_GROUP_RESPONSE",
      "SET_MT5_COVERAGE_CONFIGURATION_REQUEST",
      "SET_MT5_COVERAGE_CONFIGURATION_RESPONSE",
      "GET_MT5_COVERAGE_CONFIGURATION_REQUEST",
      "GET_MT5_COVERAGE_CONFIGURATION_RESPONSE",
      "SET_MT4_CONTEST_STOPOUT_CONFIGURATION_REQUEST",
      "SET_MT4_CONTEST_STOPOUT_CONFIGURATION_RESPONSE",
      "GET_MT4_CONTEST_STOPOUT_CONFIGURATION_REQUEST",
      "GET_MT4_CONTEST_STOPOUT_CONFIGURATION_RESPONSE",
      "SET_MT4_CONTEST_STOPOUT_MONITORING_REQUEST",
      "SET_MT4_CONTEST_STOPOUT_MONITORING_RESPONSE",
      "FORCE_UPDATE_FLOATING_LEVERAGE_RULE_REQUEST",
      "FORCE_UPDATE_FLOATING_LEVERAGE_RULE_RESPONSE",
      "GET_CONNECTED_CLIENTS_REQUEST",
      "GET_CONNECTED_CLIENTS_RESPONSE",
  };
  // The table length is fixed at compile time, so the loop below cannot run past its end.
  // MessageType_ARRAYSIZE is the largest value plus one, which catches a value added to the schema
  // but not here.
  static_assert(std::size(names) == 72);
  EXPECT_EQ(MessageType_ARRAYSIZE, 72);
  // Both directions are checked, number to name and name to number.
  for (int value = 0; value < 72; ++value) {
    EXPECT_EQ(MessageType_Name(static_cast<MessageType>(value)), names[value]) << value;
    MessageType parsed;
    // A failed parse would leave `parsed` without a value, so the test has to stop here instead of
    // going on to compare it.
    ASSERT_TRUE(MessageType_Parse(names[value], &parsed)) << names[value];
    EXPECT_EQ(parsed, value);
  }
  // 72 is the first number past the last value, 71.
  EXPECT_FALSE(MessageType_IsValid(72));
  EXPECT_EQ(MessageType::SENDER_ID_RESPONSE, 3);
}

TEST(ConfigurationApiEnumerations, HaveTheirValues) {
  // `name` only labels a failure. `value` is a plain int so that constants of different enum types
  // can share one table.
  struct Case { std::string name; int value; int expected; };
  // The first four enums are listed with several values each, while the Mt4 ones are pinned by a
  // single value apiece, such as SATURDAY at 6, which implies a week counted from Sunday at 0.
  const Case cases[] = {
      {ResultCode_Name(UNKNOWN_ERROR), UNKNOWN_ERROR, 0},
      {ResultCode_Name(SUCCESS), SUCCESS, 1},
      {ResultCode_Name(NOT_FOUND), NOT_FOUND, 2},
      {ResultCode_Name(INVALID_PARAMETER), INVALID_PARAMETER, 3},
      {ResultCode_Name(ALREADY_EXISTS), ALREADY_EXISTS, 4},
      {ResultCode_Name(INTERNAL_ERROR), INTERNAL_ERROR, 5},
      {ResultCode_Name(INVALID_PROTOCOL), INVALID_PROTOCOL, 6},
      {ParameterValueType_Name(UNKNOWN_TYPE), UNKNOWN_TYPE, 0},
      {ParameterValueType_Name(STRING), STRING, 1},
      {ParameterValueType_Name(BOOLEAN), BOOLEAN, 2},
      {ParameterValueType_Name(DOUBLE), DOUBLE, 3},
      {ParameterValueType_Name(INTEGER), INTEGER, 4},
      {FloatingLeverageRuleType_Name(RULE_LEVERAGE), RULE_LEVERAGE, 0},
      {FloatingLeverageRuleType_Name(RULE_MARGIN_MULTIPLIER), RULE_MARGIN_MULTIPLIER, 1},
      {FloatingLeverageRuleType_Name(RULE_MARGIN_PERCENTAGE), RULE_MARGIN_PERCENTAGE, 2},
      {FloatingLeverageRangeType_Name(RANGE_TYPE_LOTS), RANGE_TYPE_LOTS, 0},
      {FloatingLeverageRangeType_Name(RANGE_TYPE_NOTIONAL), RANGE_TYPE_NOTIONAL, 1},
      {Mt4CloseSequence_Name(INTRDAY_FIFO), INTRDAY_FIFO, 7},
      {Mt4OtpMode_Name(TOTP_SHA256), TOTP_SHA256, 1},
      {Mt4MarginCalculation_Name(MARGIN_CALC_CFD_LEVERAGE), MARGIN_CALC_CFD_LEVERAGE, 4},
      {Mt4WeekDay_Name(SATURDAY), SATURDAY, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;
  // The table uses the generated names only as labels, so two of them are compared here with
  // literal text.
  EXPECT_EQ(ResultCode_Name(INVALID_PROTOCOL), "INVALID_PROTOCOL");
  EXPECT_EQ(ParameterValueType_Name(INTEGER), "INTEGER");
}

// The value is a oneof, whose members track presence: a member set to zero, empty or false is
// still written, and the reader learns which kind was meant.
TEST(ParameterMessage, WritesTheSetMemberOfTheOneofEvenAtZero) {
  // Integer 0 gives 20 00, an empty string 1A 00 and false 30 00. The integer -1 is sign-extended
  // to 64 bits and takes ten varint bytes. The double uses wire type 1, key 29, followed by eight
  // little-endian bytes, which is why 1.0 ends in F0 3F.
  ExpectGolden<Parameter>({
      {"integer 0", [](auto& p) { p.set_name("a"); p.set_type(INTEGER); p.set_int_value(0); }, "0A 01 61 10 04 20 00"},
      {"integer -1", [](auto& p) { p.set_int_value(-1); }, "20 FF FF FF FF FF FF FF FF FF 01"},
      {"empty string", [](auto& p) { p.set_name("a"); p.set_type(STRING); p.set_string_value(""); }, "0A 01 61 10 01 1A 00"},
      {"double 1.0", [](auto& p) { p.set_name("a"); p.set_type(DOUBLE); p.set_double_value(1.0); },
       "0A 01 61 10 03 29 00 00 00 00 00 00 F0 3F"},
      {"boolean false", [](auto& p) { p.set_name("a"); p.set_type(BOOLEAN); p.set_bool_value(false); }, "0A 01 61 10 02 30 00"},
      {"name alone", [](auto& p) { p.set_name("a"); }, "0A 01 61"},
  });
  Parameter parameter;
  parameter.set_int_value(5);
  // Setting one member of a oneof clears the one set before, so the 5 is gone and only the string
  // remains.
  parameter.set_string_value("x");
  EXPECT_EQ(parameter.value_case(), Parameter::kStringValue);
  // The case constants equal the field numbers, so renumbering a member changes them as well.
  EXPECT_EQ(Parameter::kStringValue, 3);
  EXPECT_EQ(Parameter::kIntValue, 4);
  EXPECT_EQ(Parameter::kDoubleValue, 5);
  EXPECT_EQ(Parameter::kBoolValue, 6);
}

TEST(SnapshotMembers, HaveTheirFieldNumbersAndTypes) {
  // A repeated message writes key and length for every element; the single parameter here is 12 03
  // 0A 01 70.
  ExpectGolden<Symbol>({
      {"symbol", [](auto& s) { s.set_symbol_name("S"); s.add_parameters()->set_name("p"); }, "0A 01 53 12 03 0A 01 70"},
  });
  // Port 443 needs two varint bytes: its low seven bits are 3B, which become BB with the
  // continuation bit, and the remaining 3 follows. Each symbol pattern repeats the key 52. A
  // timeout of -1 takes ten bytes, so the field is not zigzag encoded, where -1 would be the
  // single byte 01.
  ExpectGolden<MatchingEngine>({
      {"every field",
       [](auto& e) {
         e.set_target_id(1);
         e.set_stream_id(2);
         e.set_name("n");
         e.set_remote_host("h");
         e.set_remote_port(443);
         e.set_ipv4(true);
         e.set_password("p");
         e.set_reconnect_timeout(5);
         e.set_priority(3);
         e.add_symbol_patterns("x");
         e.add_symbol_patterns("y");
       },
       "08 01 10 02 1A 01 6E 22 01 68 28 BB 03 30 01 3A 01 70 40 05 48 03 52 01 78 52 01 79"},
      {"reconnect timeout is signed", [](auto& e) { e.set_reconnect_timeout(-1); }, "40 FF FF FF FF FF FF FF FF FF 01"},
  });
  // The three lists are separate repeated fields, 1 to 3. Elements are grouped by field number in
  // the output, whatever order they were added in.
  ExpectGolden<HedgingMultipliers>({
      {"three lists",
       [](auto& h) {
         auto* colour = h.add_colours();
         colour->set_colour(1);
         colour->set_multiplier(50);
         h.add_configs()->set_symbol("E");
         auto* login = h.add_logins();
         login->set_multiplier(7);
         login->set_login(9);
       },
       "0A 04 08 01 10 32 12 03 0A 01 45 1A 04 08 07 10 09"},
  });
  // The multiplier may be negative: -3 is sign-extended, so its lowest byte is FD and the encoding
  // fills ten bytes.
  ExpectGolden<HedgingMultipliers::Colour>({
      {"negative multiplier", [](auto& c) { c.set_colour(2); c.set_multiplier(-3); },
       "08 02 10 FD FF FF FF FF FF FF FF FF 01"},
  });
  // 250 exceeds 127 and becomes FA 01, while 100 still fits one byte, 64. The two _ext volumes
  // have their own numbers, 6 and 7, behind the multiplier.
  ExpectGolden<HedgingMultiplierConfig>({
      {"every field",
       [](auto& c) {
         c.set_symbol("E");
         c.set_min_volume(10);
         c.set_max_volume(250);
         c.set_groups("g");
         c.set_multiplier(100);
         c.set_min_volume_ext(6);
         c.set_max_volume_ext(7);
       },
       "0A 01 45 10 0A 18 FA 01 22 01 67 28 64 30 06 38 07"},
  });
  ExpectGolden<HedgingMultiplierPerLoginConfig>({
      {"login", [](auto& c) { c.set_multiplier(7); c.set_login(9); }, "08 07 10 09"},
  });
  // A tier writes just the members that were set: the second and third cases carry no position.
  // Leverage is a varint at field 4, whereas position, percentage and multiplier are doubles with
  // the keys 09, 11 and 19.
  ExpectGolden<PositionTier>({
      {"leverage", [](auto& t) { t.set_position(1.0); t.set_leverage(100); }, "09 00 00 00 00 00 00 F0 3F 20 64"},
      {"margin percentage", [](auto& t) { t.set_margin_percentage(2.0); }, "11 00 00 00 00 00 00 00 40"},
      {"margin multiplier", [](auto& t) { t.set_margin_multiplier(0.5); }, "19 00 00 00 00 00 00 E0 3F"},
  });
  // Start and end are plain strings to the schema, which accepts a and b. The trailing 60 00 and
  // 68 00 show that priority and is_disabled track presence, since an explicit 0 or false is
  // written.
  ExpectGolden<FloatingLeverageRule>({
      {"every field",
       [](auto& r) {
         r.set_name("n");
         r.set_symbols("s");
         r.set_groups("g");
         r.set_currency("c");
         r.set_start("a");
         r.set_end("b");
         r.set_change_on_end(true);
         r.set_type(RULE_MARGIN_PERCENTAGE);
         r.set_position_range_type(RANGE_TYPE_NOTIONAL);
         r.add_position_tiers()->set_leverage(5);
         r.set_apply_to_new_positions(true);
         r.set_priority(0);
         r.set_is_disabled(false);
       },
       "0A 01 6E 12 01 73 1A 01 67 22 01 63 2A 01 61 32 01 62 38 01 40 02 48 01 52 02 20 05 58 01 60 00 68 00"},
  });
}

TEST(ConfigurationMessage, HasNoFieldThreeAndAlwaysCarriesItsHedgingMultipliers) {
  // The keys jump from 12, field 2, to 22, field 4. Field 7 appears as 3A 00 even with nothing in
  // it, because calling mutable_hedging_multipliers() is enough to mark the message as present;
  // without that call the first case would be empty.
  ExpectGolden<Configuration>({
      {"empty configuration", [](auto& c) { c.mutable_hedging_multipliers(); }, "3A 00"},
      {"every field",
       [](auto& c) {
         c.set_sender_id(1);
         c.set_token("t");
         c.add_matching_engines()->set_name("m");
         c.add_symbols()->set_symbol_name("S");
         c.add_parameters()->set_name("p");
         c.mutable_hedging_multipliers();
         c.add_groups("G");
         c.add_floating_leverage_rules()->set_name("r");
         c.add_floating_leverage_symbol_groups("x");
       },
       "08 01 12 01 74 22 03 1A 01 6D 2A 03 0A 01 53 32 03 0A 01 70 3A 00 42 01 47 4A 03 0A 01 72 52 01 78"},
  });
}

TEST(SnapshotParsing, KeepsWhatTheSchemaLeavesOpen) {
  Configuration configuration;
  // The bytes 1A 01 78 are a well-formed string at number 3, so the parser can step over them by
  // their length and the sender id before them is still read.
  ASSERT_TRUE(configuration.ParseFromString(Bytes("08 01 1A 01 78")));  // field 3 is not declared
  EXPECT_EQ(configuration.sender_id(), 1u);

  FloatingLeverageRule rule;
  // Type 3 and range type 2 are one past the named values of their enums. They are kept as
  // numbers, so code that uses a rule must handle values it has no name for.
  ASSERT_TRUE(rule.ParseFromString(Bytes("40 03 48 02")));
  EXPECT_EQ(rule.type(), 3);
  EXPECT_EQ(rule.position_range_type(), 2);
  // Absence stays visible after a parse, so a missing priority can be told from one set to 0.
  EXPECT_FALSE(rule.has_priority());
  EXPECT_FALSE(rule.has_is_disabled());

  Parameter parameter;
  // Nothing in the message ties `type` to the member that is set. A reader has to check
  // value_case() as well, because the integer getter would return 0 here.
  ASSERT_TRUE(parameter.ParseFromString(Bytes("0A 01 61 10 04 1A 01 78")));  // INTEGER with a string member
  EXPECT_EQ(parameter.type(), INTEGER);
  EXPECT_EQ(parameter.value_case(), Parameter::kStringValue);

  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the whole parse is
  // refused.
  EXPECT_FALSE(Symbol().ParseFromString(Bytes("0A 02 C3 28")));  // text fields must be UTF-8
  // A nested message has its parent in its full name, separated by a dot.
  EXPECT_EQ(HedgingMultipliers::Colour().GetTypeName(), "api.mt_gateway.HedgingMultipliers.Colour");
  EXPECT_EQ(Configuration().GetTypeName(), "api.mt_gateway.Configuration");
}

}  // namespace
}  // namespace api::mt_gateway
