/*
 * Checks how parameters named ApiData_<slot>_<kind> become transformers that each write one slot
 * of an order's eight 64-bit API values. Set stores a parameter, Build reads the whole
 * configuration into a collection, and Transform runs that collection over the values 1 to 8, so
 * an untouched slot n still reads n + 1. Parameters therefore have to be set before Build; later
 * changes reach a collection only through its event methods. Bad names and values drop the
 * transformer concerned and log why, while the collection itself is still created.
 */
#include "oxel/execution/api_data_transformer.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "execution_test_support.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/execution/pending_execution.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_order.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using oxel::testing::ScopedLogCapture;
using ApiDataValues = std::array<int64_t, 8>;

class ApiDataTransformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These groups must exist before a collection is built, because masks are matched against the
    // groups known then. A group that appears later needs its own event.
    for (const char16_t* name : {u"real-pro", u"real-test", u"demo-1", u"other", u"abc"}) {
      mt5server::GroupSpec spec;
      spec.name = name;
      spec.currency = u"USD";
      mt5server::Control().AddGroup(spec);
    }
    gateway_api_ = std::make_shared<Mt5GatewayApi>(api_.Api());
  }

  void Set(const std::string& name, const ecn::ParameterValue& value) {
    ASSERT_TRUE(configuration_->AddOrUpdateParameter(name, value));
  }
  std::shared_ptr<ApiDataTransformerCollection> Build() {
    return ApiDataTransformerCollection::CreateInternal(*configuration_, gateway_api_);
  }
  // The API data of an order of `login` in `group`, starting from 1..8.
  ApiDataValues Transform(const ApiDataTransformerCollection& collection, uint64_t login, const std::u16string& group,
                          uint64_t trade_request_id = 0) {
    const auto mt5_group = api_.Group(group);
    // The order holds a plain pointer to the group, so the local shared pointer above has to live
    // until the transformation is done.
    Mt5Order order;
    order.mt5_login = login;
    order.mt5_group = mt5_group.get();
    PendingExecution pending;
    pending.trade_request_id = trade_request_id;
    ApiDataValues data = {1, 2, 3, 4, 5, 6, 7, 8};
    // The size is given in bytes, 64 for the eight values, not as a number of slots.
    collection.Transform(data.data(), sizeof(data), pending, order);
    return data;
  }

  ScopedLogCapture log_;
  test_support::StandInApi api_;
  test_support::TestConfiguration configuration_;
  std::shared_ptr<IMt5GatewayApi> gateway_api_;
};

TEST_F(ApiDataTransformerTest, GroupsChooseTheValueOfTheirEntry) {
  // Entries are separated by a bar, and each gives a value and its group masks. An exclamation
  // mark excludes: real-test fits real* but is taken out again, so its slot 2 keeps the initial 3.
  Set("ApiData_2_Groups", ecn::ParameterValue("100:real*,!real-test|200:demo*"));
  const auto collection = Build();
  ASSERT_TRUE(collection);
  ASSERT_EQ(collection->Count(), 1u);
  struct Case {
    const char16_t* group;
    int64_t slot2;
  };
  for (const Case& c : {Case{u"real-pro", 100}, Case{u"demo-1", 200}, Case{u"real-test", 3}, Case{u"other", 3}}) {
    // The label is made of the first five characters, so a group name in this table must have at
    // least five; "other" has just that.
    EXPECT_EQ(Transform(*collection, 1001, c.group)[2], c.slot2) << std::string(c.group, c.group + 5);
  }
}

TEST_F(ApiDataTransformerTest, AGroupMatchingTwoEntriesTakesTheFirstWithAWarning) {
  // The order of the entries decides, not how closely a mask fits: ab* is the narrower match for
  // abc, yet value 1 from a* is used.
  Set("ApiData_1_Groups", ecn::ParameterValue("1:a*|2:ab*"));
  const auto collection = Build();
  EXPECT_EQ(Transform(*collection, 1001, u"abc")[1], 1);
  EXPECT_TRUE(log_->Contains("group abc matched more than one api data setting in the 'ApiData_1_Groups' parameter "
                             "[1 will be used]"));
}

TEST_F(ApiDataTransformerTest, GroupChangesFollowTheServer) {
  Set("ApiData_0_Groups", ecn::ParameterValue("9:new*"));
  const auto collection = Build();
  // The mask already fits, but the collection has not been told of the group, so slot 0 keeps its
  // 1.
  EXPECT_EQ(Transform(*collection, 1001, u"new-group")[0], 1);
  collection->OnMt5GroupAddedOrUpdated(api_.Group(u"new-group"));
  EXPECT_EQ(Transform(*collection, 1001, u"new-group")[0], 9);
  collection->OnMt5GroupDeleted(u"new-group");
  EXPECT_EQ(Transform(*collection, 1001, u"new-group")[0], 1);
}

TEST_F(ApiDataTransformerTest, NamesThatMakeNoTransformer) {
  struct Case {
    const char* name;
    const char* line;  // null: nothing logged
  };
  // A slot is a single plain digit from 0 to 7: a leading zero, a sign or an 8 is refused. A name
  // without the prefix is ignored silently, and so is the FromApiData kind.
  const Case cases[] = {
      {"ApiData_08_Groups", "invalid api data index [ApiData_08_Groups]"},
      {"ApiData_8_Groups", "invalid api data index [ApiData_8_Groups]"},
      {"ApiData_+1_Groups", "invalid api data index [ApiData_+1_Groups]"},
      {"ApiData_1_Foo", "invalid api data transformer: Foo"},
      {"ApiData_1_FromApiData", nullptr},
      {"Other", nullptr},
      {"ApiData_1", "checks failed ['pos == std::string::npos']"},
  };
  for (const auto& c : cases) {
    // A capture for each case keeps a line logged by an earlier one from satisfying this one.
    ScopedLogCapture log;
    test_support::TestConfiguration configuration;
    ASSERT_TRUE(configuration->AddOrUpdateParameter(c.name, ecn::ParameterValue("1:real*")));
    const auto collection = ApiDataTransformerCollection::CreateInternal(*configuration, gateway_api_);
    ASSERT_TRUE(collection) << c.name;
    EXPECT_EQ(collection->Count(), 0u) << c.name;
    if (c.line) {
      EXPECT_TRUE(log->Contains(c.line)) << c.name;
    } else {
      EXPECT_TRUE(log->Texts().empty()) << c.name;
    }
  }
}

TEST_F(ApiDataTransformerTest, AccountsMapLogins) {
  // Values may be negative. Login 1003 is not listed, so slot 4 keeps its initial 5.
  Set("ApiData_4_Accounts", ecn::ParameterValue("7:1001|-7:1002"));
  const auto collection = Build();
  EXPECT_EQ(Transform(*collection, 1001, u"other")[4], 7);
  EXPECT_EQ(Transform(*collection, 1002, u"other")[4], -7);
  EXPECT_EQ(Transform(*collection, 1003, u"other")[4], 5);
}

TEST_F(ApiDataTransformerTest, MalformedValuesAreRefused) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;
  };
  // One bad entry refuses the whole parameter, even if the entries before it are sound, as in
  // "7:1001|8:1001". An account may appear only once, and for groups a value may appear only once.
  // A trailing bar counts as an empty entry.
  const Case cases[] = {
      {"ApiData_4_Accounts", "7:1001|8:1001", "account 1001 already mapped [7:1001|8:1001]"},
      {"ApiData_4_Accounts", "07:1001", "invalid api data value '07' [07:1001]"},
      {"ApiData_4_Accounts", "7: 1001", "invalid account ' 1001' [7: 1001]"},
      {"ApiData_4_Accounts", "7:1001|", "checks failed ['(tokens.size() != 2) || tokens[0].empty() || tokens[1].empty()']"},
      {"ApiData_2_Groups", "1:a*|", "checks failed ['tokens.size() != 2 || tokens[0].empty() || tokens[1].empty()']"},
      {"ApiData_2_Groups", "+1:a*", "SimpleAtoi() failed [+1:a*]"},
      {"ApiData_2_Groups", "1:a*|1:b*", "api data 1 already exists [1:a*|1:b*]"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture log;
    test_support::TestConfiguration configuration;
    ASSERT_TRUE(configuration->AddOrUpdateParameter(c.name, ecn::ParameterValue(c.value)));
    const auto collection = ApiDataTransformerCollection::CreateInternal(*configuration, gateway_api_);
    ASSERT_TRUE(collection) << c.value;
    EXPECT_EQ(collection->Count(), 0u) << c.value;
    EXPECT_TRUE(log->Contains(c.line)) << c.value;
    EXPECT_TRUE(log->Contains("ParseParameterValue() failed")) << c.value;
  }
}

TEST_F(ApiDataTransformerTest, SenderIdAndTradeRequestId) {
  Set("ApiData_5_SenderId", ecn::ParameterValue(true));
  {
    // Without a sender id the transformer is refused.
    const auto collection = Build();
    EXPECT_EQ(collection->Count(), 0u);
    EXPECT_TRUE(log_->Contains("checks failed ['!sender_id_']"));
  }
  // The id is checked when the transformer is created, so the collection has to be built again
  // after it is set.
  ASSERT_TRUE(configuration_->SetSenderId(4242));
  Set("ApiData_6_OriginatorOrderId", ecn::ParameterValue(int64_t{1}));
  const auto collection = Build();
  const ApiDataValues data = Transform(*collection, 1001, u"other", 777);
  EXPECT_EQ(data[5], 4242);
  EXPECT_EQ(data[6], 777);
}

TEST_F(ApiDataTransformerTest, ParameterChangesRebuildOneTransformer) {
  Set("ApiData_3_Accounts", ecn::ParameterValue("5:1001"));
  const auto collection = Build();
  // An invalid new value keeps the mapping in force.
  collection->OnParameterAddedOrUpdated("ApiData_3_Accounts", ecn::ParameterValue("x:1001"), *configuration_);
  EXPECT_EQ(Transform(*collection, 1001, u"other")[3], 5);
  collection->OnParameterAddedOrUpdated("ApiData_3_Accounts", ecn::ParameterValue("6:1001"), *configuration_);
  EXPECT_EQ(Transform(*collection, 1001, u"other")[3], 6);
  // Two transformers on one slot both run, in the order of their names.
  ASSERT_TRUE(configuration_->SetSenderId(4242));
  // ApiData_3_Accounts sorts before ApiData_3_SenderId, so slot 3 is first set to 6 and then
  // overwritten with 4242.
  collection->OnParameterAddedOrUpdated("ApiData_3_SenderId", ecn::ParameterValue(true), *configuration_);
  EXPECT_EQ(Transform(*collection, 1001, u"other")[3], 4242);
  collection->OnParameterRemoved("ApiData_3_SenderId");
  collection->OnParameterRemoved("ApiData_3_Accounts");
  // With both transformers gone, the slot shows its initial 4 again.
  EXPECT_EQ(Transform(*collection, 1001, u"other")[3], 4);
}

// A missing gateway and a gateway around a null API are treated alike. The result is no collection
// at all, unlike the empty one that bad parameters lead to.
TEST_F(ApiDataTransformerTest, NoValidApiMakesNoCollection) {
  EXPECT_FALSE(ApiDataTransformerCollection::CreateInternal(*configuration_, nullptr));
  EXPECT_FALSE(ApiDataTransformerCollection::CreateInternal(*configuration_, std::make_shared<Mt5GatewayApi>(nullptr)));
  EXPECT_TRUE(log_->Contains("checks failed ['!mt5_gateway_api_ || !mt5_gateway_api_->IsValid()']"));
}

}  // namespace
}  // namespace oxel::mt5
