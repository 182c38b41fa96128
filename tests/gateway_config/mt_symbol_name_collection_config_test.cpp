#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "configuration_test_support.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::metatrader {
namespace {

using ecn::ParameterValue;

// A configuration over a copy of the fixture document at `path`.
std::shared_ptr<Configuration> OpenFixtureCopy(const std::string& path, bool copy = true) {
  if (copy) testing::WriteFile(path, testing::ReadFile(test_support::kFixture));
  auto configuration = test_support::OpenConfiguration(path);
  EXPECT_TRUE(configuration->IsValid());
  return configuration;
}

// Init reads the symbol's own value first and falls back to the global one.
TEST(MtSymbolNameCollectionInit, ReadsTheSymbolsParametersThenTheGlobalOnes) {
  testing::TempDir dir;
  auto opened = OpenFixtureCopy(dir.File("gateway.json"));
  Configuration& configuration = *opened;
  ASSERT_TRUE(configuration.AddOrUpdateSymbolParameter("GOLD", "MappedSymbolMarkups", ParameterValue("1|2^XAUUSD")));
  ASSERT_TRUE(configuration.AddOrUpdateParameter("MappedSymbolMaxSpreads", ParameterValue("40^XAUUSD")));

  MtSymbolNameCollection collection;
  collection.AddOrUpdate(ecn::Symbol("GOLD"), "XAUUSD");
  EXPECT_TRUE(collection.Init(configuration, ecn::Symbol("GOLD")));
  std::unordered_map<std::string, MappedSymbolParameters> mt_symbols;
  collection.GetMtSymbols(ecn::Symbol("GOLD"), mt_symbols);
  EXPECT_EQ(mt_symbols.at("XAUUSD"), (MappedSymbolParameters{{1, 2}, 1, 40}));

  testing::ScopedLogCapture capture;
  ASSERT_TRUE(configuration.AddOrUpdateSymbolParameter("GOLD", "MappedSymbolMinSpreads", ParameterValue(int64_t{3})));
  EXPECT_FALSE(collection.Init(configuration, ecn::Symbol("GOLD")));
  EXPECT_TRUE(capture->Contains("checks failed ['!mapped_symbol_min_spread.IsString()']"));
}

// A started gateway routes the MT5 names that the stored configuration lists, without waiting for the
// list to change.
TEST(MtSymbolNameCollectionInit, RoutesTheStoredMtSymbolNamesOfTheSymbol) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  ASSERT_TRUE(OpenFixtureCopy(path)->AddOrUpdateSymbolParameter("GOLD", "MtSymbolNames",
                                                                 ParameterValue("XAUUSD^XAUUSD.m")));
  auto reopened = OpenFixtureCopy(path, /*copy=*/false);
  const Configuration& restarted = *reopened;

  MtSymbolNameCollection collection;
  EXPECT_TRUE(collection.Init(restarted, ecn::Symbol("GOLD")));
  EXPECT_EQ(collection.GetEcnSymbolName("XAUUSD"), ecn::Symbol("GOLD"));
  EXPECT_EQ(collection.GetEcnSymbolName("XAUUSD.m"), ecn::Symbol("GOLD"));

  // Another symbol without a list of its own keeps routing only its own name.
  EXPECT_TRUE(collection.Init(restarted, ecn::Symbol("SILVER")));
  EXPECT_EQ(collection.GetEcnSymbolName("SILVER"), ecn::Symbol("SILVER"));
  EXPECT_EQ(collection.GetEcnSymbolName("XAUUSD"), ecn::Symbol("GOLD"));
}

}  // namespace
}  // namespace oxel::metatrader
