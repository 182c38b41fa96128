/*
 * Opens a configuration on a JSON file in a temporary directory and asks it for parameters by
 * symbol and name. The first test follows one name from the caller's default, through a
 * gateway-wide value, to a symbol's own value. The second compares saved file text before and
 * after a parameter comes and goes, so it depends on changes being written to disk as they are
 * made.
 */
#include "oxel/gateway_config/parameter_names.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "configuration_test_support.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/support/temp_dir.h"

namespace oxel::metatrader {
namespace {

using test_support::OpenConfiguration;
using testing::ReadFile;
using testing::WriteFile;

using ecn::ParameterValue;
namespace names = parameter_names;

// A symbol's own value wins for that symbol only; without either value a reader gets its default.
TEST(ParameterNames, ASymbolValueOverridesTheGatewayValueForThatSymbolOnly) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  testing::WriteFile(path, "{}");
  auto config = OpenConfiguration(path);
  ASSERT_TRUE(config->IsValid());
  const ParameterValue no_markup(names::kMarkupDefault);

  EXPECT_EQ(config->GetParameter("EURUSD", names::kMarkup, no_markup).AsInteger(), 0);
  ASSERT_TRUE(config->AddOrUpdateParameter(names::kMarkup, ParameterValue(int64_t{3})));
  ASSERT_TRUE(config->AddOrUpdateSymbolParameter("EURUSD", names::kMarkup, ParameterValue(int64_t{7})));
  EXPECT_EQ(config->GetParameter("EURUSD", names::kMarkup, no_markup).AsInteger(), 7);
  EXPECT_EQ(config->GetParameter("GBPUSD", names::kMarkup, no_markup).AsInteger(), 3);
}

// A name that nothing reads is kept like any other and changes no answer.
TEST(ParameterNames, ANameReadByNothingIsStoredAndSavedAndChangesNothing) {
  testing::TempDir dir;
  const std::string path = dir.File("gateway.json");
  testing::WriteFile(path, testing::ReadFile(test_support::kFixture));
  std::string saved_without;
  {
    // The block ends the first configuration's life before the same file is opened again, so the
    // value found later was read from disk.
    auto config = OpenConfiguration(path);
    ASSERT_TRUE(config->IsValid());
    ASSERT_TRUE(config->SetVerbosity(config->GetVerbosity()));  // the file as the model saves it
    saved_without = testing::ReadFile(path);
    ASSERT_TRUE(config->AddOrUpdateSymbolParameter("EURUSD", names::kDecimalPlaces, ParameterValue(int64_t{5})));
    // The fixture's answer turns between 100 and 99; testing both sides shows the added parameter
    // moved that boundary neither way.
    EXPECT_TRUE(config->ShouldProcess("demo\\a", "EURUSD", 100));
    EXPECT_FALSE(config->ShouldProcess("demo\\a", "EURUSD", 99));
  }
  auto reloaded = OpenConfiguration(path);
  ASSERT_TRUE(reloaded->IsValid());
  EXPECT_EQ(reloaded->GetParameter("EURUSD", names::kDecimalPlaces, ParameterValue()).AsInteger(), 5);
  ASSERT_TRUE(reloaded->RemoveSymbolParameter("EURUSD", names::kDecimalPlaces));
  // Equal text means the removal leaves nothing behind, not even an empty entry for the symbol.
  EXPECT_EQ(testing::ReadFile(path), saved_without);
}

}  // namespace
}  // namespace oxel::metatrader
