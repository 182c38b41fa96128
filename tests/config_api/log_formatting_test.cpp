/*
 * Checks the text helpers behind the configuration handler's log output. A list is bracketed,
 * joined with commas and cut into pieces, and a parameter is rendered by its declared type. The
 * tables compare exact strings, so a changed separator or number of decimals shows up here.
 */
#include <gtest/gtest.h>

#include "gateway_configuration_api_handler_impl.h"

namespace oxel::metatrader {
namespace {

TEST(FormatListForLog, CutsTheBracketedListIntoPiecesOfTheGivenLength) {
  struct Case {
    std::vector<std::string> list;
    int64_t maximum;
    std::vector<std::string> pieces;
  };
  // The cut counts characters and ignores entry borders: "[+A,-B,+C]" at length 4 splits "+C" over
  // two pieces. A text of exactly the maximum length stays whole, with no empty piece behind it.
  const Case cases[] = {
      {{}, 10, {"[]"}},
      {{"+EURUSD"}, 100, {"[+EURUSD]"}},
      {{"+A", "-B", "+C"}, 4, {"[+A,", "-B,+", "C]"}},
      {{"+AB"}, 5, {"[+AB]"}},
      // A prefix that fills the line leaves no room; the list is still written, a character a line.
      {{"+A"}, 0, {"[", "+", "A", "]"}},
      {{"+A"}, -20, {"[", "+", "A", "]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatListForLog(c.list, c.maximum), c.pieces);
}

TEST(CutForLog, AnEmptyTextIsOneEmptyPiece) {
  EXPECT_EQ(CutForLog("", 10), std::vector<std::string>{""});
  EXPECT_EQ(CutForLog("abcdef", 4), (std::vector<std::string>{"abcd", "ef"}));
}

TEST(ParameterText, RendersEachTypeAsTheLogShowsIt) {
  struct Case {
    api::mt_gateway::Parameter parameter;
    const char* text;
  };
  // Type and value are set independently, which lets a row declare STRING but hold an integer and
  // so reach the invalid value text.
  auto make = [](api::mt_gateway::ParameterValueType type, std::function<void(api::mt_gateway::Parameter&)> fill) {
    api::mt_gateway::Parameter p;
    p.set_name("P");
    p.set_type(type);
    fill(p);
    return p;
  };
  const Case cases[] = {
      {make(api::mt_gateway::DOUBLE, [](auto& p) { p.set_double_value(1.5); }), "'P' = 1.50000000"},
      {make(api::mt_gateway::INTEGER, [](auto& p) { p.set_int_value(-5); }), "'P' = -5"},
      {make(api::mt_gateway::STRING, [](auto& p) { p.set_string_value("x y"); }), "'P' = 'x y'"},
      {make(api::mt_gateway::BOOLEAN, [](auto& p) { p.set_bool_value(true); }), "'P' = true"},
      {make(api::mt_gateway::STRING, [](auto& p) { p.set_int_value(3); }), "'P' = <invalid parameter value>"},
      {make(api::mt_gateway::UNKNOWN_TYPE, [](auto&) {}), "'P' = <invalid parameter type>"},
  };
  for (const Case& c : cases) EXPECT_EQ(GatewayConfigurationApiHandler::ParameterToString(c.parameter), c.text);
}

}  // namespace
}  // namespace oxel::metatrader
