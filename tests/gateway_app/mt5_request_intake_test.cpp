/*
 * Checks how dealer requests coming from the MT5 server are mapped to gateway operations and
 * turned into request records. Two kinds of test do this: some call the lookup and record-building
 * functions directly, others run a whole application with a fake gateway and look at what reached
 * it, what was confirmed back and what was journaled. The running application works
 * asynchronously, so those tests send through the shared `Control()` object, call `WaitIdle()` and
 * only then read results. `Control()` is shared state, so the record tests reset it before and
 * after each case.
 */
#include "mt5_request_intake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway_app_test_support.h"
#include "oxel/core/memory_resource.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5::testing {
namespace {

// Builds a well-formed request that differs between callers only in id and action. The price and
// the API data stay at their defaults, and a test that needs them, or a failing retcode, sets them
// on the returned copy. The login 5001 matters because the journal checks below look for it in the
// text.
mt5server::DealerRequest Request(uint32_t id, uint32_t action) {
  mt5server::DealerRequest request;
  request.request.id = id;
  request.request.action = action;
  request.request.login = 5001;
  request.request.group = u"demo\\usd";
  request.request.symbol = u"EURUSD";
  request.request.volume_ext = 10000000;
  return request;
}

TEST(Mt5RequestIntake, EachServedActionReachesItsOperation) {
  struct Case {
    uint32_t action;
    const char* operation;
  };
  // Two actions may share an operation: 3 and 4 both lead to `MarketOrder`. The dealer actions
  // from 200 up have operations of their own, so 200 must not fall back to `MarketOrder`.
  const Case cases[] = {
      {3, "MarketOrder"},
      {4, "MarketOrder"},
      {5, "PlacePendingOrder"},
      {6, "ModifySLTP"},
      {7, "ModifyPendingOrder"},
      {8, "DeletePendingOrder"},
      {10, "CloseBy"},
      {100, "ActivatePendingOrder"},
      {101, "ActivateStopLoss"},
      {102, "ActivateTakeProfit"},
      {103, "ActivateStopLimit"},
      {104, "StopoutOrder"},
      {105, "StopoutPosition"},
      {106, "OrderExpiration"},
      {200, "DealerPositionExecute"},
      {201, "DealerPlacePendingOrder"},
      {202, "DealerModifySLTP"},
      {203, "DealerModifyPendingOrder"},
      {204, "DealerDeletePendingOrder"},
      {205, "DealerActivatePendingOrder"},
      {207, "DealerActivateStopLimit"},
      {208, "DealerCloseBy"},
  };
  for (const Case& c : cases) {
    // A new gateway for each case keeps its list of calls empty at the start, so the comparison
    // below proves that exactly one operation ran.
    FakeGateway gateway;
    const Mt5RequestOperation operation = FindMt5RequestOperation(c.action);
    // Stops the test here on a missing entry, because calling through a null member pointer on the
    // next lines would be undefined behaviour.
    ASSERT_NE(operation, nullptr) << c.action;
    Mt5Request request;
    request.request_id = 1;
    (gateway.*operation)(std::move(request));
    EXPECT_EQ(gateway.Operations(), std::vector<std::string>{c.operation}) << c.action;
  }
  // The lookup answers null for an action it does not serve. The values include gaps inside the
  // served ranges, such as 9 between 8 and 10 and 206 between 205 and 207, so a plain range check
  // would not pass.
  for (const uint32_t action : {0u, 1u, 2u, 9u, 206u, 11u, 999u}) {
    EXPECT_EQ(FindMt5RequestOperation(action), nullptr) << action;
  }
  // Descriptions cover more than the served actions: 206 and 1 have no operation but still have a
  // text, which the rejection message needs. A number with no text of its own gets the generic one
  // instead of null.
  EXPECT_STREQ(RequestActionDescription(206), "balance operation by a dealer");
  EXPECT_STREQ(RequestActionDescription(1), "request for placing a market order in the request execution mode");
  EXPECT_STREQ(RequestActionDescription(12345), "unknown request action");
}

// Runs the application against a fake gateway whose calls are kept in `record_`. Member order
// matters: `record_` is passed to `running_` when that is built, so it has to be declared before
// it, and it is destroyed after it.
class DealerRequestTest : public ::testing::Test {
 protected:
  DealerRequestTest() { running_.ConfigureAndStart(); }

  ExecutableFolder folder_;
  std::shared_ptr<GatewayFactoryRecord> record_ = std::make_shared<GatewayFactoryRecord>();
  RunningApp running_{FakeOptions(record_), World()};
};

TEST_F(DealerRequestTest, ServedRequestsReachTheGatewayAndTheOthersAreRejected) {
  Control().SendDealerRequest(Request(11, mt5api::kActionMarket));
  Control().SendDealerRequest(Request(12, mt5api::kActionExchange));
  Control().SendDealerRequest(Request(13, mt5api::kActionDealerBalance));
  Control().SendDealerRequest(Request(14, mt5api::kActionRequest));
  mt5server::DealerRequest failed = Request(15, mt5api::kActionMarket);
  // The action is a served one, so only the error retcode already in the request can cause this
  // rejection.
  failed.retcode = mt5api::MT_RET_ERROR;
  Control().SendDealerRequest(failed);
  Control().WaitIdle();

  // Sets compare the ids without depending on the order of delivery. Ids 11 and 12 arrive under
  // different actions yet both end as `MarketOrder`.
  std::set<uint32_t> served;
  for (const FakeGateway::Call& call : record_->Last()->Requests()) {
    EXPECT_EQ(call.operation, "MarketOrder");
    served.insert(call.request.request_id);
  }
  EXPECT_EQ(served, (std::set<uint32_t>{11, 12}));

  // Only the requests that never reached the gateway are confirmed here: 13 and 14 for their
  // actions, 15 for its retcode. The fake gateway sends no confirmation for 11 and 12, so their
  // ids would show up only if the intake itself had answered them.
  std::set<uint32_t> rejected;
  for (const mt5server::ConfirmRecord& confirm : Control().Confirms()) {
    EXPECT_EQ(confirm.retcode, 10006u) << confirm.id;
    rejected.insert(confirm.id);
  }
  EXPECT_EQ(rejected, (std::set<uint32_t>{13, 14, 15}));
  // Each unsupported action leaves one line with the login and the action's description: the first
  // comes from request 13, the second from request 14.
  EXPECT_EQ(JournalCount("'5001': unsupported operation [balance operation by a dealer]"), 1u);
  EXPECT_EQ(JournalCount("'5001': unsupported operation [request for placing a market order in the request "
                         "execution mode]"),
            1u);
}

TEST_F(DealerRequestTest, ARequestWithoutAGatewayIsRejected) {
  log::GetLoggerManager()->SetVerbosity(true);
  Control().DeliverStop();
  // The stop has to be finished before the request is sent, otherwise the request could still find
  // the gateway in place.
  Control().WaitIdle();
  Control().SendDealerRequest(Request(21, mt5api::kActionMarket));
  Control().WaitIdle();
  const std::vector<mt5server::ConfirmRecord> confirms = Control().Confirms();
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].id, 21u);
  EXPECT_EQ(confirms[0].retcode, 10006u);
  // The request is answered, not dropped, and the failed check is journaled once with the text of
  // its condition.
  EXPECT_EQ(JournalCount("checks failed ['!mt5_gateway']"), 1u);
}

TEST_F(DealerRequestTest, ANewApplicationIdFromMT5ReachesTheNextRequests) {
  // Sends a request with two prices: 1.1 in its own field and 1.5 as API data under the given
  // application id. The price that reaches the gateway therefore tells whether that id was the one
  // in force. Waiting inside the helper keeps each request on its own side of the configuration
  // change.
  const auto send_priced = [](uint32_t id, uint16_t app_id) {
    mt5server::DealerRequest request = Request(id, mt5api::kActionMarket);
    request.request.price_order = 1.1;
    request.request.api_data = {{app_id, 8, 1.5}};
    Control().SendDealerRequest(request);
    Control().WaitIdle();
  };
  send_priced(31, 2943);

  // Starts from the configuration the application was started with, so that apart from the
  // parameter list, which is replaced as a whole, nothing changes.
  mt5server::GatewayConfigSpec config = World().gateway;
  mt5server::ParamSpec app_id;
  app_id.name = u"Mt5GatewayAppId";
  app_id.text_value = u"100";
  config.params = {app_id};
  Control().SetGatewayConfig(config);
  Control().DeliverConfig();
  // Without this wait, request 32 could be handled under the old application id.
  Control().WaitIdle();
  send_priced(32, 2943);
  send_priced(33, 100);

  ASSERT_EQ(record_->Last()->Configs().size(), 2u) << "the running gateway heard the change";
  std::map<uint32_t, double> prices;
  for (const FakeGateway::Call& call : record_->Last()->Requests())
    prices[call.request.request_id] = call.request.order_price;
  // Request 31 matches the id in force at the start and takes 1.5. After the change to 100,
  // request 32 still carries 2943, so its API data is passed over and 1.1 stays; request 33
  // carries 100 and takes 1.5 again.
  EXPECT_EQ(prices, (std::map<uint32_t, double>{{31, 1.5}, {32, 1.1}, {33, 1.5}}));
}

TEST_F(DealerRequestTest, ServerSymbolNoticesReachTheGateway) {
  log::GetLoggerManager()->SetVerbosity(true);
  Control().DeliverServerSymbolAdd(u"EURUSD.a");
  // An empty name is treated differently by the two notices: the add is stopped by a check before
  // the gateway, while the delete is passed on.
  Control().DeliverServerSymbolAdd(u"");
  Control().DeliverServerSymbolDelete(u"EURUSD.a");
  Control().DeliverServerSymbolDelete(u"");
  Control().WaitIdle();
  const std::vector<std::string> operations = record_->Last()->Operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "OnSymbolAdded EURUSD.a EURUSD"), 1);
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "OnSymbolDeleted EURUSD.a"), 1);
  // The trailing space is part of the expected text: the whole string is compared, and the name
  // after the space is empty.
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "OnSymbolDeleted "), 1) << "the gateway judges it";
  // A count of one shows that the empty delete did not trip the same check.
  EXPECT_EQ(JournalCount("checks failed ['!mt5_symbol_name || !mt5_symbol_name[0]']"), 1u);
}

// A request record built from stand-in objects, with the configuration `parameters` (JSON) gives.
class CreateMt5RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { Control().Reset(); }
  void TearDown() override { Control().Reset(); }

  // Writes the parameters, a comma-separated list of JSON objects that may be empty, to a file and
  // loads it. The temporary stream is destroyed at the end of its statement, so the file is
  // flushed and closed before the configuration opens it.
  static std::shared_ptr<metatrader::IConfiguration> Configuration(const oxel::testing::TempDir& dir,
                                                                   const std::string& parameters) {
    const std::string path = dir.File("gateway.cfg");
    std::ofstream(path) << "{\"Parameters\": [" << parameters << "]}";
    return std::make_shared<metatrader::Configuration>(path, std::make_shared<memory::SynchronizedMemoryResource>());
  }

  // Builds the server-side objects from their specs and runs the intake on them. An order or
  // position that is not given is passed as a null pointer. The objects are local to this call
  // while the record is returned, so the record must not point into them.
  static Mt5Request Create(const mt5server::RequestSpec& spec, const RequestIntakeSettings& settings,
                           const std::optional<mt5server::OrderSpec>& order_spec = std::nullopt,
                           const std::optional<mt5server::PositionSpec>& position_spec = std::nullopt) {
    Owned<mt5api::IMTRequest> request(Control().NewRequest(spec));
    Owned<mt5api::IMTOrder> order(order_spec ? Control().NewOrder(*order_spec) : nullptr);
    Owned<mt5api::IMTPosition> position(position_spec ? Control().NewPosition(*position_spec) : nullptr);
    return CreateMt5Request(*request.get(), order.get(), position.get(), settings);
  }
};

TEST_F(CreateMt5RequestTest, TheReturnFillTypeBecomesIocOnlyWhenTheParameterSaysTrue) {
  struct Case {
    uint32_t fill;
    const char* parameters;
    bool with_configuration;
    Mt5FillType expected;
  };
  // Only a return fill with a boolean true becomes IOC. The text "true" under type string does not
  // count, and neither does a missing configuration; both give FOK. The last row shows that the
  // parameter leaves a request that asks for FOK alone.
  const Case cases[] = {
      {mt5api::kFillReturn, R"({"Name": "ReturnFillPolicyAsIOC", "Type": "bool", "Value": true})", true,
       Mt5FillType::kIOC},
      {mt5api::kFillReturn, R"({"Name": "ReturnFillPolicyAsIOC", "Type": "bool", "Value": false})", true,
       Mt5FillType::kFOK},
      {mt5api::kFillReturn, R"({"Name": "ReturnFillPolicyAsIOC", "Type": "string", "Value": "true"})", true,
       Mt5FillType::kFOK},
      {mt5api::kFillReturn, "", false, Mt5FillType::kFOK},
      {mt5api::kFillIOC, "", true, Mt5FillType::kIOC},
      {mt5api::kFillFOK, R"({"Name": "ReturnFillPolicyAsIOC", "Type": "bool", "Value": true})", true,
       Mt5FillType::kFOK},
  };
  for (const Case& c : cases) {
    oxel::testing::TempDir dir;
    RequestIntakeSettings settings;
    if (c.with_configuration) settings.configuration = Configuration(dir, c.parameters);
    mt5server::RequestSpec spec;
    spec.id = 1;
    spec.type_fill = c.fill;
    EXPECT_EQ(Create(spec, settings).order_fill_type, c.expected) << c.fill << " " << c.parameters;
  }
}

TEST_F(CreateMt5RequestTest, ApiDataFillsTheRecordAtItsLocations) {
  oxel::testing::TempDir dir;
  RequestIntakeSettings settings;
  settings.app_id = 100;
  // Slot 2 of the record's `api_data` is to be filled from application 2943, data id 4. The other
  // slots are left unconfigured.
  settings.api_data_locations[2] = ApiDataLocation{2943, 4};
  settings.configuration =
      Configuration(dir, R"({"Name": "RequestABookVolumeExtApiDataLocation", "Type": "string", "Value": "7:3"})");

  mt5server::RequestSpec spec;
  spec.id = 5;
  spec.price_order = 1.1;
  // Each entry is an application id, a data id and a value. Under the configured application id
  // 100, data id 8 is the price, 1 and 2 are the reference pair and 10 is the trade request id.
  // The last two entries are found through explicit locations instead: 2943 and 4 from the
  // settings, 7 and 3 from the parameter text "7:3".
  spec.api_data = {{100, 8, 1.25},         {100, 1, uint64_t{71}},  {100, 2, uint64_t{72}}, {100, 10, uint64_t{9001}},
                   {2943, 4, int64_t{33}}, {7, 3, uint64_t{500000}}};
  const Mt5Request record = Create(spec, settings);
  EXPECT_EQ(record.order_price, 1.25);
  EXPECT_TRUE(record.price_from_api_data);
  EXPECT_EQ(record.reference_pair, (std::array<uint64_t, 2>{71, 72}));
  EXPECT_EQ(record.trade_request_id, 9001u);
  EXPECT_EQ(record.abook_volume_ext, std::optional<uint64_t>(500000));
  // The value was supplied as a signed 33 and is read back from the slot as an unsigned number.
  EXPECT_EQ(record.api_data[2], 33u);
  EXPECT_EQ(record.api_data[0], 0u) << "no location configured";

  // One id of the pair alone, and values under another application id, count for nothing.
  mt5server::RequestSpec half;
  half.id = 6;
  half.price_order = 1.1;
  half.api_data = {{100, 1, uint64_t{71}}, {2943, 8, 2.5}};
  const Mt5Request other = Create(half, settings);
  EXPECT_EQ(other.reference_pair, (std::array<uint64_t, 2>{0, 0}));
  EXPECT_EQ(other.order_price, 1.1);
  EXPECT_FALSE(other.price_from_api_data);
  // The "7:3" location is still configured, but this request has no entry there, so the field
  // stays without a value, not zero.
  EXPECT_FALSE(other.abook_volume_ext.has_value());
}

// The intake keeps what it looked up for as long as the configuration's version stays: a change, and
// another configuration in its place, reach the very next request.
TEST_F(CreateMt5RequestTest, AChangedOrAnotherConfigurationReachesTheNextRequest) {
  oxel::testing::TempDir dir;
  // Opens a configuration type that can be changed in place, unlike the helper in the fixture.
  // Each call overwrites the same file, so two configurations opened here share a path and differ
  // only as objects.
  const auto open = [&](const std::string& parameters) {
    const std::string path = dir.File("gateway.cfg");
    std::ofstream(path) << "{\"Parameters\": [" << parameters << "]}";
    return std::make_shared<mt4::ConfigurationThreadSafe>(path, std::make_shared<memory::SynchronizedMemoryResource>());
  };
  const std::string ioc_and_location =
      R"({"Name": "ReturnFillPolicyAsIOC", "Type": "bool", "Value": true},)"
      R"({"Name": "RequestABookVolumeExtApiDataLocation", "Type": "string", "Value": "7:3"})";
  mt5server::RequestSpec spec;
  spec.id = 1;
  spec.type_fill = mt5api::kFillReturn;
  // Two candidate volumes sit side by side, so moving the location from "7:3" to "7:4" shows as
  // 500 turning into 600.
  spec.api_data = {{7, 3, uint64_t{500}}, {7, 4, uint64_t{600}}};
  const auto create = [&](const RequestIntakeSettings& settings) {
    const Mt5Request record = Create(spec, settings);
    return std::make_pair(record.order_fill_type, record.abook_volume_ext);
  };
  using Seen = std::pair<Mt5FillType, std::optional<uint64_t>>;

  RequestIntakeSettings settings;
  const std::shared_ptr<mt4::ConfigurationThreadSafe> first = open(ioc_and_location);
  settings.configuration = first;
  EXPECT_EQ(create(settings), Seen(Mt5FillType::kIOC, 500));
  EXPECT_EQ(create(settings), Seen(Mt5FillType::kIOC, 500)) << "kept";

  ASSERT_TRUE(first->AddOrUpdateParameter("ReturnFillPolicyAsIOC", ecn::ParameterValue(false)));
  // Changing one parameter must refresh its own answer and keep the other: the fill type turns to
  // FOK while the volume is still 500.
  EXPECT_EQ(create(settings), Seen(Mt5FillType::kFOK, 500));
  ASSERT_TRUE(first->AddOrUpdateParameter("RequestABookVolumeExtApiDataLocation", ecn::ParameterValue("7:4")));
  EXPECT_EQ(create(settings), Seen(Mt5FillType::kFOK, 600));
  ASSERT_TRUE(first->RemoveParameter("RequestABookVolumeExtApiDataLocation"));
  // A removed parameter has to clear the remembered location as well, so no volume is found
  // although both entries are still in the request.
  EXPECT_EQ(create(settings), Seen(Mt5FillType::kFOK, std::nullopt));

  // The first configuration's last answers must not stand in for a new one's.
  settings.configuration = open(ioc_and_location);
  // The last answers from the first configuration were FOK and no volume, so IOC and 500 can only
  // have been read from the new one. `first` is still held, so both configurations exist at this
  // point.
  EXPECT_EQ(create(settings), Seen(Mt5FillType::kIOC, 500));
}

TEST_F(CreateMt5RequestTest, TheOrderAndThePositionGiveVolumesAndIds) {
  mt5server::RequestSpec spec;
  spec.id = 9;
  spec.symbol = u"EURUSD";
  spec.volume_ext = 300;
  spec.position = 0;
  spec.time_expiration = 1700000000;

  const Mt5Request alone = Create(spec, {});
  EXPECT_EQ(alone.mt5_symbol, u"EURUSD") << "no second symbol text: the symbol itself";
  EXPECT_EQ(alone.order_volume_ext, 300u);
  EXPECT_EQ(alone.position_volume_ext, 0u);
  EXPECT_EQ(alone.position_id, 0u);
  EXPECT_FALSE(alone.position_type.has_value());
  // The expiration is given in seconds and kept in milliseconds: 1700000000 becomes 1700000000000.
  EXPECT_EQ(alone.expiration_time_ms, 1700000000000);

  // With an order present, its volume 200 replaces the request's 300, and its second number, 42,
  // gives the position id that the request left at zero. An order alone gives no position type.
  const Mt5Request with_order = Create(spec, {}, mt5server::OrderSpec{41, 42, 200});
  EXPECT_EQ(with_order.position_id, 42u);
  EXPECT_EQ(with_order.order_volume_ext, 200u);
  EXPECT_FALSE(with_order.position_type.has_value());

  const Mt5Request with_both =
      Create(spec, {}, mt5server::OrderSpec{41, 42, 200}, mt5server::PositionSpec{43, 150, mt5api::kPositionSell});
  // The position's own id 43 takes precedence over the 42 named by the order.
  EXPECT_EQ(with_both.position_id, 43u);
  EXPECT_EQ(with_both.position_volume_ext, 150u);
  EXPECT_EQ(with_both.position_type, std::optional<uint32_t>(1u));
}

// A moved-from standard string is only promised to be valid, not empty, so the record's emptiness
// after a move is checked as a rule of its own. The texts are long because short strings are
// usually stored inside the object and moved differently from those on the heap.
TEST(Mt5RequestRecord, AMovedRecordLeavesItsTextsEmpty) {
  Mt5Request source;
  source.symbol = u"EURUSD.with.a.name.longer.than.any.small.buffer";
  source.mt5_symbol = u"EURUSD.a.with.a.name.longer.than.any.small.buffer";
  source.group = u"real\\standard\\with\\a\\long\\name";
  source.request_id = 3;
  Mt5Request target = std::move(source);
  EXPECT_EQ(target.request_id, 3u);
  EXPECT_EQ(target.mt5_symbol, u"EURUSD.a.with.a.name.longer.than.any.small.buffer");
  EXPECT_TRUE(source.symbol.empty());      // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.mt5_symbol.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.group.empty());       // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace oxel::mt5::testing
