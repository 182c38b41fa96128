#include "oxel/mt5_common/convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "oxel/mt5_server/control.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using testing::ScopedLogCapture;

TEST(ConvertText, UnicodeToNarrowAndBackByTheTable) {
  ScopedLogCapture log;
  struct Case {
    const char* name;
    std::u16string wide;
    std::string narrow;
  };
  // Each row is checked in both directions. For example U+00E9 becomes the two bytes C3 A9, U+6771
  // the three bytes E6 9D B1, and U+1F600, a surrogate pair in UTF-16, becomes four bytes and must
  // come back as the same pair.
  const Case cases[] = {
      {"empty", u"", ""},
      {"ASCII byte for byte", u"EURUSD Forex\\Majors", "EURUSD Forex\\Majors"},
      {"accented Latin", u"D\u00e9j\u00e0 vu \u00fc\u00f1", "D\xC3\xA9j\xC3\xA0 vu \xC3\xBC\xC3\xB1"},
      {"CJK takes three bytes a character", u"\u6771\u4eac\u8a3c\u5238", "\xE6\x9D\xB1\xE4\xBA\xAC\xE8\xA8\xBC\xE5\x88\xB8"},
      {"astral plane", u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert::FromUnicodeString(c.wide), c.narrow) << c.name;
    // The pointer form has to find the end of the text by its terminating zero, and must agree
    // with the string form above.
    EXPECT_EQ(Convert::FromUnicodeString(c.wide.c_str()), c.narrow) << c.name;
    EXPECT_EQ(Convert::ToUnicodeString(c.narrow.c_str()), c.wide) << c.name;
  }
  EXPECT_EQ(Convert::ToUnicodeString("\xC3\xA9"), u"\u00e9");
  // Well-formed text, the empty one included, converts without a log line.
  EXPECT_TRUE(log->Lines().empty());
}

TEST(ConvertText, IllFormedInputBecomesReplacementCharactersNotAnEmptyLine) {
  ScopedLogCapture log;
  const std::u16string lone_high = std::u16string(u"a") + char16_t(0xD800) + u"b";
  const std::u16string lone_low = std::u16string(1, char16_t(0xDC00));
  // The literal is split before the b, which would otherwise be read as one more hex digit of the
  // \xBD escape.
  EXPECT_EQ(Convert::FromUnicodeString(lone_high), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Convert::FromUnicodeString(lone_low), "\xEF\xBF\xBD");
  // FF can never start a UTF-8 character, and C3 announces a second byte but is followed by a
  // space. Each gives one replacement character, and the space after C3 is kept as text.
  EXPECT_EQ(Convert::ToUnicodeString("ok \xFF\xC3 end"), u"ok \uFFFD\uFFFD end");
  // These are the first two bytes of a three-byte character cut off by the end of the text;
  // together they give one replacement character, not two.
  EXPECT_EQ(Convert::ToUnicodeString("\xE2\x82"), u"\uFFFD");
  EXPECT_TRUE(log->Lines().empty());
}

// The 100000 rounds build 200000 UTF-16 units and 400000 UTF-8 bytes, so a conversion through a
// fixed buffer of ordinary size would show up as a shortened result.
TEST(ConvertText, VeryLongTextsConvertWhole) {
  std::u16string wide;
  std::string narrow;
  for (int i = 0; i < 100000; ++i) {
    wide += u"\u6771a";
    narrow += "\xE6\x9D\xB1" "a";
  }
  EXPECT_EQ(Convert::FromUnicodeString(wide), narrow);
  EXPECT_EQ(Convert::ToUnicodeString(narrow.c_str()), wide);
}

TEST(ConvertText, NullPointersAreRefusedWithACheckLine) {
  ScopedLogCapture log;
  EXPECT_EQ(Convert::FromUnicodeString(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(Convert::ToUnicodeString(nullptr), u"");
  // One line from each direction: a null pointer is reported, unlike ill-formed text, and still
  // yields an empty string the caller can use.
  EXPECT_EQ(log->Count("checks failed ['!str']"), 2u);
  EXPECT_TRUE(log->Contains("oxel::mt5::Convert::FromUnicodeString"));
}

TEST(ConvertText, TextStopsAtTheFirstZeroCharacter) {
  // The explicit length of 5 puts the zero and the "cd" into the string object; without it the
  // constructor itself would stop at the zero and the test would prove nothing about the
  // conversion.
  EXPECT_EQ(Convert::FromUnicodeString(std::u16string(u"ab\0cd", 5)), "ab");
}

// The checks sit on the upper edge of each range, the last known value next to the first unknown
// one, such as 19 and 20 for deal actions. A value past the edge must give the placeholder text
// rather than read beyond a table.
TEST(ConvertNames, OrderTypesDealActionsFillAndExpiration) {
  EXPECT_STREQ(Convert::OrderTypeToString(0), "buy");
  EXPECT_STREQ(Convert::OrderTypeToString(7), "sell stop limit");
  EXPECT_STREQ(Convert::OrderTypeToString(8), "close by");
  EXPECT_STREQ(Convert::OrderTypeToString(9), "<unknown order type>");
  EXPECT_STREQ(Convert::DealActionToString(2), "balance transaction");
  EXPECT_STREQ(Convert::DealActionToString(19), "stopout compensation");
  EXPECT_STREQ(Convert::DealActionToString(20), "<unknown deal action>");
  EXPECT_STREQ(Convert::FillTypeToString(2), "Return");
  EXPECT_STREQ(Convert::FillTypeToString(3), "<unknown order fill type>");
  EXPECT_STREQ(Convert::ExpirationTypeToString(3), "good until date");
  EXPECT_STREQ(Convert::ExpirationTypeToString(4), "<unknown expiration type>");
}

// One whole unit of volume is 100000000 in the extended form, so 10000000 is 0.1 and 1 is the
// smallest step. The last value, 12345678901, does not fit into 32 bits and so also checks that
// the argument is not narrowed.
TEST(ConvertVolume, ExtendedVolumeToEightDecimals) {
  EXPECT_DOUBLE_EQ(Convert::VolumeExtToDouble(10000000), 0.1);
  EXPECT_DOUBLE_EQ(Convert::VolumeExtToDouble(1), 0.00000001);
  EXPECT_DOUBLE_EQ(Convert::VolumeExtToDouble(0), 0.0);
  EXPECT_DOUBLE_EQ(Convert::VolumeExtToDouble(12345678901), 123.45678901);
}

// The accepted form is two numbers joined by one colon, the first from 1 to 4095 and the second
// from 1 to 15. The accepted rows touch these limits and the refused ones step just past them.
TEST(ConvertApiDataLocation, AcceptsOnlyCanonicalNumbersInRange) {
  ScopedLogCapture log;
  EXPECT_EQ(Convert::ToApiDataLocation("2943:3"), (ApiDataLocation{2943, 3}));
  EXPECT_EQ(Convert::ToApiDataLocation("1:15"), (ApiDataLocation{1, 15}));
  EXPECT_EQ(Convert::ToApiDataLocation("4095:1"), (ApiDataLocation{4095, 1}));
  // An empty text counts as "not given": it yields no location, but unlike the malformed texts
  // below it is not reported.
  EXPECT_EQ(Convert::ToApiDataLocation(""), std::nullopt);
  EXPECT_TRUE(log->Lines().empty());

  struct Case {
    const char* text;
    const char* line;
  };
  // Two kinds of refusal are told apart by their log line. A wrong number of parts or an empty
  // part fails the token check; two parts that are out of range or not in canonical form, with a
  // plus sign, a leading zero or a space, fail as numbers, and the line quotes the whole text.
  const Case cases[] = {
      {"2943:0", "SimpleAtoi() failed [2943:0]"},   {"0:3", "SimpleAtoi() failed [0:3]"},
      {"4096:1", "SimpleAtoi() failed [4096:1]"},   {"2943:16", "SimpleAtoi() failed [2943:16]"},
      {"+2943:3", "SimpleAtoi() failed [+2943:3]"}, {"02943:3", "SimpleAtoi() failed [02943:3]"},
      {" 1:3", "SimpleAtoi() failed [ 1:3]"},       {"99999999999:1", "SimpleAtoi() failed [99999999999:1]"},
      {"2943:3:1", "checks failed ['tokens.size() != 2 || tokens[0].empty() || tokens[1].empty()']"},
      {":3", "checks failed ['tokens.size() != 2 || tokens[0].empty() || tokens[1].empty()']"},
      {"2943", "checks failed ['tokens.size() != 2 || tokens[0].empty() || tokens[1].empty()']"},
  };
  for (const auto& c : cases) {
    // Without clearing, lines from earlier rows would add to the count, since several rows expect
    // the same token check.
    log->Clear();
    EXPECT_EQ(Convert::ToApiDataLocation(c.text), std::nullopt) << c.text;
    EXPECT_EQ(log->Count(c.line), 1u) << c.text;
  }
}

// Request texts: every action the gateway names, built on stand-in request objects.
class RequestTexts : public ::testing::Test {
 protected:
  // The smallest request the tests start from: a client's buy of 0.1 EURUSD at 1.1. Fields not
  // named here keep the defaults of RequestSpec, which is where the FOK and GTC in the expected
  // texts come from.
  static mt5server::RequestSpec Base(uint32_t action) {
    return {.id = 7,
            .action = action,
            .login = 1001,
            .symbol = u"EURUSD",
            .type = mt5api::kOrderBuy,
            .volume_ext = 10000000,
            .price_order = 1.1};
  }
  using Request = std::unique_ptr<mt5api::IMTRequest, void (*)(mt5api::IMTRequest*)>;
  // The caller owns the request. It is an API object, so the deleter gives it back through Release
  // instead of deleting it.
  static Request NewRequest(const mt5server::RequestSpec& spec) {
    return Request(mt5server::Control().NewRequest(spec), [](mt5api::IMTRequest* r) { r->Release(); });
  }
  // The text read from the request; whenever its fields are copied, the text written from a copy of
  // their bytes (as the log's thread receives them) is checked to be the same.
  static std::string Text(const mt5server::RequestSpec& spec) {
    const Request request = NewRequest(spec);
    const std::string text = Convert::ToString(*request);
    if (const std::optional<std::string> later = TextFromCopiedFields(*request)) {
      EXPECT_EQ(*later, text) << "action " << spec.action;
    }
    return text;
  }
  // Returns nothing when Capture refuses the request, which tells the caller that the text can
  // only be read from the request itself.
  static std::optional<std::string> TextFromCopiedFields(const mt5api::IMTRequest& request) {
    RequestTextFields fields;
    if (!fields.Capture(request)) return std::nullopt;
    // Only fields.size() bytes are carried over, and the rest of the buffer keeps the 0xAB
    // pattern. If the writer used anything past that size, the pattern would end up in its text
    // and the comparison in Text would fail.
    alignas(RequestTextFields) unsigned char bytes[sizeof(RequestTextFields)];
    std::memset(bytes, 0xAB, sizeof(bytes));  // what lies past the copied bytes must not be read
    std::memcpy(bytes, &fields, fields.size());
    RequestTextFields copy;
    // The whole object is overwritten, pattern included, so RequestTextFields must stay a type
    // that survives a plain byte copy: a pointer into the original object would break it.
    std::memcpy(static_cast<void*>(&copy), bytes, sizeof(copy));
    char text[Convert::kRequestTextSize];
    // ToString returns the length without the terminating zero, which here becomes the length of
    // the string. The order of the two arguments does not matter, as the first is only the
    // buffer's address.
    return std::string(text, Convert::ToString(copy, text, sizeof(text)));
  }
};

TEST_F(RequestTexts, MarketExecutionReadsExactly) {
  // Stop loss and take profit are printed even when zero, whereas a dealer, group, position,
  // external id or ip that is not set leaves no trace. Volumes have eight decimals, prices five.
  EXPECT_EQ(Text(Base(3)),
            "'1001': market execution, request id 7, #0 buy 0.10000000 in EURUSD at 1.10000 sl: 0.00000 tp: 0.00000, "
            "FOK, GTC");
}

TEST_F(RequestTexts, EveryActionByTheTable) {
  // Sets every optional field, so that a part an action leaves out is left out by choice and not
  // for lack of a value. The numbers differ from each other (order 12, position 10, position by
  // 11; prices 1.0 to 1.3), so a mix-up of two fields changes the text.
  auto full = [](uint32_t action) {
    auto spec = Base(action);
    spec.dealer = 5;
    spec.order = 12;
    spec.type = mt5api::kOrderBuyStopLimit;
    spec.price_trigger = 1.2;
    spec.price_sl = 1.0;
    spec.price_tp = 1.3;
    spec.position = 10;
    spec.position_by = 11;
    spec.type_fill = mt5api::kFillIOC;
    spec.type_time = mt5api::kTimeSpecified;
    spec.time_expiration = 1704112200;  // 2024-01-01 12:30:00 UTC
    spec.group = u"real\\eur";
    spec.external_account = u"ACC";
    spec.order_external_id = u"EO";
    spec.position_external_id = u"EP";
    spec.ip = u"10.0.0.1";
    return spec;
  };
  // The ending shared by the texts that have no "position #10" between the group and the external
  // account; the others spell their ending out.
  const std::string tail = ", group = 'real\\eur', external account = 'ACC', external order id = 'EO', "
                           "external position id = 'EP'";
  struct Case {
    uint32_t action;
    std::string text;
  };
  // Texts are compared whole, spaces and quotes included. Market and exchange execution print the
  // order price after "at", while pending orders print the trigger price 1.20000 there and the
  // order price 1.10000 as the limit price. Action 9 prints the order price as an amount with two
  // decimals and the dealer field as the receiver.
  const Case cases[] = {
      {200, "'1001': market execution by dealer '5', request id 7, #12 buy stop limit 0.10000000 in EURUSD at "
            "1.10000 sl: 1.00000 tp: 1.30000, IOC, good until time 2024-01-01 12:30:00, group = 'real\\eur', "
            "position #10, external account = 'ACC', external order id = 'EO', external position id = 'EP', ip "
            "10.0.0.1"},
      {4, "'1001': exchange execution by dealer '5', request id 7, #12 buy stop limit 0.10000000 in EURUSD at "
          "1.10000 sl: 1.00000 tp: 1.30000, IOC, good until time 2024-01-01 12:30:00, group = 'real\\eur', "
          "position #10, external account = 'ACC', external order id = 'EO', external position id = 'EP', ip "
          "10.0.0.1"},
      {5, "'1001': place pending order by dealer '5', request id 7, #12 buy stop limit 0.10000000 in EURUSD at "
          "1.20000 limit price: 1.10000 sl: 1.00000 tp: 1.30000, good until time 2024-01-01 12:30:00" + tail +
          ", ip 10.0.0.1"},
      {203, "'1001': modify pending order by dealer '5', request id 7, #12 buy stop limit 0.10000000 in EURUSD at "
            "1.20000 limit price: 1.10000 sl: 1.00000 tp: 1.30000, good until time 2024-01-01 12:30:00" + tail +
            ", ip 10.0.0.1"},
      {8, "'1001': delete pending order by dealer '5', request id 7, #12 buy stop limit 0.10000000 in EURUSD at "
          "1.20000 limit price: 1.10000 sl: 1.00000 tp: 1.30000, good until time 2024-01-01 12:30:00" + tail +
          ", ip 10.0.0.1"},
      {100, "'1001': trigger pending order by dealer '5', request id 7, #12 buy stop limit 0.10000000 in EURUSD at "
            "1.20000limit price: 1.10000 sl: 1.00000 tp: 1.30000, good until time 2024-01-01 12:30:00" + tail +
            ", ip 10.0.0.1"},
      {6, "'1001': modify S/L and/or T/P by dealer '5', request id 7, buy stop limit in EURUSDnew sl: 1.00000 new "
          "tp: 1.30000, group = 'real\\eur', position #10, external account = 'ACC', external order id = 'EO', "
          "external position id = 'EP', ip 10.0.0.1"},
      {9, "'1001': transfer of 1.10 to '5', ip 10.0.0.1"},
      {208, "'1001': close #10 by #11 by dealer '5' in EURUSD, request id 7" + tail + ", ip 10.0.0.1"},
      {101, "'1001': trigger stop loss on #10 buy stop limit 0.10000000 in EURUSD, request id 7" + tail +
                ", ip 10.0.0.1"},
      {102, "'1001': trigger take profit on #10 buy stop limit 0.10000000 in EURUSD, request id 7" + tail +
                ", ip 10.0.0.1"},
      {207, "'1001: dealer '5' triggers #12 buy stop limit 0.10000000 in EURUSD at 1.20000 limit price: 1.10000 "
            "sl: 1.00000 tp: 1.30000, IOC, good until time, request id 7 2024-01-01 12:30:00" + tail +
            ", ip 10.0.0.1"},
      {104, "'1001': stopout order #12 buy stop limit 0.10000000 in EURUSD at 1.20000limit price: 1.10000 sl: "
            "1.00000 tp: 1.30000, IOC, good until time, request id 7 2024-01-01 12:30:00, group = 'real\\eur', "
            "position #10, external account = 'ACC', external order id = 'EO', external position id = 'EP'"},
      {105, "'1001': stopout position #10 buy stop limit 0.10000000 in EURUSD at 1.20000limit price: 1.10000, IOC, "
            "good until time, request id 7 2024-01-01 12:30:00" + tail},
      {106, "'1001': expire order #12 buy stop limit 0.10000000 in EURUSD at 1.20000 limit price: 1.10000, "
            "request id 7" + tail + ", ip 10.0.0.1"},
      {206, "'1001':  order #12, sell cancelled 1.10, symbol = 'EURUSD', group = 'real\\eur', dealer '5', "
            "position #10, position by #11, external account = 'ACC', external order id = 'EO', external position "
            "id = 'EP', ip 10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto spec = full(c.action);
    // For action 206 the type field is read as a deal action rather than an order type, so the row
    // needs a value from that other enum.
    if (c.action == 206) spec.type = mt5api::kDealSellCancelled;
    EXPECT_EQ(Text(spec), c.text) << "action " << c.action;
  }
}

TEST_F(RequestTexts, ADealersRequestReadsLikeTheClientsOwn) {
  // Each pair is a client's action and the dealer's action for the same operation. The dealer,
  // position and all other fields stay the same for both, so only the action number could make the
  // texts differ.
  const std::pair<uint32_t, uint32_t> twins[] = {{3, 200}, {5, 201}, {7, 203}, {8, 204},
                                                 {100, 205}, {6, 202}, {10, 208}, {103, 207}};
  for (const auto& [client, dealer] : twins) {
    auto spec = Base(client);
    spec.dealer = 5;
    spec.position = 10;
    const std::string client_text = Text(spec);
    spec.action = dealer;
    // Two actions without a text would both give an empty string and pass the comparison below, so
    // emptiness is ruled out first.
    EXPECT_FALSE(client_text.empty()) << client;
    EXPECT_EQ(Text(spec), client_text) << client << " / " << dealer;
  }
}

TEST_F(RequestTexts, EdgeCasesOfTheTable) {
  auto close_by = Base(208);
  close_by.dealer = 5;
  close_by.position = 10;
  close_by.position_by = 11;
  close_by.id = 8;
  EXPECT_EQ(Text(close_by), "'1001': close #10 by #11 by dealer '5' in EURUSD, request id 8");

  auto trigger = Base(103);
  // rfind with position 0 matches only at the start of the text. Without a dealer the line says
  // "trigger #0"; with one, as in the row for action 207, the wording turns into "dealer '5'
  // triggers".
  EXPECT_EQ(Text(trigger).rfind("'1001: trigger #0 ", 0), 0u) << Text(trigger);

  auto stops = Base(6);
  EXPECT_EQ(Text(stops), "'1001': modify S/L and/or T/P, request id 7, buy in EURUSDnew sl: 0.00000 new tp: 0.00000");

  auto unknown_type = Base(3);
  unknown_type.type = 9;
  EXPECT_NE(Text(unknown_type).find("#0 <unknown order type> 0.10000000"), std::string::npos);

  // A null symbol and an empty one are different here: null drops the symbol part from the text,
  // empty prints it with nothing between the quotes.
  auto balance_without_symbol = Base(206);
  balance_without_symbol.symbol = std::nullopt;
  EXPECT_EQ(Text(balance_without_symbol), "'1001':  order #0, buy 1.10");
  auto balance_empty_symbol = Base(206);
  balance_empty_symbol.symbol = u"";
  EXPECT_EQ(Text(balance_empty_symbol), "'1001':  order #0, buy 1.10, symbol = ''");
}

// The dealer thread writes the text into a buffer of its own: the same text, cut to fit on a whole
// character and always zero-terminated.
TEST_F(RequestTexts, TheBufferFormIsTheSameTextCutToFit) {
  auto spec = Base(3);
  // The group mixes a two-byte character with a lone surrogate, so the buffer form has to handle
  // both multi-byte output and replacement characters.
  spec.group = std::u16string(u"r\u00e9al\\") + char16_t{0xD800} + u"x";
  const std::string whole = Text(spec);
  EXPECT_NE(whole.find(", group = 'r\xc3\xa9" "al\\\xef\xbf\xbd" "x'"), std::string::npos) << whole;
  std::unique_ptr<mt5api::IMTRequest, void (*)(mt5api::IMTRequest*)> request(
      mt5server::Control().NewRequest(spec), [](mt5api::IMTRequest* r) { r->Release(); });
  char text[Convert::kRequestTextSize];
  // The returned length leaves out the terminating zero and equals that of the string form.
  EXPECT_EQ(Convert::ToString(*request, text, sizeof(text)), whole.size());
  EXPECT_EQ(std::string(text), whole);
  // Cut inside the group's two-byte character: the character is left out whole.
  const size_t at = whole.find("\xc3\xa9");
  // The room of at + 2 would hold the text before the character, its first byte and the zero. The
  // character needs one byte more, so the result must end at its start. The 'x' filling makes sure
  // the zero is written by the call and was not there before.
  std::vector<char> small(at + 2, 'x');
  EXPECT_EQ(Convert::ToString(*request, small.data(), small.size()), at);
  EXPECT_EQ(std::string(small.data()), whole.substr(0, at));
}

// The fields are copied for every request but those whose text must be read from the request itself.
TEST_F(RequestTexts, FieldsAreCopiedUnlessTheTextMustBeReadFromTheRequest) {
  ScopedLogCapture log;
  auto market = Base(3);
  market.group = std::u16string(200, u'g');
  market.ip = std::u16string(300, u'i');  // the texts together just fit
  // The 200 characters of the group and 300 of the ip still fit, while the 10 more of the external
  // account below do not, so the limit is pinned from both sides.
  EXPECT_TRUE(TextFromCopiedFields(*NewRequest(market)));

  struct Case {
    const char* name;
    mt5server::RequestSpec spec;
  };
  auto too_long = market;
  too_long.external_account = std::u16string(10, u'a');
  auto no_symbol = Base(3);
  no_symbol.symbol = std::nullopt;
  auto far_expiration = Base(5);
  far_expiration.time_expiration = 253402300800;  // 10000-01-01 00:00:00
  const Case cases[] = {{"texts beyond the room", too_long},
                        {"no symbol", no_symbol},
                        {"an action without a text", Base(2)},
                        {"an expiration after 9999", far_expiration}};
  for (const Case& c : cases) EXPECT_FALSE(TextFromCopiedFields(*NewRequest(c.spec))) << c.name;
  // Capture has to stay silent even for the null symbol and the unsupported action. The text is
  // then read from the request, which reports the problem; a second report from here would double
  // the line.
  EXPECT_TRUE(log->Lines().empty()) << "copying reports nothing";
  // The far expiration is written by the C library's calendar, as it always was.
  EXPECT_NE(Text(far_expiration).find(", GTC 10000-01-01 00:00:00"), std::string::npos) << Text(far_expiration);
}

// Prices too large for their piece are cut at 63 characters, as printf into 64 bytes cut them.
TEST_F(RequestTexts, HugePricesAreCutAsPrintfCutThem) {
  auto market = Base(3);
  market.price_order = 1e300;
  auto stops = Base(6);
  stops.price_sl = 1e30;
  stops.price_tp = 1e30;
  char whole[512];
  std::snprintf(whole, sizeof(whole), "%.5f", 1e300);
  // 1e300 printed with five decimals is 307 characters long. The first 63 remain, and the stop
  // loss follows directly after them.
  const std::string price = std::string(whole).substr(0, 63);
  EXPECT_NE(Text(market).find(" at " + price + " sl: 0.00000"), std::string::npos) << Text(market);
  // Here both levels share one piece of 63 characters: "new sl: " and its 37-character number take
  // 45, " new tp: " takes 9 more, and only the first 9 digits of the take profit are left.
  std::snprintf(whole, sizeof(whole), "new sl: %.5f new tp: %.5f", 1e30, 1e30);
  const std::string prices = std::string(whole).substr(0, 63);
  EXPECT_NE(Text(stops).find("EURUSD" + prices), std::string::npos) << Text(stops);
}

TEST_F(RequestTexts, ActionsWithoutATextAreReportedAndGiveNothing) {
  ScopedLogCapture log;
  for (const uint32_t action : {0u, 1u, 2u, 11u, 107u, 209u}) {
    log->Clear();
    EXPECT_EQ(Text(Base(action)), "") << action;
    // Exactly one line, although Text also tries to capture the fields: only the reading from the
    // request reports the action.
    EXPECT_EQ(log->Count("unsupported action: " + std::to_string(action)), 1u) << action;
  }
}

TEST_F(RequestTexts, ANullSymbolIsReportedAndLeftEmpty) {
  ScopedLogCapture log;
  auto spec = Base(3);
  spec.symbol = std::nullopt;
  // The two spaces between "in" and "at" are where the symbol would stand; the rest of the line is
  // still written.
  EXPECT_NE(Text(spec).find(" in  at 1.10000"), std::string::npos);
  EXPECT_EQ(log->Count("checks failed ['!str']"), 1u);
}

}  // namespace
}  // namespace oxel::mt5
