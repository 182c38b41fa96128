/*
 * Checks how Mt5GatewayConfig reads a gateway's identity, endpoint, symbol maps, group masks and
 * parameters from an IMTConGateway object. A test starts from ValidSpec(), changes the fields in
 * question and passes the spec to Make(), which builds the config. Translations and parameters are
 * read during construction, so their failures have to be armed before Make(); the app id is judged
 * and logged later, when GetPluginConfiguration() is called. Login, server and password decide
 * IsValid(), whereas unreadable translations and parameters are logged and skipped without
 * spoiling it.
 */
#include "oxel/mt5_model/mt5_gateway_config.h"

#include <gtest/gtest.h>

#include "mt5_model_test_support.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;
using mt5server::GatewayConfigSpec;
using mt5server::ParamSpec;
using oxel::testing::ScopedLogCapture;
using testing::Owned;

// Baseline that passes IsValid() as it stands, so a test that spoils one field knows which one
// made the config invalid.
GatewayConfigSpec ValidSpec() {
  GatewayConfigSpec spec;
  spec.name = u"quorum";
  spec.server = u"config.example.net:8443";
  spec.login = u"123";
  spec.password = u"secret-token";
  return spec;
}

// The type is separate from the text so that a test can pass text under another type, such as
// kParamGroups or the unaccepted type 8. A null name does not fit the argument and has to be set
// on the result.
ParamSpec TextParam(const std::u16string& name, mt5server::Text value, uint32_t type = mt5api::kParamString) {
  ParamSpec param;
  param.name = name;
  param.type = type;
  param.text_value = std::move(value);
  return param;
}

class Mt5GatewayConfigTest : public testing::StandInTest {
 protected:
  // The Owned handle ends when Make() returns but the config lives on, so what the getters answer
  // later must not depend on that handle.
  std::unique_ptr<Mt5GatewayConfig> Make(const GatewayConfigSpec& spec) {
    Owned<mt5api::IMTConGateway> object(Control().NewGatewayConfig(spec));
    return std::make_unique<Mt5GatewayConfig>(object.get(), api_);
  }
};

TEST_F(Mt5GatewayConfigTest, ReadsIdentityAndEndpoint) {
  auto config = Make(ValidSpec());
  EXPECT_TRUE(config->IsValid());
  EXPECT_EQ(config->GetSenderId(), 123u);
  EXPECT_EQ(config->GetToken(), "secret-token");
  EXPECT_EQ(config->GetGatewayHost(), "config.example.net");
  EXPECT_EQ(config->GetGatewayPort(), 8443u);
}

TEST_F(Mt5GatewayConfigTest, OnlyTheExactDecimalTextOfALoginIsASenderId) {
  ScopedLogCapture log;
  struct Case {
    mt5server::Text login;
    uint64_t sender_id;
    const char* line;  // null: no line
  };
  // The text must be the number's one plain spelling, so signs, spaces, leading zeros and trailing
  // letters fail. 18446744073709551615 is 2^64 - 1, the largest uint64_t, and one more overflows.
  // "0" is refused as well, because 0 is the value that reports no sender. Empty and null text
  // each get a line of their own.
  const Case cases[] = {
      {u"123", 123, nullptr},
      {u"18446744073709551615", 18446744073709551615ull, nullptr},
      {u"0", 0, "FromString('0') failed"},
      {u"0123", 0, "FromString('0123') failed"},
      {u"123abc", 0, "FromString('123abc') failed"},
      {u" 123", 0, "FromString(' 123') failed"},
      {u"+123", 0, "FromString('+123') failed"},
      {u"-1", 0, "FromString('-1') failed"},
      {u"abc", 0, "FromString('abc') failed"},
      {u"18446744073709551616", 0, "FromString('18446744073709551616') failed"},
      {u"", 0, "Invalid gateway configuration: empty trading login"},
      {std::nullopt, 0, "checks failed ['!unicode_sender_id_str']"},
  };
  for (const auto& c : cases) {
    log->Clear();
    GatewayConfigSpec spec = ValidSpec();
    spec.login = c.login;
    auto config = Make(spec);
    const std::string name = c.login ? Convert::FromUnicodeString(*c.login) : "(null)";
    EXPECT_EQ(config->GetSenderId(), c.sender_id) << name;
    EXPECT_EQ(config->IsValid(), c.sender_id != 0) << name;
    if (c.line) EXPECT_EQ(log->Count(c.line), 1u) << name;
    else EXPECT_TRUE(log->Lines().empty()) << name;
  }
}

TEST_F(Mt5GatewayConfigTest, ServerTextGivesHostAndPort) {
  ScopedLogCapture log;
  struct Case {
    mt5server::Text server;
    const char* host;
    uint32_t port;
    bool valid;
    const char* line;
  };
  // No colon means port 443, but a colon with nothing after it is a bad port, not the default.
  // Ports run from 1 to 65535; outside that the port becomes 0 while the host is kept. ":8443" is
  // the silent failure: the port parses, yet the empty host makes the config invalid.
  const Case cases[] = {
      {u"cfg.example.net:8443", "cfg.example.net", 8443, true, nullptr},
      {u"cfg.example.net", "cfg.example.net", 443, true, nullptr},
      {u"cfg.example.net:65535", "cfg.example.net", 65535, true, nullptr},
      {u"cfg.example.net:0", "cfg.example.net", 0, false, "invalid port: 0"},
      {u"cfg.example.net:65536", "cfg.example.net", 0, false, "invalid port: 65536"},
      {u"cfg.example.net:https", "cfg.example.net", 0, false, "invalid port: https"},
      {u"cfg.example.net:", "cfg.example.net", 0, false, "invalid port: "},
      {u":8443", "", 8443, false, nullptr},
      {u"", "", 0, false, "checks failed ['server_str.empty()']"},
      {std::nullopt, "", 0, false, "checks failed ['!unicode_server_str']"},
  };
  for (const auto& c : cases) {
    log->Clear();
    GatewayConfigSpec spec = ValidSpec();
    spec.server = c.server;
    auto config = Make(spec);
    const std::string name = c.server ? Convert::FromUnicodeString(*c.server) : "(null)";
    EXPECT_EQ(config->GetGatewayHost(), c.host) << name;
    EXPECT_EQ(config->GetGatewayPort(), c.port) << name;
    EXPECT_EQ(config->IsValid(), c.valid) << name;
    if (c.line) EXPECT_EQ(log->Count(c.line), 1u) << name;
    else EXPECT_TRUE(log->Lines().empty()) << name;
  }
}

TEST_F(Mt5GatewayConfigTest, AnEmptyOrMissingPasswordLeavesTheSettingsInvalid) {
  ScopedLogCapture log;
  GatewayConfigSpec spec = ValidSpec();
  spec.password = u"";
  EXPECT_FALSE(Make(spec)->IsValid());
  EXPECT_TRUE(log->Contains("Invalid gateway configuration: empty password"));
  // Null text takes a different check from empty text, with its own line, so the log needs no
  // clearing in between.
  spec.password = std::nullopt;
  EXPECT_FALSE(Make(spec)->IsValid());
  EXPECT_TRUE(log->Contains("checks failed ['!unicode_token_str']"));
}

TEST_F(Mt5GatewayConfigTest, SymbolsMapToThemselvesAndTranslationsToTheirSource) {
  ScopedLogCapture log;
  GatewayConfigSpec spec = ValidSpec();
  spec.symbols = {u"EURUSD", u"GBPUSD", u"", std::nullopt, u"EURUSD"};
  spec.translations = {
      {u"EURUSD", u"EUR/USD"},     // already listed: keeps its name, but is fed from the source too
      {u"EURUSD.pro", u"EURUSD"},  // a second MT5 symbol fed from EURUSD
      {u"EURUSD.ecn", u"EURUSD"},
      {u"XAUUSD", u"GOLD"},
      {u"XAUUSD", u"SILVER"},  // the first entry for a name wins
      {u"", u"X"},
      {u"Y", std::nullopt},
  };
  auto config = Make(spec);

  struct Case {
    const char* mt5_name;
    const char* ecn_name;
  };
  for (const Case c : {Case{"EURUSD", "EURUSD"}, Case{"GBPUSD", "GBPUSD"}, Case{"EURUSD.pro", "EURUSD"},
                       Case{"EURUSD.ecn", "EURUSD"}, Case{"XAUUSD", "GOLD"}, Case{"USDJPY", ""}, Case{"Y", ""}}) {
    EXPECT_EQ(config->GetEcnSymbolName(c.mt5_name), c.ecn_name) << c.mt5_name;
  }
  // The five names are EURUSD, GBPUSD, EURUSD.pro, EURUSD.ecn and XAUUSD. The repeated EURUSD and
  // the second XAUUSD add nothing, and entries with an empty or null text are dropped.
  EXPECT_EQ(config->GetSymbolMap().size(), 5u);
  EXPECT_EQ(config->GetSymbolMap().at("EURUSD.pro").mt5_symbol_name, "EURUSD.pro");

  using Names = std::set<std::string>;
  ASSERT_NE(config->GetMt5SymbolsMappedToSource("EURUSD"), nullptr);
  // The reverse index is filled from translations, so EURUSD from the plain symbol list is not
  // among its own targets. GBPUSD below has no translation and gives null instead of an empty set.
  EXPECT_EQ(*config->GetMt5SymbolsMappedToSource("EURUSD"), (Names{"EURUSD.ecn", "EURUSD.pro"}));
  EXPECT_EQ(*config->GetMt5SymbolsMappedToSource("EUR/USD"), (Names{"EURUSD"}));
  // The reverse index also takes entries that lost in the name map: XAUUSD resolves to GOLD but is
  // still listed under SILVER.
  EXPECT_EQ(*config->GetMt5SymbolsMappedToSource("SILVER"), (Names{"XAUUSD"}));
  EXPECT_EQ(config->GetMt5SymbolsMappedToSource("GBPUSD"), nullptr);

  // Three lines: the empty and the null symbol in the list, and the translation with an empty
  // name. Y's null source accounts for the single line of the other check.
  EXPECT_EQ(log->Count("checks failed ['!unicode_symbol_name || !unicode_symbol_name[0]']"), 3u);
  EXPECT_EQ(log->Count("checks failed ['!unicode_source || !unicode_source[0]']"), 1u);
}

TEST_F(Mt5GatewayConfigTest, TranslationAndParameterObjectsThatFailAreLoggedAndSkipped) {
  ScopedLogCapture log;
  GatewayConfigSpec spec = ValidSpec();
  spec.translations = {{u"A", u"SRC"}, {u"B", u"SRC"}};
  spec.params = {TextParam(u"one", u"1"), TextParam(u"two", u"2")};

  // Each failure hits the first entry alone, so "A" and "one" are lost while "B" and "two" are
  // still read.
  Control().InjectFailure("TranslateNext", mt5api::MT_RET_ERROR, 1);
  Control().InjectFailure("ParameterNext", mt5api::MT_RET_ERROR, 1);
  auto config = Make(spec);
  EXPECT_TRUE(log->Contains("TranslateNext() failed"));
  EXPECT_TRUE(log->Contains("ParameterNext() failed"));
  EXPECT_EQ(config->GetEcnSymbolName("A"), "");
  EXPECT_EQ(config->GetEcnSymbolName("B"), "SRC");
  EXPECT_EQ(config->GetParameters().count("one"), 0u);
  EXPECT_EQ(config->GetParameters().count("two"), 1u);

  Control().InjectFailure("GatewayTranslateCreate", mt5api::MT_RET_ERROR, 1);
  Control().InjectFailure("GatewayParamCreate", mt5api::MT_RET_ERROR, 1);
  config = Make(spec);
  EXPECT_TRUE(log->Contains("checks failed ['!translation']"));
  EXPECT_TRUE(log->Contains("checks failed ['!parameter']"));
  // One failed creation loses both entries, since creation is not tried again for the second.
  // Nothing else fills the map, because ValidSpec() lists no symbols.
  EXPECT_TRUE(config->GetSymbolMap().empty());
  EXPECT_TRUE(config->GetParameters().empty());
  EXPECT_TRUE(config->IsValid());
}

TEST_F(Mt5GatewayConfigTest, GroupMasksKeepTheirOrder) {
  ScopedLogCapture log;
  GatewayConfigSpec spec = ValidSpec();
  spec.groups = {u"real*", u"", u"demo?", std::nullopt, u"real*"};
  auto config = Make(spec);
  // Unlike symbols, masks are not merged: the second "real*" stays in its place, and the empty and
  // null masks leave no gap.
  EXPECT_EQ(config->GetGroups(), (std::vector<std::string>{"real*", "demo?", "real*"}));
  EXPECT_EQ(log->Count("checks failed ['!unicode_group_name || !unicode_group_name[0]']"), 2u);
}

TEST_F(Mt5GatewayConfigTest, ParametersByTypeAndTheFirstOfAName) {
  ScopedLogCapture log;
  GatewayConfigSpec spec = ValidSpec();
  ParamSpec integer;
  integer.name = u"Count";
  integer.type = mt5api::kParamInt;
  integer.int_value = -42;
  ParamSpec real;
  real.name = u"Ratio";
  real.type = mt5api::kParamFloat;
  real.float_value = 0.25;
  ParamSpec unknown_type = TextParam(u"Odd", u"x", 8);
  ParamSpec no_name = TextParam(u"", u"x");
  no_name.name = std::nullopt;
  spec.params = {integer,
                 real,
                 TextParam(u"Text", u"hello"),
                 TextParam(u"Groups", u"real*,demo*", mt5api::kParamGroups),
                 TextParam(u"Empty", u""),
                 TextParam(u"Missing", std::nullopt),
                 unknown_type,
                 no_name,
                 TextParam(u"Text", u"second")};
  auto config = Make(spec);
  const auto& parameters = config->GetParameters();
  EXPECT_EQ(parameters.at("Count").AsInteger(), -42);
  EXPECT_DOUBLE_EQ(parameters.at("Ratio").AsDouble(), 0.25);
  EXPECT_EQ(parameters.at("Text").AsString(), "hello");
  EXPECT_EQ(parameters.at("Groups").AsString(), "real*,demo*");
  EXPECT_TRUE(parameters.at("Empty").IsString());
  EXPECT_EQ(parameters.at("Empty").AsString(), "");
  EXPECT_EQ(parameters.count("Missing"), 0u);
  EXPECT_EQ(parameters.count("Odd"), 0u);
  // Nine parameters go in; the null value, type 8, the null name and the second "Text" drop out,
  // leaving five. An empty text is still a value, so "Empty" stays.
  EXPECT_EQ(parameters.size(), 5u);
  EXPECT_TRUE(log->Contains("checks failed ['!unicode_value']"));
  EXPECT_TRUE(log->Contains("invalid paramater type: 8"));
  // "Missing" and "Odd" each log twice: first their own cause, then this shared check, because
  // their values have no known type.
  EXPECT_EQ(log->Count("checks failed ['parameter_value.GetParameterType() == ecn::ParameterType::kUnknown']"), 2u);
  EXPECT_TRUE(log->Contains("checks failed ['!parameter_unicode_name']"));
  EXPECT_TRUE(log->Contains("parameter 'Text' already exists"));
}

TEST_F(Mt5GatewayConfigTest, AppIdIsTakenOnlyFromTheCanonicalTextOfANumberUpTo4095) {
  ScopedLogCapture log;
  struct Case {
    const char* name;
    std::optional<ParamSpec> parameter;
    uint16_t app_id;
    bool error;
  };
  ParamSpec integer;
  integer.name = u"Mt5GatewayAppId";
  integer.type = mt5api::kParamInt;
  integer.int_value = 100;
  // An absent parameter takes 2943 silently, while an unusable one takes it with an error. 4096 is
  // one past the limit, 0 lies below the range, and 012 or +12 fail for their spelling though
  // their numbers fit. The integer 100 is within range but is refused for not being text.
  const Case cases[] = {
      {"absent", std::nullopt, 2943, false},
      {"4095", TextParam(u"Mt5GatewayAppId", u"4095"), 4095, false},
      {"1", TextParam(u"Mt5GatewayAppId", u"1"), 1, false},
      {"4096", TextParam(u"Mt5GatewayAppId", u"4096"), 2943, true},
      {"0", TextParam(u"Mt5GatewayAppId", u"0"), 2943, true},
      {"012", TextParam(u"Mt5GatewayAppId", u"012"), 2943, true},
      {"+12", TextParam(u"Mt5GatewayAppId", u"+12"), 2943, true},
      {"12 with a space", TextParam(u"Mt5GatewayAppId", u" 12"), 2943, true},
      {"12a", TextParam(u"Mt5GatewayAppId", u"12a"), 2943, true},
      {"beyond 32 bits", TextParam(u"Mt5GatewayAppId", u"99999999999999999999"), 2943, true},
      {"empty", TextParam(u"Mt5GatewayAppId", u""), 2943, true},
      {"an integer parameter", integer, 2943, true},
  };
  for (const auto& c : cases) {
    GatewayConfigSpec spec = ValidSpec();
    if (c.parameter) spec.params = {*c.parameter};
    auto config = Make(spec);
    // Drops what building the config logged, so the lines checked below come from
    // GetPluginConfiguration().
    log->Clear();
    const auto plugin = config->GetPluginConfiguration();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->GetAppId(), c.app_id) << c.name;
    EXPECT_EQ(log->Contains("invalid 'Mt5GatewayAppId' parameter - using default value 2943"), c.error) << c.name;
    // The value in use is logged even when it is the default taken after an error.
    EXPECT_TRUE(log->Contains("Configuration: Mt5GatewayAppId = " + std::to_string(c.app_id))) << c.name;
  }
}

}  // namespace
}  // namespace oxel::mt5
