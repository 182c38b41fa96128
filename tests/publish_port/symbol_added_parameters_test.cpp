// A symbol's price-stream settings are the same whether the stream reads them when an engine starts to
// serve the symbol or takes them as a run-time change: a value one path refuses, the other refuses too,
// and neither cuts a number to the low 32 bits of its setting.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "oxel/core/memory_resource.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/publish_port/engine_parameter_keys.h"
#include "oxel/publish_port/mt_event_symbol_added.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"
#include "publish_port_test_support.h"

namespace oxel::metatrader {
namespace {

using ecn::ParameterValue;
using oxel::testing::ScopedLogCapture;

struct StreamSettings {
  int32_t bid_markup, ask_markup, min_spread, max_spread;
  bool operator==(const StreamSettings&) const = default;
};

StreamSettings SettingsOf(const IPriceStream& stream) {
  return {stream.GetBidMarkup(), stream.GetAskMarkup(), stream.GetMinSpread(), stream.GetMaxSpread()};
}

std::ostream& operator<<(std::ostream& out, const StreamSettings& s) {
  return out << "markups " << s.bid_markup << "/" << s.ask_markup << ", spreads " << s.min_spread << "/"
             << s.max_spread;
}

TEST(SymbolAddedParameters, HoldWhatARunTimeChangeHoldsAndRefuseWhatItRefuses) {
  struct Case {
    const char* key;
    int64_t value;
    bool accepted;
    StreamSettings settings;  // of a stream that started with the defaults: 0/0, 1/-1
  };
  const Case cases[] = {
      {"Markup", 4294967297, false, {0, 0, 1, -1}},  // not 1
      {"Markup", -2147483649, false, {0, 0, 1, -1}},
      {"Markup", 2147483647, true, {2147483647, 2147483647, 1, -1}},
      {"Markup", -2147483648, true, {-2147483648, -2147483648, 1, -1}},
      {"BidMarkup", 4294967298, false, {0, 0, 1, -1}},  // not 2
      {"BidMarkup", -7, true, {-7, 0, 1, -1}},
      {"AskMarkup", 4294967301, false, {0, 0, 1, -1}},  // not 5
      {"AskMarkup", 5, true, {0, 5, 1, -1}},
      {"MinSpread", 4294967301, false, {0, 0, 1, -1}},  // not 5
      {"MinSpread", -1, false, {0, 0, 1, -1}},
      {"MinSpread", 5, true, {0, 0, 5, -1}},
      {"MaxSpread", 4294967296, false, {0, 0, 1, -1}},  // not 0, a maximum spread of nothing
      {"MaxSpread", 4294967295, true, {0, 0, 1, -1}},   // the 32-bit pattern of "no maximum"
      {"MaxSpread", 20, true, {0, 0, 1, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    oxel::testing::TempDir dir;
    const std::string path = dir.File("gateway.cfg");
    std::ofstream(path) << "{}";
    Configuration configuration(path, std::make_shared<memory::SynchronizedMemoryResource>(),
                                ConfigurationSettings{"key phrase", "host.test", "phrase"});
    ASSERT_TRUE(configuration.AddOrUpdateSymbolParameter("EURUSD", c.key, ParameterValue(c.value)));
    ScopedLogCapture log;

    // Read when the symbol is added.
    const auto added = publish_port_testing::ReadyStream("EURUSD", 5, 5);
    ConfigurePriceStream(configuration, ecn::Symbol("EURUSD"), *added);
    EXPECT_EQ(SettingsOf(*added), c.settings) << "read when added";
    const std::string refused_line = "Invalid value for '" + std::string(c.key) + "' parameter for symbol EURUSD";
    EXPECT_EQ(log->Count(refused_line), c.accepted ? 0u : 1u);

    // Changed at run time.
    log->Clear();
    const auto changed = publish_port_testing::ReadyStream("EURUSD", 5, 5);
    const auto order_parameters = OrderParameterCollection::CreateDefault();
    ApplyEngineParameter(ParameterScope::kSymbol, c.key, ParameterValue(c.value), *changed, *order_parameters);
    EXPECT_EQ(SettingsOf(*changed), c.settings) << "changed at run time";
    EXPECT_EQ(log->Count("checks failed"), c.accepted ? 0u : 1u);
  }
}

}  // namespace
}  // namespace oxel::metatrader
