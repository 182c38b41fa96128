/*
 * Checks the list of dealer logins that may override prices, read from one comma-separated
 * parameter. The collection parses it when constructed and again on each change event, and IsValid
 * tells whether the last parse succeeded. A failed parse leaves nobody with the right, whereas a
 * missing or empty parameter is a valid list of nobody.
 */
#include "oxel/execution/dealer_permission_collection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "execution_test_support.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using oxel::testing::ScopedLogCapture;

TEST(DealerPermissionCollection, ReadsTheListOfDealers) {
  struct Case {
    const char* value;  // null: the parameter is missing
    bool valid;
    std::vector<uint64_t> allowed;
    const char* line;  // the failure line, when invalid
  };
  // A trailing comma is accepted, but an empty entry between two logins is not. Zero, a sign, a
  // leading zero, a space and a repeated login each refuse the whole list, so in "1001, 1002" even
  // 1001 loses the right.
  const Case cases[] = {
      {nullptr, true, {}, nullptr},
      {"", true, {}, nullptr},
      {"1001,1002", true, {1001, 1002}, nullptr},
      {"1001,", true, {1001}, nullptr},
      {"1001, 1002", false, {}, "SimpleAtoi( 1002) failed"},
      {"01001", false, {}, "SimpleAtoi(01001) failed"},
      {"0", false, {}, "SimpleAtoi(0) failed"},
      {"1001,,1002", false, {}, "SimpleAtoi() failed"},
      {"-5", false, {}, "SimpleAtoi(-5) failed"},
      {"1001,1001", false, {}, "'1001' already exists"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture log;
    test_support::TestConfiguration configuration;
    if (c.value) {
      ASSERT_TRUE(configuration->AddOrUpdateParameter(kDealersOverridingPrices, ecn::ParameterValue(c.value)));
    }
    const DealerPermissionCollection dealers(*configuration);
    const std::string name = c.value ? c.value : "<missing>";
    EXPECT_EQ(dealers.IsValid(), c.valid) << name;
    // Login 1003 is in none of the lists and must be refused each time.
    for (const uint64_t login : {1001u, 1002u, 1003u}) {
      const bool allowed = std::find(c.allowed.begin(), c.allowed.end(), login) != c.allowed.end();
      EXPECT_EQ(dealers.CanOverridePrices(login), allowed) << name << " " << login;
    }
    if (c.line) {
      EXPECT_TRUE(log->Contains(c.line)) << name;
      EXPECT_TRUE(log->Contains("InitDealerOverridingPrices() failed")) << name;
    }
  }
}

TEST(DealerPermissionCollection, FollowsChangesOfTheParameter) {
  ScopedLogCapture log;
  test_support::TestConfiguration configuration;
  ASSERT_TRUE(configuration->AddOrUpdateParameter(kDealersOverridingPrices, ecn::ParameterValue("1001,1002")));
  DealerPermissionCollection dealers(*configuration);
  ASSERT_TRUE(dealers.CanOverridePrices(1002));

  // A change to another parameter must leave the list alone, even though its value would parse as
  // a login.
  dealers.OnParameterAddedOrUpdated("SomethingElse", ecn::ParameterValue("1"));
  EXPECT_TRUE(dealers.CanOverridePrices(1002));

  // The new list replaces the old one instead of adding to it, so 1002 loses the right.
  dealers.OnParameterAddedOrUpdated(kDealersOverridingPrices, ecn::ParameterValue("1001"));
  EXPECT_TRUE(dealers.CanOverridePrices(1001));
  EXPECT_FALSE(dealers.CanOverridePrices(1002));

  // A malformed value grants nobody the right.
  dealers.OnParameterAddedOrUpdated(kDealersOverridingPrices, ecn::ParameterValue("1001,x"));
  EXPECT_FALSE(dealers.IsValid());
  EXPECT_FALSE(dealers.CanOverridePrices(1001));

  // A good value after a malformed one makes the collection valid again without rebuilding it.
  dealers.OnParameterAddedOrUpdated(kDealersOverridingPrices, ecn::ParameterValue("1003"));
  EXPECT_TRUE(dealers.IsValid());
  EXPECT_TRUE(dealers.CanOverridePrices(1003));

  dealers.OnParameterRemoved(kDealersOverridingPrices);
  EXPECT_TRUE(dealers.IsValid());
  EXPECT_FALSE(dealers.CanOverridePrices(1003));
}

}  // namespace
}  // namespace oxel::mt5
